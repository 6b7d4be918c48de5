// SQL text, arguments and call order of the row writers and mutation
// batches, through the recording fake of the access layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/driver_client.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using testing::FakeDriver;
using testing::Op;
using testing::Reply;

using base::testing::Bg;

// The driver name picks both the fake driver and the client in Fixture, so this one string decides
// the quoting, the placeholders and the write path of a test. Several tests also print it when an
// expectation fails.
struct Dialect {
  std::string driver;
};
const Dialect kMySQL{"mysql"};
const Dialect kPostgres{"postgres"};
const Dialect kSQLServer{"sqlserver"};

struct Fixture {
  explicit Fixture(const Dialect& d)
      : driver(FakeDriver::Make(d.driver)),
        client(testing::DriverClient(d.driver, Pool::Open(driver, "dsn"))) {}
  // The recorded calls without the connection's own open and close.
  std::vector<std::string> Trace() const {
    // An empty result means that no statement, prepare or transaction was recorded; it does not
    // show that no connection was opened, because those lines are dropped here.
    std::vector<std::string> out;
    for (auto& line : driver->Trace()) {
      // An open is matched by prefix, so whatever follows the word on that line is dropped with
      // it. A close is matched as the whole line, and a longer line that merely begins with it
      // would stay in the trace.
      if (line.starts_with("connect") || line == "close") continue;
      out.push_back(line);
    }
    return out;
  }
  // It must stay above client: members are initialised in declaration order, and the initialiser
  // of client opens its pool on this driver. Swapped, the pool would be handed a pointer that is
  // not constructed yet.
  std::shared_ptr<FakeDriver> driver;
  std::unique_ptr<SQLClient> client;
};

// The key goes into KeyRaw alone, and the text forms of the cells stay empty. A helper whose
// mutation needs the key as text for an error message has to set Key afterwards, as Update and
// Delete do.
Row MakeRow(std::vector<std::pair<std::string, Value>> cells, std::vector<Value> key = {}) {
  Row r;
  for (auto& [name, v] : cells) r.Set(name, v, "", "");
  r.KeyRaw = std::move(key);
  return r;
}

// An insert carries neither a key nor a Before row. Its id is an ordinary cell, which is why
// batches made only of inserts can run without key columns.
Mutation Insert(int id, std::string name) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(std::move(name))}});
  return m;
}
// Updates and deletes carry the row as read, whose name was "old".
Mutation Update(int id, std::string name) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  // The row holds the new name, while KeyRaw holds the value that finds the existing row. For
  // Update(4, "d") the row path binds 'd' for SET and 4 for the key.
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(std::move(name))}},
                  {Value::Int(id)});
  // This text is what a failed update quotes, as in: update of key "2". The raw key is used for
  // binding and not for the message.
  m.Row.Key = std::to_string(id);
  // The name in Before is bound in the WHERE clause after the key, so Update(4, "d") sends ['d',
  // 4, 'old'].
  m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text("old")}}, {Value::Int(id)});
  return m;
}
Mutation Delete(int id) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  // A delete has no new row, so its key travels in KeyValue, and Before supplies the compared
  // values: Delete(1) sends [1, 'old'] when name is a compared column.
  m.KeyValue = {Value::Int(id)};
  m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text("old")}}, {Value::Int(id)});
  // For a delete the key text sits on Before, where an update has it on Row. The message about a
  // delete that matched two rows quotes it.
  m.Before.Key = std::to_string(id);
  return m;
}

// Every update and delete finds its one row.
void EachWriteFindsItsRow(FakeDriver& d) {
  // The pattern takes in a grouped UPDATE as well as a row by row one, so a test that wants
  // another count for some update registers its own reply before calling this function.
  d.OnContains("UPDATE ", Reply::Affected(1));
  // The pattern reaches as far as the key column on purpose. A replace delete begins its WHERE
  // with another column, and a grouped delete goes on with USING, so neither is answered by this
  // reply.
  d.OnContains("DELETE FROM \"t\" WHERE \"id\"", Reply::Affected(1));
  d.OnContains("DELETE FROM `t` WHERE `id`", Reply::Affected(1));
}

const Strings kKeys{"id"};

// The PostgreSQL statement that moves the sequences of the columns given
// numbers, with its arguments: the table, the columns, the largest and the
// smallest numbers.
std::string Advance(const std::string& args) {
  // The statement text is taken from the library itself, so the tests using it pin where the
  // statement runs and with which arguments, but not its wording.
  return "exec " + std::string(AdvanceSequencesStatement()) + " " + args;
}
// The list includes the key column, so inserts give explicit ids. On PostgreSQL that brings in
// OVERRIDING SYSTEM VALUE and the sequence statement. Its order is also the order of the insert
// arguments.
const Strings kCols{"id", "name"};
const Strings kNone{};

