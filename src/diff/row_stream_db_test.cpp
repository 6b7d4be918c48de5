// The keyed row stream against the live servers: page reads, the page
// guard and the key-order check of the page read. Tables are named diff_*.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "base/mutex.h"
#include "diff/db_test_support.h"
#include "diff/row_stream.h"

namespace kelpotter::diff {
namespace {

using datasource::Row;
using datasource::Value;
using ::testing::HasSubstr;
using namespace testing;

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(fmt::format("{}, 'v{}'", i, i));
  return rows;
}

// Drains a stream; returns the key texts handed out, or fails the test.
std::vector<std::string> DrainKeyTexts(RowIterator& it) {
  std::vector<std::string> keys;
  for (;;) {
    Row row;
    auto more = it.Next(Bg(), &row);
    EXPECT_TRUE(more) << more.error().Message();
    if (!more || !*more) return keys;
    keys.push_back(row.Key);
  }
}

RowStreamSpec Spec(datasource::Client& c, const std::string& table) {
  RowStreamSpec s;
  s.client = &c;
  s.table = table;
  s.columns = {"k", "v"};
  s.key_columns = {"k"};
  return s;
}

// Drains a stream; returns the keys handed out, or the error text.
std::string Drain(RowIterator& it, std::vector<int64_t>* keys = nullptr) {
  for (;;) {
    Row row;
    auto more = it.Next(Bg(), &row);
    if (!more) return more.error().Message();
    if (!*more) return "";
    if (keys) keys->push_back(row.KeyRaw[0].as_int());
  }
}

class RowStreamDb : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    client_ = OpenDb(GetParam());
    ASSERT_NE(client_, nullptr);
  }
  std::string Name(const std::string& base) {
    return fmt::format("diff_{}_{}", base, DbName(GetParam()));
  }
  std::unique_ptr<datasource::Client> client_;
};

// Reads per table size and page size: every full page also counts the rows
// of its last key, unless a primary key proves that row alone holds it.
TEST_P(RowStreamDb, PageReadsAndGroupCounts) {
  struct Case {
    int rows;
    int64_t batch;
    int fetches, counts;
  };
  const Case cases[] = {
      {2500, 1000, 4, 2}, {1000, 1000, 2, 1}, {0, 1000, 1, 0}, {7, 1, 8, 7},
      {6, 2, 4, 3},       {5, 2, 4, 2},       {3, 0, 2, 0},
  };
  for (const auto& tc : cases) {
   for (const bool primary : {false, true}) {
    SCOPED_TRACE(fmt::format("{} rows, batch {}{}", tc.rows, tc.batch, primary ? ", primary key" : ""));
    // Named apart: a client learns a table's keys once.
    Table t(*client_, GetParam(), Name(primary ? "pages_pk" : "pages"),
            primary ? "k {int} PRIMARY KEY, v {text}" : "k {int}, v {text}", Numbered(tc.rows));
    CountingClient counting(*client_);
    RowIterator it(Spec(counting, t.name()), tc.batch, kCompareStream);
    std::vector<int64_t> keys;
    EXPECT_EQ(Drain(it, &keys), "");
    EXPECT_EQ(static_cast<int>(keys.size()), tc.rows);
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], static_cast<int64_t>(i + 1));
    EXPECT_EQ(it.Processed(), tc.rows);
    EXPECT_EQ(counting.fetches, tc.fetches);
    EXPECT_EQ(counting.key_counts, primary ? 0 : tc.counts);
    EXPECT_EQ(counting.limits.front(), static_cast<int>(PageSizeFor(tc.batch)));
    // Each read starts after the last key of the page before.
    ASSERT_FALSE(counting.after_keys.empty());
    EXPECT_TRUE(counting.after_keys.front().empty());
    if (tc.rows == 2500) {
      std::vector<int64_t> after;
      for (size_t i = 1; i < counting.after_keys.size(); ++i) {
        after.push_back(counting.after_keys[i].at(0).as_int());
      }
      EXPECT_THAT(after, ::testing::ElementsAre(1000, 2000, 2500));
    }
    // At the end nothing more is read.
    auto again = it.Peek(Bg());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, nullptr);
    EXPECT_EQ(counting.fetches, tc.fetches);
   }
  }
}

// A catalogue that cannot be read to prove the key unique fails the read
// with its error, where it used to leave every later page to be counted
// without a word.
class UnreadableCatalogue final : public datasource::testing::ClientWrapper {
 public:
  using ClientWrapper::ClientWrapper;
  kelpotter::Result<bool> KeyIsUnique(const Context&, const std::string&,
                                      const datasource::Strings&) override {
    return Fail("catalogue unreadable");
  }
};

