/*
 * Checks the operators of BLData, mostly by tables that pair two operands with the expected
 * result. An Arg describes an operand; Make turns it into a BLData and Visit hands it over as a
 * plain C++ value, so one row exercises both sets of overloads. Results are judged by their kind
 * and by the text the char* conversion gives. Separate tests cover what a row cannot show: which
 * object is returned, who owns a text, and addresses wider than 32 bits.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "bl/BLData.h"

namespace {

// An operand of any of the five types; kEmpty exists only as a BLData.
struct Arg {
  // type tells which one of the fields below counts; the others stay zero or null.
  enum Type { kInt, kDouble, kPointer, kText, kEmpty } type;
  int n;
  double d;
  uintptr_t p;
  const char* s;
};
// The helpers keep table rows short. S stores the pointer without copying, which is enough for
// string literals.
Arg I(int n) { return {Arg::kInt, n, 0, 0, nullptr}; }
Arg D(double d) { return {Arg::kDouble, 0, d, 0, nullptr}; }
Arg P(uintptr_t p) { return {Arg::kPointer, 0, 0, p, nullptr}; }
Arg S(const char* s) { return {Arg::kText, 0, 0, 0, s}; }
Arg E() { return {Arg::kEmpty, 0, 0, 0, nullptr}; }

void* Address(uintptr_t a) { return reinterpret_cast<void*>(a); }

// The value of the argument's own kind (integer, double, pointer, string, empty).
BLData Make(const Arg& a) {
  // S("") and E() are different operands: the first is a string of length zero, the second has no
  // kind but kEmpty. Adding them to 5 gives the string "5" and the integer 5.
  switch (a.type) {
    case Arg::kInt: return BLData(a.n, BLData::kInteger);
    case Arg::kDouble: return BLData(a.d, BLData::kDouble);
    case Arg::kPointer: return BLData(Address(a.p), BLData::kPointer);
    case Arg::kText: return BLData(a.s, BLData::kString);
    default: return BLData();
  }
}

// Calls f with the argument as a plain int, double, void* or const char*.
template <typename F>
decltype(auto) Visit(const Arg& a, F f) {
  // All branches must return the same type, because the return type is deduced. An empty Arg would
  // arrive here as a null const char*, so callers test for kEmpty first.
  switch (a.type) {
    case Arg::kInt: return f(a.n);
    case Arg::kDouble: return f(a.d);
    case Arg::kPointer: return f(Address(a.p));
    default: return f(a.s);
  }
}

// T is deduced from the argument and so selects the overload under test. The operator's own
// reference is passed on, which lets the caller check that op= returned its left operand. An op
// that is not listed means %.
template <typename T>
BLData& Compound(BLData& a, char op, T x) {
  switch (op) {
    case '+': return a += x;
    case '-': return a -= x;
    case '*': return a *= x;
    case '/': return a /= x;
    default: return a %= x;
  }
}

// The left operand comes in by reference, so the caller can look afterwards whether the operator
// changed it.
template <typename T>
BLData Binary(BLData& a, char op, T x) {
  switch (op) {
    case '+': return a + x;
    case '-': return a - x;
    case '*': return a * x;
    case '/': return a / x;
    default: return a % x;
  }
}

// "nan" stands for any NaN ("nan" or "-nan").
void ExpectValue(BLData& v, int kind, const char* text) {
  // EXPECT does not stop the test, so a wrong kind is reported together with the text. The text
  // also pins the format: integers in decimal, doubles with six decimals, pointers as 0x and at
  // least eight hex digits.
  EXPECT_EQ(v.Kind(), kind);
  if (std::string(text) == "nan") {
    EXPECT_TRUE(std::isnan(static_cast<double>(v))) << static_cast<char*>(v);
  } else {
    EXPECT_STREQ(static_cast<char*>(v), text);
  }
}

// kind and text describe the result, and the same pair must come out of all the forms in which the
// row is run.
struct ArithCase {
  Arg left;
  char op;
  Arg right;
  int kind;
  const char* text;
};

// Each row runs four ways: op= and op, with the plain operand and with the
// same operand as a BLData. An empty right operand exists only as a BLData.
void RunArithmetic(const ArithCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const ArithCase& c = cases[i];
    // The temporaries live until the end of the statement, and Message copies their text before
    // that.
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << static_cast<char*>(Make(c.left))
                                    << " " << c.op << "= " << static_cast<char*>(Make(c.right)));
    BLData original = Make(c.left);
    // Kept as a std::string, because the char* points into the BLData itself.
    const std::string original_text = static_cast<char*>(original);
    if (c.right.type != Arg::kEmpty) {
      BLData a = Make(c.left);
      // Comparing addresses shows that op= returned the operand itself and not an equal copy.
      BLData* self = Visit(c.right, [&](auto x) { return &Compound(a, c.op, x); });
      EXPECT_EQ(self, &a);
      ExpectValue(a, c.kind, c.text);

      // Each form starts from a fresh left operand, since op= has already changed the one above.
      BLData b = Make(c.left);
      BLData result = Visit(c.right, [&](auto x) { return Binary(b, c.op, x); });
      ExpectValue(result, c.kind, c.text);
      EXPECT_EQ(b.Kind(), original.Kind());  // the left operand is untouched
      EXPECT_EQ(original_text, static_cast<char*>(b));
    }
    BLData a = Make(c.left);
    // Here T is BLData and is passed by value, so the right operand is also copied on its way.
    EXPECT_EQ(&Compound(a, c.op, Make(c.right)), &a);
    ExpectValue(a, c.kind, c.text);

    BLData b = Make(c.left);
    BLData result = Binary(b, c.op, Make(c.right));
    ExpectValue(result, c.kind, c.text);
    EXPECT_EQ(original_text, static_cast<char*>(b));
  }
}

constexpr int kE = BLData::kEmpty;
constexpr int kI = BLData::kInteger;
constexpr int kD = BLData::kDouble;
constexpr int kP = BLData::kPointer;
constexpr int kS = BLData::kString;

// The left operand's kind decides the result's kind. The exception is an integer or pointer plus a
// text without a leading number: both sides are then joined as a string. "12abc" still counts as
// 12, while "+x" has no digit and is joined. A double treats such a text as 0, and an empty left
// operand stays empty.
TEST(BLDataOperators, Add) {
  // Out-of-range right operands saturate before the sum wraps: "99999999999" becomes 2147483647,
  // and added to INT32_MAX that is 4294967294, which reads as -2 in 32 bits. 1e300 saturates
  // likewise, and 5 more gives -2147483644.
  const ArithCase cases[] = {
      {I(5), '+', I(3), kI, "8"},
      {I(5), '+', D(2.9), kI, "7"},  // the double is truncated first
      {I(5), '+', D(-2.9), kI, "3"},
      {I(5), '+', P(3), kI, "8"},
      {I(5), '+', P(0xFFFFFFFF), kI, "4"},  // the address's bits, signed
      {I(5), '+', S("12abc"), kI, "17"},
      {I(5), '+', S(" 3"), kI, "8"},
      {I(5), '+', S("-2"), kI, "3"},
      {I(5), '+', S("0x10"), kI, "5"},  // strtol reads the 0
      {I(5), '+', S("abc"), kS, "5abc"},
      {I(5), '+', S(""), kS, "5"},
      {I(5), '+', S("+x"), kS, "5+x"},
      {I(-3), '+', S("x"), kS, "-3x"},
      {I(INT32_MAX), '+', I(1), kI, "-2147483648"},  // wraps
      {I(INT32_MAX), '+', S("99999999999"), kI, "-2"},
      {I(5), '+', D(1e300), kI, "-2147483644"},  // saturated to INT32_MAX, then wraps
      {I(5), '+', D(NAN), kI, "5"},
      {I(5), '+', E(), kI, "5"},
      {P(255), '+', I(1), kP, "0x00000100"},
      {P(0xFFFFFFFF), '+', I(1), kP, "0x00000000"},
      {P(5), '+', D(2.9), kP, "0x00000007"},
      {P(5), '+', S("3"), kP, "0x00000008"},
      {P(5), '+', S("abc"), kS, "5abc"},
      {P(0xFFFFFFF9), '+', S("x"), kS, "-7x"},
      {D(1.5), '+', I(1), kD, "2.500000"},
      {D(1.5), '+', D(2.25), kD, "3.750000"},
      {D(1.5), '+', P(2), kD, "3.500000"},
      {D(1.5), '+', S("0.5"), kD, "2.000000"},
      {D(1.5), '+', S("abc"), kD, "1.500000"},
      {S("ab"), '+', I(1), kS, "ab1"},
      {S("ab"), '+', I(-1), kS, "ab-1"},
      {S("ab"), '+', D(1.5), kS, "ab1.500000"},
      {S("ab"), '+', P(255), kS, "ab0x000000FF"},
      {S("ab"), '+', S("cd"), kS, "abcd"},
      {S("ab"), '+', S(""), kS, "ab"},
      {S(""), '+', I(7), kS, "7"},
      {S("ab"), '+', E(), kS, "ab"},
      {E(), '+', I(1), kE, "*NULL*"},
      {E(), '+', D(1.5), kE, "*NULL*"},
      {E(), '+', P(1), kE, "*NULL*"},
      {E(), '+', S("x"), kE, "*NULL*"},
      {E(), '+', E(), kE, "*NULL*"},
  };
  // The row count comes from the array, so a new row runs without further changes.
  RunArithmetic(cases, sizeof cases / sizeof cases[0]);
}

// Unlike +, subtraction never joins: a text without a number counts as 0, and a string on the left
// stays as it is. Integers and small addresses wrap in 32 bits, so address 0 minus 1 is
// 0xFFFFFFFF.
TEST(BLDataOperators, Subtract) {
  const ArithCase cases[] = {
      {I(5), '-', I(3), kI, "2"},
      {I(5), '-', D(2.9), kI, "3"},
      {I(5), '-', P(2), kI, "3"},
      {I(5), '-', S("2x"), kI, "3"},
      {I(5), '-', S("abc"), kI, "5"},  // no kind change: atol gives 0
      {I(INT32_MIN), '-', I(1), kI, "2147483647"},
      {I(5), '-', E(), kI, "5"},
      {P(8), '-', I(1), kP, "0x00000007"},
      {P(0), '-', I(1), kP, "0xFFFFFFFF"},
      {D(1.5), '-', I(1), kD, "0.500000"},
      {D(1.5), '-', D(0.25), kD, "1.250000"},
      {D(1.5), '-', P(1), kD, "0.500000"},
      {D(1.5), '-', S("0.5"), kD, "1.000000"},
      {S("ab"), '-', I(1), kS, "ab"},
      {S("ab"), '-', D(1.5), kS, "ab"},
      {S("ab"), '-', P(1), kS, "ab"},
      {S("ab"), '-', S("a"), kS, "ab"},
      {E(), '-', I(1), kE, "*NULL*"},
      {E(), '-', S("1"), kE, "*NULL*"},
  };
  RunArithmetic(cases, sizeof cases / sizeof cases[0]);
}

// A string on the left is repeated, with the right operand as the count: 2.9 is cut to 2 and "x"
// reads as 0. An empty right operand leaves the string alone instead of counting as 0. For
// integers, "99999999999" saturates to 2147483647; five times that is 10737418235, which leaves
// 2147483643 in 32 bits.
TEST(BLDataOperators, Multiply) {
  const ArithCase cases[] = {
      {I(5), '*', I(3), kI, "15"},
      {I(5), '*', D(2.5), kI, "10"},  // not 12: the double is truncated first
      {I(5), '*', P(2), kI, "10"},
      {I(5), '*', S("4"), kI, "20"},
      {I(5), '*', S("x"), kI, "0"},
      {I(65536), '*', I(65536), kI, "0"},
      {I(INT32_MIN), '*', I(-1), kI, "-2147483648"},
      {I(5), '*', S("99999999999"), kI, "2147483643"},
      {P(4), '*', I(2), kP, "0x00000008"},
      {D(1.5), '*', I(2), kD, "3.000000"},
      {D(1.5), '*', D(1.5), kD, "2.250000"},
      {D(1.5), '*', P(2), kD, "3.000000"},
      {D(1.5), '*', S("2"), kD, "3.000000"},
      {S("ab"), '*', I(3), kS, "ababab"},
      {S("ab"), '*', I(1), kS, "ab"},
      {S("ab"), '*', I(0), kS, ""},
      {S("ab"), '*', I(-1), kS, ""},  // a negative count gives the empty text
      {S("ab"), '*', D(2.9), kS, "abab"},
      {S("ab"), '*', D(-2.9), kS, ""},
      {S("ab"), '*', S("2"), kS, "abab"},
      {S("ab"), '*', S("x"), kS, ""},
      {S("ab"), '*', P(2), kS, "abab"},  // a pointer counts by its address
      {S(""), '*', I(5), kS, ""},
      {S("ab"), '*', E(), kS, "ab"},
      {E(), '*', I(2), kE, "*NULL*"},
  };
  RunArithmetic(cases, sizeof cases / sizeof cases[0]);
}

// For integers and pointers the divisor is truncated first, so 0.5 is a division by zero and keeps
// the left operand. INT32_MIN / -1 has no 32-bit result and would be undefined in C++; it also
// keeps the left operand. Doubles follow floating-point rules instead and give inf or nan.
TEST(BLDataOperators, Divide) {
  const ArithCase cases[] = {
      {I(-7), '/', I(2), kI, "-3"},  // truncated toward zero
      {I(7), '/', I(-2), kI, "-3"},
      {I(7), '/', D(2.9), kI, "3"},
      {I(7), '/', P(2), kI, "3"},
      {I(7), '/', S("2"), kI, "3"},
      // No quotient: the left operand stays.
      {I(7), '/', I(0), kI, "7"},
      {I(7), '/', D(0.5), kI, "7"},
      {I(7), '/', P(0), kI, "7"},
      {I(7), '/', S("0"), kI, "7"},
      {I(7), '/', S("abc"), kI, "7"},
      {I(INT32_MIN), '/', I(-1), kI, "-2147483648"},
      {I(INT32_MIN), '/', D(-1.5), kI, "-2147483648"},
      {I(INT32_MIN), '/', S("-1"), kI, "-2147483648"},
      {I(INT32_MIN), '/', I(2), kI, "-1073741824"},
      {P(7), '/', I(2), kP, "0x00000003"},
      {P(0xFFFFFFF9), '/', I(2), kP, "0xFFFFFFFD"},  // -7 / 2, signed
      {P(7), '/', I(0), kP, "0x00000007"},
      {D(7.5), '/', I(2), kD, "3.750000"},
      {D(7.5), '/', D(2.5), kD, "3.000000"},
      {D(7.5), '/', P(2), kD, "3.750000"},
      {D(7.5), '/', S("2"), kD, "3.750000"},
      {D(1.0), '/', I(0), kD, "inf"},
      {D(-1.0), '/', D(0.0), kD, "-inf"},
      {D(1.0), '/', S("abc"), kD, "inf"},
      {D(0.0), '/', I(0), kD, "nan"},
      {S("ab"), '/', I(2), kS, "ab"},
      {S("ab"), '/', I(0), kS, "ab"},
      {E(), '/', I(0), kE, "*NULL*"},
  };
  RunArithmetic(cases, sizeof cases / sizeof cases[0]);
}

// Integers truncate the right operand, so 7 % 4.5 is 7 % 4 = 3, whereas doubles keep the fraction:
// 7.5 % 2 is 1.5. Integer remainders by 0 keep the left operand, while a double gives nan.
// INT32_MIN % -1 is expected to stay INT32_MIN, as in the division, although the mathematical
// remainder is 0.
TEST(BLDataOperators, Remainder) {
  const ArithCase cases[] = {
      {I(-7), '%', I(2), kI, "-1"},  // the sign of the left operand
      {I(7), '%', I(-2), kI, "1"},
      {I(7), '%', D(4.5), kI, "3"},
      {I(7), '%', P(4), kI, "3"},  // a pointer counts by its address
      {I(7), '%', S("4"), kI, "3"},
      {I(7), '%', I(0), kI, "7"},
      {I(7), '%', D(0.9), kI, "7"},
      {I(7), '%', P(0), kI, "7"},
      {I(7), '%', S("0"), kI, "7"},
      {I(INT32_MIN), '%', I(-1), kI, "-2147483648"},
      {I(INT32_MIN), '%', I(3), kI, "-2"},
      {P(7), '%', I(4), kP, "0x00000003"},
      {D(7.5), '%', I(2), kD, "1.500000"},
      {D(7.5), '%', D(2), kD, "1.500000"},
      {D(-7.5), '%', D(2), kD, "-1.500000"},
      {D(7.5), '%', P(2), kD, "1.500000"},
      {D(7.5), '%', S("2"), kD, "1.500000"},
      {D(7.5), '%', I(0), kD, "nan"},
      {D(7.5), '%', D(0), kD, "nan"},
      {S("ab"), '%', I(2), kS, "ab"},
      {S("ab"), '%', P(2), kS, "ab"},
      {S("ab"), '%', S("2"), kS, "ab"},
      {E(), '%', I(2), kE, "*NULL*"},
      {E(), '%', P(2), kE, "*NULL*"},
  };
  RunArithmetic(cases, sizeof cases / sizeof cases[0]);
}

TEST(BLDataOperators, IncrementsAndDecrements) {
  // Built-in prefix operators return a reference; these are expected to return a value, and
  // decltype checks that without running anything.
  static_assert(std::is_same<decltype(++std::declval<BLData&>()), BLData>::value,
                "prefix ++ returns a copy");
  static_assert(std::is_same<decltype(std::declval<BLData&>()--), BLData>::value,
                "postfix -- returns a copy");
  struct Case {
    Arg value;
    const char* after_increment;
    const char* after_decrement;
  } cases[] = {
      {I(4), "5", "3"},
      {I(INT32_MAX), "-2147483648", "2147483646"},
      {I(INT32_MIN), "-2147483647", "2147483647"},
      {D(1.5), "2.500000", "0.500000"},
      {P(255), "0x00000100", "0x000000FE"},
      {P(0), "0x00000001", "0xFFFFFFFF"},
      {S("ab"), "ab", "ab"},
      {E(), "*NULL*", "*NULL*"},
  };
  for (const Case& c : cases) {
    BLData original = Make(c.value);
    const std::string before = static_cast<char*>(original);
    SCOPED_TRACE(before);
    // Lambdas without captures convert to function pointers, so the four operators can share one
    // loop. returns_after separates prefix from postfix: for 4, ++v leaves and returns 5, while
    // v++ leaves 5 and returns 4.
    struct Form {
      BLData (*apply)(BLData&);
      const char* after;
      bool returns_after;
    } forms[] = {
        {[](BLData& v) { return ++v; }, c.after_increment, true},
        {[](BLData& v) { return v++; }, c.after_increment, false},
        {[](BLData& v) { return --v; }, c.after_decrement, true},
        {[](BLData& v) { return v--; }, c.after_decrement, false},
    };
    for (const Form& f : forms) {
      BLData v = Make(c.value);
      BLData returned = f.apply(v);
      EXPECT_EQ(v.Kind(), original.Kind());
      EXPECT_EQ(returned.Kind(), original.Kind());
      EXPECT_STREQ(static_cast<char*>(v), f.after);
      EXPECT_STREQ(static_cast<char*>(returned), f.returns_after ? f.after : before.c_str());
    }
  }
  // four goes from 4 to 5, and the 10 is added to the copy alone.
  BLData four(4, BLData::kInteger);
  BLData copy = ++four;
  copy += 10;  // the prefix result is a copy, not the operand
  EXPECT_EQ(static_cast<int>(four), 5);
}

// The kind changes inside the same object: n starts as the integer 5, holds the string "5abc"
// after the first addition, and from then on + means append.
TEST(BLDataOperators, AddingATextThatIsNoNumberMakesAString) {
  BLData n(5, BLData::kInteger);
  BLData& self = (n += "abc");
  EXPECT_EQ(&self, &n);
  EXPECT_EQ(n.Kind(), BLData::kString);
  EXPECT_STREQ(static_cast<char*>(n), "5abc");
  n += 1;  // a string from now on: appends
  EXPECT_STREQ(static_cast<char*>(n), "5abc1");

  // A pointer wider than 32 bits writes its whole address as a signed decimal.
  int local = 0;
  // The address of a local variable is used because the tables only hold addresses that fit 32
  // bits.
  BLData p(static_cast<void*>(&local), BLData::kPointer);
  p += BLData("!", BLData::kString);
  // Enough for the longest signed 64-bit number, 20 characters, plus the "!" and the zero byte.
  char expected[40];
  const uintptr_t address = reinterpret_cast<uintptr_t>(&local);
  if (address > UINT32_MAX) {
    snprintf(expected, sizeof expected, "%" PRId64 "!", static_cast<int64_t>(address));
  } else {
    // An address that fits 32 bits is written as a signed 32-bit number, as in the table row where
    // 0xFFFFFFF9 plus "x" gives "-7x".
    snprintf(expected, sizeof expected, "%" PRId32 "!", BLData::Bits(&local));
  }
  EXPECT_EQ(p.Kind(), BLData::kString);
  EXPECT_STREQ(static_cast<char*>(p), expected);
}

// A BLData pointer has no element type, so a step of 1 is one byte. Comparing whole pointers shows
// that the upper half of a wide address survives, which the text of a small address cannot.
TEST(BLDataOperators, WideAddressesMoveByBytes) {
  char bytes[8];
  void* base = bytes;
  BLData p(base, BLData::kPointer);
  // The offsets from base run 1, 4, 2 and 1: 3 is added, 2.9 is cut to 2, and p-- returns the old
  // position 2. They stay within the eight bytes.
  ++p;
  EXPECT_EQ(static_cast<void*>(p), bytes + 1);
  p += 3;
  EXPECT_EQ(static_cast<void*>(p), bytes + 4);
  p -= 2.9;
  EXPECT_EQ(static_cast<void*>(p), bytes + 2);
  BLData before = p--;
  EXPECT_EQ(static_cast<void*>(before), bytes + 2);
  EXPECT_EQ(static_cast<void*>(p), bytes + 1);
  BLData q = p + BLData(-1, BLData::kInteger);
  EXPECT_EQ(static_cast<void*>(q), base);
  p /= 0;
  EXPECT_EQ(static_cast<void*>(p), bytes + 1);  // no quotient: unchanged
  // Dividing by 1 must give back the whole address, even one wider than 32 bits.
  p /= 1;
  EXPECT_EQ(static_cast<void*>(p), bytes + 1);
}

TEST(BLDataOperators, StringResultsOwnTheirText) {
  BLData a("ab", BLData::kString);
  // The address of a's text is remembered, since equal content alone would not reveal that the
  // text had been rebuilt.
  char* own = a;
  BLData sum = a + "cd";
  EXPECT_STREQ(static_cast<char*>(sum), "abcd");
  EXPECT_STREQ(static_cast<char*>(a), "ab");
  EXPECT_EQ(static_cast<char*>(a), own);  // the binary operator left a alone

  // product outlives temporary, so its text must still be readable once the block has destroyed
  // the operand.
  BLData product;
  {
    BLData temporary("xy", BLData::kString);
    product = temporary * 2;  // assigned into an empty value: its own copy
    // ++ leaves a string's text unchanged, but the returned value must hold it in a buffer of its
    // own, or two objects would own the same one.
    BLData after = temporary++;
    EXPECT_NE(static_cast<char*>(after), static_cast<char*>(temporary));
  }
  EXPECT_STREQ(static_cast<char*>(product), "xyxy");

  BLData twice("ab", BLData::kString);
  // Source and destination are the same buffer here, so the operator must not release or overwrite
  // the text before it has been read. "ab" becomes "abab", and the repetition by "2" then doubles
  // it again.
  twice += static_cast<const char*>(static_cast<char*>(twice));  // its own text
  EXPECT_STREQ(static_cast<char*>(twice), "abab");
  twice *= BLData("2", BLData::kString);
  EXPECT_STREQ(static_cast<char*>(twice), "abababab");
}

// The enumerators index Relation::when, so their order must match the columns there. kUnordered is
// the result for a NaN or an empty right operand, kAllTrue the one for an empty left operand.
enum Order { kLess, kEqual, kGreater, kUnordered, kAllTrue };

struct CompareCase {
  Arg left;
  Arg right;
  Order order;
};

// The left operand's kind chooses the comparison. Numbers compare as numbers, so 5 is less than
// "10"; a string on the left compares as text, so "10" is less than 9. A pointer counts by its
// signed 32 bits against an integer, which makes 0xFFFFFFFF equal to -1 and less than 0. A double
// on the right is not truncated here, unlike in integer arithmetic.
TEST(BLDataOperators, Comparisons) {
  const CompareCase cases[] = {
      // An empty left operand is equal and unequal to everything.
      {E(), I(1), kAllTrue},
      {E(), D(1.5), kAllTrue},
      {E(), P(1), kAllTrue},
      {E(), S("x"), kAllTrue},
      {E(), E(), kAllTrue},
      {I(5), I(6), kLess},
      {I(5), I(5), kEqual},
      {I(-1), I(0), kLess},   // signed
      {I(5), D(5.5), kLess},  // as a double, not truncated
      {I(5), D(5.0), kEqual},
      {I(5), D(NAN), kUnordered},
      {I(5), P(5), kEqual},
      {I(-1), P(0xFFFFFFFF), kEqual},
      {I(0), P(0xFFFFFFFF), kGreater},
      {I(5), S("10"), kLess},
      {I(5), S("abc"), kGreater},
      {I(5), E(), kUnordered},  // an empty right operand: only != holds
      {P(5), I(6), kLess},
      {P(0xFFFFFFFF), I(0), kLess},
      {P(5), D(4.5), kGreater},
      {P(5), S("5"), kEqual},
      {D(2.5), I(2), kGreater},
      {D(2.5), D(2.5), kEqual},
      {D(2.5), P(3), kLess},
      {D(2.5), S("2.5"), kEqual},
      {D(NAN), I(0), kUnordered},
      {D(NAN), D(NAN), kUnordered},
      {D(NAN), S("1"), kUnordered},
      {D(2.5), E(), kUnordered},
      {S("10"), I(9), kLess},  // '10' sorts before '9'
      {S("5"), I(5), kEqual},
      {S("5.0"), D(5.0), kLess},  // against '5.000000'
      {S("5.000000"), D(5.0), kEqual},
      {S("0x000000FF"), P(255), kEqual},
      {S("ab"), S("abc"), kLess},
      {S("b"), S("abc"), kGreater},
      {S("\xff"), S("a"), kGreater},  // bytes compare unsigned
      {S(""), S(""), kEqual},
      {S(""), I(0), kLess},
      {S("x"), E(), kUnordered},
  };
  // plain passes the right operand as a C++ value, data as a BLData. In when, the fourth column is
  // true for != alone, and the last is true in each relation, even for < and > at once.
  struct Relation {
    const char* name;
    bool (*plain)(BLData&, const Arg&);
    bool (*data)(BLData&, BLData);
    bool when[5];  // indexed by Order
  } relations[] = {
      {"<",
       [](BLData& a, const Arg& x) { return Visit(x, [&](auto v) { return a < v; }); },
       [](BLData& a, BLData x) { return a < x; },
       {true, false, false, false, true}},
      {">",
       [](BLData& a, const Arg& x) { return Visit(x, [&](auto v) { return a > v; }); },
       [](BLData& a, BLData x) { return a > x; },
       {false, false, true, false, true}},
      {"<=",
       [](BLData& a, const Arg& x) { return Visit(x, [&](auto v) { return a <= v; }); },
       [](BLData& a, BLData x) { return a <= x; },
       {true, true, false, false, true}},
      {">=",
       [](BLData& a, const Arg& x) { return Visit(x, [&](auto v) { return a >= v; }); },
       [](BLData& a, BLData x) { return a >= x; },
       {false, true, true, false, true}},
      {"==",
       [](BLData& a, const Arg& x) { return Visit(x, [&](auto v) { return a == v; }); },
       [](BLData& a, BLData x) { return a == x; },
       {false, true, false, false, true}},
      {"!=",
       [](BLData& a, const Arg& x) { return Visit(x, [&](auto v) { return a != v; }); },
       [](BLData& a, BLData x) { return a != x; },
       {true, false, true, true, true}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const CompareCase& c = cases[i];
    for (const Relation& r : relations) {
      SCOPED_TRACE(testing::Message() << "row " << i << " " << r.name);
      // Each relation gets a new left operand, so a change made by one cannot hide in the next;
      // both forms then run on it before its text is checked.
      BLData a = Make(c.left);
      const std::string before = static_cast<char*>(a);
      if (c.right.type != Arg::kEmpty) {
        EXPECT_EQ(r.plain(a, c.right), r.when[c.order]);
      }
      EXPECT_EQ(r.data(a, Make(c.right)), r.when[c.order]);
      EXPECT_EQ(before, static_cast<char*>(a));  // comparisons change nothing
    }
  }
}

// A number on the right is written into the string's TextArea() and compared there, so the area
// shows the last number converted. This also pins the text forms used: 2.5 becomes "2.500000" and
// address 255 becomes "0x000000FF".
TEST(BLDataOperators, AStringComparesInItsOwnTextAreaWithoutAllocating) {
  BLData s("10", BLData::kString);
  char* own = s;
  EXPECT_TRUE(s < 9);
  EXPECT_STREQ(s.TextArea(), "9");
  EXPECT_FALSE(s == 2.5);
  EXPECT_STREQ(s.TextArea(), "2.500000");
  // '1' sorts after '0', so the first character decides.
  EXPECT_TRUE(s >= Address(255));  // "10" against "0x000000FF"
  EXPECT_STREQ(s.TextArea(), "0x000000FF");
  EXPECT_TRUE(s != BLData(7, BLData::kInteger));
  EXPECT_STREQ(s.TextArea(), "7");
  // The area still holds the 7 from the comparison before, which shows that a text operand was not
  // copied into it.
  EXPECT_TRUE(s < "9");  // a text is compared where it is
  EXPECT_STREQ(s.TextArea(), "7");
  EXPECT_EQ(static_cast<char*>(s), own);  // the string itself was not rebuilt
}

// An empty value on either side makes both operators false, even || with a set operand. Otherwise
// the left kind decides how the right operand is read. With a number on the left, "3x" counts as 3
// and is set, while "abc" counts as 0. With a string on the left, a number is judged by its text,
// so even 0 is set.
TEST(BLDataOperators, LogicalOperators) {
  struct Case {
    Arg left;
    Arg right;
    bool both;    // &&
    bool either;  // ||
  } cases[] = {
      {E(), I(1), false, false},
      {E(), S("x"), false, false},
      {E(), E(), false, false},
      {I(0), I(1), false, true},
      {I(2), I(0), false, true},
      {I(2), I(3), true, true},
      {I(0), I(0), false, false},
      {I(2), D(0.5), true, true},  // a double other than 0.0 is set
      {I(2), D(0.0), false, true},
      {I(0), D(NAN), false, true},
      {I(2), P(0), false, true},
      {I(2), P(1), true, true},
      {I(2), S("0"), false, true},
      {I(2), S("3x"), true, true},
      {I(0), S("abc"), false, false},
      {I(5), E(), false, false},
      {P(0), I(1), false, true},
      {P(1), S("1"), true, true},
      {D(0.0), I(1), false, true},
      {D(0.5), I(1), true, true},
      {D(NAN), I(1), true, true},  // NaN is not 0.0
      {D(0.5), S("0.0"), false, true},
      {D(0.0), S("0.1"), false, true},
      {D(0.0), S("abc"), false, false},
      {S(""), I(1), false, true},
      {S("x"), I(0), true, true},  // a number's text is never empty
      {S(""), D(0.0), false, true},
      {S("x"), P(0), true, true},
      {S("x"), S(""), false, true},
      {S(""), S(""), false, false},
      {S("x"), S("y"), true, true},
      {S("x"), E(), false, false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i);
    BLData a = Make(c.left);
    if (c.right.type != Arg::kEmpty) {
      // Overloaded && and || evaluate both operands, unlike the built-in ones, so no row depends
      // on short-circuiting.
      EXPECT_EQ(Visit(c.right, [&](auto v) { return a && v; }), c.both);
      EXPECT_EQ(Visit(c.right, [&](auto v) { return a || v; }), c.either);
    }
    EXPECT_EQ(a && Make(c.right), c.both);
    EXPECT_EQ(a || Make(c.right), c.either);
  }
}

}  // namespace
