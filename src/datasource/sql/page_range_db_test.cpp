// The key-ordered page of a composite key, as the live servers plan it:
// every page after the first must start at its after key through the key's
// index, not scan the index from its start with the after condition as a
// filter (which makes a walk of the table grow with its square).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/testing/background.h"
#include "datasource/postgres/postgres.h"
#include "datasource/mysql/mysql.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/conn_wrapper.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource {
namespace {

bool IsCatalogueRead(const std::string& sql) {
  return sql.find("information_schema.") != std::string::npos ||
         sql.find("pg_catalog.") != std::string::npos;
}

using base::testing::Bg;
using testing::ConnWrapper;
using testing::DriverWrapper;
using testing::kLiveMySQL;
using testing::kLivePostgres;
using testing::LiveServer;

// The plan of every page read, as the server explains the very text and
// arguments the client sends.
struct PagePlan {
  std::string sql;
  std::vector<std::string> lines;  // PostgreSQL: the plan's lines; MariaDB: "type key" per table
};

class PlanLog {
 public:
  void Add(PagePlan p) {
    base::MutexLock lock(mu_);
    plans_.push_back(std::move(p));
  }
  std::vector<PagePlan> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(plans_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<PagePlan> plans_ KO_GUARDED_BY(mu_);
};

class ExplainingConn final : public ConnWrapper {
 public:
  ExplainingConn(std::unique_ptr<Conn> inner, bool postgres, std::shared_ptr<PlanLog> log)
      : ConnWrapper(std::move(inner)), postgres_(postgres), log_(std::move(log)) {}

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    if (sql.starts_with("SELECT ") && sql.find(" ORDER BY ") != std::string::npos) {
      PagePlan plan{sql, {}};
      const std::string explain =
          postgres_ ? "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) " + sql
                    : "EXPLAIN " + sql;
      KO_TRY(auto rows, ConnWrapper::Query(ctx, explain, args));
      size_t type = 0, key = 0;
      for (size_t i = 0; i < rows->Columns().size(); ++i) {
        if (rows->Columns()[i].name == "type") type = i;
        if (rows->Columns()[i].name == "key") key = i;
      }
      while (true) {
        KO_TRY(bool more, rows->Next());
        if (!more) break;
        auto cells = rows->Current();
        plan.lines.push_back(postgres_ ? FormatQueryValue(cells[0])
                                       : FormatQueryValue(cells[type]) + " " +
                                             FormatQueryValue(cells[key]));
      }
      (void)rows->Close();
      log_->Add(std::move(plan));
    }
    return ConnWrapper::Query(ctx, sql, args);
  }