TEST(RowWritesTest, StatementsAndArgumentsInEveryDialect) {
  struct Case {
    Dialect dialect;
    std::vector<std::string> trace;
  };
  // Numbered placeholders run on from SET into WHERE: with two columns set, the keys become $3 and
  // $4, or @p3 and @p4. PostgreSQL has four lines where the others have three, because its insert
  // gives a number to id and the sequence statement follows at once, with 7 as both largest and
  // smallest.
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
        Advance("['\"s\".\"t\"', '{\"id\"}', '{7}', '{7}']"),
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
    // The WHERE values come from the KeyRaw of the row, matched to the key columns by position.
    // The row has no cell called region, yet 'eu' is bound for it.
    ASSERT_TRUE(f.client->UpdateRow(Bg(), "s.t", {"name", "blob"}, {"id", "region"}, row));
    // The second value differs from the 'eu' in the row's own key, so the expected b'k\x02' shows
    // that the delete binds the key passed to it.
    std::vector<Value> key{Value::Int(7), Value::FromBytes("k\x02")};
    ASSERT_TRUE(f.client->DeleteRow(Bg(), "s.t", {"id", "region"}, key));
    EXPECT_EQ(f.Trace(), c.trace) << c.dialect.driver;
  }
}

TEST(RowWritesTest, ArgumentErrorsInTheirOrderAndNothingSent) {
  Fixture f(kPostgres);
  Row row = MakeRow({{"id", Value::Int(1)}}, {Value::Int(1)});
  std::vector<Value> one{Value::Int(1)};
  // Each call runs while its case is being built, and got stores the result. All of them share one
  // fixture, so the single trace check at the end covers every call in the test.
  struct Case {
    std::string what;
    Result<void> got;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"insert bad table", f.client->InsertRow(Bg(), "", {"a"}, row), "table is required"});
  cases.push_back({"insert no columns", f.client->InsertRow(Bg(), "t", {}, row),
                   "insert requires at least one column"});
  cases.push_back({"insert bad column", f.client->InsertRow(Bg(), "t", {"a", "b-c"}, row),
                   "column \"b-c\" must be a bare identifier or dot-qualified identifier"});
  // The table name is bad and both lists are empty, yet the table is what gets reported: its check
  // comes before the one for key columns.
  cases.push_back({"update table first", f.client->UpdateRow(Bg(), "t;", {}, {}, row),
                   "table must be a bare identifier or dot-qualified identifier"});
  cases.push_back({"update no keys", f.client->UpdateRow(Bg(), "t", {"a"}, {}, row),
                   "at least one key column is required"});
  // Both names are bad, and the key is reported, so keys are checked before columns here. A blank
  // name gets the "is required" message and not the one about identifiers.
  cases.push_back({"update key before column", f.client->UpdateRow(Bg(), "t", {"x y"}, {" "}, row),
                   "key is required"});
  cases.push_back({"update column", f.client->UpdateRow(Bg(), "t", {"1a"}, {"id"}, row),
                   "column \"1a\" must be a bare identifier or dot-qualified identifier"});
  // The names are valid, so the call gets as far as counting: KeyRaw holds one value for two key
  // columns. The delete below words the same mismatch differently.
  cases.push_back({"update arity", f.client->UpdateRow(Bg(), "t", {"a"}, {"id", "b"}, row),
                   "row key arity 1 does not match 2 configured key columns"});
  cases.push_back({"delete no keys", f.client->DeleteRow(Bg(), "t", {}, one),
                   "at least one key column is required"});
  // One value against two key columns would also fail the count, so this case shows that key names
  // are checked before the arity.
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
  // This covers the rejected calls as well as the update that succeeded with nothing to set.
  EXPECT_TRUE(f.Trace().empty());
}

TEST(RowWritesTest, ExecutorErrorsPassThroughUnchanged) {
  Fixture f(kMySQL);
  f.driver->OnContains("INSERT", Reply::Failure("Duplicate entry '1' for key 'PRIMARY'"));
  // The row is built without a key, since an insert takes its values from the cells. The message
  // is compared in full, so even a prefix added on the way up would fail the test.
  auto r = f.client->InsertRow(Bg(), "t", {"id"}, MakeRow({{"id", Value::Int(1)}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Duplicate entry '1' for key 'PRIMARY'");
}

TEST(RowWritesTest, TransactionExecutorRunsTheSameStatementsInsideTheTransaction) {
  Fixture f(kPostgres);
  // The test owns this transaction and ends it itself. DeleteRowExec only sends its statement
  // through the executor it is given, so the expected trace has one begin and one rollback with
  // the delete between them.
  auto tx = f.client->pool().Begin(Bg()).value();
  TxExec exec(*tx);
  ASSERT_TRUE(DeleteRowExec(*f.client, Bg(), exec, "t", {"id"}, std::vector<Value>{Value::Int(3)}));
  ASSERT_TRUE(tx->Rollback(Bg()));
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin", "exec DELETE FROM \"t\" WHERE \"id\" = $1 [3]", "rollback"}));
}

