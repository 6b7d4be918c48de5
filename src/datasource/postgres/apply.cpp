#include "datasource/postgres/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "datasource/sql/dialect.h"
#include "datasource/sql/grouped_apply.h"
#include "datasource/sql/row_writers.h"
#include "schema/filter.h"

namespace kelpotter::datasource::postgres {
namespace {

class PostgresApply final : public GroupedApply {
 public:
  using GroupedApply::GroupedApply;

 private:
  // PostgreSQL joins a table of values on any numeric key (order_free
  // proves it one) through the key's index.
  void LearnTable(const Context& ctx) override {
    GroupedApply::LearnTable(ctx);
    groups_updates_ = facts_.order_free && !update_columns_.empty();
    for (size_t c = 0; c < update_columns_.size(); ++c) all_columns_.push_back(c);
  }

  // Replace-on-conflict keeps to the row path: each insert's clearing
  // delete, and an update that then finds no row, are decided one row at a
  // time.
  Result<void> ApplyAll(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                        const MutationProgressFunc& progress) override {
    if (!replace_on_conflict_.empty()) return ApplyInListOrder(ctx, tx, mutations, progress);
    KO_TRY(bool by_kind, AppliedByKind(ctx, tx, mutations, progress));
    if (by_kind) return {};
    return ApplyPipelined(ctx, tx, mutations, progress);
  }

  // The statements of up to kPipelineRows mutations go to the
  // server in one pipeline, in list order, and each one's count is checked
  // when the answers come back, as the row path checks it. A mutation that
  // cannot be built fails the batch after the ones before it ran.
  static constexpr size_t kPipelineRows = 1000;

  Result<void> ApplyPipelined(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                              const MutationProgressFunc& progress) {
    const auto total = static_cast<int64_t>(mutations.size());
    std::vector<std::vector<Value>> args(std::min(kPipelineRows, mutations.size()));
    std::vector<StmtRun> runs;
    runs.reserve(args.size());
    size_t first = 0;
    auto send = [&](size_t end) -> Result<void> {
      if (runs.empty()) return {};
      KO_TRY(auto counts, tx.conn().ExecRun(ctx, runs));
      if (counts.size() != runs.size()) return Fail("a statement of the batch gave no count");
      for (size_t k = first; k < end; ++k) {
        const Mutation& m = mutations[k];
        if (m.Kind != MutationKind::kInsert) KO_TRY(ExpectOne(m, counts[k - first]));
        const auto i = static_cast<int64_t>(k + 1);
        ReportApplied(progress, i, i, total);
      }
      runs.clear();
      first = end;
      return {};
    };
    for (size_t k = 0; k < mutations.size(); ++k) {
      auto stmt = Build(ctx, tx, mutations[k].Kind, mutations[k], args[k - first]);
      if (!stmt) {
        KO_TRY(send(k));
        return std::unexpected(stmt.error());
      }
      runs.push_back({*stmt, args[k - first]});
      if (runs.size() == args.size()) KO_TRY(send(k + 1));
    }
    return send(mutations.size());
  }

