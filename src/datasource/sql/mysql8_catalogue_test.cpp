// The MySQL client against a model of MySQL 8's catalogue views and
// refusals (datasource/testing/mysql8_server.h), where they differ from
// MariaDB's, which the live tests reach: no IS_GENERATED, NULL key-part
// columns with an EXPRESSION, bare literal defaults and DEFAULT_GENERATED,
// sql_require_primary_key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/driver_client.h"
#include "datasource/testing/fake_driver.h"
#include "datasource/testing/mysql8_server.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;
using testing::FakeDriver;
using testing::Model8Column;
using testing::Model8Index;
using testing::Model8Table;
using testing::MySQL8Server;
using testing::Op;
using testing::Reply;

struct Server8 {
  explicit Server8(std::vector<Model8Table> tables) {
    server.tables = std::move(tables);
    server.Serve(*fake);
  }
  MySQL8Server server;
  std::shared_ptr<FakeDriver> fake = FakeDriver::Make("mysql");
  std::unique_ptr<SQLClient> client = testing::DriverClient("mysql", Pool::Open(fake, "dsn"));
};

Model8Column IntColumn(std::string name, bool nullable = false) {
  return {std::move(name), "int", nullable, std::nullopt, "", "", ""};
}
Model8Column TextColumn(std::string name, std::optional<std::string> default_value = {},
                        std::string extra = "") {
  return {std::move(name), "varchar(20)", true, std::move(default_value), std::move(extra), "",
          "utf8mb4_0900_ai_ci"};
}
Model8Index Primary(std::string column) { return {"PRIMARY", true, {{std::move(column), "", {}}}}; }

// A table with a primary key on id, a text column and a unique functional
// key part over it.
Model8Table Users() {
  Model8Table t{"app", "users", "InnoDB", {IntColumn("id"), TextColumn("email")}, {}};
  t.indexes = {Primary("id"), {"email_lower", true, {{"", "lower(`email`)", {}}}}};
  return t;
}

// doctor's index read and the write facts' unique-index read meet a
// functional key part; its column is NULL and its expression names it.
TEST(MySQL8CatalogueTest, FunctionalKeyPartsAreReadByTheirExpression) {
  Server8 s({Users()});
  auto indexes = s.client->Indexes(Bg(), "users");
  ASSERT_TRUE(indexes) << indexes.error().Message();
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_EQ((*indexes)[0].Name, "email_lower");
  EXPECT_EQ((*indexes)[0].Columns, (std::vector<std::string>{"lower(`email`)"}));
  EXPECT_TRUE((*indexes)[0].Unique);
  EXPECT_FALSE((*indexes)[0].Primary);
  EXPECT_EQ((*indexes)[1].Columns, (std::vector<std::string>{"id"}));
  EXPECT_TRUE((*indexes)[1].Primary);

  // The primary key still proves the key unique; the functional index, a
  // unique index that is not the key's, makes the order of writes visible.
  auto facts = s.client->TableWriteFacts(Bg(), "users", {"id"});
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_TRUE(facts->key_unique);
  EXPECT_FALSE(facts->order_free);
  // A key of the text column is not proved by an index over its lower-cased
  // text.
  auto email = s.client->KeyIsUnique(Bg(), "users", {"email"});
  ASSERT_TRUE(email) << email.error().Message();
  EXPECT_FALSE(*email);
}

