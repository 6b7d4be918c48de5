#include "datasource/mysql/conn.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "datasource/access/lock_wait.h"
#include "base/thread.h"
#include "datasource/access/socket_wait.h"
#include "datasource/mysql/types.h"
#include "datasource/sql/dialect.h"

namespace kelpotter::datasource::mysql {
namespace {

// Rows that Close reads past to finish an abandoned result so that its
// connection can be reused. A longer rest costs more than a new connection:
// the connection is then cut and dropped instead.
constexpr int kDrainRows = 10000;

void EnsureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error ServerError(unsigned code, const char* state, const char* message) {
  return Error(fmt::format("ERROR {} ({}): {}", code, state ? state : "HY000",
                           message ? message : ""));
}

// Errors after which the protocol state of a session is lost.
bool BreaksSession(unsigned code) {
  switch (code) {
    case CR_UNKNOWN_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_OUT_OF_MEMORY:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_NET_PACKET_TOO_LARGE:
    case CR_SSL_CONNECTION_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

// Errors by which a call ended without the server's answer to it: the
// connection went (or was cut) after the request may have reached the
// server. A connection the server killed ends the same way, its statement
// possibly done.
bool AnswerLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_UNKNOWN_ERROR:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

// Makes every later read of the socket fail at once, and its close a reset.
void AbortSocket(int fd) {
  struct linger abort_on_close {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::shutdown(fd, SHUT_RDWR);
}

// While a result's rows stream, the reading thread sets gather_rows to the
// bytes that a wait for input, once some came, lets gather in the socket
// before the library reads on (GatherOnSocket), for kRowGatherWait at
// most; 0: no gathering. The library's wait has no argument of the
// caller's, and runs on the thread that fetches.
thread_local int gather_rows = 0;
constexpr int kRowGatherBytes = 64 * 1024;
constexpr auto kRowGatherWait = std::chrono::microseconds(300);

// The client library's wait for its socket, as its own: a poll until the
// socket is ready or the timeout (milliseconds, none when 0 or less) ends;
// then, for a read while rows stream, the gathering.
int WaitForIo(my_socket fd, my_bool is_read, int timeout_ms) {
  pollfd p{fd, static_cast<short>(is_read ? POLLIN : POLLOUT), 0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc = 0;
  for (;;) {
    int left = -1;
    if (timeout_ms > 0) {
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      left = static_cast<int>(std::max<int64_t>(ms.count(), 0));
    }
    rc = ::poll(&p, 1, left);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc <= 0 || !is_read || gather_rows <= 1 || (p.revents & (POLLERR | POLLHUP)) != 0) return rc;
  // A socket that kept its low-water mark is shut down: the read fails.
  if (GatherOnSocket(fd, gather_rows, kRowGatherWait) != 0) return -1;
  return rc;
}

Error CancelledError(const Context& ctx) {
  auto err = ctx.Err();
  return err ? Error("context canceled") : err.error();
}

}  // namespace

// How long a cancelled call may still wait on the server once the run is
// stopped: a KILL QUERY that reached the server normally ends the call at
// once, but its answer travels on the connection that was stuck, and a
// network that stopped forwarding never brings it.
constexpr auto kCancelGrace = std::chrono::seconds(3);

// Interrupts the statement in progress once the run is cancelled. Connector/C
// gives no thread-safe way to abort a call that another thread is blocked
// in, so the server is asked instead: KILL QUERY from a short-lived session
// of the same account, sent from a thread of the killer's own, so that the
// thread that cancels the run never waits on the network. When that session
// cannot be opened, or when the call still waits after the grace, the socket
// is shut down, which makes the blocked read fail at once (the session is
// lost either way: a fired killer marks it broken).
struct Killer {
  Config cfg;
  unsigned long thread_id = 0;
  int fd = -1;
  std::atomic<bool> fired{false};

  ~Killer() { Release(); }

  void Fire() {
    if (fired.exchange(true)) return;
    base::MutexLock lock(mu);
    if (released) return;
    // Without a thread the socket is cut at once instead.
    if (!base::StartThread(worker, [this] { Kill(); }) && fd >= 0) AbortSocket(fd);
  }

  // Called before the connection's descriptor is closed: no abort reaches
  // it later, when its number may name another file.
  void Release() {
    std::thread t;
    {
      base::MutexLock lock(mu);
      released = true;
      t = std::move(worker);
    }
    wake.SignalAll();
    if (t.joinable()) t.join();
  }

 private:
  void Kill() {
    const auto give_up = std::chrono::steady_clock::now() + kCancelGrace;
    Config quick = cfg;
    quick.connect_timeout = 2;
    quick.read_timeout = 2;
    quick.write_timeout = 2;
    bool killed = false;
    if (auto h = OpenHandle(quick)) {
      std::string kill = "KILL QUERY " + std::to_string(thread_id);
      killed = mysql_real_query(h->get(), kill.data(), kill.size()) == 0;
    }
    base::MutexLock lock(mu);
    if (killed) wake.WaitUntil(mu, give_up, [this]() KO_REQUIRES(mu) { return released; });
    if (!released && fd >= 0) AbortSocket(fd);
  }

  base::Mutex mu;
  base::CondVar wake;
  bool released KO_GUARDED_BY(mu) = false;
  std::thread worker KO_GUARDED_BY(mu);
};

// A statement that ExecRun keeps prepared on the server under a name of
// its own (PREPARE ... FROM), so that each of its executions in a run is a
// short EXECUTE instead of the whole statement to be parsed again.
struct NamedStatement {
  std::string sql;
  size_t params = 0;
  uint64_t used = 0;  // the run that last named it
  bool live = false;
};

// What a result's reader must know of its statement: how many columns its
// prepare described, and whether its results were ever bound to buffers.
// The client library gives the bytes of each cell to a reader of its own
// only while no buffers are bound, and keeps a statement bound for good;
// it sizes its room for the cells' places at the prepare, which a
// statement whose columns are only known once it runs (a CALL) lacks.
struct StmtFetch {
  unsigned prepared_columns = 0;
  bool bound = false;
};

// A query that QueryBounded keeps prepared for its next run on the
// session: a keyed read runs one text page after page, and each page
// would otherwise pay a prepare's round trip and the server's parse.
struct KeptQuery {
  std::string sql;
  std::shared_ptr<MYSQL_STMT> st;
  StmtFetch fetch;
  uint64_t used = 0;  // the query that last ran it
};

// A statement that ExecRun keeps prepared on the binary protocol for the
// runs of it alone.
struct BoundStatement {
  std::string sql;
  std::shared_ptr<MYSQL_STMT> st;
  uint64_t used = 0;  // the run that last executed it
};

// The table a statement of this program names first after FROM, INTO or
// UPDATE, as it quotes it; empty when there is none.
std::string StatementTable(std::string_view sql) {
  size_t at = std::string_view::npos;
  for (std::string_view head : {"FROM `", "INTO `", "UPDATE `"}) {
    at = std::min(at, sql.find(head));
  }
  if (at == std::string_view::npos) return {};
  at = sql.find('`', at);
  size_t end = at;
  while (end < sql.size() && sql[end] == '`') {
    const size_t close = sql.find('`', end + 1);
    if (close == std::string_view::npos) return {};
    end = close + 1;
    if (end < sql.size() && sql[end] == '.') ++end;
    else break;
  }
  return std::string(sql.substr(at, end - at));
}

// Asks, on a connection of its own, whether session `thread` waits on a
// lock: an InnoDB row lock (INNODB_LOCK_WAITS names the table and the
// transactions that hold it) or a table's metadata lock (the holders only
// where the metadata_lock_info plugin is loaded).
LockProbe MysqlLockProbe(Config cfg, unsigned long thread) {
  cfg.connect_timeout = 5;
  cfg.read_timeout = 10;
  cfg.write_timeout = 10;
  return [cfg = std::move(cfg), thread]() -> Result<std::optional<LockWait>> {
    KO_TRY(MysqlHandle h, OpenHandle(cfg));
    using Cells = std::vector<std::optional<std::string>>;
    auto query = [&](const std::string& sql) -> Result<std::vector<Cells>> {
      if (mysql_real_query(h.get(), sql.data(), sql.size()) != 0) {
        return Fail(fmt::format("mysql: {}", mysql_error(h.get())));
      }
      ResultHandle res(mysql_store_result(h.get()));
      std::vector<Cells> out;
      if (!res) return out;
      const unsigned n = mysql_num_fields(res.get());
      while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        unsigned long* lengths = mysql_fetch_lengths(res.get());
        Cells cells;
        for (unsigned i = 0; i < n; ++i) {
          if (row[i] == nullptr) cells.emplace_back();
          else cells.emplace_back(std::string(row[i], lengths[i]));
        }
        out.push_back(std::move(cells));
      }
      return out;
    };
    auto text = [](const Cells& c, size_t i) { return i < c.size() && c[i] ? *c[i] : std::string(); };
    const std::string id = std::to_string(thread);
    auto describe = [&](const std::vector<std::string>& ids) -> Result<std::string> {
      std::vector<std::string> out;
      for (const auto& holder : ids) {
        KO_TRY(auto rows, query("SELECT USER, HOST, COMMAND, STATE FROM "
                                "information_schema.PROCESSLIST WHERE ID = " + holder));
        std::string one = "session " + holder;
        if (!rows.empty()) {
          std::vector<std::string> facts;
          if (!text(rows[0], 0).empty()) facts.push_back("user " + base::Quote(text(rows[0], 0)));
          if (!text(rows[0], 1).empty()) facts.push_back("host " + base::Quote(text(rows[0], 1)));
          if (!text(rows[0], 2).empty()) facts.push_back(base::Quote(text(rows[0], 2)));
          if (!facts.empty()) one += " (" + base::Join(facts, ", ") + ")";
        }
        out.push_back(std::move(one));
      }
      return base::Join(out, "; ");
    };
    KO_TRY(auto mine, query("SELECT STATE, INFO FROM information_schema.PROCESSLIST WHERE ID = " + id));
    if (mine.empty()) return std::optional<LockWait>();
    const std::string state = text(mine[0], 0);
    KO_TRY(auto rows, query(
        "SELECT bt.trx_mysql_thread_id, l.lock_table FROM information_schema.INNODB_TRX t "
        "JOIN information_schema.INNODB_LOCK_WAITS w ON w.requesting_trx_id = t.trx_id "
        "JOIN information_schema.INNODB_TRX bt ON bt.trx_id = w.blocking_trx_id "
        "LEFT JOIN information_schema.INNODB_LOCKS l ON l.lock_id = w.requested_lock_id "
        "WHERE t.trx_mysql_thread_id = " + id + " AND t.trx_state = 'LOCK WAIT'"));
    LockWait out;
    if (!rows.empty()) {
      std::vector<std::string> ids;
      for (const auto& r : rows) {
        if (std::find(ids.begin(), ids.end(), text(r, 0)) == ids.end()) ids.push_back(text(r, 0));
        if (out.table.empty()) out.table = text(r, 1);
      }
      KO_TRY(out.holders, describe(ids));
      if (!out.table.empty()) out.table = base::Quote(out.table);
      return std::optional<LockWait>(std::move(out));
    }
    if (!state.starts_with("Waiting for table")) return std::optional<LockWait>();
    out.table = StatementTable(text(mine[0], 1));
    if (!out.table.empty()) {
      // The table's schema and name without their quotes.
      std::string schema, name = out.table;
      if (size_t dot = out.table.find("`.`"); dot != std::string::npos) {
        schema = out.table.substr(1, dot - 1);
        name = out.table.substr(dot + 2);
      }
      name = name.substr(1, name.size() - 2);
      std::string escaped(name.size() * 2 + 1, '\0'), escaped_schema(schema.size() * 2 + 1, '\0');
      escaped.resize(mysql_real_escape_string(h.get(), escaped.data(), name.data(), name.size()));
      escaped_schema.resize(
          mysql_real_escape_string(h.get(), escaped_schema.data(), schema.data(), schema.size()));
      auto holders = query(
          "SELECT DISTINCT THREAD_ID FROM information_schema.METADATA_LOCK_INFO WHERE THREAD_ID <> " +
          id + " AND TABLE_NAME = '" + escaped + "' AND TABLE_SCHEMA = " +
          (schema.empty() ? std::string("DATABASE()") : "'" + escaped_schema + "'"));
      if (holders) {
        std::vector<std::string> ids;
        for (const auto& r : *holders) ids.push_back(text(r, 0));
        KO_TRY(out.holders, describe(ids));
      }
      out.table = base::Quote(out.table);
    }
    return std::optional<LockWait>(std::move(out));
  };
}

struct Session {
  ~Session() {
    if (killer) killer->Release();
  }

  MysqlHandle mysql;
  std::shared_ptr<Killer> killer;
  bool broken = false;
  Rows* active = nullptr;  // the one result a session can stream at a time
  // Slot i is the server's statement "ko_run_<i>". A slot is live only
  // once its PREPARE has succeeded, so an EXECUTE never names a statement
  // other than the one its text was prepared from.
  std::array<NamedStatement, 8> named;
  // Declared after the handle: closed before it.
  std::array<BoundStatement, 8> bound;
  uint64_t runs = 0;
  std::array<KeptQuery, 4> queries;
  uint64_t query_runs = 0;

  // The kept statement of `sql`, free to run, or null.
  KeptQuery* KeptFor(const std::string& sql) {
    for (auto& q : queries) {
      if (q.st && q.st.use_count() == 1 && q.sql == sql) {
        q.used = ++query_runs;
        return &q;
      }
    }
    return nullptr;
  }
  // Keeps a statement just prepared in a free slot, else the one unused
  // longest, whose statement is closed (or, were a result still reading
  // it, closed once that result is).
  KeptQuery& Keep(const std::string& sql, std::shared_ptr<MYSQL_STMT> st, StmtFetch fetch) {
    KeptQuery& slot = *std::min_element(
        queries.begin(), queries.end(),
        [](const KeptQuery& a, const KeptQuery& b) { return a.used < b.used; });
    slot = KeptQuery{sql, std::move(st), fetch, ++query_runs};
    return slot;
  }

  MYSQL* m() const { return mysql.get(); }

  // The bytes a result's rows let gather in a wait, looked up once per
  // session.
  int RowGather() {
    if (row_gather < 0) {
      row_gather = m() ? GatherBytesOf(static_cast<int>(mysql_get_socket(m())), kRowGatherBytes) : 0;
    }
    return row_gather;
  }
  int row_gather = -1;

  // Ends the session's traffic at once: every later read fails instead of
  // waiting for the rest of a result. The descriptor is closed with the
  // handle, and then with a reset (no lingering): a server blocked writing
  // into a full window would otherwise keep the statement and its locks
  // until the orphaned socket times out, about a minute later.
  void Cut() {
    broken = true;
    if (mysql && killer->fd >= 0) AbortSocket(killer->fd);
  }

  Result<void> Ready(const Context& ctx) {
    if (!mysql) return Fail("mysql: the connection is closed");
    if (killer->fired.load()) broken = true;
    if (broken) return Fail("mysql: the connection is unusable after an earlier failure");
    if (active != nullptr) return Fail("mysql: a result is still open on this connection");
    return ctx.Err();
  }

  // A call's guards: its cancellation, and the watch on a lock wait that
  // ends once the server answers.
  struct CallGuard {
    Context::HookGuard hook;
    LockWatch watch;
  };
  [[nodiscard]] CallGuard Guard(const Context& ctx) {
    Waiting();
    return CallGuard{ctx.OnCancel([k = killer] { k->Fire(); }),
                     ctx.Notice() ? LockWatch(ctx, MysqlLockProbe(killer->cfg, killer->thread_id))
                                  : LockWatch()};
  }

  Error Failure(const Context& ctx, unsigned code, const char* state, const char* message) {
    if (killer->fired.load()) {
      broken = true;
      return CancelledError(ctx);
    }
    if (BreaksSession(code)) broken = true;
    Error err = ServerError(code, state, message);
    if (!AnswerLost(code)) return err;
    // The library's words for these ("Lost connection to server during
    // query") are the same for a cut connection and for a server that
    // stopped answering; the time the call waited tells the two apart.
    const unsigned timeout = killer->cfg.read_timeout;
    if (timeout > 0 && std::chrono::steady_clock::now() - waiting_since >=
                           std::chrono::seconds(timeout) - std::chrono::milliseconds(250)) {
      return Wrap(fmt::format("mysql: the server sent no answer within the read timeout of {} s",
                              timeout),
                  std::move(err));
    }
    return Wrap("mysql: the connection to the server was lost", std::move(err));
  }
  Error ConnError(const Context& ctx) {
    return Failure(ctx, mysql_errno(m()), mysql_sqlstate(m()), mysql_error(m()));
  }
  Error StmtError(const Context& ctx, MYSQL_STMT* st) {
    if (mysql_stmt_errno(st) != 0) {
      return Failure(ctx, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    }
    // A read of the binary protocol that breaks off leaves its error on the
    // connection alone, the statement's own then reading "ERROR 0 (00000)".
    if (mysql_errno(m()) != 0) return ConnError(ctx);
    broken = true;
    return Failure(ctx, CR_SERVER_LOST, "HY000",
                   "the call failed and the client library gave no reason");
  }
  // Marks the start of a wait for the server, for telling a read timeout
  // from a lost connection. Every fetched row marks one, so the clock is
  // the coarse one (a few milliseconds behind at most, against a timeout of
  // seconds): the precise clock cost a tenth of the row's own decoding.
  void Waiting() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    waiting_since = std::chrono::steady_clock::time_point(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
  std::chrono::steady_clock::time_point waiting_since{};
  // A call that succeeded while the run was cancelled still reports the
  // cancellation, and its session, hit by a KILL or not, is not reused.
  Result<void> AfterCall(const Context& ctx) {
    if (killer->fired.load()) {
      broken = true;
      return std::unexpected(CancelledError(ctx));
    }
    return {};
  }
};

namespace {

// Reads and frees any further result sets of a statement (a CALL sends a
// status result after its rows).
Result<void> DrainMoreResults(Session& s, const Context& ctx) {
  while (mysql_more_results(s.m())) {
    int status = mysql_next_result(s.m());
    if (status > 0) return std::unexpected(s.ConnError(ctx));
    if (status < 0) break;
    ResultHandle more(mysql_use_result(s.m()));
    if (more) {
      while (mysql_fetch_row(more.get()) != nullptr) {
      }
    }
    if (mysql_errno(s.m()) != 0) return std::unexpected(s.ConnError(ctx));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Text protocol result.

class TextRows final : public Rows {
 public:
  TextRows(std::shared_ptr<Session> s, const Context& ctx, Session::CallGuard guard)
      : s_(std::move(s)), ctx_(&ctx) {
    // The server answered: no lock is waited for any more.
    guard.watch.Stop();
    guard_.emplace(std::move(guard));
    s_->active = this;
  }
  ~TextRows() override { (void)Close(); }

  Result<void> Init() {
    res_.reset(mysql_use_result(s_->m()));
    if (!res_) {
      if (mysql_errno(s_->m()) != 0) {
        done_ = true;
        return std::unexpected(s_->ConnError(*ctx_));
      }
      done_ = true;  // a statement without a result set
      return DrainMoreResults(*s_, *ctx_);
    }
    unsigned n = mysql_num_fields(res_.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(res_.get());
    cols_.reserve(n);
    plans_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_.push_back(DescribeColumn(fields[i]));
      plans_.push_back(PlanColumn(fields[i]));
    }
    cur_.resize(n);
    return {};
  }

  const std::vector<ColumnMeta>& Columns() const override { return cols_; }
  std::span<const Value> Current() const override { return cur_; }
  std::span<Value> Take() override { return cur_; }

  Result<bool> Next() override {
    if (closed_ || done_) return false;
    if (s_->killer->fired.load() || ctx_->Done()) return std::unexpected(CancelledError(*ctx_));
    s_->Waiting();
    MYSQL_ROW row = mysql_fetch_row(res_.get());
    if (row == nullptr) {
      done_ = true;
      if (mysql_errno(s_->m()) != 0) {
        // A result that broke off midway leaves the session in doubt.
        s_->broken = true;
        return std::unexpected(s_->ConnError(*ctx_));
      }
      KO_TRY(DrainMoreResults(*s_, *ctx_));
      KO_TRY(s_->AfterCall(*ctx_));
      return false;
    }
    unsigned long* lengths = mysql_fetch_lengths(res_.get());
    for (size_t i = 0; i < cur_.size(); ++i) {
      if (row[i] == nullptr) {
        cur_[i] = Value::Null();
      } else {
        KO_TRY(cur_[i], DecodeTextCell(plans_[i].kind, row[i], lengths[i]));
      }
    }
    return true;
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!done_ && res_) {
      bool finished = false;
      if (!s_->killer->fired.load()) {
        for (int i = 0; i < kDrainRows; ++i) {
          if (mysql_fetch_row(res_.get()) == nullptr) {
            finished = mysql_errno(s_->m()) == 0;
            break;
          }
        }
      }
      if (finished) {
        if (!DrainMoreResults(*s_, *ctx_)) s_->broken = true;
      } else {
        // Cut the connection so that freeing the result does not read the
        // rest of it; the session is dropped.
        s_->Cut();
      }
    }
    res_.reset();
    guard_.reset();
    s_->active = nullptr;
    return {};
  }

 private:
  std::shared_ptr<Session> s_;
  const Context* ctx_;
  std::optional<Session::CallGuard> guard_;
  ResultHandle res_;
  std::vector<ColumnMeta> cols_;
  std::vector<ColumnPlan> plans_;
  std::vector<Value> cur_;
  bool done_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Binary protocol: parameters and results.

using SharedStmt = std::shared_ptr<MYSQL_STMT>;

SharedStmt NewStmt(MYSQL* m) {
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (st == nullptr) return nullptr;
  return SharedStmt(st, StmtCloser{});
}

struct ParamSlot {
  union {
    long long i;
    double d;
    float f;
    signed char tiny;
  } num{};
  std::string text;  // an instant's literal
  unsigned long length = 0;
};

// Binds the arguments and executes. The arguments must outlive the call:
// texts are bound in place, not copied.
Result<void> Execute(Session& s, const Context& ctx, MYSQL_STMT* st, std::span<const Value> args) {
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) {
    return Fail(fmt::format("mysql: the statement takes {} parameters, {} given", want,
                            args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<ParamSlot> slots(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    ParamSlot& slot = slots[i];
    const Value& v = args[i];
    auto bind_text = [&](enum_field_types type, const std::string& text) {
      b.buffer_type = type;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
      slot.length = text.size();
      b.length = &slot.length;
    };
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBool:
        slot.num.tiny = v.as_bool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &slot.num.tiny;
        break;
      case Value::Kind::kInt:
        slot.num.i = v.as_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &slot.num.i;
        break;
      case Value::Kind::kUint:
        slot.num.i = static_cast<long long>(v.as_uint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &slot.num.i;
        b.is_unsigned = 1;
        break;
      case Value::Kind::kFloat32:
        slot.num.f = v.as_float32();
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &slot.num.f;
        break;
      case Value::Kind::kFloat64:
        slot.num.d = v.as_float64();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &slot.num.d;
        break;
      // A text goes as a variable-length string: one sent as a fixed-length
      // one (MYSQL_TYPE_STRING) types the column of a derived table that
      // selects it as CHAR, which drops the value's trailing spaces, so a
      // multi-row write joined with such a table would store "new " as
      // "new" and miss a before-image that ends in a space.
      case Value::Kind::kText:
        bind_text(MYSQL_TYPE_VAR_STRING, v.as_text());
        break;
      case Value::Kind::kBytes:
        bind_text(MYSQL_TYPE_BLOB, v.as_bytes());
        break;
      case Value::Kind::kInstant:
        slot.text = FormatInstantParam(v.as_instant());
        bind_text(MYSQL_TYPE_STRING, slot.text);
        break;
      case Value::Kind::kOther:
        bind_text(MYSQL_TYPE_VAR_STRING, v.as_other());
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data())) {
    return std::unexpected(s.StmtError(ctx, st));
  }
  // A KILL QUERY that reaches the server while the statement is prepared
  // ends with the prepare, and the execute would then run to its end: a
  // cancellation seen by now stops the call before the statement starts.
  KO_TRY(s.AfterCall(ctx));
  if (mysql_stmt_execute(st)) return std::unexpected(s.StmtError(ctx, st));
  return {};
}

struct ResultSlot {
  union {
    long long i;
    double d;
    float f;
    MYSQL_TIME t;
  } num{};
  std::vector<char> buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

bool IsStringKind(CellKind k) { return k == CellKind::kText || k == CellKind::kBytes; }

std::atomic<bool> library_decodes_rows{false};

class StmtRows final : public Rows {
 public:
  StmtRows(std::shared_ptr<Session> s, const Context& ctx, Session::CallGuard guard, SharedStmt st)
      : s_(std::move(s)), ctx_(&ctx), st_(std::move(st)) {
    // The server answered: no lock is waited for any more.
    guard.watch.Stop();
    guard_.emplace(std::move(guard));
    s_->active = this;
  }
  ~StmtRows() override { (void)Close(); }

  // max_rows: the most rows the result can have (a page under its LIMIT),
  // 0 when not known.
  Result<void> Init(StmtFetch& fetch, int64_t max_rows) {
    // The last rows of a page come in what is left of it, which a wait
    // would hold for its whole length: they are read as they come.
    if (max_rows > 0) gather_until_ = max_rows - max_rows / 8;
    meta_.reset(mysql_stmt_result_metadata(st_.get()));
    if (!meta_) {
      done_ = true;
      if (mysql_stmt_errno(st_.get()) != 0) return std::unexpected(s_->StmtError(*ctx_, st_.get()));
      return {};  // a statement without a result set
    }
    unsigned n = mysql_num_fields(meta_.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta_.get());
    cols_.reserve(n);
    plans_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_.push_back(DescribeColumn(fields[i]));
      plans_.push_back(PlanColumn(fields[i]));
    }
    cur_.resize(n);
    if (n == 0) return {};
    gather_ = s_->RowGather();
    if (ReadCellsOurselves(fetch, fields, n)) return {};
    slots_.resize(n);
    binds_.resize(n);
    for (unsigned i = 0; i < n; ++i) SetupBind(i, fields[i]);
    fetch.bound = true;
    if (mysql_stmt_bind_result(st_.get(), binds_.data())) {
      return std::unexpected(s_->StmtError(*ctx_, st_.get()));
    }
    return {};
  }

  const std::vector<ColumnMeta>& Columns() const override { return cols_; }
  std::span<const Value> Current() const override {
    DecodeCurrent();
    return cur_;
  }
  std::span<Value> Take() override {
    DecodeCurrent();
    return cur_;
  }
  // Each cell is decoded straight into its place, without a value of the
  // result's own to move from and destroy.
  size_t TakeInto(ValueSink& places) override {
    if (decoded_) return Rows::TakeInto(places);
    for (size_t i = 0; i < cur_.size(); ++i) ::new (&places.Place(i)) Value(DecodeAt(i));
    return cur_.size();
  }

  Result<bool> Next() override {
    if (closed_ || done_) return false;
    if (s_->killer->fired.load() || ctx_->Done()) return std::unexpected(CancelledError(*ctx_));
    // Rows come off the wire one at a time: the result is never stored.
    s_->Waiting();
    gather_rows = fetched_ < gather_until_ ? gather_ : 0;
    int rc = mysql_stmt_fetch(st_.get());
    gather_rows = 0;
    ++fetched_;
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      KO_TRY(FinishResults());
      KO_TRY(s_->AfterCall(*ctx_));
      return false;
    }
    if (rc == 1) {
      done_ = true;
      s_->broken = true;
      return std::unexpected(s_->StmtError(*ctx_, st_.get()));
    }
    if (rc == MYSQL_DATA_TRUNCATED) KO_TRY(FetchTruncated());
    decoded_ = false;
    return true;
  }

  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!done_) {
      bool finished = false;
      if (!s_->killer->fired.load()) {
        for (int i = 0; i < kDrainRows; ++i) {
          int rc = mysql_stmt_fetch(st_.get());
          if (rc == MYSQL_NO_DATA) {
            finished = true;
            break;
          }
          if (rc == 1) break;
        }
      }
      if (finished) {
        if (!FinishResults()) s_->broken = true;
      } else {
        s_->Cut();
      }
    }
    meta_.reset();
    if (s_->m() != nullptr) mysql_stmt_free_result(st_.get());
    if (!wire_.empty()) {
      // The statement outlives this reader: no later fetch may reach it.
      mysql_stmt_attr_set(st_.get(), STMT_ATTR_CB_RESULT, nullptr);
      mysql_stmt_attr_set(st_.get(), STMT_ATTR_CB_USER_DATA, nullptr);
    }
    st_.reset();
    guard_.reset();
    s_->active = nullptr;
    return {};
  }

 private:
  // A cell of a row read by this reader itself: where its bytes stand in
  // the library's packet buffer, which holds them until the next fetch.
  struct WireColumn {
    WireForm form = WireForm::kNone;
    bool is_unsigned = false;
    bool null = true;
    WireCell cell;
  };

  // Has the library hand over each cell's bytes, decoded here straight
  // into the value, instead of converting every cell into a bound buffer
  // that the value is then copied from: a text is copied once instead of
  // twice, a number read where it stands. A statement already bound, or a
  // column whose layout is not known here, keeps the library's conversion.
  bool ReadCellsOurselves(StmtFetch& fetch, const MYSQL_FIELD* fields, unsigned n) {
    if (fetch.bound || fetch.prepared_columns != n || library_decodes_rows.load()) return false;
    std::vector<WireColumn> wire(n);
    for (unsigned i = 0; i < n; ++i) {
      std::optional<WireForm> form = WireFormOf(fields[i]);
      if (!form) return false;
      wire[i].form = *form;
      wire[i].is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    }
    if (mysql_stmt_attr_set(st_.get(), STMT_ATTR_CB_USER_DATA, this) ||
        mysql_stmt_attr_set(st_.get(), STMT_ATTR_CB_RESULT, reinterpret_cast<void*>(&OnCell))) {
      mysql_stmt_attr_set(st_.get(), STMT_ATTR_CB_RESULT, nullptr);
      return false;
    }
    wire_ = std::move(wire);
    return true;
  }

  // Called by the library for every cell of a fetched row, with a null
  // row for a NULL; it expects the row moved past the cell.
  static void OnCell(void* data, unsigned int column, unsigned char** row) {
    auto* self = static_cast<StmtRows*>(data);
    if (self == nullptr || column >= self->wire_.size()) return;
    WireColumn& w = self->wire_[column];
    w.null = row == nullptr;
    if (w.null) return;
    *row = ReadWireCell(w.form, *row, w.cell);
  }

  void SetupBind(unsigned i, const MYSQL_FIELD& field) {
    MYSQL_BIND& b = binds_[i];
    ResultSlot& slot = slots_[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &slot.is_null;
    b.length = &slot.length;
    b.error = &slot.error;
    switch (plans_[i].kind) {
      case CellKind::kInt:
      case CellKind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &slot.num.i;
        b.is_unsigned = plans_[i].kind == CellKind::kUint;
        break;
      case CellKind::kFloat32:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &slot.num.f;
        break;
      case CellKind::kFloat64:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &slot.num.d;
        break;
      case CellKind::kDate:
      case CellKind::kDateTime:
      case CellKind::kTime:
        b.buffer_type = plans_[i].kind == CellKind::kDate     ? MYSQL_TYPE_DATE
                        : plans_[i].kind == CellKind::kTime   ? MYSQL_TYPE_TIME
                                                              : MYSQL_TYPE_DATETIME;
        b.buffer = &slot.num.t;
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case CellKind::kText:
      case CellKind::kBytes: {
        // Sized for the usual cell; a longer one is fetched again whole and
        // the buffer grows for the rows after it.
        size_t initial = std::clamp<size_t>(static_cast<size_t>(field.length) + 1, 16, 1024);
        slot.buf.resize(initial);
        b.buffer_type = plans_[i].kind == CellKind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = slot.buf.data();
        b.buffer_length = slot.buf.size();
        break;
      }
    }
  }

  Result<void> FetchTruncated() {
    bool grown = false;
    for (unsigned i = 0; i < slots_.size(); ++i) {
      ResultSlot& slot = slots_[i];
      if (!slot.error || slot.is_null || !IsStringKind(plans_[i].kind)) continue;
      size_t need = slot.length;
      slot.buf.resize(std::max(need + 1, slot.buf.size() * 2));
      binds_[i].buffer = slot.buf.data();
      binds_[i].buffer_length = slot.buf.size();
      if (mysql_stmt_fetch_column(st_.get(), &binds_[i], i, 0)) {
        return std::unexpected(s_->StmtError(*ctx_, st_.get()));
      }
      grown = true;
    }
    if (grown && mysql_stmt_bind_result(st_.get(), binds_.data())) {
      return std::unexpected(s_->StmtError(*ctx_, st_.get()));
    }
    return {};
  }

  // The current row's values, decoded on first asking: a page's rows are
  // built from the slots straight into their cells instead.
  void DecodeCurrent() const {
    if (decoded_) return;
    for (size_t i = 0; i < cur_.size(); ++i) cur_[i] = DecodeAt(i);
    decoded_ = true;
  }

  Value DecodeAt(size_t i) const {
    if (!wire_.empty()) {
      const WireColumn& w = wire_[i];
      if (w.null) return Value::Null();
      return DecodeWireCell(w.form, w.is_unsigned, plans_[i], w.cell);
    }
    const ResultSlot& slot = slots_[i];
    if (slot.is_null) return Value::Null();
    switch (plans_[i].kind) {
      case CellKind::kInt: return Value::Int(slot.num.i);
      case CellKind::kUint: return Value::Uint(static_cast<uint64_t>(slot.num.i));
      case CellKind::kFloat32: return Value::Float32(slot.num.f);
      case CellKind::kFloat64: return Value::Float64(slot.num.d);
      case CellKind::kText: return Value::Text(std::string(slot.buf.data(), slot.length));
      case CellKind::kBytes: return Value::FromBytes(std::string(slot.buf.data(), slot.length));
      case CellKind::kDate:
      case CellKind::kDateTime:
      case CellKind::kTime:
        return Value::Text(FormatTemporal(slot.num.t, plans_[i].kind, plans_[i].decimals));
    }
    return Value::Null();
  }

  Result<void> FinishResults() {
    while (mysql_stmt_more_results(st_.get())) {
      int status = mysql_stmt_next_result(st_.get());
      if (status > 0) return std::unexpected(s_->StmtError(*ctx_, st_.get()));
      if (status < 0) break;
      mysql_stmt_free_result(st_.get());
    }
    return {};
  }

  std::shared_ptr<Session> s_;
  const Context* ctx_;
  std::optional<Session::CallGuard> guard_;
  SharedStmt st_;
  ResultHandle meta_;
  std::vector<ColumnMeta> cols_;
  std::vector<ColumnPlan> plans_;
  std::vector<ResultSlot> slots_;
  std::vector<MYSQL_BIND> binds_;
  // The cells of the current row, when this reader reads them itself.
  std::vector<WireColumn> wire_;
  int gather_ = 0;
  int64_t fetched_ = 0;
  int64_t gather_until_ = INT64_MAX;
  mutable std::vector<Value> cur_;
  // Whether cur_ holds the current row (see DecodeCurrent).
  mutable bool decoded_ = true;
  bool done_ = false;
  bool closed_ = false;
};

Result<int64_t> FinishExec(Session& s, const Context& ctx, MYSQL_STMT* st) {
  auto affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
  if (mysql_stmt_field_count(st) > 0) {
    affected = 0;
    mysql_stmt_free_result(st);
  }
  while (mysql_stmt_more_results(st)) {
    int status = mysql_stmt_next_result(st);
    if (status > 0) return std::unexpected(s.StmtError(ctx, st));
    if (status < 0) break;
    mysql_stmt_free_result(st);
  }
  KO_TRY(s.AfterCall(ctx));
  return affected;
}

Result<std::unique_ptr<Rows>> QueryStmt(const std::shared_ptr<Session>& s, const Context& ctx,
                                        Session::CallGuard guard, SharedStmt st,
                                        std::span<const Value> args, StmtFetch& fetch,
                                        int64_t max_rows = 0) {
  KO_TRY(Execute(*s, ctx, st.get(), args));
  auto rows = std::make_unique<StmtRows>(s, ctx, std::move(guard), std::move(st));
  KO_TRY(rows->Init(fetch, max_rows));
  return std::unique_ptr<Rows>(std::move(rows));
}

// Prepared on the server at its first execution: a statement that only
// ever runs inside ExecRun, which sends its text, costs no round trip and
// holds no server statement.
class MysqlStmt final : public Stmt {
 public:
  MysqlStmt(std::shared_ptr<Session> s, std::string sql) : s_(std::move(s)), sql_(std::move(sql)) {}

  const std::string& sql() const { return sql_; }
  const Session* session() const { return s_.get(); }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override {
    KO_TRY(s_->Ready(ctx));
    auto guard = s_->Guard(ctx);
    KO_TRY(Prepared(ctx));
    return QueryStmt(s_, ctx, std::move(guard), st_, args, fetch_);
  }

  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    KO_TRY(s_->Ready(ctx));
    auto guard = s_->Guard(ctx);
    KO_TRY(Prepared(ctx));
    KO_TRY(Execute(*s_, ctx, st_.get(), args));
    return FinishExec(*s_, ctx, st_.get());
  }

 private:
  Result<void> Prepared(const Context& ctx) {
    if (st_) return {};
    SharedStmt st = NewStmt(s_->m());
    if (!st) return std::unexpected(s_->ConnError(ctx));
    if (mysql_stmt_prepare(st.get(), sql_.data(), sql_.size()) != 0) {
      return std::unexpected(s_->StmtError(ctx, st.get()));
    }
    fetch_ = StmtFetch{mysql_stmt_field_count(st.get()), false};
    st_ = std::move(st);
    return {};
  }

  std::shared_ptr<Session> s_;
  SharedStmt st_;
  StmtFetch fetch_;
  std::string sql_;
};

// Writes v as an SQL literal that the server reads as it reads the same
// value bound as a parameter: text in the connection's character set,
// byte strings as binary strings, numbers exactly (a float by the double
// it widens to, as the server widens the bound one).
void AppendLiteral(MYSQL* m, const Value& v, std::string& out) {
  auto quoted = [&](const std::string& text) {
    std::string buf(text.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m, buf.data(), text.data(), text.size());
    out += '\'';
    out.append(buf.data(), n);
    out += '\'';
  };
  switch (v.kind()) {
    case Value::Kind::kNull: out += "NULL"; return;
    case Value::Kind::kBool: out += v.as_bool() ? "1" : "0"; return;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); return;
    case Value::Kind::kUint: out += std::to_string(v.as_uint()); return;
    case Value::Kind::kFloat32:
      out += fmt::format("{:.17e}", static_cast<double>(v.as_float32()));
      return;
    case Value::Kind::kFloat64: out += fmt::format("{:.17e}", v.as_float64()); return;
    case Value::Kind::kText: quoted(v.as_text()); return;
    case Value::Kind::kBytes: {
      static const char kHex[] = "0123456789ABCDEF";
      out += "X'";
      for (unsigned char c : v.as_bytes()) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      out += '\'';
      return;
    }
    case Value::Kind::kInstant: quoted(FormatInstantParam(v.as_instant())); return;
    case Value::Kind::kOther: quoted(v.as_other()); return;
  }
}

// The statement's text with each "?" marker outside quotes replaced by the
// literal of its argument.
Result<void> AppendWithLiterals(MYSQL* m, const std::string& sql, std::span<const Value> args,
                                std::string& out) {
  size_t next = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '`' || c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      if (next >= args.size()) break;
      AppendLiteral(m, args[next++], out);
    } else {
      out += c;
    }
  }
  if (next != args.size() || quote != 0) {
    return Fail(fmt::format("mysql: the statement takes other than the {} arguments given",
                            args.size()));
  }
  return {};
}

// The number of "?" markers outside quotes: the arguments a statement takes.
size_t CountMarkers(const std::string& sql) {
  size_t n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '`' || c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      ++n;
    }
  }
  return n;
}

// MariaDB from 10.2 on takes any expression after EXECUTE ... USING, so a
// named statement's arguments can be written in as literals; MySQL takes
// only user variables there.
bool ExecutesWithLiterals(MYSQL* m) {
  std::string_view v = mysql_get_server_info(m) ? mysql_get_server_info(m) : "";
  if (v.find("MariaDB") == std::string_view::npos) return false;
  if (v.starts_with("5.5.5-")) v.remove_prefix(6);
  unsigned major = 0, minor = 0;
  if (std::sscanf(std::string(v).c_str(), "%u.%u", &major, &minor) != 2) return false;
  return major > 10 || (major == 10 && minor >= 2);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

short PollEvents(int status) {
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  return events;
}

int WaitStatus(short revents) {
  int status = 0;
  if (revents & (POLLIN | POLLERR | POLLHUP)) status |= MYSQL_WAIT_READ;
  if (revents & (POLLOUT | POLLERR | POLLHUP)) status |= MYSQL_WAIT_WRITE;
  if (revents & POLLPRI) status |= MYSQL_WAIT_EXCEPT;
  return status;
}

// The library's stack for a non-blocking call: name resolution and the TLS
// handshake run on it.
constexpr size_t kAsyncStackBytes = 512 * 1024;

// mysql_real_connect through the non-blocking calls, waiting on the socket
// and on ctx. A cancelled wait is answered to the library as a timeout, so
// that the attempt unwinds through its own failure path before the handle
// is closed. timed_out_ms receives the length of a wait that ended with no
// answer from the server.
bool ConnectNonBlocking(MYSQL* m, const Context& ctx, const char* host, const char* user,
                        const char* password, const char* db, unsigned port, const char* socket,
                        unsigned long flags, std::optional<Error>* cancelled,
                        std::optional<unsigned>* timed_out_ms) {
  using Clock = std::chrono::steady_clock;
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, host, user, password, db, port, socket, flags);
  while (status != 0) {
    std::optional<Clock::time_point> give_up;
    unsigned wait_ms = 0;
    if (status & MYSQL_WAIT_TIMEOUT) {
      wait_ms = mysql_get_timeout_value_ms(m);
      give_up = Clock::now() + std::chrono::milliseconds(wait_ms);
    }
    auto ready = WaitForSocket(ctx, static_cast<int>(mysql_get_socket(m)), PollEvents(status),
                               give_up);
    if (!ready) {
      *cancelled = ready.error();
      // Each answer ends one wait of the attempt; it has only a few.
      for (int i = 0; status != 0 && i < 64; ++i) {
        status = mysql_real_connect_cont(&ret, m, MYSQL_WAIT_TIMEOUT);
      }
      return false;
    }
    if (*ready == 0) *timed_out_ms = wait_ms;
    status = mysql_real_connect_cont(&ret, m, *ready == 0 ? MYSQL_WAIT_TIMEOUT : WaitStatus(*ready));
  }
  return ret != nullptr;
}

// Each session setting that changes a value read, written or compared, or
// how a statement reads, set as the tool needs it whatever the server's
// default:
// - the character set, also where the server ignores the handshake's;
// - UTC: a TIMESTAMP then reads as its UTC instant, and a zoneless literal
//   means UTC on every side;
// - the sql_mode of Dialect::MySQLSessionMode: strict on top of the
//   server's own choice (a permissive server would otherwise store a value
//   cut to the column's size, or a "?" for a character it cannot hold, and
//   report the write as done), and none of the modes that change values;
// - autocommit, or a single-row write would be undone when the session
//   ends;
// - no row limit on a read, no "IS NULL" that finds the last inserted row,
//   and sorts by the whole value, not a prefix of it, so that key order is
//   the keys' own.
const std::string& SessionSetup() {
  static const std::string text = fmt::format(
      "SET NAMES utf8mb4, time_zone = '+00:00', sql_mode = {}, autocommit = 1, "
      "sql_select_limit = 18446744073709551615, sql_auto_is_null = 0, max_sort_length = 8388608",
      Dialect::MySQLSessionMode());
  return text;
}

}  // namespace

Result<MysqlHandle> OpenHandle(const Config& cfg, const Context* ctx) {
  EnsureLibrary();
  MysqlHandle h(mysql_init(nullptr));
  if (!h) return Fail("mysql: cannot allocate a connection handle");
  MYSQL* m = h.get();
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_INIT_COMMAND, SessionSetup().c_str());
  unsigned protocol = cfg.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (cfg.connect_timeout > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &cfg.connect_timeout);
  if (cfg.read_timeout > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &cfg.read_timeout);
  if (cfg.write_timeout > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &cfg.write_timeout);
  // A server must not be able to ask for a local file.
  unsigned no_local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  my_bool yes = 1;
  my_bool no = 0;
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &yes);
  // A silent reconnect would lose the transaction and the session settings.
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &WaitForIo);
  if (cfg.tls != TlsMode::kDisabled) {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    my_bool verify = cfg.tls == TlsMode::kVerify ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!cfg.ssl_ca.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, cfg.ssl_ca.c_str());
    if (!cfg.ssl_cert.empty()) mysql_options(m, MYSQL_OPT_SSL_CERT, cfg.ssl_cert.c_str());
    if (!cfg.ssl_key.empty()) mysql_options(m, MYSQL_OPT_SSL_KEY, cfg.ssl_key.c_str());
  }
  auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // Found rows, not changed rows: an UPDATE that writes the values a row
  // already holds still counts the row it matched, so that a writer can
  // tell "no such row" from "nothing to change".
  unsigned long flags = CLIENT_FOUND_ROWS;
  const char* host = cfg.socket.empty() ? cfg.host.c_str() : nullptr;
  bool connected = false;
  if (ctx != nullptr) {
    size_t stack = kAsyncStackBytes;
    if (mysql_options(m, MYSQL_OPT_NONBLOCK, &stack) != 0) {
      return Fail("mysql: cannot set up a non-blocking connection");
    }
    std::optional<Error> cancelled;
    std::optional<unsigned> timed_out_ms;
    connected = ConnectNonBlocking(m, *ctx, host, opt(cfg.user), opt(cfg.password),
                                   opt(cfg.database), cfg.port, opt(cfg.socket), flags, &cancelled,
                                   &timed_out_ms);
    if (cancelled) return std::unexpected(*cancelled);
    // The library's "Lost connection ... system error: 11" does not say
    // that nothing came within the connect timeout.
    if (!connected && timed_out_ms) {
      return FailWrap(fmt::format("no answer from the server within {} s (connect timeout)",
                                  (*timed_out_ms + 500) / 1000),
                      ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    }
  } else {
    connected = mysql_real_connect(m, host, opt(cfg.user), opt(cfg.password), opt(cfg.database),
                                   cfg.port, opt(cfg.socket), flags) != nullptr;
  }
  if (!connected) return Fail(ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  bool required = cfg.tls == TlsMode::kVerify || cfg.tls == TlsMode::kSkipVerify;
  if (required && mysql_get_ssl_cipher(m) == nullptr) {
    return Fail("mysql: the connection string requires TLS, but the server did not start it");
  }
  return h;
}

MysqlConn::MysqlConn(std::shared_ptr<Session> session) : s_(std::move(session)) {}

MysqlConn::~MysqlConn() {
  if (s_->active != nullptr) (void)s_->active->Close();
  s_->killer->Release();
  s_->mysql.reset();
}

unsigned long MysqlConn::ThreadId() const { return s_->killer->thread_id; }

bool MysqlConn::Healthy() const {
  return s_->mysql && !s_->broken && !s_->killer->fired.load();
}

Result<void> MysqlConn::Ping(const Context& ctx) {
  KO_TRY(s_->Ready(ctx));
  auto guard = s_->Guard(ctx);
  if (mysql_ping(s_->m()) != 0) return std::unexpected(s_->ConnError(ctx));
  return s_->AfterCall(ctx);
}

Result<std::string> MysqlConn::Warnings(const Context& ctx) {
  KO_TRY(s_->Ready(ctx));
  if (mysql_warning_count(s_->m()) == 0) return std::string();
  KO_TRY(auto rows, QueryText(ctx, "SHOW WARNINGS"));
  std::string out;
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    auto cells = rows->Current();
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < cells.size() && i < 3; ++i) {
      if (i == 1) out += " ";
      if (i == 2) out += ": ";
      const Value& v = cells[i];
      if (v.kind() == Value::Kind::kInt) {
        out += std::to_string(v.as_int());
      } else if (v.kind() == Value::Kind::kUint) {
        out += std::to_string(v.as_uint());
      } else if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes) {
        out += v.as_text();
      }
    }
  }
  KO_TRY(rows->Close());
  // The server keeps no more than max_error_count of them.
  return out.empty() ? std::string("warnings the server did not list") : out;
}

