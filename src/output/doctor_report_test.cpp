// The doctor report in its three formats and the doctor console view.
#include <gtest/gtest.h>

#include "output/doctor.h"

namespace kelpotter::output {
namespace {

// Every section with something to say: schema differences of all three
// kinds, duplicate samples holding a backtick, partial and missing index
// coverage, triggers and warnings.
doctor::Result Troubled() {
  // The nested structs are filled by position, so a field added or moved in the doctor types
  // shifts these values without any name here to show it.
  doctor::Result r;
  r.LeftTable = "sales.orders";
  r.RightTable = "orders";
  r.Key = "id, region";
  r.Where = "status = 'open'";
  r.Apply = true;
  // One row apart, which is enough for the Counts status to read "differs".
  r.Counts = {1200, 1199};
  // The last, empty list means that no schema line for columns stamped by the database is expected
  // in the reports.
  r.Schema = {false, {"legacy"}, {"extra"}, {{"amount", "DECIMAL", "TEXT"}}, {}};
  // Two groups of 3 and 2 rows: the 3 duplicate rows fit (3 - 1) + (2 - 1), the rows beyond the
  // first of each group, and the largest group has 3. The backticks around eu test the escaping in
  // Markdown.
  r.LeftDuplicates = {true, 2, 3, 3, {"id=7, region=`eu`, rows=3", "id=9, region=us, rows=2"}};
  // Checked with nothing found, so the reports must print zeros here rather than Skipped.
  r.RightDuplicates = {true, 0, 0, 0, {}};
  // Not covered, yet with a best match of 1 and two indexes: both start with id, the first of the
  // two key columns, and neither goes on to region.
  r.LeftKeyIndex = {true, false, 1, {"ix_id (id)", "ix_id_day (id,day)"}};
  r.RightKeyIndex = {true, true, 2, {"pk (id,region)"}};
  // Covered although the listed index holds status and not day. The report prints the flag and the
  // lists as given and does not derive one from the other.
  r.LeftWhereIndex = {true, true, {"status", "day"}, {"ix_status (status)"}};
  // The empty index list makes the reports drop the "Matching leading indexes" heading on this
  // side.
  r.RightWhereIndex = {true, false, {"status"}, {}};
  // Total, primary, secondary and unique secondary: 0 + 3 = 3, and the one unique index is among
  // the three secondary ones.
  r.LeftIndexes = {true, 3, 0, 3, 1};
  r.LeftTriggers = {"trg_audit"};
  r.Warnings = {"schema differences detected", "row counts differ: left=1200 right=1199"};
  r.Healthy = false;
  return r;
}

// What the engine returns for a keyless pair without a filter.
doctor::Result Quiet() {
  // The duplicate, key index and filter index checks are not set here, and the tests below rely on
  // them starting out as unchecked. The tests that need every section skipped have to switch off
  // LeftIndexes themselves.
  doctor::Result r;
  r.LeftTable = "orders";
  r.RightTable = "orders";
  r.Key = "";
  // Blanks alone count as no filter in the text, Markdown and console output, while the JSON form
  // keeps the three spaces.
  r.Where = "   ";
  r.Counts = {5, 5};
  r.Schema.Match = true;
  r.LeftIndexes = {true, 1, 1, 0, 0};
  r.Healthy = true;
  return r;
}

// Compares the entire output, so a change to padding, section order or blank lines fails here. The
// samples keep their backticks in this format, and the report ends with the verdict line and no
// blank line after it.
TEST(DoctorReportTest, TextWithEverySection) {
  auto text = RenderDoctor(config::ReportFormat::kText, Troubled());
  // ASSERT leaves the test on failure, so the dereference below is not reached when rendering
  // returned an error.
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "Kelp Otter Doctor\n"
            "\n"
            "Left table:  sales.orders\n"
            "Right table: orders\n"
            "Key:         id, region\n"
            "Where:       status = 'open'\n"
            "Planned mode: apply\n"
            "\n"
            "Counts\n"
            "------\n"
            "Left:  1200\n"
            "Right: 1199\n"
            "Status: differs\n"
            "\n"
            "Schema\n"
            "------\n"
            "Status: differs\n"
            "  - left only: legacy\n"
            "  - right only: extra\n"
            "  - amount: DECIMAL vs TEXT\n"
            "\n"
            "Left duplicate keys\n"
            "-------------------\n"
            "Duplicate groups: 2\n"
            "Duplicate rows:   3\n"
            "Max group size:   3\n"
            "Samples:\n"
            "  - id=7, region=`eu`, rows=3\n"
            "  - id=9, region=us, rows=2\n"
            "\n"
            "Right duplicate keys\n"
            "--------------------\n"
            "Duplicate groups: 0\n"
            "Duplicate rows:   0\n"
            "Max group size:   0\n"
            "\n"
            "Left key index coverage\n"
            "-----------------------\n"
            "Status: missing or partial\n"
            "Best leading-key match: 1\n"
            "Best matching indexes:\n"
            "  - ix_id (id)\n"
            "  - ix_id_day (id,day)\n"
            "\n"
            "Right key index coverage\n"
            "------------------------\n"
            "Status: indexed\n"
            "Best leading-key match: 2\n"
            "Best matching indexes:\n"
            "  - pk (id,region)\n"
            "\n"
            "Left where index coverage\n"
            "-------------------------\n"
            "Status: indexed\n"
            "Filter columns: status, day\n"
            "Matching leading indexes:\n"
            "  - ix_status (status)\n"
            "\n"
            "Right where index coverage\n"
            "--------------------------\n"
            "Status: missing or partial\n"
            "Filter columns: status\n"
            "\n"
            "Left indexes\n"
            "------------\n"
            "Total:             3\n"
            "Primary:           0\n"
            "Secondary:         3\n"
            "Unique secondary:  1\n"
            "\n"
            "Left triggers\n"
            "-------------\n"
            "  - trg_audit\n"
            "\n"
            "Warnings\n"
            "--------\n"
            "  - schema differences detected\n"
            "  - row counts differ: left=1200 right=1199\n"
            "\n"
            "Verdict\n"
            "-------\n"
            "needs attention\n");
}

// Each optional check is off, and the headings must remain with Skipped under them. Triggers and
// warnings have no such flag, so their empty lists read None instead.
TEST(DoctorReportTest, TextSkipsWhatWasNotChecked) {
  doctor::Result r = Quiet();
  r.Counts = {5, 5};
  // The status comes from the flag and not from the lists, so the section reads "Status: differs"
  // with no lines under it.
  r.Schema = {false, {}, {}, {}, {}};  // differs with nothing listed
  r.LeftIndexes.Checked = false;
  auto text = RenderDoctor(config::ReportFormat::kText, r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Kelp Otter Doctor\n"
            "\n"
            "Left table:  orders\n"
            "Right table: orders\n"
            "Planned mode: dry run\n"
            "\n"
            "Counts\n"
            "------\n"
            "Left:  5\n"
            "Right: 5\n"
            "Status: match\n"
            "\n"
            "Schema\n"
            "------\n"
            "Status: differs\n"
            "\n"
            "Left duplicate keys\n-------------------\nSkipped\n\n"
            "Right duplicate keys\n--------------------\nSkipped\n\n"
            "Left key index coverage\n-----------------------\nSkipped\n\n"
            "Right key index coverage\n------------------------\nSkipped\n\n"
            "Left where index coverage\n-------------------------\nSkipped\n\n"
            "Right where index coverage\n--------------------------\nSkipped\n\n"
            "Left indexes\n------------\nSkipped\n\n"
            "Left triggers\n-------------\nNone\n\n"
            "Warnings\n--------\nNone\n\n"
            "Verdict\n-------\nready\n");
}

// Same data as the text test, so the two expectations can be read side by side. Three things
// differ beyond the markup: the backticks around eu become apostrophes inside the code span, a
// blank line separates the duplicate table from "Samples:", and counts are not padded into
// columns.
TEST(DoctorReportTest, MarkdownWithEverySection) {
  auto md = RenderDoctor(config::ReportFormat::kMarkdown, Troubled());
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(*md,
            "# Kelp Otter Doctor\n"
            "\n"
            "- Left table: `sales.orders`\n"
            "- Right table: `orders`\n"
            "- Key: `id, region`\n"
            "- Where: `status = 'open'`\n"
            "- Planned mode: **apply**\n"
            "\n"
            "## Counts\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Left | 1200 |\n"
            "| Right | 1199 |\n"
            "| Status | differs |\n"
            "\n"
            "## Schema\n"
            "\n"
            "- Status: **differs**\n"
            "- Left only: `legacy`\n"
            "- Right only: `extra`\n"
            "- Type mismatch: `amount` is `DECIMAL` vs `TEXT`\n"
            "\n"
            "## Left duplicate keys\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Duplicate groups | 2 |\n"
            "| Duplicate rows | 3 |\n"
            "| Max group size | 3 |\n"
            "\n"
            "Samples:\n"
            "- `id=7, region='eu', rows=3`\n"
            "- `id=9, region=us, rows=2`\n"
            "\n"
            "## Right duplicate keys\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Duplicate groups | 0 |\n"
            "| Duplicate rows | 0 |\n"
            "| Max group size | 0 |\n"
            "\n"
            "## Left key index coverage\n"
            "\n"
            "- Status: **missing or partial**\n"
            "- Best leading-key match: `1`\n"
            "- Best matching indexes:\n"
            "  - `ix_id (id)`\n"
            "  - `ix_id_day (id,day)`\n"
            "\n"
            "## Right key index coverage\n"
            "\n"
            "- Status: **indexed**\n"
            "- Best leading-key match: `2`\n"
            "- Best matching indexes:\n"
            "  - `pk (id,region)`\n"
            "\n"
            "## Left where index coverage\n"
            "\n"
            "- Status: **indexed**\n"
            "- Filter columns: `status`, `day`\n"
            "- Matching leading indexes:\n"
            "  - `ix_status (status)`\n"
            "\n"
            "## Right where index coverage\n"
            "\n"
            "- Status: **missing or partial**\n"
            "- Filter columns: `status`\n"
            "\n"
            "## Left indexes\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Total | 3 |\n"
            "| Primary | 0 |\n"
            "| Secondary | 3 |\n"
            "| Unique secondary | 1 |\n"
            "\n"
            "## Left triggers\n"
            "\n"
            "- `trg_audit`\n"
            "\n"
            "## Warnings\n"
            "\n"
            "- schema differences detected\n"
            "- row counts differ: left=1200 right=1199\n"
            "\n"
            "## Verdict\n"
            "\n"
            "**needs attention**\n");
}

// Skipped and None become list items in Markdown. The schema matches here, unlike in the text
// counterpart, so this also covers the bare "match" status.
TEST(DoctorReportTest, MarkdownSkipsWhatWasNotChecked) {
  doctor::Result r = Quiet();
  r.LeftIndexes.Checked = false;
  auto md = RenderDoctor(config::ReportFormat::kMarkdown, r);
  ASSERT_TRUE(md);
  EXPECT_EQ(*md,
            "# Kelp Otter Doctor\n"
            "\n"
            "- Left table: `orders`\n"
            "- Right table: `orders`\n"
            "- Planned mode: **dry run**\n"
            "\n"
            "## Counts\n\n| Metric | Value |\n| --- | ---: |\n| Left | 5 |\n| Right | 5 |\n"
            "| Status | match |\n\n"
            "## Schema\n\n- Status: **match**\n\n"
            "## Left duplicate keys\n\n- Skipped\n\n"
            "## Right duplicate keys\n\n- Skipped\n\n"
            "## Left key index coverage\n\n- Skipped\n\n"
            "## Right key index coverage\n\n- Skipped\n\n"
            "## Left where index coverage\n\n- Skipped\n\n"
            "## Right where index coverage\n\n- Skipped\n\n"
            "## Left indexes\n\n- Skipped\n\n"
            "## Left triggers\n\n- None\n\n"
            "## Warnings\n\n- None\n\n"
            "## Verdict\n\n**ready**\n");
}

// Healthy is false while there are no warnings and the counts and schema match. The report must
// still say "needs attention", which shows that it does not work out the verdict from the sections
// above it.
TEST(DoctorReportTest, VerdictFollowsHealthyAlone) {
  doctor::Result r = Quiet();
  r.Healthy = false;
  auto text = RenderDoctor(config::ReportFormat::kText, r);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("Warnings\n--------\nNone\n\nVerdict\n-------\nneeds attention\n"));
}

