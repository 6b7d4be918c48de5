// A backup written by the backup writers from rows read off a live table,
// the table changed the way the sync or dedupe did, and the restore must
// give back exactly the rows the table held before: in both file formats,
// in one transaction and statement by statement, and a failure inside the
// transaction must leave the table as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/testing/resummed.h"
#include "base/context.h"
#include "base/printf.h"
#include "backup/sql.h"
#include "datasource/access/access.h"
#include "datasource/mysql/mysql.h"
#include "diff/db_test_support.h"
#include "restore/restore.h"

namespace kelpotter::restore {
namespace {

using datasource::Client;
using datasource::Mutation;
using datasource::MutationKind;
using datasource::Row;
using diff::testing::Bg;
using diff::testing::Db;
using diff::testing::Exec;
using diff::testing::Table;

const std::vector<std::string> kColumns = {"id", "name", "amount", "at", "d", "note"};

class RestoreDbTest : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    client_ = diff::testing::OpenDb(GetParam());
    ASSERT_NE(client_, nullptr);
    dir_ = std::filesystem::temp_directory_path() /
           ("ko-restore-db-" + std::to_string(::getpid()) + DbName());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string DbName() const { return diff::testing::DbName(GetParam()); }
  std::string TableName(const std::string& suffix) const {
    return "ko_rst_" + DbName() + "_" + suffix;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Every row as one text of its values, sorted.
  std::vector<std::string> Snapshot(const std::string& table,
                                    const std::vector<std::string>& columns) {
    std::vector<std::string> rows;
    auto streamed = client_->StreamRows(Bg(), table, columns, "", [&](Row& row) -> kelpotter::Result<void> {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        line += datasource::FormatQueryValue(row.RawAt(i)) + "|";
      }
      rows.push_back(line);
      return {};
    });
    EXPECT_TRUE(streamed) << streamed.error().Message();
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  Row FetchOne(const std::string& table, int id) {
    auto rows = client_->FetchRows(Bg(), table, kColumns, {"id"}, "id = " + std::to_string(id),
                                   {}, 10);
    EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "no row" : rows.error().Message());
    return rows && !rows->empty() ? (*rows)[0] : Row();
  }

  void WriteBoth(const std::string& name, const std::vector<backup::Record>& records) {
    backup::JSONLWriter jsonl(Path(name + ".jsonl"), client_->Rules().Which());
    auto sql = backup::NewSQLWriter(Path(name + ".sql"), client_->Rules().Which());
    for (const auto& r : records) {
      auto a = jsonl.Write(r);
      ASSERT_TRUE(a) << a.error().Message();
      auto b = sql->Write(r);
      ASSERT_TRUE(b) << b.error().Message();
    }
    // As a run that committed its one batch leaves them.
    ASSERT_TRUE(jsonl.MarkCommitting(1));
    ASSERT_TRUE(sql->MarkCommitting(1));
    ASSERT_TRUE(jsonl.MarkCommitted(1));
    ASSERT_TRUE(sql->MarkCommitted(1));
    ASSERT_TRUE(jsonl.Close());
    ASSERT_TRUE(sql->Close());
  }

  kelpotter::Result<restore::Result> Restore(const std::string& file, bool apply, bool tx,
                                  bool verify = false) {
    Options o;
    o.InputFile = file;
    o.SampleLimit = 10;
    o.Apply = apply;
    o.Transaction = tx;
    o.VerifyOnly = verify;
    return Engine().Run(Bg(), *client_, o);
  }

  std::unique_ptr<Client> client_;
  std::filesystem::path dir_;
};

constexpr char kTableColumns[] =
    "id {int} PRIMARY KEY, name {text}, amount {dec2}, at {ts}, d {date}, note {text} NULL";

// The changes of one sync: row 1 deleted, row 2 updated, row 4 inserted.
void ChangeLikeSync(Client& c, const std::string& t) {
  Exec(c, "DELETE FROM " + t + " WHERE id = 1");
  Exec(c, "UPDATE " + t + " SET name = 'B\nnew', amount = 9.99, note = NULL WHERE id = 2");
  Exec(c, "INSERT INTO " + t +
              " VALUES (4, 'd', 4.00, '2024-04-04 04:04:04.5', '2024-04-04', 'fresh')");
}

TEST_P(RestoreDbTest, SyncBackupRestoresTheRowsExactly) {
  Table table(*client_, GetParam(), TableName("sync"), kTableColumns,
              {"1, 'it''s', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b\\\\c', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'",
               "3, 'c', 3.25, '2024-03-04 05:06:07', '2024-03-04', 'y'"});
  const std::string& t = table.name();
  const auto original = Snapshot(t, kColumns);

  Row row1 = FetchOne(t, 1), row2 = FetchOne(t, 2);
  ChangeLikeSync(*client_, t);
  const auto changed = Snapshot(t, kColumns);
  ASSERT_NE(changed, original);
  Row row2_new = FetchOne(t, 2), row4 = FetchOne(t, 4);

  std::vector<std::string> keys = {"id"};
  Mutation del{MutationKind::kDelete, row1, Row(), {}};
  Mutation upd{MutationKind::kUpdate, row2, row2_new, {}};
  Mutation ins{MutationKind::kInsert, Row(), row4, {}};
  WriteBoth("sync", {backup::SyncRecord(t, keys, del), backup::SyncRecord(t, keys, upd),
                     backup::SyncRecord(t, keys, ins)});

  for (const char* ext : {".jsonl", ".sql"}) {
    for (bool tx : {false, true}) {
      SCOPED_TRACE(std::string(ext) + (tx ? " in a transaction" : " statement by statement"));
      // Neither a plan nor a verification touches the table.
      auto plan = Restore(Path(std::string("sync") + ext), false, false);
      ASSERT_TRUE(plan) << plan.error().Message();
      EXPECT_EQ(plan->Summary.PlannedStatements, 3);
      EXPECT_EQ(plan->Summary.AppliedStatements, 0);
      if (std::string(ext) == ".jsonl") {
        auto verified = Restore(Path("sync.jsonl"), false, false, true);
        ASSERT_TRUE(verified) << verified.error().Message();
        EXPECT_TRUE(verified->Verified);
      }
      EXPECT_EQ(Snapshot(t, kColumns), changed);

      auto r = Restore(Path(std::string("sync") + ext), true, tx);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Summary.AppliedStatements, 3);
      EXPECT_EQ(r->Summary.AppliedInserts, 1);
      EXPECT_EQ(r->Summary.AppliedUpdates, 1);
      EXPECT_EQ(r->Summary.AppliedDeletes, 1);
      EXPECT_EQ(Snapshot(t, kColumns), original);

      ChangeLikeSync(*client_, t);
      ASSERT_EQ(Snapshot(t, kColumns), changed);
    }
  }
}

