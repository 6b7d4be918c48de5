// A TDS 7.4 server on loopback for the tests of the SQL Server client: the
// real FreeTDS library logs in to it, sends SQL batches, sp_executesql calls,
// attentions and bulk loads, and the server records every request it decodes
// and answers from the test's script. It stores nothing: a "table" is
// whatever the script answers. No TLS: the pre-login answers that encryption
// is not supported.
//
// Values travel in the script and in the records as text, one form per type:
//   integers, BIT         "42", "-7", "1"
//   REAL, FLOAT           "1.5" (the shortest text that reads back exactly)
//   DECIMAL, NUMERIC      "-123.4500" (the column's scale), MONEY "12.3400"
//   CHAR .. NVARCHAR      the UTF-8 text; BINARY, VARBINARY: the raw bytes
//   DATE "2024-03-01", TIME "14:00:00.1234567" (the column's scale),
//   DATETIME2 "2024-03-01 14:00:00.1234567", DATETIME "2024-03-01 14:00:00.003",
//   SMALLDATETIME "2024-03-01 14:00", DATETIMEOFFSET "2024-03-01 14:00:00.1234567 +02:00"
//   UNIQUEIDENTIFIER      "6F9619FF-8B86-D011-B42D-00C04FC964FF"
//   SQL_VARIANT           "42" (an INT base value) or any other text (NVARCHAR)
//   geometry, geography, hierarchyid: the serialised bytes
// A cell that is std::nullopt is NULL.
//
// Thread safety: every member may be called from any thread while the
// server runs; each connection is served on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace kelpotter::datasource::sqlserver::testing {

// The type bytes of TYPE_INFO.
namespace tds {
inline constexpr uint8_t kInt1 = 0x30, kBit = 0x32, kInt2 = 0x34, kInt4 = 0x38, kInt8 = 0x7F;
inline constexpr uint8_t kFlt4 = 0x3B, kFlt8 = 0x3E, kMoney = 0x3C, kMoney4 = 0x7A;
inline constexpr uint8_t kDateTime = 0x3D, kDateTime4 = 0x3A;
inline constexpr uint8_t kGuid = 0x24, kIntN = 0x26, kBitN = 0x68, kFltN = 0x6D, kMoneyN = 0x6E;
inline constexpr uint8_t kDateTimeN = 0x6F, kDecimalN = 0x6A, kNumericN = 0x6C;
inline constexpr uint8_t kDateN = 0x28, kTimeN = 0x29, kDateTime2N = 0x2A, kDateTimeOffsetN = 0x2B;
inline constexpr uint8_t kBigVarBinary = 0xA5, kBigVarChar = 0xA7, kBigBinary = 0xAD;
inline constexpr uint8_t kBigChar = 0xAF, kNVarChar = 0xE7, kNChar = 0xEF;
inline constexpr uint8_t kText = 0x23, kNText = 0x63, kImage = 0x22, kXml = 0xF1;
// SQL_VARIANT, and a CLR user-defined type (geometry, geography, hierarchyid).
inline constexpr uint8_t kVariant = 0x62, kUdt = 0xF0;
// The length of a (MAX) column: its values travel in chunks.
inline constexpr uint32_t kMax = 0xFFFF;
}  // namespace tds

struct Column {
  std::string name;
  uint8_t type = tds::kIntN;
  // The byte length of a variable type (for NCHAR/NVARCHAR twice the
  // characters), tds::kMax for (MAX); ignored for fixed types.
  uint32_t length = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  bool nullable = true;
  bool identity = false;
  // COLMETADATA's UserType: 80 marks a rowversion (timestamp) column.
  uint32_t user_type = 0;
  // A user-defined type's name in its TYPE_INFO: "geometry".
  std::string udt_name;
  // sys.columns.generated_always_type: 1 AS ROW START, 2 AS ROW END of a
  // system-versioned table (5 to 8 the ledger columns); the server writes
  // the column itself and refuses a value for it.
  uint8_t generated_always = 0;
};

// Columns as the server describes them for a declared type.
namespace col {
Column Int(std::string name, int bytes = 4);  // TINYINT 1, SMALLINT 2, INT 4, BIGINT 8
Column Bit(std::string name);
Column Float(std::string name, int bytes = 8);  // REAL 4, FLOAT 8
Column Decimal(std::string name, int precision, int scale);
Column Money(std::string name, int bytes = 8);  // SMALLMONEY 4
Column Char(std::string name, int length);      // length 0: VARCHAR(MAX)
Column VarChar(std::string name, int length);
Column NChar(std::string name, int chars);
Column NVarChar(std::string name, int chars);  // chars 0: NVARCHAR(MAX)
Column Binary(std::string name, int length);
Column VarBinary(std::string name, int length);  // length 0: VARBINARY(MAX)
Column Date(std::string name);
Column Time(std::string name, int scale = 7);
Column DateTime(std::string name);
Column SmallDateTime(std::string name);
Column DateTime2(std::string name, int scale = 7);
Column DateTimeOffset(std::string name, int scale = 7);
Column UniqueIdentifier(std::string name);
// The large types without an equality: TEXT, NTEXT, IMAGE (long lengths)
// and XML (chunked, without a schema collection).
Column Text(std::string name);
Column NText(std::string name);
Column Image(std::string name);
Column Xml(std::string name);
// SQL_VARIANT: a cell that is an integer text travels as an INT base value,
// any other as an NVARCHAR one.
Column SqlVariant(std::string name);
// A CLR type of the sys schema (geometry, geography: (MAX); hierarchyid:
// 892 bytes); a cell holds the value's serialised bytes.
Column Udt(std::string name, std::string type_name);
// ROWVERSION (TIMESTAMP): BINARY(8), NOT NULL, UserType 80; the server
// stamps it on every write and refuses a value for it.
Column RowVersion(std::string name);
}  // namespace col

