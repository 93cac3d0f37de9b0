#include "bl/BLData.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// s must not be null. The n + 1 bytes include the terminator, and the copy comes from new[], so it
// must be released with delete[].
char* CopyText(const char* s) {
  size_t n = strlen(s);
  char* copy = new char[n + 1];
  memcpy(copy, s, n + 1);
  return copy;
}

}  // namespace

int32_t BLData::TextToInt(const char* s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  bool negative = false;
  // At most one sign is taken, so "+-5" stops at the second sign and reads as 0.
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  // Accumulate in 64 bits and saturate, as a 32-bit atol does.
  int64_t n = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Once n passes 2147483648 the remaining digits are skipped, which keeps n far from 64-bit
    // overflow: "99999999999" stops at 9999999999 and returns INT32_MAX.
    if (n <= static_cast<int64_t>(INT32_MAX) + 1) n = n * 10 + (*s - '0');
  }
  if (negative) n = -n;
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

// strtod accepts more than TextToInt does: "1e3" gives 1000.0 here but 1 there.
double BLData::TextToDouble(const char* s) { return s == nullptr ? 0.0 : strtod(s, nullptr); }

int32_t BLData::Trunc(double d) {
  // The checks come before the cast because casting a NaN or an out-of-range double to an integer
  // is undefined behaviour.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

int32_t BLData::Bits(const void* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

void* BLData::FromBits(int32_t n) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): BLData keeps integers in its pointer
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(n)));
}

char* BLData::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) n = 0;
  char* text = new char[static_cast<size_t>(n) + 1];
  vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  return text;
}

void BLData::ReplaceString(const char* s) { TakeString(CopyText(s)); }

void BLData::TakeString(char* fresh) {
  // Requires kind_ to be kString; for another kind, value_.s would read a number or a foreign
  // address as a string to free.
  delete[] value_.s;
  value_.s = fresh;
}

BLData::BLData() : kind_(kEmpty), value_{}, text_{} {}

BLData::BLData(const BLData& other) : kind_(other.kind_), value_(other.value_), text_{} {
  // The initializer copied only the pointer; without a text of its own, both destructors would
  // free the same string.
  if (kind_ == kString) value_.s = CopyText(other.value_.s);
}

BLData::BLData(int n, int kind) : kind_(kEmpty), value_{}, text_{} {
  switch (kind) {
    case kInteger: value_.i = n; break;
    case kDouble: value_.d = n; break;
    case kPointer: value_.p = FromBits(n); break;
    case kString: value_.s = Format("%d", n); break;
    // kind_ is still kEmpty here, so an unlisted kind leaves a valid empty value.
    default: return;
  }
  kind_ = kind;
}

BLData::BLData(double d, int kind) : kind_(kEmpty), value_{}, text_{} {
  switch (kind) {
    case kInteger: value_.i = Trunc(d); break;
    case kDouble: value_.d = d; break;
    case kPointer: value_.p = FromBits(Trunc(d)); break;
    case kString: value_.s = Format("%f", d); break;
    default: return;
  }
  kind_ = kind;
}

BLData::BLData(void* p, int kind) : kind_(kEmpty), value_{}, text_{} {
  switch (kind) {
    case kInteger: value_.i = Bits(p); break;
    case kDouble: value_.d = Bits(p); break;
    case kPointer: value_.p = p; break;
    case kString: value_.s = Format(kPointerFormat, reinterpret_cast<uintptr_t>(p)); break;
    default: return;
  }
  kind_ = kind;
}

BLData::BLData(const char* s, int kind) : kind_(kEmpty), value_{}, text_{} {
  if (s == nullptr) s = "";
  switch (kind) {
    case kInteger: value_.i = TextToInt(s); break;
    case kDouble: value_.d = TextToDouble(s); break;
    case kPointer: value_.p = FromBits(TextToInt(s)); break;
    case kString: value_.s = CopyText(s); break;
    default: return;
  }
  kind_ = kind;
}

BLData::~BLData() {
  // Only a string is owned; the target of a pointer value is left alone.
  if (kind_ == kString) delete[] value_.s;
}

