/*
 * Runs number texts through NumericCanonical and ParseExactNumber and holds both to the same
 * answer, either one canonical text or a refusal. The table tests hand their cases to
 * ExpectCanonical, which renders the parsed rational with RationalCanonical so that the two
 * results can be compared as text. Cases lie on both sides of the 64-bit boundary, where building
 * moves from machine words to GMP, and of the exponent limits. The size test also swaps GMP's
 * process-wide allocation functions for a while, to show that refused texts cause no large
 * allocation.
 */
#include <algorithm>
#include <string>

#include <gmp.h>
#include <gtest/gtest.h>

#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

struct NumberCase {
  const char* text;
  const char* want;  // nullptr: not a number
};

void ExpectCanonical(const NumberCase& c) {
  SCOPED_TRACE(c.text);
  auto got = NumericCanonical(c.text);
  if (c.want == nullptr) {
    // The streamed *got is evaluated only when the check fails, which is exactly when a value is
    // present.
    EXPECT_FALSE(got.has_value()) << *got;
    EXPECT_FALSE(ParseExactNumber(c.text).has_value());
    return;
  }
  // ASSERT_TRUE leaves only this helper, so the calling loop still runs its remaining cases; it
  // also keeps the dereference below from reading an empty optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c.want);
  // Both entry points read the same value.
  auto q = ParseExactNumber(c.text);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(RationalCanonical(*q), c.want);
}

