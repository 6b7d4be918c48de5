/*
 * Turns one job of a run file into the checked settings record of its mode. Each record starts
 * from the command's own defaults, then takes the named connections, the file's defaults and the
 * job's fields, a later layer replacing only what it sets. Environment variables fill drivers and
 * connection strings that are still blank, and validation comes last, on the finished record.
 * Two-sided modes go through ResolvePair and one-sided ones through ResolveSingle, each calling
 * the mode's Apply function once per layer. The path helpers work on text alone and place a
 * restore's input file relative to the run folder.
 */
#include <functional>
#include <vector>

#include "app/runner.h"
#include "base/strings.h"
#include "batch/internal.h"
#include "config/identifiers.h"

namespace kelpotter::batch {
namespace {

using config::RunFile;
using config::RunJob;
using config::RunJobFields;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A text counts when not blank and is copied as written; a yes/no field
// when given at all; a number when above 0.
void MergeString(std::string& field, const std::string& value) {
  // A job therefore cannot clear a text set by an earlier layer: with "id" in the defaults, a
  // blank job value leaves "id".
  if (!Blank(value)) field = value;
}
void MergeBool(bool& field, const std::optional<bool>& value) {
  // An explicit false counts as given and turns off a true from an earlier layer.
  if (value) field = *value;
}
void MergeInt(int64_t& field, int64_t value) {
  // Zero means not given, so a job's 0 keeps a limit of 500 from the defaults.
  if (value > 0) field = value;
}

// Works field by field: a layer that gives only a DSN keeps the driver already there.
void MergeConnection(config::ConnectionSpec& side, const config::ConnectionSpec& from) {
  MergeString(side.Driver, from.Driver);
  MergeString(side.DriverEnv, from.DriverEnv);
  MergeString(side.DSN, from.DSN);
  MergeString(side.DSNEnv, from.DSNEnv);
}

void MergeTablePair(config::TablePair& pair, const config::TablePair& from) {
  MergeConnection(pair.Left, from.Left);
  MergeConnection(pair.Right, from.Right);
  MergeString(pair.Table, from.Table);
  MergeString(pair.LeftTable, from.LeftTable);
  MergeString(pair.RightTable, from.RightTable);
}

// The job's own reference, else the defaults' one, trimmed.
std::string ConnectionName(const std::string& job_value, const std::string& defaults_value) {
  std::string name(base::TrimSpace(job_value));
  // The fallback looks only at whether the job's reference is blank, not at whether a connection
  // of that name exists.
  if (name.empty()) name = std::string(base::TrimSpace(defaults_value));
  return name;
}

void ApplyNamedConnection(config::ConnectionSpec& side, const RunFile& file,
                          const std::string& name) {
  if (name.empty()) return;
  auto it = file.Connections.find(name);
  // A name missing from the file's connections leaves the side as it was.
  if (it == file.Connections.end()) return;
  MergeConnection(side, it->second);
}

void ApplyPairConnections(config::TablePair& c, const RunFile& file, const RunJob& job) {
  // Each side falls back by itself, so a job may name its own left connection and share the
  // defaults' right one.
  ApplyNamedConnection(c.Left, file, ConnectionName(job.Left, file.Defaults.Left));
  ApplyNamedConnection(c.Right, file, ConnectionName(job.Right, file.Defaults.Right));
}

void ApplySingleConnection(config::ConnectionSpec& c, const RunFile& file, const RunJob& job) {
  ApplyNamedConnection(c, file, ConnectionName(job.Connection, file.Defaults.Connection));
}

void MergeMatchRules(config::MatchRules& c, const RunJobFields& f) {
  MergeString(c.Key, f.Key);
  MergeString(c.IgnoreColumns, f.IgnoreColumns);
  MergeString(c.DateOnlyColumns, f.DateOnlyColumns);
  MergeString(c.DateTimeTimezones, f.DateTimeTimezones);
  MergeString(c.EquivalentValues, f.EquivalentValues);
  MergeBool(c.EmptyStringAsNull, f.EmptyStringAsNull);
  MergeBool(c.StrictTypes, f.StrictTypes);
  MergeString(c.Where, f.Where);
}

// Only the format and the sample limit come from the run file's fields; the record's output file
// and event log are not touched here.
void MergeReport(config::ReportSettings& c, const RunJobFields& f) {
  MergeString(c.Output, f.Output);
  MergeInt(c.SampleLimit, f.SampleLimit);
}

void MergeSyncSettings(config::SyncSettings& c, const RunJobFields& f) {
  MergeInt(c.MaxWrites, f.MaxWrites);
  MergeInt(c.MaxDeletes, f.MaxDeletes);
  MergeBool(c.RequireWhere, f.RequireWhere);
  MergeBool(c.Apply, f.Apply);
  MergeBool(c.DeleteMissing, f.DeleteMissing);
  MergeBool(c.InsertOnly, f.InsertOnly);
}

void ApplyCompareFields(config::CompareConfig& c, const RunJobFields& f) {
  MergeTablePair(c, f.Pair);
  MergeMatchRules(c, f);
  MergeReport(c, f);
  MergeBool(c.FailOnDiff, f.FailOnDiff);
  MergeInt(c.ChunkSize, f.ChunkSize);
}

void ApplySyncFields(config::SyncConfig& c, const RunJobFields& f) {
  MergeTablePair(c, f.Pair);
  MergeMatchRules(c, f);
  MergeString(c.ReplaceOnConflict, f.ReplaceOnConflict);
  MergeReport(c, f);
  MergeString(c.BackupFormat, f.BackupFormat);
  MergeInt(c.ChunkSize, f.ChunkSize);
  MergeInt(c.WriteBatchSize, f.WriteBatchSize);
  MergeSyncSettings(c, f);
}

// A dedupe has one table, so of the pair's three table fields only Table is read.
void ApplyDedupeFields(config::DedupeConfig& c, const RunJobFields& f) {
  MergeConnection(c, f.Datasource);
  MergeString(c.Table, f.Pair.Table);
  MergeString(c.Key, f.Key);
  MergeString(c.IgnoreColumns, f.IgnoreColumns);
  MergeString(c.Where, f.Where);
  MergeReport(c, f);
  MergeString(c.BackupFormat, f.BackupFormat);
  // chunk_size of the same layer replaces batch_size.
  MergeInt(c.BatchSize, f.BatchSize);
  // The rule holds within a layer, not across them. With batch_size 500 and chunk_size 200 in the
  // defaults and batch_size 1000 in the job, the first pass ends at 200 and the second at 1000.
  MergeInt(c.BatchSize, f.ChunkSize);
  MergeInt(c.MaxDeletes, f.MaxDeletes);
  MergeBool(c.RequireWhere, f.RequireWhere);
  MergeBool(c.Apply, f.Apply);
}

void ApplyDoctorFields(config::DoctorConfig& c, const RunJobFields& f) {
  MergeTablePair(c, f.Pair);
  MergeString(c.Key, f.Key);
  MergeString(c.IgnoreColumns, f.IgnoreColumns);
  MergeString(c.Where, f.Where);
  MergeBool(c.StrictTypes, f.StrictTypes);
  // Has to run before the chunk size is merged below: with sample_limit 20 and chunk_size 50 in
  // one layer the result is 50, and the other order would give 20.
  MergeReport(c, f);
  // chunk_size of the same layer replaces sample_limit.
  MergeInt(c.SampleLimit, f.ChunkSize);
  MergeSyncSettings(c, f);
}

void ApplyRestoreFields(config::RestoreConfig& c, const RunJobFields& f) {
  MergeConnection(c, f.Datasource);
  MergeString(c.InputFile, f.InputFile);
  MergeString(c.InputFormat, f.InputFormat);
  MergeReport(c, f);
  MergeInt(c.MaxStatements, f.MaxStatements);
  MergeBool(c.Transaction, f.Transaction);
  MergeBool(c.VerifyOnly, f.VerifyOnly);
  MergeBool(c.Apply, f.Apply);
}

// The command line's environment fallback: a blank driver or connection
// string comes from the variable the side names, else from the default one.
void ResolveSideEnv(config::ConnectionSpec& side, const char* driver_var, const char* dsn_var) {
  // The side's DriverEnv and DSNEnv must be merged by now, since they name the variables to read.
  app::ResolveField(side.Driver, side.DriverEnv, driver_var);
  app::ResolveField(side.DSN, side.DSNEnv, dsn_var);
}

// A blank format after the merges is the default one; the batch runner
// draws its own live lines, so no mode animates.
void FinishReport(config::ReportSettings& report) {
  if (Blank(report.Output)) report.Output = std::string(config::kDefaultOutput);
  // Set after the layers, so a default of true in the command's record cannot survive.
  report.Animate = false;
}

// Merges one layer of a job's fields (the defaults, then the job) into the
// record being resolved.
using ApplyLayer = std::function<void(const RunJobFields&)>;

// What every two-sided mode does: the named connections, the defaults and
// the job merged in that order, the report's finish, the environment's
// drivers and connection strings and the table names resolved.
kelpotter::Result<void> ResolvePair(config::TablePair& c, config::ReportSettings& report,
                                    const RunFile& file, const RunJob& job,
                                    const ApplyLayer& apply) {
  // Named connections go in first so that fields written out in the file win over them. This holds
  // across layers too: a driver in the defaults' own pair replaces the driver of a connection the
  // job names.
  ApplyPairConnections(c, file, job);
  apply(file.Defaults);
  apply(job);
  FinishReport(report);
  // Comes after both layers, so a driver or DSN from the run file beats the environment.
  ResolveSideEnv(c.Left, "KELPOTTER_LEFT_DRIVER", "KELPOTTER_LEFT_DSN");
  ResolveSideEnv(c.Right, "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_RIGHT_DSN");
  // An error here ends the work before the mode's own validation is reached.
  KO_TRY(auto names, config::ResolveTableNames(c.Table, c.LeftTable, c.RightTable));
  c.LeftTable = names.Left;
  c.RightTable = names.Right;
  return {};
}

// A two-sided mode's record: its command's defaults, then ResolvePair with
// the mode's own fields, then the mode's checks.
template <typename Config>
kelpotter::Result<Config> ResolvePairConfig(Config c, const RunFile& file, const RunJob& job,
                                            void (*apply)(Config&, const RunJobFields&)) {
  // The record is passed twice because it is both the table pair and the report settings. The
  // lambda holds a reference to the same c, so the layers write into the object that is checked
  // and returned.
  KO_TRY(ResolvePair(c, c, file, job, [&c, apply](const RunJobFields& f) { apply(c, f); }));
  // Checking earlier would reject a job whose driver or connection string comes only from the
  // environment.
  KO_TRY(c.Validate());
  return c;
}

// The same for a one-sided mode, which has no table pair to resolve.
void ResolveSingle(config::ConnectionSpec& c, config::ReportSettings& report, const RunFile& file,
                   const RunJob& job, const ApplyLayer& apply) {
  // Same order as ResolvePair; with no table names to resolve nothing here can fail, so there is
  // no result to return.
  ApplySingleConnection(c, file, job);
  apply(file.Defaults);
  apply(job);
  FinishReport(report);
  ResolveSideEnv(c, "KELPOTTER_DRIVER", "KELPOTTER_DSN");
}

}  // namespace

// Purely lexical: the disk is not consulted and symbolic links are not followed. "a/./b//../c"
// becomes "a/c", and an empty path becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes the end of the path, so a trailing slash yields one last empty part, which
  // is skipped. The next pos lies past the end and stops the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled. In "../../x" the second ".." finds another ".." before
      // it and is kept, as both steps up are needed.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing lies above the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  // Only a relative path can end up empty, as "a/.." does; a rooted one keeps its slash.
  return out.empty() ? "." : out;
}