TEST_P(RestoreDbTest, FailingRecordRollsTheTransactionBackWhole) {
  Table table(*client_, GetParam(), TableName("fail"), kTableColumns,
              {"1, 'a', 1.00, '2024-01-01 00:00:00', '2024-01-01', NULL",
               "2, 'b', 2.00, '2024-01-01 00:00:00', '2024-01-01', NULL"});
  const std::string& t = table.name();
  Row row1 = FetchOne(t, 1), row2 = FetchOne(t, 2);
  Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
  const auto changed = Snapshot(t, kColumns);
  // Both records put back row 1, which is absent when they are checked:
  // the second insert fails on the key the first one wrote.
  Row twin = row2;
  twin.KeyRaw = row1.KeyRaw;
  twin.Key = row1.Key;
  twin.SetCell(0, row1.RawAt(0), row1.DisplayAt(0), row1.CanonicalAt(0));
  std::vector<std::string> keys = {"id"};
  WriteBoth("fail", {backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row1, Row(), {}}),
                     backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, twin, Row(), {}})});

  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    auto in_tx = Restore(Path(std::string("fail") + ext), true, true);
    ASSERT_FALSE(in_tx);
    EXPECT_EQ(Snapshot(t, kColumns), changed);

    // Statement by statement the first insert stays.
    auto alone = Restore(Path(std::string("fail") + ext), true, false);
    ASSERT_FALSE(alone);
    EXPECT_EQ(Snapshot(t, kColumns).size(), 2u);
    Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
  }
  auto in_tx = Restore(Path("fail.jsonl"), true, true);
  ASSERT_FALSE(in_tx);
  EXPECT_TRUE(in_tx.error().Message().starts_with("restore insert into " + t + ": "))
      << in_tx.error().Message();
}

// Many records go to the server together, lookups and writes alike; a
// write that fails among them leaves exactly what writing them one by one
// leaves: every record before it applied (and counted) without a
// transaction, nothing with one, and its own error. Run again once the
// obstacle is gone, the restore skips what is back and finishes.
TEST_P(RestoreDbTest, AWriteFailingAmongManyLeavesWhatOneByOneWould) {
  constexpr int kRows = 1200, kFailing = 700;
  std::vector<std::string> values;
  for (int i = 1; i <= kRows; ++i) {
    values.push_back(std::to_string(i) + ", 'n" + std::to_string(i) + "'" +
                     (i % 3 == 0 ? ", NULL" : ", " + std::to_string(i % 7)));
  }
  Table table(*client_, GetParam(), TableName("many"),
              "id {int} PRIMARY KEY, name {text}, qty {int} NULL", values);
  const std::string& t = table.name();
  const std::vector<std::string> columns = {"id", "name", "qty"};
  const auto original = Snapshot(t, columns);
  Exec(*client_, "CREATE UNIQUE INDEX " + t + "_name ON " + t + " (name)");
  auto rows = client_->FetchRows(Bg(), t, columns, {"id"}, "", {}, kRows + 1);
  ASSERT_TRUE(rows && rows->size() == kRows);
  std::vector<backup::Record> records;
  for (const auto& row : *rows) {
    records.push_back(backup::SyncRecord(t, {"id"}, Mutation{MutationKind::kDelete, row, Row(), {}}));
  }
  WriteBoth("many", records);
  Exec(*client_, "DELETE FROM " + t);

  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    const std::string file = Path(std::string("many") + ext);
    const std::string cause = std::string(ext) == ".sql" ? "execute restore statement: "
                                                         : "restore insert into " + t + ": ";
    // Another row holds the name that record kFailing puts back.
    Exec(*client_, "INSERT INTO " + t + " VALUES (99999, 'n" + std::to_string(kFailing) + "', 1)");
    const auto blocked = Snapshot(t, columns);

    auto in_tx = Restore(file, true, true);
    ASSERT_FALSE(in_tx);
    EXPECT_TRUE(in_tx.error().Message().starts_with(cause)) << in_tx.error().Message();
    EXPECT_EQ(Snapshot(t, columns), blocked);

    auto alone = Restore(file, true, false);
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().Message().starts_with(
        fmt::format("{} restore statements applied before this failure stay applied: {}",
                    kFailing - 1, cause)))
        << alone.error().Message();
    EXPECT_EQ(Snapshot(t, columns).size(), static_cast<size_t>(kFailing));

    Exec(*client_, "DELETE FROM " + t + " WHERE id = 99999");
    auto again = Restore(file, true, false);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Summary.AlreadyRestored, kFailing - 1);
    EXPECT_EQ(again->Summary.AppliedStatements, kRows - kFailing + 1);
    EXPECT_EQ(Snapshot(t, columns), original);

    auto done = Restore(file, true, true);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Summary.AlreadyRestored, kRows);
    EXPECT_EQ(done->Summary.AppliedStatements, 0);
    Exec(*client_, "DELETE FROM " + t);
  }
}

