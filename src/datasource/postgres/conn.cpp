// The access layer's connections on libpq.
//
// Every command is sent asynchronously and its results are awaited with
// poll(), so that a cancelled context (and a passed deadline, which fires
// no hook) interrupts the server through PQcancel while the call waits.
// Results stream in single-row mode, and a page (a bounded read) through
// COPY, whose lines the driver decodes itself, or, when its text cannot be
// read for certain, as a cursor fetched in chunks; a result that is closed
// early is cancelled (outside a transaction) or read to its end (inside
// one, where a cancel would abort the transaction), so the connection stays
// usable.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <libpq-fe.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "datasource/access/lock_wait.h"
#include "datasource/access/socket_wait.h"
#include "datasource/postgres/internal.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::datasource::postgres {
namespace {

using internal::TypeOid;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct CancelDeleter {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
struct PqMemDeleter {
  void operator()(char* p) const { PQfreemem(p); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;
using CancelPtr = std::unique_ptr<PGcancel, CancelDeleter>;
using ConninfoPtr = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;
using PqMemPtr = std::unique_ptr<char, PqMemDeleter>;

// Asks, on a connection of its own made with the same parameters, whether
// backend `pid` waits on a lock: the table (the relation it waits for, or
// the one whose row it waits for) and the sessions that block it.
LockProbe PostgresLockProbe(PGconn* conn) {
  std::vector<std::pair<std::string, std::string>> params;
  if (ConninfoPtr used{PQconninfo(conn)}) {
    for (PQconninfoOption* o = used.get(); o->keyword != nullptr; ++o) {
      if (o->val == nullptr || std::strcmp(o->keyword, "connect_timeout") == 0) continue;
      params.emplace_back(o->keyword, o->val);
    }
  }
  params.emplace_back("connect_timeout", "5");
  const std::string pid = std::to_string(PQbackendPID(conn));
  return [params = std::move(params), pid]() -> Result<std::optional<LockWait>> {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
      return Fail(c ? std::string(PQerrorMessage(c.get())) : std::string("out of memory"));
    }
    auto query = [&](const char* sql) -> Result<ResultPtr> {
      const char* args[] = {pid.c_str()};
      ResultPtr r(PQexecParams(c.get(), sql, 1, nullptr, args, nullptr, nullptr, 0));
      if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        return Fail(std::string(PQerrorMessage(c.get())));
      }
      return r;
    };
    KO_TRY(ResultPtr waits, query(
        "SELECT a.wait_event_type, COALESCE("
        "(SELECT l.relation::regclass::text FROM pg_locks l WHERE l.pid = a.pid AND NOT l.granted "
        "AND l.relation IS NOT NULL LIMIT 1), "
        "(SELECT l.relation::regclass::text FROM pg_locks l WHERE l.pid = a.pid "
        "AND l.locktype = 'tuple' LIMIT 1), '') "
        "FROM pg_stat_activity a WHERE a.pid = $1::int"));
    if (PQntuples(waits.get()) != 1 || std::string_view(PQgetvalue(waits.get(), 0, 0)) != "Lock") {
      return std::optional<LockWait>();
    }
    LockWait out;
    out.table = PQgetvalue(waits.get(), 0, 1);
    KO_TRY(ResultPtr holders, query(
        "SELECT b.pid, COALESCE(b.usename, ''), COALESCE(b.application_name, ''), "
        "COALESCE(b.state, '') FROM pg_stat_activity b "
        "WHERE b.pid = ANY (pg_blocking_pids($1::int)) ORDER BY b.pid"));
    for (int i = 0; i < PQntuples(holders.get()); ++i) {
      if (!out.holders.empty()) out.holders += "; ";
      out.holders += fmt::format("session {}", PQgetvalue(holders.get(), i, 0));
      std::vector<std::string> facts;
      if (*PQgetvalue(holders.get(), i, 1) != '\0') {
        facts.push_back("user " + base::Quote(PQgetvalue(holders.get(), i, 1)));
      }
      if (*PQgetvalue(holders.get(), i, 2) != '\0') {
        facts.push_back("application " + base::Quote(PQgetvalue(holders.get(), i, 2)));
      }
      if (*PQgetvalue(holders.get(), i, 3) != '\0') facts.push_back(PQgetvalue(holders.get(), i, 3));
      if (!facts.empty()) out.holders += " (" + base::Join(facts, ", ") + ")";
    }
    if (!out.table.empty()) out.table = base::Quote(out.table);
    return std::optional<LockWait>(std::move(out));
  };
}

// A page is fetched in chunks of at least kPageChunkRows rows, in at most
// kMaxPageFetches fetches: small enough that the first rows are decoded
// while the server still sends the rest, large enough that each costs
// little.
constexpr int64_t kPageChunkRows = 1000;
constexpr int64_t kMaxPageFetches = 64;
constexpr char kPageCursor[] = "ko_page";

// How long a cancelled call may still wait for the server's answer.
constexpr auto kCancelGrace = std::chrono::seconds(3);

// A page's copy lets up to kCopyGatherBytes gather in the socket before it
// reads on, waiting kGatherWait at most once the first of them came
// (Session::GatherInput): the server sends a copy in packets of 8 KiB, and
// makes 64 KiB of a page in about as long as the wait.
constexpr int kCopyGatherBytes = 64 * 1024;
constexpr auto kGatherWait = std::chrono::microseconds(300);

// Session settings every connection gets, after the user's own options so
// that ours win; startup options also win over the server's, the
// database's and the role's defaults. Each changes how a value is read,
// written or compared, or how a statement reads: the encoding; instants in
// UTC; dates, intervals, floats, byte strings and money in the forms the
// decoders read; backslashes in plain strings as plain characters; XML
// values as content, not documents only; NULL in an array's text as a null
// element; "= NULL" as the standard's; and catalogue texts (type names,
// sequence names) quoted only where needed. search_path is left alone: it
// resolves the names the user gives.
constexpr char kSessionOptions[] =
    "-c client_encoding=UTF8 -c TimeZone=UTC -c DateStyle=ISO,MDY -c IntervalStyle=postgres "
    "-c extra_float_digits=3 -c bytea_output=hex -c lc_monetary=C "
    "-c standard_conforming_strings=on -c xmloption=content -c array_nulls=on "
    "-c transform_null_equals=off -c quote_all_identifiers=off";

// libpq's messages end in a newline and spread hints over indented lines.
std::string OneLine(const char* msg) {
  std::string out;
  if (msg == nullptr) return out;
  bool space = false;
  for (const char* p = msg; *p; ++p) {
    char c = *p;
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ConnMessage(PGconn* c) {
  std::string msg = OneLine(PQerrorMessage(c));
  return msg.empty() ? "lost connection to the server" : msg;
}

// "ERROR: relation "t" does not exist (SQLSTATE 42P01)".
std::string ResultMessage(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    std::string msg = OneLine(PQresultErrorMessage(r));
    return msg.empty() ? std::string(PQresStatus(PQresultStatus(r))) : msg;
  }
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string out = severity ? fmt::format("{}: {}", severity, primary) : std::string(primary);
  // A unique or exclusion violation names only its constraint in the
  // primary message; the key that collided ("Key (id)=(4) already exists")
  // is in the detail, as MariaDB names it in its own message.
  if (state != nullptr && (std::strcmp(state, "23505") == 0 || std::strcmp(state, "23P01") == 0)) {
    std::string detail = OneLine(PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL));
    if (detail.ends_with('.')) detail.pop_back();
    if (!detail.empty()) out += ": " + detail;
  }
  if (state != nullptr) out += fmt::format(" (SQLSTATE {})", state);
  return out;
}

bool IsErrorStatus(ExecStatusType st) {
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}

int64_t RowsAffected(const PGresult* r) {
  const char* t = PQcmdTuples(const_cast<PGresult*>(r));
  int64_t n = 0;
  if (t != nullptr && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

// Statement arguments in libpq's arrays. Texts and byte strings point at
// the caller's storage; numbers and instants are rendered into `owned`.
struct Params {
  std::vector<std::string> owned;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  Result<void> Fill(std::span<const Value> args) {
    const size_t n = args.size();
    owned.resize(n);
    values.assign(n, nullptr);
    lengths.assign(n, 0);
    formats.assign(n, 0);
    types.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      const std::string* text = nullptr;
      switch (v.kind()) {
        case Value::Kind::kNull:
          continue;
        case Value::Kind::kBool:
          values[i] = v.as_bool() ? "true" : "false";
          continue;
        case Value::Kind::kInt:
          owned[i] = std::to_string(v.as_int());
          break;
        case Value::Kind::kUint:
          owned[i] = std::to_string(v.as_uint());
          break;
        case Value::Kind::kFloat32:
          owned[i] = internal::FloatParamText(v.as_float32());
          break;
        case Value::Kind::kFloat64:
          owned[i] = internal::FloatParamText(v.as_float64());
          break;
        case Value::Kind::kInstant:
          owned[i] = internal::InstantParamText(v.as_instant());
          break;
        case Value::Kind::kBytes:
          values[i] = v.as_bytes().data();
          lengths[i] = static_cast<int>(v.as_bytes().size());
          formats[i] = 1;
          types[i] = internal::kByteaOid;
          continue;
        case Value::Kind::kText:
          text = &v.as_text();
          break;
        case Value::Kind::kOther:
          text = &v.as_other();
          break;
      }
      if (text == nullptr) text = &owned[i];
      // A text argument travels NUL-terminated: an embedded NUL would cut
      // the value short without a word.
      if (std::memchr(text->data(), '\0', text->size()) != nullptr) {
        return Fail(fmt::format("argument {} holds a NUL byte, which PostgreSQL text cannot store",
                                i + 1));
      }
      values[i] = text->c_str();
    }
    return {};
  }
};

class PgRows;

// The one cancel request of a session that may be on its way to the server.
class CancelFlight {
 public:
  // false while another request is still on its way.
  bool Claim() {
    base::MutexLock lock(mu_);
    if (in_flight_) return false;
    in_flight_ = true;
    return true;
  }
  void Land() {
    {
      base::MutexLock lock(mu_);
      in_flight_ = false;
    }
    landed_.SignalAll();
  }
  // false when a request is still on its way after timeout.
  bool WaitLanded(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(mu_);
    while (in_flight_) {
      if (!landed_.WaitUntil(mu_, until) && in_flight_) return false;
    }
    return true;
  }

 private:
  base::Mutex mu_;
  base::CondVar landed_;
  bool in_flight_ KO_GUARDED_BY(mu_) = false;
};

// One libpq connection, shared by its Conn and by the statements and
// results made on it, which may outlive the Conn (they then find it closed).
class Session {
 public:
  Session(ConnPtr conn, CancelPtr cancel)
      : conn_(std::move(conn)), cancel_(cancel.release(), CancelDeleter{}) {}

  PGconn* pg() const { return conn_.get(); }
  void Close() { conn_.reset(); }
  bool Healthy() const {
    if (!conn_ || broken_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
    PGTransactionStatusType ts = PQtransactionStatus(conn_.get());
    // A connection left mid-command or in an aborted transaction would hand
    // its state to the next user.
    return ts == PQTRANS_IDLE || ts == PQTRANS_INTRANS || (streaming_ && ts == PQTRANS_ACTIVE);
  }
  bool Connected() const { return conn_ && !broken_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  bool InTransaction() const {
    PGTransactionStatusType ts = PQtransactionStatus(conn_.get());
    return ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR;
  }

  // Safe from any thread while the connection lives: PQcancel only reads
  // the cancel object, which stays until the session itself goes. Skipped
  // while another cancel of the session is still on its way.
  void SendCancel() {
    if (!cancel_ || !flight_->Claim()) return;
    char err[256];
    PQcancel(cancel_.get(), err, sizeof err);
    flight_->Land();
  }

  // The cancel of a cancelled run, from the thread that cancels it: sent
  // from a thread of its own, since PQcancel waits for the server's answer
  // without a limit and a network that stopped forwarding would hold the
  // cancelling thread (and with it every later cancellation) for good.
  void SendCancelAsync() {
    if (!cancel_ || !flight_->Claim()) return;
    auto cancel = [cancel = cancel_, flight = flight_] {
      char err[256];
      PQcancel(cancel.get(), err, sizeof err);
      flight->Land();
    };
    // Without a thread the request is sent here, and waited for.
    if (std::thread thread; base::StartThread(thread, cancel)) {
      thread.detach();
    } else {
      cancel();
    }
  }

  // Fails when no new command can start now. ctx may be null (rollback,
  // cleanup), which skips the cancellation check.
  Result<void> Ready(const Context* ctx) {
    if (!conn_) return Fail("connection is closed");
    if (streaming_) return Fail("connection is busy with an open result");
    // A cancel request still on its way may reach the server after the
    // command it was meant for has ended, and would then cancel this one.
    // The server ignores one that comes while it waits for a command.
    if (!flight_->WaitLanded(kCancelGrace)) {
      broken_ = true;
      if (PQsocket(conn_.get()) >= 0) ::shutdown(PQsocket(conn_.get()), SHUT_RDWR);
      return Fail("connection is unusable: a cancel request to the server got no answer");
    }
    if (broken_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      broken_ = true;
      return Fail(ConnMessage(conn_.get()));
    }
    if (ctx != nullptr) KO_TRY(ctx->Err());
    FlushDeallocations();
    return {};
  }

  // After a PQsend* call: its failure, or single-row mode switched on.
  Result<void> Sent(int ok, bool single_row) {
    if (!ok) {
      if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
      return Fail(ConnMessage(conn_.get()));
    }
    if (single_row) PQsetSingleRowMode(conn_.get());
    return {};
  }

  // The next result of the command in progress, nullptr after the last.
  // While ctx is done the server is asked to cancel, again each second in
  // case the first request came before the command reached it. The cancel
  // goes on a connection of its own, but the server's answer to it comes on
  // this one: when that has not come within kCancelGrace (a network that
  // stopped forwarding), the connection is shut down and the call ends with
  // the context's error.
  Result<ResultPtr> NextResult(const Context* ctx) {
    PGconn* c = conn_.get();
    if (c == nullptr) return Fail("connection is closed");
    Wait wait;
    while (PQisBusy(c)) KO_TRY(AwaitInput(ctx, wait));
    ResultPtr r(PQgetResult(c));
    if (r && IsErrorStatus(PQresultStatus(r.get())) && PQstatus(c) != CONNECTION_OK) {
      broken_ = true;
    }
    return r;
  }

  // The cancels of one wait for the server: when its context was first
  // seen done, and when the last cancel went.
  struct Wait {
    std::optional<std::chrono::steady_clock::time_point> first_cancel, cancelled_at;
    // Once the server took a whole poll to answer, the wait is watched
    // for a lock (lock_wait.h).
    LockWatch watch;
    bool watched = false;
  };

  // Waits up to a second for the server's next bytes and reads them into
  // libpq's buffer, cancelling the command in progress while ctx is done
  // (see NextResult).
  Result<void> AwaitInput(const Context* ctx, Wait& wait) {
    KO_TRY(bool readable, AwaitReadable(ctx, wait));
    if (readable) KO_TRY(ConsumeInput());
    return {};
  }

  // The same for a stream that the server sends a packet at a time (a
  // copy): once its next bytes have come, more are let gather in the
  // socket, until `gather` bytes are there or for kGatherWait at most,
  // before any is read. Each read then costs one wakeup for many packets
  // rather than one for each: a wakeup for each packet took about a sixth
  // of what reading a page costs the client, which a server that makes
  // the copy more slowly than it is read wakes for every packet. No
  // gathering while nothing comes, so a server that takes its time costs
  // no more wakeups than it would otherwise. gather 0: none at all.
  Result<void> GatherInput(const Context* ctx, Wait& wait, int gather) {
    KO_TRY(bool readable, AwaitReadable(ctx, wait));
    if (!readable) return {};
    const int fd = PQsocket(conn_.get());
    if (const int err = GatherOnSocket(fd, gather, kGatherWait); err != 0) {
      broken_ = true;
      return Fail(fmt::format("reset the socket's low-water mark: {}", std::strerror(err)));
    }
    // libpq reads no more than its buffer holds, and grows the buffer on
    // the next read when it is nearly full: what gathered takes a few
    // reads until the buffer has grown to hold it.
    for (int reads = 0; reads < 8; ++reads) {
      KO_TRY(ConsumeInput());
      int left = 0;
      if (gather == 0 || ::ioctl(fd, FIONREAD, &left) != 0 || left <= 0) break;
    }
    return {};
  }

  // How many bytes a copy on this connection lets gather in a wait.
  int CopyGather() const { return GatherBytesOf(PQsocket(conn_.get()), kCopyGatherBytes); }

  struct Outcome {
    int64_t rows_affected = 0;
    bool rolled_back = false;  // the last command tag was "ROLLBACK"
  };

  // Reads a sent command to its end; the first error it returned is the
  // call's error, or the context's when the context ended meanwhile.
  Result<Outcome> Finish(const Context* ctx) {
    Outcome out;
    std::optional<Error> failure;
    for (;;) {
      KO_TRY(ResultPtr r, NextResult(ctx));
      if (!r) break;
      ExecStatusType st = PQresultStatus(r.get());
      switch (st) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
          out.rows_affected = RowsAffected(r.get());
          out.rolled_back = std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0;
          break;
        case PGRES_SINGLE_TUPLE:
        case PGRES_EMPTY_QUERY:
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY through a statement is not spoken here; the connection is
          // left mid-protocol, so it goes.
          broken_ = true;
          return Fail("COPY is not supported through this connection");
        default:
          if (!failure) failure = Error(ResultMessage(r.get()));
          break;
      }
    }
    if (failure) {
      if (ctx != nullptr && ctx->Done()) return std::unexpected(ctx->Err().error());
      return std::unexpected(*failure);
    }
    return out;
  }

  // Runs one command without arguments through the simple protocol, which
  // also takes several statements in one text.
  Result<Outcome> Simple(const Context* ctx, const std::string& sql) {
    KO_TRY(Ready(ctx));
    KO_TRY(Sent(PQsendQuery(conn_.get(), sql.c_str()), true));
    std::optional<Context::HookGuard> guard;
    if (ctx != nullptr) guard.emplace(ctx->OnCancel([this] { SendCancelAsync(); }));
    return Finish(ctx);
  }

  // Reads the answers of `commands` commands sent in pipeline mode and its
  // sync point, then leaves pipeline mode: the results of each command that
  // succeeded go to take(i, result), and the first error is kept in
  // `failure`. An error when the answers cannot be read to the sync point:
  // the connection is then marked broken.
  template <typename TakeFn>
  Result<void> ReadPipeline(const Context* ctx, size_t commands, std::optional<Error>& failure,
                            TakeFn&& take) {
    auto lost = [&](Error e) -> Result<void> {
      broken_ = true;
      return std::unexpected(std::move(e));
    };
    for (size_t i = 0; i < commands; ++i) {
      for (;;) {
        auto r = NextResult(ctx);
        if (!r) return lost(r.error());
        if (!*r) break;
        switch (PQresultStatus(r->get())) {
          case PGRES_COMMAND_OK:
          case PGRES_TUPLES_OK:
            take(i, std::move(*r));
            break;
          case PGRES_PIPELINE_ABORTED:
            break;
          default:
            if (!failure) failure = Error(ResultMessage(r->get()));
            break;
        }
      }
    }
    auto sync = NextResult(ctx);
    if (!sync) return lost(sync.error());
    if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
      return lost(Error("the server's answers ended before the pipeline's sync point"));
    }
    if (!PQexitPipelineMode(conn_.get())) return lost(Error(ConnMessage(conn_.get())));
    return {};
  }

  // Sends n statements through send(conn, i) in pipeline mode, then one
  // sync point, and reads every answer in order: the rows each statement
  // affected, or the first error. The connection leaves pipeline mode on
  // every way out, or is marked broken.
  template <typename SendFn>
  Result<std::vector<int64_t>> Pipeline(const Context* ctx, size_t n, SendFn&& send) {
    PGconn* c = conn_.get();
    if (!PQenterPipelineMode(c)) return Fail(ConnMessage(c));
    std::optional<Context::HookGuard> guard;
    if (ctx != nullptr) guard.emplace(ctx->OnCancel([this] { SendCancelAsync(); }));
    std::optional<Error> failure;
    size_t sent = 0;
    for (; sent < n; ++sent) {
      auto ok = send(c, sent);
      if (!ok) {
        failure = ok.error();
        break;
      }
    }
    auto lost = [&](Error e) -> Result<std::vector<int64_t>> {
      broken_ = true;
      return std::unexpected(std::move(e));
    };
    if (!PQpipelineSync(c) || PQflush(c) != 0) return lost(Error(ConnMessage(c)));
    std::vector<int64_t> counts;
    counts.reserve(sent);
    KO_TRY(ReadPipeline(ctx, sent, failure,
                        [&](size_t, ResultPtr r) { counts.push_back(RowsAffected(r.get())); }));
    if (failure) {
      if (ctx != nullptr && ctx->Done()) return std::unexpected(ctx->Err().error());
      return std::unexpected(*failure);
    }
    if (counts.size() != n) return Fail("a statement of the pipeline gave no count");
    return counts;
  }

  // Sends a page read as one pipeline: BEGIN when own_transaction, the
  // cursor over sql, `fetches` fetches of `chunk` rows, CLOSE, COMMIT when
  // own_transaction, and a sync point. A connection that could not take
  // all of it is left mid-protocol, so it goes.
  Result<void> SendPage(const std::string& sql, const Params& p, int nargs, bool own_transaction,
                        int64_t fetches, int64_t chunk) {
    PGconn* c = conn_.get();
    if (!PQenterPipelineMode(c)) return Fail(ConnMessage(c));
    auto plain = [c](const std::string& text) {
      return PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    const std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kPageCursor, sql);
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", chunk, kPageCursor);
    bool ok = !own_transaction || plain("BEGIN");
    ok = ok && PQsendQueryParams(c, declare.c_str(), nargs, p.types.data(), p.values.data(),
                                 p.lengths.data(), p.formats.data(), 0) == 1;
    // The server holds its output until a buffer fills or a sync point:
    // a flush after each fetch sends each chunk as soon as it is made.
    for (int64_t i = 0; ok && i < fetches; ++i) ok = plain(fetch) && PQsendFlushRequest(c) == 1;
    ok = ok && plain(fmt::format("CLOSE {}", kPageCursor));
    ok = ok && (!own_transaction || plain("COMMIT"));
    ok = ok && PQpipelineSync(c) == 1 && PQflush(c) == 0;
    if (!ok) {
      broken_ = true;
      return Fail(ConnMessage(c));
    }
    return {};
  }

  // Parses sql as the unnamed statement and describes it, after BEGIN
  // when own_transaction, as one pipeline: the statement's description, or
  // the first error. A BEGIN that ran leaves its transaction open either
  // way; the parse holds the locks of the tables it reads until it ends.
  Result<ResultPtr> DescribeUnnamed(const Context* ctx, const std::string& sql,
                                    bool own_transaction) {
    PGconn* c = conn_.get();
    if (!PQenterPipelineMode(c)) return Fail(ConnMessage(c));
    std::optional<Context::HookGuard> guard;
    if (ctx != nullptr) guard.emplace(ctx->OnCancel([this] { SendCancelAsync(); }));
    bool ok = !own_transaction ||
              PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    ok = ok && PQsendPrepare(c, "", sql.c_str(), 0, nullptr) == 1;
    ok = ok && PQsendDescribePrepared(c, "") == 1;
    ok = ok && PQpipelineSync(c) == 1 && PQflush(c) == 0;
    auto lost = [&](Error e) -> Result<ResultPtr> {
      broken_ = true;
      return std::unexpected(std::move(e));
    };
    if (!ok) return lost(Error(ConnMessage(c)));
    std::optional<Error> failure;
    ResultPtr description;
    const size_t commands = own_transaction ? 3 : 2;
    KO_TRY(ReadPipeline(ctx, commands, failure, [&](size_t i, ResultPtr r) {
      if (i == commands - 1) description = std::move(r);
    }));
    if (failure) {
      if (ctx != nullptr && ctx->Done()) return std::unexpected(ctx->Err().error());
      return std::unexpected(*failure);
    }
    if (!description) return Fail("the server described no statement");
    return description;
  }

  void MarkBroken() { broken_ = true; }

  std::string NextStatementName() { return fmt::format("ko_stmt_{}", ++statements_); }

  // A prepared statement that is gone. It is freed before the connection's
  // next command, by whoever then holds the connection: a statement may die
  // after its transaction gave the connection back to the pool, where
  // another thread may be using it.
  void Deallocate(std::string name) {
    base::MutexLock lock(deallocations_mu_);
    pending_deallocations_.push_back(std::move(name));
  }

  // The name of the kept statement of `sql`, counted as in use until
  // Release, or empty when none is kept yet.
  std::string Kept(const std::string& sql) {
    base::MutexLock lock(deallocations_mu_);
    auto it = kept_.find(sql);
    if (it == kept_.end()) return {};
    ++it->second.users;
    return it->second.name;
  }
  // Keeps a statement just prepared, in use by its caller. A full store
  // first lets go of the statements no one uses.
  void Keep(const std::string& sql, const std::string& name) {
    base::MutexLock lock(deallocations_mu_);
    if (kept_.size() >= kMaxKept) {
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.users > 0) {
          ++it;
          continue;
        }
        pending_deallocations_.push_back(std::move(it->second.name));
        it = kept_.erase(it);
      }
    }
    kept_.insert_or_assign(sql, KeptStmt{name, 1});
  }
  void Release(const std::string& sql) {
    base::MutexLock lock(deallocations_mu_);
    if (auto it = kept_.find(sql); it != kept_.end() && it->second.users > 0) --it->second.users;
  }

  // The upper-cased pg_type name, from the built-in table or the cache.
  const std::string* CachedTypeName(TypeOid oid) const {
    auto it = type_names_.find(oid);
    return it == type_names_.end() ? nullptr : &it->second;
  }
  // Looks the OIDs up in pg_type; a failure leaves them unnamed.
  void LookUpTypes(const Context* ctx, const std::vector<TypeOid>& oids);

  bool streaming_ = false;

 private:
  // Waits up to a second for the server's next bytes: true when they
  // came. While ctx is done the command in progress is cancelled, again
  // each second, and the connection given up after kCancelGrace (see
  // NextResult).
  Result<bool> AwaitReadable(const Context* ctx, Wait& wait) {
    PGconn* c = conn_.get();
    using Clock = std::chrono::steady_clock;
    int timeout_ms = 1000;
    if (ctx != nullptr) {
      if (ctx->Done()) {
        auto now = Clock::now();
        if (!wait.first_cancel) wait.first_cancel = now;
        if (now - *wait.first_cancel >= kCancelGrace) {
          broken_ = true;
          if (PQsocket(c) >= 0) ::shutdown(PQsocket(c), SHUT_RDWR);
          return std::unexpected(ctx->Err().error());
        }
        if (!wait.cancelled_at || now - *wait.cancelled_at >= std::chrono::seconds(1)) {
          SendCancel();
          wait.cancelled_at = now;
        }
      } else if (auto dl = ctx->Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
      }
    }
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) {
      broken_ = true;
      return Fail(ConnMessage(c));
    }
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) return false;
      broken_ = true;
      return Fail(fmt::format("wait for the server: {}", std::strerror(errno)));
    }
    if (rc == 0 && ctx != nullptr && !wait.watched && ctx->Notice()) {
      wait.watched = true;
      wait.watch = LockWatch(*ctx, PostgresLockProbe(c),
                             Clock::now() - std::chrono::milliseconds(timeout_ms));
    }
    return rc > 0;
  }

  Result<void> ConsumeInput() {
    if (!PQconsumeInput(conn_.get())) {
      broken_ = true;
      return Fail(ConnMessage(conn_.get()));
    }
    return {};
  }

  void FlushDeallocations() {
    // An aborted transaction refuses DEALLOCATE; wait for it to end.
    if (PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) return;
    std::string sql;
    {
      base::MutexLock lock(deallocations_mu_);
      for (const auto& n : pending_deallocations_) sql += fmt::format("DEALLOCATE {};", n);
      pending_deallocations_.clear();
    }
    if (sql.empty()) return;
    if (!PQsendQuery(conn_.get(), sql.c_str())) {
      if (PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
      return;
    }
    (void)Finish(nullptr);
  }

  ConnPtr conn_;
  // Shared with a cancel still on its way when the session goes.
  std::shared_ptr<PGcancel> cancel_;
  std::shared_ptr<CancelFlight> flight_ = std::make_shared<CancelFlight>();
  bool broken_ = false;
  uint64_t statements_ = 0;
  base::Mutex deallocations_mu_;
  std::vector<std::string> pending_deallocations_ KO_GUARDED_BY(deallocations_mu_);
  // Server-side statements kept for the session, by their text.
  struct KeptStmt {
    std::string name;
    int users = 0;
  };
  static constexpr size_t kMaxKept = 24;
  std::unordered_map<std::string, KeptStmt> kept_ KO_GUARDED_BY(deallocations_mu_);
  std::unordered_map<TypeOid, std::string> type_names_;
};

