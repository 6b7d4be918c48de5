// The keyed dedupe scan, the backup pass and the removal.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "base/printf.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "dedupe/dedupe.h"
#include "diff/row_stream.h"
#include "diff/schema_diff.h"

namespace kelpotter::dedupe {
namespace {

using datasource::Client;
using datasource::Row;

void Report(const ProgressFunc& progress, std::string_view format,
            std::initializer_list<base::FormatArg> args) {
  if (progress) progress(format, std::span<const base::FormatArg>(args.begin(), args.size()));
}

// Which rows count as identical. The signature digests the display texts
// of the compared columns, and a NULL displays as "null", exactly like the
// text 'null' (or a JSON null): the places of the NULL cells are therefore
// part of a row's identity too, so that a NULL and a 'null' never make one
// set. The removal, which groups by the exact stored values, keeps them
// apart as well.
struct Identity {
  diff::Digest signature{};
  std::string nulls;  // one '0'/'1' per compared column; empty when none is NULL
  auto operator<=>(const Identity&) const = default;
};

// The rows of one key group split by identity, in order of first
// appearance; each entry lists its rows by their place in the group.
struct Entry {
  Identity id;
  std::vector<size_t> rows;
};

class Identifier {
 public:
  explicit Identifier(const std::vector<std::string>& compared) : places_(compared) {}

  Identity Of(const Row& row) {
    const std::vector<int>& places = places_.Of(row);
    Identity id;
    id.signature =
        signer_.Sign(places_.names(), row, places, diff::SignatureTexts::kDisplay);
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i] >= 0 && row.RawAt(static_cast<size_t>(places[i])).is_null()) {
        if (id.nulls.empty()) id.nulls.assign(places.size(), '0');
        id.nulls[i] = '1';
      }
    }
    return id;
  }

  // Groups are small (duplicates are rare and a group never exceeds one
  // page), so a linear search beats hashing here.
  void Split(const std::vector<Row>& group, std::vector<Entry>& entries) {
    entries.clear();
    for (size_t i = 0; i < group.size(); ++i) {
      Identity id = Of(group[i]);
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&id](const Entry& e) { return e.id == id; });
      if (it == entries.end()) {
        entries.push_back(Entry{std::move(id), {i}});
      } else {
        it->rows.push_back(i);
      }
    }
  }

  // Compared column -> display text (empty for a column the row lacks).
  diff::ValueMap Values(const Row& row) {
    const std::vector<int>& places = places_.Of(row);
    diff::ValueMap out;
    for (size_t i = 0; i < places.size(); ++i) {
      out.insert_or_assign(places_.names()[i],
                           places[i] < 0 ? std::string() : row.DisplayAt(places[i]));
    }
    return out;
  }

 private:
  diff::ColumnPlaces places_;
  diff::RowSigner signer_;
};

size_t Limit(int64_t sample_limit) {
  return sample_limit < 1 ? 0 : static_cast<size_t>(sample_limit);
}

// Up to `limit` distinct rows of a conflicting group, in ascending order
// of their signatures.
std::vector<diff::ValueMap> RepresentativeRows(const std::vector<Entry>& entries,
                                               const std::vector<Row>& group,
                                               Identifier& identifier, size_t limit) {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->id < b->id; });
  std::vector<diff::ValueMap> out;
  for (size_t i = 0; i < sorted.size() && i < limit; ++i) {
    out.push_back(identifier.Values(group[sorted[i]->rows.front()]));
  }
  return out;
}

void RecordGroup(dedupe::Result& result, Identifier& identifier, const std::vector<Row>& group,
                 std::vector<Entry>& entries, int64_t sample_limit) {
  if (group.size() < 2) return;
  identifier.Split(group, entries);
  const size_t limit = Limit(sample_limit);
  auto& summary = result.Summary;
  auto& samples = result.Samples;
  if (entries.size() > 1) {
    ++summary.ConflictingKeyGroups;
    if (samples.ConflictingKeyGroups.size() < limit) {
      ConflictingGroupSample s;
      s.Key = group.front().Key;
      s.DistinctRows = static_cast<int64_t>(entries.size());
      s.TotalRows = static_cast<int64_t>(group.size());
      s.Representative = RepresentativeRows(entries, group, identifier, 3);
      samples.ConflictingKeyGroups.push_back(std::move(s));
    }
  }
  for (const auto& e : entries) {
    const auto count = static_cast<int64_t>(e.rows.size());
    if (count < 2) continue;
    ++summary.DuplicateGroups;
    const Row& first = group[e.rows.front()];
    if (samples.DuplicateGroups.size() < limit) {
      samples.DuplicateGroups.push_back(
          DuplicateGroupSample{first.Key, count, count - 1, identifier.Values(first)});
    }
    summary.DuplicateRows += count - 1;
  }
}

