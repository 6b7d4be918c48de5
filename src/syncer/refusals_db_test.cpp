// What a sync cannot do exactly is refused before it writes: a value the
// left database would refuse or store as another one is named by the dry
// run and stops an apply before the batch that holds it, and a key order
// the merge cannot follow is refused before the first row is read. Float
// keys with NaN and both infinities pair and converge wherever the left can
// hold them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/testing/client_wrapper.h"
#include "datasource/testing/live_server.h"
#include "diff/diff.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer {
namespace {

using base::testing::Bg;
using datasource::Client;

// Counts the page reads that reach the database.
class CountingClient : public datasource::testing::ClientWrapper {
 public:
  using ClientWrapper::ClientWrapper;
  kelpotter::Result<std::vector<datasource::Row>> FetchRows(
      const Context& ctx, const std::string& table, const datasource::Strings& columns,
      const datasource::Strings& keys, const std::string& where,
      std::span<const datasource::Value> after_key, int limit) override {
    ++fetches;
    return ClientWrapper::FetchRows(ctx, table, columns, keys, where, after_key, limit);
  }
  int fetches = 0;
};

class RefusalsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
    my_ = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
    ASSERT_TRUE(pg_ && my_);
  }
  void TearDown() override {
    for (const auto& [client, name] : tables_) {
      (void)client->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + name);
    }
  }

  void Exec(Client& c, const std::string& sql) {
    auto r = c.ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql.substr(0, 200) << ": " << r.error().Message();
  }

  // A fresh table: "CREATE TABLE <name> " and the definition.
  std::string Table(Client& c, const std::string& tag, const std::string& definition) {
    std::string name = "rf_" + tag + "_" + std::to_string(getpid());
    tables_.emplace_back(&c, name);
    Exec(c, "DROP TABLE IF EXISTS " + name);
    Exec(c, "CREATE TABLE " + name + " " + definition);
    return name;
  }

  static Options SyncOptions(const std::string& l, const std::string& r, const std::string& key,
                             bool apply) {
    Options o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = key;
    o.KeyColumns = {key};
    o.BatchSize = 2;
    o.WriteBatchSize = 1;
    o.SampleLimit = 10;
    o.Apply = apply;
    o.DeleteMissing = true;
    return o;
  }

  diff::Result Compare(Client& l_client, Client& r_client, const std::string& l,
                       const std::string& r, const std::string& key) {
    diff::CompareOptions o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = key;
    o.KeyColumns = {key};
    o.BatchSize = 2;
    o.SampleLimit = 10;
    auto res = diff::Engine().Compare(Bg(), l_client, r_client, o);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : diff::Result{};
  }

  // The rows of a table as "key|v" in key order, shown by the database.
  std::vector<std::string> Rows(Client& c, const std::string& table, const std::string& v,
                                const std::string& key = "id") {
    auto rows = c.FetchRows(Bg(), table, {key, v}, {key}, "", {}, 1000);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.DisplayAt(0) + "|" + row.DisplayAt(1));
    return out;
  }

  // The dry run names `inexact` values, the first for key 2 with a reason
  // holding `why`; the apply (one mutation a batch, so row 1 goes alone
  // first) stops at key 2 with nothing of its batch written, and the left
  // then holds `left_after`.
  void NamedAndRefused(Client& l_client, Client& r_client, const std::string& l,
                       const std::string& r, int64_t inexact, const std::string& why,
                       const std::vector<std::string>& left_after) {
    auto dry = Engine().Sync(Bg(), l_client, r_client, SyncOptions(l, r, "id", false));
    ASSERT_TRUE(dry) << dry.error().Message();
    EXPECT_EQ(dry->Summary.Inexact, inexact);
    ASSERT_FALSE(dry->Inexact.empty());
    EXPECT_EQ(dry->Inexact[0].Key, "2");
    EXPECT_NE(dry->Inexact[0].Why.find(why), std::string::npos) << dry->Inexact[0].Why;

    auto refused = Engine().Sync(Bg(), l_client, r_client, SyncOptions(l, r, "id", true));
    ASSERT_FALSE(refused);
    const std::string& m = refused.error().Message();
    EXPECT_NE(m.find("for key \"2\" exactly"), std::string::npos) << m.substr(0, 400);
    EXPECT_NE(m.find(why), std::string::npos) << m.substr(0, 400);
    EXPECT_NE(m.find("1 write batch committed before this failure"), std::string::npos)
        << m.substr(0, 400);
    EXPECT_EQ(Rows(l_client, l, "v"), left_after);
  }

  std::unique_ptr<Client> pg_, my_;
  std::vector<std::pair<Client*, std::string>> tables_;
};

