// The compare engine against the live servers, on same-server and
// cross-server table pairs. Tables are named diff_* and dropped again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/mutex.h"
#include "config/identifiers.h"
#include "config/rules.h"
#include "diff/db_test_support.h"
#include "diff/diff.h"

namespace kelpotter::diff {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;

struct Pair {
  Db left, right;
};

std::string PairName(const Pair& p) { return std::string(DbName(p.left)) + "_" + DbName(p.right); }

// What one compare run handed to its callbacks.
struct Outcome {
  std::vector<std::string> progress;
  std::vector<MismatchRecord> records;
  kelpotter::Result<diff::Result> result = kelpotter::Result<diff::Result>(diff::Result{});
};

class CompareDb : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    left_ = OpenDb(GetParam().left);
    right_ = OpenDb(GetParam().right);
    ASSERT_TRUE(left_ && right_);
  }
  Db ldb() const { return GetParam().left; }
  Db rdb() const { return GetParam().right; }
  std::string Name(const std::string& base, char side) {
    return fmt::format("diff_{}_{}_{}", base, PairName(GetParam()), side);
  }

  CompareOptions Options(const Table& l, const Table& r, std::string key) {
    CompareOptions o;
    o.LeftTable = l.name();
    o.RightTable = r.name();
    if (auto cols = config::ParseIdentifierList(key, "key")) o.KeyColumns = *cols;  // blank: none
    o.Key = std::move(key);
    o.ChunkSize = 10000;
    o.BatchSize = 1000;
    o.SampleLimit = 10;
    return o;
  }

  Outcome Compare(CompareOptions o, datasource::Client* left = nullptr,
              datasource::Client* right = nullptr) {
    Outcome run;
    o.Progress = [&](std::string_view format, std::span<const base::FormatArg> args) {
      run.progress.push_back(base::Sprintf(format, args));
    };
    if (!o.MismatchWriter) {
      o.MismatchWriter = [&](const MismatchRecord& r) -> kelpotter::Result<void> {
        run.records.push_back(r);
        return {};
      };
    }
    run.result = Engine{}.Compare(Bg(), left ? *left : *left_, right ? *right : *right_, o);
    return run;
  }

  std::unique_ptr<datasource::Client> left_, right_;
};

const char kCoreColumns[] =
    "id {int} PRIMARY KEY, name {text}, amount {AMOUNT}, born {date}, seen {ts}";

std::string Core(const char* amount) {
  std::string s = kCoreColumns;
  s.replace(s.find("{AMOUNT}"), 8, amount);
  return s;
}

// Changed, missing and extra rows; numbers of another scale and instants of
// another type compare by value on every pairing.
TEST_P(CompareDb, ChangedMissingAndExtraRows) {
  Table l(*left_, ldb(), Name("core", 'l'), Core("{dec2}"),
          {"1, 'Ann', 1.50, '2001-02-03', '2024-03-01 10:00:00'",
           "2, 'Bob', 2.00, '2001-02-03', '2024-03-01 10:00:00'",
           "3, 'Cy', 3.25, '2001-02-03', '2024-03-01 10:00:00'",
           "4, 'Di', 4.00, '2001-02-03', '2024-03-01 10:00:00.25'",
           "5, 'Ed', NULL, NULL, NULL", "6, 'Fay', 6.00, '2001-02-03', '2024-03-01 10:00:00'"});
  Table r(*right_, rdb(), Name("core", 'r'), Core("{dec3}"),
          {"1, 'Ann', 1.500, '2001-02-03', '2024-03-01 10:00:00'",
           "2, 'Bobby', 2.000, '2001-02-03', '2024-03-01 10:00:00'",
           "3, 'Cy', 3.250, '2001-02-04', '2024-03-01 10:00:00'",
           "4, 'Di', 4, '2001-02-03', '2024-03-01 10:00:00.250000'", "5, 'Ed', NULL, NULL, NULL",
           "7, 'Gus', 7, '2001-02-03', '2024-03-01 10:00:00'"});

  Outcome run = Compare(Options(l, r, "id"));
  ASSERT_TRUE(run.result) << run.result.error().Message();
  const diff::Result& res = *run.result;
  EXPECT_EQ(res.Summary.MatchedRows, 3);
  EXPECT_EQ(res.Summary.ChangedRows, 2);
  EXPECT_EQ(res.Summary.MissingInRight, 1);
  EXPECT_EQ(res.Summary.ExtraInRight, 1);
  EXPECT_TRUE(res.Counts.Match);
  EXPECT_EQ(res.Counts.Left, 6);
  EXPECT_TRUE(res.HasDifferences());
  EXPECT_THAT(res.ComparedCols, ElementsAre("id", "name", "amount", "born", "seen"));
  EXPECT_EQ(res.LeftDriver, ldb() == Db::kPostgres ? "postgres" : "mysql");
  EXPECT_EQ(res.RightDriver, rdb() == Db::kPostgres ? "postgres" : "mysql");
  EXPECT_THAT(res.DateOnlyColumns, ElementsAre("born"));
  EXPECT_TRUE(res.Table.empty());
  if (ldb() == rdb()) {
    EXPECT_TRUE(res.Schema.Match);
  }

  ASSERT_EQ(res.Samples.Changed.size(), 2u);
  EXPECT_EQ(res.Samples.Changed[0].Key, "2");
  EXPECT_THAT(res.Samples.Changed[0].MismatchedColumns, ElementsAre("name"));
  EXPECT_EQ(res.Samples.Changed[0].Left, (ValueMap{{"name", "Bob"}}));
  EXPECT_EQ(res.Samples.Changed[0].Right, (ValueMap{{"name", "Bobby"}}));
  EXPECT_THAT(res.Samples.Changed[1].MismatchedColumns, ElementsAre("born"));
  ASSERT_EQ(res.Samples.MissingInRight.size(), 1u);
  EXPECT_EQ(res.Samples.MissingInRight[0].Key, "6");
  EXPECT_EQ(res.Samples.MissingInRight[0].Values.at("name"), "Fay");
  EXPECT_EQ(res.Samples.MissingInRight[0].Values.count("id"), 0u);
  ASSERT_EQ(res.Samples.ExtraInRight.size(), 1u);
  EXPECT_EQ(res.Samples.ExtraInRight[0].Values.at("name"), "Gus");

  std::vector<std::string> order;
  for (const auto& rec : run.records) order.push_back(rec.Category + ":" + rec.Key);
  EXPECT_THAT(order, ElementsAre("changed:2", "changed:3", "missing_in_right:6",
                                 "extra_in_right:7"));
  EXPECT_TRUE(run.records[0].Values.empty());
  EXPECT_EQ(run.records[2].Values.size(), 4u);

  EXPECT_THAT(run.progress,
              ElementsAre(fmt::format("inspecting schemas for left={} right={}", l.name(), r.name()),
                          "comparing row counts", "row counts loaded: left=6 right=6",
                          "streaming ordered rows by key id: 0/6",
                          "compare finished: 3 matched | 2 changed | 1 missing | 1 extra"));

  // A row filter applies to counts and reads of both sides.
  CompareOptions filtered = Options(l, r, "id");
  filtered.Where = "id <> 2 AND id < 7";
  Outcome f = Compare(filtered);
  ASSERT_TRUE(f.result) << f.result.error().Message();
  EXPECT_EQ(f.result->Counts.Left, 5);
  EXPECT_EQ(f.result->Counts.Right, 4);
  EXPECT_EQ(f.result->Summary.ChangedRows, 1);
  EXPECT_EQ(f.result->Summary.ExtraInRight, 0);
  EXPECT_EQ(f.result->Where, filtered.Where);
}

