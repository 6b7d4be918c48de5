// A typed database value: what the access layer hands back for one cell and
// takes as one statement argument.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/timefmt.h"

namespace kelpotter::datasource {

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A value of a kind the row model has no form for, carried as the driver's
// default rendering of it.
struct OtherValue {
  std::string rendering;
  bool operator==(const OtherValue&) const = default;
};

using Instant = base::Instant;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat32, kFloat64, kText, kBytes, kInstant, kOther };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(std::in_place_index<1>, b); }
  static Value Int(int64_t i) { return Value(std::in_place_index<2>, i); }
  static Value Uint(uint64_t u) { return Value(std::in_place_index<3>, u); }
  static Value Float32(float f) { return Value(std::in_place_index<4>, f); }
  static Value Float64(double d) { return Value(std::in_place_index<5>, d); }
  static Value Text(std::string s) { return Value(std::in_place_index<6>, std::move(s)); }
  static Value FromBytes(std::string b) { return Value(std::in_place_index<7>, Bytes{std::move(b)}); }
  static Value FromInstant(Instant t) { return Value(std::in_place_index<8>, std::move(t)); }
  static Value Other(std::string rendering) {
    return Value(std::in_place_index<9>, OtherValue{std::move(rendering)});
  }

  // A move builds the alternative it finds in place: the variant's own
  // move goes through a table of functions, once for every cell of every
  // row read.
  Value(Value&& o) noexcept : v_(Moved(o.v_)) {}
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  uint64_t as_uint() const { return std::get<3>(v_); }
  float as_float32() const { return std::get<4>(v_); }
  double as_float64() const { return std::get<5>(v_); }
  // Text, or the bytes of a byte string.
  const std::string& as_text() const {
    return v_.index() == 7 ? std::get<7>(v_).data : std::get<6>(v_);
  }
  const std::string& as_bytes() const { return std::get<7>(v_).data; }
  const Instant& as_instant() const { return std::get<8>(v_); }
  const std::string& as_other() const { return std::get<9>(v_).rendering; }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, float, double,
                               std::string, Bytes, Instant, OtherValue>;
  template <size_t I, typename... A>
  explicit Value(std::in_place_index_t<I> at, A&&... a) : v_(at, std::forward<A>(a)...) {}
  template <size_t I>
  static Storage Take(Storage& s) {
    return Storage(std::in_place_index<I>, std::move(*std::get_if<I>(&s)));
  }
  static Storage Moved(Storage& s) noexcept {
    switch (s.index()) {
      case 1: return Take<1>(s);
      case 2: return Take<2>(s);
      case 3: return Take<3>(s);
      case 4: return Take<4>(s);
      case 5: return Take<5>(s);
      case 6: return Take<6>(s);
      case 7: return Take<7>(s);
      case 8: return Take<8>(s);
      case 9: return Take<9>(s);
      default: return Storage();
    }
  }
  Storage v_;
};

}  // namespace kelpotter::datasource