void SetLibraryDecodesRows(bool on) { library_decodes_rows.store(on); }

Result<std::unique_ptr<Rows>> MysqlConn::QueryText(const Context& ctx, const std::string& sql) {
  KO_TRY(s_->Ready(ctx));
  auto guard = s_->Guard(ctx);
  if (mysql_real_query(s_->m(), sql.data(), sql.size()) != 0) {
    return std::unexpected(s_->ConnError(ctx));
  }
  auto rows = std::make_unique<TextRows>(s_, ctx, std::move(guard));
  KO_TRY(rows->Init());
  return std::unique_ptr<Rows>(std::move(rows));
}

Result<std::unique_ptr<Rows>> MysqlConn::Query(const Context& ctx, const std::string& sql,
                                               std::span<const Value> args) {
  return QueryBounded(ctx, sql, args, 0);
}

Result<std::unique_ptr<Rows>> MysqlConn::QueryBounded(const Context& ctx, const std::string& sql,
                                                      std::span<const Value> args,
                                                      int64_t max_rows) {
  KO_TRY(s_->Ready(ctx));
  if (KeptQuery* kept = s_->KeptFor(sql)) {
    Result<std::unique_ptr<Rows>> rows;
    {
      auto guard = s_->Guard(ctx);
      rows = QueryStmt(s_, ctx, std::move(guard), kept->st, args, kept->fetch, max_rows);
    }
    if (rows) return rows;
    // A statement that failed is prepared afresh, at once when the
    // library refused it for columns that changed since its prepare.
    const bool changed = mysql_stmt_errno(kept->st.get()) == CR_NEW_STMT_METADATA;
    *kept = KeptQuery{};
    if (!changed) return rows;
    KO_TRY(s_->Ready(ctx));
  }
  SharedStmt st = NewStmt(s_->m());
  if (!st) return std::unexpected(s_->ConnError(ctx));
  {
    auto guard = s_->Guard(ctx);
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) == 0) {
      KeptQuery& kept =
          s_->Keep(sql, st, StmtFetch{mysql_stmt_field_count(st.get()), false});
      auto rows = QueryStmt(s_, ctx, std::move(guard), std::move(st), args, kept.fetch, max_rows);
      if (!rows) kept = KeptQuery{};
      return rows;
    }
  }
  if (mysql_stmt_errno(st.get()) == ER_UNSUPPORTED_PS && args.empty() &&
      !s_->killer->fired.load()) {
    st.reset();
    return QueryText(ctx, sql);
  }
  return std::unexpected(s_->StmtError(ctx, st.get()));
}

