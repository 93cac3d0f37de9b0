/*
 * Joins, escapes and compares text, in functions that share no state. EscapeBytes goes over its
 * input once and picks the output form byte by byte from the caller's rule, while EditDistance
 * fills a table on the stack from shorter prefixes to longer ones.
 */
#include "util/Text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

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
    // The limit counts input bytes, not output: with limit 3, "abcd" gives "abc..." but "abc"
    // stays whole.
    if (i >= rule.limit) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool printable = c >= 0x20 && c < 0x7F;
    // Tested first, so a byte also listed in hex still gets the backslash, even with a replacement
    // set.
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

size_t EditDistance(const char* a, const char* b) {
  size_t n = strlen(a), m = strlen(b);
  // Keeps the indexes inside the table; length 32 still fits.
  if (n > kMaxEditCompared || m > kMaxEditCompared) return kMaxEditCompared;
  size_t d[kMaxEditCompared + 1][kMaxEditCompared + 1];
  auto same = [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
  };
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      size_t best = d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1);
      if (d[i - 1][j] + 1 < best) best = d[i - 1][j] + 1;
      if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
      // Swapped neighbours cost one edit, not two: "hsot" against "host" takes d[1][1] + 1 = 1 at
      // i = j = 3.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]) &&
          d[i - 2][j - 2] + 1 < best)
        best = d[i - 2][j - 2] + 1;
      d[i][j] = best;
    }
  }
  return d[n][m];
}
