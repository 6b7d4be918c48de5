// The write batch of a sync and its flush.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "schema/filter.h"
#include "syncer/progress_texts.h"
#include "syncer/sync_internal.h"

namespace kelpotter::syncer::internal {

using datasource::Mutation;
using datasource::MutationKind;
using datasource::Row;
using datasource::RowShape;
using datasource::Value;

// An empty callback means that nobody listens. The span points into the caller's temporary
// argument list, so a callback may use the arguments only during the call.
void Report(const ProgressFunc& progress, std::string_view format,
            std::initializer_list<base::FormatArg> args) {
  if (progress) progress(format, std::span<const base::FormatArg>(args.begin(), args.size()));
}

// Returns one name for each input name, in the same order, spelled as the left table spells it.
// The first left column with the same normal form wins: " ID " against a column "Id" gives "Id".
std::vector<std::string> LeftSpelling(const std::vector<datasource::ColumnInfo>& left_schema,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const std::string normal = schema::NormalizeName(name);
    // The fallback for a name the left table does not have: trimmed, with its case kept.
    std::string spelled = std::string(base::TrimSpace(name));
    for (const auto& c : left_schema) {
      if (schema::NormalizeName(c.Name) == normal) {
        spelled = c.Name;
        break;
      }
    }
    out.push_back(std::move(spelled));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rows

Relabeler::Relabeler(std::vector<std::string> left_names) : names_(std::move(left_names)) {}

// Puts the left column names on a row by position, not by name: cell i goes under names_[i]. A row
// without a shape, or whose names already match exactly, is passed on as it is. The names are
// compared only when the shape differs from that of the previous row, so a run of rows with one
// shared shape costs one pointer comparison each.
Row Relabeler::operator()(Row&& row) {
  if (!row.shape()) return std::move(row);
  if (row.shape().get() != seen_) {
    seen_ = row.shape().get();
    // Holding the shape keeps its address from being reused by another one, which would look
    // already seen and get the wrong value of same_.
    seen_shape_ = row.shape();
    same_ = row.shape()->names() == names_;
    // The new shape is built at the first row that needs it and shared by all rows relabeled
    // later.
    if (!same_ && !shape_) shape_ = std::make_shared<const RowShape>(names_);
  }
  if (same_) return std::move(row);
  Row out(shape_);
  // Only positions that both sides have are copied: 5 cells under 3 names give 3 cells.
  const size_t n = std::min(row.size(), names_.size());
  for (size_t i = 0; i < n; ++i) {
    out.SetCell(i, row.RawAt(i), row.DisplayAt(i), row.CanonicalAt(i));
  }
  // The key is not among the cells, so it has to be carried over separately.
  out.KeyRaw = std::move(row.KeyRaw);
  out.Key = std::move(row.Key);
  return out;
}

// Maps names to raw values for the first count columns; a negative count takes them all, and 0
// gives an empty map. With 5 cells and a count of 3, the last two are left out. When a name
// repeats, the later cell wins.
ValueMap RawValues(const Row& row, int count) {
  ValueMap out;
  if (!row.shape()) return out;
  const auto& names = row.shape()->names();
  size_t n = std::min(names.size(), row.size());
  if (count >= 0) n = std::min(n, static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) out.insert_or_assign(names[i], row.RawAt(i));
  return out;
}

// Works within the same limits as RawValues but takes the display form of each cell.
diff::ValueMap DisplayValues(const Row& row, int count) {
  diff::ValueMap out;
  if (!row.shape()) return out;
  const auto& names = row.shape()->names();
  size_t n = std::min(names.size(), row.size());
  if (count >= 0) n = std::min(n, static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) out.insert_or_assign(names[i], row.DisplayAt(i));
  return out;
}

// places_ is built from the member columns_, because the parameter is already moved from by then.
// This needs columns_ to be declared before places_.
LateNormalizer::LateNormalizer(std::vector<std::string> columns, bool empty_string_as_null,
                               const std::optional<config::EquivalentValueMap>& equivalents,
                               bool left)
    : columns_(std::move(columns)),
      empty_string_as_null_(empty_string_as_null),
      left_(left),
      places_(columns_) {
  // Without equivalents no normalizer is made, and Apply skips that step.
  if (equivalents && !equivalents->empty()) {
    diff::NormalizationRules rules;
    rules.equivalent_values = equivalents;
    equivalents_ = std::make_unique<diff::RowNormalizer>(std::move(rules), columns_,
                                                         diff::EmptyStringTest::kExact);
  }
}

// The equivalent-value rules run last, on the row as the empty-string step left it.
void LateNormalizer::Apply(Row& row) {
  if (empty_string_as_null_) {
    if (left_) {
      // The left row is only read and backed up: its blank texts compare
      // as NULL, while its typed values stay what the table stores.
      for (int p : places_.Of(row)) {
        // A negative place has no cell in this row; cast to size_t, it would become a huge index.
        if (p >= 0 && row.CanonicalAt(static_cast<size_t>(p)) == "s:") {
          row.OverrideCanonicalAt(static_cast<size_t>(p), "<null>");
        }
      }
    } else {
      diff::ApplyEmptyStringAsNullNormalization(row, columns_, diff::EmptyStringTest::kExact);
    }
  }
  if (equivalents_) equivalents_->Apply(row);
}

// ---------------------------------------------------------------------------
// The batch

void MutationBatch::AddInsert(Row right) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = std::move(right);
  mutations.push_back(std::move(m));
  // An empty entry keeps right_keys in step with mutations, because the backup reads both at the
  // same index.
  right_keys.emplace_back();
  ++inserts;
}

// Takes the left row as the state before and the right row as the one to write. The right row's
// key values travel beside the mutation, for the after image that RecordOf builds.
void MutationBatch::AddUpdate(Row left, Row right, std::vector<Value> right_key_values) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  m.Before = std::move(left);
  m.Row = std::move(right);
  mutations.push_back(std::move(m));
  right_keys.push_back(std::move(right_key_values));
  ++updates;
}