std::string ResolveOutputPath(std::string_view base, std::string_view path) {
  // A rooted path ignores the base and is returned exactly as written, without cleaning.
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string joined(base);
  if (!joined.empty()) joined += '/';
  joined.append(path);
  // Base "runs" and path "../x.sql" join to "runs/../x.sql" and give "x.sql", so a path may leave
  // the base folder.
  return CleanPath(joined);
}

kelpotter::Result<config::CompareConfig> ResolveCompareConfig(const RunFile& file,
                                                              const RunJob& job) {
  return ResolvePairConfig(config::DefaultCompareConfig(), file, job, ApplyCompareFields);
}

kelpotter::Result<config::SyncConfig> ResolveSyncConfig(const RunFile& file, const RunJob& job) {
  return ResolvePairConfig(config::DefaultSyncConfig(), file, job, ApplySyncFields);
}

kelpotter::Result<config::DoctorConfig> ResolveDoctorConfig(const RunFile& file,
                                                            const RunJob& job) {
  return ResolvePairConfig(config::DefaultDoctorConfig(), file, job, ApplyDoctorFields);
}

kelpotter::Result<config::DedupeConfig> ResolveDedupeConfig(const RunFile& file,
                                                            const RunJob& job) {
  config::DedupeConfig c = config::DefaultDedupeConfig();
  // The record serves as both connection and report settings, and the lambda merges each layer
  // into it by reference.
  ResolveSingle(c, c, file, job, [&c](const RunJobFields& f) { ApplyDedupeFields(c, f); });
  KO_TRY(c.Validate());
  return c;
}

kelpotter::Result<config::RestoreConfig> ResolveRestoreConfig(std::string_view run_folder,
                                                              const RunFile& file,
                                                              const RunJob& job) {
  config::RestoreConfig c = config::DefaultRestoreConfig();
  ResolveSingle(c, c, file, job, [&c](const RunJobFields& f) { ApplyRestoreFields(c, f); });
  // A blank input file must stay blank: joined to the folder "jobs" it would become "jobs" itself
  // and no longer look blank to Validate.
  if (!Blank(c.InputFile)) c.InputFile = ResolveOutputPath(run_folder, c.InputFile);
  KO_TRY(c.Validate());
  return c;
}

}  // namespace kelpotter::batch
