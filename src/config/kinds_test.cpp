#include "config/kinds.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>

namespace kelpotter::config {
namespace {

// Every kind is read back from its own word, from the word as an operator
// may write it (spaces around, any case), and from nothing else: a word
// of another enum, a near miss or a blank names no kind.
template <typename Kind>
void ExpectWords(std::optional<Kind> (*of)(std::string_view), std::initializer_list<Kind> kinds,
                 std::initializer_list<const char*> others) {
  for (Kind k : kinds) {
    const std::string word(Name(k));
    ASSERT_FALSE(word.empty());
    EXPECT_EQ(of(word), k) << word;
    std::string loud = " \t" + word + " \n";
    for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(of(loud), k) << loud;
  }
  for (const char* w : others) EXPECT_EQ(of(w), std::nullopt) << '"' << w << '"';
}

TEST(Kinds, EachKindIsReadFromItsWordAlone) {
  ExpectWords(DriverOf, {Driver::kPostgres, Driver::kMySQL, Driver::kSQLServer},
              {"", "  ", "postgresql", "mariadb", "sql server", "mssql", "sqlite", "my sql"});
  ExpectWords(ReportFormatOf, {ReportFormat::kText, ReportFormat::kJSON, ReportFormat::kMarkdown},
              {"", "txt", "md", "jsonl", "html", "te xt"});
  ExpectWords(BackupFormatOf, {BackupFormat::kJSONL, BackupFormat::kSQL},
              {"", "json", "csv", ".sql", "sql;"});
  ExpectWords(ModeOf,
              {Mode::kCompare, Mode::kSync, Mode::kDedupe, Mode::kRestore, Mode::kDoctor},
              {"", "run", "version", "diff", "syncs"});
}

// Every format has its own file ending: two reports or two backups of
// one job in different formats never share a file name.
TEST(Kinds, EachFormatHasItsOwnFileEnding) {
  EXPECT_EQ(Extension(ReportFormat::kText), ".txt");
  EXPECT_EQ(Extension(ReportFormat::kJSON), ".json");
  EXPECT_EQ(Extension(ReportFormat::kMarkdown), ".md");
  EXPECT_EQ(Extension(BackupFormat::kJSONL), ".jsonl");
  EXPECT_EQ(Extension(BackupFormat::kSQL), ".sql");
}

TEST(Kinds, TheConsoleViewWantsTheWordAsItsOwnName) {
  EXPECT_TRUE(WrittenExactly("text", ReportFormat::kText));
  for (const char* w : {" text", "text ", "Text", "TEXT", "json", ""}) {
    EXPECT_FALSE(WrittenExactly(w, ReportFormat::kText)) << '"' << w << '"';
  }
  EXPECT_TRUE(WrittenExactly("markdown", ReportFormat::kMarkdown));
}

}  // namespace
}  // namespace kelpotter::config
