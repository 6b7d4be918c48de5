// Reads, catalogue reads and transactions against the live PostgreSQL and
// MariaDB servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;

using testing::kLiveServers;
using testing::LiveServer;

// Fixture for the tests that run once for each server in kLiveServers. SetUp opens a client,
// Table() makes tables and notes their names, and TearDown drops those tables through the same
// client before closing it.
class LiveReadTest : public ::testing::TestWithParam<LiveServer> {
 protected:
  void SetUp() override {
    client_ = testing::OpenLive(GetParam());
    // A fatal failure here makes gtest skip the test body, but TearDown still runs, which is why
    // TearDown checks for a null client first.
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    if (!client_) return;
    // The drops need the open connection, so they come before Close. IF EXISTS matters because a
    // test may already have dropped its table itself, as CatalogueReads does on PostgreSQL; the
    // results are ignored so that one failed drop does not stop the others.
    for (const auto& t : tables_) (void)client_->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + t);
    (void)client_->Close();
  }

  // Picks the SQL dialect and the expected values; the other branch in these tests is MariaDB.
  bool pg() const { return GetParam().name == "postgres"; }

  // A table of this test process, dropped at the end.
  std::string Table(const std::string& stem, const std::string& columns) {
    // The process id keeps test processes that run side by side on one server apart: stem "page"
    // in process 4711 gives kd_page_4711. Within one process the same stem gives the same name, so
    // a second Table() call with it replaces the first table.
    std::string name = "kd_" + stem + "_" + std::to_string(getpid());
    // Noted before the table is created, so that TearDown covers it even when a later statement
    // fails.
    tables_.push_back(name);
    // Clears what an earlier process with the same id, or an earlier test with the same stem, may
    // have left.
    Exec("DROP TABLE IF EXISTS " + name);
    Exec("CREATE TABLE " + name + " (" + columns + ")");
    return name;
  }
  // ASSERT_ can only return from a void function, hence the return type. A failure ends Exec
  // alone: the test is marked as failed, but its caller goes on with the next line.
  void Exec(const std::string& sql) {
    auto r = client_->ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // Takes the text form of each key in the order the rows came, so that comparing the result
  // checks both content and order.
  std::vector<std::string> Keys(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Key);
    return out;
  }

  std::unique_ptr<Client> client_;
  std::vector<std::string> tables_;
};

// Walks a filtered table by key, two rows at a time. The rows are inserted out of key order, so
// the expected sequence can only come from the read's own ordering.
TEST_P(LiveReadTest, PagesCompositeKeysUnderAFilter) {
  std::string t = Table("page", "a INT NOT NULL, b VARCHAR(10) NOT NULL, v VARCHAR(20), PRIMARY KEY (a, b)");
  Exec("INSERT INTO " + t +
       " (a, b, v) VALUES (2, 'y', 'keep'), (1, 'x', 'keep'), (1, 'y', 'skip'), (1, 'z', 'keep'), "
       "(3, 'x', 'keep'), (2, 'x', 'keep'), (3, 'y', NULL)");
  const Strings cols{"a", "b", "v"}, keys{"a", "b"};
  const std::string where = "v = 'keep'";

  std::vector<std::string> seen;
  // An empty after key means the read starts at the first row.
  std::vector<Value> after;
  int reads = 0;
  while (true) {
    // The five kept rows come as (1,x) (1,z), then (2,x) (2,y), then (3,x), then an empty page:
    // four reads. A short page does not end the loop, only an empty one does.
    auto page = client_->FetchRows(Bg(), t, cols, keys, where, after, 2);
    ASSERT_TRUE(page) << page.error().Message();
    ++reads;
    if (page->empty()) break;
    for (const auto& r : *page) seen.push_back(r.Key);
    // The next page starts behind the last row's typed key values, both columns together. Without
    // this step the loop would read the first page for ever.
    after = page->back().KeyRaw;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1, b=x", "a=1, b=z", "a=2, b=x", "a=2, b=y",
                                            "a=3, b=x"}));
  EXPECT_EQ(reads, 4);

  // Without a filter all seven rows come, the last being (3, 'y') with its NULL. A null has one
  // text for display and another in canonical form, while canonical texts of strings carry an "s:"
  // prefix, so a stored 'null' stays distinct from a real one.
  auto first = client_->FetchRows(Bg(), t, cols, keys, "", {}, 10).value();
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[0].KeyRaw, (std::vector<Value>{Value::Int(1), Value::Text("x")}));
  EXPECT_EQ(*first.back().DisplayValue("v"), "null");
  EXPECT_EQ(first.back().CanonicalValue("v"), "<null>");

  EXPECT_EQ(client_->RowCount(Bg(), t, "").value(), 7);
  EXPECT_EQ(client_->RowCount(Bg(), t, where).value(), 5);
  // The row (1, 'y') exists but holds 'skip', so it counts once without the filter and not at all
  // with it.
  std::vector<Value> key{Value::Int(1), Value::Text("y")};
  EXPECT_EQ(client_->CountRowsForKey(Bg(), t, keys, key, "").value(), 1);
  EXPECT_EQ(client_->CountRowsForKey(Bg(), t, keys, key, where).value(), 0);

  int streamed = 0;
  // A stream is given no key columns, so its rows carry no key values. The callback uses EXPECT_
  // because ASSERT_ cannot return from a function with a result.
  ASSERT_TRUE(client_->StreamRows(Bg(), t, {"a", "v"}, where, [&](Row& r) -> Result<void> {
    ++streamed;
    EXPECT_TRUE(r.KeyRaw.empty());
    EXPECT_EQ(*r.DisplayValue("v"), "keep");
    return {};
  }));
  EXPECT_EQ(streamed, 5);
}

