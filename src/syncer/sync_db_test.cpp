// The sync engine against the live PostgreSQL and MariaDB servers, on
// same-database and cross-database pairs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/printf.h"
#include "base/strings.h"
#include "base/testing/background.h"
#include "config/identifiers.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/client_wrapper.h"
#include "datasource/testing/live_server.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer {
namespace {

using datasource::Client;
using datasource::Row;
using datasource::Value;

using base::testing::Bg;

using datasource::testing::kLiveMySQL;
using datasource::testing::kLivePostgres;
using Server = datasource::testing::LiveServer;

struct Pair {
  const Server* left;
  const Server* right;
};
std::string PairName(const ::testing::TestParamInfo<Pair>& info) {
  return info.param.left->name + "_from_" + info.param.right->name;
}

// The left table of a pair and what its rows look like.
class SyncTest : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    left_ = Open(*GetParam().left);
    right_ = Open(*GetParam().right);
  }
  void TearDown() override {
    for (auto& [client, name] : tables_) {
      if (client) (void)client->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + name);
    }
    if (left_) (void)left_->Close();
    if (right_) (void)right_->Close();
  }

  static std::unique_ptr<Client> Open(const Server& s) { return datasource::testing::OpenLive(s); }

  // A table of this test process on one side; dropped at the end.
  // A text key column that orders byte by byte on either database.
  static std::string TextKey(Client& client) {
    return client.Driver() == "mysql" ? "VARCHAR(10) COLLATE utf8mb4_bin" : "VARCHAR(10)";
  }
  std::string Table(Client& client, const std::string& stem, const std::string& columns) {
    const std::string name = "sync_" + stem + "_" + (&client == left_.get() ? "l" : "r") + "_" +
                             std::to_string(getpid());
    tables_.emplace_back(&client, name);
    Exec(client, "DROP TABLE IF EXISTS " + name);
    Exec(client, "CREATE TABLE " + name + " (" + columns + ")");
    return name;
  }
  void Exec(Client& client, const std::string& sql) {
    auto r = client.ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // Every row as "a|b|c" (NULL as NULL), sorted.
  std::vector<std::string> Rows(Client& client, const std::string& table,
                                const std::vector<std::string>& columns) {
    std::vector<std::string> out;
    auto r = client.StreamRows(Bg(), table, columns, "", [&](Row& row) -> kelpotter::Result<void> {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += '|';
        line += row.RawAt(i).is_null() ? "NULL" : row.DisplayAt(i);
      }
      out.push_back(std::move(line));
      return {};
    });
    EXPECT_TRUE(r) << r.error().Message();
    std::sort(out.begin(), out.end());
    return out;
  }

  Options Base(const std::string& left_table, const std::string& right_table,
               const std::string& key) {
    Options o;
    o.LeftTable = left_table;
    o.RightTable = right_table;
    o.Key = key;
    if (auto cols = config::ParseIdentifierList(key, "key")) o.KeyColumns = *cols;  // blank: none
    o.ChunkSize = 10000;
    o.BatchSize = 2;  // several pages even for these small tables
    o.WriteBatchSize = 500;
    o.SampleLimit = 10;
    o.Progress = [this](std::string_view format, std::span<const base::FormatArg> args) {
      texts_.push_back(base::Sprintf(format, args));
    };
    o.BackupWriter = [this](BackupRecord r) -> kelpotter::Result<void> {
      records_.push_back(std::move(r));
      return {};
    };
    return o;
  }

  kelpotter::Result<Result> Run(const Options& o) {
    texts_.clear();
    records_.clear();
    return Engine().Sync(Bg(), *left_, *right_, o);
  }

  std::vector<std::string> TextsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& t : texts_) {
      if (t.starts_with(prefix)) out.push_back(t);
    }
    return out;
  }

  std::vector<std::string> RecordKinds() const {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.Kind + " " + r.Key);
    return out;
  }

  std::unique_ptr<Client> left_;
  std::unique_ptr<Client> right_;
  std::vector<std::pair<Client*, std::string>> tables_;
  std::vector<std::string> texts_;
  std::vector<BackupRecord> records_;
};

// A left table with one row of each fate and a column only the left has,
// which the sync ignores.
struct Orders {
  std::string left, right;
};

class KeyedSyncTest : public SyncTest {
 protected:
  Orders MakeOrders() {
    Orders t;
    t.left = Table(*left_, "orders",
                   "id DECIMAL(10,0) NOT NULL PRIMARY KEY, name VARCHAR(20), amount DECIMAL(10,2), "
                   "note VARCHAR(20)");
    t.right = Table(*right_, "orders",
                    "id DECIMAL(10,0) NOT NULL PRIMARY KEY, name VARCHAR(20), amount DECIMAL(10,2)");
    Exec(*left_, "INSERT INTO " + t.left +
                     " (id, name, amount, note) VALUES (1, 'same', 1.50, 'n1'), "
                     "(2, 'old', 2.00, 'n2'), (3, 'gone', 3.00, 'n3'), (5, 'same5', 5.00, 'n5')");
    Exec(*right_, "INSERT INTO " + t.right +
                      " (id, name, amount) VALUES (1, 'same', 1.5), (2, 'new', 2.00), "
                      "(4, 'added', 4.25), (5, 'same5', 5)");
    return t;
  }
  Options OrdersOptions(const Orders& t) {
    Options o = Base(t.left, t.right, "id");
    o.IgnoreColumns = {"note"};
    return o;
  }
  std::vector<std::string> LeftOrders(const Orders& t) {
    return Rows(*left_, t.left, {"id", "name", "amount", "note"});
  }
};

TEST_P(KeyedSyncTest, DryRunPlansEverythingAndWritesNothing) {
  Orders t = MakeOrders();
  const auto before = LeftOrders(t);
  Options o = OrdersOptions(t);
  o.DeleteMissing = true;
  auto r = Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  const Summary& s = r->Summary;
  EXPECT_EQ(s.Unchanged, 2);
  EXPECT_EQ(s.ToInsert, 1);
  EXPECT_EQ(s.ToUpdate, 1);
  EXPECT_EQ(s.ToDelete, 1);
  EXPECT_EQ(s.AppliedInserts + s.AppliedUpdates + s.AppliedDeletes, 0);
  EXPECT_EQ(r->Counts.Left, 4);
  EXPECT_EQ(r->Counts.Right, 4);
  EXPECT_TRUE(r->Schema.Match);
  EXPECT_EQ(r->LeftDriver, GetParam().left->name);
  EXPECT_EQ(r->RightDriver, GetParam().right->name);
  EXPECT_TRUE(r->Table.empty());  // the two names differ

  EXPECT_EQ(LeftOrders(t), before);
  EXPECT_TRUE(records_.empty());

  ASSERT_EQ(r->Samples.Insert.size(), 1u);
  EXPECT_EQ(r->Samples.Insert[0].Key, "4");
  EXPECT_EQ(r->Samples.Insert[0].Values.at("name"), "added");
  ASSERT_EQ(r->Samples.Update.size(), 1u);
  EXPECT_EQ(r->Samples.Update[0].Key, "2");
  EXPECT_EQ(r->Samples.Update[0].MismatchedColumns, std::vector<std::string>{"name"});
  EXPECT_EQ(r->Samples.Update[0].Left.at("name"), "old");
  EXPECT_EQ(r->Samples.Update[0].Right.at("name"), "new");
  ASSERT_EQ(r->Samples.Delete.size(), 1u);
  EXPECT_EQ(r->Samples.Delete[0].Key, "3");
  EXPECT_FALSE(r->Samples.Delete[0].Values.contains("note"));

  ASSERT_FALSE(texts_.empty());
  EXPECT_EQ(texts_.front(),
            "inspecting schemas for sync on left=" + t.left + " right=" + t.right);
  EXPECT_EQ(TextsStartingWith("row counts loaded: "),
            std::vector<std::string>{"row counts loaded: left=4 right=4"});
  EXPECT_EQ(TextsStartingWith("streaming ordered rows by key id: 0/4").size(), 1u);
  EXPECT_EQ(texts_.back(), "sync plan: 2 unchanged | 1 insert | 1 update | 1 delete");
  EXPECT_TRUE(TextsStartingWith("flushing ").empty());
  EXPECT_TRUE(TextsStartingWith("sync applied: ").empty());
}

