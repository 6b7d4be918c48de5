// SQL text, arguments and call order of the row writers and mutation
// batches, through the recording fake of the access layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "datasource/client.h"
#include "datasource/row_writers.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using testing::FakeDriver;
using testing::Op;
using testing::Reply;

const Context& Bg() { return *Context::Background(); }

// What differs between the servers under test. The driver name goes to both the fake and the
// client, so the two cannot disagree about which server they speak for.
struct Dialect {
  std::string driver;
  PlaceholderStyle style;
  LimitStyle limit;
};
const Dialect kMySQL{"mysql", PlaceholderStyle::kQuestion, LimitStyle::kClause};
const Dialect kPostgres{"postgres", PlaceholderStyle::kDollar, LimitStyle::kClause};
const Dialect kSQLServer{"sqlserver", PlaceholderStyle::kAtP, LimitStyle::kTop};

// One client over its own recording fake. Tests that loop over cases build a new fixture per case
// where statements get recorded, so each trace starts empty.
struct Fixture {
  explicit Fixture(const Dialect& d)
      : driver(FakeDriver::Make(d.driver)),
        client(NewSQLClient(d.driver, Pool::Open(driver, "dsn"), d.style, d.limit)) {}
  // The recorded calls without the connection's own open and close.
  std::vector<std::string> Trace() const {
    // "connect" is matched as a prefix and "close" as a whole line. Everything else keeps its
    // recorded order, which lets the tests compare the result with an exact list.
    std::vector<std::string> out;
    for (auto& line : driver->Trace()) {
      if (line.starts_with("connect") || line == "close") continue;
      out.push_back(line);
    }
    return out;
  }
  // Must stay declared before the client: members are initialised in declaration order, and the
  // client's initialiser already passes this pointer to Pool::Open. Destruction runs the other
  // way, so the client goes first.
  std::shared_ptr<FakeDriver> driver;
  std::unique_ptr<SQLClient> client;
};

// Builds a row from named cells plus an optional key. The key is held apart from the cells in
// KeyRaw, so a test can give a row a key value that has no cell, or leave the key empty for an
// insert. The last two arguments of Set stay empty because the expected arguments come from the
// Value.
Row MakeRow(std::vector<std::pair<std::string, Value>> cells, std::vector<Value> key = {}) {
  Row r;
  for (auto& [name, v] : cells) r.Set(name, v, "", "");
  r.KeyRaw = std::move(key);
  return r;
}

// Carries no key at all, which is why insert-only batches can be applied without key columns.
Mutation Insert(int id, std::string name) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(std::move(name))}});
  return m;
}
// The id is stored twice on purpose. The WHERE clause binds it from the key, so Update(4, "d")
// runs with ['d', 4], while the id cell is what an insert binds when an update that matched no row
// is written as one.
Mutation Update(int id, std::string name) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(std::move(name))}},
                  {Value::Int(id)});
  return m;
}
// A delete carries its key in the mutation's own KeyValue and leaves the row empty, unlike an
// update, whose key sits in the row's KeyRaw.
Mutation Delete(int id) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  m.KeyValue = {Value::Int(id)};
  return m;
}

// Column lists for ApplyMutations, which takes them after the table in the order keys, insert
// columns, update columns, replace-on-conflict columns. All four have the same type, so a swapped
// pair would still compile.
const Strings kKeys{"id"};
const Strings kCols{"id", "name"};
const Strings kNone{};

