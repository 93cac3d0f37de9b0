// Arithmetic, comparison and logical operators of BLData.
//
// The compound assignments hold every arithmetic rule (Operators::Compound);
// the binary operators and the increments are a copy plus a compound
// assignment; the comparisons and logical operators read both sides and change
// nothing but the left operand's text area. The choices for the cases without
// a given outcome are listed beside the declarations in BLData.h.

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "bl/BLData.h"

// Division of a double by zero gives infinity or NaN only under IEEE rules.
static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE 754");

struct BLData::Operators {
  enum class Arith { kAdd, kSub, kMul, kDiv, kMod };
  enum class Relation { kLess, kGreater, kLessEqual, kGreaterEqual, kEqual, kNotEqual };

  /// A right operand of any of the five types, as one value. A BLData operand
  /// gives the type of its kind; an empty one gives kEmpty.
  struct Operand {
    int type;
    int32_t n = 0;
    double d = 0.0;
    const void* p = nullptr;
    const char* s = nullptr;

    explicit Operand(int v) : type(kInteger), n(v) {}
    explicit Operand(double v) : type(kDouble), d(v) {}
    explicit Operand(const void* v) : type(kPointer), p(v) {}
    // A null text is outside the callers' limits; read it as the empty text.
    explicit Operand(const char* v) : type(kString), s(v ? v : "") {}
    // x must outlive the operand (its string is borrowed, not copied).
    explicit Operand(const BLData& x) : type(x.kind_) {
      switch (x.kind_) {
        case kInteger: n = x.value_.i; break;
        case kDouble: d = x.value_.d; break;
        case kPointer: p = x.value_.p; break;
        case kString: s = x.value_.s; break;
        default: type = kEmpty; break;
      }
    }

    /// The operand as a 32-bit integer: trunc(d), bits(p), atol(s).
    int32_t Integer() const {
      switch (type) {
        case kInteger: return n;
        case kDouble: return Trunc(d);
        case kPointer: return Bits(p);
        default: return TextToInt(s);
      }
    }
    /// The operand as a double: n, d, bits(p), atof(s).
    double Double() const {
      switch (type) {
        case kInteger: return n;
        case kDouble: return d;
        case kPointer: return Bits(p);
        default: return TextToDouble(s);
      }
    }
    /// Whether a number operand counts as set (not 0; a NaN counts as set).
    bool NumberSet() const {
      switch (type) {
        case kInteger: return n != 0;
        case kDouble: return d != 0.0;
        default: return p != nullptr;
      }
    }
  };

  static bool Fits32(const void* p) { return reinterpret_cast<uintptr_t>(p) <= UINT32_MAX; }

  /// A pointer's integer: the signed 32-bit bits of an address that fits in
  /// 32 bits, else the whole address read as a signed 64-bit integer.
  static int64_t PointerInteger(const void* p) {
    if (Fits32(p)) return Bits(p);
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
  }

  /// 32-bit two's complement arithmetic, computed unsigned so that it wraps
  /// without overflow. False when there is no result (division by zero,
  /// INT32_MIN / -1): the left operand then stays as it was.
  static bool Integer32(Arith op, int32_t a, int32_t b, int32_t* out) {
    const uint32_t ua = static_cast<uint32_t>(a);
    const uint32_t ub = static_cast<uint32_t>(b);
    switch (op) {
      case Arith::kAdd: *out = static_cast<int32_t>(ua + ub); return true;
      case Arith::kSub: *out = static_cast<int32_t>(ua - ub); return true;
      case Arith::kMul: *out = static_cast<int32_t>(ua * ub); return true;
      default: break;
    }
    if (b == 0 || (a == INT32_MIN && b == -1)) return false;
    *out = op == Arith::kDiv ? a / b : a % b;
    return true;
  }