void Session::LookUpTypes(const Context* ctx, const std::vector<TypeOid>& oids) {
  if (oids.empty() || !Ready(ctx)) return;
  if (PQtransactionStatus(conn_.get()) == PQTRANS_INERROR) return;
  std::string list = "{";
  for (size_t i = 0; i < oids.size(); ++i) {
    if (i > 0) list += ',';
    list += std::to_string(oids[i]);
  }
  list += '}';
  const char* values[] = {list.c_str()};
  if (!Sent(PQsendQueryParams(conn_.get(),
                              "SELECT oid, CASE typtype WHEN 'e' THEN 'enum' ELSE typname END "
                              "FROM pg_catalog.pg_type WHERE oid = ANY($1::oid[])",
                              1, nullptr, values, nullptr, nullptr, 0),
            false)) {
    return;
  }
  std::optional<Context::HookGuard> guard;
  if (ctx != nullptr) guard.emplace(ctx->OnCancel([this] { SendCancelAsync(); }));
  for (;;) {
    auto r = NextResult(ctx);
    if (!r || !*r) break;
    const PGresult* res = r->get();
    if (PQresultStatus(res) != PGRES_TUPLES_OK) continue;
    for (int row = 0; row < PQntuples(res); ++row) {
      TypeOid oid = 0;
      const char* o = PQgetvalue(res, row, 0);
      std::from_chars(o, o + std::strlen(o), oid);
      type_names_[oid] = base::ToUpper(base::TrimSpace(PQgetvalue(res, row, 1)));
    }
  }
}

