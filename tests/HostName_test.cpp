// Which names may be stored and shown.
#include <gtest/gtest.h>

#include <string>

#include "util/HostName.h"

TEST(HostName, OnlyPlainHostNamesPass) {
  const std::string l63(63, 'a');
  // Three labels of 63 with their dots make 192, and 61 more make 253. Adding one letter gives a
  // last label of 62, still short enough, so that case is refused for its total length alone.
  const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"tosauth", true},
      {"tosauth.provider.test", true},
      {"tosauth.provider.test.", true},  // the root's dot
      {"a_b.c-d.9", true},
      {l63, true},
      {n253, true},
      {n253 + ".", true},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"a.b..", false},
      {l63 + "a", false},
      {n253 + "a", false},
      {"a b", false},
      {"a\\027b", false},  // an escaped byte from the decoder
      {"a\x1b[2J", false},
      {"a\x7f", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidHostName(c.name.c_str()), c.valid);
  }
  // A null pointer is answered with false, as an empty name is.
  EXPECT_FALSE(IsValidHostName(nullptr));
}