// Key and column names written in another case than the tables use reach
// each side's SQL in that side's own spelling; a composite key splits a
// changed name into a missing and an extra row.
TEST_P(CompareDb, CompositeKeyInOperatorsSpelling) {
  Table l(*left_, ldb(), Name("comp", 'l'), "id {int}, name {text} {bin}, v {int}",
          {"1, 'a', 1", "1, 'b', 2", "2, 'a', 3", "3, 'x', 4"});
  Table r(*right_, rdb(), Name("comp", 'r'), "id {int}, name {text} {bin}, v {int}",
          {"1, 'a', 1", "1, 'b', 5", "2, 'z', 3", "3, 'x', 4"});
  CompareOptions o = Options(l, r, " ID , Name ");
  o.IgnoreColumns = {};
  o.DateOnlyColumns = {"V"};  // no effect on integers: they are not dates
  Outcome run = Compare(o);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  const auto& s = run.result->Summary;
  EXPECT_EQ(s.MatchedRows, 2);
  EXPECT_EQ(s.ChangedRows, 1);
  EXPECT_EQ(s.MissingInRight, 1);
  EXPECT_EQ(s.ExtraInRight, 1);
  EXPECT_EQ(run.result->Key, " ID , Name ");
  EXPECT_THAT(run.result->ComparedCols, ElementsAre("ID", "Name", "v"));
  ASSERT_EQ(run.result->Samples.Changed.size(), 1u);
  EXPECT_THAT(run.result->Samples.Changed[0].Key, HasSubstr("=1"));
  EXPECT_THAT(run.result->Samples.Changed[0].Key, HasSubstr("=b"));
  EXPECT_EQ(run.result->Samples.Changed[0].Right, (ValueMap{{"v", "5"}}));
  EXPECT_EQ(run.progress[3], "streaming ordered rows by key  ID , Name : 0/4");
}

