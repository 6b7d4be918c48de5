// The dedupe engine against the live PostgreSQL and MariaDB servers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

// First: its declarations name kelpotter::Result, which diff::Result would
// hide once diff.h is in.
#include "diff/db_test_support.h"

#include "backup/backup.h"
#include "base/printf.h"
#include "dedupe/dedupe.h"
#include "diff/row_stream.h"
#include "restore/restore.h"

namespace kelpotter::dedupe {
namespace {

using datasource::Row;
using datasource::Value;
using diff::testing::Bg;
using diff::testing::CountingClient;
using diff::testing::Db;
using diff::testing::DbName;
using diff::testing::OpenDb;
using diff::testing::Table;

const char kColumns[] = "id {int}, grp {int}, name {text}, note {text}";

// Key 1 alone; 2: A A; 3: A A B; 4: A A B B; 5: rows that differ only in
// note; 6: a NULL and the text 'null', which display alike.
const std::vector<std::string> kRows = {
    "1, 0, 'a', 'x'",
    "2, 0, 'a', 'x'", "2, 0, 'a', 'x'",
    "3, 0, 'a', 'x'", "3, 0, 'a', 'x'", "3, 0, 'b', 'x'",
    "4, 0, 'a', 'x'", "4, 0, 'a', 'x'", "4, 0, 'b', 'x'", "4, 0, 'b', 'x'",
    "5, 0, 'a', 'n1'", "5, 0, 'a', 'n2'",
    "6, 0, NULL, 'x'", "6, 0, 'null', 'x'",
};

class DedupeDb : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    client_ = OpenDb(GetParam());
    ASSERT_TRUE(client_);
    name_ = std::string("dd_") + DbName(GetParam()) + "_" + std::to_string(getpid());
  }
  void TearDown() override {
    table_.reset();
    if (client_) (void)client_->Close();
  }

  void Make(const std::vector<std::string>& rows, const std::string& columns = kColumns) {
    table_.reset();
    table_ = std::make_unique<Table>(*client_, GetParam(), name_, columns, rows);
  }

  // Every row with every column, as sorted lines: the table as a multiset.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    auto schema = client_->Schema(Bg(), name_);
    EXPECT_TRUE(schema) << schema.error().Message();
    if (!schema) return out;
    std::vector<std::string> columns;
    for (const auto& c : *schema) columns.push_back(c.Name);
    auto rows = client_->FetchRows(Bg(), name_, columns, {"id"}, "", {}, 1000);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) {
        line += (r.RawAt(i).is_null() ? "<null>" : datasource::FormatQueryValue(r.RawAt(i)));
        line += "|";
      }
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A dedupe with a backup file of the format, then a restore of that file.
  struct RoundTrip {
    int64_t planned = 0, removed = 0, records = 0, restored = 0;
    std::vector<std::string> after_dedupe;
    std::string error;
  };
  RoundTrip DedupeAndRestore(const std::string& format, std::vector<std::string> ignored) {
    RoundTrip out;
    const std::string path = ::testing::TempDir() + "/" + name_ + "." + format;
    auto writer =
        backup::OpenWriter(config::BackupFormatOf(format).value(), path, client_->Rules().Which());
    Options o = Opts();
    o.IgnoreColumns = std::move(ignored);
    o.Apply = true;
    o.BackupWriter = [&](const BackupRecord& record) -> kelpotter::Result<void> {
      ++out.records;
      return writer->Write(record);
    };
    o.BackupSync = [&]() { return writer->MarkCommitting(1); };
    auto r = Engine().Run(Bg(), *client_, o);
    // As the runner does: the removal is one write, committed once the run succeeded.
    if (r) {
      EXPECT_TRUE(writer->MarkCommitted(1));
    }
    EXPECT_TRUE(writer->Close());
    if (!r) {
      out.error = r.error().Message();
      return out;
    }
    out.planned = r->Summary.DuplicateRows;
    out.removed = r->Summary.AppliedDeletedRows;
    out.after_dedupe = Snapshot();
    restore::Options ro;
    ro.InputFile = path;
    ro.InputFormat = config::BackupFormatOf(format);
    ro.Apply = true;
    auto restored = restore::Engine().Run(Bg(), *client_, ro);
    std::remove(path.c_str());
    if (!restored) {
      out.error = "restore: " + restored.error().Message();
      return out;
    }
    out.restored = restored->Summary.AppliedInserts;
    return out;
  }

  Options Opts(std::string key = "id") {
    Options o;
    o.Table = name_;
    o.Key = std::move(key);
    o.BatchSize = 100;
    o.SampleLimit = 10;
    o.Progress = [this](std::string_view f, std::span<const base::FormatArg> args) {
      progress_.push_back(base::Sprintf(f, args));
    };
    return o;
  }

  // Rows per key and name, e.g. {"3:a", 2}.
  std::map<std::string, int> Contents() {
    std::map<std::string, int> out;
    auto rows = client_->FetchRows(Bg(), name_, {"id", "name"}, {"id"}, "", {}, 1000);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (const auto& r : *rows) {
      const auto name = r.DisplayValue("name");
      ++out[r.Key + ":" + (r.RawValue("name")->is_null() ? "NULL" : *name)];
    }
    return out;
  }

  std::unique_ptr<datasource::Client> client_;
  std::unique_ptr<Table> table_;
  std::string name_;
  std::vector<std::string> progress_;
};

