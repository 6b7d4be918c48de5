// The commands with SQL Server as one side, over the TDS protocol: the real
// FreeTDS client against the loopback test server holding a scripted table,
// and the live PostgreSQL server of KELPOTTER_TEST_POSTGRES_DSN as the other
// side. Tables are named tdscli_<pid>_items and dropped again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/testing/resummed.h"
#include "cmd/kelpotter/db_test_support.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
namespace col = datasource::sqlserver::testing::col;
using datasource::sqlserver::testing::Column;
using datasource::sqlserver::testing::Reply;
using datasource::sqlserver::testing::Request;
using datasource::sqlserver::testing::ResultSet;
using datasource::sqlserver::testing::Row;
using datasource::sqlserver::testing::Script;
using datasource::sqlserver::testing::TdsServer;
using datasource::sqlserver::testing::TdsTable;
using namespace dbtest;

const char kGruss[] = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A";

std::vector<Column> ItemColumns() {
  Column id = col::Decimal("id", 10, 0);
  id.nullable = false;
  return {id, col::NVarChar("name", 40), col::Decimal("amount", 10, 2), col::Date("placed")};
}

// The SQL Server table before each test; PostgreSQL holds the right side.
std::vector<Row> LeftRows() {
  return {{"1", "kelp", "1.50", "2024-01-02"},
          {"2", "otter", "2.00", "2024-01-03"},
          {"3", "shell", "3.25", "2024-01-04"},
          {"4", kGruss, "4.00", std::nullopt},
          {"6", "gone", "6.00", "2024-01-07"}};
}

std::vector<std::string> Texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + (r[i] ? *r[i] : std::string("NULL"));
    out.push_back(line);
  }
  return out;
}

// The catalogue's description of a table's columns (sys.columns), one row
// a column: name, nullable, collation, two blanks, type, max_length,
// precision, scale.
ResultSet Described(std::vector<Row> rows) {
  ResultSet rs;
  rs.columns = {col::NVarChar("name", 128), col::Int("nullable"), col::NVarChar("collation_name", 128),
                col::NVarChar("a", 1),      col::NVarChar("b", 1), col::NVarChar("type", 128),
                col::Int("max_length", 2),  col::Int("precision", 1), col::Int("scale", 1)};
  rs.rows = std::move(rows);
  return rs;
}

// "id|name" of each row.
std::vector<std::string> IdNames(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(*r[0] + "|" + *r[1]);
  return out;
}

class SqlServerWireCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_dsn_ = datasource::testing::LiveDSN(datasource::testing::kLivePostgres);
    ASSERT_FALSE(pg_dsn_.empty());
    for (const char* v : {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_LEFT_DSN",
                          "KELPOTTER_RIGHT_DSN", "KELPOTTER_DRIVER", "KELPOTTER_DSN", "KELPOTTER_ANIMATE"}) {
      unsetenv(v);
    }
    pg_ = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
    ASSERT_NE(pg_, nullptr);
    name_ = "tdscli_" + std::to_string(getpid()) + "_items";
    Exec(*pg_, "DROP TABLE IF EXISTS " + name_);
    Exec(*pg_, "CREATE TABLE " + name_ +
                   " (id NUMERIC(10,0) PRIMARY KEY, name TEXT, amount NUMERIC(10,2), placed DATE)");
    Exec(*pg_, "INSERT INTO " + name_ +
                   " VALUES (1,'kelp',1.50,'2024-01-02'),(2,'otters',2.00,'2024-01-03'),"
                   "(3,'shell',3.25,'2024-01-04'),(4,'" + std::string(kGruss) + "',4.00,NULL),"
                   "(5,'reef',5.00,'2024-01-06')");
    table_ = std::make_unique<TdsTable>("[" + name_ + "]", ItemColumns(), LeftRows());
    server_ = std::make_unique<TdsServer>(table_->Handler(catalogue_.Handler()));
    char tmpl[] = "/tmp/ko-tdscli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    server_.reset();
    if (pg_) {
      Exec(*pg_, "DROP TABLE IF EXISTS " + name_);
      (void)pg_->Close();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> Args(const char* command, std::vector<std::string> more = {}) {
    return ArgsFor(*server_, name_, command, std::move(more));
  }
  // A command with `server` on the left and the PostgreSQL table of the
  // same name on the right.
  std::vector<std::string> ArgsFor(const TdsServer& server, const std::string& table,
                                   const char* command, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {command, "--left-driver", "sqlserver", "--left-dsn", server.Dsn(),
                                     "--right-driver", "postgres", "--right-dsn", pg_dsn_,
                                     "--table", table, "--key", "id"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A command between two SQL Server test servers on `table`, keyed by id,
  // with `extra` and then the command's own arguments.
  static std::function<std::vector<std::string>(const char*, std::vector<std::string>)> PairArgs(
      const TdsServer& left, const TdsServer& right, std::string table, std::vector<std::string> extra = {}) {
    return [&left, &right, table = std::move(table), extra = std::move(extra)](const char* command,
                                                                             std::vector<std::string> more) {
      std::vector<std::string> a = {command, "--left-driver", "sqlserver", "--left-dsn", left.Dsn(),
                                    "--right-driver", "sqlserver", "--right-dsn", right.Dsn(),
                                    "--table", table, "--key", "id"};
      a.insert(a.end(), extra.begin(), extra.end());
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
  }

  // A second sync of `args` plans nothing for its `rows` rows, and a
  // restore of `backup` gives `table` back as `want` ("id|name" per row).
  void ExpectSettledAndRestored(const std::function<std::vector<std::string>(const char*, std::vector<std::string>)>& args,
                                int rows, const TdsServer& server, const std::string& backup, const TdsTable& table,
                                const std::vector<std::string>& want) {
    Outcome second = RunArgs(args("sync", {"--apply", "--delete-missing"}));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find(fmt::format("sync plan: {} unchanged | 0 insert | 0 update | 0 delete\n", rows)),
              std::string::npos)
        << second.err;
    Outcome restored = RunArgs({"restore", "--driver", "sqlserver", "--dsn", server.Dsn(), "--input-file", backup,
                                "--apply", "--transaction"});
    ASSERT_EQ(restored.status, 0) << restored.err << restored.out;
    EXPECT_EQ(IdNames(table.Rows()), want);
  }

  std::string pg_dsn_, name_, dir_;
  std::unique_ptr<datasource::Client> pg_;
  Script catalogue_;
  std::unique_ptr<TdsTable> table_;
  std::unique_ptr<TdsServer> server_;
};

TEST_F(SqlServerWireCommandTest, CompareFindsTheDifferencesAgainstPostgres) {
  // One page, and pages of two rows that continue after the last key read.
  for (const char* chunk : {"10000", "2"}) {
    SCOPED_TRACE(chunk);
    server_->ClearRequests();
    Outcome o = RunArgs(Args("compare", {"--chunk-size", chunk}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Matched rows:     3\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Changed rows:     1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Missing in right: 1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Extra in right:   1\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("s3cr"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("s3cr"), std::string::npos) << o.out;
  }
  // The later pages asked for the keys after the last one read, as a
  // parameter.
  const auto pages = server_->RequestsWith("] > @p1)) ORDER BY [id] ASC");
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].params.at(2).value, "2");
}

// A database that does not allow snapshot isolation (a new database's
// default) refuses the snapshot at the transaction's first read: the run
// then reads as it would without one, and none of its reads goes to the
// session the refusal left.
TEST_F(SqlServerWireCommandTest, ADatabaseWithoutSnapshotIsolationIsReadWithoutASnapshot) {
  for (const char* command : {"compare", "sync"}) {
    SCOPED_TRACE(command);
    server_->ClearRequests();
    Outcome o = RunArgs(Args(command));
    ASSERT_EQ(o.status, 0) << o.err;
    const auto levels = server_->RequestsWith("SET TRANSACTION ISOLATION LEVEL SNAPSHOT");
    ASSERT_EQ(levels.size(), 1u);
    const int refused = levels[0].connection;
    const auto pages = server_->RequestsWith("ORDER BY [id] ASC");
    ASSERT_FALSE(pages.empty());
    for (const auto& r : pages) {
      EXPECT_NE(r.connection, refused);
    }
    for (const auto& r : server_->RequestsWith("SELECT COUNT(*)")) {
      if (r.connection == refused) {
        EXPECT_NE(r.Text().find("WHERE 1 = 0"), std::string::npos);
      }
    }
  }
}

TEST_F(SqlServerWireCommandTest, SyncApplyBringsTheLeftInLineAndTheBackupRestoresIt) {
  const std::string backup = dir_ + "/backup.jsonl";
  Outcome o = RunArgs(Args("sync", {"--apply", "--delete-missing", "--backup-file", backup}));
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_NE(o.err.find("sync plan: 3 unchanged | 1 insert | 1 update | 1 delete\n"), std::string::npos) << o.err;
  EXPECT_EQ(Texts(table_->Rows()),
            (std::vector<std::string>{"1|kelp|1.50|2024-01-02", "2|otters|2.00|2024-01-03",
                                      "3|shell|3.25|2024-01-04", std::string("4|") + kGruss + "|4.00|NULL",
                                      "5|reef|5.00|2024-01-06"}));
  // The batch was staged by bulk copy inside one transaction.
  const auto reqs = server_->Requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                          [](const Request& r) { return r.kind == Request::Kind::kBulkLoad; }),
            3);
  EXPECT_EQ(server_->RequestsWith("COMMIT TRANSACTION").size(), 1u);
  // The rows it wrote were read back on its connection before the commit.
  auto first = [&](std::string_view text) {
    return std::find_if(reqs.begin(), reqs.end(), [&](const Request& r) {
      return r.Text().find(text) != std::string::npos;
    });
  };
  const auto read_back = first("] IN (@p");
  const auto commit = first("COMMIT TRANSACTION");
  ASSERT_NE(read_back, reqs.end());
  ASSERT_NE(commit, reqs.end());
  EXPECT_LT(read_back, commit);
  EXPECT_EQ(read_back->connection, commit->connection);

  // The same compare finds nothing, a second sync plans nothing.
  Outcome again = RunArgs(Args("compare"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Matched rows:     5\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Changed rows:     0\n"), std::string::npos) << again.out;
  Outcome second = RunArgs(Args("sync", {"--apply", "--delete-missing"}));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("sync plan: 5 unchanged | 0 insert | 0 update | 0 delete\n"), std::string::npos)
      << second.err;

  // The backup restored, in one transaction, gives the left table back as
  // it was.
  server_->ClearRequests();
  Outcome restored = RunArgs({"restore", "--driver", "sqlserver", "--dsn", server_->Dsn(), "--input-file", backup,
                              "--apply", "--transaction"});
  ASSERT_EQ(restored.status, 0) << restored.err << restored.out;
  EXPECT_EQ(Texts(table_->Rows()), Texts(LeftRows()));
  EXPECT_EQ(server_->RequestsWith("BEGIN TRANSACTION").size(), 1u);
  EXPECT_EQ(server_->RequestsWith("COMMIT TRANSACTION").size(), 1u);
  EXPECT_TRUE(server_->RequestsWith("ROLLBACK").empty());
}

// A table whose key is an IDENTITY column: the rows a dedupe (of rows
// equal in name, the one it kept still there) and a sync removed come back
// with their own identity values, in SQL Server's
// keep-identity form (the server refuses an identity value otherwise), with
// a transaction and without; verify-only passes the records the apply
// writes.
TEST_F(SqlServerWireCommandTest, RestorePutsBackIdentityValues) {
  Column id = col::Int("id");
  id.nullable = false;
  id.identity = true;
  const std::string table = "[" + name_ + "_ids]";
  const std::string file = dir_ + "/identity.jsonl";
  std::ofstream(file) << R"({"mode":"dedupe","table":")" << name_
                      << R"(_ids","kind":"delete","key":"3","before":{"id":3,"name":"otter"},)"
                      << R"("group_columns":["name"],"reason":"identical_duplicate"})" "\n"
                      << R"({"mode":"sync","table":")" << name_
                      << R"(_ids","kind":"delete","key":"4","key_columns":["id"],)"
                      << R"("before":{"id":4,"name":"reef"}})" "\n";
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "statement by statement");
    TdsTable ids(table, {id, col::NVarChar("name", 40)}, {{"1", "kelp"}, {"2", "otter"}});
    TdsServer server(ids.Handler(catalogue_.Handler()));
    std::vector<std::string> args = {"restore", "--driver", "sqlserver", "--dsn", server.Dsn(),
                                     "--input-file", file};
    std::vector<std::string> verify = args;
    verify.push_back("--verify-only");
    Outcome verified = RunArgs(verify);
    ASSERT_EQ(verified.status, 0) << verified.err << verified.out;
    EXPECT_NE(verified.out.find("Verification: passed"), std::string::npos) << verified.out;

    args.push_back("--apply");
    if (transaction) args.push_back("--transaction");
    Outcome restored = RunArgs(args);
    ASSERT_EQ(restored.status, 0) << restored.err << restored.out;
    EXPECT_EQ(Texts(ids.Rows()),
              (std::vector<std::string>{"1|kelp", "2|otter", "3|otter", "4|reef"}));
    const auto inserts = server.RequestsWith("INSERT INTO " + table);
    ASSERT_EQ(inserts.size(), 2u);
    for (const auto& r : inserts) {
      EXPECT_EQ(r.Text(), "SET IDENTITY_INSERT " + table + " ON; INSERT INTO " + table +
                              " ([id], [name]) VALUES (@p1, @p2); SET IDENTITY_INSERT " + table +
                              " OFF");
    }
  }
}

