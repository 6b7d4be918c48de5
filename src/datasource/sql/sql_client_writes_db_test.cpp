// Row writes and mutation batches against the live PostgreSQL and MariaDB
// servers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/testing/background.h"
#include "datasource/access/access.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/row.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/live_server.h"
#include "datasource/testing/query_rows.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;

struct Server {
  const testing::LiveServer* live;
  std::string name;
  std::string bytes_type;  // a binary column type
  Value bytes_value;       // the bytes 00 ff 01 as the client reads them back
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

const Server kServers[] = {
    // bytea reads as its "\\x" text, which binds back as the same bytes.
    {&testing::kLivePostgres, "postgres", "BYTEA", Value::Text("\\x00ff01")},
    {&testing::kLiveMySQL, "mysql", "VARBINARY(20)",
     Value::FromBytes(std::string("\x00\xff\x01", 3))},
};

// One live client and a table name of this test process.
class LiveTable {
 public:
  LiveTable(const Server& server, const std::string& stem)
      : table_("kw_" + stem + "_" + std::to_string(getpid())) {
    client_ = testing::OpenLive(*server.live);
    if (!client_) return;
    sql_ = dynamic_cast<SQLClient*>(client_.get());
    if (sql_ == nullptr) ADD_FAILURE() << "not an SQLClient";
    Exec("DROP TABLE IF EXISTS " + table_);
  }
  ~LiveTable() {
    if (sql_ != nullptr) {
      (void)sql_->pool().Exec(Bg(), "DROP TABLE IF EXISTS " + table_);
      (void)client_->Close();
    }
  }
  bool ok() const { return sql_ != nullptr; }
  const std::string& table() const { return table_; }
  Client& client() { return *client_; }
  SQLClient& sql() { return *sql_; }

  void Exec(const std::string& statement) {
    auto r = sql_->pool().Exec(Bg(), statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
  // Every row as its cells' message texts joined by "|", in the given order.
  std::vector<std::string> Rows(const std::string& select) {
    std::vector<std::string> out;
    for (const auto& cells : testing::QueryRows(*sql_, select)) {
      std::string line;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += "|";
        line += FormatQueryValue(cells[i]);
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  std::string table_;
  std::unique_ptr<Client> client_;
  SQLClient* sql_ = nullptr;
};

Row MakeRow(std::vector<std::pair<std::string, Value>> cells, std::vector<Value> key = {}) {
  Row r;
  for (auto& [name, v] : cells) r.Set(name, v, "", "");
  r.KeyRaw = std::move(key);
  return r;
}

Mutation Insert(int id, const std::string& name) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(name)}});
  return m;
}
// An update and a delete carry the row as the plan read it (`before`): the
// write applies only while the table still holds it.
Mutation Update(int id, const std::string& name, const std::string& before) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(name)}}, {Value::Int(id)});
  m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(before)}}, {Value::Int(id)});
  return m;
}
Mutation Delete(int id, const std::string& before) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  m.KeyValue = {Value::Int(id)};
  m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(before)}}, {Value::Int(id)});
  return m;
}

class LiveWritesTest : public ::testing::TestWithParam<Server> {};

TEST_P(LiveWritesTest, SingleRowWritesCommitEachStatement) {
  LiveTable t(GetParam(), "single");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT NOT NULL, region VARCHAR(8) NOT NULL, " +
         "name VARCHAR(20), data " + GetParam().bytes_type + ", PRIMARY KEY (id, region))");
  const Strings all{"id", "region", "name", "data"};
  const Strings keys{"id", "region"};
  // Binary values arrive byte for byte; a column the row does not hold is
  // written as NULL.
  Row first = MakeRow({{"id", Value::Int(1)},
                       {"region", Value::Text("eu")},
                       {"data", GetParam().bytes_value}});
  auto inserted = t.client().InsertRow(Bg(), t.table(), all, first);
  ASSERT_TRUE(inserted) << inserted.error().Message();
  Row second = MakeRow({{"id", Value::Int(2)}, {"region", Value::Text("us")},
                        {"name", Value::Text("Bea")}});
  ASSERT_TRUE(t.client().InsertRow(Bg(), t.table(), all, second));
  const std::string hex = GetParam().name == "postgres" ? "encode(data, 'hex')" : "LOWER(HEX(data))";
  EXPECT_EQ(t.Rows("SELECT id, region, name, " + hex + " FROM " + t.table() + " ORDER BY id"),
            (std::vector<std::string>{"1|eu|<null>|00ff01", "2|us|Bea|<null>"}));

  Row change = MakeRow({{"name", Value::Text("Ann")}}, {Value::Int(1), Value::Text("eu")});
  ASSERT_TRUE(t.client().UpdateRow(Bg(), t.table(), {"name"}, keys, change));
  // Matching no row is no error.
  Row nobody = MakeRow({{"name", Value::Text("X")}}, {Value::Int(9), Value::Text("eu")});
  ASSERT_TRUE(t.client().UpdateRow(Bg(), t.table(), {"name"}, keys, nobody));
  std::vector<Value> key{Value::Int(2), Value::Text("us")};
  ASSERT_TRUE(t.client().DeleteRow(Bg(), t.table(), keys, key));
  EXPECT_EQ(t.Rows("SELECT id, region, name FROM " + t.table() + " ORDER BY id"),
            (std::vector<std::string>{"1|eu|Ann"}));

  auto dup = t.client().InsertRow(Bg(), t.table(), all, first);
  EXPECT_FALSE(dup);
}

TEST_P(LiveWritesTest, WritersOnATransactionAreUndoneByItsRollback) {
  LiveTable t(GetParam(), "txwrite");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT PRIMARY KEY, name VARCHAR(20))");
  t.Exec("INSERT INTO " + t.table() + " VALUES (1, 'a'), (2, 'b')");
  {
    auto tx = t.sql().pool().Begin(Bg());
    ASSERT_TRUE(tx);
    TxExec exec(**tx);
    ASSERT_TRUE(DeleteRowExec(t.sql(), Bg(), exec, t.table(), {"id"},
                              std::vector<Value>{Value::Int(1)}));
    ASSERT_TRUE(UpdateRowExec(t.sql(), Bg(), exec, t.table(), {"name"}, {"id"},
                              MakeRow({{"name", Value::Text("z")}}, {Value::Int(2)})));
    ASSERT_TRUE(InsertRowExec(t.sql(), Bg(), exec, t.table(), {"id", "name"},
                              MakeRow({{"id", Value::Int(3)}, {"name", Value::Text("c")}})));
    ASSERT_TRUE((*tx)->Rollback(Bg()));
  }
  EXPECT_EQ(t.Rows("SELECT id, name FROM " + t.table() + " ORDER BY id"),
            (std::vector<std::string>{"1|a", "2|b"}));
}

