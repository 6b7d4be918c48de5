/*
 * Checks the `run` command's argument and run-file errors, and the text and files that a finished
 * batch result turns into. The command tests call RunBatchCommand in process and compare exit
 * status and both output texts; the rest build a batch::Result by hand, so no job or database is
 * involved. MakeJob and ExampleResult supply these results with fixed times, and the tests then
 * alter single fields before rendering. Expected texts are mostly matched whole, so a changed
 * space or column width in a layout shows up here. Tests that touch the disk work in a folder
 * named after the process id and remove it at the end.
 */
#include "cmd/kelpotter/run_summary.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/pty.h"
#include "base/testing/scoped_env.h"
#include "cmd/kelpotter/cli.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using batch::JobResult;

// What one call of the command left behind: its exit status and the text on each of its two
// writers.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The arguments start after the word `run`. Both writers are strings, so nothing here is treated
// as a console.
Outcome RunArgs(std::vector<std::string> args) {
  base::StringWriter out, err;
  int status = RunBatchCommand(args, out, err);
  return {status, out.Text(), err.Text()};
}

// The usage screen as --help prints it on standard output; the status is dropped. Usage errors
// must print this same text on standard error.
std::string Usage() { return RunArgs({"--help"}).out; }

// A file that cannot be opened gives an empty string, not an error, so a missing file fails in the
// caller's check of the contents.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixed instants keep the expected durations exact, whatever the clock says.
base::Instant At(int64_t seconds, int32_t nanos = 0) { return base::Instant{seconds, nanos}; }

// Without times, both instants keep JobResult's defaults, which the renderers show as "-" and the
// JSON as year 1. The output, event and mismatch paths stay empty until a test sets them.
JobResult MakeJob(std::string name, std::string mode, std::string status, std::string summary,
                  std::string error, std::optional<std::pair<base::Instant, base::Instant>> times) {
  JobResult j;
  j.Name = std::move(name);
  j.Mode = std::move(mode);
  j.Status = std::move(status);
  j.Summary = std::move(summary);
  j.Error = std::move(error);
  if (times) {
    j.StartedAt = times->first;
    j.CompletedAt = times->second;
  }
  return j;
}

// Three jobs: one matched, one failed, one skipped after it.
batch::Result ExampleResult() {
  // Only the totals for all, succeeded and failed are set; the "1 skipped" expected by the tests
  // has to be derived from the result.
  batch::Result r;
  r.TotalJobs = 3;
  r.Succeeded = 1;
  r.Failed = 1;
  // The times give 75 s ("1m15s") and 2 s. The run goes from 1000 to 1077, hence "1m17s", and the
  // skipped job without times does not disturb that total.
  r.Jobs = {
      MakeJob("orders", "compare", "succeeded", "match | 12,500 rows aligned", "",
              std::pair{At(1000), At(1075)}),
      MakeJob("audit", "compare", "failed", "2 changed | 0 missing | 1 extra",
              "compare found differences and fail_on_diff is enabled",
              std::pair{At(1075), At(1077)}),
      MakeJob("customers-sync", "sync", "skipped", "", std::string(batch::kSkippedText),
              std::nullopt),
  };
  return r;
}

// A usage error exits with 2 and leaves standard output empty. A blank --config counts as missing,
// and the bare word "help" is a stray argument, not a request for help.
TEST(RunCommand, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_head;  // what comes before the usage screen on err
  } cases[] = {
      {{}, 2, "run failed: --config is required\n"},
      {{"--config", "   "}, 2, "run failed: --config is required\n"},
      {{"--config", "a.yaml", "extra"}, 2, "unexpected positional arguments: [extra]\n\n"},
      {{"help"}, 2, "unexpected positional arguments: [help]\n\n"},
      {{"--parallel", "many"}, 2,
       "failed to parse run flags: invalid value \"many\" for flag -parallel: parse error\n\n"},
  };
  // The screen's head and tail are asserted first because the cases below use it as their expected
  // text; an empty or wrong screen would make them meaningless.
  std::string screen = Usage();
  ASSERT_TRUE(screen.starts_with("Usage:\n  kelp-otter run --config FILE [flags]\n\nFlags:\n"));
  ASSERT_TRUE(screen.ends_with(
      "Use it to execute many compare, sync, dedupe, restore, or doctor jobs sequentially or in "
      "parallel.\n"));
  for (const auto& c : cases) {
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    // The whole text is compared, so the blank line between message and screen matters: the
    // missing --config message has none, the other errors have one.
    EXPECT_EQ(o.err, c.err_head + screen);
  }
  // Usage() ignores the status, so this is where asking for help is shown to be a success, by the
  // short flag.
  EXPECT_EQ(RunArgs({"-h"}).status, 0);
}

