// The file life of both writers: when a file appears, what ExistingPath
// reports, modes, folders, the refusal of a taken path and the errors of a
// file that cannot be made or written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backup/backup.h"
#include "backup/sql.h"
#include "datasource/sql/dialect.h"

namespace kelpotter::backup {
namespace {

using datasource::Value;

class WriterFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/backup_writer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static Record Deleted() {
    Record r;
    r.Mode = "sync";
    r.Table = "t";
    r.Kind = "delete";
    r.KeyColumns = {"id"};
    r.Before = {{"id", Value::Int(1)}};
    return r;
  }
  static Record Unknown() {
    Record r = Deleted();
    r.Kind = "merge";  // no undo statement
    return r;
  }

  std::string dir_;
};

// A format word of the cases below.
config::BackupFormat Format(std::string_view word) { return config::BackupFormatOf(word).value(); }

TEST_F(WriterFileTest, BothFormatsCreateTheFileOnlyAtTheFirstRecord) {
  for (const char* format : {"jsonl", "sql"}) {
    SCOPED_TRACE(format);
    std::string path = dir_ + "/" + format + "/never";
    auto w = OpenWriter(Format(format), path, config::Driver::kPostgres);
    EXPECT_EQ(w->ExistingPath(), "");
    ASSERT_TRUE(w->Close());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + format));

    // A file left by an earlier run is reported, and kept, without a record.
    std::string old = dir_ + "/old." + format;
    std::ofstream(old) << "earlier\n";
    auto w2 = OpenWriter(Format(format), old, config::Driver::kPostgres);
    EXPECT_EQ(w2->ExistingPath(), old);
    ASSERT_TRUE(w2->Close());
    EXPECT_EQ(Read(old), "earlier\n");

    // The first record never replaces it: it may be the only undo of an
    // earlier run.
    auto w3 = OpenWriter(Format(format), " " + old + " ", config::Driver::kPostgres);
    auto refused = w3->Write(Deleted());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "backup file " + old + " already exists; it may hold the only undo of an earlier "
                                     "run: move it or name another file");
    ASSERT_TRUE(w3->Close());
    EXPECT_EQ(Read(old), "earlier\n");

    // At a free path the file opens with its commit mark.
    std::string fresh = dir_ + "/fresh." + format;
    auto w4 = OpenWriter(Format(format), " " + fresh + " ", config::Driver::kPostgres);
    ASSERT_TRUE(w4->Write(Deleted()));
    EXPECT_EQ(w4->ExistingPath(), fresh);
    ASSERT_TRUE(w4->Close());
    ASSERT_TRUE(w4->Close());
    std::string text = Read(fresh);
    // jsonl: the mark and the record; sql: the session statements, the
    // mark, the record's after-image and its statement.
    const auto session = datasource::Dialect::Postgres().SessionStatements().size();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              std::string(format) == "sql" ? static_cast<long>(session) + 3 : 2)
        << text;
  }
}

