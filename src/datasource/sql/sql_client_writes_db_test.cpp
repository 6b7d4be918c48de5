// Row writes and mutation batches against the live PostgreSQL and MariaDB
// servers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/background.h"
#include "datasource/access/access.h"
#include "datasource/mysql/mysql.h"
#include "datasource/row.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/live_server.h"
#include "datasource/testing/live_writes.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;
using testing::Delete;
using testing::Insert;
using testing::kServers;
using testing::LiveTable;
using testing::MakeRow;
using testing::Server;
using testing::Update;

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

// A restore's writes sent together do what the single calls do, in order,
// the file's own statements (each ending in ";") among them, on the one
// session and inside a transaction; a failing one leaves nothing of them,
// and inside a transaction what ran before them stays.
TEST_P(LiveWritesTest, RestoreWritesSentTogetherRunAsTheSingleCalls) {
  LiveTable t(GetParam(), "together");
  ASSERT_TRUE(t.ok());
  t.Exec("CREATE TABLE " + t.table() + " (id INT PRIMARY KEY, name VARCHAR(20))");
  const bool pg = GetParam().name == "postgres";
  const std::string q = pg ? "\"" : "`";
  using Kind = RestoreExecutor::Write::Kind;
  Row one = MakeRow({{"id", Value::Int(1)}, {"name", Value::Text("a")}});
  Row two = MakeRow({{"id", Value::Int(2)}, {"name", Value::Text("b")}});
  Row renamed = MakeRow({{"name", Value::Text("b2")}}, {Value::Int(2)});
  auto writes = [&](bool failing) {
    std::vector<RestoreExecutor::Write> w(5);
    w[0] = {Kind::kInsert, t.table(), {"id", "name"}, {}, &one, {}, {}};
    w[1] = {Kind::kInsert, t.table(), {"id", "name"}, {}, &two, {}, {}};
    w[2] = {Kind::kUpdate, t.table(), {"name"}, {"id"}, &renamed, {}, {}};
    w[3] = {Kind::kStatement, t.table(), {}, {}, nullptr, {},
            "INSERT INTO " + q + t.table() + q + " (" + q + "id" + q + ", " + q + "name" + q +
                ") VALUES (3, 'c;d');"};
    w[4] = {Kind::kDelete, t.table(), {}, {"id"}, nullptr, {Value::Int(failing ? 2 : 1)}, {}};
    if (failing) w.push_back({Kind::kStatement, t.table(), {}, {}, nullptr, {}, "INSERT INTO " + t.table() + " VALUES (3, 'again');"});
    return w;
  };
  const std::vector<std::string> want{"2|b2", "3|c;d"};
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "in a transaction" : "on one session");
    t.Exec("DELETE FROM " + t.table());
    auto run = [&](const std::vector<RestoreExecutor::Write>& w, bool first_alone) {
      auto body = [&](RestoreExecutor& ex) -> Result<void> {
        EXPECT_TRUE(ex.RunsWritesTogether());
        if (first_alone) KO_TRY(ex.ExecStatement(Bg(), "INSERT INTO " + t.table() + " VALUES (9, 'z')"));
        return ex.RunWrites(Bg(), w);
      };
      return in_tx ? t.client().RunInTransaction(Bg(), body) : t.client().RunInOneSession(Bg(), body);
    };
    auto done = run(writes(false), false);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(t.Rows("SELECT id, name FROM " + t.table() + " ORDER BY id"), want);

    t.Exec("DELETE FROM " + t.table());
    auto failed = run(writes(true), true);
    EXPECT_FALSE(failed);
    // On the one session the statement before the unit stays; a
    // transaction's failure undoes it too.
    EXPECT_EQ(t.Rows("SELECT id, name FROM " + t.table() + " ORDER BY id"),
              in_tx ? std::vector<std::string>{} : std::vector<std::string>{"9|z"});
  }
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
