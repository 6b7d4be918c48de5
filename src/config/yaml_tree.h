// The run file's YAML (and JSON) reader: the first document of a text as a
// small tree, with every yaml-cpp type and exception kept inside
// yaml_tree.cpp. yaml-cpp's own Node cannot tell an empty file from a
// document that is null, and hides whether a scalar was quoted; the event
// stream shows both, so the document is built into this tree instead.
// Internal to the package.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelpotter::config {

// A place in the text, each counted from 0; -1 everywhere when unknown.
struct YMark {
  int pos = -1;
  int line = -1;
  int column = -1;
  bool is_null() const { return pos == -1 && line == -1 && column == -1; }
};

struct YNode {
  enum class Kind { kNull, kScalar, kSequence, kMap };
  Kind kind = Kind::kNull;
  YMark mark;
  std::string tag;  // "?" plain, "!" quoted, else the resolved explicit tag
  std::string value;
  std::vector<std::shared_ptr<YNode>> items;
  std::vector<std::pair<std::shared_ptr<YNode>, std::shared_ptr<YNode>>> entries;
};

// Lists and mappings nest at most this deep in a run file: the records
// nest four levels, and the cap keeps the parsers' recursion short.
inline constexpr size_t kMaxRunFileDepth = 64;

// The first document only: the parser is asked for one document, and
// yaml-cpp scans lazily, so nothing after its end is looked at. A JSON
// surrogate pair inside a double-quoted scalar reads as its one character.
// Failures are "line L, column C: <what>" in the text's own places, or
// "the file holds no document".
Result<std::shared_ptr<YNode>> ParseFirstDocument(const std::string& text);

}  // namespace kelpotter::config
