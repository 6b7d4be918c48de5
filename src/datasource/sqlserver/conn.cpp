// FreeTDS db-lib under the access layer. One DBPROCESS per Conn; results
// are read row by row with dbnextrow; statements with arguments are RPC
// calls of sp_executesql.
#define MSDBLIB 1
#include <sybfront.h>
#include <sybdb.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "datasource/sqlserver/apply.h"
#include "datasource/sqlserver/dsn.h"
#include "datasource/sqlserver/rpc.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource::sqlserver {
namespace {

constexpr int kSybUnique = 36;
constexpr int kXSybChar = 175, kXSybVarChar = 167, kXSybNVarChar = 231, kXSybNChar = 239;
constexpr int kXSybBinary = 173, kXSybVarBinary = 165, kSybMsXml = 241;
// SQL_VARIANT, and a CLR user-defined type (geometry, geography,
// hierarchyid), which comes as its serialised bytes.
constexpr int kSybVariant = 98, kSybMsUdt = 240, kSybLongBinary = 225;
constexpr int kSybEsMsg = 20018;  // "check messages from the server": the message says it

// What db-lib and the server reported during one call. The error handlers
// are process-wide, so each connection keeps its own record (its userdata);
// a login in progress has no connection yet and uses the thread's record.
struct Diagnostics {
  std::string server;
  std::string client;
  std::vector<int> client_codes;  // db-lib's error numbers, in order
  void Clear() {
    server.clear();
    client.clear();
    client_codes.clear();
  }
  bool Saw(int code) const {
    return std::find(client_codes.begin(), client_codes.end(), code) != client_codes.end();
  }
  Error Take(std::string_view fallback) {
    std::string text = !server.empty() ? server : !client.empty() ? client : std::string(fallback);
    Clear();
    return Error(std::move(text));
  }
};

struct ProcState {
  Diagnostics diag;
  // Set by a cancellation (from any thread); read by db-lib's interrupt
  // check while it waits on the server, which then sends the attention.
  std::atomic<bool> interrupt{false};
};

thread_local Diagnostics* t_login_diag = nullptr;

Diagnostics* DiagFor(DBPROCESS* proc) {
  if (proc != nullptr) {
    if (auto* st = reinterpret_cast<ProcState*>(dbgetuserdata(proc))) return &st->diag;
  }
  return t_login_diag;
}

void Append(std::string& to, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  if (!to.empty()) to += "; ";
  to += t;
}

int OnError(DBPROCESS* proc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  (void)severity;
  if (dberr != kSybEsMsg) {
    if (Diagnostics* d = DiagFor(proc)) {
      d->client_codes.push_back(dberr);
      if (dberrstr) Append(d->client, dberrstr);
      if (oserr != DBNOERR && oserr != 0 && oserrstr) Append(d->client, oserrstr);
    }
  }
  return INT_CANCEL;
}

int OnMessage(DBPROCESS* proc, DBINT msgno, int msgstate, int severity, char* msgtext,
              char* srvname, char* procname, int line) {
  (void)msgno, (void)msgstate, (void)srvname, (void)procname, (void)line;
  // Severity 10 and below are informational ("Changed database context").
  if (severity > 10 && msgtext) {
    if (Diagnostics* d = DiagFor(proc)) Append(d->server, msgtext);
  }
  return 0;
}

// While db-lib waits on the server it polls its socket a second at a time
// and asks CheckInterrupt in between. A cancelled call is then given up at
// once: HandleInterrupt says cancel, db-lib sends the attention and reports
// a timeout, OnError answers cancel to that as well, and db-lib closes the
// socket and fails the call without waiting for the server's
// acknowledgement. A connection that stopped answering thus holds a
// cancelled run for about a second, whatever it does.
int CheckInterrupt(void* proc) {
  auto* st = reinterpret_cast<ProcState*>(dbgetuserdata(static_cast<DBPROCESS*>(proc)));
  return st != nullptr && st->interrupt.load() ? TRUE : FALSE;
}
int HandleInterrupt(void*) { return INT_CANCEL; }

std::once_flag g_init_once;
bool g_init_ok = false;
// dbsetifile and dbsetlogintime are process-wide: one login at a time.
base::Mutex g_login_mu;

Result<void> InitOnce() {
  std::call_once(g_init_once, [] {
    g_init_ok = dbinit() != FAIL;
    if (g_init_ok) {
      dberrhandle(&OnError);
      dbmsghandle(&OnMessage);
    }
  });
  if (!g_init_ok) return Fail("FreeTDS db-lib could not be initialised");
  return {};
}

struct LoginFree {
  void operator()(LOGINREC* l) const { dbloginfree(l); }
};
struct ProcClose {
  void operator()(DBPROCESS* p) const { dbclose(p); }
};
using LoginPtr = std::unique_ptr<LOGINREC, LoginFree>;
using ProcPtr = std::unique_ptr<DBPROCESS, ProcClose>;

// A private FreeTDS configuration file for one login; removed with its
// folder when the login is done.
class ConfigFile {
 public:
  static Result<ConfigFile> Write(const std::string& text) {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "kelpotter-tds-XXXXXX").string();
    if (ec) tmpl = "/tmp/kelpotter-tds-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return Fail("cannot create a FreeTDS configuration folder");
    ConfigFile f;
    f.dir_ = buf.data();
    f.path_ = f.dir_ + "/freetds.conf";
    int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return Fail("cannot write a FreeTDS configuration file");
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return Fail("cannot write a FreeTDS configuration file");
    return f;
  }
  ConfigFile(ConfigFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
    o.dir_.clear();
  }
  ~ConfigFile() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  ConfigFile() = default;
  std::string dir_, path_;
};

// The user type SQL Server gives a rowversion (timestamp) column.
constexpr DBINT kRowVersionUserType = 80;

