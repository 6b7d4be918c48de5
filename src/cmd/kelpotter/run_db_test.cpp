// `kelpotter run` end to end against the live PostgreSQL and MariaDB
// servers. Tables are named cmdrun_<pid>_* and dropped again.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using namespace dbtest;

// Gives each test the same two-row table on both servers, a temporary folder, and a run file whose
// connections find their DSNs through environment variables. Since the rows match, a compare job
// on this table succeeds.
class RunCommandTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdrun", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                           "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    // A fatal assertion inside OpenServers returns only from that helper, so SetUp has to stop
    // itself before using the connections.
    if (HasFatalFailure()) return;
    for (auto* c : {pg_.get(), my_.get()}) {
      // The loop tells the servers apart by pointer, because the column types differ: NUMERIC and
      // TEXT on PostgreSQL, DECIMAL and VARCHAR on the other.
      bool pg = c == pg_.get();
      Exec(*c, "DROP TABLE IF EXISTS " + same_);
      Exec(*c, "CREATE TABLE " + same_ + (pg ? " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)"
                                             : " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(40))"));
      Exec(*c, "INSERT INTO " + same_ + " VALUES (1,'kelp'),(2,'otter')");
    }
    MakeDir("/tmp/ko-cmdrun-XXXXXX");
    // These names must match the dsn_env entries that Write puts into the run file.
    setenv("KOCMDRUN_PG_DSN", pg_dsn_.c_str(), 1);
    setenv("KOCMDRUN_MY_DSN", my_dsn_.c_str(), 1);
  }

  std::string Write(const std::string& body) {
    std::string path = dir_ + "/nightly.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test hands the path to the command.
    std::ofstream(path) << "connections:\n"
                           "  pg: {driver: postgres, dsn_env: KOCMDRUN_PG_DSN}\n"
                           "  my: {driver: mysql, dsn_env: KOCMDRUN_MY_DSN}\n"
                           "defaults: {left: pg, right: my, key: id}\n"
                        << body;
    return path;
  }
};

TEST_F(RunCommandTest, SucceedingRunPrintsReportsAndSummaryAndWritesRunFiles) {
  std::string path = Write("output_dir: reports\nsummary_file: true\nsummary_format: markdown\n"
                           "exception_file: true\njobs:\n"
                           "  - {name: one, mode: compare, table: " + same_ + "}\n"
                           "  - {name: two, mode: compare, table: " + same_ + "}\n");
  base::StringWriter out, err;
  int status = RunBatchCommand({"--config", path, "--parallel", "2"}, out, err);
  EXPECT_EQ(status, 0) << err.Text();
  // Job reports are expected on out, while the totals and the table are expected on err.
  EXPECT_NE(out.Text().find("=== one ===\n"), std::string::npos);
  EXPECT_NE(out.Text().find("=== two ===\n"), std::string::npos);
  EXPECT_NE(err.Text().find("[kelp-otter] Run Summary\ntotals: 2 ok | 0 failed | 0 skipped | 2 jobs\n"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(err.Text().find("run failed"), std::string::npos);
  std::string md = ReadFile(dir_ + "/reports/run-summary.md");
  EXPECT_NE(md.find("| one | compare | (^_^) ok |"), std::string::npos) << md;
  // With no failed job the text exception report is empty, so no file appears although
  // exception_file is true.
  EXPECT_FALSE(fs::exists(dir_ + "/reports/run-exceptions.txt"));
}

TEST_F(RunCommandTest, FailedJobAndUnwritableRunFilesBothShow) {
  std::string path = Write("output_dir: blocked\nexception_file: true\njobs:\n"
                           "  - {name: ok, mode: compare, table: " + same_ + "}\n"
                           "  - {name: last, mode: compare, table: cmdrun_missing_table}\n");
  // A regular file already holds the output folder's name, so creating the folder fails after the
  // jobs have run.
  std::ofstream(dir_ + "/blocked") << "a file where the folder should be";
  base::StringWriter out, err;
  int status = RunBatchCommand({"--config", path}, out, err);
  EXPECT_EQ(status, 1);
  const std::string& e = err.Text();
  size_t failed = e.find("run failed: last: inspect left schema: ");
  size_t summary = e.find("[kelp-otter] Run Summary\n");
  size_t files = e.find("failed to write batch summary files: ");
  // These must be fatal: a missing summary would be npos, the largest size_t, and the first order
  // check below would then pass wrongly.
  ASSERT_NE(failed, std::string::npos) << e;
  ASSERT_NE(summary, std::string::npos);
  ASSERT_NE(files, std::string::npos);
  EXPECT_LT(failed, summary);
  EXPECT_LT(summary, files);
  // The needle needs no padding because "(>_<) fail" and "last" are the widest cells of their
  // columns.
  EXPECT_NE(e.find("| 2 | (>_<) fail | last |"), std::string::npos) << e;
}

}  // namespace
}  // namespace kelpotter::cmd