void MutationBatch::AddDelete(Row left) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  // The key is copied first, since the next line moves the row it comes from.
  m.KeyValue = left.KeyRaw;
  m.Before = std::move(left);
  mutations.push_back(std::move(m));
  right_keys.emplace_back();
  ++deletes;
}

void MutationBatch::Reset() {
  mutations.clear();
  right_keys.clear();
  // The counters describe the lists, so they are cleared together; FlushBatch adds them to the
  // summary before it calls this.
  inserts = updates = deletes = 0;
}

// ---------------------------------------------------------------------------
// The flush

namespace {

// Turns the phase names that ApplyMutations reports into progress texts. An unlisted name is not
// dropped: it goes out through the general text, with the name itself and both counts.
void TranslatePhase(const ProgressFunc& progress, int64_t done, int64_t total,
                    std::string_view phase) {
  if (!progress) return;
  namespace t = progress;
  if (phase == "starting") return Report(progress, t::kFlushStarted, {total});
  if (phase == "applying") return Report(progress, t::kRowWiseApply, {done, total});
  if (phase == "committing") return Report(progress, t::kCommittingBatch, {done, total});
  if (phase == "done") return Report(progress, t::kFlushComplete, {done, total});
  if (phase == "set_insert") return Report(progress, t::kSetInsert, {});
  if (phase == "set_update") return Report(progress, t::kSetUpdate, {});
  if (phase == "set_delete") return Report(progress, t::kSetDelete, {});
  if (phase == "staging_insert") return Report(progress, t::kStagingInserts, {done, total});
  if (phase == "staging_update") return Report(progress, t::kStagingUpdates, {done, total});
  if (phase == "staging_delete") return Report(progress, t::kStagingDeletes, {done, total});
  Report(progress, t::kFlushOtherPhase, {std::string(phase), done, total});
}

// Fills the fields that do not depend on a row, both for the batch's own mutations and for the
// left rows removed on conflict.
BackupRecord NewRecord(const FlushTarget& target, MutationKind kind) {
  BackupRecord r;
  r.Mode = backup::kModeSync;
  r.Table = target.table;
  r.Kind = std::string(datasource::MutationKindName(kind));
  r.KeyColumns = target.keys;
  return r;
}

// An insert has only an after image, a delete only a before image and an update both. The key
// comes from the row being written, except for a delete, which has only the left row.
BackupRecord RecordOf(const FlushTarget& target, const Mutation& m,
                      const std::vector<Value>& right_keys) {
  BackupRecord r = NewRecord(target, m.Kind);
  switch (m.Kind) {
    case MutationKind::kInsert:
      r.Key = m.Row.Key;
      r.After = RawValues(m.Row);
      break;
    case MutationKind::kUpdate:
      r.Key = m.Row.Key;
      // The before image stops after the first compared_width columns of the left row.
      r.Before = RawValues(m.Before, target.compared_width);
      r.After = RawValues(m.Row);
      // The mutation locates the row by the left key; the image of what
      // was written keeps the right row's own key values.
      for (size_t i = 0; i < target.keys.size() && i < right_keys.size(); ++i) {
        // The loop ends with the shorter list, so an update without right key values keeps the
        // image as RawValues made it.
        r.After.insert_or_assign(target.keys[i], right_keys[i]);
      }
      break;
    case MutationKind::kDelete:
      r.Key = m.Before.Key;
      r.Before = RawValues(m.Before);
      break;
  }
  return r;
}

// The left rows that the batch's replace-on-conflict deletes will remove,
// read whole before anything is written.
kelpotter::Result<std::vector<Row>> RowsReplacedOnConflict(const Context& ctx,
                                                           const FlushTarget& target,
                                                           const MutationBatch& batch) {
  std::vector<std::vector<Value>> tuples;
  for (const auto& m : batch.mutations) {
    if (m.Kind != MutationKind::kInsert) continue;
    std::vector<Value> tuple;
    tuple.reserve(target.replace_on_conflict.size());
    for (const auto& c : target.replace_on_conflict) {
      const Value* v = m.Row.RawValue(c);
      // A column that the row lacks still takes a place, as a default value, so that each tuple
      // lines up with replace_on_conflict.
      tuple.push_back(v ? *v : Value());
    }
    tuples.push_back(std::move(tuple));
  }
  // A batch without inserts replaces nothing, so the table is not queried.
  if (tuples.empty()) return std::vector<Row>{};
  return target.left->FetchRowsMatching(ctx, target.table, target.all_left_columns, target.keys,
                                        target.replace_on_conflict, tuples);
}

// Writes one record for each mutation in batch order, then a delete record for the left rows that
// the inserts will replace. The first failure ends it, and FlushBatch then returns before it has
// changed the table.
kelpotter::Result<void> WriteMutationBackups(const Context& ctx, const FlushTarget& target,
                                             const MutationBatch& batch) {
  const BackupWriter& write = *target.backup;
  for (size_t i = 0; i < batch.mutations.size(); ++i) {
    auto written = write(RecordOf(target, batch.mutations[i], batch.right_keys[i]));
    if (!written) return FailWrap("write sync backup record", std::move(written).error());
  }
  if (target.replace_on_conflict.empty() || batch.inserts == 0) return {};
  KO_TRY_WRAP("read left rows replaced on conflict", std::vector<Row> replaced,
              RowsReplacedOnConflict(ctx, target, batch));
  std::unordered_set<std::string> seen;
  for (const Row& row : replaced) {
    // A row returned more than once is recorded once, by its key. Without key columns there is
    // nothing to tell rows apart by, so each one is recorded.
    if (!target.keys.empty() && !seen.insert(row.Key).second) continue;
    BackupRecord r = NewRecord(target, MutationKind::kDelete);
    r.Key = row.Key;
    r.Before = RawValues(row);
    auto written = write(std::move(r));
    if (!written) return FailWrap("write sync backup record", std::move(written).error());
  }
  return {};
}

}  // namespace

