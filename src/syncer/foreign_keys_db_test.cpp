// A sync writes the left table only. A foreign key of another table that
// references the left table and acts on its own rows (CASCADE, SET NULL)
// would carry the sync's deletes and key updates there: the plan counts
// those rows per key, and an apply run refuses before its first write
// while any exists, every table left as it was. Keys whose action fails
// the statement fail the batch atomically.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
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
using ::testing::UnorderedElementsAreArray;

class ForeignKeysDbTest : public ::testing::TestWithParam<LiveServer> {
 protected:
  void SetUp() override {
    db_ = datasource::testing::OpenLive(GetParam());
    ASSERT_TRUE(db_);
    pg_ = GetParam().name == "postgres";
    schema_ = pg_ ? "public" : "kelpotter";
    for (const char* t : {"c_del", "c_null", "c_code", "c_keep", "p", "r"}) {
      names_[t] = std::string("fk_") + t + "_" + std::to_string(getpid());
    }
    DropAll();
  }
  void TearDown() override {
    if (db_) DropAll();
  }
  void DropAll() {
    for (const char* t : {"c_del", "c_null", "c_code", "c_keep", "p", "r"}) {
      (void)db_->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + names_[t]);
    }
  }
  void Exec(const std::string& sql) {
    auto r = db_->ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string N(const char* t) { return names_[t]; }
  std::string Qualified(const char* t) { return schema_ + "." + names_[t]; }
  std::string TableEngine() const { return pg_ ? "" : " ENGINE=InnoDB"; }

  // The parent p (id, v, code) and the children that reference it: c_del
  // deletes with it, c_null loses its reference, c_code follows a changed
  // code, and c_keep forbids the delete of what it references.
  void Build(bool with_restrict) {
    Exec("CREATE TABLE " + N("p") + " (id INT PRIMARY KEY, v VARCHAR(10), code INT UNIQUE)" +
         TableEngine());
    Exec("CREATE TABLE " + N("r") + " (id INT PRIMARY KEY, v VARCHAR(10), code INT)" +
         TableEngine());
    Exec("INSERT INTO " + N("p") + " VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)");
    Exec("INSERT INTO " + N("r") + " VALUES (1, 'a', 10), (2, 'b', 21), (4, 'd', 40)");
    auto child = [&](const char* t, const std::string& parent_column, const std::string& action) {
      Exec("CREATE TABLE " + N(t) + " (id INT PRIMARY KEY, ref INT, CONSTRAINT " + N(t) +
           "_fk FOREIGN KEY (ref) REFERENCES " + N("p") + " (" + parent_column + ") " + action +
           ")" + TableEngine());
    };
    child("c_del", "id", "ON DELETE CASCADE");
    child("c_null", "id", "ON DELETE SET NULL");
    child("c_code", "code", "ON UPDATE CASCADE");
    Exec("INSERT INTO " + N("c_del") + " VALUES (1, 3), (2, 3), (3, 1)");
    Exec("INSERT INTO " + N("c_null") + " VALUES (1, 3), (2, 2)");
    Exec("INSERT INTO " + N("c_code") + " VALUES (1, 20), (2, 10)");
    if (with_restrict) {
      child("c_keep", "id", "ON DELETE RESTRICT");
      Exec("INSERT INTO " + N("c_keep") + " VALUES (1, 3)");
    }
  }

  Options SyncOptions(bool apply) {
    Options o;
    o.LeftTable = N("p");
    o.RightTable = N("r");
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.BatchSize = 2;
    o.WriteBatchSize = 1;
    o.SampleLimit = 10;
    o.Apply = apply;
    o.DeleteMissing = true;
    return o;
  }

  // Every table's rows as "a|b|c" texts.
  std::vector<std::string> Rows(const std::string& table, const std::vector<std::string>& cols) {
    auto rows = db_->FetchRows(Bg(), table, cols, {"id"}, "", {}, 1000);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row.DisplayAt(i);
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::vector<std::string>> Snapshot() {
    return {Rows(N("p"), {"id", "v", "code"}), Rows(N("c_del"), {"id", "ref"}),
            Rows(N("c_null"), {"id", "ref"}), Rows(N("c_code"), {"id", "ref"})};
  }

  std::unique_ptr<Client> db_;
  bool pg_ = false;
  std::string schema_;
  std::map<std::string, std::string> names_;
};

TEST_P(ForeignKeysDbTest, CatalogueNamesEveryReferencingKeyWithItsActions) {
  Build(true);
  auto keys = db_->ReferencingKeys(Bg(), N("p"));
  ASSERT_TRUE(keys) << keys.error().Message();
  // MariaDB reports a missing ON UPDATE as RESTRICT, PostgreSQL as NO ACTION.
  const std::string none = pg_ ? "NO ACTION" : "RESTRICT";
  std::vector<datasource::ReferencingKey> want = {
      {N("c_code") + "_fk", Qualified("c_code"), {"ref"}, {"code"}, none, "CASCADE"},
      {N("c_del") + "_fk", Qualified("c_del"), {"ref"}, {"id"}, "CASCADE", none},
      {N("c_keep") + "_fk", Qualified("c_keep"), {"ref"}, {"id"}, "RESTRICT", none},
      {N("c_null") + "_fk", Qualified("c_null"), {"ref"}, {"id"}, "SET NULL", none},
  };
  EXPECT_THAT(*keys, UnorderedElementsAreArray(want));
  auto none_found = db_->ReferencingKeys(Bg(), N("r"));
  ASSERT_TRUE(none_found) << none_found.error().Message();
  EXPECT_TRUE(none_found->empty());
}

TEST_P(ForeignKeysDbTest, PlanCountsReachedRowsAndApplyRefusesBeforeItsFirstWrite) {
  Build(false);
  const auto before = Snapshot();

  // A dry run (which cannot ask for deletes) counts what its planned
  // deletes would reach.
  Options plan = SyncOptions(false);
  plan.DeleteMissing = false;
  auto dry = Engine().Sync(Bg(), *db_, *db_, plan);
  ASSERT_TRUE(dry) << dry.error().Message();
  // Key 3 goes (two rows of c_del, one of c_null reference it); key 2's
  // code changes from 20 (one row of c_code follows it).
  std::vector<CascadedRows> want = {
      {N("c_code") + "_fk", Qualified("c_code"), "update", "CASCADE", 1},
      {N("c_del") + "_fk", Qualified("c_del"), "delete", "CASCADE", 2},
      {N("c_null") + "_fk", Qualified("c_null"), "delete", "SET NULL", 1},
  };
  EXPECT_THAT(dry->Cascades, UnorderedElementsAreArray(want));
  EXPECT_EQ(Snapshot(), before);

  std::vector<std::string> backed_up;
  Options apply = SyncOptions(true);
  apply.BackupWriter = [&](BackupRecord r) -> kelpotter::Result<void> {
    backed_up.push_back(r.Key);
    return {};
  };
  auto refused = Engine().Sync(Bg(), *db_, *db_, apply);
  ASSERT_FALSE(refused);
  const std::string message = refused.error().Message();
  EXPECT_THAT(message, HasSubstr("2 row(s) of " + Qualified("c_del") +
                                 " would be deleted through foreign key " + N("c_del") + "_fk"));
  EXPECT_THAT(message, HasSubstr("1 row(s) of " + Qualified("c_null") + " would be set to NULL"));
  EXPECT_THAT(message, HasSubstr("1 row(s) of " + Qualified("c_code") +
                                 " would be updated through foreign key " + N("c_code") + "_fk"));
  EXPECT_THAT(message, HasSubstr("nothing was written"));
  EXPECT_TRUE(backed_up.empty());
  EXPECT_EQ(Snapshot(), before);
}

// An insert's replace-on-conflict delete reaches the children of the left
// row it replaces, deletes of left-only keys or not.
TEST_P(ForeignKeysDbTest, ReplaceOnConflictDeletesCountAndRefuse) {
  Build(false);
  Exec("UPDATE " + N("r") + " SET code = 30 WHERE id = 4");  // left row 3's code
  const auto before = Snapshot();
  Options o = SyncOptions(false);
  o.DeleteMissing = false;
  o.ReplaceOnConflict = {"code"};
  auto dry = Engine().Sync(Bg(), *db_, *db_, o);
  ASSERT_TRUE(dry) << dry.error().Message();
  const CascadedRows want{N("c_del") + "_fk", Qualified("c_del"), "delete", "CASCADE", 2};
  EXPECT_THAT(dry->Cascades, ::testing::Contains(want));

  o.Apply = true;
  auto refused = Engine().Sync(Bg(), *db_, *db_, o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("2 row(s) of " + Qualified("c_del") + " would be deleted"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(ForeignKeysDbTest, ApplyGoesOnWhenNoChildRowIsReached) {
  Build(false);
  Exec("DELETE FROM " + N("c_del"));
  Exec("DELETE FROM " + N("c_null"));
  Exec("DELETE FROM " + N("c_code"));
  Exec("INSERT INTO " + N("c_del") + " VALUES (1, 1)");
  Exec("INSERT INTO " + N("c_code") + " VALUES (1, 10)");

  auto applied = Engine().Sync(Bg(), *db_, *db_, SyncOptions(true));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Summary.AppliedDeletes, 1);
  for (const CascadedRows& c : applied->Cascades) EXPECT_EQ(c.Rows, 0) << c.Constraint;
  EXPECT_EQ(Rows(N("p"), {"id", "v", "code"}),
            (std::vector<std::string>{"1|a|10", "2|b|21", "4|d|40"}));
  EXPECT_EQ(Rows(N("c_del"), {"id", "ref"}), std::vector<std::string>{"1|1"});
  EXPECT_EQ(Rows(N("c_code"), {"id", "ref"}), std::vector<std::string>{"1|10"});
}

// A key that forbids the delete fails the batch that holds it, and that
// batch writes nothing, as the database itself sees to.
TEST_P(ForeignKeysDbTest, RestrictingKeyFailsItsBatchAtomically) {
  Build(true);
  Exec("DELETE FROM " + N("c_del"));
  Exec("DELETE FROM " + N("c_null"));
  Exec("DELETE FROM " + N("c_code"));
  Options o = SyncOptions(true);
  o.WriteBatchSize = 100;
  const auto before = Snapshot();
  auto failed = Engine().Sync(Bg(), *db_, *db_, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Rows(N("c_keep"), {"id", "ref"}), std::vector<std::string>{"1|3"});
}

INSTANTIATE_TEST_SUITE_P(Live, ForeignKeysDbTest,
                         ::testing::ValuesIn(datasource::testing::kLiveServers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelpotter::syncer