// A batch whose records are marked as about to commit and that has no
// commit mark is judged by the table: all of its after-images there, it is
// undone with the rest; none, it is left alone; a mix is refused before
// anything runs. Both formats, plan and apply.
TEST_P(RestoreDbTest, ABatchAboutToCommitIsJudgedByTheTable) {
  Table table(*client_, GetParam(), TableName("window"), kTableColumns,
              {"1, 'a', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'",
               "3, 'c', 3.25, '2024-03-04 05:06:07', '2024-03-04', 'y'"});
  const std::string& t = table.name();
  const auto original = Snapshot(t, kColumns);
  Row row1 = FetchOne(t, 1), row2 = FetchOne(t, 2), row3 = FetchOne(t, 3);
  const std::string update3 = "UPDATE " + t + " SET name = 'C', note = NULL WHERE id = 3";
  const std::string insert5 =
      "INSERT INTO " + t + " VALUES (5, 'e', 5.00, '2024-05-05 05:05:05', '2024-05-05', 'n')";
  Exec(*client_, update3);
  Exec(*client_, insert5);
  Row row3_new = FetchOne(t, 3), row5 = FetchOne(t, 5);
  Exec(*client_, "DELETE FROM " + t + " WHERE id = 5");
  const std::vector<std::string> keys = {"id"};
  {
    backup::JSONLWriter jsonl(Path("window.jsonl"), client_->Rules().Which());
    auto sql = backup::NewSQLWriter(Path("window.sql"), client_->Rules().Which());
    for (backup::Writer* w : {static_cast<backup::Writer*>(&jsonl), static_cast<backup::Writer*>(sql.get())}) {
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row1, Row(), {}})));
      ASSERT_TRUE(w->MarkCommitting(1));
      ASSERT_TRUE(w->MarkCommitted(1));
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row2, Row(), {}})));
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kUpdate, row3, row3_new, {}})));
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kInsert, Row(), row5, {}})));
      ASSERT_TRUE(w->MarkCommitting(2));
      ASSERT_TRUE(w->Close());
    }
  }
  struct Case {
    const char* name;
    std::vector<std::string> second_batch;  // what of it reached the table
    int64_t applied;                         // -1: refused
  } cases[] = {
      {"committed", {"DELETE FROM " + t + " WHERE id = 2", update3, insert5}, 4},
      {"rolled back", {}, 1},
      {"in part", {"DELETE FROM " + t + " WHERE id = 2", insert5}, -1},
  };
  for (const char* ext : {".jsonl", ".sql"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(ext) + ", " + c.name);
      Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
      for (const auto& statement : c.second_batch) Exec(*client_, statement);
      const auto changed = Snapshot(t, kColumns);
      for (bool apply : {false, true}) {
        auto r = Restore(Path(std::string("window") + ext), apply, false);
        if (c.applied < 0) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().Message(),
                    "batch 2 of the backup is in the table only in part: 2 of its 3 record(s) "
                    "are, 1 are not; restore cannot tell what to undo, nothing was run");
          EXPECT_EQ(Snapshot(t, kColumns), changed);
          continue;
        }
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->Summary.PlannedStatements, c.applied);
        EXPECT_EQ(r->Summary.AppliedStatements, apply ? c.applied : 0);
      }
      if (c.applied >= 0) {
        EXPECT_EQ(Snapshot(t, kColumns), original);
        continue;
      }
      // Put the table back by hand for the next case.
      Exec(*client_, "DELETE FROM " + t + " WHERE id = 5");
      ASSERT_TRUE(client_->InsertRow(Bg(), t, kColumns, row1));
      ASSERT_TRUE(client_->InsertRow(Bg(), t, kColumns, row2));
      ASSERT_EQ(Snapshot(t, kColumns), original);
    }
  }
}

// Byte strings go back byte for byte in both formats, on both servers:
// every byte, a NUL, a backslash and bytes that are no UTF-8 included.
TEST_P(RestoreDbTest, ByteStringsRestoreByteForByte) {
  const bool pg = GetParam() == Db::kPostgres;
  Table table(*client_, GetParam(), TableName("bin"),
              std::string("id {int} PRIMARY KEY, b ") + (pg ? "BYTEA" : "VARBINARY(20)") + " NULL",
              {pg ? "1, '\\x00ff5c78275c'" : "1, X'00ffe75c78275c'", "2, NULL"});
  const std::string& t = table.name();
  const std::vector<std::string> columns = {"id", "b"};
  auto fetch = [&](int id) {
    auto rows = client_->FetchRows(Bg(), t, columns, {"id"}, "id = " + std::to_string(id), {}, 10);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? (*rows)[0] : Row();
  };
  const auto original = Snapshot(t, columns);
  Row row1 = fetch(1), row2 = fetch(2);
  ASSERT_EQ(row1.RawAt(1).kind(), datasource::Value::Kind::kBytes);
  Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
  Exec(*client_, "UPDATE " + t + " SET b = " + (pg ? "'\\x01'" : "X'01'") + " WHERE id = 2");
  Row row2_new = fetch(2);
  const std::vector<std::string> keys = {"id"};
  WriteBoth("bin", {backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row1, Row(), {}}),
                    backup::SyncRecord(t, keys, Mutation{MutationKind::kUpdate, row2, row2_new, {}})});
  const auto changed = Snapshot(t, columns);
  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    auto r = Restore(Path(std::string("bin") + ext), true, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Snapshot(t, columns), original);
    Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
    Exec(*client_, "UPDATE " + t + " SET b = " + (pg ? "'\\x01'" : "X'01'") + " WHERE id = 2");
    ASSERT_EQ(Snapshot(t, columns), changed);
  }
}

