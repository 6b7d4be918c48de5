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

TEST(ContextTest, DeadlinePasses) {
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now());
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err().error().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace kelpotter
