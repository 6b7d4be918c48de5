// SQLClient against the recording fake: the SQL text and call order of the
// three dialects (SQL Server is tested only this way), and the reads'
// handling of results, errors and cancellation.
#include <gtest/gtest.h>

#include "base/testing/background.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"
#include "datasource/testing/driver_client.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using testing::FakeDriver;
using testing::Op;
using testing::Reply;

using base::testing::Bg;

// Test-local and no more than the driver name. Inside this unnamed namespace it hides
// datasource::Dialect, so the one test that needs the library's type has to write the qualified
// name.
struct Dialect {
  const char* driver;
};
constexpr Dialect kMySQL{"mysql"};
constexpr Dialect kPostgres{"postgres"};
constexpr Dialect kSQLServer{"sqlserver"};

// The driver is shared with the pool behind the client, so a test can script replies and read the
// recorded calls while the client is in use.
struct Harness {
  std::shared_ptr<FakeDriver> driver;
  std::unique_ptr<SQLClient> client;
};

// The MySQL client learns its server once: a MariaDB, as the live tests
// reach, whose current database is "app".
constexpr const char* kServerFacts = "SELECT VERSION(), DATABASE()";

// Builds a client for the dialect over a pool of fake connections. The string "dsn" has no meaning
// to the tests beyond turning up in the recorded trace as "connect dsn".
Harness Make(const Dialect& d) {
  auto driver = FakeDriver::Make(d.driver);
  if (std::string_view(d.driver) == "mysql") {
    // Answering by SQL text rather than through Enqueue keeps the facts read from taking a reply
    // that a test has queued for its own statement. The "app" given here is the schema that later
    // shows up in the MySQL catalogue statements for unqualified tables.
    driver->On(kServerFacts,
               Reply::Table({"v", "d"}, {{Value::Text("10.11.6-MariaDB"), Value::Text("app")}}));
  }
  auto pool = Pool::Open(driver, "dsn");
  return {driver, testing::DriverClient(d.driver, pool)};
}

// The statements of the calls, without the read of the server's facts.
std::vector<testing::Call> Statements(const FakeDriver& d) {
  // Copies the matching calls in the order they were made. Connects, begins, commits and rollbacks
  // are dropped, so a test that cares about those has to use Trace() or Calls() instead.
  std::vector<testing::Call> out;
  for (auto& c : d.Calls()) {
    if ((c.op == Op::kQuery || c.op == Op::kExec) && c.sql != kServerFacts) out.push_back(c);
  }
  return out;
}

// Checks the small text builders on which the full statements depend, so a wrong quote or marker
// shows here before it shows in a long SQL comparison.
TEST(SQLClientTest, ClauseBuildersPerDialect) {
  struct Case {
    Dialect d;
    // The two equality fields cover numbering from 1 and from 2. MySQL's markers carry no number,
    // so there the start changes nothing, while the other two dialects must shift every marker.
    std::string marker3, quoted, single, equality, equality_from2;
  };
  const Case cases[] = {
      {kMySQL, "?", "`sales`.`orders`", "`orders`", "`a` = ? AND `b` = ?",
       "`a` = ? AND `b` = ? AND `c` = ?"},
      {kPostgres, "$3", "\"sales\".\"orders\"", "\"orders\"", "\"a\" = $1 AND \"b\" = $2",
       "\"a\" = $2 AND \"b\" = $3 AND \"c\" = $4"},
      {kSQLServer, "@p3", "[sales].[orders]", "[orders]", "[a] = @p1 AND [b] = @p2",
       "[a] = @p2 AND [b] = @p3 AND [c] = @p4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.driver);
    auto h = Make(c.d);
    EXPECT_EQ(h.client->Placeholder(3), c.marker3);
    EXPECT_EQ(h.client->QuoteIdentifierPath("sales.orders"), c.quoted);
    EXPECT_EQ(h.client->QuoteIdentifierPath("orders"), c.single);
    EXPECT_EQ(h.client->KeyEqualityClause({"a", "b"}, 1), c.equality);
    // The second argument is the number of the first marker, for a statement that has already
    // bound earlier arguments. Three columns from 2 give $2, $3 and $4 in PostgreSQL.
    EXPECT_EQ(h.client->KeyEqualityClause({"a", "b", "c"}, 2), c.equality_from2);
    EXPECT_EQ(h.client->JoinQuotedIdentifiers({}), "");
    EXPECT_EQ(h.client->Driver(), c.d.driver);
  }
  // Empty parts stay.
  auto other = NewSQLClient(datasource::Dialect::ForDriver(config::Driver::kPostgres), nullptr);
  EXPECT_EQ(other->Driver(), "postgres");
  // The pool is null here: quoting and joining names works on text alone and needs no connection.
  EXPECT_EQ(other->QuoteIdentifierPath("a..b"), "\"a\".\"\".\"b\"");
  EXPECT_EQ(other->JoinQuotedIdentifiers({"a", "b"}), "\"a\", \"b\"");
}

// Only a path of exactly two parts yields a schema. Anything else goes whole into the table field,
// unlike QuoteIdentifierPath, which quotes the text between every pair of dots as a part of its
// own.
TEST(SQLClientTest, SplitIdentifierPathAndArgumentForms) {
  auto two = SplitIdentifierPath("sales.orders");
  EXPECT_TRUE(two.has_schema);
  EXPECT_EQ(two.schema, "sales");
  EXPECT_EQ(two.table, "orders");
  auto one = SplitIdentifierPath("orders");
  EXPECT_FALSE(one.has_schema);
  EXPECT_EQ(one.table, "orders");
  auto three = SplitIdentifierPath("db.sales.orders");
  // Three parts are not read as database, schema and table; the full text is kept as the table
  // name. The trigger test relies on the same rule for "a.b.c".
  EXPECT_FALSE(three.has_schema);
  EXPECT_EQ(three.table, "db.sales.orders");
}

// AfterCondition selects the rows that sort after a given key tuple. For dialects without a row
// comparison it is spelled out as an OR chain, one alternative for each key column that may be the
// first to differ.
TEST(SQLClientTest, AfterConditionNumbersItsMarkers) {
  auto h = Make(kSQLServer);
  std::vector<Value> after{Value::Text("x"), Value::Text("y"), Value::FromBytes("z")};
  auto c = h.client->AfterCondition({"a", "b", "c"}, after, 1).value();
  // The leading [a] >= @p1 follows from the chain and excludes no further row; it states a plain
  // range on the first column. Each alternative then fixes the earlier columns by equality and
  // asks for more in the next one.
  EXPECT_EQ(c.text,
            "([a] >= @p1 AND (([a] > @p2) OR ([a] = @p3 AND [b] > @p4) OR ([a] = @p5 AND [b] = @p6 "
            "AND [c] > @p7)))");
  // Every marker has an argument of its own, so values repeat: one for the range, then one, two
  // and three for the alternatives, seven in all. The order must match the markers from left to
  // right.
  EXPECT_EQ(c.args, (std::vector<Value>{Value::Text("x"), Value::Text("x"), Value::Text("x"),
                                        Value::Text("y"), Value::Text("x"), Value::Text("y"),
                                        Value::FromBytes("z")}));
  // The first marker was 1 and seven were used, so a caller continues at 8.
  EXPECT_EQ(c.next, 8);
  // One key: the chain is its own range.
  auto one = h.client->AfterCondition({"a"}, std::span(after).first(1), 3).value();
  // With a single column the separate range would say nothing new and is left out. Numbering from
  // 3 uses one marker and hands back 4.
  EXPECT_EQ(one.text, "(([a] > @p3))");
  EXPECT_EQ(one.next, 4);
  // A key tuple shorter than the key column list is refused with an error instead of being
  // compared on the columns it has.
  auto bad = h.client->AfterCondition({"a", "b"}, std::span(after).first(1), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "after key arity 1 does not match 2 configured key columns");
}

// Compares the whole paging statement and its arguments, since text and argument order have to
// change together.
TEST(SQLClientTest, FetchRowsStatementPerDialect) {
  struct Case {
    Dialect d;
    std::string sql;
    // Argument counts differ for the same page. SQL Server writes the limit into the text as TOP
    // and binds four key values; PostgreSQL compares whole tuples and binds two plus the limit;
    // MySQL uses the OR chain and binds four plus the limit.
    std::vector<Value> args;
  };
  const Case cases[] = {
      {kSQLServer,
       "SELECT TOP 500 [a], [b], [c] FROM [t] WHERE (x = 'open'\n) AND ([a] >= @p1 AND (([a] > @p2) "
       "OR ([a] = @p3 AND [b] > @p4))) ORDER BY [a] ASC, [b] ASC",
       {Value::Int(1), Value::Int(1), Value::Int(1), Value::Int(2)}},
      {kPostgres,
       "SELECT \"a\", \"b\", \"c\" FROM \"t\" WHERE (x = 'open'\n) AND ((\"a\", \"b\") > ($1, $2)) "
       "ORDER BY \"a\" ASC, \"b\" ASC LIMIT $3",
       {Value::Int(1), Value::Int(2), Value::Int(500)}},
      {kMySQL,
       "SELECT `a`, `b`, `c` FROM `t` WHERE (x = 'open'\n) AND (`a` >= ? AND ((`a` > ?) OR (`a` = ? AND "
       "`b` > ?))) ORDER BY `a` ASC, `b` ASC LIMIT ?",
       {Value::Int(1), Value::Int(1), Value::Int(1), Value::Int(2), Value::Int(500)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.driver);
    auto h = Make(c.d);
    std::vector<Value> after{Value::Int(1), Value::Int(2)};
    // No reply is scripted, so this rests on the fake treating an unknown statement as a success.
    // Only the recorded call matters here.
    ASSERT_TRUE(h.client->FetchRows(Bg(), "t", {"a", "b", "c"}, {"a", "b"}, "x = 'open'", after, 500));
    auto st = Statements(*h.driver);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].sql, c.sql);
    EXPECT_EQ(st[0].args, c.args);
  }

  // First page: no WHERE, the limit is the only argument; a blank filter adds nothing.
  auto pg = Make(kPostgres);
  ASSERT_TRUE(pg.client->FetchRows(Bg(), "s.t", {"id"}, {"id"}, " \t", {}, 10));
  std::vector<Value> three{Value::Int(1), Value::FromBytes("b"), Value::Int(3)};
  // Mixed value kinds in the after key show that a byte string between two integers is bound as it
  // was given.
  ASSERT_TRUE(pg.client->FetchRows(Bg(), "t", {"a", "b", "c"}, {"a", "b", "c"}, "", three, 10));
  auto st = Statements(*pg.driver);
  EXPECT_EQ(st[0].sql, "SELECT \"id\" FROM \"s\".\"t\" ORDER BY \"id\" ASC LIMIT $1");
  EXPECT_EQ(st[0].args, std::vector<Value>{Value::Int(10)});
  // The three key parts take $1 to $3, which leaves $4 for the limit.
  EXPECT_TRUE(st[1].sql.ends_with(" LIMIT $4"));
  EXPECT_EQ(st[1].args[1], Value::FromBytes("b"));  // a byte-string after key stays bytes

  auto ms = Make(kSQLServer);
  // Without an after key or a filter SQL Server has nothing left to bind, because its limit is
  // part of the text.
  ASSERT_TRUE(ms.client->FetchRows(Bg(), "t", {"id"}, {"id"}, "", {}, 10));
  EXPECT_EQ(Statements(*ms.driver)[0].sql, "SELECT TOP 10 [id] FROM [t] ORDER BY [id] ASC");
  EXPECT_TRUE(Statements(*ms.driver)[0].args.empty());
}