TEST_P(KeyedSyncTest, ApplyWithAndWithoutDeleteMissing) {
  {
    SCOPED_TRACE("without delete-missing; insert-only with a key only inserts");
    Orders t = MakeOrders();
    Options o = OrdersOptions(t);
    o.Apply = true;
    o.InsertOnly = true;
    auto r = Run(o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Summary.ToDelete, 1);
    EXPECT_EQ(r->Summary.ToUpdate, 0);
    EXPECT_EQ(r->Summary.AppliedInserts, 1);
    EXPECT_EQ(r->Summary.AppliedUpdates, 0);
    EXPECT_EQ(r->Summary.AppliedDeletes, 0);
    EXPECT_EQ(LeftOrders(t), (std::vector<std::string>{"1|same|1.50|n1", "2|old|2.00|n2",
                                                       "3|gone|3.00|n3", "4|added|4.25|NULL",
                                                       "5|same5|5.00|n5"}));
    EXPECT_EQ(RecordKinds(), (std::vector<std::string>{"insert 4"}));
    EXPECT_EQ(texts_.back(), "sync applied: 1 insert | 0 update | 0 delete");
    for (auto& [client, name] : tables_) (void)client->ExecStatement(Bg(), "DROP TABLE " + name);
    tables_.clear();
  }
  Orders t = MakeOrders();
  Options o = OrdersOptions(t);
  o.Apply = true;
  o.DeleteMissing = true;
  auto r = Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.AppliedInserts, 1);
  EXPECT_EQ(r->Summary.AppliedUpdates, 1);
  EXPECT_EQ(r->Summary.AppliedDeletes, 1);
  EXPECT_EQ(LeftOrders(t), (std::vector<std::string>{"1|same|1.50|n1", "2|new|2.00|n2",
                                                     "4|added|4.25|NULL", "5|same5|5.00|n5"}));
  EXPECT_EQ(TextsStartingWith("flushing "),
            std::vector<std::string>{"flushing 3 pending mutations to left"});
  EXPECT_EQ(TextsStartingWith("flush batch complete: "),
            std::vector<std::string>{"flush batch complete: 3/3"});

  // The records in key order; the delete holds the whole row, the ignored
  // column included, the update its key and compared columns.
  ASSERT_EQ(RecordKinds(), (std::vector<std::string>{"update 2", "delete 3", "insert 4"}));
  for (const auto& rec : records_) {
    EXPECT_EQ(rec.Mode, "sync");
    EXPECT_EQ(rec.Table, t.left);
    EXPECT_EQ(rec.KeyColumns, std::vector<std::string>{"id"});
  }
  const BackupRecord& upd = records_[0];
  EXPECT_EQ(upd.Before.at("name"), Value::Text("old"));
  EXPECT_FALSE(upd.Before.contains("note"));
  EXPECT_EQ(upd.After.at("name"), Value::Text("new"));
  const BackupRecord& del = records_[1];
  EXPECT_EQ(del.Before.at("note"), Value::Text("n3"));
  EXPECT_EQ(del.Before.at("name"), Value::Text("gone"));
  EXPECT_TRUE(del.After.empty());
  EXPECT_TRUE(records_[2].Before.empty());
  EXPECT_EQ(records_[2].After.at("name"), Value::Text("added"));

  // Once applied, the same sync finds nothing left to do.
  auto again = Run(o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Summary.Unchanged, 4);
  EXPECT_EQ(again->Summary.ToInsert + again->Summary.ToUpdate + again->Summary.ToDelete, 0);
  EXPECT_TRUE(records_.empty());
}

