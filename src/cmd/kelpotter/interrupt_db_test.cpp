// Ctrl-C and termination requests sent to the program itself: a run whose
// job waits on a server that never answers ends with its summary, and a
// sync stopped while a write batch waits on a lock says what it committed,
// writes its failure event and leaves exactly that in the table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/mute_server.h"
#include "cmd/kelpotter/db_test_support.h"
#include "cmd/kelpotter/process_test_support.h"

namespace kelpotter::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using base::testing::MuteServer;
using namespace dbtest;
using proctest::Program;

// The connection string is made by a function because the port is known only once the mute server
// is listening.
struct MuteDialect {
  const char* driver;
  std::string (*dsn)(int port);
};

// GoogleTest finds this by the type's namespace and prints the driver name instead of the struct's
// bytes.
void PrintTo(const MuteDialect& d, std::ostream* os) { *os << d.driver; }

// Each waits five minutes for the mute server, so that only the interrupt
// ends an attempt within a minute.
const MuteDialect kMuteDialects[] = {
    {"postgres",
     [](int port) {
       return "host=127.0.0.1 port=" + std::to_string(port) +
              " user=u dbname=d sslmode=disable connect_timeout=300";
     }},
    {"mysql",
     [](int port) {
       return "mysql://u:p@127.0.0.1:" + std::to_string(port) +
              "/d?connect-timeout=300s&read-timeout=300s";
     }},
    {"sqlserver",
     [](int port) {
       return "sqlserver://u:p@127.0.0.1:" + std::to_string(port) +
              "?encrypt=disable&login+timeout=300";
     }},
};

