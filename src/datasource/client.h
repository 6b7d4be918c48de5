// The interfaces through which every engine reaches one database and the
// records they speak. SQLClient (datasource/sql/sql_client.h) is their one
// implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/column_info.h"
#include "datasource/row.h"
#include "datasource/rules.h"

namespace kelpotter::datasource {

using Strings = std::vector<std::string>;

// Statements that a restore replays: served by a transaction's executor and
// by the client itself (each statement then commits on its own).
//
// Common to every call of RestoreExecutor and Client:
// - Names (tables, key and other columns) must be trimmed; each is checked
//   (ValidateIdentifierPath and the database's length limit, under the
//   label "table", "key", "column" or "replace-on-conflict") before any SQL
//   is built, and the first name refused is the error, with nothing sent.
// - A row filter (`where`) is the operator's SQL condition, placed as
//   written inside parentheses; blank means none. It is never checked: a
//   filter the database cannot read fails there, with its error.
// - Errors of the database, the driver and the context come back unchanged,
//   with no words added; a call that fails returns no partial result (no
//   rows, a count of 0) and, unless it says otherwise, has changed nothing.
// - Every call honours ctx: once it is cancelled, the statement in flight
//   is cancelled and the call returns the context's error.
class RestoreExecutor {
 public:
  virtual ~RestoreExecutor() = default;
  // Deletes the rows whose key columns equal `values` (as many values as
  // keys, else an arity error; each compared with "=", so a NULL part
  // matches nothing). Finding no row is no error: the count is not read.
  virtual Result<void> DeleteRow(const Context& ctx, const std::string& table, const Strings& keys,
                                 std::span<const Value> values) = 0;
  // Runs the text exactly as given, without arguments; a blank text runs
  // nothing and succeeds. The caller answers for the text: it is SQL.
  virtual Result<void> ExecStatement(const Context& ctx, const std::string& statement) = 0;
  // Inserts one row: the row's values of `columns` (at least one), found
  // by name in the row, a column the row lacks bound as NULL.
  virtual Result<void> InsertRow(const Context& ctx, const std::string& table,
                                 const Strings& columns, const Row& row) = 0;
  // Sets `columns` to the row's values where the key columns equal the
  // row's key (KeyRaw, as many parts as keys). No columns: nothing runs
  // and the key is not looked at. Finding no row is no error.
  virtual Result<void> UpdateRow(const Context& ctx, const std::string& table,
                                 const Strings& columns, const Strings& keys, const Row& row) = 0;
  // InsertRow of a row that carries the value of the table's identity
  // column. SQL Server takes one only while IDENTITY_INSERT is on for the
  // table: its form turns it on and off around the insert, in one call, so
  // no other statement of the session runs under it. PostgreSQL's InsertRow
  // keeps an identity value already, and MySQL needs no such form.
  virtual Result<void> InsertRowKeepingIdentity(const Context& ctx, const std::string& table,
                                                const Strings& columns, const Row& row) {
    return InsertRow(ctx, table, columns, row);
  }