  // Each chunk a multi-row statement (BuildChunk), the chunks sent in
  // pipelines of up to kPipelineRows rows. True when every chunk wrote
  // exactly one row per mutation. An error or any other count undoes the
  // attempt and gives false, and the batch goes in list order, which meets
  // the failure where and as a list-order apply does.
  Result<bool> ApplyByKind(const Context& ctx, Tx& tx,
                           std::span<const Mutation> mutations) override {
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_by_kind"));
    auto attempt = [&]() -> Result<bool> {
      std::vector<Chunk> pending;
      size_t pending_rows = 0;
      auto send = [&]() -> Result<bool> {
        if (pending.empty()) return true;
        std::vector<StmtRun> runs;
        runs.reserve(pending.size());
        for (const auto& c : pending) runs.push_back({c.stmt, c.args});
        KO_TRY(auto counts, tx.conn().ExecRun(ctx, runs));
        bool exact = counts.size() == pending.size();
        for (size_t i = 0; exact && i < pending.size(); ++i) {
          exact = counts[i] == static_cast<int64_t>(pending[i].n);
        }
        pending.clear();
        pending_rows = 0;
        return exact;
      };
      for (MutationKind kind :
           {MutationKind::kDelete, MutationKind::kUpdate, MutationKind::kInsert}) {
        GatherKind(mutations, kind);
        for (size_t done = 0; done < run_.size();) {
          // A statement still to run must not leave the cache of its
          // kind, which drops all but one of its statements when full.
          if (pending_rows >= kPipelineRows || GroupsOf(kind).size() >= kMaxGroupStmts) {
            KO_TRY(bool exact, send());
            if (!exact) return false;
          }
          KO_TRY(Chunk chunk, BuildChunk(ctx, tx, std::span(run_).subspan(done)));
          if (chunk.n == 0) return false;
          done += chunk.n;
          pending_rows += chunk.n;
          pending.push_back(std::move(chunk));
        }
      }
      return send();
    };
    return UndoUnlessApplied(ctx, tx, attempt());
  }

  // A PostgreSQL multi-row statement with its own arguments and how many
  // mutations, from the front of its run, it writes.
  struct Chunk {
    Stmt* stmt = nullptr;
    std::vector<Value> args;
    size_t n = 0;
  };

  std::vector<GroupedStmt>& GroupsOf(MutationKind kind) {
    if (kind == MutationKind::kDelete) return delete_groups_;
    if (kind == MutationKind::kUpdate) return update_groups_;
    return insert_groups_;
  }

  // The type a VALUES column of the given column takes: the row path's
  // marker in the same place takes it. Empty when the catalogue did not
  // name it.
  std::string CastOf(const std::string& column, bool image) const {
    if (image) {
      auto it = types_.find(schema::NormalizeName(column));
      const std::string type = it == types_.end() ? std::string() : it->second;
      // The row path compares these by their text: so does the image.
      if (Dialect::Postgres().IsCollatedText(type) || Dialect::Postgres().ComparesAsText(type)) {
        return "pg_catalog.text";
      }
    }
    auto it = facts_.cast_types.find(column);
    return it == facts_.cast_types.end() ? std::string() : it->second;
  }