class MuteServerRun : public ::testing::TestWithParam<MuteDialect> {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/ko-interrupt-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Both sides of both jobs use the mute connection. The job "stuck" hangs while connecting its left
// side, and "next" is there to show what becomes of a job that has not had its turn.
TEST_P(MuteServerRun, ACtrlCWhileAJobConnectsEndsTheRunWithItsSummary) {
  MuteServer server;
  ASSERT_NE(server.port(), 0);
  std::string path = dir_ + "/run.yaml";
  std::ofstream(path) << "connections:\n"
                         "  mute: {driver: " << GetParam().driver << ", dsn: '"
                      << GetParam().dsn(server.port())
                      << "'}\n"
                         "defaults: {left: mute, right: mute, key: id}\n"
                         "jobs:\n"
                         "  - {name: stuck, mode: compare, table: t}\n"
                         "  - {name: next, mode: compare, table: t}\n";
  Program run({"run", "--config", path}, dir_ + "/out", dir_ + "/err");
  ASSERT_TRUE(run.Started());
  // The signal may go out only once a connection has arrived. Sent earlier, it could find the
  // program before the job had begun to connect.
  ASSERT_TRUE(server.WaitForConnections(1)) << ReadFile(dir_ + "/err");
  Clock::time_point sent = Clock::now();
  run.Signal(SIGINT);
  auto status = run.Wait();
  auto took = Clock::now() - sent;
  ASSERT_TRUE(status) << "the run did not end after one Ctrl-C: " << ReadFile(dir_ + "/err");
  // Far below the 300 seconds of the connection timeouts, so a run that just waited for its
  // timeout would fail here.
  EXPECT_LT(took, std::chrono::seconds(60));
  // Tells an ordinary exit from death by the signal. The status is then 1, not the 130 that a
  // second signal would give.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  std::string err = ReadFile(dir_ + "/err");
  EXPECT_NE(err.find("run failed: stuck: connect left datasource: interrupted by SIGINT\n"),
            std::string::npos)
      << err;
  // Nothing failed before the interrupt: the job that waited says so.
  EXPECT_NE(err.find("| skipped because the run was interrupted by SIGINT |"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("after an earlier failure"), std::string::npos) << err;
  // The interrupted job counts as failed and the one after it as skipped, which together make up
  // the 2 jobs.
  EXPECT_NE(err.find("totals: 0 ok | 1 failed | 1 skipped | 2 jobs\n"), std::string::npos)
      << err;
}

// Names each instance after its driver. GoogleTest accepts just letters, digits and underscores in
// such names, which a new entry's driver must respect.
INSTANTIATE_TEST_SUITE_P(Dialects, MuteServerRun, ::testing::ValuesIn(kMuteDialects),
                         [](const auto& info) { return std::string(info.param.driver); });

// A PostgreSQL session that holds a row lock until released: the sync's
// update of that row waits for it.
class RowLock {
 public:
  // Runs the transaction on a thread of its own, because the callback has to stay inside it for as
  // long as the row is to be locked. The client is held by reference and must outlive that thread.
  RowLock(datasource::Client& client, std::string sql) {
    thread_ = std::thread([this, &client, sql = std::move(sql)] {
      auto r = client.RunInTransaction(*Context::Background(),
                                       [&](datasource::RestoreExecutor& tx) -> Result<void> {
                                         KO_TRY(tx.ExecStatement(*Context::Background(), sql));
                                         base::MutexLock lock(mu_);
                                         held_ = true;
                                         cv_.SignalAll();
                                         // The condition is checked before sleeping as well, so a
                                         // Release that came first is not missed. Waiting gives up
                                         // mu_, which lets WaitHeld and Release in.
                                         cv_.Wait(mu_, [this]() KO_REQUIRES(mu_) {
                                           return released_;
                                         });
                                         return Fail("released");
                                       });
      // Reached once the transaction is over. If held_ is still false the statement never
      // succeeded, and failed_ wakes a WaitHeld that would otherwise wait for good. After an
      // ordinary release failed_ stays false.
      base::MutexLock lock(mu_);
      failed_ = !held_;
      cv_.SignalAll();
    });
  }
  // Covers a test that leaves early through a failed assertion: destroying a thread that was not
  // joined would end the whole process.
  ~RowLock() { Release(); }
  // True once the lock is held; false when taking it failed.
  bool WaitHeld() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return held_ || failed_; });
    return held_;
  }
  // May be called again, as the destructor does after the test's own call: the flag is already set
  // and the thread is no longer joinable.
  void Release() {
    {
      // The inner block gives up mu_ before the join. The thread needs mu_ to wake and finish, so
      // joining while holding it would deadlock.
      base::MutexLock lock(mu_);
      released_ = true;
      cv_.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ KO_GUARDED_BY(mu_) = false;
  bool failed_ KO_GUARDED_BY(mu_) = false;
  bool released_ KO_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The left table on PostgreSQL starts with four 'old' rows and the right one on MySQL with four
// 'new' rows under the same ids, so a full sync has four updates to make and nothing to insert or
// delete.
class SyncInterruptTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdintr", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdintr-XXXXXX");
    Exec(*pg_, "DROP TABLE IF EXISTS " + table_);
    Exec(*pg_, "CREATE TABLE " + table_ + " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)");
    Exec(*pg_, "INSERT INTO " + table_ + " VALUES (1,'old'),(2,'old'),(3,'old'),(4,'old')");
    Exec(*my_, "DROP TABLE IF EXISTS " + table_);
    Exec(*my_, "CREATE TABLE " + table_ + " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(40))");
    Exec(*my_, "INSERT INTO " + table_ + " VALUES (1,'new'),(2,'new'),(3,'new'),(4,'new')");
  }

  // The left table as "id=name" lines in id order, for instance "1=new".
  std::vector<std::string> Names() {
    auto rows = pg_->FetchRows(*Context::Background(), table_, {"id", "name"}, {"id"}, "", {}, 100);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.DisplayAt(0) + "=" + row.DisplayAt(1));
    }
    return out;
  }

  // Whether a statement on this test's table waits on a lock now.
  bool AStatementWaitsOnALock() {
    // The session that holds the row lock is not waiting, and neither is the one running this
    // query, so neither is counted although both name the table.
    auto rows = pg_->FetchRows(*Context::Background(), "pg_stat_activity", {"pid"}, {"pid"},
                               "wait_event_type = 'Lock' AND position('" + table_ + "' in query) > 0",
                               {}, 10);
    // A query that fails counts as "not waiting", so the caller's loop just tries again.
    return rows && !rows->empty();
  }
};

