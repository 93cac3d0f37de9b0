#ifndef TOVRA_TESTS_STUBAUTH_H
#define TOVRA_TESTS_STUBAUTH_H

#include <string>

#include "auth/CAuthentication.h"

/// An authentication object with the base class's store and operations only:
/// its own login, logout and keep-alive fail at once and touch nothing.
class StubAuth : public CAuthentication {
 public:
  int Login(const char*, const char*) override { return -1; }
  int Logout() override { return -1; }
  int DoKA() override { return -1; }

  /// A variable as text, or "<missing>".
  std::string Text(const char* name) {
    char* text = nullptr;
    return Value(name, &text) == 0 ? text : "<missing>";
  }
};

#endif