TEST_F(WriterFileTest, SQLScriptIsCreatedEvenWhenTheRecordHasNoStatement) {
  std::string path = dir_ + "/undo.sql";
  auto w = NewSQLWriter(path, config::Driver::kMySQL);
  EXPECT_EQ(w->driver(), config::Driver::kMySQL);
  ASSERT_TRUE(w->Write(Unknown()));
  ASSERT_TRUE(w->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(Read(path),
            std::string(datasource::Dialect::MySQL().SessionStatements()[0]) +
                "\n-- kelp-otter committed batches: 0\n");
}

// The opening lines of every PostgreSQL undo script.
std::string PostgresSession() {
  std::string out;
  for (std::string_view s : datasource::Dialect::Postgres().SessionStatements()) {
    out += s;
    out += '\n';
  }
  return out;
}

// Each file says, before its first record, that nothing has committed,
// before each batch is applied that it is about to commit and with how many
// records, and after every committed batch how many have; a batch that
// never got its mark is recognisable as the tail after the last one.
TEST_F(WriterFileTest, CommitMarksFollowTheRecordsOfEachCommittedBatch) {
  const std::string deleted =
      "{\"mode\":\"sync\",\"table\":\"t\",\"kind\":\"delete\",\"key_columns\":[\"id\"],"
      "\"before\":{\"id\":1},\"check\":{\"expect\":\"absent\",\"where\":\"\\\"id\\\" = 1\"}}";
  const std::string insert = "INSERT INTO \"t\" (\"id\") OVERRIDING SYSTEM VALUE VALUES (1);";
  struct Case {
    const char* format;
    std::string want;
  } cases[] = {
      {"jsonl",
       WithSum("{\"mode\":\"sync\",\"table\":\"t\",\"kind\":\"committed\",\"batches\":0}") +
           "\n" + WithSum(deleted) + "\n" +
           WithSum("{\"mode\":\"sync\",\"table\":\"t\",\"kind\":\"committing\",\"batch\":1,"
                   "\"records\":1}") +
           "\n" +
           WithSum("{\"mode\":\"sync\",\"table\":\"t\",\"kind\":\"committed\",\"batches\":1}") +
           "\n" + WithSum(deleted) + "\n"},
      {"sql",
       PostgresSession() + "-- kelp-otter committed batches: 0\n"
       "-- kelp-otter record: " + WithSum(deleted, insert) + "\n" + insert + "\n" +
           "-- kelp-otter committing batch: 1, records: 1\n"
           "-- kelp-otter committed batches: 1\n"
           "-- kelp-otter record: " + WithSum(deleted, insert) + "\n" + insert + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string path = dir_ + "/marks." + c.format;
    auto w = OpenWriter(Format(c.format), path, config::Driver::kPostgres);
    ASSERT_TRUE(w->MarkCommitted(0));  // nothing written yet: no file either
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(w->Write(Deleted()));
    ASSERT_TRUE(w->MarkCommitting(1));
    ASSERT_TRUE(w->MarkCommitted(1));
    ASSERT_TRUE(w->Write(Deleted()));
    ASSERT_TRUE(w->Sync());
    // What Sync returned for is in the file, before Close.
    EXPECT_EQ(Read(path), c.want);
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(Read(path), c.want);
  }
}

TEST_F(WriterFileTest, FoldersAndFileGetTheirModesBeforeTheMask) {
  mode_t old_mask = ::umask(0);
  std::string path = dir_ + "/a/b/backup.jsonl";
  JSONLWriter w(path, config::Driver::kPostgres);
  auto res = w.Write(Deleted());
  ::umask(old_mask);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(w.Close());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(WriterFileTest, BlankPathWritesNothing) {
  for (auto format : {config::BackupFormat::kJSONL, config::BackupFormat::kSQL}) {
    auto w = OpenWriter(format, "   ", config::Driver::kPostgres);
    EXPECT_TRUE(w->Write(Deleted()));
    EXPECT_EQ(w->ExistingPath(), "");
    EXPECT_TRUE(w->Close());
  }
}

TEST_F(WriterFileTest, FormatPicksTheWriter) {
  EXPECT_NE(dynamic_cast<SQLWriter*>(
                OpenWriter(config::BackupFormat::kSQL, "x", config::Driver::kPostgres).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<JSONLWriter*>(
                OpenWriter(config::BackupFormat::kJSONL, "x", config::Driver::kPostgres).get()),
            nullptr);
}

TEST_F(WriterFileTest, FilesThatCannotBeMadeOrWrittenAreErrors) {
  std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "x";
  JSONLWriter under_file(plain + "/sub/backup.jsonl", config::Driver::kPostgres);
  auto res = under_file.Write(Deleted());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "mkdir " + plain + ": not a directory");

  // /dev/full exists, and a path that exists is never written.
  auto taken = OpenWriter(config::BackupFormat::kJSONL, "/dev/full", config::Driver::kPostgres);
  auto refused = taken->Write(Deleted());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("backup file /dev/full already exists; "))
      << refused.error().Message();

  // A full disk (a file size limit of nothing stands in for one): the
  // records cannot reach the disk, so the sync before the batch is applied
  // must fail.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old_limit;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  for (const char* format : {"jsonl", "sql"}) {
    std::string path = dir_ + "/full." + format;
    auto full = OpenWriter(Format(format), path, config::Driver::kPostgres);
    ASSERT_TRUE(full->Write(Deleted())) << format;
    auto r = full->Sync();
    EXPECT_FALSE(r) << format;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "write " + path + ": file too large");
    }
    EXPECT_TRUE(full->Close());
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
}

// After a failed run a writer removes only a file it created and never
// marked a batch as about to commit in: once a mark is on disk the batch
// may have been applied, and the file is its only undo.
TEST_F(WriterFileTest, OnlyAFileWithoutABatchAboutToCommitIsRemovedAfterAFailure) {
  struct Case {
    const char* name;
    bool write;  // a record is handed over
    bool mark;   // and its batch marked as about to commit
    bool removed;
  };
  const Case cases[] = {
      {"never opened", false, false, false},
      {"records, no mark", true, false, true},
      {"marked", true, true, false},
  };
  for (const char* format : {"jsonl", "sql"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format) + " " + c.name);
      const std::string path = dir_ + "/" + c.name + "." + format;
      auto w = OpenWriter(Format(format), path, config::Driver::kPostgres);
      if (c.write) {
        ASSERT_TRUE(w->Write(Deleted()));
      }
      if (c.mark) {
        ASSERT_TRUE(w->MarkCommitting(1));
      }
      auto removed = w->RemoveIfUnused();
      ASSERT_TRUE(removed) << removed.error().Message();
      EXPECT_EQ(*removed, c.removed);
      EXPECT_EQ(std::filesystem::exists(path), c.write && !c.removed);
    }
  }
  // A file that lay at the path before is never this writer's to remove.
  const std::string taken = dir_ + "/taken.jsonl";
  std::ofstream(taken) << "earlier run\n";
  auto w = OpenWriter(config::BackupFormat::kJSONL, taken, config::Driver::kPostgres);
  EXPECT_FALSE(w->Write(Deleted()));
  auto removed = w->RemoveIfUnused();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Read(taken), "earlier run\n");
}