std::string FallbackTypeName(int type) {
  switch (type) {
    case SYBBIT: case SYBBITN: return "BIT";
    case SYBINT1: return "TINYINT";
    case SYBINT2: return "SMALLINT";
    case SYBINT4: return "INT";
    case SYBINT8: return "BIGINT";
    case SYBREAL: return "REAL";
    case SYBFLT8: case SYBFLTN: return "FLOAT";
    case SYBMONEY: return "MONEY";
    case SYBMONEY4: return "SMALLMONEY";
    case SYBDECIMAL: return "DECIMAL";
    case SYBNUMERIC: return "NUMERIC";
    case SYBCHAR: case kXSybChar: return "CHAR";
    case SYBVARCHAR: case kXSybVarChar: return "VARCHAR";
    case kXSybNChar: return "NCHAR";
    case SYBNVARCHAR: case kXSybNVarChar: return "NVARCHAR";
    case SYBTEXT: return "TEXT";
    case SYBNTEXT: return "NTEXT";
    case SYBBINARY: case kXSybBinary: return "BINARY";
    case SYBVARBINARY: case kXSybVarBinary: return "VARBINARY";
    case SYBIMAGE: return "IMAGE";
    case SYBDATETIME: return "DATETIME";
    case SYBDATETIME4: return "SMALLDATETIME";
    case SYBMSDATE: return "DATE";
    case SYBMSTIME: return "TIME";
    case SYBMSDATETIME2: return "DATETIME2";
    case SYBMSDATETIMEOFFSET: return "DATETIMEOFFSET";
    case kSybUnique: return "UNIQUEIDENTIFIER";
    case kSybMsXml: return "XML";
    case kSybVariant: return "SQL_VARIANT";
    default: return "";
  }
}

std::string MoneyText(int64_t v) {
  const bool neg = v < 0;
  const uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return fmt::format("{}{}.{:04}", neg ? "-" : "", a / 10000, a % 10000);
}

template <typename T>
T Load(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether a column of the type (lower case) is a date or time without an
// offset, which a bulk-copied instant reaches as its UTC clock (a
// DATETIMEOFFSET keeps the instant's offset).
bool TakesUtcClock(std::string_view type) {
  return type == "date" || type == "time" || type == "datetime" || type == "datetime2" ||
         type == "smalldatetime";
}

// How the bulk copy writes a text into one column. db-lib copies the bytes
// of a bound text into the row as they are: text for an NCHAR/NVARCHAR
// column must be UTF-16 already, and text for a CHAR/VARCHAR column must be
// in the code page of the column's collation, or the server stores other
// characters than were sent.
class TextForm {
 public:
  TextForm() = default;
  // code_page 0: the bytes as they are (not a text column, or UTF-8).
  static Result<TextForm> For(std::string column, std::string_view type_name, int code_page) {
    TextForm f;
    f.column_ = std::move(column);
    const std::string t = base::ToLower(type_name);
    f.takes_utc_clock_ = TakesUtcClock(t);
    std::string target;
    if (t == "nchar" || t == "nvarchar" || t == "ntext") {
      target = "UTF-16LE";
    } else if ((t == "char" || t == "varchar" || t == "text") && code_page != 0 && code_page != 65001) {
      target = fmt::format("CP{}", code_page);
      f.code_page_ = code_page;
    } else {
      return f;
    }
    f.cd_ = iconv_open(target.c_str(), "UTF-8");
    if (f.cd_ == reinterpret_cast<iconv_t>(-1)) {
      f.cd_ = nullptr;
      return Fail(fmt::format("column {}: code page {} of its collation is not known to this system",
                              f.column_, code_page));
    }
    return f;
  }
  TextForm(TextForm&& o) noexcept
      : column_(std::move(o.column_)), code_page_(o.code_page_),
        takes_utc_clock_(o.takes_utc_clock_), cd_(std::exchange(o.cd_, nullptr)) {}
  TextForm& operator=(TextForm&& o) noexcept {
    std::swap(column_, o.column_);
    std::swap(code_page_, o.code_page_);
    std::swap(takes_utc_clock_, o.takes_utc_clock_);
    std::swap(cd_, o.cd_);
    return *this;
  }
  ~TextForm() {
    if (cd_ != nullptr) iconv_close(cd_);
  }

  // The bytes to bind for text; `out` holds them.
  Result<void> Convert(const std::string& text, std::string& out) const {
    if (cd_ == nullptr) {
      out = text;
      return {};
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(text.size() * 4 + 4);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* to = out.data();
    size_t to_left = out.size();
    if (iconv(cd_, &in, &in_left, &to, &to_left) == static_cast<size_t>(-1)) {
      if (code_page_ != 0) {
        return Fail(fmt::format("column {}: the text holds characters that code page {} of the "
                                "column's collation cannot hold",
                                column_, code_page_));
      }
      return Fail(fmt::format("column {}: the text is not valid UTF-8", column_));
    }
    out.resize(out.size() - to_left);
    return {};
  }

  bool takes_utc_clock() const { return takes_utc_clock_; }

 private:
  std::string column_;
  int code_page_ = 0;
  bool takes_utc_clock_ = false;
  iconv_t cd_ = nullptr;
};

// A statement's DATETIMEOFFSET argument keeps its own wall clock in a date
// or time column without an offset, where a bulk-copied instant is stored
// as its UTC clock. Each argument that `utc` marks goes in UTC instead, so
// that a value is stored alike whichever way it is written.
void ToStoredClock(std::vector<Value>& args, const std::vector<bool>& utc) {
  for (size_t i = 0; i < args.size() && i < utc.size(); ++i) {
    if (utc[i] && args[i].kind() == Value::Kind::kInstant && args[i].as_instant().offset != 0) {
      args[i] = Value::FromInstant(args[i].as_instant().UTC());
    }
  }
}

bool HoldsOffsetInstant(std::span<const Value> args) {
  return std::any_of(args.begin(), args.end(), [](const Value& v) {
    return v.kind() == Value::Kind::kInstant && v.as_instant().offset != 0;
  });
}

class FreeTDSConn;

// Runs one blocking db-lib call with the context's cancellation wired to the
// connection's interrupt flag.
class CallScope {
 public:
  CallScope(const Context& ctx, ProcState& st)
      : st_(st), hook_(ctx.OnCancel([s = &st] { s->interrupt.store(true); })) {}
  ~CallScope() { st_.interrupt.store(false); }

 private:
  ProcState& st_;
  Context::HookGuard hook_;
};

class FreeTDSRows final : public Rows {
 public:
  FreeTDSRows(FreeTDSConn* conn, const Context& ctx, std::vector<ColumnMeta> columns,
              bool done)
      : conn_(conn), ctx_(ctx), columns_(std::move(columns)), done_(done) {
    current_.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].database_type == "CHAR" || columns_[i].database_type == "NCHAR") {
        padded_.push_back(i);
      }
    }
  }
  ~FreeTDSRows() override { (void)Close(); }
  const std::vector<ColumnMeta>& Columns() const override { return columns_; }
  Result<bool> Next() override;
  std::span<const Value> Current() const override { return current_; }
  std::span<Value> Take() override { return current_; }
  Result<void> Close() override;

 private:
  FreeTDSConn* conn_;
  const Context& ctx_;
  std::vector<ColumnMeta> columns_;
  std::vector<Value> current_;
  // The CHAR and NCHAR columns, whose values come padded to their length.
  std::vector<size_t> padded_;
  bool done_;
};

