/*
 * Checks the parts of a compare that need no database: the progress interval, the schema
 * comparison, the verdict on whether anything differs, and the JSON form of results and records.
 * Inputs are built in memory, so no rows are read and the counters and samples are set by hand.
 * The schema tests feed column lists through CompareSchema and look at both its diff and the
 * column lists it hands on. The JSON tests compare exact text, so a change of member order,
 * omission or escaping fails them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "diff/diff.h"

namespace kelpotter::diff {
namespace {

using datasource::ColumnInfo;
using ::testing::ElementsAre;

TEST(ProgressIntervalForCount, Rule) {
  struct Case {
    int64_t chunk, larger, want;
  };
  // The wanted values follow a twentieth of the larger count, held to the chunk size: 50000 / 20 =
  // 2500, while 1000000 / 20 = 50000 is cut to the chunk of 10000. A count of 19 gives 0 by
  // integer division and falls back to the chunk, where 20 gives 1. A chunk of 100000 shows the
  // upper bound of 25000, and a chunk of zero or less yields 5000.
  const Case cases[] = {
      {10000, 1000000, 10000}, {10000, 50000, 2500}, {10000, 10, 10000},
      {100000, 10000000, 25000}, {0, 10000000, 5000}, {-3, 0, 5000},
      {10000, 40000, 2000},    {10000, 19, 10000},  {10000, 20, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressIntervalForCount(c.chunk, c.larger), c.want) << c.chunk << " " << c.larger;
  }
}

// Marks every column nullable; a test that needs otherwise changes the returned list.
std::vector<ColumnInfo> Cols(std::vector<std::pair<std::string, std::string>> cols) {
  std::vector<ColumnInfo> out;
  for (auto& [n, t] : cols) out.push_back(ColumnInfo{n, t, true});
  return out;
}

TEST(CompareSchema, SidesTypesAndComparedColumns) {
  auto left = Cols({{"id", "INT"}, {"Name", "VARCHAR"}, {"note", "TEXT"}});
  // "ID" and " name " must pair with "id" and "Name", so matching disregards case and surrounding
  // spaces.
  auto right = Cols({{"ID", "BIGINT"}, {" name ", "NVARCHAR"}, {"extra", "INT"}});
  auto loose = CompareSchema(left, right, {"id"}, {}, false);
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_FALSE(loose->Diff.Match);
  EXPECT_THAT(loose->Diff.LeftOnly, ElementsAre("note"));
  EXPECT_THAT(loose->Diff.RightOnly, ElementsAre("extra"));
  EXPECT_TRUE(loose->Diff.TypeMismatches.empty());
  EXPECT_THAT(loose->Compared, ElementsAre("Name"));
  // Each side keeps its own spelling, spaces included, because the rows of that side are read by
  // these names.
  EXPECT_THAT(loose->RightCompared, ElementsAre(" name "));
  EXPECT_THAT(loose->LeftKeys, ElementsAre("id"));
  EXPECT_THAT(loose->RightKeys, ElementsAre("ID"));
  EXPECT_EQ(loose->Diff.LeftColumns.size(), 3u);

  auto strict = CompareSchema(left, right, {"id"}, {}, true);
  ASSERT_TRUE(strict);
  // Mismatches carry the left side's name and come in byte order, not column order: "Name"
  // precedes "id" since capitals sort first.
  EXPECT_THAT(strict->Diff.TypeMismatches,
              ElementsAre(TypeMismatch{"Name", "VARCHAR", "NVARCHAR"},
                          TypeMismatch{"id", "INT", "BIGINT"}));
  // A type mismatch, even a strict one, does not take the column out of the compare.
  EXPECT_THAT(strict->Compared, ElementsAre("Name"));
}

TEST(CompareSchema, IgnoredOrderAndNullability) {
  auto left = Cols({{"a", "INT"}, {"b", "TEXT"}, {"skip", "INT"}, {"Zeta", "INT"}, {"alpha", "INT"}});
  auto right = Cols({{"b", "TEXT"}, {"a", "INT"}});
  // This is column b. The list is used again below against an all-nullable left side, which must
  // still match.
  right[0].Nullable = false;
  auto r = CompareSchema(left, right, {}, {"SKIP"}, false);
  ASSERT_TRUE(r);
  // Sorting without regard to case would put "alpha" first.
  EXPECT_THAT(r->Diff.LeftOnly, ElementsAre("Zeta", "alpha"));
  EXPECT_THAT(r->Compared, ElementsAre("a", "b"));
  EXPECT_EQ(r->Diff.LeftColumns.size(), 4u);  // the ignored column is not described

  // Same columns, other order and nullability: a match.
  auto same = CompareSchema(Cols({{"a", "INT"}, {"b", "TEXT"}}), right, {"a"}, {}, true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Diff.Match);

  // Everything of one side ignored: no descriptors, written as null.
  auto all = CompareSchema(Cols({{"x", "INT"}}), right, {}, {"x"}, false);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Diff.LeftColumns.empty());
  base::json::Json j = ToJson(all->Diff);
  EXPECT_TRUE(j["left_columns"].is_null());
  EXPECT_FALSE(j["right_columns"].is_null());
}

TEST(CompareSchema, MissingKeyColumn) {
  auto left = Cols({{"id", "INT"}, {"k2", "INT"}});
  auto right = Cols({{"id", "INT"}});
  auto r = CompareSchema(left, right, {"ID", "K2"}, {}, false);
  ASSERT_FALSE(r);
  // The message quotes the key as the caller wrote it, "K2", not the left column's "k2". "ID"
  // passes on both sides first.
  EXPECT_EQ(r.error().Message(), "key column \"K2\" not found in right schema");
  auto both = CompareSchema(right, right, {"nope"}, {}, false);
  ASSERT_FALSE(both);
  // With the key absent from both sides, the left one is named.
  EXPECT_EQ(both.error().Message(), "key column \"nope\" not found in left schema");

  // A key column of another type is a mismatch but never compared.
  auto typed = CompareSchema(Cols({{"id", "INT"}, {"v", "TEXT"}}),
                             Cols({{"id", "VARCHAR"}, {"v", "TEXT"}}), {"id"}, {}, false);
  ASSERT_TRUE(typed);
  // Types are compared even without strict mode: INT against BIGINT passed above, INT against
  // VARCHAR does not.
  EXPECT_THAT(typed->Diff.TypeMismatches, ElementsAre(TypeMismatch{"id", "INT", "VARCHAR"}));
  EXPECT_THAT(typed->Compared, ElementsAre("v"));
}

TEST(HasDifferences, AnyFinding) {
  Result r;
  r.Schema.Match = true;
  r.Counts.Match = true;
  r.Summary.MatchedRows = 5;
  EXPECT_FALSE(r.HasDifferences());
  // Each change is made to a fresh copy of the clean result, so every finding has to count on its
  // own.
  auto with = [&](auto change) {
    Result c = r;
    change(c);
    return c.HasDifferences();
  };
  EXPECT_TRUE(with([](Result& c) { c.Schema.Match = false; }));
  EXPECT_TRUE(with([](Result& c) { c.Counts.Match = false; }));
  EXPECT_TRUE(with([](Result& c) { c.Summary.ChangedRows = 1; }));
  EXPECT_TRUE(with([](Result& c) { c.Summary.MissingInRight = 1; }));
  EXPECT_TRUE(with([](Result& c) { c.Summary.ExtraInRight = 1; }));
}

TEST(Json, ResultMembersInOrderWithOmissions) {
  Result r;
  r.LeftTable = "a";
  r.RightTable = "b";
  r.Key = "id";
  r.LeftDriver = "postgres";
  r.RightDriver = "mysql";
  r.StartedAt = base::Instant{1709287200, 500000000, 0, "UTC"};
  r.CompletedAt = base::Instant{1709287201, 0, 0, "UTC"};
  r.Schema.Match = true;
  r.Schema.LeftColumns = {{"id", "INT4", false}};
  r.Counts = {true, 2, 2};
  r.Summary.MatchedRows = 2;
  r.ComparedCols = {"id", "name"};
  // Empty optional members such as "table" and "where" are left out, but false flags and zero
  // counters are written. An empty column list becomes null, and samples without entries become
  // {}.
  EXPECT_EQ(base::json::DumpIndented(ToJson(r)), R"({
  "left_table": "a",
  "right_table": "b",
  "key": "id",
  "strict_types": false,
  "left_driver": "postgres",
  "right_driver": "mysql",
  "started_at": "2024-03-01T10:00:00.5Z",
  "completed_at": "2024-03-01T10:00:01Z",
  "schema": {
    "match": true,
    "left_columns": [
      {
        "name": "id",
        "database_type": "INT4",
        "nullable": false
      }
    ],
    "right_columns": null
  },
  "counts": {
    "match": true,
    "left": 2,
    "right": 2
  },
  "summary": {
    "matched_rows": 2,
    "changed_rows": 0,
    "missing_in_right": 0,
    "extra_in_right": 0
  },
  "samples": {},
  "compared_columns": [
    "id",
    "name"
  ]
})");

  // Fills the optional members on the same result, to show where each one falls among those
  // already pinned.
  r.Table = "a";
  r.EmptyStringAsNull = true;
  r.IgnoredColumns = {"x"};
  r.DateOnlyColumns = {"d"};
  r.EquivalentColumns = {"s"};
  r.Where = "a < 1 & b > 2";
  r.Schema.LeftOnly = {"lo"};
  r.Schema.TypeMismatches = {{"c", "INT", "TEXT"}};
  r.Samples.MissingInRight = {{"1", {{"z", "9"}, {"a", "1"}}}};
  r.Samples.Changed = {{"2", {"name"}, {{"name", "x"}}, {{"name", "y"}}}};
  auto j = ToJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("table", "left_table", "right_table", "key", "strict_types",
                                "empty_string_as_null", "ignored_columns", "date_only_columns",
                                "equivalent_columns", "left_driver", "right_driver", "where",
                                "started_at", "completed_at", "schema", "counts", "summary",
                                "samples", "compared_columns"));
  const std::string text = base::json::DumpIndented(j);
  // The raw string searches for the escapes as literal characters: <, & and > must not appear bare
  // in the output.
  EXPECT_NE(text.find(R"("where": "a \u003c 1 \u0026 b \u003e 2")"), std::string::npos);
  // Values given as z, a come out sorted by name, and the empty "extra_in_right" list is dropped.
  EXPECT_EQ(base::json::DumpCompact(j["samples"]),
            R"({"missing_in_right":[{"key":"1","values":{"a":"1","z":"9"}}],)"
            R"("changed":[{"key":"2","mismatched_columns":["name"],"left":{"name":"x"},)"
            R"("right":{"name":"y"}}]})");
  EXPECT_EQ(base::json::DumpCompact(j["schema"]["type_mismatches"]),
            R"([{"column":"c","left_type":"INT","right_type":"TEXT"}])");
}

TEST(Json, MismatchRecordOmitsEmptyMembers) {
  // The empty age stays: only empty members of the record are omitted, not empty texts inside its
  // values.
  MismatchRecord missing{"missing_in_right", "7", {}, {{"name", "Ann"}, {"age", ""}}, {}, {}};
  EXPECT_EQ(base::json::DumpCompact(ToJson(missing)),
            R"({"category":"missing_in_right","key":"7","values":{"age":"","name":"Ann"}})");
  // The mismatched columns keep their given order b, a, while the left and right values are sorted
  // by name.
  MismatchRecord changed{"changed", "k", {"b", "a"}, {}, {{"b", "1"}, {"a", "2"}}, {{"b", "3"}, {"a", "4"}}};
  EXPECT_EQ(base::json::DumpCompact(ToJson(changed)),
            R"({"category":"changed","key":"k","mismatched_columns":["b","a"],)"
            R"("left":{"a":"2","b":"1"},"right":{"a":"4","b":"3"}})");
  // An empty key is omitted altogether rather than written as "".
  MismatchRecord keyless{"extra_in_right", "", {}, {{"v", "1"}}, {}, {}};
  EXPECT_EQ(base::json::DumpCompact(ToJson(keyless)),
            R"({"category":"extra_in_right","values":{"v":"1"}})");
}

}  // namespace
}  // namespace kelpotter::diff
