/*
 * Pins the dedupe report and console view to exact expected output. Two fixtures feed most cases:
 * a dry run full of samples and awkward characters, and an applied run that found nothing. Reports
 * go through RenderDedupe, so the choice of format is tested along with the renderers, and the
 * view tests call RenderDedupeTerminal directly. Whole texts are compared, so a change to spacing,
 * order or blank lines in a renderer shows up here and the expected text must change with it.
 */
#include <gtest/gtest.h>

#include "output/dedupe_report.h"
#include "output/fixture_test.h"

namespace kelpotter::output {
namespace {

using testing::At;

// A dry run with samples of both kinds: backticks in names, keys and
// values, an empty value map, a conflicting sample without representative
// rows, a filter with leading blanks, and an applied count that a dry run
// must not show.
dedupe::Result DryRunWithSamples() {
  dedupe::Result r;
  r.Table = "public.orders";
  r.Key = "id, region";
  r.IgnoredColumns = {"updated_at", "note`2"};
  r.Where = "  amount > 10 & note <> '`x`'";
  r.Driver = "postgres";
  // The half second separates the formats: JSON keeps it as 09.5, while text and Markdown print
  // 09.
  r.StartedAt = At(2025, 3, 7, 14, 5, 9, 500'000'000);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  r.Counts.Rows = 1234567;
  // In order: duplicate groups, conflicting key groups, duplicate rows and applied deleted rows.
  // The 99 must stay out of the text and Markdown reports but does appear in the JSON.
  r.Summary = {3, 2, 4, 99};
  r.Samples.DuplicateGroups = {
      {"7`1", 3, 2, {{"name", "A`nn"}, {"id", "7"}}},
      {"8", 2, 1, {}},
  };
  r.Samples.ConflictingKeyGroups = {
      {"9", 1234, 2468, {{{"id", "9"}, {"name", "x"}}, {{"id", "9"}, {"name", "y"}}}},
      {"10", 2, 2, {}},
  };
  return r;
}

// An applied run that found nothing, with a filter of blanks only.
dedupe::Result AppliedNothingFound() {
  dedupe::Result r;
  r.Table = "t";
  r.Key = "id";
  // Blanks only: text, Markdown and the console view leave the filter out, while JSON keeps the
  // member with its three blanks.
  r.Where = "   ";
  r.Driver = "mysql";
  r.Apply = true;
  // The last argument is the offset from UTC in seconds: 7200 is two hours, so 16:05:09+02:00 is
  // 14:05:09Z, three seconds before the completion time.
  r.StartedAt = At(2025, 3, 7, 16, 5, 9, 0, 7200);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  // The summary is left untouched, so the zeros expected in the reports rest on its default
  // values.
  r.Counts.Rows = 5;
  return r;
}

// The first report ends right after its last sample line. The second has no samples, so it ends
// with the blank line that follows the figures.
TEST(DedupeReportTest, TextReports) {
  EXPECT_EQ(RenderDedupe(config::ReportFormat::kText, DryRunWithSamples()).value(),
            "Kelp Otter Dedupe\n"
            "=================\n"
            "Mode: DRY RUN\n"
            "Datasource: postgres\n"
            "Table: public.orders\n"
            "Key columns: id, region\n"
            "Ignored columns: updated_at, note`2\n"
            "Filter:   amount > 10 & note <> '`x`'\n"
            "Started: 2025-03-07 14:05:09Z\n"
            "Completed: 2025-03-07 14:05:12Z\n"
            "\n"
            "Rows scanned: 1234567\n"
            "Duplicate groups: 3\n"
            "Conflicting key groups: 2\n"
            "Deletable duplicate rows: 4\n"
            "\n"
            "Sample duplicate groups\n"
            "-----------------------\n"
            "- key=7`1 occurrences=3 deletable=2 values={id=7, name=A`nn}\n"
            "- key=8 occurrences=2 deletable=1 values={}\n"
            "\n"
            "Sample conflicting key groups\n"
            "-----------------------------\n"
            "- key=9 total_rows=2468 distinct_rows=1234\n"
            "  values={id=9, name=x}\n"
            "  values={id=9, name=y}\n"
            "- key=10 total_rows=2 distinct_rows=2\n");
  // An applied run shows its deleted count even when that count is zero.
  EXPECT_EQ(RenderDedupe(config::ReportFormat::kText, AppliedNothingFound()).value(),
            "Kelp Otter Dedupe\n"
            "=================\n"
            "Mode: APPLY\n"
            "Datasource: mysql\n"
            "Table: t\n"
            "Key columns: id\n"
            "Started: 2025-03-07 16:05:09+02:00\n"
            "Completed: 2025-03-07 14:05:12Z\n"
            "\n"
            "Rows scanned: 5\n"
            "Duplicate groups: 0\n"
            "Conflicting key groups: 0\n"
            "Deletable duplicate rows: 0\n"
            "Deleted duplicate rows: 0\n"
            "\n");
}

// Key 7`1 and column note`2 keep their backticks, while the value A`nn becomes A'nn, because only
// the values pass through the inline-code helper. Unlike text, Markdown ends its last sample list
// with a blank line.
TEST(DedupeReportTest, MarkdownReports) {
  EXPECT_EQ(RenderDedupe(config::ReportFormat::kMarkdown, DryRunWithSamples()).value(),
            "# Kelp Otter Dedupe\n"
            "\n"
            "- Mode: **DRY RUN**\n"
            "- Datasource: `postgres`\n"
            "- Table: `public.orders`\n"
            "- Key columns: `id, region`\n"
            "- Ignored columns: `updated_at`, `note`2`\n"
            "- Filter: `  amount > 10 & note <> '`x`'`\n"
            "- Started: `2025-03-07 14:05:09Z`\n"
            "- Completed: `2025-03-07 14:05:12Z`\n"
            "\n"
            "## Summary\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Rows scanned | 1234567 |\n"
            "| Duplicate groups | 3 |\n"
            "| Conflicting key groups | 2 |\n"
            "| Deletable duplicate rows | 4 |\n"
            "\n"
            "## Sample duplicate groups\n"
            "\n"
            "- Key `7`1`; occurrences=3; deletable=2; values=`{id=7, name=A'nn}`\n"
            "- Key `8`; occurrences=2; deletable=1; values=`{}`\n"
            "\n"
            "## Sample conflicting key groups\n"
            "\n"
            "- Key `9`: total_rows=2468 distinct_rows=1234\n"
            "  - values=`{id=9, name=x}`\n"
            "  - values=`{id=9, name=y}`\n"
            "- Key `10`: total_rows=2 distinct_rows=2\n"
            "\n");
  EXPECT_EQ(RenderDedupe(config::ReportFormat::kMarkdown, AppliedNothingFound()).value(),
            "# Kelp Otter Dedupe\n"
            "\n"
            "- Mode: **APPLY**\n"
            "- Datasource: `mysql`\n"
            "- Table: `t`\n"
            "- Key columns: `id`\n"
            "- Started: `2025-03-07 16:05:09+02:00`\n"
            "- Completed: `2025-03-07 14:05:12Z`\n"
            "\n"
            "## Summary\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Rows scanned | 5 |\n"
            "| Duplicate groups | 0 |\n"
            "| Conflicting key groups | 0 |\n"
            "| Deletable duplicate rows | 0 |\n"
            "| Deleted duplicate rows | 0 |\n"
            "\n");
}

TEST(DedupeReportTest, JsonKeepsMemberOrderAndOmissions) {
  EXPECT_EQ(RenderDedupe(config::ReportFormat::kJSON, DryRunWithSamples()).value(),
            R"({
  "table": "public.orders",
  "key": "id, region",
  "ignored_columns": [
    "updated_at",
    "note`2"
  ],
  "where": "  amount \u003e 10 \u0026 note \u003c\u003e '`x`'",
  "driver": "postgres",
  "apply": false,
  "started_at": "2025-03-07T14:05:09.5Z",
  "completed_at": "2025-03-07T14:05:12Z",
  "counts": {
    "rows": 1234567
  },
  "summary": {
    "duplicate_groups": 3,
    "conflicting_key_groups": 2,
    "duplicate_rows": 4,
    "applied_deleted_rows": 99
  },
  "samples": {
    "duplicate_groups": [
      {
        "key": "7`1",
        "occurrences": 3,
        "deletable_rows": 2,
        "values": {
          "id": "7",
          "name": "A`nn"
        }
      },
      {
        "key": "8",
        "occurrences": 2,
        "deletable_rows": 1,
        "values": {}
      }
    ],
    "conflicting_key_groups": [
      {
        "key": "9",
        "distinct_rows": 1234,
        "total_rows": 2468,
        "representative_rows": [
          {
            "id": "9",
            "name": "x"
          },
          {
            "id": "9",
            "name": "y"
          }
        ]
      },
      {
        "key": "10",
        "distinct_rows": 2,
        "total_rows": 2,
        "representative_rows": []
      }
    ]
  }
}
)");
  // Empty lists and the filter are left out; "samples" stays.
  EXPECT_EQ(RenderDedupe(config::ReportFormat::kJSON, AppliedNothingFound()).value(),
            R"({
  "table": "t",
  "key": "id",
  "where": "   ",
  "driver": "mysql",
  "apply": true,
  "started_at": "2025-03-07T14:05:09Z",
  "completed_at": "2025-03-07T14:05:12Z",
  "counts": {
    "rows": 5
  },
  "summary": {
    "duplicate_groups": 0,
    "conflicting_key_groups": 0,
    "duplicate_rows": 0,
    "applied_deleted_rows": 0
  },
  "samples": {}
}
)");
}

