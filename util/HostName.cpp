/*
 * Checks a host name in one pass, counting the characters of the current label and starting again
 * at each dot.
 */
#include "util/HostName.h"

#include <cstring>

bool IsValidHostName(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  size_t length = strlen(text);
  if (text[length - 1] == '.') --length;  // the root's dot of an absolute name
  if (length == 0 || length > static_cast<size_t>(kMaxHostNameLength)) return false;
  int label = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '.') {
      if (label == 0) return false;  // empty label
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > kMaxLabelLength) return false;
  }
  // Only one final dot was dropped, so "a.." still ends in an empty label and fails.
  return label > 0;
}
