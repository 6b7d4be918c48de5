// The option record of each mode. A record holds every option of one run as
// the operator gave it: lists, rule texts and the row filter stay unparsed,
// texts stay untrimmed. Validate returns what it parsed, so that nothing
// downstream parses a list or a rule text again. The command line fills a record from its flags
// (starting from the Default* records below), the batch runner from a run-file
// job; either way the mode runner calls Validate before it opens a connection.
//
// Validate checks the fields in a fixed order and returns the first failure
// unchanged; the messages name each option by its flag without the dashes.
// It changes nothing and keeps no state, so records of parallel jobs may be
// validated on their own threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/kinds.h"
#include "config/rules.h"

namespace kelpotter::config {

// Defaults of the single-operation commands' options.
inline constexpr int64_t kDefaultChunkSize = 10000;
inline constexpr int64_t kDefaultSampleLimit = 10;
inline constexpr int64_t kDefaultDoctorSampleLimit = 5;
inline constexpr int64_t kDefaultWriteBatchSize = 500;
inline constexpr int64_t kDefaultDedupeBatchSize = 1000;
inline constexpr std::string_view kDefaultOutput = Name(ReportFormat::kText);
inline constexpr std::string_view kDefaultBackupFormat = Name(BackupFormat::kJSONL);

// Key blank: compare by whole-row contents.
// One datasource as the operator names it: the driver and the connection
// string, each given outright or through the environment variable named.
// It is a named connection of a run file as well.
struct ConnectionSpec {
  std::string Driver;
  std::string DriverEnv;
  std::string DSN;
  std::string DSNEnv;

  // Only a non-blank driver is checked, under "<label>.driver".
  Result<void> Validate(std::string_view label) const;
  bool operator==(const ConnectionSpec&) const = default;
};

// The two datasources of a two-sided mode and the table on each: Table
// names both, LeftTable and RightTable one side each (see
// ResolveTableNames).
struct TablePair {
  ConnectionSpec Left;
  ConnectionSpec Right;
  std::string Table;
  std::string LeftTable;
  std::string RightTable;
  bool operator==(const TablePair&) const = default;
};

// How a compare or a sync matches rows, as written: the key, the column
// lists and value rules, the type and blank-text choices, and the row
// filter both sides read.
struct MatchRules {
  std::string Key;
  std::string IgnoreColumns;
  std::string DateOnlyColumns;
  std::string DateTimeTimezones;
  std::string EquivalentValues;
  bool EmptyStringAsNull = false;
  bool StrictTypes = false;
  std::string Where;
  bool operator==(const MatchRules&) const = default;
};

// The kinds a record names, as Validate read them; a field the record
// does not have keeps its first kind.
struct ParsedKinds {
  Driver LeftDriver{};   // two-sided records
  Driver RightDriver{};  // two-sided records
  Driver OneDriver{};    // dedupe and restore
  ReportFormat Output{};
  BackupFormat Backup{};              // sync and dedupe: a blank format is JSON Lines
  std::optional<BackupFormat> Input;  // restore: absent, chosen from the file's name
};

// The lists and rules of a record as Validate parsed them, each empty
// (absent) where the record leaves it blank, and its kinds.
struct ParsedRules : ParsedKinds {
  std::vector<std::string> KeyColumns;  // in key order; empty: no key
  std::vector<std::string> IgnoreColumns;
  std::vector<std::string> DateOnlyColumns;
  std::optional<DateTimeTimezoneMap> DateTimeTimezones;
  std::optional<EquivalentValueMap> EquivalentValues;
  std::vector<std::string> ReplaceOnConflict;  // sync only
};

// How a sync writes, which a doctor run checks ahead: whether it applies
// its plan, what it may delete, and the limits and filter rule of an
// applying run.
struct SyncSettings {
  int64_t MaxWrites = 0;   // 0: no limit
  int64_t MaxDeletes = 0;  // 0: no limit
  bool RequireWhere = false;
  bool Apply = false;
  bool DeleteMissing = false;
  bool InsertOnly = false;
  bool operator==(const SyncSettings&) const = default;
};

// What a command's report holds and where it goes, the same in every
// command: the format, the report and event-log files, the animated
// progress switch and the samples kept per category.
struct ReportSettings {
  std::string Output;
  std::string OutputFile;
  std::string EventLog;
  bool Animate = false;
  int64_t SampleLimit = 0;
  bool operator==(const ReportSettings&) const = default;
};

// Key blank: compare by whole-row contents.
struct CompareConfig : TablePair, MatchRules, ReportSettings {
  std::string MismatchFile;
  bool FailOnDiff = false;
  int64_t ChunkSize = 0;  // progress step and rows per page read

  Result<ParsedRules> Validate() const;
  bool operator==(const CompareConfig&) const = default;
};

// Key blank only with InsertOnly.
struct SyncConfig : TablePair, MatchRules, SyncSettings, ReportSettings {
  std::string ReplaceOnConflict;
  std::string BackupFile;
  std::string BackupFormat;  // blank: the runner's default
  int64_t ChunkSize = 0;
  int64_t WriteBatchSize = 0;

  Result<ParsedRules> Validate() const;
  bool operator==(const SyncConfig&) const = default;
};

struct DedupeConfig : ConnectionSpec, ReportSettings {
  std::string Table;
  std::string Key;  // required
  std::string IgnoreColumns;
  std::string Where;
  std::string BackupFile;
  std::string BackupFormat;
  int64_t BatchSize = 0;  // rows per key-ordered page of the scan
  int64_t MaxDeletes = 0;
  bool RequireWhere = false;
  bool Apply = false;

  // The key and the ignored columns as parsed; nothing else of ParsedRules.
  Result<ParsedRules> Validate() const;
  bool operator==(const DedupeConfig&) const = default;
};

// The settings of a planned sync, used only for the checks and warnings.
struct DoctorConfig : TablePair, SyncSettings, ReportSettings {
  std::string Key;
  std::string IgnoreColumns;
  std::string Where;
  bool StrictTypes = false;

  // Only the key and the ignored columns are parsed.
  Result<ParsedRules> Validate() const;
  bool operator==(const DoctorConfig&) const = default;
};

struct RestoreConfig : ConnectionSpec, ReportSettings {
  std::string InputFile;
  std::string InputFormat;    // blank: chosen from the file name
  int64_t MaxStatements = 0;  // 0: no limit
  bool Transaction = false;
  bool VerifyOnly = false;
  bool Apply = false;

  Result<ParsedKinds> Validate() const;
  bool operator==(const RestoreConfig&) const = default;
};

// Fresh records holding the defaults of each command's options. A default-
// constructed record is the empty record (every field blank, false or 0).
CompareConfig DefaultCompareConfig();
SyncConfig DefaultSyncConfig();
DedupeConfig DefaultDedupeConfig();
DoctorConfig DefaultDoctorConfig();
RestoreConfig DefaultRestoreConfig();

// The driver named, trimmed and in any case; "<label> must be mysql,
// postgres, or sqlserver" for any other.
Result<Driver> ValidateDriver(std::string_view driver, std::string_view label);

// The format named, trimmed and in any case; "<label> must be text, json,
// or markdown" for any other, a blank format included.
Result<ReportFormat> ValidateOutputFormat(std::string_view format, std::string_view label);

// The backup format named, trimmed and in any case, and JSON Lines, the
// runners' default, for a blank one; "<label> must be jsonl or sql" for
// any other.
Result<BackupFormat> ValidateBackupFormat(std::string_view format, std::string_view label);

}  // namespace kelpotter::config