// JSON is checked at both ends and the other formats just for success, since their full output is
// compared above. The start shows that the blank filter is passed through untrimmed, and the end
// covers the line feed added after the closing brace.
TEST(DoctorReportTest, FormatDispatch) {
  auto json = RenderDoctor(config::ReportFormat::kJSON, Quiet());
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_TRUE(json->starts_with("{\n  \"left_table\": \"orders\",\n  \"right_table\": \"orders\",\n"
                                "  \"where\": \"   \",\n  \"apply\": false,\n"));
  EXPECT_TRUE(json->ends_with("  \"healthy\": true\n}\n"));
  EXPECT_TRUE(RenderDoctor(config::ReportFormat::kText, Quiet()));
  EXPECT_TRUE(RenderDoctor(config::ReportFormat::kMarkdown, Quiet()));
}

// The panel must count characters, not bytes: "Preflight sales.orders → orders APPLY CHECK" is 43
// characters, and a space on each side gives the 45 dashes of the bottom border, although the
// arrow takes three bytes in UTF-8.
TEST(DoctorViewTest, WarningsWithDuplicateRisk) {
  doctor::Result r = Troubled();
  // Large enough for two thousands separators. The warning below still says left=1200, because
  // warnings are finished strings that the view prints without recomputing them.
  r.Counts = {1234567, 1199};
  // Group counts get separators as well, giving "1,500 groups". The right side was checked and has
  // its line with zeros.
  r.LeftDuplicates.DuplicateGroups = 1500;
  EXPECT_EQ(RenderDoctorTerminal(false, r),
            "┌─ Kelp Otter ────────────────────────────────┐\n"
            "│ Preflight sales.orders → orders APPLY CHECK │\n"
            "└─────────────────────────────────────────────┘\n"
            "• Row count left 1,234,567\n"
            "• Row count right 1,199\n"
            "• Schema Differs\n"
            "• Key id, region\n"
            "• Filter status = 'open'\n"
            "\n"
            "Warnings:\n"
            "\n"
            "• schema differences detected\n"
            "• row counts differ: left=1200 right=1199\n"
            "\n"
            "Duplicate key risk:\n"
            "  Left: 1,500 groups 3 rows\n"
            "  Right: 0 groups 0 rows\n"
            "\n"
            "✗ Needs attention before apply.\n");
}

