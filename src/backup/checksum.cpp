#include <array>
#include <cstdint>

#include "backup/backup.h"

namespace kelpotter::backup {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

constexpr std::string_view kSumHead = ",\"sum\":\"";
constexpr size_t kSumDigits = 8;
// ,"sum":"0123abcd"}
constexpr size_t kSumTail = kSumHead.size() + kSumDigits + 2;

}  // namespace

std::string LineSum(std::string_view text) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : text) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  c ^= 0xFFFFFFFFu;
  static const char kHex[] = "0123456789abcdef";
  std::string out(kSumDigits, '0');
  for (size_t i = 0; i < kSumDigits; ++i) out[kSumDigits - 1 - i] = kHex[(c >> (4 * i)) & 0xF];
  return out;
}

std::string WithSum(std::string object, std::string_view also) {
  if (object.empty() || object.back() != '}') return object;
  std::string covered = object;
  if (!also.empty()) {
    covered.push_back('\n');
    covered += also;
  }
  const std::string sum = LineSum(covered);
  object.pop_back();
  object += kSumHead;
  object += sum;
  object += "\"}";
  return object;
}

std::optional<SummedLine> SplitSum(std::string_view object) {
  if (object.size() < kSumTail + 1 || !object.ends_with("\"}")) return std::nullopt;
  const size_t at = object.size() - kSumTail;
  if (object.substr(at, kSumHead.size()) != kSumHead) return std::nullopt;
  SummedLine out;
  out.sum = std::string(object.substr(at + kSumHead.size(), kSumDigits));
  out.covered = std::string(object.substr(0, at));
  out.covered.push_back('}');
  return out;
}

}  // namespace kelpotter::backup