  // One write of RunWrites: the call above that it stands for, with that
  // call's arguments (`row` borrowed for the call).
  struct Write {
    enum class Kind { kInsert, kInsertKeepingIdentity, kUpdate, kDelete, kStatement };
    Kind kind = Kind::kStatement;
    std::string table;
    Strings columns;  // insert and update columns
    Strings keys;     // update and delete
    const Row* row = nullptr;
    std::vector<Value> key_values;  // delete
    std::string statement;
  };
  // Whether RunWrites takes several writes at once.
  virtual bool RunsWritesTogether() const { return false; }
  // The writes in order, each exactly as its own call would run it, sent
  // several to a round trip, as one unit: all of them, or on a failure
  // none (inside a transaction: rolled back to where the call began), with
  // the database's first error. Only where RunsWritesTogether.
  virtual Result<void> RunWrites(const Context& ctx, std::span<const Write> writes) {
    (void)ctx, (void)writes;
    return Fail("running several restore writes at once is not supported here");
  }
};

// An ordered read a client keeps open from page to page (FetchPageInto).
class PageCursor {
 public:
  virtual ~PageCursor() = default;
  // Whether the read has gone past every row of the last page's last key:
  // the page then holds that key's whole group, and nothing need count it.
  virtual bool LastGroupWhole() const = 0;
};

using RowCallback = std::function<Result<void>(Row&)>;
// Runs on each row of a page as it is read (FetchPageInto).
using RowPrepare = std::function<void(Row&)>;
using TxCallback = std::function<Result<void>(RestoreExecutor&)>;
// Reads, inside a write batch's open transaction, the rows whose key
// columns equal one of the key tuples, each carrying `columns` (the batch's
// key columns first), as FetchRowsByKeys reads them.
using BatchReader = std::function<Result<std::vector<Row>>(
    const Strings& columns, std::span<const std::vector<Value>> key_tuples)>;
// Called once a batch's statements have run and before it commits, with a
// reader of its transaction: an error rolls the batch back and is returned.
using BatchCheck = std::function<Result<void>(const BatchReader& read)>;

// The phase that ApplyMutations reports, before committing, with the number
// of updates it wrote as inserts: with replace-on-conflict columns, an
// insert earlier in the run may have deleted the row an update was meant
// for, and that update then inserts its row instead of losing it.
inline constexpr std::string_view kPhaseUpdatesInserted = "updates_inserted";

// A column whose values the database makes itself.
// A foreign key of another table (or of the table itself) that references
// the table: what a delete or a key update of a referenced row does there.
// Actions are "CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT" or
// "NO ACTION"; the columns pair up in order.
struct ReferencingKey {
  std::string Name;        // the constraint
  std::string ChildTable;  // schema-qualified: "public.child", "shop.child"
  std::vector<std::string> ChildColumns;
  std::vector<std::string> ParentColumns;  // as the referenced table spells them
  std::string OnDelete;
  std::string OnUpdate;

  bool operator==(const ReferencingKey&) const = default;
};

// Whether the action changes the child's rows rather than failing the
// statement that would orphan them.
inline bool ChangesChildRows(std::string_view action) {
  return action == "CASCADE" || action == "SET NULL" || action == "SET DEFAULT";
}

struct GeneratedColumn {
  std::string Name;
  // Computed from an expression (MariaDB VIRTUAL and STORED, PostgreSQL
  // GENERATED ALWAYS AS, SQL Server computed columns): never written.
  bool Computed = false;
  // An identity that takes a value only in the database's override form
  // (PostgreSQL GENERATED ALWAYS AS IDENTITY with OVERRIDING SYSTEM VALUE,
  // SQL Server IDENTITY with IDENTITY_INSERT); it can never be updated.
  bool IdentityAlways = false;

  bool operator==(const GeneratedColumn&) const = default;
};

// One column as the table's catalogue describes it: what a result's column
// descriptions do not tell (PostgreSQL reports no nullability there) or
// tell no driver at all (the collation).
struct CatalogueColumn {
  std::string Name;
  bool Nullable = true;
  // The collation that orders and matches the column's texts, as the
  // database names it ("utf8mb4_general_ci", "en_US.utf8 (the database
  // default)"); empty for a column that holds no text.
  std::string Collation;
  // The collation orders texts byte by byte (their code points): C and
  // POSIX, *_bin and binary, *_BIN2.
  bool BinaryCollation = true;
  // The declared type with its bounds; empty where the catalogue read
  // does not give them.
  ColumnType Type;

