// PostgreSQL money compares and syncs by the number it holds against any
// numeric column, and bit strings (PostgreSQL BIT(n), MariaDB BIT(n)) by
// their bits: equal values are the same, and a sync converges both ways.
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

// Fixture holding one PostgreSQL and one MySQL-protocol connection, plus a list of the tables made
// through them. Each table is noted with the client that owns it, so TearDown drops it on the
// right server. The process id in the names keeps test processes that run at the same time out of
// each other's tables.
class MoneyBitsDbTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests dereference pg_ and my_
  // without checking them. TearDown still runs, with tables_ empty.
  void SetUp() override {
    pg_ = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
    my_ = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
    ASSERT_TRUE(pg_ && my_);
  }
  void TearDown() override {
    // The result is dropped so that a failed clean-up doesn't fail the test. A name can stand in
    // the list several times, since the case loop reuses its stems; IF EXISTS lets the repeated
    // drops pass.
    for (const auto& [c, t] : tables_) (void)c->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + t);
  }
  void Exec(Client& c, const std::string& sql) {
    auto r = c.ExecStatement(Bg(), sql);
    // ASSERT leaves only Exec, not its caller: the failure is recorded, but Table and the test
    // carry on.
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string Table(Client& c, const std::string& stem, const std::string& type,
                    const std::string& rows) {
    const std::string name = "mb_" + stem + "_" + std::to_string(getpid());
    // Noted before CREATE, so a table whose INSERT fails is dropped too.
    tables_.emplace_back(&c, name);
    // The case loop asks for the same names each time, so the previous case's table, with another
    // column type, has to go first.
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
    // On an error the caller gets an empty result, and its checks on the row figures fail as well.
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
    // With this set, a key found only on the left becomes a delete; without it, row 3 of the cases
    // below would stay and the tables would differ.
    o.DeleteMissing = true;
    return Engine().Sync(Bg(), l, r, o);
  }

  std::unique_ptr<Client> pg_, my_;
  std::vector<std::pair<Client*, std::string>> tables_;
};

TEST_F(MoneyBitsDbTest, EqualValuesMatchAndASyncConvergesBothWays) {
  // pg_left says which server is the left, the side a sync writes to. The "same" rows hold equal
  // values and are only compared; the others differ and are synced.
  struct Case {
    const char* name;
    bool pg_left;
    std::string pg_type, pg_same, pg_rows;
    std::string my_type, my_same, my_rows;
  };
  // In each case id 1 is equal, id 2 differs, id 3 is on the left only and id 4 on the right only.
  // That plans one update, one delete and one insert, whichever server is left.
  const Case cases[] = {
      {"money left, decimal right", true, "money", "(1, 1234.56), (2, -0.5)",
       "(1, 1234.56), (2, 7), (3, 99999.99)", "DECIMAL(12,2)", "(1, 1234.56), (2, -0.50)",
       "(1, 1234.56), (2, -1234567.89), (4, 0.01)"},
      {"decimal left, money right", false, "money", "(1, 1234.56), (2, -0.5)",
       "(1, 1234.56), (2, -1234567.89), (4, 0.01)", "DECIMAL(12,2)", "(1, 1234.56), (2, -0.50)",
       "(1, 1234.56), (2, 7), (3, 99999.99)"},
      {"bit(8) left, BIT(8) right", true, "bit(8)", "(1, B'10101010'), (2, B'00000001')",
       "(1, B'10101010'), (2, B'00000000'), (3, B'11111111')", "BIT(8)",
       "(1, b'10101010'), (2, b'00000001')", "(1, b'10101010'), (2, b'01010101'), (4, b'00000010')"},
      {"BIT(8) left, bit(8) right", false, "bit(8)", "(1, B'10101010'), (2, B'00000001')",
       "(1, B'10101010'), (2, B'01010101'), (4, B'00000010')", "BIT(8)",
       "(1, b'10101010'), (2, b'00000001')", "(1, b'10101010'), (2, b'00000000'), (3, b'11111111')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pg_same = Table(*pg_, "ps", c.pg_type, c.pg_same);
    const std::string my_same = Table(*my_, "ms", c.my_type, c.my_same);
    Client& l = c.pg_left ? *pg_ : *my_;
    Client& r = c.pg_left ? *my_ : *pg_;
    const diff::Result same = c.pg_left ? Compare(l, pg_same, r, my_same)
                                        : Compare(l, my_same, r, pg_same);
    EXPECT_TRUE(same.Schema.Match);
    EXPECT_EQ(same.Summary.MatchedRows, 2);
    EXPECT_EQ(same.Summary.ChangedRows, 0);

    const std::string pg_t = Table(*pg_, "p", c.pg_type, c.pg_rows);
    const std::string my_t = Table(*my_, "m", c.my_type, c.my_rows);
    const std::string lt = c.pg_left ? pg_t : my_t, rt = c.pg_left ? my_t : pg_t;
    auto synced = Sync(l, lt, r, rt);
    ASSERT_TRUE(synced) << synced.error().Message();
    EXPECT_EQ(synced->Summary.AppliedUpdates, 1);
    EXPECT_EQ(synced->Summary.AppliedInserts, 1);
    EXPECT_EQ(synced->Summary.AppliedDeletes, 1);
    const diff::Result after = Compare(l, lt, r, rt);
    // The left now holds ids 1, 2 and 4, as the right does.
    EXPECT_EQ(after.Summary.MatchedRows, 3);
    EXPECT_EQ(after.Summary.ChangedRows, 0);
    EXPECT_EQ(after.Summary.MissingInRight + after.Summary.ExtraInRight, 0);
  }
}

// Within PostgreSQL a BIT(n) column syncs as the bit strings it holds.
TEST_F(MoneyBitsDbTest, PostgresBitStringsSyncWithinPostgres) {
  // The rows below use eight-digit strings because bit(8) takes exactly eight bits, while
  // varbit(12) takes up to twelve.
  for (const char* type : {"bit(8)", "varbit(12)"}) {
    SCOPED_TRACE(type);
    const std::string l = Table(*pg_, "bl", type, "(1, B'10101010'), (2, B'00000001')");
    const std::string r = Table(*pg_, "br", type, "(1, B'01010101'), (3, B'11110000')");
    // Id 1 is updated, id 2 deleted and id 3 inserted, which leaves two rows to match.
    auto synced = Sync(*pg_, l, *pg_, r);
    ASSERT_TRUE(synced) << synced.error().Message();
    const diff::Result after = Compare(*pg_, l, *pg_, r);
    EXPECT_EQ(after.Summary.MatchedRows, 2);
    EXPECT_EQ(after.Summary.ChangedRows, 0);
  }
}

}  // namespace
}  // namespace kelpotter::syncer
