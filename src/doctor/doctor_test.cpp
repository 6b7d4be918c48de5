// The doctor's judgement on figures already read: index coverage of the
// key and of the filter, the index census, the warnings and the JSON form.
#include "doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelpotter::doctor {
namespace {

using datasource::ColumnInfo;
using datasource::IndexInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The braces follow the member order of IndexInfo, name, columns, unique, primary, so a change to
// that order must be repeated here.
IndexInfo Index(std::string name, std::vector<std::string> columns, bool unique = false,
                bool primary = false) {
  return IndexInfo{std::move(name), std::move(columns), unique, primary};
}

TEST(KeyCoverage, BestLeadingMatchAndItsIndexes) {
  // The value best is the expected count of leading key columns matched, and listed holds the
  // summaries of the indexes that reach it. An index is covered when best equals the number of key
  // columns.
  struct Case {
    const char* name;
    std::vector<IndexInfo> indexes;
    std::vector<std::string> key;
    bool covered;
    int best;
    std::vector<std::string> listed;
  };
  // An index is compared with the key column by column and stops at the first difference or at the
  // end of either list. In the tie case, ix_1 stops at x against c and ix_2 simply ends, so both
  // reach 2. In the case after it the best goes from 2 to 3, which discards the two earlier names,
  // and ix_4 with 1 is ignored. A best of 0 lists nothing.
  const Case cases[] = {
      {"partial: two of three key columns",
       {Index("ix_ab", {"a", "b"})}, {"a", "b", "c"}, false, 2, {"ix_ab (a,b)"}},
      {"same columns in another order match nothing",
       {Index("ix_ba", {"b", "a"})}, {"a", "b"}, false, 0, {}},
      {"ties are listed in catalogue order",
       {Index("ix_1", {"a", "b", "x"}), Index("ix_2", {"a", "b"})}, {"a", "b", "c"}, false, 2,
       {"ix_1 (a,b,x)", "ix_2 (a,b)"}},
      {"a later better match replaces the earlier ones",
       {Index("ix_1", {"a", "b"}), Index("ix_2", {"a", "b"}), Index("ix_3", {"a", "b", "c"}),
        Index("ix_4", {"a"})},
       {"a", "b", "c"}, true, 3, {"ix_3 (a,b,c)"}},
      {"a wider index whose leading part is the key covers it",
       {Index("pk", {"id", "region", "day"}, true, true)}, {"id", "region"}, true, 2,
       {"pk (id,region,day)"}},
      {"names match trimmed and in any case",
       {Index("pk", {"ID", "Region"})}, {" id ", "REGION"}, true, 2, {"pk (ID,Region)"}},
      {"no indexes", {}, {"id"}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyIndexCheck k = EvaluateKeyCoverage(c.indexes, c.key);
    // Holds for the case without indexes too: the check counts as made once key columns are named,
    // and an empty catalogue means not covered.
    EXPECT_TRUE(k.Checked);
    EXPECT_EQ(k.Covered, c.covered);
    EXPECT_EQ(k.BestMatchPrefix, c.best);
    EXPECT_EQ(k.Indexes, c.listed);
  }
}

// The expected names carry the schema's spelling, not the filter's, and a column mentioned again
// keeps its first place.
TEST(FilterColumns, WordsNamingColumnsInOrderOfFirstMention) {
  std::vector<ColumnInfo> schema = {{"ID", "INT", false},
                                    {"Status", "TEXT", true},
                                    {"region_2", "TEXT", true},
                                    {"note", "TEXT", true}};
  struct Case {
    const char* where;
    std::vector<std::string> columns;
  };
  // Words that name no column, such as open, AND or lower, are passed over, so no knowledge of SQL
  // keywords or functions is needed.
  const Case cases[] = {
      {"status = 'open' AND id > 3", {"Status", "ID"}},
      {"STATUS = 'x' OR status IS NULL OR Status = 'y'", {"Status"}},
      // A word inside a quoted string counts like any other.
      {"status = 'note'", {"Status", "note"}},
      // A run that starts with digits gives its part from the first letter.
      {"9note = 1", {"note"}},
      // A longer word is one word: "region_2x" names no column.
      {"region_2x = 1 AND region_2 = 2", {"region_2"}},
      {"lower(note) LIKE 'a%'", {"note"}},
      {"1 = 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(FilterColumns(c.where, schema), c.columns);
  }
}

// The filter spells the first column exactly, yet the second is reported: names are matched
// without regard to case, so both share one entry and the later one replaces the earlier.
TEST(FilterColumns, LaterColumnWinsWhenNamesDifferOnlyInCase) {
  std::vector<ColumnInfo> schema = {{"code", "TEXT", true}, {"CODE", "TEXT", true}};
  EXPECT_THAT(FilterColumns("code = 1", schema), ElementsAre("CODE"));
}

TEST(FilterCoverage, OnlyTheFirstColumnOfAnIndexCounts) {
  // Four shapes: status in second place, which does not count; a name with blanks and a capital,
  // which matches after trimming; an index without columns, which must be passed over without
  // reading a first column; and a wider index that starts with status.
  std::vector<IndexInfo> indexes = {Index("ix_day_status", {"day", "status"}),
                                    Index("ix_status", {" Status "}), Index("empty", {}),
                                    Index("ix_status_day", {"status", "day"})};
  FilterIndexCheck f = EvaluateFilterCoverage(indexes, {"status"});
  EXPECT_TRUE(f.Checked);
  EXPECT_TRUE(f.Covered);
  EXPECT_THAT(f.FilterColumns, ElementsAre("status"));
  // Matching trims the names but the summary does not, hence the blanks inside the parentheses.
  // The order is that of the catalogue.
  EXPECT_THAT(f.LeadingIndexes, ElementsAre("ix_status ( Status )", "ix_status_day (status,day)"));

  // The column is indexed, but only behind day, so the filter was judged and found uncovered.
  FilterIndexCheck uncovered = EvaluateFilterCoverage({Index("ix_day_status", {"day", "status"})},
                                                      {"status"});
  EXPECT_TRUE(uncovered.Checked);
  EXPECT_FALSE(uncovered.Covered);
  EXPECT_THAT(uncovered.LeadingIndexes, IsEmpty());

  // Without filter columns there is nothing to judge: the check stays unmade instead of failing,
  // so it gives no cause for a warning.
  FilterIndexCheck none = EvaluateFilterCoverage(indexes, {});
  EXPECT_FALSE(none.Checked);
  EXPECT_FALSE(none.Covered);
}

TEST(IndexCensus, PrimaryOnlyByItsMark) {
  // The first index is unique as well as primary but is left out of the unique secondary count,
  // which is 1 for uq_code alone. The last one has a telling name but no primary mark and is
  // counted as secondary, giving 1 + 3 = 4.
  TableIndexCheck t = CountIndexes({Index("PRIMARY", {"id"}, true, true),
                                    Index("uq_code", {"code"}, true, false),
                                    Index("ix_day", {"day"}), Index("pk_lookalike", {"x"})});
  EXPECT_TRUE(t.Checked);
  EXPECT_EQ(t.Total, 4);
  EXPECT_EQ(t.Primary, 1);
  EXPECT_EQ(t.Secondary, 3);
  EXPECT_EQ(t.UniqueSecondary, 1);
}

// A result that raises no warning: matching schemas, equal small counts,
// a filter, no planned apply.
Result Quiet() {
  // The duplicate and index checks keep their defaults, with Checked false, and must stay silent
  // in that state although Covered is false too. Tests start from this record and change only what
  // they are about.
  Result r;
  r.Schema.Match = true;
  r.Counts = {10, 10};
  r.Key = "id";
  r.Where = "id > 0";
  return r;
}

TEST(Warnings, AllInTheirOrder) {
  Result r = Quiet();
  r.Key = "id, region";
  // A filter of blanks counts as no filter, which brings both the full-scan line and the line
  // about applying without one.
  r.Where = " ";
  r.Schema.Match = false;
  // The scan estimate uses the larger of the two counts, here 150000.
  r.Counts = {150000, 120000};
  // In order: checked, groups, rows beyond the first of each group, largest group, samples. Groups
  // of 3 and 2 rows would give these figures: 2 groups and 2 + 1 = 3 extra rows.
  r.LeftDuplicates = {true, 2, 3, 3, {}};
  r.RightDuplicates = {true, 1, 1, 2, {}};
  // One of two key columns is matched and two indexes tie, so the warning joins both with a
  // semicolon. The right side's prefix of 0 selects the other wording, that no index starts with
  // the key.
  r.LeftKeyIndex = {true, false, 1, {"ix_a (id)", "ix_b (id,day)"}};
  r.RightKeyIndex = {true, false, 0, {}};
  // These figures raise their warnings although the filter is blank: BuildWarnings takes each
  // record as filled in and does not check one against another.
  r.LeftWhereIndex = {true, false, {"status", "day"}, {}};
  r.RightWhereIndex = {true, false, {"status"}, {}};
  r.Apply = true;
  r.DeleteMissing = true;
  r.LeftTriggers = {"trg_a", "trg_b"};
  // In order: checked, total, primary, secondary, unique secondary. Eight secondary indexes reach
  // the limit for slow writes and, together with the triggers, also the lower one for the combined
  // warning.
  r.LeftIndexes = {true, 9, 1, 8, 0};
  r.MaxWrites = 100;
  r.MaxDeletes = 7;
  // The wording differs by side: extra rows are called deletable on the left only. A changed text
  // or a changed order of the steps in BuildWarnings breaks this list.
  EXPECT_THAT(
      BuildWarnings(r),
      ElementsAre(
          "schema differences detected", "row counts differ: left=150000 right=120000",
          "left table has 2 duplicate key groups (3 deletable duplicate rows)",
          "right table has 1 duplicate key groups (1 duplicate rows)",
          "left table key is only partially indexed (1 leading column(s) matched of id, region); "
          "best match: ix_a (id); ix_b (id,day)",
          "right table has no index that starts with the chosen key columns (id, region)",
          "no where filter is set; expect a full-table scan across roughly 150000 row(s)",
          "left table where columns (status, day) are not the leading columns of any detected "
          "index; filtered scans may still be expensive",
          "right table where columns (status) are not the leading columns of any detected index; "
          "filtered scans may still be expensive",
          "apply is enabled without a where filter",
          "delete-missing will remove rows that exist only on the left",
          "left table has 2 trigger(s) that will fire during sync/dedupe apply",
          "left table has 8 secondary index(es); large sync/dedupe writes may be slow",
          "left table combines triggers with several secondary indexes; expect heavier write "
          "amplification",
          "max-writes guardrail is enabled at 100", "max-deletes guardrail is enabled at 7"));
}

// Each limit is tested on both sides of its edge, and each limit is inclusive: 100000 rows, 8
// secondary indexes, and 5 of them when there is a trigger.
TEST(Warnings, Thresholds) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever a
    // case needs must be written in its body.
    void (*shape)(Result&);
    std::vector<std::string> warnings;
  };
  // The case with 0 and 100000 rows shows that one large side is enough for the scan warning, and
  // the case under a filter that the size alone raises nothing. Five indexes with a trigger bring
  // the combined warning but not the one for eight.
  const Case cases[] = {
      {"quiet", [](Result&) {}, {}},
      {"99999 rows without a filter",
       [](Result& r) { r.Where = ""; r.Counts = {99999, 99999}; }, {}},
      {"100000 rows on the right without a filter",
       [](Result& r) { r.Where = ""; r.Counts = {0, 100000}; },
       {"row counts differ: left=0 right=100000",
        "no where filter is set; expect a full-table scan across roughly 100000 row(s)"}},
      {"100000 rows under a filter", [](Result& r) { r.Counts = {100000, 100000}; }, {}},
      {"seven secondary indexes",
       [](Result& r) { r.Apply = true; r.LeftIndexes.Secondary = 7; }, {}},
      {"eight secondary indexes",
       [](Result& r) { r.Apply = true; r.LeftIndexes.Secondary = 8; },
       {"left table has 8 secondary index(es); large sync/dedupe writes may be slow"}},
      {"a trigger and four secondary indexes",
       [](Result& r) { r.Apply = true; r.LeftTriggers = {"t"}; r.LeftIndexes.Secondary = 4; },
       {"left table has 1 trigger(s) that will fire during sync/dedupe apply"}},
      {"a trigger and five secondary indexes",
       [](Result& r) { r.Apply = true; r.LeftTriggers = {"t"}; r.LeftIndexes.Secondary = 5; },
       {"left table has 1 trigger(s) that will fire during sync/dedupe apply",
        "left table combines triggers with several secondary indexes; expect heavier write "
        "amplification"}},
      {"no apply: planned-run warnings never appear",
       [](Result& r) {
         // With apply on, each of these settings would raise a warning of its own. The blank
         // filter raises none either, as the counts of 10 are far below the scan limit.
         r.Where = "";
         r.DeleteMissing = true;
         r.LeftTriggers = {"t"};
         r.LeftIndexes.Secondary = 12;
         r.MaxWrites = 5;
         r.MaxDeletes = 5;
       },
       {}},
      {"checked duplicates with no group and covered key",
       [](Result& r) {
         // A check that was made and found nothing must be as silent as one that was not made.
         r.LeftDuplicates = {true, 0, 0, 0, {}};
         r.LeftKeyIndex = {true, true, 1, {"pk (id)"}};
       },
       {}},
      {"a partial match without listed indexes reads as no index",
       [](Result& r) { r.LeftKeyIndex = {true, false, 1, {}}; },
       {"left table has no index that starts with the chosen key columns (id)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so the settings of one cannot reach the next.
    Result r = Quiet();
    c.shape(r);
    EXPECT_EQ(BuildWarnings(r), c.warnings);
  }
}

TEST(Json, KeysInOrderWithOmissions) {
  // The first half shows what is left out: blank key and filter, zero limits, and empty lists at
  // the top level and inside the checks. False flags and zero counts stay, so a reader can tell an
  // unmade check by its own flag.
  Result r = Quiet();
  r.LeftTable = "orders";
  r.RightTable = "orders_copy";
  // Quiet sets a key and a filter, so both are cleared to see them left out.
  r.Key = "";
  r.Where = "";
  r.LeftIndexes = {true, 1, 1, 0, 0};
  r.Healthy = true;
  EXPECT_EQ(base::json::DumpCompact(ToJson(r)),
            R"({"left_table":"orders","right_table":"orders_copy","apply":false,)"
            R"("delete_missing":false,"insert_only":false,"require_where":false,)"
            R"("counts":{"left":10,"right":10},"schema":{"match":true},)"
            R"("left_duplicates":{"checked":false,"duplicate_groups":0,"duplicate_rows":0,)"
            R"("max_group_size":0},"right_duplicates":{"checked":false,"duplicate_groups":0,)"
            R"("duplicate_rows":0,"max_group_size":0},)"
            R"("left_key_index":{"checked":false,"covered":false,"best_match_prefix":0},)"
            R"("right_key_index":{"checked":false,"covered":false,"best_match_prefix":0},)"
            R"("left_where_index":{"checked":false,"covered":false},)"
            R"("right_where_index":{"checked":false,"covered":false},)"
            R"("left_indexes":{"checked":true,"total":1,"primary":1,"secondary":0,)"
            R"("unique_secondary":0},"healthy":true})");

  // The same record is filled further, so that the members left out above now appear.
  r.Key = "id";
  r.Where = "a<b";
  r.MaxWrites = 3;
  r.MaxDeletes = 4;
  // The first list comes out as left_only and the third as type_mismatches; the two empty ones are
  // omitted here as well.
  r.Schema = {false, {"x"}, {}, {{"c", "INT", "TEXT"}}, {}};
  r.LeftDuplicates = {true, 1, 1, 2, {"id=7, rows=2"}};
  r.LeftKeyIndex = {true, true, 1, {"pk (id)"}};
  r.LeftWhereIndex = {true, true, {"a"}, {"ix_a (a)"}};
  r.LeftTriggers = {"trg"};
  r.Warnings = {"w"};
  r.Healthy = false;
  base::json::Json j = ToJson(r);
  EXPECT_EQ(j["key"], "id");
  // The less-than sign is written as an escape, and the raw string expects those six characters
  // literally.
  EXPECT_EQ(base::json::DumpCompact(j["where"]), R"("a\u003cb")");
  EXPECT_EQ(j["max_writes"], 3);
  EXPECT_EQ(j["max_deletes"], 4);
  EXPECT_EQ(base::json::DumpCompact(j["schema"]),
            R"({"match":false,"left_only":["x"],"type_mismatches":[{"column":"c",)"
            R"("left_type":"INT","right_type":"TEXT"}]})");
  EXPECT_EQ(base::json::DumpCompact(j["left_duplicates"]["samples"]), R"(["id=7, rows=2"])");
  // The raw string needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end the plain form early.
  EXPECT_EQ(base::json::DumpCompact(j["left_key_index"]["indexes"]), R"j(["pk (id)"])j");
  EXPECT_EQ(base::json::DumpCompact(j["left_where_index"]),
            R"({"checked":true,"covered":true,"filter_columns":["a"],)"
            R"j("leading_indexes":["ix_a (a)"]})j");
  EXPECT_EQ(base::json::DumpCompact(j["left_triggers"]), R"(["trg"])");
  EXPECT_EQ(base::json::DumpCompact(j["warnings"]), R"(["w"])");
  // The lookups above find a member wherever it stands; only walking the object shows the order.
  // The expected list puts key, where, the limits, triggers and warnings in their fixed places
  // among the members that are always written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("left_table", "right_table", "key", "where", "apply",
                                "delete_missing", "insert_only", "require_where", "max_writes",
                                "max_deletes", "counts", "schema", "left_duplicates",
                                "right_duplicates", "left_key_index", "right_key_index",
                                "left_where_index", "right_where_index", "left_indexes",
                                "left_triggers", "warnings", "healthy"));
}

}  // namespace
}  // namespace kelpotter::doctor