// Only an index that holds for every row, on exactly the key columns and
// by the collation the reads compare with, proves a key unique.
TEST_P(LiveReadTest, KeyIsUniqueOnlyWhereAnIndexProvesIt) {
  // One table layout and the key asked about, with the answer expected from KeyIsUnique.
  struct Case {
    const char* name;
    std::string columns;
    std::string index;  // "UNIQUE (a)" or "(a)": an index made after the table; "" none
    Strings keys;
    bool unique;
  };
  const std::string pair = "a INT NOT NULL, b VARCHAR(10) NOT NULL, PRIMARY KEY (a, b)";
  const std::string plain = "a INT, b VARCHAR(10)";
  // The order of the key columns does not matter, but the set must be the index's own: (a, b)
  // being unique says nothing about a alone. A unique index over nullable columns admits repeated
  // rows with nulls and still counts as proof here; a read refuses null keys anyway, as
  // NullKeysFailThePage shows.
  std::vector<Case> cases = {
      {"primary key", "a INT NOT NULL PRIMARY KEY, b VARCHAR(10)", "", {"a"}, true},
      {"composite primary key", pair, "", {"a", "b"}, true},
      {"its columns in another order", pair, "", {"b", "a"}, true},
      {"a part of it", pair, "", {"a"}, false},
      {"no index", plain, "", {"a"}, false},
      {"an index that is not unique", plain, "(a)", {"a"}, false},
      {"a unique index of nullable columns", plain, "UNIQUE (a, b)", {"a", "b"}, true},
  };
  if (pg()) {
    // With WHERE a > 0, two rows with a = 0 are both allowed, so the index proves nothing for the
    // whole table.
    cases.push_back({"a partial unique index", plain, "UNIQUE (a) WHERE a > 0", {"a"}, false});
    // The index is on lower(b), not on the column b, so it is not taken as proof for b.
    cases.push_back({"a unique index of an expression", plain, "UNIQUE (lower(b))", {"b"}, false});
    // The column compares by "POSIX" and the index by "C"; the differing collation is enough to
    // reject the index.
    cases.push_back({"a unique index in another collation", "a INT, b VARCHAR(10) COLLATE \"POSIX\"",
                     "UNIQUE (b COLLATE \"C\")", {"b"}, false});
  } else {
    // MariaDB column names ignore case, so the key "A" has to find the column a.
    cases.push_back({"a key named in other letters", "a INT NOT NULL PRIMARY KEY, b VARCHAR(10)",
                     "", {"A"}, true});
    // The index holds only the first three characters of b, not the whole column, and is not
    // accepted as proof.
    cases.push_back({"a unique index of a prefix", plain, "UNIQUE (b(3))", {"b"}, false});
  }
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter gives every case a table of its own: unique0, unique1 and so on.
    const std::string t = Table("unique" + std::to_string(n++), tc.columns);
    if (!tc.index.empty()) {
      // Splits the case's text into keyword and rest. "UNIQUE (a)" loses its first 7 characters,
      // the length of "UNIQUE ", and gives CREATE UNIQUE INDEX ... (a); "(a)" is used whole. A
      // WHERE clause stays in the rest and so lands at the end of the statement.
      const bool unique_index = tc.index.starts_with("UNIQUE ");
      Exec(std::string("CREATE ") + (unique_index ? "UNIQUE " : "") + "INDEX " + t + "_i ON " + t +
           " " + tc.index.substr(unique_index ? 7 : 0));
    }
    auto unique = client_->KeyIsUnique(Bg(), t, tc.keys);
    ASSERT_TRUE(unique) << unique.error().Message();
    EXPECT_EQ(*unique, tc.unique);
  }
}

