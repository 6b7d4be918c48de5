/*
 * Computes CRC-32 sums as eight hex digits and carries them inside the object they protect.
 * WithSum adds the sum as the last field of an object; SplitSum takes it off again and restores
 * the object as it was, leaving the comparison to its caller.
 */
#include <cstdint>

#include <zlib.h>

#include "backup/backup.h"

namespace kelpotter::backup {
namespace {

constexpr std::string_view kSumHead = ",\"sum\":\"";
constexpr size_t kSumDigits = 8;
// ,"sum":"0123abcd"}
constexpr size_t kSumTail = kSumHead.size() + kSumDigits + 2;

}  // namespace

namespace {

uLong Crc(uLong c, std::string_view text) {
  return crc32_z(c, reinterpret_cast<const Bytef*>(text.data()), text.size());
}

std::string Hex(uint32_t c) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(kSumDigits, '0');
  for (size_t i = 0; i < kSumDigits; ++i) out[kSumDigits - 1 - i] = kHex[(c >> (4 * i)) & 0xF];
  return out;
}

}  // namespace

std::string LineSum(std::string_view text) {
  return Hex(static_cast<uint32_t>(Crc(crc32_z(0, nullptr, 0), text)));
}

std::string WithSum(std::string object, std::string_view also) {
  if (object.empty() || object.back() != '}') return object;
  // The sum covers the object and, after a line break, the text it vouches
  // for, read in place.
  uLong c = Crc(crc32_z(0, nullptr, 0), object);
  if (!also.empty()) c = Crc(Crc(c, "\n"), also);
  object.pop_back();
  object += kSumHead;
  object += Hex(static_cast<uint32_t>(c));
  object += "\"}";
  return object;
}

std::optional<SummedLine> SplitSum(std::string_view object) {
  if (object.size() < kSumTail + 1 || !object.ends_with("\"}")) return std::nullopt;
  // Counted from the end, as the tail has a fixed length of 8 + 8 + 2 = 18. In
  // {"a":1,"sum":"0123abcd"}, 24 characters long, at is 6, and the brace added back gives {"a":1}.
  const size_t at = object.size() - kSumTail;
  if (object.substr(at, kSumHead.size()) != kSumHead) return std::nullopt;
  SummedLine out;
  out.sum = std::string(object.substr(at + kSumHead.size(), kSumDigits));
  out.covered = std::string(object.substr(0, at));
  out.covered.push_back('}');
  return out;
}

}  // namespace kelpotter::backup