using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

// A statement argument's text as the server stores it in the column: an
// ISO 8601 date or time text ("2024-03-01T12:00:00Z") or a DATETIMEOFFSET
// text read into the column's type, a decimal at the column's scale, a
// float at the column's width.
Cell Stored(const Column& column, const Cell& text);

struct ServerError {
  int32_t number = 50000;
  uint8_t state = 1;
  uint8_t severity = 16;
  std::string message;
};

struct ResultSet {
  std::vector<Column> columns;
  std::vector<Row> rows;
  // Rows as NBCROW (a null bitmap, then the values that are not NULL).
  bool null_bitmap_rows = false;
  // After the rows the server sends nothing more until the client sends an
  // attention, which it then acknowledges.
  bool stall = false;
  // With stall: the attention is never acknowledged either, as from a server
  // or network that stopped answering.
  bool deaf = false;
};

// The answer to one statement of a request. With both a result and an
// error, the error follows the result's rows (a statement that fails
// halfway through its result).
struct Answer {
  std::optional<ResultSet> result;
  std::optional<int64_t> count;  // "n rows affected"
  std::optional<ServerError> error;
};

struct Reply {
  std::vector<Answer> answers;

  static Reply Done();
  static Reply Rows(ResultSet rs);
  static Reply Count(int64_t n);
  static Reply Fail(ServerError e);
  Reply& Then(Answer a) {
    answers.push_back(std::move(a));
    return *this;
  }
};

struct Param {
  std::string name;  // "@p1"; empty for a positional parameter
  uint8_t type = 0;
  uint32_t length = 0;  // the TYPE_INFO's maximum length; tds::kMax for chunked
  uint8_t precision = 0;
  uint8_t scale = 0;
  bool output = false;
  Cell value;
};

struct Request {
  enum class Kind { kBatch, kRpc, kBulkLoad, kAttention };
  Kind kind = Kind::kBatch;
  int connection = 0;  // counts from 1 in the order of logins
  std::string sql;     // a batch's text
  std::string proc;    // an RPC's procedure name, or "#<id>" for a numbered one
  std::vector<Param> params;
  std::vector<Column> bulk_columns;
  std::vector<Row> bulk_rows;
  // The text of an sp_executesql call (its first parameter), else sql.
  std::string Text() const;
};

struct Login {
  int connection = 0;
  uint32_t tds_version = 0;
  uint32_t packet_size = 0;
  std::string host_name, user, password, app_name, server_name, library, language, database;
  bool bulk_copy = false;      // the login asked for bulk loads
  uint8_t encryption = 0xFF;   // what the client's pre-login offered (0 off, 1 on, 2 none)
};

class TdsServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Answers every request with handler, or with Done() when it is empty.
  explicit TdsServer(Handler handler = {});
  ~TdsServer();
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;

  int port() const { return port_; }
  // "sqlserver://user:secret@127.0.0.1:<port>?database=<db>&encrypt=false".
  std::string Dsn(std::string_view extra_options = "") const;

  void SetHandler(Handler handler);
  // Answers every login with this error, then closes the connection.
  void RejectLogins(ServerError error);
  // Reads every packet and never answers one.
  void StayMute();
  // As a server that requires TDS 8.0 strict encryption (Force Strict
  // Encryption): a connection must open with a TLS handshake, and one that
  // opens with a pre-login packet in the clear is closed unanswered.
  void RequireStrictEncryption();

  std::vector<Request> Requests() const;
  std::vector<Login> Logins() const;
  // Every request whose Text() holds `part`.
  std::vector<Request> RequestsWith(std::string_view part) const;
  // Waits until pred holds for the requests so far; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearRequests();

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(int fd, int id);
  void Record(Request r);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool stopping_ KO_GUARDED_BY(mu_) = false;
  Handler handler_ KO_GUARDED_BY(mu_);
  std::optional<ServerError> login_error_ KO_GUARDED_BY(mu_);
  bool mute_ KO_GUARDED_BY(mu_) = false;
  bool strict_ KO_GUARDED_BY(mu_) = false;
  std::vector<Request> requests_ KO_GUARDED_BY(mu_);
  std::vector<Login> logins_ KO_GUARDED_BY(mu_);
  std::vector<int> fds_ KO_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ KO_GUARDED_BY(mu_);
  int next_conn_ KO_GUARDED_BY(mu_) = 0;
};

// A script of answers by statement text: the first rule whose part occurs
// in the request's Text() answers it; anything else is answered Done().
class Script {
 public:
  Script& On(std::string part, Reply reply);
  Script& On(std::string part, std::function<Reply(const Request&)> fn);
  TdsServer::Handler Handler() const;

 private:
  struct Rule {
    std::string part;
    std::function<Reply(const Request&)> fn;
  };
  std::shared_ptr<std::vector<Rule>> rules_ = std::make_shared<std::vector<Rule>>();
};

}  // namespace kelpotter::datasource::sqlserver::testing
