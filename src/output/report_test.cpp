/*
 * Pins what a compare report looks like by rendering prepared records and comparing whole
 * documents, byte for byte. The records come from the fixture functions in the testing namespace;
 * a test that needs another state changes its own copy before rendering. Text and Markdown share
 * one table of expected outputs, while the JSON form has its own expectations for member order,
 * escaping, omitted members and refused years. The last test takes the path of a user's word: it
 * is first read into a format, and then Render picks the renderer. A change to a label, a blank
 * line or a fixture therefore shows up here as a changed string.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "output/compare_internal.h"
#include "output/fixture_test.h"
#include "output/render.h"

namespace kelpotter::output {
namespace {

using testing::At;

// One record with the two documents it must produce. Both come from the same record, so a fact
// that one medium shows and the other leaves out can be seen side by side.
struct Golden {
  // Reaches the failure output through SCOPED_TRACE. The pointer is to a string literal, so it
  // stays valid however the struct is copied.
  const char* name;
  diff::Result result;
  // The complete text report, final line end included. Trailing blanks count too: a filter of two
  // blanks gives "Filter: " followed by those two blanks.
  std::string text;
  // The complete Markdown report. In all three cases it ends with a blank line, even where the
  // text form stops right after its last sample.
  std::string markdown;
};

// The cases differ in what they leave empty: the first fills the column lists and all three sample
// lists, the second has no key, two table names and a differing schema with nothing to list, and
// the third has no differences and no samples. In the second the counts agree at 3 and 3 although
// a row is missing, so the verdict cannot rest on the counts alone.
std::vector<Golden> Goldens() {
  // Three details are easy to break. Underlines match their heading's length: 10 signs for "Kelp
  // Otter", 7 for "Summary". Figures in text line up: "Matched rows:" takes 13 columns and 5
  // blanks, "Missing in right:" 17 and 1, so both values start after column 18. In Markdown the
  // backtick of key 1`7 becomes an apostrophe, giving 1'7, but the filter keeps its backticks,
  // because a field's value is put between backticks as given.
  return {
      {"keyed with differences", testing::KeyedWithDifferences(),
       "Kelp Otter\n"
       "==========\n"
       "Verdict: DIFFERENCES FOUND\n"
       "Table: orders\n"
       "Key columns: id\n"
       "Type matching: loose\n"
       "Ignored columns: updated_at, note2\n"
       "Date-only columns: born\n"
       "Equivalent-value columns: status\n"
       "Empty strings as nulls: true\n"
       "Baseline (left): mysql\n"
       "Candidate (right): postgres\n"
       "Filter: amount > 10 & note <> '`x`'\n"
       "Started: 2025-03-07 14:05:09Z\n"
       "Completed: 2025-03-07 14:05:12Z\n"
       "\n"
       "Summary: 98 matched, 2 changed, 1 missing in right, 1 extra in right, schema differs, "
       "count mismatch (100 vs 101)\n"
       "\n"
       "Schema\n"
       "------\n"
       "Status: differs\n"
       "Left only columns: legacy, old\n"
       "Right only columns: extra\n"
       "Type mismatches:\n"
       "  - amount: DECIMAL vs TEXT\n"
       "\n"
       "Counts\n"
       "------\n"
       "Left:  100\n"
       "Right: 101\n"
       "Status: differs\n"
       "\n"
       "Summary\n"
       "-------\n"
       "Matched rows:     98\n"
       "Changed rows:     2\n"
       "Missing in right: 1\n"
       "Extra in right:   1\n"
       "\n"
       "Sample rows missing in right\n"
       "----------------------------\n"
       "- key=42 values={amount=12.50, name=Ann}\n"
       "\n"
       "Sample extra rows in right\n"
       "--------------------------\n"
       "- key=9 values={name=Bo}\n"
       "\n"
       "Sample changed rows\n"
       "-------------------\n"
       "- key=1`7 mismatched=status, note left={note=a`b, status=open} "
       "right={note=ab, status=closed}\n"
       "- key= mismatched= left={} right={}\n",
       "# Kelp Otter\n"
       "\n"
       "- Verdict: **DIFFERENCES FOUND**\n"
       "- Table: `orders`\n"
       "- Key columns: `id`\n"
       "- Type matching: loose\n"
       "- Ignored columns: `updated_at`, `note2`\n"
       "- Date-only columns: `born`\n"
       "- Equivalent-value columns: `status`\n"
       "- Empty strings as nulls: `true`\n"
       "- Baseline (left): `mysql`\n"
       "- Candidate (right): `postgres`\n"
       "- Filter: `amount > 10 & note <> '`x`'`\n"
       "- Started: `2025-03-07 14:05:09Z`\n"
       "- Completed: `2025-03-07 14:05:12Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Matched rows | 98 |\n"
       "| Changed rows | 2 |\n"
       "| Missing in right | 1 |\n"
       "| Extra in right | 1 |\n"
       "| Left count | 100 |\n"
       "| Right count | 101 |\n"
       "\n"
       "## Schema\n"
       "\n"
       "- Status: **differs**\n"
       "- Left only: `legacy`\n"
       "- Left only: `old`\n"
       "- Right only: `extra`\n"
       "- Type mismatch: `amount` is `DECIMAL` vs `TEXT`\n"
       "\n"
       "## Rows missing in right\n"
       "\n"
       "- key=`42` values=`{amount=12.50, name=Ann}`\n"
       "\n"
       "## Extra rows in right\n"
       "\n"
       "- key=`9` values=`{name=Bo}`\n"
       "\n"
       "## Changed rows\n"
       "\n"
       "- key=`1'7` mismatched=`status, note` left=`{note=a'b, status=open}` "
       "right=`{note=ab, status=closed}`\n"
       "- key=`` mismatched=`` left=`{}` right=`{}`\n"
       "\n"},
      {"keyless, differently named tables", testing::Keyless(),
       "Kelp Otter\n"
       "==========\n"
       "Verdict: DIFFERENCES FOUND\n"
       "Left table: public.orders\n"
       "Right table: dbo.Orders\n"
       "Row identity: full row contents\n"
       "Type matching: strict\n"
       "Empty strings as nulls: false\n"
       "Baseline (left): postgres\n"
       "Candidate (right): sqlserver\n"
       "Filter:   \n"
       "Started: 2025-03-07 16:05:09+02:00\n"
       "Completed: 2025-03-07 14:05:12Z\n"
       "\n"
       "Summary: 2 matched, 0 changed, 1 missing in right, 0 extra in right, schema differs\n"
       "\n"
       "Schema\n"
       "------\n"
       "Status: differs\n"
       "\n"
       "Counts\n"
       "------\n"
       "Left:  3\n"
       "Right: 3\n"
       "Status: match\n"
       "\n"
       "Summary\n"
       "-------\n"
       "Matched rows:     2\n"
       "Changed rows:     0\n"
       "Missing in right: 1\n"
       "Extra in right:   0\n"
       "\n"
       "Sample rows missing in right\n"
       "----------------------------\n"
       "- values={A=1, a=x`y, b=2}\n"
       "\n",
       "# Kelp Otter\n"
       "\n"
       "- Verdict: **DIFFERENCES FOUND**\n"
       "- Left table: `public.orders`\n"
       "- Right table: `dbo.Orders`\n"
       "- Row identity: full row contents\n"
       "- Type matching: strict\n"
       "- Empty strings as nulls: `false`\n"
       "- Baseline (left): `postgres`\n"
       "- Candidate (right): `sqlserver`\n"
       "- Filter: `  `\n"
       "- Started: `2025-03-07 16:05:09+02:00`\n"
       "- Completed: `2025-03-07 14:05:12Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Matched rows | 2 |\n"
       "| Changed rows | 0 |\n"
       "| Missing in right | 1 |\n"
       "| Extra in right | 0 |\n"
       "| Left count | 3 |\n"
       "| Right count | 3 |\n"
       "\n"
       "## Schema\n"
       "\n"
       "- Status: **differs**\n"
       "\n"
       "## Rows missing in right\n"
       "\n"
       "- values=`{A=1, a=x'y, b=2}`\n"
       "\n"},
      {"matching tables, no samples", testing::Matching(),
       "Kelp Otter\n"
       "==========\n"
       "Verdict: MATCH\n"
       "Table:    \n"
       "Key columns: id\n"
       "Type matching: loose\n"
       "Empty strings as nulls: false\n"
       "Baseline (left): mysql\n"
       "Candidate (right): mysql\n"
       "Started: 2025-01-02 03:04:05Z\n"
       "Completed: 2025-01-02 03:04:06Z\n"
       "\n"
       "Summary: 5 matched, 0 changed, 0 missing in right, 0 extra in right\n"
       "\n"
       "Schema\n"
       "------\n"
       "Status: match\n"
       "\n"
       "Counts\n"
       "------\n"
       "Left:  5\n"
       "Right: 5\n"
       "Status: match\n"
       "\n"
       "Summary\n"
       "-------\n"
       "Matched rows:     5\n"
       "Changed rows:     0\n"
       "Missing in right: 0\n"
       "Extra in right:   0\n"
       "\n",
       "# Kelp Otter\n"
       "\n"
       "- Verdict: **MATCH**\n"
       "- Table: `   `\n"
       "- Key columns: `id`\n"
       "- Type matching: loose\n"
       "- Empty strings as nulls: `false`\n"
       "- Baseline (left): `mysql`\n"
       "- Candidate (right): `mysql`\n"
       "- Started: `2025-01-02 03:04:05Z`\n"
       "- Completed: `2025-01-02 03:04:06Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Matched rows | 5 |\n"
       "| Changed rows | 0 |\n"
       "| Missing in right | 0 |\n"
       "| Extra in right | 0 |\n"
       "| Left count | 5 |\n"
       "| Right count | 5 |\n"
       "\n"
       "## Schema\n"
       "\n"
       "- Status: **match**\n"
       "\n"},
  };
}

// Renders each record twice through the public Render, so the choice of renderer is exercised
// along with the layout.
TEST(CompareReportTest, TextAndMarkdownGoldens) {
  // The loop keeps the returned vector alive until it ends, so g may refer into it.
  for (const auto& g : Goldens()) {
    // Declared inside the loop body, so the trace is dropped at the end of each round and a
    // failure carries the name of its own case.
    SCOPED_TRACE(g.name);
    auto text = Render(config::ReportFormat::kText, g.result);
    // Must come before the dereference below: a failed ASSERT leaves the test, and the remaining
    // cases are then not run.
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    // A mismatch here is recorded without leaving the test, so the Markdown of the same record is
    // still compared.
    EXPECT_EQ(*text, g.text);
    auto markdown = Render(config::ReportFormat::kMarkdown, g.result);
    ASSERT_TRUE(markdown.has_value()) << markdown.error().Message();
    EXPECT_EQ(*markdown, g.markdown);
  }
}

// Checks the summary line by itself, for a combination the full reports don't have: counts that
// differ while the schema matches.
TEST(CompareReportTest, OneLineSummaryNamesEveryDisagreement) {
  // Starting from the matching record keeps the schema equal, which is why the expected line has
  // no "schema differs" part.
  diff::Result r = testing::Matching();
  // Filled by position: matched, changed, missing in right, extra in right. Reordering the
  // record's fields would move these numbers to other labels. The zero is deliberate, as a figure
  // of 0 is still printed.
  r.Summary = {98, 2, 0, 1};
  // By position again: the match flag, then the left and the right count. The flag is set by hand
  // to agree with 100 and 101.
  r.Counts = {false, 100, 101};
  // The expected line has no line end; in the full reports one follows it.
  EXPECT_EQ(internal::OneLineSummary(r),
            "Summary: 98 matched, 2 changed, 0 missing in right, 1 extra in right, "
            "count mismatch (100 vs 101)");
}

// Uses the record with the most members filled, so that nesting, order and escaping are all
// checked in one document.
TEST(CompareReportTest, JSONKeepsRecordOrderAndEscapes) {
  auto json = Render(config::ReportFormat::kJSON, testing::KeyedWithDifferences());
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(*json,
            "{\n"
            "  \"table\": \"orders\",\n"
            "  \"left_table\": \"orders\",\n"
            "  \"right_table\": \"ORDERS\",\n"
            "  \"key\": \"id\",\n"
            "  \"strict_types\": false,\n"
            "  \"empty_string_as_null\": true,\n"
            "  \"ignored_columns\": [\n"
            "    \"updated_at\",\n"
            "    \"note2\"\n"
            "  ],\n"
            "  \"date_only_columns\": [\n"
            "    \"born\"\n"
            "  ],\n"
            "  \"equivalent_columns\": [\n"
            "    \"status\"\n"
            "  ],\n"
            "  \"left_driver\": \"mysql\",\n"
            "  \"right_driver\": \"postgres\",\n"
            "  \"where\": \"amount \\u003e 10 \\u0026 note \\u003c\\u003e '`x`'\",\n"
            "  \"started_at\": \"2025-03-07T14:05:09.5Z\",\n"
            "  \"completed_at\": \"2025-03-07T14:05:12Z\",\n"
            "  \"schema\": {\n"
            "    \"match\": false,\n"
            "    \"left_only\": [\n"
            "      \"legacy\",\n"
            "      \"old\"\n"
            "    ],\n"
            "    \"right_only\": [\n"
            "      \"extra\"\n"
            "    ],\n"
            "    \"type_mismatches\": [\n"
            "      {\n"
            "        \"column\": \"amount\",\n"
            "        \"left_type\": \"DECIMAL\",\n"
            "        \"right_type\": \"TEXT\"\n"
            "      }\n"
            "    ],\n"
            "    \"left_columns\": [\n"
            "      {\n"
            "        \"name\": \"id\",\n"
            "        \"database_type\": \"INT\",\n"
            "        \"nullable\": false\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"amount\",\n"
            "        \"database_type\": \"DECIMAL\",\n"
            "        \"nullable\": true\n"
            "      }\n"
            "    ],\n"
            "    \"right_columns\": [\n"
            "      {\n"
            "        \"name\": \"id\",\n"
            "        \"database_type\": \"INT4\",\n"
            "        \"nullable\": false\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"counts\": {\n"
            "    \"match\": false,\n"
            "    \"left\": 100,\n"
            "    \"right\": 101\n"
            "  },\n"
            "  \"summary\": {\n"
            "    \"matched_rows\": 98,\n"
            "    \"changed_rows\": 2,\n"
            "    \"missing_in_right\": 1,\n"
            "    \"extra_in_right\": 1\n"
            "  },\n"
            "  \"samples\": {\n"
            "    \"missing_in_right\": [\n"
            "      {\n"
            "        \"key\": \"42\",\n"
            "        \"values\": {\n"
            "          \"amount\": \"12.50\",\n"
            "          \"name\": \"Ann\"\n"
            "        }\n"
            "      }\n"
            "    ],\n"
            "    \"extra_in_right\": [\n"
            "      {\n"
            "        \"key\": \"9\",\n"
            "        \"values\": {\n"
            "          \"name\": \"Bo\"\n"
            "        }\n"
            "      }\n"
            "    ],\n"
            "    \"changed\": [\n"
            "      {\n"
            "        \"key\": \"1`7\",\n"
            "        \"mismatched_columns\": [\n"
            "          \"status\",\n"
            "          \"note\"\n"
            "        ],\n"
            "        \"left\": {\n"
            "          \"note\": \"a`b\",\n"
            "          \"status\": \"open\"\n"
            "        },\n"
            "        \"right\": {\n"
            "          \"note\": \"ab\",\n"
            "          \"status\": \"closed\"\n"
            "        }\n"
            "      },\n"
            "      {\n"
            "        \"key\": \"\",\n"
            "        \"mismatched_columns\": null,\n"
            "        \"left\": {},\n"
            "        \"right\": {}\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"compared_columns\": [\n"
            "    \"id\",\n"
            "    \"amount\"\n"
            "  ]\n"
            "}\n");
}

// Separates members that vanish when empty from those that are written regardless, since a reader
// of the JSON may depend on either.
TEST(CompareReportTest, JSONLeavesOutEmptyOptionalMembers) {
  diff::Result r = testing::Keyless();
  // Empties the sample lists but leaves the summary alone, so the document still says one row is
  // missing: the figures are not counted from the samples.
  r.Samples = {};
  // The fixture's filter is two blanks, which the text report prints as a filter; the truly empty
  // string is what makes "where" disappear.
  r.Where = "";
  // The last argument is the offset in seconds: 7200 is two hours, so 16:05:09 local time becomes
  // 14:05:09Z.
  r.StartedAt = At(2025, 3, 7, 16, 5, 9, 0, 7200);  // written in UTC
  auto json = Render(config::ReportFormat::kJSON, r);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // Gone are the table, the filter, the column option lists and a false empty_string_as_null.
  // Still present are samples as {}, and left_columns, right_columns and compared_columns as null.
  // The key of three blanks is written as it is, although the text report treats such a record as
  // having no key.
  EXPECT_EQ(*json,
            "{\n"
            "  \"left_table\": \"public.orders\",\n"
            "  \"right_table\": \"dbo.Orders\",\n"
            "  \"key\": \"   \",\n"
            "  \"strict_types\": true,\n"
            "  \"left_driver\": \"postgres\",\n"
            "  \"right_driver\": \"sqlserver\",\n"
            "  \"started_at\": \"2025-03-07T14:05:09Z\",\n"
            "  \"completed_at\": \"2025-03-07T14:05:12Z\",\n"
            "  \"schema\": {\n"
            "    \"match\": false,\n"
            "    \"left_columns\": null,\n"
            "    \"right_columns\": null\n"
            "  },\n"
            "  \"counts\": {\n"
            "    \"match\": true,\n"
            "    \"left\": 3,\n"
            "    \"right\": 3\n"
            "  },\n"
            "  \"summary\": {\n"
            "    \"matched_rows\": 2,\n"
            "    \"changed_rows\": 0,\n"
            "    \"missing_in_right\": 1,\n"
            "    \"extra_in_right\": 0\n"
            "  },\n"
            "  \"samples\": {},\n"
            "  \"compared_columns\": null\n"
            "}\n");
}

// A year the JSON time form cannot hold must give an error in place of a document.
TEST(CompareReportTest, JSONRefusesYearsOutsideFourDigits) {
  // The nearest years outside on either side: 9999 and 0 are the last ones within the range.
  for (int64_t year : {10000, -1}) {
    diff::Result r = testing::Matching();
    // Changes the completion time alone, so the start time passes and the error must come from the
    // second time of the record.
    r.CompletedAt = At(year, 1, 1, 0, 0, 0);
    auto json = Render(config::ReportFormat::kJSON, r);
    ASSERT_FALSE(json.has_value()) << year;
    // The year appears in the message as a plain number, sign included: "year -1 outside of range
    // [0,9999]".
    EXPECT_EQ(json.error().Message(),
              "encode time: year " + std::to_string(year) + " outside of range [0,9999]");
    // The same record, so the refusal belongs to the JSON form and not to the record.
    EXPECT_TRUE(Render(config::ReportFormat::kText, r).has_value())
        << "only the JSON form is bound to four digits";
  }
}

// Covers the way from a typed word to a rendered report. Layout is not judged here: the expected
// documents come from the renderers themselves, so a failure points at the reading of the word or
// at the choice of renderer.
TEST(CompareReportTest, DispatchMatchesTrimmedLowerCaseNames) {
  const diff::Result r = testing::Matching();
  const std::string text = internal::RenderCompareText(r);
  const std::string markdown = internal::RenderCompareMarkdown(r);
  const std::string json = *internal::RenderCompareJSON(r);
  struct Case {
    std::string format;
    // Points at one of the three documents above, which outlive the table; null means the word
    // must be refused.
    const std::string* want;
  };
  // Blanks, tabs and line ends around a word are trimmed and letter case is ignored, so
  // "\tMarkDown\n" is accepted. Short forms such as "md" and "txt" are refused, as is the empty
  // word. A control character is not trimmed: "text\x01" stays a different word from "text".
  const Case cases[] = {
      {"text", &text},         {" Text ", &text},     {"TEXT", &text},
      {"markdown", &markdown}, {"\tMarkDown\n", &markdown},
      {"json", &json},         {"  Json", &json},
      {"", nullptr},           {"md", nullptr},       {"txt", nullptr},
      {"terminal", nullptr},   {" MD ", nullptr},     {"text\x01", nullptr},
  };
  // The word is read by the configuration's one reader, which the option
  // check uses too; a word it refuses never reaches a renderer.
  for (const auto& c : cases) {
    // Reading and rendering are separate steps: Render takes the enum value and never sees the
    // word.
    const auto format = config::ReportFormatOf(c.format);
    if (c.want != nullptr) {
      ASSERT_TRUE(format.has_value()) << base::Quote(c.format);
      auto got = Render(*format, r);
      ASSERT_TRUE(got.has_value()) << base::Quote(c.format) << ": " << got.error().Message();
      // Doesn't leave the test on a mismatch, so the words after it are still tried.
      EXPECT_EQ(*got, *c.want) << base::Quote(c.format);
    } else {
      // The refusal is the whole check for these words; with no format there is nothing to pass to
      // Render.
      EXPECT_FALSE(format.has_value()) << base::Quote(c.format);
    }
  }
}

}  // namespace
}  // namespace kelpotter::output