TEST(DoctorViewTest, ReadyAndWarningsWithoutDuplicateCheck) {
  doctor::Result r = Quiet();
  // The names differ in case and in a leading space, yet the panel shows a single "Orders" without
  // an arrow: such names count as the same table, and the left spelling is shown.
  r.LeftTable = "Orders";
  r.RightTable = " orders";
  EXPECT_EQ(RenderDoctorTerminal(false, r),
            "┌─ Kelp Otter ───────────────────┐\n"
            "│ Preflight Orders DRY RUN CHECK │\n"
            "└────────────────────────────────┘\n"
            "• Row count left 5\n"
            "• Row count right 5\n"
            "• Schema ✓ Compatible\n"
            "\n"
            "✓ Ready. No doctor warnings found.\n");

  // Healthy is still true from Quiet, but one warning is enough to turn the closing line. With
  // neither duplicate check run, the risk block is missing and a single blank line separates the
  // warning from that closing line.
  r.Warnings = {"apply is enabled without a where filter"};
  EXPECT_TRUE(RenderDoctorTerminal(false, r).ends_with(
      "\nWarnings:\n\n• apply is enabled without a where filter\n\n"
      "✗ Needs attention before apply.\n"));
}

// Each coloured piece must carry its own start code and reset, so that no colour runs on into the
// separators or line feeds between pieces.
TEST(DoctorViewTest, StyledWrapsEachPieceAlone) {
  doctor::Result r = Troubled();
  // Leaves the left side as the only one checked, so the block must appear with one line.
  r.RightDuplicates.Checked = false;
  std::string view = RenderDoctorTerminal(true, r);
  const std::string reset = "\x1b[0m";
  // Label and value are two pieces, and the space between them lies outside both.
  EXPECT_NE(view.find("\x1b[38;5;248m• Row count left" + reset + " \x1b[38;5;78m1,200" + reset +
                      "\n"),
            std::string::npos);
  EXPECT_NE(view.find("\x1b[38;5;248mWarnings:" + reset + "\n\n\x1b[38;5;203m• schema "
                      "differences detected" + reset + "\n"),
            std::string::npos);
  // Here the trailing space belongs to the label, so the reset comes after it and the value
  // follows directly.
  EXPECT_NE(view.find("\x1b[38;5;248m  Left: " + reset + "\x1b[38;5;255m2 groups 3 rows" + reset +
                      "\n"),
            std::string::npos);
  // The search is case sensitive, so the "Row count right" line cannot satisfy it; a hit would
  // mean that the unchecked side was printed.
  EXPECT_EQ(view.find("Right: "), std::string::npos);
  EXPECT_TRUE(view.ends_with("\n\x1b[38;5;203m✗ Needs attention before apply." + reset + "\n"));
  // Without styling not one escape byte may appear anywhere in the output.
  EXPECT_EQ(RenderDoctorTerminal(false, r).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kelpotter::output