  /// The same on an address wider than 32 bits, in 64 bits; b is sign-extended.
  static bool Integer64(Arith op, uint64_t a, int32_t b, uint64_t* out) {
    const uint64_t ub = static_cast<uint64_t>(static_cast<int64_t>(b));
    switch (op) {
      case Arith::kAdd: *out = a + ub; return true;
      case Arith::kSub: *out = a - ub; return true;
      case Arith::kMul: *out = a * ub; return true;
      default: break;
    }
    const int64_t sa = static_cast<int64_t>(a);
    if (b == 0 || (sa == INT64_MIN && b == -1)) return false;
    *out = static_cast<uint64_t>(op == Arith::kDiv ? sa / b : sa % b);
    return true;
  }

  static double Double(Arith op, double a, double b) {
    switch (op) {
      case Arith::kAdd: return a + b;
      case Arith::kSub: return a - b;
      case Arith::kMul: return a * b;
      case Arith::kDiv: return a / b;
      default: return std::fmod(a, b);
    }
  }

  /// The new text of a string value appended with the operand's text.
  static char* Appended(const char* text, const Operand& x) {
    switch (x.type) {
      case kInteger: return Format("%s%d", text, x.n);
      case kDouble: return Format("%s%f", text, x.d);
      case kPointer: {
        char digits[32];  // "0x" and at most 16 hexadecimal digits
        snprintf(digits, sizeof digits, kPointerFormat, reinterpret_cast<uintptr_t>(x.p));
        return Format("%s%s", text, digits);
      }
      default: return Format("%s%s", text, x.s);
    }
  }

  /// The text repeated count times, allocated once at its exact length; a
  /// count of 0 or below gives the empty text.
  static char* Repeated(const char* text, int32_t count) {
    const size_t length = strlen(text);
    const size_t times = count > 0 ? static_cast<size_t>(count) : 0;
    // A product beyond size_t could never be allocated.
    if (length != 0 && times > (SIZE_MAX - 1) / length) throw std::bad_alloc();
    char* fresh = new char[length * times + 1];
    for (size_t i = 0; i < times; ++i) memcpy(fresh + i * length, text, length);
    fresh[length * times] = '\0';
    return fresh;
  }

  /// Whether "+=" with text s adds a number: strtol in base 10 read a digit.
  static bool ReadsNumber(const char* s) {
    char* end = nullptr;
    strtol(s, &end, 10);
    return end != s;
  }

  /// Every compound assignment: a op= x.
  static BLData& Compound(BLData& a, Arith op, const Operand& x) {
    if (x.type == kEmpty) return a;
    switch (a.kind_) {
      case kInteger:
      case kPointer:
        if (op == Arith::kAdd && x.type == kString && !ReadsNumber(x.s)) {
          ToString(a, x.s);
        } else {
          IntegerCompound(a, op, x.Integer());
        }
        break;
      case kDouble: a.value_.d = Double(op, a.value_.d, x.Double()); break;
      case kString:
        if (op == Arith::kAdd) {
          a.TakeString(Appended(a.value_.s, x));
        } else if (op == Arith::kMul) {
          a.TakeString(Repeated(a.value_.s, x.Integer()));
        }
        break;
      default: break;
    }
    return a;
  }

