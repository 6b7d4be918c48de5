#include <cstdlib>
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

// The four fields of one datasource side of a record.
struct Side {
  std::string& driver;
  std::string& driver_env;
  std::string& dsn;
  std::string& dsn_env;
};

template <typename Config>
Side leftSide(Config& c) {
  return {c.LeftDriver, c.LeftDriverEnv, c.LeftDSN, c.LeftDSNEnv};
}
template <typename Config>
Side rightSide(Config& c) {
  return {c.RightDriver, c.RightDriverEnv, c.RightDSN, c.RightDSNEnv};
}
template <typename Config>
Side singleSide(Config& c) {
  return {c.Driver, c.DriverEnv, c.DSN, c.DSNEnv};
}

// The job's own reference, else the defaults' one, trimmed.
std::string connectionName(const std::string& job_value, const std::string& defaults_value) {
  std::string name(base::TrimSpace(job_value));
  if (name.empty()) name = std::string(base::TrimSpace(defaults_value));
  return name;
}

void applyNamedConnection(Side side, const RunFile& file, const std::string& name) {
  if (name.empty()) return;
  auto it = file.Connections.find(name);
  if (it == file.Connections.end()) return;
  mergeString(side.driver, it->second.Driver);
  mergeString(side.driver_env, it->second.DriverEnv);
  mergeString(side.dsn, it->second.DSN);
  mergeString(side.dsn_env, it->second.DSNEnv);
}

template <typename Config>
void applyPairConnections(Config& c, const RunFile& file, const RunJob& job) {
  applyNamedConnection(leftSide(c), file, connectionName(job.Left, file.Defaults.Left));
  applyNamedConnection(rightSide(c), file, connectionName(job.Right, file.Defaults.Right));
}

template <typename Config>
void applySingleConnection(Config& c, const RunFile& file, const RunJob& job) {
  applyNamedConnection(singleSide(c), file,
                       connectionName(job.Connection, file.Defaults.Connection));
}

template <typename Config>
void applyPairDatasourceFields(Config& c, const RunJobFields& f) {
  mergeString(c.LeftDriver, f.LeftDriver);
  mergeString(c.LeftDriverEnv, f.LeftDriverEnv);
  mergeString(c.LeftDSN, f.LeftDSN);
  mergeString(c.LeftDSNEnv, f.LeftDSNEnv);
  mergeString(c.RightDriver, f.RightDriver);
  mergeString(c.RightDriverEnv, f.RightDriverEnv);
  mergeString(c.RightDSN, f.RightDSN);
  mergeString(c.RightDSNEnv, f.RightDSNEnv);
  mergeString(c.Table, f.Table);
  mergeString(c.LeftTable, f.LeftTable);
  mergeString(c.RightTable, f.RightTable);
}

template <typename Config>
void applySingleDatasourceFields(Config& c, const RunJobFields& f) {
  mergeString(c.Driver, f.Driver);
  mergeString(c.DriverEnv, f.DriverEnv);
  mergeString(c.DSN, f.DSN);
  mergeString(c.DSNEnv, f.DSNEnv);
}

void applyCompareFields(config::CompareConfig& c, const RunJobFields& f) {
  applyPairDatasourceFields(c, f);
  mergeString(c.Key, f.Key);
  mergeString(c.IgnoreColumns, f.IgnoreColumns);
  mergeString(c.DateOnlyColumns, f.DateOnlyColumns);
  mergeString(c.DateTimeTimezones, f.DateTimeTimezones);
  mergeString(c.EquivalentValues, f.EquivalentValues);
  mergeBool(c.EmptyStringAsNull, f.EmptyStringAsNull);
  mergeString(c.Where, f.Where);
  mergeString(c.Output, f.Output);
  mergeBool(c.FailOnDiff, f.FailOnDiff);
  mergeBool(c.StrictTypes, f.StrictTypes);
  mergeInt(c.ChunkSize, f.ChunkSize);
  mergeInt(c.SampleLimit, f.SampleLimit);
}

void applySyncFields(config::SyncConfig& c, const RunJobFields& f) {
  applyPairDatasourceFields(c, f);
  mergeString(c.Key, f.Key);
  mergeString(c.IgnoreColumns, f.IgnoreColumns);
  mergeString(c.DateOnlyColumns, f.DateOnlyColumns);
  mergeString(c.DateTimeTimezones, f.DateTimeTimezones);
  mergeString(c.ReplaceOnConflict, f.ReplaceOnConflict);
  mergeString(c.EquivalentValues, f.EquivalentValues);
  mergeBool(c.EmptyStringAsNull, f.EmptyStringAsNull);
  mergeString(c.Where, f.Where);
  mergeString(c.Output, f.Output);
  mergeString(c.BackupFormat, f.BackupFormat);
  mergeBool(c.StrictTypes, f.StrictTypes);
  mergeInt(c.ChunkSize, f.ChunkSize);
  mergeInt(c.SampleLimit, f.SampleLimit);
  mergeInt(c.WriteBatchSize, f.WriteBatchSize);
  mergeInt(c.MaxWrites, f.MaxWrites);
  mergeInt(c.MaxDeletes, f.MaxDeletes);
  mergeBool(c.RequireWhere, f.RequireWhere);
  mergeBool(c.Apply, f.Apply);
  mergeBool(c.DeleteMissing, f.DeleteMissing);
  mergeBool(c.InsertOnly, f.InsertOnly);
}