// Year 10000 does not fit the four-digit year of the JSON time form, so that format returns an
// error. Text has no such limit, and the same result must still render there.
TEST(DedupeReportTest, RefusesUnwritableTimes) {
  dedupe::Result late = AppliedNothingFound();
  late.CompletedAt = At(10000, 1, 1, 0, 0, 0);
  EXPECT_FALSE(RenderDedupe(config::ReportFormat::kJSON, late));
  EXPECT_TRUE(RenderDedupe(config::ReportFormat::kText, late));
}

// The panel is as wide as its body text plus a blank on each side: "Dedupe public.orders DRY RUN"
// has 28 characters, so the bottom border has 30 dashes. Counts are grouped by thousands, except
// the distinct count of a conflicting sample.
TEST(DedupeViewTest, PlainViews) {
  EXPECT_EQ(RenderDedupeTerminal(false, DryRunWithSamples()),
            "┌─ Kelp Otter ─────────────────┐\n"
            "│ Dedupe public.orders DRY RUN │\n"
            "└──────────────────────────────┘\n"
            "• Datasource postgres\n"
            "• Rows scanned 1,234,567\n"
            "• Key id, region\n"
            "• Filter   amount > 10 & note <> '`x`'\n"
            "\n"
            "Duplicate analysis:\n"
            "\n"
            "+ DUPLICATE GROUPS 3\n"
            "~ CONFLICTING GROUPS 2\n"
            "- DELETABLE ROWS 4\n"
            "\n"
            "Sample duplicate groups:\n"
            "• 7`1 occurrences=3 deletable=2\n"
            "• 8 occurrences=2 deletable=1\n"
            "\n"
            "Sample conflicting groups:\n"
            "• 9 total=2,468 distinct=1234\n"
            "• 10 total=2 distinct=2\n"
            "\n"
            "✓ Dry run complete. 4 row(s) could be deleted.\n");
  dedupe::Result applied = AppliedNothingFound();
  // A count above 999 shows that the deleted rows are grouped too, both in the analysis and in the
  // closing line.
  applied.Summary.AppliedDeletedRows = 1500;
  applied.Summary.DuplicateRows = 1500;
  EXPECT_EQ(RenderDedupeTerminal(false, applied),
            "┌─ Kelp Otter ────────┐\n"
            "│ Dedupe t APPLY MODE │\n"
            "└─────────────────────┘\n"
            "• Datasource mysql\n"
            "• Rows scanned 5\n"
            "• Key id\n"
            "\n"
            "Duplicate analysis:\n"
            "\n"
            "+ DUPLICATE GROUPS 0\n"
            "~ CONFLICTING GROUPS 0\n"
            "- DELETED ROWS 1,500\n"
            "\n"
            "✓ Dedupe complete. 1,500 row(s) deleted.\n");
}

