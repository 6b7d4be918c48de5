// Test support: tables on the live PostgreSQL and MariaDB servers for the
// tests of row writes and mutation batches, a client whose statements are
// logged so that a test sees in which order a batch's writes reached the
// server, and the checks that a batch goes grouped by kind only where
// nothing can see the order of its writes. The SQL client's tests and each
// driver's tests of its own batch forms share them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/testing/background.h"
#include "datasource/access/access.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/conn_wrapper.h"
#include "datasource/testing/live_server.h"
#include "datasource/testing/query_rows.h"

namespace kelpotter::datasource::testing {

// Nothing here is ever cancelled, so every call runs on the background
// context, as the tests that use these pieces do.
using base::testing::Bg;

// A live server and how a binary value looks on it, for tests that run on
// each server alike.
struct Server {
  const LiveServer* live;
  std::string name;
  std::string bytes_type;  // a binary column type
  Value bytes_value;       // the bytes 00 ff 01 as the client reads them back
};

inline void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

inline const Server kServers[] = {
    // bytea reads as its "\\x" text, which binds back as the same bytes.
    {&kLivePostgres, "postgres", "BYTEA", Value::Text("\\x00ff01")},
    {&kLiveMySQL, "mysql", "VARBINARY(20)",
     Value::FromBytes(std::string("\x00\xff\x01", 3))},
};

// One live client and a table name of this test process.
class LiveTable {
 public:
  LiveTable(const Server& server, const std::string& stem)
      : table_("kw_" + stem + "_" + std::to_string(getpid())) {
    client_ = OpenLive(*server.live);
    if (!client_) return;
    sql_ = dynamic_cast<SQLClient*>(client_.get());
    if (sql_ == nullptr) ADD_FAILURE() << "not an SQLClient";
    Exec("DROP TABLE IF EXISTS " + table_);
  }
  ~LiveTable() {
    if (sql_ != nullptr) {
      (void)sql_->pool().Exec(Bg(), "DROP TABLE IF EXISTS " + table_);
      (void)client_->Close();
    }
  }
  bool ok() const { return sql_ != nullptr; }
  const std::string& table() const { return table_; }
  Client& client() { return *client_; }
  SQLClient& sql() { return *sql_; }

  void Exec(const std::string& statement) {
    auto r = sql_->pool().Exec(Bg(), statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
  // Every row as its cells' message texts joined by "|", in the given order.
  std::vector<std::string> Rows(const std::string& select) {
    return QueryLines(*sql_, select);
  }

 private:
  std::string table_;
  std::unique_ptr<Client> client_;
  SQLClient* sql_ = nullptr;
};

inline Row MakeRow(std::vector<std::pair<std::string, Value>> cells, std::vector<Value> key = {}) {
  Row r;
  for (auto& [name, v] : cells) r.Set(name, v, "", "");
  r.KeyRaw = std::move(key);
  return r;
}

inline Mutation Insert(int id, const std::string& name) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(name)}});
  return m;
}
// An update and a delete carry the row as the plan read it (`before`): the
// write applies only while the table still holds it.
inline Mutation Update(int id, const std::string& name, const std::string& before) {
  Mutation m;
  m.Kind = MutationKind::kUpdate;
  m.Row = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(name)}}, {Value::Int(id)});
  m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(before)}}, {Value::Int(id)});
  return m;
}
inline Mutation Delete(int id, const std::string& before) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  m.KeyValue = {Value::Int(id)};
  m.Before = MakeRow({{"id", Value::Int(id)}, {"name", Value::Text(before)}}, {Value::Int(id)});
  return m;
}

// A client whose connections note the text of every statement they send,
// so that a test sees in which order a batch's writes reached the server.
class StatementLog {
 public:
  void Add(const std::string& sql) {
    base::MutexLock lock(mu_);
    texts_.push_back(sql);
  }
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> texts_ KO_GUARDED_BY(mu_);
};

