#include "datasource/mysql/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "datasource/sql/grouped_apply.h"
#include "datasource/sql/row_writers.h"
#include "schema/filter.h"

namespace kelpotter::datasource::mysql {
namespace {

// Key types that MySQL looks up through the key's index when the value
// comes from a joined table's column, whatever type that column took: a
// number. A text key would be compared under both sides' collations, which
// need not agree, and a temporal or BIT key not through the index at all;
// such updates stay row by row.
bool JoinsByIndex(std::string type) {
  if (type.starts_with("UNSIGNED ")) type.erase(0, 9);
  static const char* const kTypes[] = {"TINYINT", "SMALLINT", "MEDIUMINT", "INT", "BIGINT",
                                       "DECIMAL"};
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&](const char* t) { return type == t; });
}

// Whether two values are the same value of the same kind: what writing b
// over a cell that holds a leaves as it is. Floats by their bits, so that
// -0 and 0 (equal as numbers) are not taken for one another; a NaN is
// then the same as itself.
bool Identical(const Value* a, const Value* b) {
  static const Value kNull;
  const Value& x = a == nullptr ? kNull : *a;
  const Value& y = b == nullptr ? kNull : *b;
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Value::Kind::kFloat32:
      return std::bit_cast<uint32_t>(x.as_float32()) == std::bit_cast<uint32_t>(y.as_float32());
    case Value::Kind::kFloat64:
      return std::bit_cast<uint64_t>(x.as_float64()) == std::bit_cast<uint64_t>(y.as_float64());
    default: return x == y;
  }
}

class MySQLApply final : public GroupedApply {
 public:
  using GroupedApply::GroupedApply;

 private:
  void LearnTable(const Context& ctx) override {
    warns_ = true;  // a write that leaves a warning fails the batch
    joins_ = !keys_.empty() && std::all_of(keys_.begin(), keys_.end(), [&](const std::string& k) {
      auto it = types_.find(schema::NormalizeName(k));
      return it != types_.end() && JoinsByIndex(it->second);
    });
    groups_updates_ = joins_ && !update_columns_.empty();
    GroupedApply::LearnTable(ctx);
  }

  Result<void> ApplyAll(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                        const MutationProgressFunc& progress) override {
    KO_TRY(grouped_, CanGroup(ctx, tx));
    if (grouped_) {
      KO_TRY(bool by_kind, AppliedByKind(ctx, tx, mutations, progress));
      if (by_kind) return {};
    }
    return ApplyInListOrder(ctx, tx, mutations, progress);
  }

  // In list order, a run of one kind that starts at k goes as one
  // multi-row statement (ApplyGroup), and the writes between such runs in
  // runs of several statements per round trip (ApplyRun).
  Result<size_t> ApplyFrom(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                           size_t k, const MutationProgressFunc& progress) override {
    if (replace_on_conflict_.empty()) {
      pending_.clear();
      size_t bytes = 0;
      for (size_t j = k; j < mutations.size(); ++j) {
        const Mutation& m = mutations[j];
        if ((grouped_ && StartsGroup(mutations, j)) || !IsWriteKind(m.Kind)) break;
        pending_.push_back(j);
        for (size_t c = 0; c < m.Row.size(); ++c) bytes += 2 * ValueBytes(m.Row.RawAt(c));
        for (size_t c = 0; c < m.Before.size(); ++c) bytes += 2 * ValueBytes(m.Before.RawAt(c));
        if (pending_.size() >= kRunRows || bytes >= kGroupBytes) break;
      }
      if (!pending_.empty()) {
        KO_TRY(ApplyRun(ctx, tx, mutations, pending_, progress));
        return pending_.size();
      }
    }
    if (!grouped_) return size_t{0};
    KO_TRY(size_t run, ApplyGroup(ctx, tx, mutations, k));
    if (run > 0) {
      const auto total = static_cast<int64_t>(mutations.size());
      ReportApplied(progress, static_cast<int64_t>(k + 1), static_cast<int64_t>(k + run), total);
    }
    return run;
  }