TEST(RunCommand, RunFileThatDoesNotLoadPrintsOnlyTheError) {
  std::string dir = ::testing::TempDir() + "/ko_run_load_" + std::to_string(getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/bad.yaml") << "jobs: []\n";
  Outcome o = RunArgs({"--config", dir + "/bad.yaml"});
  // Status 1, not 2: the arguments were fine and the run file was refused. The exact match on the
  // next line also proves that no usage screen follows.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "run failed: jobs must contain at least one entry\n");
  fs::remove_all(dir);
}

TEST(RunCommand, JobsThatWouldShareABackupAreRefusedBeforeAnyRuns) {
  std::string dir = ::testing::TempDir() + "/ko_run_share_" + std::to_string(getpid());
  // A folder left by an earlier process with the same id could already hold "out" and fail the
  // last check.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Both names reduce to "orders-sync" once case, space and dot are evened out, so both backups
  // would be orders-sync-backup.jsonl. The refusal comes before any job runs, so the DSNs need no
  // server behind them.
  std::ofstream(dir + "/run.yaml")
      << "output_dir: out\n"
         "summary_file: true\n"
         "defaults: {left_driver: postgres, left_dsn: 'host=127.0.0.1 port=1', right_driver: "
         "postgres, right_dsn: 'host=127.0.0.1 port=1', key: id, backup_file: true}\n"
         "jobs:\n"
         "  - {name: Orders Sync, mode: sync, table: orders}\n"
         "  - {name: orders.sync, mode: sync, table: orders_eu}\n";
  Outcome o = RunArgs({"--config", dir + "/run.yaml"});
  EXPECT_EQ(o.status, 1);
  // The message shows a normalized path, while TempDir() may end in a slash and so give a double
  // one here. The relative output_dir is resolved against the run file's folder.
  std::string backup = fs::path(dir + "/out/orders-sync-backup.jsonl").lexically_normal();
  EXPECT_EQ(o.err, "run failed: jobs[0] \"Orders Sync\" and jobs[1] \"orders.sync\" would both "
                   "write " + backup + ": give one of them a name that differs in its letters "
                   "or digits\n");
  // Nothing ran and nothing was written, not even the run summary.
  EXPECT_FALSE(fs::exists(dir + "/out"));
  fs::remove_all(dir);
}

// Column widths follow the longest cell: the skipped text has 63 characters, so its rule is 65
// dashes with a space on either side. The failed job shows its summary, not its error; the skipped
// one has only an error, which takes the summary's place.
TEST(RunSummary, PlainLayout) {
  base::StringWriter w;
  batch::Result r = ExampleResult();
  PrintBatchSummary(w, &r);  // a writer without a file gets the plain table
  EXPECT_EQ(w.Text(),
            "[kelp-otter] Run Summary\n"
            "totals: 1 ok | 1 failed | 1 skipped | 3 jobs\n"
            "elapsed: 1m17s\n"
            "+---+------------+----------------+---------+-------+------------------------------"
            "-----------------------------------+\n"
            "| # | status     | job            | mode    | time  | summary                      "
            "                                   |\n"
            "+---+------------+----------------+---------+-------+------------------------------"
            "-----------------------------------+\n"
            "| 1 | (^_^) ok   | orders         | compare | 1m15s | match | 12,500 rows aligned  "
            "                                   |\n"
            "| 2 | (>_<) fail | audit          | compare | 2s    | 2 changed | 0 missing | 1 "
            "extra                                 |\n"
            "| 3 | (-_-) skip | customers-sync | sync    | -     | skipped because execution was "
            "canceled after an earlier failure |\n"
            "+---+------------+----------------+---------+-------+------------------------------"
            "-----------------------------------+\n");
}

TEST(RunSummary, PlainLayoutSplitsWrittenRowsAndWidensForManyJobs) {
  batch::Result r;
  // Ten jobs make the "#" column two characters wide. Each lasts 0.3 s over the same span, so a
  // job shows "<1s" while the whole run is raised to "1s".
  for (int i = 0; i < 10; ++i) {
    r.Jobs.push_back(MakeJob("j" + std::to_string(i), "sync", "succeeded",
                             "plan: 3 insert | wrote: 3 insert", "",
                             std::pair{At(0), At(0, 300'000'000)}));
  }
  r.TotalJobs = r.Succeeded = 10;
  r.Jobs[1].Summary = "";  // neither summary nor error: an empty cell
  base::StringWriter w;
  PrintBatchSummaryPlain(w, r);
  const std::string& out = w.Text();
  EXPECT_NE(out.find("elapsed: 1s\n"), std::string::npos);  // never "<1s" for the run
  // The summary is split at " | wrote: ", and its second part gets a row of its own whose other
  // cells are blank, so the number and name are not repeated.
  EXPECT_NE(out.find("| 1  | (^_^) ok | j0  | sync | <1s  | plan: 3 insert  |\n"
                     "|    |          |     |      |      | wrote: 3 insert |\n"),
            std::string::npos)
      << out;
  // A job with nothing to say still gets its one row.
  EXPECT_NE(out.find("| 2  | (^_^) ok | j1  | sync | <1s  |                 |\n"),
            std::string::npos);
  EXPECT_NE(out.find("| 10 |"), std::string::npos);
}

TEST(RunSummary, ConsoleLayout) {
  batch::Result r = ExampleResult();
  // Only this job has paths, so the output and events lines must appear under it alone, and its
  // empty mismatch path must print no line.
  r.Jobs[1].OutputFile = "out/audit.txt";
  r.Jobs[1].EventFile = "out/audit-events.jsonl";
  base::StringWriter plain;
  PrintBatchSummaryTerminal(plain, r, false);
  EXPECT_EQ(plain.Text(),
            "[kelp-otter] Run Summary\n"
            "1 ok | 1 failed | 1 skipped | 3 jobs\n\n"
            "Elapsed: 1m17s\n\n"
            "✓ orders  [compare]  1m15s\n"
            "  match | 12,500 rows aligned\n\n"
            "✗ audit  [compare]  2s\n"
            "  2 changed | 0 missing | 1 extra\n"
            "  output: out/audit.txt\n"
            "  events: out/audit-events.jsonl\n\n"
            "• customers-sync  [sync]  -\n"
            "  skipped because execution was canceled after an earlier failure\n");
  base::StringWriter styled;
  // The styled flag is passed in directly, so colors can be checked without a console. Only the
  // colored tag and the failed icon are looked for, not the full text.
  PrintBatchSummaryTerminal(styled, r, true);
  EXPECT_NE(styled.Text().find("\x1b[38;5;75m[kelp-otter]\x1b[0m "), std::string::npos);
  EXPECT_NE(styled.Text().find(BatchStatusIcon("failed", true) + " "), std::string::npos);
}

// Job names are the run file's text and summaries may quote table data: a
// console shows both escaped, in the console layout and in the plain table
// it gets under TERM=dumb.
TEST(RunSummary, OnAConsoleNamesAndMessagesAreEscaped) {
  batch::Result r = ExampleResult();
  // ESC ] 0 ; ... BEL is the sequence that sets a terminal's window title.
  r.Jobs[1].Name = "audit\x1b]0;pwn\x07";
  // The summary wins over the error when both are present, so it is emptied to get the error text
  // onto the screen.
  r.Jobs[1].Summary = "";
  r.Jobs[1].Error = "key \x1b[2J\xe2\x80\xae";
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    // Without colors, the layout adds no styling sequences of its own to the captured text. Both
    // variables must be set before the printing that reads them.
    base::testing::ScopedEnv no_color("NO_COLOR", "1");
    base::testing::ScopedEnv term_env("TERM", term);
    base::testing::Pty pty;
    ASSERT_NE(pty.file(), nullptr);
    // The pseudo-terminal behind this writer is what makes it a console; the string writers used
    // elsewhere are not.
    base::FileWriter console(pty.file());
    PrintBatchSummary(console, &r);
    const std::string out = pty.Drain();
    EXPECT_NE(out.find("audit\\x1b]0;pwn\\x07"), std::string::npos) << out;
    EXPECT_NE(out.find("key \\x1b[2J\\u202e"), std::string::npos) << out;
    // Finding the escaped form is not enough, as the raw form could still be printed somewhere
    // else in the output.
    for (std::string_view raw : {"\x1b]", "\x07", "\x1b[2J", "\xe2\x80\xae"}) {
      EXPECT_EQ(out.find(raw), std::string::npos) << raw;
    }
  }
  // Elsewhere the text is kept as it is.
  base::StringWriter piped;
  PrintBatchSummary(piped, &r);
  EXPECT_NE(piped.Text().find("audit\x1b]0;pwn\x07"), std::string::npos);
}

