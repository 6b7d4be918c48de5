// Internal to the datasource package and its drivers: the list-order apply
// of a mutation batch, which every database shares, and the hooks through
// which a driver's own batch form (grouped_apply.h) writes parts of the
// batch its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/row.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource {

// One batch applied row by row inside one transaction. Each statement shape
// is prepared once, on first use, and reused for every later row of its
// kind: the argument buffers are reused too, so a row costs one round trip
// and no new allocations beyond the values themselves.
//
// Every update and delete must change exactly the one row the plan read
// (RowMatch): a count of 0 means another session changed or removed the row
// since the read, more than one means the key matched rows the plan never
// saw. Either fails the batch, which is then rolled back whole, as does a
// write that left warnings where the database gives them (warns_).
//
// The names given to the constructor must outlive the apply.
class RowWiseApply {
 public:
  RowWiseApply(SQLClient& client, const std::string& table, const Strings& keys,
               const Strings& insert_columns, const Strings& update_columns,
               const Strings& replace_on_conflict);
  virtual ~RowWiseApply();
  RowWiseApply(const RowWiseApply&) = delete;
  RowWiseApply& operator=(const RowWiseApply&) = delete;

  // The whole batch in one transaction, with its progress reports: the
  // batch is not empty and its names have been validated.
  Result<void> Run(const Context& ctx, std::span<const Mutation> mutations,
                   const MutationProgressFunc& progress, const BatchCheck& check = {});

 protected:
  // What a driver's forms rely on, and warns_, learnt once the column
  // types of the table are in types_ (read when the batch locates rows)
  // and before the transaction begins.
  virtual void LearnTable(const Context& /*ctx*/) {}
  // The whole batch inside the open transaction: ApplyInListOrder unless
  // the driver writes it otherwise.
  virtual Result<void> ApplyAll(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                                const MutationProgressFunc& progress);
  // The driver's own form for the mutations from k on, still in list
  // order: how many it wrote, each reported as the row path reports it. 0
  // leaves mutation k to the row path.
  virtual Result<size_t> ApplyFrom(const Context& /*ctx*/, Tx& /*tx*/,
                                   std::span<const Mutation> /*mutations*/, size_t /*k*/,
                                   const MutationProgressFunc& /*progress*/) {
    return size_t{0};
  }
  // Closes the driver's own statements; called before the transaction
  // ends, on every way out.
  virtual void EndStatements() {}

  // The mutations in list order, each through ApplyFrom or else the row
  // path.
  Result<void> ApplyInListOrder(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                                const MutationProgressFunc& progress);

  static std::string Named(const Mutation& m);
  // Exactly one row, or the batch fails naming the key.
  static Result<void> ExpectOne(const Mutation& m, int64_t affected);
  // The "applying" reports of mutations from..to (counted from 1) of a
  // batch of `total`: every interval-th and the last, as the rows give them
  // one by one.
  static void ReportApplied(const MutationProgressFunc& progress, int64_t from, int64_t to,
                            int64_t total);

  // Fails naming `what` when warns_ and the last statement left warnings.
  Result<void> CheckWarnings(const Context& ctx, Tx& tx, const std::string& what);

  // The row path, one mutation each.
  Result<void> ApplyDelete(const Context& ctx, Tx& tx, const Mutation& m);
  Result<void> ApplyInsert(const Context& ctx, Tx& tx, const Mutation& m);
  Result<void> ApplyUpdate(const Context& ctx, Tx& tx, const Mutation& m);

  // The statement of one mutation as a write of the given kind (an update
  // may be written as an insert), prepared on the first use of its kind,
  // and its arguments in args.
  Result<Stmt*> Build(const Context& ctx, Tx& tx, MutationKind kind, const Mutation& m,
                      std::vector<Value>& args);

  SQLClient& client_;
  const std::string& table_;
  const Strings& keys_;
  const Strings& insert_columns_;
  const Strings& update_columns_;
  const Strings& replace_on_conflict_;
  ColumnTypes types_;
  RowMatch match_;  // deletes: from marker 1
  // A write may succeed leaving warnings (MySQL), which fail the batch.
  bool warns_ = false;
  std::vector<Value> args_;

 private:
  // Whether a row with the mutation's exact key is there at all.
  Result<bool> KeyExists(const Context& ctx, Tx& tx, const Mutation& m);

  RowMatch update_match_;  // updates: after the SET list's markers
  RowMatch key_match_;     // the exact key alone
  std::unique_ptr<Stmt> delete_stmt_;
  std::unique_ptr<Stmt> insert_stmt_;
  std::unique_ptr<Stmt> update_stmt_;
  std::unique_ptr<Stmt> exists_stmt_;
  std::string replace_sql_;
  int64_t updates_inserted_ = 0;
};

// A driver's batch form as the client's batch-apply hook (BatchApply):
// each batch is written by a fresh Apply, a RowWiseApply.
template <typename Apply>
Result<void> ApplyBatchWith(SQLClient& client, const Context& ctx, const std::string& table,
                            const Strings& keys, const Strings& insert_columns,
                            const Strings& update_columns, const Strings& replace_on_conflict,
                            std::span<const Mutation> mutations,
                            const MutationProgressFunc& progress, const BatchCheck& check) {
  Apply apply(client, table, keys, insert_columns, update_columns, replace_on_conflict);
  return apply.Run(ctx, mutations, progress, check);
}

}  // namespace kelpotter::datasource