// Six changes (three inserts, two updates, one delete) in batches of
// several sizes: each batch is one flush, its first mutation reports the
// bucket, and the figures add up.
TEST_P(KeyedSyncTest, WriteBatchSizes) {
  struct Case {
    int64_t size;
    std::vector<int64_t> flushes;
  };
  const Case cases[] = {
      {1, {1, 1, 1, 1, 1, 1}}, {2, {2, 2, 2}}, {3, {3, 3}}, {4, {4, 2}},
      {6, {6}},                {0, {1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("write batch size " + std::to_string(c.size));
    for (auto& [client, name] : tables_) (void)client->ExecStatement(Bg(), "DROP TABLE " + name);
    tables_.clear();
    const std::string l = Table(*left_, "batches", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)");
    const std::string r = Table(*right_, "batches", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)");
    Exec(*left_, "INSERT INTO " + l + " (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
    Exec(*right_, "INSERT INTO " + r +
                      " (id, v) VALUES (1, 'a'), (2, 'B'), (3, 'C'), (5, 'e'), (6, 'f'), (7, 'g')");
    Options o = Base(l, r, "id");
    o.Apply = true;
    o.DeleteMissing = true;
    o.WriteBatchSize = c.size;
    auto res = Run(o);
    ASSERT_TRUE(res) << res.error().Message();
    std::vector<std::string> want_flushes, want_complete;
    for (int64_t n : c.flushes) {
      want_flushes.push_back("flushing " + std::to_string(n) + " pending mutations to left");
      want_complete.push_back("flush batch complete: " + std::to_string(n) + "/" +
                              std::to_string(n));
    }
    EXPECT_EQ(TextsStartingWith("flushing "), want_flushes);
    EXPECT_EQ(TextsStartingWith("flush batch complete: "), want_complete);
    int buckets = 0;
    for (const auto& text : texts_) {
      if (text.ends_with("| bucket 1/" + std::to_string(c.size))) ++buckets;
    }
    EXPECT_EQ(buckets, static_cast<int>(c.flushes.size()));
    const Summary& s = res->Summary;
    EXPECT_EQ(s.AppliedInserts, 3);
    EXPECT_EQ(s.AppliedUpdates, 2);
    EXPECT_EQ(s.AppliedDeletes, 1);
    EXPECT_EQ(Rows(*left_, l, {"id", "v"}), Rows(*right_, r, {"id", "v"}));
    EXPECT_EQ(records_.size(), 6u);
  }
}

// A batch that fails is rolled back whole; the batches before it stay, the
// ones after it never run, and the error names what stayed.
TEST_P(KeyedSyncTest, FailedBatchRollsBackAndEarlierBatchesStay) {
  const std::string l = Table(*left_, "fail",
                              "id DECIMAL(10,0) NOT NULL PRIMARY KEY, email VARCHAR(20) UNIQUE");
  const std::string r = Table(*right_, "fail", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, email VARCHAR(20)");
  Exec(*right_, "INSERT INTO " + r +
                    " (id, email) VALUES (1, 'e1'), (2, 'e2'), (3, 'e3'), (4, 'e3'), (5, 'e5')");
  Options o = Base(l, r, "id");
  o.Apply = true;
  o.WriteBatchSize = 2;
  auto res = Run(o);
  ASSERT_FALSE(res);
  const std::string message = res.error().Message();
  EXPECT_TRUE(message.starts_with("1 write batch committed before this failure stays written "
                                  "(applied: 2 inserts, 0 updates, 0 deletes): flush sync batch: "))
      << message;
  EXPECT_EQ(Rows(*left_, l, {"id", "email"}), (std::vector<std::string>{"1|e1", "2|e2"}));
  EXPECT_EQ(RecordKinds(),
            (std::vector<std::string>{"insert 1", "insert 2", "insert 3", "insert 4"}));
  EXPECT_TRUE(TextsStartingWith("sync plan: ").empty());
}

// A run cancelled between batches stops with the context's error, which
// stays recognisable under the note on the batch already written.
TEST_P(KeyedSyncTest, CancelledRunKeepsEarlierBatchesAndItsCause) {
  const std::string l = Table(*left_, "cancel", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)");
  const std::string r = Table(*right_, "cancel", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)");
  Exec(*right_, "INSERT INTO " + r + " (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  auto ctx = Context::WithCancel(Context::Background());
  Options o = Base(l, r, "id");
  o.Apply = true;
  o.WriteBatchSize = 1;
  o.Progress = [&](std::string_view format, std::span<const base::FormatArg> args) {
    if (base::Sprintf(format, args) == "flush batch complete: 1/1") ctx->Cancel();
  };
  auto res = Engine().Sync(*ctx, *left_, *right_, o);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().ends_with(": context canceled"))
      << res.error().Message();
  EXPECT_TRUE(res.error().Message().starts_with(
      "1 write batch committed before this failure stays written (applied: 1 insert, 0 "
      "updates, 0 deletes): "))
      << res.error().Message();
  EXPECT_EQ(Rows(*left_, l, {"id"}), std::vector<std::string>{"1"});
}

// The right table emptied once the first write batch is written (a failed
// reload of the source): the run goes on with the right as it was when the
// run began, so the left ends equal to that and never to a mix of the two;
// and the left's own reads never see the batches the run writes. Rows
// deleted go on being read; a TRUNCATE, which would take the table away
// from under the snapshot, waits for the run to end.
TEST_P(KeyedSyncTest, EachSideIsSyncedAsItWasWhenTheRunBegan) {
  const std::string columns = "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)";
  const std::string l = Table(*left_, "moment", columns);
  const std::string r = Table(*right_, "moment", columns);
  // Every tenth row differs, and rows 2991 to 3000 are the right's only.
  std::string left_rows, right_rows;
  for (int i = 1; i <= 3000; ++i) {
    if (i <= 2990) left_rows += fmt::format("{}({}, 'v{}')", i > 1 ? "," : "", i, i);
    right_rows += fmt::format("{}({}, '{}{}')", i > 1 ? "," : "", i, i % 10 == 0 ? "w" : "v", i);
  }
  auto other = Open(*GetParam().right);  // the right's loader
  ASSERT_NE(other, nullptr);
  for (const std::string emptying : {"DELETE FROM ", "TRUNCATE TABLE "}) {
    SCOPED_TRACE(emptying);
    Exec(*left_, "DELETE FROM " + l);
    Exec(*right_, "DELETE FROM " + r);
    Exec(*left_, "INSERT INTO " + l + " (id, v) VALUES " + left_rows);
    Exec(*right_, "INSERT INTO " + r + " (id, v) VALUES " + right_rows);
    const std::vector<std::string> right_before = Rows(*right_, r, {"id", "v"});

    Options o = Base(l, r, "id");
    o.Apply = true;
    o.DeleteMissing = true;
    o.BatchSize = 100;
    o.WriteBatchSize = 50;
    bool emptied = false;
    std::thread loader;  // a statement that may wait for the run
    o.Progress = [&](std::string_view format, std::span<const base::FormatArg> args) {
      if (emptied || !base::Sprintf(format, args).starts_with("flush batch complete")) return;
      emptied = true;
      loader = std::thread([&] { Exec(*other, emptying + r); });
      if (emptying.starts_with("DELETE")) loader.join();
    };
    // A bound against a hang only.
    auto ctx = Context::WithDeadline(Context::Background(),
                                     Context::Clock::now() + std::chrono::seconds(60));
    auto res = Engine().Sync(*ctx, *left_, *right_, o);
    if (loader.joinable()) loader.join();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(emptied);
    EXPECT_EQ(res->Counts.Right, 3000);
    EXPECT_EQ(res->Summary.ToUpdate, 299);
    EXPECT_EQ(res->Summary.ToInsert, 10);
    EXPECT_EQ(res->Summary.ToDelete, 0);
    EXPECT_EQ(Rows(*left_, l, {"id", "v"}), right_before);
    EXPECT_TRUE(Rows(*right_, r, {"id"}).empty());
  }
  (void)other->Close();
}

// Every record of a batch reaches the callback before any of the batch is
// written; a callback that fails stops the sync before its batch.
TEST_P(KeyedSyncTest, BackupRecordsComeBeforeTheirBatch) {
  const std::string l = Table(*left_, "backup", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)");
  const std::string r = Table(*right_, "backup", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v VARCHAR(10)");
  Exec(*right_, "INSERT INTO " + r + " (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
  Options o = Base(l, r, "id");
  o.Apply = true;
  o.WriteBatchSize = 2;
  std::vector<std::string> seen;
  // The left as another session sees it: the sync's own client reads the
  // left as of the moment the run began.
  auto onlooker = Open(*GetParam().left);
  ASSERT_NE(onlooker, nullptr);
  o.BackupWriter = [&](BackupRecord rec) -> kelpotter::Result<void> {
    auto rows = Rows(*onlooker, l, {"id"});
    seen.push_back(rec.Key + " while left holds " + base::Join(rows, ","));
    if (rec.Key == "3" && seen.size() > 4) return Fail("backup disk full");
    return {};
  };
  auto res = Run(o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"1 while left holds ", "2 while left holds ",
                                            "3 while left holds 1,2", "4 while left holds 1,2"}));

  // The second time round the callback fails at the first record of the
  // second batch.
  Exec(*left_, "DELETE FROM " + l);
  auto failed = Run(o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "1 write batch committed before this failure stays written (applied: 2 inserts, 0 "
            "updates, 0 deletes): flush sync batch: write sync backup record: backup disk full");
  EXPECT_EQ(Rows(*left_, l, {"id"}), (std::vector<std::string>{"1", "2"}));
}

// An update finds its row by the key the left table stores: 7.0 on the
// left and 7.00 on the right are one number key, and the left row is
// updated in place, keeping its own spelling.
TEST_P(KeyedSyncTest, UpdateFindsTheRowByTheLeftKeySpelling) {
  const std::string l = Table(*left_, "spell", "id DECIMAL(10,1) NOT NULL PRIMARY KEY, v VARCHAR(10)");
  const std::string r = Table(*right_, "spell", "id DECIMAL(10,2) NOT NULL PRIMARY KEY, v VARCHAR(10)");
  Exec(*left_, "INSERT INTO " + l + " (id, v) VALUES (1, 'a'), (7, 'b')");
  Exec(*right_, "INSERT INTO " + r + " (id, v) VALUES (1, 'a'), (7, 'B')");
  Options o = Base(l, r, "id");
  o.Apply = true;
  auto res = Run(o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Summary.Unchanged, 1);
  EXPECT_EQ(res->Summary.ToUpdate, 1);
  EXPECT_EQ(res->Summary.ToInsert, 0);
  ASSERT_EQ(res->Samples.Update.size(), 1u);
  EXPECT_EQ(res->Samples.Update[0].Key, "7.00");
  EXPECT_EQ(Rows(*left_, l, {"id", "v"}), (std::vector<std::string>{"1.0|a", "7.0|B"}));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].Key, "7.00");
  EXPECT_EQ(records_[0].Before.at("id"), Value::Text("7.0"));
  EXPECT_EQ(records_[0].After.at("id"), Value::Text("7.00"));
  EXPECT_EQ(records_[0].After.at("v"), Value::Text("B"));
}

// Each side reads its columns under its own spelling; what is written to
// the left goes under the left table's names.
TEST_P(KeyedSyncTest, RightColumnsSpelledOtherwiseAreWrittenUnderTheLeftNames) {
  const bool pg = GetParam().right->name == "postgres";
  auto q = [&](const std::string& name) { return pg ? "\"" + name + "\"" : "`" + name + "`"; };
  const std::string l = Table(*left_, "case", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, name VARCHAR(10)");
  const std::string r = Table(*right_, "case", q("ID") + " DECIMAL(10,0) NOT NULL PRIMARY KEY, " +
                                                   q("Name") + " VARCHAR(10)");
  Exec(*left_, "INSERT INTO " + l + " (id, name) VALUES (2, 'old')");
  Exec(*right_, "INSERT INTO " + r + " (" + q("ID") + ", " + q("Name") + ") VALUES (1, 'a'), (2, 'new')");
  Options o = Base(l, r, "id");
  o.Apply = true;
  auto res = Run(o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(Rows(*left_, l, {"id", "name"}), (std::vector<std::string>{"1|a", "2|new"}));
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].After.at("name"), Value::Text("a"));
  EXPECT_EQ(records_[1].After.at("name"), Value::Text("new"));
}

// Blank texts compare as NULL, but a written key stays as the right row
// holds it, and a backup's "before" image as the left table stores it.
TEST_P(KeyedSyncTest, EmptyStringAsNullLeavesKeysAndBeforeImagesAlone) {
  const std::string l = Table(*left_, "blank", "k " + TextKey(*left_) + " NOT NULL PRIMARY KEY, v VARCHAR(10)");
  const std::string r = Table(*right_, "blank", "k " + TextKey(*right_) + " NOT NULL PRIMARY KEY, v VARCHAR(10)");
  Exec(*left_, "INSERT INTO " + l + " (k, v) VALUES ('a', NULL), ('b', 'x'), ('c', '')");
  Exec(*right_, "INSERT INTO " + r + " (k, v) VALUES ('', 'new'), ('a', ''), ('b', ''), ('c', 'y')");
  Options o = Base(l, r, "k");
  o.EmptyStringAsNull = true;
  o.Apply = true;
  auto res = Run(o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Summary.Unchanged, 1);
  EXPECT_EQ(res->Summary.ToInsert, 1);
  EXPECT_EQ(res->Summary.ToUpdate, 2);
  EXPECT_TRUE(res->EmptyStringAsNull);
  EXPECT_EQ(Rows(*left_, l, {"k", "v"}),
            (std::vector<std::string>{"a|NULL", "b|NULL", "c|y", "|new"}));
  ASSERT_EQ(RecordKinds(), (std::vector<std::string>{"insert ", "update b", "update c"}));
  EXPECT_EQ(records_[0].After.at("k"), Value::Text(""));
  EXPECT_EQ(records_[2].Before.at("v"), Value::Text(""));
  EXPECT_EQ(records_[1].Before.at("v"), Value::Text("x"));
}

// Replace-on-conflict: the insert of key 2 removes the left row 5, which
// holds the same email; the update of key 5 then finds no row and writes
// it as an insert. The removed row is backed up whole before its batch.
TEST_P(KeyedSyncTest, ReplaceOnConflictKeepsTheUpdatedRowAndBacksUpTheRemovedOne) {
  for (int64_t batch : {int64_t{10}, int64_t{1}}) {
    SCOPED_TRACE("write batch size " + std::to_string(batch));
    for (auto& [client, name] : tables_) (void)client->ExecStatement(Bg(), "DROP TABLE " + name);
    tables_.clear();
    const std::string l = Table(*left_, "roc",
                                "id DECIMAL(10,0) NOT NULL PRIMARY KEY, email VARCHAR(20) UNIQUE, "
                                "name VARCHAR(20), note VARCHAR(20)");
    const std::string r = Table(*right_, "roc",
                                "id DECIMAL(10,0) NOT NULL PRIMARY KEY, email VARCHAR(20), name VARCHAR(20)");
    Exec(*left_, "INSERT INTO " + l +
                     " (id, email, name, note) VALUES (1, 'z@x', 'one', 'n1'), "
                     "(5, 'a@x', 'old', 'keep')");
    Exec(*right_, "INSERT INTO " + r +
                      " (id, email, name) VALUES (1, 'z@x', 'one'), (2, 'a@x', 'two'), "
                      "(5, 'c@x', 'five')");
    Options o = Base(l, r, "id");
    o.IgnoreColumns = {"note"};
    o.ReplaceOnConflict = {"EMAIL"};  // matched to the left table's spelling
    o.Apply = true;
    o.WriteBatchSize = batch;
    auto res = Run(o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->ReplaceOnConflict, std::vector<std::string>{"EMAIL"});
    EXPECT_EQ(res->Summary.ToInsert, 1);
    EXPECT_EQ(res->Summary.ToUpdate, 1);
    EXPECT_EQ(res->Summary.AppliedInserts, 2);
    EXPECT_EQ(res->Summary.AppliedUpdates, 0);
    EXPECT_EQ(Rows(*left_, l, {"id", "email", "name", "note"}),
              (std::vector<std::string>{"1|z@x|one|n1", "2|a@x|two|NULL", "5|c@x|five|NULL"}));
    // The rows a batch's inserts remove follow the batch's own records.
    const std::vector<std::string> order =
        batch == 1 ? std::vector<std::string>{"insert 2", "delete 5", "update 5"}
                   : std::vector<std::string>{"insert 2", "update 5", "delete 5"};
    ASSERT_EQ(RecordKinds(), order);
    const BackupRecord& removed = records_[batch == 1 ? 1 : 2];
    EXPECT_EQ(removed.Before.at("note"), Value::Text("keep"));
    EXPECT_EQ(removed.Before.at("email"), Value::Text("a@x"));
    EXPECT_EQ(removed.KeyColumns, std::vector<std::string>{"id"});
  }
}

// A key that occurs twice on one side cannot be synced by key, and the
// schemas must match.
TEST_P(KeyedSyncTest, DuplicateKeysAndMismatchedSchemasStopTheSync) {
  const std::string l = Table(*left_, "dup", "id DECIMAL(10,0) NOT NULL, v VARCHAR(10)");
  const std::string r = Table(*right_, "dup", "id DECIMAL(10,0) NOT NULL, v VARCHAR(10), extra INT");
  Exec(*left_, "INSERT INTO " + l + " (id, v) VALUES (1, 'a'), (1, 'b')");
  Exec(*right_, "INSERT INTO " + r + " (id, v) VALUES (1, 'a')");
  Options o = Base(l, r, "id");
  auto mismatch = Run(o);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "sync requires matching schemas; run compare first to inspect differences");
  o.IgnoreColumns = {"extra"};
  o.BatchSize = 10;
  auto dup = Run(o);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "duplicate key group encountered for \"1\"; keyed sync requires a truly unique key");
}