// Several rows under one key that match the other side's as a whole are
// matched, also where a page cuts a group (it is read whole on the next). A group that
// does not match so stops the compare, naming its key and side: its rows
// cannot be paired by key, and a row reported missing would be missing on a
// side that holds its key.
TEST_P(CompareDb, DuplicateKeyGroups) {
  {
    Table l(*left_, ldb(), Name("dupwhole", 'l'), "k {int}, v {text}",
            {"1, 'a'", "1, 'b'", "2, 'x'", "2, 'x'", "3, 'p'", "4, 'm'"});
    Table r(*right_, rdb(), Name("dupwhole", 'r'), "k {int}, v {text}",
            {"1, 'b'", "1, 'a'", "2, 'x'", "2, 'x'", "3, 'p'", "4, 'n'"});
    for (int64_t batch : {1000, 2, 3}) {
      SCOPED_TRACE(batch);
      CompareOptions o = Options(l, r, "k");
      o.BatchSize = batch;
      Outcome run = Compare(o);
      ASSERT_TRUE(run.result) << run.result.error().Message();
      const auto& s = run.result->Summary;
      EXPECT_EQ(s.MatchedRows, 5);
      EXPECT_EQ(s.ChangedRows, 1);  // key 4 has one row a side
      EXPECT_EQ(s.MissingInRight, 0);
      EXPECT_EQ(s.ExtraInRight, 0);
    }
  }

  struct Case {
    const char* name;
    std::vector<std::string> left, right;
    const char* message;
  };
  const Case cases[] = {
      {"two left rows against one", {"1, 'a'", "2, 'a'", "2, 'b'"}, {"1, 'a'", "2, 'a'"},
       "the key is not unique on the left (2 rows on the left, 1 on the right)"},
      {"two right rows against one", {"2, 'a'", "3, 'c'"}, {"2, 'b'", "2, 'a'", "3, 'c'"},
       "the key is not unique on the right (1 row on the left, 2 on the right)"},
      {"identical rows, one more on the left", {"2, 'a'", "2, 'a'"}, {"2, 'a'"},
       "the key is not unique on the left (2 rows on the left, 1 on the right)"},
      {"both sides", {"2, 'a'", "2, 'a'"}, {"2, 'a'", "2, 'b'"},
       "the key is not unique on both sides (2 rows on the left, 2 on the right)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "dupkey" + std::to_string(n++);
    Table l(*left_, ldb(), Name(base, 'l'), "k {int}, v {text}", c.left);
    Table r(*right_, rdb(), Name(base, 'r'), "k {int}, v {text}", c.right);
    Outcome run = Compare(Options(l, r, "k"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().Message(),
              fmt::format("duplicate key group encountered for \"2\": {} and the group's rows "
                          "do not match one for one; keyed compare requires a truly unique key "
                          "(use a more specific key or remove the duplicates)",
                          c.message));
    for (const auto& rec : run.records) EXPECT_NE(rec.Category, "missing_in_right");
  }

  Table l(*left_, ldb(), Name("dups", 'l'), "k {int}, v {text}",
          {"1, 'a'", "1, 'b'", "2, 'x'", "2, 'x'", "3, 'p'", "3, 'q'", "4, 'm'"});
  Table r(*right_, rdb(), Name("dups", 'r'), "k {int}, v {text}",
          {"1, 'a'", "2, 'x'", "3, 'p'", "3, 'r'", "4, 'n'"});
  // A group larger than a page fails the walk.
  CompareOptions o = Options(l, r, "k");
  o.BatchSize = 1;
  Outcome run = Compare(o);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Message(),
            "read left rows: duplicate key group \"1\" holds 2 rows and exceeds the fetch "
            "window of 1 row; increase batch size or use a more specific key");
}

// A VARCHAR key that the database orders "10" before "9" is refused on
// either side instead of being mis-paired.
// A text key whose collation orders otherwise than byte by byte is refused
// from the catalogue, before a row is read, on either side; under a binary
// collation the same keys compare.
TEST_P(CompareDb, KeyCollationOfTheDatabaseIsChecked) {
  const std::vector<std::string> rows = {"'B', 1", "'a', 2", "'10', 3", "'9', 4"};
  Table good_l(*left_, ldb(), Name("kord_gl", 'l'), "k VARCHAR(10) {bin}, v {int}", rows);
  Table good_r(*right_, rdb(), Name("kord_gr", 'r'), "k VARCHAR(10) {bin}, v {int}", rows);
  Table bad_l(*left_, ldb(), Name("kord_bl", 'l'), "k VARCHAR(10) {ci}, v {int}", rows);
  Table bad_r(*right_, rdb(), Name("kord_br", 'r'), "k VARCHAR(10) {ci}, v {int}", rows);

  Outcome good = Compare(Options(good_l, good_r, "k"));
  ASSERT_TRUE(good.result) << good.result.error().Message();
  EXPECT_EQ(good.result->Summary.MatchedRows, 4);

  for (bool left_bad : {true, false}) {
    SCOPED_TRACE(left_bad);
    CountingClient lc(*left_), rc(*right_);
    Outcome bad = Compare(left_bad ? Options(bad_l, good_r, "k") : Options(good_l, bad_r, "k"),
                          &lc, &rc);
    ASSERT_FALSE(bad.result);
    const std::string& m = bad.result.error().Message();
    EXPECT_THAT(m, HasSubstr(std::string("key column \"k\" of the ") +
                             (left_bad ? "left" : "right") + " table uses the collation "));
    EXPECT_THAT(m, HasSubstr((left_bad ? ldb() : rdb()) == Db::kPostgres ? "en-x-icu"
                                                                         : "utf8mb4_general_ci"));
    EXPECT_THAT(m, HasSubstr("give the key column a binary collation"));
    EXPECT_EQ(lc.fetches + rc.fetches, 0);
  }
}

// Each read of the setup waits until the reads it names have begun on the
// other side: a setup that reads one after the other leaves a call waiting
// for one that comes only after it, until the bound gives up on it.
class Rendezvous {
 public:
  void Begin(const std::string& call, const std::vector<std::string>& awaited) {
    base::MutexLock lock(mu_);
    begun_.insert(call);
    cv_.SignalAll();
    auto all_begun = [&]() KO_REQUIRES(mu_) {
      for (const std::string& a : awaited) {
        if (!begun_.contains(a)) return false;
      }
      return true;
    };
    if (!cv_.WaitFor(mu_, std::chrono::seconds(30), all_begun)) missed_.push_back(call);
  }
  std::vector<std::string> missed() {
    base::MutexLock lock(mu_);
    return missed_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::set<std::string> begun_ KO_GUARDED_BY(mu_);
  std::vector<std::string> missed_ KO_GUARDED_BY(mu_);
};

TEST_P(CompareDb, SetupReadsBothSidesAtOnce) {
  const std::vector<std::string> rows = {"1, 'a', 1.50, '2024-01-01', NULL", "2, 'b', 2, NULL, NULL"};
  Table l(*left_, ldb(), Name("setup", 'l'), Core("{dec2}"), rows);
  Table r(*right_, rdb(), Name("setup", 'r'), Core("{dec2}"), rows);
  Rendezvous meet;
  // The schemas meet; each count waits for the other and for both first
  // pages, which are read while the rows are counted.
  const std::map<std::string, std::vector<std::string>> awaits = {
      {"left schema", {"right schema"}},
      {"right schema", {"left schema"}},
      {"left count", {"right count", "left page", "right page"}},
      {"right count", {"left count", "left page", "right page"}},
  };
  auto hook = [&](const std::string& side) {
    return [&, side](const std::string& call) {
      const std::string name = side + " " + call;
      auto it = awaits.find(name);
      meet.Begin(name, it == awaits.end() ? std::vector<std::string>{} : it->second);
    };
  };
  CountingClient lc(*left_), rc(*right_);
  lc.on_read = hook("left");
  rc.on_read = hook("right");
  Outcome run = Compare(Options(l, r, "id"), &lc, &rc);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(run.result->Summary.MatchedRows, 2);
  EXPECT_THAT(meet.missed(), IsEmpty());
}

// A row count scans the whole table, which takes as long as many pages:
// the keyed merge goes on while the rows are counted. Each count here holds
// until both sides have read their fourth page, which a merge that waited
// for the counts would never ask for (a side reads one page beyond the one
// merged); the counts are still reported before the merge ends, and a count
// that fails fails the compare whatever the merge found.
TEST_P(CompareDb, TheMergeGoesOnWhileTheRowsAreCounted) {
  std::vector<std::string> rows;
  for (int i = 1; i <= 9; ++i) rows.push_back(fmt::format("{}, 'n{}', 1.50, NULL, NULL", i, i));
  std::vector<std::string> right_rows = rows;
  right_rows[4] = "5, 'changed', 1.50, NULL, NULL";
  Table l(*left_, ldb(), Name("counted", 'l'), Core("{dec2}"), rows);
  Table r(*right_, rdb(), Name("counted", 'r'), Core("{dec2}"), right_rows);

  struct Pages {
    base::Mutex mu;
    base::CondVar cv;
    std::map<std::string, int> begun KO_GUARDED_BY(mu);
    std::vector<std::string> missed KO_GUARDED_BY(mu);
  } pages;
  bool fail_count = false;
  auto hook = [&](const std::string& side) {
    return [&, side](const std::string& call) {
      base::MutexLock lock(pages.mu);
      if (call == "page") {
        ++pages.begun[side];
        pages.cv.SignalAll();
        return;
      }
      if (call != "count") return;
      auto four_each = [&]() KO_REQUIRES(pages.mu) {
        return pages.begun["left"] >= 4 && pages.begun["right"] >= 4;
      };
      if (!pages.cv.WaitFor(pages.mu, std::chrono::seconds(30), four_each)) {
        pages.missed.push_back(side);
      }
    };
  };
  class FailingCount final : public datasource::testing::ClientWrapper {
   public:
    FailingCount(datasource::Client& inner, const bool& fail) : ClientWrapper(inner), fail_(fail) {}
    kelpotter::Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                                        const std::string& where) override {
      KO_TRY(int64_t n, ClientWrapper::RowCount(ctx, table, where));
      if (fail_) return Fail("the count was lost");
      return n;
    }

   private:
    const bool& fail_;
  };

  CountingClient lc(*left_), rc(*right_);
  lc.on_read = hook("left");
  rc.on_read = hook("right");
  FailingCount lf(lc, fail_count);
  CompareOptions o = Options(l, r, "id");
  o.ChunkSize = o.BatchSize = 2;
  Outcome run = Compare(o, &lf, &rc);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(run.result->Counts.Left, 9);
  EXPECT_EQ(run.result->Counts.Right, 9);
  EXPECT_EQ(run.result->Summary.MatchedRows, 8);
  EXPECT_EQ(run.result->Summary.ChangedRows, 1);
  {
    base::MutexLock lock(pages.mu);
    EXPECT_THAT(pages.missed, IsEmpty());
  }
  EXPECT_THAT(run.progress,
              ElementsAre(::testing::_, "comparing row counts", "row counts loaded: left=9 right=9",
                          "streaming ordered rows by key id: 0/9",
                          "compare finished: 8 matched | 1 changed | 0 missing | 0 extra"));

  fail_count = true;
  {
    base::MutexLock lock(pages.mu);
    pages.begun.clear();
  }
  Outcome failed = Compare(o, &lf, &rc);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().Message(), "count left rows: the count was lost");
  EXPECT_THAT(failed.progress, ElementsAre(::testing::_, "comparing row counts"));
}