// Rows without a key: the undo of an insert removes one of the identical
// rows, and the undo of a dedupe puts the removed twin back.
TEST_P(RestoreDbTest, IdenticalRowsWithoutKeyCountOneByOne) {
  Table table(*client_, GetParam(), TableName("twins"), "a {int} NULL, b {text}",
              {"1, 'x'", "1, 'x'", "NULL, 'y'"});
  const std::string& t = table.name();
  const std::vector<std::string> columns = {"a", "b"};
  const auto original = Snapshot(t, columns);

  std::vector<Row> rows;
  ASSERT_TRUE(client_->StreamRows(Bg(), t, columns, "", [&](Row& r) -> kelpotter::Result<void> {
    rows.push_back(r);
    return {};
  }));
  ASSERT_EQ(rows.size(), 3u);
  const Row* x = nullptr;
  const Row* y = nullptr;
  for (const auto& r : rows) (r.RawAt(0).is_null() ? y : x) = &r;

  // An insert-only sync without a key added a third (1, 'x') and a second
  // (NULL, 'y').
  Exec(*client_, "INSERT INTO " + t + " VALUES (1, 'x'), (NULL, 'y')");
  WriteBoth("keyless", {backup::SyncRecord(t, {}, Mutation{MutationKind::kInsert, Row(), *x, {}}),
                        backup::SyncRecord(t, {}, Mutation{MutationKind::kInsert, Row(), *y, {}})});
  const auto inserted = Snapshot(t, columns);
  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    auto r = Restore(Path(std::string("keyless") + ext), true, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Summary.AppliedDeletes, 2);
    EXPECT_EQ(Snapshot(t, columns), original);
    Exec(*client_, "INSERT INTO " + t + " VALUES (1, 'x'), (NULL, 'y')");
  }

  // A dedupe removed one of the two (1, 'x').
  Exec(*client_, "DELETE FROM " + t);
  Exec(*client_, "INSERT INTO " + t + " VALUES (1, 'x'), (NULL, 'y')");
  WriteBoth("dedupe", {backup::DedupeRecord(t, *x)});
  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    auto r = Restore(Path(std::string("dedupe") + ext), true, false);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Summary.AppliedInserts, 1);
    EXPECT_EQ(Snapshot(t, columns), original);
    Exec(*client_, "DELETE FROM " + t);
    Exec(*client_, "INSERT INTO " + t + " VALUES (1, 'x'), (NULL, 'y')");
  }

  // The row the dedupe kept was deleted since: the record is counted as
  // read, and the refusal names the key the record holds.
  Row keyed = *x;
  keyed.Key = "1";
  WriteBoth("dedupe_kept_gone", {backup::DedupeRecord(t, keyed)});
  Exec(*client_, "DELETE FROM " + t + " WHERE a = 1");
  const auto gone = Snapshot(t, columns);
  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    auto plan = Restore(Path(std::string("dedupe_kept_gone") + ext), false, false);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->Summary.Records, 1);
    EXPECT_EQ(plan->Summary.ChangedRows, 1);
    ASSERT_EQ(plan->Changed.size(), 1u);
    EXPECT_EQ(plan->Changed[0].Key, "1");
    auto r = Restore(Path(std::string("dedupe_kept_gone") + ext), true, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(fmt::format("table {} key \"1\": the table holds 0 row(s)",
                                                   t)),
              std::string::npos)
        << r.error().Message();
    EXPECT_EQ(Snapshot(t, columns), gone);
  }
}

