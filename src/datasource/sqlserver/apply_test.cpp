#include "datasource/sqlserver/apply.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "base/testing/background.h"
#include "datasource/sql/row_writers.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using sqlserver::ColumnTypeMap;
using sqlserver::ColumnTypeReader;

ColumnTypeReader Types(ColumnTypeMap m) {
  return [m = std::move(m)]() -> Result<ColumnTypeMap> { return m; };
}
using testing::FakeDriver;
using testing::Op;
using testing::Reply;

using base::testing::Bg;

// The counts a server gives the set-based statements of a batch whose rows
// are all there as they were read, scripted once for the next batch.
void ScriptCounts(FakeDriver& driver, const std::vector<Mutation>& batch) {
  int64_t n[3] = {0, 0, 0};
  for (const auto& m : batch) {
    if (m.Kind == MutationKind::kInsert) ++n[0];
    if (m.Kind == MutationKind::kUpdate) ++n[1];
    if (m.Kind == MutationKind::kDelete) ++n[2];
  }
  driver.OnContains("FROM [#ko_ins_", Reply::Affected(n[0]), 1);
  driver.OnContains("JOIN [#ko_upd_", Reply::Affected(n[1]), 1);
  driver.OnContains("DELETE target FROM [dbo].[items] AS target INNER JOIN [#ko_del_",
                    Reply::Affected(n[2]), 1);
}

Row MakeRow(std::string key, std::vector<std::pair<std::string, Value>> cells) {
  Row r;
  for (auto& [name, v] : cells) r.Set(name, v, "", "");
  r.Key = std::move(key);
  return r;
}

Mutation Insert(int64_t id, std::string name) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = MakeRow(std::to_string(id), {{"id", Value::Int(id)}, {"name", Value::Text(name)}});
  return m;
}
Mutation Update(int64_t id, std::string name) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  m.Row = MakeRow(std::to_string(id), {{"id", Value::Int(id)}, {"name", Value::Text(name)}});
  m.Row.KeyRaw = {Value::Int(id)};
  return m;
}
Mutation Delete(int64_t id) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  m.Before = MakeRow(std::to_string(id), {{"id", Value::Int(id)}});
  m.KeyValue = {Value::Int(id)};
  return m;
}

struct Phase {
  int64_t done, total;
  std::string phase;
  bool operator==(const Phase&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Phase& p) {
    return os << p.phase << " " << p.done << "/" << p.total;
  }
};

class StagedApplyTest : public ::testing::Test {
 protected:
  StagedApplyTest()
      : driver_(FakeDriver::Make("sqlserver")),
        client_(Dialect::SQLServer(), Pool::Open(driver_, "dsn")) {}

  Result<void> Run(std::vector<Mutation> batch, Strings replace = {},
                   ColumnTypeMap types = {{"id", "INT"}, {"name", "NVARCHAR"}}) {
    ScriptCounts(*driver_, batch);
    return sqlserver::ApplyStaged(
        client_, Bg(), "dbo.items", {"id"}, {"id", "name"}, {"name"}, replace, batch, Types(std::move(types)),
        [this](int64_t done, int64_t total, std::string_view phase) {
          phases_.push_back({done, total, std::string(phase)});
        });
  }

  // The trace without the connection and with the temporary tables' clock
  // part replaced, so that it can be compared whole.
  std::vector<std::string> Trace() const {
    static const std::regex stamp("#ko_(ins|upd|del)_[0-9]+");
    std::vector<std::string> out;
    for (const auto& line : driver_->Trace()) {
      if (line.rfind("connect", 0) == 0 || line == "close") continue;
      out.push_back(std::regex_replace(line, stamp, "#ko_$1_T"));
    }
    return out;
  }

  std::shared_ptr<FakeDriver> driver_;
  SQLClient client_;
  std::vector<Phase> phases_;
};

// Updates and deletes find their row by its key and by the values read
// (the before-image, staged beside the key), text compared by its bytes.
const std::string kMatch =
    "target.[id] = stage.[id] AND ((CAST(target.[name] AS VARBINARY(MAX)) = "
    "CAST(stage.[ko_before_1] AS VARBINARY(MAX)) AND DATALENGTH(target.[name]) = "
    "DATALENGTH(stage.[ko_before_1])) OR (target.[name] IS NULL AND stage.[ko_before_1] IS NULL))";

