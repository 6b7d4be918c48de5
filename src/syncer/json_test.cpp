// The JSON form of the sync result: member order and the members left out
// when empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syncer/syncer.h"

namespace kelpotter::syncer {
namespace {

// Walks the top level of j in its stored order, so comparing the returned list checks order as
// well as presence; nested objects need a call of their own.
std::vector<std::string> Keys(const base::json::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Serializes one Result twice, first with its optional members empty, then with them filled.
// Inexact and Cascades stay empty both times; a test that fills them must expect their names after
// "samples", in that order.
TEST(SyncJsonTest, MembersInRecordOrderWithEmptyOptionalOnesLeftOut) {
  Result r;
  r.LeftTable = "orders";
  r.RightTable = "orders_copy";
  r.Key = "id";
  r.Schema.Match = true;
  r.Counts = {3, 4};
  r.Summary.ToInsert = 1;
  const auto bare = ToJson(r);
  EXPECT_EQ(Keys(bare), (std::vector<std::string>{
                            "left_table", "right_table", "key", "strict_types", "left_driver",
                            "right_driver", "apply", "delete_missing", "started_at",
                            "completed_at", "schema", "counts", "summary", "samples"}));
  EXPECT_EQ(Keys(bare["schema"]), std::vector<std::string>{"match"});
  EXPECT_EQ(Keys(bare["counts"]), (std::vector<std::string>{"left", "right"}));
  EXPECT_EQ(Keys(bare["summary"]),
            (std::vector<std::string>{"unchanged", "to_insert", "to_update", "to_delete",
                                      "applied_inserts", "applied_updates", "applied_deletes"}));
  // Being empty is not enough, since an empty array would pass that too; the type is checked
  // first.
  EXPECT_TRUE(bare["samples"].is_object());
  EXPECT_TRUE(bare["samples"].empty());

  r.Table = "orders";
  r.EmptyStringAsNull = true;
  r.IgnoredColumns = {"note"};
  r.DateOnlyColumns = {"day"};
  r.ReplaceOnConflict = {"email"};
  r.EquivalentColumns = {"status"};
  r.Where = "id > 0";
  // Match stays true beside these differences, because the schema check below compares member
  // names and not their values.
  r.Schema.LeftOnly = {"a"};
  r.Schema.RightOnly = {"b"};
  r.Schema.TypeMismatches = {{"c", "INT", "TEXT"}};
  r.Samples.Insert = {{"4", {{"id", "4"}, {"name", "n"}}}};
  r.Samples.Delete = {{"3", {{"id", "3"}}}};
  r.Samples.Update = {{"2", {"name"}, {{"name", "old"}}, {{"name", "new"}}}};
  const auto full = ToJson(r);
  // The bare list's 14 names keep their relative order and 7 join them: "table" in front, five
  // between "strict_types" and "left_driver", and "where" after "right_driver".
  EXPECT_EQ(Keys(full),
            (std::vector<std::string>{
                "table", "left_table", "right_table", "key", "strict_types",
                "empty_string_as_null", "ignored_columns", "date_only_columns",
                "replace_on_conflict", "equivalent_columns", "left_driver", "right_driver",
                "where", "apply", "delete_missing", "started_at", "completed_at", "schema",
                "counts", "summary", "samples"}));
  EXPECT_EQ(Keys(full["schema"]),
            (std::vector<std::string>{"match", "left_only", "right_only", "type_mismatches"}));
  EXPECT_EQ(Keys(full["samples"]), (std::vector<std::string>{"insert", "delete", "update"}));
  // Comparing the dumped text fixes the values and the inner member order together, which Keys
  // alone would not.
  EXPECT_EQ(full["samples"]["insert"][0].dump(), R"({"key":"4","values":{"id":"4","name":"n"}})");
  EXPECT_EQ(full["samples"]["update"][0].dump(),
            R"({"key":"2","mismatched_columns":["name"],"left":{"name":"old"},"right":{"name":"new"}})");
}

}  // namespace
}  // namespace kelpotter::syncer