// The columns of a described result, each nullable (libpq tells no more).
void DescribeColumns(const PGresult* r, std::vector<ColumnMeta>& columns,
                     std::vector<TypeOid>& oids) {
  int n = PQnfields(r);
  columns.resize(n);
  oids.resize(n);
  for (int i = 0; i < n; ++i) {
    columns[i].name = PQfname(r, i);
    oids[i] = PQftype(r, i);
    columns[i].nullable = true;
  }
}

// Names the types of the columns not named yet from the built-in table or
// the session's cache; the OIDs of those it cannot name go to `unnamed`,
// once each, for a lookup.
void NameColumnTypes(const Session& s, std::vector<ColumnMeta>& columns,
                     const std::vector<TypeOid>& oids, std::vector<TypeOid>& unnamed) {
  unnamed.clear();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].database_type.empty()) continue;
    if (const char* b = internal::BuiltinTypeName(oids[i])) {
      columns[i].database_type = b;
    } else if (const std::string* cached = s.CachedTypeName(oids[i])) {
      columns[i].database_type = *cached;
    } else if (std::find(unnamed.begin(), unnamed.end(), oids[i]) == unnamed.end()) {
      unnamed.push_back(oids[i]);
    }
  }
}

// How the rows of a result travel. A plain query streams in single-row
// mode, one libpq result per row. A page (a read the caller bounds) whose
// text cannot go through COPY (PgCopyRows) runs as a cursor fetched in
// chunks, all its commands sent at once in pipeline
// mode: the server sends its rows without waiting for the client, as a
// streamed query does, while each chunk costs libpq one result instead of
// one per row.
enum class Arrival { kRowByRow, kChunks };

