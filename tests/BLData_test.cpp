/*
 * Runs tables of numbers, addresses and texts through the constructors, assignments, conversions
 * and logical not of BLData. A row describes its operand as a Content, which Make turns into a
 * value of a requested kind and Native into one of the content's own kind. Results are mostly
 * compared by kind and by text. Construction takes the kind it is asked for, whereas assignment
 * keeps the target's kind unless the target is empty.
 */
#include "bl/BLData.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// These made-up addresses are converted and compared but never dereferenced.
void* Address(uintptr_t a) { return reinterpret_cast<void*>(a); }

// A value to build: the content's type, the content, and the kind requested.
struct Content {
  // The order matters, because Native adds one to the enumerator to get the kind number: kInt is 0
  // and gives 1, kText is 3 and gives 4.
  enum Type { kInt, kDouble, kPointer, kText } type;
  int n;
  double d;
  uintptr_t p;
  const char* s;
};
Content I(int n) { return {Content::kInt, n, 0, 0, nullptr}; }
Content D(double d) { return {Content::kDouble, 0, d, 0, nullptr}; }
Content P(uintptr_t p) { return {Content::kPointer, 0, 0, p, nullptr}; }
Content S(const char* s) { return {Content::kText, 0, 0, 0, s}; }

// The fields have different static types, so the switch is what selects the matching constructor.
// Content that is not an int, double or pointer is taken as text.
BLData Make(const Content& c, int kind) {
  switch (c.type) {
    case Content::kInt: return BLData(c.n, kind);
    case Content::kDouble: return BLData(c.d, kind);
    case Content::kPointer: return BLData(Address(c.p), kind);
    default: return BLData(c.s, kind);
  }
}

// A value of the content's own kind (integer, double, pointer, string).
BLData Native(const Content& c) { return Make(c, static_cast<int>(c.type) + 1); }