std::string Signature(const diff::ValueMap& values, const std::vector<std::string>& columns) {
  Row row;
  for (const auto& c : columns) row.Set(c, Value::Text(values.at(c)), values.at(c), "");
  return diff::RowSignature(columns, row, diff::SignatureTexts::kDisplay);
}

TEST_P(DedupeDb, DryRunCountsAndSamplesKeyGroups) {
  Make(kRows);
  CountingClient counting(*client_);
  Options o = Opts();
  auto r = Engine().Run(Bg(), counting, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Driver, GetParam() == Db::kPostgres ? "postgres" : "mysql");
  EXPECT_EQ(r->Counts.Rows, 14);
  EXPECT_EQ(r->Summary.DuplicateGroups, 4);       // keys 2, 3, 4 (twice)
  EXPECT_EQ(r->Summary.ConflictingKeyGroups, 4);  // keys 3, 4, 5, 6
  EXPECT_EQ(r->Summary.DuplicateRows, 4);
  EXPECT_EQ(r->Summary.AppliedDeletedRows, 0);
  EXPECT_EQ(counting.fetches, 2) << "one page and the empty one, no second scan";

  ASSERT_EQ(r->Samples.DuplicateGroups.size(), 4u);
  const auto& first = r->Samples.DuplicateGroups.front();
  EXPECT_EQ(first.Key, "2");
  EXPECT_EQ(first.Occurrences, 2);
  EXPECT_EQ(first.DeletableRows, 1);
  EXPECT_EQ(first.Values, (diff::ValueMap{{"id", "2"}, {"grp", "0"}, {"name", "a"}, {"note", "x"}}));

  ASSERT_EQ(r->Samples.ConflictingKeyGroups.size(), 4u);
  const auto& three = r->Samples.ConflictingKeyGroups.front();
  EXPECT_EQ(three.Key, "3");
  EXPECT_EQ(three.DistinctRows, 2);
  EXPECT_EQ(three.TotalRows, 3);
  ASSERT_EQ(three.Representative.size(), 2u);
  const std::vector<std::string> columns = {"id", "grp", "name", "note"};
  EXPECT_LT(Signature(three.Representative[0], columns),
            Signature(three.Representative[1], columns));
  // A NULL and the text 'null' are two rows, not one set.
  EXPECT_EQ(r->Samples.ConflictingKeyGroups.back().Key, "6");
  EXPECT_EQ(r->Samples.ConflictingKeyGroups.back().DistinctRows, 2);

  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_[0], "row count loaded: 14");
  EXPECT_EQ(progress_[1], "scanning ordered rows by key id: 0/14");
  EXPECT_EQ(progress_.back(),
            "dedupe finished: 4 duplicate groups | 4 conflicting groups | 4 deletable rows");
  EXPECT_EQ(Contents().size(), 9u) << "a dry run removes nothing";
  EXPECT_EQ(Contents()["2:a"], 2);
}

