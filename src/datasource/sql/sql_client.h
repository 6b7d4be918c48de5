// SQLClient: the one implementation of Client and RestoreExecutor, for every
// database whose dialect (datasource/dialect.h) it is built with. The
// drivers build it: each picks its dialect, and may hand over its own way
// of applying a mutation batch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "datasource/access/access.h"
#include "datasource/client.h"
#include "datasource/row.h"
#include "datasource/sql/dialect.h"

namespace kelpotter::datasource {

class SQLClient;
class OneOrderCursor;

struct IdentifierPath {
  std::string schema;
  std::string table;
  bool has_schema = false;
};

// What the catalogue reads of a MySQL or MariaDB server depend on: which of
// the two it is and its version, and the connection's current database, so
// that a table named without its schema is looked up by a constant name.
struct ServerFacts {
  std::string version;  // as VERSION() gives it: "8.0.36", "10.11.6-MariaDB"
  std::string database;  // DATABASE(); empty when none is selected
  bool mariadb = false;
  int major = 0, minor = 0, patch = 0;

  static ServerFacts Parse(std::string version, std::string database);
  // MySQL 8.0.13 and later index expressions: their key parts show NULL in
  // STATISTICS.COLUMN_NAME and the expression in STATISTICS.EXPRESSION,
  // which no MariaDB has.
  bool IndexesExpressions() const;
  // MySQL 8 shows a literal default as its bare text and marks an
  // expression default DEFAULT_GENERATED in EXTRA; MariaDB from 10.2.7
  // shows a literal quoted and an expression as written.
  bool MarksGeneratedDefaults() const { return !mariadb && major >= 8; }
  // The collation of utf8mb4 that orders and matches texts by their bytes
  // alone, with no padding: "utf8mb4_0900_bin" on MySQL 8, else
  // "utf8mb4_nopad_bin".
  std::string_view NoPadBinaryCollation() const;
};

// A database's own form of a whole mutation batch, which ApplyMutations
// hands a checked batch that is not empty (SQL Server stages each kind by
// bulk copy). Without one, a batch is applied row by row.
using BatchApply = std::function<Result<void>(
    SQLClient& client, const Context& ctx, const std::string& table, const Strings& keys,
    const Strings& insert_columns, const Strings& update_columns,
    const Strings& replace_on_conflict, std::span<const Mutation> mutations,
    const MutationProgressFunc& progress, const BatchCheck& check)>;

// The condition that selects the rows strictly after a key tuple, with its
// arguments in marker order and the next free marker number.
struct AfterClause {
  std::string text;
  std::vector<Value> args;
  int next = 1;
};

// What a MySQL/MariaDB or PostgreSQL table's catalogue lets a mutation
// batch for a list of key columns rely on.
struct WriteFacts {
  // Each key value locates at most one row: a primary key or unique index
  // is on exactly the key columns, so a multi-row update or delete that
  // changed as many rows as it has mutations changed one row for each.
  bool key_unique = false;
  // The order in which the batch's writes run cannot be seen: no trigger,
  // no foreign key on either side, no unique index but the key's, a
  // numeric key (distinct values are distinct to the index), InnoDB (a
  // savepoint undoes the writes) and no column whose value a statement
  // computes (ON UPDATE, expression defaults, generated or invisible
  // columns, an auto-increment column outside the key). On PostgreSQL:
  // an ordinary table with no trigger, rule, row-level security,
  // inheritance, foreign key or exclusion constraint, no unique index but
  // the key's, a numeric key, and no generated, identity or computed
  // default column outside the key.
  bool order_free = false;
  // No column takes a value of its own when its row changes (ON UPDATE),
  // so an update may leave out the columns whose value it does not change:
  // such a column left out of the SET list would take the time of the
  // update instead of keeping the value the row is written with.
  bool changed_columns_only = false;
  // PostgreSQL, with order_free: each column's type as a cast names it,
  // without the column's modifier. A cast to varchar(5) would cut a longer
  // text short where storing it into the column refuses it, so a value
  // typed this way is checked by the column exactly as a bound one is.
  std::map<std::string, std::string> cast_types;
};

class SQLClient final : public Client {
 public:
  SQLClient(const Dialect& dialect, std::shared_ptr<Pool> pool, BatchApply batch_apply = nullptr);
  ~SQLClient() override;

