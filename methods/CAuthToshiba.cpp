#include "methods/CAuthToshiba.h"

namespace {
// Single-label host name of the provider's Toshiba authentication server.
constexpr const char* kServerName = "tosauth";
// An address inside the provider's network: the route toward it gives the
// local address that the messages carry.
constexpr const char* kTestLocalAddress = "10.0.0.1";
}  // namespace

CAuthToshiba::CAuthToshiba() {
  MethodType = kToshiba;
  Set("TestName", kServerName);
  Set("LoginName", kServerName);
  Set("LoginPort", 7283);
  Set("LogoutName", kServerName);
  Set("LogoutPort", 6284);
  Set("LogoutTimeout", 5);
  Set("TestLocalAddress", kTestLocalAddress);
  Set("TestLocalPort", 6284);
  Set("KeepAliveInterval", 900);
  Set("KeepAliveName", kServerName);
  Set("KeepAlivePort", 6284);
  Set("LocalPort", 6285);
}

CAuthToshiba::~CAuthToshiba() = default;

// Until the dialogue lands these fail without recording anything.
int CAuthToshiba::Login(const char*, const char*) { return -1; }
int CAuthToshiba::Logout() { return -1; }
int CAuthToshiba::DoKA() { return -1; }
int CAuthToshiba::InitializeKA() { return -1; }
