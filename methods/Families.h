#ifndef TOVRA_METHODS_FAMILIES_H
#define TOVRA_METHODS_FAMILIES_H

#include <memory>
#include <string>

#include "auth/CAuthentication.h"

/// A step that the front ends run on a method and judge by its code.
enum class FamilyStep { kLogin, kLogout, kStatus };

/// How a family's session is kept alive, and so how its drop shows.
enum class KeepAliveKind {
  /// Nothing keeps it alive (no login protocol).
  kNone,
  /// The provider asks for each keep-alive: a silence is the drop.
  kAnswered,
  /// This side sends one every KeepAliveInterval: a failed send is the drop.
  kSent,
};

/// A range of a step's codes, worst to best; empty when worst > best.
struct CodeRange {
  int worst = 1;
  int best = 0;
  bool Holds(int code) const { return code >= worst && code <= best; }
};

/// One provider family: everything detection, the config, the options, the
/// front ends and the service's drivers need to know of it beyond its
/// method's own operations. The service's driver makers are a table of the
/// service's own keyed by these rows (service/FamilyDrivers.h).
struct Family {
  /// Its name in words ("Digital"), as the Family key and --family take it.
  const char* name;
  /// Its name with the article, for a sentence ("an HP system").
  const char* system;
  /// The shell's detection line for it.
  const char* line;
  /// A new method object holding only its defaults.
  std::unique_ptr<CAuthentication> (*make)();
  /// Whether it has a login protocol at all.
  bool logs_in;
  /// Whether its logout proves the password again (the one-shot logout
  /// then needs Username and a password).
  bool logout_needs_password;
  KeepAliveKind keep_alive;
  /// The codes of its Login and Logout that say a local socket could not be
  /// had, not that the provider refused.
  CodeRange local_login;
  CodeRange local_logout;
  /// For kAnswered: whether a DoKA that ended with the status message
  /// `status` met a request of the provider (answered, or not for a fault
  /// of ours).
  bool (*request_arrived)(const char* status);
};

/// The families in the order detection tries them.
extern const Family kFamilies[];
extern const int kFamilyCount;

/// The family named (letter case aside), or nullptr.
const Family* FindFamily(const std::string& name);
/// The family's test name (from its method's defaults), or "".
std::string TestNameOf(const Family& family);
/// The families' names for a sentence, "A, B or C"; with `without_login`
/// only those that have no login protocol.
std::string FamilyNamesInWords(bool without_login = false);

/// Whether a failed step's code says a local socket could not be had.
bool IsLocalFault(const Family& family, FamilyStep step, int code);

/// The silence after which a session whose provider asks for keep-alives is
/// taken as gone: three keep-alive intervals, and never less than this.
constexpr int kMinSilence = 45;
inline long long SilenceLimit(int interval) {
  long long limit = 3LL * (interval > 0 ? interval : 0);
  return limit < kMinSilence ? kMinSilence : limit;
}

#endif
