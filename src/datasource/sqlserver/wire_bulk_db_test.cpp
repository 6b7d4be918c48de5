// The staged apply of a mutation batch as the server receives it over the
// TDS protocol: the staging statements, the bulk-loaded rows, the deferred
// inserts of empty values, and the transaction around a batch the server
// fails halfway.
#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/background.h"
#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"

namespace kelpotter::datasource::sqlserver {
namespace {

namespace col = testing::col;
using testing::Cell;
using testing::Column;
using testing::Reply;
using testing::Request;
using testing::ResultSet;
using testing::Row;
using testing::Script;
using testing::ServerError;
using testing::SysColumnsReply;
using testing::TdsServer;

using base::testing::Bg;

// The literal is split before "e" because a hex escape takes every hex digit that follows it:
// "\x9Fe" would be read as one escape. The last four bytes are a character outside the Basic
// Multilingual Plane, which NVARCHAR holds as a surrogate pair, so a conversion to UTF-16 that
// knows just single units would show up here.
const char kGruss[] = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A";
// Its last letter is two bytes in UTF-8 but one in code page 1252, so the VARCHAR column note can
// hold it.
const char kCafe[] = "Caf\xC3\xA9";

// dbo.items as the server describes it; the staging tables copy it, the
// identity of id included.
std::vector<Column> ItemColumns() {
  // The identity flag matters beyond this description: an insert with a value for id needs
  // IDENTITY_INSERT on, for dbo.items and for a stage copied from it.
  Column id = col::Int("id", 4);
  id.nullable = false;
  id.identity = true;
  // A length of 0 stands for MAX: body and blob are expected as NVARCHAR(MAX) and VARBINARY(MAX)
  // in the bulk load's statement.
  return {id, col::NVarChar("name", 200), col::VarChar("note", 100), col::NVarChar("body", 0),
          col::Decimal("price", 12, 2), col::DateTime2("at", 7), col::VarBinary("blob", 0)};
}

// A staging table's columns: updates and deletes stage the before-image of
// name and the row's place in the batch beside the key.
std::vector<Column> Pick(std::string_view kind) {
  // "upd" lists name twice on purpose: the first is the new value, the second becomes the
  // before-image below.
  const std::vector<std::string> names =
      kind == "ins"   ? std::vector<std::string>{"id", "name", "note", "body", "price", "at", "blob"}
      : kind == "upd" ? std::vector<std::string>{"id", "name", "name"}
                      : std::vector<std::string>{"id", "name"};
  std::vector<Column> out;
  // One lookup per listed name, so a name listed twice yields two columns of the same type, in the
  // order of the list.
  for (const std::string& n : names) {
    for (const Column& c : ItemColumns()) {
      if (c.name == n) out.push_back(c);
    }
  }
  if (kind != "ins") {
    // The last column picked is the before-image. "upd" ends as id, name, ko_before_1, ko_row and
    // "del" as id, ko_before_1, ko_row; "ins" keeps the table's own names and has no ko_row.
    out.back().name = "ko_before_1";
    out.push_back(col::Int("ko_row", 4));
  }
  return out;
}

// Answers the apply like a server holding dbo.items. `fail_on` is a part
// of the statement the server fails, if any.
Script ApplyScript(std::string fail_on = "", ServerError error = {}, int64_t inserts = 1) {
  Script s;
  // Registered before the successes below, because one of those can match the same text: a test
  // that fails "UPDATE target" needs this answer to win over the Count(1) for it.
  if (!fail_on.empty()) s.On(fail_on, Reply::Fail(error));
  ResultSet table;
  table.columns = ItemColumns();
  // Columns without rows: the client asks for the table's shape here, not for its data.
  s.On("FROM [dbo].[items] WHERE 1 = 0", Reply::Rows(table));
  ResultSet generated;
  generated.columns = {col::NVarChar("name", 128), col::Bit("is_computed"), col::Bit("is_identity")};
  // id is reported as not computed but as identity. The client then writes its value and wraps the
  // insert in SET IDENTITY_INSERT, which the first test expects in the statement text.
  generated.rows = {{"id", "0", "1"}};
  s.On("is_identity FROM sys.columns", Reply::Rows(generated));
  // The client reads a staging table's columns and collations, and then
  // db-lib its columns, before it loads it.
  s.On("FROM tempdb.sys.columns", [](const Request& r) {
    // The first two parameters of the call are not the statement's own, so @p1, the stage's name,
    // is at index 2. The three letters after "#ko_" select the columns: "#ko_upd_17" gives "upd".
    const std::string object = r.params.at(2).value.value_or("");
    return SysColumnsReply(Pick(object.substr(object.find("#ko_") + 4, 3)));
  });
  for (const char* kind : {"ins", "upd", "del"}) {
    // Matched up to the kind, since the rest of the name changes from run to run. The columns must
    // agree with the answer from tempdb.sys.columns above, so both come from Pick.
    s.On(fmt::format("select * from #ko_{}_", kind), [kind](const Request&) {
      ResultSet rs;
      rs.columns = Pick(kind);
      return Reply::Rows(rs);
    });
  }
  // The check looks for a staged row that does not match the table as it should. An empty result
  // means that there is none, and the apply goes on to its writes.
  ResultSet none;
  none.columns = {col::Int("ko_row", 4), col::Int("n", 4)};
  s.On("SELECT TOP 1 stage.[ko_row]", Reply::Rows(none));
  // The count must be that of the rows the batch inserts, deferred ones included, as they too
  // reach the table through the stage: 3 for three bulk-loaded rows, 2 for one loaded and one
  // deferred.
  s.On("INSERT INTO [dbo].[items]", Reply::Count(inserts));
  s.On("UPDATE target", Reply::Count(1));
  s.On("DELETE target", Reply::Count(1));
  // The insert of a deferred row into its stage. The opening "[#ko_" keeps it apart from the
  // insert into [dbo].[items] above, so neither pattern matches the other's statement.
  s.On("INSERT INTO [#ko_", Reply::Count(1));
  return s;
}

// Gives a braced list a type, which EXPECT_EQ cannot deduce by itself, and its parentheses keep
// the macro from splitting the list at its commas.
Row Cells(std::initializer_list<Cell> cells) { return Row(cells); }

// Builds an insert whose row holds id first and then `cells` in the order given. The key is stored
// twice, as a value and as text, and the two must agree: the text form is what error messages
// name.
Mutation Insert(int64_t id, std::vector<std::pair<std::string, Value>> cells) {
  Mutation m;
  m.Kind = MutationKind::kInsert;
  cells.insert(cells.begin(), {"id", Value::Int(id)});
  for (auto& [name, v] : cells) m.Row.Set(name, v, "", "");
  m.Row.KeyRaw = {Value::Int(id)};
  m.Row.Key = std::to_string(id);
  return m;
}

// Takes the new row from Insert and changes the kind. Before stays empty, which is enough for the
// scripted server; a test against a TdsTable, which compares before-images, has to fill it in.
Mutation Update(int64_t id, Value name) {
  Mutation m = Insert(id, {{"name", std::move(name)}});
  m.Kind = MutationKind::kUpdate;
  return m;
}

// A delete has no new row: it names its row by KeyValue and by Before. Before holds the key alone
// here, without the name that the delete stage has a before-image column for.
Mutation Delete(int64_t id) {
  Mutation m;
  m.Kind = MutationKind::kDelete;
  m.Before.Set("id", Value::Int(id), "", "");
  m.Before.Key = std::to_string(id);
  m.KeyValue = {Value::Int(id)};
  return m;
}

// The same order as ItemColumns. The stage, the bulk load and the parameters of a deferred insert
// follow it, so the tests can address a value by its position, with id at 0.
const Strings kInsertColumns = {"id", "name", "note", "body", "price", "at", "blob"};

std::vector<Request> Of(const std::vector<Request>& reqs, Request::Kind kind) {
  std::vector<Request> out;
  for (const Request& r : reqs) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

// Statement texts in order, the staging tables' clock part dropped.
std::vector<std::string> Statements(const std::vector<Request>& reqs) {
  std::vector<std::string> out;
  for (const Request& r : reqs) {
    // A bulk load and an attention are not statements, so they are shown as markers. This keeps
    // their place in the sequence visible to tests that compare the order.
    if (r.kind == Request::Kind::kBulkLoad || r.kind == Request::Kind::kAttention) {
      out.push_back(r.kind == Request::Kind::kBulkLoad ? "<bulk load>" : "<attention>");
      continue;
    }
    static const std::regex stamp("#ko_(ins|upd|del)_[0-9]+");
    // The kind survives and the number is replaced: "#ko_ins_123" becomes "#ko_ins_N". A test can
    // then compare whole statements, or search for a prefix such as "insert bulk #ko_del_".
    out.push_back(std::regex_replace(r.Text(), stamp, "#ko_$1_N"));
  }
  return out;
}

// Pins the full exchange of an insert-only batch, then the loaded cells. A change to a statement's
// text or to the order of statements fails here first.
TEST(SqlServerWireStagedApplyTest, InsertsArriveAsBulkLoadedRowsOfTheStagingTable) {
  TdsServer server(ApplyScript().Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  // Both values are beyond what a type with a declared length can hold, which is 4000 characters
  // for NVARCHAR and 8000 bytes for VARBINARY, so they must be loaded as MAX types in full.
  const std::string body(5000, 'x');
  const std::string blob(9000, '\x02');
  // The first row has a value of every column type, the second has NULL in all but the key, and
  // the third has a negative decimal, a time given as text and the long blob. The byte string is
  // built with an explicit length because its first byte is zero, where a plain literal would end.
  std::vector<Mutation> batch = {
      Insert(7, {{"name", Value::Text(kGruss)}, {"note", Value::Text(kCafe)}, {"body", Value::Text(body + kGruss)},
                 {"price", Value::Text("1234567890.25")}, {"at", Value::FromInstant(Instant{1709294400, 123456700, 7200, ""})},
                 {"blob", Value::FromBytes(std::string("\x00\xFF", 2))}}),
      Insert(8, {{"name", Value::Null()}, {"note", Value::Null()}, {"body", Value::Null()},
                 {"price", Value::Null()}, {"at", Value::Null()}, {"blob", Value::Null()}}),
      Insert(9, {{"name", Value::Text("plain")}, {"note", Value::Text("x")}, {"body", Value::Text("y")},
                 {"price", Value::Text("-0.50")}, {"at", Value::Text("2024-03-01 14:00:00.5")},
                 {"blob", Value::FromBytes(blob)}}),
  };
  // The script is replaced by one that reports three inserted rows, the size of this batch. The
  // requests made so far are then dropped, so that the list compared below begins with the apply's
  // own first statement.
  server.SetHandler(ApplyScript("", {}, 3).Handler());
  server.ClearRequests();
  auto applied = (*client)->ApplyMutations(Bg(), "dbo.items", {"id"}, kInsertColumns, {"name"}, {}, batch, nullptr);
  ASSERT_TRUE(applied) << applied.error().Message();
  const std::vector<Request> reqs = server.Requests();
  // The table is described before the transaction begins, and the stage is made, filled, applied
  // and dropped inside it. SELECT TOP 0 INTO copies the column types and the identity without any
  // row. IDENTITY_INSERT goes on and off in the same statement as the insert, since a session can
  // hold it for one table at a time and would otherwise keep it for later work.
  EXPECT_EQ(Statements(reqs),
            (std::vector<std::string>{
                "SELECT * FROM [dbo].[items] WHERE 1 = 0",
                "SELECT c.name FROM sys.columns AS c WHERE c.object_id = OBJECT_ID(@p1) AND "
                "COALESCE(COLUMNPROPERTY(c.object_id, c.name, 'GeneratedAlwaysType'), 0) <> 0 ORDER BY "
                "c.column_id",
                "SELECT c.name, CASE WHEN c.is_computed = 1 OR c.system_type_id = 189 OR "
                "COALESCE(COLUMNPROPERTY(c.object_id, c.name, 'GeneratedAlwaysType'), 0) <> 0 THEN 1 ELSE 0 "
                "END, c.is_identity FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) AND (c.is_computed = "
                "1 OR c.is_identity = 1 OR c.system_type_id = 189 OR COALESCE(COLUMNPROPERTY(c.object_id, "
                "c.name, 'GeneratedAlwaysType'), 0) <> 0) ORDER BY c.column_id",
                "BEGIN TRANSACTION",
                "SELECT TOP 0 [id], [name], [note], [body], [price], [at], [blob] INTO [#ko_ins_N] FROM [dbo].[items]",
                "SELECT c.name, TYPE_NAME(c.system_type_id), CAST(COLLATIONPROPERTY(c.collation_name, 'CodePage') "
                "AS INT) FROM tempdb.sys.columns c WHERE c.object_id = OBJECT_ID(@p1) ORDER BY c.column_id",
                "SET FMTONLY ON select * from #ko_ins_N SET FMTONLY OFF",
                "insert bulk #ko_ins_N ([id] INT, [name] NVARCHAR(200), [note] VARCHAR(100), [body] NVARCHAR(MAX), "
                "[price] DECIMAL(12,2), [at] DATETIME2, [blob] VARBINARY(MAX))",
                "<bulk load>",
                "SET IDENTITY_INSERT [dbo].[items] ON; INSERT INTO [dbo].[items] ([id], [name], [note], [body], "
                "[price], [at], [blob]) SELECT [id], [name], [note], [body], [price], [at], [blob] FROM "
                "[#ko_ins_N]; SET IDENTITY_INSERT [dbo].[items] OFF",
                "DROP TABLE [#ko_ins_N]",
                "COMMIT TRANSACTION",
            }));
  const auto loads = Of(reqs, Request::Kind::kBulkLoad);
  ASSERT_EQ(loads.size(), 1u);
  const Request& load = loads[0];
  ASSERT_EQ(load.bulk_columns.size(), 7u);
  // The identity column is loaded with the rows' own values.
  EXPECT_EQ(load.bulk_columns[0].name, "id");
  ASSERT_EQ(load.bulk_rows.size(), 3u);
  // The instant is 14:00:00.1234567 at +02:00. DATETIME2 has no offset, so the load carries the
  // UTC clock, 12:00:00.1234567.
  EXPECT_EQ(load.bulk_rows[0], Cells({"7", kGruss, kCafe, body + kGruss, "1234567890.25",
                                      "2024-03-01 12:00:00.1234567", std::string("\x00\xFF", 2)}));
  // NULL must arrive as an absent cell and not as an empty one, which would be stored as a
  // different value.
  EXPECT_EQ(load.bulk_rows[1], Cells({"8", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt}));
  // A time given as text names no zone and keeps its clock, 14:00. The fraction .5 is written out
  // to the column's seven digits.
  EXPECT_EQ(load.bulk_rows[2],
            Cells({"9", "plain", "x", "y", "-0.50", "2024-03-01 14:00:00.5000000", blob}));
}

// The client finds this failure itself while it loads the stage; the script has no failing answer.
// Otherwise the characters would be replaced on their way into the VARCHAR column and the change
// would go unnoticed.
TEST(SqlServerWireStagedApplyTest, TextOutsideTheColumnsCodePageFailsTheBatch) {
  TdsServer server(ApplyScript().Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  // The same kind of text is in name, which is NVARCHAR and holds it, and in note, which is
  // VARCHAR. The error must therefore name note. Its "row 7" is the key, as the batch has a single
  // row.
  std::vector<Mutation> batch = {
      Insert(7, {{"name", Value::Text("\xE6\x97\xA5")}, {"note", Value::Text("\xE6\x97\xA5\xE6\x9C\xAC")},
                 {"body", Value::Null()}, {"price", Value::Null()}, {"at", Value::Null()}, {"blob", Value::Null()}})};
  auto applied = (*client)->ApplyMutations(Bg(), "dbo.items", {"id"}, kInsertColumns, {"name"}, {}, batch, nullptr);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(),
            "row 7: column note: the text holds characters that code page 1252 of the column's collation "
            "cannot hold");
  // The stage is filled inside the transaction, so the failure has to end it with a rollback.
  EXPECT_TRUE(server.RequestsWith("COMMIT").empty());
  EXPECT_FALSE(server.RequestsWith("ROLLBACK").empty());
}

// Row 5 has an empty text and an empty byte string and is left out of the bulk load; row 6 has
// NULLs but no empty value and is loaded. Both then reach the table from the same stage.
TEST(SqlServerWireStagedApplyTest, EmptyValuesAreInsertedByStatementKeepingTheIdentity) {
  TdsServer server(ApplyScript("", {}, 2).Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  std::vector<Mutation> batch = {
      Insert(5, {{"name", Value::Text("")}, {"note", Value::Text("n")}, {"body", Value::Null()},
                 {"price", Value::Text("1.00")}, {"at", Value::Null()}, {"blob", Value::FromBytes("")}}),
      Insert(6, {{"name", Value::Text("six")}, {"note", Value::Null()}, {"body", Value::Null()},
                 {"price", Value::Null()}, {"at", Value::Null()}, {"blob", Value::Null()}}),
  };
  server.ClearRequests();
  auto applied = (*client)->ApplyMutations(Bg(), "dbo.items", {"id"}, kInsertColumns, {"name"}, {}, batch, nullptr);
  ASSERT_TRUE(applied) << applied.error().Message();
  const std::vector<Request> reqs = server.Requests();
  const auto loads = Of(reqs, Request::Kind::kBulkLoad);
  ASSERT_EQ(loads.size(), 1u);
  // NULLs alone do not defer a row: row 6 is the one loaded, and row 5 must not be here as well or
  // it would be inserted twice.
  ASSERT_EQ(loads[0].bulk_rows.size(), 1u);
  EXPECT_EQ(loads[0].bulk_rows[0][0], "6");
  const auto deferred = server.RequestsWith("INSERT INTO [#ko_ins_");
  ASSERT_EQ(deferred.size(), 1u);
  const Request& r = deferred[0];
  EXPECT_EQ(r.kind, Request::Kind::kRpc);
  // The stage was made by SELECT INTO and has inherited the identity of id, so an insert by
  // statement with an explicit id needs IDENTITY_INSERT on for the stage itself.
  EXPECT_NE(r.Text().find("SET IDENTITY_INSERT [#ko_ins_"), std::string::npos) << r.Text();
  // Two leading parameters of the call and one for each of the seven columns. Parameter @pN is
  // therefore at index N + 1: id, @p1, at 2, name, @p2, at 3, and blob, @p7, at 8.
  ASSERT_EQ(r.params.size(), 9u);
  EXPECT_EQ(r.params[2].value, "5");
  // The parameter itself arrives as NULL. The statement then assigns the empty value, without
  // which the row would be stored with NULL in name.
  EXPECT_EQ(r.params[3].value, std::nullopt);  // assigned N'' in the statement
  EXPECT_NE(r.Text().find("SET @p2 = N''"), std::string::npos);
  EXPECT_EQ(r.params[4].value, "n");
  EXPECT_EQ(r.params[6].value, "1.00");
  // The same for the byte string: 0x without digits is the empty binary constant.
  EXPECT_NE(r.Text().find("SET @p7 = 0x"), std::string::npos);
  // The deferred row is inserted before the staged rows are applied.
  const auto order = Statements(reqs);
  const auto insert_at = std::find_if(order.begin(), order.end(), [](const std::string& s) {
    return s.find("INSERT INTO [dbo].[items]") != std::string::npos;
  });
  const auto deferred_at = std::find_if(order.begin(), order.end(), [](const std::string& s) {
    return s.find("INSERT INTO [#ko_ins_") != std::string::npos;
  });
  // In the other order the set-based insert would read the stage before row 5 is in it, and the
  // batch would lose that row.
  EXPECT_LT(deferred_at, insert_at);
}

// A table keyed by an IDENTITY column, the commonest SQL Server shape,
// takes every form of the staged insert: the set-based insert from the
// stage, the rows of empty values inserted into the stage (which inherits
// the identity) by statement, and the insert of updated rows whose row a
// replace-on-conflict delete removed. The server refuses an identity value
// unless the session holds IDENTITY_INSERT on for that very table.
TEST(SqlServerWireStagedApplyTest, IdentityKeyedTableTakesEveryInsertForm) {
  Column id = col::Int("id", 4);
  id.nullable = false;
  id.identity = true;
  // `replace` is passed on as the replace-on-conflict columns, and `want` is the whole table after
  // the batch, in key order.
  struct Case {
    std::string name;
    std::vector<Mutation> batch;
    Strings replace;
    std::vector<Row> want;
  };
  // In the third case the inserted row 3 takes the name "b", which row 2 holds. Replacing on name
  // deletes row 2, so the update of row 2 to "e" finds no row and has to insert it again under its
  // old identity value. The table ends as 1 "a", 2 "e", 3 "b". The last case has no insert: it
  // shows that an empty text also passes through an update's stage.
  const std::vector<Case> cases = {
      {"staged inserts", {Insert(3, {{"name", Value::Text("c")}}), Insert(4, {{"name", Value::Text("d")}})}, {},
       {Cells({"1", "a"}), Cells({"2", "b"}), Cells({"3", "c"}), Cells({"4", "d"})}},
      {"an empty text inserted into the stage by statement",
       {Insert(3, {{"name", Value::Text("")}}), Insert(4, {{"name", Value::Text("d")}})}, {},
       {Cells({"1", "a"}), Cells({"2", "b"}), Cells({"3", ""}), Cells({"4", "d"})}},
      {"an updated row put back after the replace-on-conflict delete",
       {Insert(3, {{"name", Value::Text("b")}}), Update(2, Value::Text("e"))}, {"name"},
       {Cells({"1", "a"}), Cells({"2", "e"}), Cells({"3", "b"})}},
      {"an empty text in an update's stage",
       {Update(1, Value::Text("")), Update(2, Value::Text("f"))}, {},
       {Cells({"1", ""}), Cells({"2", "f"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TdsTable table("[dbo].[items]", {id, col::NVarChar("name", 50)},
                            {Cells({"1", "a"}), Cells({"2", "b"})});
    TdsServer server(table.Handler());
    auto client = New(server.Dsn());
    ASSERT_TRUE(client) << client.error().Message();
    // A copy, as the cases are const and the updates still need their before-images.
    std::vector<Mutation> batch = c.batch;
    for (Mutation& m : batch) {
      // The names are those of the starting rows, "a" for key 1 and "b" for key 2. Update leaves
      // Before empty, and an update whose before-image does not match the table would be refused
      // as changed since it was read.
      if (m.Kind == MutationKind::kUpdate) m.Before.Set("name", Value::Text(m.Row.Key == "1" ? "a" : "b"), "", "");
    }
    for (int round = 0; round < 2; ++round) {
      // The second round runs the same batch against the table put back:
      // the session the first one used holds no IDENTITY_INSERT any more.
      table.SetRows({Cells({"1", "a"}), Cells({"2", "b"})});
      auto applied = (*client)->ApplyMutations(Bg(), "dbo.items", {"id"}, {"id", "name"}, {"name"}, c.replace,
                                               batch, nullptr);
      // Not an ASSERT, so that a failing case ends its own rounds and the remaining cases still
      // run.
      EXPECT_TRUE(applied) << applied.error().Message();
      if (!applied) break;
      EXPECT_EQ(table.Rows(), c.want);
    }
  }
}

// Covers a failure in the set-based update, in the bulk load of a stage and in the set-based
// delete. The message must be the server's own, and not one from the cleanup that follows it.
TEST(SqlServerWireStagedApplyTest, BatchFailedByTheServerIsRolledBackWithTheServersError) {
  struct Case {
    const char* fail_on;
    ServerError error;
    std::string message;
  };
  // The bulk-copy message gives a column by number, which the client turns into a name: colid 1 is
  // id, the first column of the delete stage. Row 3 is the key of the deleted row and not its
  // position, since that stage holds a single row.
  const Case cases[] = {
      {"UPDATE target", {547, 0, 16, "The UPDATE statement conflicted with the CHECK constraint \"ck_name\"."},
       "The UPDATE statement conflicted with the CHECK constraint \"ck_name\"."},
      // A bulk-copy error names the staged column and the row.
      {"insert bulk #ko_del_", {4815, 1, 16, "Received an invalid column length from the bcp client for colid 1."},
       "column id, row 3: Received an invalid column length from the bcp client"},
      {"DELETE target", {1205, 51, 13, "Transaction (Process ID 52) was deadlocked on lock resources."},
       "Transaction (Process ID 52) was deadlocked on lock resources."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_on);
    TdsServer server(ApplyScript(c.fail_on, c.error).Handler());
    auto client = New(server.Dsn());
    ASSERT_TRUE(client) << client.error().Message();
    // One mutation of each kind, so that every case reaches its failing statement with other work
    // of the batch in the same transaction.
    std::vector<Mutation> batch = {Insert(1, {{"name", Value::Text("a")}, {"note", Value::Null()}, {"body", Value::Null()},
                                              {"price", Value::Null()}, {"at", Value::Null()}, {"blob", Value::Null()}}),
                                   Update(2, Value::Text("b")), Delete(3)};
    server.ClearRequests();
    auto applied = (*client)->ApplyMutations(Bg(), "dbo.items", {"id"}, kInsertColumns, {"name"}, {}, batch, nullptr);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), c.message);
    // After a failed bulk load db-lib may read the attention's acknowledgement
    // as the rollback's reply and close the connection without waiting for
    // the real one, so the rollback can still be on its way to the server.
    const std::string rollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
    // Waits until the rollback is the last request received, so that the list read below is
    // complete. The rollback tests @@TRANCOUNT because the server may have ended the transaction
    // already, as it does for a deadlock victim, and a bare ROLLBACK would then raise an error of
    // its own.
    EXPECT_TRUE(server.WaitFor([&](const std::vector<Request>& reqs) {
      const auto sent = Statements(reqs);
      return !sent.empty() && sent.back() == rollback;
    }));
    const auto order = Statements(server.Requests());
    EXPECT_EQ(order.back(), rollback);
    EXPECT_EQ(std::count(order.begin(), order.end(), "COMMIT TRANSACTION"), 0);
    // Nothing runs after the failing statement but the rollback.
    auto failed_at = std::find_if(order.begin(), order.end(), [&](const std::string& s) {
      return s.find(c.fail_on) != std::string::npos;
    });
    // Without this check the next line would step past the end of the list if the failing
    // statement had never been sent.
    ASSERT_NE(failed_at, order.end());
    std::vector<std::string> after(failed_at + 1, order.end());
    // An attention is a cancel signal and not work on the data, and it may or may not appear after
    // a failure, so it is left out of the comparison.
    std::erase(after, "<attention>");
    EXPECT_EQ(after, std::vector<std::string>{"IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"})
        << fmt::format("{}", fmt::join(order, "\n"));
  }
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver

namespace kelpotter::datasource::sqlserver {
namespace {

// Every kind of value the engines stage, into a column of the type it is
// meant for, as the server stores the bulk-loaded row.
TEST(SqlServerWireStagedApplyTest, EachValueKindIsStagedIntoItsColumnType) {
  // A BIGINT key without identity, so this test needs no IDENTITY_INSERT.
  Column id = col::Int("id", 8);
  id.nullable = false;
  // The types are matched to the values' limits. The largest unsigned 64-bit integer has 20 digits
  // and does not fit BIGINT, hence DECIMAL(20,0), and -32768 is the lowest SMALLINT.
  const std::vector<Column> columns = {
      id, col::Bit("flag"), col::Int("small", 2), col::Decimal("big", 20, 0), col::Float("f"),
      col::Float("r", 4), col::DateTimeOffset("dto", 7), col::DateTime2("dt2", 7), col::DateTime("dt"),
      col::SmallDateTime("sdt"), col::Date("d"), col::Time("tm", 7), col::UniqueIdentifier("g"),
      col::Decimal("price", 12, 4)};
  testing::TdsTable table("[dbo].[kinds]", columns, {});
  TdsServer server(table.Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  const Instant noon_plus2{1709294400, 123456700, 7200, ""};  // 2024-03-01 14:00:00.1234567 +02:00
  // One instant goes to both dto and dt2 to show how they differ. The fraction .003 is one that
  // DATETIME can hold exactly, as it counts in steps of 1/300 second, and the SMALLDATETIME value
  // is a whole minute, so neither is rounded.
  Mutation m = Insert(1, {{"flag", Value::Bool(true)},
                          {"small", Value::Int(-32768)},
                          {"big", Value::Uint(UINT64_MAX)},
                          {"f", Value::Float64(0.1)},
                          {"r", Value::Float32(0.5f)},
                          {"dto", Value::FromInstant(noon_plus2)},
                          {"dt2", Value::FromInstant(noon_plus2)},
                          {"dt", Value::Text("2024-03-01 12:00:00.003")},
                          {"sdt", Value::Text("2024-03-01 12:30:00")},
                          {"d", Value::Text("2024-03-01")},
                          {"tm", Value::Text("12:34:56.5")},
                          {"g", Value::Text("6f9619ff-8b86-d011-b42d-00c04fc964ff")},
                          {"price", Value::Text("-12.3456")}});
  const Strings names = {"id", "flag", "small", "big", "f", "r", "dto", "dt2", "dt", "sdt", "d", "tm", "g", "price"};
  std::vector<Mutation> batch = {m};
  // The update column "flag" plays no part here, as the batch holds a single insert.
  auto applied = (*client)->ApplyMutations(Bg(), "dbo.kinds", {"id"}, names, {"flag"}, {}, batch, nullptr);
  ASSERT_TRUE(applied) << applied.error().Message();
  const auto rows = table.Rows();
  ASSERT_EQ(rows.size(), 1u);
  // From the same instant, dto keeps 14:00 with its offset and dt2 gets the UTC clock, 12:00. The
  // GUID comes back in upper case and the time with seven digits: these are the server's text
  // forms and not the texts that were sent.
  EXPECT_EQ(rows[0], Cells({"1", "1", "-32768", "18446744073709551615", "0.1", "0.5",
                            "2024-03-01 14:00:00.1234567 +02:00", "2024-03-01 12:00:00.1234567",
                            "2024-03-01 12:00:00.003", "2024-03-01 12:30", "2024-03-01", "12:34:56.5000000",
                            "6F9619FF-8B86-D011-B42D-00C04FC964FF", "-12.3456"}));
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver

namespace kelpotter::datasource::sqlserver {
namespace {

// A row another session changed or removed after the sync read it fails the
// whole batch naming its key, the inserts staged before it included; rows as
// they were read are written.
TEST(SqlServerWireStagedApplyTest, RowsChangedSinceTheyWereReadFailTheBatch) {
  Column id = col::Int("id", 4);
  id.nullable = false;
  const std::vector<Column> columns = {id, col::NVarChar("name", 50)};
  // The rows as the sync saw them; the before-images below are taken from these.
  const std::vector<Row> read = {Cells({"1", "a"}), Cells({"2", "b"}), Cells({"3", "c"})};
  // Builds the data source's row type, qualified because plain Row is the test server's row of
  // text cells here. Its text key is what the expected errors quote.
  auto row = [](int64_t key, const char* name) {
    datasource::Row r;
    r.Set("id", Value::Int(key), "", "");
    r.Set("name", Value::Text(name), "", "");
    r.Key = std::to_string(key);
    r.KeyRaw = {Value::Int(key)};
    return r;
  };
  Mutation insert;
  insert.Kind = MutationKind::kInsert;
  insert.Row = row(4, "d");
  Mutation update;
  // Before is the row as it was read and Row the row to write. The check compares the first with
  // the table, and the second is written if they match.
  update.Kind = MutationKind::kUpdate;
  update.Before = row(2, "b");
  update.Row = row(2, "bb");
  Mutation del;
  del.Kind = MutationKind::kDelete;
  del.Before = row(3, "c");
  del.KeyValue = {Value::Int(3)};
  // The insert has no before-image and could be applied in any state of the table, so its absence
  // after a failure shows that the batch is undone as a whole.
  const std::vector<Mutation> batch = {update, del, insert};

  struct Case {
    std::string name;
    std::vector<Row> now;  // the table when the batch is written
    std::string error;     // empty: the batch applies
  };
  // The changed values are ones a plain "=" would miss. "B" equals "b" under a case-insensitive
  // collation, "c " equals "c" because trailing spaces are ignored, and a comparison with NULL is
  // neither true nor false. The check has to see all three as changes.
  const Case cases[] = {
      {"as read", read, ""},
      {"update's row changed", {Cells({"1", "a"}), Cells({"2", "B"}), Cells({"3", "c"})},
       "update of key \"2\": row changed since it was read; run the sync again"},
      {"update's row set to NULL", {Cells({"1", "a"}), Cells({"2", std::nullopt}), Cells({"3", "c"})},
       "update of key \"2\": row changed since it was read; run the sync again"},
      {"delete's row gone", {Cells({"1", "a"}), Cells({"2", "b"})},
       "delete of key \"3\": row changed since it was read; run the sync again"},
      {"delete's row changed", {Cells({"1", "a"}), Cells({"2", "b"}), Cells({"3", "c "})},
       "delete of key \"3\": row changed since it was read; run the sync again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table starts in its later state while the batch still describes the earlier one, which
    // stands in for the other session's write.
    testing::TdsTable table("[dbo].[items]", columns, c.now);
    TdsServer server(table.Handler());
    auto client = New(server.Dsn());
    ASSERT_TRUE(client) << client.error().Message();
    auto applied = (*client)->ApplyMutations(Bg(), "dbo.items", {"id"}, {"id", "name"}, {"name"}, {},
                                             batch, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error().Message();
      // Row 2 has its new name, row 3 is gone and row 4 is added, while row 1, which the batch
      // does not mention, stays as it was.
      EXPECT_EQ(table.Rows(), (std::vector<Row>{Cells({"1", "a"}), Cells({"2", "bb"}), Cells({"4", "d"})}));
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), c.error);
    // The table must be exactly as the other session left it, without row 4 and without the part
    // of the batch that did match.
    EXPECT_EQ(table.Rows(), c.now);
    EXPECT_TRUE(server.RequestsWith("COMMIT").empty());
  }
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver

namespace kelpotter::datasource::sqlserver {
namespace {

// A row that holds an empty text or byte string is inserted by statement
// instead of bulk-copied; each of its other values is stored as the same
// value in a bulk-copied row is.
TEST(SqlServerWireStagedApplyTest, RowsInsertedByStatementStoreWhatBulkCopiedOnesDo) {
  Column id = col::Int("id", 4);
  id.nullable = false;
  const Instant noon_plus2{1709294400, 123456700, 7200, ""};  // 2024-03-01 14:00:00.1234567 +02:00
  struct Case {
    std::string name;
    Column column;
    Value value;
  };
  // The instant for the date case is 22:00 UTC on 2024-03-01, which is midnight of 2024-03-02 at
  // +02:00, so a path that used the local clock would store another day. The REAL values need all
  // their digits, or the smallest exponent, to survive being written as text.
  const Case cases[] = {
      {"datetime2 from text", col::DateTime2("v", 7), Value::Text("2024-03-01 14:00:00.1234567")},
      {"datetime2 from a date", col::DateTime2("v", 7), Value::Text("2024-03-01")},
      {"date from text", col::Date("v"), Value::Text("9999-12-31")},
      {"datetime2 from an instant east of UTC", col::DateTime2("v", 7), Value::FromInstant(noon_plus2)},
      {"date from an instant east of UTC", col::Date("v"), Value::FromInstant({1709330400, 0, 7200, ""})},
      {"datetimeoffset from an instant", col::DateTimeOffset("v", 7), Value::FromInstant(noon_plus2)},
      {"real", col::Float("v", 4), Value::Float32(-1.3478136e-08f)},
      {"real, smallest denormal", col::Float("v", 4), Value::Float32(1e-45f)},
      {"float", col::Float("v"), Value::Float64(0.1)},
  };
  for (const Case& c : cases) {
    for (const Value& empty : {Value::Text(""), Value::FromBytes("")}) {
      SCOPED_TRACE(c.name + (empty.kind() == Value::Kind::kText ? ", empty text" : ", empty bytes"));
      // The second column takes the type of the empty value, since an empty text and an empty byte
      // string are separate cases for the deferral.
      const Column other = empty.kind() == Value::Kind::kText ? col::NVarChar("e", 0) : col::VarBinary("e", 0);
      const Value full = empty.kind() == Value::Kind::kText ? Value::Text("x") : Value::FromBytes("x");
      testing::TdsTable table("[dbo].[pair]", {id, c.column, other}, {});
      TdsServer server(table.Handler());
      auto client = New(server.Dsn());
      ASSERT_TRUE(client) << client.error().Message();
      // The two rows differ in e alone. The first, with a one-character e, is bulk-copied, and the
      // second, with the empty one, is inserted by statement, so a difference in v comes from the
      // path taken.
      const std::vector<Mutation> batch = {Insert(1, {{"v", c.value}, {"e", full}}),
                                           Insert(2, {{"v", c.value}, {"e", empty}})};
      auto applied = (*client)->ApplyMutations(Bg(), "dbo.pair", {"id"}, {"id", "v", "e"}, {"v"}, {},
                                               batch, nullptr);
      ASSERT_TRUE(applied) << applied.error().Message();
      // Exactly one such insert proves that the two rows went by different paths; otherwise the
      // comparison below would prove nothing.
      EXPECT_EQ(server.RequestsWith("INSERT INTO [#ko_ins_").size(), 1u);
      const auto rows = table.Rows();
      ASSERT_EQ(rows.size(), 2u);
      // Rows come in key order, so index 0 is the bulk-copied row. The paths are compared with
      // each other and not with a fixed text.
      EXPECT_EQ(rows[1][1], rows[0][1]);
      // The empty value must be stored as empty and not as NULL.
      EXPECT_EQ(rows[1][2], Cell(""));
    }
  }
}

// A single-row write (a restore's insert, with or without its identity
// value, its update, and an insert in a restore's transaction) stores an
// instant as the bulk copy of a batch does: its UTC clock in a date or time
// column without an offset, its own offset in a DATETIMEOFFSET.
TEST(SqlServerWireStagedApplyTest, SingleRowWritesStoreWhatBulkCopiedOnesDo) {
  Column id = col::Int("id", 4);
  id.nullable = false;
  const Instant east{1709294400, 123456700, 7200, ""};  // 2024-03-01 14:00:00.1234567 +02:00
  const Instant west{1709335800, 0, -5 * 3600, ""};    // 2024-03-01 18:30:00 -05:00
  // `bulk` is stated as a fixed text, so that the paths cannot agree on a wrong value.
  struct Case {
    std::string name;
    Column column;
    Instant value;
    Cell bulk;  // what the bulk copy stores
  };
  // The date case is 04:30 UTC on 2024-03-02, which is 23:30 of the day before at -05:00. The
  // stored date follows UTC, so it is 2024-03-02.
  const Case cases[] = {
      {"datetime2, east", col::DateTime2("v", 7), east, "2024-03-01 12:00:00.1234567"},
      {"datetime2, west across midnight", col::DateTime2("v", 7), west, "2024-03-01 23:30:00.0000000"},
      {"date, west across midnight", col::Date("v"), Instant{1709353800, 0, -5 * 3600, ""}, "2024-03-02"},
      {"datetime", col::DateTime("v"), west, "2024-03-01 23:30:00.000"},
      {"datetimeoffset", col::DateTimeOffset("v", 7), east, "2024-03-01 14:00:00.1234567 +02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Row 4 exists from the start, with NULL in v, so that UpdateRow has a row to change and its
    // effect can be seen.
    testing::TdsTable table("[dbo].[pair]", {id, c.column}, {{"4", std::nullopt}});
    // The server takes an identity value only for a table with an identity.
    Column identity = id;
    identity.identity = true;
    // A second table, as InsertRowKeepingIdentity needs an identity column while the plain inserts
    // into dbo.pair give id a value without IDENTITY_INSERT. Its handler is the fallback of the
    // first, so one server answers for both.
    testing::TdsTable identity_table("[dbo].[ipair]", {identity, c.column}, {});
    TdsServer server(table.Handler(identity_table.Handler()));
    auto client = New(server.Dsn());
    ASSERT_TRUE(client) << client.error().Message();
    const Value v = Value::FromInstant(c.value);
    // Key 1 goes through the batch's bulk copy and is the value the other writes are measured
    // against.
    auto applied = (*client)->ApplyMutations(Bg(), "dbo.pair", {"id"}, {"id", "v"}, {"v"}, {},
                                             std::vector<Mutation>{Insert(1, {{"v", v}})}, nullptr);
    ASSERT_TRUE(applied) << applied.error().Message();
    auto row = [&](int64_t key) {
      datasource::Row r;
      r.Set("id", Value::Int(key), "", "");
      r.Set("v", v, "", "");
      r.KeyRaw = {Value::Int(key)};
      return r;
    };
    const Strings columns = {"id", "v"};
    // Each single-row write has its own key, so a failure below tells which one stored something
    // else: 2 is the plain insert, 3 the insert that keeps its identity, 4 the update and 5 the
    // insert inside a transaction.
    auto written = (*client)->InsertRow(Bg(), "dbo.pair", columns, row(2));
    ASSERT_TRUE(written) << written.error().Message();
    written = (*client)->InsertRowKeepingIdentity(Bg(), "dbo.ipair", columns, row(3));
    ASSERT_TRUE(written) << written.error().Message();
    written = (*client)->UpdateRow(Bg(), "dbo.pair", {"v"}, {"id"}, row(4));
    ASSERT_TRUE(written) << written.error().Message();
    written = (*client)->RunInTransaction(Bg(), [&](RestoreExecutor& exec) {
      return exec.InsertRow(Bg(), "dbo.pair", columns, row(5));
    });
    ASSERT_TRUE(written) << written.error().Message();

    auto rows = table.Rows();
    // Keys 1, 2, 4 and 5; key 3 is in the identity table and is appended below, after the others,
    // so that index 0 stays the bulk-copied row.
    ASSERT_EQ(rows.size(), 4u);
    const auto kept = identity_table.Rows();
    ASSERT_EQ(kept.size(), 1u);
    rows.push_back(kept[0]);
    EXPECT_EQ(rows[0][1], c.bulk);
    // Starts at 1 because row 0 has just been checked against the fixed text; the rest need to
    // equal it.
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], rows[0][1]) << "key " << *rows[i][0];
  }
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