// Pads to at least eight uppercase hex digits, so 31 becomes 0x0000001F, and larger addresses
// simply grow longer. The 32 bytes hold the prefix, sixteen digits and the NUL.
std::string PointerText(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "0x%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

TEST(BLData, ConstructorsConvertTheContentToTheRequestedKind) {
  struct Case {
    Content content;
    int kind;
    int expected_kind;
    const char* text;
  } cases[] = {
      {I(7), 0, 0, "*NULL*"},
      {D(2.5), 0, 0, "*NULL*"},
      {P(31), 0, 0, "*NULL*"},
      {S("x"), 0, 0, "*NULL*"},
      {I(7), 1, 1, "7"},
      {I(7), 2, 2, "7.000000"},
      {I(7), 3, 3, "0x00000007"},
      {I(-1), 3, 3, "0xFFFFFFFF"},
      {I(7), 4, 4, "7"},
      {I(-7), 4, 4, "-7"},
      {D(2.9), 1, 1, "2"},
      {D(-2.9), 1, 1, "-2"},
      {D(1e20), 1, 1, "2147483647"},  // saturated, never undefined
      {D(-1e20), 1, 1, "-2147483648"},
      {D(NAN), 1, 1, "0"},
      {D(2.9), 2, 2, "2.900000"},
      {D(2.9), 3, 3, "0x00000002"},
      {D(1.5), 4, 4, "1.500000"},
      {P(31), 1, 1, "31"},
      {P(0xFFFFFFFF), 1, 1, "-1"},
      {P(0xFFFFFFFF), 2, 2, "-1.000000"},
      {P(31), 3, 3, "0x0000001F"},
      {P(255), 4, 4, "0x000000FF"},
      {S("12abc"), 1, 1, "12"},
      {S(" -7x"), 1, 1, "-7"},
      {S("\t+8"), 1, 1, "8"},
      {S("0x1F"), 1, 1, "0"},
      {S("abc"), 1, 1, "0"},
      {S("-"), 1, 1, "0"},
      {S("99999999999"), 1, 1, "2147483647"},
      {S("-99999999999"), 1, 1, "-2147483648"},
      {S("-2147483648"), 1, 1, "-2147483648"},
      {S("2.5x"), 2, 2, "2.500000"},
      {S("12abc"), 3, 3, "0x0000000C"},
      {S("0x1F"), 3, 3, "0x00000000"},
      {S("12abc"), 4, 4, "12abc"},
      {S(""), 4, 4, ""},
  };
  for (const Case& c : cases) {
    // The row number is the distance from the start of the array, which works because c is a
    // reference to the element and not a copy.
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    BLData v = Make(c.content, c.kind);
    EXPECT_EQ(v.Kind(), c.expected_kind);
    EXPECT_STREQ(static_cast<char*>(v), c.text);
  }
  BLData empty;
  EXPECT_EQ(empty.Kind(), BLData::kEmpty);
  EXPECT_STREQ(static_cast<char*>(empty), "*NULL*");
}

// The same text can give different numbers: "2.5e1z" is 2 as an int, where reading stops at the
// point, but 25.0 as a double. A negative int becomes an address with zero upper bits, so -2.9 is
// cut to -2 and gives 0xFFFFFFFE.
TEST(BLData, ConversionsOfEachKind) {
  struct Case {
    BLData value;
    int as_int;
    double as_double;
    uintptr_t as_address;
    const char* text;
  } cases[] = {
      {BLData(), 0, 0.0, 0, "*NULL*"},
      {BLData(42, 1), 42, 42.0, 42, "42"},
      {BLData(-1, 1), -1, -1.0, 0xFFFFFFFF, "-1"},
      {BLData(2.5, 2), 2, 2.5, 2, "2.500000"},
      {BLData(-2.9, 2), -2, -2.9, 0xFFFFFFFE, "-2.900000"},
      {BLData(1e300, 2), INT32_MAX, 1e300, 0x7FFFFFFF, nullptr},
      {BLData(Address(31), 3), 31, 31.0, 31, "0x0000001F"},
      {BLData(Address(0xFFFFFFF9), 3), -7, -7.0, 0xFFFFFFF9, "0xFFFFFFF9"},
      {BLData(" -7x", 4), -7, -7.0, 0xFFFFFFF9, " -7x"},
      {BLData("2.5e1z", 4), 2, 25.0, 2, "2.5e1z"},
      {BLData("0x10", 4), 0, 16.0, 0, "0x10"},  // atol stops at the x; atof reads hex
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    EXPECT_EQ(static_cast<int>(c.value), c.as_int);
    EXPECT_DOUBLE_EQ(static_cast<double>(c.value), c.as_double);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<void*>(c.value)), c.as_address);
    // The 1e300 row has no expected text, since its more than 300 characters would be cut to the
    // text area.
    if (c.text) {
      EXPECT_STREQ(static_cast<char*>(c.value), c.text);
    }
  }
}

// The pointer got from a number leads into the value itself, and the next conversion to text
// writes there again. Keep a copy if the characters must last.
TEST(BLData, TextOfAStringIsItsOwnStringAndOfANumberTheTextArea) {
  BLData s("abc", 4);
  char* first = s;
  char* again = s;
  EXPECT_EQ(first, again);
  EXPECT_STREQ(first, "abc");

  BLData n(42, 1);
  char* text = n;
  EXPECT_EQ(text, n.TextArea());
  EXPECT_EQ(static_cast<char*>(n), text);  // rewritten in place, same characters
  EXPECT_STREQ(text, "42");

  // The copy has already been asked for its text when its text area is found empty, so a string's
  // text does not pass through that area.
  BLData copy(s);
  EXPECT_NE(static_cast<char*>(copy), first);  // the copy owns its own text
  EXPECT_STREQ(static_cast<char*>(copy), "abc");
  EXPECT_STREQ(copy.TextArea(), "");  // the text area is never copied
}