// MySQL 8 shows a literal default bare and marks expression defaults
// DEFAULT_GENERATED: a constant default leaves a table's writes free of
// order, a per-statement one does not.
TEST(MySQL8CatalogueTest, DefaultsAreReadInMySQLsForm) {
  struct Case {
    const char* what;
    Model8Column column;
    bool order_free;
    bool changed_columns_only;
  };
  const std::vector<Case> cases = {
      {"text literal shown bare", TextColumn("note", "abc"), true, true},
      {"text literal that reads like a function", TextColumn("note", "uuid()"), true, true},
      {"number literal", {"n", "int", true, "5", "", "", ""}, true, true},
      {"no default", TextColumn("note"), true, true},
      {"CURRENT_TIMESTAMP",
       {"at", "timestamp", true, "CURRENT_TIMESTAMP", "DEFAULT_GENERATED", "", ""}, false, true},
      {"expression default",
       {"tag", "varchar(36)", true, "uuid()", "DEFAULT_GENERATED", "", ""}, false, true},
      {"ON UPDATE",
       {"at", "timestamp", true, "CURRENT_TIMESTAMP",
        "DEFAULT_GENERATED on update CURRENT_TIMESTAMP", "", ""},
       false, false},
      {"generated column",
       {"g", "int", true, std::nullopt, "VIRTUAL GENERATED", "(`id` + 1)", ""}, false, true},
  };
  for (const auto& c : cases) {
    Server8 s({{"app", "t", "InnoDB", {IntColumn("id"), c.column}, {Primary("id")}}});
    auto facts = s.client->TableWriteFacts(Bg(), "t", {"id"});
    ASSERT_TRUE(facts) << c.what << ": " << facts.error().Message();
    EXPECT_TRUE(facts->key_unique) << c.what;
    EXPECT_EQ(facts->order_free, c.order_free) << c.what;
    EXPECT_EQ(facts->changed_columns_only, c.changed_columns_only) << c.what;
  }
}

// Every catalogue condition names the schema and the table as constants,
// quoted as string literals, so that the server opens that one table; the
// current database is learnt once.
TEST(MySQL8CatalogueTest, CatalogueConditionsNameTheTableAsConstants) {
  Model8Table t = Users();
  t.schema = "we'ird\\db";
  Server8 s({t});
  s.server.database = "we'ird\\db";
  auto indexes = s.client->Indexes(Bg(), "users");
  ASSERT_TRUE(indexes) << indexes.error().Message();
  EXPECT_EQ(indexes->size(), 2u);
  ASSERT_TRUE(s.client->TriggerNames(Bg(), "users"));
  ASSERT_TRUE(s.client->ColumnCatalogue(Bg(), "users"));
  ASSERT_TRUE(s.client->GeneratedColumns(Bg(), "users"));
  auto facts = s.client->TableWriteFacts(Bg(), "users", {"id"});
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_TRUE(facts->key_unique);
  int server_reads = 0, catalogue_reads = 0;
  for (const auto& call : s.fake->CallsOf(Op::kQuery)) {
    if (call.sql == "SELECT VERSION(), DATABASE()") {
      ++server_reads;
      continue;
    }
    ASSERT_NE(call.sql.find("information_schema."), std::string::npos) << call.sql;
    ++catalogue_reads;
    EXPECT_TRUE(call.args.empty()) << call.sql;
    EXPECT_EQ(call.sql.find('?'), std::string::npos) << call.sql;
    EXPECT_EQ(call.sql.find("DATABASE()"), std::string::npos) << call.sql;
    EXPECT_NE(call.sql.find("'we''ird\\\\db'"), std::string::npos) << call.sql;
    EXPECT_NE(call.sql.find("'users'"), std::string::npos) << call.sql;
  }
  EXPECT_EQ(server_reads, 1);
  EXPECT_GE(catalogue_reads, 5);
}

// A key page out of byte order under a PAD SPACE _bin collation: the
// advice names the server's own binary collation without padding, not
// utf8mb4_bin, the one at fault.
TEST(MySQL8CatalogueTest, KeyOrderAdviceNamesTheServersNoPadBinaryCollation) {
  struct Case {
    const char* version;
    const char* advice;
  };
  for (const Case& c : {Case{"8.0.36", "utf8mb4_0900_bin on this MySQL server"},
                        Case{"8.4.2", "utf8mb4_0900_bin on this MySQL server"},
                        Case{"10.11.6-MariaDB-0+deb12u1", "utf8mb4_nopad_bin on this MariaDB server"}}) {
    Server8 s({});
    s.server.version = c.version;
    // utf8mb4_bin pads "a" with spaces: "a\t" sorts before it.
    s.fake->OnContains("ORDER BY `k` ASC",
                       Reply::Table({"k"}, {{Value::Text("a\t")}, {Value::Text("a")}}));
    auto page = s.client->FetchRows(Bg(), "t", {"k"}, {"k"}, "", {}, 10);
    ASSERT_FALSE(page) << c.version;
    EXPECT_NE(page.error().Message().find(c.advice), std::string::npos)
        << page.error().Message();
    EXPECT_EQ(page.error().Message().find("utf8mb4_bin"), std::string::npos)
        << page.error().Message();
  }
}

