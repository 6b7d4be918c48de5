// The plans MariaDB makes for the removal from a table without any index:
// every statement reads the table, and each of its staging tables, at most
// once, so that the removal stays linear in the table however many groups
// it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;

struct PlanRow {
  std::string table;
  std::string type;
};

// EXPLAIN of one statement on the transaction that holds its staging tables.
std::vector<PlanRow> Explain(Tx& tx, const std::string& statement) {
  std::vector<PlanRow> out;
  auto rows = tx.Query(Bg(), "EXPLAIN " + statement);
  if (!rows) {
    ADD_FAILURE() << statement << ": " << rows.error().Message();
    return out;
  }
  size_t table_at = 0, type_at = 0;
  const auto& columns = (*rows)->Columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == "table") table_at = i;
    if (columns[i].name == "type") type_at = i;
  }
  while (true) {
    auto more = (*rows)->Next();
    if (!more || !*more) break;
    auto cells = (*rows)->Current();
    out.push_back({FormatQueryValue(cells[table_at]), FormatQueryValue(cells[type_at])});
  }
  return out;
}

std::string Describe(const std::vector<PlanRow>& plan) {
  std::string out;
  for (const auto& r : plan) out += r.table + ":" + r.type + " ";
  return out;
}

// 300 rows whose ids 0 to 39 come twice: 32 pairs equal in the listed
// columns (their notes differ), 8 that differ in v; planned with and
// without the key.
TEST(MariaDBDedupePlanTest, WithoutAnyIndexEachStatementReadsEveryTableAtMostOnce) {
  auto client = testing::OpenLive(testing::kLiveMySQL);
  ASSERT_TRUE(client);
  auto* sql = dynamic_cast<SQLClient*>(client.get());
  ASSERT_NE(sql, nullptr);
  const std::string t = "kw_ddplan_" + std::to_string(getpid());
  ASSERT_TRUE(sql->pool().Exec(Bg(), "DROP TABLE IF EXISTS " + t));
  ASSERT_TRUE(sql->pool().Exec(Bg(), "CREATE TABLE " + t +
                                         " (id INT, v VARCHAR(20), note VARCHAR(10))"));
  ASSERT_TRUE(sql->pool().Exec(
      Bg(), "INSERT INTO " + t +
                " (id, v, note) SELECT seq % 260, CONCAT('v', seq % 260, IF(seq % 11 = 0, 'x', '')), "
                "IF(seq % 2 = 0, 'a', 'b') FROM seq_0_to_299"));
  ASSERT_TRUE(sql->pool().Exec(Bg(), "ANALYZE TABLE " + t));

  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "key id" : "no key");
    DuplicateRemoval removal;
    removal.row_columns = {"id", "v", "note"};
    if (keyed) removal.key_columns = {"id"};
    auto tx = sql->pool().Begin(Bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    auto form = PlanMySQLCopyForm(*sql, Bg(), **tx, t, {"id", "v"}, "", removal);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(form->stage_keys.empty(), !keyed);
    for (const auto* stage : {&form->stage_keys, &form->copy, &form->rank, &form->groups}) {
      if (stage->empty()) continue;
      auto made = (*tx)->Exec(Bg(), *stage);
      ASSERT_TRUE(made) << *stage << ": " << made.error().Message();
    }
    for (const auto* statement : {&form->remove, &form->restore, &form->hand_over}) {
      SCOPED_TRACE(*statement);
      const auto plan = Explain(**tx, *statement);
      ASSERT_FALSE(plan.empty());
      int full_reads = 0;
      for (const auto& step : plan) {
        if (step.type == "ALL" || step.type == "index") ++full_reads;
      }
      EXPECT_LE(full_reads, 1) << Describe(plan);
    }
    // The delete is the one statement that reads the table itself: once.
    const auto plan = Explain(**tx, form->remove);
    int target_reads = 0;
    for (const auto& step : plan) target_reads += step.table == t ? 1 : 0;
    EXPECT_EQ(target_reads, 1) << Describe(plan);
    ASSERT_TRUE((*tx)->Rollback(Bg()));
  }
  (void)sql->pool().Exec(Bg(), "DROP TABLE IF EXISTS " + t);
  (void)client->Close();
}

}  // namespace
}  // namespace kelpotter::datasource
