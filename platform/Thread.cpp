#include "platform/Thread.h"

#include <system_error>
#include <thread>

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

}  // namespace platform