// The lock holds the first batch (row 1) or the second (row 3): what the
// sync says it committed, none included, is what the table holds.
TEST_F(SyncInterruptTest, ASigtermStopsTheSyncAndItSaysWhatItCommitted) {
  struct Case {
    int locked;
    std::string said;
    std::vector<std::string> names;
  };
  // With batches of two, a lock on row 3 lets rows 1 and 2 commit and stops the batch of 3 and 4,
  // hence 2 updates. A lock on row 1 stops the very first batch.
  const Case cases[] = {
      {3,
       "1 write batch committed before this failure stays written (applied: 0 inserts, 2 "
       "updates, 0 deletes)",
       {"1=new", "2=new", "3=old", "4=old"}},
      {1, "no write batch committed before this failure; nothing was written",
       {"1=old", "2=old", "3=old", "4=old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locked);
    // The case before may have left its first batch written, so each case starts again from 'old'.
    Exec(*pg_, "UPDATE " + table_ + " SET name = 'old'");
    // A second session for the lock: pg_ has to stay free for the polling below while the lock's
    // transaction is open.
    auto other = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
    ASSERT_NE(other, nullptr);
    RowLock lock(*other, fmt::format("SELECT id FROM {} WHERE id = {} FOR UPDATE", table_, c.locked));
    ASSERT_TRUE(lock.WaitHeld());
    std::string events = dir_ + fmt::format("/events-{}.jsonl", c.locked);
    Program sync({"sync", "--left-driver", "postgres", "--left-dsn", pg_dsn_, "--right-driver",
                  "mysql", "--right-dsn", my_dsn_, "--table", table_, "--key", "id", "--apply",
                  "--write-batch-size", "2", "--event-log", events},
                 dir_ + "/out", dir_ + "/err");
    ASSERT_TRUE(sync.Started());
    bool waiting = false;
    // Looks every 20 ms for up to a minute. The signal has to arrive while the batch is blocked,
    // since the number of committed batches would otherwise depend on timing.
    for (auto until = Clock::now() + std::chrono::seconds(60); !waiting && Clock::now() < until;) {
      waiting = AStatementWaitsOnALock();
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waiting) << "the sync never reached the locked row: " << ReadFile(dir_ + "/err");
    sync.Signal(SIGTERM);
    auto status = sync.Wait();
    ASSERT_TRUE(status) << ReadFile(dir_ + "/err");
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // Comes after the sync has ended, because freeing the row earlier could let the blocked batch
    // through. It also ends the lock's use of the other client before that is closed.
    lock.Release();

    std::string err = ReadFile(dir_ + "/err");
    EXPECT_NE(err.find("sync failed: " + c.said), std::string::npos) << err;
    // The cause closes the message, after the account of what was committed.
    EXPECT_TRUE(err.ends_with(": interrupted by SIGTERM\n")) << err;
    auto lines = Lines(ReadFile(events));
    // The failure event has to be the second and last line, so the log holds nothing after it.
    ASSERT_EQ(lines.size(), 2u) << ReadFile(events);
    auto failed = ParseJson(lines[1]);
    EXPECT_EQ(failed["event"], "command_failed");
    EXPECT_NE(failed["details"]["error"].get<std::string>().find(c.said), std::string::npos)
        << lines[1];
    // Compares the table itself with the claim: the rows of a committed batch are 'new' and those
    // of the blocked batch are still 'old'.
    EXPECT_EQ(Names(), c.names);
    (void)other->Close();
  }
}

}  // namespace
}  // namespace kelpotter::cmd