TEST(MutationProgressIntervalTest, Table) {
  // The pairs sit on both sides of each step, and the upper bounds are inclusive: a total of 100
  // still reports every 10, while 101 reports every 25. Zero and negative totals give 1, so the
  // interval stays positive.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {-1, 1},   {0, 1},     {1, 10},     {100, 10},   {101, 25},  {500, 25},
      {501, 50}, {1000, 50}, {1001, 100}, {5000, 100}, {5001, 250}};
  for (auto [total, want] : cases) EXPECT_EQ(MutationProgressInterval(total), want) << total;
}

struct ProgressLog {
  MutationProgressFunc Func() {
    // The callback captures this, so the log has to outlive the call it is passed to and must not
    // be moved meanwhile. A call with 25, 250 and "applying" is stored as "applying 25/250".
    return [this](int64_t done, int64_t total, std::string_view phase) {
      calls.push_back(std::string(phase) + " " + std::to_string(done) + "/" + std::to_string(total));
    };
  }
  std::vector<std::string> calls;
};

TEST(ApplyMutationsTest, PreparesEachKindOncePerBatchAndKeepsTheBatchOrder) {
  Fixture f(kPostgres);
  EachWriteFindsItsRow(*f.driver);
  // The kinds are interleaved so that any regrouping would show in the trace. They first appear as
  // delete, insert, update, which is also the order of the expected prepares.
  std::vector<Mutation> batch{Delete(1), Insert(2, "b"), Delete(3), Update(4, "d"),
                              Insert(5, "e"), Update(6, "f"), Delete(7)};
  ProgressLog log;
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, kNone, batch, log.Func()));
  // A catalogue that shows nothing (the fake has no rows for it) proves
  // nothing: the batch keeps list order.
  auto trace = f.Trace();
  // The lines below read and erase the second entry, so a shorter trace has to stop the test here.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_TRUE(trace[1].starts_with("query SELECT c.relkind = 'r'")) << trace[1];
  // Once its beginning has been checked, the catalogue query is dropped, so the full comparison
  // below does not depend on the rest of its text.
  trace.erase(trace.begin() + 1);
  // The row is found by its key and the compared values as read.
  const std::string del = "DELETE FROM \"t\" WHERE \"id\" = $1 AND \"name\" IS NOT DISTINCT FROM $2";
  const std::string ins = "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
  const std::string upd =
      "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2 AND \"name\" IS NOT DISTINCT FROM $3";
  // The sequence arguments count updated rows as well as inserted ones: 2 comes from Insert(2) and
  // 6 from Update(6). The deleted ids 1 and 7 lie outside that range and are left out.
  EXPECT_EQ(trace, (std::vector<std::string>{
                           "query SELECT * FROM \"t\" WHERE 1 = 0",
                           "begin",
                           // Each kind is prepared before the run that
                           // sends every statement without waiting.
                           "prepare " + del,
                           "prepare " + ins,
                           "prepare " + upd,
                           "stmt_exec " + del + " [1, 'old']",
                           "stmt_exec " + ins + " [2, 'b']",
                           "stmt_exec " + del + " [3, 'old']",
                           "stmt_exec " + upd + " ['d', 4, 'old']",
                           "stmt_exec " + ins + " [5, 'e']",
                           "stmt_exec " + upd + " ['f', 6, 'old']",
                           "stmt_exec " + del + " [7, 'old']",
                           // The sequence of the key, if it owns one, moves past the
                           // numbers written, before the commit.
                           Advance("['\"t\"', '{\"id\"}', '{6}', '{2}']"),
                           "commit",
                       }));
  // A total of 7 has an interval of 10, so no step inside the batch is reported and only the final
  // count appears.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"starting 0/7", "applying 7/7",
                                                 "committing 7/7", "done 7/7"}));
}