TEST(DedupeViewTest, DryRunVerdicts) {
  dedupe::Result r = AppliedNothingFound();
  r.Apply = false;
  // Cuts the final line feed, then takes what follows the last one left. In a text with no other
  // line feed, rfind gives npos, and adding one wraps to zero, so the whole text is returned.
  auto last_line = [](const std::string& view) {
    std::string body = view.substr(0, view.size() - 1);
    return body.substr(body.rfind('\n') + 1);
  };
  EXPECT_EQ(last_line(RenderDedupeTerminal(false, r)), "✓ No duplicate rows found.");
  // One conflicting group without deletable rows is enough to leave the "no duplicates" verdict,
  // so the line reports 0 rows instead.
  r.Summary.ConflictingKeyGroups = 1;
  EXPECT_EQ(last_line(RenderDedupeTerminal(false, r)),
            "✓ Dry run complete. 0 row(s) could be deleted.");
}

// Each colour code is closed before the line feed, so no colour runs on into the next line. The
// second half shows that styling adds codes and changes no other character.
TEST(DedupeViewTest, StyledViewWrapsEachPieceAlone) {
  dedupe::Result r = DryRunWithSamples();
  const std::string styled = RenderDedupeTerminal(true, r);
  EXPECT_NE(styled.find("\x1b[38;5;78m+ DUPLICATE GROUPS 3\x1b[0m\n"), std::string::npos);
  EXPECT_NE(styled.find("\x1b[38;5;221m~ CONFLICTING GROUPS 2\x1b[0m\n"), std::string::npos);
  EXPECT_NE(styled.find("\x1b[38;5;203m- DELETABLE ROWS 4\x1b[0m\n"), std::string::npos);
  EXPECT_NE(styled.find("\x1b[38;5;255m• 9 total=2,468 distinct=1234\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(styled.find("\x1b[38;5;248mSample duplicate groups:\x1b[0m\n"), std::string::npos);
  // Without the codes the styled view is the plain one.
  std::string stripped;
  // Copies everything except the codes. At an escape character it jumps past the next m: a reset
  // code is four characters long, so the index moves on by four. The loop relies on each code
  // ending in m.
  for (size_t i = 0; i < styled.size();) {
    if (styled[i] == '\x1b') {
      i = styled.find('m', i) + 1;
    } else {
      stripped += styled[i++];
    }
  }
  EXPECT_EQ(stripped, RenderDedupeTerminal(false, r));
}

}  // namespace
}  // namespace kelpotter::output