  static bool IsWriteKind(MutationKind kind) {
    return kind == MutationKind::kInsert || kind == MutationKind::kUpdate ||
           kind == MutationKind::kDelete;
  }

  // Whether a multi-row run (ApplyGroup) starts at k. A run of updates or
  // deletes is checked by its total count, which proves one row for each
  // only when no key can match two rows; otherwise each statement of the
  // run is counted on its own (ApplyRun).
  bool StartsGroup(std::span<const Mutation> mutations, size_t k) const {
    if (k + 1 >= mutations.size()) return false;
    const Mutation& a = mutations[k];
    const Mutation& b = mutations[k + 1];
    if (a.Kind != b.Kind) return false;
    if (a.Kind == MutationKind::kInsert) return !insert_columns_.empty();
    if (!facts_.key_unique) return false;
    if (a.Kind == MutationKind::kUpdate) {
      // Only updates that set the same columns share a statement.
      std::string shape_a, shape_b;
      return groups_updates_ && a.Row.KeyRaw.size() == keys_.size() &&
             b.Row.KeyRaw.size() == keys_.size() &&
             ChangedColumns(a, shape_a) == ChangedColumns(b, shape_b);
    }
    if (a.Kind != MutationKind::kDelete || keys_.empty() || match_.sources.empty()) return false;
    return a.KeyValue.size() == keys_.size() && b.KeyValue.size() == keys_.size();
  }

  static constexpr size_t kRunRows = 1000;

  // The mutations at `at` as one run of statements. Any count other than
  // the one planned, a warning or an error undoes the run and replays it
  // row by row, which names the row and gives the server's own message.
  Result<void> ApplyRun(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                        const std::vector<size_t>& at, const MutationProgressFunc& progress) {
    if (at.empty()) return {};
    const auto total = static_cast<int64_t>(mutations.size());
    auto report = [&](size_t k) {
      const auto i = static_cast<int64_t>(k + 1);
      ReportApplied(progress, i, i, total);
    };
    auto replay = [&](size_t end) -> Result<void> {
      for (size_t j = 0; j < end; ++j) {
        const size_t k = at[j];
        const Mutation& m = mutations[k];
        if (m.Kind == MutationKind::kDelete) KO_TRY(ApplyDelete(ctx, tx, m));
        if (m.Kind == MutationKind::kInsert) KO_TRY(ApplyInsert(ctx, tx, m));
        if (m.Kind == MutationKind::kUpdate) KO_TRY(ApplyUpdate(ctx, tx, m));
        report(k);
      }
      return {};
    };
    if (at.size() == 1) return replay(1);
    std::vector<std::vector<Value>> args(at.size());
    std::vector<StmtRun> runs;
    runs.reserve(at.size());
    for (size_t j = 0; j < at.size(); ++j) {
      const Mutation& m = mutations[at[j]];
      auto stmt = Build(ctx, tx, m.Kind, m, args[j]);
      // Nothing of the run has been sent: the rows before it go the row
      // path, and the failure stays in its place.
      if (!stmt) {
        KO_TRY(replay(j));
        return std::unexpected(stmt.error());
      }
      runs.push_back({*stmt, args[j]});
    }
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_write_run"));
    auto counts = tx.conn().ExecRun(ctx, runs);
    bool exact = counts && counts->size() == at.size();
    for (size_t j = 0; exact && j < at.size(); ++j) {
      exact = mutations[at[j]].Kind == MutationKind::kInsert || (*counts)[j] == 1;
    }
    if (!exact) {
      if (!counts && !ctx.Err()) return std::unexpected(counts.error());
      if (auto undone = tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_write_run"); !undone) {
        return std::unexpected(counts ? undone.error() : counts.error());
      }
      return replay(at.size());
    }
    for (size_t k : at) report(k);
    return {};
  }