  static void IntegerCompound(BLData& a, Arith op, int32_t b) {
    if (a.kind_ == kInteger) {
      int32_t r;
      if (Integer32(op, a.value_.i, b, &r)) a.value_.i = r;
      return;
    }
    if (Fits32(a.value_.p)) {
      int32_t r;
      if (Integer32(op, Bits(a.value_.p), b, &r)) a.value_.p = FromBits(r);
      return;
    }
    uint64_t r;
    if (Integer64(op, reinterpret_cast<uintptr_t>(a.value_.p), b, &r)) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): BLData keeps integers in its pointer
      a.value_.p = reinterpret_cast<void*>(static_cast<uintptr_t>(r));
    }
  }

  /// An integer or pointer followed by a text that is not a number: the
  /// string "%d%s" of its value and the text.
  static void ToString(BLData& a, const char* s) {
    const int64_t value = a.kind_ == kInteger ? a.value_.i : PointerInteger(a.value_.p);
    a.value_.s = Format("%" PRId64 "%s", value, s);
    a.kind_ = kString;
  }

  template <typename T>
  static bool Relate(Relation rel, T left, T right) {
    switch (rel) {
      case Relation::kLess: return left < right;
      case Relation::kGreater: return left > right;
      case Relation::kLessEqual: return left <= right;
      case Relation::kGreaterEqual: return left >= right;
      case Relation::kEqual: return left == right;
      default: return left != right;
    }
  }

  /// Every comparison: a rel x. Allocates nothing.
  static bool Compare(BLData& a, Relation rel, const Operand& x) {
    if (a.kind_ == kEmpty) return true;  // an empty value is equal and unequal to all
    if (x.type == kEmpty) return rel == Relation::kNotEqual;
    switch (a.kind_) {
      case kInteger:
      case kPointer: {
        const int64_t value = a.kind_ == kInteger ? a.value_.i : PointerInteger(a.value_.p);
        if (x.type == kDouble) return Relate(rel, static_cast<double>(value), x.d);
        return Relate<int64_t>(rel, value, x.Integer());
      }
      case kDouble: return Relate(rel, a.value_.d, x.Double());
      default: return Relate(rel, strcmp(a.value_.s, TextOf(a, x)), 0);
    }
  }

  /// The operand's text for a comparison with the string a: a text operand
  /// itself, a number's text written into a's text area.
  static const char* TextOf(BLData& a, const Operand& x) {
    // A "%f" text too long for the area (about 1e120 and up) is cut.
    switch (x.type) {
      case kInteger: snprintf(a.text_, sizeof a.text_, "%d", x.n); break;
      case kDouble: snprintf(a.text_, sizeof a.text_, "%f", x.d); break;
      case kPointer:
        snprintf(a.text_, sizeof a.text_, kPointerFormat, reinterpret_cast<uintptr_t>(x.p));
        break;
      default: return x.s;
    }
    return a.text_;
  }

  /// && (both) and || (either). Allocates nothing.
  static bool Logical(const BLData& a, bool both, const Operand& x) {
    if (a.kind_ == kEmpty || x.type == kEmpty) return false;
    bool left = false;
    bool right = false;
    switch (a.kind_) {
      case kInteger:
      case kPointer:
        left = a.kind_ == kInteger ? a.value_.i != 0 : a.value_.p != nullptr;
        right = x.type == kString ? TextToInt(x.s) != 0 : x.NumberSet();
        break;
      case kDouble:
        left = a.value_.d != 0.0;
        right = x.type == kString ? TextToDouble(x.s) != 0.0 : x.NumberSet();
        break;
      default:
        left = a.value_.s[0] != '\0';
        // A number's text is never empty.
        right = x.type == kString ? x.s[0] != '\0' : true;
        break;
    }
    return both ? left && right : left || right;
  }
};

// Increments: ±1 on integers, pointers and doubles; strings and empty values stay.
BLData BLData::operator++() {
  if (kind_ != kString) *this += 1;
  return *this;
}
BLData BLData::operator++(int) {
  BLData before(*this);
  ++*this;
  return before;
}
BLData BLData::operator--() {
  if (kind_ != kString) *this -= 1;
  return *this;
}
BLData BLData::operator--(int) {
  BLData before(*this);
  --*this;
  return before;
}

#define TOVRA_BLDATA_COMPOUND(OP, ARITH)                                                         \
  BLData& BLData::OP(int n) { return Operators::Compound(*this, ARITH, Operators::Operand(n)); } \
  BLData& BLData::OP(double d) {                                                                 \
    return Operators::Compound(*this, ARITH, Operators::Operand(d));                             \
  }                                                                                              \
  BLData& BLData::OP(void* p) {                                                                  \
    return Operators::Compound(*this, ARITH, Operators::Operand(static_cast<const void*>(p)));   \
  }                                                                                              \
  BLData& BLData::OP(const char* s) {                                                            \
    return Operators::Compound(*this, ARITH, Operators::Operand(s));                             \
  }                                                                                              \
  BLData& BLData::OP(BLData x) { return Operators::Compound(*this, ARITH, Operators::Operand(x)); }