// Another session changes or removes, between the sync's read and its
// write, a row the sync is about to update or delete: the write would
// overwrite that change (or count a vanished row as updated), so the batch
// fails, names the key and leaves the table as the other session made it.
// A row the other session inserts under a key the sync is about to insert
// fails the batch with the server's conflict, which names the key on both
// servers.
TEST_P(KeyedSyncTest, RowsChangedByAnotherSessionSinceTheReadFailTheBatch) {
  auto other = Open(*GetParam().left);
  ASSERT_TRUE(other);
  auto* other_sql = dynamic_cast<datasource::SQLClient*>(other.get());
  ASSERT_NE(other_sql, nullptr);
  const bool pg = GetParam().left->name == "postgres";
  struct Case {
    const char* name;
    std::string change;  // run by the other session
    bool held;           // left open until the sync's write waits for it
    std::string error;
    std::vector<std::string> want;
  };
  const std::string again = ": row changed since it was read; run the sync again";
  const Case cases[] = {
      {"updated before the update", "UPDATE {t} SET name = 'theirs' WHERE id = 2", false,
       "update of key \"2\"" + again,
       {"1|same|1.50|n1", "2|theirs|2.00|n2", "3|gone|3.00|n3", "5|same5|5.00|n5"}},
      {"deleted before the update", "DELETE FROM {t} WHERE id = 2", false,
       "update of key \"2\"" + again, {"1|same|1.50|n1", "3|gone|3.00|n3", "5|same5|5.00|n5"}},
      {"updated before the delete, in a transaction held open", "UPDATE {t} SET amount = 9 WHERE id = 3",
       true, "delete of key \"3\"" + again,
       {"1|same|1.50|n1", "2|old|2.00|n2", "3|gone|9.00|n3", "5|same5|5.00|n5"}},
      {"deleted before the update, in a transaction held open", "DELETE FROM {t} WHERE id = 2",
       true, "update of key \"2\"" + again, {"1|same|1.50|n1", "3|gone|3.00|n3", "5|same5|5.00|n5"}},
      {"the same key inserted before the insert",
       "INSERT INTO {t} (id, name, amount, note) VALUES (4, 'theirs', 9, 'n4')", false,
       pg ? "ERROR: duplicate key value violates unique constraint \"{t}_pkey\": Key (id)=(4) "
            "already exists (SQLSTATE 23505)"
          : "ERROR 1062 (23000): Duplicate entry '4' for key 'PRIMARY'",
       {"1|same|1.50|n1", "2|old|2.00|n2", "3|gone|3.00|n3", "4|theirs|9.00|n4",
        "5|same5|5.00|n5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Orders t = MakeOrders();
    Options o = OrdersOptions(t);
    o.Apply = true;
    o.DeleteMissing = true;
    std::string change = c.change;
    change.replace(change.find("{t}"), 3, t.left);
    std::string error = c.error;
    if (size_t at = error.find("{t}"); at != std::string::npos) error.replace(at, 3, t.left);
    std::unique_ptr<datasource::Tx> open_tx;
    std::thread committer;
    o.Progress = [&](std::string_view format, std::span<const base::FormatArg> args) {
      texts_.push_back(base::Sprintf(format, args));
      if (!texts_.back().starts_with("flushing ")) return;
      if (!c.held) {
        auto r = other->ExecStatement(Bg(), change);
        ASSERT_TRUE(r) << r.error().Message();
        return;
      }
      // The other session holds its change uncommitted; it commits once
      // the sync's write waits for its lock (or at once, had it not: the
      // write then reads the committed change, with the same outcome).
      auto tx = other_sql->pool().Begin(Bg());
      ASSERT_TRUE(tx) << tx.error().Message();
      open_tx = std::move(*tx);
      ASSERT_TRUE(open_tx->Exec(Bg(), change));
      auto watcher = Open(*GetParam().left);
      committer = std::thread([&, watcher = std::move(watcher)]() mutable {
        auto* w = dynamic_cast<datasource::SQLClient*>(watcher.get());
        const std::string waiting =
            pg ? "SELECT COUNT(*) FROM pg_locks WHERE NOT granted"
               : "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'";
        for (int i = 0; i < 2000; ++i) {
          auto rows = w->pool().Query(Bg(), waiting);
          if (!rows || !*(*rows)->Next()) break;
          const Value& n = (*rows)->Current()[0];
          const bool blocked = n.kind() == Value::Kind::kInt ? n.as_int() > 0 : n.as_text() != "0";
          (void)(*rows)->Close();
          if (blocked) break;
          std::this_thread::yield();
        }
        EXPECT_TRUE(open_tx->Commit(Bg()));
        (void)watcher->Close();
      });
    };
    auto res = Run(o);
    if (committer.joinable()) committer.join();
    open_tx.reset();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "no write batch committed before this failure; nothing was written: flush sync "
              "batch: " +
                  error);
    EXPECT_EQ(LeftOrders(t), c.want);
  }
  (void)other->Close();
}

// A key column under a PAD SPACE collation and without a unique index:
// 'x' and 'x ' are two rows to the plan, which deletes the one the right
// side lacks and must leave the other. Under a case-insensitive collation
// ('A' and 'a') the sync is refused before it reads or writes a row.
// The collations are MariaDB's: the suite runs with a MariaDB left side.
class MariaDBLeftSyncTest : public KeyedSyncTest {};

TEST_P(MariaDBLeftSyncTest, DeletesOnlyTheRowWhoseKeyBytesThePlanRead) {
  struct Case {
    const char* collation;
    std::string keep, remove;
    bool refused;
  };
  const Case cases[] = {{"utf8mb4_general_ci", "A", "a", true}, {"utf8mb4_bin", "x", "x ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collation);
    const std::string l = Table(*left_, "collate",
                                std::string("k VARCHAR(10) COLLATE ") + c.collation +
                                    ", v DECIMAL(10,0)");
    const std::string r = Table(*right_, "collate", "k " + TextKey(*right_) + ", v DECIMAL(10,0)");
    Exec(*left_, "INSERT INTO " + l + " VALUES ('" + c.keep + "', 1), ('" + c.remove + "', 2)");
    Exec(*right_, "INSERT INTO " + r + " VALUES ('" + c.keep + "', 1)");
    Options o = Base(l, r, "k");
    // One page holds both keys: a full page ending on a key that the
    // collation merges with another fails the page guard instead.
    o.BatchSize = 10;
    o.Apply = true;
    o.DeleteMissing = true;
    auto res = Run(o);
    if (c.refused) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find("uses the collation utf8mb4_general_ci"),
                std::string::npos)
          << res.error().Message();
      EXPECT_EQ(Rows(*left_, l, {"k", "v"}),
                (std::vector<std::string>{c.keep + "|1", c.remove + "|2"}));
      EXPECT_TRUE(records_.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Summary.Unchanged, 1);
    EXPECT_EQ(res->Summary.AppliedDeletes, 1);
    EXPECT_EQ(Rows(*left_, l, {"k", "v"}), std::vector<std::string>{c.keep + "|1"});
    EXPECT_EQ(RecordKinds(), std::vector<std::string>{"delete " + c.remove});
    // The same sync again plans nothing.
    auto again = Run(o);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Summary.ToDelete + again->Summary.ToUpdate + again->Summary.ToInsert, 0);
  }
}

