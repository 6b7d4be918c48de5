// Run files executed by the batch runner against the live PostgreSQL and
// MariaDB servers of KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN.
// Tables are named kobatch_<pid>_* and dropped again.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "batch/batch.h"
#include "batch/internal.h"
#include "cmd/kelpotter/db_test_support.h"
#include "config/runfile.h"

namespace kelpotter::batch {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace cmd::dbtest;

// Left (PostgreSQL) against right (MariaDB): row 2 changed, 4 missing on
// the left side's copy, 6 only on the left.
const char kLeftRows[] = "(1,'kelp'),(2,'otter'),(3,'shell'),(6,'gone')";
const char kRightRows[] = "(1,'kelp'),(2,'otters'),(3,'shell'),(4,'tide')";

class BatchDbTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("kobatch", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    for (auto* c : {pg_.get(), my_.get()}) {
      // Integer type names differ between the servers; NUMERIC and DECIMAL
      // are one family.
      bool pg = c == pg_.get();
      for (const auto& name : {table_, same_}) {
        Exec(*c, "DROP TABLE IF EXISTS " + name);
        Exec(*c, "CREATE TABLE " + name + (pg ? " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)"
                                              : " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(40))"));
      }
      Exec(*c, "INSERT INTO " + same_ + " VALUES " + kRightRows);
      Exec(*c, "INSERT INTO " + table_ + " VALUES " + (pg ? kLeftRows : kRightRows));
    }
    MakeDir("/tmp/ko-batch-XXXXXX");
    setenv("KOBATCH_PG_DSN", pg_dsn_.c_str(), 1);
    setenv("KOBATCH_MY_DSN", my_dsn_.c_str(), 1);
  }

  // The run file: named connections through variables, so that the file
  // itself holds no secret, then the given top-level text and jobs.
  config::RunFile Load(const std::string& body) {
    std::string path = dir_ + "/run.yaml";
    std::ofstream(path) << "connections:\n"
                           "  pg:\n    driver: postgres\n    dsn_env: KOBATCH_PG_DSN\n"
                           "  my:\n    driver: mysql\n    dsn_env: KOBATCH_MY_DSN\n"
                           "defaults:\n  left: pg\n  right: my\n  key: id\n"
                        << body;
    auto f = config::LoadRunFile(path);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : config::RunFile{};
  }

  RunOutcome Go(const config::RunFile& f, base::StringWriter& out, base::StringWriter& err,
                RunOptions o = {}) {
    o.ConfigPath = dir_ + "/run.yaml";
    o.Stdout = &out;
    o.Stderr = &err;
    return batch::Run(Context::Background(), f, o);
  }

  std::vector<std::string> Events(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& line : Lines(ReadFile(path))) {
      Json e = ParseJson(line);
      out.push_back(e["event"].get<std::string>() + "/" + e.value("job", "") + "/" +
                    e.value("mode", "") + "/" + e.value("status", ""));
    }
    return out;
  }
};