class LoggedStmt final : public StmtWrapper {
 public:
  LoggedStmt(std::unique_ptr<Stmt> inner, const std::string& sql,
             std::shared_ptr<StatementLog> log)
      : StmtWrapper(std::move(inner), sql), log_(std::move(log)) {}
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override {
    log_->Add(sql());
    return StmtWrapper::Query(ctx, args);
  }
  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    log_->Add(sql());
    return StmtWrapper::Exec(ctx, args);
  }

 private:
  std::shared_ptr<StatementLog> log_;
};

class LoggedConn final : public ConnWrapper {
 public:
  LoggedConn(std::unique_ptr<Conn> inner, std::shared_ptr<StatementLog> log)
      : ConnWrapper(std::move(inner)), log_(std::move(log)) {}
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    log_->Add(sql);
    return ConnWrapper::Query(ctx, sql, args);
  }
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override {
    log_->Add(sql);
    return ConnWrapper::Exec(ctx, sql, args);
  }
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    log_->Add(sql);
    return ConnWrapper::ExecOne(ctx, sql);
  }
  Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                       std::span<const StmtRun> runs) override {
    for (const auto& r : runs) log_->Add(static_cast<const StmtWrapper*>(r.stmt)->sql());
    return ConnWrapper::ExecRun(ctx, runs);
  }

 protected:
  std::unique_ptr<StmtWrapper> WrapStmt(std::unique_ptr<Stmt> inner,
                                        const std::string& sql) override {
    return std::make_unique<LoggedStmt>(std::move(inner), sql, log_);
  }

 private:
  std::shared_ptr<StatementLog> log_;
};

// The kinds of the writes to the table (quoted as its server quotes it)
// that a log holds, in the order they were sent, each run of one kind as
// one letter: "UDI" for an update, then a delete, then an insert.
inline std::string KindsSent(const std::vector<std::string>& log, const std::string& quoted) {
  std::string out;
  for (const auto& sql : log) {
    char kind = 0;
    if (sql.starts_with("DELETE FROM " + quoted) || sql.starts_with("DELETE " + quoted)) {
      kind = 'D';
    }
    if (sql.starts_with("UPDATE " + quoted)) kind = 'U';
    if (sql.starts_with("INSERT INTO " + quoted)) kind = 'I';
    if (kind != 0 && (out.empty() || out.back() != kind)) out += kind;
  }
  return out;
}