TEST_P(LiveWritesTest, BatchAppliesInsertsUpdatesAndDeletesInOrder) {
  LiveTable t(GetParam(), "batch");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT PRIMARY KEY, name VARCHAR(20))");
  t.Exec("INSERT INTO " + t.table() + " VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // Order matters: 4 is inserted, changed and deleted, 1 deleted and put back.
  std::vector<Mutation> batch{Insert(4, "d"),    Update(2, "B", "b"), Delete(3, "c"),
                              Update(4, "D", "d"), Delete(1, "a"),   Insert(1, "A"),
                              Insert(5, "e")};
  for (int i = 6; i < 120; ++i) batch.push_back(Insert(i, "n" + std::to_string(i)));
  batch.push_back(Delete(4, "D"));
  std::vector<std::string> progress;
  auto r = t.client().ApplyMutations(
      Bg(), t.table(), {"id"}, {"id", "name"}, {"name"}, {}, batch,
      [&](int64_t done, int64_t total, std::string_view phase) {
        progress.push_back(std::string(phase) + " " + std::to_string(done) + "/" +
                           std::to_string(total));
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(t.Rows("SELECT id, name FROM " + t.table() + " WHERE id < 7 ORDER BY id"),
            (std::vector<std::string>{"1|A", "2|B", "5|e", "6|n6"}));
  EXPECT_EQ(t.Rows("SELECT COUNT(*) FROM " + t.table()), (std::vector<std::string>{"117"}));
  // 122 mutations: an "applying" report every 25 and at the end.
  EXPECT_EQ(progress, (std::vector<std::string>{"starting 0/122", "applying 25/122",
                                                "applying 50/122", "applying 75/122",
                                                "applying 100/122", "applying 122/122",
                                                "committing 122/122", "done 122/122"}));
}

TEST_P(LiveWritesTest, FailingBatchLeavesNothingBehind) {
  LiveTable t(GetParam(), "rollback");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT PRIMARY KEY, name VARCHAR(20))");
  t.Exec("INSERT INTO " + t.table() + " VALUES (1, 'a'), (2, 'b')");
  // The last insert collides with the primary key after three writes went through.
  std::vector<Mutation> batch{Insert(3, "c"), Update(1, "A", "a"), Delete(2, "b"),
                              Insert(1, "again")};
  std::vector<std::string> phases;
  auto r = t.client().ApplyMutations(
      Bg(), t.table(), {"id"}, {"id", "name"}, {"name"}, {}, batch,
      [&](int64_t, int64_t, std::string_view phase) { phases.emplace_back(phase); });
  ASSERT_FALSE(r);
  EXPECT_EQ(t.Rows("SELECT id, name FROM " + t.table() + " ORDER BY id"),
            (std::vector<std::string>{"1|a", "2|b"}));
  EXPECT_EQ(phases, (std::vector<std::string>{"starting"}));
  // The connection goes back to the pool clean: the next batch works.
  std::vector<Mutation> next{Insert(3, "c")};
  ASSERT_TRUE(t.client().ApplyMutations(Bg(), t.table(), {"id"}, {"id", "name"}, {}, {}, next,
                                        nullptr));
  EXPECT_EQ(t.Rows("SELECT COUNT(*) FROM " + t.table()), (std::vector<std::string>{"3"}));
}

TEST_P(LiveWritesTest, ReplaceOnConflictRemovesTheClashingRowBeforeEachInsert) {
  LiveTable t(GetParam(), "replace");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() +
         " (id INT PRIMARY KEY, email VARCHAR(40) UNIQUE, name VARCHAR(20))");
  t.Exec("INSERT INTO " + t.table() +
         " VALUES (1, 'a@x', 'old'), (2, NULL, 'keep'), (3, 'c@x', 'stays')");
  auto ins = [](int id, Value email, std::string name) {
    Mutation m;
    m.Kind = MutationKind::kInsert;
    m.Row = MakeRow({{"id", Value::Int(id)}, {"email", std::move(email)},
                     {"name", Value::Text(std::move(name))}});
    return m;
  };
  // a@x moves to row 10; a NULL email clears nothing (NULL equals no row);
  // the update and the delete are not touched by the replace columns.
  std::vector<Mutation> batch{ins(10, Value::Text("a@x"), "new"), ins(11, Value(), "null mail"),
                              Update(3, "changed", "stays"), Delete(2, "keep")};
  auto r = t.client().ApplyMutations(Bg(), t.table(), {"id"}, {"id", "email", "name"}, {"name"},
                                     {"email"}, batch, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(t.Rows("SELECT id, email, name FROM " + t.table() + " ORDER BY id"),
            (std::vector<std::string>{"3|c@x|changed", "10|a@x|new", "11|<null>|null mail"}));
}

TEST_P(LiveWritesTest, LongRunsOfInsertsAndDeletesLandExactly) {
  LiveTable t(GetParam(), "runs");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT NOT NULL, region VARCHAR(8) NOT NULL, " +
         "name VARCHAR(20), data " + GetParam().bytes_type + ", PRIMARY KEY (id, region))");
  const Strings all{"id", "region", "name", "data"};
  const Strings keys{"id", "region"};
  auto ins = [&](int id, const std::string& region, const std::string& name) {
    Mutation m;
    m.Kind = MutationKind::kInsert;
    std::vector<std::pair<std::string, Value>> cells{
        {"id", Value::Int(id)}, {"region", Value::Text(region)}, {"name", Value::Text(name)}};
    // Every seventh row carries bytes; the others leave the column NULL.
    if (id % 7 == 0) cells.emplace_back("data", GetParam().bytes_value);
    m.Row = MakeRow(std::move(cells));
    return m;
  };
  auto del = [](int id, const std::string& region) {
    Mutation m;
    m.Kind = MutationKind::kDelete;
    m.KeyValue = {Value::Int(id), Value::Text(region)};
    m.Before = MakeRow({{"name", Value::Text("n")}}, m.KeyValue);
    return m;
  };
  auto upd = [](int id, const std::string& region, const std::string& name) {
    Mutation m;
    m.Kind = MutationKind::kUpdate;
    m.Row = MakeRow({{"name", Value::Text(name)}}, {Value::Int(id), Value::Text(region)});
    m.Before = MakeRow({{"name", Value::Text("n")}}, m.Row.KeyRaw);
    return m;
  };
  // Runs longer than any statement chunk, a key deleted and put back, and
  // an update between runs.
  std::vector<Mutation> batch;
  for (int i = 1; i <= 1234; ++i) batch.push_back(ins(i, i % 2 ? "eu" : "us", "n"));
  batch.push_back(upd(2, "us", "changed"));
  for (int i = 1; i <= 1234; i += 2) batch.push_back(del(i, "eu"));
  batch.push_back(ins(5, "eu", "back"));
  for (int i = 2000; i < 2003; ++i) batch.push_back(ins(i, "xx", "tail"));
  std::vector<std::string> progress;
  auto r = t.client().ApplyMutations(
      Bg(), t.table(), keys, all, {"name"}, {}, batch,
      [&](int64_t done, int64_t total, std::string_view phase) {
        progress.push_back(std::string(phase) + " " + std::to_string(done) + "/" +
                           std::to_string(total));
      });
  ASSERT_TRUE(r) << r.error().Message();
  const std::string hex = GetParam().name == "postgres" ? "encode(data, 'hex')" : "LOWER(HEX(data))";
  EXPECT_EQ(t.Rows("SELECT COUNT(*), SUM(id), COUNT(data) FROM " + t.table()),
            (std::vector<std::string>{"621|387314|89"}));
  EXPECT_EQ(t.Rows("SELECT id, region, name, " + hex + " FROM " + t.table() +
                   " WHERE id < 8 OR id > 1230 ORDER BY id"),
            (std::vector<std::string>{"2|us|changed|<null>", "4|us|n|<null>", "5|eu|back|<null>",
                                      "6|us|n|<null>", "1232|us|n|00ff01", "1234|us|n|<null>",
                                      "2000|xx|tail|<null>", "2001|xx|tail|<null>",
                                      "2002|xx|tail|00ff01"}));
  const auto total = static_cast<int64_t>(batch.size());
  std::vector<std::string> want{"starting 0/" + std::to_string(total)};
  for (int64_t i = 100; i < total; i += 100) {
    want.push_back("applying " + std::to_string(i) + "/" + std::to_string(total));
  }
  for (const char* phase : {"applying ", "committing ", "done "}) {
    want.push_back(phase + std::to_string(total) + "/" + std::to_string(total));
  }
  EXPECT_EQ(progress, want);

  // A bad row deep inside a long run fails the batch like a lone insert
  // does: a duplicate key, and a NULL for a NOT NULL column.
  for (int bad : {0, 1}) {
    std::vector<Mutation> failing;
    for (int i = 5000; i < 5700; ++i) failing.push_back(ins(i, "zz", "f"));
    if (bad == 0) {
      failing[650] = ins(4, "us", "dup");
    } else {
      failing[650].Row = MakeRow({{"id", Value::Int(7000)}, {"region", Value()}});
    }
    for (int i = 1; i < 700; i += 2) failing.push_back(del(i + 1, "us"));
    EXPECT_FALSE(t.client().ApplyMutations(Bg(), t.table(), keys, all, {"name"}, {}, failing,
                                           nullptr))
        << bad;
    EXPECT_EQ(t.Rows("SELECT COUNT(*), SUM(id) FROM " + t.table()),
              (std::vector<std::string>{"621|387314"}));
  }
}

