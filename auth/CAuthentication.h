#ifndef TOVRA_AUTH_CAUTHENTICATION_H
#define TOVRA_AUTH_CAUTHENTICATION_H

#include <cstdio>

#include "bl/BLDataSeg.h"
#include "platform/Socket.h"

/// The base of the login methods. The one object of a run is at once the
/// login method and the variable store (its BLDataSeg part). It keeps the
/// debug log and the status message, the text of the last recorded outcome.
///
/// No lock of its own: the shell and the keep-alive thread use it only while
/// they hold the one mutex.
class CAuthentication : public BLDataSeg {
 public:
  /// Server families, the values of MethodType.
  enum : int { kDigital = 0, kToshiba = 1, kHP = 2 };
  /// Bound of every TCP connect and receive of a login dialogue when the
  /// variable ServerTimeout is absent, in seconds.
  static constexpr int kDefaultServerTimeout = 30;

  CAuthentication();
  virtual ~CAuthentication();

  /// Detection test of the family: 0 its TestName has an address; -1 no
  /// TestName; -2 no such name; -3 an answer without an address; -4 no
  /// answer that says either (detection must not go on to another family).
  virtual int IsAuth();
  virtual int Login(const char* user, const char* password) = 0;
  virtual int Logout() = 0;
  virtual int DoKA() = 0;

  /// Writes one time-stamped printf entry to LogFile and flushes it.
  /// 0 written, -1 debugging is off, -2 format is null.
  int Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Makes message (a literal that lives for the run) the status message and
  /// logs it. 0, or -1 when message is null.
  int RecordError(const char* message);

  /// IsAuth's result without a status message.
  int TestNameVerdict();
  /// Probes the login state with a connect to the login-test host: 0 logged
  /// in, kNotLoggedIn, or another negative code for a probe that failed.
  int IsLoggedIn();
  /// IsLoggedIn's "User is NOT logged in", and its "Required data missing";
  /// -3 and -4 are the local socket it could not have.
  static constexpr int kNotLoggedIn = -8;
  static constexpr int kProbeDataMissing = -2;
  static constexpr int kProbeLocalWorst = -4;
  static constexpr int kProbeLocalBest = -3;
  /// Resolves root+"Name" into root+"Address" once, caching it in the store.
  int CheckDNS(const char* root);
  /// Learns the local address toward TestLocalAddress into LocalAddress.
  int GetLocalIP();
  /// The endpoint stored as root+"Address" and root+"Port": 0 with *out set,
  /// -1 when either variable is missing, -2 when the address is not
  /// dotted-decimal IPv4 (the port is set all the same).
  int ServerEndpoint(const char* root, platform::Endpoint* out);

  /// ServerTimeout (seconds; the default when it is absent, at least one) in
  /// milliseconds, the unit of every wait.
  long long ServerTimeoutMs();

  int MethodType;
  /// Where debug entries go; nullptr means debugging is off. Not owned.
  FILE* LogFile;
  const char* StatusMessage;
  /// The status message before the last one: the cause behind an outcome
  /// that sums up a failed step ("Login/Logout Failed on login").
  const char* PreviousStatusMessage;
};

#endif
