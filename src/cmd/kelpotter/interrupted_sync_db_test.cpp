// A sync killed in the middle of a batch: its backup must still give the
// table back exactly, with `restore --apply --transaction` and exit 0, in
// both formats and with either server on the written side. The program
// itself is run and killed with SIGKILL, at the moment its backup file shows
// that one batch has committed and the next one is under way; that next
// batch is held up by a row lock of the test, so it cannot commit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
                                             : "\"kind\":\"committed\",\"batches\":1,";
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

// Runs the program (by default its test build) with the kill hook set at
// the given commit mark and waits for it; true when it was killed by
// SIGKILL.
bool RunKilledAtMark(std::vector<std::string> args, const std::string& mark,
                     const std::string& log, const char* binary = KELPOTTER_HOOKED_BINARY) {
  args.insert(args.begin(), binary);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("KELPOTTER_TEST_KILL_AT_COMMIT_MARK", mark.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    dup2(fileno(stdout), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The kill comes after a batch's COMMIT and before its commit mark reaches
// the file: the batch is in the table, the file's last commit mark one
// batch behind. The restore finds that batch in the table, says so, and
// undoes it with the others: the table is back byte for byte, in both
// formats, with either server written, for a sync and for a dedupe.
TEST_F(InterruptedSyncTest, AKillBetweenCommitAndItsMarkIsUndoneToo) {
  struct Side {
    datasource::Client* left;
    datasource::Client* right;
    std::string left_driver, left_dsn, right_driver, right_dsn;
  };
  for (const Side& side : {Side{pg_.get(), my_.get(), "postgres", pg_dsn_, "mysql", my_dsn_},
                           Side{my_.get(), pg_.get(), "mysql", my_dsn_, "postgres", pg_dsn_}}) {
    for (const char* format : {"jsonl", "sql"}) {
      SCOPED_TRACE(side.left_driver + " on the left, " + format);
      const std::string log = dir_ + "/killed.log";
      const std::string found =
          "and all " + std::to_string(kBatch) + " of its record(s) are in the table: it "
          "committed and is undone with the rest";

      Fill(*side.left, true);
      Fill(*side.right, false);
      const auto original = Dump(*side.left, table_);
      const std::string backup = dir_ + "/sync-" + side.left_driver + "." + format;
      ASSERT_TRUE(RunKilledAtMark({"sync", "--left-driver", side.left_driver, "--left-dsn",
                                   side.left_dsn, "--right-driver", side.right_driver,
                                   "--right-dsn", side.right_dsn, "--table", table_, "--key",
                                   "id", "--apply", "--delete-missing", "--write-batch-size",
                                   std::to_string(kBatch), "--backup-file", backup,
                                   "--backup-format", format},
                                  "2", log))
          << ReadFile(log);
      // Both batches are written; the file marks only the first committed.
      ASSERT_NE(Dump(*side.left, table_), original);
      Outcome o = RunArgs({"restore", "--driver", side.left_driver, "--dsn", side.left_dsn,
                           "--input-file", backup, "--apply", "--output", "json"});
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.err.find("batch 2 was about to commit when its run ended, " + found),
                std::string::npos)
          << o.err;
      EXPECT_EQ(ParseJson(o.out)["summary"]["applied_statements"], 2 * kBatch) << o.out;
      EXPECT_EQ(Dump(*side.left, table_), original);

      // A dedupe of twins, some of whose rows differ only in an ignored
      // column: the kill comes after the removal's COMMIT.
      datasource::Client& c = *side.left;
      Exec(c, "DROP TABLE IF EXISTS " + same_);
      Exec(c, "CREATE TABLE " + same_ + " (id INT, name VARCHAR(40), note VARCHAR(10))");
      Exec(c, "INSERT INTO " + same_ +
                  " VALUES (1,'a','x'),(1,'a','x'),(1,'a','y'),(2,'b',NULL),(2,'b',NULL),"
                  "(3,'c','z')");
      auto rows = [&] {
        auto all = c.FetchRows(*Context::Background(), same_, {"id", "name", "note"},
                               {"id"}, "", {}, 100);
        EXPECT_TRUE(all) << all.error().Message();
        std::vector<std::string> out;
        if (all) {
          for (const auto& r : *all) {
            out.push_back(r.DisplayAt(0) + "|" + r.DisplayAt(1) + "|" + r.DisplayAt(2));
          }
        }
        std::sort(out.begin(), out.end());
        return out;
      };
      const auto twins = rows();
      const std::string dedupe_backup = dir_ + "/dedupe-" + side.left_driver + "." + format;
      ASSERT_TRUE(RunKilledAtMark({"dedupe", "--driver", side.left_driver, "--dsn", side.left_dsn,
                                   "--table", same_, "--key", "id", "--ignore-column", "note",
                                   "--apply", "--backup-file", dedupe_backup, "--backup-format",
                                   format},
                                  "1", log))
          << ReadFile(log);
      ASSERT_EQ(rows().size(), 3u);
      Outcome undone = RunArgs({"restore", "--driver", side.left_driver, "--dsn", side.left_dsn,
                                "--input-file", dedupe_backup, "--apply", "--transaction"});
      ASSERT_EQ(undone.status, 0) << undone.err;
      EXPECT_NE(undone.err.find("batch 1 was about to commit when its run ended, and all 3 of "
                                "its record(s) are in the table"),
                std::string::npos)
          << undone.err;
      EXPECT_EQ(rows(), twins);

      // The shipped program has no such hook: the same run goes to its end.
      const std::string shipped_backup = dir_ + "/shipped-" + side.left_driver + "." + format;
      EXPECT_FALSE(RunKilledAtMark({"dedupe", "--driver", side.left_driver, "--dsn",
                                    side.left_dsn, "--table", same_, "--key", "id",
                                    "--ignore-column", "note", "--apply", "--backup-file",
                                    shipped_backup, "--backup-format", format},
                                   "1", log, KELPOTTER_BINARY))
          << ReadFile(log);
      EXPECT_EQ(rows().size(), 3u) << ReadFile(log);
    }
  }
}

TEST_F(InterruptedSyncTest, BackupOfAKilledSyncRestoresTheTable) {
  Check(*pg_, "postgres", pg_dsn_, *my_, "mysql", my_dsn_);
  Check(*my_, "mysql", my_dsn_, *pg_, "postgres", pg_dsn_);
}

}  // namespace
}  // namespace kelpotter::cmd
