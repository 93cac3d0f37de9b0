#include "methods/CAuthHP.h"

#include "auth/CResolver.h"

namespace {
// Single-label name that only an HP system's name service answers for.
constexpr const char* kTestName = "hpauth";
}  // namespace

CAuthHP::CAuthHP() {
  MethodType = kHP;
  Set("TestName", kTestName);
}

CAuthHP::~CAuthHP() = default;

int CAuthHP::IsAuth() { return TestNameVerdict(); }

int CAuthHP::Login(const char*, const char*) { return -1; }
int CAuthHP::Logout() { return -1; }
int CAuthHP::DoKA() { return -1; }