// Batches that go to a MariaDB left table grouped by kind and batches that
// keep list order (the same table with a trigger) leave the same table:
// the right one, so that the same sync again plans nothing. The keys
// interleave unchanged, updated, deleted and inserted rows.
TEST_P(MariaDBLeftSyncTest, BatchesGroupedByKindOrInListOrderLeaveTheRightTable) {
  for (bool trigger : {false, true}) {
    SCOPED_TRACE(trigger ? "a trigger on the left" : "no trigger");
    for (auto& [client, name] : tables_) (void)client->ExecStatement(Bg(), "DROP TABLE " + name);
    tables_.clear();
    const std::string columns =
        "id DECIMAL(10,0) NOT NULL PRIMARY KEY, name VARCHAR(20), amount DECIMAL(10,2)";
    const std::string l = Table(*left_, "bykind", columns);
    const std::string r = Table(*right_, "bykind", columns);
    // id % 4: 0 the same, 1 renamed on the right, 2 only on the left, 3
    // only on the right.
    std::string left_rows, right_rows;
    for (int id = 1; id <= 1200; ++id) {
      const std::string row = "(" + std::to_string(id) + ", 'n" + std::to_string(id) + "', " +
                              std::to_string(id % 50) + ".25)";
      if (id % 4 != 3) left_rows += (left_rows.empty() ? "" : ", ") + row;
      if (id % 4 == 1) {
        right_rows += (right_rows.empty() ? "(" : ", (") + std::to_string(id) + ", 'renamed', " +
                      std::to_string(id % 50) + ".25)";
      } else if (id % 4 != 2) {
        right_rows += (right_rows.empty() ? "" : ", ") + row;
      }
    }
    Exec(*left_, "INSERT INTO " + l + " VALUES " + left_rows);
    Exec(*right_, "INSERT INTO " + r + " VALUES " + right_rows);
    if (trigger) {
      Exec(*left_, "CREATE TRIGGER " + l + "_seen BEFORE INSERT ON " + l +
                       " FOR EACH ROW SET @ko_seen = NEW.id");
    }
    Options o = Base(l, r, "id");
    o.BatchSize = 200;
    o.Apply = true;
    o.DeleteMissing = true;
    auto res = Run(o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Summary.AppliedInserts, 300);
    EXPECT_EQ(res->Summary.AppliedUpdates, 300);
    EXPECT_EQ(res->Summary.AppliedDeletes, 300);
    EXPECT_EQ(TextsStartingWith("flushing "),
              (std::vector<std::string>{"flushing 500 pending mutations to left",
                                        "flushing 400 pending mutations to left"}));
    const std::vector<std::string> all{"id", "name", "amount"};
    EXPECT_EQ(Rows(*left_, l, all), Rows(*right_, r, all));
    auto again = Run(o);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Summary.Unchanged, 900);
    EXPECT_EQ(again->Summary.ToInsert + again->Summary.ToUpdate + again->Summary.ToDelete, 0);
  }
}