// A table with rows 1..60 named "n<id>" on one of the servers (kServers)
// and a second client on it that logs its statements.
class LoggedTable {
 public:
  // `before` runs before the table is made, `after` once it is, before
  // its rows go in.
  LoggedTable(const Server& server, const std::string& stem, const std::string& columns,
              const std::vector<std::string>& before, const std::string& options = "",
              const std::vector<std::string>& after = {})
      : t_(server, stem), log_(std::make_shared<StatementLog>()) {
    if (!t_.ok()) return;
    for (const auto& sql : before) t_.Exec(Fill(sql));
    t_.Exec("CREATE TABLE " + t_.table() + " (" + Fill(columns) + ")" + Fill(options));
    for (const auto& sql : after) t_.Exec(Fill(sql));
    std::string rows;
    for (int id = 1; id <= 60; ++id) {
      rows += fmt::format("{}({}, 'n{}')", id > 1 ? ", " : "", id, id);
    }
    t_.Exec("INSERT INTO " + t_.table() + " (id, name) VALUES " + rows);
    const std::string dsn = LiveDSN(*server.live);
    const bool postgres = server.live == &kLivePostgres;
    quoted_ = postgres ? "\"" + t_.table() + "\"" : "`" + t_.table() + "`";
    auto driver = postgres ? postgres::NewDriver() : mysql::NewDriver();
    auto pool = Pool::Open(std::make_shared<DriverWrapper>(
                               std::move(driver),
                               [log = log_](std::unique_ptr<Conn> conn) -> std::unique_ptr<Conn> {
                                 return std::make_unique<LoggedConn>(std::move(conn), log);
                               }),
                           dsn);
    logged_ = postgres ? postgres::NewClient(std::move(pool)) : mysql::NewClient(std::move(pool));
  }
  ~LoggedTable() {
    if (logged_) (void)logged_->Close();
  }
  // The text with every "{t}" replaced by the table's name.
  std::string Fill(std::string text) const {
    for (size_t at; (at = text.find("{t}")) != std::string::npos;) {
      text.replace(at, 3, t_.table());
    }
    return text;
  }
  bool ok() const { return t_.ok() && logged_ != nullptr; }
  LiveTable& plain() { return t_; }
  SQLClient& logged() { return *logged_; }
  std::string TakeWriteOrder() { return KindsSent(log_->Take(), quoted_); }
  std::vector<std::string> TakeLog() { return log_->Take(); }
  // Sorted as texts: a text key orders otherwise than a number.
  std::vector<std::string> Contents() {
    auto rows = t_.Rows("SELECT id, name FROM " + t_.table());
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  LiveTable t_;
  std::shared_ptr<StatementLog> log_;
  std::string quoted_;
  std::unique_ptr<SQLClient> logged_;
};

// The logged table on kServers[kServer], for the tests of that server's
// driver alone.
template <size_t kServer>
class LoggedTableOn : public LoggedTable {
 public:
  LoggedTableOn(const std::string& stem, const std::string& columns,
                const std::vector<std::string>& before, const std::string& options = "",
                const std::vector<std::string>& after = {})
      : LoggedTable(kServers[kServer], stem, columns, before, options, after) {}
};

inline Mutation Keyed(Mutation m) {
  const Value& key = m.Kind == MutationKind::kDelete ? m.KeyValue[0] : *m.Row.RawValue("id");
  m.Row.Key = m.Before.Key = FormatQueryValue(key);
  return m;
}

// Twenty rounds of an update, a delete and an insert, interleaved in key
// order as a sync plans them: no two neighbours share a kind.
inline std::vector<Mutation> InterleavedBatch() {
  std::vector<Mutation> batch;
  for (int j = 0; j < 20; ++j) {
    const int u = 3 * j + 1, d = 3 * j + 2, i = 100 + j;
    batch.push_back(Keyed(Update(u, fmt::format("u{}", u), fmt::format("n{}", u))));
    batch.push_back(Keyed(Delete(d, fmt::format("n{}", d))));
    batch.push_back(Keyed(Insert(i, fmt::format("i{}", i))));
  }
  return batch;
}

// What applying the batch one mutation after the other to rows 1..60 gives.
inline std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

inline std::vector<std::string> InListOrder(const std::vector<Mutation>& batch) {
  std::map<int64_t, std::string> rows;
  for (int id = 1; id <= 60; ++id) rows[id] = fmt::format("n{}", id);
  for (const auto& m : batch) {
    if (m.Kind == MutationKind::kDelete) {
      rows.erase(m.KeyValue[0].as_int());
    } else {
      rows[m.Row.RawValue("id")->as_int()] = m.Row.RawValue("name")->as_text();
    }
  }
  std::vector<std::string> out;
  for (const auto& [id, name] : rows) out.push_back(fmt::format("{}|{}", id, name));
  return out;
}

// The kinds of a batch in list order, each run of one kind as one letter.
inline std::string ListOrder(const std::vector<Mutation>& batch) {
  std::string out;
  for (const auto& m : batch) {
    const char kind = m.Kind == MutationKind::kDelete   ? 'D'
                      : m.Kind == MutationKind::kUpdate ? 'U'
                                                        : 'I';
    if (out.empty() || out.back() != kind) out += kind;
  }
  return out;
}

// One table of a server's grouping cases: what it is made of, and whether
// a batch on it goes grouped by kind.
struct ByKindCase {
  const char* name;
  std::string columns;
  std::vector<std::string> before;  // statements run before the table is made
  std::vector<std::string> after;   // and after
  std::string options;              // after the column list
  Strings replace_on_conflict;
  bool repeat_key;  // the batch ends with a second write to an inserted key
  bool by_kind;
};

// On each case's table the interleaved batch goes grouped by kind
// (deletes, updates, inserts: "DUI") or in list order as the case says,
// and writes what list order writes, with the same progress reports.
// `cleanup` runs after each case.
inline void ExpectGroupedOnlyWhereTheOrderCannotBeSeen(const Server& server,
                                                       const std::string& stem,
                                                       std::span<const ByKindCase> cases,
                                                       const std::vector<std::string>& cleanup) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedTable t(server, stem, c.columns, c.before, c.options, c.after);
    ASSERT_TRUE(t.ok());
    std::vector<Mutation> batch = InterleavedBatch();
    if (c.repeat_key) batch.push_back(Keyed(Update(100, "again", "i100")));
    std::vector<std::string> progress;
    auto r = t.logged().ApplyMutations(
        Bg(), t.plain().table(), {"id"}, {"id", "name"}, {"name"}, c.replace_on_conflict, batch,
        [&](int64_t done, int64_t total, std::string_view phase) {
          progress.push_back(fmt::format("{} {}/{}", phase, done, total));
        });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(t.TakeWriteOrder(), c.by_kind ? "DUI" : ListOrder(batch));
    EXPECT_EQ(t.Contents(), Sorted(InListOrder(batch)));
    const auto n = static_cast<int64_t>(batch.size());
    std::vector<std::string> want{fmt::format("starting 0/{}", n)};
    for (int64_t i = 10; i < n; i += 10) want.push_back(fmt::format("applying {}/{}", i, n));
    for (const char* phase : {"applying", "committing", "done"}) {
      want.push_back(fmt::format("{} {}/{}", phase, n, n));
    }
    EXPECT_EQ(progress, want);
    for (const auto& sql : cleanup) t.plain().Exec(t.Fill(sql));
  }
}

