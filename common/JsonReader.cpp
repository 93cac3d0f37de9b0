// A strict JSON reader for the control client and the tests.
#include "common/JsonReader.h"

#include "common/Json.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

class Reader {
 public:
  // The text is neither copied nor expected to end in NUL, so it must outlive the reader, and p_
  // is checked against end_ before a read.
  Reader(const char* text, size_t length) : p_(text), end_(text + length) {}

  bool Document(JsonValue* value) {
    SkipBlanks();
    if (!Value(value, 0)) return false;
    SkipBlanks();
    if (p_ != end_) return Fail("text after the document");
    return true;
  }
  const char* error() const { return error_; }

 private:
  // Keeps the first reason. It returns false so that a caller can fail in one statement, and the
  // reasons are string literals, which outlive the reader.
  bool Fail(const char* why) {
    if (error_ == nullptr) error_ = why;
    return false;
  }
  void SkipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Matches a prefix only: "nullx" passes here and fails in the caller, which finds "x" where a
  // separator or the end belongs.
  bool Literal(const char* word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return Fail("unknown word");
    p_ += n;
    return true;
  }

  // The caller has skipped blanks. depth counts the arrays and objects around this value: Document
  // passes 0, so the outermost array has depth 1 and the 33rd nested one is refused.
  bool Value(JsonValue* value, int depth) {
    if (p_ == end_) return Fail("unexpected end");
    switch (*p_) {
      case '{': return Object(value, depth + 1);
      case '[': return Array(value, depth + 1);
      case '"': value->kind = JsonValue::kString; return String(&value->text);
      case 't':
        value->kind = JsonValue::kBool;
        value->boolean = true;
        return Literal("true");
      case 'f':
        value->kind = JsonValue::kBool;
        value->boolean = false;
        return Literal("false");
      case 'n': value->kind = JsonValue::kNull; return Literal("null");
      default: return Number(value);
    }
  }

  bool Object(JsonValue* value, int depth) {
    if (depth > kMaxJsonDepth) return Fail("nested too deeply");
    value->kind = JsonValue::kObject;
    ++p_;
    SkipBlanks();
    // An empty object is accepted only here. The loop demands a name on each round, which is why
    // {"a":1,} fails after its comma.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (p_ == end_ || *p_ != '"') return Fail("expected a member name");
      std::string key;
      if (!String(&key)) return false;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return Fail("expected ':'");
      ++p_;
      SkipBlanks();
      // Added before its value is parsed so that the value is filled in place. The pointer to
      // back() holds because nested calls grow only the new value's own vectors. Repeated names
      // are all kept.
      value->members.emplace_back(std::move(key), JsonValue());
      if (!Value(&value->members.back().second, depth)) return false;
      SkipBlanks();
      if (p_ == end_) return Fail("unexpected end");
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return Fail("expected ',' or '}'");
      ++p_;
    }
  }

  bool Array(JsonValue* value, int depth) {
    if (depth > kMaxJsonDepth) return Fail("nested too deeply");
    value->kind = JsonValue::kArray;
    ++p_;
    SkipBlanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      // With [1,] the value after the comma starts at ']', which Number rejects as an unexpected
      // character.
      value->items.emplace_back();
      if (!Value(&value->items.back(), depth)) return false;
      SkipBlanks();
      if (p_ == end_) return Fail("unexpected end");
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return Fail("expected ',' or ']'");
      ++p_;
    }
  }

  bool Hex4(unsigned* out) {
    if (end_ - p_ < 4) return Fail("short \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p_[i];
      // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 0xE and ends
      // at 0xE9.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return Fail("bad \\u escape");
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // Expects a code point up to U+10FFFF that is no surrogate, which String ensures. U+20AC takes
  // the three-byte branch and becomes E2 82 AC.
  static void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool String(std::string* out) {
    ++p_;  // the opening quote
    for (;;) {
      if (p_ == end_) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("control byte in a string");
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                      static_cast<size_t>(end_ - p_));
        if (n == 0) return Fail("invalid UTF-8 in a string");
        out->append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      if (p_ == end_) return Fail("unterminated string");
      char e = *p_++;
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Fail("lone high surrogate");
            p_ += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return Fail("bad escape");
      }
    }
  }

  bool Number(JsonValue* value) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return Fail("unexpected character");
    // A leading zero stands alone: for "01" only the "0" is taken, and the caller then rejects the
    // "1".
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      // At least one digit must follow the point, so "1." fails; the exponent below has the same
      // rule.
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return Fail("bad number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return Fail("bad number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    value->kind = JsonValue::kNumber;
    // Kept as written, so long numbers lose no digits to rounding.
    value->text.assign(start, p_);
    return true;
  }

  const char* p_;
  const char* end_;
  const char* error_ = nullptr;
};

}  // namespace

const JsonValue* JsonValue::Get(const char* key) const {
  if (kind != kObject) return nullptr;
  for (const auto& member : members) {
    // The first match wins when a name occurs twice.
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

bool JsonValue::IsInteger() const {
  // Judged by spelling, not value: "1.0" and "1e3" are not integers here.
  if (kind != kNumber || text.find_first_of(".eE") != std::string::npos) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would spoil
  // the test. 9223372036854775808 is one too large for 64 bits and yields false.
  errno = 0;
  char* end = nullptr;
  strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

long long JsonValue::Integer() const {
  // A 0 may also mean "not an integer"; ask IsInteger first where that matters.
  return IsInteger() ? strtoll(text.c_str(), nullptr, 10) : 0;
}

bool ParseJson(const char* text, size_t length, JsonValue* value, std::string* error) {
  *value = JsonValue();
  Reader reader(text, length);
  if (reader.Document(value)) return true;
  // Written only on failure, and only when the caller gave a place for it.
  if (error != nullptr) *error = reader.error() != nullptr ? reader.error() : "invalid";
  return false;
}
