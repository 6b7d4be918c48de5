// Table reads: description, counts, the unordered stream and the
// key-ordered page.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/prefetch.h"
#include "base/strings.h"
#include "datasource/sql/catalogue_sql.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"
#include "schema/compatibility.h"
#include "schema/filter.h"

namespace kelpotter::datasource {

namespace {

std::shared_ptr<const RowShape> ShapeOf(const Rows& rows) {
  std::vector<std::string> names;
  names.reserve(rows.Columns().size());
  for (const auto& c : rows.Columns()) names.push_back(c.name);
  return std::make_shared<const RowShape>(std::move(names));
}

// The shape of a page built again in the rows of an earlier one: theirs when
// the columns are the same, so that a row keeps its shape instead of trading
// one shared count for another, for every row read.
std::shared_ptr<const RowShape> ShapeOf(const Rows& rows, const std::vector<Row>& reused) {
  if (!reused.empty() && reused.front().shape()) {
    const auto& names = reused.front().shape()->names();
    const auto& columns = rows.Columns();
    if (names.size() == columns.size() &&
        std::equal(names.begin(), names.end(), columns.begin(),
                   [](const std::string& n, const ColumnMeta& c) { return n == c.name; })) {
      return reused.front().shape();
    }
  }
  return ShapeOf(rows);
}

// Every row of a lookup's result, in the shape of its columns, appended to
// out; the result is closed once read.
Result<void> AppendRows(const Context& ctx, Rows& rows, const Strings& keys, std::vector<Row>& out) {
  ScanPlan plan(ShapeOf(rows), keys);
  while (true) {
    KO_TRY(bool more, rows.Next());
    if (!more) break;
    KO_TRY(ctx.Err());
    KO_TRY(TakeRowValuesInto(out.emplace_back(), rows, plan));
  }
  (void)rows.Close();
  return {};
}

std::string KeyTextOf(const Strings& keys, std::span<const Value> values) {
  std::vector<std::string> display;
  display.reserve(values.size());
  for (const auto& v : values) display.push_back(NormalizeValue(v).display);
  return FormatKey(keys, display);
}

// The merge pairs rows by CompareKeys; a page in another order (a
// case-insensitive or locale collation, numbers stored as text) would make
// it pair the wrong rows, so such a page is refused. The advice names the
// collation of the server at hand that orders by bytes with no padding: a
// PAD SPACE _bin collation such as utf8mb4_bin compares a text as if padded
// with spaces, so that "a" followed by a tab sorts before "a", and any key
// with a character below the space after a shorter key's end is out of
// byte order.
Error KeyOrderError(const std::string& key, const std::string& before, bool first,
                    const std::string& mysql_collation) {
  return Error(fmt::format(
      "key {} came after key {} from the database but {} it in Kelp Otter's key order "
      "(number columns by value, text byte by byte): the collation or ordering of the key columns "
      "differs from the tool's key order; use a numeric key or a binary collation without padding "
      "for the key columns (for example COLLATE \"C\" on PostgreSQL, {}, "
      "Latin1_General_BIN2 on SQL Server)",
      base::Quote(key), base::Quote(before), first ? "does not sort after" : "sorts before",
      mysql_collation));
}

// The order a page's keys must rise in, where a part's term sets it.
void OrderKeyParts(const std::vector<SQLClient::KeyTerm>& terms, const std::vector<bool>& segments,
                   std::vector<KeyOrder>& orders) {
  for (size_t k = 0; k < terms.size() && k < orders.size(); ++k) {
    if (terms[k] == SQLClient::KeyTerm::kFoldedText) orders[k] = KeyOrder::kUuid;
    if (k < segments.size() && segments[k]) orders[k] = KeyOrder::kUuidSegments;
  }
}

}  // namespace

std::string SQLClient::MySQLCollationAdvice(const Context& ctx) {
  if (dialect_.id() == Dialect::Id::kMySQL) {
    if (auto server = Server(ctx); server && !server->version.empty()) {
      return fmt::format("{} on this {} server", server->NoPadBinaryCollation(),
                         server->mariadb ? "MariaDB" : "MySQL");
    }
  }
  return "utf8mb4_0900_bin on MySQL 8, utf8mb4_nopad_bin on MariaDB";
}

// The read snapshot: one connection in a read-only transaction, used by one
// read at a time. It is closed, never handed back to the pool, once the
// last pin goes: its transaction and session settings end with it.
struct SQLClient::Snapshot {
  explicit Snapshot(Pool::Lease l) : lease(std::move(l)) { lease.Discard(); }
  std::mutex mu;
  Pool::Lease lease;  // used under mu
  // The thread holding mu: a read it makes while it streams on the
  // snapshot (a StreamRows callback) cannot wait for it.
  std::atomic<std::thread::id> owner{};
  int pins = 1;  // under SQLClient::snapshot_mu_
  // PostgreSQL: the snapshot's name, which a second connection takes to see
  // the same moment (SET TRANSACTION SNAPSHOT) while this one is busy.
  std::string exported;
  // MariaDB: a one-order read streams on the connection (under mu). No
  // other read can run on it until the stream is done, and none may wait
  // for it (the stream waits for its reader, who may be that other read's
  // caller): they run on the pool's connections meanwhile.
  bool borrowed = false;
};

class SQLClient::ReadConn {
 public:
  explicit ReadConn(Pool::Lease lease) : lease_(std::move(lease)), conn_(&lease_->conn()) {}
  ReadConn(std::shared_ptr<Snapshot> snapshot, std::unique_lock<std::mutex> lock)
      : snapshot_(std::move(snapshot)), lock_(std::move(lock)), conn_(&snapshot_->lease.conn()) {
    snapshot_->owner.store(std::this_thread::get_id());
  }
  ReadConn(ReadConn&&) noexcept = default;
  ReadConn& operator=(ReadConn&&) = delete;
  ~ReadConn() {
    if (snapshot_ && lock_.owns_lock()) snapshot_->owner.store(std::thread::id());
  }
  Conn* operator->() const { return conn_; }

 private:
  std::optional<Pool::Lease> lease_;
  std::shared_ptr<Snapshot> snapshot_;
  std::unique_lock<std::mutex> lock_;
  Conn* conn_ = nullptr;
};

// The connection a one-order read streams on for as long as it lasts: on
// PostgreSQL a connection of its own in the pinned snapshot; on MariaDB the
// snapshot's own, lent out (borrowed) until the read ends; else, or while
// another read borrows it, a pool connection.
class SQLClient::StreamConn {
 public:
  explicit StreamConn(Pool::Lease lease) : lease_(std::move(lease)), conn_(&lease_->conn()) {}
  explicit StreamConn(std::shared_ptr<Snapshot> lent)
      : lent_(std::move(lent)), conn_(&lent_->lease.conn()) {}
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;
  ~StreamConn() {
    if (!lent_) return;
    std::lock_guard<std::mutex> lock(lent_->mu);
    lent_->borrowed = false;
  }
  Conn* operator->() const { return conn_; }
  // Whether its session may be changed for the read: a lent one is the
  // snapshot's, closed when the snapshot goes; a pool one is closed once
  // the read is done.
  void Discard() {
    if (lease_) lease_->Discard();
  }

