#include "config/runfile.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>

#include <sys/stat.h>

#include "base/percent.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/options.h"
#include "config/rules.h"

namespace kelpotter::config {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::unexpected<Error> Invalid(std::string message) { return Fail(std::move(message)); }

// A run file is a few kilobytes; the caps only keep a wrong path (a device,
// a log file, a generated file gone wild) from eating memory or the stack.
constexpr size_t kMaxRunFileBytes = size_t{16} << 20;
constexpr size_t kMaxRunFileDepth = 64;

std::string DepthMessage() {
  return fmt::format("lists and mappings nest deeper than {} levels, the most a run file may hold",
                     kMaxRunFileDepth);
}

// ---------------------------------------------------------------------------
// Document tree. yaml-cpp's own Node cannot tell an empty file from a
// document that is null, and hides whether a scalar was quoted; the event
// stream shows both, so the first document is built into this small tree.

struct YNode {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  YAML::Mark mark;
  std::string tag;  // "?" plain, "!" quoted, else the resolved explicit tag
  std::string value;
  std::vector<std::shared_ptr<YNode>> items;
  std::vector<std::pair<std::shared_ptr<YNode>, std::shared_ptr<YNode>>> entries;
};

// Thrown from inside the event handler, which has no other way out; caught
// in DecodeRunFile.
struct TreeError : std::runtime_error {
  TreeError(const YAML::Mark& m, const std::string& msg) : std::runtime_error(msg), mark(m) {}
  YAML::Mark mark;
};

class TreeBuilder : public YAML::EventHandler {
 public:
  bool started() const { return started_; }
  std::shared_ptr<YNode> root() const { return root_; }
  // Every node made, in the order of the file (aliases add none).
  const std::vector<YNode*>& nodes() const { return nodes_; }

