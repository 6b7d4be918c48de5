/*
 * Validates the option records of the compare, sync, dedupe, doctor and restore modes and builds
 * each record with its defaults. A mode's Validate runs its checks in a fixed order and stops at
 * the first failure, so the order decides which message appears when several options are wrong. On
 * success the text options come back parsed into lists, maps and enums, while the record itself
 * stays unchanged. The helpers hold the checks that modes share, so that the same mistake reads
 * the same in each.
 */
#include "config/options.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "config/identifiers.h"
#include "config/kinds.h"
#include "config/rules.h"

namespace kelpotter::config {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::unexpected<Error> Invalid(std::string message) { return Fail(std::move(message)); }

// A blank connection string whose variable was named: the runners read that
// variable and found nothing, and the message says which one they read.
// Dedupe looks the name up as written, blanks and all, and a name with
// blanks around it is quoted so that they show.
std::unexpected<Error> DSNRequired(std::string_view label, std::string_view env_option,
                                   bool as_written = false) {
  std::string message = fmt::format("{} is required", label);
  if (std::string_view named = base::TrimSpace(env_option); !named.empty()) {
    // With as_written, " DB " differs from its trimmed form and is shown quoted, while "DB" is
    // shown bare. Without it the trimmed name is shown in both cases.
    std::string name = as_written && named != env_option ? base::Quote(env_option)
                                                           : std::string(named);
    message += fmt::format(" (environment variable {} is unset or empty)", name);
  }
  return Invalid(std::move(message));
}

// Absent (empty) for a blank text, else the parser's answer.
Result<std::vector<std::string>> ParseList(std::string_view list, std::string_view label) {
  if (Blank(list)) return std::vector<std::string>{};
  return ParseIdentifierList(list, label);
}

Result<std::optional<DateTimeTimezoneMap>> ParseTimezoneRules(std::string_view text) {
  // A blank text is a success that holds an empty optional, so a caller can tell "no rules given"
  // from rules that failed to parse.
  if (Blank(text)) return std::optional<DateTimeTimezoneMap>{};
  return ParseDateTimeTimezoneSpec(text);
}

Result<std::optional<EquivalentValueMap>> ParseEquivalenceRules(std::string_view text) {
  if (Blank(text)) return std::optional<EquivalentValueMap>{};
  return ParseEquivalentValueSpec(text);
}

// Absent for a blank format.
Result<std::optional<BackupFormat>> ParseBackupFormat(std::string_view format,
                                                      std::string_view label) {
  if (Blank(format)) return std::nullopt;
  // An empty lookup here means an unknown word and becomes an error, unlike the empty optional
  // returned above for a blank one.
  if (auto f = BackupFormatOf(format)) return f;
  return Invalid(fmt::format("{} must be jsonl or sql", label));
}


Result<void> CheckSampleLimit(int64_t n) {
  if (n < 0) return Invalid("sample-limit must be zero or greater");
  return {};
}

Result<void> CheckChunkSize(int64_t n) {
  // Zero is refused here, though it is accepted for the sample limit and the write and delete
  // limits.
  if (n <= 0) return Invalid("chunk-size must be greater than zero");
  return {};
}

Result<void> CheckLimits(int64_t max_writes, int64_t max_deletes) {
  if (max_writes < 0) return Invalid("max-writes must be zero or greater");
  if (max_deletes < 0) return Invalid("max-deletes must be zero or greater");
  return {};
}

Result<void> CheckRequireWhere(bool require_where, bool apply, std::string_view where) {
  // All three conditions must hold: without apply, a blank where passes even when require-where is
  // set.
  if (require_where && apply && Blank(where)) {
    return Invalid("where is required when require-where is enabled with --apply");
  }
  return {};
}

Result<std::vector<std::string>> ParseKeyUnlessInsertOnly(std::string_view key,
                                                          bool insert_only) {
  // In insert-only mode a blank key goes on to ParseList and becomes an empty list. A key that is
  // given is still parsed there, so a malformed one fails in either mode.
  if (Blank(key) && !insert_only) {
    return Invalid("key is required unless insert-only mode is enabled");
  }
  return ParseList(key, "key");
}

Result<void> CheckDeleteMissing(bool delete_missing, bool insert_only) {
  if (delete_missing && insert_only) {
    return Invalid("delete-missing cannot be used with insert-only");
  }
  return {};
}

// The last checks of a sync and of a doctor run.
Result<void> CheckSyncSettings(const SyncSettings& s, std::string_view where) {
  // With several of these settings wrong, limits are reported first, then the missing where, then
  // the clash of delete-missing with insert-only.
  KO_TRY(CheckLimits(s.MaxWrites, s.MaxDeletes));
  KO_TRY(CheckRequireWhere(s.RequireWhere, s.Apply, where));
  KO_TRY(CheckDeleteMissing(s.DeleteMissing, s.InsertOnly));
  return {};
}

// The first six checks shared by the two-sided records.
Result<void> CheckSides(const TablePair& s, ParsedKinds& kinds) {
  // The checks alternate between the sides: both drivers, then both connection strings, then both
  // tables. A wrong right-driver is therefore reported before a blank left-dsn.
  KO_TRY(kinds.LeftDriver, ValidateDriver(s.Left.Driver, "left-driver"));
  KO_TRY(kinds.RightDriver, ValidateDriver(s.Right.Driver, "right-driver"));
  if (Blank(s.Left.DSN)) return DSNRequired("left-dsn", s.Left.DSNEnv);
  if (Blank(s.Right.DSN)) return DSNRequired("right-dsn", s.Right.DSNEnv);
  // A name that came from --table is refused under that flag, the one the
  // user gave.
  auto label = [&s](const std::string& name, const char* own) {
    // With Table "orders", a left name "orders" is reported as "table" and a right name
    // "archive.orders" as "right-table". The test for a blank Table is needed because a blank side
    // name would otherwise equal it and be blamed on a flag that was not given.
    return !Blank(s.Table) && base::TrimSpace(name) == base::TrimSpace(s.Table) ? "table" : own;
  };
  KO_TRY(ValidateIdentifierPath(s.LeftTable, label(s.LeftTable, "left-table")));
  KO_TRY(ValidateIdentifierPath(s.RightTable, label(s.RightTable, "right-table")));
  return {};
}

}  // namespace