// Runs of updates on a numeric key: a run longer than a statement chunk
// lands exactly, the values it wrote (NULLs, decimals, datetimes, bytes)
// find their rows again as the next run's before-images, and a run in
// which one row changed, went away or takes a value its column cannot hold
// fails the batch, naming the key that changed, and writes nothing.
TEST_P(LiveWritesTest, RunsOfUpdatesChangeExactlyThePlannedRows) {
  const Server& server = GetParam();
  const bool pg = server.name == "postgres";
  LiveTable t(server, "updruns");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT PRIMARY KEY, name VARCHAR(20), amount " +
         "DECIMAL(10,2), seen " + (pg ? "TIMESTAMP" : "DATETIME") + ", data " +
         server.bytes_type + ")");
  struct Cells {
    Value name, amount, seen, data;
  };
  auto first = [](int id) {
    return Cells{id % 10 == 0 ? Value() : Value::Text(fmt::format("n{}", id)),
                 Value::Text(fmt::format("{}.{:02}", id / 100, id % 100)),
                 Value::Text("2024-01-01 00:00:00"), Value()};
  };
  auto second = [&](int id) {
    return Cells{id % 3 == 0 ? Value() : Value::Text(fmt::format("m{}", id)),
                 Value::Text(fmt::format("{}.50", id)),
                 id % 7 == 0 ? Value() : Value::Text(fmt::format("2025-06-0{} 12:00:00", id % 9 + 1)),
                 id % 5 == 0 ? server.bytes_value : Value()};
  };
  std::string rows;
  for (int id = 1; id <= 700; ++id) {
    const Cells c = first(id);
    rows += fmt::format("{}({}, {}, {}, '2024-01-01 00:00:00', NULL)", id > 1 ? ", " : "", id,
                        c.name.is_null() ? "NULL" : "'" + c.name.as_text() + "'",
                        c.amount.as_text());
  }
  t.Exec("INSERT INTO " + t.table() + " VALUES " + rows);
  auto row = [](int id, const Cells& c) {
    Row r = MakeRow({{"id", Value::Int(id)},
                     {"name", c.name},
                     {"amount", c.amount},
                     {"seen", c.seen},
                     {"data", c.data}},
                    {Value::Int(id)});
    r.Key = std::to_string(id);
    return r;
  };
  auto update = [&](int id, const Cells& to, const Cells& from) {
    Mutation m;
    m.Kind = MutationKind::kUpdate;
    m.Row = row(id, to);
    m.Before = row(id, from);
    return m;
  };
  auto apply = [&](const std::vector<Mutation>& batch) {
    return t.client().ApplyMutations(Bg(), t.table(), {"id"},
                                     {"id", "name", "amount", "seen", "data"},
                                     {"name", "amount", "seen", "data"}, {}, batch, nullptr);
  };
  auto count = [&](const std::string& where) {
    auto r = t.Rows("SELECT COUNT(*) FROM " + t.table() + " WHERE " + where);
    return r.empty() ? std::string("?") : r[0];
  };

  std::vector<Mutation> batch;
  for (int id = 1; id <= 700; ++id) batch.push_back(update(id, second(id), first(id)));
  auto r = apply(batch);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(count("amount = id + 0.5"), "700");
  EXPECT_EQ(count("name = CONCAT('m', id)"), "467");
  EXPECT_EQ(count("name IS NULL"), "233");
  EXPECT_EQ(count("seen IS NOT NULL AND seen > '2025-06-01'"), "600");
  EXPECT_EQ(count("data IS NOT NULL"), "140");

  const std::string snapshot = "SELECT * FROM " + t.table() + " ORDER BY id";
  const std::string changed = ": row changed since it was read; run the sync again";
  struct Case {
    const char* name;
    int from;               // the run's first id: it updates 300 rows
    std::string meanwhile;  // what another session did since the read
    int long_name;          // the id whose new name is too long, or 0
    std::string error;      // "" for any error
  };
  const Case cases[] = {
      {"one row changed", 101, "UPDATE " + t.table() + " SET amount = 0 WHERE id = 150", 0,
       "update of key \"150\"" + changed},
      {"one row deleted", 151, "DELETE FROM " + t.table() + " WHERE id = 160", 0,
       "update of key \"160\"" + changed},
      {"a value the column cannot hold", 161, "", 170, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Mutation> again;
    for (int id = c.from; id < c.from + 300; ++id) {
      Cells to = first(id);
      if (id == c.long_name) to.name = Value::Text(std::string(25, 'x'));
      again.push_back(update(id, to, second(id)));
    }
    if (!c.meanwhile.empty()) t.Exec(c.meanwhile);
    const auto before = t.Rows(snapshot);
    auto failed = apply(again);
    ASSERT_FALSE(failed);
    if (!c.error.empty()) {
      EXPECT_EQ(failed.error().Message(), c.error);
    }
    EXPECT_EQ(t.Rows(snapshot), before);
  }
}

// Runs of deletes on a numeric key, longer than a statement chunk, remove
// exactly the planned rows, whether the batch goes grouped by kind or in
// list order (a trigger on the table); a run in which one row changed or
// went away since the read fails naming its key and removes nothing.
TEST_P(LiveWritesTest, RunsOfDeletesRemoveExactlyThePlannedRows) {
  struct Case {
    const char* name;
    std::string meanwhile;  // what another session did since the read
    std::string error;      // "" for success
  };
  const std::string changed = ": row changed since it was read; run the sync again";
  const Case cases[] = {
      {"every row as read", "", ""},
      {"one row changed", "UPDATE {t} SET name = 'other' WHERE id = 612",
       "delete of key \"612\"" + changed},
      {"one row gone", "DELETE FROM {t} WHERE id = 48", "delete of key \"48\"" + changed},
  };
  const bool pg = GetParam().name == "postgres";
  for (const auto& c : cases) {
    for (bool trigger : {false, true}) {
      // PostgreSQL's batches go in list order either way.
      if (trigger && pg) continue;
      SCOPED_TRACE(std::string(c.name) + (trigger ? ", with a trigger" : ""));
      LiveTable t(GetParam(), "delruns");
      ASSERT_TRUE(t.ok());
      auto fill = [&](std::string text) {
        for (size_t at; (at = text.find("{t}")) != std::string::npos;) {
          text.replace(at, 3, t.table());
        }
        return text;
      };
      t.Exec(fill("CREATE TABLE {t} (id INT PRIMARY KEY, name VARCHAR(20))"));
      std::string rows;
      for (int id = 1; id <= 800; ++id) {
        rows += fmt::format("{}({}, {})", id > 1 ? ", " : "", id,
                            id % 9 == 0 ? "NULL" : fmt::format("'n{}'", id));
      }
      t.Exec("INSERT INTO " + t.table() + " VALUES " + rows);
      if (trigger) {
        t.Exec(fill("CREATE TRIGGER {t}_seen BEFORE DELETE ON {t} FOR EACH ROW SET @ko_seen = "
                    "OLD.id"));
      }
      std::vector<Mutation> batch;
      for (int id = 2; id <= 700; ++id) {
        if (id % 7 == 0) continue;
        Mutation m = Delete(id, fmt::format("n{}", id));
        if (id % 9 == 0) {
          m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value()}}, {Value::Int(id)});
        }
        m.Before.Key = std::to_string(id);
        batch.push_back(std::move(m));
      }
      if (!c.meanwhile.empty()) t.Exec(fill(c.meanwhile));
      const auto before = t.Rows("SELECT id, name FROM " + t.table() + " ORDER BY id");
      auto r = t.client().ApplyMutations(Bg(), t.table(), {"id"}, {"id", "name"}, {"name"}, {},
                                         batch, nullptr);
      if (!c.error.empty()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error);
        EXPECT_EQ(t.Rows("SELECT id, name FROM " + t.table() + " ORDER BY id"), before);
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      // Left: 1, the multiples of 7 up to 700, and 701 to 800.
      EXPECT_EQ(t.Rows("SELECT COUNT(*), SUM(id) FROM " + t.table()),
                (std::vector<std::string>{"201|110401"}));
    }
  }
}

// A write inside a run of interleaved kinds that leaves a warning fails the
// batch as a lone write does: naming its row and the server's note, with
// nothing of the batch kept.
TEST(LiveMariaDBRunTest, AWarningInsideARunOfWritesNamesItsRow) {
  LiveTable t(kServers[1], "runwarn");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT PRIMARY KEY, d DECIMAL(5,2))");
  t.Exec("INSERT INTO " + t.table() + " VALUES (1, 1.00), (3, 3.00)");
  auto row = [](int id, const char* d) {
    Row r = MakeRow({{"id", Value::Int(id)}, {"d", Value::Text(d)}}, {Value::Int(id)});
    r.Key = std::to_string(id);
    return r;
  };
  std::vector<Mutation> batch(3);
  batch[0].Kind = MutationKind::kInsert;
  batch[0].Row = row(2, "2.00");
  batch[1].Kind = MutationKind::kUpdate;
  batch[1].Row = row(1, "1.005");
  batch[1].Before = row(1, "1.00");
  batch[2].Kind = MutationKind::kDelete;
  batch[2].Before = row(3, "3.00");
  batch[2].KeyValue = {Value::Int(3)};
  auto r = t.client().ApplyMutations(Bg(), t.table(), {"id"}, {"id", "d"}, {"d"}, {}, batch,
                                     nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "update of key \"1\" returned warnings: Note 1265: Data truncated for column 'd' at "
            "row 1");
  EXPECT_EQ(t.Rows("SELECT id, d FROM " + t.table() + " ORDER BY id"),
            (std::vector<std::string>{"1|1.00", "3|3.00"}));
}

// A MariaDB client whose connections note the text of every statement they
// send, so that a test sees in which order a batch's writes reached the
// server.
class StatementLog {
 public:
  void Add(const std::string& sql) {
    base::MutexLock lock(mu_);
    texts_.push_back(sql);
  }
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> texts_ KO_GUARDED_BY(mu_);
};

