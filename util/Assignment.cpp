/*
 * Cuts a writable string at its first equals sign and returns two pointers into that same buffer,
 * allocating nothing.
 */
#include "util/Assignment.h"
#include "util/Text.h"

#include <cstring>

bool SplitAssignment(char* text, char** name, char** value) {
  char* equals = strchr(text, '=');
  if (equals == nullptr) return false;
  char* rest = equals + 1;
  while (IsBlank(*rest)) ++rest;
  *equals = '\0';
  for (char* end = equals; end > text && IsBlank(end[-1]); --end) end[-1] = '\0';
  *name = text;
  *value = rest;
  return true;
}
