// The staged apply stores exactly the values it is handed, as the TDS test
// server receives them in its bulk loads and set-based statements: random
// plans over tables of generated edge values (datasource/testing/
// edge_values.h), the before-images read back through the client.
// KELPOTTER_EDGE_SEEDS runs any seeds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"
#include "datasource/testing/edge_values.h"

namespace kelpotter::datasource::sqlserver {
namespace {

namespace col = testing::col;
namespace edge = datasource::testing;
using base::testing::Bg;
using edge::EdgeSample;
using edge::EdgeValues;

// A column of the table, and the maker of its cells with the server's
// text form of each ("shortest text that reads back exactly" for floats,
// which are then compared by their bits).
struct EdgeColumn {
  testing::Column column;
  std::function<EdgeSample(EdgeValues&)> make;
};

std::vector<EdgeColumn> Columns() {
  auto nullable = [](auto f) {
    return [f](EdgeValues& g) {
      return g.OneIn(10) ? EdgeSample{Value(), std::nullopt} : f(g);
    };
  };
  auto text = [&](size_t max, bool long_ok) {
    return nullable([=](EdgeValues& g) {
      std::string t = g.Text(max, long_ok);
      return EdgeSample{Value::Text(t), t};
    });
  };
  auto as_text = [&](std::function<std::string(EdgeValues&)> f) {
    return nullable([f](EdgeValues& g) {
      std::string t = f(g);
      return EdgeSample{Value::Text(t), t};
    });
  };
  return {
      {col::NVarChar("v", 200), text(90, false)},
      {col::NVarChar("lt", 0), text(1 << 20, true)},
      {col::VarBinary("b", 0), nullable([](EdgeValues& g) {
         std::string b = g.Bytes(1 << 20, true);
         return EdgeSample{Value::FromBytes(b), b};
       })},
      {col::Decimal("amount", 30, 10), as_text([](EdgeValues& g) { return g.Decimal(20, 10); })},
      {col::Int("big", 8), nullable([](EdgeValues& g) {
         const int64_t i = g.Int64();
         return EdgeSample{Value::Int(i), std::to_string(i)};
       })},
      {col::Float("f"), nullable([](EdgeValues& g) {
         const double d = g.Double();
         return EdgeSample{Value::Float64(d), fmt::format("{}", d), true};
       })},
      {col::Float("r", 4), nullable([](EdgeValues& g) {
         const float f = g.Float();
         return EdgeSample{Value::Float32(f), fmt::format("{}", f), true};
       })},
      {col::DateTime2("at", 7), as_text([](EdgeValues& g) { return g.DateTime(7, false); })},
      {col::Date("d"), as_text([](EdgeValues& g) { return g.Date(); })},
  };
}

std::vector<testing::Row> TableRows(const edge::EdgeRows& rows) {
  std::vector<testing::Row> out;
  for (const auto& [id, cells] : rows) {
    testing::Row r{std::to_string(id)};
    for (const auto& s : cells) r.push_back(s.dump);
    out.push_back(std::move(r));
  }
  return out;
}

// Whether a stored cell is the generated one: the same text, or for a
// float the same bits once read.
bool Same(const testing::Cell& stored, const EdgeSample& want, const testing::Column& c) {
  if (!want.by_read || !stored || !want.dump) return stored == want.dump;
  if (c.length == 4 || want.value.kind() == Value::Kind::kFloat32) {
    return std::bit_cast<uint32_t>(std::strtof(stored->c_str(), nullptr)) ==
           std::bit_cast<uint32_t>(want.value.as_float32());
  }
  return std::bit_cast<uint64_t>(std::strtod(stored->c_str(), nullptr)) ==
         std::bit_cast<uint64_t>(want.value.as_float64());
}

void ExpectStoresTheValuesGiven(const std::vector<EdgeColumn>& columns) {
  testing::Column id = col::Int("id", 4);
  id.nullable = false;
  std::vector<testing::Column> table_columns{id};
  Strings names{"id"};
  std::vector<edge::EdgeColumn> generated;
  for (const auto& c : columns) {
    table_columns.push_back(c.column);
    names.push_back(c.column.name);
    generated.push_back({c.column.name, "", "", c.make});
  }
  const Strings update_columns(names.begin() + 1, names.end());
  for (uint64_t seed : edge::EdgeSeeds({1, 2, 3, 20261216})) {
    for (size_t batch : {size_t{0}, size_t{5}}) {
      SCOPED_TRACE(edge::EdgeSeedNote(seed) + (batch == 0 ? ", one batch" : ", batches of 5"));
      EdgeValues g(seed);
      const edge::EdgeTables tables = edge::GenerateEdgeTables(g, generated);
      testing::TdsTable left("[dbo].[edge]", table_columns, TableRows(tables.before));
      testing::TdsTable right("[dbo].[edge]", table_columns, TableRows(tables.after));
      testing::TdsServer left_server(left.Handler());
      testing::TdsServer right_server(right.Handler());
      auto l = New(left_server.Dsn());
      ASSERT_TRUE(l) << l.error().Message();
      auto r = New(right_server.Dsn());
      ASSERT_TRUE(r) << r.error().Message();
      auto left_rows = (*l)->FetchRows(Bg(), "dbo.edge", names, {"id"}, "", {}, 1000);
      ASSERT_TRUE(left_rows) << left_rows.error().Message();
      auto right_rows = (*r)->FetchRows(Bg(), "dbo.edge", names, {"id"}, "", {}, 1000);
      ASSERT_TRUE(right_rows) << right_rows.error().Message();
      const std::vector<Mutation> plan = edge::PlanEdgeSync(*left_rows, *right_rows, update_columns);
      const size_t step = batch == 0 ? std::max<size_t>(plan.size(), 1) : batch;
      for (size_t at = 0; at < plan.size(); at += step) {
        const size_t n = std::min(step, plan.size() - at);
        auto applied = (*l)->ApplyMutations(Bg(), "dbo.edge", {"id"}, names, update_columns, {},
                                            std::span(plan).subspan(at, n), nullptr);
        ASSERT_TRUE(applied) << applied.error().Message();
      }
      const std::vector<testing::Row> stored = left.Rows();
      ASSERT_EQ(stored.size(), tables.after.size());
      size_t i = 0;
      int shown = 0;
      for (const auto& [key, cells] : tables.after) {
        const testing::Row& row = stored[i++];
        EXPECT_EQ(row[0], std::to_string(key));
        for (size_t c = 0; c < cells.size() && shown < 5; ++c) {
          if (Same(row[c + 1], cells[c], columns[c].column)) continue;
          auto cut = [](const testing::Cell& s) {
            if (!s) return std::string("<null>");
            return s->size() > 80 ? s->substr(0, 80) + "..." : *s;
          };
          ADD_FAILURE() << "key " << key << " column " << names[c + 1] << ": " << cut(row[c + 1])
                        << " stored, " << cut(cells[c].dump) << " expected";
          ++shown;
        }
      }
      (void)(*l)->Close();
      (void)(*r)->Close();
    }
  }
}

// One table of every generated column, so that each kind of value also
// shares its rows with the empty texts and byte strings that go by
// statement instead of bulk copy.
TEST(SqlServerStagedApplyEdgeTest, EveryBatchStoresTheValuesGiven) {
  ExpectStoresTheValuesGiven(Columns());
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