class LoggedStmt final : public Stmt {
 public:
  LoggedStmt(std::unique_ptr<Stmt> inner, std::string sql, std::shared_ptr<StatementLog> log)
      : inner_(std::move(inner)), sql_(std::move(sql)), log_(std::move(log)) {}
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override {
    log_->Add(sql_);
    return inner_->Query(ctx, args);
  }
  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    log_->Add(sql_);
    return inner_->Exec(ctx, args);
  }
  Stmt* inner() const { return inner_.get(); }
  const std::string& sql() const { return sql_; }

 private:
  std::unique_ptr<Stmt> inner_;
  std::string sql_;
  std::shared_ptr<StatementLog> log_;
};

class LoggedConn final : public Conn {
 public:
  LoggedConn(std::unique_ptr<Conn> inner, std::shared_ptr<StatementLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  Result<void> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    log_->Add(sql);
    return inner_->Query(ctx, sql, args);
  }
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override {
    log_->Add(sql);
    return inner_->Exec(ctx, sql, args);
  }
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    log_->Add(sql);
    return inner_->ExecOne(ctx, sql);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) override {
    KO_TRY(auto stmt, inner_->Prepare(ctx, sql));
    return std::unique_ptr<Stmt>(std::make_unique<LoggedStmt>(std::move(stmt), sql, log_));
  }
  Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                       std::span<const StmtRun> runs) override {
    std::vector<StmtRun> inner;
    for (const auto& r : runs) {
      const auto* stmt = static_cast<const LoggedStmt*>(r.stmt);
      log_->Add(stmt->sql());
      inner.push_back({stmt->inner(), r.args});
    }
    return inner_->ExecRun(ctx, inner);
  }
  Result<void> Begin(const Context& ctx) override { return inner_->Begin(ctx); }
  Result<void> Commit(const Context& ctx) override { return inner_->Commit(ctx); }
  Result<void> Rollback(const Context& ctx) override { return inner_->Rollback(ctx); }
  bool Healthy() const override { return inner_->Healthy(); }
  Result<std::string> Warnings(const Context& ctx) override { return inner_->Warnings(ctx); }

 private:
  std::unique_ptr<Conn> inner_;
  std::shared_ptr<StatementLog> log_;
};

class LoggedDriver final : public Driver {
 public:
  LoggedDriver(std::shared_ptr<Driver> inner, std::shared_ptr<StatementLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  std::string Name() const override { return inner_->Name(); }
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) override {
    KO_TRY(auto conn, inner_->Connect(ctx, dsn));
    return std::unique_ptr<Conn>(std::make_unique<LoggedConn>(std::move(conn), log_));
  }

 private:
  std::shared_ptr<Driver> inner_;
  std::shared_ptr<StatementLog> log_;
};

// The kinds of the writes to the table (quoted as its server quotes it)
// that a log holds, in the order they were sent, each run of one kind as
// one letter: "UDI" for an update, then a delete, then an insert.
std::string KindsSent(const std::vector<std::string>& log, const std::string& quoted) {
  std::string out;
  for (const auto& sql : log) {
    char kind = 0;
    if (sql.starts_with("DELETE FROM " + quoted) || sql.starts_with("DELETE " + quoted)) {
      kind = 'D';
    }
    if (sql.starts_with("UPDATE " + quoted)) kind = 'U';
    if (sql.starts_with("INSERT INTO " + quoted)) kind = 'I';
    if (kind != 0 && (out.empty() || out.back() != kind)) out += kind;
  }
  return out;
}

// A table with rows 1..60 named "n<id>" on one of the servers (kServers)
// and a second client on it that logs its statements.
class LoggedTable {
 public:
  // `before` runs before the table is made, `after` once it is, before
  // its rows go in.
  LoggedTable(const Server& server, const std::string& stem, const std::string& columns,
              const std::vector<std::string>& before, const std::string& options = "",
              const std::vector<std::string>& after = {})
      : t_(server, stem), log_(std::make_shared<StatementLog>()) {
    if (!t_.ok()) return;
    for (const auto& sql : before) t_.Exec(Fill(sql));
    t_.Exec("CREATE TABLE " + t_.table() + " (" + Fill(columns) + ")" + Fill(options));
    for (const auto& sql : after) t_.Exec(Fill(sql));
    std::string rows;
    for (int id = 1; id <= 60; ++id) {
      rows += fmt::format("{}({}, 'n{}')", id > 1 ? ", " : "", id, id);
    }
    t_.Exec("INSERT INTO " + t_.table() + " (id, name) VALUES " + rows);
    const std::string dsn = testing::LiveDSN(*server.live);
    const bool postgres = server.live == &testing::kLivePostgres;
    quoted_ = postgres ? "\"" + t_.table() + "\"" : "`" + t_.table() + "`";
    auto driver = postgres ? postgres::NewDriver() : mysql::NewDriver();
    auto pool = Pool::Open(std::make_shared<LoggedDriver>(std::move(driver), log_), dsn);
    logged_ = postgres ? postgres::NewClient(std::move(pool)) : mysql::NewClient(std::move(pool));
  }
  ~LoggedTable() {
    if (logged_) (void)logged_->Close();
  }
  // The text with every "{t}" replaced by the table's name.
  std::string Fill(std::string text) const {
    for (size_t at; (at = text.find("{t}")) != std::string::npos;) {
      text.replace(at, 3, t_.table());
    }
    return text;
  }
  bool ok() const { return t_.ok() && logged_ != nullptr; }
  LiveTable& plain() { return t_; }
  SQLClient& logged() { return *logged_; }
  std::string TakeWriteOrder() { return KindsSent(log_->Take(), quoted_); }
  std::vector<std::string> TakeLog() { return log_->Take(); }
  // Sorted as texts: a text key orders otherwise than a number.
  std::vector<std::string> Contents() {
    auto rows = t_.Rows("SELECT id, name FROM " + t_.table());
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  LiveTable t_;
  std::shared_ptr<StatementLog> log_;
  std::string quoted_;
  std::unique_ptr<SQLClient> logged_;
};

class LoggedMariaDBTable : public LoggedTable {
 public:
  LoggedMariaDBTable(const std::string& stem, const std::string& columns,
                     const std::vector<std::string>& before, const std::string& options = "",
                     const std::vector<std::string>& after = {})
      : LoggedTable(kServers[1], stem, columns, before, options, after) {}
};

Mutation Keyed(Mutation m) {
  const Value& key = m.Kind == MutationKind::kDelete ? m.KeyValue[0] : *m.Row.RawValue("id");
  m.Row.Key = m.Before.Key = FormatQueryValue(key);
  return m;
}

// Twenty rounds of an update, a delete and an insert, interleaved in key
// order as a sync plans them: no two neighbours share a kind.
std::vector<Mutation> InterleavedBatch() {
  std::vector<Mutation> batch;
  for (int j = 0; j < 20; ++j) {
    const int u = 3 * j + 1, d = 3 * j + 2, i = 100 + j;
    batch.push_back(Keyed(Update(u, fmt::format("u{}", u), fmt::format("n{}", u))));
    batch.push_back(Keyed(Delete(d, fmt::format("n{}", d))));
    batch.push_back(Keyed(Insert(i, fmt::format("i{}", i))));
  }
  return batch;
}

// What applying the batch one mutation after the other to rows 1..60 gives.
std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> InListOrder(const std::vector<Mutation>& batch) {
  std::map<int64_t, std::string> rows;
  for (int id = 1; id <= 60; ++id) rows[id] = fmt::format("n{}", id);
  for (const auto& m : batch) {
    if (m.Kind == MutationKind::kDelete) {
      rows.erase(m.KeyValue[0].as_int());
    } else {
      rows[m.Row.RawValue("id")->as_int()] = m.Row.RawValue("name")->as_text();
    }
  }
  std::vector<std::string> out;
  for (const auto& [id, name] : rows) out.push_back(fmt::format("{}|{}", id, name));
  return out;
}

// The kinds of a batch in list order, each run of one kind as one letter.
std::string ListOrder(const std::vector<Mutation>& batch) {
  std::string out;
  for (const auto& m : batch) {
    const char kind = m.Kind == MutationKind::kDelete   ? 'D'
                      : m.Kind == MutationKind::kUpdate ? 'U'
                                                        : 'I';
    if (out.empty() || out.back() != kind) out += kind;
  }
  return out;
}

// One table of a server's grouping cases: what it is made of, and whether
// a batch on it goes grouped by kind.
struct ByKindCase {
  const char* name;
  std::string columns;
  std::vector<std::string> before;  // statements run before the table is made
  std::vector<std::string> after;   // and after
  std::string options;              // after the column list
  Strings replace_on_conflict;
  bool repeat_key;  // the batch ends with a second write to an inserted key
  bool by_kind;
};

// On each case's table the interleaved batch goes grouped by kind
// (deletes, updates, inserts: "DUI") or in list order as the case says,
// and writes what list order writes, with the same progress reports.
// `cleanup` runs after each case.
void ExpectGroupedOnlyWhereTheOrderCannotBeSeen(const Server& server, const std::string& stem,
                                                std::span<const ByKindCase> cases,
                                                const std::vector<std::string>& cleanup) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedTable t(server, stem, c.columns, c.before, c.options, c.after);
    ASSERT_TRUE(t.ok());
    std::vector<Mutation> batch = InterleavedBatch();
    if (c.repeat_key) batch.push_back(Keyed(Update(100, "again", "i100")));
    std::vector<std::string> progress;
    auto r = t.logged().ApplyMutations(
        Bg(), t.plain().table(), {"id"}, {"id", "name"}, {"name"}, c.replace_on_conflict, batch,
        [&](int64_t done, int64_t total, std::string_view phase) {
          progress.push_back(fmt::format("{} {}/{}", phase, done, total));
        });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(t.TakeWriteOrder(), c.by_kind ? "DUI" : ListOrder(batch));
    EXPECT_EQ(t.Contents(), Sorted(InListOrder(batch)));
    const auto n = static_cast<int64_t>(batch.size());
    std::vector<std::string> want{fmt::format("starting 0/{}", n)};
    for (int64_t i = 10; i < n; i += 10) want.push_back(fmt::format("applying {}/{}", i, n));
    for (const char* phase : {"applying", "committing", "done"}) {
      want.push_back(fmt::format("{} {}/{}", phase, n, n));
    }
    EXPECT_EQ(progress, want);
    for (const auto& sql : cleanup) t.plain().Exec(t.Fill(sql));
  }
}