// Identical-duplicate removal on MySQL 8: the copy form (no row identity)
// reads the generated columns in a form MySQL's COLUMNS answers, and with
// sql_require_primary_key on, every temporary table of every form carries
// a primary key.
TEST(MySQL8CatalogueTest, DuplicateRemovalRunsWhereMySQLRequiresPrimaryKeys) {
  struct Case {
    const char* what;
    Model8Table table;
    Strings keys;
  };
  Model8Table keyless{"app", "t", "InnoDB", {IntColumn("k", true), TextColumn("v")}, {}};
  Model8Table keyed{"app", "t", "InnoDB", {IntColumn("id"), IntColumn("k", true), TextColumn("v")},
                    {Primary("id")}};
  const std::vector<Case> cases = {
      {"no row identity, no key", keyless, {}},
      {"no row identity, key groups staged", keyless, {"k"}},
      {"row identity, key groups staged", keyed, {"k"}},
  };
  for (const auto& c : cases) {
    Server8 s({c.table});
    s.server.require_primary_key = true;
    s.fake->On("SELECT `k`, `v` FROM `t` WHERE 1 = 0",
               [] {
                 Reply r;
                 r.columns = {{"k", "INT", true}, {"v", "VARCHAR", true}};
                 return r;
               }(),
               testing::Match::kExact);
    Reply all;
    for (const auto& col : c.table.columns) all.columns.push_back({col.name, "INT", true});
    s.fake->On("SELECT * FROM `t` WHERE 1 = 0", all);
    s.fake->OnContains("SUM(ko_rn > 1)",
                       Reply::Table({"s", "c", "n"}, {{Value::Int(0), Value::Int(0), Value::Int(0)}}));
    s.fake->OnContains("SELECT COUNT(*) FROM `ko_tmp_dedupe_",
                       Reply::Table({"n"}, {{Value::Int(0)}}));
    DuplicateRemoval removal;
    removal.key_columns = c.keys;
    auto r = s.client->DeleteIdenticalDuplicates(Bg(), "t", {"k", "v"}, "", removal);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(*r, 0) << c.what;
    EXPECT_EQ(s.fake->CallsOf(Op::kCommit).size(), 1u) << c.what;
  }
}

// Under enforce_gtid_consistency with statement-based logging MySQL refuses
// a temporary table inside a transaction; the removal says why, with
// nothing removed.
TEST(MySQL8CatalogueTest, DuplicateRemovalExplainsTheGTIDRefusal) {
  Server8 s({{"app", "t", "InnoDB", {IntColumn("k", true), TextColumn("v")}, {}}});
  s.fake->OnContains("CREATE TEMPORARY TABLE",
                     Reply::Failure("ERROR 3748 (HY000): Statement violates GTID consistency: "
                                    "CREATE TEMPORARY TABLE and DROP TEMPORARY TABLE can only be "
                                    "executed outside transactional context."));
  auto r = s.client->DeleteIdenticalDuplicates(Bg(), "t", {"k", "v"}, "", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("enforce_gtid_consistency with binlog_format=STATEMENT"),
            std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("ERROR 3748"), std::string::npos);
  EXPECT_EQ(s.fake->CallsOf(Op::kRollback).size(), 1u);
  EXPECT_TRUE(s.fake->CallsOf(Op::kCommit).empty());
}

// The model itself refuses what MySQL 8 refuses.
TEST(MySQL8ServerTest, RefusesWhatMySQL8Refuses) {
  MySQL8Server server;
  server.require_primary_key = true;
  auto generated = server.Answer(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'app' AND "
      "IS_GENERATED = 'ALWAYS'",
      {});
  ASSERT_TRUE(generated && generated->error);
  EXPECT_NE(generated->error->Message().find("ERROR 1054"), std::string::npos);
  auto temp = server.Answer("CREATE TEMPORARY TABLE `x` AS SELECT 1 AS a", {});
  ASSERT_TRUE(temp && temp->error);
  EXPECT_NE(temp->error->Message().find("ERROR 3750"), std::string::npos);
  auto keyed = server.Answer(
      "CREATE TEMPORARY TABLE `x` (r BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY) AS SELECT 1 AS a",
      {});
  EXPECT_FALSE(keyed);
}

}  // namespace
}  // namespace kelpotter::datasource
