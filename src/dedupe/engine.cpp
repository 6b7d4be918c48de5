// The keyed dedupe scan, the backup pass and the removal.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/printf.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "dedupe/dedupe.h"
#include "diff/row_stream.h"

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

bool SameStoredRow(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a.RawAt(i) == b.RawAt(i))) return false;
  }
  return true;
}

// The backup records of one key group; adds to *planned the rows the
// removal will delete from it.
//
// The removal keeps one row of every set, chosen by the database, not by
// stream order. When the rows of a set are equal in every column, it does
// not matter which one stays. When they differ in an ignored column, the
// row that goes cannot be known in advance, so every row of the set is
// backed up: a restore then puts back each original row (and one surplus
// copy of the kept one) instead of losing the ignored values of the row
// that went.
kelpotter::Result<void> WriteDuplicateGroupBackups(const std::string& table,
                                                   Identifier& identifier,
                                                   const std::vector<Row>& group,
                                                   std::vector<Entry>& entries,
                                                   const BackupWriter& writer, int64_t* planned) {
  if (group.size() < 2 || !writer) return {};
  identifier.Split(group, entries);
  for (const auto& e : entries) {
    if (e.rows.size() < 2) continue;
    *planned += static_cast<int64_t>(e.rows.size()) - 1;
    const Row& first = group[e.rows.front()];
    const bool all_equal = std::all_of(e.rows.begin() + 1, e.rows.end(), [&](size_t i) {
      return SameStoredRow(first, group[i]);
    });
    for (size_t n = all_equal ? 1 : 0; n < e.rows.size(); ++n) {
      KO_TRY(writer(backup::DedupeRecord(table, group[e.rows[n]])));
    }
  }
  return {};
}

diff::RowIterator OpenStream(Client& client, const Options& opts,
                             const std::vector<std::string>& scan,
                             const std::vector<std::string>& keys) {
  diff::RowStreamSpec spec;
  spec.client = &client;
  spec.table = opts.Table;
  spec.columns = scan;
  spec.key_columns = keys;
  spec.where = opts.Where;
  return diff::RowIterator(std::move(spec), opts.BatchSize, diff::kDedupeStream);
}

// The second scan: one record for every row that the removal is to delete.
// The table is read again, so it is checked that it still holds the
// duplicates that were planned: a removal of rows that were never backed
// up must not follow.
kelpotter::Result<void> EmitDuplicateBackups(const Context& ctx, Client& client,
                                             const std::vector<std::string>& scan,
                                             const std::vector<std::string>& keys,
                                             const Options& opts, Identifier& identifier,
                                             int64_t planned_rows) {
  diff::RowIterator stream = OpenStream(client, opts, scan, keys);
  std::vector<Row> group;
  std::vector<Entry> entries;
  int64_t planned = 0;
  for (;;) {
    KO_TRY(ctx.Err());
    KO_TRY_WRAP("read rows for backup", const Row* head, stream.Peek(ctx));
    if (head == nullptr) break;
    auto collected = diff::CollectKeyGroup(ctx, stream, head->KeyRaw, group);
    if (!collected) {
      return FailWrap("collect duplicate backup group", std::move(collected).error());
    }
    KO_TRY(WriteDuplicateGroupBackups(opts.Table, identifier, group, entries, opts.BackupWriter,
                                      &planned));
  }
  if (planned != planned_rows) {
    return Fail(fmt::format(
        "the table changed during the run: the backup scan found {} duplicate rows where {} "
        "were planned; nothing was removed",
        planned, planned_rows));
  }
  return {};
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
  KO_TRY(const auto keys, config::ParseIdentifierList(opts.Key, "key"));
  KO_TRY_WRAP("inspect schema", const auto schema, client.Schema(ctx, opts.Table));
  std::vector<std::string> scan;
  scan.reserve(schema.size());
  for (const auto& c : schema) scan.push_back(c.Name);
  const std::vector<std::string> compared = ComparedColumns(scan, opts.IgnoreColumns);

  KO_TRY_WRAP("count rows", const int64_t count, client.RowCount(ctx, opts.Table, opts.Where));
  Report(opts.Progress, "row count loaded: %d", {count});
  Report(opts.Progress, "scanning ordered rows by key %s: 0/%d", {base::Join(keys, ", "), count});

  diff::RowIterator stream = OpenStream(client, opts, scan, keys);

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

  auto& summary = result.Summary;
  if (opts.Apply && summary.DuplicateRows > 0) {
    if (opts.MaxDeletes > 0 && opts.MaxDeletes < summary.DuplicateRows) {
      return Fail(fmt::format(
                      "dedupe plan exceeds max-deletes: planned {} duplicate deletions, limit {}",
                      summary.DuplicateRows, opts.MaxDeletes),
                  ErrorKind::kInvalidArgument);
    }
    if (opts.BackupWriter) {
      Report(opts.Progress, "writing backup export for %d duplicate rows",
             {summary.DuplicateRows});
      auto written =
          EmitDuplicateBackups(ctx, client, scan, keys, opts, identifier, summary.DuplicateRows);
      if (!written) return FailWrap("write dedupe backup", std::move(written).error());
    }
    Report(opts.Progress, "deleting %d exact duplicate rows", {summary.DuplicateRows});
    KO_TRY_WRAP("apply dedupe", summary.AppliedDeletedRows,
                client.DeleteIdenticalDuplicates(ctx, opts.Table, compared, opts.Where));
  }

  Report(opts.Progress,
         "dedupe finished: %d duplicate groups | %d conflicting groups | %d deletable rows",
         {summary.DuplicateGroups, summary.ConflictingKeyGroups, summary.DuplicateRows});
  result.CompletedAt = base::Now().UTC();
  return result;
}

}  // namespace kelpotter::dedupe
