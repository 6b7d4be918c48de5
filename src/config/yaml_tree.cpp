#include "config/yaml_tree.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "base/percent.h"
#include "base/strings.h"

namespace kelpotter::config {
namespace {

std::string DepthMessage() {
  return fmt::format("lists and mappings nest deeper than {} levels, the most a run file may hold",
                     kMaxRunFileDepth);
}

YMark MarkOf(const YAML::Mark& m) { return YMark{m.pos, m.line, m.column}; }

// Thrown from inside the event handler, which has no other way out; caught
// in ParseTree.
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
    n->mark = MarkOf(mark);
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
void RestoreMark(YMark& m, const std::vector<JoinedPair>& pairs) {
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
    YMark m = MarkOf(e.mark);
    RestoreMark(m, pairs);
    return Fail(fmt::format("line {}, column {}: {}", m.line + 1, m.column + 1, e.what()));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(ParserMessage(e.msg));
    YMark m = MarkOf(e.mark);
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

}  // namespace

Result<std::shared_ptr<YNode>> ParseFirstDocument(const std::string& text) {
  KO_TRY(CheckFlowDepth(text));
  std::vector<JoinedPair> pairs;
  if (auto joined = JoinSurrogatePairs(text, pairs)) {
    auto tree = ParseTree(*joined, pairs);
    if (tree && PairsInsideQuotedScalars(*joined, tree->nodes, pairs)) {
      for (YNode* n : tree->nodes) RestoreMark(n->mark, pairs);
      return tree->root;
    }
    // A rewrite only swaps one escape for another, so it cannot make a
    // parse fail; the error is the file's own, in the file's columns.
    if (!tree) return std::unexpected(std::move(tree).error());
    // A guess the parser does not share (a quote inside a plain or block
    // scalar): the file is read exactly as written.
    pairs.clear();
  }
  KO_TRY(ParsedTree tree, ParseTree(text, pairs));
  return tree.root;
}

}  // namespace kelpotter::config