// A row filter that one side's row meets and the other's does not: the key
// is looked up on the other side without the filter, so that the row is
// updated (or left, when equal) rather than deleted or inserted again. The
// six keys: 1 inside the left's filter only, 2 inside both, 3 only on the
// left, 4 only on the right, 5 outside both (and so left as it is), 6
// inside the right's filter only.
class FilteredSyncTest : public KeyedSyncTest {};

TEST_P(FilteredSyncTest, AKeyOutsideOneSidesFilterIsUpdatedNotDeletedOrInserted) {
  struct Case {
    const char* name;
    std::string type, in, out, where;
  };
  const Case cases[] = {
      {"status", "VARCHAR(10)", "'open'", "'closed'", "f = 'open'"},
      {"time", "DATE", "'2024-05-02'", "'2024-04-01'", "f >= '2024-05-01'"},
  };
  for (const Case& c : cases) {
    for (int64_t write_batch : {500, 1}) {
      SCOPED_TRACE(fmt::format("{} filter, write batch {}", c.name, write_batch));
      for (auto& [client, name] : tables_) (void)client->ExecStatement(Bg(), "DROP TABLE " + name);
      tables_.clear();
      const std::string columns =
          "id DECIMAL(10,0) NOT NULL PRIMARY KEY, f " + c.type + ", name VARCHAR(10)";
      const std::string l = Table(*left_, "filtered", columns);
      const std::string r = Table(*right_, "filtered", columns);
      auto row = [](int id, const std::string& f, const char* name) {
        return fmt::format("({}, {}, '{}')", id, f, name);
      };
      Exec(*left_, "INSERT INTO " + l + " VALUES " + row(1, c.in, "a") + ", " +
                       row(2, c.in, "b") + ", " + row(3, c.in, "c") + ", " + row(5, c.out, "x") +
                       ", " + row(6, c.out, "f"));
      Exec(*right_, "INSERT INTO " + r + " VALUES " + row(1, c.out, "A") + ", " +
                        row(2, c.in, "b") + ", " + row(4, c.in, "d") + ", " + row(5, c.out, "y") +
                        ", " + row(6, c.in, "F"));
      const std::vector<std::string> all{"id", "name"};
      const auto left_before = Rows(*left_, l, all);
      Options o = Base(l, r, "id");
      o.Where = c.where;
      o.DeleteMissing = true;
      o.WriteBatchSize = write_batch;
      auto dry = Run(o);
      ASSERT_TRUE(dry) << dry.error().Message();
      EXPECT_EQ(dry->Counts.Left, 3);
      EXPECT_EQ(dry->Counts.Right, 3);
      EXPECT_EQ(dry->Summary.Unchanged, 1);
      EXPECT_EQ(dry->Summary.ToUpdate, 2);
      EXPECT_EQ(dry->Summary.ToInsert, 1);
      EXPECT_EQ(dry->Summary.ToDelete, 1);
      ASSERT_EQ(dry->Samples.Update.size(), 2u);
      EXPECT_EQ(dry->Samples.Update[0].Key, "1");
      EXPECT_EQ(dry->Samples.Update[1].Key, "6");
      EXPECT_EQ(texts_.back(), "sync plan: 1 unchanged | 1 insert | 2 update | 1 delete");
      EXPECT_EQ(Rows(*left_, l, all), left_before);

      o.Apply = true;
      auto applied = Run(o);
      ASSERT_TRUE(applied) << applied.error().Message();
      EXPECT_EQ(applied->Summary.AppliedUpdates, 2);
      EXPECT_EQ(applied->Summary.AppliedInserts, 1);
      EXPECT_EQ(applied->Summary.AppliedDeletes, 1);
      EXPECT_EQ(RecordKinds(), (std::vector<std::string>{"update 1", "delete 3", "insert 4",
                                                         "update 6"}));
      // Each database shows its dates its own way: the second sync below
      // finds them equal.
      const std::vector<std::string> shown =
          c.type == "DATE" ? all : std::vector<std::string>{"id", "f", "name"};
      std::vector<std::string> want = Rows(*right_, r, shown);
      // Key 5 lies outside both filters and keeps the left's row.
      std::erase_if(want, [](const std::string& line) { return line.starts_with("5|"); });
      std::vector<std::string> got = Rows(*left_, l, shown);
      ASSERT_EQ(std::erase_if(got, [](const std::string& line) {
                  return line.starts_with("5|") && line.ends_with("|x");
                }),
                1u);
      EXPECT_EQ(got, want);

      auto again = Run(o);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->Summary.Unchanged, 3);
      EXPECT_EQ(again->Summary.ToInsert + again->Summary.ToUpdate + again->Summary.ToDelete, 0);
    }
  }
}