// How one server meets a failing grouped batch: its list-order twin is
// the same table with a trigger (made by `trigger` after `before`), and
// its messages for a key already there and a value too long ("{t}" is
// the table).
struct GroupedFailure {
  const Server& server;
  std::string stem;
  std::vector<std::string> before;
  std::string trigger;
  std::string duplicate;
  std::string too_long;
  std::vector<std::string> cleanup;
};

// A batch that fails when grouped by kind fails as it does in list order,
// with the same message and nothing written: a row another session changed
// or removed since the read, a row to delete that changed, a key already
// there, a value the column cannot hold.
inline void ExpectGroupedBatchFailsAsInListOrder(const GroupedFailure& server) {
  struct Case {
    const char* name;
    std::string meanwhile;  // what another session did since the read
    int long_name;          // the inserted id whose name is too long, or 0
    std::string error;      // "{t}" is the table
  };
  const std::string changed = ": row changed since it was read; run the sync again";
  const Case cases[] = {
      {"a row to update changed", "UPDATE {t} SET name = 'other' WHERE id = 31", 0,
       "update of key \"31\"" + changed},
      {"a row to delete changed", "UPDATE {t} SET name = 'other' WHERE id = 32", 0,
       "delete of key \"32\"" + changed},
      {"a row to update went away", "DELETE FROM {t} WHERE id = 58", 0,
       "update of key \"58\"" + changed},
      {"an inserted key is there already", "INSERT INTO {t} VALUES (110, 'early')", 0,
       server.duplicate},
      {"a value the column cannot hold", "", 115, server.too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Mutation> batch = InterleavedBatch();
    if (c.long_name != 0) {
      batch[3 * (c.long_name - 100) + 2] = Keyed(Insert(c.long_name, std::string(30, 'x')));
    }
    std::vector<std::string> writes;
    for (bool trigger : {false, true}) {
      LoggedTable t(server.server, server.stem + (trigger ? "tr" : ""),
                    "id INT PRIMARY KEY, name VARCHAR(20)", trigger ? server.before : Strings{});
      ASSERT_TRUE(t.ok());
      if (trigger) t.plain().Exec(t.Fill(server.trigger));
      if (!c.meanwhile.empty()) t.plain().Exec(t.Fill(c.meanwhile));
      const auto before = t.Contents();
      auto r = t.logged().ApplyMutations(Bg(), t.plain().table(), {"id"}, {"id", "name"},
                                         {"name"}, {}, batch, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), t.Fill(c.error));
      writes.push_back(t.TakeWriteOrder().substr(0, 1));
      EXPECT_EQ(t.Contents(), before);
      for (const auto& sql : server.cleanup) t.plain().Exec(t.Fill(sql));
    }
    // Grouped first, then in list order.
    EXPECT_EQ(writes, (std::vector<std::string>{"D", "U"}));
  }
}

}  // namespace kelpotter::datasource::testing