// Counts that come in while the merge is under way: the line they bring
// shows where the merge stands, and the later lines come one interval apart
// at the interval's marks, not one row apart while the marks passed catch up.
TEST_P(CompareDb, ProgressCountersMoveWithTheRowsWhenTheCountsComeLate) {
  std::vector<std::string> left_rows, right_rows;
  for (int i = 1; i <= 1000; ++i) {
    std::string row = fmt::format("{}, 'n{}', 1.50, NULL, NULL", i, i);
    if (i % 2 == 0) left_rows.push_back(row);
    right_rows.push_back(std::move(row));
  }
  Table l(*left_, ldb(), Name("late", 'l'), Core("{dec2}"), left_rows);
  Table r(*right_, rdb(), Name("late", 'r'), Core("{dec2}"), right_rows);

  struct Seen {
    base::Mutex mu;
    base::CondVar cv;
    int records KO_GUARDED_BY(mu) = 0;
  } seen;
  // The 150th record is key 299, the right side's 299th row: the merge has
  // passed at least 299 rows when the counts come.
  constexpr int kRecordsBeforeCounts = 150;
  auto hold_counts = [&](const std::string& call) {
    if (call != "count") return;
    base::MutexLock lock(seen.mu);
    (void)seen.cv.WaitFor(seen.mu, std::chrono::seconds(30), [&]() KO_REQUIRES(seen.mu) {
      return seen.records >= kRecordsBeforeCounts;
    });
  };
  CountingClient lc(*left_), rc(*right_);
  lc.on_read = hold_counts;
  rc.on_read = hold_counts;
  CompareOptions o = Options(l, r, "id");
  o.BatchSize = 100;  // ten pages; 1,000 rows give a line every 50
  o.MismatchWriter = [&](const MismatchRecord&) -> kelpotter::Result<void> {
    base::MutexLock lock(seen.mu);
    ++seen.records;
    seen.cv.SignalAll();
    return {};
  };
  Outcome run = Compare(o, &lc, &rc);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(run.result->Summary.ExtraInRight, 500);

  const std::string prefix = "streaming ordered rows by key id: ";
  std::vector<int64_t> counters;
  for (const auto& line : run.progress) {
    if (!line.starts_with(prefix)) continue;
    const std::string figures = line.substr(prefix.size());
    EXPECT_TRUE(figures.ends_with("/1000")) << line;
    counters.push_back(std::stoll(figures.substr(0, figures.find('/'))));
  }
  ASSERT_GE(counters.size(), 2u);
  EXPECT_EQ(counters[0], 0);
  EXPECT_GE(counters[1], 2 * kRecordsBeforeCounts - 1);
  std::vector<int64_t> later(counters.begin() + 2, counters.end()), marks;
  for (int64_t m = (counters[1] / 50 + 1) * 50; m <= 1000; m += 50) marks.push_back(m);
  EXPECT_EQ(later, marks);
}

// Each side is read as of the moment the compare began: rows deleted from
// the right while its pages are read are still there for the compare, with
// or without a key, and the counts agree with the rows read.
TEST_P(CompareDb, EachSideIsReadAsOfTheMomentTheCompareBegan) {
  std::vector<std::string> rows;
  for (int i = 1; i <= 3000; ++i) rows.push_back(fmt::format("{}, 'n{}', 1.50, NULL, NULL", i, i));
  Table l(*left_, ldb(), Name("moment", 'l'), Core("{dec2}"), rows);
  Table r(*right_, rdb(), Name("moment", 'r'), Core("{dec2}"), rows);
  for (const std::string key : {"id", ""}) {
    SCOPED_TRACE("key " + key);
    bool deleted = false;
    CountingClient rc(*right_);
    // A keyed compare is on its third page, one without a key has begun.
    rc.on_read = [&](const std::string& call) {
      if (deleted || (call != "page" && !(key.empty() && call == "count"))) return;
      if (call == "page" && rc.fetches < 2) return;
      deleted = true;
      Exec(*right_, "DELETE FROM " + r.name() + " WHERE id > 1000");
    };
    CompareOptions o = Options(l, r, key);
    o.BatchSize = 100;
    Outcome run = Compare(o, nullptr, &rc);
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(run.result->Counts.Right, 3000);
    EXPECT_EQ(run.result->Summary.MatchedRows, 3000);
    EXPECT_EQ(run.result->Summary.MissingInRight, 0);
    Exec(*right_, "DELETE FROM " + r.name());
    r.Insert(rows);
  }
}

// A side whose rows read differ in number from its count, both of one
// snapshot, fails the compare: what it read is no single state of the table.
TEST_P(CompareDb, ACountThatDisagreesWithTheRowsReadFailsTheCompare) {
  const std::vector<std::string> rows = {"1, 'a', 1.50, NULL, NULL", "2, 'b', 2, NULL, NULL"};
  Table l(*left_, ldb(), Name("miscount", 'l'), Core("{dec2}"), rows);
  Table r(*right_, rdb(), Name("miscount", 'r'), Core("{dec2}"), rows);
  class OffByOne final : public datasource::testing::ClientWrapper {
   public:
    using ClientWrapper::ClientWrapper;
    kelpotter::Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                                        const std::string& where) override {
      KO_TRY(int64_t n, ClientWrapper::RowCount(ctx, table, where));
      return n + 1;
    }
  };
  OffByOne miscounted(*right_);
  for (const std::string key : {"id", ""}) {
    SCOPED_TRACE("key " + key);
    Outcome run = Compare(Options(l, r, key), nullptr, &miscounted);
    ASSERT_FALSE(run.result);
    EXPECT_THAT(run.result.error().Message(),
                HasSubstr("the right table changed while it was read: 3 rows counted, 2 rows "
                          "read"));
  }
}