// A result read through libpq. The first rows (or the end) of the command
// are read when the query starts, so that the columns are known before the
// first row.
class PgRows final : public Rows {
 public:
  // A page names the number of commands it sent before its sync point;
  // own_transaction: its BEGIN and COMMIT were among them, so a failure
  // that left their transaction open is rolled back here.
  PgRows(std::shared_ptr<Session> s, const Context& ctx, Arrival arrival, int commands,
         bool own_transaction)
      : s_(std::move(s)),
        ctx_(&ctx),
        arrival_(arrival),
        commands_left_(commands),
        own_transaction_(own_transaction),
        cancel_on_close_(!s_->InTransaction()) {}
  ~PgRows() override { (void)Close(); }

  // Reads the first result that carries rows after the command was sent.
  Result<void> Start() {
    s_->streaming_ = true;
    open_ = true;
    released_ = false;
    guard_.emplace(ctx_->OnCancel([s = s_.get()] { s->SendCancelAsync(); }));
    auto first = Pull();
    if (!first) return Abandon(std::move(first).error());
    ResultPtr r = std::move(*first);
    if (!r) {
      done_ = true;
      return End();
    }
    if (IsErrorStatus(PQresultStatus(r.get()))) return Abandon(Error(ResultMessage(r.get())));
    Describe(r.get());
    if (PQntuples(r.get()) > 0) {
      Hold(std::move(r));
      return {};
    }
    // No rows at all: the connection is free again, so unknown type names
    // can be looked up at once. A result with rows keeps them unnamed.
    done_ = true;
    // A page's later commands must still succeed for its read to.
    while (open_ && arrival_ == Arrival::kChunks) {
      auto more = Pull();
      if (!more) return Abandon(std::move(more).error());
      if (*more && IsErrorStatus(PQresultStatus(more->get()))) {
        return Abandon(Error(ResultMessage(more->get())));
      }
    }
    KO_TRY(End());
    if (!unnamed_.empty()) {
      s_->LookUpTypes(ctx_, unnamed_);
      NameColumns();
    }
    return {};
  }