// The read by key tuples takes no row filter: one key as an IN list, a
// composite key as equality groups, a folded part by its folded text, and
// SQL Server's statements cut at 2000 parameters.
TEST(SQLClientTest, FetchRowsByKeysStatementPerDialect) {
  struct Case {
    Dialect d;
    // The expected texts for a one-column key and for a two-column key.
    std::string one, two;
  };
  const Case cases[] = {
      {kSQLServer, "SELECT [a], [c] FROM [t] WHERE [a] IN (@p1, @p2) ORDER BY [a] ASC",
       "SELECT [a], [b], [c] FROM [t] WHERE ([a] = @p1 AND [b] = @p2) OR ([a] = @p3 AND [b] = "
       "@p4) ORDER BY [a] ASC, [b] ASC"},
      {kPostgres, "SELECT \"a\", \"c\" FROM \"t\" WHERE \"a\" IN ($1, $2) ORDER BY \"a\" ASC",
       "SELECT \"a\", \"b\", \"c\" FROM \"t\" WHERE (\"a\" = $1 AND \"b\" = $2) OR (\"a\" = $3 "
       "AND \"b\" = $4) ORDER BY \"a\" ASC, \"b\" ASC"},
      {kMySQL, "SELECT `a`, `c` FROM `t` WHERE `a` IN (?, ?) ORDER BY `a` ASC",
       "SELECT `a`, `b`, `c` FROM `t` WHERE (`a` = ? AND `b` = ?) OR (`a` = ? AND `b` = ?) "
       "ORDER BY `a` ASC, `b` ASC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.driver);
    auto h = Make(c.d);
    // The trailing space in "x " must survive: a key part that is not folded is bound exactly as
    // given, and values of different kinds may share one IN list.
    const std::vector<std::vector<Value>> one{{Value::Int(1)}, {Value::Text("x ")}};
    // The last argument flags the key parts to fold. An empty list folds none, so the column is
    // compared and ordered by its plain name.
    ASSERT_TRUE(h.client->FetchRowsByKeys(Bg(), "t", {"a", "c"}, {"a"}, one, {}));
    const std::vector<std::vector<Value>> two{{Value::Int(1), Value::Int(2)},
                                              {Value::Int(3), Value::Int(4)}};
    ASSERT_TRUE(h.client->FetchRowsByKeys(Bg(), "t", {"a", "b", "c"}, {"a", "b"}, two, {}));
    auto st = Statements(*h.driver);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].sql, c.one);
    EXPECT_EQ(st[0].args, (std::vector<Value>{Value::Int(1), Value::Text("x ")}));
    EXPECT_EQ(st[1].sql, c.two);
    EXPECT_EQ(st[1].args,
              (std::vector<Value>{Value::Int(1), Value::Int(2), Value::Int(3), Value::Int(4)}));
  }

  auto pg = Make(kPostgres);
  const std::vector<std::vector<Value>> folded{{Value::Text("ABC-d")}};
  // Folding has to happen on both sides. The column is lowered in SQL under the C collation and
  // the value before it is bound, so "ABC-d" goes out as "abc-d". ORDER BY repeats the same
  // expression, so the rows arrive in the order of the folded text.
  ASSERT_TRUE(pg.client->FetchRowsByKeys(Bg(), "t", {"k"}, {"k"}, folded, {true}));
  auto st = Statements(*pg.driver);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].sql,
            "SELECT \"k\" FROM \"t\" WHERE lower(\"k\"::text COLLATE \"C\") IN ($1) ORDER BY "
            "lower(\"k\"::text COLLATE \"C\") ASC");
  EXPECT_EQ(st[0].args, std::vector<Value>{Value::Text("abc-d")});

  auto ms = Make(kSQLServer);
  std::vector<std::vector<Value>> many;
  // 1001 tuples of two values need 2002 parameters, just over the cut at 2000.
  for (int i = 0; i < 1001; ++i) many.push_back({Value::Int(i), Value::Int(-i)});
  ASSERT_TRUE(ms.client->FetchRowsByKeys(Bg(), "t", {"a", "b"}, {"a", "b"}, many, {}));
  st = Statements(*ms.driver);
  ASSERT_EQ(st.size(), 2u);
  // The first statement takes 1000 whole tuples and the second the one that remains. A tuple is
  // not split between statements, and the markers of the second start again at @p1.
  EXPECT_EQ(st[0].args.size(), 2000u);
  EXPECT_EQ(st[1].args, (std::vector<Value>{Value::Int(1000), Value::Int(-1000)}));
  EXPECT_TRUE(st[1].sql.find("WHERE ([a] = @p1 AND [b] = @p2) ORDER BY") != std::string::npos)
      << st[1].sql;

  const std::vector<std::vector<Value>> short_tuple{{Value::Int(1)}};
  // A tuple with one value for two key columns is an error. The message says "key arity", where
  // the paging read says "after key arity", so the two can be told apart.
  auto refused = ms.client->FetchRowsByKeys(Bg(), "t", {"a"}, {"a", "b"}, short_tuple, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "key arity 1 does not match 2 configured key columns");
}