// A key or value text that the database would coerce into another value
// (MariaDB reads "2abc", " 2 ", "2.0000000001" and "2 OR 1=1" as the key
// 2, PostgreSQL " 2 ") is refused, naming the line, before anything runs:
// in JSON Lines records (as a file written before checksums holds them)
// and in the literals of undo statements. The forms this program writes
// restore.
TEST_P(RestoreDbTest, TextsThatTheDatabaseWouldCoerceAreRefusedBeforeAnything) {
  Table table(*client_, GetParam(), TableName("coerce"), kTableColumns,
              {"1, 'a', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'",
               "3, 'c', 3.25, '2024-03-04 05:06:07', '2024-03-04', 'y'"});
  const std::string& t = table.name();
  const auto original = Snapshot(t, kColumns);
  const bool pg = GetParam() == Db::kPostgres;
  const std::string q = pg ? "\"" : "`";
  const std::string head = R"({"mode":"sync","table":")" + t + R"(","kind":"insert","key_columns":["id"],"after":)";
  struct Case {
    std::string file;  // name: its extension picks the format
    std::string line;
  } cases[] = {
      {"a.jsonl", head + R"({"id":"2abc"}})"},
      {"b.jsonl", head + R"({"id":" 2 "}})"},
      {"c.jsonl", head + R"({"id":2.0000000001}})"},
      {"d.jsonl", head + R"({"id":"2 OR 1=1"}})"},
      {"e.jsonl", head + R"({"id":2,"amount":"2.00x"}})"},
      {"f.jsonl", head + R"({"id":2,"at":"2024-02-03 00:00:00 "}})"},
      {"g.jsonl", head + R"({"id":2,"d":"2024-02-03x"}})"},
      {"h.sql", "DELETE FROM " + q + t + q + " WHERE " + q + "id" + q + " = '2abc';"},
      {"i.sql", "DELETE FROM " + q + t + q + " WHERE " + q + "id" + q + " = 2.0000000001;"},
      {"j.sql", "UPDATE " + q + t + q + " SET " + q + "amount" + q + " = '1 ' WHERE " + q + "id" +
                    q + " = 2;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(Path(c.file)) << c.line << "\n";
    for (bool tx : {false, true}) {
      auto r = Restore(Path(c.file), true, tx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("restore line 1: column ")) << r.error().Message();
      EXPECT_NE(r.error().Message().find("nothing was run"), std::string::npos);
      EXPECT_EQ(Snapshot(t, kColumns), original);
    }
    if (c.file.ends_with(".jsonl")) {
      EXPECT_FALSE(Restore(Path(c.file), false, false, true));
    }
  }
  // The forms a backup holds pass: the key's digits as a number or a text,
  // a decimal at its scale, a moment in RFC 3339.
  std::ofstream(Path("ok.jsonl"))
      << head << R"({"id":2,"amount":"2.00","at":"2024-02-03T00:00:00Z","d":"2024-02-03","name":"b","note":"x"}})"
      << "\n" << head << R"({"id":"3"}})" << "\n";
  auto ok = Restore(Path("ok.jsonl"), true, true);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Snapshot(t, kColumns).size(), 1u);
}

TEST_P(RestoreDbTest, VerifyOnlyFailsForAMissingTableOrColumn) {
  Table table(*client_, GetParam(), TableName("verify"), "id {int} PRIMARY KEY, v {text}");
  const std::string& t = table.name();
  const std::string missing = TableName("verify_missing");
  std::ofstream(Path("v1.jsonl")) << R"({"mode":"dedupe","table":")" << missing
                                  << R"(","kind":"delete","before":{"id":1}})" << "\n";
  auto no_table = Restore(Path("v1.jsonl"), false, false, true);
  ASSERT_FALSE(no_table);
  EXPECT_TRUE(no_table.error().Message().starts_with("verify restore record for table " +
                                                     missing + ": "))
      << no_table.error().Message();

  std::ofstream(Path("v2.jsonl")) << R"({"mode":"sync","table":")" << t
                                  << R"(","kind":"update","key_columns":["id"],"before":{"id":1,"V":"a","w":2}})"
                                  << "\n";
  auto no_column = Restore(Path("v2.jsonl"), false, false, true);
  ASSERT_FALSE(no_column);
  EXPECT_EQ(no_column.error().Message(),
            "verify restore record for table " + t + ": column \"w\" does not exist");
}

// Each statement a restore runs is exactly one, whether the client runs it
// alone or in the restore's transaction: the server refuses a second one
// hidden behind a ";", and nothing of the text runs.
TEST_P(RestoreDbTest, AStatementCarriesNoSecondOne) {
  Table table(*client_, GetParam(), TableName("one"), "id {int} PRIMARY KEY, v {text}",
              {"1, 'a'"});
  const std::string& t = table.name();
  const std::string two = "INSERT INTO " + t + " VALUES (2, 'b'); DELETE FROM " + t;
  EXPECT_FALSE(client_->ExecStatement(Bg(), two));
  auto in_tx = client_->RunInTransaction(Bg(), [&](datasource::RestoreExecutor& tx) {
    return tx.ExecStatement(Bg(), two);
  });
  EXPECT_FALSE(in_tx);
  EXPECT_EQ(Snapshot(t, {"id", "v"}), (std::vector<std::string>{"1|a|"}));
}

// A MariaDB script restored statement by statement runs every statement on
// the connection its first line set the session up on, even where the pool
// replaces each connection after one use (a run's pool does so after five
// minutes): each insert sees the one session and the script's time zone.
TEST(RestoreSessionDbTest, ScriptStatementsRunInTheSessionItsFirstLineSetUp) {
  const std::string dsn = datasource::testing::LiveDSN(datasource::testing::kLiveMySQL);
  ASSERT_FALSE(dsn.empty());
  datasource::PoolLimits limits;
  limits.max_lifetime = std::chrono::seconds(0);
  auto client =
      datasource::mysql::NewClient(datasource::Pool::Open(datasource::mysql::NewDriver(), dsn, limits));
  Table table(*client, Db::kMySQL, "ko_rst_mysql_session",
              "id {int} PRIMARY KEY, session BIGINT, tz VARCHAR(40)");
  const std::string& t = table.name();
  const std::string file = std::filesystem::temp_directory_path() /
                           ("ko-restore-session-" + std::to_string(::getpid()) + ".sql");
  {
    std::ofstream out(file);
    for (std::string_view s : datasource::Dialect::MySQL().SessionStatements()) out << s << "\n";
    for (int id = 1; id <= 3; ++id) {
      out << "INSERT INTO " << t << " (id, session, tz) VALUES (" << id
          << ", CONNECTION_ID(), @@SESSION.time_zone);\n";
    }
  }
  Options o;
  o.InputFile = file;
  o.Apply = true;
  auto restored = Engine().Run(Bg(), *client, o);
  std::filesystem::remove(file);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Summary.AppliedStatements, 3);
  std::set<std::string> sessions;
  std::vector<std::string> zones;
  auto streamed =
      client->StreamRows(Bg(), t, {"session", "tz"}, "", [&](Row& row) -> kelpotter::Result<void> {
        sessions.insert(datasource::FormatQueryValue(row.RawAt(0)));
        zones.push_back(datasource::FormatQueryValue(row.RawAt(1)));
        return {};
      });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(zones, (std::vector<std::string>{"+00:00", "+00:00", "+00:00"}));
  (void)client->Close();
}

