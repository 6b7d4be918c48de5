// The compare of composite keys whose parts are generated edge values
// (datasource/testing/edge_values.h): integers at the limits of 64 bits,
// texts of quoting characters, NBSP, emoji and combining marks, dates at
// the ends of the calendar, UUIDs on either side of MariaDB's line between
// the values it stores reversed and those it stores as they are, each
// part repeating so that pages end inside runs of a shared leading part. Read in small pages, on every pairing of
// the servers, the compare finds exactly the rows that were made to differ.
// KELPOTTER_EDGE_SEEDS runs any seeds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "config/identifiers.h"
#include "datasource/testing/edge_values.h"
#include "diff/db_test_support.h"
#include "diff/diff.h"

namespace kelpotter::diff {
namespace {

using datasource::Value;
using datasource::testing::EdgeSeedNote;
using datasource::testing::EdgeSeeds;
using datasource::testing::EdgeValues;
using namespace testing;

struct Pair {
  Db left, right;
};

std::string PairName(const Pair& p) { return std::string(DbName(p.left)) + "_" + DbName(p.right); }

// A key text both servers order byte by byte: no control characters (a
// PAD SPACE collation sorts them before the space it pads with) and no
// trailing spaces (which it ignores).
std::string KeyText(EdgeValues& g) {
  std::string out;
  for (unsigned char c : g.Text(12, false, true)) {
    if (c >= 0x20) out += static_cast<char>(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Generated {
  // a, b, c, u and the row's value, by the key's parts.
  std::map<std::vector<std::string>,
           std::tuple<int64_t, std::string, std::string, std::string, std::string>>
      left, right;
  int64_t matched = 0, changed = 0, missing = 0, extra = 0;  // matched: equal rows
};

// Rows keyed on `key` (some of a, b, c): each part drawn from a few
// values, so that many rows share their leading parts.
Generated Generate(EdgeValues& g, const std::vector<std::string>& key) {
  std::vector<int64_t> as;
  std::vector<std::string> bs, cs, us;
  for (int i = 0; i < 4; ++i) as.push_back(g.Int64());
  for (int i = 0; i < 5; ++i) bs.push_back(KeyText(g));
  for (int i = 0; i < 6; ++i) cs.push_back(g.Date());
  // A UUID alone keys a row, so more of them.
  for (int i = 0; i < 40; ++i) us.push_back(g.Uuid());
  Generated out;
  for (int n = 0; n < 90; ++n) {
    const int64_t a = as[g.Below(as.size())];
    std::string b = bs[g.Below(bs.size())], c = cs[g.Below(cs.size())], u = us[g.Below(us.size())];
    std::vector<std::string> k;
    for (const auto& part : key) {
      k.push_back(part == "a" ? std::to_string(a) : part == "b" ? b : part == "c" ? c : u);
    }
    if (out.left.contains(k) || out.right.contains(k)) continue;
    const auto row = std::tuple{a, b, c, u, g.Text(30)};
    switch (g.Below(6)) {
      case 0: out.left[k] = row; ++out.missing; break;
      case 1: out.right[k] = row; ++out.extra; break;
      case 2: {
        out.left[k] = row;
        auto other = row;
        std::get<4>(other) += "~";
        out.right[k] = other;
        ++out.changed;
        break;
      }
      default: out.left[k] = out.right[k] = row; ++out.matched;
    }
  }
  return out;
}

class CompositeKeyDb : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    left_ = OpenDb(GetParam().left);
    right_ = OpenDb(GetParam().right);
    ASSERT_TRUE(left_ && right_);
  }

  void Fill(datasource::Client& client, const Table& t,
            const decltype(Generated::left)& rows) {
    const datasource::Strings names{"a", "b", "c", "u", "v"};
    for (const auto& [k, row] : rows) {
      const auto& [a, b, c, u, v] = row;
      datasource::Row r;
      r.Set("a", Value::Int(a), "", "");
      r.Set("b", Value::Text(b), "", "");
      r.Set("c", Value::Text(c), "", "");
      r.Set("u", Value::Text(u), "", "");
      r.Set("v", Value::Text(v), "", "");
      auto done = client.InsertRow(Bg(), t.name(), names, r);
      ASSERT_TRUE(done) << done.error().Message();
    }
  }

  std::unique_ptr<datasource::Client> left_, right_;
};

TEST_P(CompositeKeyDb, PagedCompareFindsExactlyTheGeneratedDifferences) {
  // A UUID key: a MariaDB side pages by its index in MariaDB's own order,
  // which a PostgreSQL side then sorts in; alone, and after a part that
  // repeats.
  const std::vector<std::vector<std::string>> keys = {
      {"a", "b", "c"}, {"b", "c"}, {"c", "a"}, {"u"}, {"c", "u"}, {"u", "a"}};
  for (uint64_t seed : EdgeSeeds({3, 11, 20261217})) {
    for (const auto& key : keys) {
      std::string list;
      for (const auto& k : key) list += (list.empty() ? "" : ",") + k;
      SCOPED_TRACE(EdgeSeedNote(seed) + ", key " + list);
      EdgeValues g(seed);
      const Generated gen = Generate(g, key);
      const std::string columns = "a BIGINT NOT NULL, b VARCHAR(60) {bin} NOT NULL, c DATE NOT NULL, "
                                  "u UUID NOT NULL, v VARCHAR(200), PRIMARY KEY (" + list + ")";
      const std::string stem = "diff_ck_" + PairName(GetParam());
      Table l(*left_, GetParam().left, stem + "_l", columns);
      Table r(*right_, GetParam().right, stem + "_r", columns);
      Fill(*left_, l, gen.left);
      Fill(*right_, r, gen.right);
      if (HasFatalFailure()) return;

      for (int64_t page : {1, 4, 1000}) {
        SCOPED_TRACE(fmt::format("page of {} rows", page));
        CompareOptions o;
        o.LeftTable = l.name();
        o.RightTable = r.name();
        o.KeyColumns = *config::ParseIdentifierList(list, "key");
        o.Key = list;
        o.ChunkSize = 10000;
        o.BatchSize = page;
        o.SampleLimit = 0;
        std::map<std::string, int64_t> records;
        o.MismatchWriter = [&](const MismatchRecord& rec) -> kelpotter::Result<void> {
          ++records[rec.Category];
          return {};
        };
        auto res = Engine{}.Compare(Bg(), *left_, *right_, o);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->Summary.MatchedRows, gen.matched);
        EXPECT_EQ(res->Summary.ChangedRows, gen.changed);
        EXPECT_EQ(res->Summary.MissingInRight, gen.missing);
        EXPECT_EQ(res->Summary.ExtraInRight, gen.extra);
        EXPECT_EQ(records["changed"], gen.changed);
        EXPECT_EQ(records["missing_in_right"], gen.missing);
        EXPECT_EQ(records["extra_in_right"], gen.extra);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompositeKeyDb,
                         ::testing::Values(Pair{Db::kPostgres, Db::kPostgres},
                                           Pair{Db::kMySQL, Db::kMySQL},
                                           Pair{Db::kPostgres, Db::kMySQL},
                                           Pair{Db::kMySQL, Db::kPostgres}),
                         [](const auto& info) { return PairName(info.param); });

}  // namespace
}  // namespace kelpotter::diff
