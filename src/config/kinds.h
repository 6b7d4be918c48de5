// The kinds an operator names by a word: the database driver, the report
// format, the backup format and the mode. Each word is read here once,
// trimmed and in any letter case, into its enum, and every later package
// takes the enum: a switch over one names every kind, so a new kind that a
// site misses fails to compile (-Wswitch) instead of falling through to
// another kind's branch. The names are the texts that reports, events and
// stored files carry.
//
// The types and their names are header only: the datasource layer's
// records use the driver enum without linking the configuration package.
#pragma once

#include <optional>
#include <string_view>

namespace kelpotter::config {

// In the order of datasource::DatabaseRules::Database, which is this type.
enum class Driver { kPostgres, kMySQL, kSQLServer };
enum class ReportFormat { kText, kJSON, kMarkdown };
enum class BackupFormat { kJSONL, kSQL };
enum class Mode { kCompare, kSync, kDedupe, kRestore, kDoctor };

// The kind a word names, trimmed and lower-cased; nullopt for any other
// word, a blank one included.
std::optional<Driver> DriverOf(std::string_view word);
std::optional<ReportFormat> ReportFormatOf(std::string_view word);
std::optional<BackupFormat> BackupFormatOf(std::string_view word);
std::optional<Mode> ModeOf(std::string_view word);

// The kind's own word: "postgres", "mysql", "sqlserver"; "text", "json",
// "markdown"; "jsonl", "sql"; "compare", "sync", "dedupe", "restore",
// "doctor".
constexpr std::string_view Name(Driver d) {
  switch (d) {
    case Driver::kPostgres: return "postgres";
    case Driver::kMySQL: return "mysql";
    case Driver::kSQLServer: return "sqlserver";
  }
  return "";
}

constexpr std::string_view Name(ReportFormat f) {
  switch (f) {
    case ReportFormat::kText: return "text";
    case ReportFormat::kJSON: return "json";
    case ReportFormat::kMarkdown: return "markdown";
  }
  return "";
}

constexpr std::string_view Name(BackupFormat f) {
  switch (f) {
    case BackupFormat::kJSONL: return "jsonl";
    case BackupFormat::kSQL: return "sql";
  }
  return "";
}

constexpr std::string_view Name(Mode m) {
  switch (m) {
    case Mode::kCompare: return "compare";
    case Mode::kSync: return "sync";
    case Mode::kDedupe: return "dedupe";
    case Mode::kRestore: return "restore";
    case Mode::kDoctor: return "doctor";
  }
  return "";
}

// The file name ending of a report or a backup in the format: ".txt",
// ".json", ".md"; ".jsonl", ".sql".
constexpr std::string_view Extension(ReportFormat f) {
  switch (f) {
    case ReportFormat::kText: return ".txt";
    case ReportFormat::kJSON: return ".json";
    case ReportFormat::kMarkdown: return ".md";
  }
  return "";
}

constexpr std::string_view Extension(BackupFormat f) {
  switch (f) {
    case BackupFormat::kJSONL: return ".jsonl";
    case BackupFormat::kSQL: return ".sql";
  }
  return "";
}

// Whether the word is the format's own name byte for byte, untrimmed and
// in its case: a console view replaces the text report only then, though
// " Text " is the text format everywhere else.
bool WrittenExactly(std::string_view word, ReportFormat f);

}  // namespace kelpotter::config