// Whole-row matching: order plays no part, duplicates are counted, nothing
// is ever "changed".
TEST_P(CompareDb, WithoutKey) {
  Table l(*left_, ldb(), Name("nokey", 'l'), "name {text}, amount {dec2}, only_left {int}",
          {"'A', 1.50, 1", "'A', 1.50, 2", "'B', 2, 3", "'D', 4, 4"});
  Table r(*right_, rdb(), Name("nokey", 'r'), "name {text}, amount {dec3}",
          {"'B', 2.000", "'A', 1.5", "'C', 3", "'D', 4.001"});
  CountingClient lc(*left_), rc(*right_);
  CompareOptions o = Options(l, r, "  ");
  o.SampleLimit = 1;
  Outcome run = Compare(o, &lc, &rc);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  const diff::Result& res = *run.result;
  EXPECT_EQ(res.Key, "");
  EXPECT_THAT(res.ComparedCols, ElementsAre("name", "amount"));
  EXPECT_EQ(res.Summary.MatchedRows, 2);
  EXPECT_EQ(res.Summary.ChangedRows, 0);
  EXPECT_EQ(res.Summary.MissingInRight, 2);
  EXPECT_EQ(res.Summary.ExtraInRight, 2);
  EXPECT_FALSE(res.Schema.Match);
  EXPECT_EQ(lc.streams, 1);
  EXPECT_EQ(rc.streams, 1);
  EXPECT_EQ(lc.fetches + rc.fetches, 0);
  ASSERT_EQ(res.Samples.ExtraInRight.size(), 1u);
  EXPECT_EQ(res.Samples.ExtraInRight[0].Key, "");
  EXPECT_EQ(res.Samples.ExtraInRight[0].Values.at("name"), "C");
  ASSERT_EQ(res.Samples.MissingInRight.size(), 1u);
  EXPECT_EQ(res.Samples.MissingInRight[0].Values.at("name"), "A");

  // Every extra record comes before the leftovers of the inventory.
  std::vector<std::string> got;
  for (const auto& rec : run.records) {
    EXPECT_TRUE(rec.Key.empty());
    got.push_back(rec.Category + ":" + rec.Values.at("name"));
  }
  EXPECT_THAT(got, ElementsAre("extra_in_right:C", "extra_in_right:D", "missing_in_right:A",
                               "missing_in_right:D"));
  EXPECT_THAT(run.progress,
              ElementsAre(::testing::_, "comparing row counts", "row counts loaded: left=4 right=4",
                          "scanning rows by full row contents because no key was provided",
                          "building left-side row signature inventory: 0/4",
                          "scanning right rows by full row contents: 0/4",
                          "compare finished: 2 matched | 0 changed | 2 missing | 2 extra"));

  // Tables that share no compared column read no rows.
  CountingClient lc2(*left_), rc2(*right_);
  CompareOptions none = Options(l, r, "");
  none.IgnoreColumns = {"name", "AMOUNT"};
  Outcome failed = Compare(none, &lc2, &rc2);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().Message(),
            "compare without keys requires at least one shared column");
  EXPECT_EQ(lc2.streams + rc2.streams, 0);

  // The left rows' texts are kept in a temporary file: a temporary folder
  // that cannot hold one fails the compare before any row is read.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  setenv("TMPDIR", "/nonexistent-kelpotter-tmp", 1);
  CountingClient lc3(*left_), rc3(*right_);
  Outcome no_tmp = Compare(Options(l, r, ""), &lc3, &rc3);
  if (tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_FALSE(no_tmp.result);
  EXPECT_EQ(no_tmp.result.error().Message(),
            "scan left rows: create temporary file in /nonexistent-kelpotter-tmp: no such file or "
            "directory");
  EXPECT_EQ(lc3.streams + rc3.streams, 0);
}

// Hands the rows of the real stream on in descending order of their display
// texts, so that a test fixes the order the engine sees them in.
class ReorderingClient final : public datasource::testing::ClientWrapper {
 public:
  using ClientWrapper::ClientWrapper;
  kelpotter::Result<void> StreamRows(const Context& ctx, const std::string& table,
                                     const datasource::Strings& columns, const std::string& where,
                                     const datasource::RowCallback& fn) override {
    std::vector<std::pair<std::vector<std::string>, datasource::Row>> rows;
    KO_TRY(ClientWrapper::StreamRows(ctx, table, columns, where,
                                     [&](datasource::Row& row) -> kelpotter::Result<void> {
                                       std::vector<std::string> texts;
                                       for (size_t i = 0; i < row.size(); ++i) {
                                         texts.push_back(row.DisplayAt(i));
                                       }
                                       rows.emplace_back(std::move(texts), std::move(row));
                                       return {};
                                     }));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [texts, row] : rows) KO_TRY(fn(row));
    return {};
  }
};

