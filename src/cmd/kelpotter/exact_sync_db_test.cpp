// A sync leaves the left table holding exactly what the right one holds,
// as each server's own dump shows it, on tables of generated edge values
// (datasource/testing/edge_values.h): on each server and between the two
// servers in both directions, grouped and one row per batch, without a row
// filter and with one. A second sync then plans nothing, the same compare
// finds nothing, and the backup of the first restores the left table byte
// for byte. KELPOTTER_EDGE_SEEDS runs any seeds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/kelpotter/db_test_support.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/edge_values.h"
#include "datasource/testing/query_rows.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;
using datasource::testing::EdgeColumn;
using datasource::testing::EdgeRows;
using datasource::testing::EdgeSample;
using datasource::testing::EdgeValues;

struct Side {
  datasource::Client* client;
  std::string driver;
  std::string dsn;
  std::vector<EdgeColumn> columns;
};

// Columns both servers hold alike, with dumps that read alike on both:
// texts and bytes as lower-case hex, decimals, integers, dates and
// microsecond times as text.
std::vector<EdgeColumn> SharedColumns(bool postgres) {
  using datasource::Value;
  using datasource::testing::HexOf;
  auto nullable = [](auto f) {
    return [f](EdgeValues& g) {
      return g.OneIn(10) ? EdgeSample{Value(), std::nullopt} : f(g);
    };
  };
  auto text = [&](size_t max, bool long_ok) {
    return nullable([=](EdgeValues& g) {
      std::string t = g.Text(max, long_ok);
      return EdgeSample{Value::Text(t), HexOf(t, false)};
    });
  };
  auto as_text = [&](std::function<std::string(EdgeValues&)> f) {
    return nullable([f](EdgeValues& g) {
      std::string t = f(g);
      return EdgeSample{Value::Text(t), t};
    });
  };
  const std::string text_dump =
      postgres ? "encode(convert_to({c}, 'UTF8'), 'hex')" : "LOWER(HEX({c}))";
  return {
      {"v", "VARCHAR(200)", text_dump, text(200, false)},
      {"tx", postgres ? "TEXT" : "MEDIUMTEXT", text_dump, text(1 << 20, true)},
      {"b", postgres ? "BYTEA" : "MEDIUMBLOB", postgres ? "encode({c}, 'hex')" : "LOWER(HEX({c}))",
       nullable([](EdgeValues& g) {
         std::string b = g.Bytes(1 << 20, true);
         return EdgeSample{Value::FromBytes(b), HexOf(b, false)};
       })},
      {"amount", postgres ? "NUMERIC(30,10)" : "DECIMAL(30,10)",
       postgres ? "{c}::text" : "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.Decimal(20, 10); })},
      {"big", "BIGINT", postgres ? "{c}::text" : "CAST({c} AS CHAR)",
       nullable([](EdgeValues& g) {
         const int64_t i = g.Int64();
         return EdgeSample{Value::Int(i), std::to_string(i)};
       })},
      {"d", "DATE", postgres ? "{c}::text" : "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.Date(); })},
      {"at", postgres ? "TIMESTAMP(6)" : "DATETIME(6)",
       postgres ? "to_char({c}, 'YYYY-MM-DD HH24:MI:SS.US')" : "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.DateTime(6, false); })},
  };
}

// Columns of one server's values that the other server's columns of the
// same kind cannot all hold (`beyond_other` marks those), with the column
// types of either side: PostgreSQL's dates and numeric NaN onto MariaDB,
// MariaDB's TIME spans and texts with NUL onto PostgreSQL.
std::vector<EdgeColumn> BeyondColumns(bool from_postgres, bool postgres) {
  using datasource::Value;
  auto nullable = [](auto f) {
    return [f](EdgeValues& g) {
      return g.OneIn(10) ? EdgeSample{Value(), std::nullopt} : f(g);
    };
  };
  const std::string as_char = postgres ? "{c}::text" : "CAST({c} AS CHAR)";
  if (from_postgres) {
    return {
        {"d", "DATE", as_char, nullable([](EdgeValues& g) {
           const bool beyond = g.OneIn(4);
           std::string t = beyond ? g.PostgresOnlyDate() : g.Date();
           return EdgeSample{Value::Text(t), t, false, beyond};
         })},
        {"amount", postgres ? "NUMERIC(30,10)" : "DECIMAL(30,10)", as_char,
         nullable([](EdgeValues& g) {
           const bool beyond = g.OneIn(5);
           std::string t = beyond ? "NaN" : g.Decimal(20, 10);
           return EdgeSample{Value::Text(t), t, false, beyond};
         })},
        {"big", "BIGINT", as_char, nullable([](EdgeValues& g) {
           const int64_t i = g.Int64();
           return EdgeSample{Value::Int(i), std::to_string(i)};
         })},
    };
  }
  return {
      {"tm", "TIME(6)", as_char, nullable([](EdgeValues& g) {
         std::string t = g.MySQLTime(6);
         // A PostgreSQL time runs from 00:00:00 to 24:00:00.
         const int hours = std::stoi(t.starts_with('-') ? t.substr(1) : t);
         const bool whole = t.find_first_not_of("0:.", t.find(':')) == std::string::npos;
         const bool beyond = t.starts_with('-') || hours > 24 || (hours == 24 && !whole);
         return EdgeSample{Value::Text(t), t, false, beyond};
       })},
      {"tx", postgres ? "TEXT" : "MEDIUMTEXT", postgres ? "encode(convert_to({c}, 'UTF8'), 'hex')"
                                                         : "LOWER(HEX({c}))",
       nullable([](EdgeValues& g) {
         const bool beyond = g.OneIn(4);
         std::string t = beyond ? g.TextWithNul(200) : g.Text(200);
         return EdgeSample{Value::Text(t), datasource::testing::HexOf(t, false), false, beyond};
       })},
  };
}

class ExactSyncTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdexact", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                             "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdexact-XXXXXX");
  }

  Side Postgres(std::vector<EdgeColumn> columns) {
    return {pg_.get(), "postgres", pg_dsn_, std::move(columns)};
  }
  Side MariaDB(std::vector<EdgeColumn> columns) {
    return {my_.get(), "mysql", my_dsn_, std::move(columns)};
  }

  // The table made anew with the rows; "rev" is 0, or 1 in the rows in
  // `revised`, so that every changed row differs in a column that any
  // comparison tells apart.
  void Fill(const Side& s, const std::string& table, const EdgeRows& rows,
            const std::set<int>& revised) {
    Exec(*s.client, "DROP TABLE IF EXISTS " + table);
    std::string columns = "id INT PRIMARY KEY, rev INT";
    for (const auto& c : s.columns) columns += ", " + c.name + " " + c.type;
    Exec(*s.client, "CREATE TABLE " + table + " (" + columns + ")");
    datasource::Strings names{"id", "rev"};
    for (const auto& c : s.columns) names.push_back(c.name);
    for (const auto& [id, cells] : rows) {
      datasource::Row r;
      r.Set("id", datasource::Value::Int(id), "", "");
      r.Set("rev", datasource::Value::Int(revised.contains(id) ? 1 : 0), "", "");
      for (size_t i = 0; i < cells.size(); ++i) r.Set(s.columns[i].name, cells[i].value, "", "");
      auto done = s.client->InsertRow(*Context::Background(), table, names, r);
      ASSERT_TRUE(done) << "row " << id << ": " << done.error().Message();
    }
  }

  // The server's own dump of the table, a line per row in key order.
  std::vector<std::string> Dump(const Side& s, const std::string& table) {
    std::string select = "SELECT id, rev";
    for (const auto& c : s.columns) {
      std::string expr = c.dump;
      for (size_t at; (at = expr.find("{c}")) != std::string::npos;) expr.replace(at, 3, c.name);
      select += ", " + expr;
    }
    select += " FROM " + table + " ORDER BY id";
    auto* sql = dynamic_cast<datasource::SQLClient*>(s.client);
    std::vector<std::string> out;
    if (sql == nullptr) {
      ADD_FAILURE() << "not an SQL client";
      return out;
    }
    for (const auto& cells : datasource::testing::QueryRows(*sql, select)) {
      std::string line;
      for (const auto& v : cells) {
        line += (v.kind() == datasource::Value::Kind::kNull ? "<null>"
                                                            : datasource::FormatQueryValue(v)) +
                "|";
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  // The first few lines where two dumps differ, cut short.
  static std::string Differences(const std::vector<std::string>& want,
                                 const std::vector<std::string>& got) {
    std::string out;
    if (want.size() != got.size()) {
      out += fmt::format("{} rows, {} expected; ", got.size(), want.size());
    }
    int shown = 0;
    for (size_t i = 0; i < std::min(want.size(), got.size()) && shown < 3; ++i) {
      if (want[i] == got[i]) continue;
      auto cut = [](const std::string& s) { return s.size() > 300 ? s.substr(0, 300) + "..." : s; };
      out += "stored " + cut(got[i]) + " expected " + cut(want[i]) + "; ";
      ++shown;
    }
    return out;
  }

  // The keys, as the dump writes them, of the rows the filter selects.
  std::set<int64_t> Selected(const Side& s, const std::string& table, const std::string& where) {
    std::set<int64_t> out;
    auto* sql = dynamic_cast<datasource::SQLClient*>(s.client);
    if (sql == nullptr) {
      ADD_FAILURE() << "not an SQL client";
      return out;
    }
    for (const auto& cells :
         datasource::testing::QueryRows(*sql, "SELECT id FROM " + table + " WHERE " + where)) {
      out.insert(std::stoll(datasource::FormatQueryValue(cells.at(0))));
    }
    return out;
  }

  // For every seed and write batch size, with no filter and with one on a
  // column the seed picks: right's rows synced onto left. With a filter,
  // the rows whose key either side's filter selects come to be the right's
  // (or go, where the right lacks the key), and the others stay as they
  // were; the filter moves rows in and out on either side, since the right
  // rows differ from the left ones in "rev" and in cells made anew.
  void Check(const Side& left, const Side& right) {
    for (uint64_t seed : datasource::testing::EdgeSeeds({7, 8, 20261216})) {
      EdgeValues pick(seed ^ 0x5eed);
      const char* const kFilters[] = {"rev = 0", "rev = 1", "big > 0", "big < 0",
                                      "d >= '5000-01-01'", "d < '3000-01-01' OR rev = 1"};
      const std::string filter = kFilters[pick.Below(std::size(kFilters))];
      for (const std::string& where : {std::string(), filter}) {
        for (const char* batch : {"500", "1"}) {
          Check(left, right, seed, batch, where);
          if (HasFatalFailure()) return;
        }
      }
    }
  }

  void Check(const Side& left, const Side& right, uint64_t seed, const char* batch,
             const std::string& where) {
    SCOPED_TRACE(datasource::testing::EdgeSeedNote(seed) + ", write batch " + batch + ", " +
                 right.driver + " onto " + left.driver +
                 (where.empty() ? std::string() : ", where " + where));
    EdgeValues g(seed);
    const auto tables = datasource::testing::GenerateEdgeTables(g, left.columns);
    Fill(left, table_, tables.before, {});
    Fill(right, same_, tables.after, tables.changed);
    if (HasFatalFailure()) return;
    const auto left_before = Dump(left, table_);
    std::vector<std::string> want = Dump(right, same_);
    if (!where.empty()) {
      std::set<int64_t> selected = Selected(left, table_, where);
      selected.merge(Selected(right, same_, where));
      std::map<int64_t, std::string> by_key;
      auto key_of = [](const std::string& line) { return std::stoll(line.substr(0, line.find('|'))); };
      for (const auto& line : left_before) {
        if (!selected.contains(key_of(line))) by_key[key_of(line)] = line;
      }
      for (const auto& line : want) {
        if (selected.contains(key_of(line))) by_key[key_of(line)] = line;
      }
      want.clear();
      for (auto& [key, line] : by_key) want.push_back(std::move(line));
    }
    // The SQL form: a JSON Lines backup holds no bytes that are not UTF-8.
    const std::string backup = dir_ + "/backup-" + std::to_string(seed) + batch +
                               (where.empty() ? "" : "-filtered") + ".sql";
    std::vector<std::string> pair = {
        "--left-driver", left.driver,  "--left-dsn",    left.dsn, "--right-driver",
        right.driver,    "--right-dsn", right.dsn,      "--left-table", table_,
        "--right-table", same_,         "--key",        "id"};
    if (!where.empty()) pair.insert(pair.end(), {"--where", where});
    std::vector<std::string> sync = {"sync", "--write-batch-size", batch};
    sync.insert(sync.end(), pair.begin(), pair.end());
    std::vector<std::string> apply = sync;
    for (const char* arg : {"--apply", "--delete-missing", "--backup-file"}) {
      apply.push_back(arg);
    }
    apply.insert(apply.end(), {backup, "--backup-format", "sql"});
    Outcome synced = RunArgs(apply);
    ASSERT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(Differences(want, Dump(left, table_)), "");

    Outcome again = RunArgs(sync);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("| 0 insert | 0 update | 0 delete\n"), std::string::npos)
        << again.err;
    std::vector<std::string> compare = {"compare", "--fail-on-diff"};
    compare.insert(compare.end(), pair.begin(), pair.end());
    Outcome compared = RunArgs(compare);
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;

    Outcome restored = RunArgs({"restore", "--driver", left.driver, "--dsn", left.dsn,
                                "--input-file", backup, "--apply", "--transaction"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(Differences(left_before, Dump(left, table_)), "");
  }
};

// Values the left cannot hold: the dry run names each one, and the apply
// refuses with nothing written (one write batch holds every change), so
// the left table dumps as it did before.
TEST_F(ExactSyncTest, ValuesTheLeftCannotHoldAreNamedAndNothingIsWritten) {
  for (bool from_postgres : {true, false}) {
    const Side left = from_postgres ? MariaDB(BeyondColumns(true, false))
                                    : Postgres(BeyondColumns(false, true));
    const Side right = from_postgres ? Postgres(BeyondColumns(true, true))
                                     : MariaDB(BeyondColumns(false, false));
    for (uint64_t seed : datasource::testing::EdgeSeeds({7, 8, 20261216})) {
      SCOPED_TRACE(datasource::testing::EdgeSeedNote(seed) + ", " + right.driver + " onto " +
                   left.driver);
      EdgeValues g(seed);
      auto tables = datasource::testing::GenerateEdgeTables(g, right.columns);
      // The left holds only what it can; every right row with a value it
      // cannot hold is then planned, and each such value named.
      int64_t beyond = 0;
      for (auto& [id, cells] : tables.before) {
        for (auto& cell : cells) {
          if (cell.beyond_other) cell = EdgeSample{datasource::Value(), std::nullopt};
        }
      }
      for (const auto& [id, cells] : tables.after) {
        for (const auto& cell : cells) beyond += cell.beyond_other ? 1 : 0;
      }
      ASSERT_GT(beyond, 0);
      Fill(left, table_, tables.before, {});
      Fill(right, same_, tables.after, tables.changed);
      if (HasFatalFailure()) return;
      const auto left_before = Dump(left, table_);
      const std::vector<std::string> sync = {
          "sync",           "--left-driver", left.driver, "--left-dsn",  left.dsn,
          "--right-driver", right.driver,    "--right-dsn", right.dsn,   "--left-table",
          table_,           "--right-table", same_,       "--key",       "id",
          "--delete-missing", "--output", "json"};
      Outcome dry = RunArgs(sync);
      ASSERT_EQ(dry.status, 0) << dry.err;
      const auto report = ParseJson(dry.out);
      EXPECT_EQ(report["summary"]["inexact"].get<int64_t>(), beyond) << dry.out.substr(0, 2000);

      std::vector<std::string> apply = sync;
      apply.push_back("--apply");
      Outcome refused = RunArgs(apply);
      EXPECT_EQ(refused.status, 1) << refused.err;
      EXPECT_NE(refused.err.find("exactly: "), std::string::npos) << refused.err;
      EXPECT_EQ(Differences(left_before, Dump(left, table_)), "");
    }
  }
}

TEST_F(ExactSyncTest, OnPostgres) {
  Check(Postgres(datasource::testing::PostgresEdgeColumns()),
        Postgres(datasource::testing::PostgresEdgeColumns()));
}

TEST_F(ExactSyncTest, OnMariaDB) {
  Check(MariaDB(datasource::testing::MySQLEdgeColumns()),
        MariaDB(datasource::testing::MySQLEdgeColumns()));
}

TEST_F(ExactSyncTest, FromMariaDBOntoPostgres) {
  Check(Postgres(SharedColumns(true)), MariaDB(SharedColumns(false)));
}

TEST_F(ExactSyncTest, FromPostgresOntoMariaDB) {
  Check(MariaDB(SharedColumns(false)), Postgres(SharedColumns(true)));
}

}  // namespace
}  // namespace kelpotter::cmd
