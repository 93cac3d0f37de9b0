#ifndef TOVRA_UTIL_TEXT_H
#define TOVRA_UTIL_TEXT_H

#include <initializer_list>
#include <string>
#include <string_view>

/// The parts one after another, built in one allocation: a chain of + makes
/// a temporary at every step, and its code at every use.
std::string Concat(std::initializer_list<std::string_view> parts);

/// A blank or a tab: what separates words on a command line, a resolver
/// configuration line or a configuration file line.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/// Any ASCII white space (blank, tab, newline, CR, vertical tab, form feed),
/// as between the numbers of a Nonce text.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// The first character at or after p that is not a blank or a tab.
inline char* SkipBlanks(char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}
inline const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

/// Outside bytes made safe for a terminal or a log: printable ASCII stays, a
/// backslash is doubled (and a double quote escaped, with escape_quotes), any
/// other byte becomes \xHH.
std::string EscapeBytes(std::string_view text, bool escape_quotes);

#endif