TEST_P(RowStreamDb, AnUnreadableUniquenessProofFailsTheRead) {
  Table t(*client_, GetParam(), Name("proof"), "k {int} PRIMARY KEY, v {text}", Numbered(3));
  UnreadableCatalogue broken(*client_);
  RowIterator it(Spec(broken, t.name()), 1, kCompareStream);
  EXPECT_EQ(Drain(it), "read the key's unique indexes: catalogue unreadable");
}

// A key read case-folded calls 'A0...' and 'a0...' one key where its
// primary key tells them apart: a page that ends on one of them is
// counted by the fold, so the next page, which moves on past that fold,
// skips neither.
TEST_P(RowStreamDb, CaseFoldedKeyGroupIsNotCutBetweenPages) {
  const char* uuid = "'{}0000000-0000-0000-0000-00000000000a', 'v'";
  Table t(*client_, GetParam(), Name("folded"), "k VARCHAR(40) {bin} PRIMARY KEY, v {text}",
          {fmt::format(fmt::runtime(uuid), 0), fmt::format(fmt::runtime(uuid), "A"),
           fmt::format(fmt::runtime(uuid), "a"), fmt::format(fmt::runtime(uuid), "b")});
  // The real client: a test wrapper reads a folded page as a plain one.
  RowStreamSpec spec = Spec(*client_, t.name());
  spec.key_order = {datasource::KeyOrder::kUuid};
  spec.fold_case = {true};
  RowIterator it(spec, 2, kCompareStream);
  std::vector<std::string> keys;
  for (const auto& k : DrainKeyTexts(it)) keys.push_back(k.substr(0, 1));
  // The two that fold alike come in either order.
  if (keys.size() >= 3) std::sort(keys.begin() + 1, keys.begin() + 3);
  EXPECT_THAT(keys, ::testing::ElementsAre("0", "A", "a", "b"));
}

TEST_P(RowStreamDb, PeekDoesNotConsume) {
  Table t(*client_, GetParam(), Name("peek"), "k {int} PRIMARY KEY, v {text}", Numbered(3));
  CountingClient counting(*client_);
  RowIterator it(Spec(counting, t.name()), 10, kCompareStream);
  auto a = it.Peek(Bg());
  auto b = it.Peek(Bg());
  ASSERT_TRUE(a && b && *a && *b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->Key, "1");
  Row taken;
  ASSERT_TRUE(it.Next(Bg(), &taken));
  EXPECT_EQ(taken.Key, "1");
  EXPECT_EQ(it.Processed(), 1);
  // A row handed out stays valid after its page is gone.
  EXPECT_EQ(Drain(it), "");
  EXPECT_EQ(*taken.DisplayValue("v"), "v1");
  // The rows and the empty page that ends them, each read once. Counted
  // only now: until the stream has taken the page read ahead, the reader
  // thread may still be counting it.
  EXPECT_EQ(counting.fetches, 2);
}

