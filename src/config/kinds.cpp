/*
 * Turns an operator's word into an enum value by comparing it with the name of each listed kind.
 * The public lookups differ only in the array they hand to Lookup, so a kind left out of its array
 * is not recognised even when it has a name.
 */
#include "config/kinds.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace kelpotter::config {
namespace {

// Every kind of an enum, for the lookups; Name gives each its word, so
// that a word is written once.
template <typename Kind, size_t N>
std::optional<Kind> Lookup(const std::array<Kind, N>& kinds, std::string_view word) {
  // Only the input is folded, so names have to be lower case to match: " SQL " becomes "sql" and
  // finds BackupFormat::kSQL, while a blank word becomes empty and finds nothing.
  const std::string w = base::TrimLower(word);
  for (Kind kind : kinds) {
    if (w == Name(kind)) return kind;
  }
  return std::nullopt;
}

constexpr std::array kDrivers{Driver::kPostgres, Driver::kMySQL, Driver::kSQLServer};
constexpr std::array kReportFormats{ReportFormat::kText, ReportFormat::kJSON,
                                    ReportFormat::kMarkdown};
constexpr std::array kBackupFormats{BackupFormat::kJSONL, BackupFormat::kSQL};
constexpr std::array kModes{Mode::kCompare, Mode::kSync, Mode::kDedupe, Mode::kRestore,
                            Mode::kDoctor};

}  // namespace

std::optional<Driver> DriverOf(std::string_view word) { return Lookup(kDrivers, word); }
std::optional<ReportFormat> ReportFormatOf(std::string_view word) {
  return Lookup(kReportFormats, word);
}
std::optional<BackupFormat> BackupFormatOf(std::string_view word) {
  return Lookup(kBackupFormats, word);
}
std::optional<Mode> ModeOf(std::string_view word) { return Lookup(kModes, word); }

bool WrittenExactly(std::string_view word, ReportFormat f) { return word == Name(f); }

}  // namespace kelpotter::config
