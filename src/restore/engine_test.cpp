// The restore engine on the recording fake of the access layer: how a file
// is read and counted, and the statements and arguments each record turns
// into, in the SQL Server dialect that the live tests cannot reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "base/printf.h"
#include "base/testing/background.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/driver_client.h"
#include "datasource/testing/fake_driver.h"
#include "restore/internal.h"
#include "restore/restore.h"

namespace kelpotter::restore {
namespace {

using datasource::Value;
using datasource::testing::Call;
using datasource::testing::FakeDriver;
using datasource::testing::Op;
using datasource::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using base::testing::Bg;

// One restore run's surroundings: the recording driver, a SQL Server client over it, and the
// progress messages it gave. Members are initialized in the order they are declared, so the driver
// must stay above the client, whose pool opens on it.
struct Harness {
  std::shared_ptr<FakeDriver> driver = FakeDriver::Make("sqlserver");
  std::unique_ptr<datasource::SQLClient> client =
      datasource::testing::DriverClient("sqlserver", datasource::Pool::Open(driver, "dsn"));
  std::vector<std::string> progress;

  // Apply, VerifyOnly and Transaction are left at their defaults, which gives a plan; a test that
  // wants more sets them on the result. The callback holds this, so the Harness must outlive the
  // run and must not move meanwhile.
  Options Opts(std::string file) {
    Options o;
    o.InputFile = std::move(file);
    o.SampleLimit = 10;
    o.Progress = [this](std::string_view format, std::span<const base::FormatArg> args) {
      progress.push_back(base::Sprintf(format, args));
    };
    return o;
  }
  // The table's columns, and the lookups' answers: no row by a key alone,
  // one row where the values are compared too, which is every row as the
  // backup's run left it.
  void Columns(std::vector<std::string> names) {
    // Replies are chosen by a piece of the statement's text. The condition 1 = 0 is true for no
    // row, so this read yields a table's column names alone; VerifyOnlyChecksColumnsOncePerTable
    // counts schema reads by the same text.
    driver->OnContains("WHERE 1 = 0", Reply::Table(std::move(names)));
    driver->OnContains(" OR (", Reply::Table({"n"}, {{Value::Int(1)}}));
    driver->OnContains("COUNT", Reply::Table({"n"}, {{Value::Int(0)}}));
  }
  // Statements sent to the server, with their arguments.
  std::vector<std::string> Sent() const {
    // Queries are left out, so an empty result means that no statement was executed and no
    // transaction begun, not that the server was never asked: column reads and lookups may still
    // have happened.
    std::vector<std::string> out;
    for (const auto& c : driver->Calls()) {
      if (c.op == Op::kExec || c.op == Op::kStmtExec) out.push_back(c.ToString());
      // Transaction steps are listed by name among the statements, so their order shows too. A
      // failed transactional run reads begin, the statements, rollback.
      if (c.op == Op::kBegin || c.op == Op::kCommit || c.op == Op::kRollback) {
        out.push_back(datasource::testing::OpName(c.op));
      }
    }
    return out;
  }
};

// A file that lives as long as the object, in a directory of its own. The process id keeps
// parallel test processes apart and the counter keeps files within one process apart, so the name
// itself can be chosen freely; that matters because its extension picks the input format.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text)
      : dir_(std::filesystem::temp_directory_path() /
             ("ko-restore-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / name).string();
    // Binary mode keeps the bytes as given, which the cases with carriage returns, NULs and
    // control bytes depend on. The unnamed stream is destroyed at the end of this statement, so
    // the text is flushed and the file closed before a test reads it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string path_;
};

TEST(RestoreFormatTest, ChosenFromOptionElseFileName) {
  // A recognized option wins over the file name, and both are matched without regard to case or
  // surrounding spaces: " SQL " turns backup.jsonl into sql, and "undo.sql " still counts as sql.
  // A bare "sql" is a name without an extension, so it gives jsonl, as does any case here with no
  // usable hint.
  struct Case {
    const char* file;
    const char* format;
    const char* want;
  } cases[] = {
      {"undo.sql", "", "sql"},        {"UNDO.SQL", "", "sql"},
      {"undo.sql ", "", "sql"},       {"undo.SQL", "jsonl", "jsonl"},
      {"backup.jsonl", " SQL ", "sql"}, {"backup.txt", "", "jsonl"},
      {"sql", "", "jsonl"},           {"backup.jsonl", "csv", "jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::Name(NormalizedInputFormat(c.file, config::BackupFormatOf(c.format))), c.want)
        << c.file << " / " << c.format;
  }
}

TEST(RestoreEngineTest, EmptyInputsCountNothingAndStillVerify) {
  // The second text mixes blank lines, a line of spaces, a CRLF ending and comments with and
  // without a space after the dashes. None of them may count as a statement, or Records would not
  // be 0.
  for (const char* text : {"", "\n  \n-- header\n\r\n--x\n"}) {
    Harness h;
    TempFile f("undo.sql", text);
    auto r = Engine().Run(Bg(), *h.client, h.Opts(f.path()));
    ASSERT_TRUE(r) << r.error().Message();
    // A plan with nothing in it still reports success, so an empty file is not an error.
    EXPECT_TRUE(r->Verified);
    EXPECT_EQ(r->InputFormat, "sql");
    EXPECT_EQ(r->Driver, "sqlserver");
    EXPECT_EQ(r->Summary.Records, 0);
    EXPECT_TRUE(r->Samples.empty());
    // The list is exact: no per-statement message may appear between the opening and closing ones.
    EXPECT_THAT(h.progress,
                ElementsAre("reading SQL restore file", "restore finished: 0 statement(s)"));
  }
}

TEST(RestoreEngineTest, SQLPlanCountsBySectionAndExecutesNothing) {
  Harness h;
  // The lines vary what the classifier must cope with: leading spaces, a CRLF ending, a lower-case
  // keyword, a tab after the keyword, and a last line without a line feed.
  TempFile f("undo.sql",
             "  INSERT INTO [t] ([a]) VALUES (1);\r\n"
             "delete from [t] WHERE [a] = 2;\n"
             "\n"
             "-- comment\n"
             "UPDATE\t[t] SET [b] = N'x' WHERE [a] = 3;\n"
             "SET NOCOUNT ON;\n"
             "INSERTX 1;");
  Options o = h.Opts(f.path());
  // Lower than the five statements in the file, so the limit on samples is what stops the list at
  // three.
  o.SampleLimit = 3;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(r) << r.error().Message();
  const Summary& s = r->Summary;
  // Insert, delete, update, SET and INSERTX make five. The last two count as statements but fall
  // under no action, so the three action counts add up to 3 and not 5: INSERTX must not pass for
  // INSERT merely because it starts with it.
  EXPECT_EQ(s.Records, 5);
  EXPECT_EQ(s.PlannedStatements, 5);
  EXPECT_EQ(s.PlannedInserts, 1);
  EXPECT_EQ(s.PlannedDeletes, 1);
  EXPECT_EQ(s.PlannedUpdates, 1);
  EXPECT_EQ(s.AppliedStatements, 0);
  ASSERT_EQ(r->Samples.size(), 3u);
  EXPECT_EQ(r->Samples[0].Action, "insert");
  // The sample holds the statement without the two leading spaces and without the carriage return
  // of its line ending.
  EXPECT_EQ(r->Samples[0].Statement, "INSERT INTO [t] ([a]) VALUES (1);");
  EXPECT_EQ(r->Samples[2].Action, "update");
  EXPECT_TRUE(h.Sent().empty());
}

TEST(RestoreEngineTest, SQLApplyStopsAtTheFailingStatement) {
  for (bool tx : {false, true}) {
    Harness h;
    // The failure is tied to the table name, so the two deletes before it succeed and only the
    // third statement fails.
    h.driver->OnContains("boom", Reply::Failure("Invalid object name 'boom'"));
    TempFile f("undo.sql", "DELETE FROM [t] WHERE [a] = 1;\nDELETE FROM [t] WHERE [a] = 2;\n"
                           "INSERT INTO boom VALUES (1);\nDELETE FROM [t] WHERE [a] = 4;\n");
    Options o = h.Opts(f.path());
    o.Apply = true;
    o.Transaction = tx;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_FALSE(r);
    // Without a transaction the two statements before it stay, and it says so.
    EXPECT_EQ(r.error().Message(),
              std::string(tx ? "" : "2 restore statements applied before this failure stay "
                                    "applied: ") +
                  "execute restore statement: Invalid object name 'boom'");
    auto sent = h.Sent();
    if (tx) {
      // Begin, two deletes, the failing insert and rollback make five; a commit or the fourth
      // statement would change the count or the last entry.
      ASSERT_EQ(sent.size(), 5u);
      EXPECT_EQ(sent.front(), "begin");
      EXPECT_EQ(sent.back(), "rollback");
      EXPECT_EQ(h.progress.front(), "starting restore transaction");
    } else {
      // Each statement committed on its own; the fourth never ran.
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_THAT(sent[2], HasSubstr("boom"));
    }
  }
}

TEST(RestoreEngineTest, SQLApplyReportsProgressOnFirstAndEveryHundredth) {
  Harness h;
  std::string text;
  // Two hundred statements reach the reporting step twice, which shows that it repeats and does
  // not fire once.
  for (int i = 0; i < 200; ++i) text += "UPDATE [t] SET [b] = 1 WHERE [a] = " + std::to_string(i) + ";\n";
  TempFile f("undo.sql", text);
  Options o = h.Opts(f.path());
  o.Apply = true;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.AppliedUpdates, 200);
  EXPECT_EQ(r->Summary.AppliedStatements, 200);
  // Message 1 comes from the first statement, 100 and 200 from the multiples of a hundred.
  // Statement 101 gives none, so the count runs from the start of the file and not from the last
  // message.
  EXPECT_THAT(h.progress, ElementsAre("reading SQL restore file",
                                      "restoring SQL statements: 1 applied",
                                      "restoring SQL statements: 100 applied",
                                      "restoring SQL statements: 200 applied",
                                      "restore finished: 200 statement(s)"));
}

// Each record's undo operation: the statement text and the bound values.
TEST(RestoreEngineTest, JSONLRecordsBecomeTheirInverseWithBoundValues) {
  // Columns are written in name order, not in the record's order, which is why big comes before
  // id. A number too large for a signed 64-bit integer stays an unsigned integer, and 1e400,
  // beyond the range of a double, is carried as text, so neither loses digits. For an update, a
  // column found only in before, such as w, is restored too, and the key value can come from
  // after.
  struct Case {
    const char* name;
    const char* line;
    const char* action;
    const char* sent;
  } cases[] = {
      {"sync delete", R"({"mode":"sync","table":"dbo.t","kind":"delete","key":"id=1","key_columns":["id"],"before":{"id":1,"name":"O'Neil","score":4.5,"big":18446744073709551615,"huge":1e400,"note":null,"ok":true}})",
       "insert",
       "exec INSERT INTO [dbo].[t] ([big], [huge], [id], [name], [note], [ok], [score]) VALUES "
       "(@p1, @p2, @p3, @p4, @p5, @p6, @p7) [18446744073709551615u, '1e400', 1, 'O'Neil', NULL, "
       "true, 4.5]"},
      {"dedupe in capitals", R"({"mode":" Dedupe ","table":"t","kind":"DELETE","before":{"a":1}})",
       "insert", "exec INSERT INTO [t] ([a]) VALUES (@p1) [1]"},
      {"sync insert by key", R"({"mode":"sync","table":"t","kind":" insert ","key_columns":["id"],"after":{"id":7,"v":"x"}})",
       "delete", "exec DELETE FROM [t] WHERE [id] = @p1 [7]"},
      // Keyless: one of several identical rows goes, never all of them.
      {"sync insert without key", R"({"mode":"sync","table":"t","kind":"insert","after":{"b":"it's","a":null}})",
       "delete", "exec DELETE TOP (1) FROM [t] WHERE [a] IS NULL AND [b] = N'it''s';"},
      {"sync insert with its key missing", R"({"mode":"sync","table":"t","kind":"insert","key_columns":["id"],"after":{"ID":7}})",
       "delete", "exec DELETE TOP (1) FROM [t] WHERE [ID] = 7;"},
      {"sync update", R"({"mode":"sync","table":"t","kind":"update","key_columns":["id"],"before":{"id":3,"v":"old","w":2},"after":{"id":3,"v":"new"}})",
       "update", "exec UPDATE [t] SET [v] = @p1, [w] = @p2 WHERE [id] = @p3 ['old', 2, 3]"},
      {"sync update keyed by after", R"({"mode":"sync","table":"t","kind":"update","key_columns":["id"],"before":{"v":"old"},"after":{"id":9,"v":"new"}})",
       "update", "exec UPDATE [t] SET [v] = @p1 WHERE [id] = @p2 ['old', 9]"},
      {"nested value as JSON text, keys in any case", R"({"MODE":"sync","Table":"t","kind":"delete","before":{"doc":{"a":[1,2]}}})",
       "insert", R"(exec INSERT INTO [t] ([doc]) VALUES (@p1) ['{"a":[1,2]}'])"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The union of the columns of all the cases, so one column list serves them all and no case
    // fails for an unknown column.
    h.Columns({"big", "huge", "id", "name", "note", "ok", "score", "a", "b", "v", "w", "doc"});
    TempFile f("backup.jsonl", std::string(c.line) + "\n");
    Options o = h.Opts(f.path());
    o.Apply = true;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    ASSERT_EQ(r->Samples.size(), 1u) << c.name;
    EXPECT_EQ(r->Samples[0].Action, c.action) << c.name;
    EXPECT_EQ(r->Summary.AppliedStatements, 1) << c.name;
    // An exact match with a single entry also shows that, without the transaction option, no begin
    // or commit surrounds the statement.
    EXPECT_THAT(h.Sent(), ElementsAre(c.sent)) << c.name;
  }
}

TEST(RestoreEngineTest, UpdateWithOnlyKeyColumnsWritesNothingButCounts) {
  Harness h;
  h.Columns({"id"});
  // The key column is the only one in the before values, which leaves nothing to put after SET.
  // The name carries a leading space and capitals, and must still be taken for the table's id.
  TempFile f("b.jsonl", R"({"mode":"sync","table":"t","kind":"update","key_columns":[" ID"],"before":{" ID":3}})");
  Options o = h.Opts(f.path());
  o.Apply = true;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(r) << r.error().Message();
  // The record counts as applied although no statement was sent for it, so the totals still match
  // the number of records in the file.
  EXPECT_EQ(r->Summary.AppliedUpdates, 1);
  EXPECT_TRUE(h.Sent().empty());
}

TEST(RestoreEngineTest, JSONLFailures) {
  struct Case {
    const char* name;
    std::string text;
    // The decoding cases run as plans, so those errors must show up without Apply. The cases about
    // missing values or keys set it. In "update key nowhere" the two images are not pieced
    // together: before holds id and after holds k, yet id is reported missing.
    bool apply;
    std::string want;  // the message, or its start when it ends in "*"
  } cases[] = {
      // Decoding errors name the line of the file and speak of JSON alone.
      {"comment line", "-- not json\n", false,
       "decode restore record: line 2: the line is SQL, not a JSON Lines record: the file looks "
       "like an undo SQL script (read it with --input-format sql)"},
      {"wrong type", R"({"mode":"sync","kind":1})", false,
       R"(decode restore record: line 2: member "kind" must be a string, not a number)"},
      {"values not an object", R"({"mode":"sync","kind":"delete","before":"x"})", false,
       R"(decode restore record: line 2: member "before" must be an object of column values, )"
       "not a string"},
      {"top-level array", "[1]", false,
       "decode restore record: line 2: a backup record must be an object, not an array"},
      {"unknown mode", R"({"mode":"copy","kind":"Delete"})", false,
       R"(unsupported restore record mode="copy" kind="Delete")"},
      {"dedupe insert", R"({"mode":"dedupe","kind":"insert"})", false,
       R"(unsupported restore record mode="dedupe" kind="insert")"},
      {"insert without before", R"({"mode":"sync","table":"t","kind":"delete"})", true,
       "restore insert for table t is missing before values"},
      {"delete without after", R"({"mode":"sync","table":"t","kind":"insert"})", true,
       "restore delete for table t is missing after values"},
      {"update without keys", R"({"mode":"sync","table":"t","kind":"update","before":{"a":1}})",
       true, "restore update for table t is missing key columns"},
      {"update without before", R"({"mode":"sync","table":"t","kind":"update","key_columns":["id"]})",
       true, "restore update for table t is missing before values"},
      {"update key nowhere",
       R"({"mode":"sync","table":"t","kind":"update","key_columns":["id","k"],"before":{"id":1},"after":{"k":2}})",
       true, R"(restore update for table t: missing key column "id")"},
      // A line is one record, whole: what follows it, or a member given
      // twice, would otherwise be dropped without a word.
      {"two records on one line",
       R"({"mode":"sync","table":"t","kind":"delete","before":{"a":1}})"
       R"({"mode":"sync","table":"t","kind":"delete","before":{"a":2}})",
       false,
       "decode restore record: line 2: text follows the record at column 61; a line holds one "
       "record"},
      {"trailing text", R"({"mode":"sync","table":"t","kind":"delete","before":{"a":1}} x)", false,
       "decode restore record: line 2: text follows the record at column 62; a line holds one "
       "record"},
      {"field twice", R"({"mode":"sync","table":"t","kind":"delete","Kind":"insert","before":{"a":1}})",
       false, R"(decode restore record: line 2: member "Kind" is given twice)"},
      {"field twice, same spelling",
       R"({"mode":"sync","table":"t","table":"u","kind":"delete","before":{"a":1}})", false,
       R"(decode restore record: line 2: member "table" is given twice)"},
      {"byte string not in hex", R"({"mode":"sync","table":"t","kind":"delete","before":{"b":"\\x0g"},"bytes":["b"]})",
       false, R"(decode restore record: line 2: column "b" is named a byte string but holds no \x hex text)"},
      {"column twice", R"({"mode":"sync","table":"t","kind":"delete","before":{"a":1,"a":2}})",
       false, R"(decode restore record: line 2: member "a" is given twice)"},
      {"table that is no identifier",
       R"({"mode":"sync","table":"t; DROP TABLE x","kind":"insert","after":{"a":1}})", true,
       "restore delete from t; DROP TABLE x: *"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Columns({"a", "b", "id", "k"});
    // The leading record is valid and could be restored on its own. Without it, an empty Sent
    // would not show that the good part of a file is held back as well.
    TempFile f("b.jsonl", R"({"mode":"sync","table":"t","kind":"delete","before":{"a":0}})"
                          "\n" + c.text + "\n");
    Options o = h.Opts(f.path());
    o.Apply = c.apply;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_FALSE(r) << c.name;
    std::string msg = r.error().Message();
    // The star stands for the remainder of the message, so the case checks who reports the error
    // and for which table without fixing the wording of the identifier check.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    // The file is checked whole first: not even the good record before the
    // bad one ran.
    EXPECT_TRUE(h.Sent().empty()) << c.name;
  }
}

TEST(RestoreEngineTest, VerifyOnlyChecksColumnsOncePerTable) {
  Harness h;
  // Name is spelled with one capital on purpose: the record below writes it as " NAME ", and the
  // check has to match the two, ignoring case and outer spaces, to get as far as the missing
  // column.
  h.Columns({"id", "Name"});
  TempFile f("b.jsonl",
             R"({"mode":"sync","table":"t","kind":"delete","before":{"id":1," NAME ":"a"}})" "\n"
             R"({"mode":"sync","table":"t","kind":"update","key_columns":["id"],"before":{"id":1,"gone":2}})" "\n");
  Options o = h.Opts(f.path());
  o.VerifyOnly = true;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_FALSE(r);
  // The first record passes and the second fails on gone, so both records were looked at before
  // the count of schema reads below is taken.
  EXPECT_EQ(r.error().Message(), R"(verify restore record for table t: column "gone" does not exist)");
  int schema_reads = 0;
  for (const auto& c : h.driver->Calls()) {
    if (c.sql.find("WHERE 1 = 0") != std::string::npos) ++schema_reads;
  }
  // Two records name table t but its columns are read once, so the answer is kept for the later
  // records of the run.
  EXPECT_EQ(schema_reads, 1);
  EXPECT_TRUE(h.Sent().empty());

  // Verify-only reports the same lack of values or keys as an apply would. The second case shows
  // that key columns are checked against the table as well as the value columns: nope appears
  // nowhere but in key_columns.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"mode":"sync","table":"t","kind":"insert"})",
       "restore delete for table t is missing after values"},
      {R"({"mode":"sync","table":"t","kind":"insert","key_columns":["nope"],"after":{"id":1}})",
       R"(verify restore record for table t: column "nope" does not exist)"},
      {R"({"mode":"sync","table":"t","kind":"update","before":{"id":1}})",
       "restore update for table t is missing key columns"},
  };
  for (const auto& c : cases) {
    Harness v;
    v.Columns({"id", "Name"});
    TempFile g("b.jsonl", c.line);
    Options vo = v.Opts(g.path());
    vo.VerifyOnly = true;
    auto res = Engine().Run(Bg(), *v.client, vo);
    ASSERT_FALSE(res) << c.line;
    EXPECT_EQ(res.error().Message(), c.want);
  }
}

TEST(RestoreEngineTest, VerifyOnlyLeavesSQLInputAlone) {
  Harness h;
  // The table has no reply set up on the driver. That does no harm, since SQL text names its
  // tables only inside the statements and verify-only looks none of them up.
  TempFile f("undo.sql", "DELETE FROM [nowhere] WHERE [a] = 1;\n");
  Options o = h.Opts(f.path());
  o.VerifyOnly = true;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->VerifyOnly);
  EXPECT_EQ(r->Summary.PlannedDeletes, 1);
  // Checked on the raw calls, because Sent leaves queries out and would hide a schema read.
  for (const auto& c : h.driver->Calls()) EXPECT_NE(c.op, Op::kQuery) << c.ToString();
}

TEST(RestoreEngineTest, InputThatCannotBeReadWhole) {
  Harness h;
  auto missing = Engine().Run(Bg(), *h.client, h.Opts("/nonexistent/backup.jsonl"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open restore input: open /nonexistent/backup.jsonl: no such file or directory");

  // A line longer than the reader takes ends the read.
  TempFile f("long", "12345678\n123456789\n");
  // The limit counts the line's text without its line feed: 12345678 is exactly 8 bytes and
  // passes, while the next line has 9 and fails.
  internal::LineReader reader(8);
  ASSERT_TRUE(reader.Open(f.path()));
  auto first = reader.Next();
  // Next returns two layers: the outer one tells whether the read succeeded, the inner one whether
  // it gave a line. Both must be checked before the text is taken out with two dereferences.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "12345678");
  auto second = reader.Next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "line longer than 8 bytes");
}

// One row can hold more than 16 MiB; its backup line must restore as well.
TEST(RestoreEngineTest, ARecordOfAVeryLongValueIsRead) {
  Harness h;
  h.Columns({"a"});
  // Seventeen MiB, one more than the size named above, so a line limit of 16 MiB would make this
  // fail.
  std::string big(17 * 1024 * 1024, 'k');
  TempFile f("b.jsonl", R"({"mode":"dedupe","table":"t","kind":"delete","before":{"a":")" + big +
                            "\"}}\n");
  Options o = h.Opts(f.path());
  o.Apply = true;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.AppliedInserts, 1);
  auto sent = h.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The recorded text includes the bound values, so an entry longer than the value itself shows
  // that the value was not cut down on its way to the driver.
  EXPECT_EQ(sent[0].size() > big.size(), true);
}

// The records after the last commit mark belong to a batch that was rolled
// back: restore leaves them alone, in both formats, plan and apply alike.
// A file without marks is replayed whole.
TEST(RestoreEngineTest, ReplayStopsAtTheLastCommittedBatch) {
  // A mark gives the number of batches committed so far. The one with 0 stands before the first
  // batch and tells restore that the file has marks at all; without it, the records of a first
  // batch that was rolled back would look like those of a file without marks, and would be
  // replayed.
  const std::string mark0 = R"({"mode":"sync","table":"t","kind":"committed","batches":0})";
  const std::string mark1 = R"({"mode":"sync","table":"t","kind":"committed","batches":1})";
  auto del = [](int id) {
    return R"({"mode":"sync","table":"t","kind":"delete","before":{"a":)" + std::to_string(id) +
           "}}";
  };
  // In the first case the last mark is mark1, so the two records before it are replayed and the
  // third is left out: 3 read, 2 replayed, 1 skipped in batch 2. The marks themselves are not
  // counted as records.
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    int64_t records;  // every record read, the skipped ones included
    int64_t replayed;
    std::string skipped;  // the progress line, or empty
  } cases[] = {
      {"jsonl, second batch rolled back", "b.jsonl",
       mark0 + "\n" + del(1) + "\n" + del(2) + "\n" + mark1 + "\n" + del(3) + "\n", 3,
       2, "batch 2 never started to commit: its 1 record(s) are skipped"},
      {"jsonl, first batch rolled back", "b.jsonl", mark0 + "\n" + del(1) + "\n", 1,
       0, "batch 1 never started to commit: its 1 record(s) are skipped"},
      {"jsonl, every batch committed", "b.jsonl", mark0 + "\n" + del(1) + "\n" + mark1 + "\n", 1,
       1, ""},
      {"jsonl without marks", "b.jsonl", del(1) + "\n" + del(2) + "\n", 2, 2, ""},
      {"sql, second batch rolled back", "u.sql",
       "-- kelp-otter committed batches: 0\nDELETE FROM [t] WHERE [a] = 1;\n"
       "-- kelp-otter committed batches: 1\nDELETE FROM [t] WHERE [a] = 2;\n"
       "DELETE FROM [t] WHERE [a] = 3;\n",
       3, 1, "batch 2 never started to commit: its 2 record(s) are skipped"},
      {"sql without marks", "u.sql",
       "-- a comment\nDELETE FROM [t] WHERE [a] = 1;\nDELETE FROM [t] WHERE [a] = 2;\n", 2, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan must show the same number of statements as the apply then runs, so both are held to
    // the same expectations.
    for (bool apply : {false, true}) {
      Harness h;
      h.Columns({"a", "b"});
      TempFile f(c.file, c.text);
      Options o = h.Opts(f.path());
      o.Apply = apply;
      auto r = Engine().Run(Bg(), *h.client, o);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Summary.Records, c.records);
      // Planned statements leave out the skipped records although Records includes them; the
      // difference between the two is the number in the skip message.
      EXPECT_EQ(r->Summary.PlannedStatements, c.replayed);
      EXPECT_EQ(r->Summary.AppliedStatements, apply ? c.replayed : 0);
      EXPECT_EQ(static_cast<int64_t>(h.Sent().size()), apply ? c.replayed : 0);
      bool reported = std::find(h.progress.begin(), h.progress.end(), c.skipped) != h.progress.end();
      EXPECT_EQ(reported, !c.skipped.empty());
    }
  }
}