// The leftovers of the left side come in the order their signatures were
// first read, one sample per signature and one record per row, each showing
// the texts of the first left row read with that signature (rows equal
// under the rules may be spelt differently). Texts of any length and bytes,
// the empty text and NULL come back as read.
TEST_P(CompareDb, WithoutKeyLeftoverOrderAndTexts) {
  const std::string note_type = ldb() == Db::kPostgres ? "TEXT" : "MEDIUMTEXT";
  const std::string long_text(70000, 'x');
  std::vector<std::string> left_rows = {
      "'a', 'x', NULL, 1", "'b', 'x', '', 2", "'b', 'x', '', 3", "'c', 'y', NULL, 4",
      "'c', 'yes', NULL, 5", "'c', 'y', NULL, 6", "'d', 'x', '" + long_text + "', 7",
      "'e', 'n', '\xc3\xa9t\xc3\xa9 \xe2\x98\x83', 8"};
  // Many rows with no partner, of varied lengths, so that the texts kept of
  // the left side cross every buffer boundary.
  for (int i = 0; i < 1500; ++i) {
    left_rows.push_back(fmt::format("'0{:04}', 'x', '{}', {}", i, std::string(i % 97 * 7, 'n'), i));
  }
  Table l(*left_, ldb(), Name("nokeyorder", 'l'),
          "name {text}, status {text}, note " + note_type + ", only_left {int}", left_rows);
  const std::string right_note_type = rdb() == Db::kPostgres ? "TEXT" : "MEDIUMTEXT";
  Table r(*right_, rdb(), Name("nokeyorder", 'r'),
          "name {text}, status {text}, note " + right_note_type,
          {"'a', 'x', NULL", "'b', 'x', ''", "'c', 'y', NULL", "'z', '1', NULL", "'f', 'q', ''"});
  ReorderingClient lc(*left_), rc(*right_);
  CompareOptions o = Options(l, r, "");
  o.SampleLimit = 3;
  o.EquivalentValues = *config::ParseEquivalentValueSpec("status:yes=y").value();
  Outcome run = Compare(o, &lc, &rc);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  const diff::Result& res = *run.result;
  EXPECT_EQ(res.Summary.MatchedRows, 3);
  EXPECT_EQ(res.Summary.MissingInRight, 5 + 1500);
  EXPECT_EQ(res.Summary.ExtraInRight, 2);

  auto values = [](std::string name, std::string status, std::string note) {
    return ValueMap{
        {"name", std::move(name)}, {"note", std::move(note)}, {"status", std::move(status)}};
  };
  const std::string e_note = "\xc3\xa9t\xc3\xa9 \xe2\x98\x83";
  std::vector<MismatchRecord> want = {
      {"extra_in_right", "", {}, values("z", "1", "null"), {}, {}},
      {"extra_in_right", "", {}, values("f", "q", ""), {}, {}},
  };
  auto missing = [&](ValueMap v) {
    want.push_back({"missing_in_right", "", {}, std::move(v), {}, {}});
  };
  missing(values("e", "n", e_note));
  missing(values("d", "x", long_text));
  missing(values("c", "yes", "null"));
  missing(values("c", "yes", "null"));
  missing(values("b", "x", ""));
  for (int i = 1499; i >= 0; --i) {
    missing(values(fmt::format("0{:04}", i), "x", std::string(i % 97 * 7, 'n')));
  }
  ASSERT_EQ(run.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(run.records[i].Category, want[i].Category) << i;
    EXPECT_EQ(run.records[i].Values, want[i].Values) << i;
    EXPECT_TRUE(run.records[i].Key.empty());
  }
  ASSERT_EQ(res.Samples.ExtraInRight.size(), 2u);
  EXPECT_EQ(res.Samples.ExtraInRight[0].Values, want[0].Values);
  EXPECT_EQ(res.Samples.ExtraInRight[1].Values, want[1].Values);
  ASSERT_EQ(res.Samples.MissingInRight.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(res.Samples.MissingInRight[i].Key, "");
    EXPECT_EQ(res.Samples.MissingInRight[i].Values, want[2 + i].Values) << i;
  }
}