TEST_P(DedupeDb, ApplyBacksUpEveryRowBeforeRemovingIt) {
  Make(kRows);
  Options o = Opts();
  o.IgnoreColumns = {" NOTE "};
  o.Apply = true;
  std::vector<BackupRecord> records;
  o.BackupWriter = [&](const BackupRecord& record) -> kelpotter::Result<void> {
    // Nothing is removed before the last record is in.
    EXPECT_EQ(Contents()["2:a"], 2);
    records.push_back(record);
    return {};
  };
  auto r = Engine().Run(Bg(), *client_, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->IgnoredColumns, std::vector<std::string>{" NOTE "});
  EXPECT_EQ(r->Summary.DuplicateGroups, 5);
  EXPECT_EQ(r->Summary.ConflictingKeyGroups, 3);
  EXPECT_EQ(r->Summary.DuplicateRows, 5);
  EXPECT_EQ(r->Summary.AppliedDeletedRows, 5);
  EXPECT_EQ(Contents(), (std::map<std::string, int>{{"1:a", 1},
                                                    {"2:a", 1},
                                                    {"3:a", 1},
                                                    {"3:b", 1},
                                                    {"4:a", 1},
                                                    {"4:b", 1},
                                                    {"5:a", 1},
                                                    {"6:NULL", 1},
                                                    {"6:null", 1}}));

  // One record per removed row. The two rows of key 5 differ in the
  // ignored column: the record is the one of them that went.
  std::map<std::string, int> per_key;
  for (const auto& rec : records) {
    ++per_key[rec.Key];
    EXPECT_EQ(rec.Mode, "dedupe");
    EXPECT_EQ(rec.Table, name_);
    EXPECT_EQ(rec.Kind, "delete");
    EXPECT_EQ(rec.Reason, "identical_duplicate");
    EXPECT_EQ(rec.Before.size(), 4u);
    EXPECT_TRUE(rec.Before.contains("note"));
  }
  EXPECT_EQ(per_key, (std::map<std::string, int>{{"2", 1}, {"3", 1}, {"4", 2}, {"5", 1}}));
  std::vector<std::string> notes;
  for (const auto& rec : records) {
    if (rec.Key == "5") notes.push_back(rec.Before.at("note").as_text());
  }
  auto kept = client_->FetchRows(Bg(), name_, {"id", "note"}, {"id"}, "id = 5", {}, 10);
  ASSERT_TRUE(kept) << kept.error().Message();
  ASSERT_EQ(kept->size(), 1u);
  notes.push_back(kept->front().RawValue("note")->as_text());
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_NE(std::find(progress_.begin(), progress_.end(),
                      "writing backup export for 5 duplicate rows"),
            progress_.end());
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "deleting 5 exact duplicate rows"),
            progress_.end());
}

