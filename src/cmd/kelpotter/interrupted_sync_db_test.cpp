// A sync killed in the middle of a batch: its backup must still give the
// table back exactly, with `restore --apply --transaction` and exit 0, in
// both formats and with either server on the written side. The program
// itself is run and killed with SIGKILL, at the moment its backup file shows
// that one batch has committed and the next one is under way; that next
// batch is held up by a row lock of the test, so it cannot commit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;

constexpr int kRows = 300;
constexpr int kBatch = 50;

std::vector<std::string> Dump(datasource::Client& c, const std::string& table) {
  return DumpIdName(c, table);
}

// Holds a lock on one row of the table in a transaction of its own until
// Release, from a thread of its own; the transaction is rolled back.
class RowLock {
 public:
  RowLock(datasource::Client& c, const std::string& table, int id) {
    std::promise<std::string> held;
    auto locked = held.get_future();
    thread_ = std::thread([&c, table, id, &held, this] {
      auto r = c.RunInTransaction(*Context::Background(), [&](datasource::RestoreExecutor& tx)
                                                              -> Result<void> {
        auto lock = tx.ExecStatement(*Context::Background(),
                                     "UPDATE " + table + " SET name = name WHERE id = " +
                                         std::to_string(id));
        held.set_value(lock ? "" : lock.error().Message());
        if (!lock) return lock;
        release_.get_future().wait();
        return Fail("released");  // rolls back
      });
      (void)r;
    });
    error_ = locked.get();
  }
  ~RowLock() { Release(); }
  const std::string& error() const { return error_; }
  void Release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
  std::string error_;
};

class InterruptedSyncTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdkill", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdkill-XXXXXX");
  }

  // Every key is one change: ids ending in 0 only on the right (inserts),
  // in 5 only on the left (deletes), every other one updated. So batch n
  // holds the changes of ids 50(n-1)+1 to 50n.
  void Fill(datasource::Client& c, bool left) {
    bool pg = c.Driver() == "postgres";
    Exec(c, "DROP TABLE IF EXISTS " + table_);
    Exec(c, "CREATE TABLE " + table_ + (pg ? " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)"
                                           : " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(40))"));
    std::string values;
    for (int id = 1; id <= kRows; ++id) {
      if (id % 10 == (left ? 0 : 5)) continue;
      if (!values.empty()) values += ",";
      values += "(" + std::to_string(id) + ",'" + (left ? "old" : "new") + "-" +
                std::to_string(id) + "')";
    }
    Exec(c, "INSERT INTO " + table_ + " VALUES " + values);
  }

  // Starts the program on the pair and kills it once the backup file holds
  // the mark of the first committed batch and records after it.
  void SyncAndKill(const std::string& left_driver, const std::string& left_dsn,
                   const std::string& right_driver, const std::string& right_dsn,
                   const std::string& backup, const std::string& format) {
    std::vector<std::string> args = {KELPOTTER_BINARY, "sync", "--left-driver", left_driver,
                                     "--left-dsn", left_dsn, "--right-driver", right_driver,
                                     "--right-dsn", right_dsn, "--table", table_, "--key", "id",
                                     "--apply", "--delete-missing", "--write-batch-size",
                                     std::to_string(kBatch), "--backup-file", backup,
                                     "--backup-format", format};
    std::string log = dir_ + "/sync.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      dup2(fileno(stdout), 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const std::string mark = format == "sql" ? "-- kelp-otter committed batches: 1\n"
                                             : "\"kind\":\"committed\",\"batches\":1}\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadFile(backup);
      size_t at = text.find(mark);
      // The first batch committed, and the second one's records are on disk.
      seen = at != std::string::npos && text.size() > at + mark.size();
      int status = 0;
      if (!seen && waitpid(pid, &status, WNOHANG) == pid) {
        FAIL() << "the sync ended before it could be killed: " << ReadFile(log);
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(seen) << "no committed batch in the backup: " << ReadFile(backup) << ReadFile(log);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  void Check(datasource::Client& left, const std::string& left_driver,
             const std::string& left_dsn, datasource::Client& right,
             const std::string& right_driver, const std::string& right_dsn) {
    for (const char* format : {"jsonl", "sql"}) {
      SCOPED_TRACE(left_driver + " on the left, " + format);
      Fill(left, true);
      Fill(right, false);
      const auto original = Dump(left, table_);
      ASSERT_EQ(original.size(), static_cast<size_t>(kRows - kRows / 10));
      const std::string backup = dir_ + "/backup-" + left_driver + "." + format;
      {
        RowLock lock(left, table_, kBatch + 1);  // the second batch's first row
        ASSERT_EQ(lock.error(), "");
        SyncAndKill(left_driver, left_dsn, right_driver, right_dsn, backup, format);
        if (HasFatalFailure()) return;
      }
      const auto after_kill = Dump(left, table_);
      ASSERT_NE(after_kill, original);  // the first batch stayed written

      Outcome o = RunArgs({"restore", "--driver", left_driver, "--dsn", left_dsn, "--input-file",
                           backup, "--apply", "--transaction", "--output", "json"});
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(ParseJson(o.out)["summary"]["applied_statements"], kBatch) << o.out;
      EXPECT_EQ(Dump(left, table_), original);
    }
  }
};

TEST_F(InterruptedSyncTest, BackupOfAKilledSyncRestoresTheTable) {
  Check(*pg_, "postgres", pg_dsn_, *my_, "mysql", my_dsn_);
  Check(*my_, "mysql", my_dsn_, *pg_, "postgres", pg_dsn_);
}

}  // namespace
}  // namespace kelpotter::cmd