TEST_F(StagedApplyTest, KindsRunInsertsThenUpdatesThenDeletesInOneTransaction) {
  Mutation update = Update(2, "b");
  update.Before = MakeRow("2", {{"id", Value::Int(2)}, {"name", Value::Text("a")}});
  ASSERT_TRUE(Run({Delete(3), update, Insert(1, "a")}));
  EXPECT_EQ(Trace(), (std::vector<std::string>{
      "begin",
      "exec SELECT TOP 0 [id], [name] INTO [#ko_ins_T] FROM [dbo].[items]",
      "bulk_begin #ko_ins_T (id, name) rows_per_batch=1",
      "bulk_row [1, 'a']",
      "bulk_finish",
      "exec INSERT INTO [dbo].[items] ([id], [name]) SELECT [id], [name] FROM [#ko_ins_T]",
      "exec DROP TABLE [#ko_ins_T]",
      "exec SELECT TOP 0 [id], [name], [name] AS [ko_before_1], CAST(0 AS INT) AS [ko_row] INTO "
      "[#ko_upd_T] FROM [dbo].[items]",
      "bulk_begin #ko_upd_T (id, name, ko_before_1, ko_row) rows_per_batch=1",
      "bulk_row [2, 'b', 'a', 0]",
      "bulk_finish",
      "query SELECT TOP 1 stage.[ko_row], ko_check.[n] FROM [#ko_upd_T] AS stage CROSS APPLY "
      "(SELECT COUNT(*) AS [n] FROM [dbo].[items] AS target WITH (UPDLOCK, HOLDLOCK) WHERE " +
          kMatch + ") AS ko_check WHERE ko_check.[n] <> 1 ORDER BY stage.[ko_row]",
      "exec UPDATE target SET target.[name] = stage.[name] FROM [dbo].[items] AS target "
      "INNER JOIN [#ko_upd_T] AS stage ON " + kMatch,
      "exec DROP TABLE [#ko_upd_T]",
      "exec SELECT TOP 0 [id], [name] AS [ko_before_1], CAST(0 AS INT) AS [ko_row] INTO "
      "[#ko_del_T] FROM [dbo].[items]",
      "bulk_begin #ko_del_T (id, ko_before_1, ko_row) rows_per_batch=1",
      "bulk_row [3, NULL, 0]",
      "bulk_finish",
      "query SELECT TOP 1 stage.[ko_row], ko_check.[n] FROM [#ko_del_T] AS stage CROSS APPLY "
      "(SELECT COUNT(*) AS [n] FROM [dbo].[items] AS target WITH (UPDLOCK, HOLDLOCK) WHERE " +
          kMatch + ") AS ko_check WHERE ko_check.[n] <> 1 ORDER BY stage.[ko_row]",
      "exec DELETE target FROM [dbo].[items] AS target INNER JOIN [#ko_del_T] AS stage ON " +
          kMatch,
      "exec DROP TABLE [#ko_del_T]",
      "commit",
  }));
  // Staging is reported every 10 rows of the batch and at its last row only.
  EXPECT_EQ(phases_, (std::vector<Phase>{{0, 3, "starting"},
                                         {0, 3, "set_insert"},
                                         {1, 3, "set_update"},
                                         {2, 3, "set_delete"},
                                         {3, 3, "staging_delete"},
                                         {3, 3, "committing"},
                                         {3, 3, "done"}}));
}

TEST_F(StagedApplyTest, StagingCounterRunsAcrossKindsAndIsThinned) {
  std::vector<Mutation> batch;
  for (int i = 1; i <= 30; ++i) batch.push_back(Insert(i, "x"));
  for (int i = 31; i <= 50; ++i) batch.push_back(Delete(i));
  ASSERT_TRUE(Run(batch));
  std::vector<Phase> staging;
  for (const auto& p : phases_) {
    if (p.phase.rfind("staging_", 0) == 0) staging.push_back(p);
  }
  EXPECT_EQ(staging, (std::vector<Phase>{{10, 50, "staging_insert"},
                                         {20, 50, "staging_insert"},
                                         {30, 50, "staging_insert"},
                                         {40, 50, "staging_delete"},
                                         {50, 50, "staging_delete"}}));
  auto bulk = driver_->CallsOf(Op::kBulkBegin);
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].bulk.rows_per_batch, 30);
  EXPECT_EQ(bulk[1].bulk.rows_per_batch, 20);
  // The target has no identity column, so neither has a stage, and a
  // statement under IDENTITY_INSERT would be refused for it.
  EXPECT_FALSE(bulk[0].bulk.keep_identity || bulk[1].bulk.keep_identity);
}