Result<int64_t> MysqlConn::Exec(const Context& ctx, const std::string& sql,
                                std::span<const Value> args) {
  KO_TRY(s_->Ready(ctx));
  auto guard = s_->Guard(ctx);
  MYSQL* m = s_->m();
  if (!args.empty()) {
    SharedStmt st = NewStmt(m);
    if (!st) return std::unexpected(s_->ConnError(ctx));
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
      return std::unexpected(s_->StmtError(ctx, st.get()));
    }
    KO_TRY(Execute(*s_, ctx, st.get(), args));
    return FinishExec(*s_, ctx, st.get());
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(s_->ConnError(ctx));
  int64_t affected = 0;
  if (mysql_field_count(m) > 0) {
    ResultHandle res(mysql_use_result(m));
    if (res) {
      while (mysql_fetch_row(res.get()) != nullptr) {
      }
    }
    if (mysql_errno(m) != 0) {
      s_->broken = true;
      return std::unexpected(s_->ConnError(ctx));
    }
  } else {
    affected = static_cast<int64_t>(mysql_affected_rows(m));
  }
  KO_TRY(DrainMoreResults(*s_, ctx));
  KO_TRY(s_->AfterCall(ctx));
  return affected;
}

Result<std::unique_ptr<Stmt>> MysqlConn::Prepare(const Context& ctx, const std::string& sql) {
  KO_TRY(s_->Ready(ctx));
  return std::unique_ptr<Stmt>(std::make_unique<MysqlStmt>(s_, sql));
}

