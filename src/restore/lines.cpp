/*
 * Splits a file into lines, gathering pieces from a fixed-size buffer until a newline or the end
 * of the file. The buffer is refilled only once used up. Opening must succeed first, and a
 * returned view lasts until the next call, which clears its text.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "restore/internal.h"

namespace kelpotter::restore::internal {
namespace {
constexpr size_t kInitialLineBuffer = 64 * 1024;
}  // namespace

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<void> LineReader::Open(const std::string& path) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    return Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  }
  buffer_.resize(kInitialLineBuffer);
  return {};
}

Result<std::optional<std::string_view>> LineReader::Next() {
  line_.clear();
  while (true) {
    if (start_ == end_) {
      if (eof_) {
        if (line_.empty() && !pending_) return std::optional<std::string_view>();
        pending_ = false;
        terminated_ = false;
        return Finish();
      }
      KO_TRY(Fill());
      continue;
    }
    const char* begin = buffer_.data() + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    size_t take = nl == nullptr ? end_ - start_ : static_cast<size_t>(nl - begin);
    // Checked before the append, so the gathered text never exceeds the limit; a carriage return
    // counts, the newline does not.
    if (line_.size() + take > max_line_) {
      return Fail(fmt::format("line longer than {} bytes", max_line_));
    }
    line_.append(begin, take);
    pending_ = true;
    if (nl == nullptr) {
      start_ = end_;
      continue;
    }
    start_ += take + 1;
    pending_ = false;
    terminated_ = true;
    return Finish();
  }
}

Result<void> LineReader::Fill() {
  size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  start_ = 0;
  end_ = n;
  // A short read means the end or an error. A file of exactly 65536 bytes fills the buffer, so
  // only the next read, of 0 bytes, sets the end flag.
  if (n < buffer_.size()) {
    if (std::ferror(file_)) {
      return Fail(fmt::format("read {}: {}", path_, base::ErrnoText(errno)));
    }
    eof_ = true;
  }
  return {};
}

Result<std::optional<std::string_view>> LineReader::Finish() {
  std::string_view v = line_;
  // Only one is dropped: "a\r\r\n" yields "a\r".
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return std::optional<std::string_view>(v);
}

}  // namespace kelpotter::restore::internal
