/*
 * Checks the restore report in text, Markdown and JSON, mostly by comparing whole strings, so a
 * changed label, line order or blank line fails a test. Results are built by hand, in Applied() or
 * inside a test, then go to the internal text and Markdown renderers directly, or through
 * RenderRestore for JSON and for the choice of format. Summary, Samples and Changed are filled by
 * position, so the tests also depend on the member order of those records. Drivers and paths are
 * plain strings to print; no database or file is opened.
 */
#include <gtest/gtest.h>

#include "output/fixture_test.h"
#include "output/restore_report.h"

namespace kelpotter::output {
namespace {

using testing::At;

// Base result of a run with Apply set. It is returned by value, so a test may cut the samples, add
// changed rows or move a time without touching what another test sees. VerifyOnly is left unset
// and Changed is left empty.
restore::Result Applied() {
  restore::Result r;
  r.Driver = "postgres";
  r.InputFile = "backups/sync <1>.jsonl";
  r.InputFormat = "jsonl";
  r.Apply = true;
  // Verified alone prints nothing in text or Markdown, since the verification line needs
  // VerifyOnly; JSON writes the flag in any case.
  r.Verified = true;
  // The half second is there to be lost or kept: text and Markdown print 14:05:09Z, cut to whole
  // seconds, while JSON writes 14:05:09.5Z.
  r.StartedAt = At(2025, 3, 7, 14, 5, 9, 500'000'000);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  // By position: records 4, planned statements 4, then planned inserts 2, updates 1, deletes 1,
  // applied statements 3, then applied inserts 2, updates 1, deletes 0. The last two members,
  // already restored and changed rows, are not given and so are zero. The planned and applied
  // deletes differ, which would expose a report that mixed up the two groups.
  r.Summary = {4, 4, 2, 1, 1, 3, 2, 1, 0};
  // Members are action, table, key, statement. The second and third samples hold parts made of
  // spaces next to empty ones: text and Markdown leave out both kinds, so the delete shrinks to
  // its action. The statement carries backticks, which Markdown has to replace within a code span.
  r.Samples = {{"insert", "public.orders", "id=1", ""},
               {"delete", "  ", "", ""},
               {"statement", "", " ", "UPDATE `t` SET `a` = 1 WHERE `id` = 2;"}};
  return r;
}

// Renders one result in both forms, so that a figure or line added to one of them but not to the
// other shows up here.
TEST(RestoreReportTest, AppliedRunInTextAndMarkdown) {
  auto r = Applied();
  // The figures are not printed in the order the summary stores them: already restored and changed
  // rows come between the planned and the applied group. The text ends right after the last
  // sample, with no blank line behind it.
  EXPECT_EQ(internal::RenderRestoreText(r),
            "Kelp Otter Restore\n"
            "==================\n"
            "Mode: APPLY\n"
            "Datasource: postgres\n"
            "Input file: backups/sync <1>.jsonl\n"
            "Input format: jsonl\n"
            "Started: 2025-03-07 14:05:09Z\n"
            "Completed: 2025-03-07 14:05:12Z\n"
            "\n"
            "Records scanned: 4\n"
            "Planned statements: 4\n"
            "Planned inserts: 2\n"
            "Planned updates: 1\n"
            "Planned deletes: 1\n"
            "Already restored: 0\n"
            "Changed since the backup: 0\n"
            "Applied statements: 3\n"
            "Applied inserts: 2\n"
            "Applied updates: 1\n"
            "Applied deletes: 0\n"
            "\n"
            "Sample restore actions\n"
            "----------------------\n"
            "- action=insert table=public.orders key=id=1\n"
            "- action=delete\n"
            "- action=statement statement=UPDATE `t` SET `a` = 1 WHERE `id` = 2;\n");
  // Unlike text, Markdown closes its last list with a blank line. The statement's backticks become
  // apostrophes, giving `UPDATE 't' SET 'a' = 1 WHERE 'id' = 2;`, because a backtick inside would
  // end the code span early. Angle brackets stay as they are within the span.
  EXPECT_EQ(internal::RenderRestoreMarkdown(r),
            "# Kelp Otter Restore\n"
            "\n"
            "- Mode: **APPLY**\n"
            "- Datasource: `postgres`\n"
            "- Input file: `backups/sync <1>.jsonl`\n"
            "- Input format: `jsonl`\n"
            "- Started: `2025-03-07 14:05:09Z`\n"
            "- Completed: `2025-03-07 14:05:12Z`\n"
            "\n"
            "## Summary\n"
            "\n"
            "| Metric | Value |\n"
            "| --- | ---: |\n"
            "| Records scanned | 4 |\n"
            "| Planned statements | 4 |\n"
            "| Planned inserts | 2 |\n"
            "| Planned updates | 1 |\n"
            "| Planned deletes | 1 |\n"
            "| Already restored | 0 |\n"
            "| Changed since the backup | 0 |\n"
            "| Applied statements | 3 |\n"
            "| Applied inserts | 2 |\n"
            "| Applied updates | 1 |\n"
            "| Applied deletes | 0 |\n"
            "\n"
            "## Sample restore actions\n"
            "\n"
            "- action=`insert` table=`public.orders` key=`id=1`\n"
            "- action=`delete`\n"
            "- action=`statement` statement=`UPDATE 't' SET 'a' = 1 WHERE 'id' = 2;`\n"
            "\n");
}

// Walks through the flags that choose the mode and the optional lines, using results with zero
// figures and no lists, so the end of the report is the end of the figures and ends_with can prove
// that nothing follows.
TEST(RestoreReportTest, ModesAndVerificationLine) {
  // Apply and VerifyOnly both keep false here, and that combination is what the report calls DRY
  // RUN.
  restore::Result dry;
  dry.Driver = "mysql";
  dry.InputFile = "u.sql";
  dry.InputFormat = "sql";
  // Set on purpose: a dry run that is marked verified must still show no verification line, which
  // the search for "Verification" below confirms.
  dry.Verified = true;
  std::string text = internal::RenderRestoreText(dry);
  EXPECT_NE(text.find("Mode: DRY RUN\n"), std::string::npos);
  // With Apply false the applied figures are left out altogether and not printed as zeros, so the
  // changed count is the last line.
  EXPECT_TRUE(text.ends_with("Changed since the backup: 0\n")) << text;
  EXPECT_EQ(text.find("Verification"), std::string::npos);
  std::string md = internal::RenderRestoreMarkdown(dry);
  // The second newline is the blank line that closes the Markdown table.
  EXPECT_TRUE(md.ends_with("| Changed since the backup | 0 |\n\n")) << md;

  // Verify-only names its mode whatever Apply says; the verification line
  // follows the planned figures, the applied ones follow Apply alone.
  restore::Result both = dry;
  // Both flags at once is the case that shows which wins: the mode reads VERIFY ONLY and not
  // APPLY.
  both.VerifyOnly = true;
  both.Apply = true;
  text = internal::RenderRestoreText(both);
  // The search string runs on into the next line, so it also proves that nothing is added after
  // the mode name.
  EXPECT_NE(text.find("Mode: VERIFY ONLY\nDatasource"), std::string::npos);
  // Three neighbouring lines in one search string fix the place of the verification line: after
  // the planned group and before the applied one, which is present because Apply is true even
  // though the mode is verify-only.
  EXPECT_NE(text.find("Changed since the backup: 0\nVerification: passed\nApplied statements: 0\n"),
            std::string::npos)
      << text;
  // With Verified and Apply both cleared, the line stays but reads "not completed", and as no
  // applied figures follow it becomes the last one in both forms.
  both.Verified = false;
  both.Apply = false;
  EXPECT_TRUE(internal::RenderRestoreText(both).ends_with("Verification: not completed\n"));
  md = internal::RenderRestoreMarkdown(both);
  EXPECT_NE(md.find("- Mode: **VERIFY ONLY**\n"), std::string::npos);
  EXPECT_TRUE(md.ends_with("| Verification | not completed |\n\n")) << md;
}

// Compares the whole JSON document, which fixes the order of the keys as well as their names. In
// the summary the already restored and changed counts stand last, in contrast to the text report.
TEST(RestoreReportTest, JSONFormKeysOrderAndOmissions) {
  auto r = Applied();
  // Drops the statement sample and keeps the insert and the delete, which are enough to show which
  // members are left out.
  r.Samples.resize(2);
  auto json = RenderRestore(config::ReportFormat::kJSON, r);
  // The check has to come before the result is dereferenced below; on failure it prints the
  // encoder's message and leaves the test.
  ASSERT_TRUE(json) << json.error().Message();
  // JSON leaves out a member when it is empty, not when it is blank: the delete sample keeps its
  // table of two spaces but loses its empty key, and neither sample has a statement. Zero counts
  // and false flags are still written.
  EXPECT_EQ(*json,
            "{\n"
            "  \"driver\": \"postgres\",\n"
            "  \"input_file\": \"backups/sync \\u003c1\\u003e.jsonl\",\n"
            "  \"input_format\": \"jsonl\",\n"
            "  \"verify_only\": false,\n"
            "  \"verified\": true,\n"
            "  \"apply\": true,\n"
            "  \"started_at\": \"2025-03-07T14:05:09.5Z\",\n"
            "  \"completed_at\": \"2025-03-07T14:05:12Z\",\n"
            "  \"summary\": {\n"
            "    \"records\": 4,\n"
            "    \"planned_statements\": 4,\n"
            "    \"planned_inserts\": 2,\n"
            "    \"planned_updates\": 1,\n"
            "    \"planned_deletes\": 1,\n"
            "    \"applied_statements\": 3,\n"
            "    \"applied_inserts\": 2,\n"
            "    \"applied_updates\": 1,\n"
            "    \"applied_deletes\": 0,\n"
            "    \"already_restored\": 0,\n"
            "    \"changed_rows\": 0\n"
            "  },\n"
            "  \"samples\": [\n"
            "    {\n"
            "      \"action\": \"insert\",\n"
            "      \"table\": \"public.orders\",\n"
            "      \"key\": \"id=1\"\n"
            "    },\n"
            "    {\n"
            "      \"action\": \"delete\",\n"
            "      \"table\": \"  \"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // With no samples the key itself disappears; an empty array would still contain the word and
  // fail the search.
  r.Samples.clear();
  json = RenderRestore(config::ReportFormat::kJSON, r);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("samples"), std::string::npos);
}

// Rows changed since the backup follow the samples, one line each, the
// column left out where the row as a whole differs; JSON names each member.
TEST(RestoreReportTest, ChangedRowsAreListed) {
  // Samples are cleared so that the changed rows come straight after the figures, which lets one
  // ends_with check cover both.
  auto r = Applied();
  r.Samples.clear();
  // The count is set by hand next to the list, as the report prints the two independently.
  r.Summary.ChangedRows = 2;
  // Members are table, key, column, value in the table, expected value. The second row has an
  // empty column, which stands for a difference of the whole row, and its line goes from key=1
  // straight to table_value.
  r.Changed = {{"t", "2", "name", "app", "otters"}, {"t", "1", "", "no row", "the row"}};
  const std::string text = internal::RenderRestoreText(r);
  EXPECT_TRUE(text.ends_with("Changed since the backup: 2\n"
                             "Applied statements: 3\nApplied inserts: 2\nApplied updates: 1\n"
                             "Applied deletes: 0\n\n"
                             "Rows changed since the backup\n-----------------------------\n"
                             "- table=t key=2 column=name table_value=app expected=otters\n"
                             "- table=t key=1 table_value=no row expected=the row\n"))
      << text;
  const std::string md = internal::RenderRestoreMarkdown(r);
  EXPECT_NE(md.find("## Rows changed since the backup\n\n- table=`t` key=`2` column=`name` "
                    "table_value=`app` expected=`otters`\n"),
            std::string::npos)
      << md;
  auto json = RenderRestore(config::ReportFormat::kJSON, r);
  ASSERT_TRUE(json);
  // Parsing first makes the check independent of indentation. The name changed_rows occurs twice
  // in the document: as a count inside summary and as this list at the top level. The dump still
  // compares the order of the members.
  auto doc = base::json::Json::parse(*json);
  EXPECT_EQ(doc["changed_rows"][0].dump(),
            R"({"table":"t","key":"2","column":"name","table_value":"app","expected":"otters"})");
}

// Whole reports where both lists follow the figures, or only the changed
// rows do: the blank lines between the parts, the verification line among
// the applied figures, and which values keep a backtick (a sample's table
// and key) and which lose it (a statement, every part of a changed row).
TEST(RestoreReportTest, ListsAfterTheFiguresInTextAndMarkdown) {
  // The fullest report: verify-only together with Apply, samples and a changed row, with backticks
  // in nearly every value to show where Markdown keeps them.
  restore::Result both;
  both.Driver = "mysql";
  both.InputFile = "u`1`.jsonl";
  both.InputFormat = "jsonl";
  both.VerifyOnly = true;
  both.Verified = true;
  both.Apply = true;
  both.StartedAt = At(2025, 3, 7, 14, 5, 9);
  both.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  // By position: 5 records, 2 planned statements, 1 insert, 1 update, no deletes, four applied
  // zeros, then 2 already restored and 1 changed. Because Apply is true, the four zeros are
  // printed.
  both.Summary = {5, 2, 1, 1, 0, 0, 0, 0, 0, 2, 1};
  both.Samples = {{"update", "db.t`x", "id=`7`", ""}, {"statement", "", "", "DELETE FROM `t`;"}};
  both.Changed = {{"t`x", "id=`7`", "n`m", "a`b", "c`d"}};

  // A plain dry run without samples. Verified is true here as well, and the expected text again
  // has no verification line.
  restore::Result changed_only;
  changed_only.Driver = "postgres";
  changed_only.InputFile = "u.jsonl";
  changed_only.InputFormat = "jsonl";
  changed_only.Verified = true;
  changed_only.StartedAt = At(2025, 3, 7, 14, 5, 9);
  changed_only.CompletedAt = At(2025, 3, 7, 14, 5, 9);
  // The changed count is 3 while a single row is listed below: the figure comes from the summary
  // and not from the length of the list.
  changed_only.Summary = {3, 1, 0, 0, 1, 0, 0, 0, 0, 1, 3};
  changed_only.Changed = {{"t", "1", "", "no row", "the row"}};

  // Pairs a result with its expected text and Markdown; the name goes into the failure message,
  // since both cases share the same two checks.
  struct Case {
    const char* name;
    restore::Result result;
    std::string text;
    std::string markdown;
  };
  // In text a single blank line parts the figures, the samples and the changed rows, and none
  // follows the last list. In the second case the samples heading is gone entirely, so there is
  // still just one blank line before the changed rows. In Markdown the input file stays
  // `u`1`.jsonl`, while the changed row's key id=`7` turns into id='7'.
  const Case cases[] = {
      {"samples and changed rows", both,
       "Kelp Otter Restore\n"
       "==================\n"
       "Mode: VERIFY ONLY\n"
       "Datasource: mysql\n"
       "Input file: u`1`.jsonl\n"
       "Input format: jsonl\n"
       "Started: 2025-03-07 14:05:09Z\n"
       "Completed: 2025-03-07 14:05:12Z\n"
       "\n"
       "Records scanned: 5\n"
       "Planned statements: 2\n"
       "Planned inserts: 1\n"
       "Planned updates: 1\n"
       "Planned deletes: 0\n"
       "Already restored: 2\n"
       "Changed since the backup: 1\n"
       "Verification: passed\n"
       "Applied statements: 0\n"
       "Applied inserts: 0\n"
       "Applied updates: 0\n"
       "Applied deletes: 0\n"
       "\n"
       "Sample restore actions\n"
       "----------------------\n"
       "- action=update table=db.t`x key=id=`7`\n"
       "- action=statement statement=DELETE FROM `t`;\n"
       "\n"
       "Rows changed since the backup\n"
       "-----------------------------\n"
       "- table=t`x key=id=`7` column=n`m table_value=a`b expected=c`d\n",
       "# Kelp Otter Restore\n"
       "\n"
       "- Mode: **VERIFY ONLY**\n"
       "- Datasource: `mysql`\n"
       "- Input file: `u`1`.jsonl`\n"
       "- Input format: `jsonl`\n"
       "- Started: `2025-03-07 14:05:09Z`\n"
       "- Completed: `2025-03-07 14:05:12Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Records scanned | 5 |\n"
       "| Planned statements | 2 |\n"
       "| Planned inserts | 1 |\n"
       "| Planned updates | 1 |\n"
       "| Planned deletes | 0 |\n"
       "| Already restored | 2 |\n"
       "| Changed since the backup | 1 |\n"
       "| Verification | passed |\n"
       "| Applied statements | 0 |\n"
       "| Applied inserts | 0 |\n"
       "| Applied updates | 0 |\n"
       "| Applied deletes | 0 |\n"
       "\n"
       "## Sample restore actions\n"
       "\n"
       "- action=`update` table=`db.t`x` key=`id=`7``\n"
       "- action=`statement` statement=`DELETE FROM 't';`\n"
       "\n"
       "## Rows changed since the backup\n"
       "\n"
       "- table=`t'x` key=`id='7'` column=`n'm` table_value=`a'b` expected=`c'd`\n"
       "\n"},
      {"changed rows only", changed_only,
       "Kelp Otter Restore\n"
       "==================\n"
       "Mode: DRY RUN\n"
       "Datasource: postgres\n"
       "Input file: u.jsonl\n"
       "Input format: jsonl\n"
       "Started: 2025-03-07 14:05:09Z\n"
       "Completed: 2025-03-07 14:05:09Z\n"
       "\n"
       "Records scanned: 3\n"
       "Planned statements: 1\n"
       "Planned inserts: 0\n"
       "Planned updates: 0\n"
       "Planned deletes: 1\n"
       "Already restored: 1\n"
       "Changed since the backup: 3\n"
       "\n"
       "Rows changed since the backup\n"
       "-----------------------------\n"
       "- table=t key=1 table_value=no row expected=the row\n",
       "# Kelp Otter Restore\n"
       "\n"
       "- Mode: **DRY RUN**\n"
       "- Datasource: `postgres`\n"
       "- Input file: `u.jsonl`\n"
       "- Input format: `jsonl`\n"
       "- Started: `2025-03-07 14:05:09Z`\n"
       "- Completed: `2025-03-07 14:05:09Z`\n"
       "\n"
       "## Summary\n"
       "\n"
       "| Metric | Value |\n"
       "| --- | ---: |\n"
       "| Records scanned | 3 |\n"
       "| Planned statements | 1 |\n"
       "| Planned inserts | 0 |\n"
       "| Planned updates | 0 |\n"
       "| Planned deletes | 1 |\n"
       "| Already restored | 1 |\n"
       "| Changed since the backup | 3 |\n"
       "\n"
       "## Rows changed since the backup\n"
       "\n"
       "- table=`t` key=`1` table_value=`no row` expected=`the row`\n"
       "\n"},
  };
  // EXPECT lets the loop go on, so one run reports each form of each case that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RenderRestoreText(c.result), c.text) << c.name;
    EXPECT_EQ(internal::RenderRestoreMarkdown(c.result), c.markdown) << c.name;
  }
}

// Text and Markdown must come out of RenderRestore exactly as the internal renderers write them.
// Their contents are checked by the other tests.
TEST(RestoreReportTest, FormatDispatch) {
  auto r = Applied();
  EXPECT_EQ(*RenderRestore(config::ReportFormat::kText, r), internal::RenderRestoreText(r));
  EXPECT_EQ(*RenderRestore(config::ReportFormat::kMarkdown, r), internal::RenderRestoreMarkdown(r));
  // RFC 3339 has four digits for the year, so year 10000 cannot be written in JSON and the call
  // must return an error in place of a document.
  r.StartedAt = At(10000, 1, 1, 0, 0, 0);
  EXPECT_FALSE(RenderRestore(config::ReportFormat::kJSON, r));
}

}  // namespace
}  // namespace kelpotter::output