TEST_F(StagedApplyTest, OnlyDeletesReportTheirOwnPhases) {
  ASSERT_TRUE(Run({Delete(1)}));
  std::vector<std::string> names;
  for (const auto& p : phases_) names.push_back(p.phase);
  EXPECT_EQ(names, (std::vector<std::string>{"starting", "set_delete", "staging_delete",
                                             "committing", "done"}));
}

TEST_F(StagedApplyTest, ReplaceOnConflictDeletesMatchingTargetRowsBeforeTheInsert) {
  ASSERT_TRUE(Run({Insert(1, "a")}, {"name"}));
  auto statements = Trace();
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < statements.size(); ++i) {
      if (statements[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const int del = at("exec DELETE target FROM [dbo].[items] AS target INNER JOIN [#ko_ins_T] "
                     "AS stage ON target.[name] = stage.[name]");
  const int ins = at("exec INSERT INTO [dbo].[items]");
  ASSERT_GE(del, 0);
  EXPECT_EQ(ins, del + 1);
  EXPECT_GT(del, at("bulk_finish"));
  EXPECT_EQ(statements.back(), "commit");
}

// An update whose row an insert's replace-on-conflict delete removed is
// written as an insert; the number of such rows is reported as its phase.
TEST_F(StagedApplyTest, ReplaceOnConflictInsertsUpdatesWhoseRowIsGone) {
  const std::string insert_missing =
      "exec INSERT INTO [dbo].[items] ([id], [name]) SELECT [id], [name] FROM [#ko_upd_T] AS "
      "stage WHERE NOT EXISTS (SELECT 1 FROM [dbo].[items] AS target WHERE target.[id] = "
      "stage.[id])";
  driver_->OnContains("AS stage WHERE NOT EXISTS", Reply::Affected(1));
  driver_->OnContains("UPDATE target", Reply::Affected(0), 1);
  ASSERT_TRUE(Run({Insert(1, "a"), Update(2, "b")}, {"name"}));
  auto statements = Trace();
  auto update = std::find_if(statements.begin(), statements.end(), [](const std::string& l) {
    return l.rfind("exec UPDATE target SET", 0) == 0;
  });
  ASSERT_NE(update, statements.end());
  ASSERT_NE(update + 1, statements.end());
  EXPECT_EQ(*(update + 1), insert_missing);
  EXPECT_NE(std::find(phases_.begin(), phases_.end(), Phase{1, 2, "updates_inserted"}),
            phases_.end());

  // Without replace-on-conflict columns the update stands alone.
  driver_->ClearCalls();
  phases_.clear();
  ASSERT_TRUE(Run({Update(2, "b")}));
  for (const auto& line : Trace()) EXPECT_EQ(line.find("NOT EXISTS"), std::string::npos) << line;
}

// A staged row that no longer matches exactly one row, by its key and its
// before-image, fails the batch naming its key, before anything of its kind
// is written; so does a set-based statement whose count is off the plan.
TEST_F(StagedApplyTest, RowsNotAsTheyWereReadFailTheBatchNamingTheKey) {
  struct Case {
    std::string name;
    std::vector<Mutation> batch;
    std::function<void(FakeDriver&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"update changed meanwhile", {Update(4, "x"), Update(5, "y")},
       [](FakeDriver& d) {
         d.OnContains("SELECT TOP 1 stage.[ko_row]",
                      Reply::Table({"ko_row", "n"}, {{Value::Int(1), Value::Int(0)}}), 1);
       },
       "update of key \"5\": row changed since it was read; run the sync again"},
      {"delete of a row gone", {Insert(1, "a"), Delete(7)},
       [](FakeDriver& d) {
         d.OnContains("SELECT TOP 1 stage.[ko_row]",
                      Reply::Table({"ko_row", "n"}, {{Value::Int(0), Value::Int(0)}}), 1);
       },
       "delete of key \"7\": row changed since it was read; run the sync again"},
      {"key matching two rows", {Delete(8)},
       [](FakeDriver& d) {
         d.OnContains("SELECT TOP 1 stage.[ko_row]",
                      Reply::Table({"ko_row", "n"}, {{Value::Int(0), Value::Int(2)}}), 1);
       },
       "delete of key \"8\" matched 2 rows; a write must change exactly the row it planned"},
      {"count off the plan", {Update(4, "x"), Update(5, "y")},
       [](FakeDriver& d) { d.OnContains("UPDATE target", Reply::Affected(1), 1); },
       "update of 2 rows from key \"4\" changed 1 rows: a row changed since it was read; run "
       "the sync again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = FakeDriver::Make("sqlserver");
    SQLClient client(Dialect::SQLServer(), Pool::Open(driver, "dsn"));
    c.script(*driver);
    ScriptCounts(*driver, c.batch);
    auto r = sqlserver::ApplyStaged(client, Bg(), "dbo.items", {"id"}, {"id", "name"},
                                          {"name"}, {}, c.batch,
                                          Types({{"id", "INT"}, {"name", "NVARCHAR"}}), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    const auto trace = driver->Trace();
    EXPECT_EQ(trace.back(), "rollback");
    EXPECT_TRUE(driver->CallsOf(Op::kCommit).empty());
    // A failed check leaves its kind unwritten.
    if (c.name != "count off the plan") {
      for (const auto& line : trace) {
        EXPECT_EQ(line.find("exec UPDATE"), std::string::npos) << line;
        EXPECT_EQ(line.find("exec DELETE"), std::string::npos) << line;
      }
    }
  }
}

// Text keys match by their bytes as well, so that a collation that calls
// "a" and "A" equal cannot point a write at the other row; the plain
// equality stays first, where the key's index serves it.
TEST_F(StagedApplyTest, TextKeysMatchByTheirBytes) {
  Mutation del = Delete(1);
  del.KeyValue = {Value::Text("a"), Value::Int(1)};
  ScriptCounts(*driver_, {del});
  ASSERT_TRUE(sqlserver::ApplyStaged(
      client_, Bg(), "dbo.items", {"code", "n"}, {"code", "n", "v"}, {"v"}, {},
      std::vector<Mutation>{del},
      Types({{"code", "NCHAR"}, {"n", "INT"}, {"v", "FLOAT"}}), nullptr));
  const auto deletes = driver_->CallsOf(Op::kExec);
  auto it = std::find_if(deletes.begin(), deletes.end(), [](const auto& c) {
    return c.sql.rfind("DELETE target", 0) == 0;
  });
  ASSERT_NE(it, deletes.end());
  EXPECT_EQ(it->sql.substr(it->sql.find(" ON ") + 4),
            "target.[code] = stage.[code] AND CAST(target.[code] AS VARBINARY(MAX)) = "
            "CAST(stage.[code] AS VARBINARY(MAX)) AND DATALENGTH(target.[code]) = "
            "DATALENGTH(stage.[code]) AND target.[n] = stage.[n] AND (target.[v] = "
            "stage.[ko_before_1] OR (target.[v] IS NULL AND stage.[ko_before_1] IS NULL))");
}

TEST_F(StagedApplyTest, FailureWhileStagingUpdatesRollsBackTheAppliedInserts) {
  driver_->FailNext(Op::kBulkRow,
                    Error("Received an invalid column length from the bcp client for colid 2."),
                    /*skip=*/1);
  auto r = Run({Insert(1, "a"), Update(17, "b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "column name, row 17: Received an invalid column length from the bcp client");
  auto trace = Trace();
  EXPECT_EQ(trace.back(), "rollback");
  EXPECT_EQ(driver_->CallsOf(Op::kCommit).size(), 0u);
  // The staging table of the failed kind is left to the rollback.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "exec DROP TABLE [#ko_upd_T]"), 0);
  for (const auto& p : phases_) EXPECT_NE(p.phase, "committing");
}

TEST_F(StagedApplyTest, FailuresBeforeTheTransactionOpenNone) {
  // A kind outside the three.
  Mutation odd = Insert(1, "a");
  odd.Kind = static_cast<MutationKind>(7);
  auto r = Run({Insert(2, "b"), odd});
  ASSERT_FALSE(r);
  EXPECT_EQ(driver_->CallsOf(Op::kBegin).size(), 0u);

  // A type read that fails: its error unchanged, after "starting" only.
  std::vector<std::string> seen;
  auto failed = sqlserver::ApplyStaged(
      client_, Bg(), "dbo.items", {"id"}, {"id"}, {}, {}, std::vector<Mutation>{Insert(1, "a")},
      []() -> Result<ColumnTypeMap> { return Fail("Invalid object name 'dbo.items'."); },
      [&](int64_t, int64_t, std::string_view p) { seen.emplace_back(p); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Invalid object name 'dbo.items'.");
  EXPECT_EQ(seen, std::vector<std::string>{"starting"});
  EXPECT_EQ(driver_->CallsOf(Op::kBegin).size(), 0u);

  // Without a progress callback the batch still applies.
  ASSERT_TRUE(sqlserver::ApplyStaged(client_, Bg(), "dbo.items", {"id"}, {"id"}, {}, {},
                                           std::vector<Mutation>{Insert(1, "a")},
                                           Types({{"id", "INT"}}), nullptr));
  EXPECT_EQ(driver_->CallsOf(Op::kCommit).size(), 1u);
}

TEST_F(StagedApplyTest, ServerErrorsPassUnchangedAndCommitFailureSkipsDone) {
  driver_->OnContains("INSERT INTO", Reply::Failure("Violation of PRIMARY KEY constraint"));
  auto r = Run({Insert(1, "a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Violation of PRIMARY KEY constraint");
  EXPECT_EQ(Trace().back(), "rollback");

  auto fresh = FakeDriver::Make("sqlserver");
  fresh->FailNext(Op::kCommit, Error("commit lost"));
  fresh->OnContains("DELETE target", Reply::Affected(1));
  SQLClient client(Dialect::SQLServer(), Pool::Open(fresh, "dsn"));
  std::vector<std::string> seen;
  auto c = sqlserver::ApplyStaged(
      client, Bg(), "t", {"id"}, {"id"}, {}, {}, std::vector<Mutation>{Delete(1)},
      Types({{"id", "INT"}}), [&](int64_t, int64_t, std::string_view p) { seen.emplace_back(p); });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "commit lost");
  EXPECT_EQ(seen.back(), "committing");
}

TEST_F(StagedApplyTest, StagedValuesFollowTheTargetColumnTypes) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = MakeRow("1", {{"id", Value::Int(1)},
                        {"name", Value::FromBytes("raw")},
                        {"born", Value::Text("2024-03-01")},
                        {"at", Value::Text("12:34:56.5")}});
  ScriptCounts(*driver_, {m});
  ASSERT_TRUE(sqlserver::ApplyStaged(
      client_, Bg(), "t", {"id"}, {"id", "name", "born", "at", "missing"}, {}, {}, std::vector{m},
      Types({{"id", "INT"}, {"name", " varbinary "}, {"born", "DATE"}, {"at", "TIME"}}),
      nullptr));
  auto rows = driver_->CallsOf(Op::kBulkRow);
  ASSERT_EQ(rows.size(), 1u);
  const auto& args = rows[0].args;
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], Value::FromBytes("raw"));
  ASSERT_EQ(args[2].kind(), Value::Kind::kInstant);
  EXPECT_EQ(args[2].as_instant().seconds, 1709251200);  // 2024-03-01T00:00:00Z
  EXPECT_EQ(args[3], Value::Text("12:34:56.5"));
  EXPECT_TRUE(args[4].is_null());
}

TEST_F(StagedApplyTest, ConversionAndArityErrorsNameTheColumn) {
  Mutation m = Insert(1, "a");
  m.Row.Set("name", Value::Text("not a date"), "", "");
  auto bad_date = Run({m}, {}, {{"id", "INT"}, {"name", "DATETIME2"}});
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().Message(),
            "column name: unable to convert string to date: \"not a date\"");

  Mutation d = Delete(1);
  d.KeyValue.push_back(Value::Int(2));
  auto arity = Run({d});
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().Message(), "delete key arity 2 does not match 1 staged columns");

  Mutation k = Delete(1);
  k.KeyValue = {Value::Int(5)};
  auto key = Run({k}, {}, {{"id", "BINARY"}});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "key column id: unable to convert int64 to binary");
  EXPECT_EQ(driver_->CallsOf(Op::kCommit).size(), 0u);
}

TEST(CoerceBulkCopyArgTest, Cases) {
  struct Case {
    Value in;
    std::string type;
    std::optional<Value> want;  // nullopt: an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {Value::Null(), "IMAGE", Value::Null(), ""},
      {Value::Text("ab"), "rowversion", Value::FromBytes("ab"), ""},
      {Value::FromBytes("\xff"), "BINARY", Value::FromBytes("\xff"), ""},
      {Value::Float64(1.5), "VARBINARY", std::nullopt, "unable to convert float64 to binary"},
      {Value::FromBytes("x"), "NVARCHAR", Value::Text("x"), ""},
      {Value::Int(4), "", Value::Int(4), ""},
      {Value::Text("2024-13-45"), "DATE", std::nullopt,
       "unable to convert string to date: \"2024-13-45\""},
      {Value::Text("noon"), "time", Value::Text("noon"), ""},
      {Value::Int(20240301), "DATETIME", Value::Int(20240301), ""},
      {Value::Null(), "DATETIMEOFFSET", Value::Null(), ""},
  };
  for (const auto& c : cases) {
    auto got = sqlserver::CoerceBulkCopyArg(c.in, c.type);
    if (c.want) {
      ASSERT_TRUE(got) << c.type << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.type;
    } else {
      ASSERT_FALSE(got) << c.type;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  auto instant = sqlserver::CoerceBulkCopyArg(Value::Text("2024-03-01T14:00:00+02:00"),
                                                   "DATETIMEOFFSET");
  ASSERT_TRUE(instant);
  ASSERT_EQ(instant->kind(), Value::Kind::kInstant);
  EXPECT_EQ(instant->as_instant().seconds, 1709294400);  // 12:00Z
}

TEST(DecorateBulkCopyErrorTest, Cases) {
  Mutation keyed = Delete(17);
  Mutation bare;
  bare.Kind = MutationKind::kDelete;
  Mutation by_values;
  by_values.Kind = MutationKind::kDelete;
  by_values.KeyValue = {Value::Int(4), Value::Null(), Value::FromBytes("x")};

  struct Case {
    std::string message;
    Strings columns;
    const Mutation* m;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Invalid data for type for colid 2.", {"id", "amount"}, &keyed,
       "column amount, row 17: Invalid data for type"},
      {"COLID 1 is wrong, for colid 1", {"id"}, &keyed, "column id, row 17: COLID 1 is wrong,"},
      {"bad value for colid 3", {"id", "amount"}, &keyed, "row 17: bad value for colid 3"},
      {"no column named here", {"id"}, &bare, "no column named here"},
      {"mycolid 1 and colid 1x", {"id"}, &bare, "mycolid 1 and colid 1x"},
      {"overflow", {"a", "b", "c"}, &by_values, "row 4, <null>, x: overflow"},
  };
  for (const auto& c : cases) {
    Error e = sqlserver::DecorateBulkCopyError(Error(c.message), c.columns, *c.m);
    EXPECT_EQ(e.Message(), c.want) << c.message;
  }
}

TEST(MutationDebugKeyTest, PrefersKeyTextsThenKeyValues) {
  Mutation ins = Insert(5, "a");
  EXPECT_EQ(MutationDebugKey(ins), "5");
  ins.Row.Key = "  ";
  ins.Before.Key = " id=5 ";
  EXPECT_EQ(MutationDebugKey(ins), " id=5 ");
  Mutation del = Delete(9);
  del.Before.Key = "";
  EXPECT_EQ(MutationDebugKey(del), "9");
  del.KeyValue.clear();
  EXPECT_EQ(MutationDebugKey(del), "");
}

TEST(TempTableTest, NamesAndQuoting) {
  const std::string name = sqlserver::TempTableName("upd");
  EXPECT_TRUE(std::regex_match(name, std::regex("#ko_upd_[0-9]{19}"))) << name;
  EXPECT_EQ(sqlserver::QuoteTempTable("#a]b"), "[#a]]b]");
}

}  // namespace
}  // namespace kelpotter::datasource