TEST_F(BatchDbTest, SeveralJobsOnAPoolWithTheirFilesAndEvents) {
  config::RunFile f = Load("parallel: 3\ncontinue_on_error: true\noutput_dir: out\njobs:\n"
                           "  - name: Orders Diff\n    mode: compare\n    table: " + table_ +
                           "\n    output: ' JSON '\n    output_file: true\n    event_file: true\n"
                           "    mismatch_file: true\n    fail_on_diff: true\n"
                           "  - name: same\n    mode: compare\n    table: " + same_ + "\n"
                           "  - name: fix\n    mode: sync\n    table: " + table_ + "\n"
                           "    apply: false\n    backup_file: true\n    event_file: true\n"
                           "  - name: broken\n    mode: compare\n    table: kobatch_no_such_table\n"
                           "    event_file: true\n");
  base::StringWriter out, err;
  RunOutcome r = Go(f, out, err);
  std::string folder = dir_ + "/out";

  EXPECT_EQ(r.result.Parallel, 3);
  EXPECT_EQ(r.result.TotalJobs, 4);
  EXPECT_EQ(r.result.Succeeded, 2);
  EXPECT_EQ(r.result.Failed, 2);
  ASSERT_TRUE(r.error);
  ASSERT_EQ(r.result.Jobs.size(), 4u);
  const auto& diff = r.result.Jobs[0];
  EXPECT_EQ(diff.Name, "Orders Diff");
  EXPECT_EQ(diff.Status, "failed");
  EXPECT_EQ(diff.Error, "compare found differences and fail_on_diff is enabled");
  EXPECT_EQ(diff.Summary, "1 changed | 1 missing | 1 extra");
  EXPECT_EQ(diff.OutputFile, folder + "/orders-diff.json");
  EXPECT_EQ(diff.EventFile, folder + "/orders-diff-events.jsonl");
  EXPECT_EQ(diff.MismatchFile, folder + "/orders-diff-mismatches.jsonl");
  EXPECT_EQ(ParseJson(ReadFile(diff.OutputFile))["summary"]["changed_rows"], 1);
  EXPECT_EQ(Lines(ReadFile(diff.MismatchFile)).size(), 3u);
  std::string mode_job = "/Orders Diff/compare/";
  EXPECT_EQ(Events(diff.EventFile),
            (std::vector<std::string>{"job_started" + mode_job + "running",
                                      "job_completed" + mode_job + "completed",
                                      "job_failed" + mode_job + "failed"}));
  Json completed = ParseJson(Lines(ReadFile(diff.EventFile))[1]);
  EXPECT_EQ(completed["details"].dump(),
            R"({"differences_found":true,"fail_on_diff":true,"summary":{"changed_rows":1,)"
            R"("extra_in_right":1,"matched_rows":2,"missing_in_right":1,"schema_match":true}})");

  const auto& same = r.result.Jobs[1];
  EXPECT_EQ(same.Status, "succeeded");
  EXPECT_EQ(same.Summary, "match | 4 rows aligned");
  EXPECT_EQ(same.OutputFile, "");
  // A report without a file is one whole block on standard output.
  size_t block = out.Text().find("=== same ===\n");
  ASSERT_NE(block, std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("\n\n", block), std::string::npos);

  const auto& fix = r.result.Jobs[2];
  EXPECT_EQ(fix.Status, "succeeded") << fix.Error;
  EXPECT_EQ(fix.Summary, "plan: 1 insert | 1 update | 1 delete | dry run");
  EXPECT_EQ(fix.MismatchFile, "");
  EXPECT_FALSE(fs::exists(folder + "/fix-backup.jsonl"));  // a dry run writes no backup
  Json fix_done = ParseJson(Lines(ReadFile(fix.EventFile))[1]);
  EXPECT_EQ(fix_done["details"]["apply"], false);
  EXPECT_EQ(fix_done["details"]["summary"]["to_insert"], 1);

  const auto& broken = r.result.Jobs[3];
  EXPECT_EQ(broken.Status, "failed");
  // A failed job names the files it left: here its event log.
  EXPECT_EQ(broken.EventFile, folder + "/broken-events.jsonl");
  EXPECT_EQ(broken.OutputFile, "");
  EXPECT_EQ(broken.Summary, "");
  EXPECT_EQ(Events(folder + "/broken-events.jsonl"),
            (std::vector<std::string>{"job_started/broken/compare/running",
                                      "job_failed/broken/compare/failed"}));

  // Every progress line carries its job's name, whole.
  for (const auto& line : Lines(err.Text())) {
    EXPECT_TRUE(line.starts_with("[Orders Diff] [kelp-otter] ") ||
                line.starts_with("[same] [kelp-otter] ") ||
                line.starts_with("[fix] [kelp-otter] ") ||
                line.starts_with("[broken] [kelp-otter] "))
        << line;
  }
  // The first error is the first failure to be recorded, under its name.
  std::string first = r.error->Message();
  EXPECT_TRUE(first.starts_with("Orders Diff: ") || first.starts_with("broken: ")) << first;
}

TEST_F(BatchDbTest, AppliedSyncWritesItsBackupAndTwoLineSummary) {
  config::RunFile f = Load("output_dir: " + dir_ + "/abs\nsummary_only: true\njobs:\n"
                           "  - mode: sync\n    table: " + table_ + "\n    apply: true\n"
                           "    delete_missing: true\n    backup_file: true\n"
                           "    backup_format: SQL\n    output_file: false\n");
  base::StringWriter out, err;
  RunOutcome r = Go(f, out, err);
  ASSERT_FALSE(r.error) << r.error->Message();
  const auto& job = r.result.Jobs[0];
  EXPECT_EQ(job.Name, "sync-" + table_);
  EXPECT_EQ(job.Summary,
            "plan: 1 insert | 1 update | 1 delete | wrote: 1 insert | 1 update | 1 delete");
  EXPECT_TRUE(fs::exists(dir_ + "/abs/" + SanitizeFileName(job.Name) + "-backup.sql"));
  EXPECT_EQ(out.Text(), "");  // summary_only keeps the report off standard output
}