namespace {

// A run of one statement goes on the binary protocol, prepared once per
// session: its values travel as they are instead of as literals that the
// server parses anew each time, which for a multi-row statement of
// thousands of values is most of its cost.
Result<std::vector<int64_t>> ExecBound(Session& s, const Context& ctx, const StmtRun& r,
                                       uint64_t run) {
  const auto* stmt = dynamic_cast<const MysqlStmt*>(r.stmt);
  if (stmt == nullptr || stmt->session() != &s) {
    return Fail("mysql: statement prepared on another connection");
  }
  auto guard = s.Guard(ctx);
  BoundStatement* slot = nullptr;
  for (auto& b : s.bound) {
    if (b.st && b.sql == stmt->sql()) slot = &b;
  }
  if (slot == nullptr) {
    // A free slot, else the one unused longest.
    slot = &*std::min_element(s.bound.begin(), s.bound.end(),
                              [](const BoundStatement& a, const BoundStatement& b) {
                                return a.used < b.used;
                              });
    *slot = BoundStatement{};
    SharedStmt st = NewStmt(s.m());
    if (!st) return std::unexpected(s.ConnError(ctx));
    if (mysql_stmt_prepare(st.get(), stmt->sql().data(), stmt->sql().size()) != 0) {
      return std::unexpected(s.StmtError(ctx, st.get()));
    }
    *slot = BoundStatement{stmt->sql(), std::move(st), run};
  }
  slot->used = run;
  KO_TRY(Execute(s, ctx, slot->st.get(), r.args));
  KO_TRY(int64_t affected, FinishExec(s, ctx, slot->st.get()));
  if (mysql_warning_count(s.m()) > 0) return Fail("mysql: statement 1 of the run left warnings");
  return std::vector<int64_t>{affected};
}

}  // namespace

