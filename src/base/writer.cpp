#include "base/writer.h"

#include <cerrno>
#include <cstring>

namespace kelpotter::base {

Result<void> FileWriter::Write(std::string_view text) {
  if (file_ == nullptr) return Fail("write: no file");
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    return Fail(std::string("write: ") + std::strerror(errno));
  }
  if (std::fflush(file_) != 0) return Fail(std::string("write: ") + std::strerror(errno));
  return {};
}

}  // namespace kelpotter::base