BLData::operator int() const {
  switch (kind_) {
    case kInteger: return value_.i;
    case kDouble: return Trunc(value_.d);
    case kPointer: return Bits(value_.p);
    case kString: return TextToInt(value_.s);
    default: return 0;
  }
}

BLData::operator double() const {
  switch (kind_) {
    case kInteger: return value_.i;
    case kDouble: return value_.d;
    case kPointer: return Bits(value_.p);
    case kString: return TextToDouble(value_.s);
    default: return 0.0;
  }
}

BLData::operator void*() const {
  switch (kind_) {
    case kInteger: return FromBits(value_.i);
    case kDouble: return FromBits(Trunc(value_.d));
    case kPointer: return value_.p;
    case kString: return FromBits(TextToInt(value_.s));
    default: return nullptr;
  }
}

BLData::operator char*() const {
  switch (kind_) {
    case kInteger: snprintf(text_, sizeof text_, "%d", value_.i); break;
    // A "%f" text longer than the area (magnitudes near 1e120 and up) is cut.
    case kDouble: snprintf(text_, sizeof text_, "%f", value_.d); break;
    case kPointer:
      snprintf(text_, sizeof text_, kPointerFormat, reinterpret_cast<uintptr_t>(value_.p));
      break;
    // This is the live string, not a copy; an assignment that replaces the text frees it.
    case kString: return value_.s;
    default: snprintf(text_, sizeof text_, "%s", "*NULL*"); break;
  }
  return text_;
}

BLData& BLData::operator=(int n) {
  switch (kind_) {
    case kEmpty:
      kind_ = kInteger;
      value_.i = n;
      break;
    case kInteger: value_.i = n; break;
    case kDouble: value_.d = n; break;
    case kPointer: value_.p = FromBits(n); break;
    // The kind stays kString, so assigning 5 stores the text "5".
    case kString: TakeString(Format("%d", n)); break;
  }
  return *this;
}

BLData& BLData::operator=(double d) {
  switch (kind_) {
    case kEmpty:
      kind_ = kDouble;
      value_.d = d;
      break;
    case kInteger: value_.i = Trunc(d); break;
    case kDouble: value_.d = d; break;
    case kPointer: value_.p = FromBits(Trunc(d)); break;
    case kString: TakeString(Format("%f", d)); break;
  }
  return *this;
}

BLData& BLData::operator=(void* p) {
  switch (kind_) {
    case kEmpty:
      kind_ = kPointer;
      value_.p = p;
      break;
    case kInteger: value_.i = Bits(p); break;
    case kDouble: value_.d = Bits(p); break;
    case kPointer: value_.p = p; break;
    case kString: TakeString(Format(kPointerFormat, reinterpret_cast<uintptr_t>(p))); break;
  }
  return *this;
}

BLData& BLData::operator=(const char* s) {
  if (s == nullptr) s = "";
  switch (kind_) {
    case kEmpty:
      kind_ = kString;
      value_.s = CopyText(s);
      break;
    case kInteger: value_.i = TextToInt(s); break;
    case kDouble: value_.d = TextToDouble(s); break;
    case kPointer: value_.p = FromBits(TextToInt(s)); break;
    case kString: ReplaceString(s); break;
  }
  return *this;
}

BLData& BLData::operator=(BLData other) {
  switch (other.kind_) {
    case kInteger: return *this = other.value_.i;
    case kDouble: return *this = other.value_.d;
    case kPointer: return *this = other.value_.p;
    // This copies the text again, because other frees its own string on return.
    case kString: return *this = static_cast<const char*>(other.value_.s);
    default: return *this;
  }
}

// A string is tested for length, not for its number, so the text "0" gives false where the integer
// 0 gives true.
bool BLData::operator!() const {
  switch (kind_) {
    case kInteger: return value_.i == 0;
    case kDouble: return value_.d == 0.0;
    case kPointer: return value_.p == nullptr;
    case kString: return value_.s[0] == '\0';
    default: return false;
  }
}