// A PostgreSQL table whose catalogue shows an ordinary table keyed by its
// primary key "id" (int4), with a varchar "name" and nothing else.
void OrderFreePostgresTable(FakeDriver& d) {
  // Each of the three replies is tied to a fragment of one catalogue query. If such a query is
  // reworded past its fragment, the table proves nothing and the batch falls back to list order,
  // which makes the grouped test fail.
  d.OnContains("FROM pg_catalog.pg_class c WHERE", Reply::Table({"plain"}, {{Value::Int(1)}}));
  d.OnContains("FROM pg_catalog.pg_index ix",
               Reply::Table({"index", "whole", "column"},
                            {{Value::Int(7), Value::Int(1), Value::Text("id")}}));
  // The type texts return as casts in the grouped statements: the reply pg_catalog.int4 for id
  // becomes $1::pg_catalog.int4, so both places have to change together.
  d.OnContains("pg_catalog.quote_ident(t.typname)",
               Reply::Table({"name", "type", "numeric", "generated", "identity", "none", "default"},
                            {{Value::Text("id"), Value::Text("pg_catalog.int4"), Value::Int(1),
                              Value::Int(0), Value::Int(0), Value::Int(1), Value::Text("")},
                             {Value::Text("name"), Value::Text("pg_catalog.\"varchar\""),
                              Value::Int(0), Value::Int(0), Value::Int(0), Value::Int(1),
                              Value::Text("")}}));
}

// Where the order cannot be seen, the batch goes as one statement per kind,
// deletes, updates, then inserts, sent together under a savepoint: the
// VALUES columns are typed, and each row is matched as the row path matches
// it. A chunk that writes other than one row per mutation is undone and the
// batch replayed in list order.
TEST(ApplyMutationsTest, PostgresBatchGroupedByKindWhereTheOrderCannotBeSeen) {
  // Placeholders are numbered tuple by tuple: two deletes with a key and a compared value each
  // take $1 to $4. ko_k0 is joined to the key, and ko_b0 is compared with the name as read.
  const std::string del =
      "DELETE FROM \"t\" USING (VALUES ($1::pg_catalog.int4, $2::pg_catalog.\"varchar\"), "
      "($3::pg_catalog.int4, $4::pg_catalog.\"varchar\")) AS ko_v(ko_k0, ko_b0) WHERE \"id\" = "
      "ko_v.ko_k0 AND \"name\" IS NOT DISTINCT FROM ko_v.ko_b0";
  // The new value stands first in each tuple, then the key, then the value as read. The arguments
  // are therefore 'd', 4, 'old' followed by 'f', 6, 'old', for $1 to $6.
  const std::string upd =
      "UPDATE \"t\" SET \"name\" = ko_v.ko_s0 FROM (VALUES ($1::pg_catalog.\"varchar\", "
      "$2::pg_catalog.int4, $3::pg_catalog.\"varchar\"), ($4::pg_catalog.\"varchar\", "
      "$5::pg_catalog.int4, $6::pg_catalog.\"varchar\")) AS ko_v(ko_s0, ko_k0, ko_b0) WHERE "
      "\"id\" = ko_v.ko_k0 AND \"name\" IS NOT DISTINCT FROM ko_v.ko_b0";
  const std::string ins =
      "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1::pg_catalog.int4, "
      "$2::pg_catalog.\"varchar\"), ($3::pg_catalog.int4, $4::pg_catalog.\"varchar\")";
  // The six ids differ, so running the deletes first, then the updates, then the inserts touches
  // no row twice and ends in the same state as list order.
  const std::vector<Mutation> batch{Delete(1), Insert(2, "b"), Delete(3),
                                    Update(4, "d"), Insert(5, "e"), Update(6, "f")};
  // The batch has two deletes. A reply of 2 lets the grouped attempt stand; a reply of 1 is one
  // row short and forces the replay in list order.
  for (int64_t deleted : {2, 1}) {
    SCOPED_TRACE(deleted);
    Fixture f(kPostgres);
    OrderFreePostgresTable(*f.driver);
    // This reply is bound to the whole grouped text, so the short count hits only the grouped
    // delete. The row by row deletes of the replay are answered by EachWriteFindsItsRow with 1 and
    // pass.
    f.driver->On(del, Reply::Affected(deleted));
    f.driver->On(upd, Reply::Affected(2));
    f.driver->On(ins, Reply::Affected(2));
    // Registered after the exact replies, because its UPDATE pattern fits the grouped update too,
    // which has to report 2 rows for the attempt to stand.
    EachWriteFindsItsRow(*f.driver);
    ProgressLog log;
    ASSERT_TRUE(
        f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, kNone, batch, log.Func()));
    auto trace = f.Trace();
    // The schema and the three catalogue reads come before the transaction.
    ASSERT_GE(trace.size(), 5u);
    // Dropping exactly these four reads makes the comparison start at begin. One more or one fewer
    // read ahead of the transaction would shift the trace and fail it.
    trace.erase(trace.begin(), trace.begin() + 4);
    // These lines are expected in both rounds. Even when the delete comes back short, the update
    // and the insert have already been sent, since the counts are judged after the whole group has
    // gone out.
    std::vector<std::string> want{
        "begin",
        "exec SAVEPOINT ko_by_kind",
        "prepare " + del,
        "prepare " + upd,
        "prepare " + ins,
        "stmt_exec " + del + " [1, 'old', 3, 'old']",
        "stmt_exec " + upd + " ['d', 4, 'old', 'f', 6, 'old']",
        "stmt_exec " + ins + " [2, 'b', 5, 'e']",
    };
    // The replay stays in the same transaction: it goes back to the savepoint, prepares the
    // single-row statements afresh and sends the six mutations in their original order.
    if (deleted != 2) {
      // Nothing of the attempt stays; list order meets the short count
      // again, row by row, where the row path checks it.
      const std::string row_del =
          "DELETE FROM \"t\" WHERE \"id\" = $1 AND \"name\" IS NOT DISTINCT FROM $2";
      const std::string row_ins =
          "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
      const std::string row_upd =
          "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2 AND \"name\" IS NOT DISTINCT FROM $3";
      for (const std::string& line : std::vector<std::string>{
               "exec ROLLBACK TO SAVEPOINT ko_by_kind",
               "prepare " + row_del,
               "prepare " + row_ins,
               "prepare " + row_upd,
               "stmt_exec " + row_del + " [1, 'old']",
               "stmt_exec " + row_ins + " [2, 'b']",
               "stmt_exec " + row_del + " [3, 'old']",
               "stmt_exec " + row_upd + " ['d', 4, 'old']",
               "stmt_exec " + row_ins + " [5, 'e']",
               "stmt_exec " + row_upd + " ['f', 6, 'old']",
           }) {
        want.push_back(line);
      }
    }
    // The sequence statement runs once, after whichever path completed the batch. Both paths write
    // the same ids, so the range from 2 to 6 is the same.
    want.push_back(Advance("['\"t\"', '{\"id\"}', '{6}', '{2}']"));
    want.push_back("commit");
    EXPECT_EQ(trace, want);
    // Progress looks the same in both rounds: an undone attempt neither reports a count nor starts
    // the numbering again.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"starting 0/6", "applying 6/6",
                                                   "committing 6/6", "done 6/6"}));
  }
}