// A MariaDB ENUM stores a label in another case as its own label without a
// word, so that every sync would report the update applied and the compare
// find it again: a value that is not a label exactly as declared is named
// and refused, from a MariaDB VARCHAR and from a PostgreSQL text alike.
TEST_F(RefusalsDbTest, EnumTakesOnlyItsLabelsAsDeclared) {
  for (bool from_pg : {false, true}) {
    SCOPED_TRACE(from_pg ? "from PostgreSQL" : "from MariaDB");
    const std::string l = Table(*my_, "enum_l",
                                "(id INT PRIMARY KEY, v ENUM('a','b') COLLATE utf8mb4_general_ci "
                                "NULL) DEFAULT CHARSET=utf8mb4");
    Client& right = from_pg ? *pg_ : *my_;
    const std::string r =
        Table(right, "enum_r", from_pg ? "(id INT PRIMARY KEY, v TEXT)"
                                       : "(id INT PRIMARY KEY, v VARCHAR(10)) CHARSET=utf8mb4");
    Exec(right, "INSERT INTO " + r + " VALUES (1, 'b'), (2, 'A'), (3, 'B')");
    Exec(*my_, "INSERT INTO " + l + " VALUES (2, 'a')");
    NamedAndRefused(*my_, right, l, r, 2, "only the labels 'a', 'b', exactly as declared",
                    {"1|b", "2|a"});
    // The labels themselves converge.
    Exec(right, "UPDATE " + r + " SET v = 'a' WHERE id IN (2, 3)");
    auto applied = Engine().Sync(Bg(), *my_, right, SyncOptions(l, r, "id", true));
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_EQ(applied->Summary.Inexact, 0);
    EXPECT_FALSE(Compare(*my_, right, l, r, "id").HasDifferences());
    tables_.clear();
    (void)my_->ExecStatement(Bg(), "DROP TABLE " + l);
    (void)right.ExecStatement(Bg(), "DROP TABLE " + r);
  }
}

// MariaDB zero dates, which only a permissive server keeps, name no day
// PostgreSQL has.
TEST_F(RefusalsDbTest, ZeroDatesIntoPostgresAreRefused) {
  const datasource::testing::LiveServer permissive{"mysql", "KELPOTTER_TEST_MYSQL_PERMISSIVE_DSN",
                                                  datasource::mysql::New};
  auto loose = datasource::testing::OpenLive(permissive);
  ASSERT_TRUE(loose) << "KELPOTTER_TEST_MYSQL_PERMISSIVE_DSN (scripts/dbservers starts it)";
  const std::string l = Table(*pg_, "zero_l", "(id INT PRIMARY KEY, v DATE)");
  const std::string r = Table(*loose, "zero_r", "(id INT PRIMARY KEY, v DATE NULL)");
  Exec(*loose, "INSERT INTO " + r + " VALUES (1, '2024-01-10'), (2, '0000-00-00'), (3, '2024-00-10')");
  Exec(*pg_, "INSERT INTO " + l + " VALUES (2, '2024-01-10')");
  NamedAndRefused(*pg_, *loose, l, r, 2, "no zero date",
                  {"1|2024-01-10T00:00:00Z", "2|2024-01-10T00:00:00Z"});
  (void)loose->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + r);
  tables_.pop_back();
}

