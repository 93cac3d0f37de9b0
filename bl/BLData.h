#ifndef TOVRA_BL_BLDATA_H
#define TOVRA_BL_BLDATA_H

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
  /// ("%d", "%f", "0x%08X", "*NULL*"). Owned by the value.
  operator char*();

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

  // Operators of arithmetic, comparison and logic (BLDataOperators.cpp).
  BLData operator++();
  BLData operator++(int);
  BLData operator--();
  BLData operator--(int);

#define TOVRA_BLDATA_FAMILY(RESULT, OP) \
  RESULT OP(int n);                      \
  RESULT OP(double d);                   \
  RESULT OP(void* p);                    \
  RESULT OP(const char* s);              \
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
  /// Replaces the string of a kind-4 value with a new copy of s (s may be the
  /// value's own string: the new one is built before the old one is released).
  void ReplaceString(const char* s);
  /// Makes a new string value holding the printf text of the arguments.
  static char* Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  int kind_;
  union {
    int32_t i;
    double d;
    void* p;
    char* s;
  } value_;
  char text_[kTextSize];
};

#endif