TEST(ApplyMutationsTest, ProgressIsThinnedByTheInterval) {
  Fixture f(kMySQL);
  std::vector<Mutation> batch;
  // A total of 250 falls in the range from 101 to 500, where the interval is 25.
  for (int i = 0; i < 250; ++i) batch.push_back(Insert(i, "x"));
  ProgressLog log;
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kNone, kNone, batch, log.Func()));
  std::vector<std::string> want{"starting 0/250"};
  // That gives ten lines, from 25 to 250. The last one coincides with the end of the batch, which
  // is not reported a second time.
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
  // The names are valid and a callback is given, yet an empty batch returns success before the
  // first progress call and before a transaction is opened.
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kCols, kNone, {}, log.Func()));
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(f.Trace().empty());

  // Without keys, one update or delete fails the call before anything runs.
  for (auto bad : {Update(2, "b"), Delete(2)}) {
    // The valid insert stands first, so the empty trace shows that the whole batch is scanned for
    // updates and deletes up front, and not rejected on reaching the second mutation.
    std::vector<Mutation> batch{Insert(1, "a"), bad};
    auto r = f.client->ApplyMutations(Bg(), "t", kNone, kCols, kCols, kNone, batch, log.Func());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "keys are required for update and delete mutations");
  }
  EXPECT_TRUE(f.Trace().empty());
  EXPECT_TRUE(log.calls.empty());

  std::vector<Mutation> inserts{Insert(1, "a"), Insert(2, "b")};
  // An empty key list is accepted when the batch holds only inserts, and a null progress function
  // is accepted too.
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
  // In the first four cases a later list is bad as well, which fixes the order: table, keys,
  // insert columns, update columns, replace columns. The batch is a single insert, so the key,
  // update and replace lists are checked even when no mutation uses them. Insert and update
  // columns share the label "column".
  const std::vector<Case> cases = {
      {" ", {"x-"}, kCols, kCols, kNone, "table is required"},
      {"t", {"x-"}, {"-"}, kCols, kNone,
       "key must be a bare identifier or dot-qualified identifier"},
      {"t", kKeys, {"a b"}, {"-"}, kNone,
       "column \"a b\" must be a bare identifier or dot-qualified identifier"},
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
    std::function<void(FakeDriver&)> script;
    std::vector<Mutation> batch;
    Strings update_columns;
    std::string message;
    std::vector<std::string> progress;
  };
  const std::string ins = "INSERT INTO `t` (`id`, `name`) VALUES (?, ?)";
  Mutation odd = Insert(9, "z");
  // The value 42 matches none of the three kinds used here. In its case this mutation comes last,
  // after two valid ones, and the whole batch must still be undone.
  odd.Kind = static_cast<MutationKind>(42);
  // The progress lists show how far a batch came. A failure while preparing or applying leaves
  // only the starting line, and a failed commit has also reported applying and committing, but not
  // done. An update with no columns to set is an error in a batch, whereas UpdateRow takes it as
  // success.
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
      {"an update that finds no row", [](FakeDriver& d) { d.OnContains("UPDATE", Reply::Affected(0)); },
       {Insert(1, "a"), Update(2, "b"), Delete(3)}, {"name"},
       "update of key \"2\": row changed since it was read; run the sync again", {"starting 0/3"}},
      {"a delete that removes two rows", [](FakeDriver& d) { d.OnContains("DELETE", Reply::Affected(2)); },
       {Delete(3)}, {"name"},
       "delete of key \"3\" matched 2 rows; a write must change exactly the row it planned",
       {"starting 0/1"}},
  };
  for (const auto& c : cases) {
    Fixture f(kMySQL);
    // The script comes before the general replies because both may fit the same statement. The
    // case of an update that finds no row needs its count of 0 to win over the 1 registered next.
    c.script(*f.driver);
    EachWriteFindsItsRow(*f.driver);
    ProgressLog log;
    auto r = f.client->ApplyMutations(Bg(), "t", kKeys, kCols, c.update_columns, kNone, c.batch,
                                      log.Func());
    ASSERT_FALSE(r) << c.what;
    // The kind's own text is whatever the enum names it; the words before it are fixed.
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(log.calls, c.progress) << c.what;
    auto trace = f.Trace();
    ASSERT_FALSE(trace.empty());
    // Only catalogue reads (the column types, what the table lets a
    // batch rely on) may come before the transaction.
    const auto begin = std::find(trace.begin(), trace.end(), "begin");
    // A begin is required in every case, so the unsupported kind and the empty update columns are
    // also reported from inside the transaction and need its rollback.
    ASSERT_NE(begin, trace.end()) << c.what;
    for (auto it = trace.begin(); it != begin; ++it) {
      EXPECT_TRUE(it->starts_with("query SELECT ")) << c.what << ": " << *it;
    }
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
  // The email column is not among the insert columns, so this value is used only by the replace
  // delete. That delete is still sent with NULL bound, and since an SQL comparison using = with
  // NULL is not true, it removes no row.
  null_email.Row.Set("email", Value::Null(), "null", "<null>");
  Mutation with_email = Insert(1, "a");
  with_email.Row.Set("email", Value::FromBytes("a@x"), "a@x", "s:a@x");
  std::vector<Mutation> batch{with_email, Update(3, "c"), null_email, Delete(4)};
  // The replace columns are joined with AND in the order given and take their values from the row
  // about to be inserted. Neither the key nor any old value takes part.
  const std::string replace = "DELETE FROM \"t\" WHERE \"email\" = $1 AND \"name\" = $2";
  const std::string ins = "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
  const std::string upd =
      "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2 AND \"name\" IS NOT DISTINCT FROM $3";
  const std::string del = "DELETE FROM \"t\" WHERE \"id\" = $1 AND \"name\" IS NOT DISTINCT FROM $2";
  EachWriteFindsItsRow(*f.driver);
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {"email", "name"},
                                       batch, nullptr));
  // With replace columns the trace goes straight from the schema query to begin, with no catalogue
  // read between them. Statements are prepared at first use instead of up front, so the second
  // insert reuses the first one's prepare, while the replace delete is sent unprepared each time.
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "query SELECT * FROM \"t\" WHERE 1 = 0",
                           "begin",
                           "exec " + replace + " [b'a@x', 'a']",
                           "prepare " + ins,
                           "stmt_exec " + ins + " [1, 'a']",
                           "prepare " + upd,
                           "stmt_exec " + upd + " ['c', 3, 'old']",
                           "exec " + replace + " [NULL, 'b']",
                           "stmt_exec " + ins + " [2, 'b']",
                           "prepare " + del,
                           "stmt_exec " + del + " [4, 'old']",
                           Advance("['\"t\"', '{\"id\"}', '{3}', '{1}']"),
                           "commit",
                       }));
}

