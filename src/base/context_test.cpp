#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelpotter {
namespace {

TEST(ContextTest, CancelReachesChildrenAndHooks) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::atomic<int> hooks{0};
  {
    auto guard = child->OnCancel([&] { hooks++; });
    std::thread t([&] { parent->Cancel(); });
    t.join();
  }
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err().error().Message(), "context canceled");
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, HookAfterGuardIsGoneDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  int hooks = 0;
  { auto guard = ctx->OnCancel([&] { hooks++; }); }
  ctx->Cancel();
  EXPECT_EQ(hooks, 0);
  // Registering on a cancelled context runs the hook at once.
  auto guard = ctx->OnCancel([&] { hooks++; });
  EXPECT_EQ(hooks, 1);
}

// What stopped a run is reported by every operation it stopped: the
// reason reaches the children made before and after, and the first one
// stays.
TEST(ContextTest, AReasonReachesEveryChildAndTheFirstStays) {
  auto parent = Context::WithCancel(Context::Background());
  auto before = Context::WithCancel(parent);
  auto grandchild = Context::WithDeadline(before, Context::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(parent->CancelReason(), "");
  std::thread t([&] { parent->Cancel("interrupted by SIGINT"); });
  t.join();
  parent->Cancel("interrupted by SIGTERM");
  parent->Cancel();
  auto after = Context::WithCancel(parent);
  for (const auto& c : {parent, before, grandchild, after}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(c->Err().error().Message(), "interrupted by SIGINT");
    EXPECT_EQ(c->CancelReason(), "interrupted by SIGINT");
  }
  // A child's own reason is its own.
  auto other = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(other);
  child->Cancel("interrupted by SIGTERM");
  EXPECT_FALSE(other->Done());
  EXPECT_EQ(child->Err().error().Message(), "interrupted by SIGTERM");
  // A plain cancellation has no reason.
  other->Cancel();
  EXPECT_EQ(other->CancelReason(), "");
  EXPECT_EQ(other->Err().error().Message(), "context canceled");
}

TEST(ContextTest, DeadlinePasses) {
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now());
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err().error().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace kelpotter
