// PostgreSQL's bit strings, BIT(n) as well as VARBIT, sync within
// PostgreSQL as the bit strings they are (across the two databases they
// are among the type pairs of types_db_test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/testing/live_server.h"
#include "diff/diff.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer {
namespace {

using base::testing::Bg;
using datasource::Client;

// Runs an applied keyed sync between two bit-string tables on a live PostgreSQL server and checks
// that the left ends up equal to the right. Table creates and fills each side and records it in
// tables_, Sync writes the left from the right, and Compare then reads both again to judge the
// outcome. Everything goes through the one client that SetUp opens, and TearDown drops what was
// recorded.
class BitStringsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
    ASSERT_TRUE(pg_);
  }
  void TearDown() override {
    for (const auto& [c, t] : tables_) (void)c->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + t);
  }
  void Exec(Client& c, const std::string& sql) {
    auto r = c.ExecStatement(Bg(), sql);
    // A failed assertion returns from Exec alone, so the caller still runs its next statement.
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string Table(Client& c, const std::string& stem, const std::string& type,
                    const std::string& rows) {
    const std::string name = "bs_" + stem + "_" + std::to_string(getpid());
    // Recorded before the table exists, so TearDown also drops it when a later statement here
    // fails.
    tables_.emplace_back(&c, name);
    // The name depends on stem and process id, not on type, so the second type's pass meets the
    // first pass's table.
    Exec(c, "DROP TABLE IF EXISTS " + name);
    Exec(c, "CREATE TABLE " + name + " (id INT PRIMARY KEY, v " + type + ")");
    if (!rows.empty()) Exec(c, "INSERT INTO " + name + " VALUES " + rows);
    return name;
  }
  diff::Result Compare(Client& l, const std::string& lt, Client& r, const std::string& rt) {
    diff::CompareOptions o;
    o.LeftTable = lt;
    o.RightTable = rt;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.SampleLimit = 5;
    auto res = diff::Engine().Compare(Bg(), l, r, o);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : diff::Result{};
  }
  kelpotter::Result<syncer::Result> Sync(Client& l, const std::string& lt, Client& r,
                                         const std::string& rt) {
    Options o;
    o.LeftTable = lt;
    o.RightTable = rt;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.WriteBatchSize = 100;
    o.Apply = true;
    o.DeleteMissing = true;
    return Engine().Sync(Bg(), l, r, o);
  }

  std::unique_ptr<Client> pg_;
  std::vector<std::pair<Client*, std::string>> tables_;
};

// Within PostgreSQL a BIT(n) column syncs as the bit strings it holds.
TEST_F(BitStringsDbTest, PostgresBitStringsSyncWithinPostgres) {
  for (const char* type : {"bit(8)", "varbit(12)"}) {
    SCOPED_TRACE(type);
    // Key 1 differs and is updated, key 2 is only on the left and is deleted, key 3 is only on the
    // right and is inserted: keys 1 and 3 remain, hence two matched rows.
    const std::string l = Table(*pg_, "bl", type, "(1, B'10101010'), (2, B'00000001')");
    const std::string r = Table(*pg_, "br", type, "(1, B'01010101'), (3, B'11110000')");
    auto synced = Sync(*pg_, l, *pg_, r);
    ASSERT_TRUE(synced) << synced.error().Message();
    const diff::Result after = Compare(*pg_, l, *pg_, r);
    EXPECT_EQ(after.Summary.MatchedRows, 2);
    EXPECT_EQ(after.Summary.ChangedRows, 0);
  }
}

}  // namespace
}  // namespace kelpotter::syncer
