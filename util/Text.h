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

/// How EscapeBytes makes outside bytes safe for a terminal, a log, the
/// environment or the service manager. The default is the log's: printable
/// ASCII stays, a backslash is doubled, any other byte becomes \xHH. The
/// setters return a changed copy, so a rule reads as one expression:
/// EscapeRule().Backslashed("").Hex("\\'").
struct EscapeRule {
  /// Printable bytes written with a backslash before them.
  std::string_view backslashed = "\\";
  /// Printable bytes written as \xHH all the same.
  std::string_view hex;
  /// A newline passes (a text of several lines).
  bool keep_newline = false;
  /// Bytes from 0x80 pass (UTF-8 text), but for the two-byte form of a C1
  /// control (C2 80..C2 9F), which some terminals obey: that is \u00XX.
  bool keep_utf8 = false;
  /// Not 0: every byte that is not shown as it is becomes this one, and
  /// nothing grows (an environment value, a notify message).
  char replacement = 0;
  /// Bytes shown at most, then "...".
  size_t limit = std::string_view::npos;

  // Each setter edits a copy in place: clang cannot evaluate a member
  // template called before its definition in a constant expression.
  constexpr EscapeRule Backslashed(std::string_view bytes) const {
    EscapeRule copy = *this;
    copy.backslashed = bytes;
    return copy;
  }
  constexpr EscapeRule Hex(std::string_view bytes) const {
    EscapeRule copy = *this;
    copy.hex = bytes;
    return copy;
  }
  constexpr EscapeRule KeepNewline() const {
    EscapeRule copy = *this;
    copy.keep_newline = true;
    return copy;
  }
  constexpr EscapeRule KeepUtf8() const {
    EscapeRule copy = *this;
    copy.keep_utf8 = true;
    return copy;
  }
  constexpr EscapeRule Replace(char with) const {
    EscapeRule copy = *this;
    copy.replacement = with;
    return copy;
  }
  constexpr EscapeRule Limit(size_t bytes) const {
    EscapeRule copy = *this;
    copy.limit = bytes;
    return copy;
  }
};

/// An argument quoted as '...' in a usage error: a backslash and the quote
/// are \xHH as well, so the quoted text ends where it seems to.
inline constexpr EscapeRule kArgumentEscape = EscapeRule().Backslashed("").Hex("\\'");

/// Lines of text for the terminal (tovra's messages with outside names in
/// them): newlines and UTF-8 text pass, a backslash too; controls are \xHH.
inline constexpr EscapeRule kTextLinesEscape =
    EscapeRule().Backslashed("").KeepNewline().KeepUtf8();

/// Outside bytes made safe by `rule` (the one escaper: every text from
/// outside passes here before a terminal, a log, a hook or the manager).
std::string EscapeBytes(std::string_view text, const EscapeRule& rule = EscapeRule());

/// Longer words are never compared: EditDistance says kMaxEditCompared.
constexpr size_t kMaxEditCompared = 32;

/// Edits between a and b (a letter added, dropped or changed, or two
/// neighbours swapped), letter case ignored: what a did-you-mean hint asks.
size_t EditDistance(const char* a, const char* b);

#endif
