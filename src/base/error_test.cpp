/*
 * Checks that wrapping keeps an error's text, cause and kind, and that the KO_TRY macros return
 * early on failure. The small helpers each use one macro form around a call that fails on demand,
 * and the tests look at what comes out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace kelpotter {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail("bad value");
  return 7;
}

Result<int> Twice(bool ok) {
  // Two arguments pick the declaring form, which expands to plain statements so that v stays in
  // scope.
  KO_TRY(int v, Parse(ok));
  return v * 2;
}

Result<int> Wrapped(bool ok) {
  KO_TRY_WRAP("connect left datasource", int v, Parse(ok));
  return v;
}

Result<void> Void(bool ok) {
  KO_TRY(Parse(ok));
  return {};
}

Result<void> Check(bool ok) {
  if (!ok) return Fail("refused", ErrorKind::kOutcomeUnknown);
  return {};
}

// The context counts how often it is built.
Result<void> WrappedVoid(bool ok, int& contexts) {
  // The outer parentheses keep the comma expression one macro argument; without them three
  // arguments would pick the declaring form.
  KO_TRY_WRAP((++contexts, std::string("close left datasource")), Check(ok));
  return {};
}

TEST(ErrorTest, WrapJoinsCauseAndKeepsItReachable) {
  Error inner("dial tcp: refused", ErrorKind::kOutcomeUnknown);
  Error outer = Wrap("connect left datasource", inner);
  EXPECT_EQ(outer.Message(), "connect left datasource: dial tcp: refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "dial tcp: refused");
  // The outer error is generic itself, so this kind can only come from the cause.
  EXPECT_EQ(outer.Kind(), ErrorKind::kOutcomeUnknown);
  EXPECT_TRUE(outer.Is(ErrorKind::kOutcomeUnknown));
  EXPECT_FALSE(Wrap("connect left datasource", Error("refused")).Is(ErrorKind::kOutcomeUnknown));
}

TEST(ErrorTest, TryMacrosPropagate) {
  EXPECT_EQ(*Twice(true), 14);
  EXPECT_EQ(Twice(false).error().Message(), "bad value");
  EXPECT_EQ(Wrapped(false).error().Message(), "connect left datasource: bad value");
  EXPECT_TRUE(Void(true).has_value());
  EXPECT_FALSE(Void(false).has_value());

  // A Result<void> wrapped: the cause and its kind stay, and the context
  // costs nothing on success.
  int contexts = 0;
  EXPECT_TRUE(WrappedVoid(true, contexts).has_value());
  EXPECT_EQ(contexts, 0);
  auto failed = WrappedVoid(false, contexts);
  ASSERT_FALSE(failed.has_value());
  // The one failed call built the context once.
  EXPECT_EQ(contexts, 1);
  EXPECT_EQ(failed.error().Message(), "close left datasource: refused");
  EXPECT_TRUE(failed.error().Is(ErrorKind::kOutcomeUnknown));
}

}  // namespace
}  // namespace kelpotter
