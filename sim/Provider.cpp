/*
 * Keeps what the simulator's server threads share: the session, the counters behind the scenario
 * options, the down period and the stop flag. BeginSession fills in a session, and SessionChanged
 * must follow with the mutex still held, so that the login-test host catches up before the client
 * hears back. The down deadline and the stop flag are atomics outside that mutex, so loops can
 * poll them without locking.
 */
#include "sim/Provider.h"

#include <atomic>
#include <chrono>
#include <random>

#include "platform/Clock.h"
#include "sim/SimLog.h"
#include "sim/SimNet.h"

namespace sim {

namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<bool> stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
}  // namespace

const Account* Provider::FindAccount(const std::string& user) const {
  for (const Account& account : options_.accounts) {
    if (account.user == user) return &account;
  }
  return nullptr;
}

// The wait releases the mutex, so other threads may change the session before this returns. It
// gives up after a second even if the host has not followed.
void Provider::SessionChanged(std::unique_lock<std::mutex>& held) {
  changed.notify_all();
  if (!has_login_test) return;
  // A second is plenty for a thread that looks every tick.
  changed.wait_for(held, std::chrono::seconds(1),
                   [this] { return login_test_open == ProbeAccepts() || Stopping(); });
}

void Provider::BeginSession(const std::string& user) {
  // A whole new Session, so no nonce, sequence number or request count carries over from the last
  // user.
  session = Session();
  session.active = true;
  session.user = user;
  session.first = sessions_started_++ == 0;
}

bool Provider::RefuseThisLogin(const char* server) {
  // With refuse_logins at 2, the calls that find 0 and 1 refuse and the third lets the login
  // through.
  if (logins_refused_ >= options_.refuse_logins) return false;
  ++logins_refused_;
  Log(server, "   login refused (--refuse-logins, %d of %d)", logins_refused_,
      options_.refuse_logins);
  return true;
}

void Provider::ForgetSessions(std::unique_lock<std::mutex>& held) {
  if (session.active) Log("sim", "   session of \"%s\" forgotten", Printable(session.user).c_str());
  session = Session();
  SessionChanged(held);
}

bool Provider::Down() const { return platform::MonotonicMs() < down_until_ms_.load(); }

void Provider::GoDown(int milliseconds) {
  down_until_ms_.store(platform::MonotonicMs() + milliseconds);
}

bool DroppedWhileDown(const char* server, const Provider& provider,
                      const platform::Endpoint& peer) {
  if (!provider.Down()) return false;
  Log(server, "<- connection from %s while down: closed", EndpointText(peer).c_str());
  return true;
}

bool Stopping() { return stopping.load(); }

void RequestStop() { stopping.store(true); }

void RandomNonce(unsigned char out[16]) {
  std::random_device source;
  for (int i = 0; i < 16; i += 4) {
    unsigned int v = source();
    // Low byte first: 0x11223344 is stored as 44 33 22 11.
    for (int j = 0; j < 4; ++j) out[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
}

}  // namespace sim