class FreeTDSStmt final : public Stmt {
 public:
  FreeTDSStmt(FreeTDSConn* conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override;
  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override;

 private:
  FreeTDSConn* conn_;
  std::string sql_;
};

class FreeTDSBulkCopy;

class FreeTDSConn final : public Conn {
 public:
  FreeTDSConn(ProcPtr proc, std::unique_ptr<ProcState> state)
      : proc_(std::move(proc)), state_(std::move(state)) {
    dbsetuserdata(proc_.get(), reinterpret_cast<BYTE*>(state_.get()));
    dbsetinterrupt(proc_.get(), &CheckInterrupt, &HandleInterrupt);
  }
  ~FreeTDSConn() override {
    // The handlers may run during dbclose; they must not see freed state.
    dbsetuserdata(proc_.get(), nullptr);
  }

  Result<void> Ping(const Context& ctx) override {
    KO_TRY(Exec(ctx, "SELECT 1", {}));
    return {};
  }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    KO_TRY(Send(ctx, sql, args));
    CallScope scope(ctx, *state_);
    for (;;) {
      RETCODE rc = dbresults(proc_.get());
      if (rc == NO_MORE_RESULTS) {
        KO_TRY(ServerErrors(ctx));
        return std::unique_ptr<Rows>(new FreeTDSRows(this, ctx, {}, true));
      }
      if (rc != SUCCEED) return Failed(ctx, "query failed");
      const int n = dbnumcols(proc_.get());
      if (n > 0) return std::unique_ptr<Rows>(new FreeTDSRows(this, ctx, DescribeColumns(n), false));
      KO_TRY(DrainRows(ctx));
    }
  }

  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override {
    if (!HoldsOffsetInstant(args)) return ExecAsGiven(ctx, sql, args);
    KO_TRY(const std::vector<bool>* utc, UtcArgs(ctx, sql));
    std::vector<Value> stored(args.begin(), args.end());
    ToStoredClock(stored, *utc);
    return ExecAsGiven(ctx, sql, stored);
  }