  void OnDocumentStart(const YAML::Mark&) override { started_ = true; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = Make(YNode::Kind::kNull, mark, anchor);
    Add(n);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw TreeError(mark, "unknown alias");
    // An alias into a node that is still open would make the tree cyclic.
    if (open_anchors_.contains(anchor)) throw TreeError(mark, "alias refers to its own parent");
    Add(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = Make(YNode::Kind::kScalar, mark, anchor);
    n->tag = tag;
    n->value = value;
    Add(n);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(YNode::Kind::kSequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(YNode::Kind::kMap, mark, tag, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    std::shared_ptr<YNode> node;
    std::shared_ptr<YNode> pending_key;
    YAML::anchor_t anchor;
  };

  std::shared_ptr<YNode> Make(YNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    auto n = std::make_shared<YNode>();
    n->kind = kind;
    n->mark = mark;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    nodes_.push_back(n.get());
    return n;
  }

  void Open(YNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor) {
    // The records nest four levels; a much deeper file is not a run file,
    // and refusing it here keeps both parsers' recursion short.
    if (stack_.size() >= kMaxRunFileDepth) throw TreeError(mark, DepthMessage());
    auto n = Make(kind, mark, anchor);
    n->tag = tag;
    Add(n);
    if (anchor != YAML::NullAnchor) open_anchors_.insert(anchor);
    stack_.push_back({n, nullptr, anchor});
  }

  void Close() {
    if (stack_.empty()) return;
    if (stack_.back().anchor != YAML::NullAnchor) open_anchors_.erase(stack_.back().anchor);
    stack_.pop_back();
  }

  void Add(const std::shared_ptr<YNode>& n) {
    if (stack_.empty()) {
      root_ = n;
      return;
    }
    Frame& top = stack_.back();
    if (top.node->kind == YNode::Kind::kSequence) {
      top.node->items.push_back(n);
    } else if (!top.pending_key) {
      top.pending_key = n;
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), n);
      top.pending_key = nullptr;
    }
  }

  bool started_ = false;
  std::shared_ptr<YNode> root_;
  std::vector<YNode*> nodes_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::shared_ptr<YNode>> anchors_;
  std::set<YAML::anchor_t> open_anchors_;
};

// ---------------------------------------------------------------------------
// Strict decoding of the tree into the records.

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";

std::unexpected<Error> At(const YNode& n, std::string message) {
  return Fail(fmt::format("line {}, column {}: {}", n.mark.line + 1, n.mark.column + 1, message));
}

bool IsNull(const YNode& n) {
  return n.kind == YNode::Kind::kNull ||
         (n.kind == YNode::Kind::kScalar && n.tag == kTagNull);
}

Result<std::string> DecodeText(const YNode& n, std::string_view path) {
  if (IsNull(n)) return std::string();
  if (n.kind != YNode::Kind::kScalar) return At(n, fmt::format("{} must be a text value", path));
  return n.value;
}

// Booleans as YAML writes them, also the older yes/no/on/off forms, but only
// unquoted: a quoted "true" is a text.
Result<bool> DecodeBool(const YNode& n, std::string_view path) {
  if (n.kind == YNode::Kind::kScalar && (n.tag == "?" || n.tag == kTagBool)) {
    static const std::unordered_set<std::string_view> kTrue = {
        "true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"};
    static const std::unordered_set<std::string_view> kFalse = {
        "false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"};
    if (kTrue.contains(n.value)) return true;
    if (kFalse.contains(n.value)) return false;
  }
  std::string got = n.kind == YNode::Kind::kScalar ? " (got " + base::Quote(n.value) + ")" : "";
  return At(n, fmt::format("{} must be true or false{}", path, got));
}

Result<std::optional<bool>> DecodeOptionalBool(const YNode& n, std::string_view path) {
  if (IsNull(n)) return std::optional<bool>();
  KO_TRY(bool b, DecodeBool(n, path));
  return std::optional<bool>(b);
}

Result<bool> DecodePlainBool(const YNode& n, std::string_view path) {
  if (IsNull(n)) return false;
  return DecodeBool(n, path);
}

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
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Result<int64_t> DecodeInt(const YNode& n, std::string_view path) {
  if (IsNull(n)) return int64_t{0};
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
  std::map<std::string, YAML::Mark, std::less<>> seen;
  for (const auto& [key, value] : n.entries) {
    if (key->kind != YNode::Kind::kScalar) {
      return At(*key, fmt::format("{} has a key that is not a text", what));
    }
    auto [it, fresh] = seen.emplace(key->value, key->mark);
    if (!fresh) {
      return At(*key, fmt::format("key {} in {} is already defined at line {}",
                                  base::Quote(key->value), what, it->second.line + 1));
    }
    KO_TRY(visit(*key, *value));
  }
  return {};
}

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
  std::variant<TextField, SwitchField, NumberField, PartTextField> field;
};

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
    std::string path = fmt::format("{}.{}", section, k.key);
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
    KO_TRY(bool known, DecodeJobField(key, value, "defaults", d));
    if (!known) return UnknownKey(key, "defaults");
    return {};
  };
  KO_TRY(ForEachEntry(n, "defaults", visit));
  return d;
}