TEST_F(BatchDbTest, DoctorAndRestoreJobs) {
  config::RunFile sync = Load("output_dir: out\nsummary_only: true\njobs:\n"
                              "  - name: apply\n    mode: sync\n    table: " + table_ + "\n"
                              "    apply: true\n    backup_file: true\n");
  base::StringWriter out, err;
  RunOutcome applied = Go(sync, out, err);
  ASSERT_FALSE(applied.error) << applied.error->Message();

  // The backup path is relative to the run file's folder. The jobs run one
  // after another: the verification after the undo finds every record in
  // place already.
  config::RunFile f = Load("parallel: 1\nsummary_only: true\njobs:\n"
                           "  - name: check\n    mode: doctor\n    table: " + same_ + "\n"
                           "  - name: undo\n    mode: restore\n    connection: pg\n"
                           "    input_file: out/apply-backup.jsonl\n    apply: true\n"
                           "  - name: verify\n    mode: restore\n    connection: pg\n"
                           "    input_file: out/apply-backup.jsonl\n    verify_only: true\n");
  RunOutcome r = Go(f, out, err);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.result.Jobs[0].Summary == "ready | no warnings" ||
              r.result.Jobs[0].Summary.ends_with(" warning(s)"))
      << r.result.Jobs[0].Summary;
  EXPECT_EQ(r.result.Jobs[1].Summary,
            "restored: 2 statement(s) | insert 0 | update 1 | delete 1");
  EXPECT_EQ(r.result.Jobs[2].Summary,
            "verified: 0 statement(s) | insert 0 | update 0 | delete 0");
}

TEST_F(BatchDbTest, DedupeJobRemovesIdenticalDuplicates) {
  std::string dup = table_ + "_dup";
  Exec(*pg_, "DROP TABLE IF EXISTS " + dup);
  Exec(*pg_, "CREATE TABLE " + dup + " (id INTEGER, name TEXT)");
  Exec(*pg_, "INSERT INTO " + dup + " VALUES (1,'a'),(1,'a'),(1,'a'),(2,'b'),(3,'c'),(3,'d')");
  config::RunFile f = Load("output_dir: out\nsummary_only: true\njobs:\n"
                           "  - mode: dedupe\n    connection: pg\n    table: " + dup + "\n"
                           "    apply: true\n    backup_file: true\n    event_file: true\n");
  base::StringWriter out, err;
  RunOutcome r = Go(f, out, err);
  Exec(*pg_, "DROP TABLE " + dup);
  ASSERT_FALSE(r.error) << r.error->Message();
  const auto& job = r.result.Jobs[0];
  EXPECT_EQ(job.Name, "dedupe-" + dup);
  EXPECT_EQ(job.Summary, "duplicate groups: 1 | conflicting: 1 | deleted: 2");
  std::string stem = dir_ + "/out/" + SanitizeFileName(job.Name);
  EXPECT_TRUE(fs::exists(stem + "-backup.jsonl"));
  Json done = ParseJson(Lines(ReadFile(stem + "-events.jsonl"))[1]);
  EXPECT_EQ(done["details"].dump(),
            R"({"apply":true,"summary":{"applied_deleted_rows":2,"conflicting_key_groups":1,)"
            R"("duplicate_groups":1,"duplicate_rows":2}})");
}

// A run file run again finds its jobs' backups of the first run: the job
// fails without touching the file or the table, and the run goes on as
// continue_on_error says.
TEST_F(BatchDbTest, AJobWhoseBackupFileExistsFailsAndLeavesItAlone) {
  for (const bool go_on : {true, false}) {
    SCOPED_TRACE(go_on);
    config::RunFile f = Load(std::string("output_dir: out\nsummary_only: true\n") +
                             "continue_on_error: " + (go_on ? "true" : "false") + "\njobs:\n"
                             "  - name: again\n    mode: sync\n    table: " + table_ + "\n"
                             "    apply: true\n    delete_missing: true\n    backup_file: true\n"
                             "    event_file: true\n"
                             "  - name: after\n    mode: compare\n    table: " + same_ + "\n");
    const std::string backup = dir_ + "/out/again-backup.jsonl";
    fs::create_directories(dir_ + "/out");
    std::ofstream(backup) << "{\"first\":\"run\"}\n";
    base::StringWriter out, err;
    RunOutcome r = Go(f, out, err);
    ASSERT_TRUE(r.error);
    const std::string refusal = "backup file " + backup +
                                " already exists; it may hold the only undo of an earlier run: "
                                "move it or name another file";
    EXPECT_EQ(r.error->Message(), "again: " + refusal);
    EXPECT_EQ(r.result.Jobs[0].Status, "failed");
    EXPECT_EQ(r.result.Jobs[0].Error, refusal);
    EXPECT_EQ(r.result.Jobs[0].EventFile, dir_ + "/out/again-events.jsonl");
    EXPECT_EQ(r.result.Jobs[1].Status, go_on ? "succeeded" : "skipped");
    EXPECT_EQ(ReadFile(backup), "{\"first\":\"run\"}\n");
    auto rows = pg_->FetchRows(*Context::Background(), table_, {"id", "name"}, {"id"}, "", {}, 100);
    ASSERT_TRUE(rows) << rows.error().Message();
    std::string dump;
    for (const auto& row : *rows) dump += row.DisplayAt(0) + "|" + row.DisplayAt(1) + " ";
    EXPECT_EQ(dump, "1|kelp 2|otter 3|shell 6|gone ");
  }
}