// MariaDB finds the foreign keys of other tables that reference a table in
// InnoDB's own list, which needs the PROCESS privilege, and otherwise in the
// catalogue views: with and without that privilege a referenced table's
// writes keep their order, and an unreferenced one's need not.
TEST(LiveMariaDBCatalogueTest, ForeignKeysFromOtherTablesAreFoundWithOrWithoutPROCESS) {
  // This connection makes and removes the account and the tables; the clients under test are
  // opened separately below.
  auto root = testing::OpenLive(testing::kLiveMySQL);
  ASSERT_TRUE(root);
  // A failed assertion returns from the lambda only, so the statements after it still run.
  auto exec = [&](const std::string& sql) {
    auto r = root->ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  const std::string dsn = testing::LiveDSN(testing::kLiveMySQL);
  const std::string account = "kelpotter:kelpotter@";
  // The limited DSN is made by replacing this piece of text. Were it absent, find would give npos
  // and replace would throw, so the test stops here with the DSN shown.
  ASSERT_NE(dsn.find(account), std::string::npos) << dsn;
  const std::string id = std::to_string(getpid());
  const std::string user = "kw_noproc_" + id;
  const std::string who = "'" + user + "'@'127.0.0.1'";
  const std::string parent = "kd_fkp_" + id, child = "kd_fkc_" + id, alone = "kd_fka_" + id;
  exec("DROP USER IF EXISTS " + who);
  exec("CREATE USER " + who + " IDENTIFIED BY 'p'");
  // Rights on the tables of one database only. PROCESS is a global privilege, so this grant does
  // not include it.
  exec("GRANT SELECT, INSERT, UPDATE, DELETE ON kelpotter.* TO " + who);
  // The child goes first: a table that a foreign key still references cannot be dropped.
  for (const auto& t : {child, parent, alone}) exec("DROP TABLE IF EXISTS " + t);
  exec("CREATE TABLE " + parent + " (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB");
  exec("CREATE TABLE " + alone + " (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB");
  exec("CREATE TABLE " + child + " (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES " +
       parent + " (id)) ENGINE=InnoDB");
  std::string limited = dsn;
  limited.replace(limited.find(account), account.size(), user + ":p@");
  // The same checks run through both accounts, so the two ways of finding foreign keys must give
  // the same answers.
  for (const bool process : {true, false}) {
    SCOPED_TRACE(process ? "with PROCESS" : "without PROCESS");
    auto opened = process ? mysql::New(dsn) : mysql::New(limited);
    ASSERT_TRUE(opened) << opened.error().Message();
    // TableWriteFacts is called through SQLClient. The pointer is only borrowed: opened keeps the
    // client alive until the end of the iteration.
    auto* client = dynamic_cast<SQLClient*>(opened->get());
    ASSERT_NE(client, nullptr);
    auto referenced = client->TableWriteFacts(Bg(), parent, {"id"});
    ASSERT_TRUE(referenced) << referenced.error().Message();
    EXPECT_TRUE(referenced->key_unique);
    // The child table's foreign key points at this table, so its writes must keep their order even
    // though its key is unique.
    EXPECT_FALSE(referenced->order_free);
    auto plain = client->TableWriteFacts(Bg(), alone, {"id"});
    ASSERT_TRUE(plain) << plain.error().Message();
    // Same layout as the parent but referenced by nobody, which leaves the foreign key as the only
    // difference between the two answers.
    EXPECT_TRUE(plain->order_free);
    (void)client->Close();
  }
  // Child before parent again, because of the foreign key.
  for (const auto& t : {child, parent, alone}) exec("DROP TABLE IF EXISTS " + t);
  exec("DROP USER " + who);
  (void)root->Close();
}

// The row filter is trusted SQL, so it may end in a line comment; every
// statement that embeds it still ends its own clauses after it. A "--"
// inside a quoted literal is no comment.
TEST_P(LiveReadTest, FiltersEndingInAComment) {
  // There is no primary key, so that the ids 2 and 4 can be stored twice. Five rows match the
  // filter: 1, 2, 2, 3 and 5.
  std::string t = Table("comment", "id INT NOT NULL, n INT NOT NULL, v VARCHAR(20)");
  Exec("INSERT INTO " + t +
       " (id, n, v) VALUES (1, 1, 'x--y'), (2, 1, 'x--y'), (2, 1, 'x--y'), (3, 1, 'x--y'), "
       "(4, 1, 'other'), (4, 1, 'other'), (5, 1, 'x--y')");
  const Strings cols{"id", "v"}, keys{"id"};
  // The literal itself holds "--", so cutting the filter at the first pair of dashes would break
  // it. The second filter ends right at its dashes, which MariaDB reads as a comment only when
  // whitespace or a control character follows.
  std::vector<std::string> filters = {"v = 'x--y' -- rows of the note", "v = 'x--y'--",
                                      "v = 'x--y' /* note */", "v = 'x--y' -- note\n"};
  // Only MariaDB takes # as the start of a comment.
  if (!pg()) filters.push_back("v = 'x--y' # note");
  for (const auto& where : filters) {
    SCOPED_TRACE(where);
    auto count = client_->RowCount(Bg(), t, where);
    ASSERT_TRUE(count) << count.error().Message();
    EXPECT_EQ(*count, 5);
    // Key 2 has two matching rows. Key 4 also has two rows, but with the value 'other', so a count
    // above 0 would mean the filter was lost.
    std::vector<Value> two{Value::Int(2)}, four{Value::Int(4)};
    auto for_key = client_->CountRowsForKey(Bg(), t, keys, two, where);
    ASSERT_TRUE(for_key) << for_key.error().Message();
    EXPECT_EQ(*for_key, 2);
    // The fallback of -1 keeps a failed call from passing as a count of 0.
    EXPECT_EQ(client_->CountRowsForKey(Bg(), t, keys, four, where).value_or(-1), 0);

    // The order and the limit come after the filter in effect: were they swallowed by its comment,
    // more than two rows would come back.
    auto first = client_->FetchRows(Bg(), t, cols, keys, where, {}, 2);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(Keys(*first), (std::vector<std::string>{"1", "2"}));
    // The after key is exclusive, so the page behind key 2 starts at 3 and does not return the
    // second copy of 2.
    auto next = client_->FetchRows(Bg(), t, cols, keys, where, two, 2);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(Keys(*next), (std::vector<std::string>{"3", "5"}));

    int streamed = 0;
    auto stream = client_->StreamRows(Bg(), t, cols, where, [&](Row&) -> Result<void> {
      ++streamed;
      return {};
    });
    ASSERT_TRUE(stream) << stream.error().Message();
    EXPECT_EQ(streamed, 5);

    // Only the copies beyond the first count as duplicate rows: the two rows of id 2 make one
    // group and one duplicate row. The pair with id 4 is filtered out.
    auto stats = client_->DuplicateKeyStats(Bg(), t, keys, where, 5);
    ASSERT_TRUE(stats) << stats.error().Message();
    EXPECT_EQ(stats->DuplicateGroups, 1);
    EXPECT_EQ(stats->DuplicateRows, 1);
    EXPECT_EQ(stats->SampleKeys, (std::vector<std::string>{"id=2, rows=2"}));
  }

  // Last, as it changes the table: only the filtered pair of copies goes.
  auto removed = client_->DeleteIdenticalDuplicates(Bg(), t, {"id", "n", "v"}, filters[0]);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  // Seven rows less one copy of id 2. Both rows with id 4 are still there, as they did not match
  // the filter.
  EXPECT_EQ(client_->RowCount(Bg(), t, "").value_or(-1), 6);
}

// One null key fails the whole page, although the row with id 1 could be read. In SQL a comparison
// with NULL is never true, so such a key could not serve as the point to continue from.
TEST_P(LiveReadTest, NullKeysFailThePage) {
  std::string t = Table("nullkey", "id INT, v INT");
  Exec("INSERT INTO " + t + " (id, v) VALUES (1, 1), (NULL, 2)");
  auto r = client_->FetchRows(Bg(), t, {"id", "v"}, {"id"}, "", {}, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "key column id produced a null value; Kelp Otter requires non-null keys");
}

// The catalogue gives each column's nullability (which a PostgreSQL result
// does not) and whether its collation orders texts byte by byte; the test
// cluster's default (C.UTF-8) does.
TEST_P(LiveReadTest, ColumnCatalogueGivesNullabilityAndByteOrder) {
  // The expected facts of one column, listed in the order in which the table declares them.
  struct Want {
    const char* name;
    bool nullable;
    bool has_collation;
    bool binary;
  };
  std::string t;
  std::vector<Want> want;
  if (pg()) {
    t = Table("cat", "id INT NOT NULL, plain TEXT NOT NULL, c TEXT COLLATE \"C\", "
                     "posix VARCHAR(5) COLLATE \"POSIX\", ucs TEXT COLLATE ucs_basic, "
                     "icu TEXT COLLATE \"en-x-icu\", b BYTEA");
    // Columns without a collation, such as the INT and the BYTEA, still count as ordered by bytes.
    // Among the text columns only the ICU collation does not.
    want = {{"id", false, false, true},   {"plain", false, true, true}, {"c", true, true, true},
            {"posix", true, true, true},  {"ucs", true, true, true},    {"icu", true, true, false},
            {"b", true, false, true}};
  } else {
    t = Table("cat", "id INT NOT NULL, plain VARCHAR(5) NOT NULL, bin VARCHAR(5) COLLATE "
                     "utf8mb4_bin, nopad VARCHAR(5) COLLATE utf8mb4_nopad_bin, uni VARCHAR(5) "
                     "COLLATE utf8mb4_unicode_ci, b VARBINARY(5)");
    // The plain column takes the default collation, which ignores case and so is not in byte
    // order. Both _bin collations are, whether or not they pad with spaces.
    want = {{"id", false, false, true},  {"plain", false, true, false}, {"bin", true, true, true},
            {"nopad", true, true, true}, {"uni", true, true, false},    {"b", true, false, true}};
  }
  auto got = client_->ColumnCatalogue(Bg(), t);
  ASSERT_TRUE(got) << got.error().Message();
  // Fatal, because the loop below indexes the result by the positions of the expected list.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ((*got)[i].Name, want[i].name);
    EXPECT_EQ((*got)[i].Nullable, want[i].nullable);
    EXPECT_EQ(!(*got)[i].Collation.empty(), want[i].has_collation) << (*got)[i].Collation;
    EXPECT_EQ((*got)[i].BinaryCollation, want[i].binary) << (*got)[i].Collation;
  }
  // Column 1 is the one declared without a collation: PostgreSQL's answer names the database
  // default and says so, MariaDB's names the collation itself.
  EXPECT_EQ((*got)[1].Collation, pg() ? "C.UTF-8 (the database default)" : "utf8mb4_general_ci");
}