// On a MariaDB table whose catalogue shows that the order of a batch's
// writes cannot be seen, the batch goes grouped by kind (its deletes, then
// its updates, then its inserts, each as multi-row statements) and writes
// what list order writes. Anything that could see the order keeps list
// order: a trigger, a foreign key either way, another unique index, a key
// without a unique index, a key twice in the batch, replace-on-conflict
// columns, a column each statement stamps, a table whose savepoints undo
// nothing.
TEST(LiveMariaDBByKindTest, OnlyATableThatCannotSeeTheOrderTakesTheBatchGroupedByKind) {
  const std::string plain = "id INT PRIMARY KEY, name VARCHAR(20)";
  const ByKindCase cases[] = {
      {"nothing can see the order", plain, {}, {}, "", {}, false, true},
      {"a decimal key", "id DECIMAL(12,0) PRIMARY KEY, name VARCHAR(20)", {}, {}, "", {}, false,
       true},
      {"a trigger", plain, {},
       {"CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW SET @ko_seen = NEW.id"}, "",
       {}, false, false},
      {"a foreign key to another table",
       plain + ", pid INT NULL, FOREIGN KEY (pid) REFERENCES {t}_p (id)",
       {"DROP TABLE IF EXISTS {t}_p", "CREATE TABLE {t}_p (id INT PRIMARY KEY)"}, {}, "", {},
       false, false},
      {"a foreign key from another table", plain, {},
       {"CREATE TABLE {t}_c (tid INT, FOREIGN KEY (tid) REFERENCES {t} (id))"}, "", {}, false,
       false},
      {"a second unique index", plain + ", UNIQUE KEY (name)", {}, {}, "", {}, false, false},
      {"a key without a unique index", "id INT NOT NULL, name VARCHAR(20), KEY (id)", {}, {},
       "", {}, false, false},
      {"a key twice in the batch", plain, {}, {}, "", {}, true, false},
      {"replace-on-conflict columns", plain, {}, {}, "", {"name"}, false, false},
      {"a column stamped by each update",
       plain + ", seen TIMESTAMP(6) NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP(6)", {}, {},
       "", {}, false, false},
      {"a column defaulting to the statement's time",
       plain + ", made DATETIME(6) DEFAULT CURRENT_TIMESTAMP(6)", {}, {}, "", {}, false, false},
      {"a table whose savepoints undo nothing", plain, {}, {}, " ENGINE=MyISAM", {}, false,
       false},
  };
  ExpectGroupedOnlyWhereTheOrderCannotBeSeen(
      kServers[1], "bykind", cases,
      {"DROP TABLE IF EXISTS {t}_c", "DROP TABLE IF EXISTS {t}", "DROP TABLE IF EXISTS {t}_p"});
}

// How one server meets a failing grouped batch: its list-order twin is
// the same table with a trigger (made by `trigger` after `before`), and
// its messages for a key already there and a value too long ("{t}" is
// the table).
struct GroupedFailure {
  const Server& server;
  std::string stem;
  std::vector<std::string> before;
  std::string trigger;
  std::string duplicate;
  std::string too_long;
  std::vector<std::string> cleanup;
};

// A batch that fails when grouped by kind fails as it does in list order,
// with the same message and nothing written: a row another session changed
// or removed since the read, a row to delete that changed, a key already
// there, a value the column cannot hold.
void ExpectGroupedBatchFailsAsInListOrder(const GroupedFailure& server) {
  struct Case {
    const char* name;
    std::string meanwhile;  // what another session did since the read
    int long_name;          // the inserted id whose name is too long, or 0
    std::string error;      // "{t}" is the table
  };
  const std::string changed = ": row changed since it was read; run the sync again";
  const Case cases[] = {
      {"a row to update changed", "UPDATE {t} SET name = 'other' WHERE id = 31", 0,
       "update of key \"31\"" + changed},
      {"a row to delete changed", "UPDATE {t} SET name = 'other' WHERE id = 32", 0,
       "delete of key \"32\"" + changed},
      {"a row to update went away", "DELETE FROM {t} WHERE id = 58", 0,
       "update of key \"58\"" + changed},
      {"an inserted key is there already", "INSERT INTO {t} VALUES (110, 'early')", 0,
       server.duplicate},
      {"a value the column cannot hold", "", 115, server.too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Mutation> batch = InterleavedBatch();
    if (c.long_name != 0) {
      batch[3 * (c.long_name - 100) + 2] = Keyed(Insert(c.long_name, std::string(30, 'x')));
    }
    std::vector<std::string> writes;
    for (bool trigger : {false, true}) {
      LoggedTable t(server.server, server.stem + (trigger ? "tr" : ""),
                    "id INT PRIMARY KEY, name VARCHAR(20)", trigger ? server.before : Strings{});
      ASSERT_TRUE(t.ok());
      if (trigger) t.plain().Exec(t.Fill(server.trigger));
      if (!c.meanwhile.empty()) t.plain().Exec(t.Fill(c.meanwhile));
      const auto before = t.Contents();
      auto r = t.logged().ApplyMutations(Bg(), t.plain().table(), {"id"}, {"id", "name"},
                                         {"name"}, {}, batch, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), t.Fill(c.error));
      writes.push_back(t.TakeWriteOrder().substr(0, 1));
      EXPECT_EQ(t.Contents(), before);
      for (const auto& sql : server.cleanup) t.plain().Exec(t.Fill(sql));
    }
    // Grouped first, then in list order.
    EXPECT_EQ(writes, (std::vector<std::string>{"D", "U"}));
  }
}

TEST(LiveMariaDBByKindTest, AFailingGroupedBatchFailsAsInListOrder) {
  ExpectGroupedBatchFailsAsInListOrder(
      {kServers[1], "fail", {},
       "CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW SET @ko_seen = NEW.id",
       "ERROR 1062 (23000): Duplicate entry '110' for key 'PRIMARY'",
       "ERROR 1406 (22001): Data too long for column 'name' at row 1", {}});
}

