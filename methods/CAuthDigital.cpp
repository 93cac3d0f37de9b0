#include "methods/CAuthDigital.h"

#include <cstring>

namespace {
// Single-label host names of the provider's Digital servers.
constexpr const char* kProtocolName = "dasprotocol";
constexpr const char* kLoginName = "daslogin";
constexpr const char* kLogoutName = "daslogout";
constexpr const char* kStatusName = "dasstatus";
}  // namespace

CAuthDigital::CAuthDigital() : ReceiveBuffer{}, ReceivedLength(0), SendBuffer{} {
  Set("TestName", kProtocolName);
  Set("OSName", "Windows 95");
  Set("OSVersion", "4.0");
  Set("ClientVersion", 11);
  Set("ProtocolName", kProtocolName);
  Set("ProtocolPort", 60000);
  Set("ProtocolNum", 1);
  Set("LoginName", kLoginName);
  Set("LoginPort", 60001);
  Set("LogoutName", kLogoutName);
  Set("LogoutPort", 60002);
  Set("StatusName", kStatusName);
  Set("StatusPort", 60003);
  Set("KeepAliveInterval", 15);
}

CAuthDigital::~CAuthDigital() = default;

// Until the dialogue lands these fail without recording anything.
int CAuthDigital::Login(const char*, const char*) { return -1; }
int CAuthDigital::Logout() { return -1; }
int CAuthDigital::DoKA() { return -1; }
