// Where output text goes. Progress, reports and job lines are handed to a
// Writer; the console tests ask it for the open file behind it, because only
// a file can be a console.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpotter::base {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view text) = 0;
  // The open file this writer writes to directly, or nullptr for anything
  // else (a buffer, a wrapper that changes the text, a discarding writer).
  virtual std::FILE* File() const { return nullptr; }
};

// Writes straight to a stdio file it does not own; flushes after each text
// so that interleaved progress lines and reports keep their order.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* file) : file_(file) {}
  Result<void> Write(std::string_view text) override;
  std::FILE* File() const override { return file_; }

 private:
  std::FILE* file_;
};

// Collects everything written, for tests and for reports built in memory.
class StringWriter final : public Writer {
 public:
  Result<void> Write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kelpotter::base