// Columns the database fills itself, as the catalogue names them: a computed
// value is left to the database, and SQL Server's identity is written back
// in its keep-identity form, which verify-only passes as the apply writes
// it; a row without its identity value is inserted plainly.
TEST(RestoreEngineTest, GeneratedColumnsAreLeftToTheDatabase) {
  // Makes id the identity column and c a computed one. Column a is absent from the catalogue's
  // reply, and the tests below write it like an ordinary column.
  auto catalogue = [](Harness& h) {
    h.Columns({"id", "a", "c"});
    h.driver->OnContains("sys.columns",
                         Reply::Table({"name", "is_computed", "is_identity"},
                                      {{Value::Text("id"), Value::Bool(false), Value::Bool(true)},
                                       {Value::Text("c"), Value::Bool(true), Value::Bool(false)}}));
  };
  {
    Harness h;
    catalogue(h);
    TempFile f("b.jsonl",
               R"({"mode":"sync","table":"t","kind":"update","key_columns":["id"],)"
               R"("before":{"id":1,"a":2,"c":4},"after":{"id":1,"a":3,"c":6}})" "\n");
    // The before values hold c = 4, but a computed column cannot be assigned in SQL Server. An
    // update that included it would be rejected, so only a may appear in the SET list.
    Options o = h.Opts(f.path());
    o.Apply = true;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_TRUE(r) << r.error().Message();
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], HasSubstr("UPDATE [t] SET [a] = @p1 WHERE "));
    EXPECT_THAT(sent[0], ::testing::Not(HasSubstr("[c]")));
  }
  // The first record holds a value for id and so needs the keep-identity form. The second has
  // none, so the database assigns the number and the plain insert is enough. In both, c must not
  // be written.
  const std::string records =
      R"({"mode":"dedupe","table":"t","kind":"delete","before":{"id":1,"a":2,"c":4}})" "\n"
      R"({"mode":"sync","table":"t","kind":"delete","before":{"a":5}})" "\n";
  {
    Harness h;
    catalogue(h);
    TempFile f("b.jsonl", records);
    Options o = h.Opts(f.path());
    o.VerifyOnly = true;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Verified);
    // Verify-only has to accept the first record although it names both an identity and a computed
    // column; refusing either would reject files that the apply below restores.
    EXPECT_EQ(r->Summary.PlannedInserts, 2);
  }
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction);
    Harness h;
    catalogue(h);
    TempFile f("b.jsonl", records);
    Options o = h.Opts(f.path());
    o.Apply = true;
    o.Transaction = transaction;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_TRUE(r) << r.error().Message();
    // Begin and commit are filtered out here, so one expected list serves both runs, with a
    // transaction and without.
    std::vector<std::string> inserts;
    for (const auto& s : h.Sent()) {
      if (s.find("INSERT") != std::string::npos) inserts.push_back(s);
    }
    // IDENTITY_INSERT is a setting of the session, and a pool may hand out another connection for
    // the next call. Sending ON, the insert and OFF as one call keeps them on one connection. The
    // values follow the column order a, id, hence 2 and then 1.
    EXPECT_THAT(inserts,
                ElementsAre("exec SET IDENTITY_INSERT [t] ON; INSERT INTO [t] ([a], [id]) VALUES "
                            "(@p1, @p2); SET IDENTITY_INSERT [t] OFF [2, 1]",
                            "exec INSERT INTO [t] ([a]) VALUES (@p1) [5]"));
  }
}