TEST_F(BatchDbTest, FirstFailureSkipsTheJobsAfterIt) {
  config::RunFile f = Load("output_dir: out\njobs:\n"
                           "  - name: first\n    mode: compare\n    table: kobatch_missing\n"
                           "  - name: second\n    mode: compare\n    table: " + same_ + "\n"
                           "    event_file: true\n");
  base::StringWriter out, err;
  RunOutcome r = Go(f, out, err);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with("first: inspect left schema: ")) << r.error->Message();
  EXPECT_EQ(r.result.Jobs[1].Status, "skipped");
  EXPECT_EQ(r.result.Jobs[1].Error, kSkippedText);
  EXPECT_FALSE(fs::exists(dir_ + "/out/second-events.jsonl"));
  EXPECT_EQ(out.Text(), "");
}

TEST_F(BatchDbTest, LiveDisplayTakesOverProgressLines) {
  config::RunFile f = Load("animate: true\nsummary_only: true\njobs:\n"
                           "  - name: same\n    mode: compare\n    table: " + same_ + "\n");
  base::StringWriter out, err;
  RunOutcome r = Go(f, out, err);
  ASSERT_FALSE(r.error) << r.error->Message();
  EXPECT_EQ(err.Text().find("[same] [kelp-otter]"), std::string::npos);
  EXPECT_NE(err.Text().find(" same: connected left datasource "), std::string::npos);
  EXPECT_NE(err.Text().find(" done  same" + std::string(20, ' ') + " match | 4 rows aligned "),
            std::string::npos)
      << err.Text();
}

// Standard output and standard error are most often one console: a job's
// report block starts on a line of its own, the live line erased before it
// and drawn again after it, never behind the live line's text.
TEST_F(BatchDbTest, AJobsReportStartsOnALineOfItsOwnBesideTheLiveDisplay) {
  config::RunFile f = Load("animate: true\njobs:\n"
                           "  - name: same\n    mode: compare\n    table: " + same_ + "\n");
  base::StringWriter console;
  RunOutcome r = Go(f, console, console);
  ASSERT_FALSE(r.error) << r.error->Message();
  const std::string& text = console.Text();
  const size_t header = text.find("=== same ===\n");
  ASSERT_NE(header, std::string::npos) << text;
  EXPECT_TRUE(text.substr(0, header).ends_with("\r\x1b[2K\r")) << text;
  const size_t redrawn = text.find("\x1b[1;36m[kelp-otter]", header);
  ASSERT_NE(redrawn, std::string::npos) << text;
  EXPECT_TRUE(text.substr(0, redrawn).ends_with("\n\n")) << text;
  EXPECT_NE(text.substr(header, redrawn - header).find("Summary"), std::string::npos) << text;
}

// A job name holding escape sequences (YAML's \e and \a) is shown escaped
// in front of every progress line and in the live display alike.
TEST_F(BatchDbTest, JobNamesInProgressLinesAreEscaped) {
  const std::string shown = "evil\\x1b]0;pwn\\x07\\u202e";
  for (const char* animate : {"false", "true"}) {
    SCOPED_TRACE(animate);
    config::RunFile f = Load(std::string("animate: ") + animate +
                             "\nsummary_only: true\njobs:\n  - name: \"evil\\e]0;pwn\\a\\u202e\"\n"
                             "    mode: compare\n    table: " + same_ + "\n");
    base::StringWriter out, err;
    RunOutcome r = Go(f, out, err);
    ASSERT_FALSE(r.error) << r.error->Message();
    const std::string& text = err.Text();
    const std::string line = std::string(animate) == "true" ? " " + shown + ": connected left datasource"
                                                            : "[" + shown + "] [kelp-otter] ";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    for (std::string_view raw : {"\x1b]", "\x07", "\xe2\x80\xae"}) {
      EXPECT_EQ(text.find(raw), std::string::npos) << raw;
    }
  }
}

TEST_F(BatchDbTest, ConnectionSecretsStayOutOfErrorsAndEvents) {
  config::RunFile f = Load("output_dir: out\njobs:\n"
                           "  - name: locked\n    mode: compare\n    table: " + same_ + "\n"
                           "    left_dsn: postgresql://kelpotter:Sup3rSecretPw@127.0.0.1:1/x\n"
                           "    event_file: true\n");
  base::StringWriter out, err;
  RunOutcome r = Go(f, out, err);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.result.Jobs[0].Status, "failed");
  for (const std::string& text :
       {r.error->Message(), r.result.Jobs[0].Error, err.Text(),
        ReadFile(dir_ + "/out/locked-events.jsonl")}) {
    EXPECT_EQ(text.find("Sup3rSecretPw"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelpotter::batch