  const std::vector<ColumnMeta>& Columns() const override { return columns_; }
  std::span<const Value> Current() const override {
    DecodeCurrent();
    return values_;
  }
  std::span<Value> Take() override {
    DecodeCurrent();
    return values_;
  }
  // Each cell is decoded straight into its place: a value decoded into
  // values_ first would be moved once more, and destroyed, for every cell.
  size_t TakeInto(ValueSink& places) override {
    if (decoded_) return Rows::TakeInto(places);
    const PGresult* r = batch_.get();
    const int n = static_cast<int>(values_.size());
    for (int i = 0; i < n; ++i) {
      // A NULL needs no destruction: the cell is built over it.
      ::new (&places.Place(static_cast<size_t>(i))) Value(DecodeAt(r, current_, i));
    }
    return values_.size();
  }

  Result<bool> Next() override {
    if (done_) return false;
    if (row_ < batch_rows_) {
      Advance();
      return true;
    }
    batch_.reset();
    batch_rows_ = row_ = 0;
    while (open_) {
      auto pulled = Pull();
      if (!pulled) {
        auto ended = Abandon(std::move(pulled).error());
        return std::unexpected(std::move(ended).error());
      }
      ResultPtr r = std::move(*pulled);
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          // A result without rows ends a streamed command and is an empty
          // chunk of a page: either way the next result tells.
          if (PQntuples(r.get()) == 0) continue;
          Hold(std::move(r));
          Advance();
          return true;
        default: {
          Error err(ResultMessage(r.get()));
          auto ended = Abandon(std::move(err));
          return std::unexpected(std::move(ended).error());
        }
      }
    }
    done_ = true;
    KO_TRY(End());
    return false;
  }

  Result<void> Close() override {
    done_ = true;
    batch_.reset();
    batch_rows_ = row_ = 0;
    Result<void> out;
    // What is already buffered is read without waiting; only a result the
    // server is still sending needs a cancel (or, in a transaction, the
    // rest of its rows).
    if (open_ && arrival_ == Arrival::kChunks) {
      if (ReadBufferedPage() || !cancel_on_close_) {
        out = Drain(nullptr);
      } else {
        // A cancel that reaches the server between two fetches is lost:
        // waiting under a cancelled context repeats it until the page ends.
        auto cancelled = Context::WithCancel(Context::Background());
        cancelled->Cancel();
        out = Drain(cancelled.get());
      }
    } else if (open_ && s_->pg() != nullptr) {
      open_ = false;
      PGconn* c = s_->pg();
      bool finished = false;
      while (!PQisBusy(c)) {
        ResultPtr r(PQgetResult(c));
        if (!r) {
          finished = true;
          break;
        }
      }
      if (!finished) {
        if (cancel_on_close_) s_->SendCancel();
        for (;;) {
          auto r = s_->NextResult(nullptr);
          if (!r) {
            out = std::unexpected(std::move(r).error());
            break;
          }
          if (!*r) break;
        }
      }
    }
    open_ = false;
    Release();
    return out;
  }

 private:
  void Hold(ResultPtr r) {
    batch_ = std::move(r);
    batch_rows_ = PQntuples(batch_.get());
    row_ = 0;
  }

  // The command's next result, nullptr once it has delivered all of them.
  // A page's commands other than its fetches give nothing to read: they
  // are skipped, and its sync point ends it.
  Result<ResultPtr> Pull() {
    if (arrival_ == Arrival::kRowByRow) return s_->NextResult(ctx_);
    for (;;) {
      KO_TRY(ResultPtr r, NextOfPage(ctx_));
      switch (PQresultStatus(r.get())) {
        case PGRES_PIPELINE_SYNC:
          KO_TRY(LeavePipeline());
          return ResultPtr();
        case PGRES_COMMAND_OK:
        case PGRES_PIPELINE_ABORTED:
          continue;
        default:
          return r;
      }
    }
  }

  // A page's next result, past the ends of its commands. Every command
  // ends once and the sync point comes after the last: a connection that
  // gives anything else is lost.
  Result<ResultPtr> NextOfPage(const Context* ctx) {
    for (;;) {
      KO_TRY(ResultPtr r, s_->NextResult(ctx));
      if (r) return r;
      if (commands_left_ == 0 || !s_->Connected()) {
        s_->MarkBroken();
        return Fail(ConnMessage(s_->pg()));
      }
      --commands_left_;
    }
  }

  Result<void> LeavePipeline() {
    open_ = false;
    if (!PQexitPipelineMode(s_->pg())) {
      s_->MarkBroken();
      return Fail(ConnMessage(s_->pg()));
    }
    return {};
  }

  // Reads the results of a page that are already buffered, without
  // waiting: true when they reached its sync point.
  bool ReadBufferedPage() {
    PGconn* c = s_->pg();
    while (open_ && c != nullptr && !PQisBusy(c)) {
      ResultPtr r(PQgetResult(c));
      if (!r) {
        if (commands_left_ == 0) return false;
        --commands_left_;
      } else if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) {
        return LeavePipeline().has_value();
      }
    }
    return !open_;
  }

  // Reads a page's results up to its sync point, ignoring them.
  Result<void> Drain(const Context* ctx) {
    while (open_) {
      auto r = NextOfPage(ctx);
      if (!r) {
        open_ = false;
        s_->MarkBroken();
        return std::unexpected(std::move(r).error());
      }
      if (*r && PQresultStatus(r->get()) == PGRES_PIPELINE_SYNC) return LeavePipeline();
    }
    return {};
  }

  // The connection is free again: a page's own transaction that a failure
  // left open is rolled back, and the cancel hook goes.
  void Release() {
    if (released_) return;
    released_ = true;
    s_->streaming_ = false;
    guard_.reset();
    if (own_transaction_ && s_->Connected() && s_->InTransaction()) {
      (void)s_->Simple(nullptr, "ROLLBACK");
    }
    own_transaction_ = false;
  }

  // The command has delivered its last result: read to its end so the
  // connection can take the next one.
  Result<void> End() {
    Result<void> out;
    if (arrival_ == Arrival::kChunks) {
      out = Drain(ctx_);
    } else {
      open_ = false;
      for (;;) {
        auto r = s_->NextResult(ctx_);
        if (!r) {
          out = std::unexpected(std::move(r).error());
          break;
        }
        if (!*r) break;
      }
    }
    Release();
    return out;
  }

  // A failed read: read what is left, then report the context's error if
  // it was the cancel that ended it.
  Result<void> Abandon(Error err) {
    done_ = true;
    batch_.reset();
    batch_rows_ = row_ = 0;
    if (open_) {
      if (arrival_ == Arrival::kChunks) {
        (void)Drain(nullptr);
      } else {
        open_ = false;
        for (;;) {
          auto r = s_->NextResult(nullptr);
          if (!r || !*r) break;
        }
      }
    }
    Release();
    if (ctx_->Done()) return std::unexpected(ctx_->Err().error());
    return std::unexpected(std::move(err));
  }

  void Describe(const PGresult* r) {
    DescribeColumns(r, columns_, oids_);
    values_.resize(columns_.size());
    NameColumns();
  }

  void NameColumns() { NameColumnTypes(*s_, columns_, oids_, unnamed_); }

  // The next row of the batch becomes the current one; its cells are
  // decoded when they are asked for.
  void Advance() {
    current_ = row_++;
    decoded_ = false;
  }

  Value DecodeAt(const PGresult* r, int row, int column) const {
    // libpq gives a NULL the length 0, so only an empty text asks.
    const int len = PQgetlength(r, row, column);
    if (len == 0 && PQgetisnull(r, row, column)) return Value();
    return internal::DecodeCell(oids_[column], PQgetvalue(r, row, column),
                                static_cast<size_t>(len));
  }

  // The current row's cells in values_, for Current() and Take().
  void DecodeCurrent() const {
    if (decoded_ || !batch_) return;
    decoded_ = true;
    const int n = static_cast<int>(values_.size());
    for (int i = 0; i < n; ++i) {
      Value& v = values_[i];
      // Made in place: the cell the caller took was moved from, and
      // assigning through the variant would move each value once more.
      std::destroy_at(&v);
      ::new (&v) Value(DecodeAt(batch_.get(), current_, i));
    }
  }

  std::shared_ptr<Session> s_;
  const Context* ctx_;
  Arrival arrival_;
  int commands_left_;  // of a page: the commands whose results have not ended
  bool own_transaction_;
  bool cancel_on_close_;
  bool open_ = false;      // the command is still in progress on the connection
  bool released_ = true;  // the connection is no longer held for this result
  bool done_ = false;  // every row has been handed out
  ResultPtr batch_;    // the result whose rows are being handed out
  int batch_rows_ = 0;
  int row_ = 0;        // the next row of batch_
  int current_ = 0;    // the row of batch_ that Next() reached
  mutable bool decoded_ = false;  // values_ holds the current row's cells
  std::vector<ColumnMeta> columns_;
  std::vector<TypeOid> oids_;
  std::vector<TypeOid> unnamed_;
  mutable std::vector<Value> values_;
  // Last member: released before the session it cancels.
  std::optional<Context::HookGuard> guard_;
};