// Reads compare keys byte by byte and fail when the server's order disagrees, both within a page
// and against the after key.
TEST_P(LiveReadTest, KeyOrderOfTheDatabaseMustMatchTheToolsOrder) {
  // Numbers kept as text are text: "10" before "9", as the database sends
  // them, page after page.
  std::string t = Table("textnum", "code VARCHAR(10) NOT NULL PRIMARY KEY");
  Exec("INSERT INTO " + t + " (code) VALUES ('9'), ('10'), ('8')");
  auto r = client_->FetchRows(Bg(), t, {"code"}, {"code"}, "", {}, 10);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Keys(*r), (std::vector<std::string>{"10", "8", "9"}));
  // Continuing behind "10" must give "8", the next text; by number nothing but an error in the
  // order would put 8 there.
  std::vector<Value> after{Value::Text("10")};
  auto next = client_->FetchRows(Bg(), t, {"code"}, {"code"}, "", after, 1);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(Keys(*next), std::vector<std::string>{"8"});
  // A page that starts below its after key fails: a case-insensitive
  // collation finds "B" after "a".
  std::string ci_first = Table("cifirst", std::string("code VARCHAR(10) ") +
                                              (pg() ? "COLLATE \"en-x-icu\"" : "") +
                                              " NOT NULL PRIMARY KEY");
  Exec("INSERT INTO " + ci_first + " (code) VALUES ('a'), ('B')");
  // The server puts 'B' behind 'a', but as bytes 'B' (0x42) is below 'a' (0x61). The page holds a
  // single row, so only the comparison with the after key can notice this.
  std::vector<Value> after_a{Value::Text("a")};
  auto p = client_->FetchRows(Bg(), ci_first, {"code"}, {"code"}, "", after_a, 1);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("does not sort after"), std::string::npos) << p.error().Message();

  // Duplicate keys inside one page are in order.
  std::string d = Table("dupkey", "id INT NOT NULL, v INT");
  // Equal neighbours are accepted; only a key lower than the one before it is out of order.
  Exec("INSERT INTO " + d + " (id, v) VALUES (2, 1), (1, 1), (2, 2), (2, 3)");
  auto rows = client_->FetchRows(Bg(), d, {"id", "v"}, {"id"}, "", {}, 10);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(Keys(*rows), (std::vector<std::string>{"1", "2", "2", "2"}));

  if (!pg()) {
    // MariaDB's default collation ignores case.
    std::string c = Table("ci", "code VARCHAR(10) NOT NULL PRIMARY KEY");
    // Here both rows come in one page without an after key, so it is the comparison between
    // neighbouring rows that fails.
    Exec("INSERT INTO " + c + " (code) VALUES ('a'), ('B')");
    auto ci = client_->FetchRows(Bg(), c, {"code"}, {"code"}, "", {}, 10);
    ASSERT_FALSE(ci);
    EXPECT_NE(ci.error().Message().find("key \"B\" came after key \"a\""), std::string::npos);
    EXPECT_NE(ci.error().Message().find("binary collation"), std::string::npos);
    // With a binary collation the same keys read.
    std::string b = Table("bin", "code VARCHAR(10) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY");
    Exec("INSERT INTO " + b + " (code) VALUES ('a'), ('B')");
    auto bin = client_->FetchRows(Bg(), b, {"code"}, {"code"}, "", {}, 10);
    ASSERT_TRUE(bin) << bin.error().Message();
    EXPECT_EQ(Keys(*bin), (std::vector<std::string>{"B", "a"}));
  } else {
    // The PostgreSQL counterpart: under "C" the capital sorts first, which agrees with the byte
    // order.
    std::string b = Table("bin", "code VARCHAR(10) COLLATE \"C\" NOT NULL PRIMARY KEY");
    Exec("INSERT INTO " + b + " (code) VALUES ('a'), ('B')");
    auto bin = client_->FetchRows(Bg(), b, {"code"}, {"code"}, "", {}, 10);
    ASSERT_TRUE(bin) << bin.error().Message();
    EXPECT_EQ(Keys(*bin), (std::vector<std::string>{"B", "a"}));
  }
}