// Several cases hold two faults at once, and the expected message fixes which check comes first.
// Moving a check in the client changes what the user is told and fails here.
TEST(SQLClientTest, ReadArgumentErrorsInTheirOrder) {
  auto h = Make(kPostgres);
  auto& c = *h.client;
  std::vector<Value> one{Value::Int(1)};
  struct Case {
    const char* name;
    // The calls run while the array of cases is being built, so by the time the loop starts each
    // result is already settled.
    Result<int64_t> got;
    std::string want;
  };
  // Reduces the fetched rows to their number, so that reads with different result types fit the
  // one field of Case.
  auto fetch = [&](std::string table, Strings cols, Strings keys, std::span<const Value> after,
                   int limit) -> Result<int64_t> {
    KO_TRY(auto rows, c.FetchRows(Bg(), table, cols, keys, "", after, limit));
    return static_cast<int64_t>(rows.size());
  };
  // The callback accepts any row; these cases are meant to fail before there is a row to give it.
  auto stream = [&](Strings cols) -> Result<int64_t> {
    KO_TRY(c.StreamRows(Bg(), "t", cols, "", [](Row&) -> Result<void> { return {}; }));
    return 0;
  };
  // Among the double faults, the bad column "1x" also has limit 0, which shows names are checked
  // before the limit. The limit case has one value for two keys, which puts the limit before the
  // arity. The count with "b;" puts the arity before the key names.
  Case cases[] = {
      {"fetch bad table", fetch("t;", {"a"}, {"a"}, {}, 1),
       "table must be a bare identifier or dot-qualified identifier"},
      {"fetch no keys", fetch("t", {"a"}, {}, {}, 1), "at least one key column is required"},
      {"fetch bad key", fetch("t", {"a"}, {"a b"}, {}, 1),
       "key must be a bare identifier or dot-qualified identifier"},
      {"fetch bad column", fetch("t", {"a", "1x"}, {"a"}, {}, 0),
       "column \"1x\" must be a bare identifier or dot-qualified identifier"},
      {"fetch limit", fetch("t", {"a", "b"}, {"a", "b"}, one, 0), "limit must be greater than zero"},
      {"fetch after arity", fetch("t", {"a", "b"}, {"a", "b"}, one, 5),
       "after key arity 1 does not match 2 configured key columns"},
      {"count arity before key names", c.CountRowsForKey(Bg(), "t", {"a", "b;"}, one, ""),
       "key arity 1 does not match 2 configured key columns"},
      {"count no keys", c.CountRowsForKey(Bg(), "t", {}, {}, ""), "at least one key column is required"},
      {"stream no columns", stream({}), "at least one column is required"},
      {"stream bad column", stream({"ok", "no-t"}),
       "column \"no-t\" must be a bare identifier or dot-qualified identifier"},
      {"row count bad table", c.RowCount(Bg(), "", ""), "table is required"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_FALSE(cs.got);
    EXPECT_EQ(cs.got.error().Message(), cs.want);
  }
  EXPECT_TRUE(Statements(*h.driver).empty());  // nothing reached the database
}

// A name the server would cut to its limit reaches another table or column
// than the one named: it is refused before any statement is sent, whatever
// operation carries it.
TEST(SQLClientTest, NamesOverTheDatabaseLimitAreRefusedBeforeAnyStatement) {
  struct Case {
    Dialect d;
    // PostgreSQL counts bytes and the other two count characters. The names below are plain ASCII,
    // where both counts agree, so one number serves for building them.
    size_t limit;
    std::string message;
  };
  const Case cases[] = {
      {kPostgres, 63, "is longer than the 63-byte identifier limit of PostgreSQL"},
      {kMySQL, 64, "is longer than the 64-character identifier limit of MySQL"},
      {kSQLServer, 128, "is longer than the 128-character identifier limit of SQL Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.driver);
    auto h = Make(c.d);
    auto& client = *h.client;
    const std::string fits(c.limit, 't'), over(c.limit + 1, 't');
    // The limit holds for each part of the path and not for its whole length: "s." plus a part of
    // exactly the limit is two characters over and still passes.
    EXPECT_TRUE(client.ValidateName("s." + fits, "table"));
    auto table = client.Schema(Bg(), "s." + over);
    ASSERT_FALSE(table);
    // The message quotes only the part that is too long, without the schema in front of it.
    EXPECT_EQ(table.error().Message(), "table \"" + over + "\" " + c.message);
    Row row;
    row.Set(over, Value::Int(1), "1", "1");
    row.KeyRaw = {Value::Int(1)};
    auto insert = client.InsertRow(Bg(), "t", {over}, row);
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error().Message(), "column \"" + over + "\" " + c.message);
    Mutation m;
    m.Kind = MutationKind::kUpdate;
    m.Row = row;
    // Table, key and column list are all short here. The long name comes in through the row and
    // the list after the columns, so checking the column list alone would miss it.
    auto apply = client.ApplyMutations(Bg(), "t", {"id"}, {"id", "v"}, {over}, {}, {&m, 1}, {});
    ASSERT_FALSE(apply);
    EXPECT_EQ(apply.error().Message(), "column \"" + over + "\" " + c.message);
    // The same long name is both a column and a key. The message says "key", so key names are
    // checked first.
    auto fetch = client.FetchRows(Bg(), "t", {over}, {over}, "", {}, 10);
    ASSERT_FALSE(fetch);
    EXPECT_EQ(fetch.error().Message(), "key \"" + over + "\" " + c.message);
    // The catalogue reads name the table in a bound argument, which the
    // server cuts the same way.
    auto generated = client.GeneratedColumns(Bg(), "s." + over);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().Message(), "table \"" + over + "\" " + c.message);
    auto catalogue = client.ColumnCatalogue(Bg(), over);
    ASSERT_FALSE(catalogue);
    EXPECT_EQ(catalogue.error().Message(), "table \"" + over + "\" " + c.message);
    // Statements() leaves out the MySQL facts read, so this says nothing about that one; it shows
    // that no statement of the refused operations went out.
    EXPECT_TRUE(Statements(*h.driver).empty());
  }
}

