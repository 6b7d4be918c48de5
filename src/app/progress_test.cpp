#include "app/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "app/testing/manual_animation_clock.h"
#include "base/testing/pty.h"
#include "base/testing/scoped_env.h"

namespace kelpotter::app {
namespace {

using base::testing::ScopedEnv;
using base::testing::Pty;

using namespace std::chrono_literals;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncateStatusMessage, KeepsTheTrailingCounter) {
  const std::string counter = "1,000/5,000 | bucket 3/8";
  const std::string long_text = std::string(176, 'a') + counter;  // 200 characters
  // Width 100, elapsed "7s": reserved 19 + 5, limit 76.
  EXPECT_EQ(TruncateStatusMessage(long_text, 100, 24),
            std::string(48, 'a') + "... " + counter);

  struct Case {
    std::string text;
    int width, reserved;
    std::string want;
  };
  const std::string forty(40, 'x');
  const Case cases[] = {
      {forty, 0, 19, forty},                         // no width: unchanged
      {forty, 59, 19, forty},                        // fits exactly
      {forty, 58, 19, std::string(36, 'x') + "..."}, // one over: no counter
      {forty, 20, 19, std::string(13, 'x') + "..."}, // limit never below 16
      {"streaming rows " + forty + " 12/40", 40, 19,
       "streaming ro... 12/40"},  // limit 21: 21-5-4 = 12 characters of head
      // A counter too long for the limit gives the plain cut.
      {std::string(30, 'y') + " 123456789012/123456789012", 36, 19, std::string(14, 'y') + "..."},
      // Whitespace after the counter is dropped from it.
      {forty + " 3/4   ", 40, 19, std::string(14, 'x') + "... 3/4"},
      // "12/40 done" has no counter at its end.
      {forty + " 12/40 done", 40, 19, std::string(18, 'x') + "..."},
      // Characters, not bytes: each "é" is one.
      {Repeat("é", 31), 35, 19, Repeat("é", 13) + "..."},
  };
  for (const auto& c : cases) {
    std::string got = TruncateStatusMessage(c.text, c.width, c.reserved);
    EXPECT_EQ(got, c.want) << c.text << " @" << c.width;
    if (got != c.text) {
      EXPECT_EQ(base::RuneCount(got),
                static_cast<size_t>(std::max(c.width - c.reserved, 16)));
    }
  }
}

TEST(TerminalWidth, ComesFromColumnsAlone) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 100}, {"", 100},   {"39", 100},  {"40", 40},   {" 132 ", 132},
      {"wide", 100},       {"80x", 100}, {"-80", 100}, {"+60", 60},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("COLUMNS", value);
    EXPECT_EQ(TerminalWidth(), want) << value.value_or("<unset>");
  }
}

TEST(FormatElapsed, WholeSecondsAtLeastOneInBothStyles) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string bare;    // the status line
    std::string padded;  // the batch display and run summary
  } cases[] = {
      {-5ms, "1s", "1s"},          {0ns, "1s", "1s"},
      {400ms, "1s", "1s"},         {1499ms, "1s", "1s"},
      {1500ms, "2s", "2s"},        {59s, "59s", "59s"},
      {59'400ms, "59s", "59s"},    {59'600ms, "1m0s", "1m00s"},
      {60s, "1m0s", "1m00s"},      {3599s, "59m59s", "59m59s"},
      {3600s, "1h0m0s", "1h00m00s"}, {3723s, "1h2m3s", "1h02m03s"},
      {3725s, "1h2m5s", "1h02m05s"}, {26h, "26h0m0s", "26h00m00s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatElapsed(c.elapsed), c.bare) << c.elapsed.count();
    EXPECT_EQ(FormatElapsed(c.elapsed, ElapsedStyle::kPadded), c.padded) << c.elapsed.count();
  }
}

TEST(ProgressReporter, PlainLinesForWritersThatAreNoConsole) {
  ScopedEnv term("TERM", "xterm");
  base::StringWriter buffer;
  ProgressReporter reporter(&buffer, /*animate=*/true, config::Mode::kCompare);
  EXPECT_FALSE(reporter.animated());
  EXPECT_FALSE(reporter.terminal());
  reporter.Reportf("connecting left datasource (%s)", std::string("postgres"));
  reporter.Reportf("rows %d/%d", int64_t{3}, int64_t{9});
  ASSERT_TRUE(reporter.CompareFunc());
  const base::FormatArg args[] = {int64_t{5}};
  reporter.CompareFunc()("step %d", args);
  reporter.Close();
  EXPECT_EQ(buffer.Text(),
            "[kelp-otter] connecting left datasource (postgres)\n"
            "[kelp-otter] rows 3/9\n"
            "[kelp-otter] step 5\n");
}