TEST(RowWritesTest, StatementsAndArgumentsInEveryDialect) {
  struct Case {
    Dialect dialect;
    // Expected calls in the order the loop makes them: insert, update, delete.
    std::vector<std::string> trace;
  };
  // Placeholder numbers run on from SET into WHERE: with two set columns the keys become $3 and
  // $4, or @p3 and @p4. The arguments follow the same order, set values first and key values
  // after. In the trace text is shown as '...' and bytes as b'...', so a value bound with the
  // wrong type changes the line.
  const std::vector<Case> cases = {
      {kMySQL,
       {"exec INSERT INTO `s`.`t` (`id`, `name`, `blob`, `gone`) VALUES (?, ?, ?, ?) "
        "[7, 'Ann', b'x\x01', NULL]",
        "exec UPDATE `s`.`t` SET `name` = ?, `blob` = ? WHERE `id` = ? AND `region` = ? "
        "['Ann', b'x\x01', 7, 'eu']",
        "exec DELETE FROM `s`.`t` WHERE `id` = ? AND `region` = ? [7, b'k\x02']"}},
      {kPostgres,
       {"exec INSERT INTO \"s\".\"t\" (\"id\", \"name\", \"blob\", \"gone\") OVERRIDING SYSTEM VALUE VALUES ($1, $2, "
        "$3, $4) [7, 'Ann', b'x\x01', NULL]",
        "exec UPDATE \"s\".\"t\" SET \"name\" = $1, \"blob\" = $2 WHERE \"id\" = $3 AND "
        "\"region\" = $4 ['Ann', b'x\x01', 7, 'eu']",
        "exec DELETE FROM \"s\".\"t\" WHERE \"id\" = $1 AND \"region\" = $2 [7, b'k\x02']"}},
      {kSQLServer,
       {"exec INSERT INTO [s].[t] ([id], [name], [blob], [gone]) VALUES (@p1, @p2, @p3, @p4) "
        "[7, 'Ann', b'x\x01', NULL]",
        "exec UPDATE [s].[t] SET [name] = @p1, [blob] = @p2 WHERE [id] = @p3 AND [region] = "
        "@p4 ['Ann', b'x\x01', 7, 'eu']",
        "exec DELETE FROM [s].[t] WHERE [id] = @p1 AND [region] = @p2 [7, b'k\x02']"}},
  };
  for (const auto& c : cases) {
    Fixture f(c.dialect);
    // Byte strings go as bytes; a column the row lacks is NULL.
    Row row = MakeRow({{"id", Value::Int(7)},
                       {"name", Value::Text("Ann")},
                       {"blob", Value::FromBytes("x\x01")}},
                      {Value::Int(7), Value::Text("eu")});
    ASSERT_TRUE(f.client->InsertRow(Bg(), "s.t", {"id", "name", "blob", "gone"}, row));
    // The row has no "region" cell, so the 'eu' in the expected arguments can only come from the
    // second value of the row's key.
    ASSERT_TRUE(f.client->UpdateRow(Bg(), "s.t", {"name", "blob"}, {"id", "region"}, row));
    // A delete takes its key values directly, matched by position to the key columns, and needs no
    // row.
    std::vector<Value> key{Value::Int(7), Value::FromBytes("k\x02")};
    ASSERT_TRUE(f.client->DeleteRow(Bg(), "s.t", {"id", "region"}, key));
    EXPECT_EQ(f.Trace(), c.trace) << c.dialect.driver;
  }
}

TEST(RowWritesTest, ArgumentErrorsInTheirOrderAndNothingSent) {
  // One fixture serves all the calls, because the closing check is that none of them reached the
  // driver.
  Fixture f(kPostgres);
  Row row = MakeRow({{"id", Value::Int(1)}}, {Value::Int(1)});
  std::vector<Value> one{Value::Int(1)};
  struct Case {
    std::string what;
    Result<void> got;
    std::string message;
  };
  // The calls run while this list is being built, so all of them have finished before the first
  // result is checked.
  std::vector<Case> cases;
  cases.push_back({"insert bad table", f.client->InsertRow(Bg(), "", {"a"}, row), "table is required"});
  cases.push_back({"insert no columns", f.client->InsertRow(Bg(), "t", {}, row),
                   "insert requires at least one column"});
  // The first column is valid and the second is not, so the check has to go through the whole
  // list.
  cases.push_back({"insert bad column", f.client->InsertRow(Bg(), "t", {"a", "b-c"}, row),
                   "column must be a bare identifier or dot-qualified identifier"});
  // Columns and keys are empty too, yet the table error is the one returned. The table check
  // therefore comes before the early success that an empty column list gets at the end of this
  // test.
  cases.push_back({"update table first", f.client->UpdateRow(Bg(), "t;", {}, {}, row),
                   "table must be a bare identifier or dot-qualified identifier"});
  cases.push_back({"update no keys", f.client->UpdateRow(Bg(), "t", {"a"}, {}, row),
                   "at least one key column is required"});
  // Both names are bad and the key is the one reported. A key of only a space counts as missing,
  // not as malformed.
  cases.push_back({"update key before column", f.client->UpdateRow(Bg(), "t", {"x y"}, {" "}, row),
                   "key is required"});
  cases.push_back({"update column", f.client->UpdateRow(Bg(), "t", {"1a"}, {"id"}, row),
                   "column must be a bare identifier or dot-qualified identifier"});
  // The names pass here, so the comparison of the row's single key value with the two key columns
  // is reached.
  cases.push_back({"update arity", f.client->UpdateRow(Bg(), "t", {"a"}, {"id", "b"}, row),
                   "row key arity 1 does not match 2 configured key columns"});
  cases.push_back({"delete no keys", f.client->DeleteRow(Bg(), "t", {}, one),
                   "at least one key column is required"});
  // "a." is malformed and one value for two columns is also a mismatch, so this fixes the name
  // check ahead of the arity check.
  cases.push_back({"delete bad key", f.client->DeleteRow(Bg(), "t", {"a.", "b"}, one),
                   "key must be a bare identifier or dot-qualified identifier"});
  cases.push_back({"delete arity", f.client->DeleteRow(Bg(), "t", {"a", "b"}, one),
                   "delete key arity 1 does not match 2 configured key columns"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Message(), c.message) << c.what;
  }
  // An update with nothing to set succeeds without a statement, even when
  // the row's key does not fit the key columns.
  EXPECT_TRUE(f.client->UpdateRow(Bg(), "t", {}, {"id", "b"}, row));
  // Covers the failed calls and the empty update together.
  EXPECT_TRUE(f.Trace().empty());
}