using backup::testing::Resummed;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A check edited to run SQL of its own (a sequence's next value), with its
// sum computed again, and an undo statement edited the same way: refused,
// naming the line, before anything runs, by the dry run, --verify-only and
// --apply alike. The batch is one caught between its COMMIT and its mark,
// whose check a restore once ran to look for it.
TEST_P(RestoreDbTest, AnEditedCheckOrStatementRunsNothing) {
  const bool pg = GetParam() == Db::kPostgres;
  Table table(*client_, GetParam(), TableName("edited"), kTableColumns,
              {"1, 'a', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'"});
  const std::string& t = table.name();
  const std::string seq = TableName("edited_seq");
  Exec(*client_, "DROP SEQUENCE IF EXISTS " + seq);
  Exec(*client_, "CREATE SEQUENCE " + seq + (pg ? "" : " NOCACHE"));
  auto seq_untouched = [&] {
    auto n = client_->RowCount(Bg(), seq, pg ? "is_called" : "next_not_cached_value > 1");
    EXPECT_TRUE(n) << n.error().Message();
    return n && *n == 0;
  };
  ASSERT_TRUE(seq_untouched());
  Row row2 = FetchOne(t, 2);
  Exec(*client_, "UPDATE " + t + " SET name = 'B' WHERE id = 2");
  Row row2_new = FetchOne(t, 2);
  {
    backup::JSONLWriter jsonl(Path("edited.jsonl"), client_->Rules().Which());
    auto sql = backup::NewSQLWriter(Path("edited.sql"), client_->Rules().Which());
    for (backup::Writer* w : {static_cast<backup::Writer*>(&jsonl), static_cast<backup::Writer*>(sql.get())}) {
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, {"id"}, Mutation{MutationKind::kUpdate, row2, row2_new, {}})));
      ASSERT_TRUE(w->MarkCommitting(1));
      ASSERT_TRUE(w->Close());
    }
  }
  const std::string call = pg ? "nextval('" + seq + "')" : "NEXTVAL(" + seq + ")";
  auto edit_where = [&](std::string text) {
    const std::string head = "\"where\":\"";
    const size_t at = text.find(head);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return text;
    size_t end = at + head.size();
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    text.insert(end, " AND " + call + " > 0");
    return Resummed(text);
  };
  auto edit_statement = [&](std::string text) {
    const size_t at = text.find("WHERE ", text.find("\nUPDATE "));
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return text;
    text.insert(at + 6, call + " > 0 AND ");
    return Resummed(text);
  };
  struct Case {
    std::string file;
    std::string text;
  } cases[] = {
      {"check.jsonl", edit_where(ReadAll(Path("edited.jsonl")))},
      {"check.sql", edit_where(ReadAll(Path("edited.sql")))},
      {"statement.sql", edit_statement(ReadAll(Path("edited.sql")))},
  };
  const auto changed = Snapshot(t, kColumns);
  for (const auto& c : cases) {
    WriteAll(Path(c.file), c.text);
    struct Mode {
      const char* name;
      bool apply, tx, verify;
    } modes[] = {{"dry run", false, false, false},
                 {"verify-only", false, false, true},
                 {"apply", true, false, false},
                 {"apply in a transaction", true, true, false}};
    for (const auto& m : modes) {
      SCOPED_TRACE(c.file + ", " + m.name);
      auto r = Restore(Path(c.file), m.apply, m.tx, m.verify);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("restore line ")) << r.error().Message();
      EXPECT_NE(r.error().Message().find("nothing was run"), std::string::npos)
          << r.error().Message();
      EXPECT_TRUE(seq_untouched());
      EXPECT_EQ(Snapshot(t, kColumns), changed);
    }
  }
  Exec(*client_, "DROP SEQUENCE IF EXISTS " + seq);
}