// Writes one row with a value of each kind and checks its typed value, its display text and its
// canonical text.
TEST_P(LiveReadTest, ValueKindsAndTheirTexts) {
  std::string bytes = pg() ? "BYTEA" : "VARBINARY(10)";
  std::string stamp = pg() ? "TIMESTAMPTZ" : "DATETIME(3)";
  std::string t = Table("kinds", "id BIGINT NOT NULL PRIMARY KEY, d DECIMAL(10,2), f DOUBLE PRECISION, "
                        "r REAL, s VARCHAR(20), b " + bytes + ", ts " + stamp + ", dt DATE");
  std::string blob = pg() ? "'\\x41ff'::bytea" : "X'41FF'";
  // The id is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992. The spaces around 'Café' and the byte FF, which is not valid UTF-8, are
  // there for the checks below.
  Exec("INSERT INTO " + t + " (id, d, f, r, s, b, ts, dt) VALUES (9007199254740993, 1.50, 1234567, "
       "0.1, ' Café ', " + blob + ", '2024-03-01 12:00:00.250', '2024-03-01')");
  auto rows = client_->FetchRows(Bg(), t, {"id", "d", "f", "r", "s", "b", "ts", "dt"}, {"id"}, "", {}, 5);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.Key, "9007199254740993");
  EXPECT_EQ(r.KeyRaw[0], Value::Int(9007199254740993));
  EXPECT_EQ(r.CanonicalValue("d"), "s:1.50");  // exact text; numeric columns are rewritten later
  EXPECT_EQ(*r.DisplayValue("f"), "1.234567e+06");
  // A REAL is held as a 64-bit float, yet shows as 0.1 and not as the widened 0.10000000149011612.
  EXPECT_EQ(*r.DisplayValue("r"), "0.1");
  EXPECT_EQ(r.RawValue("r")->kind(), Value::Kind::kFloat64);
  EXPECT_EQ(*r.DisplayValue("s"), " Café ");
  // The canonical text drops the surrounding spaces that the display text keeps, so texts
  // differing only in them compare as equal in this form.
  EXPECT_EQ(r.CanonicalValue("s"), "s:Café");
  // A binary column (bytea included) arrives as its bytes, every one of
  // them kept in the canonical text.
  EXPECT_EQ(*r.RawValue("b"), Value::FromBytes("A\xff"));
  EXPECT_EQ(*r.DisplayValue("b"), "A\xff");
  EXPECT_EQ(r.CanonicalValue("b"), "s:A\xff");
  if (pg()) {
    // The canonical time is in UTC and drops the trailing zero of .250. The inserted text names no
    // zone, so the expected hour holds only while the session's time zone is UTC.
    EXPECT_EQ(r.CanonicalValue("ts"), "t:2024-03-01T12:00:00.25Z");
  } else {
    EXPECT_EQ(*r.DisplayValue("ts"), "2024-03-01 12:00:00.250");
    EXPECT_EQ(*r.DisplayValue("dt"), "2024-03-01");
  }

  auto schema = client_->Schema(Bg(), t).value();
  ASSERT_EQ(schema.size(), 8u);
  EXPECT_EQ(schema[0].Name, "id");
  // The type name is the server's own, so the same BIGINT column reads as INT8 on PostgreSQL.
  EXPECT_EQ(schema[0].DatabaseType, pg() ? "INT8" : "BIGINT");
  EXPECT_EQ(schema[4].DatabaseType, "VARCHAR");
  EXPECT_TRUE(schema[4].Nullable);
}

