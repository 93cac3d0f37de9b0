#include "platform/Verbose.h"

#include <atomic>

namespace platform {
namespace {

// Set once by main before any thread starts; atomic so that the keep-alive
// thread may read it too.
std::atomic<bool> verbose{false};

}  // namespace

void SetVerbose(bool on) { verbose.store(on, std::memory_order_relaxed); }

bool Verbose() { return verbose.load(std::memory_order_relaxed); }

}  // namespace platform
