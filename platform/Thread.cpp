#include "platform/Thread.h"

#include <system_error>
#include <thread>

// The product's one catcher of exceptions: the standard library reports
// these failures by throwing, and the size build has exceptions off in
// every other file.

namespace platform {

bool StartThread(void (*fn)(void*), void* arg) {
  if (fn == nullptr) return false;
  try {
    std::thread(fn, arg).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool StartThread(std::thread* thread, void (*fn)(void*), void* arg) {
  if (fn == nullptr) return false;
  try {
    *thread = std::thread(fn, arg);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool JoinThread(std::thread& thread) {
  try {
    thread.join();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool LockMutex(std::mutex& m) {
  try {
    m.lock();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace platform
