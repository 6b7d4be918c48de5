#include <cstdlib>
#include <functional>
#include <vector>

#include "base/strings.h"
#include "batch/internal.h"
#include "config/identifiers.h"

namespace kelpotter::batch {
namespace {

using config::RunFile;
using config::RunJob;
using config::RunJobFields;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A text counts when not blank and is copied as written; a yes/no field
// when given at all; a number when above 0.
void mergeString(std::string& field, const std::string& value) {
  if (!blank(value)) field = value;
}
void mergeBool(bool& field, const std::optional<bool>& value) {
  if (value) field = *value;
}
void mergeInt(int64_t& field, int64_t value) {
  if (value > 0) field = value;
}

void mergeConnection(config::ConnectionSpec& side, const config::ConnectionSpec& from) {
  mergeString(side.Driver, from.Driver);
  mergeString(side.DriverEnv, from.DriverEnv);
  mergeString(side.DSN, from.DSN);
  mergeString(side.DSNEnv, from.DSNEnv);
}

void mergeTablePair(config::TablePair& pair, const config::TablePair& from) {
  mergeConnection(pair.Left, from.Left);
  mergeConnection(pair.Right, from.Right);
  mergeString(pair.Table, from.Table);
  mergeString(pair.LeftTable, from.LeftTable);
  mergeString(pair.RightTable, from.RightTable);
}

// The job's own reference, else the defaults' one, trimmed.
std::string connectionName(const std::string& job_value, const std::string& defaults_value) {
  std::string name(base::TrimSpace(job_value));
  if (name.empty()) name = std::string(base::TrimSpace(defaults_value));
  return name;
}

void applyNamedConnection(config::ConnectionSpec& side, const RunFile& file, const std::string& name) {
  if (name.empty()) return;
  auto it = file.Connections.find(name);
  if (it == file.Connections.end()) return;
  mergeConnection(side, it->second);
}

void applyPairConnections(config::TablePair& c, const RunFile& file, const RunJob& job) {
  applyNamedConnection(c.Left, file, connectionName(job.Left, file.Defaults.Left));
  applyNamedConnection(c.Right, file, connectionName(job.Right, file.Defaults.Right));
}

void applySingleConnection(config::ConnectionSpec& c, const RunFile& file, const RunJob& job) {
  applyNamedConnection(c, file, connectionName(job.Connection, file.Defaults.Connection));
}

void mergeMatchRules(config::MatchRules& c, const RunJobFields& f) {
  mergeString(c.Key, f.Key);
  mergeString(c.IgnoreColumns, f.IgnoreColumns);
  mergeString(c.DateOnlyColumns, f.DateOnlyColumns);
  mergeString(c.DateTimeTimezones, f.DateTimeTimezones);
  mergeString(c.EquivalentValues, f.EquivalentValues);
  mergeBool(c.EmptyStringAsNull, f.EmptyStringAsNull);
  mergeBool(c.StrictTypes, f.StrictTypes);
  mergeString(c.Where, f.Where);
}

void mergeSyncSettings(config::SyncSettings& c, const RunJobFields& f) {
  mergeInt(c.MaxWrites, f.MaxWrites);
  mergeInt(c.MaxDeletes, f.MaxDeletes);
  mergeBool(c.RequireWhere, f.RequireWhere);
  mergeBool(c.Apply, f.Apply);
  mergeBool(c.DeleteMissing, f.DeleteMissing);
  mergeBool(c.InsertOnly, f.InsertOnly);
}

void applyCompareFields(config::CompareConfig& c, const RunJobFields& f) {
  mergeTablePair(c, f.Pair);
  mergeMatchRules(c, f);
  mergeString(c.Output, f.Output);
  mergeBool(c.FailOnDiff, f.FailOnDiff);
  mergeInt(c.ChunkSize, f.ChunkSize);
  mergeInt(c.SampleLimit, f.SampleLimit);
}

void applySyncFields(config::SyncConfig& c, const RunJobFields& f) {
  mergeTablePair(c, f.Pair);
  mergeMatchRules(c, f);
  mergeString(c.ReplaceOnConflict, f.ReplaceOnConflict);
  mergeString(c.Output, f.Output);
  mergeString(c.BackupFormat, f.BackupFormat);
  mergeInt(c.ChunkSize, f.ChunkSize);
  mergeInt(c.SampleLimit, f.SampleLimit);
  mergeInt(c.WriteBatchSize, f.WriteBatchSize);
  mergeSyncSettings(c, f);
}

void applyDedupeFields(config::DedupeConfig& c, const RunJobFields& f) {
  mergeConnection(c, f.Datasource);
  mergeString(c.Table, f.Pair.Table);
  mergeString(c.Key, f.Key);
  mergeString(c.IgnoreColumns, f.IgnoreColumns);
  mergeString(c.Where, f.Where);
  mergeString(c.Output, f.Output);
  mergeString(c.BackupFormat, f.BackupFormat);
  mergeInt(c.SampleLimit, f.SampleLimit);
  // chunk_size of the same layer replaces batch_size.
  mergeInt(c.BatchSize, f.BatchSize);
  mergeInt(c.BatchSize, f.ChunkSize);
  mergeInt(c.MaxDeletes, f.MaxDeletes);
  mergeBool(c.RequireWhere, f.RequireWhere);
  mergeBool(c.Apply, f.Apply);
}

void applyDoctorFields(config::DoctorConfig& c, const RunJobFields& f) {
  mergeTablePair(c, f.Pair);
  mergeString(c.Key, f.Key);
  mergeString(c.IgnoreColumns, f.IgnoreColumns);
  mergeString(c.Where, f.Where);
  mergeString(c.Output, f.Output);
  mergeBool(c.StrictTypes, f.StrictTypes);
  // chunk_size of the same layer replaces sample_limit.
  mergeInt(c.SampleLimit, f.SampleLimit);
  mergeInt(c.SampleLimit, f.ChunkSize);
  mergeSyncSettings(c, f);
}

void applyRestoreFields(config::RestoreConfig& c, const RunJobFields& f) {
  mergeConnection(c, f.Datasource);
  mergeString(c.InputFile, f.InputFile);
  mergeString(c.InputFormat, f.InputFormat);
  mergeString(c.Output, f.Output);
  mergeInt(c.SampleLimit, f.SampleLimit);
  mergeInt(c.MaxStatements, f.MaxStatements);
  mergeBool(c.Transaction, f.Transaction);
  mergeBool(c.VerifyOnly, f.VerifyOnly);
  mergeBool(c.Apply, f.Apply);
}

void fillFromEnv(std::string& field, const std::string& env_name, std::string_view default_var) {
  if (!blank(field)) return;
  std::string value = resolveEnv(env_name, default_var);
  if (!value.empty()) field = std::move(value);
}

void resolveSideEnv(config::ConnectionSpec& side, std::string_view driver_var,
                    std::string_view dsn_var) {
  fillFromEnv(side.Driver, side.DriverEnv, driver_var);
  fillFromEnv(side.DSN, side.DSNEnv, dsn_var);
}

void defaultOutput(std::string& output) {
  if (blank(output)) output = std::string(config::kDefaultOutput);
}

// Merges one layer of a job's fields (the defaults, then the job) into the
// record being resolved.
using ApplyLayer = std::function<void(const RunJobFields&)>;

// What every two-sided mode does: the named connections, the defaults and
// the job merged in that order, the report format's default, the
// environment's drivers and connection strings, no animation (the batch
// runner draws its own lines) and the table names resolved.
kelpotter::Result<void> resolvePair(config::TablePair& c, std::string& output, bool& animate,
                                    const RunFile& file, const RunJob& job,
                                    const ApplyLayer& apply) {
  applyPairConnections(c, file, job);
  apply(file.Defaults);
  apply(job);
  defaultOutput(output);
  resolveSideEnv(c.Left, "KELPOTTER_LEFT_DRIVER", "KELPOTTER_LEFT_DSN");
  resolveSideEnv(c.Right, "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_RIGHT_DSN");
  animate = false;
  KO_TRY(auto names, config::ResolveTableNames(c.Table, c.LeftTable, c.RightTable));
  c.LeftTable = names.Left;
  c.RightTable = names.Right;
  return {};
}

// The same for a one-sided mode, which has no table pair to resolve.
void resolveSingle(config::ConnectionSpec& c, std::string& output, bool& animate,
                   const RunFile& file, const RunJob& job, const ApplyLayer& apply) {
  applySingleConnection(c, file, job);
  apply(file.Defaults);
  apply(job);
  defaultOutput(output);
  resolveSideEnv(c, "KELPOTTER_DRIVER", "KELPOTTER_DSN");
  animate = false;
}

}  // namespace

std::string resolveEnv(std::string_view name, std::string_view default_name) {
  std::string var(base::TrimSpace(name));
  if (var.empty()) var = std::string(default_name);
  const char* value = std::getenv(var.c_str());
  return value == nullptr ? "" : std::string(base::TrimSpace(value));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  return out.empty() ? "." : out;
}

std::string resolveOutputPath(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string joined(base);
  if (!joined.empty()) joined += '/';
  joined.append(path);
  return cleanPath(joined);
}

kelpotter::Result<config::CompareConfig> resolveCompareConfig(const RunFile& file, const RunJob& job) {
  config::CompareConfig c = config::DefaultCompareConfig();
  KO_TRY(resolvePair(c, c.Output, c.Animate, file, job,
                     [&c](const RunJobFields& f) { applyCompareFields(c, f); }));
  KO_TRY(c.Validate());
  return c;
}

kelpotter::Result<config::SyncConfig> resolveSyncConfig(const RunFile& file, const RunJob& job) {
  config::SyncConfig c = config::DefaultSyncConfig();
  KO_TRY(resolvePair(c, c.Output, c.Animate, file, job,
                     [&c](const RunJobFields& f) { applySyncFields(c, f); }));
  KO_TRY(c.Validate());
  return c;
}

kelpotter::Result<config::DoctorConfig> resolveDoctorConfig(const RunFile& file, const RunJob& job) {
  config::DoctorConfig c = config::DefaultDoctorConfig();
  KO_TRY(resolvePair(c, c.Output, c.Animate, file, job,
                     [&c](const RunJobFields& f) { applyDoctorFields(c, f); }));
  KO_TRY(c.Validate());
  return c;
}

kelpotter::Result<config::DedupeConfig> resolveDedupeConfig(const RunFile& file, const RunJob& job) {
  config::DedupeConfig c = config::DefaultDedupeConfig();
  resolveSingle(c, c.Output, c.Animate, file, job,
                [&c](const RunJobFields& f) { applyDedupeFields(c, f); });
  KO_TRY(c.Validate());
  return c;
}

kelpotter::Result<config::RestoreConfig> resolveRestoreConfig(std::string_view run_folder,
                                                   const RunFile& file, const RunJob& job) {
  config::RestoreConfig c = config::DefaultRestoreConfig();
  resolveSingle(c, c.Output, c.Animate, file, job,
                [&c](const RunJobFields& f) { applyRestoreFields(c, f); });
  if (!blank(c.InputFile)) c.InputFile = resolveOutputPath(run_folder, c.InputFile);
  KO_TRY(c.Validate());
  return c;
}

}  // namespace kelpotter::batch