void applyDedupeFields(config::DedupeConfig& c, const RunJobFields& f) {
  applySingleDatasourceFields(c, f);
  mergeString(c.Table, f.Table);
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
  applyPairDatasourceFields(c, f);
  mergeString(c.Key, f.Key);
  mergeString(c.IgnoreColumns, f.IgnoreColumns);
  mergeString(c.Where, f.Where);
  mergeString(c.Output, f.Output);
  mergeBool(c.StrictTypes, f.StrictTypes);
  // chunk_size of the same layer replaces sample_limit.
  mergeInt(c.SampleLimit, f.SampleLimit);
  mergeInt(c.SampleLimit, f.ChunkSize);
  mergeInt(c.MaxWrites, f.MaxWrites);
  mergeInt(c.MaxDeletes, f.MaxDeletes);
  mergeBool(c.RequireWhere, f.RequireWhere);
  mergeBool(c.Apply, f.Apply);
  mergeBool(c.DeleteMissing, f.DeleteMissing);
  mergeBool(c.InsertOnly, f.InsertOnly);
}

void applyRestoreFields(config::RestoreConfig& c, const RunJobFields& f) {
  applySingleDatasourceFields(c, f);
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

template <typename Config>
void resolvePairEnv(Config& c) {
  fillFromEnv(c.LeftDriver, c.LeftDriverEnv, "KELPOTTER_LEFT_DRIVER");
  fillFromEnv(c.RightDriver, c.RightDriverEnv, "KELPOTTER_RIGHT_DRIVER");
  fillFromEnv(c.LeftDSN, c.LeftDSNEnv, "KELPOTTER_LEFT_DSN");
  fillFromEnv(c.RightDSN, c.RightDSNEnv, "KELPOTTER_RIGHT_DSN");
}

template <typename Config>
void resolveSingleEnv(Config& c) {
  fillFromEnv(c.Driver, c.DriverEnv, "KELPOTTER_DRIVER");
  fillFromEnv(c.DSN, c.DSNEnv, "KELPOTTER_DSN");
}

template <typename Config>
void defaultOutput(Config& c) {
  if (blank(c.Output)) c.Output = std::string(config::kDefaultOutput);
}

// The steps every two-sided mode shares after its template.
template <typename Config, typename ApplyFields>
kelpotter::Result<Config> resolvePair(Config c, const RunFile& file, const RunJob& job, ApplyFields apply) {
  applyPairConnections(c, file, job);
  apply(c, file.Defaults);
  apply(c, job);
  defaultOutput(c);
  resolvePairEnv(c);
  c.Animate = false;
  KO_TRY(auto names, config::ResolveTableNames(c.Table, c.LeftTable, c.RightTable));
  c.LeftTable = names.Left;
  c.RightTable = names.Right;
  KO_TRY(c.Validate());
  return c;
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
  return resolvePair(config::DefaultCompareConfig(), file, job, applyCompareFields);
}

kelpotter::Result<config::SyncConfig> resolveSyncConfig(const RunFile& file, const RunJob& job) {
  return resolvePair(config::DefaultSyncConfig(), file, job, applySyncFields);
}

kelpotter::Result<config::DoctorConfig> resolveDoctorConfig(const RunFile& file, const RunJob& job) {
  return resolvePair(config::DefaultDoctorConfig(), file, job, applyDoctorFields);
}

kelpotter::Result<config::DedupeConfig> resolveDedupeConfig(const RunFile& file, const RunJob& job) {
  config::DedupeConfig c = config::DefaultDedupeConfig();
  applySingleConnection(c, file, job);
  applyDedupeFields(c, file.Defaults);
  applyDedupeFields(c, job);
  defaultOutput(c);
  resolveSingleEnv(c);
  c.Animate = false;
  KO_TRY(c.Validate());
  return c;
}

kelpotter::Result<config::RestoreConfig> resolveRestoreConfig(std::string_view run_folder,
                                                   const RunFile& file, const RunJob& job) {
  config::RestoreConfig c = config::DefaultRestoreConfig();
  applySingleConnection(c, file, job);
  applyRestoreFields(c, file.Defaults);
  applyRestoreFields(c, job);
  defaultOutput(c);
  resolveSingleEnv(c);
  c.Animate = false;
  if (!blank(c.InputFile)) c.InputFile = resolveOutputPath(run_folder, c.InputFile);
  KO_TRY(c.Validate());
  return c;
}

}  // namespace kelpotter::batch