// A rowversion column is stamped by the server on every write and refuses
// any value, and two copies of a table never agree on it: compare, sync
// and the backup leave it out on both sides, and the report says so.
TEST_F(SqlServerWireCommandTest, RowVersionColumnsAreLeftOutOfCompareSyncAndBackup) {
  auto version = [](uint8_t last) { return std::string("\0\0\0\0\0\0\x07", 7) + static_cast<char>(last); };
  Column id = col::Int("id");
  id.nullable = false;
  const std::vector<Column> columns = {id, col::NVarChar("name", 40), col::RowVersion("ver")};
  const std::string table = name_ + "_rv";
  TdsTable left("[" + table + "]", columns,
                {{"1", "kelp", version(1)}, {"2", "otter", version(2)}, {"6", "gone", version(6)}});
  TdsTable right("[" + table + "]", columns,
                 {{"1", "kelp", version(11)}, {"2", "otters", version(12)}, {"5", "reef", version(15)}});
  TdsServer left_server(left.Handler(catalogue_.Handler()));
  TdsServer right_server(right.Handler(catalogue_.Handler()));
  const auto args = PairArgs(left_server, right_server, table);
  Outcome compared = RunArgs(args("compare", {}));
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.out.find("Status: match\nLeft out, stamped by the database: ver\n"), std::string::npos)
      << compared.out;
  EXPECT_NE(compared.out.find("Matched rows:     1\n"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("Changed rows:     1\n"), std::string::npos) << compared.out;
  Outcome as_json = RunArgs(args("compare", {"--output", "json"}));
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_NE(as_json.out.find("\"database_stamped\": [\n      \"ver\"\n    ]"), std::string::npos) << as_json.out;

  const std::string backup = dir_ + "/rowversion.jsonl";
  Outcome synced = RunArgs(args("sync", {"--apply", "--delete-missing", "--backup-file", backup}));
  ASSERT_EQ(synced.status, 0) << synced.err << synced.out;
  EXPECT_NE(synced.err.find("sync plan: 1 unchanged | 1 insert | 1 update | 1 delete\n"), std::string::npos)
      << synced.err;
  const std::vector<Row> after = left.Rows();
  EXPECT_EQ(IdNames(after), (std::vector<std::string>{"1|kelp", "2|otters", "5|reef"}));
  // The server stamped the rows it wrote; the untouched row kept its value.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(*after[0][2], version(1));
  EXPECT_NE(*after[1][2], version(2));
  EXPECT_EQ(after[2][2]->size(), 8u);
  const std::string written = ReadFile(backup);
  EXPECT_EQ(written.find("\"ver\""), std::string::npos) << written;

  Outcome again = RunArgs(args("compare", {}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Matched rows:     3\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Changed rows:     0\n"), std::string::npos) << again.out;
  ExpectSettledAndRestored(args, 3, left_server, backup, left, {"1|kelp", "2|otter", "6|gone"});
}

// A system-versioned table's period columns (GENERATED ALWAYS AS ROW
// START and END) and a ledger table's are the server's to write: each side
// holds its own, so compare and sync leave them out, found from the
// catalogue as a rowversion is, whether or not the operator names them, and
// no sync or restore names them in a write (the server refuses that, Msg
// 13536).
TEST_F(SqlServerWireCommandTest, PeriodColumnsOfASystemVersionedTableAreNeverWritten) {
  Column id = col::Int("id");
  id.nullable = false;
  Column from = col::DateTime2("valid_from", 7), to = col::DateTime2("valid_to", 7);
  Column txn = col::Int("ledger_start_transaction_id", 8);
  from.nullable = to.nullable = txn.nullable = false;
  from.generated_always = 1;
  to.generated_always = 2;
  txn.generated_always = 5;
  const std::vector<Column> columns = {id, col::NVarChar("name", 40), from, to, txn};
  const std::string table = name_ + "_versioned";
  const std::string end = "9999-12-31 23:59:59.9999999";
  struct Case {
    std::vector<std::string> extra;
    const char* backup;
    const char* format;
  };
  const Case cases[] = {
      {{"--ignore-column", "valid_from,valid_to,ledger_start_transaction_id"}, "versioned.jsonl", "jsonl"},
      {{}, "versioned.sql", "sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    TdsTable left("[" + table + "]", columns,
                  {{"1", "kelp", "2026-01-01 00:00:00.0000000", end, "101"},
                   {"2", "otter", "2026-01-02 00:00:00.0000000", end, "102"},
                   {"6", "gone", "2026-01-06 00:00:00.0000000", end, "106"}});
    TdsTable right("[" + table + "]", columns,
                   {{"1", "kelp", "2025-01-01 00:00:00.0000000", end, "201"},
                    {"2", "otters", "2025-01-02 00:00:00.0000000", end, "202"},
                    {"5", "reef", "2025-01-05 00:00:00.0000000", end, "205"}});
    TdsServer left_server(left.Handler(catalogue_.Handler()));
    TdsServer right_server(right.Handler(catalogue_.Handler()));
    const auto args = PairArgs(left_server, right_server, table, c.extra);
    Outcome compared = RunArgs(args("compare", {}));
    ASSERT_EQ(compared.status, 0) << compared.err;
    EXPECT_NE(compared.out.find("Matched rows:     1\n"), std::string::npos) << compared.out;
    EXPECT_NE(compared.out.find("Changed rows:     1\n"), std::string::npos) << compared.out;
    if (c.extra.empty()) {
      EXPECT_NE(compared.out.find("Left out, stamped by the database: ledger_start_transaction_id, valid_from, "
                                  "valid_to\n"),
                std::string::npos)
          << compared.out;
    }
    const std::string backup = dir_ + "/" + c.backup;
    Outcome synced = RunArgs(
        args("sync", {"--apply", "--delete-missing", "--backup-file", backup, "--backup-format", c.format}));
    ASSERT_EQ(synced.status, 0) << synced.err << synced.out;
    EXPECT_EQ(IdNames(left.Rows()), (std::vector<std::string>{"1|kelp", "2|otters", "5|reef"}));
    EXPECT_EQ(ReadFile(backup).find("valid_from"), std::string::npos) << ReadFile(backup);
    Outcome again = RunArgs(args("compare", {}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Matched rows:     3\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("Changed rows:     0\n"), std::string::npos) << again.out;
    ExpectSettledAndRestored(args, 3, left_server, backup, left, {"1|kelp", "2|otter", "6|gone"});
  }
}

// A uniqueidentifier key: SQL Server sorts it by its byte groups, the last
// six bytes first, which is not the order of its text; both sides are paged
// and merged in the order of the text, and a sync then leaves nothing to
// find or to plan.
TEST_F(SqlServerWireCommandTest, UniqueidentifierKeysArePagedAndMergedInOneOrder) {
  Column id = col::UniqueIdentifier("id");
  id.nullable = false;
  const std::vector<Column> columns = {id, col::NVarChar("name", 40)};
  const std::string k1 = "6F9619FF-8B86-D011-B42D-00C04FC964FF", k2 = "10000000-0000-0000-0000-000000000009",
                    k3 = "20000000-0000-0000-0000-000000000001", k4 = "30000000-0000-0000-0000-000000000005",
                    k5 = "00000000-0000-0000-0000-000000000007", k6 = "A0000000-0000-0000-0000-000000000002";
  const std::string table = name_ + "_guid";
  TdsTable left("[" + table + "]", columns, {{k1, "a"}, {k2, "b"}, {k3, "c"}, {k4, "d"}, {k5, "e"}});
  TdsTable right("[" + table + "]", columns, {{k2, "b"}, {k3, "changed"}, {k4, "d"}, {k5, "e"}, {k6, "f"}});
  TdsServer left_server(left.Handler(catalogue_.Handler()));
  TdsServer right_server(right.Handler(catalogue_.Handler()));
  const auto args = PairArgs(left_server, right_server, table, {"--chunk-size", "2"});
  Outcome compared = RunArgs(args("compare", {}));
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.out.find("Matched rows:     3\n"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("Changed rows:     1\n"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("Missing in right: 1\n"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("Extra in right:   1\n"), std::string::npos) << compared.out;

  const std::string backup = dir_ + "/guid.jsonl";
  Outcome synced = RunArgs(args("sync", {"--apply", "--delete-missing", "--backup-file", backup}));
  ASSERT_EQ(synced.status, 0) << synced.err << synced.out;
  EXPECT_EQ(left.Rows(), right.Rows());
  Outcome again = RunArgs(args("compare", {}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Matched rows:     5\n"), std::string::npos) << again.out;
  // Back as it was, held in the server's order of the key.
  ExpectSettledAndRestored(args, 5, left_server, backup, left, {k3 + "|c", k4 + "|d", k5 + "|e", k2 + "|b", k1 + "|a"});
}

// SQL Server as the right side: its values are written into PostgreSQL,
// and the two then compare equal.
TEST_F(SqlServerWireCommandTest, SyncFromSqlServerIntoPostgres) {
  auto args = [&](const char* command, std::vector<std::string> more) {
    std::vector<std::string> a = {command, "--left-driver", "postgres", "--left-dsn", pg_dsn_,
                                  "--right-driver", "sqlserver", "--right-dsn", server_->Dsn(),
                                  "--table", name_, "--key", "id"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  Outcome o = RunArgs(args("sync", {"--apply", "--delete-missing"}));
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_NE(o.err.find("sync plan: 3 unchanged | 1 insert | 1 update | 1 delete\n"), std::string::npos) << o.err;
  auto rows = pg_->FetchRows(*Context::Background(), name_, {"id", "name", "amount", "placed"}, {"id"}, "", {}, 10);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *rows) {
    got.push_back(*r.DisplayValue("id") + "|" + *r.DisplayValue("name") + "|" + *r.DisplayValue("amount") + "|" +
                  *r.DisplayValue("placed"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1|kelp|1.50|2024-01-02T00:00:00Z", "2|otter|2.00|2024-01-03T00:00:00Z",
                                           "3|shell|3.25|2024-01-04T00:00:00Z",
                                           std::string("4|") + kGruss + "|4.00|null",
                                           "6|gone|6.00|2024-01-07T00:00:00Z"}));
  Outcome again = RunArgs(args("compare", {}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Matched rows:     5\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Changed rows:     0\n"), std::string::npos) << again.out;
}

// A text key under a collation that is not BIN2 (SQL Server's default
// ones ignore case) is refused from sys.columns before a page is read, by
// compare, sync and dedupe, and nothing is written or removed.
// A text key is refused before any row is read unless its collation
// orders and matches by bytes as the merge does: a case-insensitive one
// never does, and a BIN2 collation does for a char or varchar key only in
// UTF-8: in any other code page ORDER BY sorts by that code page's bytes
// (0x8A "Š" before 0xE9 "é" in 1252), while the merge, and the next page's
// comparison with an NVARCHAR parameter, go by code point (U+00E9 before
// U+0160), so rows at page boundaries would never be read.
TEST_F(SqlServerWireCommandTest, ATextKeyUnderACaseInsensitiveCollationIsRefusedBeforeAnyRead) {
  struct Case {
    const char* type;
    const char* collation;
    bool refused;
  };
  const Case cases[] = {
      {"nvarchar", "SQL_Latin1_General_CP1_CI_AS", true},
      {"varchar", "Latin1_General_100_BIN2", true},
      {"char", "Japanese_BIN2", true},
      {"varchar", "Latin1_General_100_BIN2_UTF8", false},
      {"nvarchar", "Latin1_General_100_BIN2", false},
  };
  ResultSet columns;
  columns.columns = {col::NVarChar("name", 128), col::Int("nullable"), col::NVarChar("collation_name", 128),
                     col::NVarChar("a", 1), col::NVarChar("b", 1), col::NVarChar("type", 128),
                     col::Int("max_length", 2), col::Int("precision", 1), col::Int("scale", 1)};
  catalogue_.On("FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1)",
                [&columns](const Request&) { return Reply::Rows(columns); });
  for (const Case& c : cases) {
    columns.rows = {{"id", "0", "", "", "", "numeric", "9", "10", "0"},
                    {"name", "1", c.collation, "", "", c.type, "200", "0", "0"},
                    {"amount", "1", "", "", "", "numeric", "9", "10", "2"},
                    {"placed", "1", "", "", "", "date", "3", "10", "0"}};
    for (const char* command : {"compare", "sync", "dedupe"}) {
      SCOPED_TRACE(std::string(c.type) + " " + c.collation + ", " + command);
      if (!c.refused && std::string(command) != "compare") continue;
      server_->ClearRequests();
      const bool dedupe = std::string(command) == "dedupe";
      std::vector<std::string> args =
          dedupe ? std::vector<std::string>{"dedupe", "--driver", "sqlserver", "--dsn", server_->Dsn(),
                                            "--table", name_, "--key", "id", "--apply"}
                 : Args(command, {"--apply", "--delete-missing"});
      if (std::string(command) == "compare") args.resize(args.size() - 2);
      *std::find(args.begin(), args.end(), "id") = "name";
      Outcome o = RunArgs(args);
      const std::string refusal = std::string("key column \"name\" of the ") + (dedupe ? "" : "left ") +
                                  "table uses the collation " + c.collation;
      if (!c.refused) {
        EXPECT_EQ(o.err.find(refusal), std::string::npos) << o.err;
        EXPECT_FALSE(server_->RequestsWith("ORDER BY [name] ASC").empty());
        continue;
      }
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_NE(o.err.find(refusal), std::string::npos) << o.err;
      EXPECT_TRUE(server_->RequestsWith("ORDER BY [name] ASC").empty());
      EXPECT_TRUE(server_->RequestsWith("SELECT COUNT").empty());
      EXPECT_FALSE(server_->RequestsWith("FROM sys.columns c WHERE").empty());
      EXPECT_EQ(Texts(table_->Rows()), Texts(LeftRows()));
    }
  }
}

// A sync from PostgreSQL writes each value in the form its SQL Server
// column stores (a boolean into BIT, a UUID into UNIQUEIDENTIFIER, bytes
// into VARBINARY, a JSON document into NVARCHAR as its text, a time into
// TIME), and the same compare then finds nothing and a second sync plans
// nothing.
TEST_F(SqlServerWireCommandTest, SyncWritesEachKindInTheFormOfItsSqlServerColumn) {
  const std::string kinds = "tdscli_" + std::to_string(getpid()) + "_kinds";
  Exec(*pg_, "DROP TABLE IF EXISTS " + kinds);
  Exec(*pg_, "CREATE TABLE " + kinds +
                 " (id NUMERIC(10,0) PRIMARY KEY, flag BOOLEAN, u UUID, b BYTEA, j JSONB, t TIME)");
  Exec(*pg_, "INSERT INTO " + kinds +
                 " VALUES (1, true, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '\\x00ff41', "
                 "'{\"b\": 1, \"a\": [1, 2.50]}', '15:10:10'), (2, false, "
                 "'00000000-0000-0000-0000-000000000000', '\\x20', '[]', '00:00:00.5'), "
                 "(3, NULL, NULL, NULL, NULL, NULL)");
  Column id = col::Decimal("id", 10, 0);
  id.nullable = false;
  TdsTable table("[" + kinds + "]",
                 {id, col::Bit("flag"), col::UniqueIdentifier("u"), col::VarBinary("b", 16),
                  col::NVarChar("j", 0), col::Time("t", 7)},
                 {{"2", "1", std::nullopt, "x", "{}", "01:00:00.0000000"},
                  {"9", "0", std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  TdsServer server(table.Handler());
  auto args = [&](const char* command, std::vector<std::string> more = {}) {
    return ArgsFor(server, kinds, command, std::move(more));
  };
  Outcome synced = RunArgs(args("sync", {"--apply", "--delete-missing"}));
  ASSERT_EQ(synced.status, 0) << synced.err << synced.out;
  EXPECT_NE(synced.err.find("sync plan: 0 unchanged | 2 insert | 1 update | 1 delete\n"),
            std::string::npos)
      << synced.err;
  EXPECT_EQ(Texts(table.Rows()),
            (std::vector<std::string>{
                "1|1|A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11|" + std::string("\x00\xff" "A", 3) +
                    "|{\"a\": [1, 2.50], \"b\": 1}|15:10:10.0000000",
                "2|0|00000000-0000-0000-0000-000000000000| |[]|00:00:00.5000000",
                "3|NULL|NULL|NULL|NULL|NULL"}));
  Outcome compared = RunArgs(args("compare"));
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.out.find("Matched rows:     3\n"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("Changed rows:     0\n"), std::string::npos) << compared.out;
  Outcome again = RunArgs(args("sync"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("sync plan: 3 unchanged | 0 insert | 0 update | 0 delete\n"),
            std::string::npos)
      << again.err;
  Exec(*pg_, "DROP TABLE IF EXISTS " + kinds);
}

// SQL Server's datetime keeps a second in steps of 1/300 s: a PostgreSQL
// moment of microseconds would be stored rounded, so the plan names it,
// and an apply stops before its batch with nothing of it written, while a
// moment datetime holds (half a second) is no concern.
TEST_F(SqlServerWireCommandTest, AMomentDatetimeCannotHoldIsNamedAndNeverWritten) {
  const std::string moments = "tdscli_" + std::to_string(getpid()) + "_moments";
  Exec(*pg_, "DROP TABLE IF EXISTS " + moments);
  Exec(*pg_, "CREATE TABLE " + moments + " (id NUMERIC(10,0) PRIMARY KEY, ts TIMESTAMP(6))");
  Exec(*pg_, "INSERT INTO " + moments +
                 " VALUES (1, '2024-03-01 12:00:00.5'), (2, '2024-03-01 12:00:00.123456')");
  Column id = col::Decimal("id", 10, 0);
  id.nullable = false;
  // The catalogue of the table as SQL Server describes it.
  ResultSet described;
  described.columns = {col::NVarChar("name", 128), col::Int("nullable"),
                       col::NVarChar("collation_name", 128), col::NVarChar("provider", 8),
                       col::NVarChar("locale", 8),  col::NVarChar("type", 128),
                       col::Int("max_length", 2),   col::Int("precision", 1),
                       col::Int("scale", 1)};
  described.rows = {{"id", "0", "", "", "", "decimal", "5", "10", "0"},
                    {"ts", "1", "", "", "", "datetime", "8", "23", "3"}};
  Script catalogue;
  catalogue.On("FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1)", Reply::Rows(described));
  TdsTable table("[" + moments + "]", {id, col::DateTime("ts")}, {});
  TdsServer server(table.Handler(catalogue.Handler()));
  auto args = [&](const char* command, std::vector<std::string> more = {}) {
    return ArgsFor(server, moments, command, std::move(more));
  };
  Outcome planned = RunArgs(args("sync"));
  ASSERT_EQ(planned.status, 0) << planned.err << planned.out;
  EXPECT_NE(planned.out.find("Values the left cannot hold exactly: 1\n"), std::string::npos)
      << planned.out;
  EXPECT_NE(planned.out.find("- key=2 column=ts value="), std::string::npos) << planned.out;
  EXPECT_NE(planned.out.find(" type=datetime: the column keeps a second in steps of 1/300 s\n"),
            std::string::npos)
      << planned.out;
  Outcome refused = RunArgs(args("sync", {"--apply"}));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("into column \"ts\" (datetime) for key \"2\" exactly"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(table.Rows().empty());
  Exec(*pg_, "DROP TABLE IF EXISTS " + moments);
}

// SQL Server reads a datetime from a text with at most three digits of a
// second's fraction, and refuses more (Msg 241), a smalldatetime likewise:
// an undo script writes each moment at its column's precision, so that it
// restores the table exactly; a script written with seven digits by an
// earlier build restores as well.
TEST_F(SqlServerWireCommandTest, AnUndoScriptWritesEachMomentAtItsColumnsPrecision) {
  Column id = col::Int("id");
  id.nullable = false;
  const std::vector<Column> columns = {id, col::NVarChar("name", 40), col::DateTime("at"),
                                       col::SmallDateTime("minute"), col::DateTime2("fine", 3)};
  Script catalogue;
  catalogue.On("FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1)",
               Reply::Rows(Described({{"id", "0", "", "", "", "int", "4", "10", "0"},
                                      {"name", "1", "Latin1_General_100_BIN2", "", "", "nvarchar", "80", "0", "0"},
                                      {"at", "1", "", "", "", "datetime", "8", "23", "3"},
                                      {"minute", "1", "", "", "", "smalldatetime", "4", "16", "0"},
                                      {"fine", "1", "", "", "", "datetime2", "7", "23", "3"}})));
  const std::string table = name_ + "_moments";
  const std::vector<Row> original = {
      {"1", "kelp", "2024-03-01 14:00:00.003", "2024-03-01 14:00", "2024-03-01 14:00:00.123"},
      {"2", "otter", "2024-03-01 14:00:00.007", "2024-03-01 14:01", "2024-03-01 14:00:00.120"},
      {"6", "gone", "2024-03-01 23:59:59.997", "2079-06-06 23:59", "2024-03-01 23:59:59.999"}};
  TdsTable left("[" + table + "]", columns, original);
  TdsTable right("[" + table + "]", columns,
                 {original[0],
                  {"2", "otters", "2024-03-02 09:30:00.127", "2024-03-02 09:30", "2024-03-02 09:30:00.500"},
                  {"5", "reef", "2024-03-05 00:00:00.000", "2024-03-05 00:00", std::nullopt}});
  TdsServer left_server(left.Handler(catalogue.Handler()));
  TdsServer right_server(right.Handler(catalogue.Handler()));
  const auto args = PairArgs(left_server, right_server, table);
  auto sync = [&](const std::string& backup) {
    left.SetRows(original);
    Outcome synced = RunArgs(args("sync", {"--apply", "--delete-missing", "--backup-file", backup,
                                           "--backup-format", "sql"}));
    ASSERT_EQ(synced.status, 0) << synced.err << synced.out;
    EXPECT_EQ(Texts(left.Rows()), Texts(right.Rows()));
  };
  auto restore = [&](const std::string& backup) {
    Outcome restored = RunArgs({"restore", "--driver", "sqlserver", "--dsn", left_server.Dsn(), "--input-file",
                                backup, "--apply", "--transaction"});
    ASSERT_EQ(restored.status, 0) << restored.err << restored.out;
    EXPECT_EQ(Texts(left.Rows()), Texts(original));
  };

  const std::string backup = dir_ + "/moments.sql";
  sync(backup);
  Outcome compared = RunArgs(args("compare", {}));
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.out.find("Changed rows:     0\n"), std::string::npos) << compared.out;
  ExpectSettledAndRestored(args, 3, left_server, backup, left, {"1|kelp", "2|otter", "6|gone"});
  EXPECT_EQ(Texts(left.Rows()), Texts(original));

  // The same script as an earlier build wrote it: each datetime with the
  // seven digits of its 100 ns reading, in its statements and its checks.
  const std::string earlier = dir_ + "/moments-earlier.sql";
  sync(earlier);
  std::string text = ReadFile(earlier);
  for (const auto& [now, before] : {std::pair<std::string, std::string>{":00.007'", ":00.0066667'"},
                                    {":59.997'", ":59.9966667'"}, {":00.127'", ":00.1266667'"}}) {
    ASSERT_NE(text.find(now), std::string::npos) << text;
    for (size_t at = text.find(now); at != std::string::npos; at = text.find(now, at)) {
      text.replace(at, now.size(), before);
    }
  }
  std::ofstream(earlier, std::ios::trunc) << backup::testing::Resummed(text);
  restore(earlier);
}

// Empty texts and byte strings are values of their own: a sync writes
// them as empty into each variable-length column, its MAX form included
// (an update to empty, an insert of empties, an update from empty to NULL),
// and NULL as NULL; the same compare then finds nothing.
TEST_F(SqlServerWireCommandTest, SyncWritesEmptyTextsAndBytesAsEmptyAndNullAsNull) {
  const std::string empties = "tdscli_" + std::to_string(getpid()) + "_empties";
  Exec(*pg_, "DROP TABLE IF EXISTS " + empties);
  Exec(*pg_, "CREATE TABLE " + empties +
                 " (id NUMERIC(10,0) PRIMARY KEY, vc TEXT, nv TEXT, vb BYTEA, vcm TEXT, nvm TEXT, "
                 "vbm BYTEA)");
  Exec(*pg_, "INSERT INTO " + empties +
                 " VALUES (1, '', '', '\\x', '', '', '\\x'), (2, '', '', '\\x', '', '', '\\x'), "
                 "(3, NULL, NULL, NULL, NULL, NULL, NULL), (4, 'a', 'b', '\\x01', 'c', 'd', '\\x02')");
  Column id = col::Decimal("id", 10, 0);
  id.nullable = false;
  const std::string e;
  TdsTable table("[" + empties + "]",
                 {id, col::VarChar("vc", 10), col::NVarChar("nv", 10), col::VarBinary("vb", 10),
                  col::VarChar("vcm", 0), col::NVarChar("nvm", 0), col::VarBinary("vbm", 0)},
                 {{"1", "x", "y", "z", "x", "y", "z"},
                  {"3", e, e, e, e, e, e},
                  {"9", e, std::nullopt, e, std::nullopt, e, std::nullopt}});
  TdsServer server(table.Handler());
  auto args = [&](const char* command, std::vector<std::string> more = {}) {
    return ArgsFor(server, empties, command, std::move(more));
  };
  Outcome synced = RunArgs(args("sync", {"--apply", "--delete-missing"}));
  ASSERT_EQ(synced.status, 0) << synced.err << synced.out;
  EXPECT_NE(synced.err.find("sync plan: 0 unchanged | 2 insert | 2 update | 1 delete\n"),
            std::string::npos)
      << synced.err;
  EXPECT_EQ(Texts(table.Rows()), (std::vector<std::string>{"1||||||", "2||||||",
                                                           "3|NULL|NULL|NULL|NULL|NULL|NULL",
                                                           "4|a|b|\x01|c|d|\x02"}));
  Outcome compared = RunArgs(args("compare"));
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_NE(compared.out.find("Matched rows:     4\n"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("Changed rows:     0\n"), std::string::npos) << compared.out;
  Outcome again = RunArgs(args("sync"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("sync plan: 4 unchanged | 0 insert | 0 update | 0 delete\n"),
            std::string::npos)
      << again.err;
  Exec(*pg_, "DROP TABLE IF EXISTS " + empties);
}

// A table with a text and an xml column, which SQL Server compares with
// "=" nowhere (Msg 402, Msg 305), under a case-insensitive collation, and
// the backup of a sync that updated, inserted and deleted its rows: a
// restore that meets a row changed since the backup's run (in case only)
// names it and changes nothing; one that finds the rows as the sync left
// them gives the table back exactly; run again, it skips what it put back.
TEST_F(SqlServerWireCommandTest, RestoreComparesTextAndXmlRowsByTheirCharacters) {
  const std::string notes = "tdscli_" + std::to_string(getpid()) + "_notes";
  Column id = col::Int("id");
  id.nullable = false;
  const std::vector<Row> before = {{"1", "kelp", "<a>1</a>"},
                                   {"2", "Otter", "<b/>"},
                                   {"3", "gone ", std::nullopt},
                                   {"5", std::nullopt, "<e x=\"1\"/>"}};
  const std::vector<Row> synced = {{"1", "kelp", "<a>1</a>"}, {"2", "otter", "<b/>"}, {"4", "new", "<c/>"}};
  const std::string backup = dir_ + "/notes.jsonl";
  {
    const std::string head = R"({"mode":"sync","table":")" + notes + R"(","kind":")";
    std::ofstream(backup)
        << head << R"(update","key":"2","key_columns":["id"],)"
        << R"("before":{"id":2,"body":"Otter","doc":"<b/>"},"after":{"id":2,"body":"otter","doc":"<b/>"}})" "\n"
        << head << R"(insert","key":"4","key_columns":["id"],"after":{"id":4,"body":"new","doc":"<c/>"}})" "\n"
        << head << R"(delete","key":"3","key_columns":["id"],"before":{"id":3,"body":"gone ","doc":null}})" "\n"
        << head << R"(delete","key":"5","key_columns":["id"],"before":{"id":5,"body":null,"doc":"<e x=\"1\"/>"}})"
        << "\n";
  }
  const std::vector<std::pair<Column, Column>> kinds = {{col::Text("body"), col::Xml("doc")},
                                                        {col::NText("body"), col::NVarChar("doc", 0)},
                                                        {col::VarChar("body", 20), col::NVarChar("doc", 40)}};
  for (const auto& [body, doc] : kinds) {
    SCOPED_TRACE(fmt::format("body 0x{:02X}, doc 0x{:02X}", body.type, doc.type));
    TdsTable table("[" + notes + "]", {id, body, doc}, synced);
    TdsServer server(table.Handler());
    auto restore = [&](std::vector<std::string> more = {}) {
      std::vector<std::string> args = {"restore", "--driver", "sqlserver", "--dsn", server.Dsn(),
                                       "--input-file", backup, "--apply"};
      args.insert(args.end(), more.begin(), more.end());
      return RunArgs(args);
    };

    // Changed since in case only, which the column's collation holds equal:
    // named, and nothing is run.
    std::vector<Row> changed = synced;
    changed[1][1] = "OTTER";
    table.SetRows(changed);
    Outcome refused = restore({"--transaction"});
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find("restore refused: 1 record(s) meet rows changed since the backup's run"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("key \"2\" column \"body\": the table holds OTTER, the backup expects otter"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Texts(table.Rows()), Texts(changed));

    // As the sync left it: restored exactly, then skipped when run again.
    table.SetRows(synced);
    Outcome restored = restore();
    ASSERT_EQ(restored.status, 0) << restored.err << restored.out;
    EXPECT_EQ(Texts(table.Rows()), Texts(before));
    Outcome again = restore();
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_NE(again.err.find("4 record(s) are restored already and are skipped"), std::string::npos) << again.err;
    EXPECT_EQ(Texts(table.Rows()), Texts(before));
  }

  // The backup a sync writes itself (its bulk load carries no text or xml
  // value into the test server, so the columns are varchar and nvarchar)
  // restores the same way.
  Exec(*pg_, "DROP TABLE IF EXISTS " + notes);
  Exec(*pg_, "CREATE TABLE " + notes + " (id INT PRIMARY KEY, body TEXT, doc TEXT)");
  Exec(*pg_, "INSERT INTO " + notes + " VALUES (1, 'kelp', '<a>1</a>'), (2, 'otter', '<b/>'), (4, 'new', '<c/>')");
  TdsTable table("[" + notes + "]", {id, col::VarChar("body", 20), col::NVarChar("doc", 40)}, before);
  TdsServer server(table.Handler());
  const std::string written = dir_ + "/notes-synced.jsonl";
  Outcome sync = RunArgs(ArgsFor(server, notes, "sync", {"--apply", "--delete-missing", "--backup-file", written}));
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  EXPECT_EQ(Texts(table.Rows()), Texts(synced));
  for (const char* pass : {"first", "again"}) {
    SCOPED_TRACE(pass);
    Outcome o = RunArgs({"restore", "--driver", "sqlserver", "--dsn", server.Dsn(), "--input-file", written, "--apply"});
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    EXPECT_EQ(Texts(table.Rows()), Texts(before));
    EXPECT_EQ(o.err.find("record(s) are restored already") != std::string::npos, pass == std::string("again"))
        << o.err;
  }
  Exec(*pg_, "DROP TABLE IF EXISTS " + notes);
}

TEST_F(SqlServerWireCommandTest, DoctorReadsTheCatalogue) {
  ResultSet indexes;
  // The table is named without a schema: each row leads with its schema.
  indexes.columns = {col::NVarChar("name", 128), col::NVarChar("name", 128), col::Bit("is_unique"),
                     col::Bit("is_primary_key"), col::Int("key_ordinal", 1), col::NVarChar("name", 128)};
  indexes.rows = {{"dbo", "PK_items", "1", "1", "1", "id"}, {"dbo", "ix_items_placed", "0", "0", "1", "placed"}};
  ResultSet triggers;
  triggers.columns = {col::NVarChar("name", 128), col::NVarChar("name", 128)};
  triggers.rows = {{"dbo", "trg_items_audit"}};
  catalogue_.On("FROM sys.indexes", Reply::Rows(indexes)).On("FROM sys.triggers", Reply::Rows(triggers));
  Outcome o = RunArgs(Args("doctor", {"--output", "json"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("trg_items_audit"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PK_items"), std::string::npos) << o.out;
  EXPECT_FALSE(server_->RequestsWith("FROM sys.indexes").empty());
  EXPECT_FALSE(server_->RequestsWith("FROM sys.triggers").empty());
}

// A unique index with a filter holds only the rows the filter takes, and a
// disabled one holds nothing: neither makes the key unique, and a disabled
// one serves no read. The catalogue's answer, as the server evaluates the
// statement over sys.indexes (is_unique, has_filter, is_disabled).
TEST_F(SqlServerWireCommandTest, FilteredAndDisabledUniqueIndexesAreNoUniqueIndexes) {
  struct Index {
    std::string name;
    bool unique, primary, filtered, disabled;
    std::string column;
  };
  const std::vector<Index> indexes = {{"PK_items", true, true, false, false, "id"},
                                      {"ux_items_name", true, false, false, false, "name"},
                                      {"ux_items_open", true, false, true, false, "placed"},
                                      {"ux_items_old", true, false, false, true, "amount"}};
  catalogue_.On("FROM sys.indexes", [indexes](const Request& r) {
    const std::string t = r.Text();
    const bool unfiltered_only = t.find("i.has_filter = 0") != std::string::npos;
    const bool enabled_only = t.find("i.is_disabled = 0") != std::string::npos;
    ResultSet rs;
    rs.columns = {col::NVarChar("name", 128), col::NVarChar("name", 128), col::Bit("is_unique"),
                  col::Bit("is_primary_key"), col::Int("key_ordinal", 1), col::NVarChar("name", 128)};
    for (const Index& i : indexes) {
      if (enabled_only && i.disabled) continue;
      const bool unique = i.unique && !(unfiltered_only && i.filtered) && !(enabled_only && i.disabled);
      rs.rows.push_back({"dbo", i.name, unique ? "1" : "0", i.primary ? "1" : "0", "1", i.column});
    }
    return Reply::Rows(rs);
  });
  Outcome o = RunArgs(Args("doctor", {"--output", "json"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\"unique_secondary\": 1"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("ux_items_old"), std::string::npos) << o.out;
}

// Ctrl-C while the server is still sending a page: the command cancels
// its work, db-lib sends an attention, and the program stops (a run with its
// summary).
TEST_F(SqlServerWireCommandTest, InterruptDuringALongResultSendsAnAttentionAndStops) {
  ResultSet endless;
  endless.columns = ItemColumns();
  for (int i = 1; i <= 50; ++i) endless.rows.push_back({std::to_string(i), "row", "1.00", "2024-01-01"});
  endless.stall = true;
  auto table = table_->Handler(catalogue_.Handler());
  server_->SetHandler([&, table](const Request& r) {
    if (r.Text().find("ORDER BY [id] ASC") != std::string::npos) return Reply::Rows(endless);
    return table(r);
  });
  const std::string config = dir_ + "/run.yaml";
  std::ofstream(config) << "connections:\n"
                           "  mssql: {driver: sqlserver, dsn_env: KO_TDSCLI_MSSQL}\n"
                           "  pg: {driver: postgres, dsn_env: KO_TDSCLI_PG}\n"
                           "jobs:\n"
                           "  - {name: long, mode: compare, left: mssql, right: pg, key: id, table: "
                        << name_ << "}\n";
  setenv("KO_TDSCLI_MSSQL", server_->Dsn().c_str(), 1);
  setenv("KO_TDSCLI_PG", pg_dsn_.c_str(), 1);
  const std::vector<std::vector<std::string>> commands = {{"run", "--config", config}, Args("compare")};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    server_->ClearRequests();
    const std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
      std::vector<char*> argv = {const_cast<char*>(KELPOTTER_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KELPOTTER_BINARY, argv.data());
      _exit(127);
    }
    const bool reading = server_->WaitFor([](const std::vector<Request>& reqs) {
      for (const Request& r : reqs) {
        if (r.Text().find("ORDER BY [id] ASC") != std::string::npos) return true;
      }
      return false;
    });
    EXPECT_TRUE(reading) << ReadFile(err);
    // The first page is asked for while the rows are still being counted;
    // an interrupt before the counts are in would stop the count instead of
    // the page, so wait until the command says it has them.
    for (int i = 0; i < 300 && ReadFile(err).find("row counts loaded") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(ReadFile(err).find("row counts loaded"), std::string::npos) << ReadFile(err);
    kill(pid, SIGINT);
    const bool attention = server_->WaitFor([](const std::vector<Request>& reqs) {
      return std::any_of(reqs.begin(), reqs.end(),
                         [](const Request& r) { return r.kind == Request::Kind::kAttention; });
    });
    EXPECT_TRUE(attention) << ReadFile(err);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; ++i) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the command did not stop: " << ReadFile(err);
      continue;
    }
    const std::string e = ReadFile(err);
    ASSERT_TRUE(WIFEXITED(status)) << e;
    EXPECT_NE(WEXITSTATUS(status), 0) << e;
    EXPECT_NE(e.find("interrupted by SIGINT"), std::string::npos) << e;
    if (args[0] == "run") {
      EXPECT_NE(e.find("[kelp-otter] Run Summary\n"), std::string::npos) << e;
    }
  }
  unsetenv("KO_TDSCLI_MSSQL");
  unsetenv("KO_TDSCLI_PG");
}

}  // namespace
}  // namespace kelpotter::cmd