TEST(RowWritesTest, ExecutorErrorsPassThroughUnchanged) {
  Fixture f(kMySQL);
  // The reply is scripted before the call and matches any statement whose text contains INSERT.
  f.driver->OnContains("INSERT", Reply::Failure("Duplicate entry '1' for key 'PRIMARY'"));
  auto r = f.client->InsertRow(Bg(), "t", {"id"}, MakeRow({{"id", Value::Int(1)}}));
  ASSERT_FALSE(r);
  // Compared for equality, so a prefix or wrapper added to the driver's message on the way up
  // would fail here.
  EXPECT_EQ(r.error().Message(), "Duplicate entry '1' for key 'PRIMARY'");
}

TEST(RowWritesTest, TransactionExecutorRunsTheSameStatementsInsideTheTransaction) {
  Fixture f(kPostgres);
  auto tx = f.client->pool().Begin(Bg()).value();
  // The executor is built on the transaction object that tx refers to, so tx has to stay alive
  // while the executor is in use.
  TxExec exec(*tx);
  // The client supplies the dialect, seen in the quoted "t" and the $1, while the executor decides
  // where the statement runs.
  ASSERT_TRUE(DeleteRowExec(*f.client, Bg(), exec, "t", {"id"}, std::vector<Value>{Value::Int(3)}));
  ASSERT_TRUE(tx->Rollback(Bg()));
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin", "exec DELETE FROM \"t\" WHERE \"id\" = $1 [3]", "rollback"}));
}

TEST(MutationProgressIntervalTest, Table) {
  // The totals sit on both sides of each step: 100 still gives 10 and 101 gives 25, 500 gives 25
  // and 501 gives 50. Zero and negative totals give 1, so the interval stays positive.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {-1, 1},   {0, 1},     {1, 10},     {100, 10},   {101, 25},  {500, 25},
      {501, 50}, {1000, 50}, {1001, 100}, {5000, 100}, {5001, 250}};
  for (auto [total, want] : cases) EXPECT_EQ(MutationProgressInterval(total), want) << total;
}

// Records progress reports as text such as "applying 25/250", so a whole run can be compared as a
// list.
struct ProgressLog {
  MutationProgressFunc Func() {
    // The callback captures this, so the log must outlive the call it is passed to and must not be
    // moved meanwhile.
    return [this](int64_t done, int64_t total, std::string_view phase) {
      calls.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
    };
  }
  std::vector<std::string> calls;
};

