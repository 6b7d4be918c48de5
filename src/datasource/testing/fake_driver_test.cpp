/*
 * Checks the fake itself, since tests built on it rely on its script order and its trace. The
 * first test follows replies from rules to queue to the empty default and compares the complete
 * trace; the second covers scripted failures, cancellation and a connection that breaks.
 */
#include "datasource/testing/fake_driver.h"

#include <gtest/gtest.h>

#include "base/testing/background.h"

namespace kelpotter::datasource::testing {
namespace {

using base::testing::Bg;

TEST(FakeDriverTest, RulesThenQueueThenEmptyAndEveryCallRecorded) {
  auto d = FakeDriver::Make("sqlserver");
  d->On("SELECT 1", Reply::Table({"x"}, {{Value::Int(1)}}));
  // Limited to one use, so the second DELETE falls through to the queue and gets 3 instead of 7.
  d->OnContains("FROM t", Reply::Affected(7), 1);
  d->Enqueue(Reply::Affected(3));
  d->Enqueue(Reply::Failure("boom"));

  auto conn = d->Connect(Bg(), "dsn").value();
  auto rows = conn->Query(Bg(), "SELECT 1", {}).value();
  ASSERT_EQ(rows->Columns().size(), 1u);
  EXPECT_EQ(rows->Columns()[0].name, "x");
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ(rows->Current()[0], Value::Int(1));
  EXPECT_FALSE(rows->Next().value());
  EXPECT_EQ(d->LiveRows(), 1);
  // Destroying the rows closes them; reaching the end alone left them counted as open.
  rows.reset();
  EXPECT_EQ(d->LiveRows(), 0);

  std::vector<Value> args{Value::Text("a"), Value::Null()};
  EXPECT_EQ(conn->Exec(Bg(), "DELETE FROM t", args).value(), 7);   // rule, once
  EXPECT_EQ(conn->Exec(Bg(), "DELETE FROM t", args).value(), 3);   // queue
  auto failed = conn->Exec(Bg(), "UPDATE u", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom");
  EXPECT_EQ(conn->Exec(Bg(), "UPDATE u", {}).value(), 0);  // nothing scripted

  auto stmt = conn->Prepare(Bg(), "INSERT ?").value();
  std::vector<Value> one{Value::FromBytes("b")};
  EXPECT_TRUE(stmt->Exec(Bg(), one));
  auto bulk = conn->BeginBulkCopy(Bg(), "#s", {"a", "b"}, {true, 2}).value();
  EXPECT_TRUE(bulk->AddRow(args));
  EXPECT_EQ(bulk->Finish().value(), 1);
  // Closes the connection before the trace is read, so that "close" is its last line.
  conn.reset();

  EXPECT_EQ(d->Trace(), (std::vector<std::string>{
                            "connect dsn",
                            "query SELECT 1",
                            "exec DELETE FROM t ['a', NULL]",
                            "exec DELETE FROM t ['a', NULL]",
                            "exec UPDATE u",
                            "exec UPDATE u",
                            "prepare INSERT ?",
                            "stmt_exec INSERT ? [b'b']",
                            "bulk_begin #s (a, b) keep_identity rows_per_batch=2",
                            "bulk_row ['a', NULL]",
                            "bulk_finish",
                            "close",
                        }));
  EXPECT_EQ(d->LiveConns(), 0);
}

TEST(FakeDriverTest, ScriptedFailuresSkipAndCancelledContext) {
  auto d = FakeDriver::Make();
  d->FailNext(Op::kConnect, Error("refused"));
  // Skip 1 lets the first commit succeed and fails the second.
  d->FailNext(Op::kCommit, Error("late"), 1);
  auto bad = d->Connect(Bg(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "refused");

  auto conn = d->Connect(Bg(), "x").value();
  EXPECT_TRUE(conn->Commit(Bg()));
  auto late = conn->Commit(Bg());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "late");

  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  // Nothing is scripted for this query, so the error can only come from the context.
  auto q = conn->Query(*ctx, "SELECT 1", {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "context canceled");

  Reply broken;
  broken.break_conn = true;
  broken.end_error = Error("lost");
  d->Enqueue(broken);
  // The query itself succeeds because end_error waits for Next(), while the connection is already
  // unhealthy.
  auto rows = conn->Query(Bg(), "SELECT 2", {}).value();
  EXPECT_FALSE(conn->Healthy());
  auto end = rows->Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "lost");
  EXPECT_EQ(d->CallsOf(Op::kConnect).size(), 2u);
  // The refused connect was recorded but did not use up a number, so the surviving connection is
  // 1.
  EXPECT_EQ(d->CallsOf(Op::kQuery).back().conn, 1);
}

}  // namespace
}  // namespace kelpotter::datasource::testing