// A line holding a second statement would run more than the plan shows:
// the file is refused before any of it runs, plan or apply.
TEST(RestoreEngineTest, ALineOfTwoStatementsIsRefusedWhole) {
  for (bool apply : {false, true}) {
    Harness h;
    // The second line would be counted as one insert, while its tail deletes the whole table. The
    // first line is correct by itself and shows that the refusal covers the entire file.
    TempFile f("u.sql",
               "DELETE FROM [t] WHERE [a] = 1;\nINSERT INTO [t] ([a]) VALUES (2); DELETE FROM [t];\n");
    Options o = h.Opts(f.path());
    o.Apply = apply;
    auto r = Engine().Run(Bg(), *h.client, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "restore line 2 holds more than one statement; each line must be exactly one");
    EXPECT_TRUE(h.Sent().empty());
  }
}

// A line no undo writer produces never runs, and neither does any line
// before it: bytes that end or change a statement on the server, a line cut
// short, and lines run together. Plan and apply alike, on every dialect,
// and also in the forms each dialect does write raw.
TEST(RestoreEngineTest, DamagedSQLLinesAreRefusedBeforeAnyRuns) {
  using namespace std::string_literals;
  // The cases with NUL bytes use the s suffix so that the string keeps its full length; a plain
  // literal would end at the first NUL and test a shorter line. The control-byte text is split in
  // two literals because the b would otherwise be read as another digit of the hex escape.
  struct Case {
    const char* name;
    std::string line;
    // Raw bytes are refused by dialect: "pm" means that Postgres and MySQL refuse the tab while
    // SQL Server takes it. An empty string marks the line that all three accept, which shows that
    // a semicolon inside quotes does not count as the end of a statement.
    std::string refused_on;  // drivers that refuse it, first letters: "pms"
  } cases[] = {
      {"NUL after the table", "DELETE FROM t\0 WHERE a = 1;"s, "pms"},
      {"zero-filled region", "UPDATE t SET v = 'x'\0\0\0 WHERE a = 1;"s, "pms"},
      {"carriage return inside", "DELETE FROM t WHERE a = 1\r AND b = 2;", "pms"},
      {"not UTF-8", "DELETE FROM t WHERE a = '\xff';", "pms"},
      {"cut inside a text", "INSERT INTO t (a, b) VALUES (1, 'ab", "pms"},
      {"cut before its end", "DELETE FROM t WHERE a = 1", "pms"},
      {"comment after the statement", "DELETE FROM t WHERE a = 1; -- note", "pms"},
      {"a commit mark run on", "DELETE FROM t WHERE a = 1;-- kelp-otter committed batches: 1",
       "pms"},
      {"block comment", "DELETE FROM t /* x */ WHERE a = 1;", "pms"},
      {"tab, raw only in SQL Server texts", "UPDATE t SET v = 'a\tb' WHERE a = 1;", "pm"},
      {"control byte, raw only in MySQL texts", "UPDATE t SET v = 'a\x01" "b' WHERE a = 1;", "ps"},
      {"quote closed, semicolon inside", "UPDATE t SET v = 'a;b' WHERE a = 1;", ""},
  };
  for (const char* driver : {"postgres", "mysql", "sqlserver"}) {
    for (const auto& c : cases) {
      for (bool apply : {false, true}) {
        SCOPED_TRACE(std::string(driver) + ": " + c.name + (apply ? ", apply" : ", plan"));
        // Built by hand because Harness is tied to the SQL Server dialect.
        auto fake = FakeDriver::Make(driver);
        auto client = datasource::testing::DriverClient(driver, datasource::Pool::Open(fake, "dsn"));
        TempFile f("u.sql", "DELETE FROM t WHERE a = 0;\n" + c.line + "\n");
        // No progress callback is set in these runs, so the engine must also work without one.
        Options o;
        o.InputFile = f.path();
        o.Apply = apply;
        auto r = Engine().Run(Bg(), *client, o);
        // The first letters p, m and s differ, so one character is enough to look the driver up in
        // refused_on.
        const bool refused = c.refused_on.find(driver[0]) != std::string::npos;
        ASSERT_EQ(!r, refused) << (r ? "" : r.error().Message());
        int sent = 0;
        for (const auto& call : fake->Calls()) sent += call.op == Op::kExec || call.op == Op::kStmtExec;
        if (refused) {
          EXPECT_TRUE(r.error().Message().starts_with("restore line 2 ")) << r.error().Message();
          EXPECT_EQ(sent, 0);
        } else {
          // An accepted line must count as exactly one statement, which makes 2 with the delete
          // before it.
          EXPECT_EQ(r->Summary.PlannedStatements, 2);
        }
      }
    }
  }
}