// Several rows reach GMP for different reasons: 18446744073709551616 overflows the mantissa, 1p-64
// needs a shift outside the machine-word range, and 5e-28 cancels one five but still leaves the
// denominator 2^28 * 5^27, too large for 64 bits.
TEST(NumericCanonical, DecimalForms) {
  const NumberCase cases[] = {
      {"1.50", "n:3/2"},
      {"1.5", "n:3/2"},
      {"-0.25", "n:-1/4"},
      {"2.5e-1", "n:1/4"},
      {"1e2", "n:100"},
      {"100.00", "n:100"},
      {"1.234567e+06", "n:1234567"},
      {"10", "n:10"},
      {"-7", "n:-7"},
      {"+7", "n:7"},
      {"007", "n:7"},  // a leading zero is decimal outside fractions
      {"0", "n:0"},
      {"-0", "n:0"},
      {"-0.000", "n:0"},
      {" \t42\n ", "n:42"},
      {"\u00a042\u3000", "n:42"},
      {".5", "n:1/2"},
      {"5.", "n:5"},
      {"1E3", "n:1000"},
      {"1.5p3", "n:12"},
      {"3p-2", "n:3/4"},
      {"1P1", "n:2"},
      {"12.5e-3", "n:1/80"},
      {"0.1", "n:1/10"},
      {"123456789.987654321", "n:123456789987654321/1000000000"},
      {"-9223372036854775808", "n:-9223372036854775808"},
      {"18446744073709551615", "n:18446744073709551615"},
      {"18446744073709551616", "n:18446744073709551616"},
      {"123456789012345678901234567890", "n:123456789012345678901234567890"},
      {"1.00000000000000000000000000001", "n:100000000000000000000000000001/100000000000000000000000000000"},
      {"1e30", "n:1000000000000000000000000000000"},
      {"1e-30", "n:1/1000000000000000000000000000000"},
      {"5e-28", "n:1/2000000000000000000000000000"},
      {"1p70", "n:1180591620717411303424"},
      {"1p-64", "n:1/18446744073709551616"},
      {"", nullptr},
      {"   ", nullptr},
      {".", nullptr},
      {"-", nullptr},
      {"+.", nullptr},
      {"1,5", nullptr},
      {"1,000", nullptr},
      {"1.2.3", nullptr},
      {"abc", nullptr},
      {"NaN", nullptr},
      {"Inf", nullptr},
      {"-Infinity", nullptr},
      {"1 000", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {"e5", nullptr},
      {"1e5.5", nullptr},
      {"--1", nullptr},
      {"+-1", nullptr},
      {"1x", nullptr},
  };
  for (const auto& c : cases) ExpectCanonical(c);
}

// The base decides what a letter means. In 0x1.8e1 the digits are 0x18e1 = 6369 with three after
// the point, so the scale is 2^-12 and the result 6369/4096; in 0b1e2 the "e" ends the binary run
// and multiplies by 10^2.
TEST(NumericCanonical, PrefixedMantissas) {
  const NumberCase cases[] = {
      {"0x1F", "n:31"},
      {"0X1f", "n:31"},
      {"-0x10", "n:-16"},
      {"0x1e5", "n:485"},  // "e" is a hexadecimal digit, not an exponent
      {"0x1p4", "n:16"},
      {"0x1.8p1", "n:3"},
      {"0x.8", "n:1/2"},
      {"0b101", "n:5"},
      {"0B1.1", "n:3/2"},
      {"0b1e2", "n:100"},  // binary and octal mantissas take "e" as well
      {"0o17", "n:15"},
      {"0O7.4", "n:15/2"},
      {"0x", nullptr},
      {"0b", nullptr},
      {"0b102", nullptr},
      {"0o8", nullptr},
      {"0x1G", nullptr},
      {"0xp1", nullptr},
      {"0x1.8e1", "n:6369/4096"},  // still all hexadecimal digits
  };
  for (const auto& c : cases) ExpectCanonical(c);
}

// Each side picks its own base, so 10/010 is 10/8 = 5/4. 08/1 fails because 8 is no octal digit,
// and 1/-2 because only the numerator may carry a sign. The long pair overflows 64 bits on both
// sides and is halved by GMP's own reduction.
TEST(NumericCanonical, Fractions) {
  const NumberCase cases[] = {
      {"6/4", "n:3/2"},
      {"-6/4", "n:-3/2"},
      {"+6/4", "n:3/2"},
      {"0/5", "n:0"},
      {"-0/5", "n:0"},
      {"10/5", "n:2"},
      {"017/1", "n:15"},  // a leading zero means octal here
      {"10/010", "n:5/4"},
      {"0/1", "n:0"},
      {"0x10/0b11", "n:16/3"},
      {"0o10/3", "n:8/3"},
      {"0_7/2", "n:7/2"},
      {"36893488147419103232/36893488147419103234", "n:18446744073709551616/18446744073709551617"},
      {"1/0", nullptr},
      {"1/00", nullptr},
      {"1/-2", nullptr},
      {"1/+2", nullptr},
      {"1 / 2", nullptr},
      {"1/ 2", nullptr},
      {"1/2/3", nullptr},
      {"1.5/2", nullptr},
      {"1/2.5", nullptr},
      {"1e2/3", nullptr},
      {"08/1", nullptr},
      {"1/09", nullptr},
      {"/2", nullptr},
      {"1/", nullptr},
  };
  for (const auto& c : cases) ExpectCanonical(c);
}

// An underscore needs a digit or a base prefix before it and a digit of the same base after it.
// Hence 0x_1F reads as 31, while 1_.5 and 1._5 fail on either side of the point.
TEST(NumericCanonical, Underscores) {
  const NumberCase cases[] = {
      {"1_000", "n:1000"},
      {"1_000_000.000_1", "n:10000000001/10000"},
      {"0x_1F", "n:31"},
      {"0b_1_0", "n:2"},
      {"1e1_0", "n:10000000000"},
      {"1_000/1_0", "n:100"},
      {"0x_10/0_10", "n:2"},
      {"_1", nullptr},
      {"1_", nullptr},
      {"1__0", nullptr},
      {"1_.5", nullptr},
      {"1._5", nullptr},
      {"1_e5", nullptr},
      {"1e_5", nullptr},
      {"1e5_", nullptr},
      {"0_x1", nullptr},
      {"0x__1", nullptr},
      {"0x_", nullptr},
      {"1_/2", nullptr},
      {"1/_2", nullptr},
      {"-_1", nullptr},
  };
  for (const auto& c : cases) ExpectCanonical(c);
}

// The largest block GMP asks for while one is alive; GMP's own allocator
// does the work.
class LargestGmpBlock {
 public:
  // Only one instance may be alive at a time: a second would save Alloc as the function to forward
  // to, and Alloc would then call itself without end.
  LargestGmpBlock() {
    mp_get_memory_functions(&alloc_, &realloc_, &free_);
    largest_ = 0;
    mp_set_memory_functions(&Alloc, &Realloc, free_);
  }
  // Blocks handed out through the hooks came from the saved allocator, so they can still be freed
  // after it is restored.
  ~LargestGmpBlock() { mp_set_memory_functions(alloc_, realloc_, free_); }
  size_t bytes() const { return largest_; }

 private:
  static void* Alloc(size_t n) {
    largest_ = std::max(largest_, n);
    return alloc_(n);
  }
  // Counts the full new size, not the growth, since that is the block GMP ends up holding.
  static void* Realloc(void* p, size_t old_size, size_t n) {
    largest_ = std::max(largest_, n);
    return realloc_(p, old_size, n);
  }
  // Static because GMP calls plain function pointers and passes them no object to find this state
  // by.
  static inline void* (*alloc_)(size_t) = nullptr;
  static inline void* (*realloc_)(void*, size_t, size_t) = nullptr;
  static inline void (*free_)(void*, size_t) = nullptr;
  static inline size_t largest_ = 0;
};

// Limits apply to the summed powers before the value is looked at, so 0e9999999 is refused
// although it is zero.
TEST(NumericCanonical, SizeLimits) {
  const NumberCase cases[] = {
      {"1e1000001", nullptr},
      {"1e-1000001", nullptr},
      {"1p10000001", nullptr},
      {"1p-10000001", nullptr},
      {"0e9999999", nullptr},
      {"1e99999999999999999999999999", nullptr},
      {"1e-99999999999999999999999999", nullptr},
      {"1e999999999", nullptr},
  };
  for (const auto& c : cases) ExpectCanonical(c);

  // The exponent and the digits after the point are taken together.
  auto shifted = NumericCanonical("0.1e1000001");
  // One digit after the point gives -1 + 1000001 = 1000000, exactly the largest power of ten
  // accepted.
  ASSERT_TRUE(shifted.has_value());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a million digits.
  EXPECT_TRUE(*shifted == "n:1" + std::string(1000000, '0'));
  // The power of ten is read off the text, not off the reduced value.
  EXPECT_FALSE(NumericCanonical("10e-1000001").has_value());

  // Right at the limits.
  auto at_limit = NumericCanonical("1e1000000");
  ASSERT_TRUE(at_limit.has_value());
  // Two characters for "n:", then a 1 and a million zeros.
  EXPECT_EQ(at_limit->size(), 2 + 1000001u);
  auto q = ParseExactNumber("1p-10000000");
  ASSERT_TRUE(q.has_value());
  // 2^10000000 is a one followed by ten million zero bits.
  EXPECT_EQ(mpz_sizeinbase(q->get_den_mpz_t(), 2), 10000001u);

  // A rejected size must be refused before any big power is built: the
  // powers 10^999999999 and 10^9999999999 would take gigabytes of GMP.
  for (const char* text : {"1e999999999", "-1.5E+9999999999"}) {
    // Built anew for each text, so the maximum starts from zero and covers just the two calls
    // below.
    LargestGmpBlock largest;
    EXPECT_FALSE(NumericCanonical(text).has_value()) << text;
    EXPECT_FALSE(ParseExactNumber(text).has_value()) << text;
    EXPECT_LT(largest.bytes(), size_t{1} << 16) << text;
  }
}

TEST(NumericCanonical, LongMantissasReduce) {
  // Many shared factors of two and five, far beyond 64 bits.
  std::string text = "1" + std::string(400, '0') + "." + std::string(400, '0');
  // The mantissa is 10^800 with 400 digits after the point. GMP strips all 800 fives, the
  // denominator takes 400 of them, and the other 400 are multiplied back.
  EXPECT_EQ(NumericCanonical(text), "n:1" + std::string(400, '0'));
  // Leading zeros leave the mantissa at 5, which fits a word, but the scale is 10^-301. One five
  // cancels, leaving 2^301 * 5^300 = 2 * 10^300 below the line.
  EXPECT_EQ(NumericCanonical("0." + std::string(300, '0') + "5"),
            "n:1/2" + std::string(300, '0'));
  // 2^70 / 10^3 = 2^67 / 5^3.
  EXPECT_EQ(NumericCanonical("1180591620717411303.424"), "n:147573952589676412928/125");
}

TEST(RationalCanonical, Forms) {
  EXPECT_EQ(RationalCanonical(mpq_class(0)), "n:0");
  EXPECT_EQ(RationalCanonical(mpq_class(-7)), "n:-7");
  mpq_class q(6, 4);
  // The two-argument constructor does not reduce, and RationalCanonical prints the parts as they
  // stand, so without this call the text would be n:6/4.
  q.canonicalize();
  EXPECT_EQ(RationalCanonical(q), "n:3/2");
  EXPECT_EQ(RationalCanonical(-q), "n:-3/2");
}

}  // namespace
}  // namespace kelpotter::normalize