// Rows of one set that differ only in ignored columns: the removal keeps
// one of them and the backup holds exactly the others, one record each, so
// that a restore gives the table back as it was. In both backup formats,
// and with and without a primary key (itself ignored) on the table.
TEST_P(DedupeDb, DedupeWithIgnoredColumnsThenRestoreGivesTheTableBack) {
  // Key 2: two equal rows; 5: three rows that differ in note; 7: two equal
  // rows and one that differs in note; 8: a NULL note and the text 'null';
  // 3: a conflicting key without duplicates.
  const std::vector<std::string> rows = {
      "2, 0, 'a', 'x'",   "2, 0, 'a', 'x'",    "3, 0, 'a', 'x'",  "3, 0, 'b', 'x'",
      "5, 0, 'a', 'n1'",  "5, 0, 'a', 'n2'",   "5, 0, 'a', 'n3'", "7, 0, 'a', 'x'",
      "7, 0, 'a', 'y'",   "7, 0, 'a', 'x'",    "8, 0, 'a', NULL", "8, 0, 'a', 'null'",
      "9, 0, 'a', 'x'",
  };
  for (const std::string format : {"jsonl", "sql"}) {
    for (const bool primary_key : {false, true}) {
      SCOPED_TRACE(format + (primary_key ? " with a primary key" : " without a key"));
      std::vector<std::string> ignored = {"note"};
      if (primary_key) {
        std::vector<std::string> numbered;
        for (size_t i = 0; i < rows.size(); ++i) {
          numbered.push_back(std::to_string(100 - i) + ", " + rows[i]);
        }
        Make(numbered, std::string("seq {int} PRIMARY KEY, ") + kColumns);
        ignored.push_back("seq");
      } else {
        Make(rows);
      }
      const auto before = Snapshot();
      const RoundTrip trip = DedupeAndRestore(format, ignored);
      ASSERT_EQ(trip.error, "");
      EXPECT_EQ(trip.planned, 6);
      EXPECT_EQ(trip.removed, 6);
      EXPECT_EQ(trip.records, 6);
      EXPECT_EQ(trip.restored, 6);
      EXPECT_EQ(trip.after_dedupe.size(), before.size() - 6);
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// On PostgreSQL a float NaN equals itself in the table but not as a
// number: three rows equal in every column are still one set whose backup
// holds two rows. JSON has no NaN, so a JSON Lines backup of them fails and
// removes nothing.
TEST(DedupePostgresTest, RowsHoldingNaNBackUpOnlyTheRemovedRows) {
  auto client = OpenDb(Db::kPostgres);
  ASSERT_TRUE(client);
  const std::string name = "dd_nan_" + std::to_string(getpid());
  Table table(*client, Db::kPostgres, name, "id INTEGER, f DOUBLE PRECISION",
              {"1, 'NaN'", "1, 'NaN'", "1, 'NaN'", "2, 1.5"});
  auto count = [&] {
    auto n = client->RowCount(Bg(), name, "");
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  };
  for (const std::string format : {"jsonl", "sql"}) {
    SCOPED_TRACE(format);
    const std::string path = ::testing::TempDir() + "/" + name + "." + format;
    auto writer = backup::OpenWriter(config::BackupFormatOf(format).value(), path,
                                     config::Driver::kPostgres);
    Options o;
    o.Table = name;
    o.Key = "id";
    o.Apply = true;
    int64_t records = 0;
    o.BackupWriter = [&](const BackupRecord& record) -> kelpotter::Result<void> {
      ++records;
      return writer->Write(record);
    };
    o.BackupSync = [&]() { return writer->MarkCommitting(1); };
    auto r = Engine().Run(Bg(), *client, o);
    if (r) {
      ASSERT_TRUE(writer->MarkCommitted(1));
    }
    ASSERT_TRUE(writer->Close());
    if (format == "jsonl") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("write dedupe backup: ")) << r.error().Message();
      EXPECT_EQ(count(), 4) << "nothing removed";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Summary.AppliedDeletedRows, 2);
    EXPECT_EQ(records, 2);
    EXPECT_EQ(count(), 2);
    restore::Options ro;
    ro.InputFile = path;
    ro.Apply = true;
    auto restored = restore::Engine().Run(Bg(), *client, ro);
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_EQ(count(), 4);
    auto nan = client->RowCount(Bg(), name, "f = 'NaN'");
    ASSERT_TRUE(nan);
    EXPECT_EQ(*nan, 3);
    std::remove(path.c_str());
  }
}

// The backup is synced once, after its last record and before any row
// goes; a failure of the limit, of a record or of the sync removes nothing.
TEST_P(DedupeDb, DeleteLimitAndBackupFailureStopBeforeAnyRemoval) {
  Make(kRows);
  struct Case {
    int64_t max_deletes;
    std::string fails;  // "write", "sync" or empty
    std::string error;  // empty: the run succeeds
    std::vector<std::string> events;
  };
  const std::vector<std::string> four = {"record", "record", "record", "record"};
  std::vector<std::string> synced = four;
  synced.push_back("sync");
  const Case cases[] = {
      {3, "", "dedupe plan exceeds max-deletes: planned 4 duplicate deletions, limit 3", {}},
      {0, "write", "write dedupe backup: disk full", {"record"}},
      {0, "sync", "write dedupe backup: sync failed", synced},
      {4, "", "", synced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_deletes) + c.fails);
    Options o = Opts();
    o.Apply = true;
    o.MaxDeletes = c.max_deletes;
    std::vector<std::string> events;
    o.BackupWriter = [&](const BackupRecord&) -> kelpotter::Result<void> {
      events.push_back("record");
      if (c.fails == "write") return Fail("disk full");
      return {};
    };
    o.BackupSync = [&]() -> kelpotter::Result<void> {
      events.push_back("sync");
      // Every record is in and nothing is removed yet.
      EXPECT_EQ(Contents()["4:a"], 2);
      if (c.fails == "sync") return Fail("sync failed");
      return {};
    };
    auto r = Engine().Run(Bg(), *client_, o);
    EXPECT_EQ(events, c.events);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(Contents()["4:a"], 2) << "nothing removed";
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Summary.AppliedDeletedRows, 4);
      EXPECT_EQ(Contents()["4:a"], 1);
    }
  }
}

