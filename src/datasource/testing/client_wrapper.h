// Test support: a Client that forwards every call to a target client, so
// that a test which counts, fails or forbids a call overrides only that
// call and leaves the rest to the real client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/client.h"

namespace kelpotter::datasource::testing {

// Each override passes its arguments on unchanged and returns the target's result as it came,
// values and errors alike. Calls reach a test's override through virtual dispatch on the wrapper,
// so it sees those made on the wrapper but not those the target makes on itself. An override that
// still wants the real work done calls target() or the ClientWrapper form of the method. The
// reference to the target is the one piece of state, so wrappers can be stacked by making one the
// target of another.
class ClientWrapper : public Client {
 public:
  // The wrapper borrows the target and does not own it: the target must outlive the wrapper.
  explicit ClientWrapper(Client& target) : target_(target) {}
  // Const covers the wrapper, not the target, so a const override can still make non-const calls
  // here. A call made through this reference skips the overrides of the class derived from the
  // wrapper.
  Client& target() const { return target_; }

  // A default argument is taken from the static type of the call, so it is stated again here to
  // let a call on a ClientWrapper leave out `check`. A derived override that is called through its
  // own type needs it once more.
  Result<void> ApplyMutations(const Context& ctx, const std::string& table, const Strings& keys,
                              const Strings& insert_columns, const Strings& update_columns,
                              const Strings& replace_on_conflict,
                              std::span<const Mutation> mutations,
                              const MutationProgressFunc& progress,
                              const BatchCheck& check = {}) override {
    // The target receives the caller's own `progress` and `check`. A test that wants to watch or
    // stop a batch midway overrides this method and passes callbacks of its own.
    return target_.ApplyMutations(ctx, table, keys, insert_columns, update_columns,
                                  replace_on_conflict, mutations, progress, check);
  }
  // This closes the target itself, for everyone who shares it. The wrapper declares no destructor
  // that does so.
  Result<void> Close() override { return target_.Close(); }
  Result<bool> PinReadSnapshot(const Context& ctx, const std::string& table) override {
    return target_.PinReadSnapshot(ctx, table);
  }
  // The wrapper keeps no note of a pin, so a test that answers PinReadSnapshot without forwarding
  // it still sends the release to the target unless it overrides this too.
  void ReleaseReadSnapshot() override { target_.ReleaseReadSnapshot(); }
  // The span views the caller's values: an override that records them for later must copy them.
  Result<int64_t> CountRowsForKey(const Context& ctx, const std::string& table,
                                  const Strings& keys, std::span<const Value> key_values,
                                  const std::string& where) override {
    return target_.CountRowsForKey(ctx, table, keys, key_values, where);
  }
  // A separate virtual from CountRowsForKey: a test that counts both kinds of lookup overrides
  // both.
  Result<int64_t> CountRowsForKeyCaseFolded(const Context& ctx, const std::string& table,
                                            const Strings& keys, std::span<const Value> key_values,
                                            const std::string& where,
                                            const std::vector<bool>& fold_case) override {
    return target_.CountRowsForKeyCaseFolded(ctx, table, keys, key_values, where, fold_case);
  }
  Result<bool> KeyIsUnique(const Context& ctx, const std::string& table,
                           const Strings& keys) override {
    return target_.KeyIsUnique(ctx, table, keys);
  }
  Result<int64_t> DeleteIdenticalDuplicates(const Context& ctx, const std::string& table,
                                            const Strings& columns, const std::string& where,
                                            const DuplicateRemoval& removal) override {
    return target_.DeleteIdenticalDuplicates(ctx, table, columns, where, removal);
  }
  Result<void> DeleteRow(const Context& ctx, const std::string& table, const Strings& keys,
                         std::span<const Value> values) override {
    return target_.DeleteRow(ctx, table, keys, values);
  }
  std::string Driver() const override { return target_.Driver(); }
  // The reference is the target's own, not a copy held here, so it depends on the target's
  // lifetime and not the wrapper's.
  const DatabaseRules& Rules() const override { return target_.Rules(); }
  // The return type is qualified because inside the class the plain name finds this method, which
  // hides the type of the same name.
  Result<datasource::DuplicateKeyStats> DuplicateKeyStats(const Context& ctx,
                                                          const std::string& table,
                                                          const Strings& keys,
                                                          const std::string& where,
                                                          int sample_limit) override {
    return target_.DuplicateKeyStats(ctx, table, keys, where, sample_limit);
  }
  Result<void> ExecStatement(const Context& ctx, const std::string& statement) override {
    return target_.ExecStatement(ctx, statement);
  }
  // FetchRowsMatching, FetchRowsByKeys and StreamRows read rows by paths of their own, so
  // overriding this one leaves them forwarding.
  Result<std::vector<Row>> FetchRows(const Context& ctx, const std::string& table,
                                     const Strings& columns, const Strings& keys,
                                     const std::string& where, std::span<const Value> after_key,
                                     int limit) override {
    return target_.FetchRows(ctx, table, columns, keys, where, after_key, limit);
  }
  Result<std::vector<Row>> FetchRowsMatching(const Context& ctx, const std::string& table,
                                             const Strings& columns, const Strings& keys,
                                             const Strings& match_columns,
                                             std::span<const std::vector<Value>> tuples) override {
    return target_.FetchRowsMatching(ctx, table, columns, keys, match_columns, tuples);
  }
  Result<std::vector<Row>> FetchRowsByKeys(const Context& ctx, const std::string& table,
                                           const Strings& columns, const Strings& keys,
                                           std::span<const std::vector<Value>> key_tuples,
                                           const std::vector<bool>& fold_case) override {
    return target_.FetchRowsByKeys(ctx, table, columns, keys, key_tuples, fold_case);
  }
  Result<int64_t> CountRowsMatching(const Context& ctx, const std::string& table,
                                    const std::string& condition,
                                    std::span<const Value> args) override {
    return target_.CountRowsMatching(ctx, table, condition, args);
  }
  Result<std::vector<GeneratedColumn>> GeneratedColumns(const Context& ctx,
                                                        const std::string& table) override {
    return target_.GeneratedColumns(ctx, table);
  }
  Result<std::vector<CatalogueColumn>> ColumnCatalogue(const Context& ctx,
                                                       const std::string& table) override {
    return target_.ColumnCatalogue(ctx, table);
  }
  // An override changes what callers of the wrapper are told; the target's own answer stays as it
  // was.
  Result<int64_t> StatementByteLimit(const Context& ctx) override {
    return target_.StatementByteLimit(ctx);
  }
  Result<std::string> SQLMode(const Context& ctx) override { return target_.SQLMode(ctx); }
  Result<std::vector<ReferencingKey>> ReferencingKeys(const Context& ctx,
                                                      const std::string& table) override {
    return target_.ReferencingKeys(ctx, table);
  }
  Result<int64_t> CountReferencingRows(const Context& ctx, const ReferencingKey& key,
                                       std::span<const std::vector<Value>> parents) override {
    return target_.CountReferencingRows(ctx, key, parents);
  }
  Result<std::vector<IndexInfo>> Indexes(const Context& ctx, const std::string& table) override {
    return target_.Indexes(ctx, table);
  }
  Result<void> InsertRow(const Context& ctx, const std::string& table, const Strings& columns,
                         const Row& row) override {
    return target_.InsertRow(ctx, table, columns, row);
  }
  Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                           const std::string& where) override {
    return target_.RowCount(ctx, table, where);
  }
  // Whatever the target hands to `fn` comes from the target unwrapped, so calls made on it inside
  // the callback pass by this wrapper's overrides. To observe those, override this method and wrap
  // `fn`.
  Result<void> RunInTransaction(const Context& ctx, const TxCallback& fn) override {
    return target_.RunInTransaction(ctx, fn);
  }
  Result<void> RunInOneSession(const Context& ctx, const TxCallback& fn) override {
    return target_.RunInOneSession(ctx, fn);
  }
  Result<std::vector<ColumnInfo>> Schema(const Context& ctx, const std::string& table) override {
    return target_.Schema(ctx, table);
  }
  // The target calls `fn` directly, so to count, change or cut short the rows an override passes
  // its own callback around `fn`.
  Result<void> StreamRows(const Context& ctx, const std::string& table, const Strings& columns,
                          const std::string& where, const RowCallback& fn) override {
    return target_.StreamRows(ctx, table, columns, where, fn);
  }
  Result<Strings> TriggerNames(const Context& ctx, const std::string& table) override {
    return target_.TriggerNames(ctx, table);
  }
  Result<void> UpdateRow(const Context& ctx, const std::string& table, const Strings& columns,
                         const Strings& keys, const Row& row) override {
    return target_.UpdateRow(ctx, table, columns, keys, row);
  }

 private:
  // A reference can't be null or be pointed at another client later. It is private, so derived
  // classes reach it through target().
  Client& target_;
};

}  // namespace kelpotter::datasource::testing