Result<Driver> ValidateDriver(std::string_view driver, std::string_view label) {
  // A blank word names no driver and fails too, so a caller with an optional driver has to test
  // for blank first, as ConnectionSpec::Validate does.
  if (auto d = DriverOf(driver)) return *d;
  return Invalid(fmt::format("{} must be mysql, postgres, or sqlserver", label));
}

Result<ReportFormat> ValidateOutputFormat(std::string_view format, std::string_view label) {
  if (auto f = ReportFormatOf(format)) return *f;
  return Invalid(fmt::format("{} must be text, json, or markdown", label));
}

Result<BackupFormat> ValidateBackupFormat(std::string_view format, std::string_view label) {
  // A blank format means JSONL to callers of this function. Restore calls ParseBackupFormat
  // itself, which keeps a blank distinguishable from a written "jsonl".
  KO_TRY(auto f, ParseBackupFormat(format, label));
  return f.value_or(BackupFormat::kJSONL);
}

Result<void> ConnectionSpec::Validate(std::string_view label) const {
  // A blank driver passes here. The label is extended for the message, so "left" is reported as
  // "left.driver"; the parsed driver itself is dropped.
  if (!Blank(Driver)) KO_TRY(ValidateDriver(Driver, fmt::format("{}.driver", label)));
  return {};
}

Result<ParsedRules> CompareConfig::Validate() const {
  ParsedRules r;
  // Fills both drivers in r; the table names are only checked, not stored in r.
  KO_TRY(CheckSides(*this, r));
  // A blank key is accepted and gives an empty list, whereas sync needs insert-only for that.
  KO_TRY(r.KeyColumns, ParseList(Key, "key"));
  KO_TRY(r.IgnoreColumns, ParseList(IgnoreColumns, "ignore-column"));
  KO_TRY(r.DateOnlyColumns, ParseList(DateOnlyColumns, "date-only-column"));
  KO_TRY(r.DateTimeTimezones, ParseTimezoneRules(DateTimeTimezones));
  KO_TRY(r.EquivalentValues, ParseEquivalenceRules(EquivalentValues));
  KO_TRY(r.Output, ValidateOutputFormat(Output, "output"));
  KO_TRY(CheckChunkSize(ChunkSize));
  KO_TRY(CheckSampleLimit(SampleLimit));
  return r;
}

Result<ParsedRules> SyncConfig::Validate() const {
  ParsedRules r;
  KO_TRY(CheckSides(*this, r));
  // Comes before the other lists, so a missing key is reported ahead of a malformed ignore or
  // conflict list.
  KO_TRY(r.KeyColumns, ParseKeyUnlessInsertOnly(Key, InsertOnly));
  KO_TRY(r.IgnoreColumns, ParseList(IgnoreColumns, "ignore-column"));
  KO_TRY(r.DateOnlyColumns, ParseList(DateOnlyColumns, "date-only-column"));
  KO_TRY(r.DateTimeTimezones, ParseTimezoneRules(DateTimeTimezones));
  KO_TRY(r.ReplaceOnConflict, ParseList(ReplaceOnConflict, "replace-on-conflict"));
  KO_TRY(r.EquivalentValues, ParseEquivalenceRules(EquivalentValues));
  KO_TRY(r.Output, ValidateOutputFormat(Output, "output"));
  KO_TRY(CheckChunkSize(ChunkSize));
  KO_TRY(CheckSampleLimit(SampleLimit));
  if (WriteBatchSize <= 0) return Invalid("write-batch-size must be greater than zero");
  // Stores JSONL when the format is blank, so a validated sync has a backup format in any case.
  KO_TRY(r.Backup, ValidateBackupFormat(BackupFormat, "backup-format"));
  KO_TRY(CheckSyncSettings(*this, Where));
  return r;
}

