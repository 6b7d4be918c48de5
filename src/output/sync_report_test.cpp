/*
 * Checks the sync report in its three formats against hand-built syncer::Result values. Four
 * builder functions supply the results; Goldens() pairs each with its full text and Markdown, and
 * the first test compares them through RenderSync. The JSON tests use the same builders, adjusting
 * a copy where needed, and look at whole documents or at single members. The last tests cover
 * years that JSON cannot write and the names by which a format is chosen.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "output/fixture_test.h"
#include "output/render.h"
#include "output/sync_internal.h"

namespace kelpotter::output {
namespace {

using testing::At;

// A dry run with samples of every kind: a blank key, an empty value map,
// backticks in names, keys and values, and applied counts that a dry run
// must not show.
syncer::Result DryRunWithSamples() {
  syncer::Result r;
  // As a shared name is set, text and Markdown show this one line and neither of the two names
  // below, although those differ in case. JSON writes all three.
  r.Table = "orders";
  r.LeftTable = "orders";
  r.RightTable = "ORDERS";
  r.Key = "id";
  r.EmptyStringAsNull = true;
  // A backtick in a column name survives in the Markdown settings, as `note`2`, whereas backticks
  // in sample keys and values are turned into apostrophes.
  r.IgnoredColumns = {"updated_at", "note`2"};
  r.DateOnlyColumns = {"born"};
  // Neither text nor Markdown shows this setting; it is seen in the JSON report. The same goes for
  // the drivers, the filter, the schema result and the row counts set below.
  r.ReplaceOnConflict = {"email"};
  r.EquivalentColumns = {"status"};
  r.LeftDriver = "mysql";
  r.RightDriver = "postgres";
  r.Where = "amount > 10 & note <> '`x`'";
  // The half second is cut in text and Markdown and kept in JSON as 14:05:09.5Z.
  r.StartedAt = At(2025, 3, 7, 14, 5, 9, 500'000'000);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  r.Schema.Match = true;
  r.Counts = {1200, 1201};
  // By position: unchanged 1195, planned inserts 3, updates 1, deletes 2, three applied counts of
  // 9, inexact 0. The report prints unchanged last, not first. The nines appear nowhere in the dry
  // run's text or Markdown, but JSON writes them.
  r.Summary = {1195, 3, 1, 2, 9, 9, 9, 0};
  // The second row has an empty key, and its values are given out of order. The report prints
  // {A=1, a=x`y, b=2}, with capitals ahead of small letters, so the same row gives the same line
  // however it was filled.
  r.Samples.Insert = {{"42", {{"name", "Ann"}, {"amount", "12.50"}}},
                      {"", {{"b", "2"}, {"A", "1"}, {"a", "x`y"}}}};
  // The mismatched columns keep the order given here, status then note, while the values on both
  // sides are sorted by name, note then status.
  r.Samples.Update = {{"1`7", {"status", "note"}, {{"status", "open"}, {"note", "a`b"}},
                       {{"status", "closed"}, {"note", "ab"}}}};
  // An empty value map still prints as {} and stays in JSON as an empty object.
  r.Samples.Delete = {{"9", {}}};
  return r;
}

// An applied sync of two differently named tables by whole-row contents
// that found nothing to do; started in a zone the report keeps.
syncer::Result AppliedNothingToDo() {
  syncer::Result r;
  r.LeftTable = "public.orders";
  r.RightTable = "dbo.Orders";
  // Three spaces count as no key: the report says "Row identity: full row contents" in place of
  // the key columns. JSON writes the spaces unchanged.
  r.Key = "   ";
  r.StrictTypes = true;
  r.LeftDriver = "postgres";
  r.RightDriver = "sqlserver";
  r.Apply = true;
  r.DeleteMissing = true;
  // The last argument is the zone offset in seconds, 7200 for two hours. Text and Markdown keep it
  // as 16:05:09+02:00, JSON converts it to 14:05:09Z. Both name the same moment, three seconds
  // before completion.
  r.StartedAt = At(2025, 3, 7, 16, 5, 9, 0, 7200);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  r.Schema.Match = true;
  r.Counts = {5, 5};
  // Set by name, so the other counts keep their zeros. Since Apply is true, those zeros must still
  // appear as an applied line in text and applied rows in Markdown.
  r.Summary.Unchanged = 5;
  return r;
}

// An applied sync whose last sample section is the updates; the shared name
// is only spaces and the one update sample is blank throughout.
syncer::Result AppliedWithoutDeleteSamples() {
  syncer::Result r;
  // Not empty, so it counts as a shared name and the spaces are printed: "Table:" followed by its
  // separator and the three spaces.
  r.Table = "   ";
  r.LeftTable = "t";
  r.RightTable = "t";
  r.Key = "id";
  r.LeftDriver = "mysql";
  r.RightDriver = "mysql";
  r.Apply = true;
  r.StartedAt = At(2025, 1, 2, 3, 4, 5);
  r.CompletedAt = At(2025, 1, 2, 3, 4, 6);
  r.Schema.Match = true;
  r.Counts = {15, 13};
  // Plans 4 deletes and applies none, so a report that took the applied figures from the plan
  // would be caught. The counts for inserts and updates agree, 2 and 1.
  r.Summary = {10, 2, 1, 4, 2, 1, 0, 0};
  r.Samples.Insert = {{"7", {{"id", "7"}}}};
  // Key, mismatched columns and both maps are empty. The line keeps its full shape, "key=
  // mismatched= left={} right={}".
  r.Samples.Update = {{"", {}, {}, {}}};
  return r;
}

// A dry run that met values the left columns cannot hold exactly: the
// count after the plan, then one line for each named value ahead of the
// samples, backticks in Markdown made apostrophes.
syncer::Result DryRunWithInexactValues() {
  // Starts from the applied result and keeps its table names, strict types, delete setting and
  // times. The whole summary is replaced below, so the 5 unchanged rows are gone.
  syncer::Result r = AppliedNothingToDo();
  r.Apply = false;
  // A real key in place of the spaces brings back the "Key columns" line.
  r.Key = "id";
  // By position: unchanged 0, one planned insert, one planned update, no deletes, no applied
  // counts, and 3 inexact values. The list below names two of them, which shows that the count is
  // printed as given and not worked out from the list.
  r.Summary = {0, 1, 1, 0, 0, 0, 0, 3};
  // Members are key, column, value, type, reason. The first value needs more digits than a double
  // has, so it would read back as 1. The second column name holds a backtick, for the change to an
  // apostrophe in Markdown.
  r.Inexact = {{"2", "v", "1.00000000000000000001", "double",
                "the nearest 64-bit float reads back as 1"},
               {"3", "t`s", "23:59:59.5", "time", "the column keeps whole seconds"}};
  r.Samples.Insert = {{"3", {{"t`s", "23:59:59.5"}}}};
  return r;
}

// One result with both expected reports. The name identifies the case in a failure message, since
// all cases run through the same loop.
struct Golden {
  const char* name;
  syncer::Result result;
  std::string text;
  std::string markdown;
};

// The way each text ends is part of what is checked. A report with delete samples stops right
// after their last line; the others end with a blank line, because the figures and the other
// sections each close with one. Markdown closes in the same way whatever its last section is. A
// list with no entries leaves no heading behind.
std::vector<Golden> Goldens() {
  return {
      {"dry run with samples", DryRunWithSamples(),
       "Kelp Otter Sync\n"
       "===============\n"
       "Mode: DRY RUN\n"
       "Direction: right -> left\n"
       "Table: orders\n"
       "Key columns: id\n"
       "Type matching: loose\n"
       "Ignored columns: updated_at, note`2\n"
       "Date-only columns: born\n"
       "Equivalent-value columns: status\n"
       "Empty strings as nulls: true\n"
       "Delete missing left rows: false\n"
       "Started: 2025-03-07 14:05:09Z\n"
       "Completed: 2025-03-07 14:05:12Z\n"
       "\n"
       "Plan: 3 inserts, 1 updates, 2 deletes, 1195 unchanged\n"
       "\n"
       "Sample inserts into left\n"
       "------------------------\n"
       "- key=42 values={amount=12.50, name=Ann}\n"
       "- key= values={A=1, a=x`y, b=2}\n"
       "\n"
       "Sample updates on left\n"
       "----------------------\n"
       "- key=1`7 mismatched=status, note left={note=a`b, status=open} "
       "right={note=ab, status=closed}\n"
       "\n"
       "Sample deletes from left\n"
       "------------------------\n"
       "- key=9 values={}\n",
       "# Kelp Otter Sync\n"
       "\n"
       "- Mode: **DRY RUN**\n"
       "- Direction: `right -> left`\n"
       "- Table: `orders`\n"
       "- Key columns: `id`\n"
       "- Type matching: loose\n"
       "- Ignored columns: `updated_at`, `note`2`\n"
       "- Date-only columns: `born`\n"
       "- Equivalent-value columns: `status`\n"
       "- Empty strings as nulls: `true`\n"
       "- Delete missing left rows: `false`\n"
       "- Started: `2025-03-07 14:05:09Z`\n"
       "- Completed: `2025-03-07 14:05:12Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Planned inserts | 3 |\n"
       "| Planned updates | 1 |\n"
       "| Planned deletes | 2 |\n"
       "| Unchanged | 1195 |\n"
       "\n"
       "## Sample inserts into left\n"
       "\n"
       "- key=`42` values=`{amount=12.50, name=Ann}`\n"
       "- key=`` values=`{A=1, a=x'y, b=2}`\n"
       "\n"
       "## Sample updates on left\n"
       "\n"
       "- key=`1'7` mismatched=`status, note` left=`{note=a'b, status=open}` "
       "right=`{note=ab, status=closed}`\n"
       "\n"
       "## Sample deletes from left\n"
       "\n"
       "- key=`9` values=`{}`\n"
       "\n"},
      {"applied with nothing to do", AppliedNothingToDo(),
       "Kelp Otter Sync\n"
       "===============\n"
       "Mode: APPLY\n"
       "Direction: right -> left\n"
       "Target table (left): public.orders\n"
       "Source table (right): dbo.Orders\n"
       "Row identity: full row contents\n"
       "Type matching: strict\n"
       "Empty strings as nulls: false\n"
       "Delete missing left rows: true\n"
       "Started: 2025-03-07 16:05:09+02:00\n"
       "Completed: 2025-03-07 14:05:12Z\n"
       "\n"
       "Plan: 0 inserts, 0 updates, 0 deletes, 5 unchanged\n"
       "Applied: 0 inserts, 0 updates, 0 deletes\n"
       "\n",
       "# Kelp Otter Sync\n"
       "\n"
       "- Mode: **APPLY**\n"
       "- Direction: `right -> left`\n"
       "- Target table (left): `public.orders`\n"
       "- Source table (right): `dbo.Orders`\n"
       "- Row identity: full row contents\n"
       "- Type matching: strict\n"
       "- Empty strings as nulls: `false`\n"
       "- Delete missing left rows: `true`\n"
       "- Started: `2025-03-07 16:05:09+02:00`\n"
       "- Completed: `2025-03-07 14:05:12Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Planned inserts | 0 |\n"
       "| Planned updates | 0 |\n"
       "| Planned deletes | 0 |\n"
       "| Unchanged | 5 |\n"
       "| Applied inserts | 0 |\n"
       "| Applied updates | 0 |\n"
       "| Applied deletes | 0 |\n"
       "\n"},
      {"dry run with values the left cannot hold", DryRunWithInexactValues(),
       "Kelp Otter Sync\n"
       "===============\n"
       "Mode: DRY RUN\n"
       "Direction: right -> left\n"
       "Target table (left): public.orders\n"
       "Source table (right): dbo.Orders\n"
       "Key columns: id\n"
       "Type matching: strict\n"
       "Empty strings as nulls: false\n"
       "Delete missing left rows: true\n"
       "Started: 2025-03-07 16:05:09+02:00\n"
       "Completed: 2025-03-07 14:05:12Z\n"
       "\n"
       "Plan: 1 inserts, 1 updates, 0 deletes, 0 unchanged\n"
       "Values the left cannot hold exactly: 3\n"
       "\n"
       "Values the left cannot hold exactly\n"
       "-----------------------------------\n"
       "- key=2 column=v value=1.00000000000000000001 type=double: the nearest 64-bit float "
       "reads back as 1\n"
       "- key=3 column=t`s value=23:59:59.5 type=time: the column keeps whole seconds\n"
       "\n"
       "Sample inserts into left\n"
       "------------------------\n"
       "- key=3 values={t`s=23:59:59.5}\n"
       "\n",
       "# Kelp Otter Sync\n"
       "\n"
       "- Mode: **DRY RUN**\n"
       "- Direction: `right -> left`\n"
       "- Target table (left): `public.orders`\n"
       "- Source table (right): `dbo.Orders`\n"
       "- Key columns: `id`\n"
       "- Type matching: strict\n"
       "- Empty strings as nulls: `false`\n"
       "- Delete missing left rows: `true`\n"
       "- Started: `2025-03-07 16:05:09+02:00`\n"
       "- Completed: `2025-03-07 14:05:12Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Planned inserts | 1 |\n"
       "| Planned updates | 1 |\n"
       "| Planned deletes | 0 |\n"
       "| Unchanged | 0 |\n"
       "| Values the left cannot hold exactly | 3 |\n"
       "\n"
       "## Values the left cannot hold exactly\n"
       "\n"
       "- key=`2` column=`v` value=`1.00000000000000000001` type=`double`: the nearest 64-bit "
       "float reads back as 1\n"
       "- key=`3` column=`t's` value=`23:59:59.5` type=`time`: the column keeps whole seconds\n"
       "\n"
       "## Sample inserts into left\n"
       "\n"
       "- key=`3` values=`{t's=23:59:59.5}`\n"
       "\n"},
      {"applied without delete samples", AppliedWithoutDeleteSamples(),
       "Kelp Otter Sync\n"
       "===============\n"
       "Mode: APPLY\n"
       "Direction: right -> left\n"
       "Table:    \n"
       "Key columns: id\n"
       "Type matching: loose\n"
       "Empty strings as nulls: false\n"
       "Delete missing left rows: false\n"
       "Started: 2025-01-02 03:04:05Z\n"
       "Completed: 2025-01-02 03:04:06Z\n"
       "\n"
       "Plan: 2 inserts, 1 updates, 4 deletes, 10 unchanged\n"
       "Applied: 2 inserts, 1 updates, 0 deletes\n"
       "\n"
       "Sample inserts into left\n"
       "------------------------\n"
       "- key=7 values={id=7}\n"
       "\n"
       "Sample updates on left\n"
       "----------------------\n"
       "- key= mismatched= left={} right={}\n"
       "\n",
       "# Kelp Otter Sync\n"
       "\n"
       "- Mode: **APPLY**\n"
       "- Direction: `right -> left`\n"
       "- Table: `   `\n"
       "- Key columns: `id`\n"
       "- Type matching: loose\n"
       "- Empty strings as nulls: `false`\n"
       "- Delete missing left rows: `false`\n"
       "- Started: `2025-01-02 03:04:05Z`\n"
       "- Completed: `2025-01-02 03:04:06Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Planned inserts | 2 |\n"
       "| Planned updates | 1 |\n"
       "| Planned deletes | 4 |\n"
       "| Unchanged | 10 |\n"
       "| Applied inserts | 2 |\n"
       "| Applied updates | 1 |\n"
       "| Applied deletes | 0 |\n"
       "\n"
       "## Sample inserts into left\n"
       "\n"
       "- key=`7` values=`{id=7}`\n"
       "\n"
       "## Sample updates on left\n"
       "\n"
       "- key=`` mismatched=`` left=`{}` right=`{}`\n"
       "\n"},
  };
}

// Goes through the public RenderSync, so the choice of renderer is tested along with the output.
TEST(SyncReportTest, TextAndMarkdownLineByLine) {
  for (const auto& g : Goldens()) {
    auto text = RenderSync(config::ReportFormat::kText, g.result);
    // Guards the dereference that follows. A failure here leaves the test at once, skipping the
    // remaining cases, while a mere difference in the text lets the loop continue.
    ASSERT_TRUE(text.has_value()) << g.name;
    EXPECT_EQ(*text, g.text) << g.name;
    auto markdown = RenderSync(config::ReportFormat::kMarkdown, g.result);
    ASSERT_TRUE(markdown.has_value()) << g.name;
    EXPECT_EQ(*markdown, g.markdown) << g.name;
  }
}

// Uses the result with the most members filled, so that nearly every optional member appears and
// its place in the order is fixed.
TEST(SyncReportTest, JSONWritesTheWholeRecordWithEscapes) {
  auto json = RenderSync(config::ReportFormat::kJSON, DryRunWithSamples());
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // Some points differ from the text report: the samples run insert, delete, update, the applied
  // nines are written although apply is false, and backticks are left alone. The summary has no
  // inexact member, because that count is zero.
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
            "    \"note`2\"\n"
            "  ],\n"
            "  \"date_only_columns\": [\n"
            "    \"born\"\n"
            "  ],\n"
            "  \"replace_on_conflict\": [\n"
            "    \"email\"\n"
            "  ],\n"
            "  \"equivalent_columns\": [\n"
            "    \"status\"\n"
            "  ],\n"
            "  \"left_driver\": \"mysql\",\n"
            "  \"right_driver\": \"postgres\",\n"
            "  \"where\": \"amount \\u003e 10 \\u0026 note \\u003c\\u003e '`x`'\",\n"
            "  \"apply\": false,\n"
            "  \"delete_missing\": false,\n"
            "  \"started_at\": \"2025-03-07T14:05:09.5Z\",\n"
            "  \"completed_at\": \"2025-03-07T14:05:12Z\",\n"
            "  \"schema\": {\n"
            "    \"match\": true\n"
            "  },\n"
            "  \"counts\": {\n"
            "    \"left\": 1200,\n"
            "    \"right\": 1201\n"
            "  },\n"
            "  \"summary\": {\n"
            "    \"unchanged\": 1195,\n"
            "    \"to_insert\": 3,\n"
            "    \"to_update\": 1,\n"
            "    \"to_delete\": 2,\n"
            "    \"applied_inserts\": 9,\n"
            "    \"applied_updates\": 9,\n"
            "    \"applied_deletes\": 9\n"
            "  },\n"
            "  \"samples\": {\n"
            "    \"insert\": [\n"
            "      {\n"
            "        \"key\": \"42\",\n"
            "        \"values\": {\n"
            "          \"amount\": \"12.50\",\n"
            "          \"name\": \"Ann\"\n"
            "        }\n"
            "      },\n"
            "      {\n"
            "        \"key\": \"\",\n"
            "        \"values\": {\n"
            "          \"A\": \"1\",\n"
            "          \"a\": \"x`y\",\n"
            "          \"b\": \"2\"\n"
            "        }\n"
            "      }\n"
            "    ],\n"
            "    \"delete\": [\n"
            "      {\n"
            "        \"key\": \"9\",\n"
            "        \"values\": {}\n"
            "      }\n"
            "    ],\n"
            "    \"update\": [\n"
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
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
}

// The sparse counterpart to the test above: the shared table name, the empty-string setting, the
// column lists and the filter are unset and must leave no key.
TEST(SyncReportTest, JSONLeavesOutEmptyOptionalMembers) {
  syncer::Result r = AppliedNothingToDo();
  // False is also a value that must be written here, unlike the false empty-string setting, which
  // is left out.
  r.Schema.Match = false;  // the nested records stay, with only their required members
  auto json = RenderSync(config::ReportFormat::kJSON, r);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // The samples member remains as an empty object even though its three lists are gone. The key of
  // three spaces is kept as it is, as blank is not empty. The start was given at +02:00 and
  // appears in UTC.
  EXPECT_EQ(*json,
            "{\n"
            "  \"left_table\": \"public.orders\",\n"
            "  \"right_table\": \"dbo.Orders\",\n"
            "  \"key\": \"   \",\n"
            "  \"strict_types\": true,\n"
            "  \"left_driver\": \"postgres\",\n"
            "  \"right_driver\": \"sqlserver\",\n"
            "  \"apply\": true,\n"
            "  \"delete_missing\": true,\n"
            "  \"started_at\": \"2025-03-07T14:05:09Z\",\n"
            "  \"completed_at\": \"2025-03-07T14:05:12Z\",\n"
            "  \"schema\": {\n"
            "    \"match\": false\n"
            "  },\n"
            "  \"counts\": {\n"
            "    \"left\": 5,\n"
            "    \"right\": 5\n"
            "  },\n"
            "  \"summary\": {\n"
            "    \"unchanged\": 5,\n"
            "    \"to_insert\": 0,\n"
            "    \"to_update\": 0,\n"
            "    \"to_delete\": 0,\n"
            "    \"applied_inserts\": 0,\n"
            "    \"applied_updates\": 0,\n"
            "    \"applied_deletes\": 0\n"
            "  },\n"
            "  \"samples\": {}\n"
            "}\n");
}

// The count and the named values appear in the JSON report only when
// there are some (the report above has none and keeps its bytes).
TEST(SyncReportTest, JSONNamesValuesTheLeftCannotHold) {
  // This result has a count of 3 and two named values, so both the figure and the list must be
  // present.
  auto json = RenderSync(config::ReportFormat::kJSON, DryRunWithInexactValues());
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // The indentation of four spaces places this member in the summary; the list searched for next
  // has the same name but sits at the top level, with two spaces. The count comes last in the
  // summary, right after the applied deletes.
  EXPECT_NE(json->find("    \"applied_deletes\": 0,\n"
                       "    \"inexact\": 3\n"
                       "  },\n"),
            std::string::npos)
      << *json;
  // The trailing comma after the closing brace shows that a second entry follows the first.
  EXPECT_NE(json->find("  \"inexact\": [\n"
                       "    {\n"
                       "      \"key\": \"2\",\n"
                       "      \"column\": \"v\",\n"
                       "      \"value\": \"1.00000000000000000001\",\n"
                       "      \"type\": \"double\",\n"
                       "      \"why\": \"the nearest 64-bit float reads back as 1\"\n"
                       "    },\n"),
            std::string::npos)
      << *json;
  // The list has to be the last member of the document, behind the samples.
  EXPECT_TRUE(json->ends_with("    }\n  ]\n}\n")) << *json;
}

// The rows that foreign keys of other tables would change are listed after
// the values the left cannot hold, in text and in JSON, only when the plan
// reaches a key.
TEST(SyncReportTest, NamesTheRowsForeignKeysWouldChange) {
  // Takes the result apart from its inexact values: both the list and the count are cleared, as
  // each is printed on its own and either would add output.
  syncer::Result r = DryRunWithInexactValues();
  r.Inexact.clear();
  r.Summary.Inexact = 0;
  // Members are constraint, child table, event, action, rows. The second entry reaches no rows and
  // is still listed with rows=0, so what matters is that the key is affected, not how many rows
  // are.
  r.Cascades = {{"fk_lines", "public.lines", "delete", "CASCADE", 2},
                {"fk_notes", "public.notes", "update", "SET NULL", 0}};
  const std::string text = internal::RenderSyncText(r);
  // The search string runs from the heading to that of the inserts, which fixes the place of the
  // section and the single blank line between the two. The dashes under a heading match its
  // length.
  EXPECT_NE(text.find("Rows of other tables that foreign keys would change\n"
                      "---------------------------------------------------\n"
                      "- constraint=fk_lines child_table=public.lines on=delete action=CASCADE "
                      "rows=2\n"
                      "- constraint=fk_notes child_table=public.notes on=update action=SET NULL "
                      "rows=0\n\n"
                      "Sample inserts into left\n"),
            std::string::npos)
      << text;
  auto json = RenderSync(config::ReportFormat::kJSON, r);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // The comma after the first entry again stands for the second one, whose contents are checked in
  // the text above.
  EXPECT_NE(json->find("  \"cascades\": [\n"
                       "    {\n"
                       "      \"constraint\": \"fk_lines\",\n"
                       "      \"child_table\": \"public.lines\",\n"
                       "      \"on\": \"delete\",\n"
                       "      \"action\": \"CASCADE\",\n"
                       "      \"rows\": 2\n"
                       "    },\n"),
            std::string::npos)
      << *json;
  // With the list empty, the whole member must vanish from the JSON rather than stay as an empty
  // array.
  r.Cascades.clear();
  auto none = RenderSync(config::ReportFormat::kJSON, r);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->find("cascades"), std::string::npos);
}

// RFC 3339 allows four digits for the year. The failure belongs to the JSON form alone: the same
// result still renders as text and Markdown, as the last two checks show.
TEST(SyncReportTest, JSONRefusesYearsOutsideFourDigits) {
  syncer::Result r = AppliedNothingToDo();
  r.StartedAt = At(10000, 1, 1, 0, 0, 0);
  auto json = RenderSync(config::ReportFormat::kJSON, r);
  ASSERT_FALSE(json.has_value());
  // The message is compared in full, so a change to the encoder's wording fails this test too.
  EXPECT_EQ(json.error().Message(), "encode time: year 10000 outside of range [0,9999]");
  EXPECT_TRUE(RenderSync(config::ReportFormat::kText, r).has_value());
  EXPECT_TRUE(RenderSync(config::ReportFormat::kMarkdown, r).has_value());
}

// Ties RenderSync to the three internal renderers and shows which names ReportFormatOf accepts.
TEST(SyncReportTest, DispatchSharesTheFormatNames) {
  const syncer::Result r = AppliedNothingToDo();
  // The name is matched without regard to case or surrounding white space, so " Text\t" gives the
  // text format.
  EXPECT_EQ(*RenderSync(*config::ReportFormatOf(" Text\t"), r), internal::RenderSyncText(r));
  EXPECT_EQ(*RenderSync(config::ReportFormat::kMarkdown, r), internal::RenderSyncMarkdown(r));
  EXPECT_EQ(*RenderSync(config::ReportFormat::kJSON, r), *internal::RenderSyncJSON(r));
  // Abbreviations are refused, with or without spaces and capitals, as are the empty name and
  // "terminal". Quote makes spaces and an empty name visible in the failure message.
  for (std::string format : {"", "md", " MD ", "terminal"}) {
    EXPECT_FALSE(config::ReportFormatOf(format).has_value()) << base::Quote(format);
  }
}

}  // namespace
}  // namespace kelpotter::output