  // Runs of inserts and of deletes go as multi-row statements, one round
  // trip per chunk. Only without replace-on-conflict (its clearing delete
  // must precede each insert) and only in a strict SQL mode, where a multi-row insert rejects a bad value exactly as a
  // single-row one does instead of storing a substitute with a warning.
  Result<bool> CanGroup(const Context& ctx, Tx& tx) {
    if (!replace_on_conflict_.empty()) return false;
    KO_TRY(auto rows, tx.Query(ctx, "SELECT @@SESSION.sql_mode"));
    KO_TRY(bool has, rows->Next());
    if (!has) return false;
    const Value& mode = rows->Current()[0];
    std::string text;
    if (mode.kind() == Value::Kind::kText) text = mode.as_text();
    if (mode.kind() == Value::Kind::kBytes) text = mode.as_bytes();
    KO_TRY(rows->Close());
    return text.find("STRICT_TRANS_TABLES") != std::string::npos ||
           text.find("STRICT_ALL_TABLES") != std::string::npos;
  }


  // MariaDB types each column of a derived table by the longest value it
  // selects there: a text of 16 KiB or more turns it into a blob column,
  // through which the server compares the text inexactly (a before-image
  // that no longer matches its row), and beside a byte string fails
  // outright. A mutation holding such a text is written by the row path.
  static constexpr size_t kDerivedTextBytes = 8192;

  static bool FitsDerivedTable(const Mutation& m) {
    auto fits = [](const Row& row) {
      for (size_t c = 0; c < row.size(); ++c) {
        const Value& v = row.RawAt(c);
        if (v.kind() == Value::Kind::kText && v.as_text().size() >= kDerivedTextBytes) {
          return false;
        }
        if (v.kind() == Value::Kind::kOther && v.as_other().size() >= kDerivedTextBytes) {
          return false;
        }
      }
      return true;
    };
    return fits(m.Row) && fits(m.Before);
  }

  std::string RunOf(size_t n, const Mutation& first) const {
    return fmt::format("{} of {} rows from key {}", MutationKindName(first.Kind), n,
                       base::Quote(MutationDebugKey(first)));
  }

  // The update columns a multi-row update of m sets, one character per
  // column: '1' where the new value is not Identical to the before-image.
  // Leaving out the others changes nothing the row holds (the before-image
  // is checked on every column) and spares the server storing each value
  // again. Every column is set when none differs, or when the table has a
  // column that changes by itself when its row does (changed_columns_only).
  const std::string& ChangedColumns(const Mutation& m, std::string& out) const {
    const size_t n = update_columns_.size();
    out.assign(n, '1');
    if (!facts_.changed_columns_only) return out;
    bool any = false;
    for (size_t c = 0; c < n; ++c) {
      const std::string& column = update_columns_[c];
      if (Identical(m.Row.RawValue(column), m.Before.RawValue(column))) {
        out[c] = '0';
      } else {
        any = true;
      }
    }
    if (!any) out.assign(n, '1');
    return out;
  }

  // The multi-row statement of a chunk and how many mutations, from the
  // front of its run, it writes.
  struct Chunk {
    Stmt* stmt = nullptr;
    size_t n = 0;
  };