// Writes one batch: backup records first, then the applying mark, the mutations, the totals and
// last the committed mark. The backup has to come first, because the old values can no longer be
// read once they are overwritten. If applying fails, summary and committed keep their values and
// the batch is not reset. An empty batch does nothing, not even a progress report.
kelpotter::Result<void> FlushBatch(const Context& ctx, const FlushTarget& target,
                                   MutationBatch& batch, Summary& summary, int64_t& committed) {
  if (batch.empty()) return {};
  const ProgressFunc& progress = *target.progress;
  Report(progress, target.flushing_text, {static_cast<int64_t>(batch.size())});
  if (target.backup && *target.backup) KO_TRY(WriteMutationBackups(ctx, target, batch));
  const bool marks = target.backup_batch && *target.backup_batch;
  if (marks) {
    // committed still counts the batches before this one. For the third batch the applying and
    // rolled-back marks get 2, and the committed mark gets 3.
    auto durable = (*target.backup_batch)(BatchStage::kApplying, committed);
    if (!durable) return FailWrap("write sync backup record", std::move(durable).error());
  }

  int64_t updates_inserted = 0;
  auto phases = [&](int64_t done, int64_t total, std::string_view phase) {
    // Remembers the latest count of updates that were carried out as inserts; it is needed for the
    // totals after the call.
    if (phase == datasource::kPhaseUpdatesInserted) updates_inserted = done;
    TranslatePhase(progress, done, total, phase);
  };
  datasource::BatchCheck check;
  // Without a verify function the check stays empty. With one, it sees the batch by reference,
  // before the reset below.
  if (target.verify) {
    check = [&](const datasource::BatchReader& read) { return target.verify(batch, read); };
  }
  auto applied = target.left->ApplyMutations(ctx, target.table, target.keys,
                                             target.insert_columns, target.update_columns,
                                             target.replace_on_conflict, batch.mutations, phases,
                                             check);
  if (!applied) {
    // The backup holds the batch as about to commit; a restore looks in the
    // table for whether it did.
    if (marks && applied.error().Is(ErrorKind::kOutcomeUnknown)) {
      return FailWrap(fmt::format("the backup marks write batch {} as sent for commit, and a "
                                  "restore looks in the table for whether it was",
                                  committed + 1),
                      std::move(applied).error());
    }
    // The transaction was rolled back: the backup says so, and a restore
    // never undoes the batch, whoever wrote the same values since.
    if (marks) {
      // If this mark fails too, its message goes into the text and the error from applying stays
      // the cause.
      if (auto noted = (*target.backup_batch)(BatchStage::kRolledBack, committed); !noted) {
        return FailWrap(fmt::format("mark rolled-back batch {} in sync backup: {}", committed + 1,
                                    noted.error().Message()),
                        std::move(applied).error());
      }
    }
    // Without marks, an unknown outcome also leaves here unchanged, and NoteCommitted can still
    // recognise its kind.
    return std::unexpected(std::move(applied).error());
  }
  // Moves such updates from one total to the other without changing the sum: 2 inserts and 5
  // updates, 2 of them inserted, count as 4 inserts and 3 updates. The clamp keeps the update
  // total from going down.
  updates_inserted = std::clamp<int64_t>(updates_inserted, 0, batch.updates);
  summary.AppliedInserts += batch.inserts + updates_inserted;
  summary.AppliedUpdates += batch.updates - updates_inserted;
  summary.AppliedDeletes += batch.deletes;
  ++committed;
  batch.Reset();
  if (marks) {
    // The batch is in the table and counted by now, so a failure here returns an error although
    // committed already includes it.
    auto marked = (*target.backup_batch)(BatchStage::kCommitted, committed);
    if (!marked) return FailWrap("mark committed batch in sync backup", std::move(marked).error());
  }
  return {};
}