diff::RowIterator OpenStream(Client& client, const Options& opts,
                             const std::vector<datasource::ColumnInfo>& schema,
                             const std::vector<std::string>& scan,
                             const std::vector<std::string>& keys) {
  diff::RowStreamSpec spec;
  spec.client = &client;
  spec.table = opts.Table;
  spec.columns = scan;
  spec.key_columns = keys;
  spec.where = opts.Where;
  spec.key_order = diff::KeyOrderFor(schema, keys);
  diff::PreferUuidSegmentOrder(spec.key_order, client, opts.Table, schema, keys);
  return diff::RowIterator(std::move(spec), opts.BatchSize, diff::kDedupeStream);
}

// The removal and its backup. Which row of a set stays is the removal's
// choice: of rows that differ in an ignored column, only the database can
// tell which one it keeps. So the removal hands over, inside its own
// transaction and before it deletes anything, exactly the rows it is about
// to delete, and those become the backup records; it deletes nothing when
// it finds any other number of surplus rows than the scan planned.
kelpotter::Result<int64_t> RemoveDuplicates(const Context& ctx, Client& client,
                                            const Options& opts,
                                            const std::vector<std::string>& scan,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& compared,
                                            int64_t planned) {
  datasource::DuplicateRemoval removal;
  removal.planned = planned;
  removal.row_columns = scan;
  removal.key_columns = keys;
  std::optional<Error> backup_error;
  if (opts.BackupWriter) {
    Report(opts.Progress, "writing backup export for %d duplicate rows", {planned});
    removal.each_surplus = [&](Row& row) -> kelpotter::Result<void> {
      backup::Record record = backup::DedupeRecord(opts.Table, row);
      // The row kept in its stead equals it on the compared columns: how a
      // restore tells whether the removal committed, and whether the row
      // is back already.
      record.GroupColumns = compared;
      if (auto w = opts.BackupWriter(std::move(record)); !w) {
        backup_error = w.error();
        return w;
      }
      return {};
    };
    // One sync for the whole backup: every record is on disk before the
    // first row goes, which is all a record per row would add.
    removal.before_remove = [&]() -> kelpotter::Result<void> {
      if (opts.BackupSync) {
        if (auto s = opts.BackupSync(); !s) {
          backup_error = s.error();
          return s;
        }
      }
      Report(opts.Progress, "deleting %d exact duplicate rows", {planned});
      return {};
    };
  } else {
    Report(opts.Progress, "deleting %d exact duplicate rows", {planned});
  }
  auto removed = client.DeleteIdenticalDuplicates(ctx, opts.Table, compared, opts.Where, removal);
  if (backup_error) return FailWrap("write dedupe backup", std::move(*backup_error));
  if (!removed) return FailWrap("apply dedupe", std::move(removed).error());
  return removed;
}

