#ifndef TOVRA_TESTS_DIGITALDIALOGUE_H
#define TOVRA_TESTS_DIGITALDIALOGUE_H

#include <gtest/gtest.h>

#include <string>

#include "methods/CAuthDigital.h"
#include "tests/DigitalTestSupport.h"
#include "tests/FakeDigitalProvider.h"

/// A Digital client pointed at a fake provider on loopback, with its debug
/// log in memory. Every test ends by checking that the password never
/// reached the log, in clear or as hexadecimal.
class DigitalDialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveReferenceMD5()) GTEST_SKIP() << "OpenSSL not found: no reference MD5 for the digests";
    provider.PointAt(auth);
    auth.Set("ServerTimeout", 3);
    auth.LogFile = log.file();
  }

  void TearDown() override {
    auth.LogFile = nullptr;
    const std::string text = log.Text();
    const std::string password = provider.Script().password;
    if (password.size() >= 4) {
      EXPECT_EQ(text.find(password), std::string::npos) << "password in the debug log";
      std::string hex;
      char two[3];
      for (unsigned char c : password) {
        snprintf(two, sizeof two, "%02X", c);
        hex += two;
      }
      EXPECT_EQ(text.find(hex), std::string::npos) << "password dumped in a packet";
    }
  }

  std::string Text(const char* name) {
    char* value = nullptr;
    return auth.Value(name, &value) == 0 ? std::string(value) : std::string("<missing>");
  }
  int Number(const char* name) {
    int value = -12345;
    auth.Value(name, &value);
    return value;
  }
  /// Logs in with the script's password and expects success.
  void LogIn(const char* user = "alice") {
    std::string password = provider.Script().password;
    ASSERT_EQ(auth.Login(user, password.c_str()), 0) << auth.StatusMessage;
  }

  MemoryLog log;
  FakeDigitalProvider provider;
  CAuthDigital auth;
};

#endif
