// Internal to the datasource package and its drivers: what the PostgreSQL
// and MySQL/MariaDB batch forms share, which write a batch, or runs of it,
// as multi-row statements where the table lets them (WriteFacts) and fall
// back to list order wherever a multi-row write could end otherwise.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/row.h"
#include "datasource/sql/row_wise_apply.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource {

class GroupedApply : public RowWiseApply {
 public:
  using RowWiseApply::RowWiseApply;

 protected:
  // The table's WriteFacts, without replace-on-conflict and with keys.
  // Without the facts a batch keeps to what needs none: list order, and
  // per-row counts for updates and deletes.
  void LearnTable(const Context& ctx) override;
  void EndStatements() override;

  // Whether the batch may go grouped by kind: each mutation of a kind
  // written in chunks (updates only with groups_updates_, deletes only
  // with a row match), and each key a plain number, no two alike, so that
  // no write depends on another. An insert's key is the value it writes
  // into each key column.
  bool OrderFree(std::span<const Mutation> mutations) const;

  // The whole batch grouped by kind, deletes, then updates, then inserts,
  // in the driver's multi-row forms, inside SAVEPOINT ko_by_kind and ended
  // through UndoUnlessApplied: true when it wrote the batch.
  virtual Result<bool> ApplyByKind(const Context& ctx, Tx& tx,
                                   std::span<const Mutation> mutations) = 0;
  // Whether the batch went by ApplyByKind, which only a table and a batch
  // whose order cannot be seen may take (facts_.order_free, OrderFree);
  // every mutation is then reported applied.
  Result<bool> AppliedByKind(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                             const MutationProgressFunc& progress);

  static constexpr size_t kGroupRows = 500;
  // Keeps a chunk's parameters well below the server's packet limit.
  static constexpr size_t kGroupBytes = 4 << 20;
  static constexpr size_t kMaxParams = 65535;

  static size_t ValueBytes(const Value& v);
  static size_t RowsPerChunk(size_t width);

  // The insert columns' values of the leading mutations of `run`, appended
  // to args, as many rows as a chunk holds; how many rows.
  size_t AppendInsertRows(std::span<const Mutation* const> run, std::vector<Value>& args) const;
  // One row of a derived table, appended to args: the new values of the
  // update columns numbered in `set`, the key, then the before-image of
  // every update column. Its size in bytes (ValueBytes).
  size_t AppendDerivedRow(const Mutation& m, std::span<const size_t> set,
                          std::span<const Value> key, std::vector<Value>& args) const;

  // The end of a grouped attempt begun with SAVEPOINT ko_by_kind: true when
  // it wrote the batch; otherwise its writes are undone and false sends the
  // batch in list order, which meets the failure where list order does. A
  // failure once the run is cancelled is returned as it is.
  static Result<bool> UndoUnlessApplied(const Context& ctx, Tx& tx, Result<bool> applied);

  // The mutations of one kind, in batch order, into run_.
  void GatherKind(std::span<const Mutation> mutations, MutationKind kind);

  // A prepared multi-row statement: its number of rows and, for updates,
  // the columns it sets.
  struct GroupedStmt {
    size_t n = 0;
    std::string shape;
    std::unique_ptr<Stmt> stmt;
  };

  // One prepared statement per chunk length and shape, so full chunks share
  // one and only the short tail of each run needs another.
  static constexpr size_t kMaxGroupStmts = 8;

  // A kept statement (Conn::PrepareKept) outlives the batch on its
  // connection.
  template <typename MakeSQL>
  Result<Stmt*> GroupStmt(const Context& ctx, Tx& tx, std::vector<GroupedStmt>& cache, size_t n,
                          std::string_view shape, MakeSQL make, bool kept = false) {
    for (auto& g : cache) {
      if (g.n == n && g.shape == shape) return g.stmt.get();
    }
    // Tails of many lengths would pile up server-side statements.
    if (cache.size() >= kMaxGroupStmts) cache.erase(cache.begin() + 1, cache.end());
    KO_TRY(auto stmt, kept ? tx.conn().PrepareKept(ctx, make()) : tx.Prepare(ctx, make()));
    cache.push_back(GroupedStmt{n, std::string(shape), std::move(stmt)});
    return cache.back().stmt.get();
  }

  std::vector<GroupedStmt> insert_groups_;
  std::vector<GroupedStmt> delete_groups_;
  std::vector<GroupedStmt> update_groups_;
  // Updates have a multi-row form on this table (each driver decides).
  bool groups_updates_ = false;
  WriteFacts facts_;
  std::vector<const Mutation*> run_;  // the mutations of the chunk being built
};

}  // namespace kelpotter::datasource
