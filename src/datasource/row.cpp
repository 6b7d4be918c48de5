#include "datasource/row.h"

#include "datasource/access/access.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/access/access.h"
#include "normalize/normalize.h"
#include "schema/compatibility.h"

namespace kelpotter::datasource {

// ---------------------------------------------------------------------------
// RowShape and Row

RowShape::RowShape(std::vector<std::string> names) : names_(std::move(names)) { Rebuild(); }

void RowShape::Rebuild() {
  index_.clear();
  index_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) index_[names_[i]] = static_cast<int>(i);
  sorted_.clear();
  sorted_.reserve(index_.size());
  for (const auto& [name, pos] : index_) sorted_.emplace_back(name, pos);
  std::sort(sorted_.begin(), sorted_.end());
}

int RowShape::Find(std::string_view name) const {
  // Small results are searched directly: cheaper than hashing a key.
  if (names_.size() <= 8) {
    for (size_t i = names_.size(); i-- > 0;) {
      if (names_[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  auto it = index_.find(std::string(name));
  return it == index_.end() ? -1 : it->second;
}

void RowShape::Append(std::string name) {
  names_.push_back(std::move(name));
  Rebuild();
}

std::string_view MutationKindName(MutationKind kind) {
  switch (kind) {
    case MutationKind::kInsert: return "insert";
    case MutationKind::kUpdate: return "update";
    case MutationKind::kDelete: return "delete";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Float text form

namespace {

// Reformats the shortest scientific form ("d.ddde±XX") by the exponent rule:
// plain notation for decimal exponents -4..5, else the scientific form.
// Appended to `out`, so that a caller with a buffer of its own makes the
// text without a string of its own.
template <typename F>
void AppendFloat(std::string& out, F f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (exp < -4 || exp > 5) {
    out += s;
    return;
  }
  // Plain notation from the same shortest digits.
  std::string_view mant = s.substr(0, e);
  bool neg = !mant.empty() && mant.front() == '-';
  if (neg) mant.remove_prefix(1);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  out.reserve(out.size() + nd + 8);
  if (neg) out += '-';
  if (exp >= 0) {
    size_t whole = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < whole; ++i) out += i < nd ? digits[i] : '0';
    if (nd > whole) {
      out += '.';
      out.append(digits + whole, nd - whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

template <typename F>
std::string FormatFloat(F f) {
  std::string out;
  AppendFloat(out, f);
  return out;
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool AllAscii(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

// "s:" and the canonical form of a text or byte string. Text that is not
// valid UTF-8 keeps every byte: the repair and the folds would drop or change
// bytes, and two different values must never share a canonical text. Such a
// text can never equal the canonical form of valid text, which is valid.
void AppendTextCanonicalTagged(std::string& out, std::string_view s) {
  if (AllAscii(s)) {
    // Nothing that the canonical form changes occurs in ASCII text but white
    // space at its ends.
    if (s.empty() || (!IsAsciiSpace(static_cast<unsigned char>(s.front())) &&
                      !IsAsciiSpace(static_cast<unsigned char>(s.back())))) {
      out.reserve(out.size() + s.size() + 2);
      out.append("s:").append(s);
      return;
    }
  } else if (!base::ValidUTF8(s)) {
    out.reserve(out.size() + s.size() + 2);
    out.append("s:").append(s);
    return;
  }
  std::string canon = normalize::TextCanonical(s);
  out.reserve(out.size() + canon.size() + 2);
  out.append("s:").append(canon);
}

// "s:" and the bytes unchanged: a byte string compares byte for byte, so
// that white space or a code-page look-alike never hides a difference that
// a sync would then never write.
void AppendBytesCanonicalTagged(std::string& out, std::string_view b) {
  out.reserve(out.size() + b.size() + 2);
  out.append("s:").append(b);
}

// The instant in UTC, "2024-03-01T12:00:00.25Z": written by hand, since
// every instant cell of every row gets it.
void AppendInstantText(std::string& out, const Instant& t) {
  int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  int64_t sod = t.seconds - days * 86400;
  int64_t y;
  int m, d;
  base::CivilFromDays(days, &y, &m, &d);
  if (y < 0 || y > 9999) {
    out += base::FormatRFC3339Nano(t.UTC());
    return;
  }
  char buf[40];
  char* p = buf;
  p = base::PutDigits(p, y, 4);
  *p++ = '-';
  p = base::PutDigits(p, m, 2);
  *p++ = '-';
  p = base::PutDigits(p, d, 2);
  *p++ = 'T';
  p = base::PutDigits(p, sod / 3600, 2);
  *p++ = ':';
  p = base::PutDigits(p, sod % 3600 / 60, 2);
  *p++ = ':';
  p = base::PutDigits(p, sod % 60, 2);
  if (t.nanos > 0) {
    *p++ = '.';
    char frac[9];
    base::PutDigits(frac, t.nanos, 9);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    std::memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  *p++ = 'Z';
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string InstantText(const Instant& t) {
  std::string out;
  AppendInstantText(out, t);
  return out;
}

template <typename I>
std::string IntText(I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

std::string YearText(int64_t y) {
  return y >= 0 ? fmt::format("{:04d}", y) : fmt::format("-{:04d}", -y);
}

std::string OffsetDigits(int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}{:02d}", sign, a / 3600, a % 3600 / 60);
}

// "2024-03-01 14:00:00.5 +0200 CEST": the instant in its own zone.
std::string InstantMessageText(const Instant& t) {
  base::Civil c = base::ToCivil(t);
  std::string out = fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", YearText(c.year), c.month,
                                c.day, c.hour, c.minute, c.second);
  out += base::FractionText(t.nanos);
  std::string off = OffsetDigits(t.offset);
  out += ' ';
  out += off;
  out += ' ';
  out += t.zone.empty() ? std::string_view(off) : t.zone.view();
  return out;
}

}  // namespace

std::string FormatFloat64(double d) { return FormatFloat(d); }
std::string FormatFloat32(float f) { return FormatFloat(f); }

// ---------------------------------------------------------------------------
// Value conversion

namespace {

template <typename I>
void PutInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The display text of a number or an instant, appended to `out`.
void AppendMadeText(std::string& out, const Value& v, bool float32) {
  switch (v.kind()) {
    case Value::Kind::kInt: PutInt(out, v.as_int()); return;
    case Value::Kind::kUint: PutInt(out, v.as_uint()); return;
    case Value::Kind::kFloat64:
      if (float32) {
        AppendFloat(out, static_cast<float>(v.as_float64()));
      } else {
        AppendFloat(out, v.as_float64());
      }
      return;
    case Value::Kind::kFloat32: AppendFloat(out, v.as_float32()); return;
    case Value::Kind::kInstant: AppendInstantText(out, v.as_instant()); return;
    default: return;
  }
}

// The display text of a value: a view of its own text, or the text made
// into scratch. `float32` marks a 32-bit float already widened to 64 bits.
std::string_view ValueDisplay(const Value& v, bool float32, std::string& scratch) {
  scratch.clear();
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.as_bool() ? "true" : "false";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat64:
    case Value::Kind::kFloat32:
    case Value::Kind::kInstant: AppendMadeText(scratch, v, float32); return scratch;
    case Value::Kind::kText:
    case Value::Kind::kBytes: return v.as_text();
    case Value::Kind::kOther: return v.as_other();
  }
  return {};
}

// The canonical text that a value gets when it is read.
std::string_view ValueCanonical(const Value& v, bool float32, std::string& scratch) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "<null>";
    case Value::Kind::kBool: return v.as_bool() ? "b:true" : "b:false";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat64:
    case Value::Kind::kFloat32:
    case Value::Kind::kInstant:
      // The display text, made right behind the tag.
      scratch.clear();
      scratch.append(v.kind() == Value::Kind::kInstant ? "t:" : "n:");
      AppendMadeText(scratch, v, float32);
      return scratch;
    case Value::Kind::kText:
      scratch.clear();
      AppendTextCanonicalTagged(scratch, v.as_text());
      return scratch;
    case Value::Kind::kBytes:
      scratch.clear();
      AppendBytesCanonicalTagged(scratch, v.as_bytes());
      return scratch;
    case Value::Kind::kOther:
      scratch.clear();
      scratch.append("s:").append(v.as_other());
      return scratch;
  }
  return {};
}

// Instants whose texts take the four-digit-year form that every reader
// of them parses back.
bool PlainInstant(const Instant& t) {
  constexpr int64_t kYear0 = -62167219200;   // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  return t.seconds >= kYear0 && t.seconds < kYear10000 && t.nanos >= 0 && t.nanos < 1000000000;
}

bool PlainText(std::string_view s) {
  return AllAscii(s) && (s.empty() || (!IsAsciiSpace(static_cast<unsigned char>(s.front())) &&
                                       !IsAsciiSpace(static_cast<unsigned char>(s.back()))));
}

// The first byte of a value's own canonical text: values of two classes
// never share one.
char CanonicalClass(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return '<';
    case Value::Kind::kBool: return 'b';
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: return 'n';
    case Value::Kind::kInstant: return 't';
    default: return 's';
  }
}

int64_t DayOf(int64_t seconds) {
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

// Equality of two values' own canonical texts decided on the values where
// that is exact; nullopt where only the texts can tell.
std::optional<bool> SameOwnCanonical(const Value& a, bool af32, const Value& b, bool bf32) {
  const char ca = CanonicalClass(a), cb = CanonicalClass(b);
  if (ca != cb) return false;
  const auto ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    switch (ka) {
      case Value::Kind::kNull: return true;
      case Value::Kind::kBool: return a.as_bool() == b.as_bool();
      case Value::Kind::kInt: return a.as_int() == b.as_int();
      case Value::Kind::kUint: return a.as_uint() == b.as_uint();
      case Value::Kind::kFloat64: {
        if (af32 != bf32) return std::nullopt;
        const double x = a.as_float64(), y = b.as_float64();
        // The shortest text of a float names exactly one value (NaN: one text).
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y && std::signbit(x) == std::signbit(y);
      }
      case Value::Kind::kText: {
        if (a.as_text() == b.as_text()) return true;
        if (PlainText(a.as_text()) && PlainText(b.as_text())) return false;
        return std::nullopt;
      }
      case Value::Kind::kBytes: return a.as_bytes() == b.as_bytes();
      case Value::Kind::kInstant: {
        const Instant& x = a.as_instant();
        const Instant& y = b.as_instant();
        if (x.seconds == y.seconds && x.nanos == y.nanos) return true;
        if (PlainInstant(x) && PlainInstant(y)) return false;
        return std::nullopt;
      }
      case Value::Kind::kOther: return a.as_other() == b.as_other();
      default: return std::nullopt;
    }
  }
  if (ka == Value::Kind::kInt && kb == Value::Kind::kUint) {
    return a.as_int() >= 0 && static_cast<uint64_t>(a.as_int()) == b.as_uint();
  }
  if (ka == Value::Kind::kUint && kb == Value::Kind::kInt) {
    return b.as_int() >= 0 && static_cast<uint64_t>(b.as_int()) == a.as_uint();
  }
  return std::nullopt;
}

}  // namespace

NormalizedValue NormalizeValue(const Value& v) {
  NormalizedValue out;
  std::string scratch;
  out.display = std::string(ValueDisplay(v, false, scratch));
  out.canonical = std::string(ValueCanonical(v, false, scratch));
  if (v.kind() == Value::Kind::kFloat32) {
    out.raw = Value::Float64(static_cast<double>(v.as_float32()));
  } else {
    out.raw = v;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Row

Row::Row(std::shared_ptr<const RowShape> shape) : shape_(std::move(shape)) {
  const size_t n = shape_ ? shape_->size() : 0;
  cells_.resize(n);
}

namespace {

// A text as a string of its own: scratch itself when the text was made
// there, else a copy of the text it views.
std::string Owned(std::string_view text, std::string& scratch) {
  if (text.data() == scratch.data()) return std::move(scratch);
  return std::string(text);
}

}  // namespace

std::string_view Row::DisplayView(size_t i, std::string& scratch) const {
  const Cell& c = cells_[i];
  if (c.shown == Shown::kBlank) return {};
  if (c.shown == Shown::kOwn) return TextAt(c.display);
  return ValueDisplay(c.raw, c.float32, scratch);
}

std::string Row::DisplayAt(size_t i) const {
  std::string scratch;
  return Owned(DisplayView(i, scratch), scratch);
}

std::string_view Row::CanonicalOf(const Cell& c, std::string& scratch) const {
  switch (c.canon) {
    case Canon::kStored: return TextAt(c.canonical);
    case Canon::kOfValue: return ValueCanonical(c.raw, c.float32, scratch);
    case Canon::kNumber: {
      // The display text is made into scratch, which then takes the
      // canonical text in its own room.
      auto n = normalize::NumericCanonical(ValueDisplay(c.raw, c.float32, scratch));
      if (!n) return ValueCanonical(c.raw, c.float32, scratch);
      scratch.assign(*n);
      return scratch;
    }
    case Canon::kDate: scratch = normalize::DateOnlyCanonicalOf(c.raw.as_instant()); return scratch;
    case Canon::kTrue: return "b:true";
    case Canon::kFalse: return "b:false";
    case Canon::kDateTimeText:
    case Canon::kDateText:
    case Canon::kNumberText: {
      const std::string& text = c.raw.as_text();
      std::optional<std::string> reduced =
          c.canon == Canon::kDateTimeText ? normalize::DateTimeCanonicalInLocation(text, nullptr)
          : c.canon == Canon::kDateText   ? normalize::DateOnlyCanonical(text)
                                          : normalize::NumericCanonical(text);
      if (!reduced) return ValueCanonical(c.raw, c.float32, scratch);
      scratch = std::move(*reduced);
      return scratch;
    }
  }
  return {};
}

std::string_view Row::CanonicalView(size_t i, std::string& scratch) const {
  return CanonicalOf(cells_[i], scratch);
}

std::string Row::CanonicalAt(size_t i) const {
  std::string scratch;
  return Owned(CanonicalOf(cells_[i], scratch), scratch);
}

namespace {

// A deferred datetime or date text against a typed instant of the other
// side, decided on the moment or day the text reads as: the reductions
// write exactly those. nullopt where only the texts can tell.
std::optional<bool> SameTextAndInstant(const Value& text, bool date, const Value& typed) {
  const Instant& t = typed.as_instant();
  if (!PlainInstant(t)) return std::nullopt;
  // MariaDB's own layout, read without the general scan: every row of a
  // datetime column paired across the two databases comes here.
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (normalize::ParsePlainDateTimeUTC(text.as_text(), &seconds, &nanos)) {
    if (date) return DayOf(seconds) == DayOf(t.seconds);
    return seconds == t.seconds && nanos == t.nanos;
  }
  std::optional<Instant> read = normalize::ParseDateTimeInLocation(text.as_text(), nullptr);
  // A text that reads as no instant keeps its "s:" text: never a "t:" or
  // "d:" one.
  if (!read) return false;
  if (date) return DayOf(read->seconds) == DayOf(t.seconds);
  if (!PlainInstant(*read)) return std::nullopt;
  return read->seconds == t.seconds && read->nanos == t.nanos;
}

}  // namespace

bool Row::SameCanonical(const Row& a, size_t i, const Row& b, size_t j) {
  const Cell& x = a.cells_[i];
  const Cell& y = b.cells_[j];
  // The common pair of a MariaDB and a PostgreSQL column: a datetime or
  // date text as read on one side, a typed instant on the other.
  auto text_and_instant = [](const Cell& text, const Cell& typed) -> std::optional<bool> {
    if (typed.raw.kind() != Value::Kind::kInstant) return std::nullopt;
    if (text.canon == Canon::kDateTimeText && typed.canon == Canon::kOfValue) {
      return SameTextAndInstant(text.raw, false, typed.raw);
    }
    if (text.canon == Canon::kDateText && typed.canon == Canon::kDate) {
      return SameTextAndInstant(text.raw, true, typed.raw);
    }
    return std::nullopt;
  };
  if (auto same = text_and_instant(x, y)) return *same;
  if (auto same = text_and_instant(y, x)) return *same;
  // A boolean against the other database's flag: "b:true" or "b:false" on
  // both sides, told by what each cell is.
  auto flag = [](const Cell& c) -> int {
    if (c.canon == Canon::kTrue) return 1;
    if (c.canon == Canon::kFalse) return 0;
    if (c.canon == Canon::kOfValue && c.raw.kind() == Value::Kind::kBool) return c.raw.as_bool();
    return -1;
  };
  if (const int fx = flag(x), fy = flag(y); fx >= 0 && fy >= 0) return fx == fy;
  if (x.canon == y.canon) {
    switch (x.canon) {
      case Canon::kStored: return a.TextAt(x.canonical) == b.TextAt(y.canonical);
      case Canon::kOfValue:
        if (auto same = SameOwnCanonical(x.raw, x.float32, y.raw, y.float32)) return *same;
        break;
      case Canon::kNumber:
        // Finite floats: the exact number of the shortest text is the value
        // itself at the precision it displays with.
        if (x.float32 == y.float32) return x.raw.as_float64() == y.raw.as_float64();
        break;
      case Canon::kDate: return DayOf(x.raw.as_instant().seconds) == DayOf(y.raw.as_instant().seconds);
      case Canon::kTrue:
      case Canon::kFalse: return true;
      case Canon::kDateTimeText:
      case Canon::kDateText:
      case Canon::kNumberText:
        // One text, one reduction; different texts may still name one
        // value ("1.5" and "1.50"), which only the reductions tell.
        if (x.raw.as_text() == y.raw.as_text()) return true;
        break;
    }
  }
  std::string xs, ys;
  return a.CanonicalOf(x, xs) == b.CanonicalOf(y, ys);
}

std::string_view Row::TextAt(Slot slot) const {
  return slot == kNoSlot ? std::string_view() : std::string_view(texts_[slot]);
}

void Row::PutText(Slot& slot, std::string text) {
  if (slot != kNoSlot) {
    texts_[slot] = std::move(text);
    return;
  }
  slot = static_cast<Slot>(texts_.size());
  texts_.push_back(std::move(text));
}

void Row::SetCell(size_t i, Value raw, std::string display, std::string canonical) {
  Cell& c = cells_[i];
  c.raw = std::move(raw);
  c.float32 = false;
  PutText(c.canonical, std::move(canonical));
  c.canon = Canon::kStored;
  std::string scratch;
  if (ValueDisplay(c.raw, false, scratch) != display) {
    PutText(c.display, std::move(display));
    c.shown = Shown::kOwn;
  } else {
    c.shown = Shown::kOfValue;
  }
}

void Row::OverrideCanonicalAt(size_t i, std::string text) {
  Cell& c = cells_[i];
  PutText(c.canonical, std::move(text));
  c.canon = Canon::kStored;
}

void Row::SetRawAt(size_t i, Value raw) {
  Cell& c = cells_[i];
  // Both texts stay as they were: keep them apart from the new value.
  if (c.canon != Canon::kStored) OverrideCanonicalAt(i, CanonicalAt(i));
  std::string old = DisplayAt(i);
  c.raw = std::move(raw);
  c.float32 = false;
  std::string scratch;
  if (c.shown != Shown::kOfValue || ValueDisplay(c.raw, false, scratch) != old) {
    PutText(c.display, std::move(old));
    c.shown = Shown::kOwn;
  }
}

bool Row::InstantCanonicalAs(size_t i, Canon canon) {
  Cell& c = cells_[i];
  if (c.raw.kind() != Value::Kind::kInstant || c.shown != Shown::kOfValue ||
      !PlainInstant(c.raw.as_instant())) {
    return false;
  }
  c.canon = canon;
  return true;
}

bool Row::DeferTextCanonical(size_t i, Canon canon) {
  Cell& c = cells_[i];
  // Only a text as read: its display text is its value, and its canonical
  // text when the reduction fails is the text's own, so equal texts give
  // equal canonical texts.
  if (c.raw.kind() != Value::Kind::kText || c.shown != Shown::kOfValue ||
      c.canon != Canon::kOfValue) {
    return false;
  }
  c.canon = canon;
  return true;
}

bool Row::DeferDateTimeAt(size_t i) { return DeferTextCanonical(i, Canon::kDateTimeText); }
bool Row::DeferDateAt(size_t i) { return DeferTextCanonical(i, Canon::kDateText); }
bool Row::DeferNumberAt(size_t i) { return DeferTextCanonical(i, Canon::kNumberText); }

bool Row::CanonicalAsInstantAt(size_t i) { return InstantCanonicalAs(i, Canon::kOfValue); }
bool Row::CanonicalAsDateAt(size_t i) { return InstantCanonicalAs(i, Canon::kDate); }

void Row::CanonicalAsFlagAt(size_t i, bool flag) {
  cells_[i].canon = flag ? Canon::kTrue : Canon::kFalse;
}

bool Row::CanonicalAsNumberAt(size_t i) {
  Cell& c = cells_[i];
  if (c.shown != Shown::kOfValue) return false;
  switch (c.raw.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kUint: c.canon = Canon::kOfValue; return true;
    case Value::Kind::kFloat64:
      if (!std::isfinite(c.raw.as_float64())) return false;
      c.canon = Canon::kNumber;
      return true;
    default: return false;
  }
}

int Row::Position(std::string_view column) const {
  if (!shape_) return -1;
  int i = shape_->Find(column);
  return i >= 0 && static_cast<size_t>(i) < cells_.size() ? i : -1;
}

std::optional<std::string> Row::DisplayValue(std::string_view column) const {
  int i = Position(column);
  if (i < 0) return std::nullopt;
  return DisplayAt(static_cast<size_t>(i));
}

const Value* Row::RawValue(std::string_view column) const {
  int i = Position(column);
  return i < 0 ? nullptr : &cells_[static_cast<size_t>(i)].raw;
}

bool Row::HasColumn(std::string_view column) const { return Position(column) >= 0; }

std::string Row::CanonicalValue(std::string_view column) const {
  int i = Position(column);
  if (i >= 0) return CanonicalAt(static_cast<size_t>(i));
  for (const auto& [name, text] : extra_canonical_) {
    if (name == column) return text;
  }
  return {};
}

void Row::OverrideCanonicalValue(std::string_view column, std::string text) {
  int i = Position(column);
  if (i >= 0) {
    OverrideCanonicalAt(static_cast<size_t>(i), std::move(text));
    return;
  }
  for (auto& [name, old] : extra_canonical_) {
    if (name == column) {
      old = std::move(text);
      return;
    }
  }
  extra_canonical_.emplace_back(std::string(column), std::move(text));
}

void Row::Set(std::string_view column, Value raw, std::string display, std::string canonical) {
  int i = Position(column);
  if (i < 0) {
    // Copy on write: the shape may be shared with other rows.
    std::shared_ptr<RowShape> shape;
    if (shape_ && shape_.use_count() == 1) {
      shape = std::const_pointer_cast<RowShape>(shape_);
    } else {
      shape = std::make_shared<RowShape>(shape_ ? shape_->names() : std::vector<std::string>{});
    }
    shape->Append(std::string(column));
    shape_ = std::move(shape);
    cells_.emplace_back();
    i = static_cast<int>(cells_.size()) - 1;
    std::erase_if(extra_canonical_, [&](const auto& e) { return e.first == column; });
  }
  SetCell(static_cast<size_t>(i), std::move(raw), std::move(display), std::move(canonical));
}

std::string FormatQueryValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "<null>";
    case Value::Kind::kBool: return v.as_bool() ? "true" : "false";
    case Value::Kind::kInt: return IntText(v.as_int());
    case Value::Kind::kUint: return IntText(v.as_uint());
    case Value::Kind::kFloat64: return FormatFloat64(v.as_float64());
    case Value::Kind::kFloat32: return FormatFloat32(v.as_float32());
    case Value::Kind::kText:
    case Value::Kind::kBytes: return v.as_text();
    case Value::Kind::kInstant: return InstantMessageText(v.as_instant());
    case Value::Kind::kOther: return v.as_other();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Row reading

ScanPlan::ScanPlan(std::shared_ptr<const RowShape> shape, std::vector<std::string> key_columns)
    : shape_(std::move(shape)), key_columns_(std::move(key_columns)) {
  const auto& names = shape_->names();
  column_key_.assign(names.size(), -1);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string lower = base::ToLower(names[i]);
    for (size_t k = 0; k < key_columns_.size(); ++k) {
      if (base::ToLower(key_columns_[k]) == lower) {
        column_key_[i] = static_cast<int>(k);
        break;
      }
    }
  }
}

ScanPlan::ScanPlan(std::shared_ptr<const RowShape> shape, std::vector<std::string> key_columns,
                   const std::unordered_map<std::string, size_t>& key_positions)
    : shape_(std::move(shape)), key_columns_(std::move(key_columns)) {
  const auto& names = shape_->names();
  column_key_.assign(names.size(), -1);
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = key_positions.find(base::ToLower(names[i]));
    if (it != key_positions.end() && it->second < key_columns_.size()) {
      column_key_[i] = static_cast<int>(it->second);
    }
  }
}

Result<Row> ScanRowValues(std::span<const Value> cells, const ScanPlan& plan) {
  std::vector<Value> copy(cells.begin(), cells.end());
  return TakeRowValues(copy, plan);
}

Result<Row> TakeRowValues(std::span<Value> cells, const ScanPlan& plan) {
  Row row;
  KO_TRY(TakeRowValuesInto(row, cells, plan));
  return row;
}

namespace {

// Makes a value NULL in place. Only the kinds that own memory are
// destroyed first: a number's storage is simply built over, without the
// variant's visit that a destructor or an assignment makes for every cell
// of every row read.
void ResetToNull(Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kInstant:
    case Value::Kind::kOther: std::destroy_at(&v); break;
    case Value::Kind::kBool:
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: break;
  }
  ::new (&v) Value();
}

// Where each key's value sits; most keys have few columns.
class KeyCells {
 public:
  explicit KeyCells(size_t keys) {
    if (keys > 8) {
      big_.resize(keys);
      cells_ = big_.data();
    }
    std::fill(cells_, cells_ + keys, -1);
  }
  void Note(const ScanPlan& plan, size_t i) {
    if (int k = plan.column_key()[i]; k >= 0) cells_[static_cast<size_t>(k)] = static_cast<int>(i);
  }
  const int* get() const { return cells_; }

 private:
  int small_[8];
  std::vector<int> big_;
  int* cells_ = small_;
};

}  // namespace

Result<void> TakeRowValuesInto(Row& row, std::span<Value> cells, const ScanPlan& plan) {
  const size_t n = std::min(cells.size(), plan.shape()->size());
  row.shape_ = plan.shape();
  row.cells_.reserve(plan.shape()->size());
  KeyCells key_cell(plan.key_columns().size());
  for (size_t i = 0; i < n; ++i) {
    Value& v = cells[i];
    // Each value is moved straight into its new cell: assigning it into a
    // default cell would visit both variants, once per cell of every row.
    const bool float32 = v.kind() == Value::Kind::kFloat32;
    Row::Cell& c =
        float32 ? row.cells_.emplace_back(Value::Float64(static_cast<double>(v.as_float32())))
                : row.cells_.emplace_back(std::move(v));
    c.canon = Row::Canon::kOfValue;
    c.shown = Row::Shown::kOfValue;
    c.float32 = float32;
    key_cell.Note(plan, i);
  }
  // A result with fewer values than names: the missing cells are NULL.
  row.cells_.resize(plan.shape()->size());
  return row.TakeKeys(plan, key_cell.get());
}

Result<void> TakeRowValuesInto(Row& row, Rows& rows, const ScanPlan& plan) {
  const size_t width = plan.shape()->size();
  // A shape made from this result's columns (the reads make theirs so) has
  // a cell for each value; any other goes through the values themselves.
  if (rows.Columns().size() != width) return TakeRowValuesInto(row, rows.Take(), plan);
  // A row built again in its page slot mostly has this shape already; its
  // count is shared by every row of the page, and touched by every copy.
  if (row.shape_ != plan.shape()) row.shape_ = plan.shape();
  row.KeyRaw.clear();
  row.Key.clear();
  row.texts_.clear();
  row.extra_canonical_.clear();
  // Cells that no value reaches stay blank, as above. The cells of the row
  // replaced are emptied where they stand, in the one pass over them.
  if (row.cells_.size() == width) {
    for (Row::Cell& c : row.cells_) {
      ResetToNull(c.raw);
      c.canonical = c.display = Row::kNoSlot;
      c.canon = Row::Canon::kStored;
      c.shown = Row::Shown::kBlank;
      c.float32 = false;
    }
  } else {
    row.cells_.clear();
    row.cells_.resize(width);
  }
  struct Places final : ValueSink {
    explicit Places(std::vector<Row::Cell>& c) : cells(c) {}
    Value& Place(size_t i) override { return cells[i].raw; }
    std::vector<Row::Cell>& cells;
  } places(row.cells_);
  const size_t built = std::min(rows.TakeInto(places), width);
  KeyCells key_cell(plan.key_columns().size());
  for (size_t i = 0; i < built; ++i) {
    Row::Cell& c = row.cells_[i];
    if (c.raw.kind() == Value::Kind::kFloat32) {
      c.raw = Value::Float64(static_cast<double>(c.raw.as_float32()));
      c.float32 = true;
    }
    c.canon = Row::Canon::kOfValue;
    c.shown = Row::Shown::kOfValue;
    key_cell.Note(plan, i);
  }
  return row.TakeKeys(plan, key_cell.get());
}

Result<void> Row::TakeKeys(const ScanPlan& plan, const int* key_cell) {
  const auto& keys = plan.key_columns();
  if (keys.empty()) return {};
  // The common key, one integer: its value and its digits, without the
  // general copy and display of a value (every row read comes here).
  if (keys.size() == 1 && key_cell[0] >= 0) {
    const Cell& c = cells_[static_cast<size_t>(key_cell[0])];
    if (c.raw.kind() == Value::Kind::kInt && c.shown == Shown::kOfValue) {
      const int64_t v = c.raw.as_int();
      KeyRaw.push_back(Value::Int(v));
      Key.resize_and_overwrite(20, [v](char* p, size_t n) {
        return static_cast<size_t>(std::to_chars(p, p + n, v).ptr - p);
      });
      return {};
    }
  }
  KeyRaw.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    int i = key_cell[k];
    if (i < 0 || cells_[static_cast<size_t>(i)].raw.is_null()) {
      return Fail(fmt::format("key column {} produced a null value; Kelp Otter requires non-null keys",
                              keys[k]));
    }
    KeyRaw.push_back(cells_[static_cast<size_t>(i)].raw);
  }
  if (keys.size() == 1) {
    // Made in the key's own room (a number's text fits there without an
    // allocation); a text key is copied once.
    std::string_view shown = DisplayView(static_cast<size_t>(key_cell[0]), Key);
    if (shown.data() != Key.data()) Key.assign(shown);
  } else {
    std::string scratch;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) Key += ", ";
      Key += keys[k];
      Key += '=';
      Key += DisplayView(static_cast<size_t>(key_cell[k]), scratch);
    }
  }
  return {};
}

Result<Row> ScanRowValues(std::span<const Value> cells, const std::shared_ptr<const RowShape>& shape,
                          const std::vector<std::string>& key_columns,
                          const std::unordered_map<std::string, size_t>& key_positions) {
  return ScanRowValues(cells, ScanPlan(shape, key_columns, key_positions));
}

std::string FormatKey(const std::vector<std::string>& key_columns,
                      const std::vector<std::string>& key_display) {
  if (key_columns.size() == 1 && !key_display.empty()) return key_display[0];
  std::string out;
  for (size_t k = 0; k < key_columns.size(); ++k) {
    if (k > 0) out += ", ";
    out += key_columns[k];
    out += '=';
    if (k < key_display.size()) out += key_display[k];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Key order

namespace {

enum class NumKind { kNone, kInt, kUint, kFloat, kText };

// Plain decimal integers of up to 18 digits, the common form of numeric text
// keys, are read without the exact-number parser.
bool SmallDecimal(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t digits = s.size() - i;
  if (digits == 0 || digits > 18) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// A text that cannot begin a number (after optional white space) is
// rejected without parsing.
bool MayBeNumber(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s.front());
  if (c >= 0x80 || IsAsciiSpace(c)) return true;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The exact rational value of a key part, when it has one. Small integers
// are kept as machine integers; everything else goes through GMP.
struct NumericKey {
  bool has = false;
  bool small = false;   // value in i64 (or u64 when is_uint)
  bool is_uint = false;
  int64_t i = 0;
  uint64_t u = 0;
  bool is_double = false;
  double d = 0;
  std::optional<mpq_class> q;  // when !small && !is_double
};

NumericKey GetNumericKey(const Value& v) {
  NumericKey k;
  switch (v.kind()) {
    case Value::Kind::kInt:
      k.has = k.small = true;
      k.i = v.as_int();
      break;
    case Value::Kind::kUint:
      k.has = k.small = k.is_uint = true;
      k.u = v.as_uint();
      break;
    case Value::Kind::kFloat64:
    case Value::Kind::kFloat32: {
      double d = v.kind() == Value::Kind::kFloat64 ? v.as_float64()
                                                   : static_cast<double>(v.as_float32());
      if (std::isfinite(d)) {
        k.has = k.is_double = true;
        k.d = d;
      }
      break;
    }
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string& s = v.as_text();
      if (!MayBeNumber(s)) break;
      if (SmallDecimal(s, &k.i)) {
        k.has = k.small = true;
        break;
      }
      if (auto q = normalize::ParseExactNumber(s)) {
        k.has = true;
        k.q = std::move(q);
      }
      break;
    }
    default: break;
  }
  return k;
}

mpq_class ToRational(const NumericKey& k) {
  if (k.is_double) return mpq_class(k.d);  // exact: a double is a dyadic rational
  if (k.small) {
    mpz_class z;
    if (k.is_uint) {
      z = static_cast<unsigned long>(k.u);
    } else {
      z = static_cast<long>(k.i);
    }
    return mpq_class(z);
  }
  return *k.q;
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int CompareNumeric(const NumericKey& a, const NumericKey& b) {
  if (a.small && b.small) {
    if (!a.is_uint && !b.is_uint) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    if (a.is_uint && b.is_uint) return a.u < b.u ? -1 : (a.u > b.u ? 1 : 0);
    if (a.is_uint) return b.i < 0 ? 1 : (a.u < static_cast<uint64_t>(b.i) ? -1 : (a.u > static_cast<uint64_t>(b.i) ? 1 : 0));
    return a.i < 0 ? -1 : (static_cast<uint64_t>(a.i) < b.u ? -1 : (static_cast<uint64_t>(a.i) > b.u ? 1 : 0));
  }
  if (a.is_double && b.is_double) return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
  return Sign(cmp(ToRational(a), ToRational(b)));
}

// The text form for ordering (stringifyComparable).
std::string ComparableText(const Value& v) {
  if (v.kind() == Value::Kind::kInstant) return InstantText(v.as_instant());
  return FormatQueryValue(v);
}

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return Sign(c);
}

bool IsTextKind(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes;
}

// The moment of a datetime key part: an instant's own, a text's as the
// datetime value columns read it (zoneless in UTC).
std::optional<base::Instant> KeyInstant(const Value& v) {
  if (v.kind() == Value::Kind::kInstant) return v.as_instant();
  if (IsTextKind(v)) return normalize::ParseDateTimeInLocation(v.as_text(), nullptr);
  return std::nullopt;
}

// The UTC calendar date of a date key part, as days since the epoch: the
// date-only value columns compare an instant and a text by that date.
std::optional<int64_t> KeyDate(const Value& v) {
  std::optional<base::Instant> t;
  if (v.kind() == Value::Kind::kInstant) {
    t = v.as_instant();
  } else if (IsTextKind(v)) {
    t = normalize::ParseTemporalValue(v.as_text());
  }
  if (!t) return std::nullopt;
  constexpr int64_t kDay = 86400;
  return t->seconds >= 0 ? t->seconds / kDay : -((-t->seconds + kDay - 1) / kDay);
}

int CompareFoldedAscii(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Where a float key's NaN and infinities stand among numbers: as
// PostgreSQL orders float and numeric keys, -Infinity before every number,
// Infinity after every one and NaN after Infinity, all NaNs equal. 0 for
// any finite number; nullopt for a value that is no number (its text
// orders it then). PostgreSQL's numeric reads as the text that spells it.
std::optional<int> NonFiniteRank(const Value& v) {
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::kFloat64: d = v.as_float64(); break;
    case Value::Kind::kFloat32: d = v.as_float32(); break;
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string_view t = v.as_text();
      if (t == "NaN") return 2;
      if (t == "Infinity") return 1;
      if (t == "-Infinity") return -1;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
  if (std::isnan(d)) return 2;
  if (std::isinf(d)) return d > 0 ? 1 : -1;
  return 0;
}

// The order of two key parts of which one at least is a NaN or an
// infinity and the other a number too; nullopt otherwise. `a_number`: a
// has an exact value.
std::optional<int> CompareNonFinite(const Value& a, bool a_number, const Value& b) {
  std::optional<int> ra = a_number ? 0 : NonFiniteRank(a);
  if (!ra) return std::nullopt;
  std::optional<int> rb = NonFiniteRank(b);
  if (!rb || *rb == 0) {
    if (!GetNumericKey(b).has) return std::nullopt;
    rb = 0;
  }
  if (*ra == 0 && *rb == 0) return std::nullopt;
  return *ra < *rb ? -1 : (*ra > *rb ? 1 : 0);
}

int CompareUuidSegments(std::string_view a, std::string_view b);

Result<int> CompareKeyValue(const Value& a, const Value& b, KeyOrder order) {
  if (a.is_null() || b.is_null()) return Fail("cannot compare null key values");
  // Fast paths for the kinds that keys usually have.
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
  }
  bool a_text = IsTextKind(a);
  bool b_text = IsTextKind(b);
  switch (order) {
    case KeyOrder::kDate: {
      auto da = KeyDate(a);
      auto db = da ? KeyDate(b) : std::nullopt;
      if (da && db) return *da < *db ? -1 : (*da > *db ? 1 : 0);
      order = KeyOrder::kBytes;
      break;
    }
    case KeyOrder::kInstant: {
      auto ta = KeyInstant(a);
      auto tb = ta ? KeyInstant(b) : std::nullopt;
      if (ta && tb) return ta->CompareMoment(*tb);
      order = KeyOrder::kBytes;
      break;
    }
    case KeyOrder::kUuid:
      if (a_text && b_text) return CompareFoldedAscii(a.as_text(), b.as_text());
      order = KeyOrder::kBytes;
      break;
    case KeyOrder::kUuidSegments:
      if (a_text && b_text) return CompareUuidSegments(a.as_text(), b.as_text());
      order = KeyOrder::kBytes;
      break;
    default: break;
  }
  // A text column orders '10' before '9', as the database does under a
  // binary collation; only a number column's texts (decimals) mean values.
  if (order == KeyOrder::kBytes && a_text && b_text) {
    return CompareBytes(a.as_text(), b.as_text());
  }
  NumericKey na = GetNumericKey(a);
  if (na.has) {
    NumericKey nb = GetNumericKey(b);
    if (nb.has) return CompareNumeric(na, nb);
  }
  if (auto c = CompareNonFinite(a, na.has, b)) return *c;
  if (a.kind() == Value::Kind::kInstant && b.kind() == Value::Kind::kInstant) {
    return a.as_instant().CompareMoment(b.as_instant());
  }
  if (a_text && b_text) return CompareBytes(a.as_text(), b.as_text());
  return CompareBytes(a_text ? a.as_text() : ComparableText(a),
                      b_text ? b.as_text() : ComparableText(b));
}

}  // namespace

namespace {

// The 32 hex digits of UuidSegmentText's "1" form, lower case, into out;
// false for a text not in the canonical form.
bool UuidSegmentDigits(std::string_view text, char* out) {
  if (text.size() != 36) return false;
  char t[36];
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    t[i] = c;
  }
  const std::string_view v(t, 36);
  // Byte 6 holds the version in its high half, byte 8 the variant in its
  // high bits; as the text spells them, hex digits order as bytes do.
  const std::string_view version = v.substr(14, 2);
  const bool swapped = version >= "01" && version <= "5f" && v[19] >= '8';
  static constexpr std::pair<int, int> kSwapped[] = {{24, 12}, {19, 4}, {14, 4}, {9, 4}, {0, 8}};
  static constexpr std::pair<int, int> kAsIs[] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};
  for (auto [at, n] : swapped ? kSwapped : kAsIs) {
    std::memcpy(out, t + at, static_cast<size_t>(n));
    out += n;
  }
  return true;
}

int CompareUuidSegments(std::string_view a, std::string_view b) {
  char da[32], db[32];
  const bool ca = UuidSegmentDigits(a, da);
  const bool cb = UuidSegmentDigits(b, db);
  if (ca && cb) {
    const int c = std::memcmp(da, db, 32);
    return (c > 0) - (c < 0);
  }
  if (ca != cb) return ca ? 1 : -1;
  return CompareFoldedAscii(a, b);
}

}  // namespace

std::string UuidSegmentText(std::string_view text) {
  char digits[32];
  if (UuidSegmentDigits(text, digits)) return "1" + std::string(digits, 32);
  std::string out = "0";
  for (char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

KeyOrder KeyOrderOfType(std::string_view database_type) {
  if (base::TrimSpace(database_type).empty()) return KeyOrder::kValue;
  auto family = schema::FamilyOf(schema::NormalizeType(database_type));
  return family == schema::TypeFamily::kInteger || family == schema::TypeFamily::kNumeric
             ? KeyOrder::kValue
             : KeyOrder::kBytes;
}

Result<int> CompareKeyTuples(std::span<const Value> left, std::span<const Value> right,
                             std::span<const KeyOrder> orders) {
  if (left.size() != right.size()) {
    return Fail(fmt::format("cannot compare key tuples with different arity ({} vs {})",
                            left.size(), right.size()));
  }
  for (size_t i = 0; i < left.size(); ++i) {
    // Integer parts of a longer key are settled here too.
    if (left[i].kind() == Value::Kind::kInt && right[i].kind() == Value::Kind::kInt) {
      if (left[i].as_int() != right[i].as_int()) return left[i].as_int() < right[i].as_int() ? -1 : 1;
      continue;
    }
    auto c = CompareKeyValue(left[i], right[i], i < orders.size() ? orders[i] : KeyOrder::kValue);
    if (!c) return FailWrap(fmt::format("compare key part {}", i + 1), std::move(c).error());
    if (*c != 0) return *c;
  }
  return 0;
}

}  // namespace kelpotter::datasource