 private:
  bool postgres_;
  std::shared_ptr<PlanLog> log_;
};

// A key shape: the table's columns on each server and the rows it is
// filled with, as a SELECT over g = 1..kRows.
struct Shape {
  std::string name;
  std::string pg_columns, pg_rows;
  std::string my_columns, my_rows;  // empty: a PostgreSQL type only
  Strings keys;
};

constexpr int kRows = 20000;
constexpr int kPage = 1500;

const Shape kShapes[] = {
    {"int_text_date",
     "a INT NOT NULL, b VARCHAR(8) COLLATE \"C\" NOT NULL, c DATE NOT NULL, v TEXT",
     "SELECT g / 100, 'k' || ((g / 10) % 10), DATE '2020-01-01' + (g % 10), 'v' || g",
     "a INT NOT NULL, b VARCHAR(8) COLLATE utf8mb4_bin NOT NULL, c DATE NOT NULL, v TEXT",
     "SELECT g DIV 100, CONCAT('k', (g DIV 10) % 10), DATE('2020-01-01') + INTERVAL (g % 10) DAY, "
     "CONCAT('v', g)",
     {"a", "b", "c"}},
    {"text_bigint",
     "a VARCHAR(12) COLLATE \"C\" NOT NULL, b BIGINT NOT NULL, v TEXT",
     "SELECT 'p' || lpad((g / 50)::text, 6, '0'), g::bigint * 1000000007, 'v' || g",
     "a VARCHAR(12) COLLATE utf8mb4_bin NOT NULL, b BIGINT NOT NULL, v TEXT",
     "SELECT CONCAT('p', LPAD(g DIV 50, 6, '0')), g * 1000000007, CONCAT('v', g)",
     {"a", "b"}},
    {"date_timestamp_decimal",
     "a DATE NOT NULL, b TIMESTAMP(6) NOT NULL, c NUMERIC(10,2) NOT NULL, v TEXT",
     "SELECT DATE '2020-01-01' + g / 100, TIMESTAMP '2020-01-01' + ((g / 10) % 10) * INTERVAL "
     "'1 hour 0.25 second', (g % 10) * 0.25 - 1, 'v' || g",
     "a DATE NOT NULL, b DATETIME(6) NOT NULL, c DECIMAL(10,2) NOT NULL, v TEXT",
     "SELECT DATE('2020-01-01') + INTERVAL (g DIV 100) DAY, TIMESTAMP('2020-01-01') + INTERVAL "
     "((g DIV 10) % 10) * 3600250000 MICROSECOND, (g % 10) * 0.25 - 1, CONCAT('v', g)",
     {"a", "b", "c"}},
    {"bytes_smallint",
     "a BYTEA NOT NULL, b SMALLINT NOT NULL, v TEXT",
     "SELECT decode(lpad(to_hex(g / 20), 8, '0'), 'hex'), (g % 20) - 10, 'v' || g",
     "a VARBINARY(8) NOT NULL, b SMALLINT NOT NULL, v TEXT",
     "SELECT UNHEX(LPAD(HEX(g DIV 20), 8, '0')), (g % 20) - 10, CONCAT('v', g)",
     {"a", "b"}},
    {"uuid_int", "a UUID NOT NULL, b INT NOT NULL, v TEXT",
     "SELECT md5((g / 4)::text)::uuid, g % 4, 'v' || g", "", "", {"a", "b"}},
};

class PageRangeTest : public ::testing::TestWithParam<LiveServer> {
 protected:
  bool pg() const { return GetParam().name == "postgres"; }