TEST_P(DedupeDb, ApplyWithoutDuplicatesOrCallbackSkipsThePasses) {
  Make({"1, 0, 'a', 'x'", "2, 0, 'a', 'x'", "3, 0, 'a', 'x'", "3, 0, 'b', 'x'"});
  CountingClient counting(*client_);
  Options o = Opts();
  o.Apply = true;
  o.MaxDeletes = 1;
  int written = 0;
  o.BackupWriter = [&](const BackupRecord&) -> kelpotter::Result<void> {
    ++written;
    return {};
  };
  auto r = Engine().Run(Bg(), counting, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.ConflictingKeyGroups, 1);
  EXPECT_EQ(r->Summary.AppliedDeletedRows, 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(counting.fetches, 2);

  // Without a callback the removal runs without the backup pass.
  table_->Insert({"2, 0, 'a', 'x'"});
  Options bare = Opts();
  bare.Apply = true;
  progress_.clear();
  CountingClient again(*client_);
  r = Engine().Run(Bg(), again, bare);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.AppliedDeletedRows, 1);
  EXPECT_EQ(again.fetches, 2);
  for (const auto& line : progress_) EXPECT_EQ(line.find("writing backup"), std::string::npos);
}

TEST_P(DedupeDb, TableChangedBetweenScanAndRemovalRemovesNothing) {
  Make(kRows);
  Options o = Opts();
  o.Apply = true;
  o.BackupWriter = [](const BackupRecord&) -> kelpotter::Result<void> { return {}; };
  auto inner = o.Progress;
  o.Progress = [&](std::string_view f, std::span<const base::FormatArg> args) {
    inner(f, args);
    if (f.starts_with("writing backup export")) table_->Insert({"1, 0, 'a', 'x'"});
  };
  auto r = Engine().Run(Bg(), *client_, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "apply dedupe: the table changed during the run: 5 duplicate rows found where 4 were "
            "planned; nothing was removed");
  EXPECT_EQ(Contents()["2:a"], 2);
}

// The count and the scan see the table as of one moment: a row added once
// the rows are counted is neither counted nor scanned, and the plan is the
// table's as it was.
TEST_P(DedupeDb, TheScanSeesTheTableAsItWasWhenTheRowsWereCounted) {
  Make(kRows);
  Options o = Opts();
  auto inner = o.Progress;
  o.Progress = [&](std::string_view f, std::span<const base::FormatArg> args) {
    inner(f, args);
    if (f.starts_with("row count loaded")) table_->Insert({"1, 0, 'a', 'x'"});
  };
  auto r = Engine().Run(Bg(), *client_, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.DuplicateRows, 4);
  auto again = Engine().Run(Bg(), *client_, Opts());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Counts.Rows, r->Counts.Rows + 1);
  EXPECT_EQ(again->Summary.DuplicateRows, 5);
}

