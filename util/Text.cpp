#include "util/Text.h"

#include <cstdio>

std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  std::string out;
  out.reserve(length);
  for (std::string_view part : parts) out.append(part.data(), part.size());
  return out;
}

std::string EscapeBytes(std::string_view text, const EscapeRule& rule) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (size_t i = 0; i < text.size(); ++i) {
    if (i >= rule.limit) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool printable = c >= 0x20 && c < 0x7F;
    if (printable && rule.backslashed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (rule.keep_utf8 && c == 0xC2 && next >= 0x80 && next < 0xA0) {
      ++i;
      if (rule.replacement != 0) {
        out += rule.replacement;
      } else {
        snprintf(hex, sizeof hex, "\\u%04x", next);
        out += hex;
      }
      continue;
    }
    bool shown = printable ? rule.hex.find(static_cast<char>(c)) == std::string_view::npos
                           : (c == '\n' && rule.keep_newline) || (c >= 0x80 && rule.keep_utf8);
    if (shown) {
      out += static_cast<char>(c);
    } else if (rule.replacement != 0) {
      out += rule.replacement;
    } else {
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