// A key group that a full page cuts off is left to the next page, which
// starts with it, so every group that fits in a page is read whole; only a
// group of more rows than a page fails the read, naming its size.
TEST_P(RowStreamDb, PageGuard) {
  struct Case {
    std::vector<int> keys;
    int64_t batch;
    std::string error;     // empty: the walk succeeds
    size_t delivered = 0;  // rows handed out before the error
  };
  auto cut = [](int key, int rows, int page) {
    return fmt::format(
        "duplicate key group \"{}\" holds {} rows and exceeds the fetch window of {} row{}; "
        "increase batch size or use a more specific key",
        key, rows, page, page == 1 ? "" : "s");
  };
  const Case cases[] = {
      {{1, 2, 3, 3}, 4, ""},
      {{1, 2, 3, 3, 3}, 4, ""},
      {{7, 7, 7, 7}, 4, ""},
      {{7, 7, 7, 7, 7}, 4, cut(7, 5, 4)},
      {{1, 2, 2, 3}, 2, ""},
      {{1, 1, 2, 2}, 2, ""},
      // The last row of a page alone carries the group's key.
      {{1, 2, 3, 4, 4}, 2, ""},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}, 10, ""},
      {{1, 2, 2}, 1, cut(2, 2, 1), 1},
      {{1, 1}, 1, cut(1, 2, 1)},
      {{1, 2, 3}, 1, ""},
      // A group left to the next page and too large for it: the rows of the
      // pages before it come out first.
      {{1, 2, 3, 4, 4, 4}, 2, cut(4, 3, 2), 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("keys {} batch {}", fmt::join(tc.keys, ","), tc.batch));
    std::vector<std::string> rows;
    for (size_t i = 0; i < tc.keys.size(); ++i) rows.push_back(fmt::format("{}, 'r{}'", tc.keys[i], i));
    Table t(*client_, GetParam(), Name("guard"), "k {int}, v {text}", rows);
    RowIterator it(Spec(*client_, t.name()), tc.batch, kCompareStream);
    std::vector<int64_t> keys;
    EXPECT_EQ(Drain(it, &keys), tc.error);
    if (tc.error.empty()) {
      std::vector<int64_t> want(tc.keys.begin(), tc.keys.end());
      EXPECT_EQ(keys, want);
    } else {
      EXPECT_EQ(keys.size(), tc.delivered);
    }
  }

  // The page after a cut starts right after the key before the group.
  {
    Table t(*client_, GetParam(), Name("guard"), "k {int}, v {text}",
            {"1, 'a'", "2, 'b'", "3, 'c'", "3, 'd'", "3, 'e'"});
    CountingClient counting(*client_);
    RowIterator it(Spec(counting, t.name()), 4, kCompareStream);
    EXPECT_EQ(Drain(it), "");
    std::vector<int64_t> after;
    for (size_t i = 1; i < counting.after_keys.size(); ++i) {
      after.push_back(counting.after_keys[i].at(0).as_int());
    }
    EXPECT_THAT(after, ::testing::ElementsAre(2, 3));
  }

  // The dedupe form names its option with a dash; a failed load changes
  // nothing, so asking again asks the same question.
  Table t(*client_, GetParam(), Name("guard"), "k {int}, v {text}", {"5, 'a'", "5, 'b'"});
  CountingClient counting(*client_);
  RowIterator it(Spec(counting, t.name()), 1, kDedupeStream);
  auto first = it.Peek(Bg());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "duplicate key group \"5\" holds 2 rows and exceeds the fetch window of 1 row; "
            "increase batch-size or use a more specific key");
  EXPECT_FALSE(it.Peek(Bg()));
  EXPECT_EQ(counting.fetches, 2);
  EXPECT_TRUE(counting.after_keys[1].empty());
  EXPECT_EQ(it.Processed(), 0);
}