// The scan columns less the ignored ones (both sides trimmed and
// lower-cased), in schema order.
std::vector<std::string> ComparedColumns(const std::vector<std::string>& scan,
                                         const std::vector<std::string>& ignored) {
  std::vector<std::string> ignored_lower;
  ignored_lower.reserve(ignored.size());
  for (const auto& c : ignored) ignored_lower.push_back(base::TrimLower(c));
  std::vector<std::string> out;
  for (const auto& c : scan) {
    const std::string lower = base::TrimLower(c);
    if (std::find(ignored_lower.begin(), ignored_lower.end(), lower) == ignored_lower.end()) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

kelpotter::Result<dedupe::Result> Engine::Run(const Context& ctx, Client& client,
                                              const Options& opts) const {
  const base::Instant started = base::Now();
  KO_TRY(const auto keys,
         opts.KeyColumns.empty()
             ? config::ParseIdentifierList(opts.Key, "key")
             : kelpotter::Result<std::vector<std::string>>(opts.KeyColumns));
  KO_TRY_WRAP("inspect schema", const auto schema, client.Schema(ctx, opts.Table));
  KO_TRY(diff::RefuseTwinColumns(schema, "the table"));
  // A text key the database groups or orders otherwise than byte by byte
  // would split or merge key groups unseen: refused before a row is read.
  KO_TRY(diff::CheckKeyCollations(ctx, client, opts.Table, keys, ""));
  std::vector<std::string> scan;
  scan.reserve(schema.size());
  for (const auto& c : schema) scan.push_back(c.Name);
  const std::vector<std::string> compared = ComparedColumns(scan, opts.IgnoreColumns);

  // The count and the scan as of one moment; the removal then finds the
  // rows again in its own transaction, and removes nothing unless it finds
  // exactly as many as the scan planned.
  diff::ReadSnapshot moment;
  KO_TRY(moment.Pin(ctx, client, opts.Table, ""));
  KO_TRY_WRAP("count rows", const int64_t count, client.RowCount(ctx, opts.Table, opts.Where));
  Report(opts.Progress, "row count loaded: %d", {count});
  Report(opts.Progress, "scanning ordered rows by key %s: 0/%d", {base::Join(keys, ", "), count});

  diff::RowIterator stream = OpenStream(client, opts, schema, scan, keys);

  dedupe::Result result;
  result.Table = opts.Table;
  result.Key = opts.Key;
  result.IgnoredColumns = opts.IgnoreColumns;
  result.Where = opts.Where;
  result.Driver = client.Driver();
  result.Apply = opts.Apply;
  result.StartedAt = started.UTC();
  result.Counts.Rows = count;

  const int64_t interval =
      count <= 0 ? 1000 : std::max({count / 20, opts.BatchSize, int64_t{1000}});
  int64_t due = interval;

  Identifier identifier(compared);
  std::vector<Row> group;
  std::vector<Entry> entries;
  for (;;) {
    KO_TRY(ctx.Err());
    KO_TRY_WRAP("read rows", const Row* head, stream.Peek(ctx));
    if (head == nullptr) break;
    KO_TRY(diff::CollectKeyGroup(ctx, stream, head->KeyRaw, group));
    RecordGroup(result, identifier, group, entries, opts.SampleLimit);
    if (opts.Progress && stream.Processed() >= due) {
      Report(opts.Progress, "scanning ordered rows by key %s: %d/%d",
             {opts.Key, stream.Processed(), count});
      due += interval;
    }
  }

  KO_TRY(diff::CheckReadAgainstCount("", count, stream.Processed()));
  moment.Release();

  auto& summary = result.Summary;
  if (opts.Apply && summary.DuplicateRows > 0) {
    if (opts.MaxDeletes > 0 && opts.MaxDeletes < summary.DuplicateRows) {
      return Fail(
          fmt::format("dedupe plan exceeds max-deletes: planned {} duplicate deletions, limit {}",
                      summary.DuplicateRows, opts.MaxDeletes));
    }
    auto removed =
        RemoveDuplicates(ctx, client, opts, scan, keys, compared, summary.DuplicateRows);
    if (!removed) {
      // The server may have removed them all: the operator is told to
      // look, not told that the table is as it was.
      if (!removed.error().Is(ErrorKind::kOutcomeUnknown)) {
        return std::unexpected(std::move(removed).error());
      }
      return FailWrap(fmt::format("the removal of {} duplicate row{} was sent for commit and its "
                                  "answer was lost: whether they were removed is unknown; run "
                                  "dedupe again without --apply to see",
                                  summary.DuplicateRows, summary.DuplicateRows == 1 ? "" : "s"),
                      std::move(removed).error());
    }
    summary.AppliedDeletedRows = *removed;
  }

  Report(opts.Progress,
         "dedupe finished: %d duplicate groups | %d conflicting groups | %d deletable rows",
         {summary.DuplicateGroups, summary.ConflictingKeyGroups, summary.DuplicateRows});
  result.CompletedAt = base::Now().UTC();
  return result;
}

}  // namespace kelpotter::dedupe