Result<RunJob> DecodeJob(const YNode& n, size_t index) {
  RunJob job;
  std::string section = fmt::format("jobs[{}]", index);
  auto visit = [&](const YNode& key, const YNode& value) -> Result<void> {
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
  KO_TRY(ForEachEntry(n, section, visit));
  return job;
}

Result<ConnectionSpec> DecodeConnection(const YNode& n, const std::string& name) {
  ConnectionSpec spec;
  std::string section = fmt::format("connections.{}", name);
  auto visit = [&](const YNode& key, const YNode& value) -> Result<void> {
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
    KO_TRY(file.Connections[name.value], DecodeConnection(spec, name.value));
    return {};
  };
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
      KO_TRY(file.Defaults, DecodeDefaults(value));
    } else if (k == "connections") {
      KO_TRY(ForEachEntry(value, "connections", add_connection));
    } else if (k == "jobs") {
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

// ---------------------------------------------------------------------------
// Escaped characters beyond U+FFFF. JSON can only write them as a UTF-16
// surrogate pair ("\ud83e\udda6"); YAML reads each half alone and yaml-cpp
// refuses both. Each pair inside a double-quoted scalar is therefore turned
// into the one YAML escape of the same character ("\U0001f9a6") before the
// parse, and the marks of the tree are moved back to the file's columns.

// The code unit of a "\uXXXX" escape at `at`, or -1.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = base::HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where the double-quoted scalar whose opening quote is at `open` ends (the
// index of its closing quote, or the size). Inside one, only a backslash
// escapes, and no escape holds a quote or a backslash of its own.
size_t QuotedEnd(std::string_view s, size_t open) {
  size_t i = open + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return std::min(i, s.size());
}

// Whether a quote or "#" at i may open a scalar or a comment: at the start,
// after white space or after a flow indicator.
bool TokenStart(std::string_view s, size_t i) {
  if (i == 0) return true;
  const char p = s[i - 1];
  return p == ' ' || p == '\t' || p == '\n' || p == '\r' || p == '[' || p == '{' || p == ',' ||
         p == ':' || p == '-' || p == '?';
}

struct JoinedPair {
  size_t pos;   // of the new escape, in the rewritten text
  size_t line;  // counted from 0, the same in both texts
};

// The rewritten text, or nullopt when no pair was found. The scan only
// guesses where YAML's double-quoted scalars are (a quote after white space
// or a flow indicator, skipping comments and single-quoted scalars); the
// parse of the rewritten text then confirms each rewrite.
std::optional<std::string> JoinSurrogatePairs(std::string_view s, std::vector<JoinedPair>& pairs) {
  if (s.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t line = 0;
  size_t copied = 0;
  auto token_start = [s](size_t i) { return TokenStart(s, i); };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '#' && token_start(i)) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\'' && token_start(i)) {
      ++i;
      while (i < s.size() && s[i] != '\'') line += s[i++] == '\n';
      ++i;
    } else if (c == '"' && token_start(i)) {
      const size_t end = QuotedEnd(s, i);
      for (++i; i < end;) {
        if (s[i] == '\n') ++line;
        if (s[i] != '\\') {
          ++i;
          continue;
        }
        int high = EscapedUnit(s, i);
        int low = IsHighSurrogate(high) ? EscapedUnit(s, i + 6) : -1;
        if (!IsLowSurrogate(low)) {
          i += 2;
          continue;
        }
        const char32_t rune = 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        out.append(s.substr(copied, i - copied));
        pairs.push_back({out.size(), line});
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(rune));
        i += 12;
        copied = i;
      }
      ++i;
    } else {
      ++i;
    }
  }
  if (pairs.empty()) return std::nullopt;
  out.append(s.substr(std::min(copied, s.size())));
  return out;
}

// Whether every rewrite lies inside a double-quoted scalar of the parsed
// tree: the scan's guess is kept only when the parser agrees with it.
bool PairsInsideQuotedScalars(std::string_view text, const std::vector<YNode*>& nodes,
                              const std::vector<JoinedPair>& pairs) {
  std::vector<size_t> opens;
  for (const YNode* n : nodes) {
    if (n->kind != YNode::Kind::kScalar || n->mark.pos < 0) continue;
    size_t at = static_cast<size_t>(n->mark.pos);
    if (at < text.size() && text[at] == '"') opens.push_back(at);
  }
  std::sort(opens.begin(), opens.end());
  for (const JoinedPair& p : pairs) {
    auto it = std::upper_bound(opens.begin(), opens.end(), p.pos);
    if (it == opens.begin()) return false;
    if (p.pos >= QuotedEnd(text, *std::prev(it))) return false;
  }
  return true;
}

// Moves a mark of the rewritten text to the same place in the file: each
// earlier rewrite made the text 2 bytes shorter.
void RestoreMark(YAML::Mark& m, const std::vector<JoinedPair>& pairs) {
  if (m.is_null()) return;
  const size_t pos = static_cast<size_t>(m.pos);
  int shift = 0, column_shift = 0;
  for (const JoinedPair& p : pairs) {
    if (p.pos >= pos) break;
    shift += 2;
    if (static_cast<int>(p.line) == m.line) column_shift += 2;
  }
  m.pos += shift;
  m.column += column_shift;
}

