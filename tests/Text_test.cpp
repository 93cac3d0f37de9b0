// The one escaper: each rule its callers use, against the texts those
// callers wrote before they shared it (logs, usage errors, hooks, notify).
#include <gtest/gtest.h>

#include <string>

#include "util/Text.h"

namespace {

// One input and the exact text a rule must make of it; what labels a failure. The texts are
// std::string so that a row can hold a NUL byte, given an explicit length.
struct EscapeCase {
  const char* what;
  EscapeRule rule;
  std::string in;
  std::string out;
};

TEST(EscapeBytes, EachRuleWritesItsForm) {
  const EscapeRule log;
  const EscapeRule quoted = EscapeRule().Backslashed("\\\"");
  // Backslashed("") empties the default set, which doubles a backslash, so Hex can write it as
  // \x5C. Limit counts input bytes, not output: nine control bytes give eight four-character
  // escapes, then "...".
  const EscapeRule sim = EscapeRule().Backslashed("").Hex("\\").Limit(8);
  const EscapeRule ctl = EscapeRule().Backslashed("").Hex("\\").KeepUtf8();
  const EscapeRule hook = EscapeRule().Backslashed("").Replace('?');
  const EscapeRule notify = EscapeRule().Backslashed("").KeepNewline().Replace('?');
  const EscapeRule stderr_text = kTextLinesEscape;
  const EscapeCase cases[] = {
      {"log keeps printable ASCII", log, "user@isp 1-2", "user@isp 1-2"},
      {"log doubles a backslash", log, "a\\b\"c", "a\\\\b\"c"},
      {"log hexes controls and high bytes", log, std::string("\0\n\x7f\x80\xff", 5),
       "\\x00\\x0A\\x7F\\x80\\xFF"},
      {"quoted escapes a double quote", quoted, "say \"hi\"\\", "say \\\"hi\\\"\\\\"},
      {"sim hexes a backslash", sim, "a\\b", "a\\x5Cb"},
      {"sim cuts at its limit", sim, "0123456789", "01234567..."},
      {"sim: exactly the limit is whole", sim, "01234567", "01234567"},
      {"sim: an escape counts as one byte", sim, "\x01\x02\x03\x04\x05\x06\x07\x08\x09",
       "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08..."},
      {"argument hexes quote and backslash", kArgumentEscape, "it's a\\b\x1b",
       "it\\x27s a\\x5Cb\\x1B"},
      {"argument hexes UTF-8 bytes", kArgumentEscape, "\xc3\xa9", "\\xC3\\xA9"},
      {"ctl keeps UTF-8 text", ctl, "caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
      {"ctl writes a C1 control as \\u", ctl, "a\xc2\x9b[1m\xc2\x80", "a\\u009b[1m\\u0080"},
      {"ctl keeps U+00A0 and up", ctl, "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"ctl hexes controls, DEL and backslash", ctl, "\x1b[\x7f\\\n", "\\x1B[\\x7F\\x5C\\x0A"},
      {"ctl: a lone C2 at the end stays", ctl, "a\xc2", "a\xc2"},
      {"hook replaces, never grows", hook, "bob\n\x1b[1m\xc3\xa9\\", "bob??[1m??\\"},
      {"notify keeps its newlines", notify, "STATUS=a\x01\nREADY=1\xff", "STATUS=a?\nREADY=1?"},
      {"stderr text keeps newline and UTF-8", stderr_text, "f\xc3\xa9:\n\t\\x",
       "f\xc3\xa9:\n\\x09\\x"},
      {"stderr text writes a C1 control as \\u", stderr_text, "\xc2\x9b[2J", "\\u009b[2J"},
      {"empty stays empty", log, "", ""},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(EscapeBytes(c.in, c.rule), c.out) << c.what;
  }
}

TEST(EscapeBytes, NoRuleLetsATerminalControlThrough) {
  // No rule here has a Limit: a cut would leave the rest of the input untested.
  const EscapeRule rules[] = {
      EscapeRule(),
      EscapeRule().Backslashed("\\\""),
      EscapeRule().Backslashed("").Hex("\\"),
      kArgumentEscape,
      EscapeRule().Backslashed("").Hex("\\").KeepUtf8(),
      EscapeRule().Backslashed("").Replace('?'),
      kTextLinesEscape,
  };
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  // Among the single bytes above, C2 is followed by C3, so the C1 controls in UTF-8 (C2 80 to C2
  // 9F) have to be added as pairs.
  for (int c = 0x80; c < 0xA0; ++c) every += std::string("\xc2") + static_cast<char>(c);
  for (const EscapeRule& rule : rules) {
    std::string out = EscapeBytes(every, rule);
    for (size_t i = 0; i < out.size(); ++i) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
      // below 0x20.
      unsigned char c = static_cast<unsigned char>(out[i]);
      // Newline is exempt because kTextLinesEscape keeps it.
      EXPECT_FALSE(c < 0x20 && c != '\n') << "control byte " << int(c) << " at " << i;
      EXPECT_NE(c, 0x7F) << "DEL at " << i;
      // C2 alone is no control; only a following 80 to 9F makes it one, and C2 A0 is already
      // printable text. The bound on i + 1 covers a C2 that ends the output.
      bool c1 = c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0 &&
                static_cast<unsigned char>(out[i + 1]) >= 0x80;
      EXPECT_FALSE(c1) << "C1 control at " << i;
    }
  }
}

}  // namespace