  // Exec with every argument sent as it is.
  Result<int64_t> ExecAsGiven(const Context& ctx, const std::string& sql,
                              std::span<const Value> args) {
    KO_TRY(Send(ctx, sql, args));
    const bool rpc = !args.empty();
    CallScope scope(ctx, *state_);
    int64_t total = 0;
    for (;;) {
      RETCODE rc = dbresults(proc_.get());
      if (rc == NO_MORE_RESULTS) {
        KO_TRY(ServerErrors(ctx));
        return total;
      }
      if (rc != SUCCEED) return Failed(ctx, "statement failed");
      KO_TRY(DrainRows(ctx));
      if (dbiscount(proc_.get())) {
        const int64_t n = dbcount(proc_.get());
        // An RPC may report the count of its statement once more when it
        // ends; a plain batch reports each statement once.
        total = rpc ? n : total + n;
      }
    }
  }

  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) override {
    KO_TRY(ctx.Err());
    // sp_executesql caches the plan by its text: nothing to prepare.
    return std::unique_ptr<Stmt>(new FreeTDSStmt(this, sql));
  }

  Result<void> Begin(const Context& ctx) override {
    KO_TRY(Exec(ctx, "BEGIN TRANSACTION", {}));
    return {};
  }
  Result<void> Commit(const Context& ctx) override {
    // Until the COMMIT goes out, a failure leaves the transaction open on
    // the server, to be rolled back.
    KO_TRY(ctx.Err());
    if (!Healthy()) return Fail("the SQL Server connection is closed");
    auto done = Exec(ctx, "COMMIT TRANSACTION", {});
    // A dead connection, or an attention that made db-lib drop whatever
    // the server answered, leaves the server's decision unknown; an error
    // the server sent on a live connection refused the commit.
    if (!done && (dbdead(proc_.get()) || ctx.Done())) {
      healthy_ = false;
      return std::unexpected(CommitOutcomeUnknown(done.error()));
    }
    KO_TRY(std::move(done));
    return {};
  }
  Result<void> Rollback(const Context& ctx) override {
    // A rollback must run even for a cancelled run.
    KO_TRY(Exec(*Context::Background(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", {}));
    (void)ctx;
    return {};
  }
  bool Healthy() const override { return healthy_ && !dbdead(proc_.get()); }

  Result<std::unique_ptr<BulkCopy>> BeginBulkCopy(const Context& ctx, const std::string& table,
                                                  const std::vector<std::string>& columns,
                                                  const BulkCopyOptions& options) override;

  // --- used by rows, statements and bulk copies ---
  DBPROCESS* proc() { return proc_.get(); }
  ProcState& state() { return *state_; }

  std::unexpected<Error> Failed(const Context& ctx, std::string_view fallback) {
    Error err = state_->diag.Take(fallback);
    if (ctx.Done()) {
      // The attention may have left results in flight; the pool closes
      // this connection instead of reusing it.
      healthy_ = false;
      if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
    }
    if (dbdead(proc_.get())) {
      // db-lib's words ("Unexpected EOF from the server", "Read from the
      // server failed") name the socket call, not what became of the
      // connection.
      healthy_ = false;
      return std::unexpected(Wrap("sqlserver: the connection to the server was lost", std::move(err)));
    }
    dbcancel(proc_.get());
    return std::unexpected(std::move(err));
  }

  void MarkBroken() { healthy_ = false; }

  Result<void> DrainRows(const Context& ctx) {
    for (;;) {
      STATUS st = dbnextrow(proc_.get());
      if (st == NO_MORE_ROWS) return {};
      if (st == FAIL) return Failed(ctx, "reading a result failed");
    }
  }

  // A statement can fail after some of its rows or after an earlier
  // statement of the batch succeeded: db-lib then still ends the results as
  // usual, and only the server's message tells.
  Result<void> ServerErrors(const Context& ctx) {
    if (!state_->diag.server.empty()) return Failed(ctx, "statement failed");
    return {};
  }

  // Finishes the rest of the current command's results after the last row.
  Result<void> DrainResults(const Context& ctx) {
    for (;;) {
      RETCODE rc = dbresults(proc_.get());
      if (rc == NO_MORE_RESULTS) return ServerErrors(ctx);
      if (rc != SUCCEED) return Failed(ctx, "statement failed");
      KO_TRY(DrainRows(ctx));
    }
  }

  // The values of the current row; the index of the first column whose
  // value db-lib cannot convert, or -1.
  int DecodeRow(std::vector<Value>& out);

 private:
  Result<void> Send(const Context& ctx, const std::string& sql, std::span<const Value> args);
  std::vector<ColumnMeta> DescribeColumns(int n);
  // The type (lower case; empty when the table has no such column) and the
  // code page of the collation of each of the columns.
  struct ColumnType {
    std::string type;
    int code_page = 0;
  };
  Result<std::vector<ColumnType>> ColumnTypes(const Context& ctx, const std::string& table,
                                              const std::vector<std::string>& columns);
  // How each column of a bulk copy takes text, from the table's columns
  // and collations.
  Result<std::vector<TextForm>> TextForms(const Context& ctx, const std::string& table,
                                          const std::vector<std::string>& columns);
  // Which arguments of a single-row write go to a column that takes an
  // instant's UTC clock; read once per statement text and connection.
  Result<const std::vector<bool>*> UtcArgs(const Context& ctx, const std::string& sql);

  ProcPtr proc_;
  std::unique_ptr<ProcState> state_;
  bool healthy_ = true;
  std::unordered_map<std::string, std::vector<bool>> utc_args_;
};

Result<const std::vector<bool>*> FreeTDSConn::UtcArgs(const Context& ctx,
                                                      const std::string& sql) {
  if (auto it = utc_args_.find(sql); it != utc_args_.end()) return &it->second;
  std::vector<bool> utc;
  if (auto assigned = AssignedColumns(sql)) {
    std::vector<std::string> columns;
    for (const auto& c : assigned->columns) columns.push_back(c.column);
    KO_TRY(const std::vector<ColumnType> types, ColumnTypes(ctx, assigned->table, columns));
    for (size_t i = 0; i < types.size(); ++i) {
      const size_t param = static_cast<size_t>(assigned->columns[i].param);
      if (param == 0 || !TakesUtcClock(types[i].type)) continue;
      if (utc.size() < param) utc.resize(param);
      utc[param - 1] = true;
    }
  }
  // A session writes a handful of statement shapes; a bound keeps an
  // unusual one from growing this without end.
  if (utc_args_.size() >= 64) utc_args_.clear();
  return &utc_args_.emplace(sql, std::move(utc)).first->second;
}

Result<void> FreeTDSConn::Send(const Context& ctx, const std::string& sql,
                               std::span<const Value> args) {
  KO_TRY(ctx.Err());
  if (!Healthy()) return Fail("the SQL Server connection is closed");
  state_->diag.Clear();
  CallScope scope(ctx, *state_);
  DBPROCESS* p = proc_.get();
  if (args.empty()) {
    if (dbcmd(p, sql.c_str()) == FAIL) return Failed(ctx, "cannot queue the statement");
    if (dbsqlexec(p) == FAIL) return Failed(ctx, "statement failed");
    return {};
  }

  const RpcCall call = BuildRpcCall(sql, args);
  // Parameter storage that must outlive dbrpcsend.
  struct Slot {
    int64_t i = 0;
    double d = 0;
    float f = 0;
    DBBIT b = 0;
    std::string text;
  };
  std::vector<Slot> slots(args.size());
  std::vector<std::string> names(args.size());
  if (dbrpcinit(p, "sp_executesql", 0) == FAIL) return Failed(ctx, "cannot start the call");
  // Text goes as SYBNTEXT, which FreeTDS converts from the client charset
  // and sends as NVARCHAR(MAX) whatever its length. SYBNVARCHAR goes out as
  // the old Sybase type with a one-byte length (the server refuses it and
  // the text is cut at 255 bytes); SYBVARCHAR goes as VARCHAR in the
  // server's code page for some lengths (characters outside it fail), and
  // the N-type XSYBNVARCHAR is cut at 4000 characters.
  auto text_param = [&](const char* name, const std::string& text) {
    return dbrpcparam(p, name, 0, SYBNTEXT, -1, static_cast<DBINT>(text.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(text.data())));
  };
  if (text_param(nullptr, call.statement) == FAIL || text_param(nullptr, call.declarations) == FAIL) {
    return Failed(ctx, "cannot bind the statement");
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    Slot& s = slots[i];
    names[i] = fmt::format("@p{}", i + 1);
    const char* name = names[i].c_str();
    RETCODE rc = SUCCEED;
    if (v.is_null() || IsEmptyNonNull(v)) {
      // An empty value gets its value from the statement's head.
      rc = dbrpcparam(p, name, 0, SYBVARCHAR, -1, 0, nullptr);
    } else {
      switch (v.kind()) {
        case Value::Kind::kBool:
          s.b = v.as_bool() ? 1 : 0;
          rc = dbrpcparam(p, name, 0, SYBBIT, -1, -1, &s.b);
          break;
        case Value::Kind::kInt:
          s.i = v.as_int();
          rc = dbrpcparam(p, name, 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(&s.i));
          break;
        case Value::Kind::kUint:
          if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
            s.i = static_cast<int64_t>(v.as_uint());
            rc = dbrpcparam(p, name, 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(&s.i));
          } else {
            s.text = UintText(v.as_uint());
            rc = dbrpcparam(p, name, 0, SYBVARCHAR, -1, static_cast<DBINT>(s.text.size()),
                            reinterpret_cast<BYTE*>(s.text.data()));
          }
          break;
        case Value::Kind::kFloat32:
          s.f = v.as_float32();
          rc = dbrpcparam(p, name, 0, SYBREAL, -1, -1, reinterpret_cast<BYTE*>(&s.f));
          break;
        case Value::Kind::kFloat64:
          s.d = v.as_float64();
          rc = dbrpcparam(p, name, 0, SYBFLT8, -1, -1, reinterpret_cast<BYTE*>(&s.d));
          break;
        case Value::Kind::kBytes:
          // SYBIMAGE goes as VARBINARY(MAX); SYBVARBINARY would be cut at
          // 8000 bytes.
          rc = dbrpcparam(p, name, 0, SYBIMAGE, -1, static_cast<DBINT>(v.as_bytes().size()),
                          reinterpret_cast<BYTE*>(const_cast<char*>(v.as_bytes().data())));
          break;
        case Value::Kind::kInstant:
          s.text = FormatDateTimeOffset(v.as_instant());
          rc = dbrpcparam(p, name, 0, SYBVARCHAR, -1, static_cast<DBINT>(s.text.size()),
                          reinterpret_cast<BYTE*>(s.text.data()));
          break;
        case Value::Kind::kText:
        case Value::Kind::kOther: {
          const std::string& t = v.kind() == Value::Kind::kText ? v.as_text() : v.as_other();
          rc = text_param(name, t);
          break;
        }
        case Value::Kind::kNull: break;
      }
    }
    if (rc == FAIL) return Failed(ctx, fmt::format("cannot bind parameter @p{}", i + 1));
  }
  if (dbrpcsend(p) == FAIL) return Failed(ctx, "cannot send the call");
  if (dbsqlok(p) == FAIL) return Failed(ctx, "statement failed");
  return {};
}

std::vector<ColumnMeta> FreeTDSConn::DescribeColumns(int n) {
  std::vector<ColumnMeta> out;
  out.reserve(static_cast<size_t>(n));
  for (int c = 1; c <= n; ++c) {
    ColumnMeta meta;
    if (const char* name = dbcolname(proc_.get(), c)) meta.name = name;
    DBCOL2 info;
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    if (dbtablecolinfo(proc_.get(), c, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
      meta.database_type = TypeKeyword(info.ServerTypeDeclaration);
      meta.nullable = info.Null != FALSE;
    }
    if (meta.database_type.empty()) meta.database_type = FallbackTypeName(dbcoltype(proc_.get(), c));
    // A rowversion travels as BINARY(8); only its user type tells it from
    // a stored binary value.
    if (dbcolutype(proc_.get(), c) == kRowVersionUserType) meta.database_type = "ROWVERSION";
    out.push_back(std::move(meta));
  }
  return out;
}

int FreeTDSConn::DecodeRow(std::vector<Value>& out) {
  DBPROCESS* p = proc_.get();
  int failed = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    const int c = static_cast<int>(i) + 1;
    const BYTE* data = dbdata(p, c);
    if (data == nullptr) {
      out[i] = Value::Null();
      continue;
    }
    const DBINT len = dbdatlen(p, c);
    const int type = dbcoltype(p, c);
    auto as_text = [&] { return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)); };
    // A value db-lib cannot convert (it returns -1) is no value at all:
    // the row fails rather than hold an empty text in its place.
    auto converted = [&] {
      char buf[128];
      DBINT n = dbconvert(p, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf);
      if (n < 0) {
        if (failed < 0) failed = c - 1;
        return std::string();
      }
      return std::string(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
    };
    switch (type) {
      case SYBBIT: case SYBBITN: out[i] = Value::Bool(*data != 0); break;
      case SYBINT1: out[i] = Value::Int(*data); break;
      case SYBINT2: out[i] = Value::Int(Load<int16_t>(data)); break;
      case SYBINT4: out[i] = Value::Int(Load<int32_t>(data)); break;
      case SYBINT8: out[i] = Value::Int(Load<int64_t>(data)); break;
      case SYBINTN:
        out[i] = len == 1   ? Value::Int(*data)
                 : len == 2 ? Value::Int(Load<int16_t>(data))
                 : len == 4 ? Value::Int(Load<int32_t>(data))
                            : Value::Int(Load<int64_t>(data));
        break;
      case SYBREAL: out[i] = Value::Float32(Load<float>(data)); break;
      case SYBFLT8: out[i] = Value::Float64(Load<double>(data)); break;
      case SYBFLTN:
        out[i] = len == 4 ? Value::Float32(Load<float>(data)) : Value::Float64(Load<double>(data));
        break;
      case SYBMONEY4: out[i] = Value::Text(MoneyText(Load<int32_t>(data))); break;
      case SYBMONEY:
      case SYBMONEYN:
        if (len == 4) {
          out[i] = Value::Text(MoneyText(Load<int32_t>(data)));
        } else {
          const auto m = Load<DBMONEY>(data);
          const int64_t v = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(m.mnyhigh)) << 32) | m.mnylow);
          out[i] = Value::Text(MoneyText(v));
        }
        break;
      case SYBDECIMAL: case SYBNUMERIC: out[i] = Value::Text(converted()); break;
      case SYBCHAR: case SYBVARCHAR: case SYBTEXT: case SYBNTEXT: case SYBNVARCHAR:
      case kXSybChar: case kXSybVarChar: case kXSybNVarChar: case kXSybNChar: case kSybMsXml:
        out[i] = Value::Text(as_text());
        break;
      case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: case kXSybBinary: case kXSybVarBinary:
      case kSybMsUdt: case kSybLongBinary:
        out[i] = Value::FromBytes(as_text());
        break;
      // db-lib hands over the base value's bytes without its base type.
      case kSybVariant:
        if (failed < 0) failed = c - 1;
        out[i] = Value::Null();
        break;
      case kSybUnique: out[i] = Value::Text(converted()); break;
      case SYBDATETIME4: {
        const auto d = Load<DBDATETIME4>(data);
        out[i] = Value::FromInstant(InstantFromSmallDateTime(d.days, d.minutes));
        break;
      }
      case SYBDATETIME:
      case SYBDATETIMN:
        if (len == 4) {
          const auto d = Load<DBDATETIME4>(data);
          out[i] = Value::FromInstant(InstantFromSmallDateTime(d.days, d.minutes));
        } else {
          const auto d = Load<DBDATETIME>(data);
          out[i] = Value::FromInstant(InstantFromDateTime(d.dtdays, d.dttime));
        }
        break;
      case SYBMSDATE: case SYBMSDATETIME2: case SYBMSDATETIMEOFFSET: {
        const auto d = Load<DBDATETIMEALL>(data);
        out[i] = Value::FromInstant(InstantFromDateTimeAll(
            d.date, type == SYBMSDATE ? 0 : d.time, d.offset, type == SYBMSDATETIMEOFFSET));
        break;
      }
      case SYBMSTIME: {
        const auto d = Load<DBDATETIMEALL>(data);
        out[i] = Value::Text(TimeText(d.time, d.time_prec));
        break;
      }
      default: out[i] = Value::Other(converted()); break;
    }
  }
  return failed;
}

