#ifndef TOVRA_COMMON_JSON_H
#define TOVRA_COMMON_JSON_H

#include <cstddef>
#include <string>

/// Length of the valid UTF-8 sequence at text[0..length), or 0 when the bytes
/// there do not start one: no overlong forms, no surrogates, nothing above
/// U+10FFFF (RFC 3629). length must be at least 1.
size_t Utf8SequenceLength(const unsigned char* text, size_t length);

/// Appends text to out as a JSON string literal, quotes included. Quotes,
/// backslashes, control bytes, DEL, U+0080..U+009F and U+2028/U+2029 are
/// escaped; each byte
/// that is not part of valid UTF-8 becomes U+FFFD, so the result is valid
/// JSON whatever the bytes were.
void AppendJsonString(std::string* out, const char* text, size_t length);

/// Builds one JSON document, object and array members separated as they are
/// added. Outside strings (server texts, names) go in as they are: the writer
/// escapes them.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  /// The key of the next member of the current object.
  JsonWriter& Key(const char* key);
  /// A key that may hold any bytes, NUL included (escaped as \u0000).
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const char* text);
  JsonWriter& String(const std::string& text);
  JsonWriter& Int(long long value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  /// A text, or null when text is nullptr.
  JsonWriter& StringOrNull(const char* text);

  /// The document so far (complete once every Begin has its End).
  const std::string& Text() const { return out_; }

 private:
  void BeforeValue();
  std::string out_;
  // One byte per open object or array: whether it has a member yet (1 or 0).
  // A string, whose code the C++ library already holds, not a vector<bool>.
  std::string has_member_;
  bool after_key_ = false;
};

#endif