TEST_P(DedupeDb, EmptyScopeGroupGuardAndKeyText) {
  Make(kRows);
  {
    Options o = Opts();
    o.Where = "id > 100";
    o.Apply = true;
    o.SampleLimit = 0;
    auto r = Engine().Run(Bg(), *client_, o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Where, "id > 100");
    EXPECT_EQ(r->Counts.Rows, 0);
    EXPECT_EQ(progress_.back(),
              "dedupe finished: 0 duplicate groups | 0 conflicting groups | 0 deletable rows");
  }
  {
    Options o = Opts();
    o.SampleLimit = 0;
    auto r = Engine().Run(Bg(), *client_, o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Summary.DuplicateGroups, 4);
    EXPECT_TRUE(r->Samples.DuplicateGroups.empty());
    EXPECT_TRUE(r->Samples.ConflictingKeyGroups.empty());
    EXPECT_EQ(base::json::DumpCompact(ToJson(*r)["samples"]), "{}");
  }
  {
    Options o = Opts();
    // Pages of three: 1 2 2, then 3 3 3 (the whole group), then 4 4 4,
    // a group of four that no page of three holds.
    o.BatchSize = 3;
    auto r = Engine().Run(Bg(), *client_, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "read grouped rows: duplicate key group \"4\" holds 4 rows and exceeds the fetch "
              "window of 3 rows; increase batch-size or use a more specific key");
  }
  {
    Options o = Opts("id,");
    auto r = Engine().Run(Bg(), *client_, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "key contains an empty identifier");
  }
}

// A duplicate group that a page edge cuts is read whole from the next page,
// so the figures do not depend on the page size: keys 1 to 10 with key 10
// twice in pages of ten, and a table of surplus copies scattered over many
// page edges, scanned with several page sizes and then deduplicated.
TEST_P(DedupeDb, DuplicateGroupsAcrossPageEdgesAreReadWhole) {
  {
    std::vector<std::string> rows;
    for (int k = 1; k <= 10; ++k) rows.push_back(fmt::format("{}, 0, 'a', 'x'", k));
    rows.push_back("10, 0, 'a', 'x'");
    Make(rows);
    Options o = Opts();
    o.BatchSize = 10;
    o.Apply = true;
    auto r = Engine().Run(Bg(), *client_, o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Summary.DuplicateGroups, 1);
    EXPECT_EQ(r->Summary.DuplicateRows, 1);
    EXPECT_EQ(r->Summary.AppliedDeletedRows, 1);
    EXPECT_EQ(Contents()["10:a"], 1);
  }

  // 18,000 keys and 2,000 surplus copies of keys drawn at random, some of
  // them more than once; every tenth key also holds a conflicting row.
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed() + 22;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 gen(seed);
  constexpr int kKeys = 18000, kSurplus = 2000;
  std::vector<std::string> rows;
  std::map<int, int> copies;
  for (int k = 1; k <= kKeys; ++k) rows.push_back(fmt::format("{}, 0, 'a', 'x'", k));
  std::uniform_int_distribution<int> pick(1, kKeys);
  for (int i = 0; i < kSurplus; ++i) {
    const int k = pick(gen);
    ++copies[k];
    rows.push_back(fmt::format("{}, 0, 'a', 'x'", k));
  }
  int conflicting = 0;
  for (int k = 10; k <= kKeys; k += 10) {
    rows.push_back(fmt::format("{}, 0, 'b', 'x'", k));
    ++conflicting;
  }
  // Rows go in shuffled, so that no page edge falls where the inserts did.
  std::shuffle(rows.begin(), rows.end(), gen);
  Make(rows);
  const int64_t groups = static_cast<int64_t>(copies.size());
  for (int64_t batch : {1000, 997, 5000}) {
    SCOPED_TRACE(batch);
    Options o = Opts();
    o.BatchSize = batch;
    o.SampleLimit = 0;
    o.Apply = batch == 5000;
    auto r = Engine().Run(Bg(), *client_, o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Counts.Rows, static_cast<int64_t>(rows.size()));
    EXPECT_EQ(r->Summary.DuplicateGroups, groups);
    EXPECT_EQ(r->Summary.DuplicateRows, kSurplus);
    EXPECT_EQ(r->Summary.ConflictingKeyGroups, conflicting);
    EXPECT_EQ(r->Summary.AppliedDeletedRows, o.Apply ? kSurplus : 0);
  }
  auto left = client_->RowCount(Bg(), name_, "");
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, kKeys + conflicting);
}

