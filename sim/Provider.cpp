#include "sim/Provider.h"

#include <atomic>
#include <chrono>
#include <random>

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

void Provider::SessionChanged(std::unique_lock<std::mutex>& held) {
  changed.notify_all();
  if (!has_login_test) return;
  // A second is plenty for a thread that looks every tick.
  changed.wait_for(held, std::chrono::seconds(1),
                   [this] { return login_test_open == session.active || Stopping(); });
}

bool Stopping() { return stopping.load(); }

void RequestStop() { stopping.store(true); }

void RandomNonce(unsigned char out[16]) {
  std::random_device source;
  for (int i = 0; i < 16; i += 4) {
    unsigned int v = source();
    for (int j = 0; j < 4; ++j) out[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
}

}  // namespace sim
