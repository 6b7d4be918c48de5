/*
 * Loads a YAML run file and returns it only if it decodes and validates completely. LoadRunFile
 * reads the bytes under a size cap, has the first document parsed into a tree, decodes that tree
 * into a RunFile and then calls Validate on it. Decoding handles shape and scalar types, with line
 * and column in its messages; validation handles meaning, with labels such as "jobs[0].mode" in
 * place of positions. Unknown and repeated keys are errors at every level. Job and default
 * settings stay separate records here: a job's unset switch is looked up in the defaults only
 * while checking, and nothing is merged.
 */
#include "config/runfile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include "base/percent.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/options.h"
#include "config/rules.h"
#include "config/yaml_tree.h"

namespace kelpotter::config {
namespace {

// Validation uses this to treat a setting of only whitespace like one that was left out.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::unexpected<Error> Invalid(std::string message) { return Fail(std::move(message)); }

// A run file is a few kilobytes; the cap only keeps a wrong path (a device,
// a log file, a generated file gone wild) from eating memory.
constexpr size_t kMaxRunFileBytes = size_t{16} << 20;

// ---------------------------------------------------------------------------
// Strict decoding of the tree into the records.

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
// The full forms of tags such as !!bool. The decoders accept them beside "?", the tag of a plain
// scalar whose type is still open.
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";

std::unexpected<Error> At(const YNode& n, std::string message) {
  // The marks count from zero; readers and editors count from one.
  return Fail(fmt::format("line {}, column {}: {}", n.mark.line + 1, n.mark.column + 1, message));
}

// Null can arrive as its own node kind or as a scalar that carries the null tag, so both are
// tested. The decoders ask this first, which makes "key:" with nothing after it mean "not set".
bool IsNull(const YNode& n) {
  return n.kind == YNode::Kind::kNull ||
         (n.kind == YNode::Kind::kScalar && n.tag == kTagNull);
}

// The scalar's tag is not looked at, so an unquoted 5 or true is accepted here and kept as the
// text that was written. Null becomes the empty string, which validation treats as not set.
Result<std::string> DecodeText(const YNode& n, std::string_view path) {
  if (IsNull(n)) return std::string();
  if (n.kind != YNode::Kind::kScalar) return At(n, fmt::format("{} must be a text value", path));
  return n.value;
}

// Booleans as YAML writes them, also the older yes/no/on/off forms, but only
// unquoted: a quoted "true" is a text.
Result<bool> DecodeBool(const YNode& n, std::string_view path) {
  if (n.kind == YNode::Kind::kScalar && (n.tag == "?" || n.tag == kTagBool)) {
    // The sets list exact spellings, so a mixed form such as "tRUE" is refused. They hold views of
    // string literals, which live as long as the program.
    static const std::unordered_set<std::string_view> kTrue = {
        "true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"};
    static const std::unordered_set<std::string_view> kFalse = {
        "false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"};
    if (kTrue.contains(n.value)) return true;
    if (kFalse.contains(n.value)) return false;
  }
  // The offending text is quoted only for scalars; a list or a mapping has no single value to
  // show.
  std::string got = n.kind == YNode::Kind::kScalar ? " (got " + base::Quote(n.value) + ")" : "";
  return At(n, fmt::format("{} must be true or false{}", path, got));
}

// Keeps three states. Null stays unset so that defaults can still decide, while an explicit false
// overrides them.
Result<std::optional<bool>> DecodeOptionalBool(const YNode& n, std::string_view path) {
  if (IsNull(n)) return std::optional<bool>();
  KO_TRY(bool b, DecodeBool(n, path));
  return std::optional<bool>(b);
}

// For switches at the top level of the file, which have no defaults to fall back on, so null is
// simply false.
Result<bool> DecodePlainBool(const YNode& n, std::string_view path) {
  if (IsNull(n)) return false;
  return DecodeBool(n, path);
}

// Reads decimal with an optional sign, or unsigned "0x" and "0o" forms: "0x1F" is 31, "0o17" is
// 15, and "010" is plain ten. "-0x10" is refused because after a sign the digits are read in base
// 10 and stop at the "x".
std::optional<int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  int base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The digits are read as unsigned, so the 2^63 of the smallest int64_t fits, and from_chars
  // refuses a second sign as in "+-5".
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Overflow shows up in ec, and leftover characters, as in "12ab", show up in end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 2^63 has no positive int64_t, so it can't be cast and negated like the smaller magnitudes
    // and gets its own case.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Result<int64_t> DecodeInt(const YNode& n, std::string_view path) {
  // Null counts as 0, the same value as an explicit zero.
  if (IsNull(n)) return int64_t{0};
  // A quoted "5" has another tag and is refused, just as a quoted boolean is.
  if (n.kind == YNode::Kind::kScalar && (n.tag == "?" || n.tag == kTagInt)) {
    if (auto v = ParseInteger(n.value)) return *v;
  }
  std::string got = n.kind == YNode::Kind::kScalar ? " (got " + base::Quote(n.value) + ")" : "";
  return At(n, fmt::format("{} must be a whole number{}", path, got));
}

// Visits the entries of a mapping (a null node is an empty mapping), with
// each key's text; rejects keys that are not scalars and keys written twice,
// which YAML forbids and which would otherwise let one value silently win.
template <typename Visit>
Result<void> ForEachEntry(const YNode& n, std::string_view what, Visit&& visit) {
  if (IsNull(n)) return {};
  if (n.kind != YNode::Kind::kMap) return At(n, fmt::format("{} must be a mapping", what));
  // Remembers where each key first stood. Keys are compared by their text, so a quoted and an
  // unquoted spelling of one key are the same.
  std::map<std::string, YMark, std::less<>> seen;
  for (const auto& [key, value] : n.entries) {
    if (key->kind != YNode::Kind::kScalar) {
      return At(*key, fmt::format("{} has a key that is not a text", what));
    }
    // emplace keeps the first mark when the key is already there, which lets the message point
    // back to it. The test runs before visit, so a repeated value is never decoded.
    auto [it, fresh] = seen.emplace(key->value, key->mark);
    if (!fresh) {
      return At(*key, fmt::format("key {} in {} is already defined at line {}",
                                  base::Quote(key->value), what, it->second.line + 1));
    }
    KO_TRY(visit(*key, *value));
  }
  return {};
}

// Unknown keys are errors, so a misspelled setting stops the load and isn't silently ignored.
std::unexpected<Error> UnknownKey(const YNode& key, std::string_view what) {
  return At(key, fmt::format("unknown key {} in {}", base::Quote(key.value), what));
}

using TextField = std::string RunJobFields::*;
using SwitchField = std::optional<bool> RunJobFields::*;
using NumberField = int64_t RunJobFields::*;
// A text inside one of the shared parts, which a member pointer cannot reach.
using PartTextField = std::string& (*)(RunJobFields&);

struct JobKey {
  std::string_view key;
  // The alternative held here selects the decoder in DecodeJobField: text, three-state switch or
  // number.
  std::variant<TextField, SwitchField, NumberField, PartTextField> field;
};

// A setting becomes known to both jobs and defaults by its row in this table. The unary plus turns
// a captureless lambda into the plain function pointer that PartTextField requires. Keys must be
// unique, since the search takes the first match.
const JobKey kJobKeys[] = {
    {"connection", &RunJobFields::Connection},
    {"driver", +[](RunJobFields& f) -> std::string& { return f.Datasource.Driver; }},
    {"driver_env", +[](RunJobFields& f) -> std::string& { return f.Datasource.DriverEnv; }},
    {"dsn", +[](RunJobFields& f) -> std::string& { return f.Datasource.DSN; }},
    {"dsn_env", +[](RunJobFields& f) -> std::string& { return f.Datasource.DSNEnv; }},
    {"left", &RunJobFields::Left},
    {"right", &RunJobFields::Right},
    {"left_driver", +[](RunJobFields& f) -> std::string& { return f.Pair.Left.Driver; }},
    {"left_driver_env", +[](RunJobFields& f) -> std::string& { return f.Pair.Left.DriverEnv; }},
    {"left_dsn", +[](RunJobFields& f) -> std::string& { return f.Pair.Left.DSN; }},
    {"left_dsn_env", +[](RunJobFields& f) -> std::string& { return f.Pair.Left.DSNEnv; }},
    {"right_driver", +[](RunJobFields& f) -> std::string& { return f.Pair.Right.Driver; }},
    {"right_driver_env", +[](RunJobFields& f) -> std::string& { return f.Pair.Right.DriverEnv; }},
    {"right_dsn", +[](RunJobFields& f) -> std::string& { return f.Pair.Right.DSN; }},
    {"right_dsn_env", +[](RunJobFields& f) -> std::string& { return f.Pair.Right.DSNEnv; }},
    {"table", +[](RunJobFields& f) -> std::string& { return f.Pair.Table; }},
    {"left_table", +[](RunJobFields& f) -> std::string& { return f.Pair.LeftTable; }},
    {"right_table", +[](RunJobFields& f) -> std::string& { return f.Pair.RightTable; }},
    {"input_file", &RunJobFields::InputFile},
    {"input_format", &RunJobFields::InputFormat},
    {"key", &RunJobFields::Key},
    {"ignore_columns", &RunJobFields::IgnoreColumns},
    {"date_only_columns", &RunJobFields::DateOnlyColumns},
    {"datetime_timezones", &RunJobFields::DateTimeTimezones},
    {"replace_on_conflict", &RunJobFields::ReplaceOnConflict},
    {"equivalent_values", &RunJobFields::EquivalentValues},
    {"empty_string_as_null", &RunJobFields::EmptyStringAsNull},
    {"where", &RunJobFields::Where},
    {"output", &RunJobFields::Output},
    {"output_file", &RunJobFields::OutputFile},
    {"event_file", &RunJobFields::EventFile},
    {"backup_file", &RunJobFields::BackupFile},
    {"backup_format", &RunJobFields::BackupFormat},
    {"mismatch_file", &RunJobFields::MismatchFile},
    {"fail_on_diff", &RunJobFields::FailOnDiff},
    {"strict_types", &RunJobFields::StrictTypes},
    {"chunk_size", &RunJobFields::ChunkSize},
    {"batch_size", &RunJobFields::BatchSize},
    {"sample_limit", &RunJobFields::SampleLimit},
    {"write_batch_size", &RunJobFields::WriteBatchSize},
    {"max_statements", &RunJobFields::MaxStatements},
    {"max_writes", &RunJobFields::MaxWrites},
    {"max_deletes", &RunJobFields::MaxDeletes},
    {"require_where", &RunJobFields::RequireWhere},
    {"transaction", &RunJobFields::Transaction},
    {"verify_only", &RunJobFields::VerifyOnly},
    {"apply", &RunJobFields::Apply},
    {"delete_missing", &RunJobFields::DeleteMissing},
    {"insert_only", &RunJobFields::InsertOnly},
};

// Fills one job field when key names one; false when it names none.
Result<bool> DecodeJobField(const YNode& key, const YNode& value, std::string_view section,
                            RunJobFields& out) {
  for (const JobKey& k : kJobKeys) {
    if (k.key != key.value) continue;
    // Gives messages a full name such as "jobs[2].chunk_size".
    std::string path = fmt::format("{}.{}", section, k.key);
    // A variant holds exactly one alternative, so the order of these tests doesn't matter. The
    // final else assumes a number, and std::get would throw for anything else, so a new kind of
    // field needs its own branch ahead of it.
    if (auto* text = std::get_if<TextField>(&k.field)) {
      KO_TRY(out.*(*text), DecodeText(value, path));
    } else if (auto* part = std::get_if<PartTextField>(&k.field)) {
      KO_TRY((*part)(out), DecodeText(value, path));
    } else if (auto* flag = std::get_if<SwitchField>(&k.field)) {
      KO_TRY(out.*(*flag), DecodeOptionalBool(value, path));
    } else {
      KO_TRY(out.*std::get<NumberField>(k.field), DecodeInt(value, path));
    }
    return true;
  }
  return false;
}

Result<RunDefaults> DecodeDefaults(const YNode& n) {
  RunDefaults d;
  auto visit = [&](const YNode& key, const YNode& value) -> Result<void> {
    // name and mode are not in the key table, so writing either under defaults ends as an unknown
    // key.
    KO_TRY(bool known, DecodeJobField(key, value, "defaults", d));
    if (!known) return UnknownKey(key, "defaults");
    return {};
  };
  KO_TRY(ForEachEntry(n, "defaults", visit));
  return d;
}

Result<RunJob> DecodeJob(const YNode& n, size_t index) {
  RunJob job;
  // Jobs are counted from zero in labels, so the first one is "jobs[0]". Validate builds the same
  // label, and both kinds of message therefore name a job alike.
  std::string section = fmt::format("jobs[{}]", index);
  auto visit = [&](const YNode& key, const YNode& value) -> Result<void> {
    // These two belong to a job alone and are handled before the table, which doesn't know them.
    if (key.value == "name") {
      KO_TRY(job.Name, DecodeText(value, section + ".name"));
    } else if (key.value == "mode") {
      KO_TRY(job.Mode, DecodeText(value, section + ".mode"));
    } else {
      KO_TRY(bool known, DecodeJobField(key, value, section, job));
      if (!known) return UnknownKey(key, section);
    }
    return {};
  };
  // A null list item counts as an empty mapping and yields a job without settings; Validate then
  // refuses it for its missing mode.
  KO_TRY(ForEachEntry(n, section, visit));
  return job;
}

Result<ConnectionSpec> DecodeConnection(const YNode& n, const std::string& name) {
  ConnectionSpec spec;
  std::string section = fmt::format("connections.{}", name);
  auto visit = [&](const YNode& key, const YNode& value) -> Result<void> {
    // Built before the key is known to be valid, and used only by the branches that accept the
    // key.
    std::string path = fmt::format("{}.{}", section, key.value);
    if (key.value == "driver") {
      KO_TRY(spec.Driver, DecodeText(value, path));
    } else if (key.value == "driver_env") {
      KO_TRY(spec.DriverEnv, DecodeText(value, path));
    } else if (key.value == "dsn") {
      KO_TRY(spec.DSN, DecodeText(value, path));
    } else if (key.value == "dsn_env") {
      KO_TRY(spec.DSNEnv, DecodeText(value, path));
    } else {
      return UnknownKey(key, section);
    }
    return {};
  };
  KO_TRY(ForEachEntry(n, section, visit));
  return spec;
}

Result<RunFile> DecodeRoot(const YNode& root) {
  RunFile file;
  auto add_connection = [&](const YNode& name, const YNode& spec) -> Result<void> {
    // operator[] creates the entry, and it can't overwrite an earlier connection because
    // ForEachEntry has already refused a repeated name. Whether the name is well formed is checked
    // later, in Validate.
    KO_TRY(file.Connections[name.value], DecodeConnection(spec, name.value));
    return {};
  };
  // Keys may come in any order: a job may name a connection that is defined further down, because
  // references are resolved only after the whole tree has been read.
  auto visit = [&](const YNode& key, const YNode& value) -> Result<void> {
    const std::string& k = key.value;
    if (k == "parallel") {
      KO_TRY(file.Parallel, DecodeInt(value, k));
    } else if (k == "continue_on_error") {
      KO_TRY(file.ContinueOnError, DecodePlainBool(value, k));
    } else if (k == "animate") {
      KO_TRY(file.Animate, DecodePlainBool(value, k));
    } else if (k == "summary_only") {
      KO_TRY(file.SummaryOnly, DecodePlainBool(value, k));
    } else if (k == "output_dir") {
      KO_TRY(file.OutputDir, DecodeText(value, k));
    } else if (k == "summary_file") {
      KO_TRY(file.SummaryFile, DecodePlainBool(value, k));
    } else if (k == "summary_format") {
      KO_TRY(file.SummaryFormat, DecodeText(value, k));
    } else if (k == "exception_file") {
      KO_TRY(file.ExceptionFile, DecodePlainBool(value, k));
    } else if (k == "exception_format") {
      KO_TRY(file.ExceptionFormat, DecodeText(value, k));
    } else if (k == "defaults") {
      // Stored beside the jobs and not copied into them, so it makes no difference which of the
      // two sections comes first.
      KO_TRY(file.Defaults, DecodeDefaults(value));
    } else if (k == "connections") {
      KO_TRY(ForEachEntry(value, "connections", add_connection));
    } else if (k == "jobs") {
      // A null list leaves Jobs empty, and Validate turns that into the "at least one entry"
      // error.
      if (IsNull(value)) return {};
      if (value.kind != YNode::Kind::kSequence) return At(value, "jobs must be a list");
      for (size_t i = 0; i < value.items.size(); ++i) {
        KO_TRY(RunJob job, DecodeJob(*value.items[i], i));
        file.Jobs.push_back(std::move(job));
      }
    } else {
      return UnknownKey(key, "the run file");
    }
    return {};
  };
  KO_TRY(ForEachEntry(root, "the run file", visit));
  return file;
}

// Reads the first document only (see ParseFirstDocument).
Result<RunFile> DecodeRunFile(const std::string& content) {
  // root owns the tree, and the records copy the texts they need, so it may go away when this
  // function returns.
  KO_TRY(auto root, ParseFirstDocument(content));
  return DecodeRoot(*root);
}

// The last element of a path, as the file's name in messages. Both
// separators count: run files are named on Windows as well.
std::string BaseName(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (path.size() > 1 && is_sep(path.back())) path.remove_suffix(1);
  // A path that is only a separator stays as it is; without this case, the cut below would leave
  // nothing.
  if (path.size() == 1 && is_sep(path[0])) return std::string(path);
  // After trailing separators are gone, the rest behind the last one is the name: "conf/run.yaml"
  // and "conf\run.yaml" both give "run.yaml".
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return path.empty() ? "." : std::string(path);
}

std::unexpected<Error> TooLarge(const std::string& path) {
  // Shifting right by 20 turns bytes into MiB, so the message shows 16 and follows the constant if
  // that changes.
  return Fail(fmt::format("read {}: a run file may hold at most {} MiB", path,
                          kMaxRunFileBytes >> 20));
}

// Reads at most one byte past the cap, so that a device or a pipe that never
// ends (/dev/zero) is refused instead of filling memory.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // errno is saved before anything else runs, because formatting may call functions that change
    // it.
    int err = errno;
    return Fail(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  // Closes the file on every return below, the error returns included.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  struct stat st{};
  // A shortcut for regular files, whose size is known before reading. If fstat fails, or the path
  // is a device or a pipe, the count in the loop decides instead.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxRunFileBytes) {
    return TooLarge(path);
  }
  std::string content;
  char buf[1 << 14];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, n);
    // Checked after every chunk, so content never grows beyond the cap by more than one buffer,
    // also when a file gets longer while it is being read.
    if (content.size() > kMaxRunFileBytes) return TooLarge(path);
    // fread returns a short count both at the end of the file and on an error, and only ferror
    // tells them apart. A directory that fopen has accepted fails here.
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        int err = errno;
        return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
      }
      break;
    }
  }
  return content;
}