// With replace-on-conflict columns an update that matches no row, and
// whose key is no longer there, lost its row to an earlier insert's replace
// delete: it is written as an insert, and the count of such updates is
// reported before the commit. A row still there under its key has changed
// since it was read.
TEST(ApplyMutationsTest, ReplaceOnConflictUpdateThatMatchesNoRowInserts) {
  // EachWriteFindsItsRow is left out deliberately: without a scripted reply the update counts as
  // having matched no row, which is the situation under test.
  Fixture f(kPostgres);
  const std::string replace = "DELETE FROM \"t\" WHERE \"name\" = $1";
  const std::string ins = "INSERT INTO \"t\" (\"id\", \"name\") OVERRIDING SYSTEM VALUE VALUES ($1, $2)";
  const std::string upd =
      "UPDATE \"t\" SET \"name\" = $1 WHERE \"id\" = $2 AND \"name\" IS NOT DISTINCT FROM $3";
  const std::string exists = "SELECT COUNT(*) FROM \"t\" WHERE \"id\" = $1";
  // A count of 0 says that the key is gone, which turns the update into an insert.
  f.driver->On(exists, Reply::Table({"count"}, {{Value::Int(0)}}));
  std::vector<Mutation> batch{Insert(1, "a"), Update(3, "c")};
  ProgressLog log;
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {"name"}, batch,
                                       log.Func()));
  // The update turned insert goes through the same steps as a listed insert: the replace delete
  // with its new name 'c', then the already prepared insert with [3, 'c']. Its id 3 also sets the
  // upper end of the sequence range.
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "query SELECT * FROM \"t\" WHERE 1 = 0",
                           "begin",
                           "exec " + replace + " ['a']",
                           "prepare " + ins,
                           "stmt_exec " + ins + " [1, 'a']",
                           "prepare " + upd,
                           "stmt_exec " + upd + " ['c', 3, 'old']",
                           "prepare " + exists,
                           "stmt_query " + exists + " [3]",
                           "exec " + replace + " ['c']",
                           "stmt_exec " + ins + " [3, 'c']",
                           Advance("['\"t\"', '{\"id\"}', '{3}', '{1}']"),
                           "commit",
                       }));
  ASSERT_GE(log.calls.size(), 3u);
  // Third from the end, ahead of the committing and done lines. The batch has a single update, so
  // the 2 is the size of the batch and not the number of updates.
  EXPECT_EQ(log.calls[log.calls.size() - 3], "updates_inserted 1/2");

  Fixture present(kPostgres);
  // The same batch now finds a row under key 3, so the update must fail and not overwrite a row
  // that somebody else changed.
  present.driver->On(exists, Reply::Table({"count"}, {{Value::Int(1)}}));
  auto changed = present.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {"name"},
                                                batch, nullptr);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(),
            "update of key \"3\": row changed since it was read; run the sync again");

  // Without replace-on-conflict columns nothing is inserted for it: the
  // batch fails.
  Fixture g(kPostgres);
  // A lone update, so no earlier insert could have removed its row.
  std::vector<Mutation> one{Update(3, "c")};
  EXPECT_FALSE(g.client->ApplyMutations(Bg(), "t", kKeys, kCols, {"name"}, {}, one, nullptr));
  EXPECT_EQ(g.driver->CallsOf(Op::kCommit).size(), 0u);
  EXPECT_EQ(g.driver->CallsOf(Op::kRollback).size(), 1u);
}