TEST_P(CompareDb, EmptyTables) {
  Table l(*left_, ldb(), Name("empty", 'l'), "id {int} PRIMARY KEY, v {text}");
  Table r(*right_, rdb(), Name("empty", 'r'), "id {int} PRIMARY KEY, v {text}");
  for (const char* key : {"id", ""}) {
    SCOPED_TRACE(key);
    Outcome run = Compare(Options(l, r, key));
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_TRUE(run.result->Counts.Match);
    EXPECT_EQ(run.result->Summary.MatchedRows + run.result->Summary.MissingInRight +
                  run.result->Summary.ExtraInRight,
              0);
    EXPECT_THAT(run.records, IsEmpty());
    EXPECT_EQ(run.progress.back(), "compare finished: 0 matched | 0 changed | 0 missing | 0 extra");
    if (ldb() == rdb()) {
      EXPECT_FALSE(run.result->HasDifferences());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompareDb,
                         ::testing::Values(Pair{Db::kPostgres, Db::kPostgres},
                                           Pair{Db::kMySQL, Db::kMySQL},
                                           Pair{Db::kPostgres, Db::kMySQL},
                                           Pair{Db::kMySQL, Db::kPostgres}),
                         [](const auto& info) { return PairName(info.param); });

class CompareRulesDb : public CompareDb {};

// MySQL keeps a wall clock, PostgreSQL an instant: the zone rule says how to
// read the wall clock. Equivalences and blank-as-NULL settle the others.
TEST_P(CompareRulesDb, ZoneEquivalenceAndBlankRules) {
  // The MySQL side holds the wall clock at +02:00, the PostgreSQL side the
  // instant; a PostgreSQL TIMESTAMP already reads as a UTC instant, so the
  // rule cannot move it.
  auto side = [](Db db, char which) {
    const bool wall = db == Db::kMySQL;
    std::vector<std::string> rows =
        which == 'l' ? std::vector<std::string>{"1, '{1}', 'y', ''", "2, '{2}', 'no', 'x'"}
                     : std::vector<std::string>{"1, '{1}', 'yes', NULL", "2, '{2}', 'no', 'x'"};
    for (auto& row : rows) {
      row.replace(row.find("{"), 3, "2024-03-01 " + std::string(wall ? "12" : "10") + ":" +
                                        (row[0] == '1' ? "00" : "30") + ":00");
    }
    return std::make_pair(std::string("id {int} PRIMARY KEY, seen ") + (wall ? "{wall}" : "{ts}") +
                              ", status {text}, note {text}",
                          rows);
  };
  auto [lcols, lrows] = side(ldb(), 'l');
  auto [rcols, rrows] = side(rdb(), 'r');
  Table l(*left_, ldb(), Name("rules", 'l'), lcols, lrows);
  Table r(*right_, rdb(), Name("rules", 'r'), rcols, rrows);

  Outcome plain = Compare(Options(l, r, "id"));
  ASSERT_TRUE(plain.result) << plain.result.error().Message();
  EXPECT_EQ(plain.result->Summary.ChangedRows, 2);
  ASSERT_EQ(plain.result->Samples.Changed.size(), 2u);
  EXPECT_THAT(plain.result->Samples.Changed[0].MismatchedColumns,
              ElementsAre("seen", "status", "note"));

  CompareOptions o = Options(l, r, "id");
  o.DateTimeTimezones = *config::ParseDateTimeTimezoneSpec("SEEN=+02:00").value();
  o.EquivalentValues = *config::ParseEquivalentValueSpec("status:yes=y").value();
  o.EmptyStringAsNull = true;
  Outcome ruled = Compare(o);
  ASSERT_TRUE(ruled.result) << ruled.result.error().Message();
  EXPECT_EQ(ruled.result->Summary.MatchedRows, 2);
  EXPECT_EQ(ruled.result->Summary.ChangedRows, 0);

  EXPECT_THAT(ruled.result->EquivalentColumns, ElementsAre("status"));
  EXPECT_TRUE(ruled.result->EmptyStringAsNull);
}

INSTANTIATE_TEST_SUITE_P(CrossPairs, CompareRulesDb,
                         ::testing::Values(Pair{Db::kMySQL, Db::kPostgres},
                                           Pair{Db::kPostgres, Db::kMySQL}),
                         [](const auto& info) { return PairName(info.param); });

class CompareLimitsDb : public CompareDb {};

// Samples are capped; counters and records are not. A writer error ends
// the compare as it is, or wrapped in the scan of the right side.
TEST_P(CompareLimitsDb, SamplesProgressAndWriterErrors) {
  std::vector<std::string> rows;
  for (int i = 1; i <= 100; ++i) rows.push_back(fmt::format("{}, 'v{}', {}", i, i, i));
  Table l(*left_, ldb(), Name("lim", 'l'), "id {int} PRIMARY KEY, v {text}, left_only {int}", rows);
  Table r(*right_, rdb(), Name("lim", 'r'), "id {int} PRIMARY KEY, v {text}");

  for (int64_t limit : {0, 2}) {
    CompareOptions o = Options(l, r, "id");
    o.SampleLimit = limit;
    Outcome run = Compare(o);
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_EQ(run.result->Summary.MissingInRight, 100);
    EXPECT_EQ(run.records.size(), 100u);
    ASSERT_EQ(run.result->Samples.MissingInRight.size(), static_cast<size_t>(limit));
    if (limit == 2) {
      EXPECT_EQ(run.result->Samples.MissingInRight[1].Key, "2");
      EXPECT_EQ(run.result->Samples.MissingInRight[1].Values, (ValueMap{{"v", "v2"}}));
    }
    EXPECT_THAT(run.result->Schema.LeftOnly, ElementsAre("left_only"));
    // 100 rows: a line every 5 steps once the counts are in (at most 20),
    // each showing the right side's rows; counts that come in after the
    // merge show its end once.
    int periodic = 0, streaming = 0;
    for (const auto& p : run.progress) {
      periodic += p == "streaming ordered rows by key id: 0/0";
      streaming += p.starts_with("streaming ordered rows by key id: ");
    }
    EXPECT_EQ(periodic, streaming);
    EXPECT_GE(periodic, 1 + 1);
    EXPECT_LE(periodic, 1 + 20);
  }

  auto failing = [](const MismatchRecord&) -> kelpotter::Result<void> { return Fail("disk full"); };
  CompareOptions keyed = Options(l, r, "id");
  keyed.MismatchWriter = failing;
  Outcome k = Compare(keyed);
  ASSERT_FALSE(k.result);
  EXPECT_EQ(k.result.error().Message(), "disk full");

  // Without a key: an extra row fails inside the right scan, a missing row
  // in the final walk.
  CompareOptions extra = Options(r, l, "");
  extra.MismatchWriter = failing;
  Outcome e = Compare(extra, right_.get(), left_.get());
  ASSERT_FALSE(e.result);
  EXPECT_EQ(e.result.error().Message(), "scan right rows: disk full");
  CompareOptions missing = Options(l, r, "");
  missing.MismatchWriter = failing;
  Outcome m = Compare(missing);
  ASSERT_FALSE(m.result);
  EXPECT_EQ(m.result.error().Message(), "disk full");
}

INSTANTIATE_TEST_SUITE_P(Pairs, CompareLimitsDb,
                         ::testing::Values(Pair{Db::kPostgres, Db::kMySQL}),
                         [](const auto& info) { return PairName(info.param); });

// Hands `rows` made-up rows to the caller of StreamRows, then fails when
// `fail` is set; counts the rows it handed over.
class ScriptedStream final : public datasource::testing::ClientWrapper {
 public:
  ScriptedStream(datasource::Client& target, int rows, bool fail)
      : ClientWrapper(target), rows_(rows), fail_(fail) {}
  kelpotter::Result<void> StreamRows(const Context&, const std::string&,
                                     const datasource::Strings& columns, const std::string&,
                                     const datasource::RowCallback& fn) override {
    for (int i = 0; i < rows_; ++i) {
      auto v = datasource::NormalizeValue(datasource::Value::Text(fmt::format("r{}", i)));
      datasource::Row row;
      row.Set(columns.at(0), v.raw, v.display, v.canonical);
      ++handed;
      KO_TRY(fn(row));
    }
    if (fail_) return Fail("connection lost");
    return {};
  }
  kelpotter::Result<int64_t> RowCount(const Context&, const std::string&,
                                      const std::string&) override {
    return rows_;
  }
  int handed = 0;

 private:
  int rows_;
  bool fail_;
};

// Without a key each side is read on a thread of its own: the rows read
// before a read fails are still compared and recorded before the failure
// comes back, and a writer that fails stops the read at once instead of
// letting it run to the end.
TEST(CompareNoKeyDb, FailuresInTheMiddleOfAScan) {
  auto pg = OpenDb(Db::kPostgres);
  ASSERT_TRUE(pg);
  Table l(*pg, Db::kPostgres, "diff_nokeyfail_l", "v {text}");
  Table r(*pg, Db::kPostgres, "diff_nokeyfail_r", "v {text}");
  std::vector<MismatchRecord> records;
  CompareOptions o;
  o.LeftTable = l.name();
  o.RightTable = r.name();
  o.SampleLimit = 10;
  o.MismatchWriter = [&](const MismatchRecord& rec) -> kelpotter::Result<void> {
    records.push_back(rec);
    return {};
  };

  ScriptedStream failing(*pg, 1500, true);
  auto read_failed = Engine{}.Compare(Bg(), *pg, failing, o);
  ASSERT_FALSE(read_failed);
  EXPECT_EQ(read_failed.error().Message(), "scan right rows: connection lost");
  ASSERT_EQ(records.size(), 1500u);
  EXPECT_EQ(records.back().Values, (ValueMap{{"v", "r1499"}}));

  records.clear();
  ScriptedStream endless(*pg, 1000000, false);
  o.MismatchWriter = [&](const MismatchRecord& rec) -> kelpotter::Result<void> {
    if (records.size() == 3) return Fail("disk full");
    records.push_back(rec);
    return {};
  };
  auto write_failed = Engine{}.Compare(Bg(), *pg, endless, o);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().Message(), "scan right rows: disk full");
  EXPECT_LT(endless.handed, 10000);
}

// Hands the given rows (display and canonical text of the one column) to
// the caller of StreamRows, in order, then fails when `fail` is set.
class ListedStream final : public datasource::testing::ClientWrapper {
 public:
  ListedStream(datasource::Client& target, std::vector<std::pair<std::string, std::string>> rows,
               bool fail = false)
      : ClientWrapper(target), rows_(std::move(rows)), fail_(fail) {}
  kelpotter::Result<void> StreamRows(const Context&, const std::string&,
                                     const datasource::Strings& columns, const std::string&,
                                     const datasource::RowCallback& fn) override {
    for (const auto& [display, canonical] : rows_) {
      datasource::Row row;
      row.Set(columns.at(0), datasource::Value::Text(display), display, canonical);
      KO_TRY(fn(row));
    }
    if (fail_) return Fail("connection lost");
    return {};
  }
  // The count of the rows it hands over, as one snapshot gives both.
  kelpotter::Result<int64_t> RowCount(const Context&, const std::string&,
                                      const std::string&) override {
    return static_cast<int64_t>(rows_.size());
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
  bool fail_;
};

// `n` rows "<prefix><i>", each its own canonical text.
std::vector<std::pair<std::string, std::string>> Distinct(const std::string& prefix, int n) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < n; ++i) {
    std::string text = fmt::format("{}{}", prefix, i);
    rows.emplace_back(text, "s:" + text);
  }
  return rows;
}