  // The chunk for the leading mutations of `run`, all of one kind, with its
  // arguments in args_: a multi-row INSERT, a DELETE of OR-ed row matches
  // or joined with a derived table of keys and before-images, or an UPDATE
  // joined with a derived table of the rows' new values of the columns
  // they change, keys and before-images, which finds each row as the row
  // path does (RowMatch). n is 0 when fewer than min_rows fit, or when the
  // kind has no multi-row form here.
  Result<Chunk> BuildChunk(const Context& ctx, Tx& tx, std::span<const Mutation* const> run,
                           size_t min_rows) {
    if (run.empty()) return Chunk{};
    const MutationKind kind = run[0]->Kind;
    size_t n = 0, bytes = 0;
    args_.clear();
    if (kind == MutationKind::kInsert) {
      const size_t width = insert_columns_.size();
      if (width == 0) return Chunk{};
      n = AppendInsertRows(run, args_);
      if (n < min_rows) return Chunk{};
      KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, insert_groups_, n, {}, [&] {
        std::string one = "(" + PlaceholderList(client_, width) + ")";
        std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ",
                                      client_.QuoteIdentifierPath(table_),
                                      client_.JoinQuotedIdentifiers(insert_columns_));
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += ", ";
          sql += one;
        }
        return sql;
      }));
      return Chunk{stmt, n};
    }
    if (kind == MutationKind::kDelete) {
      const size_t width =
          joins_ ? keys_.size() + update_columns_.size() : match_.sources.size();
      if (keys_.empty() || width == 0) return Chunk{};
      const size_t limit = RowsPerChunk(width);
      // A delete of the wrong arity stays on the row path and fails there.
      while (n < run.size() && n < limit && bytes < kGroupBytes &&
             run[n]->KeyValue.size() == keys_.size() && (!joins_ || FitsDerivedTable(*run[n]))) {
        const Mutation& m = *run[n];
        const size_t at = args_.size();
        if (joins_) {
          AppendDerivedRow(m, {}, m.KeyValue, args_);
        } else {
          match_.Fill(args_, at, m.KeyValue, m.Before, update_columns_);
        }
        for (size_t c = at; c < args_.size(); ++c) bytes += ValueBytes(args_[c]);
        ++n;
      }
      if (n < min_rows) return Chunk{};
      KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, delete_groups_, n, {}, [&] {
        // Joined with a derived table of the keys and before-images, which
        // the server reads far faster than as many OR-ed conditions.
        if (joins_) {
          return fmt::format("DELETE {0} FROM {0} JOIN ({1}) AS ko_v ON {2}",
                             client_.QuoteIdentifierPath(table_), DerivedRows(n, 0),
                             BuildRowMatch(client_, keys_, update_columns_, types_, 1, "ko_v").sql);
        }
        // "?" markers carry no number: one text serves every row.
        std::string one = "(" + match_.sql + ")";
        std::string sql =
            fmt::format("DELETE FROM {} WHERE ", client_.QuoteIdentifierPath(table_));
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += " OR ";
          sql += one;
        }
        return sql;
      }));
      return Chunk{stmt, n};
    }
    if (kind != MutationKind::kUpdate || !groups_updates_) return Chunk{};
    // The chunk's rows all set the same columns, the ones its first row
    // changes; each row's before-image is checked on every update column.
    ChangedColumns(*run[0], shape_);
    set_columns_.clear();
    for (size_t c = 0; c < update_columns_.size(); ++c) {
      if (shape_[c] != '0') set_columns_.push_back(c);
    }
    const size_t set_width = set_columns_.size();
    const size_t width = set_width + keys_.size() + update_columns_.size();
    const size_t limit = RowsPerChunk(width);
    while (n < run.size() && n < limit && bytes < kGroupBytes &&
           run[n]->Row.KeyRaw.size() == keys_.size() && FitsDerivedTable(*run[n]) &&
           (n == 0 || ChangedColumns(*run[n], row_shape_) == shape_)) {
      const Mutation& m = *run[n];
      bytes += AppendDerivedRow(m, set_columns_, m.Row.KeyRaw, args_);
      ++n;
    }
    if (n < min_rows) return Chunk{};
    KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, update_groups_, n, shape_, [&] {
      const std::string rows = DerivedRows(n, set_width);
      std::string set;
      for (size_t j = 0; j < set_width; ++j) {
        if (j > 0) set += ", ";
        set += fmt::format("{} = ko_v.ko_s{}",
                           client_.QuoteIdentifierPath(update_columns_[set_columns_[j]]), j);
      }
      const RowMatch joined = BuildRowMatch(client_, keys_, update_columns_, types_, 1, "ko_v");
      return fmt::format("UPDATE {} JOIN ({}) AS ko_v ON {} SET {}",
                         client_.QuoteIdentifierPath(table_), rows, joined.sql, set);
    }));
    return Chunk{stmt, n};
  }

  // The derived table "ko_v" of n rows of markers: `set` new values
  // (ko_s0, ...), then the key (ko_k0, ...), then the before-image of the
  // update columns (ko_b0, ...).
  std::string DerivedRows(size_t n, size_t set) const {
    std::string head = "SELECT ", more = "SELECT ";
    auto column = [&](std::string name) {
      if (head.size() > 7) {
        head += ", ";
        more += ", ";
      }
      head += "? AS " + name;
      more += "?";
    };
    for (size_t c = 0; c < set; ++c) column(fmt::format("ko_s{}", c));
    for (size_t k = 0; k < keys_.size(); ++k) column(fmt::format("ko_k{}", k));
    for (size_t c = 0; c < update_columns_.size(); ++c) column(fmt::format("ko_b{}", c));
    std::string rows = head;
    for (size_t r = 1; r < n; ++r) rows += " UNION ALL " + more;
    return rows;
  }

  // Runs a built chunk: the rows it wrote, or an error. A chunk joined
  // with a derived table goes as a run of one, so that the driver keeps
  // the statement prepared for the session and the next batch sends only
  // its values, and a warning fails it.
  Result<int64_t> ExecChunk(const Context& ctx, Tx& tx, MutationKind kind, const Chunk& chunk) {
    if (kind == MutationKind::kInsert || (kind == MutationKind::kDelete && !joins_)) {
      return chunk.stmt->Exec(ctx, args_);
    }
    const StmtRun run[] = {{chunk.stmt, args_}};
    KO_TRY(auto counts, tx.conn().ExecRun(ctx, run));
    if (counts.size() != 1) return Fail("a statement of the run gave no count");
    return counts[0];
  }

  // Applies the run of same-kind mutations starting at `first` as one
  // chunk and returns its length; 0 leaves the mutation to the row path.
  // An update or delete chunk that changes other than one row per
  // mutation, fails or warns is undone and replayed row by row, whose
  // checks then decide: they name the row that changed since it was read,
  // or give the server's own message for the row that fails. (A total
  // count proves each row's only where the key is unique: StartsGroup.)
  Result<size_t> ApplyGroup(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                            size_t first) {
    const MutationKind kind = mutations[first].Kind;
    run_.clear();
    for (size_t k = first; k < mutations.size() && run_.size() < kGroupRows &&
                           mutations[k].Kind == kind;
         ++k) {
      run_.push_back(&mutations[k]);
    }
    KO_TRY(Chunk chunk, BuildChunk(ctx, tx, run_, 2));
    const size_t n = chunk.n;
    if (n == 0) return size_t{0};
    const Mutation& head = mutations[first];
    if (kind == MutationKind::kInsert) {
      KO_TRY(ExecChunk(ctx, tx, kind, chunk));
      KO_TRY(CheckWarnings(ctx, tx, RunOf(n, head)));
      return n;
    }
    if (kind == MutationKind::kDelete) {
      KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_delete_run"));
      auto removed = ExecChunk(ctx, tx, kind, chunk);
      // A joined delete runs as a run of one, which fails on a warning as
      // on an error; both are replayed row by row as a wrong count is.
      if (!removed && (!joins_ || !ctx.Err())) return std::unexpected(removed.error());
      if (removed) KO_TRY(CheckWarnings(ctx, tx, RunOf(n, head)));
      if (!removed || *removed != static_cast<int64_t>(n)) {
        KO_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_delete_run"));
        for (size_t r = 0; r < n; ++r) KO_TRY(ApplyDelete(ctx, tx, mutations[first + r]));
        if (!removed) return n;
        return Fail(fmt::format("{} removed {} rows", RunOf(n, head), *removed));
      }
      return n;
    }
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_update_run"));
    auto changed = ExecChunk(ctx, tx, kind, chunk);
    if (!changed && !ctx.Err()) return std::unexpected(changed.error());
    if (!changed || *changed != static_cast<int64_t>(n)) {
      KO_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_update_run"));
      for (size_t r = 0; r < n; ++r) KO_TRY(ApplyUpdate(ctx, tx, mutations[first + r]));
    }
    return n;
  }

  // The whole batch grouped by kind, deletes, then updates, then inserts,
  // each kind in multi-row chunks (BuildChunk). Only for a batch whose
  // order cannot be seen (OrderFree): its keys are distinct, so no write
  // depends on another. True when every chunk wrote exactly one row per
  // mutation without a warning. Any surprise undoes the attempt and gives
  // false: the batch then goes in list order, which meets the failure, if
  // there is one, exactly where and as a list-order apply does.
  Result<bool> ApplyByKind(const Context& ctx, Tx& tx,
                           std::span<const Mutation> mutations) override {
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_by_kind"));
    auto attempt = [&]() -> Result<bool> {
      for (MutationKind kind :
           {MutationKind::kDelete, MutationKind::kUpdate, MutationKind::kInsert}) {
        GatherKind(mutations, kind);
        if (kind == MutationKind::kUpdate) GroupByChangedColumns();
        for (size_t done = 0; done < run_.size();) {
          const Mutation& next = *run_[done];
          if (kind != MutationKind::kInsert && !FitsDerivedTable(next)) {
            // Alone by the row path; the order is free, so here as well
            // as anywhere.
            KO_TRY(Stmt * stmt, Build(ctx, tx, kind, next, args_));
            KO_TRY(int64_t written, stmt->Exec(ctx, args_));
            if (written != 1) return false;
            if (warns_) {
              KO_TRY(std::string warnings, tx.conn().Warnings(ctx));
              if (!warnings.empty()) return false;
            }
            ++done;
            continue;
          }
          KO_TRY(Chunk chunk, BuildChunk(ctx, tx, std::span(run_).subspan(done), 1));
          if (chunk.n == 0) return false;
          KO_TRY(int64_t written, ExecChunk(ctx, tx, kind, chunk));
          if (written != static_cast<int64_t>(chunk.n)) return false;
          if (warns_) {
            KO_TRY(std::string warnings, tx.conn().Warnings(ctx));
            if (!warnings.empty()) return false;
          }
          done += chunk.n;
        }
      }
      return true;
    };
    return UndoUnlessApplied(ctx, tx, attempt());
  }

  // Orders the updates in run_ so that those setting the same columns
  // (ChangedColumns) are next to each other, and each chunk one statement.
  void GroupByChangedColumns() {
    std::vector<std::pair<std::string, const Mutation*>> shaped;
    shaped.reserve(run_.size());
    for (const Mutation* m : run_) shaped.emplace_back(ChangedColumns(*m, row_shape_), m);
    std::stable_sort(shaped.begin(), shaped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < shaped.size(); ++i) run_[i] = shaped[i].second;
  }

  bool joins_ = false;               // the key joins a derived table through its index
  bool grouped_ = false;              // runs of one kind go as multi-row statements (CanGroup)
  std::vector<size_t> pending_;       // the mutations of the run being sent (ApplyRun)
  std::string shape_;                 // ChangedColumns of the chunk being built
  std::string row_shape_;             // ... and of the row being added to it
  std::vector<size_t> set_columns_;   // the update columns the chunk sets
};

}  // namespace

BatchApply BatchForm() { return ApplyBatchWith<MySQLApply>; }

}  // namespace kelpotter::datasource::mysql