TEST(ApplyMutationsTest, PreparesEachKindOncePerBatchAndKeepsTheBatchOrder) {
  Fixture f(kPostgres);
  // The kinds are interleaved, so grouping the batch by kind to save prepares would show up as a
  // changed trace.
  std::vector<Mutation> batch{Delete(1), Insert(2, "b"), Delete(3), Update(4, "d"),
                              Insert(5, "e"), Update(6, "f"), Delete(7)};
  ProgressLog log;
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, kNone, batch, log.Func()));
  const std::string del = "DELETE FROM \"t\" WHERE \"id\" = $1";
  const std::string ins = "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
  const std::string upd = "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2";
  // Each statement is prepared just before its first use, not up front: the insert's prepare comes
  // after the first delete has run. Later mutations of the same kind reuse it, so the deletes of 3
  // and 7 show only stmt_exec.
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin",
                           "prepare " + del,
                           "stmt_exec " + del + " [1]",
                           "prepare " + ins,
                           "stmt_exec " + ins + " [2, 'b']",
                           "stmt_exec " + del + " [3]",
                           "prepare " + upd,
                           "stmt_exec " + upd + " ['d', 4]",
                           "stmt_exec " + ins + " [5, 'e']",
                           "stmt_exec " + upd + " ['f', 6]",
                           "stmt_exec " + del + " [7]",
                           "commit",
                       }));
  // Seven mutations are fewer than the interval of 10, so the only "applying" report is the one
  // for the last mutation.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"starting 0/7", "applying 7/7",
                                                 "committing 7/7", "done 7/7"}));
}

TEST(ApplyMutationsTest, ProgressIsThinnedByTheInterval) {
  Fixture f(kMySQL);
  std::vector<Mutation> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(Insert(i, "x"));
  ProgressLog log;
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kNone, kNone, batch, log.Func()));
  std::vector<std::string> want{"starting 0/250"};
  // A total of 250 has an interval of 25, which gives ten reports. The last mutation is both a
  // multiple of 25 and the end of the batch, and it is still reported once.
  for (int i = 25; i <= 250; i += 25) want.push_back("applying " + std::to_string(i) + "/250");
  want.push_back("committing 250/250");
  want.push_back("done 250/250");
  EXPECT_EQ(log.calls, want);
  // One prepare for the whole batch, whatever its size.
  EXPECT_EQ(f.driver->CallsOf(Op::kPrepare).size(), 1u);
  EXPECT_EQ(f.driver->CallsOf(Op::kStmtExec).size(), 250u);
}

TEST(ApplyMutationsTest, EmptyBatchAndKeylessBatches) {
  Fixture f(kPostgres);
  ProgressLog log;
  // An empty batch succeeds before a transaction is opened, and without even the "starting"
  // report.
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kCols, kNone, {}, log.Func()));
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(f.Trace().empty());

  // Without keys, one update or delete fails the call before anything runs.
  for (auto bad : {Update(2, "b"), Delete(2)}) {
    // The valid insert comes first, so the key requirement has to be checked over the whole batch
    // before the transaction begins, not as each mutation is reached.
    std::vector<Mutation> batch{Insert(1, "a"), bad};
    auto r = f.client->ApplyMutations(Bg(), "t", kNone, kCols, kCols, kNone, batch, log.Func());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "keys are required for update and delete mutations");
  }
  EXPECT_TRUE(f.Trace().empty());
  EXPECT_TRUE(log.calls.empty());

  std::vector<Mutation> inserts{Insert(1, "a"), Insert(2, "b")};
  // Inserts alone need neither key nor update columns, and a null progress function is accepted.
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kNone, kCols, kNone, kNone, inserts, nullptr));
  EXPECT_EQ(f.driver->CallsOf(Op::kCommit).size(), 1u);
}