// A client that counts its reads by key.
class CountingLookups : public datasource::testing::ClientWrapper {
 public:
  using ClientWrapper::ClientWrapper;
  kelpotter::Result<std::vector<Row>> FetchRowsByKeys(
      const Context& ctx, const std::string& table, const datasource::Strings& columns,
      const datasource::Strings& keys, std::span<const std::vector<Value>> key_tuples,
      const std::vector<bool>& fold_case) override {
    ++calls;
    tuples += static_cast<int64_t>(key_tuples.size());
    return ClientWrapper::FetchRowsByKeys(ctx, table, columns, keys, key_tuples, fold_case);
  }
  int64_t calls = 0;
  int64_t tuples = 0;
};

// The keys outside one side's filter are looked up a write batch at a
// time, on the side that may hold them only; without a filter nothing is
// looked up. Odd keys leave the left's filter on the right, even keys stay.
TEST_P(FilteredSyncTest, LooksUpAWriteBatchOfKeysAtATime) {
  const std::string columns = "id DECIMAL(10,0) NOT NULL PRIMARY KEY, f VARCHAR(10)";
  const std::string l = Table(*left_, "lookups", columns);
  const std::string r = Table(*right_, "lookups", columns);
  std::string left_rows, right_rows;
  for (int id = 1; id <= 600; ++id) {
    left_rows += fmt::format("{}({}, 'open')", id == 1 ? "" : ", ", id);
    right_rows += fmt::format("{}({}, '{}')", id == 1 ? "" : ", ", id, id % 2 ? "closed" : "open");
  }
  Exec(*left_, "INSERT INTO " + l + " VALUES " + left_rows);
  Exec(*right_, "INSERT INTO " + r + " VALUES " + right_rows);
  CountingLookups left(*left_), right(*right_);
  Options o = Base(l, r, "id");
  o.BatchSize = 1000;
  o.WriteBatchSize = 100;
  o.DeleteMissing = true;
  auto unfiltered = Engine().Sync(Bg(), left, right, o);
  ASSERT_TRUE(unfiltered) << unfiltered.error().Message();
  EXPECT_EQ(unfiltered->Summary.ToUpdate, 300);
  EXPECT_EQ(left.calls + right.calls, 0);

  o.Where = "f = 'open'";
  o.Apply = true;
  texts_.clear();
  auto filtered = Engine().Sync(Bg(), left, right, o);
  ASSERT_TRUE(filtered) << filtered.error().Message();
  EXPECT_EQ(filtered->Summary.AppliedUpdates, 300);
  EXPECT_EQ(filtered->Summary.Unchanged, 300);
  EXPECT_EQ(filtered->Summary.ToDelete, 0);
  EXPECT_EQ(TextsStartingWith("flushing ").size(), 3u);
  EXPECT_EQ(right.calls, 3);
  EXPECT_EQ(right.tuples, 300);
  EXPECT_EQ(left.calls, 0);
}

