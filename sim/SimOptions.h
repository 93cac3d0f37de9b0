#ifndef TOVRA_SIM_SIMOPTIONS_H
#define TOVRA_SIM_SIMOPTIONS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

/// Which family of authentication servers the simulator plays. kNone runs
/// only a name server that knows no family (every name is a name error).
enum class Family { kDigital, kToshiba, kHP, kNone };

/// One account of the simulated provider.
struct Account {
  std::string user;
  std::string password;
};

/// Everything the command line can say.
struct Options {
  Family family = Family::kDigital;
  std::vector<Account> accounts;
  /// Hash method announced in Digital challenges: 0 clear password, else MD5.
  int hash_method = 1;
  /// The client's default domain; names are answered bare and with it.
  std::string domain = "tovra.test";
  /// Requested ports by server name (dns, protocol, login, logout, status,
  /// udp, logintest); a missing entry or 0 lets the system pick one.
  std::map<std::string, uint16_t> ports;
  /// Seconds between two Keep-Alive Requests of the Digital status server.
  int ka_interval = 3;
  /// Every password is taken as wrong.
  bool refuse_password = false;
  /// Status codes the Digital responses carry instead of 0 (for Toshiba the
  /// login and logout codes go into the reply's third field).
  int protocol_status = 0;
  int login_status = 0;
  int logout_status = 0;
  /// Scenarios for the service's supervision. The first session gets no more
  /// Keep-Alive Requests after this many (-1: no such limit).
  int ka_stop = -1;
  /// The login-test host refuses probes while the first session lasts.
  bool probe_down = false;
  /// The first this many logins are refused (Digital with refuse_status,
  /// Toshiba by closing the connection unanswered).
  int refuse_logins = 0;
  int refuse_status = 500;
  /// How long the servers stay down after a restart (SIGHUP), in ms.
  int restart_down_ms = 1000;
  /// How long the Digital login server waits before it answers a Login
  /// Request, in ms.
  int login_delay_ms = 0;
  /// The same for the logout server and a Logout Request.
  int logout_delay_ms = 0;
  /// Names (by their first label) the name server receives but never
  /// answers, while it answers every other.
  std::set<std::string> silent_names;
  /// Servers that receive but never answer.
  std::set<std::string> silent;
  /// The address every server listens on and the name server answers
  /// (network byte order; 0: 127.0.0.1).
  uint32_t address = 0;
  /// Where the chosen ports are written as NAME_PORT=N lines.
  std::string ports_file;
};

/// The usage text of tovra-sim.
extern const char kUsage[];

/// Parses argv (without the program name): 0 ok, 1 help was asked for, 2
/// the version, -1 an error, described in *error.
int ParseOptions(int argc, char** argv, Options* out, std::string* error);

/// The family's name as the command line spells it.
const char* FamilyName(Family family);

}  // namespace sim

#endif