// A page read through COPY, which leaves the rows to the program: each
// line of COPY's text format is split and decoded here, where libpq would
// build a result object for every row or chunk. COPY binds no arguments,
// so the page's query comes with its arguments written in as literals, and
// gives no description of its columns: the query is described first, in
// the same transaction as its copy (the page's own when it runs outside
// one), so that no change to its tables comes between the two. Closed
// early, the copy is read to its end inside a caller's transaction, where
// a cancel would abort it, and else cancelled unless all of it has come.
class PgCopyRows final : public Rows {
 public:
  // max_rows: the most rows the page can have (its LIMIT). Its last eighth
  // comes in what is left of the copy, which a gathering wait would hold
  // for its whole length: those lines are read as they come.
  PgCopyRows(std::shared_ptr<Session> s, const Context& ctx, int64_t max_rows)
      : s_(std::move(s)),
        ctx_(&ctx),
        own_transaction_(!s_->InTransaction()),
        cancel_on_close_(own_transaction_),
        gather_until_(max_rows - max_rows / 8) {}
  ~PgCopyRows() override { (void)Close(); }

  // Describes the query and starts its copy. False, with the connection
  // as it was, when the description asks for arguments after all: the
  // text held a marker that its reading missed, and the page must be read
  // the way that binds them.
  Result<bool> Open(const std::string& select) {
    auto described = s_->DescribeUnnamed(ctx_, select, own_transaction_);
    if (!described || PQnparams(described->get()) != 0) {
      RollBackOwn();
      if (!described) return std::unexpected(std::move(described).error());
      return false;
    }
    DescribeColumns(described->get(), columns_, oids_);
    values_.resize(columns_.size());
    NameColumnTypes(*s_, columns_, oids_, unnamed_);
    // The newline ends a comment that the text might end in.
    const std::string copy = "COPY (" + select + "\n) TO STDOUT";
    auto sent = s_->Sent(
        PQsendQueryParams(s_->pg(), copy.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0),
        false);
    if (!sent) {
      RollBackOwn();
      return std::unexpected(std::move(sent).error());
    }
    KO_TRY(Start());
    return true;
  }

  const std::vector<ColumnMeta>& Columns() const override { return columns_; }
  std::span<const Value> Current() const override {
    DecodeCurrent();
    return values_;
  }
  std::span<Value> Take() override {
    DecodeCurrent();
    return values_;
  }
  size_t TakeInto(ValueSink& places) override {
    if (decoded_ || !line_) return Rows::TakeInto(places);
    for (size_t i = 0; i < fields_.size(); ++i) ::new (&places.Place(i)) Value(DecodeAt(i));
    return fields_.size();
  }

  Result<bool> Next() override {
    if (done_) return false;
    if (held_) {
      held_ = false;
      return true;
    }
    auto line = ReadLine();
    if (!line) {
      auto ended = Abandon(std::move(line).error());
      return std::unexpected(std::move(ended).error());
    }
    if (*line) return true;
    done_ = true;
    KO_TRY(End());
    return false;
  }

  Result<void> Close() override {
    done_ = true;
    held_ = false;
    line_.reset();
    Result<void> out;
    if (open_) {
      std::optional<Error> failure;
      out = Drain(cancel_on_close_, &failure);
      // All of it came: the page's own transaction ends as it would have
      // after its last row.
      if (out && !failure) out = CommitOwn(nullptr);
    }
    Release();
    return out;
  }

 private:
  // Reads the COPY's start, then its first line or its end: a page without
  // rows has its column types looked up while the connection is free.
  Result<void> Start() {
    s_->streaming_ = true;
    open_ = true;
    released_ = false;
    guard_.emplace(ctx_->OnCancel([s = s_.get()] { s->SendCancelAsync(); }));
    auto first = s_->NextResult(ctx_);
    if (!first) return Abandon(std::move(first).error());
    if (!*first) {
      open_ = false;
      s_->MarkBroken();
      return Abandon(Error("the server ended the page's COPY before it began"));
    }
    const ExecStatusType st = PQresultStatus(first->get());
    if (st != PGRES_COPY_OUT) {
      return Abandon(Error(IsErrorStatus(st) ? ResultMessage(first->get())
                                             : "the server did not start the page's COPY"));
    }
    copying_ = true;
    gather_ = s_->CopyGather();
    auto line = ReadLine();
    if (!line) return Abandon(std::move(line).error());
    if (*line) {
      held_ = true;
      return {};
    }
    done_ = true;
    KO_TRY(End());
    if (!unnamed_.empty()) {
      s_->LookUpTypes(ctx_, unnamed_);
      NameColumnTypes(*s_, columns_, oids_, unnamed_);
    }
    return {};
  }

  // The copy's next line, split into fields_: false at its end.
  Result<bool> ReadLine() {
    line_.reset();
    PGconn* c = s_->pg();
    for (;;) {
      char* buf = nullptr;
      const int n = PQgetCopyData(c, &buf, 1);
      if (n > 0) {
        line_.reset(buf);
        ++lines_;
        return Split(static_cast<size_t>(n));
      }
      if (n == -1) {
        copying_ = false;
        return false;
      }
      if (n == -2) return std::unexpected(Lost());
      KO_TRY(s_->GatherInput(ctx_, wait_, lines_ < gather_until_ ? gather_ : 0));
    }
  }

  Result<bool> Split(size_t len) {
    if (!internal::SplitCopyLine(line_.get(), len, fields_)) {
      return Fail("a line of the page's COPY ended without its newline");
    }
    // A row of no columns is an empty line, as a row of one empty text is.
    if (columns_.empty() && fields_.size() == 1 && !fields_[0].null && fields_[0].size == 0) {
      fields_.clear();
    }
    if (fields_.size() != columns_.size()) {
      return Fail(fmt::format("a line of the page's COPY has {} fields where its query has {} columns",
                              fields_.size(), columns_.size()));
    }
    decoded_ = false;
    return true;
  }

  // The connection failed in the middle of the copy: nothing more can be
  // read from it.
  Error Lost() {
    s_->MarkBroken();
    open_ = copying_ = false;
    return Error(ConnMessage(s_->pg()));
  }

  // Reads the COPY's results after its last line, the first error into
  // `failure`: an error that ended the copy part way, or at its start.
  Result<void> ReadResults(const Context* ctx, std::optional<Error>* failure) {
    while (open_) {
      auto r = s_->NextResult(ctx);
      if (!r) {
        open_ = false;
        return std::unexpected(std::move(r).error());
      }
      if (!*r) {
        open_ = false;
        break;
      }
      if (IsErrorStatus(PQresultStatus(r->get())) && !*failure) {
        *failure = Error(ResultMessage(r->get()));
      }
    }
    return {};
  }

  // The copy has delivered its last line: its own result tells whether it
  // failed part way (that error is the read's), and a page in its own
  // transaction commits it.
  Result<void> End() {
    std::optional<Error> failure;
    Result<void> out = ReadResults(ctx_, &failure);
    if (out && failure) {
      out = ctx_->Done() ? std::unexpected(ctx_->Err().error()) : std::unexpected(*failure);
    }
    if (out) out = CommitOwn(ctx_);
    Release();
    return out;
  }

  // Reads, without waiting for the server, what of the copy has already
  // come: true when that was all of it, its results included.
  bool ReadBuffered(std::optional<Error>* failure) {
    PGconn* c = s_->pg();
    bool consumed = false;
    while (copying_) {
      char* buf = nullptr;
      const int n = PQgetCopyData(c, &buf, 1);
      PqMemPtr held(buf);
      if (n > 0) continue;
      if (n == -1) {
        copying_ = false;
        break;
      }
      if (n == 0 && !consumed && PQconsumeInput(c)) {
        consumed = true;
        continue;
      }
      return false;
    }
    while (open_ && !PQisBusy(c)) {
      ResultPtr r(PQgetResult(c));
      if (!r) {
        open_ = false;
      } else if (IsErrorStatus(PQresultStatus(r.get())) && !*failure) {
        *failure = Error(ResultMessage(r.get()));
      }
    }
    return !open_;
  }

