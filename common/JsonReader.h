#ifndef TOVRA_COMMON_JSONREADER_H
#define TOVRA_COMMON_JSONREADER_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

/// One parsed JSON value. Numbers keep their text; Integer() reads the
/// integral ones.
struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // the string, or the number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in document order

  /// The member named key of an object; nullptr when absent or not an object.
  const JsonValue* Get(const char* key) const;
  bool IsInteger() const;
  /// The value of an integral number; 0 for anything else.
  long long Integer() const;
};

/// Parses one JSON document (RFC 8259, strictly: no trailing commas, no
/// comments, strings of valid UTF-8 without raw control bytes, at most
/// kMaxJsonDepth nested arrays and objects). Surrounding blanks and one final
/// newline are allowed. Returns false and a reason in words on any fault.
bool ParseJson(const char* text, size_t length, JsonValue* value, std::string* error = nullptr);

/// Nesting bound: a hostile document cannot exhaust the stack.
constexpr int kMaxJsonDepth = 32;

#endif