Result<bool> FreeTDSRows::Next() {
  if (done_) return false;
  CallScope scope(ctx_, conn_->state());
  for (;;) {
    STATUS st = dbnextrow(conn_->proc());
    if (st == REG_ROW) {
      const int failed = conn_->DecodeRow(current_);
      if (failed >= 0) {
        const ColumnMeta& m = columns_[static_cast<size_t>(failed)];
        return Fail(fmt::format("column {}: a value of SQL Server type {} cannot be read through "
                                "db-lib; leave the column out or read it cast to a type db-lib reads",
                                m.name, m.database_type.empty() ? std::string("unknown") : m.database_type));
      }
      // The pad spaces are no part of the value: the server compares
      // without them and pads again what is written back, and the other
      // databases hand the value over without them.
      for (size_t i : padded_) {
        if (current_[i].kind() != Value::Kind::kText) continue;
        const std::string& t = current_[i].as_text();
        const size_t end = t.find_last_not_of(' ') + 1;
        if (end < t.size()) current_[i] = Value::Text(t.substr(0, end));
      }
      return true;
    }
    if (st == NO_MORE_ROWS) {
      done_ = true;
      KO_TRY(conn_->DrainResults(ctx_));
      return false;
    }
    if (st == FAIL) {
      done_ = true;
      return conn_->Failed(ctx_, "reading a row failed");
    }
    // A compute row (no longer sent by SQL Server): skip it.
  }
}