  // Reads what is left of the copy and its results, ignoring the rows.
  // With `cancel`, a copy the server is still sending is cancelled, and the
  // cancel repeated while the wait goes on (one that reaches the server
  // just as the copy ends is lost), until the grace of a cancelled call.
  Result<void> Drain(bool cancel, std::optional<Error>* failure) {
    if (!open_) return {};
    if (!s_->Connected()) return std::unexpected(Lost());
    std::shared_ptr<Context> cancelled;
    if (cancel && !ReadBuffered(failure)) {
      cancelled = Context::WithCancel(Context::Background());
      cancelled->Cancel();
    }
    Session::Wait wait;
    PGconn* c = s_->pg();
    while (copying_) {
      char* buf = nullptr;
      const int n = PQgetCopyData(c, &buf, 1);
      PqMemPtr held(buf);
      if (n > 0) continue;
      if (n == -1) {
        copying_ = false;
        break;
      }
      if (n == -2) return std::unexpected(Lost());
      auto waited = s_->AwaitInput(cancelled.get(), wait);
      if (!waited) {
        open_ = copying_ = false;
        return waited;
      }
    }
    return ReadResults(cancelled.get(), failure);
  }

  // A failed read: what is left is read (or cancelled, as a close does),
  // then the context's error is the read's if it was the cancel that ended
  // it.
  Result<void> Abandon(Error err) {
    done_ = true;
    held_ = false;
    line_.reset();
    std::optional<Error> failure;
    (void)Drain(cancel_on_close_, &failure);
    Release();
    if (ctx_->Done()) return std::unexpected(ctx_->Err().error());
    return std::unexpected(std::move(err));
  }

  // Through the extended protocol, as the cursor pipeline's COMMIT went:
  // a page's statements never take the simple protocol's path.
  Result<void> CommitOwn(const Context* ctx) {
    if (!own_transaction_) return {};
    s_->streaming_ = false;
    KO_TRY(s_->Ready(ctx));
    KO_TRY(s_->Sent(
        PQsendQueryParams(s_->pg(), "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0), false));
    KO_TRY(s_->Finish(ctx));
    own_transaction_ = false;
    return {};
  }

  // The page's own transaction, when a failure left it open.
  void RollBackOwn() {
    if (own_transaction_ && s_->Connected() && s_->InTransaction()) {
      (void)s_->Simple(nullptr, "ROLLBACK");
    }
    own_transaction_ = false;
  }

  // The connection is free again.
  void Release() {
    if (released_) return;
    released_ = true;
    s_->streaming_ = false;
    guard_.reset();
    RollBackOwn();
  }

  Value DecodeAt(size_t i) const {
    const internal::CopyField& f = fields_[i];
    if (f.null) return Value();
    return internal::DecodeCell(oids_[i], f.data, f.size);
  }

  // The current line's cells in values_, for Current() and Take().
  void DecodeCurrent() const {
    if (decoded_ || !line_) return;
    decoded_ = true;
    for (size_t i = 0; i < fields_.size(); ++i) {
      Value& v = values_[i];
      std::destroy_at(&v);
      ::new (&v) Value(DecodeAt(i));
    }
  }

  std::shared_ptr<Session> s_;
  const Context* ctx_;
  bool own_transaction_;  // the page's BEGIN ran and its transaction is not over
  const bool cancel_on_close_;
  bool open_ = false;     // the COPY's results have not all been read
  bool copying_ = false;  // its lines have not all been read
  bool released_ = true;  // the connection is no longer held for this result
  bool done_ = false;     // every row has been handed out
  bool held_ = false;     // the line read at the start has not been handed out
  Session::Wait wait_;    // of the cancels of waits for lines
  int gather_ = 0;        // the bytes a wait for lines lets gather
  int64_t lines_ = 0;
  int64_t gather_until_;
  PqMemPtr line_;         // the current line, split into fields_
  std::vector<internal::CopyField> fields_;
  mutable bool decoded_ = false;  // values_ holds the current line's cells
  std::vector<ColumnMeta> columns_;
  std::vector<TypeOid> oids_;
  std::vector<TypeOid> unnamed_;
  mutable std::vector<Value> values_;
  // Last member: released before the session it cancels.
  std::optional<Context::HookGuard> guard_;
};

// The page's text with its arguments written in as literals of the very
// texts Params::Fill sends: a text as an unknown-typed literal, which the
// server resolves as it resolves an unknown-typed parameter, a byte string
// (which Fill sends as a bytea) as a bytea, NULL as NULL, each in
// parentheses so that it runs into no token beside it. Nothing when the
// session or the text leaves doubt, and the page then binds them.
std::optional<std::string> InlineArguments(PGconn* c, const std::string& sql, const Params& p) {
  const char* conforming = PQparameterStatus(c, "standard_conforming_strings");
  if (conforming == nullptr || std::strcmp(conforming, "on") != 0) return std::nullopt;
  std::vector<std::string> literals;
  literals.reserve(p.values.size());
  for (size_t i = 0; i < p.values.size(); ++i) {
    const char* v = p.values[i];
    if (v == nullptr) {
      literals.emplace_back("(NULL)");
      continue;
    }
    if (p.formats[i] == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string& lit = literals.emplace_back("('\\x");
      lit.reserve(lit.size() + 2 * static_cast<size_t>(p.lengths[i]) + 24);
      for (int k = 0; k < p.lengths[i]; ++k) {
        const auto b = static_cast<unsigned char>(v[k]);
        lit += kHex[b >> 4];
        lit += kHex[b & 15];
      }
      lit += "'::pg_catalog.bytea)";
      continue;
    }
    const size_t len = std::strlen(v);
    // A text that is no UTF-8 gets the server's refusal of a parameter.
    if (!base::ValidUTF8(std::string_view(v, len))) return std::nullopt;
    PqMemPtr escaped(PQescapeLiteral(c, v, len));
    if (!escaped) return std::nullopt;
    literals.push_back(fmt::format("({})", escaped.get()));
  }
  return internal::InlinePlaceholders(sql, literals);
}

// Sends through `send` and opens the stream of its result.
template <typename SendFn>
Result<std::unique_ptr<Rows>> StartQuery(const std::shared_ptr<Session>& s, const Context& ctx,
                                         SendFn&& send) {
  KO_TRY(s->Ready(&ctx));
  auto rows = std::make_unique<PgRows>(s, ctx, Arrival::kRowByRow, 0, false);
  KO_TRY(s->Sent(send(s->pg()), true));
  KO_TRY(rows->Start());
  return std::unique_ptr<Rows>(std::move(rows));
}

template <typename SendFn>
Result<int64_t> RunExec(const std::shared_ptr<Session>& s, const Context& ctx, SendFn&& send) {
  KO_TRY(s->Ready(&ctx));
  KO_TRY(s->Sent(send(s->pg()), true));
  auto guard = ctx.OnCancel([p = s.get()] { p->SendCancelAsync(); });
  KO_TRY(auto out, s->Finish(&ctx));
  return out.rows_affected;
}

class PgStmt final : public Stmt {
 public:
  // A statement with kept_sql is the session's to free (Session::Keep).
  PgStmt(std::shared_ptr<Session> s, std::string name, std::string kept_sql = {})
      : s_(std::move(s)), name_(std::move(name)), kept_sql_(std::move(kept_sql)) {}
  ~PgStmt() override {
    if (kept_sql_.empty()) {
      s_->Deallocate(std::move(name_));
    } else {
      s_->Release(kept_sql_);
    }
  }

  const std::string& name() const { return name_; }
  const Session* session() const { return s_.get(); }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override {
    Params p;
    KO_TRY(p.Fill(args));
    return StartQuery(s_, ctx, [&](PGconn* c) {
      return PQsendQueryPrepared(c, name_.c_str(), static_cast<int>(args.size()), p.values.data(),
                                 p.lengths.data(), p.formats.data(), 0);
    });
  }

  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override {
    Params p;
    KO_TRY(p.Fill(args));
    return RunExec(s_, ctx, [&](PGconn* c) {
      return PQsendQueryPrepared(c, name_.c_str(), static_cast<int>(args.size()), p.values.data(),
                                 p.lengths.data(), p.formats.data(), 0);
    });
  }

 private:
  std::shared_ptr<Session> s_;
  std::string name_;
  std::string kept_sql_;
};

class PgConn final : public Conn {
 public:
  explicit PgConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~PgConn() override { s_->Close(); }

  Result<void> Ping(const Context& ctx) override {
    KO_TRY(s_->Simple(&ctx, ""));
    return {};
  }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    Params p;
    KO_TRY(p.Fill(args));
    return StartQuery(s_, ctx, [&](PGconn* c) {
      return PQsendQueryParams(c, sql.c_str(), static_cast<int>(args.size()), p.types.data(),
                               p.values.data(), p.lengths.data(), p.formats.data(), 0);
    });
  }

  Result<std::unique_ptr<Rows>> QueryBounded(const Context& ctx, const std::string& sql,
                                             std::span<const Value> args,
                                             int64_t max_rows) override {
    if (max_rows <= 0) return Query(ctx, sql, args);
    Params p;
    KO_TRY(p.Fill(args));
    KO_TRY(s_->Ready(&ctx));
    if (std::optional<std::string> select = InlineArguments(s_->pg(), sql, p)) {
      auto rows = std::make_unique<PgCopyRows>(s_, ctx, max_rows);
      KO_TRY(bool copied, rows->Open(*select));
      if (copied) return std::unique_ptr<Rows>(std::move(rows));
    }
    // The text could not be read for certain: the page binds its arguments,
    // in a cursor.
    // Outside a transaction the page opens its own, which the cursor needs;
    // inside one it runs there, as a plain query would.
    const bool own_transaction = !s_->InTransaction();
    const int64_t chunk =
        std::max(kPageChunkRows, (max_rows + kMaxPageFetches - 1) / kMaxPageFetches);
    const int64_t fetches = (max_rows + chunk - 1) / chunk;
    // The cursor, its fetches and CLOSE, with BEGIN and COMMIT around them.
    const int commands = static_cast<int>(fetches) + 2 + (own_transaction ? 2 : 0);
    auto rows =
        std::make_unique<PgRows>(s_, ctx, Arrival::kChunks, commands, own_transaction);
    KO_TRY(s_->SendPage(sql, p, static_cast<int>(args.size()), own_transaction, fetches, chunk));
    KO_TRY(rows->Start());
    return std::unique_ptr<Rows>(std::move(rows));
  }

  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override {
    if (args.empty()) {
      KO_TRY(auto out, s_->Simple(&ctx, sql));
      return out.rows_affected;
    }
    Params p;
    KO_TRY(p.Fill(args));
    return RunExec(s_, ctx, [&](PGconn* c) {
      return PQsendQueryParams(c, sql.c_str(), static_cast<int>(args.size()), p.types.data(),
                               p.values.data(), p.lengths.data(), p.formats.data(), 0);
    });
  }

  // Every statement goes out before the first answer is read: a run costs
  // one round trip instead of one per statement, and each answer is still
  // read and checked in order.
  Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                       std::span<const StmtRun> runs) override {
    if (runs.empty()) return std::vector<int64_t>{};
    KO_TRY(s_->Ready(&ctx));
    Params p;
    return s_->Pipeline(&ctx, runs.size(), [&](PGconn* c, size_t i) -> Result<void> {
      const auto* stmt = dynamic_cast<const PgStmt*>(runs[i].stmt);
      if (stmt == nullptr || stmt->session() != s_.get()) {
        return Fail("statement prepared on another connection");
      }
      KO_TRY(p.Fill(runs[i].args));
      if (!PQsendQueryPrepared(c, stmt->name().c_str(), static_cast<int>(runs[i].args.size()),
                               p.values.data(), p.lengths.data(), p.formats.data(), 0)) {
        return Fail(ConnMessage(c));
      }
      return {};
    });
  }

  // The extended protocol refuses a text of several statements.
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    return RunExec(s_, ctx, [&](PGconn* c) {
      return PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    });
  }

  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) override {
    KO_TRY(s_->Ready(&ctx));
    std::string name = s_->NextStatementName();
    KO_TRY(s_->Sent(PQsendPrepare(s_->pg(), name.c_str(), sql.c_str(), 0, nullptr), false));
    auto guard = ctx.OnCancel([p = s_.get()] { p->SendCancelAsync(); });
    KO_TRY(s_->Finish(&ctx));
    return std::unique_ptr<Stmt>(std::make_unique<PgStmt>(s_, std::move(name)));
  }

  Result<std::unique_ptr<Stmt>> PrepareKept(const Context& ctx, const std::string& sql) override {
    if (std::string name = s_->Kept(sql); !name.empty()) {
      return std::unique_ptr<Stmt>(std::make_unique<PgStmt>(s_, std::move(name), sql));
    }
    KO_TRY(s_->Ready(&ctx));
    std::string name = s_->NextStatementName();
    KO_TRY(s_->Sent(PQsendPrepare(s_->pg(), name.c_str(), sql.c_str(), 0, nullptr), false));
    auto guard = ctx.OnCancel([p = s_.get()] { p->SendCancelAsync(); });
    KO_TRY(s_->Finish(&ctx));
    s_->Keep(sql, name);
    return std::unique_ptr<Stmt>(std::make_unique<PgStmt>(s_, std::move(name), sql));
  }

  Result<void> Begin(const Context& ctx) override {
    KO_TRY(s_->Simple(&ctx, "BEGIN"));
    return {};
  }

  Result<void> Commit(const Context& ctx) override {
    // Until COMMIT goes out, a failure leaves the transaction unfinished,
    // and the server rolls it back.
    KO_TRY(s_->Ready(&ctx));
    auto done = s_->Simple(&ctx, "COMMIT");
    // An answer that is an error came from the server, which refused the
    // commit; a connection that went before its answer came leaves the
    // server's decision unknown (a cancellation waits for the answer).
    if (!done && !s_->Connected()) return std::unexpected(CommitOutcomeUnknown(done.error()));
    KO_TRY(auto out, std::move(done));
    // The server answers COMMIT of a failed transaction by rolling it back,
    // without an error: that must not read as a commit.
    if (out.rolled_back) return Fail("commit unexpectedly resulted in rollback");
    return {};
  }

  // A rollback runs even when the context is already cancelled: a cancelled
  // run must still undo its open transaction.
  Result<void> Rollback(const Context&) override {
    KO_TRY(s_->Simple(nullptr, "ROLLBACK"));
    return {};
  }

  bool Healthy() const override { return s_->Healthy(); }

 private:
  std::shared_ptr<Session> s_;
};