// A collation that calls 'A' and 'a' equal counts them as one key while
// the page holds two: the error names the collation as the likely cause,
// since no batch size can help there. On PostgreSQL such a collation is a
// nondeterministic one (an ICU collation at secondary strength).
TEST_P(RowStreamDb, PageGuardOnACaseInsensitiveTextKeyNamesTheCollation) {
  std::string collation = "COLLATE utf8mb4_general_ci";
  if (GetParam() == Db::kPostgres) {
    Exec(*client_,
         "CREATE COLLATION IF NOT EXISTS diff_case_blind (provider = icu, "
         "locale = 'und-u-ks-level2', deterministic = false)");
    collation = "COLLATE diff_case_blind";
  }
  Table t(*client_, GetParam(), Name("guard_ci"), "k VARCHAR(10) " + collation + ", v {text}",
          {"'A', 'r0'", "'a', 'r1'"});
  for (const StreamVariant& variant : {kDedupeStream, kCompareStream}) {
    SCOPED_TRACE(variant.guard_option);
    RowIterator it(Spec(*client_, t.name()), 1, variant);
    auto first = it.Peek(Bg());
    ASSERT_FALSE(first);
    const std::string& message = first.error().Message();
    EXPECT_TRUE(message.starts_with("duplicate key group ")) << message;
    EXPECT_NE(message.find(fmt::format(
                  "holds 2 rows and exceeds the fetch window of 1 row; increase {} or use a "
                  "more specific key; if the key column's collation treats different texts as "
                  "equal",
                  variant.guard_option)),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("use a numeric key or a binary collation"), std::string::npos)
        << message;
  }
  // A page of two holds both rows, and the database counts two rows under
  // its last key: that "group" is left to the next page, which the database
  // starts after the first key and so without either row. The read fails
  // instead of losing the row.
  RowIterator it(Spec(*client_, t.name()), 2, kDedupeStream);
  const std::string message = Drain(it);
  EXPECT_TRUE(message.starts_with("duplicate key group ")) << message;
  EXPECT_NE(message.find("was not read again after the page boundary it crossed"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("use a numeric key or a binary collation"), std::string::npos)
      << message;
}

// Forwards to a real client; each count of a key group comes back only
// once the consumer has taken every row before the page it guards, so the
// stream has moved on to that page before the verdict is in, however slow
// the machine; the count numbered `fail_at` (from 1) fails instead. A
// stream that handed out a page without waiting for its count would give
// the consumer that page's rows ahead of the verdict.
class LateCountClient final : public datasource::testing::ClientWrapper {
 public:
  LateCountClient(datasource::Client& target, std::vector<int> keys)
      : ClientWrapper(target), keys_(std::move(keys)) {}
  int fail_at = 0;
  std::atomic<int> counts{0};

  // The consumer has been handed one more row.
  void Took() {
    {
      base::MutexLock lock(mu_);
      ++taken_;
    }
    cv_.SignalAll();
  }

  Result<std::vector<Row>> FetchRows(const Context& ctx, const std::string& table,
                                     const datasource::Strings& columns,
                                     const datasource::Strings& keys, const std::string& where,
                                     std::span<const Value> after_key, int limit) override {
    {
      base::MutexLock lock(mu_);
      after_ = after_key.empty() ? std::nullopt : std::optional(after_key[0].as_int());
    }
    return ClientWrapper::FetchRows(ctx, table, columns, keys, where, after_key, limit);
  }

  Result<int64_t> CountRowsForKey(const Context& ctx, const std::string& table,
                                  const datasource::Strings& keys,
                                  std::span<const Value> key_values,
                                  const std::string& where) override {
    {
      base::MutexLock lock(mu_);
      // The page counted is the one just fetched; the rows before it are
      // those up to the key it was read after.
      const std::optional<int64_t> after = after_;
      const auto before =
          after ? std::ranges::count_if(keys_, [&](int k) { return k <= *after; }) : 0;
      // A bound against a hang only: the consumer takes those rows at once.
      if (!cv_.WaitFor(mu_, std::chrono::seconds(60),
                       [&]() KO_REQUIRES(mu_) { return taken_ >= before; })) {
        return Fail("the consumer never took the rows before the counted page");
      }
    }
    if (++counts == fail_at) return Fail("the count was refused");
    return ClientWrapper::CountRowsForKey(ctx, table, keys, key_values, where);
  }

 private:
  const std::vector<int> keys_;  // the table's, one per row
  base::Mutex mu_;
  base::CondVar cv_;
  int64_t taken_ KO_GUARDED_BY(mu_) = 0;
  std::optional<int64_t> after_ KO_GUARDED_BY(mu_);  // of the last page read
};

// The guard's count runs beside the page's normalisation: a count that
// comes back late still holds its page back, and its verdict or its error
// surfaces where the stream reaches that page, after the rows of the pages
// before it and before any row of its own.
TEST_P(RowStreamDb, PageGuardWaitsForItsCount) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int fail_at;
    std::string error;  // empty: the walk succeeds
    size_t delivered;   // rows handed out before the error
  };
  const std::string cut =
      "duplicate key group \"5\" holds 3 rows and exceeds the fetch window of 2 rows; increase "
      "batch size or use a more specific key";
  const Case cases[] = {
      {"groups within pages", {1, 2, 3, 3, 4, 4, 5}, 0, "", 7},
      {"group larger than the third page", {1, 2, 3, 4, 5, 5, 5}, 0, cut, 4},
      {"last row alone on the page of its group", {1, 2, 3, 5, 5}, 0, "", 5},
      {"second count refused", {1, 2, 3, 4, 5}, 2,
       "count duplicate key group: the count was refused", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> rows;
    for (size_t i = 0; i < tc.keys.size(); ++i) {
      rows.push_back(fmt::format("{}, 'r{}', {}.50", tc.keys[i], i, tc.keys[i]));
    }
    Table t(*client_, GetParam(), Name("late_count"), "k {int}, v {text}, d {dec2}", rows);
    LateCountClient late(*client_, tc.keys);
    late.fail_at = tc.fail_at;
    RowStreamSpec spec = Spec(late, t.name());
    spec.columns = {"k", "v", "d"};
    spec.rules.numeric_columns = {"d"};
    RowIterator it(std::move(spec), 2, kCompareStream);
    std::vector<int64_t> keys;
    std::vector<std::string> canonical;
    std::string error;
    for (;;) {
      Row row;
      auto more = it.Next(Bg(), &row);
      if (!more) {
        error = more.error().Message();
        break;
      }
      if (!*more) break;
      keys.push_back(row.KeyRaw[0].as_int());
      canonical.push_back(row.CanonicalValue("d"));
      late.Took();
    }
    EXPECT_EQ(error, tc.error);
    EXPECT_EQ(keys.size(), tc.delivered);
    // Every row handed out was normalised.
    for (size_t i = 0; i < canonical.size(); ++i) {
      EXPECT_EQ(canonical[i], fmt::format("n:{}/2", 2 * keys[i] + 1));
    }
    if (tc.fail_at > 0) {
      // A failed load changes nothing: the same page is asked for and
      // counted again (the page read ahead after it is not full, so it
      // is not counted).
      auto again = it.Peek(Bg());
      ASSERT_TRUE(again) << again.error().Message();
      ASSERT_NE(*again, nullptr);
      EXPECT_EQ((*again)->KeyRaw[0].as_int(), 3);
      EXPECT_EQ(late.counts.load(), tc.fail_at + 1);
    }
  }
}