// Both sides are read at once, so a right row may come before the left row
// that takes it. Whatever the order, the right rows of one signature take
// the left rows in the order they were read: of two equal right rows and
// one equal left row, the later right row is the extra one, and the
// records are those of reading the whole left side first. The batches are
// paired in turn, so the first equal right row (in the right side's first
// batch) is read before its left partner (in the left side's second) and
// the second after it.
TEST(CompareNoKeyDb, RightRowsAheadOfTheirPartnerTakeItInReadOrder) {
  auto pg = OpenDb(Db::kPostgres);
  ASSERT_TRUE(pg);
  Table l(*pg, Db::kPostgres, "diff_nokeyahead_l", "v {text}");
  Table r(*pg, Db::kPostgres, "diff_nokeyahead_r", "v {text}");
  auto left_rows = Distinct("l", 1200);
  left_rows[600] = {"A-left", "s:A"};
  auto right_rows = Distinct("r", 1200);
  right_rows[10] = {"A-first", "s:A"};
  right_rows[700] = {"A-second", "s:A"};
  ListedStream lc(*pg, left_rows), rc(*pg, right_rows);

  std::vector<MismatchRecord> records;
  CompareOptions o;
  o.LeftTable = l.name();
  o.RightTable = r.name();
  o.SampleLimit = 2000;
  o.MismatchWriter = [&](const MismatchRecord& rec) -> kelpotter::Result<void> {
    records.push_back(rec);
    return {};
  };
  auto res = Engine{}.Compare(Bg(), lc, rc, o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Summary.MatchedRows, 1);
  EXPECT_EQ(res->Summary.ExtraInRight, 1199);
  EXPECT_EQ(res->Summary.MissingInRight, 1199);

  std::vector<std::string> want;
  for (size_t i = 0; i < right_rows.size(); ++i) {
    if (i != 10) want.push_back("extra_in_right:" + right_rows[i].first);
  }
  for (size_t i = 0; i < left_rows.size(); ++i) {
    if (i != 600) want.push_back("missing_in_right:" + left_rows[i].first);
  }
  std::vector<std::string> got;
  for (const auto& rec : records) got.push_back(rec.Category + ":" + rec.Values.at("v"));
  EXPECT_EQ(got, want);
  ASSERT_EQ(res->Samples.ExtraInRight.size(), 1199u);
  EXPECT_EQ(res->Samples.ExtraInRight[699].Values.at("v"), "A-second");
}

// A side whose read fails ends the compare with that side's failure, as if
// the left side were read first and the right side after it: a failed left
// read stops the right read and records nothing of it; a failed right read
// is reported once the left side is in, after the records of the right rows
// read before it.
TEST(CompareNoKeyDb, AFailedSideEndsBothReads) {
  auto pg = OpenDb(Db::kPostgres);
  ASSERT_TRUE(pg);
  Table l(*pg, Db::kPostgres, "diff_nokeyboth_l", "v {text}");
  Table r(*pg, Db::kPostgres, "diff_nokeyboth_r", "v {text}");
  std::vector<MismatchRecord> records;
  CompareOptions o;
  o.LeftTable = l.name();
  o.RightTable = r.name();
  o.MismatchWriter = [&](const MismatchRecord& rec) -> kelpotter::Result<void> {
    records.push_back(rec);
    return {};
  };

  ListedStream failing_left(*pg, Distinct("l", 1500), true);
  ScriptedStream endless(*pg, 1000000, false);
  auto left_failed = Engine{}.Compare(Bg(), failing_left, endless, o);
  ASSERT_FALSE(left_failed);
  EXPECT_EQ(left_failed.error().Message(), "scan left rows: connection lost");
  EXPECT_THAT(records, IsEmpty());
  EXPECT_LT(endless.handed, 100000);

  ListedStream left(*pg, Distinct("l", 5000));
  ListedStream failing_right(*pg, Distinct("r", 1500), true);
  auto right_failed = Engine{}.Compare(Bg(), left, failing_right, o);
  ASSERT_FALSE(right_failed);
  EXPECT_EQ(right_failed.error().Message(), "scan right rows: connection lost");
  ASSERT_EQ(records.size(), 1500u);
  EXPECT_EQ(records.front().Category, "extra_in_right");
  EXPECT_EQ(records.back().Values, (ValueMap{{"v", "r1499"}}));
}

// Both sides stream page by page: reads per side follow the page size.
TEST(CompareStreamDb, PageReadsPerSide) {
  auto pg = OpenDb(Db::kPostgres);
  auto my = OpenDb(Db::kMySQL);
  ASSERT_TRUE(pg && my);
  std::vector<std::string> rows;
  for (int i = 1; i <= 2500; ++i) rows.push_back(fmt::format("{}, 'v{}'", i, i));
  Table l(*pg, Db::kPostgres, "diff_reads_l", "id {int} PRIMARY KEY, v {text}", rows);
  Table r(*my, Db::kMySQL, "diff_reads_r", "id {int} PRIMARY KEY, v {text}", rows);
  for (int64_t batch : {1000, 500, 0}) {
    SCOPED_TRACE(batch);
    CountingClient lc(*pg), rc(*my);
    CompareOptions o;
    o.LeftTable = l.name();
    o.RightTable = r.name();
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.BatchSize = batch;
    auto res = Engine{}.Compare(Bg(), lc, rc, o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Summary.MatchedRows, 2500);
    EXPECT_FALSE(res->HasDifferences() && res->Schema.Match);
    const int want = batch == 500 ? 6 : 4;
    EXPECT_EQ(lc.fetches, want);
    EXPECT_EQ(rc.fetches, want);
    // The primary keys prove every key a page's last row's alone.
    EXPECT_EQ(lc.key_counts + rc.key_counts, 0);
    EXPECT_THAT(lc.fetched_columns.front(), ElementsAre("id", "v"));
  }
}

}  // namespace
}  // namespace kelpotter::diff
