// Compare results shared by the report and view tests.
#pragma once

#include "base/timefmt.h"
#include "diff/diff.h"

namespace kelpotter::output::testing {

inline base::Instant At(int64_t y, int mo, int d, int h, int mi, int s, int32_t nanos = 0,
                        int32_t offset = 0) {
  base::Instant t;
  t.seconds = base::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  t.nanos = nanos;
  t.offset = offset;
  t.zone = offset == 0 ? "UTC" : "";
  return t;
}

// A keyed compare with every kind of difference and a filter that needs
// escaping in JSON and holds a backtick.
inline diff::Result KeyedWithDifferences() {
  diff::Result r;
  r.Table = "orders";
  r.LeftTable = "orders";
  r.RightTable = "ORDERS";
  r.Key = "id";
  r.EmptyStringAsNull = true;
  r.IgnoredColumns = {"updated_at", "note2"};
  r.DateOnlyColumns = {"born"};
  r.EquivalentColumns = {"status"};
  r.LeftDriver = "mysql";
  r.RightDriver = "postgres";
  r.Where = "amount > 10 & note <> '`x`'";
  r.StartedAt = At(2025, 3, 7, 14, 5, 9, 500'000'000);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  r.Schema.Match = false;
  r.Schema.LeftOnly = {"legacy", "old"};
  r.Schema.RightOnly = {"extra"};
  r.Schema.TypeMismatches = {{"amount", "DECIMAL", "TEXT"}};
  r.Schema.LeftColumns = {{"id", "INT", false}, {"amount", "DECIMAL", true}};
  r.Schema.RightColumns = {{"id", "INT4", false}};
  r.Counts = {false, 100, 101};
  r.Summary = {98, 2, 1, 1};
  r.Samples.MissingInRight = {{"42", {{"name", "Ann"}, {"amount", "12.50"}}}};
  r.Samples.ExtraInRight = {{"9", {{"name", "Bo"}}}};
  r.Samples.Changed = {
      {"1`7", {"status", "note"}, {{"status", "open"}, {"note", "a`b"}},
       {{"status", "closed"}, {"note", "ab"}}},
      {"", {}, {}, {}},
  };
  r.ComparedCols = {"id", "amount"};
  return r;
}

// A compare by whole-row contents of two differently named tables; the
// schemas are flagged as different without any listed difference.
inline diff::Result Keyless() {
  diff::Result r;
  r.LeftTable = "public.orders";
  r.RightTable = "dbo.Orders";
  r.Key = "   ";
  r.StrictTypes = true;
  r.LeftDriver = "postgres";
  r.RightDriver = "sqlserver";
  r.Where = "  ";
  r.StartedAt = At(2025, 3, 7, 16, 5, 9, 0, 7200);
  r.CompletedAt = At(2025, 3, 7, 14, 5, 12);
  r.Schema.Match = false;
  r.Counts = {true, 3, 3};
  r.Summary = {2, 0, 1, 0};
  r.Samples.MissingInRight = {{"", {{"b", "2"}, {"A", "1"}, {"a", "x`y"}}}};
  return r;
}

// Two equal tables: nothing to report beyond the summary.
inline diff::Result Matching() {
  diff::Result r;
  r.Table = "   ";
  r.LeftTable = "t";
  r.RightTable = "t";
  r.Key = "id";
  r.LeftDriver = "mysql";
  r.RightDriver = "mysql";
  r.StartedAt = At(2025, 1, 2, 3, 4, 5);
  r.CompletedAt = At(2025, 1, 2, 3, 4, 6);
  r.Schema.Match = true;
  r.Counts = {true, 5, 5};
  r.Summary = {5, 0, 0, 0};
  return r;
}

}  // namespace kelpotter::output::testing