// The client compares each row's key with the one before it and refuses a page that is out of
// order. Paging continues from the last key of a page, so a server that sorts by other rules than
// the client compares by could make the next page skip or repeat rows.
TEST(SQLClientTest, FetchRowsBuildsKeyedRowsAndRefusesOutOfOrderKeys) {
  auto h = Make(kMySQL);
  // The server's column name "ID" differs in case from the requested "id", and the key is still
  // found.
  h.driver->Enqueue(Reply::Table({"ID", "name"}, {{Value::Int(1), Value::Text("a")},
                                                  {Value::Int(1), Value::Text("b")},
                                                  {Value::Int(2), Value::Text("c")}}));
  auto rows = h.client->FetchRows(Bg(), "t", {"id", "name"}, {"id"}, "", {}, 3).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Key, "1");  // duplicate keys within a page are fine
  EXPECT_EQ(*rows[2].DisplayValue("name"), "c");
  EXPECT_EQ(rows[0].shape(), rows[2].shape());  // one shape per read
  // The result set is closed once the page has been read; a leftover here would keep its
  // connection in use.
  EXPECT_EQ(h.driver->LiveRows(), 0);

  // A case-insensitive collation sends "a" before "B"; bytes order "B" first.
  h.driver->Enqueue(Reply::Table({"code"}, {{Value::Text("a")}, {Value::Text("B")}}));
  auto ci = h.client->FetchRows(Bg(), "t", {"code"}, {"code"}, "", {}, 5);
  ASSERT_FALSE(ci);
  EXPECT_NE(ci.error().Message().find("key \"B\" came after key \"a\""), std::string::npos)
      << ci.error().Message();
  // The message has to name the remedy too, since the cause is usually the collation of the key
  // column and not the data.
  EXPECT_NE(ci.error().Message().find("binary collation"), std::string::npos);

  // Text ordering of numbers: "10" before "9".
  h.driver->Enqueue(Reply::Table({"code"}, {{Value::Text("10")}, {Value::Text("9")}}));
  // By bytes "10" then "9" would be in order, so the refusal shows that keys made of digits are
  // compared as numbers even when they arrive as text.
  EXPECT_FALSE(h.client->FetchRows(Bg(), "t", {"code"}, {"code"}, "", {}, 5));

  // The first row must lie strictly after the after key.
  std::vector<Value> after{Value::Text("7")};
  h.driver->Enqueue(Reply::Table({"code"}, {{Value::Text("007")}}));
  // "007" equals "7" as a number and is smaller by bytes, so by either rule it does not lie after
  // the key. The after key is treated like the last row of the page before.
  auto eq = h.client->FetchRows(Bg(), "t", {"code"}, {"code"}, "", after, 5);
  ASSERT_FALSE(eq);
  EXPECT_NE(eq.error().Message().find("key \"007\" came after key \"7\""), std::string::npos);

  // Composite keys compare part by part.
  h.driver->Enqueue(Reply::Table({"a", "b"}, {{Value::Int(1), Value::Int(9)},
                                              {Value::Int(2), Value::Int(1)},
                                              {Value::Int(2), Value::Int(0)}}));
  // From (1, 9) to (2, 1) the second part falls, which is fine because the first one rose. From
  // (2, 1) to (2, 0) the first parts are equal, so the second decides and the row is refused.
  auto comp = h.client->FetchRows(Bg(), "t", {"a", "b"}, {"a", "b"}, "", {}, 5);
  ASSERT_FALSE(comp);
  // A composite key is shown as name and value pairs, a single key above as its bare value.
  EXPECT_NE(comp.error().Message().find("key \"a=2, b=0\" came after key \"a=2, b=1\""),
            std::string::npos);

  // A NULL key fails the whole page.
  h.driver->Enqueue(Reply::Table({"id"}, {{Value::Int(1)}, {Value::Null()}}));
  auto null_key = h.client->FetchRows(Bg(), "t", {"id"}, {"id"}, "", {}, 5);
  ASSERT_FALSE(null_key);
  EXPECT_EQ(null_key.error().Message(),
            "key column id produced a null value; Kelp Otter requires non-null keys");

  // A read error at the end of the rows is returned; no rows with it.
  Reply broken = Reply::Table({"id"}, {{Value::Int(1)}});
  // The one row is delivered before the error, so a reader that stops at the last row without
  // asking for the final status would take this for a complete page.
  broken.end_error = Error("connection lost");
  h.driver->Enqueue(broken);
  auto lost = h.client->FetchRows(Bg(), "t", {"id"}, {"id"}, "", {}, 5);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "connection lost");
  // This also covers the refused pages above: the early returns have to close their result sets as
  // well.
  EXPECT_EQ(h.driver->LiveRows(), 0);
}