TOVRA_BLDATA_COMPOUND(operator+=, Operators::Arith::kAdd)
TOVRA_BLDATA_COMPOUND(operator-=, Operators::Arith::kSub)
TOVRA_BLDATA_COMPOUND(operator*=, Operators::Arith::kMul)
TOVRA_BLDATA_COMPOUND(operator/=, Operators::Arith::kDiv)
TOVRA_BLDATA_COMPOUND(operator%=, Operators::Arith::kMod)
#undef TOVRA_BLDATA_COMPOUND

// a op x: a copy of a, op= x applied to the copy; a itself is not touched.
#define TOVRA_BLDATA_BINARY(OP, COMPOUND) \
  BLData BLData::OP(int n) {              \
    BLData result(*this);                 \
    result COMPOUND n;                    \
    return result;                        \
  }                                       \
  BLData BLData::OP(double d) {           \
    BLData result(*this);                 \
    result COMPOUND d;                    \
    return result;                        \
  }                                       \
  BLData BLData::OP(void* p) {            \
    BLData result(*this);                 \
    result COMPOUND p;                    \
    return result;                        \
  }                                       \
  BLData BLData::OP(const char* s) {      \
    BLData result(*this);                 \
    result COMPOUND s;                    \
    return result;                        \
  }                                       \
  BLData BLData::OP(BLData x) {           \
    BLData result(*this);                 \
    result COMPOUND x;                    \
    return result;                        \
  }

TOVRA_BLDATA_BINARY(operator+, +=)
TOVRA_BLDATA_BINARY(operator-, -=)
TOVRA_BLDATA_BINARY(operator*, *=)
TOVRA_BLDATA_BINARY(operator/, /=)
TOVRA_BLDATA_BINARY(operator%, %=)
#undef TOVRA_BLDATA_BINARY

#define TOVRA_BLDATA_COMPARE(OP, REL)                                                              \
  bool BLData::OP(int n) { return Operators::Compare(*this, REL, Operators::Operand(n)); }         \
  bool BLData::OP(double d) { return Operators::Compare(*this, REL, Operators::Operand(d)); }      \
  bool BLData::OP(void* p) {                                                                       \
    return Operators::Compare(*this, REL, Operators::Operand(static_cast<const void*>(p)));        \
  }                                                                                                \
  bool BLData::OP(const char* s) { return Operators::Compare(*this, REL, Operators::Operand(s)); } \
  bool BLData::OP(BLData x) { return Operators::Compare(*this, REL, Operators::Operand(x)); }

TOVRA_BLDATA_COMPARE(operator<, Operators::Relation::kLess)
TOVRA_BLDATA_COMPARE(operator>, Operators::Relation::kGreater)
TOVRA_BLDATA_COMPARE(operator<=, Operators::Relation::kLessEqual)
TOVRA_BLDATA_COMPARE(operator>=, Operators::Relation::kGreaterEqual)
TOVRA_BLDATA_COMPARE(operator==, Operators::Relation::kEqual)
TOVRA_BLDATA_COMPARE(operator!=, Operators::Relation::kNotEqual)
#undef TOVRA_BLDATA_COMPARE

#define TOVRA_BLDATA_LOGICAL(OP, BOTH)                                                         \
  bool BLData::OP(int n) { return Operators::Logical(*this, BOTH, Operators::Operand(n)); }    \
  bool BLData::OP(double d) { return Operators::Logical(*this, BOTH, Operators::Operand(d)); } \
  bool BLData::OP(void* p) {                                                                   \
    return Operators::Logical(*this, BOTH, Operators::Operand(static_cast<const void*>(p)));   \
  }                                                                                            \
  bool BLData::OP(const char* s) {                                                             \
    return Operators::Logical(*this, BOTH, Operators::Operand(s));                             \
  }                                                                                            \
  bool BLData::OP(BLData x) { return Operators::Logical(*this, BOTH, Operators::Operand(x)); }

TOVRA_BLDATA_LOGICAL(operator&&, true)
TOVRA_BLDATA_LOGICAL(operator||, false)
#undef TOVRA_BLDATA_LOGICAL