Result<std::vector<int64_t>> MysqlConn::ExecRun(const Context& ctx,
                                                std::span<const StmtRun> runs) {
  std::vector<int64_t> counts;
  if (runs.empty()) return counts;
  KO_TRY(s_->Ready(ctx));
  MYSQL* m = s_->m();
  Session& s = *s_;
  const uint64_t run = ++s.runs;
  if (runs.size() == 1 && !runs[0].args.empty()) return ExecBound(s, ctx, runs[0], run);
  const bool named = ExecutesWithLiterals(m);
  // The slot that serves a statement in this run: the one prepared from
  // its text, else a free one or the one unused longest (never one this
  // run already names), prepared ahead of the run's statements.
  std::string prepares;
  std::vector<size_t> preparing;
  auto slot_for = [&](const std::string& sql) -> std::optional<size_t> {
    for (size_t i = 0; i < s.named.size(); ++i) {
      NamedStatement& n = s.named[i];
      if (n.sql == sql && (n.live || n.used == run)) {
        n.used = run;
        return i;
      }
    }
    std::optional<size_t> pick;
    for (size_t i = 0; i < s.named.size(); ++i) {
      const NamedStatement& n = s.named[i];
      if (n.used == run) continue;
      if (!n.live) {
        pick = i;
        break;
      }
      if (!pick || n.used < s.named[*pick].used) pick = i;
    }
    if (!pick) return std::nullopt;
    NamedStatement& n = s.named[*pick];
    n = NamedStatement{sql, CountMarkers(sql), run, false};
    std::string quoted(sql.size() * 2 + 1, '\0');
    quoted.resize(mysql_real_escape_string(m, quoted.data(), sql.data(), sql.size()));
    prepares += fmt::format("PREPARE ko_run_{} FROM '{}';\n", *pick, quoted);
    preparing.push_back(*pick);
    return pick;
  };
  std::string text;
  auto build = [&]() -> Result<void> {
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto* stmt = dynamic_cast<const MysqlStmt*>(runs[i].stmt);
      if (stmt == nullptr || stmt->session() != s_.get()) {
        return Fail("mysql: statement prepared on another connection");
      }
      if (i > 0) text += ";\n";
      std::optional<size_t> slot;
      if (named && !runs[i].args.empty()) slot = slot_for(stmt->sql());
      if (!slot) {
        KO_TRY(AppendWithLiterals(m, stmt->sql(), runs[i].args, text));
        continue;
      }
      if (s.named[*slot].params != runs[i].args.size()) {
        return Fail(fmt::format("mysql: the statement takes other than the {} arguments given",
                                runs[i].args.size()));
      }
      fmt::format_to(std::back_inserter(text), "EXECUTE ko_run_{} USING ", *slot);
      for (size_t a = 0; a < runs[i].args.size(); ++a) {
        if (a > 0) text += ", ";
        AppendLiteral(m, runs[i].args[a], text);
      }
    }
    return {};
  };
  // A PREPARE that did not come back done leaves its name to no statement.
  auto forget_unprepared = [&] {
    for (size_t k : preparing) {
      if (!s.named[k].live) s.named[k] = NamedStatement{};
    }
  };
  if (auto built = build(); !built) {
    forget_unprepared();
    return std::unexpected(built.error());
  }
  text.insert(0, prepares);
  auto guard = s_->Guard(ctx);
  if (mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    forget_unprepared();
    return std::unexpected(s_->ConnError(ctx));
  }
  std::optional<Error> failure;
  // The results of the PREPAREs come first and are no statement's count.
  size_t results = 0;
  if (mysql_real_query(m, text.data(), text.size()) != 0) {
    failure = s_->ConnError(ctx);
  } else {
    for (;; ++results) {
      const bool prepare = results < preparing.size();
      if (mysql_field_count(m) > 0) {
        ResultHandle res(mysql_use_result(m));
        if (res) {
          while (mysql_fetch_row(res.get()) != nullptr) {
          }
        }
        if (!prepare) counts.push_back(0);
      } else if (!prepare) {
        counts.push_back(static_cast<int64_t>(mysql_affected_rows(m)));
      }
      if (prepare) s.named[preparing[results]].live = true;
      if (!failure && mysql_warning_count(m) > 0) {
        failure = Error(prepare ? std::string("mysql: preparing a statement of the run left warnings")
                                : fmt::format("mysql: statement {} of the run left warnings",
                                              counts.size()));
      }
      const int status = mysql_next_result(m);
      if (status < 0) break;
      if (status > 0) {
        if (!failure) failure = s_->ConnError(ctx);
        break;
      }
    }
  }
  forget_unprepared();
  // Back to one statement per text, or the session goes.
  if (!s_->broken && mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    s_->broken = true;
    if (!failure) failure = s_->ConnError(ctx);
  }
  KO_TRY(s_->AfterCall(ctx));
  if (failure) return std::unexpected(*failure);
  if (counts.size() != runs.size()) return Fail("mysql: a statement of the run gave no result");
  return counts;
}