Result<void> CheckJobForm(std::string_view format, std::string_view label, std::string_view key) {
  // Blank means the setting was left out, which is allowed; only a written value has to be a known
  // format.
  if (Blank(format)) return {};
  if (!BackupFormatOf(format)) {
    return Invalid(fmt::format("{}.{} must be jsonl or sql", label, key));
  }
  return {};
}

}  // namespace

bool IsConnectionName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The first character has the narrower set: "db-1" and "_x" pass, "1db" and "-x" don't. Letters
  // are ASCII only.
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

// Checks one record by itself, either a job or the defaults, with label as the prefix of its
// messages. It returns at the first problem, so the order of the blocks fixes which one is
// reported. Rules that need the mode, the defaults or the list of connections are left to
// RunFile::Validate.
Result<void> RunJobFields::Validate(std::string_view label) const {
  auto sub = [&](std::string_view key) { return fmt::format("{}.{}", label, key); };

  if (!Blank(Datasource.Driver)) KO_TRY(ValidateDriver(Datasource.Driver, sub("driver")));

  // The tables hold pointers to the members, so the loops read the strings in place and don't copy
  // them.
  const std::pair<std::string_view, const std::string*> references[] = {
      {"connection", &Connection}, {"left", &Left}, {"right", &Right}};
  for (const auto& [key, value] : references) {
    if (Blank(*value)) continue;
    // Tests the form of the name only, since this record can't see which connections exist. The
    // trimming matches the later lookup, so blanks around a reference do no harm.
    if (!IsConnectionName(base::TrimSpace(*value))) {
      return Invalid(fmt::format("{} references invalid connection name {}", sub(key),
                                 base::Quote(*value)));
    }
  }

  if (!Blank(Pair.Left.Driver)) KO_TRY(ValidateDriver(Pair.Left.Driver, sub("left_driver")));
  if (!Blank(Pair.Right.Driver)) KO_TRY(ValidateDriver(Pair.Right.Driver, sub("right_driver")));

  const std::pair<std::string_view, const std::string*> tables[] = {
      {"table", &Pair.Table}, {"left_table", &Pair.LeftTable}, {"right_table", &Pair.RightTable}};
  for (const auto& [key, value] : tables) {
    if (!Blank(*value)) KO_TRY(ValidateIdentifierPath(*value, sub(key)));
  }

  KO_TRY(CheckJobForm(InputFormat, label, "input_format"));

  const std::pair<std::string_view, const std::string*> lists[] = {
      {"key", &Key}, {"ignore_columns", &IgnoreColumns}, {"date_only_columns", &DateOnlyColumns}};
  for (const auto& [key, value] : lists) {
    // The parsed list is thrown away; the call is made for its error alone.
    if (!Blank(*value)) KO_TRY(ParseIdentifierList(*value, sub(key)));
  }

  if (!Blank(DateTimeTimezones)) {
    // The rule parser speaks of "datetime-timezone" and doesn't know the job, so the wrapper adds
    // the key's full path.
    KO_TRY_WRAP(sub("datetime_timezones"), ParseDateTimeTimezoneSpec(DateTimeTimezones));
  }
  if (!Blank(ReplaceOnConflict)) KO_TRY(ParseIdentifierList(ReplaceOnConflict, sub("replace_on_conflict")));
  if (!Blank(EquivalentValues)) {
    KO_TRY_WRAP(sub("equivalent_values"), ParseEquivalentValueSpec(EquivalentValues));
  }

  if (!Blank(Output)) KO_TRY(ValidateOutputFormat(Output, sub("output")));
  KO_TRY(CheckJobForm(BackupFormat, label, "backup_format"));

  const std::pair<std::string_view, int64_t> counts[] = {{"chunk_size", ChunkSize},
                                                         {"sample_limit", SampleLimit},
                                                         {"write_batch_size", WriteBatchSize},
                                                         {"max_statements", MaxStatements}};
  for (const auto& [key, value] : counts) {
    // Zero is let through because a setting that is missing or null also arrives as zero.
    if (value < 0) return Invalid(fmt::format("{} must be zero or greater", sub(key)));
  }

  // Both switches are taken from this one record, and an unset switch counts as false.
  if (Apply.value_or(false) && VerifyOnly.value_or(false)) {
    return Invalid(fmt::format("{} cannot be used with apply", sub("verify_only")));
  }
  if (MaxWrites < 0) return Invalid(fmt::format("{} must be zero or greater", sub("max_writes")));
  if (MaxDeletes < 0) return Invalid(fmt::format("{} must be zero or greater", sub("max_deletes")));
  return {};
}

