/*
 * Checks how SplitCredentials cuts an argument into a name and a password: blanks inside the
 * password stay, and blanks alone after the name give a null password.
 */
#include "app/LoginCommands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LoginCommandsTest, SplitCredentialsTakesTheFirstWordAndTheRest) {
  struct Case {
    const char* arg;
    const char* user;
    const char* password;  // nullptr: no password given
  } cases[] = {
      {"", "", nullptr},
      {"bob", "bob", nullptr},
      {"bob secret", "bob", "secret"},
      {"bob\tsecret", "bob", "secret"},
      {"bob \t two words  here", "bob", "two words  here"},
      {"bob   ", "bob", nullptr},
      {"bob =pw= x", "bob", "=pw= x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // The function takes writable text, so each case is copied out of its literal first.
    std::string buffer = c.arg;
    char* user = nullptr;
    char* password = nullptr;
    SplitCredentials(&buffer[0], &user, &password);
    EXPECT_STREQ(user, c.user);
    if (c.password == nullptr) EXPECT_EQ(password, nullptr);
    else EXPECT_STREQ(password, c.password);
  }
}

}  // namespace