Result<void> FreeTDSRows::Close() {
  if (done_) return {};
  done_ = true;
  // A cancelled run does not wait for the server to acknowledge a cancel of
  // the rest of the result: from a connection that stopped answering, that
  // acknowledgement never comes. The result stays unread, so the
  // connection is not used again.
  if (ctx_.Done()) {
    conn_->MarkBroken();
    return {};
  }
  // Discards the rest of the result on the server's side as well; a
  // cancellation meanwhile gives up the wait.
  CallScope scope(ctx_, conn_->state());
  if (dbcancel(conn_->proc()) == FAIL || ctx_.Done()) conn_->MarkBroken();
  return {};
}

Result<std::unique_ptr<Rows>> FreeTDSStmt::Query(const Context& ctx, std::span<const Value> args) {
  return conn_->Query(ctx, sql_, args);
}
Result<int64_t> FreeTDSStmt::Exec(const Context& ctx, std::span<const Value> args) {
  return conn_->Exec(ctx, sql_, args);
}

class FreeTDSBulkCopy final : public BulkCopy {
 public:
  FreeTDSBulkCopy(FreeTDSConn* conn, const Context& ctx, std::string table,
                  std::vector<std::string> columns, BulkCopyOptions options,
                  std::vector<TextForm> forms)
      : conn_(conn), ctx_(ctx), table_(std::move(table)), columns_(std::move(columns)),
        options_(options), forms_(std::move(forms)) {}
  ~FreeTDSBulkCopy() override {
    if (started_ && !finished_) {
      // Ends the copy; its rows go with the transaction's rollback.
      (void)bcp_done(conn_->proc());
    }
  }

