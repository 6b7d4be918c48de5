// A run whose statement waits on a lock that another session holds says
// so on standard error while it still waits, naming the table and, where
// the database tells, the session that holds it; once the lock goes, the
// run finishes as it would have.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/mutex.h"
#include "base/writer.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;

// Standard error of a run on another thread, read while it runs.
class SharedWriter final : public base::Writer {
 public:
  Result<void> Write(std::string_view text) override {
    base::MutexLock lock(mu_);
    text_.append(text);
    return {};
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  base::Mutex mu_;
  std::string text_ KO_GUARDED_BY(mu_);
};

// The longest the holder keeps its lock while it waits for the line.
constexpr auto kHold = std::chrono::seconds(20);

class LockWaitTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdlock", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdlock-XXXXXX");
  }

  // Left: 1, 2, 3; right: 1, 2 changed, 3: a sync updates row 2.
  void Reset() {
    for (auto* c : {pg_.get(), my_.get()}) {
      Exec(*c, "DROP TABLE IF EXISTS " + table_);
      Exec(*c, "CREATE TABLE " + table_ + " (id INTEGER PRIMARY KEY, name VARCHAR(40))");
      Exec(*c, "INSERT INTO " + table_ + " VALUES (1, 'kelp'), (2, " +
                   (c == (left_pg_ ? pg_.get() : my_.get()) ? "'otter'" : "'otters'") +
                   "), (3, 'shell')");
    }
  }

  datasource::Client& Left() { return left_pg_ ? *pg_ : *my_; }

  std::vector<std::string> SyncArgs(const std::string& backup) {
    return {"sync",          "--left-driver", left_pg_ ? "postgres" : "mysql",
            "--left-dsn",    left_pg_ ? pg_dsn_ : my_dsn_,
            "--right-driver", left_pg_ ? "mysql" : "postgres",
            "--right-dsn",   left_pg_ ? my_dsn_ : pg_dsn_,
            "--table",       table_,
            "--key",         "id",
            "--apply",       "--backup-file",
            backup};
  }

  // Runs args on a thread while `hold` runs on the left server's session:
  // hold keeps its lock until the run's standard error says that it waits
  // on the table, or kHold passed. The run must then finish by itself.
  void RunWhileHeld(const std::vector<std::string>& args,
                    const std::function<Result<void>(datasource::RestoreExecutor&,
                                                     const std::function<void()>& wait)>& hold,
                    bool in_transaction, const std::string& holder_words) {
    SharedWriter err;
    base::StringWriter out;
    int status = -1;
    std::thread run;
    std::string said;
    auto wait = [&] {
      run = std::thread([&] { status = cmd::Run(args, out, err); });
      const auto give_up = std::chrono::steady_clock::now() + kHold;
      while (std::chrono::steady_clock::now() < give_up) {
        said = err.Text();
        if (said.find("for a lock on table") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    auto body = [&](datasource::RestoreExecutor& ex) { return hold(ex, wait); };
    auto held = in_transaction ? Left().RunInTransaction(*Context::Background(), body)
                               : Left().RunInOneSession(*Context::Background(), body);
    if (run.joinable()) run.join();
    EXPECT_TRUE(held) << held.error().Message();
    EXPECT_NE(said.find("[kelp-otter] a statement has waited "), std::string::npos) << said;
    EXPECT_NE(said.find("for a lock on table"), std::string::npos) << said;
    EXPECT_NE(said.find(table_), std::string::npos) << said;
    if (holder_words.empty()) {
      EXPECT_TRUE(said.find("held by session ") != std::string::npos ||
                  said.find("does not say which session holds it") != std::string::npos)
          << said;
    } else {
      EXPECT_NE(said.find(holder_words), std::string::npos) << said;
    }
    EXPECT_EQ(status, 0) << err.Text();
  }

  bool left_pg_ = true;
};

// A row lock (an open transaction that updated the row the run writes) on
// both servers, and MariaDB's table lock, whose wait is a metadata lock
// that names no holder without the metadata_lock_info plugin.
TEST_F(LockWaitTest, ARunWaitingOnALockSaysSoWhileItWaits) {
  struct Case {
    const char* name;
    bool left_pg;
    bool table_lock;
    const char* holder_words;
  } cases[] = {
      {"PostgreSQL row lock", true, false, "held by session "},
      {"MariaDB row lock", false, false, "held by session "},
      {"MariaDB table lock", false, true, ""},
  };
  for (const auto& c : cases) {
    left_pg_ = c.left_pg;
    auto hold = [&](datasource::RestoreExecutor& ex,
                    const std::function<void()>& wait) -> Result<void> {
      if (c.table_lock) {
        KO_TRY(ex.ExecStatement(*Context::Background(), "LOCK TABLES " + table_ + " WRITE"));
      } else {
        KO_TRY(ex.ExecStatement(*Context::Background(),
                                "UPDATE " + table_ + " SET name = name WHERE id = 2"));
      }
      wait();
      if (c.table_lock) KO_TRY(ex.ExecStatement(*Context::Background(), "UNLOCK TABLES"));
      return {};
    };
    {
      SCOPED_TRACE(std::string(c.name) + ", sync --apply");
      Reset();
      std::filesystem::remove(dir_ + "/sync.jsonl");
      RunWhileHeld(SyncArgs(dir_ + "/sync.jsonl"), hold, !c.table_lock, c.holder_words);
      EXPECT_EQ(DumpIdName(Left(), table_),
                (std::vector<std::string>{"1|kelp", "2|otters", "3|shell"}));
    }
    {
      SCOPED_TRACE(std::string(c.name) + ", restore --apply");
      Reset();
      std::filesystem::remove(dir_ + "/undo.jsonl");
      ASSERT_EQ(RunArgs(SyncArgs(dir_ + "/undo.jsonl")).status, 0);
      RunWhileHeld({"restore", "--driver", left_pg_ ? "postgres" : "mysql", "--dsn",
                    left_pg_ ? pg_dsn_ : my_dsn_, "--input-file", dir_ + "/undo.jsonl", "--apply"},
                   hold, !c.table_lock, c.holder_words);
      EXPECT_EQ(DumpIdName(Left(), table_),
                (std::vector<std::string>{"1|kelp", "2|otter", "3|shell"}));
    }
  }
}

}  // namespace
}  // namespace kelpotter::cmd