// 1e200 prints as 201 digits, a point and six decimals, 208 characters in all. A value of kind
// double has just its fixed text area and keeps kTextSize - 1 of them plus the NUL, while a string
// is given the length it needs.
TEST(BLData, ADoubleTooLongForTheTextAreaIsCutButAStringHoldsItAll) {
  // With a null buffer of size 0, snprintf writes nothing and returns the length the text would
  // have.
  const int full = snprintf(nullptr, 0, "%f", 1e200);
  ASSERT_GT(full, 127);
  BLData d(1e200, 2);
  EXPECT_EQ(strlen(static_cast<char*>(d)), BLData::kTextSize - 1);
  BLData s(1e200, 4);
  EXPECT_EQ(strlen(static_cast<char*>(s)), static_cast<size_t>(full));
  // The target is already a string, so the double is turned into text and the kind stays 4.
  s = 1e200;
  EXPECT_EQ(strlen(static_cast<char*>(s)), static_cast<size_t>(full));
}

// A target that has a kind converts the operand to it: an integer given 2.9 holds 2, and given
// "abc" holds 0. An empty target takes over the operand's kind.
TEST(BLData, AssignmentsKeepANonEmptyKindAndGiveAnEmptyOneTheirs) {
  struct Case {
    // A function and not a value, because a row needs a fresh target three times, for v, w and u.
    BLData (*before)();
    Content operand;
    int kind;
    const char* text;
  } cases[] = {
      {[] { return BLData(); }, I(5), 1, "5"},
      {[] { return BLData(); }, D(2.5), 2, "2.500000"},
      {[] { return BLData(); }, P(31), 3, "0x0000001F"},
      {[] { return BLData(); }, S("x"), 4, "x"},
      {[] { return BLData(1, 1); }, I(5), 1, "5"},
      {[] { return BLData(1, 1); }, D(2.9), 1, "2"},
      {[] { return BLData(1, 1); }, D(-1e300), 1, "-2147483648"},
      {[] { return BLData(1, 1); }, P(31), 1, "31"},
      {[] { return BLData(1, 1); }, S("42"), 1, "42"},
      {[] { return BLData(1, 1); }, S("abc"), 1, "0"},
      {[] { return BLData(1.0, 2); }, I(5), 2, "5.000000"},
      {[] { return BLData(1.0, 2); }, D(2.5), 2, "2.500000"},
      {[] { return BLData(1.0, 2); }, P(0xFFFFFFFF), 2, "-1.000000"},
      {[] { return BLData(1.0, 2); }, S("2.5"), 2, "2.500000"},
      {[] { return BLData(Address(1), 3); }, I(-1), 3, "0xFFFFFFFF"},
      {[] { return BLData(Address(1), 3); }, D(2.9), 3, "0x00000002"},
      {[] { return BLData(Address(1), 3); }, P(255), 3, "0x000000FF"},
      {[] { return BLData(Address(1), 3); }, S("31"), 3, "0x0000001F"},
      {[] { return BLData("ab", 4); }, I(42), 4, "42"},
      {[] { return BLData("ab", 4); }, D(2.5), 4, "2.500000"},
      {[] { return BLData("ab", 4); }, P(255), 4, "0x000000FF"},
      {[] { return BLData("ab", 4); }, S("cd"), 4, "cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    BLData v = c.before();
    // Holds the address of what the assignment returns, which must be the target itself and not a
    // copy, so that assignments can be chained.
    BLData* self = nullptr;
    switch (c.operand.type) {
      case Content::kInt: self = &(v = c.operand.n); break;
      case Content::kDouble: self = &(v = c.operand.d); break;
      case Content::kPointer: self = &(v = Address(c.operand.p)); break;
      case Content::kText: self = &(v = c.operand.s); break;
    }
    EXPECT_EQ(self, &v);
    EXPECT_EQ(v.Kind(), c.kind);
    EXPECT_STREQ(static_cast<char*>(v), c.text);

    // The same through a BLData operand of the operand's kind.
    BLData w = c.before();
    // Both routes must end in the same kind and text, so a change to an assignment from a plain
    // type has to be matched in the one from a BLData.
    EXPECT_EQ(&(w = Native(c.operand)), &w);
    EXPECT_EQ(w.Kind(), c.kind);
    EXPECT_STREQ(static_cast<char*>(w), c.text);

    // An empty operand leaves every target as it was.
    BLData u = c.before();
    // Copied into a std::string, because the char* points into u and would change along with it.
    const std::string before_text = static_cast<char*>(u);
    const int before_kind = u.Kind();
    // Assigning an empty value is ignored, so it cannot be used to clear a value that has content.
    u = BLData();
    EXPECT_EQ(u.Kind(), before_kind);
    EXPECT_EQ(before_text, static_cast<char*>(u));
  }
}

// The source pointer is the string's own buffer, so the assignment must not free or overwrite it
// before the text has been taken over.
TEST(BLData, AssigningAStringItsOwnTextLeavesItUnchanged) {
  BLData s("hello", 4);
  s = static_cast<const char*>(static_cast<char*>(s));
  EXPECT_STREQ(static_cast<char*>(s), "hello");
  // The reference gives a self-assignment through the BLData operand, the second way a value can
  // meet its own text.
  BLData& same = s;
  s = same;
  EXPECT_STREQ(static_cast<char*>(s), "hello");
}

// An empty value answers false, just as 5 does, so a false result does not prove that there is
// content; Kind tells that. For a string the length decides, not the number in it, so "0" is
// false. NaN is not equal to zero and gives false, while -0.0 is equal and gives true.
TEST(BLData, NotTellsZeroAndTheEmptyText) {
  struct Case {
    BLData value;
    bool expected;
  } cases[] = {
      {BLData(), false},
      {BLData(0, 1), true},
      {BLData(5, 1), false},
      {BLData(0.0, 2), true},
      {BLData(-0.0, 2), true},
      {BLData(0.5, 2), false},
      {BLData(NAN, 2), false},
      {BLData(static_cast<void*>(nullptr), 3), true},
      {BLData(Address(1), 3), false},
      {BLData("", 4), true},
      {BLData("0", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << (&c - cases));
    EXPECT_EQ(!c.value, c.expected);
  }
}

// A pointer must survive with all its bits in the value, its text and its copies, although the
// conversion to int keeps the low 32.
TEST(BLData, APointerKeepsItsFullAddress) {
  int local = 0;
  void* p = &local;
  BLData v(p, 3);
  EXPECT_EQ(static_cast<void*>(v), p);
  EXPECT_EQ(PointerText(p), static_cast<char*>(v));
  const uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  EXPECT_EQ(static_cast<uint32_t>(static_cast<int>(v)), low);  // the low 32 bits
  // 10 is the length of the prefix plus eight digits, so an address above 32 bits has to print
  // longer. Where the address is lower, there is nothing to check.
  if (reinterpret_cast<uintptr_t>(p) > UINT32_MAX) {
    EXPECT_GT(strlen(static_cast<char*>(v)), 10u);  // more than eight digits
  }
  BLData s(p, 4);
  EXPECT_EQ(PointerText(p), static_cast<char*>(s));
  BLData copy(v);
  EXPECT_EQ(static_cast<void*>(copy), p);
}

// The fraction is cut toward zero first, so 2147483647.9 still fits as INT32_MAX, while 1e300 is
// out of range and is held at that limit.
TEST(BLData, TruncSaturatesAndBitsRoundTrip) {
  struct Case {
    double d;
    int32_t expected;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {2147483647.9, INT32_MAX},
      {-2147483648.9, INT32_MIN},
      {1e300, INT32_MAX},
      {-INFINITY, INT32_MIN},
      {NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(BLData::Trunc(c.d), c.expected);
  }
  // FromBits fills the upper half of a 64-bit address with zeros instead of the sign, so -1
  // becomes 0xFFFFFFFF, and Bits turns that back into -1.
  EXPECT_EQ(BLData::FromBits(-1), Address(0xFFFFFFFF));
  EXPECT_EQ(BLData::Bits(Address(0xFFFFFFFF)), -1);
  EXPECT_EQ(BLData::Bits(BLData::FromBits(INT32_MIN)), INT32_MIN);
}

}  // namespace