// The marks of a file tell a batch's records apart: marks out of their
// order, a count that does not match, or a record where none may stand
// mean lines were lost, doubled or run together, and the file is refused
// before anything runs.
TEST(RestoreEngineTest, MarksOutOfOrderAreRefused) {
  // The parts of a batch in order: c0 opens the file, rec is a record with its check, p1 announces
  // that batch 1 with 1 record is about to commit, and c1 says that it did. The cases below leave
  // out, repeat or move one of them.
  const std::string c0 = R"({"mode":"sync","table":"t","kind":"committed","batches":0})";
  const std::string c1 = R"({"mode":"sync","table":"t","kind":"committed","batches":1})";
  const std::string p1 = R"({"mode":"sync","table":"t","kind":"committing","batch":1,"records":1})";
  const std::string rec =
      R"({"mode":"sync","table":"t","kind":"delete","before":{"a":1},"check":{"expect":"absent","where":"[a] = 1"}})";
  // The same record as rec but without its check member, for the case that mixes both kinds in one
  // file.
  const std::string bare = R"({"mode":"sync","table":"t","kind":"delete","before":{"a":1}})";
  // In an SQL file a record is a pair of lines: this comment with the record's JSON, then the
  // statement in ins. Two such comments in a row mean that a statement was lost between them.
  const std::string sc = "-- kelp-otter record: " + rec;
  const std::string ins = "INSERT INTO [t] ([a]) VALUES (1);";
  auto summed = [](const std::string& line) { return backup::WithSum(line); };
  // Alters one digit and leaves the length as it was. The search finds the opening quote of "a":1
  // and the value is 4 characters further on. It is applied after the sum was added, so the sum
  // still belongs to the old bytes.
  auto changed = [](std::string line) {
    line[line.find("\"a\":1") + 4] = '2';
    return line;
  };
  // The sum is taken over the JSON and the statement together, with the comment's lead-in cut off
  // first. The SQL case then writes VALUES (2) in place of (1), and the record line no longer fits
  // its statement although its own bytes are unchanged.
  const std::string summed_check = backup::WithSum(sc.substr(sc.find('{')), ins);
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string want;
  } cases[] = {
      {"doubled commit mark", "b.jsonl", c0 + "\n" + rec + "\n" + p1 + "\n" + c1 + "\n" + c1 + "\n",
       "restore line 5: a commit mark of 1 batches where 2 is due; the file is damaged, nothing "
       "was run"},
      {"doubled record", "b.jsonl", c0 + "\n" + rec + "\n" + rec + "\n" + p1 + "\n" + c1 + "\n",
       "restore line 4: batch 1 holds 2 record(s), its mark says 1; the file is damaged, nothing "
       "was run"},
      {"record after the mark about to commit", "b.jsonl", c0 + "\n" + p1 + "\n" + rec + "\n",
       "restore line 2: batch 1 holds 0 record(s), its mark says 1; the file is damaged, nothing "
       "was run"},
      {"mark about to commit lost", "b.jsonl", c0 + "\n" + rec + "\n" + c1 + "\n",
       "restore line 3: batch 1 committed without the mark that it was about to; the file is "
       "damaged, nothing was run"},
      {"record without its after-image", "b.jsonl", c0 + "\n" + rec + "\n" + bare + "\n",
       "restore line 3: a record without the check that the file's records carry; the file "
       "is damaged, nothing was run"},
      {"sql: after-image without its statement", "u.sql", "-- kelp-otter committed batches: 0\n" + sc + "\n" + sc + "\n" + ins + "\n",
       "restore line 3: two record lines in a row; the file is damaged, nothing was run"},
      {"sql: malformed mark", "u.sql", "-- kelp-otter committed batches: 0\n" + sc + "\n" + ins + "\n-- kelp-otter committing batch: 1, records: x\n",
       "restore line 4: a malformed mark of a batch about to commit; the file is damaged, nothing "
       "was run"},
      {"sql: commit mark run on", "u.sql", "-- kelp-otter committed batches: 0" + ins + "\n",
       "restore line 1: a commit mark without its count; the file is damaged, nothing was run"},
      {"sql: doubled statement", "u.sql", "-- kelp-otter committed batches: 0\n" + sc + "\n" + ins + "\n" + ins + "\n-- kelp-otter committing batch: 1, records: 1\n",
       "restore line 5: batch 1 holds 2 record(s), its mark says 1; the file is damaged, "
       "nothing was run"},
      // Checksums: a line whose bytes changed, a line without one in a file
      // of lines with them, and one with a sum in a file without.
      {"changed byte", "b.jsonl", summed(c0) + "\n" + changed(summed(rec)) + "\n",
       "restore line 2: its bytes do not match its checksum (the line was changed); the file is "
       "damaged, nothing was run"},
      {"line without its checksum", "b.jsonl", summed(c0) + "\n" + rec + "\n",
       "restore line 2: a line without the checksum that the file's lines carry; the file is "
       "damaged, nothing was run"},
      {"checksum in a file without", "b.jsonl", c0 + "\n" + summed(rec) + "\n",
       "restore line 2: a checksum where the file's lines carry none; the file is damaged, "
       "nothing was run"},
      {"sql: changed statement", "u.sql",
       "-- kelp-otter committed batches: 0\n-- kelp-otter record: " + summed_check + "\n" +
           "INSERT INTO [t] ([a]) VALUES (2);\n",
       "restore line 3: the statement and its record line do not match their checksum (a line "
       "was changed); the file is damaged, nothing was run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool apply : {false, true}) {
      Harness h;
      h.Columns({"a", "b"});
      TempFile f(c.file, c.text);
      Options o = h.Opts(f.path());
      o.Apply = apply;
      auto r = Engine().Run(Bg(), *h.client, o);
      ASSERT_FALSE(r);
      // One expected text serves plan and apply, so a plan finds the damage before anyone tries to
      // apply the file.
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_TRUE(h.Sent().empty());
    }
  }
}