  void SetUp() override {
    plain_ = testing::OpenLive(GetParam());
    ASSERT_TRUE(plain_);
    const std::string dsn = testing::LiveDSN(GetParam());
    auto driver = pg() ? postgres::NewDriver() : mysql::NewDriver();
    auto pool = Pool::Open(std::make_shared<DriverWrapper>(
                               std::move(driver),
                               [pg = pg(), log = log_](std::unique_ptr<Conn> conn) {
                                 return std::unique_ptr<Conn>(
                                     std::make_unique<ExplainingConn>(std::move(conn), pg, log));
                               }),
                           dsn);
    explaining_ = pg() ? postgres::NewClient(std::move(pool)) : mysql::NewClient(std::move(pool));
  }
  void TearDown() override {
    if (explaining_) (void)explaining_->Close();
    if (!plain_) return;
    for (const auto& t : tables_) (void)plain_->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + t);
    (void)plain_->Close();
  }
  void Exec(const std::string& sql) {
    auto r = plain_->ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The shape's table of kRows rows, its key the primary key.
  std::string Build(const Shape& s) {
    const std::string t = "kr_" + s.name + "_" + std::to_string(getpid());
    tables_.push_back(t);
    std::string key;
    for (const auto& k : s.keys) key += (key.empty() ? "" : ", ") + k;
    Exec("DROP TABLE IF EXISTS " + t);
    Exec("CREATE TABLE " + t + " (" + (pg() ? s.pg_columns : s.my_columns) + ", PRIMARY KEY (" +
         key + "))");
    std::string cols = key + ", v";
    if (pg()) {
      Exec("INSERT INTO " + t + " (" + cols + ") " + s.pg_rows + " FROM generate_series(1, " +
           std::to_string(kRows) + ") AS g");
      Exec("ANALYZE " + t);
    } else {
      Exec("INSERT INTO " + t + " (" + cols + ") " + s.my_rows +
           " FROM (SELECT CAST(seq AS SIGNED) AS g FROM seq_1_to_" + std::to_string(kRows) + ") AS s");
      Exec("ANALYZE TABLE " + t);
    }
    return t;
  }

  std::unique_ptr<Client> plain_;
  std::shared_ptr<PlanLog> log_ = std::make_shared<PlanLog>();
  std::unique_ptr<SQLClient> explaining_;
  std::vector<std::string> tables_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_P(PageRangeTest, EveryPageOfACompositeKeyIsAnIndexRange) {
  for (const Shape& s : kShapes) {
    if (!pg() && s.my_columns.empty()) continue;
    SCOPED_TRACE(s.name);
    const std::string t = Build(s);
    if (::testing::Test::HasFailure()) return;
    Strings cols = s.keys;
    cols.push_back("v");

    // The whole walk: every row once, in the order the merge uses (the
    // page read refuses any other).
    std::vector<Value> after;
    int rows = 0;
    while (true) {
      auto page = explaining_->FetchRows(Bg(), t, cols, s.keys, "", after, kPage);
      ASSERT_TRUE(page) << page.error().Message();
      if (page->empty()) break;
      rows += static_cast<int>(page->size());
      after = page->back().KeyRaw;
    }
    EXPECT_EQ(rows, kRows);

    auto plans = log_->Take();
    ASSERT_EQ(plans.size(), static_cast<size_t>((kRows + kPage - 1) / kPage + 1));
    // The first page has no after key; every later one starts at it.
    for (size_t i = 1; i < plans.size(); ++i) {
      SCOPED_TRACE(plans[i].sql);
      const std::string plan = Joined(plans[i].lines);
      if (pg()) {
        EXPECT_NE(plan.find("Index Cond: "), std::string::npos) << plan;
        EXPECT_EQ(plan.find("Filter: "), std::string::npos) << plan;
      } else {
        ASSERT_EQ(plans[i].lines.size(), 1u) << plan;
        EXPECT_EQ(plans[i].lines[0], "range PRIMARY") << plan;
      }
    }
  }
}

// Walks a table as a keyed row stream does, through one cursor: each page
// after the last key of the one before, or, where the cursor saw that the
// last page's last group goes on, after the key before that group. Returns
// the keys handed out (a group left to the next page counted there).
std::vector<std::string> WalkWithCursor(SQLClient& client, const std::string& table,
                                        const Strings& cols, const Strings& keys, int page_size) {
  std::unique_ptr<PageCursor> cursor;
  std::vector<Row> page;
  std::vector<Value> after;
  std::vector<std::string> out;
  while (true) {
    auto read = client.FetchPageInto(Bg(), table, cols, keys, "", after, page_size, {}, page, {},
                                     &cursor);
    EXPECT_TRUE(read) << read.error().Message();
    if (!read || page.empty()) break;
    size_t keep = page.size();
    if (cursor && !cursor->LastGroupWhole()) {
      while (keep > 0 && page[keep - 1].Key == page.back().Key) --keep;
      EXPECT_GT(keep, 0u) << "a group larger than a page";
      if (keep == 0) break;
    }
    for (size_t i = 0; i < keep; ++i) out.push_back(page[i].Key);
    after = page[keep - 1].KeyRaw;
  }
  return out;
}

// The one ordered read of a pinned snapshot sees the table as of the pin,
// not as of the moment its statement starts: rows deleted between the pin
// (when a run counts the side) and the first page are all still read, and
// a read made beside it on the same client sees the same moment.
TEST_P(PageRangeTest, AKeyNoIndexOrdersIsReadInThePinnedSnapshot) {
  const std::string t = "kr_pinned_" + std::to_string(getpid());
  tables_.push_back(t);
  Exec("DROP TABLE IF EXISTS " + t);
  Exec(std::string("CREATE TABLE ") + t + " (a BIGINT NOT NULL, v TEXT)" +
       (pg() ? "" : " ENGINE=InnoDB"));
  if (pg()) {
    Exec("INSERT INTO " + t + " SELECT g, 'v' || g FROM generate_series(1, 3000) AS g");
  } else {
    Exec("INSERT INTO " + t + " SELECT seq, CONCAT('v', seq) FROM seq_1_to_3000");
  }
  auto pinned = explaining_->PinReadSnapshot(Bg(), t);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  ASSERT_TRUE(*pinned);
  Exec("DELETE FROM " + t + " WHERE a > 1000");
  const std::vector<std::string> keys = WalkWithCursor(*explaining_, t, {"a", "v"}, {"a"}, 500);
  EXPECT_EQ(keys.size(), 3000u);
  auto counted = explaining_->RowCount(Bg(), t, "");
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(*counted, 3000);
  explaining_->ReleaseReadSnapshot();
  EXPECT_EQ(WalkWithCursor(*explaining_, t, {"a", "v"}, {"a"}, 500).size(), 1000u);
}

// A key that no index orders (here with groups of three rows, which pages
// of 1,000 cut) is read in one ordered statement for the whole walk, not a
// sort of the table for every page, and hands out every row once.
TEST_P(PageRangeTest, AKeyNoIndexOrdersIsReadInOneStatement) {
  const std::string t = "kr_noindex_" + std::to_string(getpid());
  tables_.push_back(t);
  Exec("DROP TABLE IF EXISTS " + t);
  Exec("CREATE TABLE " + t + " (a BIGINT NOT NULL, v TEXT)");
  if (pg()) {
    Exec("INSERT INTO " + t + " SELECT (g * 7919) % 6700, 'v' || g FROM generate_series(1, " +
         std::to_string(kRows) + ") AS g");
  } else {
    Exec("INSERT INTO " + t + " SELECT (seq * 7919) % 6700, CONCAT('v', seq) FROM seq_1_to_" +
         std::to_string(kRows));
  }
  log_->Take();
  const std::vector<std::string> keys = WalkWithCursor(*explaining_, t, {"a", "v"}, {"a"}, 1000);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kRows));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    return std::stoll(x) < std::stoll(y);
  }));
  std::vector<std::string> statements;
  for (const auto& p : log_->Take()) {
    // The reads of the table's rows; the catalogue names it too.
    if (p.sql.find(t) != std::string::npos && !IsCatalogueRead(p.sql)) statements.push_back(p.sql);
  }
  EXPECT_EQ(statements.size(), 1u) << Joined(statements);
}