// SQL Server takes an identity value only under IDENTITY_INSERT: the undo
// of a removed row that carries one is a single EXEC of the setting and the
// insert, one statement on its line; a row without it, and an update, are
// written plainly.
TEST_F(WriterFileTest, SQLServerUndoOfARowWithItsIdentityKeepsTheValue) {
  std::string path = dir_ + "/undo.sql";
  auto w = NewSQLWriter(path, config::Driver::kSQLServer);
  w->SetGeneratedColumns({{"ID", false, true}});
  Record removed;
  removed.Mode = "dedupe";
  removed.Table = "dbo.t";
  removed.Kind = "delete";
  removed.Before = {{"id", Value::Int(7)}, {"name", Value::Text("O'Brien")}};
  ASSERT_TRUE(w->Write(removed));
  Record plain = removed;
  plain.Before.erase("id");
  ASSERT_TRUE(w->Write(plain));
  Record updated = Deleted();
  updated.Kind = "update";
  updated.Before = {{"id", Value::Int(7)}, {"name", Value::Text("x")}};
  ASSERT_TRUE(w->Write(updated));
  ASSERT_TRUE(w->Close());
  const std::string keep =
      "EXEC sp_executesql N'SET IDENTITY_INSERT [dbo].[t] ON; INSERT INTO [dbo].[t] ([id], "
      "[name]) VALUES (7, N''O''''Brien''); SET IDENTITY_INSERT [dbo].[t] OFF;';";
  const std::string plain_insert = "INSERT INTO [dbo].[t] ([name]) VALUES (N'O''Brien');";
  const std::string update = "UPDATE [t] SET [name] = N'x' WHERE [id] = 7;";
  EXPECT_EQ(Read(path),
            "-- kelp-otter committed batches: 0\n"
            "-- kelp-otter record: " +
                WithSum("{\"mode\":\"dedupe\",\"table\":\"dbo.t\",\"kind\":\"delete\",\"before\":"
                        "{\"id\":7,\"name\":\"O'Brien\"},\"check\":{\"expect\":\"one\",\"where\":"
                        "\"[id] = 7 AND [name] = N'O''Brien'\"}}",
                        keep) +
                "\n" + keep + "\n-- kelp-otter record: " +
                WithSum("{\"mode\":\"dedupe\",\"table\":\"dbo.t\",\"kind\":\"delete\",\"before\":"
                        "{\"name\":\"O'Brien\"},\"check\":{\"expect\":\"one\",\"where\":\"[name] = "
                        "N'O''Brien'\"}}",
                        plain_insert) +
                "\n" + plain_insert + "\n-- kelp-otter record: " +
                WithSum("{\"mode\":\"sync\",\"table\":\"t\",\"kind\":\"update\",\"key_columns\":"
                        "[\"id\"],\"before\":{\"id\":7,\"name\":\"x\"},\"check\":{\"expect\":"
                        "\"present\",\"where\":\"[id] = 7\"}}",
                        update) +
                "\n" + update + "\n");
  EXPECT_TRUE(Dialect::SQLServer().IsSingleStatement(keep));
  EXPECT_TRUE(IsKeepIdentityInsert(keep));
}

// The checksum is CRC-32 (the check value of "123456789" is cbf43926), as
// the object's last member; a line changed by one byte no longer matches.
TEST(LineSumTest, IsCrc32AsTheLastMemberOfTheObject) {
  EXPECT_EQ(LineSum("123456789"), "cbf43926");
  EXPECT_EQ(LineSum(""), "00000000");
  const std::string line = WithSum("{\"a\":1}");
  EXPECT_EQ(line, "{\"a\":1,\"sum\":\"" + LineSum("{\"a\":1}") + "\"}");
  auto split = SplitSum(line);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->covered, "{\"a\":1}");
  EXPECT_EQ(split->sum, LineSum("{\"a\":1}"));
  EXPECT_EQ(WithSum("{\"a\":1}", "DELETE;"),
            "{\"a\":1,\"sum\":\"" + LineSum("{\"a\":1}\nDELETE;") + "\"}");
  EXPECT_FALSE(SplitSum("{\"a\":1}"));
  EXPECT_FALSE(SplitSum("{\"a\":1,\"sum\":\"abc\"}"));
  EXPECT_FALSE(SplitSum(line + " "));
}

}  // namespace
}  // namespace kelpotter::backup
