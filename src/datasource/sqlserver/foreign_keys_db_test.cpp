// The foreign keys that reference a SQL Server table, read through FreeTDS
// from the catalogue as sys.foreign_keys describes them, and the count of
// the child rows that given parent values reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/background.h"
#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"

namespace kelpotter::datasource::sqlserver {
namespace {

namespace col = testing::col;
using base::testing::Bg;
using testing::TdsServer;
using testing::TdsTable;

TEST(SqlServerForeignKeysTest, ReadsEveryKeyWithItsActionsAndCountsTheRowsItReaches) {
  TdsTable child("[sales].[lines]", {col::Int("id", 4), col::Int("order_id", 4), col::Int("v", 4)},
                 {{"1", "7", "1"}, {"2", "7", "2"}, {"3", "8", "1"}, {"4", "9", "1"},
                  {"5", std::nullopt, "1"}});
  TdsTable parent("[dbo].[orders]", {col::Int("id", 4), col::Int("rev", 4)},
                  {{"7", "1"}, {"8", "1"}, {"9", "1"}});
  parent.SetReferencingKeys({
      {"fk_lines_order", "sales", "lines", {"order_id"}, {"id"}, "CASCADE", "NO_ACTION"},
      {"fk_lines_pair", "sales", "lines", {"order_id", "v"}, {"id", "rev"}, "SET_NULL",
       "SET_DEFAULT"},
  });
  TdsServer server(parent.Handler(child.Handler()));
  auto c = New(server.Dsn());
  ASSERT_TRUE(c) << c.error().Message();

  const std::vector<ReferencingKey> want = {
      {"fk_lines_order", "sales.lines", {"order_id"}, {"id"}, "CASCADE", "NO ACTION"},
      {"fk_lines_pair", "sales.lines", {"order_id", "v"}, {"id", "rev"}, "SET NULL",
       "SET DEFAULT"},
  };
  for (const char* name : {"orders", "dbo.orders"}) {
    SCOPED_TRACE(name);
    auto keys = (*c)->ReferencingKeys(Bg(), name);
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_EQ(*keys, want);
  }
  auto other = (*c)->ReferencingKeys(Bg(), "dbo.lines");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(other->empty());

  struct Case {
    const char* name;
    size_t key;
    std::vector<std::vector<Value>> parents;
    int64_t rows;
  };
  const Case cases[] = {
      {"two parents, one column", 0, {{Value::Int(7)}, {Value::Int(9)}}, 3},
      {"a parent no row references", 0, {{Value::Int(10)}}, 0},
      {"a NULL parent matches nothing", 0, {{Value::Null()}}, 0},
      {"two columns", 1, {{Value::Int(7), Value::Int(1)}, {Value::Int(8), Value::Int(1)}}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto n = (*c)->CountReferencingRows(Bg(), want[k.key], k.parents);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, k.rows);
  }
  (void)(*c)->Close();
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