// An undo script line in SQL Server's keep-identity form is one insert: it
// is counted as one and run unchanged.
TEST(RestoreEngineTest, KeepIdentityLineIsOneInsert) {
  Harness h;
  // The inner statements are inside one quoted argument, so their semicolons do not split the
  // line, and the INSERT inside the quotes is what the line is counted as.
  const std::string line =
      "EXEC sp_executesql N'SET IDENTITY_INSERT [t] ON; INSERT INTO [t] ([id]) VALUES (7); SET "
      "IDENTITY_INSERT [t] OFF;';";
  // This file has neither a record comment nor a mark that the batch was about to commit, and it
  // must still be accepted. MarksOutOfOrderAreRefused demands that mark in a file whose record
  // carries a check.
  TempFile f("u.sql", "-- kelp-otter committed batches: 0\n" + line +
                          "\n-- kelp-otter committed batches: 1\n");
  Options o = h.Opts(f.path());
  o.Apply = true;
  auto r = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.PlannedInserts, 1);
  EXPECT_EQ(r->Summary.AppliedInserts, 1);
  // Nothing follows the text, so the line went to the server without bound values.
  EXPECT_THAT(h.Sent(), ElementsAre("exec " + line));
}

// A file as the writers leave it restores, and so does the same file with
// its checksums taken off (as a file written before them holds none).
TEST(RestoreEngineTest, WrittenFilesRestoreWithTheirChecksumsAndWithout) {
  backup::Record r;
  r.Mode = "sync";
  r.Table = "t";
  r.Kind = "delete";
  r.KeyColumns = {"a"};
  // The line feed in the text value tests the writers: written raw, it would split the record over
  // two lines, and the reader takes each line by itself.
  r.Before = {{"a", Value::Int(1)}, {"b", Value::Text("x\ny")}};
  for (const char* format : {"jsonl", "sql"}) {
    SCOPED_TRACE(format);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ko-restore-sums-" + std::to_string(::getpid()));
    const std::string path = (dir / (std::string("b.") + format)).string();
    auto w = backup::OpenWriter(config::BackupFormatOf(format).value(), path,
                                config::Driver::kSQLServer);
    // The order is what a committed batch looks like to the reader: its records, the mark that it
    // is about to commit, then the mark that it did. Without the last one the record would be
    // skipped and the insert count below would be 0.
    ASSERT_TRUE(w->Write(r));
    ASSERT_TRUE(w->MarkCommitting(1));
    ASSERT_TRUE(w->MarkCommitted(1));
    // Closed before the file is read back, so that the text below is complete.
    ASSERT_TRUE(w->Close());
    std::string text;
    {
      std::ifstream in(path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string bare;
    for (size_t i = 0; i < text.size();) {
      // Drops the checksum member wherever it occurs: the 7 characters matched here and the 10
      // after them, 17 in all. If the writer changed the length of the sum, this number would have
      // to change with it, or the rest would be left in the line.
      if (text.compare(i, 7, ",\"sum\":") == 0) {
        i += 17;
        continue;
      }
      bare.push_back(text[i++]);
    }
    // If the search above found nothing, both rounds below would test the same text and the one
    // without checksums would pass unnoticed.
    ASSERT_NE(bare, text);
    for (const std::string& t : {text, bare}) {
      Harness h;
      h.Columns({"a", "b"});
      TempFile f(std::string("b.") + format, t);
      Options o = h.Opts(f.path());
      o.Apply = true;
      auto done = Engine().Run(Bg(), *h.client, o);
      ASSERT_TRUE(done) << done.error().Message() << "\n" << t;
      EXPECT_EQ(done->Summary.AppliedInserts, 1);
    }
    std::filesystem::remove_all(dir);
  }
}

// A sync killed while it writes a batch's records leaves the file ending
// in part of a line: the batches before it still restore, whatever byte
// the write stopped at. A file without marks keeps its last line, line
// feed or not.
TEST(RestoreEngineTest, ALastLineCutShortByAKilledWriteIsLeftOut) {
  backup::Record r;
  r.Mode = "sync";
  r.Table = "t";
  r.Kind = "delete";
  r.KeyColumns = {"a"};
  r.Before = {{"a", Value::Int(1)}, {"b", Value::Text("x")}};
  // A copy with other values, so the second batch's record is as well formed as the first and
  // differs in its row alone.
  backup::Record next = r;
  next.Before = {{"a", Value::Int(2)}, {"b", Value::Text("y")}};
  for (const char* format : {"jsonl", "sql"}) {
    SCOPED_TRACE(format);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ko-restore-cut-" + std::to_string(::getpid()));
    const std::string path = (dir / (std::string("b.") + format)).string();
    auto w = backup::OpenWriter(config::BackupFormatOf(format).value(), path,
                                config::Driver::kSQLServer);
    ASSERT_TRUE(w->Write(r));
    ASSERT_TRUE(w->MarkCommitting(1));
    ASSERT_TRUE(w->MarkCommitted(1));
    // No mark follows this record: the file stands as it would after a stop in the middle of batch
    // 2, before its commit began.
    ASSERT_TRUE(w->Write(next));
    ASSERT_TRUE(w->Close());
    std::string text;
    {
      std::ifstream in(path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(text.back(), '\n');
    // The search starts at the character before the final line feed, which would otherwise be
    // found itself. For a text aa, bb of two lines the size is 6, the search from 4 finds the line
    // feed at 2, and the last line starts at 3.
    const size_t tail = text.rfind('\n', text.size() - 2) + 1;  // the last line's first byte
    // In SQL the second batch's record is two lines; cut anywhere in both.
    const size_t from = std::string(format) == "sql" ? text.rfind('\n', tail - 2) + 1 : tail;
    // The range goes from one byte of the unfinished part up to everything but the final line
    // feed, so a line that lacks just its ending is tried as well.
    for (size_t cut = from + 1; cut < text.size(); ++cut) {
      // This comes up in the SQL format alone, where the range covers two lines: a cut right after
      // the record comment leaves a complete line.
      if (text[cut - 1] == '\n') continue;  // a whole line is no cut
      SCOPED_TRACE(cut);
      Harness h;
      h.Columns({"a", "b"});
      TempFile f(std::string("b.") + format, text.substr(0, cut));
      Options o = h.Opts(f.path());
      o.Apply = true;
      auto done = Engine().Run(Bg(), *h.client, o);
      ASSERT_TRUE(done) << done.error().Message();
      // One insert is the row of batch 1. A count of 2 would mean that the uncommitted record ran,
      // and a failed run that the broken line spoiled the batch before it.
      EXPECT_EQ(done->Summary.AppliedInserts, 1);
    }
  }
  const std::string bare = R"({"mode":"sync","table":"t","kind":"delete","before":{"a":1,"b":"x"}})";
  Harness h;
  h.Columns({"a", "b"});
  // The text has no marks and no line feed at its end. With no mark to say what was committed, its
  // single line must be taken as a record and not as the remains of a broken write.
  TempFile f("old.jsonl", bare);
  Options o = h.Opts(f.path());
  o.Apply = true;
  auto done = Engine().Run(Bg(), *h.client, o);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Summary.AppliedInserts, 1);
}

}  // namespace
}  // namespace kelpotter::restore