// A batch that the run knows was rolled back is never replayed, even when
// another writer has since made exactly its changes: only the batch that
// committed is undone, and the other writer's rows stay.
TEST_P(RestoreDbTest, ARolledBackBatchIsNeverReplayed) {
  Table table(*client_, GetParam(), TableName("rolled"), kTableColumns,
              {"1, 'a', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'",
               "3, 'c', 3.25, '2024-03-04 05:06:07', '2024-03-04', 'y'"});
  const std::string& t = table.name();
  Row row1 = FetchOne(t, 1), row3 = FetchOne(t, 3);
  const std::string update3 = "UPDATE " + t + " SET name = 'C', note = NULL WHERE id = 3";
  const std::string insert5 =
      "INSERT INTO " + t + " VALUES (5, 'e', 5.00, '2024-05-05 05:05:05', '2024-05-05', 'n')";
  Exec(*client_, update3);
  Exec(*client_, insert5);
  Row row3_new = FetchOne(t, 3), row5 = FetchOne(t, 5);
  const auto others = Snapshot(t, kColumns);  // the other writer's table, row 1 kept
  Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
  const std::vector<std::string> keys = {"id"};
  {
    backup::JSONLWriter jsonl(Path("rolled.jsonl"), client_->Rules().Which());
    auto sql = backup::NewSQLWriter(Path("rolled.sql"), client_->Rules().Which());
    for (backup::Writer* w : {static_cast<backup::Writer*>(&jsonl), static_cast<backup::Writer*>(sql.get())}) {
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row1, Row(), {}})));
      ASSERT_TRUE(w->MarkCommitting(1));
      ASSERT_TRUE(w->MarkCommitted(1));
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kUpdate, row3, row3_new, {}})));
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, keys, Mutation{MutationKind::kInsert, Row(), row5, {}})));
      ASSERT_TRUE(w->MarkCommitting(2));
      ASSERT_TRUE(w->MarkRolledBack(2));
      ASSERT_TRUE(w->Close());
    }
  }
  const auto now = Snapshot(t, kColumns);
  for (const char* ext : {".jsonl", ".sql"}) {
    for (bool apply : {false, true}) {
      SCOPED_TRACE(std::string(ext) + (apply ? " apply" : " plan"));
      auto r = Restore(Path(std::string("rolled") + ext), apply, false);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Summary.PlannedStatements, 1);
      EXPECT_EQ(r->Summary.AppliedStatements, apply ? 1 : 0);
      EXPECT_EQ(Snapshot(t, kColumns), apply ? others : now);
    }
    Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
  }
}

// Rows that changed after the run are named (key, column, what the table
// holds, what the backup expected) by the dry run and --verify-only, and
// --apply refuses before it writes anything, with a transaction or
// without: an updated row edited again (its text only in letter case, which
// a case-insensitive collation calls equal), an inserted row edited, and a
// deleted key written anew.
TEST_P(RestoreDbTest, RowsChangedSinceTheRunAreNamedAndLeftAlone) {
  Table table(*client_, GetParam(), TableName("later"), kTableColumns,
              {"1, 'it''s', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'",
               "3, 'c', 3.25, '2024-03-04 05:06:07', '2024-03-04', 'y'"});
  const std::string& t = table.name();
  Row row1 = FetchOne(t, 1), row2 = FetchOne(t, 2);
  ChangeLikeSync(*client_, t);
  Row row2_new = FetchOne(t, 2), row4 = FetchOne(t, 4);
  std::vector<std::string> keys = {"id"};
  WriteBoth("later", {backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row1, Row(), {}}),
                      backup::SyncRecord(t, keys, Mutation{MutationKind::kUpdate, row2, row2_new, {}}),
                      backup::SyncRecord(t, keys, Mutation{MutationKind::kInsert, Row(), row4, {}})});
  // The application's writes after the sync.
  Exec(*client_, "UPDATE " + t + " SET name = 'b\nNEW' WHERE id = 2");
  Exec(*client_, "UPDATE " + t + " SET amount = 7.00 WHERE id = 4");
  Exec(*client_, "INSERT INTO " + t +
                     " VALUES (1, 'again', 1.00, '2024-01-01 00:00:00', '2024-01-01', NULL)");
  const auto later = Snapshot(t, kColumns);
  for (const char* ext : {".jsonl", ".sql"}) {
    SCOPED_TRACE(ext);
    for (bool verify : {false, true}) {
      auto plan = Restore(Path(std::string("later") + ext), false, false, verify);
      ASSERT_TRUE(plan) << plan.error().Message();
      EXPECT_EQ(plan->Summary.ChangedRows, 3);
      EXPECT_EQ(plan->Summary.Records, 3);  // every record read, those it leaves alone too
      EXPECT_EQ(plan->Summary.PlannedStatements, 0);
      std::vector<std::string> named;
      for (const auto& c : plan->Changed) {
        named.push_back(c.Key + "|" + c.Column + "|" + c.TableValue + "|" + c.Expected);
      }
      std::sort(named.begin(), named.end());
      EXPECT_EQ(named, (std::vector<std::string>{
                           "1||a row that differs from the one the backup holds|no row (the run "
                           "deleted it)",
                           "2|name|b\nNEW|B\nnew", "4|amount|7.00|4.00"}));
    }
    for (bool tx : {false, true}) {
      auto r = Restore(Path(std::string("later") + ext), true, tx);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("restore refused: 3 record(s) meet rows changed "
                                                  "since the backup's run"))
          << r.error().Message();
      EXPECT_NE(r.error().Message().find("column \"name\": the table holds b\nNEW, the backup "
                                         "expects B\nnew"),
                std::string::npos)
          << r.error().Message();
      EXPECT_EQ(Snapshot(t, kColumns), later);
    }
  }
}