Result<void> MysqlConn::Begin(const Context& ctx) {
  KO_TRY(Exec(ctx, "START TRANSACTION", {}));
  return {};
}

Result<void> MysqlConn::Commit(const Context& ctx) {
  KO_TRY(s_->Ready(ctx));
  auto guard = s_->Guard(ctx);
  if (mysql_commit(s_->m()) != 0) {
    // A KILL QUERY that reached the COMMIT may have come after the server
    // wrote the transaction, so a stopped commit is not known undone either.
    const bool lost = AnswerLost(mysql_errno(s_->m())) || s_->killer->fired.load();
    Error err = s_->ConnError(ctx);
    if (lost) return std::unexpected(CommitOutcomeUnknown(std::move(err)));
    return std::unexpected(std::move(err));
  }
  // The server said it committed: a cancellation that came meanwhile ends
  // the session but must not turn a written transaction into a failure.
  if (s_->killer->fired.load()) s_->broken = true;
  return {};
}

Result<void> MysqlConn::Rollback(const Context& ctx) {
  KO_TRY(s_->Ready(ctx));
  auto guard = s_->Guard(ctx);
  if (mysql_rollback(s_->m()) != 0) return std::unexpected(s_->ConnError(ctx));
  return s_->AfterCall(ctx);
}

Result<std::unique_ptr<Conn>> MysqlDriver::Connect(const Context& ctx, const std::string& dsn) {
  KO_TRY(Config cfg, ParseDSN(dsn));
  KO_TRY(ctx.Err());
  KO_TRY(MysqlHandle h, OpenHandle(cfg, &ctx));
  KO_TRY(ctx.Err());
  auto killer = std::make_shared<Killer>();
  killer->thread_id = mysql_thread_id(h.get());
  killer->fd = static_cast<int>(mysql_get_socket(h.get()));
  killer->cfg = std::move(cfg);
  auto session = std::make_shared<Session>();
  session->mysql = std::move(h);
  session->killer = std::move(killer);
  return std::unique_ptr<Conn>(std::make_unique<MysqlConn>(std::move(session)));
}

}  // namespace kelpotter::datasource::mysql
