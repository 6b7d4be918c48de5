// Every write batch reads back, inside its transaction, the rows it wrote
// and compares them as the plan compared the right rows: a row the left
// database stored otherwise (a trigger rewrote it) rolls the batch back
// and fails the run naming the table, key, column and both values, so a
// sync never reports as done what the next compare finds changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/testing/live_server.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer {
namespace {

using base::testing::Bg;
using datasource::Client;
using datasource::testing::LiveServer;
using ::testing::HasSubstr;

class VerifiedWritesDbTest : public ::testing::TestWithParam<LiveServer> {
 protected:
  void SetUp() override {
    db_ = datasource::testing::OpenLive(GetParam());
    ASSERT_TRUE(db_);
    pg_ = GetParam().name == "postgres";
    const std::string tag = std::to_string(getpid());
    left_ = "vw_l_" + tag;
    right_ = "vw_r_" + tag;
    fn_ = "vw_fn_" + tag;
    TearDown();
  }
  void TearDown() override {
    if (!db_) return;
    for (const auto& t : {left_, right_}) {
      (void)db_->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + t);
    }
    if (pg_) (void)db_->ExecStatement(Bg(), "DROP FUNCTION IF EXISTS " + fn_ + "()");
  }
  void Exec(const std::string& sql) {
    auto r = db_->ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Left rows (1,'a'), (2,'b') under a trigger that lower-cases every v
  // written; the right holds `right_rows`.
  void Build(const std::string& right_rows) {
    Exec("CREATE TABLE " + left_ + " (id INT PRIMARY KEY, v VARCHAR(10))");
    Exec("CREATE TABLE " + right_ + " (id INT PRIMARY KEY, v VARCHAR(10))");
    Exec("INSERT INTO " + left_ + " VALUES (1, 'a'), (2, 'b')");
    Exec("INSERT INTO " + right_ + " VALUES " + right_rows);
    if (pg_) {
      Exec("CREATE FUNCTION " + fn_ +
           "() RETURNS trigger AS $$ BEGIN NEW.v := lower(NEW.v); RETURN NEW; END $$ "
           "LANGUAGE plpgsql");
      Exec("CREATE TRIGGER " + fn_ + "_t BEFORE INSERT OR UPDATE ON " + left_ +
           " FOR EACH ROW EXECUTE FUNCTION " + fn_ + "()");
    } else {
      for (const char* event : {"INSERT", "UPDATE"}) {
        Exec(std::string("CREATE TRIGGER ") + fn_ + "_" + event + " BEFORE " + event + " ON " +
             left_ + " FOR EACH ROW SET NEW.v = LOWER(NEW.v)");
      }
    }
  }
  Options SyncOptions(int64_t batch) {
    Options o;
    o.LeftTable = left_;
    o.RightTable = right_;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.BatchSize = 100;
    o.WriteBatchSize = batch;
    o.Apply = true;
    o.DeleteMissing = true;
    return o;
  }
  std::vector<std::string> LeftRows() {
    auto rows = db_->FetchRows(Bg(), left_, {"id", "v"}, {"id"}, "", {}, 100);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.DisplayAt(0) + "|" + r.DisplayAt(1));
    }
    return out;
  }

  std::unique_ptr<Client> db_;
  bool pg_ = false;
  std::string left_, right_, fn_;
};

TEST_P(VerifiedWritesDbTest, ARewrittenValueRollsItsBatchBackAndFailsTheRun) {
  Build("(1, 'a'), (2, 'B'), (3, 'c')");
  for (int64_t batch : {1, 100}) {
    SCOPED_TRACE(batch);
    int64_t rolled_back = 0;
    Options o = SyncOptions(batch);
    o.BackupBatch = [&](BatchStage stage, int64_t) -> kelpotter::Result<void> {
      if (stage == BatchStage::kRolledBack) ++rolled_back;
      return {};
    };
    auto run = Engine().Sync(Bg(), *db_, *db_, o);
    ASSERT_FALSE(run);
    const std::string message = run.error().Message();
    EXPECT_THAT(message, HasSubstr("the left table \"" + left_ +
                                   "\" stored another value than the sync wrote, so the write "
                                   "batch was rolled back: key \"2\", column \"v\": wrote \"B\", "
                                   "stored \"b\""));
    EXPECT_THAT(message, HasSubstr("a trigger on the left table"));
    EXPECT_THAT(message, HasSubstr("no write batch committed"));
    EXPECT_EQ(rolled_back, 1);
    EXPECT_EQ(LeftRows(), (std::vector<std::string>{"1|a", "2|b"}));
  }
}

// A trigger that leaves the written values as they are passes the check.
TEST_P(VerifiedWritesDbTest, ValuesStoredAsWrittenCommit) {
  Build("(1, 'a'), (2, 'x'), (3, 'c')");
  auto run = Engine().Sync(Bg(), *db_, *db_, SyncOptions(100));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->Summary.AppliedInserts, 1);
  EXPECT_EQ(run->Summary.AppliedUpdates, 1);
  EXPECT_EQ(LeftRows(), (std::vector<std::string>{"1|a", "2|x", "3|c"}));
}

INSTANTIATE_TEST_SUITE_P(Live, VerifiedWritesDbTest,
                         ::testing::ValuesIn(datasource::testing::kLiveServers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelpotter::syncer