// How an update or delete finds its row in each dialect: text keys by their
// bytes too (a collation may call "a" and "A" equal), the compared values
// NULL-safe as read, and PostgreSQL types without an equality by their text.
TEST(RowMatchTest, ConditionPerDialectAndColumnType) {
  const ColumnTypes types{{"k", "VARCHAR"}, {"id", "INT4"}, {"doc", "JSON"}, {"n", "INT4"},
                          {"s", "TEXT"}};
  struct Case {
    Dialect dialect;
    std::string sql;
    // One entry for each bound argument: 0 and up index the key columns, and -1 and down stand for
    // the compared columns, with -1 as the first. In {0, 1, 1, -1, -2, -3} the key k is bound
    // twice, once for the plain comparison and once for its bytes.
    std::vector<int> sources;
  };
  // The byte comparison is added for the text columns k and s and not for the integers. SQL Server
  // gets no such comparison; instead it binds each compared column twice, once for equality and
  // once for the NULL test, which gives eight sources where the others have six.
  const Case cases[] = {
      {kMySQL,
       "`id` = ? AND `k` = ? AND CAST(CONVERT(`k` USING utf8mb4) AS BINARY) = CAST(? AS BINARY) "
       "AND `n` <=> ? AND CAST(CONVERT(`s` USING utf8mb4) AS BINARY) <=> CAST(? AS BINARY) AND "
       "CAST(CONVERT(`doc` USING utf8mb4) AS BINARY) <=> CAST(? AS BINARY)",
       {0, 1, 1, -1, -2, -3}},
      {kPostgres,
       "\"id\" = $2 AND \"k\" = $3 AND \"k\"::text COLLATE \"C\" = $4::text AND \"n\" IS NOT "
       "DISTINCT FROM $5 AND \"s\"::text COLLATE \"C\" IS NOT DISTINCT FROM $6::text AND "
       "\"doc\"::text IS NOT DISTINCT FROM $7::text",
       {0, 1, 1, -1, -2, -3}},
      {kSQLServer,
       "[id] = @p2 AND [k] = @p3 AND ([n] = @p4 OR ([n] IS NULL AND @p5 IS NULL)) AND ([s] = @p6 "
       "OR ([s] IS NULL AND @p7 IS NULL)) AND ([doc] = @p8 OR ([doc] IS NULL AND @p9 IS NULL))",
       {0, 1, -1, -1, -2, -2, -3, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect.driver);
    Fixture f(c.dialect);
    // MySQL's JSON is text; on PostgreSQL JSON is compared as text.
    ColumnTypes t = types;
    if (c.dialect.driver == "mysql") t["doc"] = "JSON", t["id"] = "INT", t["n"] = "INT";
    // The last argument is the number of the first placeholder, here 2, as if one SET value came
    // before the condition. It shows in $2 and @p2, while MySQL placeholders carry no number.
    RowMatch m = BuildRowMatch(*f.client, {"id", "k"}, {"n", "s", "doc"}, t, 2);
    EXPECT_EQ(m.sql, c.sql);
    EXPECT_EQ(m.sources, c.sources);
    // Key values and the values read bind as they were read.
    Row before = MakeRow({{"n", Value()}, {"s", Value::Text("a")}, {"doc", Value::FromBytes("{}")}});
    // This stands for the SET value that occupies the first placeholder, so the values of the
    // condition start at index 1.
    std::vector<Value> args{Value::Int(0)};
    m.Fill(args, 1, std::vector<Value>{Value::Int(7), Value::FromBytes("x")}, before,
           {"n", "s", "doc"});
    // On PostgreSQL this makes 1 + 6 = 7 arguments, matching $7 as the last placeholder; on SQL
    // Server it makes 1 + 8 = 9, matching @p9.
    ASSERT_EQ(args.size(), 1 + c.sources.size());
    EXPECT_EQ(args[1], Value::Int(7));
    EXPECT_EQ(args[2], Value::FromBytes("x"));
    // The column doc is compared last in all three dialects, so its value ends the list even where
    // it is bound twice.
    EXPECT_EQ(args.back(), Value::FromBytes("{}"));
  }
}

TEST(ApplyMutationsTest, SQLServerBatchesGoToTheStagedApplyAfterTheSameChecks) {
  Fixture f(kSQLServer);
  std::vector<Mutation> keyless{Delete(1)};
  auto r = f.client->ApplyMutations(Bg(), "t", kNone, kCols, kNone, kNone, keyless, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "keys are required for update and delete mutations");
  // Keys are given this time, so the call gets past the key requirement and fails on the replace
  // column name.
  r = f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kNone, {"e-mail"}, keyless, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "replace-on-conflict must be a bare identifier or dot-qualified identifier");
  EXPECT_TRUE(f.Trace().empty());

  ProgressLog log;
  std::vector<Mutation> batch{Delete(1), Delete(2)};
  // The set-based delete reports both rows at once, which equals the number of deletes staged.
  f.driver->OnContains("DELETE target", Reply::Affected(2));
  ASSERT_TRUE(f.client->ApplyMutations(Bg(), "t", kKeys, kCols, kNone, kNone, batch, log.Func()));
  // Staged by bulk copy and applied set-based: nothing is prepared row by row.
  EXPECT_TRUE(f.driver->CallsOf(Op::kPrepare).empty());
  // One staged row for each mutation in the batch.
  EXPECT_EQ(f.driver->CallsOf(Op::kBulkRow).size(), 2u);
  // Only the first and last progress lines are pinned, which leaves the staged path free to report
  // its own steps between them.
  EXPECT_EQ(log.calls.front(), "starting 0/2");
  EXPECT_EQ(log.calls.back(), "done 2/2");
}

}  // namespace
}  // namespace kelpotter::datasource