TEST(ApplyMutationsTest, NameChecksInOrderWithTheirLabels) {
  Fixture f(kPostgres);
  std::vector<Mutation> batch{Insert(1, "a")};
  struct Case {
    std::string table;
    Strings keys, insert, update, replace;
    std::string message;
  };
  // All but the last case have a second bad name in the list checked next, so the message proves
  // the order: table, keys, insert, update, replace. In the second case, for example, key "x-" is
  // reported and insert column "-" is not. The batch holds one insert, yet key and update names
  // are checked all the same.
  const std::vector<Case> cases = {
      {" ", {"x-"}, kCols, kCols, kNone, "table is required"},
      {"t", {"x-"}, {"-"}, kCols, kNone,
       "key must be a bare identifier or dot-qualified identifier"},
      {"t", kKeys, {"a b"}, {"-"}, kNone,
       "column must be a bare identifier or dot-qualified identifier"},
      {"t", kKeys, kCols, {""}, {"-"}, "column is required"},
      {"t", kKeys, kCols, kCols, {"na me"},
       "replace-on-conflict must be a bare identifier or dot-qualified identifier"},
  };
  for (const auto& c : cases) {
    auto r = f.client->ApplyMutations(Bg(), c.table, c.keys, c.insert, c.update, c.replace, batch,
                                      nullptr);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_TRUE(f.Trace().empty());
}

TEST(ApplyMutationsTest, AnyFailureRollsBackTheWholeBatch) {
  struct Case {
    std::string what;
    // Prepares the fake to fail at a chosen point; it runs before the client call.
    std::function<void(FakeDriver&)> script;
    std::vector<Mutation> batch;
    Strings update_columns;
    std::string message;
    std::vector<std::string> progress;
  };
  const std::string ins = "INSERT INTO `t` (`id`, `name`) VALUES (?, ?)";
  Mutation odd = Insert(9, "z");
  // A value the writer does not support. It goes last in its batch, after an insert and a delete
  // that can be applied.
  odd.Kind = static_cast<MutationKind>(42);
  // These batches are smaller than the interval of 10, so a failure while applying leaves
  // "starting" as the only report. Only the commit case gets as far as "applying" and
  // "committing", and it has no "done". Missing update columns are found only when an update is
  // reached, so that case fails inside the transaction, unlike the name checks, which send
  // nothing.
  const std::vector<Case> cases = {
      {"execute", [](FakeDriver& d) { d.OnContains("UPDATE", Reply::Failure("deadlock found")); },
       {Insert(1, "a"), Update(2, "b"), Delete(3)}, {"name"}, "deadlock found",
       {"starting 0/3"}},
      {"prepare", [](FakeDriver& d) { d.FailNext(Op::kPrepare, Error("prepare failed"), 1); },
       {Insert(1, "a"), Delete(2)}, {"name"}, "prepare failed", {"starting 0/2"}},
      {"kind", [](FakeDriver&) {}, {Insert(1, "a"), Delete(2), odd}, {"name"},
       "unsupported mutation kind ", {"starting 0/3"}},
      {"no update columns", [](FakeDriver&) {}, {Insert(1, "a"), Update(2, "b")}, {},
       "update requires at least one non-key column", {"starting 0/2"}},
      {"commit", [](FakeDriver& d) { d.FailNext(Op::kCommit, Error("connection lost")); },
       {Insert(1, "a")}, {"name"}, "connection lost",
       {"starting 0/1", "applying 1/1", "committing 1/1"}},
  };
  for (const auto& c : cases) {
    Fixture f(kMySQL);
    c.script(*f.driver);
    ProgressLog log;
    auto r = f.client->ApplyMutations(Bg(), "t", kKeys, kCols, c.update_columns, kNone, c.batch,
                                      log.Func());
    ASSERT_FALSE(r) << c.what;
    // The kind's own text is whatever the enum names it; the words before it are fixed.
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(log.calls, c.progress) << c.what;
    auto trace = f.Trace();
    ASSERT_FALSE(trace.empty());
    // Each of these failures happens after the transaction was opened, which is what makes the
    // rollback check below meaningful.
    EXPECT_EQ(trace.front(), "begin") << c.what;
    // A failed commit ends the transaction itself; every other failure
    // rolls back and never commits.
    if (c.what != "commit") {
      EXPECT_EQ(f.driver->CallsOf(Op::kRollback).size(), 1u) << c.what;
      EXPECT_TRUE(f.driver->CallsOf(Op::kCommit).empty()) << c.what;
    }
  }
}

TEST(ApplyMutationsTest, ReplaceOnConflictDeletesBeforeEveryInsertOnly) {
  Fixture f(kPostgres);
  Mutation null_email = Insert(2, "b");
  // The cell is present but null, and the replace delete binds it as NULL. In SQL an equality test
  // against NULL is not true, so on a real server such a delete matches no row.
  null_email.Row.Set("email", Value::Null(), "null", "<null>");
  Mutation with_email = Insert(1, "a");
  with_email.Row.Set("email", Value::FromBytes("a@x"), "a@x", "s:a@x");
  std::vector<Mutation> batch{with_email, Update(3, "c"), null_email, Delete(4)};
  // The replace columns are joined with AND, so only a row that agrees in all of them is removed.
  // "email" is not among the insert columns; its value is read from the row's cells all the same.
  const std::string replace = "DELETE FROM \"t\" WHERE \"email\" = $1 AND \"name\" = $2";
  const std::string ins = "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
  const std::string upd = "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2";
  const std::string del = "DELETE FROM \"t\" WHERE \"id\" = $1";
  // Makes the update report one affected row. Without this reply it would count as matching
  // nothing and be written as an insert, adding a replace delete and an insert for id 3 to the
  // trace.
  f.driver->On(upd, Reply::Affected(1));
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {"email", "name"},
                                       batch, nullptr));
  // The replace delete goes out as a plain exec before each insert, while the batch's own
  // statements are prepared. The delete by key for id 4 is a different statement and gets its own
  // prepare.
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin",
                           "exec " + replace + " [b'a@x', 'a']",
                           "prepare " + ins,
                           "stmt_exec " + ins + " [1, 'a']",
                           "prepare " + upd,
                           "stmt_exec " + upd + " ['c', 3]",
                           "exec " + replace + " [NULL, 'b']",
                           "stmt_exec " + ins + " [2, 'b']",
                           "prepare " + del,
                           "stmt_exec " + del + " [4]",
                           "commit",
                       }));
}