  // Client
  Result<void> ApplyMutations(const Context& ctx, const std::string& table, const Strings& keys,
                              const Strings& insert_columns, const Strings& update_columns,
                              const Strings& replace_on_conflict,
                              std::span<const Mutation> mutations,
                              const MutationProgressFunc& progress,
                              const BatchCheck& check = {}) override;
  Result<void> Close() override;
  Result<bool> PinReadSnapshot(const Context& ctx, const std::string& table) override;
  void ReleaseReadSnapshot() override;
  Result<int64_t> CountRowsForKey(const Context& ctx, const std::string& table,
                                  const Strings& keys, std::span<const Value> key_values,
                                  const std::string& where) override;
  Result<int64_t> CountRowsForKeyCaseFolded(const Context& ctx, const std::string& table,
                                            const Strings& keys, std::span<const Value> key_values,
                                            const std::string& where,
                                            const std::vector<bool>& fold_case) override;
  Result<bool> KeyIsUnique(const Context& ctx, const std::string& table,
                           const Strings& keys) override;
  Result<int64_t> DeleteIdenticalDuplicates(const Context& ctx, const std::string& table,
                                            const Strings& columns, const std::string& where,
                                            const DuplicateRemoval& removal = {}) override;
  Result<void> DeleteRow(const Context& ctx, const std::string& table, const Strings& keys,
                         std::span<const Value> values) override;
  std::string Driver() const override { return std::string(dialect_.Driver()); }
  const DatabaseRules& Rules() const override { return dialect_; }
  Result<datasource::DuplicateKeyStats> DuplicateKeyStats(const Context& ctx, const std::string& table,
                                                 const Strings& keys, const std::string& where,
                                                 int sample_limit) override;
  Result<void> ExecStatement(const Context& ctx, const std::string& statement) override;
  Result<std::vector<Row>> FetchRows(const Context& ctx, const std::string& table,
                                     const Strings& columns, const Strings& keys,
                                     const std::string& where, std::span<const Value> after_key,
                                     int limit) override;
  Result<std::vector<Row>> FetchRowsCaseFolded(const Context& ctx, const std::string& table,
                                               const Strings& columns, const Strings& keys,
                                               const std::string& where,
                                               std::span<const Value> after_key, int limit,
                                               const std::vector<bool>& fold_case) override;
  Result<void> FetchPageInto(const Context& ctx, const std::string& table, const Strings& columns,
                             const Strings& keys, const std::string& where,
                             std::span<const Value> after_key, int limit,
                             const std::vector<bool>& fold_case, std::vector<Row>& page,
                             const RowPrepare& prepare,
                             std::unique_ptr<PageCursor>* cursor = nullptr) override;
  void OrderKeysAs(const std::string& table, const Strings& keys,
                   std::span<const KeyOrder> order) override;
  Result<std::vector<IndexInfo>> Indexes(const Context& ctx, const std::string& table) override;
  Result<void> InsertRow(const Context& ctx, const std::string& table, const Strings& columns,
                         const Row& row) override;
  Result<void> InsertRowKeepingIdentity(const Context& ctx, const std::string& table,
                                        const Strings& columns, const Row& row) override;
  Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                           const std::string& where) override;
  Result<void> RunInTransaction(const Context& ctx, const TxCallback& fn) override;
  Result<void> RunInOneSession(const Context& ctx, const TxCallback& fn) override;
  Result<std::vector<ColumnInfo>> Schema(const Context& ctx, const std::string& table) override;
  Result<void> StreamRows(const Context& ctx, const std::string& table, const Strings& columns,
                          const std::string& where, const RowCallback& fn) override;
  Result<Strings> TriggerNames(const Context& ctx, const std::string& table) override;
  Result<std::vector<GeneratedColumn>> GeneratedColumns(const Context& ctx,
                                                        const std::string& table) override;
  Result<std::vector<CatalogueColumn>> ColumnCatalogue(const Context& ctx,
                                                       const std::string& table) override;
  Result<int64_t> StatementByteLimit(const Context& ctx) override;
  Result<std::string> SQLMode(const Context& ctx) override;
  // FetchRowsByKeys, unfolded, through an open transaction: what a batch's
  // check reads of the rows the batch wrote.
  Result<std::vector<Row>> FetchRowsByKeysIn(const Context& ctx, Tx& tx, const std::string& table,
                                             const Strings& columns, const Strings& keys,
                                             std::span<const std::vector<Value>> key_tuples);
  // The reader a batch's check is handed: FetchRowsByKeysIn on tx.
  BatchReader ReaderIn(const Context& ctx, Tx& tx, const std::string& table, const Strings& keys);
  Result<std::vector<ReferencingKey>> ReferencingKeys(const Context& ctx,
                                                      const std::string& table) override;
  Result<int64_t> CountReferencingRows(const Context& ctx, const ReferencingKey& key,
                                       std::span<const std::vector<Value>> parents) override;
  Result<int64_t> CountRowsMatching(const Context& ctx, const std::string& table,
                                    const std::string& condition,
                                    std::span<const Value> args) override;
  Result<std::vector<int64_t>> CountRowsMatchingEach(const Context& ctx,
                                                     std::span<const RowLookup> lookups) override;
  // PostgreSQL and MySQL: the counts of the lookups that share a
  // condition text, one statement for each such form (their values a
  // derived table joined to the table); nothing when any of it fails (the
  // caller then counts them as one statement of branches).
  std::optional<std::vector<int64_t>> CountLookupsByForm(const Context& ctx,
                                                         std::span<const RowLookup> lookups);
  Result<std::vector<Row>> FetchRowsMatching(const Context& ctx, const std::string& table,
                                             const Strings& columns, const Strings& keys,
                                             const Strings& match_columns,
                                             std::span<const std::vector<Value>> tuples) override;
  Result<std::vector<Row>> FetchRowsByKeys(const Context& ctx, const std::string& table,
                                           const Strings& columns, const Strings& keys,
                                           std::span<const std::vector<Value>> key_tuples,
                                           const std::vector<bool>& fold_case) override;
  Result<void> UpdateRow(const Context& ctx, const std::string& table, const Strings& columns,
                         const Strings& keys, const Row& row) override;

