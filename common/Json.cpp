// The JSON writer of the control socket's replies.
#include "common/Json.h"

#include <cstdio>
#include <cstring>

// Builds JSON text by appending to one string, placing commas and escaping strings on the way.
// Every key and value passes through BeforeValue, which decides on the comma from after_key_, set
// by Key, and has_member_, a stack with one entry per open object or array. AppendJsonString
// escapes keys and texts alike and asks Utf8SequenceLength which high bytes form a character. The
// writer does not check the order of calls: a Key needs one value after it, and each Begin its own
// End.
size_t Utf8SequenceLength(const unsigned char* text, size_t length) {
  const unsigned char lead = text[0];
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only begin overlong forms; like stray bytes 80..BF
  // they end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before text[1] is read: a sequence cut off by the end of the text counts as invalid.
  if (length < need) return 0;
  if (text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < need; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return need;
}

void AppendJsonString(std::string* out, const char* text, size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  out->push_back('"');
  size_t i = 0;
  while (i < length) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(bytes + i, length - i);
      if (n == 0) {
        out->append("\\ufffd");
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript; escape them for readers
      // that treat the reply as script.
      if (n == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8) {
        out->append(bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      } else if (n == 2 && c == 0xC2 && bytes[i + 1] < 0xA0) {
        // U+0080..U+009F are control codes to a terminal that shows the reply.
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", bytes[i + 1]);
        out->append(escaped);
      } else {
        out->append(text + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out->append(escaped);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

void JsonWriter::BeforeValue() {
  // Key has already written the comma for this member, so its value gets none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    // In {"a":1,"b":2} the first Key finds 0 and sets it to 1; the second finds 1 and writes the
    // comma.
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = 1;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which must still mark the parent as having a member.
  has_member_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // pop_back on an empty string is undefined, so a surplus End only adds its bracket.
  if (!has_member_.empty()) has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  if (!has_member_.empty()) has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const char* key) { return Key(std::string(key)); }

JsonWriter& JsonWriter::Key(const std::string& key) {
  BeforeValue();
  AppendJsonString(&out_, key.data(), key.size());
  out_.push_back(':');
  // Set last, because BeforeValue above would otherwise clear it and drop the comma before the
  // key.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const char* text) {
  BeforeValue();
  // strlen needs a non-null text and stops at the first NUL; the std::string overload keeps NUL
  // bytes.
  AppendJsonString(&out_, text, strlen(text));
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& text) {
  BeforeValue();
  AppendJsonString(&out_, text.data(), text.size());
  return *this;
}

JsonWriter& JsonWriter::Int(long long value) {
  BeforeValue();
  char number[32];
  snprintf(number, sizeof number, "%lld", value);
  out_.append(number);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::StringOrNull(const char* text) {
  return text == nullptr ? Null() : String(text);
}
