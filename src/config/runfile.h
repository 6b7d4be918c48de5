// The run file of the `run` command: run-wide settings, a `defaults`
// section, named connections and a list of jobs, written in YAML or JSON
// (the same reader, the same keys, matched with case).
//
// LoadRunFile reads and checks the file itself: key names, value forms,
// fields that belong to another mode, files that need an output folder and
// references to named connections. Merging a job with the defaults and the
// connections into its mode's option record, and validating that record, is
// the batch runner's work. A loaded RunFile is only read afterwards, so the
// batch workers may share it without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/options.h"

namespace kelpotter::config {

// The fields a job may set, also placed directly in `defaults`. Texts are
// empty when absent and kept as written; a yes/no field is nullopt when the
// key is absent or null, so that a job's explicit false can switch off a
// value of `defaults`; a number of 0 means unset.
struct RunJobFields {
  std::string Connection;     // named connection of a one-sided job (dedupe, restore)
  ConnectionSpec Datasource;  // the datasource of a one-sided job
  std::string Left;           // named connection of the left side
  std::string Right;          // named connection of the right side
  TablePair Pair;             // Pair.Table is a one-sided job's table as well
  std::string InputFile;    // restore only
  std::string InputFormat;  // restore only
  std::string Key;
  std::string IgnoreColumns;
  std::string DateOnlyColumns;
  std::string DateTimeTimezones;
  std::string ReplaceOnConflict;  // sync only
  std::string EquivalentValues;
  std::optional<bool> EmptyStringAsNull;
  std::string Where;
  std::string Output;
  // The four file switches hold no path: the batch runner names the files
  // under the run's output_dir.
  std::optional<bool> OutputFile;
  std::optional<bool> EventFile;
  std::optional<bool> BackupFile;    // sync and dedupe only
  std::string BackupFormat;
  std::optional<bool> MismatchFile;  // compare only
  std::optional<bool> FailOnDiff;    // compare only
  std::optional<bool> StrictTypes;
  // Compare and sync: the chunk size. Dedupe: the batch size, replacing
  // `batch_size` of the same layer. Doctor: the sample limit, replacing
  // `sample_limit` of the same layer. Restore: unused.
  int64_t ChunkSize = 0;
  int64_t BatchSize = 0;  // dedupe; any value is accepted, only one above 0 is used
  int64_t SampleLimit = 0;
  int64_t WriteBatchSize = 0;
  int64_t MaxStatements = 0;
  int64_t MaxWrites = 0;
  int64_t MaxDeletes = 0;
  std::optional<bool> RequireWhere;
  std::optional<bool> Transaction;  // restore only
  std::optional<bool> VerifyOnly;   // restore only
  std::optional<bool> Apply;
  std::optional<bool> DeleteMissing;
  std::optional<bool> InsertOnly;

  // Checks the fields' own forms; every message begins with the label
  // ("defaults" or "jobs[<i>]").
  Result<void> Validate(std::string_view label) const;
  bool operator==(const RunJobFields&) const = default;
};

struct RunDefaults : RunJobFields {
  bool operator==(const RunDefaults&) const = default;
};

struct RunJob : RunJobFields {
  std::string Name;  // optional
  std::string Mode;  // as written; compared trimmed and without case

  bool operator==(const RunJob&) const = default;
};

struct RunFile {
  int64_t Parallel = 0;  // 0 leaves it to the batch runner
  bool ContinueOnError = false;
  bool Animate = false;
  bool SummaryOnly = false;
  std::string OutputDir;
  bool SummaryFile = false;
  std::string SummaryFormat;
  bool ExceptionFile = false;
  std::string ExceptionFormat;
  RunDefaults Defaults;
  std::map<std::string, ConnectionSpec, std::less<>> Connections;  // names matched exactly, with case
  std::vector<RunJob> Jobs;                           // in file order

  // The first failure in the fixed order of the run-file rules.
  Result<void> Validate() const;
  // A reference (trimmed) passes when blank or when it names a connection
  // exactly; else "<label> references unknown connection %q".
  Result<void> ValidateConnectionReference(std::string_view reference,
                                           std::string_view label) const;
  bool operator==(const RunFile&) const = default;
};

// Whether a connection name has the form a `connections` key must have: an
// ASCII letter or "_", then ASCII letters, digits, "_" or "-".
bool IsConnectionName(std::string_view name);

// Reads the file at path (trimmed), decodes it strictly (an unknown or
// repeated key anywhere fails, as does a value of the wrong form) and
// validates it. Only the first YAML document is read. A decode failure reads
// "decode <base name>: <cause>"; a read error is returned as the system gave it.
Result<RunFile> LoadRunFile(std::string_view path);

}  // namespace kelpotter::config