// yaml-cpp's words for a surrogate escape without its partner give only a
// number ("invalid unicode: 55358").
std::string ParserMessage(const std::string& msg) {
  constexpr std::string_view kPrefix = "invalid unicode: ";
  if (!msg.starts_with(kPrefix)) return msg;
  int64_t unit = 0;
  auto [end, ec] = std::from_chars(msg.data() + kPrefix.size(), msg.data() + msg.size(), unit);
  if (ec != std::errc() || end != msg.data() + msg.size() || unit < 0xD800 || unit > 0xDFFF) {
    return msg;
  }
  return fmt::format(
      "escape \\u{:04x} is half of a UTF-16 surrogate pair without its other half; a character "
      "beyond U+FFFF is written as a high and a low surrogate together (\\ud83e\\udda6) or as "
      "one \\U escape (\\U0001f9a6)",
      unit);
}

struct ParsedTree {
  std::shared_ptr<YNode> root;
  std::vector<YNode*> nodes;
};

// The first document's tree; parser and tree errors come back as values,
// their marks in the given text's places.
Result<ParsedTree> ParseTree(const std::string& text, const std::vector<JoinedPair>& pairs) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    TreeBuilder builder;
    parser.HandleNextDocument(builder);
    if (!builder.started() || !builder.root()) return Fail("the file holds no document");
    return ParsedTree{builder.root(), builder.nodes()};
  } catch (const TreeError& e) {
    YAML::Mark m = e.mark;
    RestoreMark(m, pairs);
    return Fail(fmt::format("line {}, column {}: {}", m.line + 1, m.column + 1, e.what()));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(ParserMessage(e.msg));
    YAML::Mark m = e.mark;
    RestoreMark(m, pairs);
    return Fail(fmt::format("line {}, column {}: {}", m.line + 1, m.column + 1, ParserMessage(e.msg)));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// yaml-cpp queues every token of an open flow collection until it knows
// whether the collection is a key, so a long run of "[" costs memory before
// the tree builder sees one node. Brackets are therefore counted ahead of
// the parse, with the same guess at quotes and comments as above.
Result<void> CheckFlowDepth(std::string_view s) {
  size_t depth = 0, line = 0, line_start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '#' && TokenStart(s, i)) {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
    } else if ((c == '"' || c == '\'') && TokenStart(s, i)) {
      const size_t end = c == '"' ? QuotedEnd(s, i) : std::min(s.find('\'', i + 1), s.size());
      for (; i < end; ++i) {
        if (s[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxRunFileDepth) {
        return Fail(fmt::format("line {}, column {}: {}", line + 1, i - line_start + 1,
                                DepthMessage()));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

// Reads the first document only: the parser is asked for one document, and
// yaml-cpp scans lazily, so nothing after its end is looked at.
Result<RunFile> DecodeRunFile(const std::string& content) {
  KO_TRY(CheckFlowDepth(content));
  std::vector<JoinedPair> pairs;
  if (auto joined = JoinSurrogatePairs(content, pairs)) {
    auto tree = ParseTree(*joined, pairs);
    if (tree && PairsInsideQuotedScalars(*joined, tree->nodes, pairs)) {
      for (YNode* n : tree->nodes) RestoreMark(n->mark, pairs);
      return DecodeRoot(*tree->root);
    }
    // A rewrite only swaps one escape for another, so it cannot make a
    // parse fail; the error is the file's own, in the file's columns.
    if (!tree) return std::unexpected(std::move(tree).error());
    // A guess the parser does not share (a quote inside a plain or block
    // scalar): the file is read exactly as written.
    pairs.clear();
  }
  KO_TRY(ParsedTree tree, ParseTree(content, pairs));
  return DecodeRoot(*tree.root);
}

// The last element of a path, as the file's name in messages. Both
// separators count: run files are named on Windows as well.
std::string BaseName(std::string_view path) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (path.size() > 1 && is_sep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && is_sep(path[0])) return std::string(path);
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return path.empty() ? "." : std::string(path);
}

std::unexpected<Error> TooLarge(const std::string& path) {
  return Fail(fmt::format("read {}: a run file may hold at most {} MiB", path,
                          kMaxRunFileBytes >> 20));
}

// Reads at most one byte past the cap, so that a device or a pipe that never
// ends (/dev/zero) is refused instead of filling memory.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int err = errno;
    return Fail(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  struct stat st{};
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxRunFileBytes) {
    return TooLarge(path);
  }
  std::string content;
  char buf[1 << 14];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, n);
    if (content.size() > kMaxRunFileBytes) return TooLarge(path);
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
  if (Blank(format)) return {};
  if (!BackupFormatOf(format)) return Invalid(fmt::format("{}.{} must be jsonl or sql", label, key));
  return {};
}

}  // namespace

bool IsConnectionName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

Result<void> RunJobFields::Validate(std::string_view label) const {
  auto sub = [&](std::string_view key) { return fmt::format("{}.{}", label, key); };

  if (!Blank(Datasource.Driver)) KO_TRY(ValidateDriver(Datasource.Driver, sub("driver")));

  const std::pair<std::string_view, const std::string*> references[] = {
      {"connection", &Connection}, {"left", &Left}, {"right", &Right}};
  for (const auto& [key, value] : references) {
    if (Blank(*value)) continue;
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
    if (!Blank(*value)) KO_TRY(ParseIdentifierList(*value, sub(key)));
  }

  if (!Blank(DateTimeTimezones)) {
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
    if (value < 0) return Invalid(fmt::format("{} must be zero or greater", sub(key)));
  }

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
  if (name.empty() || Connections.contains(name)) return {};
  return Invalid(fmt::format("{} references unknown connection {}", label, base::Quote(name)));
}

Result<void> RunFile::Validate() const {
  if (Parallel < 0) return Invalid("parallel must be zero or greater");
  if (Jobs.empty()) return Invalid("jobs must contain at least one entry");
  KO_TRY(Defaults.Validate("defaults"));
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
    return own.value_or(fallback.value_or(false));
  };

  std::unordered_set<std::string> names;
  for (size_t i = 0; i < Jobs.size(); ++i) {
    const RunJob& job = Jobs[i];
    const std::string label = fmt::format("jobs[{}]", i);
    if (Blank(job.Mode)) return Invalid(label + ".mode is required");
    const std::optional<Mode> mode = ModeOf(job.Mode);
    if (!mode) return Invalid(label + ".mode must be compare, sync, dedupe, restore, or doctor");
    if (!Blank(job.Name) && !names.insert(base::TrimLower(job.Name)).second) {
      return Invalid(fmt::format("jobs contain duplicate name {}", base::Quote(job.Name)));
    }
    KO_TRY(job.Validate(label));

    const bool compare = *mode == Mode::kCompare;
    const bool writes_backup = *mode == Mode::kSync || *mode == Mode::kDedupe;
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
    if (*mode != Mode::kRestore && (!Blank(job.InputFile) || !Blank(job.InputFormat) ||
                              job.Transaction.value_or(false) || job.VerifyOnly.value_or(false))) {
      return Invalid(label +
                     ".input_file, input_format, transaction, and verify_only are only valid for "
                     "restore jobs");
    }
    if (no_output_dir) {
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
    KO_TRY(ValidateConnectionReference(job.Left, label + ".left"));
    KO_TRY(ValidateConnectionReference(job.Right, label + ".right"));
    KO_TRY(ValidateConnectionReference(job.Connection, label + ".connection"));
  }

  KO_TRY(ValidateConnectionReference(Defaults.Left, "defaults.left"));
  KO_TRY(ValidateConnectionReference(Defaults.Right, "defaults.right"));
  KO_TRY(ValidateConnectionReference(Defaults.Connection, "defaults.connection"));
  return {};
}

Result<RunFile> LoadRunFile(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return Invalid("config path is required");
  KO_TRY(std::string content, ReadWholeFile(trimmed));
  auto decoded = DecodeRunFile(content);
  if (!decoded) return FailWrap("decode " + BaseName(trimmed), std::move(decoded).error());
  KO_TRY(decoded->Validate());
  return std::move(*decoded);
}

}  // namespace kelpotter::config