  bool operator==(const CatalogueColumn&) const = default;
};

// What a removal of identical duplicates must find, and the rows it hands
// over, inside its transaction, before it removes any of them.
struct DuplicateRemoval {
  // The surplus rows the caller counted; any other number found removes
  // nothing and fails. Negative: not checked.
  int64_t planned = -1;
  // Receives every row that is to go, in key order, carrying row_columns
  // and its key text over key_columns: exactly the rows that are then
  // removed. Its first error stops the removal with nothing removed. May
  // be empty.
  RowCallback each_surplus;
  Strings row_columns;
  Strings key_columns;
  // Called once, after the last surplus row was handed over and before any
  // row is removed (a backup is made durable here, once for all its
  // records); on SQL Server, where one statement removes the rows and hands
  // them over, before that removal commits. Its error removes nothing. May
  // be empty.
  std::function<Result<void>()> before_remove;
};

// Thread safety: the calls of one Client may overlap, from any threads. Each
// call leases a connection of the client's pool for as long as it runs
// (StreamRows until its last row is handed over, RunInTransaction until its
// commit or rollback, RunInOneSession until its callback returns,
// ApplyMutations for its one transaction) and gives it back before it
// returns, so two calls in flight never share a connection; a call that
// finds every connection leased waits for one. Overlapping calls therefore
// see each other's writes only once they are committed. The engines rely on
// this: a keyed row stream reads its next page (FetchRows, and
// CountRowsForKey for the page guard) on a thread of its own while its
// caller goes on with the page before, and a sync meanwhile writes its
// batches (FetchRowsMatching, ApplyMutations) through the same left client.
// Close may come while calls are in flight: it closes the idle connections
// and makes later calls fail; a leased connection closes when it comes back.
// A RestoreExecutor handed out by RunInTransaction or RunInOneSession is
// bound to that call's connection: it is used only inside the callback, by
// one thread at a time. Callbacks (RowCallback, TxCallback, the mutation
// progress) run on the thread that made the call, before it returns.
class Client : public RestoreExecutor {
 public:
  // Writes one batch in one transaction, in list order (or, where the
  // table's catalogue shows that the order cannot be seen, grouped by
  // kind), and commits it; any failure rolls the whole batch back, so a
  // failed call leaves nothing of it. Inserts carry insert_columns, updates
  // update_columns, both found by name in the mutation's row; updates and
  // deletes find their row by `keys` (required unless every mutation is an
  // insert; an empty list writes nothing). Before each insert, rows that
  // hold its values of replace_on_conflict are deleted. Every statement's
  // row count is checked: an update or delete that finds no row, or more
  // than one, fails the batch. `progress` is called on the calling thread,
  // with the phases it names, before the commit. `check`, when given, runs
  // after the last statement, inside the transaction.
  virtual Result<void> ApplyMutations(const Context& ctx, const std::string& table,
                                      const Strings& keys, const Strings& insert_columns,
                                      const Strings& update_columns,
                                      const Strings& replace_on_conflict,
                                      std::span<const Mutation> mutations,
                                      const MutationProgressFunc& progress,
                                      const BatchCheck& check = {}) = 0;
  // Closes the pool: idle connections at once, leased ones as they come
  // back; later calls fail. The pool's close error is returned. Called
  // once, by the client's owner.
  virtual Result<void> Close() = 0;
  // The number of rows, under the filter, whose key columns equal
  // key_values (as many as keys, else an arity error), compared as the
  // key-ordered reads compare them. Used by a row stream's page guard, on
  // the stream's reading thread.
  virtual Result<int64_t> CountRowsForKey(const Context& ctx, const std::string& table,
                                          const Strings& keys, std::span<const Value> key_values,
                                          const std::string& where) = 0;
  // CountRowsForKey with each key part marked in fold_case compared as
  // FetchRowsCaseFolded orders and pages it, by its text with ASCII letters
  // lower-cased: the rows that the next folded page would skip. A client
  // that cannot fold counts as CountRowsForKey does.
  virtual Result<int64_t> CountRowsForKeyCaseFolded(const Context& ctx, const std::string& table,
                                                    const Strings& keys,
                                                    std::span<const Value> key_values,
                                                    const std::string& where,
                                                    const std::vector<bool>& fold_case) {
    (void)fold_case;
    return CountRowsForKey(ctx, table, keys, key_values, where);
  }
  // True when the table's catalogue proves that no two rows share a value
  // of `keys` as the key-ordered reads compare them (a primary key or a
  // whole, unconditional unique index on exactly those columns, in their
  // own collations), so that a page guard need not count the rows of a
  // page's last key. False whenever that cannot be told. May run on a
  // row stream's reading thread.
  virtual Result<bool> KeyIsUnique(const Context& ctx, const std::string& table,
                                   const Strings& keys) {
    (void)ctx, (void)table, (void)keys;
    return false;
  }
  // Of every set of rows under the filter that are equal in `columns` (at
  // least one; equal as the dedupe engine means it: byte for byte, NULL
  // equal only to NULL, a number with its scale) one whole row stays and
  // the others go; returns how many went. One transaction: with
  // `removal`, see DuplicateRemoval for what it must find and hands over
  // before anything goes. A failure removes nothing.
  virtual Result<int64_t> DeleteIdenticalDuplicates(const Context& ctx, const std::string& table,
                                                    const Strings& columns,
                                                    const std::string& where,
                                                    const DuplicateRemoval& removal = {}) = 0;
  // The driver name, trimmed and lower-cased: "mysql", "postgres" or
  // "sqlserver". For reports; an engine that needs a database's rule asks
  // Rules().
  virtual std::string Driver() const = 0;
  // The rules of the database behind the client, for as long as the
  // client lives.
  virtual const DatabaseRules& Rules() const = 0;
  // How many key values more than one row under the filter shares (groups,
  // surplus rows, the largest group) and, for sample_limit above 0, the
  // largest groups' keys as "k=v, ..., rows=n", largest first. A failing
  // sample read fails the whole call. Needs at least one key.
  virtual Result<datasource::DuplicateKeyStats> DuplicateKeyStats(const Context& ctx,
                                                         const std::string& table,
                                                         const Strings& keys,
                                                         const std::string& where,
                                                         int sample_limit) = 0;
  // One key-ordered page: at most `limit` rows (above 0, else an error)
  // under the filter whose key is greater than after_key (empty: from the
  // first row; else as many values as keys), in ascending key order as the
  // database orders the key columns, each carrying `columns` and its key.
  // A row that arrives out of that order (a key not above after_key, or
  // below the row before) fails the page: a caller may page on from the
  // last key it got. Fewer than `limit` rows means the table holds no
  // more. Rows sharing a key may span two pages; the caller guards that
  // (CountRowsForKey). May run on a thread other than the caller's of the
  // row stream, alongside the client's other calls.
  virtual Result<std::vector<Row>> FetchRows(const Context& ctx, const std::string& table,
                                             const Strings& columns, const Strings& keys,
                                             const std::string& where,
                                             std::span<const Value> after_key, int limit) = 0;
  // FetchRows with each key part marked in fold_case ordered, and paged
  // on, by its text with ASCII letters lower-cased: a text column holding
  // UUIDs in either case then comes in the order of the UUID column it is
  // paired with. A client that cannot order so reads as FetchRows does.
  virtual Result<std::vector<Row>> FetchRowsCaseFolded(const Context& ctx, const std::string& table,
                                                       const Strings& columns, const Strings& keys,
                                                       const std::string& where,
                                                       std::span<const Value> after_key, int limit,
                                                       const std::vector<bool>& fold_case) {
    (void)fold_case;
    return FetchRows(ctx, table, columns, keys, where, after_key, limit);
  }
  // The same page (FetchRowsCaseFolded where any part is folded, else
  // FetchRows) read into `page`, whose rows are built again in place: a
  // stream that hands its spent page back keeps its rows' storage from
  // page to page instead of allocating it anew. On success `page` holds
  // exactly the page's rows; after a failure its contents are unspecified.
  // `prepare` sees each row once it is built and before the next is read,
  // while its cells are still in the processor's cache; it must not change
  // the row's key. This default reads the page whole and then prepares it.
  //
  // With `cursor`, a client may keep one ordered read open in it from page
  // to page instead of sending a statement per page, where each page's
  // statement would sort the whole table again (no index holds the order):
  // the next call whose after_key is the last key the read handed out, or
  // the key before the last page's last group, goes on with it. The pages
  // are the same rows as without it. Only the one caller that owns the
  // cursor passes it, one call at a time; destroying it ends the read.
  virtual Result<void> FetchPageInto(const Context& ctx, const std::string& table,
                                     const Strings& columns, const Strings& keys,
                                     const std::string& where, std::span<const Value> after_key,
                                     int limit, const std::vector<bool>& fold_case,
                                     std::vector<Row>& page, const RowPrepare& prepare,
                                     std::unique_ptr<PageCursor>* cursor = nullptr);
  // The order the merge gives the key parts of a table (as many as keys),
  // which a client follows where it can order a part in more than one way:
  // a MariaDB UUID part in kUuidSegments pages by its index, a PostgreSQL
  // one sorts in that order. By default nothing changes.
  virtual void OrderKeysAs(const std::string& table, const Strings& keys,
                           std::span<const KeyOrder> order) {
    (void)table, (void)keys, (void)order;
  }
  // The table's indexes in the catalogue's order, each with its columns in
  // index order; a table the catalogue does not find has none (no error).
  virtual Result<std::vector<IndexInfo>> Indexes(const Context& ctx, const std::string& table) = 0;
  // The number of rows under the filter.
  virtual Result<int64_t> RowCount(const Context& ctx, const std::string& table,
                                   const std::string& where) = 0;
  // Begins a transaction at the server's default isolation, hands fn an
  // executor bound to it, and commits when fn succeeds. An error of fn is
  // returned unchanged after a rollback (whose own error is ignored), so
  // nothing of fn's work stays; a failed commit is returned as well.
  virtual Result<void> RunInTransaction(const Context& ctx, const TxCallback& fn) = 0;
  // Hands fn a RestoreExecutor bound to one leased connection in
  // autocommit: each statement commits by itself, and all of them run in
  // the one session, so that a session setting made by one statement holds
  // for the next.
  virtual Result<void> RunInOneSession(const Context& ctx, const TxCallback& fn) = 0;
  // The table's columns in table order, as a result of the table
  // describes them. A table that does not exist is the database's error.
  virtual Result<std::vector<ColumnInfo>> Schema(const Context& ctx, const std::string& table) = 0;
  // Every row under the filter, in no particular order, each carrying
  // `columns` (at least one), handed to fn one at a time on the calling
  // thread while the result is open (fn must not call this client in a way
  // that waits for the connection the stream holds). fn's first error
  // stops the stream and is returned unchanged; the rows before it were
  // handed over.
  virtual Result<void> StreamRows(const Context& ctx, const std::string& table,
                                  const Strings& columns, const std::string& where,
                                  const RowCallback& fn) = 0;
  // The names of the table's triggers in the catalogue's order, not
  // de-duplicated (PostgreSQL lists a trigger once per event); none for a
  // table the catalogue does not find.
  virtual Result<Strings> TriggerNames(const Context& ctx, const std::string& table) = 0;
  // The rows whose match columns equal those of one of the tuples (each
  // part compared with "=", so a tuple with a NULL part matches nothing),
  // with their key values, in no particular order. A sync reads with it the
  // rows that a batch's replace-on-conflict deletes will remove, to back
  // them up whole first.
  virtual Result<std::vector<Row>> FetchRowsMatching(const Context& ctx, const std::string& table,
                                                     const Strings& columns, const Strings& keys,
                                                     const Strings& match_columns,
                                                     std::span<const std::vector<Value>> tuples);
  // The rows whose key equals one of the key tuples, read without any row
  // filter, in the database's key order, fold_case as for
  // FetchRowsCaseFolded. The database matches by its own equality (a PAD
  // SPACE collation finds "x " for "x"), so the caller pairs what comes
  // back by its own key order. A filtered sync asks with it whether the
  // other side holds a key that only one side's filtered read holds.
  virtual Result<std::vector<Row>> FetchRowsByKeys(const Context& ctx, const std::string& table,
                                                   const Strings& columns, const Strings& keys,
                                                   std::span<const std::vector<Value>> key_tuples,
                                                   const std::vector<bool>& fold_case);
  // The rows under a condition that the caller built from names it checked
  // and markers (numbered from 1) bound to args: restore's lookups of the
  // rows its records name. A client that cannot count so fails.
  virtual Result<int64_t> CountRowsMatching(const Context& ctx, const std::string& table,
                                            const std::string& condition,
                                            std::span<const Value> args);
  // One count of CountRowsMatchingEach: the condition built by `build`,
  // which gets the text that stands for each value from `marker` (called
  // once per place, in text order, with the column of the table whose type
  // the value takes) and must name only checked names.
  using MarkerFunc = std::function<std::string(const Value&, const std::string& column)>;
  struct RowLookup {
    std::string table;
    std::function<std::string(const MarkerFunc& marker)> build;
  };
  // The count of each lookup, in order, as CountRowsMatching gives it; a
  // client may send them together, in one statement.
  virtual Result<std::vector<int64_t>> CountRowsMatchingEach(const Context& ctx,
                                                             std::span<const RowLookup> lookups);
  // The table's computed and always-identity columns, in table order; a
  // client that reads no catalogue reports none.
  virtual Result<std::vector<GeneratedColumn>> GeneratedColumns(const Context& ctx,
                                                                const std::string& table) {
    (void)ctx, (void)table;
    return std::vector<GeneratedColumn>{};
  }
  // The table's columns as its catalogue describes them, in table order; a
  // client that reads no catalogue reports none.
  virtual Result<std::vector<CatalogueColumn>> ColumnCatalogue(const Context& ctx,
                                                               const std::string& table) {
    (void)ctx, (void)table;
    return std::vector<CatalogueColumn>{};
  }
  // The foreign keys that reference the table, each with its column pairs
  // in order; a client that reads no catalogue reports none.
  virtual Result<std::vector<ReferencingKey>> ReferencingKeys(const Context& ctx,
                                                              const std::string& table) {
    (void)ctx, (void)table;
    return std::vector<ReferencingKey>{};
  }
  // The rows of the key's child table whose child columns equal one of the
  // parent tuples (values of ParentColumns, in order; a tuple with a NULL
  // part matches nothing, as the key itself treats it).
  virtual Result<int64_t> CountReferencingRows(const Context& ctx, const ReferencingKey& key,
                                               std::span<const std::vector<Value>> parents);
  // From now until the matching ReleaseReadSnapshot, the client's reads of
  // table data (RowCount, CountRowsForKey, FetchRows and its page forms,
  // StreamRows, FetchRowsByKeys) all see the database as of one moment: one
  // connection held for them in a read-only transaction (PostgreSQL
  // REPEATABLE READ; MariaDB WITH CONSISTENT SNAPSHOT, which InnoDB keeps
  // and other engines do not; SQL Server SNAPSHOT isolation), on which they
  // run one at a time. The client's writes, and the reads that a write
  // needs to see the table as it is now (FetchRowsMatching, the catalogue,
  // the description), use the other connections, so the snapshot never
  // sees the run's own writes. `table` is the table the run reads. True when
  // the snapshot is held; false where the database allows none (a SQL
  // Server database without ALLOW_SNAPSHOT_ISOLATION), whose reads then
  // see each its own moment. Pins nest: the snapshot ends with the last
  // release, or with Close. A read that a StreamRows callback makes on the
  // same client while the snapshot's connection streams, and a StreamRows
  // that finds the snapshot's connection busy (two streams of one client at
  // once), run outside it.
  virtual Result<bool> PinReadSnapshot(const Context& ctx, const std::string& table) {
    (void)ctx, (void)table;
    return false;
  }
  virtual void ReleaseReadSnapshot() {}
  // The most bytes one statement may carry to the server (MariaDB's
  // max_allowed_packet of the session); -1 where no such bound is known.
  virtual Result<int64_t> StatementByteLimit(const Context& ctx) {
    (void)ctx;
    return int64_t{-1};
  }
  // MySQL and MariaDB: the session's sql_mode, which decides some values a
  // write may not store (MySQL 8's default NO_ZERO_DATE refuses the zero
  // dates MariaDB's default takes); empty elsewhere.
  virtual Result<std::string> SQLMode(const Context& ctx) {
    (void)ctx;
    return std::string();
  }
};

}  // namespace kelpotter::datasource