  const Dialect& dialect() const { return dialect_; }

  // Dialect::ValidateName: every name is checked so before it reaches SQL
  // text.
  Result<void> ValidateName(std::string_view name, std::string_view label) const {
    return dialect_.ValidateName(name, label);
  }
  Result<void> ValidateNames(const Strings& names, std::string_view label) const;

  // Clause builders, shared by every read and write.
  std::string Placeholder(int n) const { return dialect_.Placeholder(n); }
  std::string QuoteIdentifierPath(const std::string& name) const {
    return dialect_.QuoteIdentifierPath(name);
  }
  std::string JoinQuotedIdentifiers(const Strings& names) const;
  // Page builders of the key-ordered read.
  std::string SelectPrefix(const std::string& quoted_table, const std::string& quoted_columns,
                           int limit) const;
  // How a page orders one key part: by the column itself, by its text
  // byte by byte, by that text with ASCII letters lower-cased, or by the
  // text of MariaDB's UUID order (UuidSegmentText) made from it, of a UUID
  // column or of a text column that may hold any text.
  enum class KeyTerm { kColumn, kText, kFoldedText, kUuidSegments, kFoldedUuidSegments };
  // terms[i] is key i's; missing entries are kColumn. A kFoldedText part
  // is compared with its after value lower-cased.
  Result<AfterClause> AfterCondition(const Strings& keys, std::span<const Value> after,
                                     int first, const std::vector<KeyTerm>& terms = {}) const;
  std::string OrderByClause(const Strings& keys, const std::vector<KeyTerm>& terms = {}) const;
  // "k1 = <first> AND k2 = <first+1> ...", each key as its term compares it
  // (missing entries are kColumn); the caller binds a kFoldedText part's
  // value folded (FoldedKeyValue).
  std::string KeyEqualityClause(const Strings& keys, int first,
                                const std::vector<KeyTerm>& terms = {}) const;
  std::string KeyOrderTerm(const std::string& key, KeyTerm term) const;

  Pool& pool() { return *pool_; }

  // A MySQL or PostgreSQL table's WriteFacts, read from the catalogue on
  // first use and kept for the client's life: a sync reads them once, not
  // once per batch. SQL Server learns nothing (all false).
  Result<WriteFacts> TableWriteFacts(const Context& ctx, const std::string& table,
                                     const Strings& keys);
  // MySQL and MariaDB: the server's facts, read on first use and kept for
  // the client's life (every connection of the pool opens the same
  // database). Empty facts on the other databases, without a statement.
  Result<ServerFacts> Server(const Context& ctx);
  // The table's schema and name as the catalogue reads look them up: on
  // MySQL and MariaDB a table named without its schema gets the current
  // database's, so that every catalogue condition names both as constants
  // (the server then opens that one table, not every table of every
  // schema). The table must have been validated.
  Result<IdentifierPath> CataloguePath(const Context& ctx, const std::string& table);

 private:
  // FetchRowsByKeys with each statement run by `query`.
  using LookupQuery = std::function<Result<std::unique_ptr<Rows>>(const std::string& sql,
                                                                  std::span<const Value> args)>;
  Result<std::vector<Row>> FetchRowsByKeysVia(const Context& ctx, const LookupQuery& query,
                                              const std::string& table, const Strings& columns,
                                              const Strings& keys,
                                              std::span<const std::vector<Value>> key_tuples,
                                              const std::vector<bool>& fold_case);
  // The connection a read of table data runs on: the read snapshot's while
  // one is pinned (held, by this read alone, until the ReadConn goes; with
  // `wait` false only when it is free now), else one of the pool.
  struct Snapshot;
  class ReadConn;
  Result<ReadConn> AcquireRead(const Context& ctx, bool wait = true);
  // The snapshot pinned now, if any; held by the caller for as long as it
  // uses it.
  std::shared_ptr<Snapshot> PinnedSnapshot();
  // The connection a one-order read streams on while it lasts, in the
  // pinned snapshot where there is one (see StreamConn).
 public:
  class StreamConn;