// Multi-row updates set only the columns whose value changes, each chunk
// one set of columns, and still find each row by its whole before-image: a
// batch of updates changing different columns of every type family (from
// and to NULL, NULLs in a chunk's first row) writes what the same batch
// writes row by row into a twin table whose key has no unique index, and a
// column another session changed since the read fails the batch even when
// the update leaves that column out. A column that takes the time of each
// change (ON UPDATE) keeps the value written when it is among the update
// columns, so there every column is set.
TEST(LiveMariaDBByKindTest, UpdatesSetOnlyTheColumnsTheyChange) {
  const Strings columns{"id", "name", "d", "t", "dt", "n", "f", "bin", "bits"};
  const Strings update_columns(columns.begin() + 1, columns.end());
  const std::string body =
      ", name VARCHAR(20), d DECIMAL(10,2), t DATETIME(6), dt DATE, n INT, f DOUBLE, bin "
      "VARBINARY(8), bits BIT(8)";
  // The columns each pair of updates changes, in turn; the last changes
  // nothing and so sets every column.
  const std::vector<Strings> changes{
      {"name"}, {"d"}, {"name", "t"}, {"dt", "n", "bin"}, {"f", "bits"}, {}};
  auto set_list = [&](const Strings& set) {
    std::string out;
    for (size_t j = 0; j < set.size(); ++j) {
      out += fmt::format("{}`{}` = ko_v.ko_s{}", j > 0 ? ", " : "", set[j], j);
    }
    return out;
  };
  auto new_value = [](const std::string& column, int id) -> Value {
    if (column == "name") return id % 3 == 2 ? Value() : Value::Text(fmt::format("new{}", id));
    if (column == "d") return Value::Text(fmt::format("{}.25", 1000 + id));
    if (column == "t") return Value::Text(fmt::format("2030-05-06 07:08:{:02}.123456", id));
    if (column == "dt") return Value::Text("2031-02-03");
    if (column == "n") return id % 4 == 0 ? Value() : Value::Int(-id);
    if (column == "f") return Value::Float64(0.5 + id);
    if (column == "bin") return Value::FromBytes(std::string("\x00\xfe", 2) + char(id));
    return Value::FromBytes(std::string(1, static_cast<char>(id | 0x40)));
  };
  struct Case {
    const char* name;
    std::string key_type;
    std::string extra;    // more columns
    std::string after;    // a statement run after the table is made
    bool only_changed;    // SET lists hold only the changed columns
    // Multi-row updates sent: grouped by kind one per set of columns, in
    // list order one per run of updates that set the same columns.
    size_t updates;
  };
  const Case cases[] = {
      {"grouped by kind, INT key", "INT", "", "", true, 6},
      {"grouped by kind, DECIMAL key", "DECIMAL(12,0)", "", "", true, 6},
      {"runs in list order, DECIMAL key", "DECIMAL(12,0)", "",
       "CREATE TRIGGER {t}_seen BEFORE UPDATE ON {t} FOR EACH ROW SET @ko_seen = NEW.id", true,
       18},
      {"a column stamped by each change", "INT",
       ", seen TIMESTAMP(6) NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP(6)", "", false, 1},
  };
  for (const auto& c : cases) {
    for (bool meanwhile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (meanwhile ? ", a row changed since the read" : ""));
      Strings all = columns, set_columns = update_columns;
      if (!c.extra.empty()) {
        all.push_back("seen");
        set_columns.push_back("seen");
      }
      // The table and its twin, whose key has no unique index: its updates
      // go one statement per row, every column set.
      std::vector<std::string> contents[2];
      std::string errors[2];
      std::vector<std::string> set_lists;
      size_t updates = 0;
      for (int twin = 0; twin < 2; ++twin) {
        const std::string key = twin == 0 ? "id " + c.key_type + " PRIMARY KEY"
                                          : "id " + c.key_type + " NOT NULL, KEY (id)";
        LoggedMariaDBTable t(twin == 0 ? "upcols" : "upcolsrow", key + body + c.extra, {});
        ASSERT_TRUE(t.ok());
        if (!c.after.empty()) t.plain().Exec(t.Fill(c.after));
        // Rows 1, 7, 13, ... are NULL but for their key; grouped by kind,
        // such a row leads the chunks of the first and the fourth set of
        // columns, and a new NULL that of the third.
        t.plain().Exec(t.Fill(
            "UPDATE {t} SET d = id / 4, t = TIMESTAMP('2024-01-01 00:00:00.5') + INTERVAL id "
            "SECOND, dt = DATE('2024-01-01') + INTERVAL id DAY, n = id * 3, f = id / 8e0, bin = "
            "UNHEX(HEX(id)), bits = id"));
        t.plain().Exec(t.Fill(
            "UPDATE {t} SET name = NULL, d = NULL, t = NULL, dt = NULL, n = NULL, f = NULL, bin = "
            "NULL, bits = NULL WHERE id % 6 = 1"));
        if (!c.extra.empty()) t.plain().Exec(t.Fill("UPDATE {t} SET seen = '2020-01-01 00:00:00'"));
        auto read = t.logged().FetchRows(Bg(), t.plain().table(), all, {"id"}, "", {}, 1000);
        ASSERT_TRUE(read) << read.error().Message();
        std::vector<Mutation> batch;
        for (const Row& before : *read) {
          const int id = std::stoi(before.Key);
          if (id > 36) break;
          const Strings& changed = changes[((id - 1) / 2) % changes.size()];
          std::vector<std::pair<std::string, Value>> cells;
          for (const auto& column : all) {
            const bool changes_it =
                std::find(changed.begin(), changed.end(), column) != changed.end();
            cells.emplace_back(column,
                               changes_it ? new_value(column, id) : *before.RawValue(column));
          }
          Mutation m;
          m.Kind = MutationKind::kUpdate;
          m.Row = MakeRow(std::move(cells), before.KeyRaw);
          m.Row.Key = before.Key;
          m.Before = before;
          batch.push_back(std::move(m));
        }
        ASSERT_EQ(batch.size(), 36u);
        if (meanwhile) {
          // Row 22's update changes only "f" and "bits"; its "n" changes
          // meanwhile ("seen = seen" keeps the stamp as it is).
          t.plain().Exec(t.Fill(c.extra.empty()
                                    ? "UPDATE {t} SET n = 0 WHERE id = 22"
                                    : "UPDATE {t} SET n = 0, seen = seen WHERE id = 22"));
        }
        auto r = t.logged().ApplyMutations(Bg(), t.plain().table(), {"id"}, all, set_columns, {},
                                           batch, nullptr);
        errors[twin] = r ? "applied" : r.error().Message();
        contents[twin] = t.plain().Rows(t.Fill("SELECT * FROM {t} ORDER BY id"));
        if (twin == 0 && !meanwhile) {
          for (const auto& sql : t.TakeLog()) {
            if (!sql.starts_with("UPDATE `" + t.plain().table() + "`")) continue;
            const size_t at = sql.find(" SET ");
            EXPECT_TRUE(sql.find(" JOIN (") < at) << "updated row by row: " << sql;
            ++updates;
            const std::string list = sql.substr(at + 5);
            if (std::find(set_lists.begin(), set_lists.end(), list) == set_lists.end()) {
              set_lists.push_back(list);
            }
          }
        }
      }
      EXPECT_EQ(errors[0], errors[1]);
      EXPECT_EQ(contents[0], contents[1]);
      if (meanwhile) {
        EXPECT_EQ(errors[0],
                  "update of key \"22\": row changed since it was read; run the sync again");
        continue;
      }
      EXPECT_EQ(errors[0], "applied");
      std::vector<std::string> want;
      if (c.only_changed) {
        for (const auto& set : changes) want.push_back(set_list(set.empty() ? set_columns : set));
      } else {
        want.push_back(set_list(set_columns));
      }
      std::sort(want.begin(), want.end());
      std::sort(set_lists.begin(), set_lists.end());
      EXPECT_EQ(set_lists, want);
      EXPECT_EQ(updates, c.updates);
      // The stamped column kept the value written.
      if (!c.extra.empty()) {
        EXPECT_NE(contents[0].at(2).find("2020-01-01"), std::string::npos) << contents[0].at(2);
      }
    }
  }
}

class LoggedPostgresTable : public LoggedTable {
 public:
  LoggedPostgresTable(const std::string& stem, const std::string& columns,
                      const std::vector<std::string>& before, const std::string& options = "",
                      const std::vector<std::string>& after = {})
      : LoggedTable(kServers[0], stem, columns, before, options, after) {}
};