// A filter that each database evaluates by the column's collation: a
// MariaDB column under utf8mb4_general_ci (case-insensitive, PAD SPACE)
// finds "ABC" and "abc " for 'abc', PostgreSQL finds only "abc". The rows
// the other side's filter leaves out are still there, the same, and
// nothing is deleted or inserted. A text key under MariaDB's utf8mb4_bin
// (PAD SPACE too) finds "k " when asked for "k": the look-up pairs by the
// key's bytes, so the row "k" is paired with "k" alone.
TEST_P(FilteredSyncTest, CollationsThatMatchMoreThanTheBytesChangeNothing) {
  auto text = [](Client& client) -> std::string {
    return client.Driver() == "mysql" ? "VARCHAR(10) COLLATE utf8mb4_general_ci" : "VARCHAR(10)";
  };
  const std::string l =
      Table(*left_, "collated", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v " + text(*left_));
  const std::string r =
      Table(*right_, "collated", "id DECIMAL(10,0) NOT NULL PRIMARY KEY, v " + text(*right_));
  const std::string rows = " VALUES (1, 'abc'), (2, 'ABC'), (3, 'abc '), (4, 'b')";
  Exec(*left_, "INSERT INTO " + l + rows);
  Exec(*right_, "INSERT INTO " + r + rows);
  const std::vector<std::string> all{"id", "v"};
  const auto before = Rows(*left_, l, all);
  for (const char* where : {"v = 'abc'", "v LIKE 'a%'", "v IN ('abc', 'x')"}) {
    SCOPED_TRACE(where);
    Options o = Base(l, r, "id");
    o.Where = where;
    o.Apply = true;
    o.DeleteMissing = true;
    auto res = Run(o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Summary.ToInsert + res->Summary.ToUpdate + res->Summary.ToDelete, 0);
    EXPECT_EQ(res->Summary.Unchanged, std::max(res->Counts.Left, res->Counts.Right));
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(Rows(*left_, l, all), before);
  }

  const std::string lk = Table(*left_, "padkey", "k " + TextKey(*left_) + " NOT NULL, v INT");
  const std::string rk = Table(*right_, "padkey", "k " + TextKey(*right_) + " NOT NULL, v INT");
  Exec(*left_, "INSERT INTO " + lk + " VALUES ('k', 1), ('k ', 2)");
  Exec(*right_, "INSERT INTO " + rk + " VALUES ('k', 0), ('k ', 2)");
  Options o = Base(lk, rk, "k");
  o.Where = "v = 1";
  o.Apply = true;
  o.DeleteMissing = true;
  auto res = Run(o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Summary.ToUpdate, 1);
  EXPECT_EQ(res->Summary.ToInsert + res->Summary.ToDelete, 0);
  EXPECT_EQ(RecordKinds(), std::vector<std::string>{"update k"});
  EXPECT_EQ(Rows(*left_, lk, {"k", "v"}), (std::vector<std::string>{"k |2", "k|0"}));
}

const Pair kPairs[] = {{&kLivePostgres, &kLivePostgres}, {&kLiveMySQL, &kLiveMySQL},
                       {&kLivePostgres, &kLiveMySQL}, {&kLiveMySQL, &kLivePostgres}};
INSTANTIATE_TEST_SUITE_P(Live, KeyedSyncTest, ::testing::ValuesIn(kPairs), PairName);
INSTANTIATE_TEST_SUITE_P(Live, FilteredSyncTest, ::testing::ValuesIn(kPairs), PairName);
const Pair kMariaDBLeftPairs[] = {{&kLiveMySQL, &kLiveMySQL}, {&kLiveMySQL, &kLivePostgres}};
INSTANTIATE_TEST_SUITE_P(Live, MariaDBLeftSyncTest, ::testing::ValuesIn(kMariaDBLeftPairs),
                         PairName);

// Without a key, rows are matched by their whole contents and only
// inserted.
class NoKeySyncTest : public SyncTest {};

TEST_P(NoKeySyncTest, InsertsRightRowsWithoutALeftTwin) {
  const std::string l = Table(*left_, "nokey", "a DECIMAL(10,0), b VARCHAR(10)");
  const std::string r = Table(*right_, "nokey", "a DECIMAL(10,0), b VARCHAR(10)");
  Exec(*left_, "INSERT INTO " + l + " (a, b) VALUES (1, 'a'), (1, 'a'), (2, 'b'), (9, 'z')");
  Exec(*right_, "INSERT INTO " + r +
                    " (a, b) VALUES (1, 'a'), (3, 'c'), (1, 'a'), (2, 'b'), (1, 'a')");
  Options o = Base(l, r, "");
  o.InsertOnly = true;
  o.DeleteMissing = true;  // not read on this path
  auto dry = Run(o);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->Summary.Unchanged, 3);
  EXPECT_EQ(dry->Summary.ToInsert, 2);
  EXPECT_EQ(dry->Summary.ToDelete, 0);
  ASSERT_EQ(dry->Samples.Insert.size(), 2u);
  EXPECT_EQ(dry->Samples.Insert[0].Key, "");
  const auto json = ToJson(*dry);
  EXPECT_FALSE(json.contains("table"));
  EXPECT_EQ(json["key"], "");
  EXPECT_EQ(json["delete_missing"], false);
  EXPECT_EQ(texts_[1], "running insert-only sync without keys; matching rows by full row contents");
  EXPECT_EQ(texts_.back(), "insert-only sync complete: unchanged=3 to_insert=2");
  EXPECT_TRUE(records_.empty());

  o.Apply = true;
  o.WriteBatchSize = 1;
  auto applied = Run(o);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Summary.AppliedInserts, 2);
  EXPECT_EQ(Rows(*left_, l, {"a", "b"}),
            (std::vector<std::string>{"1|a", "1|a", "1|a", "2|b", "3|c", "9|z"}));
  EXPECT_EQ(TextsStartingWith("flushing "),
            (std::vector<std::string>{"flushing 1 pending inserts to left",
                                      "flushing 1 pending inserts to left"}));
  EXPECT_EQ(TextsStartingWith("scanning right rows for inserts: ").size() >= 3, true);
  EXPECT_EQ(texts_.back(), "applied: inserts=2");
  ASSERT_EQ(records_.size(), 2u);
  for (const auto& rec : records_) {
    EXPECT_EQ(rec.Kind, "insert");
    EXPECT_TRUE(rec.Key.empty());
    EXPECT_TRUE(rec.KeyColumns.empty());
    EXPECT_EQ(rec.After.size(), 2u);
  }

  // Every shared column ignored: nothing to read.
  o.IgnoreColumns = {"a", "b"};
  auto none = Run(o);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("scan left rows: ")) << none.error().Message();
}

// With a row filter, a right row whose identical twin lies on the left
// outside the filter (here by a column the sync ignores) is not inserted
// again; a second copy on the right still is, once.
TEST_P(NoKeySyncTest, ATwinOutsideTheLeftsFilterIsNoInsert) {
  const std::string columns = "a DECIMAL(10,0), b VARCHAR(10), seen DECIMAL(10,0)";
  const std::string l = Table(*left_, "nokeyf", columns);
  const std::string r = Table(*right_, "nokeyf", columns);
  Exec(*left_, "INSERT INTO " + l + " VALUES (1, 'a', 0), (2, 'b', 1), (9, 'z', 0)");
  Exec(*right_, "INSERT INTO " + r + " VALUES (1, 'a', 1), (2, 'b', 1), (1, 'a', 1), (3, 'c', 1)");
  Options o = Base(l, r, "");
  o.InsertOnly = true;
  o.IgnoreColumns = {"seen"};
  o.Where = "seen = 1";
  o.Apply = true;
  for (int64_t write_batch : {500, 1}) {
    SCOPED_TRACE(write_batch);
    o.WriteBatchSize = write_batch;
    // The rows inserted before, which carry no "seen" (the sync ignores it).
    Exec(*left_, "DELETE FROM " + l + " WHERE seen IS NULL");
    auto res = Run(o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Summary.Unchanged, 2);
    EXPECT_EQ(res->Summary.ToInsert, 2);
    EXPECT_EQ(res->Summary.AppliedInserts, 2);
    EXPECT_EQ(Rows(*left_, l, {"a", "b"}),
              (std::vector<std::string>{"1|a", "1|a", "2|b", "3|c", "9|z"}));
    auto again = Run(o);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Summary.Unchanged, 4);
    EXPECT_EQ(again->Summary.ToInsert, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Live, NoKeySyncTest, ::testing::ValuesIn(kPairs), PairName);

}  // namespace
}  // namespace kelpotter::syncer