  Result<void> AddRow(std::span<const Value> row) override {
    if (row.size() != columns_.size()) {
      return Fail(fmt::format("bulk copy row has {} values for {} columns", row.size(),
                              columns_.size()));
    }
    for (const auto& v : row) {
      if (IsEmptyNonNull(v)) {
        deferred_.emplace_back(row.begin(), row.end());
        return {};
      }
    }
    conn_->state().diag.Clear();
    DBPROCESS* p = conn_->proc();
    if (!started_) KO_TRY(Start());
    struct Slot {
      int64_t i = 0;
      double d = 0;
      float f = 0;
      DBBIT b = 0;
      DBDATETIMEALL dt{};
      std::string text;
    };
    std::vector<Slot> slots(row.size());
    static BYTE dummy = 0;
    for (size_t c = 0; c < row.size(); ++c) {
      const Value& v = row[c];
      Slot& s = slots[c];
      const int col = static_cast<int>(c) + 1;
      BYTE* addr = &dummy;
      DBINT len = 0;
      int type = SYBCHAR;
      switch (v.kind()) {
        case Value::Kind::kNull: break;  // zero length: NULL
        case Value::Kind::kBool: s.b = v.as_bool(); addr = &s.b; len = -1; type = SYBBIT; break;
        case Value::Kind::kInt:
          s.i = v.as_int(); addr = reinterpret_cast<BYTE*>(&s.i); len = -1; type = SYBINT8;
          break;
        case Value::Kind::kUint:
          if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
            s.i = static_cast<int64_t>(v.as_uint());
            addr = reinterpret_cast<BYTE*>(&s.i); len = -1; type = SYBINT8;
          } else {
            s.text = UintText(v.as_uint());
            addr = reinterpret_cast<BYTE*>(s.text.data());
            len = static_cast<DBINT>(s.text.size());
          }
          break;
        case Value::Kind::kFloat32:
          s.f = v.as_float32(); addr = reinterpret_cast<BYTE*>(&s.f); len = -1; type = SYBREAL;
          break;
        case Value::Kind::kFloat64:
          s.d = v.as_float64(); addr = reinterpret_cast<BYTE*>(&s.d); len = -1; type = SYBFLT8;
          break;
        case Value::Kind::kText:
        case Value::Kind::kOther:
          KO_TRY(forms_[c].Convert(v.kind() == Value::Kind::kText ? v.as_text() : v.as_other(), s.text));
          addr = reinterpret_cast<BYTE*>(s.text.data());
          len = static_cast<DBINT>(s.text.size());
          break;
        case Value::Kind::kBytes:
          s.text = v.as_bytes();
          addr = reinterpret_cast<BYTE*>(s.text.data());
          len = static_cast<DBINT>(s.text.size());
          type = SYBBINARY;
          break;
        case Value::Kind::kInstant: {
          const DateTimeAllParts parts = PartsFromInstant(v.as_instant());
          s.dt.date = parts.days;
          s.dt.time = parts.ticks;
          s.dt.offset = parts.offset_minutes;
          s.dt.time_prec = 7;
          s.dt.has_date = 1;
          s.dt.has_time = 1;
          s.dt.has_offset = 1;
          addr = reinterpret_cast<BYTE*>(&s.dt);
          len = sizeof s.dt;
          type = SYBMSDATETIMEOFFSET;
          break;
        }
      }
      if (bcp_bind(p, addr, 0, len, nullptr, 0, type, col) == FAIL) {
        return conn_->Failed(ctx_, fmt::format("cannot bind column {} for colid {}", columns_[c], col));
      }
    }
    CallScope scope(ctx_, conn_->state());
    if (bcp_sendrow(p) == FAIL) return conn_->Failed(ctx_, "bulk copy row failed");
    ++sent_;
    return {};
  }

  Result<int64_t> Finish() override {
    finished_ = true;
    int64_t total = 0;
    if (started_) {
      CallScope scope(ctx_, conn_->state());
      const DBINT copied = bcp_done(conn_->proc());
      if (copied < 0) return conn_->Failed(ctx_, "bulk copy failed");
      total = copied;
    }
    if (!deferred_.empty()) {
      const std::string sql = DeferredInsertSQL(table_, columns_, options_.keep_identity);
      std::vector<bool> utc;
      for (const TextForm& f : forms_) utc.push_back(f.takes_utc_clock());
      for (auto& row : deferred_) {
        ToStoredClock(row, utc);
        KO_TRY(auto n, conn_->ExecAsGiven(ctx_, sql, row));
        total += n;
      }
    }
    return total;
  }

 private:
  FreeTDSConn* conn_;
  const Context& ctx_;
  std::string table_;
  std::vector<std::string> columns_;
  BulkCopyOptions options_;
  std::vector<TextForm> forms_;  // one per column
  // The copy starts with its first row that goes by bulk copy: db-lib
  // fails to end a copy that sent no row, as one whose rows all hold an
  // empty value (each inserted by statement instead) would be.
  Result<void> Start() {
    DBPROCESS* p = conn_->proc();
    if (bcp_init(p, table_.c_str(), nullptr, nullptr, DB_IN) == FAIL) {
      return conn_->Failed(ctx_, "cannot start the bulk copy");
    }
    started_ = true;
    if (options_.keep_identity && bcp_control(p, BCPKEEPIDENTITY, 1) == FAIL) {
      return conn_->Failed(ctx_, "cannot keep identity values in the bulk copy");
    }
    return {};
  }

  std::vector<std::vector<Value>> deferred_;
  int64_t sent_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

Result<std::unique_ptr<BulkCopy>> FreeTDSConn::BeginBulkCopy(
    const Context& ctx, const std::string& table, const std::vector<std::string>& columns,
    const BulkCopyOptions& options) {
  KO_TRY(ctx.Err());
  KO_TRY(std::vector<TextForm> forms, TextForms(ctx, table, columns));
  // No rows-per-batch hint: db-lib cuts a hint at its first character that
  // is not a letter, and "with (ROWS_PER_BATCH)" is a syntax error on the
  // server.
  return std::unique_ptr<BulkCopy>(
      new FreeTDSBulkCopy(this, ctx, table, columns, options, std::move(forms)));
}

Result<std::vector<FreeTDSConn::ColumnType>> FreeTDSConn::ColumnTypes(
    const Context& ctx, const std::string& table, const std::vector<std::string>& columns) {
  // A temporary table lives in tempdb; OBJECT_ID finds it only by that path.
  const bool temp = table.starts_with('#');
  const std::string sql = fmt::format(
      "SELECT c.name, TYPE_NAME(c.system_type_id), CAST(COLLATIONPROPERTY(c.collation_name, "
      "'CodePage') AS INT) FROM {}sys.columns c WHERE c.object_id = OBJECT_ID(@p1) ORDER BY "
      "c.column_id",
      temp ? "tempdb." : "");
  const Value object[] = {Value::Text(temp ? "tempdb.." + table : table)};
  KO_TRY(auto rows, Query(ctx, sql, object));
  std::vector<ColumnType> types(columns.size());
  for (;;) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    const auto row = rows->Current();
    if (row.size() < 3 || row[0].kind() != Value::Kind::kText || row[1].kind() != Value::Kind::kText) {
      continue;
    }
    const int code_page = row[2].kind() == Value::Kind::kInt ? static_cast<int>(row[2].as_int()) : 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (base::EqualFold(columns[i], row[0].as_text())) {
        types[i] = {base::ToLower(row[1].as_text()), code_page};
      }
    }
  }
  KO_TRY(rows->Close());
  return types;
}

Result<std::vector<TextForm>> FreeTDSConn::TextForms(const Context& ctx, const std::string& table,
                                                     const std::vector<std::string>& columns) {
  KO_TRY(const std::vector<ColumnType> types, ColumnTypes(ctx, table, columns));
  std::vector<TextForm> forms(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (types[i].type.empty()) continue;
    KO_TRY(forms[i], TextForm::For(columns[i], types[i].type, types[i].code_page));
  }
  return forms;
}