// Durations are rounded to whole seconds before being split into units: 1.4 s gives "1s", while
// 59.5 s becomes 60 s and carries over to "1m00s", never "60s". A completion before the start
// reads as "<1s".
TEST(RunSummary, DurationsOfJobs) {
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {{-2000, "<1s"}, {300, "<1s"}, {1400, "1s"}, {59'500, "1m00s"},
               {3'725'000, "1h02m05s"}};
  for (const auto& c : cases) {
    // Milliseconds are split into seconds and nanoseconds: 59,500 becomes 59 s and 500,000,000 ns
    // after second 100.
    JobResult j = MakeJob("a", "compare", "succeeded", "", "",
                          std::pair{At(100), At(100 + c.ms / 1000, (c.ms % 1000) * 1'000'000)});
    if (c.ms < 0) j.CompletedAt = At(98);
    EXPECT_EQ(FormatJobDuration(j), c.want) << c.ms;
  }
  EXPECT_EQ(FormatJobDuration(MakeJob("a", "compare", "skipped", "", "", std::nullopt)), "-");
}

TEST(RunFiles, MarkdownAndExceptionForms) {
  batch::Result r = ExampleResult();
  // An unescaped "|" in a name would start a new table cell and shift the rest of the row.
  r.Jobs[0].Name = "or|ders";
  r.Jobs[1].MismatchFile = "out/audit-mismatches.jsonl";
  std::string md = RenderBatchSummaryMarkdown(r);
  EXPECT_TRUE(md.starts_with("# Kelp Otter Run Summary\n\n- 1 ok\n- 1 failed\n- 1 skipped\n"
                             "- 3 jobs\n- Elapsed: 1m17s\n\n| Job | Mode | Status | Time | "
                             "Summary |\n| --- | --- | --- | --- | --- |\n"));
  EXPECT_NE(md.find("| or\\|ders | compare | (^_^) ok | 1m15s | match \\| 12,500 rows aligned |\n"),
            std::string::npos);

  // The succeeded job is left out, though it still counts in "3 total jobs". Here the error comes
  // before the summary, a job without a summary gets no such line, and "---" stands only between
  // entries.
  EXPECT_EQ(RenderBatchExceptionReport(r),
            "[kelp-otter] Exception Report\n\n"
            "1 failed | 1 skipped | 3 total jobs\n\n"
            "✗ audit [compare] 2s\n"
            "  error: compare found differences and fail_on_diff is enabled\n"
            "  summary: 2 changed | 0 missing | 1 extra\n"
            "  mismatches: out/audit-mismatches.jsonl\n"
            "  ---\n\n"
            "• customers-sync [sync] -\n"
            "  error: skipped because execution was canceled after an earlier failure\n");
  std::string emd = RenderBatchExceptionMarkdown(r);
  // Free text such as the error and summary is escaped for Markdown, while mode, status, time and
  // path stand in backticks.
  EXPECT_NE(emd.find("## audit\n\n- Mode: `compare`\n- Status: `failed`\n- Time: `2s`\n"
                     "- Error: compare found differences and fail_on_diff is enabled\n"
                     "- Summary: 2 changed \\| 0 missing \\| 1 extra\n"
                     "- Mismatches: `out/audit-mismatches.jsonl`\n"),
            std::string::npos)
      << emd;

  batch::Result sync;
  sync.TotalJobs = sync.Succeeded = 1;
  sync.Jobs = {
      MakeJob("customers-sync", "sync", "succeeded",
              "plan: 3 insert | 1 update | 0 delete | wrote: 3 insert | 1 update | 0 delete", "",
              std::pair{At(0), At(4)})};
  // A table row cannot hold a line break, so the two parts of a split summary are joined by <br>.
  EXPECT_NE(RenderBatchSummaryMarkdown(sync).find(
                "| customers-sync | sync | (^_^) ok | 4s | plan: 3 insert \\| 1 update \\| 0 "
                "delete<br>wrote: 3 insert \\| 1 update \\| 0 delete |\n"),
            std::string::npos);
  // With no failed or skipped job the report is empty text, not a heading with zero counts.
  EXPECT_EQ(RenderBatchExceptionReport(sync), "");
  EXPECT_EQ(MarkdownEscape("a|b\nc"), "a\\|b<br>c");
}

TEST(RunFiles, WrittenIntoTheOutputFolderBesideTheRunFile) {
  std::string dir = ::testing::TempDir() + "/ko_run_files_" + std::to_string(getpid());
  fs::remove_all(dir);
  config::RunFile f;
  // The spaces around the folder and the format, and the format's capitals, must not matter: the
  // file is still reports/run-summary.json. ExceptionFormat stays unset, which gives the text
  // form.
  f.OutputDir = " reports ";
  f.SummaryFile = true;
  f.SummaryFormat = " JSON ";
  f.ExceptionFile = true;
  batch::Result r = ExampleResult();
  // Neither the runs folder nor nightly.yaml exists. The path only serves to place the output
  // folder, which has to be created along with its parents.
  ASSERT_TRUE(WriteManagedRunFiles(dir + "/runs/nightly.yaml", &r, f));
  std::string folder = dir + "/runs/reports";
  auto summary = base::json::Parse(ReadFile(folder + "/run-summary.json"));
  ASSERT_TRUE(summary) << summary.error().Message();
  base::json::Json doc = std::move(*summary);
  EXPECT_EQ(doc["summary"].dump(),
            R"({"elapsed":"1m17s","failed":1,"skipped":1,"succeeded":1,"total":3})");
  // The skipped job never started, and its unset time is written as the first instant of year 1,
  // not as null or an empty string.
  EXPECT_EQ(doc["jobs"][2]["StartedAt"], "0001-01-01T00:00:00Z");
  std::vector<std::string> keys;
  // The keys are collected in document order, which must be the listed one and not alphabetical;
  // this relies on the Json type keeping the order it parsed.
  for (auto it = doc["jobs"][0].begin(); it != doc["jobs"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Mode", "Status", "Summary", "OutputFile",
                                            "EventFile", "MismatchFile", "Error", "StartedAt",
                                            "CompletedAt"}));
  EXPECT_TRUE(
      ReadFile(folder + "/run-exceptions.txt").starts_with("[kelp-otter] Exception Report\n"));

  // Nothing to report: no text file, but a JSON one with null jobs.
  fs::remove_all(dir);
  batch::Result ok;
  ok.TotalJobs = ok.Succeeded = 1;
  ok.Jobs = {
      MakeJob("a", "compare", "succeeded", "match | 1 rows aligned", "", std::pair{At(0), At(1)})};
  f.SummaryFile = false;
  ASSERT_TRUE(WriteManagedRunFiles(dir + "/nightly.yaml", &ok, f));
  // The output folder is made even when no file goes into it.
  EXPECT_TRUE(fs::is_directory(dir + "/reports"));
  EXPECT_FALSE(fs::exists(dir + "/reports/run-exceptions.txt"));
  f.ExceptionFormat = "json";
  ASSERT_TRUE(WriteManagedRunFiles(dir + "/nightly.yaml", &ok, f));
  auto exceptions = base::json::Parse(ReadFile(dir + "/reports/run-exceptions.json"));
  ASSERT_TRUE(exceptions) << exceptions.error().Message();
  doc = std::move(*exceptions);
  EXPECT_TRUE(doc["jobs"].is_null());
  // The exceptions file has its own shorter summary, without elapsed time or succeeded count; the
  // total still covers all jobs.
  EXPECT_EQ(doc["summary"].dump(), R"({"failed":0,"skipped":0,"total":1})");

  // An unknown format is an error even though this result has no exceptions to write.
  f.ExceptionFormat = "yaml";
  auto bad = WriteManagedRunFiles(dir + "/nightly.yaml", &ok, f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exception_format must be text, json, or markdown");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpotter::cmd