// On a PostgreSQL table whose catalogue shows that the order of a batch's
// writes cannot be seen, the batch goes grouped by kind and writes what
// list order writes, with the same progress reports. Anything that could
// see the order, or could make a key locate other than one row, keeps list
// order.
TEST(LivePostgresByKindTest, OnlyATableThatCannotSeeTheOrderTakesTheBatchGroupedByKind) {
  const std::string plain = "id INT PRIMARY KEY, name VARCHAR(20)";
  const std::string trigger_function =
      "CREATE OR REPLACE FUNCTION {t}_f() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RETURN NEW; END$$";
  const ByKindCase cases[] = {
      {"nothing can see the order", plain, {}, {}, "", {}, false, true},
      {"a numeric key", "id NUMERIC(12,0) PRIMARY KEY, name TEXT", {}, {}, "", {}, false, true},
      {"a bigint key of a unique index", "id BIGINT NOT NULL UNIQUE, name VARCHAR(20)", {}, {},
       "", {}, false, true},
      {"an identity key", "id INT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, name VARCHAR(20)",
       {}, {}, "", {}, false, true},
      {"constant defaults", plain + ", qty INT DEFAULT -1, tag VARCHAR(5) DEFAULT 'it''s', "
       "ok BOOLEAN DEFAULT true, tags TEXT[] DEFAULT '{}', gone TEXT DEFAULT NULL",
       {}, {}, "", {}, false, true},
      {"a trigger", plain, {trigger_function},
       {"CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION {t}_f()"},
       "", {}, false, false},
      {"a rule", plain, {}, {"CREATE RULE {t}_r AS ON UPDATE TO {t} DO ALSO NOTHING"}, "", {},
       false, false},
      {"row-level security", plain, {}, {"ALTER TABLE {t} ENABLE ROW LEVEL SECURITY"}, "", {},
       false, false},
      {"a foreign key to another table", plain + ", pid INT NULL REFERENCES {t}_p (id)",
       {"DROP TABLE IF EXISTS {t}_p", "CREATE TABLE {t}_p (id INT PRIMARY KEY)"}, {}, "", {},
       false, false},
      {"a foreign key from another table", plain, {},
       {"CREATE TABLE {t}_c (tid INT REFERENCES {t} (id))"}, "", {}, false, false},
      {"an exclusion constraint", plain + ", EXCLUDE USING btree (name WITH =)", {}, {}, "", {},
       false, false},
      {"a second unique index", plain + ", UNIQUE (name)", {}, {}, "", {}, false, false},
      {"a deferrable key", "id INT PRIMARY KEY DEFERRABLE, name VARCHAR(20)", {}, {}, "", {},
       false, false},
      {"a key without a unique index", "id INT NOT NULL, name VARCHAR(20)", {},
       {"CREATE INDEX ON {t} (id)"}, "", {}, false, false},
      {"a text key", "id TEXT PRIMARY KEY, name VARCHAR(20)", {}, {}, "", {}, false, false},
      {"a key twice in the batch", plain, {}, {}, "", {}, true, false},
      {"replace-on-conflict columns", plain, {}, {}, "", {"name"}, false, false},
      {"a column defaulting to the statement's time",
       plain + ", made TIMESTAMPTZ DEFAULT clock_timestamp()", {}, {}, "", {}, false, false},
      {"a default cast anew for each insert", plain + ", day DATE DEFAULT ('now'::text)::date",
       {}, {}, "", {}, false, false},
      {"a serial column outside the key", plain + ", seq SERIAL", {}, {}, "", {}, false, false},
      {"a generated column", plain + ", up TEXT GENERATED ALWAYS AS (upper(name)) STORED", {},
       {}, "", {}, false, false},
      {"a partitioned table", plain, {}, {"CREATE TABLE {t}_all PARTITION OF {t} DEFAULT"},
       " PARTITION BY RANGE (id)", {}, false, false},
      {"an inheriting table", plain, {}, {"CREATE TABLE {t}_c () INHERITS ({t})"}, "", {}, false,
       false},
  };
  ExpectGroupedOnlyWhereTheOrderCannotBeSeen(
      kServers[0], "pgbykind", cases,
      {"DROP TABLE IF EXISTS {t}_c", "DROP TABLE IF EXISTS {t}", "DROP TABLE IF EXISTS {t}_p",
       "DROP FUNCTION IF EXISTS {t}_f()"});
}

// Values of many types go through the typed VALUES table exactly as bound
// markers go into the row path's statements: a char(n) or bit(n) value is
// not cut to one character by its cast, a numeric is rounded by the column,
// and each row is found by its before-image however its type compares.
TEST(LivePostgresByKindTest, GroupedWritesStoreWhatListOrderStores) {
  const std::string columns =
      "id INT PRIMARY KEY, name VARCHAR(20), c CHAR(5), b BIT(3), vb VARBIT(8), "
      "amount NUMERIC(8,2), at TIMESTAMPTZ, span INTERVAL, tags INT[], doc JSON, "
      "blob BYTEA, p POINT, ci NAME";
  const Strings all = {"id", "c", "b", "vb", "amount", "at", "span", "tags", "doc", "blob",
                       "p", "ci", "name"};
  const Strings update = {"c", "b", "vb", "amount", "at", "span", "tags", "doc", "blob", "p",
                          "ci", "name"};
  // The new values of row `id`, in `update` order.
  auto values = [](int id) {
    return std::vector<Value>{
        Value::Text("ab"), Value::Text(id % 2 ? "101" : "010"), Value::Text("1101"),
        Value::Text(fmt::format("{}.456", id)), Value::Text("2024-03-01 12:00:00+02"),
        Value::Text("1 day 02:00:00"), Value::Text(fmt::format("{{{},2}}", id)),
        Value::Text("{\"b\": 1,  \"a\": 2}"), Value::FromBytes(std::string("\x00\xff", 2)),
        Value::Text("(1.5,2)"), Value::Text("Name"), Value::Text(fmt::format("v{}", id))};
  };
  std::vector<std::string> contents;
  for (bool trigger : {false, true}) {
    SCOPED_TRACE(trigger ? "list order" : "grouped");
    LoggedPostgresTable t(trigger ? "pgtypestr" : "pgtypes", columns,
                          {"CREATE OR REPLACE FUNCTION {t}_f() RETURNS trigger LANGUAGE plpgsql "
                           "AS $$BEGIN RETURN NEW; END$$"});
    ASSERT_TRUE(t.ok());
    if (trigger) {
      t.plain().Exec(t.Fill(
          "CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION {t}_f()"));
    }
    // Rows 1..20 get every value once, so that the batch's updates and
    // deletes find them by before-images of each type.
    std::vector<Mutation> setup, batch;
    auto row = [&](int id, const std::vector<Value>& v) {
      std::vector<std::pair<std::string, Value>> cells{{"id", Value::Int(id)}};
      for (size_t i = 0; i < update.size(); ++i) cells.emplace_back(update[i], v[i]);
      return MakeRow(cells, {Value::Int(id)});
    };
    for (int id = 1; id <= 20; ++id) {
      Mutation m;
      m.Kind = MutationKind::kUpdate;
      m.Row = row(id, values(id));
      m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(fmt::format("n{}", id))}},
                         {Value::Int(id)});
      for (const auto& col : update) {
        if (col != "name") m.Before.Set(col, Value(), "", "");
      }
      setup.push_back(m);
    }
    auto r = t.logged().ApplyMutations(Bg(), t.plain().table(), {"id"}, all, update, {}, setup,
                                       nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(t.TakeWriteOrder(), "U");
    // What the table now holds is each row's before-image.
    std::map<int, Row> stored;
    {
      auto rows = t.plain().sql().FetchRows(Bg(), t.plain().table(), all, {"id"}, "", {}, 100);
      ASSERT_TRUE(rows) << rows.error().Message();
      for (auto& got : *rows) stored[static_cast<int>(got.RawValue("id")->as_int())] = got;
    }
    for (int j = 0; j < 5; ++j) {
      const int u = 4 * j + 1, d = 4 * j + 2, i = 100 + j;
      Mutation up;
      up.Kind = MutationKind::kUpdate;
      up.Row = row(u, values(u + 1));
      up.Before = stored[u];
      up.Row.Key = up.Before.Key = std::to_string(u);
      batch.push_back(up);
      Mutation del;
      del.Kind = MutationKind::kDelete;
      del.KeyValue = {Value::Int(d)};
      del.Before = stored[d];
      del.Before.Key = std::to_string(d);
      batch.push_back(del);
      Mutation ins;
      ins.Kind = MutationKind::kInsert;
      ins.Row = row(i, values(i));
      ins.Row.Key = std::to_string(i);
      batch.push_back(ins);
    }
    r = t.logged().ApplyMutations(Bg(), t.plain().table(), {"id"}, all, update, {}, batch,
                                  nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(t.TakeWriteOrder(), trigger ? ListOrder(batch) : "DUI");
    std::vector<std::string> now = t.plain().Rows(
        "SELECT id, name, c::text, b::text, vb::text, amount, at, span, tags::text, doc::text, "
        "encode(blob, 'hex'), p::text, ci FROM " + t.plain().table() + " ORDER BY id");
    EXPECT_EQ(now.size(), 60u);
    contents.push_back(base::Join(now, "\n"));
    t.plain().Exec(t.Fill("DROP TABLE IF EXISTS {t}"));
    t.plain().Exec(t.Fill("DROP FUNCTION IF EXISTS {t}_f()"));
  }
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0], contents[1]);
  EXPECT_NE(contents[0].find("101|v101|ab|101|1101|101.46|"), std::string::npos) << contents[0];
}