  // The chunk for the leading mutations of `run`, all of one kind: a
  // multi-row INSERT, or a DELETE or UPDATE joined with a VALUES table
  // "ko_v" of typed markers, new values (ko_s0, ...), then the key
  // (ko_k0, ...), then the before-image of the update columns (ko_b0,
  // ...), on which each row is found as the row path finds it (RowMatch).
  // n is 0 when the kind has no multi-row form here.
  Result<Chunk> BuildChunk(const Context& ctx, Tx& tx,
                                           std::span<const Mutation* const> run) {
    Chunk chunk;
    if (run.empty()) return chunk;
    const MutationKind kind = run[0]->Kind;
    std::vector<Value>& args = chunk.args;
    size_t& n = chunk.n;
    size_t bytes = 0;
    if (kind == MutationKind::kInsert) {
      const size_t width = insert_columns_.size();
      if (width == 0) return chunk;
      // Typed as the columns are, which is the type each marker of the
      // row path's insert takes.
      std::vector<std::string> casts;
      for (const auto& c : insert_columns_) {
        casts.push_back(CastOf(c, false));
        if (casts.back().empty()) return chunk;
      }
      n = AppendInsertRows(run, args);
      KO_TRY(chunk.stmt, GroupStmt(ctx, tx, insert_groups_, n, {}, [&] {
        std::string sql = fmt::format("INSERT INTO {} ({}) {}VALUES ",
                                      client_.QuoteIdentifierPath(table_),
                                      client_.JoinQuotedIdentifiers(insert_columns_),
                                      client_.dialect().InsertOverride());
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += ", ";
          sql += "(" + PlaceholderFrom(r * width + 1, width, casts) + ")";
        }
        return sql;
      }, /*kept=*/true));
      return chunk;
    }
    if (kind != MutationKind::kDelete && (kind != MutationKind::kUpdate || !groups_updates_)) {
      return chunk;
    }
    const size_t set = kind == MutationKind::kUpdate ? update_columns_.size() : 0;
    // The VALUES columns' names and types, in marker order.
    std::vector<std::string> names, casts;
    for (size_t c = 0; c < set; ++c) {
      names.push_back(fmt::format("ko_s{}", c));
      casts.push_back(CastOf(update_columns_[c], false));
    }
    for (size_t k = 0; k < keys_.size(); ++k) {
      names.push_back(fmt::format("ko_k{}", k));
      casts.push_back(CastOf(keys_[k], false));
    }
    for (size_t c = 0; c < update_columns_.size(); ++c) {
      names.push_back(fmt::format("ko_b{}", c));
      casts.push_back(CastOf(update_columns_[c], true));
    }
    if (keys_.empty() || std::any_of(casts.begin(), casts.end(),
                                     [](const std::string& t) { return t.empty(); })) {
      return chunk;
    }
    const size_t width = names.size();
    const size_t limit = RowsPerChunk(width);
    // A mutation of the wrong arity stays on the row path and fails there.
    auto key_of = [&](const Mutation& m) -> std::span<const Value> {
      return kind == MutationKind::kDelete ? std::span<const Value>(m.KeyValue)
                                           : std::span<const Value>(m.Row.KeyRaw);
    };
    while (n < run.size() && n < limit && bytes < kGroupBytes &&
           key_of(*run[n]).size() == keys_.size()) {
      const Mutation& m = *run[n];
      bytes += AppendDerivedRow(m, std::span(all_columns_).first(set), key_of(m), args);
      ++n;
    }
    if (n == 0) return chunk;
    auto& cache = kind == MutationKind::kDelete ? delete_groups_ : update_groups_;
    KO_TRY(chunk.stmt, GroupStmt(ctx, tx, cache, n, {}, [&] {
      std::string rows;
      for (size_t r = 0; r < n; ++r) {
        if (r > 0) rows += ", ";
        rows += "(" + PlaceholderFrom(r * width + 1, width, casts) + ")";
      }
      const std::string values =
          fmt::format("(VALUES {}) AS ko_v({})", rows, base::Join(names, ", "));
      const std::string match =
          BuildRowMatch(client_, keys_, update_columns_, types_, 1, "ko_v").sql;
      const std::string quoted = client_.QuoteIdentifierPath(table_);
      if (kind == MutationKind::kDelete) {
        return fmt::format("DELETE FROM {} USING {} WHERE {}", quoted, values, match);
      }
      std::string assign;
      for (size_t c = 0; c < set; ++c) {
        if (c > 0) assign += ", ";
        assign += fmt::format("{} = ko_v.ko_s{}",
                              client_.QuoteIdentifierPath(update_columns_[c]), c);
      }
      return fmt::format("UPDATE {} SET {} FROM {} WHERE {}", quoted, assign, values, match);
    }, /*kept=*/true));
    return chunk;
  }

  // `count` markers from number `first`, each cast to its type in `casts`
  // when given.
  std::string PlaceholderFrom(size_t first, size_t count,
                              const std::vector<std::string>& casts) const {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += client_.Placeholder(static_cast<int>(first + i));
      if (!casts.empty()) {
        out += "::";
        out += casts[i];
      }
    }
    return out;
  }

  std::vector<size_t> all_columns_;  // 0, 1, ... for each update column
};

}  // namespace

BatchApply BatchForm() { return ApplyBatchWith<PostgresApply>; }

}  // namespace kelpotter::datasource::postgres
