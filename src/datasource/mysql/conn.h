// The MariaDB Connector/C driver of the access layer. Internal to the mysql
// package and its tests; callers use New (mysql.h).
#pragma once

#include <mysql.h>

#include <atomic>
#include <memory>
#include <string>

#include "datasource/access/access.h"
#include "datasource/mysql/dsn.h"

namespace kelpotter::datasource::mysql {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFreer>;

// Opens one session: utf8mb4, time_zone '+00:00', strict SQL mode,
// found-rows counting, no LOCAL INFILE, TLS as the configuration asks. With
// a context, the connection is set up through the library's non-blocking
// calls, so that a cancellation ends it at once; without one it blocks for
// at most the configured connect timeout.
Result<MysqlHandle> OpenHandle(const Config& cfg, const Context* ctx = nullptr);

struct Session;

class MysqlConn final : public Conn {
 public:
  explicit MysqlConn(std::shared_ptr<Session> session);
  ~MysqlConn() override;

  Result<void> Ping(const Context& ctx) override;
  // Every statement that returns rows runs through the binary protocol,
  // with or without arguments: the text protocol of MariaDB writes FLOAT
  // with six significant digits, which would lose precision and make the
  // two paths disagree. A statement the server cannot prepare falls back to
  // the text protocol.
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override;
  // A page: its last eighth of rows is read as it comes, without the
  // gathering of input the rows before it get.
  Result<std::unique_ptr<Rows>> QueryBounded(const Context& ctx, const std::string& sql,
                                             std::span<const Value> args,
                                             int64_t max_rows) override;
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override;
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) override;
  // The statements go to the server as one text of several, their
  // arguments written in as literals, and come back as one result each: a
  // run costs one round trip. A statement that leaves warnings fails the
  // run. Several statements in one text are allowed for this call alone.
  // On MariaDB each statement is prepared once per session under a name
  // and run as EXECUTE with its literals, which spares the server parsing
  // the whole statement for every row. A run of one statement with
  // arguments goes on the binary protocol instead, prepared once per
  // session, with the same counts and the same failure on a warning.
  Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                       std::span<const StmtRun> runs) override;
  Result<void> Begin(const Context& ctx) override;
  Result<void> Commit(const Context& ctx) override;
  Result<void> Rollback(const Context& ctx) override;
  bool Healthy() const override;
  Result<std::string> Warnings(const Context& ctx) override;

  // A streamed result of the text protocol (mysql_real_query and
  // mysql_use_result), for statements without arguments.
  Result<std::unique_ptr<Rows>> QueryText(const Context& ctx, const std::string& sql);
  // The server's id of this session (what KILL QUERY names).
  unsigned long ThreadId() const;

 private:
  std::shared_ptr<Session> s_;
};

// Whether the rows of the binary protocol are decoded by the client
// library's own conversions into bound buffers (the reference that the
// program's own reading of the cells is tested against) rather than by
// the program. Off by default; for tests.
void SetLibraryDecodesRows(bool on);

class MysqlDriver final : public Driver {
 public:
  std::string Name() const override { return "mysql"; }
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) override;
};

}  // namespace kelpotter::datasource::mysql
