#ifndef TOVRA_BL_BLDATA_H
#define TOVRA_BL_BLDATA_H

#include <cinttypes>
#include <cstddef>
#include <cstdint>

/// A typed value: empty, a 32-bit integer, a double, a pointer or an owned
/// string. It remembers its kind, converts itself to any of the four on
/// request, and owns the storage of its string.
///
/// An empty value takes the kind of the first non-empty value assigned to it;
/// otherwise a value keeps its kind for life (the one exception is `+=` with a
/// text that is not a number, which turns an integer or pointer into a string).
class BLData {
 public:
  /// Kind codes.
  enum : int { kEmpty = 0, kInteger = 1, kDouble = 2, kPointer = 3, kString = 4 };
  /// Size of the text area that conversions of kinds 0 to 3 write into.
  static constexpr size_t kTextSize = 128;

  BLData();
  BLData(const BLData& other);
  /// The content converted to `kind` (0 to 4; anything else gives an empty value).
  BLData(int n, int kind);
  BLData(double d, int kind);
  BLData(void* p, int kind);
  BLData(const char* s, int kind);
  ~BLData();

  /// The kind code, 0 to 4.
  int Kind() const { return kind_; }

  operator int() const;
  operator double() const;
  operator void*() const;
  /// The text form: the value's own string for kind 4, else the text area
  /// ("%d", "%f", "0x%08X", "*NULL*"). Owned by the value. Const like the
  /// other conversions, so that static_cast<void*> picks operator void*.
  operator char*() const;

  /// A non-empty value keeps its kind and takes the content converted to it;
  /// an empty value takes the kind of what is assigned.
  BLData& operator=(int n);
  BLData& operator=(double d);
  BLData& operator=(void* p);
  BLData& operator=(const char* s);
  /// Applies the member for the operand's kind; an empty operand changes nothing.
  BLData& operator=(BLData other);

  /// Whether the value is zero or the empty text; false for an empty value.
  bool operator!() const;

  /// The text area as the last text conversion or comparison left it; the
  /// work area is otherwise invisible behind a string value's own text.
  const char* TextArea() const { return text_; }

  // Operators of arithmetic, comparison and logic (BLDataOperators.cpp).
  //
  // The left operand's kind decides what an operator means: integers and
  // pointers compute as 32-bit two's complement integers that wrap, doubles
  // as IEEE doubles, strings append (+=) and repeat (*=) and compare as texts
  // (strcmp), and an empty value ignores arithmetic. A right operand is read
  // as the left kind needs it: a double truncated toward zero, a pointer as its
  // address's low 32 bits (signed), a text as a decimal number. The one kind
  // change: += with a text that does not start with a number turns an integer
  // or a pointer into the string "%d%s" of its value and the text.
  //
  // The edge cases, each settled so that no operator traps, overflows or
  // leaves its result undefined:
  // - integer / or % by zero (also a double that truncates to 0 or a text
  //   that reads as 0), and INT32_MIN / -1 or % -1: the left operand stays;
  // - a double / 0 or fmod by 0: the IEEE result (infinity or NaN);
  // - a string *= a negative count: the empty text;
  // - a pointer operand of %=, and of *= on a string: its address's integer,
  //   exactly as an int operand;
  // - a comparison or logical operator with an empty BLData on the right:
  //   false, except != which is true.
  // A pointer whose address fits in 32 bits computes exactly as the integer of
  // its bits; a wider address (64-bit hosts) computes on its full address so
  // that adding 1 still adds one byte (wrapping at 64 bits, / and % signed).
  // Comparisons and logical operators allocate nothing: a string left operand
  // writes a number's text into its own text area.
  BLData operator++();
  BLData operator++(int);
  BLData operator--();
  BLData operator--(int);

#define TOVRA_BLDATA_FAMILY(RESULT, OP) \
  RESULT OP(int n);                     \
  RESULT OP(double d);                  \
  RESULT OP(void* p);                   \
  RESULT OP(const char* s);             \
  RESULT OP(BLData x);
  TOVRA_BLDATA_FAMILY(BLData, operator+)
  TOVRA_BLDATA_FAMILY(BLData, operator-)
  TOVRA_BLDATA_FAMILY(BLData, operator*)
  TOVRA_BLDATA_FAMILY(BLData, operator/)
  TOVRA_BLDATA_FAMILY(BLData, operator%)
  TOVRA_BLDATA_FAMILY(BLData&, operator+=)
  TOVRA_BLDATA_FAMILY(BLData&, operator-=)
  TOVRA_BLDATA_FAMILY(BLData&, operator*=)
  TOVRA_BLDATA_FAMILY(BLData&, operator/=)
  TOVRA_BLDATA_FAMILY(BLData&, operator%=)
  TOVRA_BLDATA_FAMILY(bool, operator<)
  TOVRA_BLDATA_FAMILY(bool, operator>)
  TOVRA_BLDATA_FAMILY(bool, operator<=)
  TOVRA_BLDATA_FAMILY(bool, operator>=)
  TOVRA_BLDATA_FAMILY(bool, operator==)
  TOVRA_BLDATA_FAMILY(bool, operator!=)
  TOVRA_BLDATA_FAMILY(bool, operator&&)
  TOVRA_BLDATA_FAMILY(bool, operator||)
#undef TOVRA_BLDATA_FAMILY

  /// Reading numbers from texts, as the conversions do: the text's leading
  /// decimal integer (0 without digits, saturated to 32 bits) and strtod.
  static int32_t TextToInt(const char* s);
  static double TextToDouble(const char* s);
  /// A double truncated toward zero, saturated to 32 bits (NaN gives 0).
  static int32_t Trunc(double d);
  /// The address as a signed 32-bit integer (its low 32 bits).
  static int32_t Bits(const void* p);
  /// The pointer whose address is the unsigned 32-bit pattern of n.
  static void* FromBits(int32_t n);

 private:
  /// The rules of the operators over a right operand of any type
  /// (BLDataOperators.cpp), so that each rule is written once.
  struct Operators;
  /// printf form of a pointer: "0x%08X" up to 32 bits, more digits beyond.
  static constexpr const char kPointerFormat[] = "0x%08" PRIXPTR;

  /// Replaces the string of a kind-4 value with a new copy of s (s may be the
  /// value's own string: the new one is built before the old one is released).
  void ReplaceString(const char* s);
  /// Gives a kind-4 value the string fresh (from new[]) and releases the old
  /// one afterwards, so fresh may have been built from it.
  void TakeString(char* fresh);
  /// Makes a new string value holding the printf text of the arguments.
  static char* Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  int kind_;
  union {
    int32_t i;
    double d;
    void* p;
    char* s;
  } value_;
  // The work area of text conversions, which do not change the value.
  mutable char text_[kTextSize];
};

#endif