Result<void> RunFile::ValidateConnectionReference(std::string_view reference,
                                                  std::string_view label) const {
  std::string_view name = base::TrimSpace(reference);
  // An empty reference means that none was given and passes; any other must name a defined
  // connection.
  if (name.empty() || Connections.contains(name)) return {};
  return Invalid(fmt::format("{} references unknown connection {}", label, base::Quote(name)));
}

Result<void> RunFile::Validate() const {
  if (Parallel < 0) return Invalid("parallel must be zero or greater");
  // Catches a missing, a null and an empty jobs list alike, since all three leave no entry.
  if (Jobs.empty()) return Invalid("jobs must contain at least one entry");
  KO_TRY(Defaults.Validate("defaults"));
  // Computed once, for the file-wide switches here and again for each job in the loop.
  const bool no_output_dir = Blank(OutputDir);
  if ((SummaryFile || ExceptionFile) && no_output_dir) {
    return Invalid("output_dir is required when summary_file or exception_file is enabled");
  }
  if (!Blank(SummaryFormat)) KO_TRY(ValidateOutputFormat(SummaryFormat, "summary_format"));
  if (!Blank(ExceptionFormat)) KO_TRY(ValidateOutputFormat(ExceptionFormat, "exception_format"));

  for (const auto& [name, spec] : Connections) {
    if (!IsConnectionName(name)) {
      return Invalid(fmt::format(
          "connection {} must start with a letter or underscore and contain only letters, "
          "numbers, underscores, or hyphens",
          base::Quote(name)));
    }
    KO_TRY(spec.Validate("connection " + name));
  }

  // A switch counts when the job sets it, else when defaults sets it.
  auto effective = [&](std::optional<bool> own, std::optional<bool> fallback) {
    // An explicit false in the job beats a true in defaults: own = false gives false, and fallback
    // is used only when own is unset.
    return own.value_or(fallback.value_or(false));
  };

  // Job names seen so far, trimmed and in lower case, so "Nightly" and " nightly" collide. Blank
  // names are never inserted, so any number of jobs may go without one.
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < Jobs.size(); ++i) {
    const RunJob& job = Jobs[i];
    const std::string label = fmt::format("jobs[{}]", i);
    if (Blank(job.Mode)) return Invalid(label + ".mode is required");
    const std::optional<Mode> mode = ModeOf(job.Mode);
    // Must return before the rest of the loop body, which dereferences mode without asking again.
    if (!mode) return Invalid(label + ".mode must be compare, sync, dedupe, restore, or doctor");
    if (!Blank(job.Name) && !names.insert(base::TrimLower(job.Name)).second) {
      return Invalid(fmt::format("jobs contain duplicate name {}", base::Quote(job.Name)));
    }
    // The job's own values are checked before their fit with its mode, so a malformed value is
    // reported ahead of a misplaced one.
    KO_TRY(job.Validate(label));

    const bool compare = *mode == Mode::kCompare;
    const bool writes_backup = *mode == Mode::kSync || *mode == Mode::kDedupe;
    // The mode rules look at what the job itself sets and not at defaults. A default such as
    // mismatch_file can thus be shared by a file that mixes compare jobs with others.
    if (!compare && job.MismatchFile.value_or(false)) {
      return Invalid(label + ".mismatch_file is only valid for compare jobs");
    }
    if (*mode != Mode::kSync && !Blank(job.ReplaceOnConflict)) {
      return Invalid(label + ".replace_on_conflict is only valid for sync jobs");
    }
    if (!compare && job.FailOnDiff.value_or(false)) {
      return Invalid(label + ".fail_on_diff is only valid for compare jobs");
    }
    if (!writes_backup && job.BackupFile.value_or(false)) {
      return Invalid(label + ".backup_file is only valid for sync and dedupe jobs");
    }
    // Texts count as soon as they aren't blank, switches only when true, so an explicit
    // "transaction: false" is accepted in any mode.
    if (*mode != Mode::kRestore && (!Blank(job.InputFile) || !Blank(job.InputFormat) ||
                              job.Transaction.value_or(false) || job.VerifyOnly.value_or(false))) {
      return Invalid(label +
                     ".input_file, input_format, transaction, and verify_only are only valid for "
                     "restore jobs");
    }
    if (no_output_dir) {
      // Here defaults do count, but only for files that the job's mode can have. With
      // mismatch_file on in defaults, a compare job needs output_dir, while a sync job doesn't on
      // that account.
      const bool enables_file =
          effective(job.OutputFile, Defaults.OutputFile) ||
          effective(job.EventFile, Defaults.EventFile) ||
          (compare && effective(job.MismatchFile, Defaults.MismatchFile)) ||
          (writes_backup && effective(job.BackupFile, Defaults.BackupFile));
      if (enables_file) {
        return Invalid(fmt::format(
            "output_dir is required when {} enables output_file, event_file, mismatch_file, or "
            "backup_file",
            label));
      }
    }
    // Runs after job.Validate, so a badly formed name gets its own message before the lookup could
    // call it unknown.
    KO_TRY(ValidateConnectionReference(job.Left, label + ".left"));
    KO_TRY(ValidateConnectionReference(job.Right, label + ".right"));
    KO_TRY(ValidateConnectionReference(job.Connection, label + ".connection"));
  }

  // Comes after the loop, so an unknown connection in a job is reported before one in defaults.
  KO_TRY(ValidateConnectionReference(Defaults.Left, "defaults.left"));
  KO_TRY(ValidateConnectionReference(Defaults.Right, "defaults.right"));
  KO_TRY(ValidateConnectionReference(Defaults.Connection, "defaults.connection"));
  return {};
}

Result<RunFile> LoadRunFile(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  // Refused here so that a blank path gets a clear message and not the system's error for opening
  // an empty name.
  if (trimmed.empty()) return Invalid("config path is required");
  KO_TRY(std::string content, ReadWholeFile(trimmed));
  auto decoded = DecodeRunFile(content);
  // Decode errors carry a line and column but no file, so the file's base name is put in front.
  // Validation errors are returned without that prefix.
  if (!decoded) return FailWrap("decode " + BaseName(trimmed), std::move(decoded).error());
  KO_TRY(decoded->Validate());
  // Moves the record out of the local result, which spares a copy of all jobs and connections.
  return std::move(*decoded);
}

}  // namespace kelpotter::config