// A text key under a collation that groups 'A' with 'a' is refused from
// the catalogue before any row is read or removed, with the backup never
// written; under a binary collation the same rows are two key groups and
// the identical pair goes.
TEST_P(DedupeDb, TextKeyUnderACollationThatIsNotByteByByteIsRefusedUpFront) {
  const std::vector<std::string> rows = {"'A', 1", "'a', 1", "'a', 1", "'b', 2"};
  for (const char* collation : {"{ci}", "{bin}"}) {
    SCOPED_TRACE(collation);
    Make(rows, std::string("k VARCHAR(10) ") + collation + ", v {int}");
    CountingClient counting(*client_);
    Options o = Opts("k");
    o.Apply = true;
    int records = 0;
    o.BackupWriter = [&](const BackupRecord&) -> kelpotter::Result<void> {
      ++records;
      return {};
    };
    auto r = Engine().Run(Bg(), counting, o);
    if (std::string_view(collation) == "{bin}") {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Summary.AppliedDeletedRows, 1);
      EXPECT_EQ(records, 1);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string& m = r.error().Message();
    EXPECT_EQ(m.find("key column \"k\" of the table uses the collation "), 0u) << m;
    EXPECT_NE(m.find(GetParam() == Db::kPostgres ? "en-x-icu" : "utf8mb4_general_ci"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("give the key column a binary collation"), std::string::npos) << m;
    EXPECT_EQ(counting.fetches + counting.streams + counting.key_counts, 0);
    EXPECT_EQ(records, 0);
    auto left = client_->RowCount(Bg(), name_, "");
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(*left, 4);
  }
}

TEST_P(DedupeDb, ScanningReportsNameTheKeyTwoWays) {
  std::vector<std::string> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back(std::to_string(i) + ", 1, 'a', 'x'");
  Make(rows);
  Options o = Opts("id ,  grp");
  o.BatchSize = 1000;
  auto r = Engine().Run(Bg(), *client_, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Key, "id ,  grp");
  EXPECT_EQ(progress_, (std::vector<std::string>{
                           "row count loaded: 2500",
                           "scanning ordered rows by key id, grp: 0/2500",
                           "scanning ordered rows by key id ,  grp: 1000/2500",
                           "scanning ordered rows by key id ,  grp: 2000/2500",
                           "dedupe finished: 0 duplicate groups | 0 conflicting groups | 0 "
                           "deletable rows",
                       }));
}

// One row can hold more than 16 MiB: its backup line is restored as well,
// in both formats, and the table comes back as it was. (The MariaDB server
// of the tests takes no packet over 16 MiB, so such a row cannot exist
// there.)
class PostgresDedupeDb : public DedupeDb {};

TEST_P(PostgresDedupeDb, BackupOfARowOver16MiBRestores) {
  const std::string big = "repeat('k', 17 * 1024 * 1024)";
  for (const std::string format : {"jsonl", "sql"}) {
    SCOPED_TRACE(format);
    Make({"1, 0, 'a', " + big, "1, 0, 'a', " + big, "2, 0, 'b', 'x'"},
         "id {int}, grp {int}, name {text}, note TEXT");
    const auto before = Snapshot();
    const RoundTrip trip = DedupeAndRestore(format, {});
    ASSERT_EQ(trip.error, "");
    EXPECT_EQ(trip.removed, 1);
    EXPECT_EQ(trip.restored, 1);
    EXPECT_EQ(Snapshot(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DedupeDb, ::testing::Values(Db::kPostgres, Db::kMySQL),
                         [](const auto& info) { return std::string(DbName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Servers, PostgresDedupeDb, ::testing::Values(Db::kPostgres),
                         [](const auto& info) { return std::string(DbName(info.param)); });

}  // namespace
}  // namespace kelpotter::dedupe
