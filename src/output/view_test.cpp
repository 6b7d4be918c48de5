/*
 * Checks the comparison and sync views as whole texts, then helpers such as the panel, the metric
 * line, the number format, the table title and the escaping of table data. Fixture functions build
 * the results; a view is rendered plain for an exact match, and styled to show that removing the
 * colour codes gives the same text. Lines cuts a text apart where a test looks at single rows.
 * Widths are counted in characters, since box lines, arrows and some table names take several
 * bytes per character.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "output/compare_internal.h"
#include "output/fixture_test.h"
#include "output/terminal.h"
#include "output/theme_internal.h"
#include "output/views.h"

namespace kelpotter::output {
namespace {

using internal::RenderMetricLine;
using internal::RenderTerminalPanel;
using internal::TerminalTheme;

// Removes only codes of the form ESC [ up to the next m. An ESC that starts anything else, or has
// no later m, is copied, so a sequence such as ESC ] that reached the output unescaped stays there
// for the checks to find.
std::string StripCodes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = s.find('m', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) { return base::Split(s, "\n"); }

diff::Result OrdersResult() {
  diff::Result r;
  r.LeftTable = "orders";
  r.RightTable = "orders";
  r.Table = "orders";
  r.Key = "id";
  r.LeftDriver = "mysql";
  r.RightDriver = "postgres";
  r.Schema.Match = true;
  r.Counts = {false, 1200, 1199};
  // Agrees with the row counts above: 1198 matched, 1 changed and 1 missing make 1200 on the left;
  // 1198, 1 and 0 extra make 1199 on the right. The braces fill fields by position, so another
  // order of the fields in these structs would shift the numbers.
  r.Summary = {1198, 1, 1, 0};
  r.Samples.Changed = {{"17", {"status"}, {{"status", "open"}}, {{"status", "closed"}}}};
  r.Samples.MissingInRight = {{"42", {{"status", "open"}}}};
  return r;
}

TEST(CompareViewTest, PlainViewWithDifferences) {
  EXPECT_EQ(RenderCompareTerminal(false, OrdersResult()),
            "┌─ Kelp Otter ────────────────────────┐\n"
            "│ Comparing orders (mysql → postgres) │\n"
            "└─────────────────────────────────────┘\n"
            "• Schema compatible ✓ Compatible\n"
            "• Row count left 1,200\n"
            "• Row count right 1,199\n"
            "• Matched rows 1,198\n"
            "• Key id\n"
            "\n"
            "Mismatches found:\n"
            "\n"
            "~ CHANGED 17 status: open → closed\n"
            "- MISSING 42 (not on right)\n"
            "\n"
            "Summary: 1 changed 1 missing 0 extra 0 errors\n");
}

TEST(CompareViewTest, StyledViewWrapsEachPieceAlone) {
  const diff::Result r = OrdersResult();
  const std::string styled = RenderCompareTerminal(true, r);
  EXPECT_EQ(StripCodes(styled), RenderCompareTerminal(false, r));
  EXPECT_EQ(RenderCompareTerminal(false, r).find('\x1b'), std::string::npos);

  const auto lines = Lines(styled);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\x1b[38;5;75m┌─ Kelp Otter ────────────────────────┐\x1b[0m");
  EXPECT_EQ(lines[1],
            "\x1b[38;5;75m│ \x1b[0m\x1b[38;5;255mComparing orders (mysql → postgres)\x1b[0m"
            "\x1b[38;5;75m │\x1b[0m");
  EXPECT_EQ(lines[3], "\x1b[38;5;248m• Schema compatible\x1b[0m \x1b[38;5;78m✓ Compatible\x1b[0m");
  EXPECT_NE(styled.find("\x1b[38;5;248mMismatches found:\x1b[0m\n\n~ CHANGED 17 status: open → "
                        "closed\n- MISSING 42 (not on right)\n\n"),
            std::string::npos)
      << "mismatch lines stay unstyled";
  EXPECT_TRUE(styled.ends_with("Summary: \x1b[38;5;221m1\x1b[0m changed \x1b[38;5;203m1\x1b[0m "
                               "missing \x1b[38;5;78m0\x1b[0m extra 0 errors\n"));

  diff::Result same = testing::Matching();
  EXPECT_TRUE(RenderCompareTerminal(true, same).ends_with(
      "\x1b[38;5;78m✓ Tables match perfectly.\x1b[0m\n"));
}

TEST(CompareViewTest, OptionalLinesAndVerdicts) {
  // Differences without samples: no mismatch block, the verdict follows.
  diff::Result no_samples = OrdersResult();
  // The counts in Summary stay, so the closing line still reports 1 changed and 1 missing though
  // no row can be listed.
  no_samples.Samples = {};
  // A filter of blanks is not empty and keeps its line: the separating space plus these two make
  // the three after Filter. A key of blanks loses its line.
  no_samples.Where = "  ";
  no_samples.Key = " ";
  EXPECT_TRUE(RenderCompareTerminal(false, no_samples)
                  .ends_with("• Matched rows 1,198\n"
                             "• Filter   \n"
                             "Summary: 1 changed 1 missing 0 extra 0 errors\n"));

  // Only the schemas differ.
  diff::Result schema_only = testing::Matching();
  // The rows all match here, but the perfect verdict also needs matching schemas, so a Summary of
  // zeros closes the view.
  schema_only.Schema.Match = false;
  const std::string view = RenderCompareTerminal(false, schema_only);
  EXPECT_NE(view.find("• Schema mismatch Differs\n"), std::string::npos);
  EXPECT_TRUE(view.ends_with("• Key id\nSummary: 0 changed 0 missing 0 extra 0 errors\n"));

  diff::Result same = testing::Matching();
  same.Summary.MatchedRows = 1234567;
  EXPECT_TRUE(RenderCompareTerminal(false, same).ends_with(
      "• Matched rows 1,234,567\n• Key id\n✓ Tables match perfectly.\n"));
}

TEST(CompareViewTest, MismatchLinesShowFirstColumnAndTolerateGaps) {
  diff::Result r;
  // k1 shows b because it comes first in the list of changed columns, not a, the first of the
  // values. k2 lists no column, so the name and both values stay blank even though a differs. k3
  // has no left value for its column, which leaves a blank before the arrow.
  r.Samples.Changed = {
      {"k1", {"b", "a", "c"}, {{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}},
      {"k2", {}, {{"a", "1"}}, {{"a", "2"}}},
      {"k3", {"gone"}, {}, {{"gone", "x"}}},
  };
  r.Samples.MissingInRight = {{"m", {}}};
  r.Samples.ExtraInRight = {{"", {}}};
  EXPECT_EQ(internal::CompareMismatchLines(r), (std::vector<std::string>{
                                                   "~ CHANGED k1 b: 2 → 4",
                                                   "~ CHANGED k2 :  → ",
                                                   "~ CHANGED k3 gone:  → x",
                                                   "- MISSING m (not on right)",
                                                   "+ EXTRA  (not on left)",
                                               }));
}

syncer::Result SyncDryRun() {
  syncer::Result r;
  r.Table = "orders";
  r.LeftTable = "orders";
  r.RightTable = "ORDERS";
  r.Key = "id";
  r.ReplaceOnConflict = {"email", "sku"};
  r.LeftDriver = "mysql";
  r.RightDriver = "postgres";
  r.Where = "region = 'eu'";
  r.Counts = {1200, 1201};
  // By position: the second to fourth numbers are the planned inserts, updates and deletes, the
  // fifth to seventh the written ones. A dry run has written nothing, hence the zeros.
  r.Summary = {100, 1234, 2, 0, 0, 0, 0, 0};
  return r;
}

// Two differently named tables with names outside ASCII, applied: the plan
// lines keep the planned counts, the closing line the written ones.
syncer::Result SyncApplied() {
  syncer::Result r;
  r.LeftTable = "Bestellungen_ä";
  r.RightTable = "заказы";
  r.Key = "  ";
  r.LeftDriver = "postgres";
  r.RightDriver = "mysql";
  r.Where = "  ";
  r.Apply = true;
  r.DeleteMissing = true;
  r.Counts = {1000000, 999999};
  r.Summary = {998000, 5, 1000, 3, 5, 1000, 2, 0};
  return r;
}

// Table data on a console: a stored escape sequence or line break is
// shown, never acted on, in the styled view too, whose own codes stay.
TEST(CompareViewTest, TableDataIsShownWithItsControlCharactersEscaped) {
  diff::Result r = OrdersResult();
  r.Where = "note <> '\x1b]0;owned\x07'";
  r.Samples.Changed = {{"1\r7", {"status"}, {{"status", "open\x1b[2J"}}, {{"status", "a\nb"}}}};
  // A lone 0x9b byte is the one-byte form of ESC [ on 8-bit consoles. The literal is cut in two
  // because \x would take 31 as further hex digits; the same goes for def below.
  r.Samples.MissingInRight = {{"\x9b" "31m", {}}};
  r.Samples.ExtraInRight = {{"caf\xc3\xa9 \xc2\x9b", {}}, {"abc\xe2\x80\xae" "def", {}}};
  for (bool styled : {false, true}) {
    SCOPED_TRACE(styled);
    const std::string view = RenderCompareTerminal(styled, r);
    EXPECT_NE(view.find("~ CHANGED 1\\r7 status: open\\x1b[2J → a\\nb\n"), std::string::npos)
        << view;
    EXPECT_NE(view.find("- MISSING \\x9b31m (not on right)\n"), std::string::npos) << view;
    EXPECT_NE(view.find("+ EXTRA caf\xc3\xa9 \\u009b (not on left)\n"), std::string::npos) << view;
    EXPECT_NE(view.find("+ EXTRA abc\\u202edef (not on left)\n"), std::string::npos) << view;
    EXPECT_NE(view.find("note <> '\\x1b]0;owned\\x07'"), std::string::npos) << view;
    // Only the theme's own colour codes are left.
    EXPECT_EQ(StripCodes(view).find('\x1b'), std::string::npos);
    EXPECT_EQ(view.find('\r'), std::string::npos);
  }
}

TEST(EscapeForTerminalTest, ControlCharactersBecomeVisible) {
  const struct {
    std::string in;
    // True keeps tabs and line feeds as they are; false spells them \t and \n. A carriage return
    // is spelled out either way, and a backslash is not doubled.
    bool keep_line_breaks;
    // Of the stray bytes 80 ff c3 only 80 changes, since it lies in the control range 80 to 9f.
    // U+00A0, just past that range, is kept.
    std::string want;
  } cases[] = {
      {"plain text, tabs\tand \\ backslashes", true, "plain text, tabs\tand \\ backslashes"},
      {"a\tb\nc", false, "a\\tb\\nc"},
      {"line\r\nnext\x7f\x01", true, "line\\r\nnext\\x7f\\x01"},
      {"\xe2\x86\x92 \xf0\x9f\x90\xb3 \xc2\xa0", false, "\xe2\x86\x92 \xf0\x9f\x90\xb3 \xc2\xa0"},
      {"\xc2\x85\xc2\x9f", false, "\\u0085\\u009f"},
      {"\x80\xff\xc3", false, "\\x80\xff\xc3"},
      // Direction controls would reorder the text shown around them.
      {"a\xe2\x80\xae" "b\xe2\x80\xaa\xe2\x80\xac", false, "a\\u202eb\\u202a\\u202c"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x81\xa8", true, "\\u2066x\\u2069\\u2068"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", false, "\\u200e\\u200f\\u061c"},
      // Their neighbours in the same blocks are ordinary text.
      {"\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d\xd8\x9b", false,
       "\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x8d\xd8\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForTerminal(c.in, c.keep_line_breaks), c.want) << c.in;
}

TEST(SyncViewTest, PlainViews) {
  EXPECT_EQ(RenderSyncTerminal(false, SyncDryRun()),
            "┌─ Kelp Otter ──────────────────────┐\n"
            "│ orders (mysql → postgres) DRY RUN │\n"
            "└───────────────────────────────────┘\n"
            "• Filter applied region = 'eu'\n"
            "! Replace on conflict email, sku (delete conflicting target rows before insert)\n"
            "• Rows in scope 1,200 (left) 1,201 (right)\n"
            "• Key id\n"
            "\n"
            "Planning...\n"
            "\n"
            "+ INSERT 1,234 row(s) missing from left\n"
            "~ UPDATE 2 row(s) with changed values\n"
            "- DELETE 0 row(s) (--delete-missing not set)\n"
            "\n"
            "✓ Plan complete. 1,234 insert(s) 2 update(s) 0 delete(s) queued\n");

  const std::string applied = RenderSyncTerminal(false, SyncApplied());
  EXPECT_EQ(applied,
            "┌─ Kelp Otter ──────────────────────────────────────────┐\n"
            "│ Bestellungen_ä → заказы (postgres → mysql) APPLY MODE │\n"
            "└───────────────────────────────────────────────────────┘\n"
            "• Filter applied   \n"
            "• Rows in scope 1,000,000 (left) 999,999 (right)\n"
            "\n"
            "Planning...\n"
            "\n"
            "+ INSERT 5 row(s) missing from left\n"
            "~ UPDATE 1,000 row(s) with changed values\n"
            "- DELETE 3 row(s)\n"
            "\n"
            "✓ Sync complete. 5 inserted 1,000 updated 2 deleted\n");
  const auto lines = Lines(applied);
  // The body has 53 characters, and two for the frame on each side give 57. Counted in bytes the
  // three rows would differ, as a box character takes three and a Cyrillic letter two.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(base::RuneCount(lines[i]), 57u) << lines[i];
}

TEST(SyncViewTest, StyledViewWrapsEachPieceAlone) {
  for (const syncer::Result& r : {SyncDryRun(), SyncApplied()}) {
    EXPECT_EQ(StripCodes(RenderSyncTerminal(true, r)), RenderSyncTerminal(false, r));
    EXPECT_EQ(RenderSyncTerminal(false, r).find('\x1b'), std::string::npos);
  }
  const auto lines = Lines(RenderSyncTerminal(true, SyncDryRun()));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[4],
            "\x1b[38;5;248m! Replace on conflict\x1b[0m \x1b[38;5;78memail, sku (delete conflicting "
            "target rows before insert)\x1b[0m");
  EXPECT_EQ(lines[8], "\x1b[38;5;248mPlanning...\x1b[0m");
  EXPECT_EQ(lines[10], "\x1b[38;5;78m+ INSERT 1,234 row(s) missing from left\x1b[0m");
  EXPECT_EQ(lines[11], "\x1b[38;5;221m~ UPDATE 2 row(s) with changed values\x1b[0m");
  EXPECT_EQ(lines[12],
            "\x1b[38;5;203m- DELETE 0 row(s)\x1b[0m\x1b[38;5;248m (--delete-missing not set)\x1b[0m");
  EXPECT_EQ(lines[14],
            "\x1b[38;5;78m✓ Plan complete. 1,234 insert(s) 2 update(s) 0 delete(s) queued\x1b[0m");
  EXPECT_EQ(lines[15], "");
}

TEST(ThemeTest, PanelWidthsCountCharacters) {
  struct Case {
    std::string title, body;
    size_t width;  // characters per line
  };
  // The width is the larger of body plus 4 and title plus 10. In the first case 35 + 4 = 39 beats
  // 20; in the second the body of 9 gives only 13, so the title wins with 20. 表 counts as one
  // character although consoles commonly draw it two cells wide.
  const Case cases[] = {
      {"Kelp Otter", "Comparing orders (mysql → postgres)", 39},
      {"Kelp Otter", "t DRY RUN", 20},  // width taken from the title
      {"Kelp Otter", "", 20},
      {"Kelp Otter", "Comparing Bestellungen (mysql → sqlserver) ✓ é 表", 52},
      {"Ötter →", "x", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (bool styled : {false, true}) {
      const std::string panel = RenderTerminalPanel(c.title, c.body, styled);
      EXPECT_FALSE(panel.ends_with("\n"));
      const auto lines = Lines(StripCodes(panel));
      ASSERT_EQ(lines.size(), 3u);
      for (const auto& line : lines) EXPECT_EQ(base::RuneCount(line), c.width) << line;
      EXPECT_TRUE(lines[1].starts_with("│ " + c.body));
      EXPECT_TRUE(lines[1].ends_with(" │"));
    }
  }
  EXPECT_EQ(RenderTerminalPanel("Kelp Otter", "t DRY RUN", false),
            "┌─ Kelp Otter ─────┐\n"
            "│ t DRY RUN        │\n"
            "└──────────────────┘");
}

TEST(ThemeTest, MetricLineLeavesBlankValueUncoloured) {
  const TerminalTheme on{true}, off{false};
  // A blank value gets no colour span of its own, but the space after the label stays.
  EXPECT_EQ(RenderMetricLine(on, "•", "Key", ""), "\x1b[38;5;248m• Key\x1b[0m \n");
  EXPECT_EQ(RenderMetricLine(off, "!", "Replace on conflict", "a, b"), "! Replace on conflict a, b\n");
  // Empty text comes back empty, without a pair of codes around nothing.
  EXPECT_EQ(on.Colorize("\x1b[1m", ""), "");
  EXPECT_EQ(off.Fail("x"), "x");
}

TEST(ThemeTest, FormatIntAndTableNames) {
  // Grouping runs from the right and leaves the sign out: -1234 becomes -1,234. The lowest int64_t
  // has no positive counterpart in its type, so plain negation cannot handle it.
  const std::pair<int64_t, const char*> ints[] = {
      {0, "0"},         {999, "999"},     {1000, "1,000"},
      {1234567, "1,234,567"}, {-1234, "-1,234"}, {-12, "-12"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, want] : ints) EXPECT_EQ(internal::FormatInt(n), want);

  struct Case {
    const char* table;
    const char* left;
    const char* right;
    const char* want;
  };
  // A table name that is not blank wins and is returned untrimmed. Otherwise the two names are
  // compared without outer blanks and without regard to case: equal ones give the left name as it
  // stands, others are joined by an arrow.
  const Case names[] = {
      {"", "Orders", " orders", "Orders"},
      {"  ", "a", "b", "a → b"},
      {"t", "x", "y", "t"},
      {" t ", "", "", " t "},
      {"", " s.T ", "s.t", " s.T "},
  };
  for (const auto& c : names) {
    EXPECT_EQ(internal::CompareTableName(c.table, c.left, c.right), c.want) << c.table << c.left;
  }
  // Padding counts characters: →x has two and gets two blanks, though its four bytes already fill
  // the width. Longer text is not cut.
  EXPECT_EQ(internal::PadRight("→x", 4), "→x  ");
  EXPECT_EQ(internal::PadRight("long", 2), "long");
}

}  // namespace
}  // namespace kelpotter::output