class PgDriver final : public Driver {
 public:
  std::string Name() const override { return kDriverName; }
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) override;
};

Result<std::unique_ptr<Conn>> PgDriver::Connect(const Context& ctx, const std::string& dsn) {
  KO_TRY(ctx.Err());
  auto fail = [&dsn](const std::string& msg) {
    return Fail(internal::RedactSecrets(msg, dsn));
  };

  // The user's own startup options, read from the string; libpq reports a
  // string it cannot read when connecting.
  std::string options;
  {
    char* err = nullptr;
    ConninfoPtr info(PQconninfoParse(dsn.c_str(), &err));
    PqMemPtr err_holder(err);
    if (info) {
      for (PQconninfoOption* o = info.get(); o->keyword != nullptr; ++o) {
        if (o->val != nullptr && std::strcmp(o->keyword, "options") == 0) options = o->val;
      }
    }
  }
  if (!options.empty()) options += ' ';
  options += kSessionOptions;

  const char* keywords[] = {"dbname", "client_encoding", "options", nullptr};
  const char* values[] = {dsn.c_str(), "UTF8", options.c_str(), nullptr};
  ConnPtr conn(PQconnectStartParams(keywords, values, 1));
  if (!conn) return Fail("out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD) return fail(ConnMessage(conn.get()));

  using Clock = std::chrono::steady_clock;
  // libpq's non-blocking connect keeps no timer, so the timeout is ours to
  // keep: the one the string, PGCONNECT_TIMEOUT or the service file gives
  // (at least 2 s, as libpq rounds it; 0 waits for as long as the run
  // does), else kDefaultConnectTimeout, since libpq's own default waits
  // forever on a server that accepts the connection and never answers.
  int timeout_seconds = kDefaultConnectTimeoutSeconds;
  std::optional<Clock::time_point> give_up =
      Clock::now() + std::chrono::seconds(timeout_seconds);
  if (ConninfoPtr used{PQconninfo(conn.get())}) {
    for (PQconninfoOption* o = used.get(); o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
      std::string_view text = base::TrimSpace(o->val);
      if (text.empty()) break;
      int seconds = std::atoi(o->val);
      give_up.reset();
      timeout_seconds = std::max(seconds, 2);
      if (seconds > 0) give_up = Clock::now() + std::chrono::seconds(timeout_seconds);
    }
  }

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(ConnMessage(conn.get()));
    int fd = PQsocket(conn.get());
    if (fd < 0) return fail(ConnMessage(conn.get()));
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    KO_TRY(short ready, WaitForSocket(ctx, fd, events, give_up));
    if (ready == 0) {
      return FailWrap(fmt::format("no answer from the server within {} s (connect timeout)",
                                  timeout_seconds),
                      Error("timeout expired"));
    }
    st = PQconnectPoll(conn.get());
  }

  CancelPtr cancel(PQgetCancel(conn.get()));
  if (!cancel) return Fail("out of memory");
  auto session = std::make_shared<Session>(std::move(conn), std::move(cancel));
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(std::move(session)));
}

}  // namespace

std::shared_ptr<Driver> NewDriver() { return std::make_shared<PgDriver>(); }

}  // namespace kelpotter::datasource::postgres