 private:
  Result<std::unique_ptr<StreamConn>> AcquireStream(const Context& ctx);
  Result<void> ReadPage(const Context& ctx, const std::string& table, const Strings& columns,
                        const Strings& keys, const std::string& where,
                        std::span<const Value> after_key, int limit,
                        const std::vector<bool>& fold_case, std::vector<Row>& out,
                        const RowPrepare* prepare);
  // How each key of a table is ordered: by its text where the column is
  // MariaDB's UUID type, whose own order is not its text's (learnt from a
  // description), folded where fold_case asks, else by the column.
  std::vector<KeyTerm> KeyTerms(const std::string& table, const Strings& keys,
                                const std::vector<bool>& fold_case);
  // whole_table: the columns are the table's whole description, else only
  // some of its columns (a page's).
  void NoteTextOrdered(const std::string& table, std::span<const ColumnMeta> columns,
                       bool whole_table);
  // Per key: whether OrderKeysAs gave it kUuidSegments.
  std::vector<bool> SegmentOrdered(const std::string& table, const Strings& keys);
  // Whether a page in this order would sort the whole table: a part
  // ordered by an expression, or no index that leads with the key columns
  // (asked of the catalogue once per table and key list).
  bool SortsWholeTable(const Context& ctx, const std::string& table, const Strings& keys,
                       const std::vector<KeyTerm>& terms);
  // ReadPage through one ordered read kept in *cursor.
  Result<void> ReadOneOrder(const Context& ctx, const std::string& table, const Strings& columns,
                            const Strings& keys, const std::string& where,
                            std::span<const Value> after_key, int limit,
                            const std::vector<bool>& fold_case, std::vector<Row>& out,
                            const RowPrepare* prepare, std::unique_ptr<PageCursor>& cursor);
  Result<void> FillFromOneOrder(const Context& ctx, OneOrderCursor& cursor, const Strings& keys,
                                int limit, bool go_on, bool replay, std::vector<Row>& out,
                                const RowPrepare* prepare);
  // " WHERE " with the filter and the after-key condition, where there is
  // either, and their arguments; returns the next marker number.
  Result<int> AppendPageConditions(std::string& sql, std::vector<Value>& args, const Strings& keys,
                                   const std::string& where, std::span<const Value> after_key,
                                   const std::vector<KeyTerm>& terms) const;
  // The read's next row into `row` (false at its end); `first`: the first
  // row after the read's after key.
  Result<bool> ReadNextOfOneOrder(const Context& ctx, OneOrderCursor& cursor, const Strings& keys,
                                  Row& row, const RowPrepare* prepare, bool first);

  // The binary collation without padding that a key-order failure
  // advises: the server's own on MySQL and MariaDB, both elsewhere.
  std::string MySQLCollationAdvice(const Context& ctx);

  const Dialect& dialect_;
  std::shared_ptr<Pool> pool_;
  base::Mutex text_ordered_mu_;
  // By table: the normal names of its text-ordered columns.
  std::map<std::string, std::vector<std::string>> text_ordered_ KO_GUARDED_BY(text_ordered_mu_);
  // By table: the normal names of its keys in kUuidSegments order.
  std::map<std::string, std::vector<std::string>> segment_ordered_ KO_GUARDED_BY(text_ordered_mu_);
  // By table and key list: whether an index leads with the key columns.
  std::map<std::string, bool> key_indexed_ KO_GUARDED_BY(text_ordered_mu_);
  BatchApply batch_apply_;
  base::Mutex snapshot_mu_;
  std::shared_ptr<Snapshot> snapshot_ KO_GUARDED_BY(snapshot_mu_);
  // TableWriteFacts may run on several threads of one client at once.
  base::Mutex write_facts_mu_;
  std::map<std::string, WriteFacts> write_facts_ KO_GUARDED_BY(write_facts_mu_);  // by table and key columns
  base::Mutex server_mu_;
  std::optional<ServerFacts> server_ KO_GUARDED_BY(server_mu_);
};

std::unique_ptr<SQLClient> NewSQLClient(const Dialect& dialect, std::shared_ptr<Pool> pool,
                                        BatchApply batch_apply = nullptr);

IdentifierPath SplitIdentifierPath(const std::string& name);


}  // namespace kelpotter::datasource