// With replace-on-conflict columns an update that matches no row lost its
// row to an earlier insert's replace delete: it is written as an insert, and
// the count of such updates is reported before the commit.
TEST(ApplyMutationsTest, ReplaceOnConflictUpdateThatMatchesNoRowInserts) {
  Fixture f(kPostgres);
  const std::string replace = "DELETE FROM \"t\" WHERE \"name\" = $1";
  const std::string ins = "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
  const std::string upd = "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2";
  // No reply is scripted for the update, so it reports no affected rows and takes the insert path.
  std::vector<Mutation> batch{Insert(1, "a"), Update(3, "c")};
  ProgressLog log;
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {"name"}, batch,
                                       log.Func()));
  // The update is tried first. Its replacement then behaves like any insert: a replace delete for
  // 'c', followed by the insert already prepared for row 1, with id 3 taken from the row's cells.
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin",
                           "exec " + replace + " ['a']",
                           "prepare " + ins,
                           "stmt_exec " + ins + " [1, 'a']",
                           "prepare " + upd,
                           "stmt_exec " + upd + " ['c', 3]",
                           "exec " + replace + " ['c']",
                           "stmt_exec " + ins + " [3, 'c']",
                           "commit",
                       }));
  // Guards the index below, since size() is unsigned and subtracting 3 from a smaller size would
  // wrap around.
  ASSERT_GE(log.calls.size(), 3u);
  // Third from the end, ahead of "committing" and "done". The figures are one such update out of
  // two mutations in the batch.
  EXPECT_EQ(log.calls[log.calls.size() - 3], "updates_inserted 1/2");

  // Without replace-on-conflict columns nothing is inserted for it.
  Fixture g(kPostgres);
  std::vector<Mutation> one{Update(3, "c")};
  ASSERT_TRUE(g.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {}, one, nullptr));
  EXPECT_EQ(g.Trace(), (std::vector<std::string>{"begin", "prepare " + upd,
                                                 "stmt_exec " + upd + " ['c', 3]", "commit"}));
}

TEST(ApplyMutationsTest, SQLServerBatchesGoToTheStagedApplyAfterTheSameChecks) {
  Fixture f(kSQLServer);
  std::vector<Mutation> keyless{Delete(1)};
  auto r = f.client->ApplyMutations(Bg(), "t", kNone, kCols, kNone, kNone, keyless, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "keys are required for update and delete mutations");
  // The same batch now has its key column, so it passes the key requirement and reaches the name
  // check on "e-mail".
  r = f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kNone, {"e-mail"}, keyless, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "replace-on-conflict must be a bare identifier or dot-qualified identifier");
  EXPECT_TRUE(f.Trace().empty());

  ProgressLog log;
  std::vector<Mutation> batch{Delete(1), Delete(2)};
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kNone, kNone, batch, log.Func()));
  // Staged by bulk copy and applied set-based: nothing is prepared row by row.
  EXPECT_TRUE(f.driver->CallsOf(Op::kPrepare).empty());
  // One staged row per mutation, deletes included.
  EXPECT_EQ(f.driver->CallsOf(Op::kBulkRow).size(), 2u);
  // Only the first and last reports are fixed here; the phases between them are left open for the
  // staged path.
  EXPECT_EQ(log.calls.front(), "starting 0/2");
  EXPECT_EQ(log.calls.back(), "done 2/2");
}

}  // namespace
}  // namespace kelpotter::datasource