TEST(LivePostgresByKindTest, AFailingGroupedBatchFailsAsInListOrder) {
  ExpectGroupedBatchFailsAsInListOrder(
      {kServers[0], "pgfail",
       {"CREATE OR REPLACE FUNCTION {t}_f() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN "
        "NEW; END$$"},
       "CREATE TRIGGER {t}_seen AFTER INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION {t}_f()",
       "ERROR: duplicate key value violates unique constraint \"{t}_pkey\": Key (id)=(110) "
       "already exists (SQLSTATE 23505)",
       "ERROR: value too long for type character varying(20) (SQLSTATE 22001)",
       {"DROP TABLE IF EXISTS {t}", "DROP FUNCTION IF EXISTS {t}_f()"}});
}

// Text-keyed mutations on a table without a unique index, each carrying
// the value column as the plan read it.
Mutation KeyedUpdate(const std::string& key, Value v, Value before) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  m.Row = MakeRow({{"k", Value::Text(key)}, {"v", std::move(v)}}, {Value::Text(key)});
  m.Row.Key = key;
  m.Before = MakeRow({{"k", Value::Text(key)}, {"v", std::move(before)}}, {Value::Text(key)});
  m.Before.Key = key;
  return m;
}
Mutation KeyedDelete(const std::string& key, Value before) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  m.KeyValue = {Value::Text(key)};
  m.Before = MakeRow({{"k", Value::Text(key)}, {"v", std::move(before)}}, m.KeyValue);
  m.Before.Key = key;
  return m;
}

// An update or delete changes the one row the plan read, found by the
// key's bytes and the values read, or the whole batch fails naming the key
// and leaves the table as it was. Under a case-insensitive or PAD SPACE
// collation "a" = "A" and "x " = "x", so a key compared by the collation
// alone would change or remove a row the plan never meant.
TEST_P(LiveWritesTest, UpdatesAndDeletesChangeExactlyThePlannedRow) {
  const bool pg = GetParam().name == "postgres";
  const Value one = Value::Int(1), two = Value::Int(2), ten = Value::Int(10);
  struct Case {
    const char* name;
    std::string mysql_type, pg_type;
    std::string rows;  // VALUES list
    std::vector<Mutation> batch;
    std::string error;  // "" for success
    std::vector<std::string> want;
  };
  const std::string ci_my = "VARCHAR(10) COLLATE utf8mb4_general_ci";
  const std::string ci_pg = "TEXT COLLATE ko_ci_test";
  const std::string pad_my = "VARCHAR(10) COLLATE utf8mb4_bin";
  const std::string changed = ": row changed since it was read; run the sync again";
  const Case cases[] = {
      {"case-insensitive delete", ci_my, ci_pg, "('A', 1), ('a', 2)", {KeyedDelete("a", two)},
       "", {"A|1"}},
      {"case-insensitive update", ci_my, ci_pg, "('A', 1), ('a', 2)",
       {KeyedUpdate("A", ten, one)}, "", {"A|10", "a|2"}},
      {"pad space delete", pad_my, "TEXT", "('x', 1), ('x ', 2)", {KeyedDelete("x ", two)}, "",
       {"x|1"}},
      {"pad space update", pad_my, "TEXT", "('x', 1), ('x ', 2)", {KeyedUpdate("x", ten, one)},
       "", {"x |2", "x|10"}},
      {"null read is matched as null", "VARCHAR(10)", "TEXT", "('n', NULL)",
       {KeyedUpdate("n", one, Value())}, "", {"n|1"}},
      {"two rows under one key", "VARCHAR(10)", "TEXT", "('d', 1), ('d', 1), ('e', 1)",
       {KeyedDelete("e", one), KeyedDelete("d", one)},
       "delete of key \"d\" matched 2 rows; a write must change exactly the row it planned",
       {"d|1", "d|1", "e|1"}},
      {"updated since read", "VARCHAR(10)", "TEXT", "('a', 5)", {KeyedUpdate("a", two, one)},
       "update of key \"a\"" + changed, {"a|5"}},
      {"deleted since read", "VARCHAR(10)", "TEXT", "('b', 1)",
       {KeyedUpdate("b", two, one), KeyedUpdate("a", two, one)}, "update of key \"a\"" + changed,
       {"b|1"}},
      {"one of a run of deletes changed", "VARCHAR(10)", "TEXT", "('a', 1), ('b', 2), ('c', 3)",
       {KeyedDelete("a", one), KeyedDelete("b", Value::Int(9)), KeyedDelete("c", Value::Int(3))},
       "delete of key \"b\"" + changed, {"a|1", "b|2", "c|3"}},
      // Without a unique index a run's total count proves nothing: here the
      // row one write misses is made up for by the two rows another holds.
      {"a run of deletes, one missing and one doubled", "VARCHAR(10)", "TEXT",
       "('d', 1), ('d', 1)", {KeyedDelete("e", one), KeyedDelete("d", one)},
       "delete of key \"e\"" + changed, {"d|1", "d|1"}},
      {"a run of updates, one missing and one doubled", "INT", "INT", "(1, 1), (1, 1)",
       {KeyedUpdate("2", two, one), KeyedUpdate("1", two, one)},
       "update of key \"2\"" + changed, {"1|1", "1|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveTable t(GetParam(), "exact");
    ASSERT_TRUE(t.ok());
    if (pg) {
      // Case-insensitive comparison on PostgreSQL is a nondeterministic
      // collation.
      (void)t.sql().pool().Exec(Bg(),
                                "CREATE COLLATION IF NOT EXISTS ko_ci_test (provider = icu, "
                                "locale = 'und-u-ks-level2', deterministic = false)");
    }
    t.Exec("CREATE TABLE " + t.table() + " (k " + (pg ? c.pg_type : c.mysql_type) + ", v INT)");
    t.Exec("INSERT INTO " + t.table() + " VALUES " + c.rows);
    auto r = t.client().ApplyMutations(Bg(), t.table(), {"k"}, {"k", "v"}, {"v"}, {}, c.batch,
                                       nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Sorted by bytes: the collation would order "a" and "A" either way.
    auto rows = t.Rows("SELECT k, v FROM " + t.table());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.want);
  }
}

// A server whose own SQL mode is permissive: every session still writes in
// strict mode, and a write the server only warns about fails its batch.
TEST(LivePermissiveServerTest, WritesThatWouldStoreAnotherValueFailTheirBatch) {
  const char* dsn = std::getenv("KELPOTTER_TEST_MYSQL_PERMISSIVE_DSN");
  ASSERT_TRUE(dsn != nullptr && *dsn != '\0')
      << "KELPOTTER_TEST_MYSQL_PERMISSIVE_DSN is not set (scripts/dbservers starts that server)";
  const testing::LiveServer server{"mysql", "KELPOTTER_TEST_MYSQL_PERMISSIVE_DSN", mysql::New};
  const Server permissive{&server, "mysql", "", {}};
  LiveTable t(permissive, "strict");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.Rows("SELECT @@GLOBAL.sql_mode"), (std::vector<std::string>{""}));
  t.Exec("CREATE TABLE " + t.table() +
         " (id INT PRIMARY KEY, s VARCHAR(5) CHARACTER SET utf8mb3, n INT, d DECIMAL(5,2))");
  t.Exec("INSERT INTO " + t.table() + " VALUES (1, 'ok', 1, 1.00)");
  auto ins = [](int id, Value s, Value n) {
    Mutation m;
    m.Kind = MutationKind::kInsert;
    m.Row = MakeRow({{"id", Value::Int(id)}, {"s", std::move(s)}, {"n", std::move(n)}});
    m.Row.Key = std::to_string(id);
    return m;
  };
  Mutation rounded;
  rounded.Kind = MutationKind::kUpdate;
  rounded.Row = MakeRow({{"d", Value::Text("1.005")}}, {Value::Int(1)});
  rounded.Row.Key = "1";
  rounded.Before = MakeRow({{"d", Value::Text("1.00")}}, {Value::Int(1)});
  struct Case {
    const char* name;
    std::vector<Mutation> batch;
    std::string error;
  };
  const Case cases[] = {
      {"text cut to the column", {ins(2, Value::Text("abcdefghij"), Value::Int(1))},
       "Data too long for column 's'"},
      {"character the column cannot hold", {ins(2, Value::Text("a\xF0\x9F\x90\xB3"), Value::Int(1))},
       "Incorrect string value"},
      {"number out of range, inside a run of inserts",
       {ins(2, Value::Text("a"), Value::Int(2)), ins(3, Value::Text("b"), Value::Int(5000000000))},
       "Out of range value for column 'n'"},
      {"rounded with a note", {rounded},
       "update of key \"1\" returned warnings: Note 1265: Data truncated for column 'd' at row 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = t.client().ApplyMutations(Bg(), t.table(), {"id"}, {"id", "s", "n"}, {"d"}, {},
                                       c.batch, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(t.Rows("SELECT id, s, n, d FROM " + t.table()),
              (std::vector<std::string>{"1|ok|1|1.00"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LiveWritesTest, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelpotter::datasource