Result<ParsedRules> DedupeConfig::Validate() const {
  ParsedRules r;
  KO_TRY(r.OneDriver, ValidateDriver(Driver, "driver"));
  // The flag makes the message quote a variable name that has blanks around it, since dedupe looks
  // the name up as written.
  if (Blank(DSN)) return DSNRequired("dsn", DSNEnv, true);
  KO_TRY(ValidateIdentifierPath(Table, "table"));
  // Unlike the other modes the key is parsed even when blank: dedupe has no
  // keyless form, and the list parser's "key is required" says so.
  KO_TRY(r.KeyColumns, ParseIdentifierList(Key, "key"));
  KO_TRY(r.IgnoreColumns, ParseList(IgnoreColumns, "ignore-column"));
  KO_TRY(r.Output, ValidateOutputFormat(Output, "output"));
  KO_TRY(r.Backup, ValidateBackupFormat(BackupFormat, "backup-format"));
  KO_TRY(CheckSampleLimit(SampleLimit));
  if (BatchSize <= 0) return Invalid("batch-size must be greater than zero");
  // Tested directly because dedupe has no limit on writes, which CheckLimits would ask for.
  if (MaxDeletes < 0) return Invalid("max-deletes must be zero or greater");
  KO_TRY(CheckRequireWhere(RequireWhere, Apply, Where));
  return r;
}

Result<ParsedRules> DoctorConfig::Validate() const {
  ParsedRules r;
  KO_TRY(CheckSides(*this, r));
  // Applies the same key rule as sync, so a key that sync would refuse is refused here as well.
  // Chunk and batch sizes are not checked in this mode.
  KO_TRY(r.KeyColumns, ParseKeyUnlessInsertOnly(Key, InsertOnly));
  KO_TRY(r.IgnoreColumns, ParseList(IgnoreColumns, "ignore-column"));
  KO_TRY(r.Output, ValidateOutputFormat(Output, "output"));
  KO_TRY(CheckSampleLimit(SampleLimit));
  KO_TRY(CheckSyncSettings(*this, Where));
  return r;
}

Result<ParsedKinds> RestoreConfig::Validate() const {
  ParsedKinds r;
  KO_TRY(r.OneDriver, ValidateDriver(Driver, "driver"));
  if (Blank(DSN)) return DSNRequired("dsn", DSNEnv);
  if (Blank(InputFile)) return Invalid("input-file is required");
  // Stays absent for a blank input-format, so code using the result can tell that no format was
  // named.
  KO_TRY(r.Input, ParseBackupFormat(InputFormat, "input-format"));
  KO_TRY(r.Output, ValidateOutputFormat(Output, "output"));
  KO_TRY(CheckSampleLimit(SampleLimit));
  if (MaxStatements < 0) return Invalid("max-statements must be zero or greater");
  // Each flag is valid alone; only the pair is refused, after the other options have passed.
  if (VerifyOnly && Apply) return Invalid("verify-only cannot be used with apply");
  return r;
}

namespace {

// The report defaults every command starts from; only the number of
// samples differs between commands.
void SetReportDefaults(ReportSettings& r, int64_t sample_limit) {
  // Shared by the default builders below, so a change to the default output here reaches every
  // mode.
  r.Output = kDefaultOutput;
  r.SampleLimit = sample_limit;
}

}  // namespace

CompareConfig DefaultCompareConfig() {
  CompareConfig c;
  // Only settings with a shared default are assigned in these builders. Drivers, connection
  // strings, tables and keys are not touched.
  SetReportDefaults(c, kDefaultSampleLimit);
  c.ChunkSize = kDefaultChunkSize;
  return c;
}

SyncConfig DefaultSyncConfig() {
  SyncConfig c;
  SetReportDefaults(c, kDefaultSampleLimit);
  c.BackupFormat = kDefaultBackupFormat;
  c.ChunkSize = kDefaultChunkSize;
  // The write batch size has to be above zero to pass SyncConfig::Validate, so a constant of zero
  // would make every default sync fail.
  c.WriteBatchSize = kDefaultWriteBatchSize;
  return c;
}

DedupeConfig DefaultDedupeConfig() {
  DedupeConfig c;
  SetReportDefaults(c, kDefaultSampleLimit);
  c.BackupFormat = kDefaultBackupFormat;
  // Dedupe has its own batch constant and does not follow changes to the write batch size of sync.
  c.BatchSize = kDefaultDedupeBatchSize;
  return c;
}

DoctorConfig DefaultDoctorConfig() {
  DoctorConfig c;
  // The one builder with a different sample limit. It sets no chunk or batch size, in line with
  // what DoctorConfig::Validate checks.
  SetReportDefaults(c, kDefaultDoctorSampleLimit);
  return c;
}

RestoreConfig DefaultRestoreConfig() {
  RestoreConfig c;
  // No input format is set here, as a blank one is valid for restore and is kept as absent.
  SetReportDefaults(c, kDefaultSampleLimit);
  return c;
}

}  // namespace kelpotter::config