// One statement carries an update's new and old value: two texts of 9 MiB
// pass MariaDB's default 16 MiB packet alone, not together, while an
// insert of 12 MiB fits.
TEST_F(RefusalsDbTest, StatementBeyondMaxAllowedPacketIsRefused) {
  auto limit = my_->StatementByteLimit(Bg());
  ASSERT_TRUE(limit) << limit.error().Message();
  ASSERT_GT(*limit, 0);
  const std::string l =
      Table(*my_, "packet_l", "(id INT PRIMARY KEY, v LONGTEXT NULL) DEFAULT CHARSET=utf8mb4");
  const std::string r = Table(*pg_, "packet_r", "(id INT PRIMARY KEY, v TEXT)");
  const int64_t big = *limit * 3 / 4, half = *limit * 9 / 16;
  Exec(*pg_, "INSERT INTO " + r + " VALUES (1, repeat('x', " + std::to_string(big) +
                 ")), (2, repeat('b', " + std::to_string(half) + ")), (3, 'small')");
  Exec(*my_, "INSERT INTO " + l + " VALUES (2, REPEAT('a', " + std::to_string(half) + "))");
  auto dry = Engine().Sync(Bg(), *my_, *pg_, SyncOptions(l, r, "id", false));
  ASSERT_TRUE(dry) << dry.error().Message();
  ASSERT_EQ(dry->Summary.Inexact, 1);
  EXPECT_EQ(dry->Inexact[0].Key, "2");
  EXPECT_EQ(dry->Inexact[0].Column, "v");
  EXPECT_EQ(dry->Inexact[0].Value, "(" + std::to_string(half) + " bytes)");
  const std::string named = "max_allowed_packet of " + std::to_string(*limit) + " bytes";
  EXPECT_NE(dry->Inexact[0].Why.find(named), std::string::npos) << dry->Inexact[0].Why;

  auto refused = Engine().Sync(Bg(), *my_, *pg_, SyncOptions(l, r, "id", true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(named), std::string::npos);
  auto lengths = my_->FetchRows(Bg(), l, {"id", "v"}, {"id"}, "", {}, 10);
  ASSERT_TRUE(lengths) << lengths.error().Message();
  ASSERT_EQ(lengths->size(), 2u);
  EXPECT_EQ(lengths->at(0).DisplayAt(1).size(), static_cast<size_t>(big));
  EXPECT_EQ(lengths->at(1).DisplayAt(1), std::string(static_cast<size_t>(half), 'a'));
}

// A latin1_bin key orders by latin1's bytes: the euro sign (0x80) before
// S with caron (0x8A), the other way round in UTF-8. Refused from the
// catalogue, before a page is read; utf8mb4_bin and ascii_bin keys pass.
TEST_F(RefusalsDbTest, SingleByteBinCollationKeysAreRefusedBeforeAnyRead) {
  const std::string r = Table(*pg_, "coll_r", "(k VARCHAR(10) COLLATE \"C\" PRIMARY KEY, v INT)");
  Exec(*pg_, "INSERT INTO " + r + " VALUES ('\xe2\x82\xac', 1), ('\xc5\xa0', 2)");
  struct Case {
    const char* charset;
    const char* collation;
    bool refused;
  };
  for (const Case& c : {Case{"latin1", "latin1_bin", true}, Case{"cp1250", "cp1250_bin", true},
                        Case{"utf8mb4", "utf8mb4_bin", false}}) {
    SCOPED_TRACE(c.collation);
    const std::string l = Table(*my_, std::string("coll_") + c.charset,
                                std::string("(k VARCHAR(10) CHARACTER SET ") + c.charset +
                                    " COLLATE " + c.collation + " PRIMARY KEY, v INT)");
    Exec(*my_, "INSERT INTO " + l + " VALUES ('\xe2\x82\xac', 1), ('\xc5\xa0', 2)");
    CountingClient left(*my_);
    for (bool apply : {false, true}) {
      auto res = Engine().Sync(Bg(), left, *pg_, SyncOptions(l, r, "k", apply));
      if (!c.refused) {
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->Summary.Unchanged, 2);
        continue;
      }
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find(std::string("uses the collation ") + c.collation),
                std::string::npos)
          << res.error().Message();
    }
    diff::CompareOptions o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "k";
    o.KeyColumns = {"k"};
    auto compared = diff::Engine().Compare(Bg(), left, *pg_, o);
    EXPECT_EQ(!compared, c.refused);
    if (c.refused) {
      EXPECT_EQ(left.fetches, 0);
    }
  }
}