// One login, which db-lib cannot interrupt: dbopen blocks for up to the
// login timeout. It runs on a thread of its own that owns everything the
// login uses, so that a cancelled caller stops waiting at once and leaves
// the thread to close whatever the login gives it when it ends.
struct PendingLogin {
  base::Mutex mu;
  base::CondVar cv;
  bool done KO_GUARDED_BY(mu) = false;
  ProcPtr proc KO_GUARDED_BY(mu);
  Diagnostics diag KO_GUARDED_BY(mu);
};

// The login itself, with the process-wide settings it reads held still.
ProcPtr OpenLocked(LOGINREC* login, const ConfigFile& conf, const std::string& host, int seconds,
                   Diagnostics& diag) KO_REQUIRES(g_login_mu) {
  dbsetlogintime(seconds);
  std::string path = conf.path();
  dbsetifile(path.data());
  t_login_diag = &diag;
  ProcPtr proc(dbopen(login, host.c_str()));
  t_login_diag = nullptr;
  return proc;
}

Result<ProcPtr> Login(const Context& ctx, LoginPtr login, ConfigFile conf,
                      const ConnectionConfig& cfg) {
  auto pending = std::make_shared<PendingLogin>();
  std::thread([pending, login = std::move(login), conf = std::move(conf), host = cfg.host,
               seconds = cfg.login_timeout_seconds]() mutable {
    ProcPtr proc;
    Diagnostics diag;
    {
      base::MutexLock lock(g_login_mu);
      proc = OpenLocked(login.get(), conf, host, seconds, diag);
    }
    base::MutexLock lock(pending->mu);
    pending->proc = std::move(proc);
    pending->diag = std::move(diag);
    pending->done = true;
    pending->cv.SignalAll();
  }).detach();

  auto wake = ctx.OnCancel([&pending] {
    base::MutexLock lock(pending->mu);
    pending->cv.SignalAll();
  });
  base::MutexLock lock(pending->mu);
  while (!pending->done) {
    if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
    if (auto dl = ctx.Deadline()) {
      pending->cv.WaitUntil(pending->mu, *dl);
    } else {
      pending->cv.Wait(pending->mu);
    }
  }
  if (!pending->proc) {
    Diagnostics& diag = pending->diag;
    // db-lib says only that the connection failed when the server offers
    // no TLS or the handshake fails; with encryption required, say so.
    const bool no_tls = cfg.encrypt == Encrypt::kMandatory && diag.server.empty() &&
                        diag.Saw(SYBEFCON) && !diag.Saw(SYBETIME);
    const bool timed_out = diag.Saw(SYBETIME);
    // A server that requires TDS 8.0 strict encryption expects a TLS
    // handshake first and closes, unanswered, a connection that opens with
    // a pre-login in the clear, as db-lib's TDS 7.4 always does.
    const bool closed_unanswered =
        diag.server.empty() && diag.Saw(SYBESEOF) && diag.Saw(SYBEFCON) && !timed_out;
    const std::string strict =
        closed_unanswered
            ? "; the server closed the connection without answering the pre-login, as a server "
              "that requires TDS 8.0 strict encryption (Force Strict Encryption) does: this "
              "build's FreeTDS speaks TDS 7.4 only, so the server must accept encrypt=true "
              "connections"
            : "";
    Error err = diag.Take("cannot connect to SQL Server");
    if (no_tls) {
      return Fail(err.Message() +
                  ": no encrypted session could be set up, which encrypt=true requires (the "
                  "server offers no TLS, or the TLS handshake or the certificate check failed)" +
                  strict);
    }
    if (closed_unanswered) return Fail(err.Message() + ":" + strict.substr(1));
    // db-lib's "Adaptive Server connection timed out" does not say how
    // long it waited.
    if (timed_out && cfg.login_timeout_seconds > 0) {
      return FailWrap(fmt::format("no answer from the server within {} s (login timeout)",
                                  cfg.login_timeout_seconds),
                      std::move(err));
    }
    return std::unexpected(std::move(err));
  }
  return std::move(pending->proc);
}

class FreeTDSDriver final : public Driver {
 public:
  std::string Name() const override { return "sqlserver"; }

  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) override {
    KO_TRY(ctx.Err());
    KO_TRY(const ConnectionConfig cfg, ParseConnectionString(dsn));
    KO_TRY(InitOnce());
    LoginPtr login(dblogin());
    if (!login) return Fail("FreeTDS could not allocate a login record");
    DBSETLUSER(login.get(), cfg.user.c_str());
    DBSETLPWD(login.get(), cfg.password.c_str());
    DBSETLAPP(login.get(), cfg.app_name.c_str());
    DBSETLCHARSET(login.get(), "UTF-8");
    if (!cfg.database.empty()) DBSETLDBNAME(login.get(), cfg.database.c_str());
    BCP_SETL(login.get(), TRUE);
    DBSETLVERSION(login.get(), DBVERSION_74);

    // The section is named after the host, which db-lib's messages then show.
    KO_TRY(ConfigFile conf, ConfigFile::Write(FreeTDSConfigSection(cfg, cfg.host)));
    KO_TRY(ProcPtr proc, Login(ctx, std::move(login), std::move(conf), cfg));
    auto conn = std::make_unique<FreeTDSConn>(std::move(proc), std::make_unique<ProcState>());
    KO_TRY(conn->Exec(ctx, kSessionSetup, {}));
    return std::unique_ptr<Conn>(std::move(conn));
  }
};

}  // namespace

std::shared_ptr<Driver> NewDriver() { return std::make_shared<FreeTDSDriver>(); }

std::unique_ptr<SQLClient> NewClient(std::shared_ptr<Pool> pool) {
  return NewSQLClient(Dialect::SQLServer(), std::move(pool), ApplyMutationsSQLServer);
}

Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx) {
  // A malformed string fails before anything is opened.
  KO_TRY(ParseConnectionString(dsn));
  auto pool = Pool::Open(NewDriver(), dsn, PoolLimits{});
  auto ping = pool->Ping(ctx);
  if (!ping) {
    (void)pool->Close();
    return std::unexpected(ping.error());
  }
  return std::unique_ptr<Client>(NewClient(std::move(pool)));
}

Result<std::unique_ptr<Client>> New(const std::string& dsn) {
  return New(dsn, *Context::Background());
}

}  // namespace kelpotter::datasource::sqlserver