TEST_P(RowStreamDb, CollectorsTakeWholeGroups) {
  Table l(*client_, GetParam(), Name("coll_l"), "k {int}, v {text}", {"5, 'a'", "5, 'b'", "6, 'c'"});
  Table r(*client_, GetParam(), Name("coll_r"), "k {int}, v {text}", {"5, 'a'", "6, 'c'"});
  RowIterator left(Spec(*client_, l.name()), 2, kCompareStream);
  RowIterator right(Spec(*client_, r.name()), 2, kCompareStream);
  std::vector<Row> lg, rg;
  ASSERT_TRUE(CollectAlignedKeyGroup(Bg(), left, right, lg, rg));
  EXPECT_EQ(lg.size(), 2u);
  EXPECT_EQ(rg.size(), 1u);
  EXPECT_EQ(left.Processed(), 2);
  EXPECT_EQ(right.Processed(), 1);
  auto lp = left.Peek(Bg());
  auto rp = right.Peek(Bg());
  ASSERT_TRUE(lp && rp && *lp && *rp);
  EXPECT_EQ((*lp)->Key, "6");
  EXPECT_EQ((*rp)->Key, "6");

  // One stream: the group of the current row's own key.
  std::vector<Row> group;
  ASSERT_TRUE(CollectKeyGroup(Bg(), left, (*lp)->KeyRaw, group));
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(*group[0].DisplayValue("v"), "c");
  // At the end: empty lists, nothing consumed.
  ASSERT_TRUE(CollectAlignedKeyGroup(Bg(), left, right, lg, rg));
  EXPECT_TRUE(lg.empty());
  EXPECT_TRUE(rg.empty());
  EXPECT_EQ(right.Processed(), 1);
}

// A text key orders byte by byte, as the database orders it under a binary
// collation: digit strings come as "10", "100", "9", page after page. Under
// a collation that orders otherwise ("a" before "B") the read refuses the
// page instead of handing out rows the merge would mis-pair.
TEST_P(RowStreamDb, TextKeysReadInByteOrderAndOtherOrdersFailTheRead) {
  for (int64_t batch : {1, 2, 10}) {
    SCOPED_TRACE(batch);
    Table digits(*client_, GetParam(), Name("digits"), "k VARCHAR(10) {bin}, v {text}",
                 {"'9', 'a'", "'10', 'b'", "'100', 'c'"});
    RowStreamSpec spec = Spec(*client_, digits.name());
    spec.key_order = {datasource::KeyOrder::kBytes};
    RowIterator it(std::move(spec), batch, kCompareStream);
    EXPECT_THAT(DrainKeyTexts(it), ::testing::ElementsAre("10", "100", "9"));

    Table ci(*client_, GetParam(), Name("order"), "k VARCHAR(10) {ci}, v {text}",
             {"'B', 'a'", "'a', 'b'"});
    RowStreamSpec ci_spec = Spec(*client_, ci.name());
    ci_spec.key_order = {datasource::KeyOrder::kBytes};
    RowIterator refused(std::move(ci_spec), batch, kCompareStream);
    const std::string err = Drain(refused);
    EXPECT_THAT(err, HasSubstr("\"a\""));
    EXPECT_THAT(err, HasSubstr("\"B\""));
    EXPECT_THAT(err, HasSubstr("binary collation"));
    EXPECT_EQ(refused.Processed(), batch == 1 ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RowStreamDb, ::testing::Values(Db::kPostgres, Db::kMySQL),
                         [](const auto& info) { return std::string(DbName(info.param)); });

}  // namespace
}  // namespace kelpotter::diff