TEST_P(LiveReadTest, CatalogueReads) {
  std::string t = Table("cat", "id INT NOT NULL, region VARCHAR(10) NOT NULL, created INT, "
                        "serial INT NOT NULL, PRIMARY KEY (serial)");
  std::string idx = t + "_ix";
  Exec("CREATE INDEX " + idx + " ON " + t + " (region, created)");
  Exec("INSERT INTO " + t + " (id, region, created, serial) VALUES (7, 'eu', 1, 1), (7, 'eu', 2, 2), "
       "(7, 'us', 3, 3), (8, 'eu', 4, 4), (8, 'eu', 5, 5), (9, 'eu', 6, 6)");

  // Id 7 has three rows and id 8 has two, which makes (3 - 1) + (2 - 1) = 3 duplicate rows in two
  // groups. The limit of 1 cuts only the samples, not the counts.
  auto s = client_->DuplicateKeyStats(Bg(), t, {"id"}, "", 1).value();
  EXPECT_EQ(s.DuplicateGroups, 2);
  EXPECT_EQ(s.DuplicateRows, 3);
  EXPECT_EQ(s.MaxGroupSize, 3);
  EXPECT_EQ(s.SampleKeys, Strings{"id=7, rows=3"});
  // The filter removes the first (7, 'eu') row, so that pair is left with one row and only (8,
  // 'eu') still repeats.
  auto two = client_->DuplicateKeyStats(Bg(), t, {"id", "region"}, "created > 1", 5).value();
  EXPECT_EQ(two.DuplicateGroups, 1);
  EXPECT_EQ(two.SampleKeys, Strings{"id=8, region=eu, rows=2"});
  auto none = client_->DuplicateKeyStats(Bg(), t, {"serial"}, "", 5).value();
  EXPECT_EQ(none.DuplicateGroups + none.DuplicateRows + none.MaxGroupSize, 0);

  auto indexes = client_->Indexes(Bg(), t).value();
  ASSERT_EQ(indexes.size(), 2u);
  const IndexInfo* primary = nullptr;
  const IndexInfo* secondary = nullptr;
  // The conditional yields one of the two pointers itself, which is then assigned. The asserts
  // after it make sure that both were found.
  for (const auto& i : indexes) (i.Primary ? primary : secondary) = &i;
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(secondary, nullptr);
  EXPECT_TRUE(primary->Unique);
  EXPECT_EQ(primary->Columns, Strings{"serial"});
  EXPECT_EQ(secondary->Name, idx);
  EXPECT_FALSE(secondary->Unique);
  EXPECT_EQ(secondary->Columns, (Strings{"region", "created"}));
  // An unknown schema gives an empty list, not an error.
  EXPECT_TRUE(client_->Indexes(Bg(), "nosuchschema." + t).value().empty());

  if (pg()) {
    Exec("CREATE OR REPLACE FUNCTION " + t + "_fn() RETURNS trigger AS $$ BEGIN RETURN NEW; END $$ "
         "LANGUAGE plpgsql");
    Exec("CREATE TRIGGER " + t + "_trg BEFORE INSERT OR UPDATE ON " + t +
         " FOR EACH ROW EXECUTE FUNCTION " + t + "_fn()");
    auto names = client_->TriggerNames(Bg(), t).value();
    EXPECT_EQ(names, (Strings{t + "_trg", t + "_trg"}));  // one row per event
    EXPECT_EQ(client_->TriggerNames(Bg(), "public." + t).value().size(), 2u);
    // The table and its trigger go first, since the function cannot be dropped while the trigger
    // depends on it. TearDown then finds no table left.
    Exec("DROP TABLE " + t);
    Exec("DROP FUNCTION " + t + "_fn()");
  } else {
    Exec("CREATE TRIGGER " + t + "_trg BEFORE INSERT ON " + t + " FOR EACH ROW SET NEW.created = 0");
    EXPECT_EQ(client_->TriggerNames(Bg(), t).value(), Strings{t + "_trg"});
  }
  // A name of three parts yields no triggers and no error.
  EXPECT_TRUE(client_->TriggerNames(Bg(), "a.b.c").value().empty());
}