// Float keys order by value as PostgreSQL delivers them: -Infinity first,
// NaN after Infinity. PostgreSQL pairs pages of them with itself and with
// MariaDB, which holds no infinity: a sync onto PostgreSQL converges, and
// one onto MariaDB names the three rows it cannot hold and writes none.
TEST_F(RefusalsDbTest, FloatKeysWithInfinitiesAndNaN) {
  const std::string pg_keys = "('-Infinity', 1), (-1.5, 2), (0, 3), (2, 4), (10, 5), "
                              "('Infinity', 6), ('NaN', 7)";
  const std::string pg = Table(*pg_, "fk_pg", "(k DOUBLE PRECISION PRIMARY KEY, v INT)");
  Exec(*pg_, "INSERT INTO " + pg + " VALUES " + pg_keys);
  const std::string pg2 = Table(*pg_, "fk_pg2", "(k DOUBLE PRECISION PRIMARY KEY, v INT)");
  Exec(*pg_, "INSERT INTO " + pg2 + " VALUES ('Infinity', 60), (2, 4), ('NaN', 70)");
  const std::string my = Table(*my_, "fk_my", "(k DOUBLE PRIMARY KEY, v INT)");
  Exec(*my_, "INSERT INTO " + my + " VALUES (-1.5, 2), (0, 30), (2, 4), (3, 8)");

  // PostgreSQL with itself, pages of two keys.
  diff::Result same = Compare(*pg_, *pg_, pg2, pg, "k");
  EXPECT_EQ(same.Summary.MatchedRows, 1);
  EXPECT_EQ(same.Summary.ChangedRows, 2);
  EXPECT_EQ(same.Summary.ExtraInRight, 4);
  auto synced = Engine().Sync(Bg(), *pg_, *pg_, SyncOptions(pg2, pg, "k", true));
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(synced->Summary.AppliedUpdates, 2);
  EXPECT_EQ(synced->Summary.AppliedInserts, 4);
  EXPECT_FALSE(Compare(*pg_, *pg_, pg2, pg, "k").HasDifferences());

  // MariaDB onto PostgreSQL: the infinities and NaN are deleted.
  diff::Result across = Compare(*pg_, *my_, pg2, my, "k");
  EXPECT_EQ(across.Summary.MatchedRows, 2);
  EXPECT_EQ(across.Summary.ChangedRows, 1);
  EXPECT_EQ(across.Summary.MissingInRight, 4);
  auto onto_pg = Engine().Sync(Bg(), *pg_, *my_, SyncOptions(pg2, my, "k", true));
  ASSERT_TRUE(onto_pg) << onto_pg.error().Message();
  EXPECT_EQ(onto_pg->Summary.AppliedDeletes, 4);
  EXPECT_EQ(onto_pg->Summary.AppliedInserts, 1);
  EXPECT_EQ(onto_pg->Summary.AppliedUpdates, 1);
  EXPECT_FALSE(Compare(*pg_, *my_, pg2, my, "k").HasDifferences());

  // PostgreSQL onto MariaDB: the three keys it cannot hold are named.
  diff::Result back = Compare(*my_, *pg_, my, pg, "k");
  EXPECT_EQ(back.Summary.MatchedRows, 2);
  EXPECT_EQ(back.Summary.ExtraInRight, 4);
  auto dry = Engine().Sync(Bg(), *my_, *pg_, SyncOptions(my, pg, "k", false));
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->Summary.Inexact, 3);
  std::vector<std::string> keys;
  for (const auto& v : dry->Inexact) keys.push_back(v.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"-Inf", "+Inf", "NaN"}));
  auto refused = Engine().Sync(Bg(), *my_, *pg_, SyncOptions(my, pg, "k", true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("no NaN or infinity"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(Rows(*my_, my, "v", "k"), (std::vector<std::string>{"-1.5|2", "0|30", "2|4", "3|8"}));
}

}  // namespace
}  // namespace kelpotter::syncer