// Takes computed columns out of both lists, but identity-always columns only out of the updates,
// so an insert still carries the identity value. With a computed total and such an identity id,
// the columns id, name and total leave id and name for inserts and name for updates.
void DropGeneratedColumns(const std::vector<datasource::GeneratedColumn>& generated,
                          std::vector<std::string>& insert_columns,
                          std::vector<std::string>& update_columns) {
  auto drop = [&generated](std::vector<std::string>& columns, bool identities) {
    std::erase_if(columns, [&](const std::string& c) {
      const std::string normal = schema::NormalizeName(c);
      return std::any_of(generated.begin(), generated.end(), [&](const auto& g) {
        return (g.Computed || (identities && g.IdentityAlways)) &&
               schema::NormalizeName(g.Name) == normal;
      });
    });
  };
  drop(insert_columns, false);
  drop(update_columns, true);
}

// Adds to an error what the sync had already written. An unknown commit outcome is handled first,
// whatever the other arguments say, because "nothing was written" could be false for it.
Error NoteCommitted(Error err, int64_t committed, const Summary& s, bool wrote) {
  auto plural = [](int64_t n) { return n == 1 ? "" : "s"; };
  auto applied = [&] {
    return fmt::format("(applied: {} insert{}, {} update{}, {} delete{})", s.AppliedInserts,
                       plural(s.AppliedInserts), s.AppliedUpdates, plural(s.AppliedUpdates),
                       s.AppliedDeletes, plural(s.AppliedDeletes));
  };
  // The batch whose commit got no answer may be in the table or not: the
  // figures count only what is known written, and the operator is told to
  // look rather than told either way.
  if (err.Is(ErrorKind::kOutcomeUnknown)) {
    // With 2 batches committed, the text calls the uncertain one batch 3 and says that the 2
    // before it stay written.
    std::string before =
        committed <= 0 ? "no write batch committed before it"
                       : fmt::format("{} write batch{} committed before it stay{} written {}",
                                     committed, committed == 1 ? "" : "es",
                                     committed == 1 ? "s" : "", applied());
    return Wrap(fmt::format("write batch {} was sent for commit and its answer was lost: whether "
                            "it was written is unknown; compare again to see; {}",
                            committed + 1, before),
                std::move(err));
  }
  if (committed <= 0) {
    // With no batch committed and wrote false, the error goes back without a note about batches.
    if (!wrote) return err;
    return Wrap("no write batch committed before this failure; nothing was written",
                std::move(err));
  }
  // For one batch this reads "1 write batch committed before this failure stays written", followed
  // by the applied totals.
  return Wrap(fmt::format("{} write batch{} committed before this failure stay{} written {}",
                          committed, committed == 1 ? "" : "es", committed == 1 ? "s" : "",
                          applied()),
              std::move(err));
}

}  // namespace kelpotter::syncer::internal