 private:
  std::optional<Pool::Lease> lease_;
  std::shared_ptr<Snapshot> lent_;
  Conn* conn_ = nullptr;
};

// One ordered read of a table that FetchPageInto pages through: the
// statement without a LIMIT, sent once, its rows handed out page by page.
class OneOrderCursor final : public PageCursor {
 public:
  ~OneOrderCursor() override { End(); }
  bool LastGroupWhole() const override { return whole; }
  // Closes the result before its connection goes back to the pool.
  void End() {
    if (rows) (void)rows->Close();
    rows.reset();
    conn.reset();
  }

  std::string statement;  // without its after-key condition: which read this is
  std::unique_ptr<SQLClient::StreamConn> conn;
  std::unique_ptr<Rows> rows;  // null once read to its end
  std::optional<ScanPlan> plan;
  std::vector<KeyOrder> orders;
  std::vector<Value> read_key;  // the key of the last row read from the database
  std::optional<Row> pending;   // read past the last page
  std::vector<Value> last_key;  // of the last row handed out; empty before the first
  // When the last page's last group goes on past it: that group's rows as
  // handed out, and the key before them (none when they began the read).
  std::vector<Row> group;
  std::optional<std::vector<Value>> before_group;
  bool whole = false;
};

namespace {

bool SameKey(std::span<const Value> a, std::span<const Value> b, std::span<const KeyOrder> orders) {
  if (a.size() != b.size()) return false;
  auto c = CompareKeys(a, b, orders);
  return c && *c == 0;
}

}  // namespace

void SQLClient::OrderKeysAs(const std::string& table, const Strings& keys,
                            std::span<const KeyOrder> order) {
  base::MutexLock lock(text_ordered_mu_);
  auto& names = segment_ordered_[table];
  names.clear();
  for (size_t i = 0; i < keys.size() && i < order.size(); ++i) {
    if (order[i] == KeyOrder::kUuidSegments) names.push_back(schema::NormalizeName(keys[i]));
  }
}

std::vector<bool> SQLClient::SegmentOrdered(const std::string& table, const Strings& keys) {
  std::vector<bool> out(keys.size(), false);
  base::MutexLock lock(text_ordered_mu_);
  auto it = segment_ordered_.find(table);
  if (it == segment_ordered_.end()) return out;
  for (size_t i = 0; i < keys.size(); ++i) {
    out[i] = std::ranges::find(it->second, schema::NormalizeName(keys[i])) != it->second.end();
  }
  return out;
}

bool SQLClient::SortsWholeTable(const Context& ctx, const std::string& table, const Strings& keys,
                                const std::vector<KeyTerm>& terms) {
  // SQL Server pages as it always has.
  if (dialect_.id() == Dialect::Id::kSQLServer) return false;
  for (KeyTerm t : terms) {
    if (t != KeyTerm::kColumn) return true;
  }
  std::string id = table;
  for (const auto& k : keys) id += '\0' + schema::NormalizeName(k);
  {
    base::MutexLock lock(text_ordered_mu_);
    if (auto it = key_indexed_.find(id); it != key_indexed_.end()) return !it->second;
  }
  // A key with a text part stays with its pages: its collation may call
  // two texts one key that bytes tell apart, which only the page guard's
  // count by the database finds.
  auto described = pool_->Query(ctx, "SELECT " + JoinQuotedIdentifiers(keys) + " FROM " +
                                         QuoteIdentifierPath(table) + " WHERE 1 = 0");
  if (!described) return false;
  bool bytes_decide = true;
  for (const auto& c : (*described)->Columns()) {
    const auto family = schema::FamilyOf(schema::NormalizeType(c.database_type));
    bytes_decide = bytes_decide && family && *family != schema::TypeFamily::kText &&
                   *family != schema::TypeFamily::kJson;
  }
  (void)(*described)->Close();
  bool indexed = true;
  if (bytes_decide) {
    auto indexes = Indexes(ctx, table);
    // Unknown: the pages go on as they are.
    if (!indexes) return false;
    indexed = false;
    for (const auto& index : *indexes) {
      if (index.Columns.size() < keys.size()) continue;
      bool leads = true;
      for (size_t i = 0; i < keys.size() && leads; ++i) {
        leads = schema::NormalizeName(index.Columns[i]) == schema::NormalizeName(keys[i]);
      }
      indexed = indexed || leads;
    }
  }
  base::MutexLock lock(text_ordered_mu_);
  key_indexed_[id] = indexed;
  return !indexed;
}

Result<void> SQLClient::ReadOneOrder(const Context& ctx, const std::string& table,
                                     const Strings& columns, const Strings& keys,
                                     const std::string& where, std::span<const Value> after_key,
                                     int limit, const std::vector<bool>& fold_case,
                                     std::vector<Row>& out, const RowPrepare* prepare,
                                     std::unique_ptr<PageCursor>& slot) {
  const std::vector<KeyTerm> terms = KeyTerms(table, keys, fold_case);
  const bool filtered = !IsBlankFilter(where);
  std::string head = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " + QuoteIdentifierPath(table);
  const std::string order = " ORDER BY " + OrderByClause(keys, terms);
  std::string statement = head + (filtered ? " WHERE " + FilterGroup(where) : "") + order;

  auto* cur = dynamic_cast<OneOrderCursor*>(slot.get());
  // Where this page starts in the read: after its last row, or at the
  // last page's last group, which the caller left to this page.
  bool go_on = false, replay = false;
  if (cur && cur->statement == statement) {
    if (!after_key.empty() && SameKey(after_key, cur->last_key, cur->orders)) {
      go_on = true;
    } else if (cur->before_group && !cur->group.empty() &&
               (cur->before_group->empty() ? after_key.empty()
                                           : SameKey(after_key, *cur->before_group, cur->orders))) {
      replay = true;
    }
  }
  if (!go_on && !replay) {
    slot.reset();
    auto fresh = std::make_unique<OneOrderCursor>();
    fresh->statement = statement;
    std::string sql = head;
    std::vector<Value> args;
    KO_TRY(AppendPageConditions(sql, args, keys, where, after_key, terms));
    sql += order;
    KO_TRY(fresh->conn, AcquireStream(ctx));
    if (dialect_.id() == Dialect::Id::kMySQL) {
      // MariaDB ends a result whose client has read nothing for
      // net_write_timeout (a minute by default), and a merge may rest on
      // this side for longer while the other side or a sync's writes go
      // on. The session's setting is its own: the connection is closed
      // once the read is done instead of going back to the pool.
      fresh->conn->Discard();
      KO_TRY((*fresh->conn)->Exec(ctx, "SET SESSION net_write_timeout = 31536000", {}));
    }
    // PostgreSQL sends it through COPY as it does a page, bounded by
    // nothing the table can reach; MariaDB streams it.
    constexpr int64_t kUnbounded = int64_t{1} << 40;
    KO_TRY(fresh->rows, dialect_.id() == Dialect::Id::kPostgres
                            ? (*fresh->conn)->QueryBounded(ctx, sql, args, kUnbounded)
                            : (*fresh->conn)->Query(ctx, sql, args));
    fresh->plan.emplace(ShapeOf(*fresh->rows, out), keys);
    fresh->orders.assign(keys.size(), KeyOrder::kValue);
    const auto& result_columns = fresh->rows->Columns();
    for (size_t i = 0; i < fresh->plan->column_key().size() && i < result_columns.size(); ++i) {
      if (int k = fresh->plan->column_key()[i]; k >= 0) {
        fresh->orders[static_cast<size_t>(k)] = KeyOrderOfType(result_columns[i].database_type);
      }
    }
    OrderKeyParts(terms, SegmentOrdered(table, keys), fresh->orders);
    fresh->read_key.assign(after_key.begin(), after_key.end());
    cur = fresh.get();
    slot = std::move(fresh);
  }

  // A read that failed part way is not gone on with.
  auto filled = FillFromOneOrder(ctx, *cur, keys, limit, go_on, replay, out, prepare);
  if (!filled) slot.reset();
  return filled;
}

Result<void> SQLClient::FillFromOneOrder(const Context& ctx, OneOrderCursor& cursor,
                                         const Strings& keys, int limit, bool go_on, bool replay,
                                         std::vector<Row>& out, const RowPrepare* prepare) {
  OneOrderCursor* cur = &cursor;
  out.reserve(static_cast<size_t>(std::min(limit, 1 << 16)));
  size_t used = 0;
  auto slot_at = [&]() -> Row& { return used < out.size() ? out[used] : out.emplace_back(); };
  if (replay) {
    for (Row& row : cur->group) slot_at() = std::move(row), ++used;
  }
  cur->group.clear();
  cur->before_group.reset();
  // Strictly after the last key, as a page starts: rows of it that the read
  // holds beyond the last page are passed over.
  if (go_on && cur->pending && SameKey(cur->pending->KeyRaw, cur->last_key, cur->orders)) {
    cur->pending.reset();
    for (;;) {
      Row skipped;
      KO_TRY(bool got, ReadNextOfOneOrder(ctx, *cur, keys, skipped, prepare, false));
      if (!got) break;
      if (!SameKey(skipped.KeyRaw, cur->last_key, cur->orders)) {
        cur->pending.emplace(std::move(skipped));
        break;
      }
    }
  }
  if (cur->pending && used < static_cast<size_t>(limit)) {
    slot_at() = std::move(*cur->pending), ++used;
    cur->pending.reset();
  }
  auto read = [&](Row& row) {
    return ReadNextOfOneOrder(ctx, *cur, keys, row, prepare, used == 0 && cur->last_key.empty());
  };
  while (used < static_cast<size_t>(limit)) {
    Row& row = slot_at();
    KO_TRY(bool got, read(row));
    if (!got) break;
    ++used;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
  cur->whole = true;
  if (used == 0) return {};
  cur->last_key = out.back().KeyRaw;
  if (used == static_cast<size_t>(limit)) {
    Row next;
    KO_TRY(bool got, read(next));
    if (got) {
      cur->whole = !SameKey(next.KeyRaw, cur->last_key, cur->orders);
      cur->pending.emplace(std::move(next));
    }
  }
  if (!cur->whole) {
    size_t start = used - 1;
    while (start > 0 && SameKey(out[start - 1].KeyRaw, cur->last_key, cur->orders)) --start;
    cur->group.assign(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    cur->before_group = start > 0 ? out[start - 1].KeyRaw : std::vector<Value>{};
  }
  return {};
}

Result<int> SQLClient::AppendPageConditions(std::string& sql, std::vector<Value>& args,
                                            const Strings& keys, const std::string& where,
                                            std::span<const Value> after_key,
                                            const std::vector<KeyTerm>& terms) const {
  const bool filtered = !IsBlankFilter(where);
  if (filtered || !after_key.empty()) sql += " WHERE ";
  if (filtered) sql += FilterGroup(where);
  if (after_key.empty()) return 1;
  KO_TRY(AfterClause after, AfterCondition(keys, after_key, 1, terms));
  if (filtered) sql += " AND ";
  sql += after.text;
  args = std::move(after.args);
  return after.next;
}

Result<bool> SQLClient::ReadNextOfOneOrder(const Context& ctx, OneOrderCursor& cur,
                                           const Strings& keys, Row& row,
                                           const RowPrepare* prepare, bool first) {
  if (!cur.rows) return false;
  KO_TRY(bool more, cur.rows->Next());
  if (!more) {
    cur.End();
    return false;
  }
  KO_TRY(ctx.Err());
  KO_TRY(TakeRowValuesInto(row, *cur.rows, *cur.plan));
  if (prepare) (*prepare)(row);
  // Keys must rise in the tool's own order, as a page's do: the read's
  // first row strictly after its after key, each later one not below the
  // one before.
  if (!cur.read_key.empty()) {
    KO_TRY(int c, CompareKeys(row.KeyRaw, cur.read_key, cur.orders));
    if (first ? c <= 0 : c < 0) {
      return Fail(KeyOrderError(row.Key, KeyTextOf(keys, cur.read_key), first,
                                MySQLCollationAdvice(ctx)));
    }
  }
  cur.read_key = row.KeyRaw;
  return true;
}

std::shared_ptr<SQLClient::Snapshot> SQLClient::PinnedSnapshot() {
  base::MutexLock lock(snapshot_mu_);
  return snapshot_;
}

Result<SQLClient::ReadConn> SQLClient::AcquireRead(const Context& ctx, bool wait) {
  std::shared_ptr<Snapshot> snapshot = PinnedSnapshot();
  if (snapshot && snapshot->owner.load() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> lock(snapshot->mu, std::defer_lock);
    if (wait) {
      lock.lock();
    } else {
      (void)lock.try_lock();
    }
    if (lock.owns_lock() && snapshot->borrowed) lock.unlock();
    if (lock.owns_lock()) {
      // A run cancelled while this read waited for the snapshot (behind a
      // page that the cancel stopped) ends with the cancel, not with the
      // connection that the stopped page may have left broken.
      KO_TRY(ctx.Err());
      return ReadConn(std::move(snapshot), std::move(lock));
    }
  }
  KO_TRY(auto lease, pool_->Acquire(ctx));
  return ReadConn(std::move(lease));
}

Result<std::unique_ptr<SQLClient::StreamConn>> SQLClient::AcquireStream(const Context& ctx) {
  std::shared_ptr<Snapshot> snapshot = PinnedSnapshot();
  if (snapshot && dialect_.id() == Dialect::Id::kPostgres && !snapshot->exported.empty()) {
    KO_TRY(auto lease, pool_->Acquire(ctx));
    // Its transaction is the snapshot's: the session is closed after it.
    lease.Discard();
    KO_TRY(lease->ExecOne(ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
    KO_TRY(std::string name, dialect_.Literal(Value::Text(snapshot->exported)));
    KO_TRY(lease->ExecOne(ctx, "SET TRANSACTION SNAPSHOT " + name));
    return std::make_unique<StreamConn>(std::move(lease));
  }
  if (snapshot && dialect_.id() == Dialect::Id::kMySQL &&
      snapshot->owner.load() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> lock(snapshot->mu);
    if (!snapshot->borrowed) {
      KO_TRY(ctx.Err());
      snapshot->borrowed = true;
      lock.unlock();
      return std::make_unique<StreamConn>(std::move(snapshot));
    }
  }
  KO_TRY(auto lease, pool_->Acquire(ctx));
  return std::make_unique<StreamConn>(std::move(lease));
}

Result<bool> SQLClient::PinReadSnapshot(const Context& ctx, const std::string& table) {
  {
    base::MutexLock lock(snapshot_mu_);
    if (snapshot_) {
      ++snapshot_->pins;
      return true;
    }
  }
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(auto lease, pool_->Acquire(ctx));
  // Closed when it goes, whatever happens: no session that began the
  // transaction goes back to the pool.
  lease.Discard();
  std::string exported;
  switch (dialect_.id()) {
    case Dialect::Id::kPostgres: {
      KO_TRY(lease->ExecOne(ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
      // PostgreSQL takes the snapshot at the transaction's first statement:
      // now, not when the first page is asked for. Its name lets a
      // one-order read stream on a connection of its own at the same moment.
      KO_TRY(auto rows, lease->Query(ctx, "SELECT pg_export_snapshot()", {}));
      KO_TRY(auto row, QueryOneRow(std::move(rows)));
      if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
      KO_TRY(exported, ReadText(row[0]));
      break;
    }
    case Dialect::Id::kMySQL:
      // A server whose default is READ COMMITTED would ignore the
      // consistent snapshot and give every statement a moment of its own.
      KO_TRY(lease->Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {}));
      KO_TRY(lease->Exec(ctx, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY", {}));
      break;
    case Dialect::Id::kSQLServer: {
      KO_TRY(lease->Exec(ctx, "SET TRANSACTION ISOLATION LEVEL SNAPSHOT", {}));
      KO_TRY(lease->Exec(ctx, "BEGIN TRANSACTION", {}));
      // The server refuses a snapshot at the transaction's first read of
      // the database (error 3952) when the database does not allow
      // snapshot isolation: the reads then go as they would without it,
      // and the session that began it is closed.
      auto probe = lease->Query(
          ctx, "SELECT COUNT(*) FROM " + QuoteIdentifierPath(table) + " WHERE 1 = 0", {});
      if (!probe) {
        KO_TRY(ctx.Err());
        return false;
      }
      (void)(*probe)->Close();
      break;
    }
  }
  base::MutexLock lock(snapshot_mu_);
  if (snapshot_) {
    // Pinned by another thread meanwhile: that snapshot serves both.
    ++snapshot_->pins;
    return true;
  }
  snapshot_ = std::make_shared<Snapshot>(std::move(lease));
  snapshot_->exported = std::move(exported);
  return true;
}

void SQLClient::ReleaseReadSnapshot() {
  std::shared_ptr<Snapshot> gone;  // closed once the lock is released
  base::MutexLock lock(snapshot_mu_);
  if (snapshot_ && --snapshot_->pins == 0) gone = std::move(snapshot_);
}

Result<std::vector<ColumnInfo>> SQLClient::Schema(const Context& ctx, const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(auto rows,
         pool_->Query(ctx, fmt::format("SELECT * FROM {} WHERE 1 = 0", QuoteIdentifierPath(table))));
  NoteTextOrdered(table, rows->Columns(), true);
  std::vector<ColumnInfo> out;
  out.reserve(rows->Columns().size());
  for (const auto& c : rows->Columns()) {
    // Every statement names a column as a dot-separated path, so a dot in
    // a column's own name would reach another column.
    if (c.name.find('.') != std::string::npos) {
      (void)rows->Close();
      return Fail(fmt::format("column {} of table {} holds a \".\" in its name, which reads as "
                              "a table-qualified column; rename the column to compare or sync "
                              "the table",
                              base::Quote(c.name), base::Quote(table)));
    }
    out.push_back(ColumnInfo{c.name, base::ToUpper(base::TrimSpace(c.database_type)), c.nullable});
  }
  (void)rows->Close();
  // A result's description does not say which columns the server stamps;
  // its catalogue does.
  if (const std::string_view sql = CatalogueSQL::Of(dialect_).StampedColumns(); !sql.empty()) {
    const std::vector<Value> args{Value::Text(QuoteIdentifierPath(table))};
    KO_TRY(auto stamped, pool_->Query(ctx, std::string(sql), args));
    KO_TRY(ForEachRow(*stamped, ([&](std::span<const Value> cells) -> Result<void> {
      KO_TRY(Value cell, Cell(cells, 0));
      KO_TRY(std::string name, ReadText(cell));
      for (auto& c : out) {
        if (base::EqualFold(c.Name, name)) c.Stamped = true;
      }
      return {};
    })));
  }
  return out;
}

Result<int64_t> SQLClient::RowCount(const Context& ctx, const std::string& table,
                                    const std::string& where) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(auto conn, AcquireRead(ctx));
  KO_TRY(auto rows, conn->Query(ctx, CountStatement(QuoteIdentifierPath(table), where,
                                                    dialect_.CountAll()), {}));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

Result<int64_t> Client::CountRowsMatching(const Context& ctx, const std::string& table,
                                          const std::string& condition,
                                          std::span<const Value> args) {
  (void)ctx, (void)table, (void)condition, (void)args;
  return Fail("counting rows under bound values is not supported by this client");
}

Result<int64_t> SQLClient::CountRowsMatching(const Context& ctx, const std::string& table,
                                             const std::string& condition,
                                             std::span<const Value> args) {
  KO_TRY(ValidateName(table, "table"));
  std::string sql = fmt::format("SELECT {} FROM {}", dialect_.CountAll(), QuoteIdentifierPath(table));
  if (!condition.empty()) sql += " WHERE " + condition;
  std::vector<Value> bound(args.begin(), args.end());
  KO_TRY(auto rows, pool_->Query(ctx, sql, bound));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

Result<std::vector<int64_t>> Client::CountRowsMatchingEach(const Context& ctx,
                                                          std::span<const RowLookup> lookups) {
  std::vector<int64_t> out;
  out.reserve(lookups.size());
  for (const auto& l : lookups) {
    std::vector<Value> args;
    const Dialect& dialect = Dialect::ForDriver(Rules().Which());
    const std::string condition = l.build([&](const Value& v, const std::string&) {
      args.push_back(v);
      return dialect.Placeholder(static_cast<int>(args.size()));
    });
    KO_TRY(int64_t n, CountRowsMatching(ctx, l.table, condition, args));
    out.push_back(n);
  }
  return out;
}

namespace {
// The longest text, in bytes, that MySQL's derived table of lookup values
// is given.
constexpr size_t kMaxDerivedText = 16383;
}  // namespace

std::optional<std::vector<int64_t>> SQLClient::CountLookupsByForm(
    const Context& ctx, std::span<const RowLookup> lookups) {
  // The lookups of one condition text, each a row of a derived table whose
  // columns stand for its values, joined to the table and counted per row:
  // the server plans the statement once, and answers it from the table's
  // index where one serves the condition and otherwise from one scan of
  // the table (a hash of the values, or a key the server builds on them),
  // never a scan for each lookup. A lookup that matches nothing is absent
  // from the answer: its count is 0.
  struct Form {
    std::string table, condition;
    Strings columns;
    std::vector<size_t> members;
    std::vector<Value> args;
  };
  std::vector<Form> forms;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (size_t i = 0; i < lookups.size(); ++i) {
    if (!ValidateName(lookups[i].table, "table")) return std::nullopt;
    Strings columns;
    std::vector<Value> values;
    const std::string condition = lookups[i].build([&](const Value& v, const std::string& column) {
      columns.push_back(column);
      values.push_back(v);
      return fmt::format("ko_v.ko_{}", columns.size());
    });
    auto [it, added] = index.emplace(std::make_pair(lookups[i].table, condition), forms.size());
    if (added) forms.push_back(Form{lookups[i].table, condition, columns, {}, {}});
    Form& f = forms[it->second];
    if (f.columns != columns) return std::nullopt;
    f.members.push_back(i);
    f.args.insert(f.args.end(), values.begin(), values.end());
  }
  const bool postgres = dialect() == Dialect::Postgres();
  std::vector<int64_t> out(lookups.size(), 0);
  for (const Form& f : forms) {
    for (const auto& c : f.columns) {
      if (!ValidateName(c, "column")) return std::nullopt;
    }
    const std::string table = QuoteIdentifierPath(f.table);
    std::string values;
    int marker = 1;
    if (postgres) {
      // A first row of NULLs typed as the columns the values are compared
      // with gives every marker the type it takes in the plain condition,
      // and is left out of the counts.
      std::string names = "ko_n", typed = "-1";
      for (size_t j = 0; j < f.columns.size(); ++j) {
        fmt::format_to(std::back_inserter(names), ", ko_{}", j + 1);
        fmt::format_to(std::back_inserter(typed), ", (NULL::{}).{}", table,
                       QuoteIdentifierPath(f.columns[j]));
      }
      values = fmt::format("(VALUES ({})", typed);
      for (size_t m = 0; m < f.members.size(); ++m) {
        fmt::format_to(std::back_inserter(values), ", ({}", m);
        for (size_t j = 0; j < f.columns.size(); ++j) {
          fmt::format_to(std::back_inserter(values), ", {}", Placeholder(marker++));
        }
        values += ')';
      }
      fmt::format_to(std::back_inserter(values), ") AS ko_v({})", names);
    } else {
      // A text longer than a VARCHAR holds makes the derived column a
      // MEDIUMTEXT, whose comparisons with the table's text MariaDB answers
      // wrongly (the edge values' lookups find nothing): such a form is
      // counted as branches. A byte string of that length is kept to the
      // same rule: its derived column would be a BLOB in the same way.
      for (const Value& v : f.args) {
        const std::string* held = v.kind() == Value::Kind::kText    ? &v.as_text()
                                  : v.kind() == Value::Kind::kBytes ? &v.as_bytes()
                                                                    : nullptr;
        if (held != nullptr && held->size() > kMaxDerivedText) return std::nullopt;
      }
      // Each marker takes the type of the value bound to it, as it does in
      // the plain condition.
      values = "(";
      for (size_t m = 0; m < f.members.size(); ++m) {
        if (m > 0) values += " UNION ALL ";
        fmt::format_to(std::back_inserter(values), "SELECT {}{}", m, m == 0 ? " AS ko_n" : "");
        for (size_t j = 0; j < f.columns.size(); ++j) {
          fmt::format_to(std::back_inserter(values), ", {}", Placeholder(marker++));
          if (m == 0) fmt::format_to(std::back_inserter(values), " AS ko_{}", j + 1);
        }
      }
      values += ") AS ko_v";
    }
    const std::string sql = fmt::format(
        "SELECT ko_v.ko_n, COUNT(*) FROM {} JOIN {} ON {} WHERE ko_v.ko_n >= 0 GROUP BY ko_v.ko_n",
        values, table, f.condition.empty() ? "1 = 1" : f.condition);
    auto rows = pool_->Query(ctx, sql, f.args);
    if (!rows) return std::nullopt;
    std::vector<bool> seen(f.members.size(), false);
    for (;;) {
      auto more = (*rows)->Next();
      if (!more) return std::nullopt;
      if (!*more) break;
      auto row = (*rows)->Current();
      if (row.size() < 2) return std::nullopt;
      auto n = ReadInt64(row[0]);
      auto c = ReadInt64(row[1]);
      if (!n || !c || *n < 0 || static_cast<size_t>(*n) >= seen.size() || seen[*n]) {
        return std::nullopt;
      }
      seen[static_cast<size_t>(*n)] = true;
      out[f.members[static_cast<size_t>(*n)]] = *c;
    }
    if (!(*rows)->Close()) return std::nullopt;
  }
  return out;
}

Result<std::vector<int64_t>> SQLClient::CountRowsMatchingEach(
    const Context& ctx, std::span<const RowLookup> lookups) {
  // SQL Server's counts go one by one, as they always did.
  if (dialect() == Dialect::SQLServer()) return Client::CountRowsMatchingEach(ctx, lookups);
  std::vector<int64_t> out(lookups.size(), 0);
  if (lookups.empty()) return out;
  // Planned once for all the lookups of one form; a statement of many
  // branches costs the server a plan (and PostgreSQL an executor start)
  // for each, and a scan of the table for each where no index serves.
  if (auto together = CountLookupsByForm(ctx, lookups)) return std::move(*together);
  // One statement of counts, each branch numbered, so that the answer is
  // read by number whatever order the rows come in.
  std::string sql;
  std::vector<Value> args;
  const MarkerFunc marker = [&](const Value& v, const std::string&) {
    args.push_back(v);
    return Placeholder(static_cast<int>(args.size()));
  };
  for (size_t i = 0; i < lookups.size(); ++i) {
    KO_TRY(ValidateName(lookups[i].table, "table"));
    if (i > 0) sql += "\nUNION ALL ";
    fmt::format_to(std::back_inserter(sql), "SELECT {} AS ko_n, COUNT(*) AS ko_c FROM {}", i,
                   QuoteIdentifierPath(lookups[i].table));
    std::string condition = lookups[i].build(marker);
    if (!condition.empty()) sql += " WHERE " + condition;
  }
  KO_TRY(auto rows, pool_->Query(ctx, sql, args));
  std::vector<bool> seen(lookups.size(), false);
  for (;;) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    auto row = rows->Current();
    if (row.size() < 2) return Fail("sql: expected 2 columns of counts");
    KO_TRY(int64_t n, ReadInt64(row[0]));
    KO_TRY(int64_t c, ReadInt64(row[1]));
    if (n < 0 || static_cast<size_t>(n) >= out.size() || seen[static_cast<size_t>(n)]) {
      return Fail("sql: a count of the lookups came back twice or out of range");
    }
    seen[static_cast<size_t>(n)] = true;
    out[static_cast<size_t>(n)] = c;
  }
  KO_TRY(rows->Close());
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
    return Fail("sql: a count of the lookups did not come back");
  }
  return out;
}

Result<int64_t> SQLClient::CountRowsForKey(const Context& ctx, const std::string& table,
                                           const Strings& keys, std::span<const Value> key_values,
                                           const std::string& where) {
  return CountRowsForKeyCaseFolded(ctx, table, keys, key_values, where, {});
}

Result<int64_t> SQLClient::CountRowsForKeyCaseFolded(const Context& ctx, const std::string& table,
                                                     const Strings& keys,
                                                     std::span<const Value> key_values,
                                                     const std::string& where,
                                                     const std::vector<bool>& fold_case) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  if (key_values.size() != keys.size()) {
    return Fail(fmt::format("key arity {} does not match {} configured key columns",
                            key_values.size(), keys.size()));
  }
  KO_TRY(ValidateNames(keys, "key"));
  std::string sql = "SELECT COUNT(*) FROM " + QuoteIdentifierPath(table) + " WHERE ";
  if (!IsBlankFilter(where)) {
    sql += FilterGroup(where);
    sql += " AND ";
  }
  // Counted by the column's own collation, the one the page predicate
  // uses: a key group that collation calls one but bytes call several
  // (case-insensitive, PAD SPACE) then fails the page guard loudly, where
  // a count by bytes would let the next page skip the rest of the group.
  // A folded part is counted by its fold, as its pages move on.
  std::vector<KeyTerm> terms(keys.size(), KeyTerm::kColumn);
  std::vector<Value> args(key_values.begin(), key_values.end());
  for (size_t i = 0; i < keys.size() && i < fold_case.size(); ++i) {
    if (!fold_case[i]) continue;
    terms[i] = KeyTerm::kFoldedText;
    args[i] = FoldedKeyValue(args[i]);
  }
  sql += KeyEqualityClause(keys, 1, terms);
  KO_TRY(auto conn, AcquireRead(ctx));
  KO_TRY(auto rows, conn->Query(ctx, sql, args));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

Result<bool> SQLClient::KeyIsUnique(const Context& ctx, const std::string& table,
                                    const Strings& keys) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(WriteFacts facts, TableWriteFacts(ctx, table, keys));
  return facts.key_unique;
}

Result<void> SQLClient::StreamRows(const Context& ctx, const std::string& table,
                                   const Strings& columns, const std::string& where,
                                   const RowCallback& fn) {
  KO_TRY(ValidateName(table, "table"));
  if (columns.empty()) return Fail("at least one column is required");
  KO_TRY(ValidateNames(columns, "column"));
  std::string sql = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " + QuoteIdentifierPath(table);
  if (!IsBlankFilter(where)) {
    sql += " WHERE ";
    sql += FilterGroup(where);
  }
  // A whole stream holds the snapshot until its last row: a stream that
  // finds another one holding it (both sides of a run on one client) reads
  // outside it rather than wait for a caller that may wait for it.
  KO_TRY(auto conn, AcquireRead(ctx, false));
  KO_TRY(auto rows, conn->Query(ctx, sql, {}));
  ScanPlan plan(ShapeOf(*rows), {});
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    KO_TRY(ctx.Err());
    Row row;
    KO_TRY(TakeRowValuesInto(row, *rows, plan));
    KO_TRY(fn(row));
  }
  (void)rows->Close();
  return {};
}

Result<std::vector<Row>> SQLClient::FetchRows(const Context& ctx, const std::string& table,
                                              const Strings& columns, const Strings& keys,
                                              const std::string& where,
                                              std::span<const Value> after_key, int limit) {
  std::vector<Row> out;
  KO_TRY(ReadPage(ctx, table, columns, keys, where, after_key, limit, {}, out, nullptr));
  return out;
}

Result<std::vector<Row>> SQLClient::FetchRowsCaseFolded(const Context& ctx, const std::string& table,
                                                        const Strings& columns, const Strings& keys,
                                                        const std::string& where,
                                                        std::span<const Value> after_key, int limit,
                                                        const std::vector<bool>& fold_case) {
  std::vector<Row> out;
  KO_TRY(ReadPage(ctx, table, columns, keys, where, after_key, limit, fold_case, out, nullptr));
  return out;
}

Result<void> Client::FetchPageInto(const Context& ctx, const std::string& table,
                                   const Strings& columns, const Strings& keys,
                                   const std::string& where, std::span<const Value> after_key,
                                   int limit, const std::vector<bool>& fold_case,
                                   std::vector<Row>& page, const RowPrepare& prepare,
                                   std::unique_ptr<PageCursor>* cursor) {
  (void)cursor;
  const bool folded = std::find(fold_case.begin(), fold_case.end(), true) != fold_case.end();
  KO_TRY(page, folded ? FetchRowsCaseFolded(ctx, table, columns, keys, where, after_key, limit,
                                            fold_case)
                      : FetchRows(ctx, table, columns, keys, where, after_key, limit));
  if (prepare) {
    for (Row& row : page) prepare(row);
  }
  return {};
}

Result<void> SQLClient::FetchPageInto(const Context& ctx, const std::string& table,
                                      const Strings& columns, const Strings& keys,
                                      const std::string& where, std::span<const Value> after_key,
                                      int limit, const std::vector<bool>& fold_case,
                                      std::vector<Row>& page, const RowPrepare& prepare,
                                      std::unique_ptr<PageCursor>* cursor) {
  if (cursor) {
    KO_TRY(ValidateName(table, "table"));
    if (keys.empty()) return Fail("at least one key column is required");
    KO_TRY(ValidateNames(keys, "key"));
    KO_TRY(ValidateNames(columns, "column"));
    if (limit <= 0) return Fail("limit must be greater than zero");
    if (SortsWholeTable(ctx, table, keys, KeyTerms(table, keys, fold_case))) {
      return ReadOneOrder(ctx, table, columns, keys, where, after_key, limit, fold_case, page,
                          prepare ? &prepare : nullptr, *cursor);
    }
    cursor->reset();
  }
  return ReadPage(ctx, table, columns, keys, where, after_key, limit, fold_case, page,
                  prepare ? &prepare : nullptr);
}

Result<void> SQLClient::ReadPage(const Context& ctx, const std::string& table,
                                 const Strings& columns, const Strings& keys,
                                 const std::string& where, std::span<const Value> after_key,
                                 int limit, const std::vector<bool>& fold_case,
                                 std::vector<Row>& out, const RowPrepare* prepare) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(ValidateNames(columns, "column"));
  if (limit <= 0) return Fail("limit must be greater than zero");

  auto page_query = [&](const std::vector<KeyTerm>& terms)
      -> Result<std::pair<std::string, std::vector<Value>>> {
    std::string sql = SelectPrefix(QuoteIdentifierPath(table), JoinQuotedIdentifiers(columns), limit);
    std::vector<Value> args;
    KO_TRY(int next, AppendPageConditions(sql, args, keys, where, after_key, terms));
    sql += " ORDER BY ";
    sql += OrderByClause(keys, terms);
    if (!dialect_.LimitsWithTop()) {
      sql += " LIMIT ";
      sql += Placeholder(next);
      args.push_back(Value::Int(limit));
    }
    return std::pair{std::move(sql), std::move(args)};
  };

  // The page is bounded by its LIMIT (or TOP), so the driver may fetch it
  // in chunks; the lease outlives the rows read on it.
  KO_TRY(auto lease, AcquireRead(ctx));
  std::vector<KeyTerm> terms = KeyTerms(table, keys, fold_case);
  KO_TRY(auto query, page_query(terms));
  KO_TRY(auto rows, lease->QueryBounded(ctx, query.first, query.second, limit));
  // A table read without its description first: the page's own columns
  // tell whether a key needs its text order, and then the page is read
  // again in that order.
  NoteTextOrdered(table, rows->Columns(), false);
  if (std::vector<KeyTerm> learnt = KeyTerms(table, keys, fold_case); learnt != terms) {
    (void)rows->Close();
    terms = std::move(learnt);
    KO_TRY(query, page_query(terms));
    KO_TRY(rows, lease->QueryBounded(ctx, query.first, query.second, limit));
  }
  ScanPlan plan(ShapeOf(*rows, out), keys);
  // Each key part in the order its own column type gives it: the order
  // the database sorts that column by under a binary collation.
  std::vector<KeyOrder> orders(keys.size(), KeyOrder::kValue);
  for (size_t i = 0; i < plan.column_key().size() && i < rows->Columns().size(); ++i) {
    if (int k = plan.column_key()[i]; k >= 0) {
      orders[static_cast<size_t>(k)] = KeyOrderOfType(rows->Columns()[i].database_type);
    }
  }
  OrderKeyParts(terms, SegmentOrdered(table, keys), orders);
  // A page usually comes back full: sized once, its rows are never moved.
  out.reserve(static_cast<size_t>(std::min(limit, 1 << 16)));
  // The rows of a page handed back are built again in their own slots,
  // which keep their storage; slots this page leaves unused are dropped
  // once it is read.
  size_t used = 0;
  constexpr size_t kAhead = 4;
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    // A deadline costs a clock read: looked at every few hundred rows,
    // a cancelled read still stops within microseconds.
    if ((used & 255) == 0) KO_TRY(ctx.Err());
    // Built in its own slot of the page: a row made elsewhere and moved in
    // costs two moves and two destructions more, for every row read.
    Row& row = used < out.size() ? out[used] : out.emplace_back();
    // The slots ahead, last touched on the merge's thread: first their own
    // lines, then, once those are in, the storage they point to.
    if (used + 2 * kAhead < out.size()) base::Prefetch<true>(&out[used + 2 * kAhead], sizeof(Row));
    if (used + kAhead < out.size()) out[used + kAhead].Prefetch<true>();
    ++used;
    KO_TRY(TakeRowValuesInto(row, *rows, plan));
    if (prepare) (*prepare)(row);
    // Keys must rise in the tool's own order: the first strictly after the
    // after key, each later one not below its predecessor (rows of one key
    // group share their key).
    if (used == 1) {
      if (!after_key.empty()) {
        KO_TRY(int c, CompareKeys(row.KeyRaw, after_key, orders));
        if (c <= 0) {
          (void)rows->Close();
          return Fail(KeyOrderError(row.Key, KeyTextOf(keys, after_key), true,
                                    MySQLCollationAdvice(ctx)));
        }
      }
    } else {
      const Row& before = out[used - 2];
      KO_TRY(int c, CompareKeys(row.KeyRaw, before.KeyRaw, orders));
      if (c < 0) {
        (void)rows->Close();
        return Fail(KeyOrderError(row.Key, before.Key, false, MySQLCollationAdvice(ctx)));
      }
    }
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
  (void)rows->Close();
  return {};
}

void SQLClient::NoteTextOrdered(const std::string& table, std::span<const ColumnMeta> columns,
                                bool whole_table) {
  // MariaDB sorts its UUID type by the value's segments in another order
  // than the text's (and by version), which no other database delivers;
  // its text is the same lower-case form PostgreSQL sorts its uuid by.
  // SQL Server sorts a uniqueidentifier by its byte groups, the last six
  // bytes first; its text is the upper-case form, which orders as the
  // lower-case one does. Both are paged in the order of their text, which
  // no index holds: each page sorts the rows after the last key read.
  const bool mysql = dialect_.id() == Dialect::Id::kMySQL;
  if (!mysql && dialect_.id() != Dialect::Id::kSQLServer) return;
  const char* text_ordered_type = mysql ? "UUID" : "UNIQUEIDENTIFIER";
  base::MutexLock lock(text_ordered_mu_);
  auto& names = text_ordered_[table];
  if (whole_table) names.clear();
  for (const auto& c : columns) {
    const std::string name = schema::NormalizeName(c.name);
    auto it = std::find(names.begin(), names.end(), name);
    const bool text_ordered = base::EqualFold(base::TrimSpace(c.database_type), text_ordered_type);
    if (text_ordered && it == names.end()) names.push_back(name);
    if (!text_ordered && it != names.end()) names.erase(it);
  }
}

std::vector<SQLClient::KeyTerm> SQLClient::KeyTerms(const std::string& table, const Strings& keys,
                                                    const std::vector<bool>& fold_case) {
  std::vector<KeyTerm> out(keys.size(), KeyTerm::kColumn);
  for (size_t i = 0; i < keys.size() && i < fold_case.size(); ++i) {
    if (fold_case[i]) out[i] = KeyTerm::kFoldedText;
  }
  // A part in MariaDB's UUID order: MariaDB's own column, which its index
  // holds, or PostgreSQL's text made in that order.
  const std::vector<bool> segments = SegmentOrdered(table, keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!segments[i]) continue;
    const bool text = i < fold_case.size() && fold_case[i];
    out[i] = dialect_.id() != Dialect::Id::kPostgres ? KeyTerm::kColumn
             : text                                  ? KeyTerm::kFoldedUuidSegments
                                                     : KeyTerm::kUuidSegments;
  }
  if (dialect_.id() != Dialect::Id::kMySQL && dialect_.id() != Dialect::Id::kSQLServer) return out;
  base::MutexLock lock(text_ordered_mu_);
  auto it = text_ordered_.find(table);
  if (it == text_ordered_.end()) return out;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Its text has one case already.
    if (!segments[i] &&
        std::find(it->second.begin(), it->second.end(), schema::NormalizeName(keys[i])) !=
            it->second.end()) {
      out[i] = KeyTerm::kText;
    }
  }
  return out;
}

Result<std::vector<Row>> Client::FetchRowsMatching(const Context& ctx, const std::string& table,
                                                   const Strings& columns, const Strings& keys,
                                                   const Strings& match_columns,
                                                   std::span<const std::vector<Value>> tuples) {
  (void)ctx, (void)table, (void)columns, (void)keys, (void)match_columns, (void)tuples;
  return Fail("reading rows by column values is not supported by this client");
}

Result<std::vector<Row>> SQLClient::FetchRowsMatching(const Context& ctx, const std::string& table,
                                                      const Strings& columns, const Strings& keys,
                                                      const Strings& match_columns,
                                                      std::span<const std::vector<Value>> tuples) {
  KO_TRY(ValidateName(table, "table"));
  if (columns.empty()) return Fail("at least one column is required");
  if (match_columns.empty()) return Fail("at least one match column is required");
  KO_TRY(ValidateNames(columns, "column"));
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(ValidateNames(match_columns, "column"));

  // A tuple with a NULL part can match no row under "=": it is not sent.
  std::vector<const std::vector<Value>*> wanted;
  for (const auto& t : tuples) {
    if (t.size() != match_columns.size()) {
      return Fail(fmt::format("match tuple arity {} does not match {} match columns", t.size(),
                              match_columns.size()));
    }
    bool has_null = false;
    for (const auto& v : t) has_null = has_null || v.is_null();
    if (!has_null) wanted.push_back(&t);
  }
  std::vector<Row> out;
  // SQL Server takes at most 2100 parameters per statement.
  const size_t per_query = std::max<size_t>(1, 2000 / match_columns.size());
  const std::string head = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " +
                           QuoteIdentifierPath(table) + " WHERE ";
  for (size_t start = 0; start < wanted.size(); start += per_query) {
    const size_t end = std::min(wanted.size(), start + per_query);
    std::string sql = head;
    std::vector<Value> args;
    args.reserve((end - start) * match_columns.size());
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += " OR ";
      sql += '(';
      sql += KeyEqualityClause(match_columns, static_cast<int>(args.size()) + 1);
      sql += ')';
      args.insert(args.end(), wanted[i]->begin(), wanted[i]->end());
    }
    KO_TRY(auto rows, pool_->Query(ctx, sql, args));
    KO_TRY(AppendRows(ctx, *rows, keys, out));
  }
  return out;
}


Result<std::vector<Row>> Client::FetchRowsByKeys(const Context& ctx, const std::string& table,
                                                 const Strings& columns, const Strings& keys,
                                                 std::span<const std::vector<Value>> key_tuples,
                                                 const std::vector<bool>& fold_case) {
  (void)ctx, (void)table, (void)columns, (void)keys, (void)key_tuples, (void)fold_case;
  return Fail("reading rows by key is not supported by this client");
}

Result<std::vector<Row>> SQLClient::FetchRowsByKeys(const Context& ctx, const std::string& table,
                                                    const Strings& columns, const Strings& keys,
                                                    std::span<const std::vector<Value>> key_tuples,
                                                    const std::vector<bool>& fold_case) {
  // Held from one statement until the next, while its rows are read: the
  // read snapshot's connection while one is pinned.
  std::optional<ReadConn> conn;
  const LookupQuery query = [&](const std::string& sql,
                                std::span<const Value> args) -> Result<std::unique_ptr<Rows>> {
    conn.reset();
    KO_TRY(auto acquired, AcquireRead(ctx));
    conn.emplace(std::move(acquired));
    return (*conn)->Query(ctx, sql, args);
  };
  return FetchRowsByKeysVia(ctx, query, table, columns, keys, key_tuples, fold_case);
}

Result<std::vector<Row>> SQLClient::FetchRowsByKeysIn(
    const Context& ctx, Tx& tx, const std::string& table, const Strings& columns,
    const Strings& keys, std::span<const std::vector<Value>> key_tuples) {
  const LookupQuery query = [&](const std::string& sql, std::span<const Value> args) {
    return tx.Query(ctx, sql, args);
  };
  return FetchRowsByKeysVia(ctx, query, table, columns, keys, key_tuples, {});
}

BatchReader SQLClient::ReaderIn(const Context& ctx, Tx& tx, const std::string& table,
                                const Strings& keys) {
  return [this, &ctx, &tx, &table, &keys](const Strings& columns,
                                          std::span<const std::vector<Value>> key_tuples) {
    return FetchRowsByKeysIn(ctx, tx, table, columns, keys, key_tuples);
  };
}

Result<std::vector<Row>> SQLClient::FetchRowsByKeysVia(
    const Context& ctx, const LookupQuery& query, const std::string& table,
    const Strings& columns, const Strings& keys, std::span<const std::vector<Value>> key_tuples,
    const std::vector<bool>& fold_case) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  if (columns.empty()) return Fail("at least one column is required");
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(ValidateNames(columns, "column"));
  for (const auto& t : key_tuples) {
    if (t.size() != keys.size()) {
      return Fail(fmt::format("key arity {} does not match {} configured key columns", t.size(),
                              keys.size()));
    }
  }
  // A folded part is matched as it is ordered, by its text with ASCII
  // letters lower-cased, so that "ABC" finds the row a UUID "abc" pairs with.
  std::vector<KeyTerm> match(keys.size(), KeyTerm::kColumn);
  for (size_t i = 0; i < keys.size() && i < fold_case.size(); ++i) {
    if (fold_case[i]) match[i] = KeyTerm::kFoldedText;
  }
  auto bound = [&](const Value& v, size_t part) {
    return match[part] == KeyTerm::kFoldedText ? FoldedKeyValue(v) : v;
  };
  const std::string order = OrderByClause(keys, KeyTerms(table, keys, fold_case));
  // SQL Server takes at most 2100 parameters per statement, the others
  // 65535.
  const size_t cap = dialect_.id() == Dialect::Id::kSQLServer ? 2000 : 30000;
  const size_t per_query = std::max<size_t>(1, cap / keys.size());
  const std::string head = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " +
                           QuoteIdentifierPath(table) + " WHERE ";
  std::vector<Row> out;
  for (size_t start = 0; start < key_tuples.size(); start += per_query) {
    const size_t end = std::min(key_tuples.size(), start + per_query);
    std::string sql = head;
    std::vector<Value> args;
    args.reserve((end - start) * keys.size());
    if (keys.size() == 1) {
      sql += KeyOrderTerm(keys[0], match[0]);
      sql += " IN (";
      for (size_t i = start; i < end; ++i) {
        if (i > start) sql += ", ";
        args.push_back(bound(key_tuples[i][0], 0));
        sql += Placeholder(static_cast<int>(args.size()));
      }
      sql += ')';
    } else {
      for (size_t i = start; i < end; ++i) {
        sql += i > start ? " OR (" : "(";
        sql += KeyEqualityClause(keys, static_cast<int>(args.size()) + 1, match);
        sql += ')';
        for (size_t k = 0; k < keys.size(); ++k) args.push_back(bound(key_tuples[i][k], k));
      }
    }
    sql += " ORDER BY ";
    sql += order;
    KO_TRY(auto rows, query(sql, args));
    KO_TRY(AppendRows(ctx, *rows, keys, out));
  }
  return out;
}

}  // namespace kelpotter::datasource