TEST(ProgressReporter, NoWriterMeansNoCallback) {
  ProgressReporter reporter(nullptr, false, config::Mode::kCompare);
  EXPECT_FALSE(reporter.CompareFunc());
  reporter.Reportf("nothing %d", int64_t{1});  // no crash, nothing to show
  reporter.Close();
}

TEST(ProgressReporter, ConsoleTestsDecideTheForm) {
  Pty pty;
  ASSERT_NE(pty.file(), nullptr);
  base::FileWriter console(pty.file());
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  struct Case {
    std::optional<std::string> term, animate_env, no_color;
    bool animate_flag;
    bool terminal, animated;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, false, false},  // TERM unset
      {" dumb ", std::nullopt, std::nullopt, true, false, false},
      {"DUMB", std::nullopt, std::nullopt, false, false, false},
      {"xterm", std::nullopt, std::nullopt, false, true, true},  // on by default
      {"xterm", " Off ", std::nullopt, false, true, false},
      {"xterm", "never", std::nullopt, false, true, false},
      {"xterm", "yes-please", std::nullopt, false, true, true},
      {"xterm", "off", std::nullopt, true, true, true},  // --animate wins
      {"xterm", std::nullopt, "1", true, true, false},   // but not over NO_COLOR
  };
  for (const auto& c : cases) {
    ScopedEnv term("TERM", c.term);
    ScopedEnv animate("KELPOTTER_ANIMATE", c.animate_env);
    ScopedEnv color("NO_COLOR", c.no_color);
    ProgressReporter reporter(&console, c.animate_flag, config::Mode::kCompare);
    EXPECT_EQ(reporter.terminal(), c.terminal) << c.term.value_or("<unset>");
    EXPECT_EQ(reporter.animated(), c.animated)
        << c.term.value_or("<unset>") << " " << c.animate_env.value_or("<unset>");
    reporter.Close();
    // Sync never animates: its console form is the panel.
    ProgressReporter sync(&console, c.animate_flag, config::Mode::kSync);
    EXPECT_FALSE(sync.animated());
  }
  pty.Drain();
}

TEST(ProgressReporter, AnimatedLineRedrawsAndEndsWithTheLastMessage) {
  Pty pty;
  ASSERT_NE(pty.file(), nullptr);
  base::FileWriter console(pty.file());
  ScopedEnv term("TERM", "xterm-256color");
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ScopedEnv columns("COLUMNS", "60");
  testing::ManualAnimationClock clock;
  {
    ProgressReporter reporter(&console, true, config::Mode::kCompare, &clock);
    ASSERT_TRUE(reporter.animated());
    clock.Tick();
    clock.Advance(64'600ms);
    clock.Tick();
    reporter.Reportf("streaming ordered rows by key id: %d/%d", int64_t{5}, int64_t{10});
    reporter.Close();
    reporter.Close();  // a second close is harmless
  }
  std::string drawn = pty.Drain();
  const std::string line = "\r\x1b[2K\x1b[1;36m[kelp-otter]\x1b[0m \x1b[1;33m";
  // Ticks before the first message draw "working", each with the next face.
  EXPECT_NE(drawn.find(line + "(o_o)\x1b[0m working \x1b[2m(1s)\x1b[0m" + line +
                       "(O_O)\x1b[0m working \x1b[2m(1m5s)\x1b[0m"),
            std::string::npos)
      << drawn;
  // The message is drawn at once with the face of the last tick, shortened
  // for 60 columns less the prefix and the elapsed time: limit 60-26 = 34.
  EXPECT_NE(drawn.find(line + "(O_O)\x1b[0m streaming ordered rows by ... 5/10 \x1b[2m(1m5s)\x1b[0m"),
            std::string::npos)
      << drawn;
  // The last line stays, green face, no time, with a line break.
  EXPECT_TRUE(drawn.ends_with("\r\x1b[2K\x1b[1;36m[kelp-otter]\x1b[0m \x1b[1;32m(^_^)\x1b[0m "
                              "streaming ordered rows by key id: 5/10\n"))
      << drawn;
}

TEST(ProgressReporter, AnimatedLineWithoutMessagesIsErased) {
  Pty pty;
  ASSERT_NE(pty.file(), nullptr);
  base::FileWriter console(pty.file());
  ScopedEnv term("TERM", "xterm");
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  { ProgressReporter reporter(&console, true, config::Mode::kCompare); }  // destructor joins
  std::string drawn = pty.Drain();
  EXPECT_TRUE(drawn.ends_with("\r\x1b[2K")) << drawn;
  EXPECT_EQ(drawn.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kelpotter::app