// MariaDB's UUID type in its own order pages by its primary key: every page
// after the first is a range of the index, where its text order would sort
// the whole table for every page. PostgreSQL, asked for that order, sorts
// once: one statement for the whole walk.
TEST_P(PageRangeTest, UuidKeysInMariaDBsOrderPageByTheIndexOrSortOnce) {
  const std::string t = "kr_uuid_" + std::to_string(getpid());
  tables_.push_back(t);
  Exec("DROP TABLE IF EXISTS " + t);
  Exec("CREATE TABLE " + t + " (a UUID NOT NULL PRIMARY KEY, v TEXT)");
  // Versions 4 and 7 in turn: MariaDB stores the first with its segments
  // reversed and the second as it is, and orders the two kinds among each
  // other by what it stores.
  if (pg()) {
    Exec("INSERT INTO " + t +
         " SELECT (substr(h, 1, 12) || (4 + 3 * (g % 2)) || substr(h, 14, 3) || '8' || "
         "substr(h, 18))::uuid, 'v' || g FROM (SELECT g, md5(g::text) AS h FROM "
         "generate_series(1, " + std::to_string(kRows) + ") AS g) AS s");
  } else {
    Exec("INSERT INTO " + t +
         " SELECT CAST(CONCAT(SUBSTR(h, 1, 12), 4 + 3 * (g % 2), SUBSTR(h, 14, 3), '8', "
         "SUBSTR(h, 18)) AS UUID), CONCAT('v', g) FROM (SELECT seq AS g, MD5(seq) AS h FROM "
         "seq_1_to_" + std::to_string(kRows) + ") AS s");
  }
  const KeyOrder order[] = {KeyOrder::kUuidSegments};
  explaining_->OrderKeysAs(t, {"a"}, order);
  log_->Take();
  const std::vector<std::string> keys = WalkWithCursor(*explaining_, t, {"a", "v"}, {"a"}, kPage);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kRows));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    return UuidSegmentText(x) < UuidSegmentText(y);
  }));
  std::vector<PagePlan> plans;
  for (auto& p : log_->Take()) {
    if (p.sql.find(t) != std::string::npos && !IsCatalogueRead(p.sql)) plans.push_back(std::move(p));
  }
  if (pg()) {
    EXPECT_EQ(plans.size(), 1u);
    return;
  }
  ASSERT_EQ(plans.size(), static_cast<size_t>((kRows + kPage - 1) / kPage + 1));
  for (size_t i = 1; i < plans.size(); ++i) {
    SCOPED_TRACE(plans[i].sql);
    ASSERT_EQ(plans[i].lines.size(), 1u) << Joined(plans[i].lines);
    EXPECT_EQ(plans[i].lines[0], "range PRIMARY") << Joined(plans[i].lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Live, PageRangeTest, ::testing::Values(kLivePostgres, kLiveMySQL),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelpotter::datasource