// Streaming hands over rows one at a time and has two ways to end early: the callback returns an
// error, or the context is cancelled between rows.
TEST(SQLClientTest, StreamRowsStopsOnCallbackErrorAndCancellation) {
  auto h = Make(kSQLServer);
  Reply table = Reply::Table({"id", "v"}, {{Value::Int(1), Value::Text("a")},
                                           {Value::Int(2), Value::Text("b")},
                                           {Value::Int(3), Value::Text("c")}});
  // Bound to its text, the reply serves both streams below. The text also shows that a stream has
  // no ORDER BY and no limit, so callers cannot count on an order.
  h.driver->On("SELECT [id], [v] FROM [dbo].[t] WHERE (v <> 'x'\n)", table);
  int seen = 0;
  auto r = h.client->StreamRows(Bg(), "dbo.t", {"id", "v"}, "v <> 'x'", [&](Row& row) -> Result<void> {
    // StreamRows is given no key columns, so the rows it passes on have both key fields empty.
    EXPECT_TRUE(row.KeyRaw.empty());
    EXPECT_EQ(row.Key, "");
    // The error on the second row must come back unchanged, and the third row must never reach the
    // callback.
    if (++seen == 2) return Fail("stop here");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stop here");
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(h.driver->LiveRows(), 0);
  EXPECT_EQ(h.client->pool().IdleCount(), 1);  // the connection came back

  auto ctx = Context::WithCancel(Context::Background());
  seen = 0;
  // The callback cancels the context and then reports success, so the error can only come from the
  // stream's own look at the context before it delivers another row.
  auto c = h.client->StreamRows(*ctx, "dbo.t", {"id", "v"}, "v <> 'x'", [&](Row&) -> Result<void> {
    ++seen;
    ctx->Cancel();
    return {};
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "context canceled");
  EXPECT_EQ(seen, 1);
}

TEST(SQLClientTest, SchemaAndCounts) {
  auto h = Make(kSQLServer);
  Reply desc;
  // Type names are trimmed and put in upper case, so " int " becomes "INT", and an empty type
  // stays empty. Column names keep their case.
  desc.columns = {{"id", " int ", false}, {"Name", " varchar ", true}, {"x", "", true}};
  // The condition matches no row, so the server describes the columns without sending data.
  h.driver->On("SELECT * FROM [t] WHERE 1 = 0", desc);
  auto cols = h.client->Schema(Bg(), "t").value();
  EXPECT_EQ(cols, (std::vector<ColumnInfo>{{"id", "INT", false}, {"Name", "VARCHAR", true}, {"x", "", true}}));

  // SQL Server's COUNT returns a 32-bit int and raises an error beyond it; COUNT_BIG returns 64
  // bits, which matters for counting a whole table.
  h.driver->On("SELECT COUNT_BIG(*) FROM [t]", Reply::Table({""}, {{Value::Int(12)}}));
  // This count arrives as text and the one before as an integer. Both have to read as numbers,
  // since the kind of value depends on the driver.
  h.driver->On("SELECT COUNT_BIG(*) FROM [t] WHERE (status = 'open'\n)", Reply::Table({""}, {{Value::Text("5")}}));
  // A filter of blanks counts as no filter, so the statement has no WHERE.
  EXPECT_EQ(h.client->RowCount(Bg(), "t", "  ").value(), 12);
  EXPECT_EQ(h.client->RowCount(Bg(), "t", "status = 'open'").value(), 5);

  h.driver->Enqueue(Reply::Table({""}, {{Value::Uint(2)}}));
  std::vector<Value> key{Value::Int(1), Value::FromBytes("eu")};
  // A filter's closing line comment ends before the rest of the statement.
  EXPECT_EQ(h.client->CountRowsForKey(Bg(), "t", {"a", "b"}, key, "f = 1 -- recent").value(), 2);
  auto last = Statements(*h.driver).back();
  EXPECT_EQ(last.sql, "SELECT COUNT(*) FROM [t] WHERE (f = 1 -- recent\n) AND [a] = @p1 AND [b] = @p2");
  EXPECT_EQ(last.args, (std::vector<Value>{Value::Int(1), Value::FromBytes("eu")}));

  h.driver->Enqueue(Reply::Table({""}, {{Value::Null()}}));
  // A NULL count is an error and is not taken as zero.
  EXPECT_FALSE(h.client->CountRowsForKey(Bg(), "t", {"a"}, std::span(key).first(1), ""));
  // An aggregate without GROUP BY gives exactly one row, so an empty result is an error as well
  // and not a count of zero.
  h.driver->Enqueue(Reply::Table({""}, {}));
  auto none = h.client->CountRowsForKey(Bg(), "t", {"a"}, std::span(key).first(1), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sql: no rows in result set");
}

// Follows one pool through plain statements and transactions. The order of the blocks matters,
// because the single trace at the end covers all of them.
TEST(SQLClientTest, ExecStatementAndTransactions) {
  auto h = Make(kPostgres);
  ASSERT_TRUE(h.client->ExecStatement(Bg(), " \n\t "));
  // A blank statement is skipped before a connection is even asked for, so the list lacks the
  // connect too. It also shows that opening the pool connects to nothing.
  EXPECT_TRUE(h.driver->Calls().empty());
  // Blanks serve only to detect an empty statement. The text itself is sent untrimmed, which is
  // why the trace below has two spaces after "exec".
  ASSERT_TRUE(h.client->ExecStatement(Bg(), " DELETE FROM t "));

  auto ok = h.client->RunInTransaction(Bg(), [](RestoreExecutor& ex) -> Result<void> {
    KO_TRY(ex.ExecStatement(Bg(), "UPDATE t SET a = 1"));
    // Blank statements are skipped inside a transaction as well; the trace shows one exec between
    // this begin and commit.
    KO_TRY(ex.ExecStatement(Bg(), "   "));
    return {};
  });
  ASSERT_TRUE(ok);
  auto failed = h.client->RunInTransaction(Bg(), [](RestoreExecutor& ex) -> Result<void> {
    KO_TRY(ex.ExecStatement(Bg(), "UPDATE t SET a = 2"));
    // An error from the callback rolls the transaction back and is returned with its own message.
    return Fail("callback failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "callback failed");

  // The callback succeeds here, so the commit is the only step that fails, and its error must
  // reach the caller rather than be lost after a successful body.
  h.driver->FailNext(Op::kCommit, Error("commit refused"));
  auto commit = h.client->RunInTransaction(Bg(), [](RestoreExecutor&) -> Result<void> { return {}; });
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Message(), "commit refused");

  h.driver->FailNext(Op::kBegin, Error("no begin"));
  bool called = false;
  auto begin = h.client->RunInTransaction(Bg(), [&](RestoreExecutor&) -> Result<void> {
    // Must not run: without a begun transaction the callback's statements would take effect on
    // their own.
    called = true;
    return {};
  });
  ASSERT_FALSE(begin);
  EXPECT_FALSE(called);

  // A single connection carries the first statement and all three transactions, the rolled back
  // one included. After the failed commit its state is unknown, so it is closed, and the next
  // transaction connects anew.
  EXPECT_EQ(h.driver->Trace(), (std::vector<std::string>{
                                   "connect dsn", "exec  DELETE FROM t ",
                                   "begin", "exec UPDATE t SET a = 1", "commit",
                                   "begin", "exec UPDATE t SET a = 2", "rollback",
                                   "begin", "commit", "close",  // a failed commit drops the connection
                                   "connect dsn", "begin"}));
  ASSERT_TRUE(h.client->Close());
}

// The call sends a statement for the totals and then, if there are groups and samples are wanted,
// a second one for the largest groups. Replies are therefore queued in that order.
TEST(SQLClientTest, DuplicateKeyStatsStatementsAndSamples) {
  {
    auto h = Make(kMySQL);
    h.driver->Enqueue(Reply::Table({"a", "b", "c"}, {{Value::Int(2), Value::Text("3"), Value::Int(3)}}));
    h.driver->Enqueue(Reply::Table({"id", "row_count"}, {{Value::Int(7), Value::Int(3)},
                                                         {Value::FromBytes("x\xff"), Value::Int(2)}}));
    auto s = h.client->DuplicateKeyStats(Bg(), "t", {"id"}, "", 5).value();
    EXPECT_EQ(s.DuplicateGroups, 2);
    // DuplicateRows counts the rows beyond the first of each group. Groups of 3 and 2 rows give 2
    // + 1 = 3, not 5. The reply carries this sum as text, which has to be read as a number too.
    EXPECT_EQ(s.DuplicateRows, 3);
    EXPECT_EQ(s.MaxGroupSize, 3);
    // The byte 0xff is not valid UTF-8 and still appears unchanged in the sample.
    EXPECT_EQ(s.SampleKeys, (Strings{"id=7, rows=3", "id=x\xff, rows=2"}));
    auto st = Statements(*h.driver);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].sql,
              "SELECT COUNT(*), COALESCE(SUM(row_count - 1), 0), COALESCE(MAX(row_count), 0) FROM "
              "(SELECT `id`, COUNT(*) AS row_count FROM `t` GROUP BY `id` HAVING COUNT(*) > 1) "
              "duplicate_groups");
    // Largest groups come first, and the key breaks ties so that the same data gives the same
    // samples. The limit is written into the text, so nothing is bound.
    EXPECT_EQ(st[1].sql,
              "SELECT `id`, COUNT(*) AS row_count FROM `t` GROUP BY `id` HAVING COUNT(*) > 1 "
              "ORDER BY row_count DESC, `id` LIMIT 5");
  }
  {
    auto h = Make(kSQLServer);
    h.driver->Enqueue(Reply::Table({"a", "b", "c"}, {{Value::Int(1), Value::Int(1), Value::Int(2)}}));
    h.driver->Enqueue(Reply::Table({"id", "region", "row_count"},
                                   {{Value::Int(7), Value::Null(), Value::Int(2)}}));
    auto s = h.client->DuplicateKeyStats(Bg(), "t", {"id", "region"}, "x > 1", 5).value();
    // A NULL key part is shown as <null>. Unlike FetchRows, which refuses such a key, this read
    // reports on data that may not be fit for use as a key.
    EXPECT_EQ(s.SampleKeys, Strings{"id=7, region=<null>, rows=2"});
    auto st = Statements(*h.driver);
    EXPECT_EQ(st[1].sql,
              "SELECT TOP 5 [id], [region], COUNT(*) AS row_count FROM [t] WHERE (x > 1\n) GROUP BY "
              "[id], [region] HAVING COUNT(*) > 1 ORDER BY row_count DESC, [id], [region]");
  }
  {
    // No groups, or no samples asked for: one statement only; NULL sums read as 0.
    auto h = Make(kPostgres);
    // With no groups the sums over an empty set are NULL. The second reply is meant for the second
    // call; if the first call sent a sample statement, it would take that reply and the figures
    // below would no longer match.
    h.driver->Enqueue(Reply::Table({"a", "b", "c"}, {{Value::Int(0), Value::Null(), Value::Null()}}));
    h.driver->Enqueue(Reply::Table({"a", "b", "c"}, {{Value::Int(4), Value::Int(4), Value::Int(2)}}));
    auto zero = h.client->DuplicateKeyStats(Bg(), "t", {"id"}, "", 5).value();
    EXPECT_EQ(zero.DuplicateGroups + zero.DuplicateRows + zero.MaxGroupSize, 0);
    // Four groups exist, but a sample limit of 0 means no second statement is sent.
    auto unsampled = h.client->DuplicateKeyStats(Bg(), "t", {"id"}, "", 0).value();
    EXPECT_EQ(unsampled.DuplicateGroups, 4);
    EXPECT_TRUE(unsampled.SampleKeys.empty());
    EXPECT_EQ(Statements(*h.driver).size(), 2u);
  }
  {
    // A failing sample statement fails the call.
    auto h = Make(kPostgres);
    h.driver->Enqueue(Reply::Table({"a", "b", "c"}, {{Value::Int(1), Value::Int(1), Value::Int(2)}}));
    h.driver->Enqueue(Reply::Failure("sample failed"));
    auto r = h.client->DuplicateKeyStats(Bg(), "t", {"id"}, "", 3);
    // The totals were already read, yet they are not returned without their samples.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "sample failed");
    // A missing key is refused by the client itself, so no reply is queued for this call.
    auto nokey = h.client->DuplicateKeyStats(Bg(), "t", {}, "", 3);
    EXPECT_EQ(nokey.error().Message(), "at least one key column is required");
  }
}

// Without a schema in the table name the dialects differ: SQL Server searches all schemas, MySQL
// uses the current database and PostgreSQL the current schema.
TEST(SQLClientTest, TriggerNamesPerDialect) {
  auto ms = Make(kSQLServer);
  ms.driver->Enqueue(Reply::Table({"s", "t"}, {{Value::Text("dbo"), Value::Text("trg_audit")}}));
  ms.driver->Enqueue(Reply::Table({"t"}, {{Value::Text("trg_x")}}));
  // An unqualified name may match tables in several schemas, so the trigger comes back with its
  // schema in front. With "sales.orders" the schema is known, and the name stays bare.
  EXPECT_EQ(ms.client->TriggerNames(Bg(), "orders").value(), Strings{"dbo.trg_audit"});
  EXPECT_EQ(ms.client->TriggerNames(Bg(), "sales.orders").value(), Strings{"trg_x"});
  auto st = Statements(*ms.driver);
  EXPECT_EQ(st[0].sql,
            "SELECT s.name, tr.name FROM sys.triggers tr JOIN sys.tables t ON tr.parent_id = "
            "t.object_id JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE t.name = @p1 ORDER "
            "BY s.name, tr.name");
  EXPECT_EQ(st[0].args, std::vector<Value>{Value::Text("orders")});
  EXPECT_NE(st[1].sql.find("WHERE s.name = @p1 AND t.name = @p2 ORDER BY tr.name"), std::string::npos);
  EXPECT_EQ(st[1].args, (std::vector<Value>{Value::Text("sales"), Value::Text("orders")}));

  auto my = Make(kMySQL);
  ASSERT_TRUE(my.client->TriggerNames(Bg(), "orders"));
  // MySQL writes the names into the text as literals instead of binding them. The schema 'app' is
  // the current database from the server facts.
  EXPECT_EQ(Statements(*my.driver)[0].sql,
            "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'app' "
            "AND EVENT_OBJECT_TABLE = 'orders' ORDER BY TRIGGER_NAME");
  auto pg = Make(kPostgres);
  ASSERT_TRUE(pg.client->TriggerNames(Bg(), "a.b.c"));  // three parts: the whole name is the table
  EXPECT_EQ(Statements(*pg.driver)[0].args, std::vector<Value>{Value::Text("a.b.c")});
  EXPECT_NE(Statements(*pg.driver)[0].sql.find("current_schema()"), std::string::npos);
}

// Each dialect's catalogue statement, and which collations it counts as
// ordering byte by byte.
TEST(SQLClientTest, ColumnCataloguePerDialect) {
  // The flag after the collation says whether the server orders that column byte by byte, which is
  // how the client compares text keys when it checks a page's order.
  auto ms = Make(kSQLServer);
  ms.driver->Enqueue(Reply::Table(
      {"name", "nullable", "collation"},
      {{Value::Text("id"), Value::Int(0), Value::Text("")},
       {Value::Text("code"), Value::Int(1), Value::Text("SQL_Latin1_General_CP1_CI_AS")},
       {Value::Text("bin2"), Value::Int(1), Value::Text("Latin1_General_100_BIN2_UTF8")},
       {Value::Text("bin"), Value::Int(1), Value::Text("Latin1_General_BIN")}}));
  auto got = ms.client->ColumnCatalogue(Bg(), "sales.orders").value();
  // A column without a collation counts as ordered, as it holds no collated text. Of the binary
  // collations only the BIN2 one counts; the older BIN does not. The replies stop after three
  // columns, so the declared type stays at its defaults.
  EXPECT_EQ(got, (std::vector<CatalogueColumn>{
                     {"id", false, "", true, {}},
                     {"code", true, "SQL_Latin1_General_CP1_CI_AS", false, {}},
                     {"bin2", true, "Latin1_General_100_BIN2_UTF8", true, {}},
                     {"bin", true, "Latin1_General_BIN", false, {}}}));
  auto st = Statements(*ms.driver);
  EXPECT_EQ(st[0].sql,
            "SELECT c.name, CASE WHEN c.is_nullable = 1 THEN 1 ELSE 0 END, "
            "COALESCE(c.collation_name, N''), N'', N'', COALESCE(TYPE_NAME(c.system_type_id), "
            "N''), c.max_length, c.precision, c.scale FROM sys.columns c WHERE c.object_id = "
            "OBJECT_ID(@p1) ORDER BY c.column_id");
  // OBJECT_ID parses its argument as a name, so the path is bound already quoted; otherwise a dot
  // or bracket within a part would be read as syntax.
  EXPECT_EQ(st[0].args, std::vector<Value>{Value::Text("[sales].[orders]")});

  auto my = Make(kMySQL);
  my.driver->Enqueue(Reply::Table(
      {"name", "nullable", "collation"},
      {{Value::Text("a"), Value::Int(1), Value::Text("utf8mb4_general_ci")},
       {Value::Text("b"), Value::Int(0), Value::Text("utf8mb4_bin")},
       {Value::Text("c"), Value::Int(1), Value::Text("utf8mb4_0900_as_cs")},
       {Value::Text("d"), Value::Int(1), Value::Text("binary")}}));
  got = my.client->ColumnCatalogue(Bg(), "orders").value();
  // A name ending in _bin, or the name "binary", counts as byte order. Being case sensitive is not
  // enough: utf8mb4_0900_as_cs still sorts by language rules.
  EXPECT_EQ(got, (std::vector<CatalogueColumn>{{"a", true, "utf8mb4_general_ci", false, {}},
                                               {"b", false, "utf8mb4_bin", true, {}},
                                               {"c", true, "utf8mb4_0900_as_cs", false, {}},
                                               {"d", true, "binary", true, {}}}));
  EXPECT_NE(Statements(*my.driver)[0].sql.find("FROM information_schema.COLUMNS WHERE "
                                               "TABLE_SCHEMA = 'app' AND TABLE_NAME = 'orders'"),
            std::string::npos);

  // PostgreSQL decides by the provider and locale, and names the database's
  // locale for its default collation.
  auto pg = Make(kPostgres);
  // The parameters follow the reply's columns except nullable, which is fixed at 1 for all these
  // rows.
  auto row = [](const char* name, const char* coll, const char* provider, const char* locale) {
    return std::vector<Value>{Value::Text(name), Value::Int(1), Value::Text(coll),
                              Value::Text(provider), Value::Text(locale)};
  };
  pg.driver->Enqueue(Reply::Table({"name", "nullable", "collation", "provider", "locale"},
                                  {row("d", "default", "c", "en_US.utf8"),
                                   row("c", "C", "c", "C"), row("u", "C.utf8", "c", "C.utf8"),
                                   row("i", "en-x-icu", "i", "en"),
                                   row("b", "pg_c_utf8", "b", "C.UTF-8"),
                                   row("n", "", "c", "")}));
  got = pg.client->ColumnCatalogue(Bg(), "orders").value();
  // The collation name alone does not decide. "default" is resolved to the database's locale, here
  // en_US.utf8, and fails. C and C.utf8 pass, as does the builtin provider with C.UTF-8, while ICU
  // does not. A column without a collation passes as in the other dialects.
  EXPECT_EQ(got, (std::vector<CatalogueColumn>{{"d", true, "en_US.utf8 (the database default)", false, {}},
                                               {"c", true, "C", true, {}},
                                               {"u", true, "C.utf8", true, {}},
                                               {"i", true, "en-x-icu", false, {}},
                                               {"b", true, "pg_c_utf8", true, {}},
                                               {"n", true, "", true, {}}}));
  EXPECT_EQ(Statements(*pg.driver)[0].args, std::vector<Value>{Value::Text("\"orders\"")});
}

// The declared type of each column with the bounds a written value must
// keep, as each dialect's catalogue gives them: PostgreSQL as a type
// modifier, MySQL as information_schema figures, SQL Server as sys.columns
// sizes.
TEST(SQLClientTest, ColumnCatalogueDeclaredTypes) {
  // Sets only the two names and leaves every bound at its default, so comparing a whole ColumnType
  // also proves that no other bound was filled in.
  auto type = [](const char* text, const char* base) {
    ColumnType t;
    t.Text = text;
    t.Base = base;
    return t;
  };
  auto pg = Make(kPostgres);
  auto pg_row = [](const char* name, const char* text, const char* base, int64_t typmod) {
    return std::vector<Value>{Value::Text(name), Value::Int(1),       Value::Text(""),
                              Value::Text("c"),  Value::Text(""),     Value::Text(text),
                              Value::Text(base), Value::Int(typmod)};
  };
  // PostgreSQL packs numeric(p,s) as (p << 16 | s) + 4, with the scale in the low 11 bits as two's
  // complement. For numeric(20,6) that is 1310726 + 4. A length also carries the extra 4, while
  // the fraction digits of times are stored as they are, and -1 means no modifier.
  pg.driver->Enqueue(Reply::Table(
      {"name", "nullable", "collation", "provider", "locale", "type", "base", "typmod"},
      {pg_row("n", "numeric(20,6)", "numeric", (20 << 16 | 6) + 4),
       pg_row("u", "numeric", "numeric", -1),
       pg_row("neg", "numeric(5,-2)", "numeric", (5 << 16 | (0x800 - 2)) + 4),
       pg_row("ts", "timestamp(0) without time zone", "timestamp", 0),
       pg_row("tsd", "timestamp without time zone", "timestamp", -1),
       pg_row("tz", "time(3) with time zone", "timetz", 3),
       pg_row("vc", "character varying(4)", "varchar", 8),
       pg_row("t", "text", "text", -1),
       pg_row("f4", "real", "float4", -1),
       pg_row("f8", "double precision", "float8", -1),
       pg_row("i2", "smallint", "int2", -1)}));
  auto read = pg.client->ColumnCatalogue(Bg(), "t");
  ASSERT_TRUE(read) << read.error().Message();
  auto got = *read;
  ASSERT_EQ(got.size(), 11u);
  ColumnType want = type("numeric(20,6)", "numeric");
  want.Precision = 20;
  want.Scale = 6;
  EXPECT_EQ(got[0].Type, want);
  EXPECT_EQ(got[1].Type, type("numeric", "numeric"));
  // The scale -2 is stored as 0x800 - 2 = 2046. A reader that masks the 11 bits without extending
  // the sign would report 2046 here.
  EXPECT_EQ(got[2].Type.Scale, -2);
  EXPECT_EQ(got[2].Type.Precision, 5);
  EXPECT_EQ(got[3].Type.FractionDigits, 0);
  // Without a modifier a timestamp keeps PostgreSQL's default of 6 fraction digits, so -1 must not
  // be passed on as the bound. The 0 one column earlier is a real bound.
  EXPECT_EQ(got[4].Type.FractionDigits, 6);
  EXPECT_EQ(got[5].Type.FractionDigits, 3);
  // The modifier 8 less the offset of 4.
  EXPECT_EQ(got[6].Type.Length, 4);
  EXPECT_EQ(got[7].Type, type("text", "text"));
  // The precision in bits of the IEEE significand: 24 for single and 53 for double.
  EXPECT_EQ(got[8].Type.FloatBits, 24);
  EXPECT_EQ(got[9].Type.FloatBits, 53);
  EXPECT_EQ(got[10].Type, type("smallint", "int2"));

  auto my = Make(kMySQL);
  // In these rows -1 marks a figure that does not apply to the type.
  auto my_row = [](const char* name, const char* column_type, const char* data_type,
                   int64_t precision, int64_t scale, int64_t fraction, int64_t length,
                   int64_t bytes) {
    return std::vector<Value>{Value::Text(name),        Value::Int(1),
                              Value::Text(""),          Value::Text(""),
                              Value::Text(""),          Value::Text(column_type),
                              Value::Text(data_type),   Value::Int(precision),
                              Value::Int(scale),        Value::Int(fraction),
                              Value::Int(length),       Value::Int(bytes)};
  };
  my.driver->Enqueue(Reply::Table(
      {"name", "nullable", "collation", "p", "l", "column_type", "data_type", "precision", "scale",
       "fraction", "length", "bytes"},
      {my_row("d", "decimal(20,6)", "decimal", 20, 6, -1, -1, -1),
       my_row("f", "float", "float", 12, -1, -1, -1, -1),
       my_row("fs", "float(7,4)", "float", 7, 4, -1, -1, -1),
       my_row("db", "double", "double", 22, -1, -1, -1, -1),
       my_row("dt", "datetime", "datetime", -1, -1, 0, -1, -1),
       my_row("t6", "time(6)", "time", -1, -1, 6, -1, -1),
       my_row("vc", "varchar(20)", "varchar", -1, -1, -1, 20, 80),
       my_row("tt", "tinytext", "tinytext", -1, -1, -1, 255, 255),
       my_row("ui", "int(10) unsigned", "int", 10, 0, -1, -1, -1)}));
  read = my.client->ColumnCatalogue(Bg(), "t");
  ASSERT_TRUE(read) << read.error().Message();
  got = *read;
  ASSERT_EQ(got.size(), 9u);
  want = type("decimal(20,6)", "decimal");
  want.Precision = 20;
  want.Scale = 6;
  EXPECT_EQ(got[0].Type, want);
  // Taken from the type and not from the reported precision of 12, which counts decimal digits.
  // The same goes for double, with 22 reported and 53 bits expected.
  EXPECT_EQ(got[1].Type.FloatBits, 24);
  EXPECT_EQ(got[1].Type.Scale, std::nullopt);
  // A float declared with digits after the point keeps them as its scale, whereas the plain float
  // above has none.
  EXPECT_EQ(got[2].Type.Scale, 4);
  EXPECT_EQ(got[3].Type.FloatBits, 53);
  EXPECT_EQ(got[4].Type.FractionDigits, 0);
  EXPECT_EQ(got[5].Type.FractionDigits, 6);
  EXPECT_EQ(got[6].Type.Length, 20);
  EXPECT_EQ(got[6].Type.ByteLength, -1);  // a VARCHAR is bounded in characters
  // TINYTEXT is limited in bytes, so the 255 must be kept as a byte bound; text with multibyte
  // characters reaches it with fewer characters.
  EXPECT_EQ(got[7].Type.ByteLength, 255);
  // The data type says only "int"; that the column is unsigned stands in the full column type.
  EXPECT_TRUE(got[8].Type.Unsigned);
  // The catalogue reports scale 0 for an integer, but it is not kept as a bound.
  EXPECT_EQ(got[8].Type.Scale, std::nullopt);

  auto ms = Make(kSQLServer);
  // sys.columns gives sizes as numbers beside a bare type name, so the client has to put the
  // declared text together itself.
  auto ms_row = [](const char* name, const char* type_name, int64_t max_length,
                   int64_t precision, int64_t scale) {
    return std::vector<Value>{Value::Text(name),      Value::Int(1),          Value::Text(""),
                              Value::Text(""),        Value::Text(""),        Value::Text(type_name),
                              Value::Int(max_length), Value::Int(precision), Value::Int(scale)};
  };
  ms.driver->Enqueue(Reply::Table(
      {"name", "nullable", "collation", "p", "l", "type", "max_length", "precision", "scale"},
      {ms_row("d", "decimal", 9, 18, 4), ms_row("dt", "datetime", 8, 23, 3),
       ms_row("sdt", "smalldatetime", 4, 16, 0), ms_row("d2", "datetime2", 7, 25, 3),
       ms_row("f", "float", 8, 53, 0), ms_row("r", "real", 4, 24, 0),
       ms_row("nv", "nvarchar", 40, 0, 0), ms_row("vm", "varchar", -1, 0, 0),
       ms_row("ti", "tinyint", 1, 3, 0)}));
  read = ms.client->ColumnCatalogue(Bg(), "t");
  ASSERT_TRUE(read) << read.error().Message();
  got = *read;
  ASSERT_EQ(got.size(), 9u);
  // The text is built from name, precision and scale. The length of 9 is the storage size and must
  // not turn into a bound.
  want = type("decimal(18,4)", "decimal");
  want.Precision = 18;
  want.Scale = 4;
  EXPECT_EQ(got[0].Type, want);
  // DATETIME is stored in steps of 1/300 second, so a minute has 300 * 60 = 18000 of them. No
  // number of decimal digits describes that grid, so the reported scale of 3 is ignored and
  // FractionDigits stays -1.
  EXPECT_EQ(got[1].Type.TicksPerMinute, 18000);
  EXPECT_EQ(got[1].Type.FractionDigits, -1);
  // SMALLDATETIME keeps whole minutes, one step a minute.
  EXPECT_EQ(got[2].Type.TicksPerMinute, 1);
  EXPECT_EQ(got[3].Type.FractionDigits, 3);
  EXPECT_EQ(got[3].Type.Text, "datetime2(3)");
  EXPECT_EQ(got[4].Type.FloatBits, 53);
  EXPECT_EQ(got[5].Type.FloatBits, 24);
  // The catalogue gives the size in bytes and NVARCHAR uses two for each unit, so 40 becomes 20,
  // both in the bound and in the text.
  EXPECT_EQ(got[6].Type.Length, 20);
  EXPECT_EQ(got[6].Type.Text, "nvarchar(20)");
  // A size of -1 stands for max and must stay "no bound" instead of being used as a length.
  EXPECT_EQ(got[7].Type.Length, -1);
  EXPECT_EQ(got[7].Type.Text, "varchar(max)");
  // SQL Server's TINYINT runs from 0 to 255 and has no signed form, so it is unsigned although
  // nothing in the row says so.
  EXPECT_TRUE(got[8].Type.Unsigned);
}

// The catalogue gives one row per index column, and Indexes folds neighbouring rows of the same
// index into one entry with its columns in order.
TEST(SQLClientTest, IndexesGroupRowsPerDialect) {
  auto my = Make(kMySQL);
  my.driver->Enqueue(Reply::Table({"n", "u", "s", "c"}, {
      {Value::Text("idx_ab"), Value::Int(1), Value::Int(1), Value::Text("a")},
      {Value::Text("idx_ab"), Value::Int(1), Value::Int(2), Value::Text("b")},
      {Value::Text("IDX_AB"), Value::Int(0), Value::Int(3), Value::Text("c")},
      {Value::Text("PRIMARY"), Value::Int(0), Value::Int(1), Value::Text("id")},
  }));
  auto idx = my.client->Indexes(Bg(), "shop.orders").value();
  // The third row's name differs only in case and joins the same index, and the first row's
  // spelling and uniqueness are kept. NON_UNIQUE is inverted, so 1 reads as not unique. The
  // statement has no column for the primary key, so it is known by the name PRIMARY.
  EXPECT_EQ(idx, (std::vector<IndexInfo>{{"idx_ab", {"a", "b", "c"}, false, false},
                                         {"PRIMARY", {"id"}, true, true}}));
  // The schema comes from the path "shop.orders" and takes the place of the current database
  // 'app'.
  EXPECT_EQ(Statements(*my.driver)[0].sql,
            "SELECT INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM "
            "information_schema.STATISTICS WHERE TABLE_SCHEMA = 'shop' AND TABLE_NAME = 'orders' "
            "ORDER BY INDEX_NAME, SEQ_IN_INDEX");

  auto ms = Make(kSQLServer);
  ms.driver->Enqueue(Reply::Table({"s", "n", "u", "p", "o", "c"}, {
      {Value::Text("dbo"), Value::Text("IX_orders_created"), Value::Bool(false), Value::Bool(false),
       Value::Int(1), Value::Text("created")},
      {Value::Text("dbo"), Value::Text("PK_orders"), Value::Bool(true), Value::Bool(true),
       Value::Int(1), Value::Text("id")},
  }));
  auto ix = ms.client->Indexes(Bg(), "orders").value();
  // As with triggers, an unqualified table puts the schema in front of the index name.
  EXPECT_EQ(ix, (std::vector<IndexInfo>{{"dbo.IX_orders_created", {"created"}, false, false},
                                        {"dbo.PK_orders", {"id"}, true, true}}));
  auto st = Statements(*ms.driver)[0];
  // A filtered unique index guarantees uniqueness only among the rows its filter selects, so it is
  // reported as not unique.
  EXPECT_TRUE(st.sql.starts_with("SELECT s.name, i.name, CASE WHEN i.is_unique = 1 AND i.has_filter = 0 THEN 1 ELSE 0 "
                                 "END, i.is_primary_key, ic.key_ordinal, c.name FROM sys.indexes i"));
  // Included columns have key ordinal 0. Leaving them out keeps the column list to the columns
  // that make up the key.
  EXPECT_TRUE(st.sql.ends_with("AND ic.key_ordinal > 0 AND t.name = @p1 ORDER BY s.name, i.name, ic.key_ordinal"));

  auto pg = Make(kPostgres);
  pg.driver->Enqueue(Reply::Table({"n", "u", "p", "o", "c"}, {
      {Value::Text("t_pkey"), Value::Bool(true), Value::Bool(true), Value::Int(1), Value::Text("id")},
  }));
  EXPECT_EQ(pg.client->Indexes(Bg(), "public.t").value(),
            (std::vector<IndexInfo>{{"t_pkey", {"id"}, true, true}}));
  // Ordering by the ordinality keeps the columns in index order, which the grouping of rows
  // depends on.
  EXPECT_TRUE(Statements(*pg.driver)[0].sql.ends_with(
      "WHERE n.nspname = $1 AND t.relname = $2 ORDER BY i.relname, ord.ordinality"));
}

}  // namespace
}  // namespace kelpotter::datasource