// A restore stopped after its first statement, run again, skips what it
// already put back, counts it, and gives the table back exactly; run once
// more it finds everything in place and writes nothing.
TEST_P(RestoreDbTest, AnInterruptedRestoreRunAgainFinishes) {
  Table table(*client_, GetParam(), TableName("again"), kTableColumns,
              {"1, 'it''s', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL",
               "2, 'b\\\\c', 2.00, '2024-02-03 00:00:00', '2024-02-03', 'x'",
               "3, 'c', 3.25, '2024-03-04 05:06:07', '2024-03-04', 'y'"});
  const std::string& t = table.name();
  const auto original = Snapshot(t, kColumns);
  Row row1 = FetchOne(t, 1), row2 = FetchOne(t, 2);
  ChangeLikeSync(*client_, t);
  const auto changed = Snapshot(t, kColumns);
  Row row2_new = FetchOne(t, 2), row4 = FetchOne(t, 4);
  std::vector<std::string> keys = {"id"};
  WriteBoth("again", {backup::SyncRecord(t, keys, Mutation{MutationKind::kDelete, row1, Row(), {}}),
                      backup::SyncRecord(t, keys, Mutation{MutationKind::kUpdate, row2, row2_new, {}}),
                      backup::SyncRecord(t, keys, Mutation{MutationKind::kInsert, Row(), row4, {}})});
  for (const char* ext : {".jsonl", ".sql"}) {
    for (bool tx : {false, true}) {
      SCOPED_TRACE(std::string(ext) + (tx ? ", run again in a transaction" : ", run again"));
      auto ctx = Context::WithCancel(Context::Background());
      Options o;
      o.InputFile = Path(std::string("again") + ext);
      o.Apply = true;
      o.Progress = [&](std::string_view format, std::span<const base::FormatArg>) {
        if (format.starts_with("restoring ")) ctx->Cancel();
      };
      auto cut = Engine().Run(*ctx, *client_, o);
      ASSERT_FALSE(cut);
      EXPECT_TRUE(cut.error().Message().starts_with("1 restore statement applied before this "
                                                    "failure stays applied"))
          << cut.error().Message();
      ASSERT_NE(Snapshot(t, kColumns), changed);

      auto again = Restore(o.InputFile, true, tx);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->Summary.AlreadyRestored, 1);
      EXPECT_EQ(again->Summary.AppliedStatements, 2);
      EXPECT_EQ(Snapshot(t, kColumns), original);

      auto once_more = Restore(o.InputFile, true, tx);
      ASSERT_TRUE(once_more) << once_more.error().Message();
      EXPECT_EQ(once_more->Summary.AlreadyRestored, 3);
      EXPECT_EQ(once_more->Summary.AppliedStatements, 0);
      EXPECT_EQ(Snapshot(t, kColumns), original);

      ChangeLikeSync(*client_, t);
      ASSERT_EQ(Snapshot(t, kColumns), changed);
    }
  }
}

// A file given in the other format says which form it looks like, and an
// undo script written for the other database is refused before anything
// runs, --verify-only included, with or without its record lines.
TEST_P(RestoreDbTest, AFileOfAnotherFormOrDatabaseSaysSo) {
  const bool pg = GetParam() == Db::kPostgres;
  Table table(*client_, GetParam(), TableName("form"), kTableColumns,
              {"1, 'a', 1.50, '2024-01-02 03:04:05.123456', '2024-01-02', NULL"});
  const std::string& t = table.name();
  Row row1 = FetchOne(t, 1);
  Exec(*client_, "DELETE FROM " + t + " WHERE id = 1");
  const auto changed = Snapshot(t, kColumns);
  const config::Driver other = pg ? config::Driver::kMySQL : config::Driver::kPostgres;
  {
    backup::JSONLWriter jsonl(Path("form.jsonl"), client_->Rules().Which());
    auto foreign = backup::NewSQLWriter(Path("foreign.sql"), other);
    for (backup::Writer* w : {static_cast<backup::Writer*>(&jsonl), static_cast<backup::Writer*>(foreign.get())}) {
      ASSERT_TRUE(w->Write(backup::SyncRecord(t, {"id"}, Mutation{MutationKind::kDelete, row1, Row(), {}})));
      ASSERT_TRUE(w->MarkCommitting(1));
      ASSERT_TRUE(w->MarkCommitted(1));
      ASSERT_TRUE(w->Close());
    }
  }
  // The same script without its record lines, as a hand-made one.
  std::string bare;
  for (const auto& line : {ReadAll(Path("foreign.sql"))}) {
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find('\n', start);
      std::string l = line.substr(start, end - start);
      if (!l.starts_with("-- kelp-otter record") && !l.starts_with("-- kelp-otter check")) bare += l + "\n";
      start = end + 1;
    }
  }
  WriteAll(Path("bare.sql"), bare);
  const std::string here = pg ? "PostgreSQL" : "MySQL";
  const std::string there = pg ? "MySQL" : "PostgreSQL";
  struct Case {
    std::string file, format, message;
  } cases[] = {
      {"foreign.sql", "", "the undo script was written for " + there + ", and this datasource is " + here +
                              "; nothing was run"},
      {"bare.sql", "", "the undo script was written for " + there + ", and this datasource is " + here +
                           "; nothing was run"},
      {"form.jsonl", "sql", "is a JSON Lines record, not an SQL statement: the file looks like a JSON "
                            "Lines backup"},
      {"foreign.sql", "jsonl", "the line is SQL, not a JSON Lines record: the file looks like an undo "
                               "SQL script"},
  };
  for (const auto& c : cases) {
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(c.file + " as " + c.format + " mode " + std::to_string(mode));
      Options o;
      o.InputFile = Path(c.file);
      o.InputFormat = config::BackupFormatOf(c.format);
      o.VerifyOnly = mode == 1;
      o.Apply = mode == 2;
      auto r = Engine().Run(Bg(), *client_, o);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
      EXPECT_EQ(Snapshot(t, kColumns), changed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RestoreDbTest, ::testing::Values(Db::kPostgres, Db::kMySQL),
                         [](const auto& info) { return diff::testing::DbName(info.param); });

}  // namespace
}  // namespace kelpotter::restore
