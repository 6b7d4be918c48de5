/*
 * Pins the exact text the sync panel produces, first from its formatting functions alone and then
 * through a ProgressReporter writing to a pseudo-terminal. Messages are built with Msg from the
 * same format constants the senders use, so a reworded format that the panel no longer recognises
 * fails here. The tests that feed SyncPanelLines configure one SyncProgressState first and pass it
 * to every call, and what a message prints depends on the messages before it. Steps within such a
 * test therefore can't be reordered or removed without changing later expectations.
 */
#include "app/sync_panel.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/progress.h"
#include "base/printf.h"
#include "base/strings.h"
#include "base/testing/pty.h"
#include "base/testing/scoped_env.h"
#include "syncer/progress_texts.h"

namespace kelpotter::app {
namespace {

using base::testing::ScopedEnv;
using base::testing::Pty;

using namespace std::chrono_literals;
namespace texts = syncer::progress;

// A message as the engine or the runner words it: the format from where
// the sender takes it, formatted the way the reporter formats it.
base::FormatArg Arg(const char* text) { return std::string(text); }
base::FormatArg Arg(int64_t n) { return n; }

// Each argument goes through the Arg overload for its type, so text must be passed as a C string
// and counts as integers.
template <typename... Args>
std::string Msg(std::string_view format, Args... args) {
  // With no arguments the list is empty, yet the format still goes through Sprintf, so fixed texts
  // take the same route as the others.
  std::vector<base::FormatArg> list = {Arg(args)...};
  return base::Sprintf(format, list);
}

// Text that ends in a line feed yields a last empty element, which the header test counts on.
std::vector<std::string> SplitLines(const std::string& text) {
  return base::Split(text, "\n");
}

// Apply keeps its default, which the titles show as DRY RUN. Each caller gets its own copy and
// changes just the fields its case is about.
config::SyncConfig Config() {
  config::SyncConfig cfg = config::DefaultSyncConfig();
  cfg.Table = "orders";
  cfg.LeftTable = "orders";
  cfg.RightTable = "orders";
  cfg.Left.Driver = "mysql";
  cfg.Right.Driver = "postgres";
  cfg.Key = "id";
  return cfg;
}

// The arrow and the frame characters take three bytes each in UTF-8, so a width taken from byte
// lengths would misalign the right border. This title has 38 characters but 40 bytes.
TEST(SyncPanel, BoxIsMeasuredInCharacters) {
  std::string box = SyncPanel("Sync orders (mysql → postgres) DRY RUN", false);
  auto lines = SplitLines(box);
  ASSERT_EQ(lines.size(), 3u) << box;
  std::string rule;
  // The box is 38 + 4 = 42 characters wide. The corner, the heading and its spacing use 14 and the
  // closing corner 1, which leaves 27 for the rule.
  for (int i = 0; i < 27; ++i) rule += "─";
  EXPECT_EQ(lines[0], "┌─ Kelp Otter " + rule + "┐");
  EXPECT_EQ(lines[1], "│ Sync orders (mysql → postgres) DRY RUN │");
  for (const auto& line : lines) EXPECT_EQ(base::RuneCount(line), 42u) << line;
  EXPECT_FALSE(box.ends_with("\n"));

  // A short title still leaves room for the heading: 20 characters wide.
  auto small = SplitLines(SyncPanel("x", false));
  // "x" would need only 5 characters, so the minimum of 20 applies: 14 up to the heading's end, 5
  // of rule and 1 corner.
  EXPECT_EQ(small[0], "┌─ Kelp Otter ─────┐");
  EXPECT_EQ(small[1], "│ x                │");
  EXPECT_EQ(small[2], "└──────────────────┘");

  // Colour wraps the frame pieces and the title separately.
  auto colored = SplitLines(SyncPanel("x", true));
  // The 15 padding spaces sit inside the title's colour, and the escape codes don't count towards
  // the width: 16 characters of title and padding plus 4 of frame still make 20.
  EXPECT_EQ(colored[1],
            "\x1b[38;5;75m│ \x1b[0m\x1b[38;5;255mx               \x1b[0m\x1b[38;5;75m │\x1b[0m");
}

TEST(SyncPanel, TableShownInTheTitle) {
  struct Case {
    std::string table, left, right, shown;
  };
  // When the two names match, the left one is shown in its own spelling, as "Orders" is. The last
  // case has a table of spaces only, which counts as blank and falls through to the two names.
  const Case cases[] = {
      {"orders", "a", "b", "orders"},
      {"", "Orders", "orders", "Orders"},
      {"", "orders", " ORDERS ", "orders"},
      {"", "orders", "orders_copy", "orders → orders_copy"},
      {"  ", "public.a", "b", "public.a → b"},
  };
  for (const auto& c : cases) {
    config::SyncConfig cfg = Config();
    cfg.Table = c.table;
    cfg.LeftTable = c.left;
    cfg.RightTable = c.right;
    EXPECT_EQ(SyncTableShown(cfg), c.shown) << c.table << "|" << c.left << "|" << c.right;
  }
}

TEST(SyncPanel, HeaderNamesTheRunAndWarns) {
  SyncProgressState state;
  state.status_printed = true;  // left over from nothing: configuring starts afresh
  config::SyncConfig cfg = Config();
  std::string header = ConfigureSyncPanel(state, cfg, false);
  // SyncPanel leaves its last line open and ConfigureSyncPanel ends it, hence the added line feed.
  EXPECT_EQ(header, SyncPanel("Sync orders (mysql → postgres) DRY RUN", false) + "\n");
  EXPECT_TRUE(state.configured);
  EXPECT_TRUE(state.header_printed);
  EXPECT_FALSE(state.status_printed);
  EXPECT_EQ(state.table, "orders");

  // The same state is configured a second time, now with the options that add lines below the box.
  cfg.Apply = true;
  cfg.Where = "region = 'eu'";
  cfg.ReplaceOnConflict = "email, code";
  header = ConfigureSyncPanel(state, cfg, false);
  auto lines = SplitLines(header);
  // Three box lines, the filter, the warning, and the empty piece after the final line feed. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 6u) << header;
  EXPECT_EQ(lines[1], "│ Sync orders (mysql → postgres) APPLY MODE │");
  EXPECT_EQ(lines[3], "• Filter applied: region = 'eu'");
  EXPECT_EQ(lines[4],
            "! Replace-on-conflict active: matching target rows on email, code will be "
            "deleted before insert.");
  EXPECT_EQ(lines[5], "");

  header = ConfigureSyncPanel(state, cfg, true);
  // Label and value are coloured separately, with the space between them outside both codes.
  EXPECT_NE(header.find("\x1b[38;5;248m• Filter applied:\x1b[0m \x1b[38;5;78mregion = 'eu'\x1b[0m"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("\x1b[38;5;221m! Replace-on-conflict active"), std::string::npos);
}

TEST(SyncPanel, Counts) {
  // 999 and 1000 lie on either side of the first separator, and the minus sign takes no part in
  // the grouping.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1234567, "1,234,567"}, {-1234, "-1,234"}, {1000, "1,000"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(FormatIntWithCommas(n), text) << n;
}

TEST(SyncPanel, ElapsedToTheNearestTenth) {
  // Halves round up: 50ms becomes 100ms, and 62,450ms becomes 62.5s, shown as 1m2.5s. Rounding
  // comes before the choice of unit, so 999ms reads 1s. Once minutes or hours appear, zero seconds
  // are still written, as in 1m0s.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},          {40ms, "0s"},        {50ms, "100ms"},      {900ms, "900ms"},
      {949ms, "900ms"},     {999ms, "1s"},       {2s, "2s"},           {12'340ms, "12.3s"},
      {62'450ms, "1m2.5s"}, {60s, "1m0s"},       {3600'100ms, "1h0m0.1s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatSyncElapsed(d), text) << d.count();
}

TEST(SyncPanel, ProgressStatus) {
  struct Case {
    std::string message;
    std::optional<std::string> line;
  };
  // The counter's digits are carried over as written, so 1500 gains no comma and 1,500 keeps its
  // own. The last case has no number directly after the slash, so it isn't a counter and gives
  // nothing.
  const Case cases[] = {
      {Msg(texts::kStreamingBucket, "id", int64_t{1500}, int64_t{20000}, int64_t{2}, int64_t{8}),
       "Scanning rows... 1500/20000 • bucket 2/8"},
      {Msg(texts::kStreamingStart, "id", int64_t{20000}), "Scanning rows... 0/20000"},
      {"streaming ordered rows by key id: 1,500/20,000  |   bucket  2/8  ",
       "Scanning rows... 1,500/20,000 • bucket 2/8"},
      {"streaming ordered rows by key id", std::nullopt},
      {"streaming ordered rows by key id: 5/ of 7", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSyncProgressLine(c.message, "Scanning rows"), c.line) << c.message;
  }
}

// One dry run and one applying run, message by message, as the runner and
// the engine send them: what the panel prints for each.
TEST(SyncPanel, MessagesBecomeLines) {
  struct Step {
    std::string message;
    std::string printed;
  };
  SyncProgressState state;
  config::SyncConfig cfg = Config();
  // A batch size of zero makes the panel announce 500, as the "Applying in batches" step below
  // expects.
  cfg.WriteBatchSize = 0;
  ConfigureSyncPanel(state, cfg, false);
  // The first printed line brings the empty line before it, and later ones don't. The Planning and
  // Applying headings likewise appear once: the second plan and the second flush leave them out.
  // Messages whose figures don't read, such as "left=x" or "lots update", print nothing. The key
  // line comes from the configured state, since the row counts message carries no key.
  const Step steps[] = {
      {Msg(kSyncPreflightStart), ""},
      {Msg(kSyncPreflightPassed, int64_t{3}, int64_t{1}), ""},
      {Msg(kConnectingLeft, "postgres"), "\nConnecting left datasource...\n"},
      {Msg(kConnectedLeft), "Connected left datasource.\n"},
      {Msg(kConnectingRight, "mysql"), "Connecting right datasource...\n"},
      {Msg(kConnectedRight), "Connected right datasource.\n"},
      {Msg(texts::kInspectingSchemas, "orders", "orders"), ""},
      {Msg(texts::kNoKeyComparingRowCounts), ""},
      {Msg(texts::kComparingRowCounts), "Comparing row counts...\n"},
      {Msg(texts::kCountingLeftRows), "Counting left rows...\n"},
      {Msg(texts::kCountingRightRows), "Counting right rows...\n"},
      {Msg(texts::kRowCountsLoaded, int64_t{1234567}, int64_t{5}),
       "• Rows in scope: 1,234,567 (left) 5 (right)\n• Key: id\n"},
      {"row counts loaded: left=x right=5", ""},
      {Msg(texts::kStreaming, "id", int64_t{10}, int64_t{20}), "Scanning rows... 10/20\n"},
      {Msg(texts::kSyncPlan, int64_t{10}, int64_t{1234}, int64_t{0}, int64_t{5}),
       "\nPlanning...\n\n+ INSERT 1,234 row(s) missing from left\n"
       "~ UPDATE 0 row(s) with changed values\n- DELETE 5 row(s) (--delete-missing not set)\n"},
      {Msg(texts::kSyncPlan, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}),
       "+ INSERT 2 row(s) missing from left\n~ UPDATE 3 row(s) with changed values\n"
       "- DELETE 4 row(s) (--delete-missing not set)\n"},
      {"sync plan: 1 unchanged | 2 insert | lots update | 4 delete", ""},
      {Msg(texts::kInexactValue, "2", "v", "1.5", "int"),
       "! value the left cannot hold exactly: key 2 column v value 1.5 type int\n"},
      {Msg(texts::kFlushingMutations, int64_t{7}), "\nApplying in batches of 500...\n\n"},
      {Msg(texts::kFlushStarted, int64_t{7}), ""},
      {Msg(texts::kRowWiseApply, int64_t{3}, int64_t{7}), ""},
      {Msg(texts::kCommittingBatch, int64_t{7}, int64_t{7}), ""},
      {Msg(texts::kFlushComplete, int64_t{7}, int64_t{7}),
       "✓ Batch 1 complete: 7/7 statements\n"},
      {Msg(texts::kFlushingMutations, int64_t{1500}), ""},
      {Msg(texts::kSetUpdate), ""},
      {Msg(texts::kFlushComplete, int64_t{1500}, int64_t{1500}),
       "✓ Batch 2 complete: 1,500/1,500 statements\n"},
      {Msg(texts::kSyncApplied, int64_t{1000}, int64_t{500}, int64_t{7}),
       "\n✓ Sync complete. 1,000 inserted 500 updated 7 deleted\nElapsed: 12.3s\n"},
      {Msg(kWroteBackup, "/tmp/b.jsonl"), ""},
      {"Connecting left datasource", ""},  // the words are matched with case
  };
  for (const auto& step : steps) {
    // The elapsed time is the same for every step, but only the tally shows it.
    EXPECT_EQ(SyncPanelLines(state, step.message, false, 12'300ms), step.printed)
        << step.message;
  }
  // Two flush-complete messages were sent. The flush-started and committing messages don't advance
  // the batch number.
  EXPECT_EQ(state.batch_count, 2);
  EXPECT_TRUE(state.planning_printed);
  EXPECT_TRUE(state.applying_printed);
}

TEST(SyncPanel, KeylessInsertOnlyAndColours) {
  SyncProgressState state;
  config::SyncConfig cfg = Config();
  cfg.Key = "";
  cfg.InsertOnly = true;
  cfg.DeleteMissing = true;
  cfg.WriteBatchSize = 50;
  // Colour here affects the header alone. Each later call passes its own flag, so plain and
  // coloured lines can be checked on one state.
  ConfigureSyncPanel(state, cfg, true);
  EXPECT_EQ(SyncPanelLines(state, Msg(texts::kNoKeyStart), false, 0ns),
            "\nRunning insert-only sync without keys.\n");
  EXPECT_EQ(SyncPanelLines(state, Msg(texts::kRowCountsLoaded, int64_t{1}, int64_t{2}), false,
                           0ns),
            "• Rows in scope: 1 (left) 2 (right)\n");  // no key line without a key
  EXPECT_EQ(SyncPanelLines(state, Msg(texts::kInventoryStart, int64_t{9}), false, 0ns),
            "Building left-side row signature inventory... 0/9\n");
  EXPECT_EQ(SyncPanelLines(state,
                           Msg(texts::kScanBucket, int64_t{4}, int64_t{9}, int64_t{1}, int64_t{2}),
                           false, 0ns),
            "Scanning right rows for inserts... 4/9 • bucket 1/2\n");
  // Both closing messages of a keyless run are recognised texts of the engine that the panel
  // leaves out, so such a run shows no tally from them.
  EXPECT_EQ(SyncPanelLines(state, Msg(texts::kNoKeyComplete, int64_t{1}, int64_t{1}), false, 0ns),
            "");
  EXPECT_EQ(SyncPanelLines(state, Msg(texts::kNoKeyApplied, int64_t{1}), false, 0ns), "");
  // Flushing inserts opens the same heading as flushing mutations, with the configured size of 50.
  // The line feeds stay outside the colour codes.
  EXPECT_EQ(SyncPanelLines(state, Msg(texts::kFlushingInserts, int64_t{1}), true, 0ns),
            "\n\x1b[38;5;248mApplying in batches of 50...\x1b[0m\n\n");
  // With delete-missing the delete line carries no note; each line in its colour.
  EXPECT_EQ(SyncPanelLines(state,
                           Msg(texts::kSyncPlan, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}),
                           true, 0ns),
            "\n\x1b[38;5;248mPlanning...\x1b[0m\n\n"
            "\x1b[38;5;78m+ INSERT 1 row(s) missing from left\x1b[0m\n"
            "\x1b[38;5;221m~ UPDATE 2 row(s) with changed values\x1b[0m\n"
            "\x1b[38;5;203m- DELETE 3 row(s)\x1b[0m\n");
}

TEST(SyncPanel, ReporterShowsThePanelOnlyOnAConsole) {
  ScopedEnv animate("KELPOTTER_ANIMATE", std::nullopt);
  config::SyncConfig cfg = Config();
  {
    // Off a console: no header, every message a plain line.
    base::StringWriter plain;
    // The second argument is false here and also in the last block, where the header does appear,
    // so the destination decides between plain lines and the panel.
    ProgressReporter reporter(&plain, false, config::Mode::kSync);
    reporter.ConfigureSync(cfg);
    reporter.Reportf(kSyncPreflightStart);
    reporter.Reportf(kConnectingLeft, std::string("mysql"));
    EXPECT_EQ(plain.Text(),
              "[kelp-otter] running sync preflight to enforce write/delete guardrails\n"
              "[kelp-otter] connecting left datasource (mysql)\n");
  }
  Pty pty;
  ASSERT_NE(pty.file(), nullptr);
  base::FileWriter console(pty.file());
  ScopedEnv term("TERM", "xterm");
  {
    // NO_COLOR: the panel without any escape code.
    ScopedEnv no_color("NO_COLOR", "1");
    ProgressReporter reporter(&console, true, config::Mode::kSync);
    // The output expected below exists only for a console, so the test stops here if the
    // pseudo-terminal isn't taken for one.
    ASSERT_TRUE(reporter.terminal());
    reporter.ConfigureSync(cfg);
    reporter.Reportf(kSyncPreflightStart);
    reporter.Reportf(kConnectingLeft, std::string("mysql"));
    // Messages sent through SyncFunc reach the same panel state as those from Reportf: the empty
    // line before the first status has already been used, and the batch count starts at 1.
    reporter.SyncFunc()(texts::kFlushComplete,
                        std::vector<base::FormatArg>{int64_t{2}, int64_t{2}});
    reporter.Close();
    // The first line feed ends the box, the second is the empty line before the first status. The
    // preflight message leaves no trace.
    EXPECT_EQ(pty.Drain(), SyncPanel("Sync orders (mysql → postgres) DRY RUN", false) +
                               "\n\nConnecting left datasource...\n"
                               "✓ Batch 1 complete: 2/2 statements\n");
  }
  {
    // The same reporter in another mode shows nothing of the panel.
    ScopedEnv no_color("NO_COLOR", "1");
    ProgressReporter reporter(&console, false, config::Mode::kCompare);
    reporter.ConfigureSync(cfg);
    reporter.Close();
    // The earlier output was drained in the block above, so anything read here would come from
    // this reporter.
    EXPECT_EQ(pty.Drain(), "");
  }
  {
    ScopedEnv no_color("NO_COLOR", std::nullopt);
    ProgressReporter reporter(&console, false, config::Mode::kSync);
    reporter.ConfigureSync(cfg);
    reporter.Close();
    // Without NO_COLOR the frame carries its colour code. A search is enough, since the full
    // layout was compared above.
    EXPECT_NE(pty.Drain().find("\x1b[38;5;75m┌─ Kelp Otter"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelpotter::app
