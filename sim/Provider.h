#ifndef TOVRA_SIM_PROVIDER_H
#define TOVRA_SIM_PROVIDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Socket.h"
#include "sim/SimOptions.h"

namespace sim {

/// The one user session the simulated provider keeps.
struct Session {
  bool active = false;
  std::string user;
  std::string password;
  /// Challenge of the client's last completed Digital dialogue, which its
  /// keep-alive digests are made with.
  unsigned char nonce[16] = {};
  int hash_method = 1;
  /// Where the client's Digital keep-alive socket is (network order, host order).
  uint32_t client_address = 0;
  uint16_t client_port = 0;
  /// Last keep-alive sequence number the status server accepted.
  uint32_t sequence = 0;
  /// Keep-Alive Requests sent since the last good reply.
  int unanswered = 0;
  /// When the next Keep-Alive Request is due (monotonic ms); 0 at once.
  long long next_request_ms = 0;
  /// The local address that the Toshiba client announced.
  std::string local_address;
  /// Whether this is the run's first session (the scenarios act on it).
  bool first = false;
  /// Keep-Alive Requests sent to this session.
  int requests_sent = 0;
};

/// State shared by the server threads: the options and the session.
class Provider {
 public:
  explicit Provider(const Options& options) : options_(options) {}

  const Options& options() const { return options_; }
  /// The account of that name, or nullptr.
  const Account* FindAccount(const std::string& user) const;
  bool Silent(const char* server) const { return options_.silent.count(server) != 0; }

  /// Whether the login-test host should accept now (mutex held).
  bool ProbeAccepts() const { return session.active && !(options_.probe_down && session.first); }
  /// A new session of user begins (mutex held): counts it for the scenarios.
  void BeginSession(const std::string& user);
  /// Whether a login should be refused by --refuse-logins (mutex held);
  /// counts the refusal and logs it under server.
  bool RefuseThisLogin(const char* server);
  /// Forgets every session, as a provider restart does (mutex held).
  void ForgetSessions(std::unique_lock<std::mutex>& held);
  /// While down after a restart, every server drops what it receives.
  bool Down() const;
  void GoDown(int milliseconds);

  /// After a session began or ended (with mutex held): wakes the login-test
  /// host and waits until it accepts, or refuses, accordingly, so that the
  /// client's status probe right after the response sees the new state.
  void SessionChanged(std::unique_lock<std::mutex>& held);

  /// Guards session and login_test_open.
  std::mutex mutex;
  std::condition_variable changed;
  Session session;
  /// Whether a login-test host runs, and whether it listens now.
  bool has_login_test = false;
  bool login_test_open = false;

 private:
  Options options_;
  int sessions_started_ = 0;
  int logins_refused_ = 0;
  std::atomic<long long> down_until_ms_{0};
};

/// While the provider is down, a server closes a new connection at once
/// (and logs it): whether it did.
bool DroppedWhileDown(const char* server, const Provider& provider, const platform::Endpoint& peer);

/// Set by SIGINT and SIGTERM; every server loop ends when it is set.
bool Stopping();
void RequestStop();

/// 16 bytes from the system's random source.
void RandomNonce(unsigned char out[16]);

}  // namespace sim

#endif