TEST_P(LiveReadTest, TransactionsCommitOrRollBack) {
  std::string t = Table("tx", "id INT NOT NULL PRIMARY KEY");
  // The insert succeeds and the callback then fails: the row must be gone, and the callback's own
  // error must come back unchanged.
  auto failed = client_->RunInTransaction(Bg(), [&](RestoreExecutor& ex) -> Result<void> {
    KO_TRY(ex.ExecStatement(Bg(), "INSERT INTO " + t + " (id) VALUES (1)"));
    return Fail("callback failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "callback failed");
  EXPECT_EQ(client_->RowCount(Bg(), t, "").value(), 0);

  // The first insert reuses id 1 and works because the earlier run left nothing behind. The second
  // breaks the primary key, and the server's error must undo the first as well.
  auto dup = client_->RunInTransaction(Bg(), [&](RestoreExecutor& ex) -> Result<void> {
    KO_TRY(ex.ExecStatement(Bg(), "INSERT INTO " + t + " (id) VALUES (1)"));
    return ex.ExecStatement(Bg(), "INSERT INTO " + t + " (id) VALUES (1)");  // server error
  });
  ASSERT_FALSE(dup);
  EXPECT_EQ(client_->RowCount(Bg(), t, "").value(), 0);

  ASSERT_TRUE(client_->RunInTransaction(Bg(), [&](RestoreExecutor& ex) -> Result<void> {
    KO_TRY(ex.ExecStatement(Bg(), "INSERT INTO " + t + " (id) VALUES (2)"));
    return ex.ExecStatement(Bg(), "INSERT INTO " + t + " (id) VALUES (3)");
  }));
  EXPECT_EQ(client_->RowCount(Bg(), t, "").value(), 2);

  // A cancelled run never commits.
  auto ctx = Context::WithCancel(Context::Background());
  auto cancelled = client_->RunInTransaction(*ctx, [&](RestoreExecutor& ex) -> Result<void> {
    KO_TRY(ex.ExecStatement(*ctx, "INSERT INTO " + t + " (id) VALUES (4)"));
    // Cancelled after the insert but before the commit. The callback reports success, so only the
    // check of the context can stop the commit, and the count stays at 2.
    ctx->Cancel();
    return {};
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Message().ends_with("context canceled"))
      << cancelled.error().Message();
  EXPECT_EQ(client_->RowCount(Bg(), t, "").value(), 2);

  // A statement made only of blanks counts as a success.
  EXPECT_TRUE(client_->ExecStatement(Bg(), "   "));
  EXPECT_EQ(client_->Driver(), GetParam().name);
}

// A column whose name holds a dot would be quoted as a table-qualified
// column, and "oc.v" read as column v of table oc: the table's description
// refuses it by name before any row is read.
TEST_P(LiveReadTest, DottedColumnNameIsRefusedByName) {
  const std::string q = pg() ? "\"" : "`";
  const std::string t = Table("oc", "id INT PRIMARY KEY, " + q + "oc.v" + q + " INT, v INT");
  // Tried with the bare and the qualified name, because the message must repeat the table name
  // just as the caller gave it.
  for (const std::string& name : {t, std::string(pg() ? "public." : "kelpotter.") + t}) {
    auto schema = client_->Schema(Bg(), name);
    ASSERT_FALSE(schema) << name;
    EXPECT_EQ(schema.error().Message(),
              "column \"oc.v\" of table \"" + name +
                  "\" holds a \".\" in its name, which reads as a table-qualified column; "
                  "rename the column to compare or sync the table");
  }
}

// Runs the suite once per server, with the server's name at the end of each test's name, so that
// one server can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Servers, LiveReadTest, ::testing::ValuesIn(kLiveServers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelpotter::datasource
