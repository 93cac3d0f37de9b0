#include "app/KAThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/Globals.h"
#include "app/KeepAliveWatch.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

// Seconds between keep-alives when KeepAliveInterval is absent.
constexpr int kDefaultInterval = 600;

// Whether a keep-alive thread runs and has not yet taken a stop request.
// Changed under the Semaphore, except when the thread ends on a failure of
// its own; atomic so that those paths stay well defined.
std::atomic<bool> active{false};
// Threads started by StartKAThread whose function has not yet returned.
std::atomic<int> live{0};
// Threads that have made their first step (KAThread set, the first
// keep-alive run): counted under the Semaphore, told through first_step.
uint64_t first_steps = 0;
std::condition_variable_any first_step;
// How often a waiter looks again when a thread ended on a failure of its
// own, which may come without the Semaphore and so without a wake-up.
constexpr auto kRecheck = std::chrono::milliseconds(100);

bool AcquireSemaphore() {
  if (Semaphore == nullptr) return false;
  return platform::LockMutex(*Semaphore);
}

bool ReleaseSemaphore() {
  if (Semaphore == nullptr) return false;
  Semaphore->unlock();
  return true;
}

/// Ends the thread on one of its failures; the line goes to standard error.
void Fail(const char* line) {
  fputs(line, stderr);
  fflush(stderr);
  active = false;
  first_step.notify_all();
}

void RunCounted(void* arg) {
  KAThread(arg);
  live.fetch_sub(1);
}

}  // namespace

void KAThread(void*) {
  long long due = 0;  // the first keep-alive is due at once
  bool running = true;
  bool stepped = false;

  if (auth == nullptr) return Fail("auth not defined in thread!!\n");
  if (!AcquireSemaphore()) return Fail("_fmutex_request failed in thread!!\n");
  // A logout that got the Semaphore before this first step has asked for a
  // stop already: keep its 0 so that the first tick honours it.
  int requested = 1;
  if (auth->Value("KAThread", &requested) != 0 || requested != 0) auth->Set("KAThread", 1);
  KeepAliveWatch watch(platform::NowSeconds());
  if (!ReleaseSemaphore()) return Fail("_fmutex_release failed in thread!!\n");

  while (running) {
    if (auth == nullptr) return Fail("auth not defined in thread!!\n");
    if (!AcquireSemaphore()) return Fail("_fmutex_request failed in thread!!\n");
    auth->Debug("Thread Gained Semaphore\n");
    int state = 1;
    if (auth->Value("KAThread", &state) == 0 && state == 0) {
      auth->Debug("KAThread is 0, thread shutting down...\n");
      auth->Delete("KAThread");
      running = false;
      active = false;
    } else {
      bool ran = due <= platform::NowSeconds();
      int result = 0;
      if (ran) result = auth->DoKA();  // a failed keep-alive is retried when the next one is due
      int interval = kDefaultInterval;
      if (auth->Value("KeepAliveInterval", &interval) != 0) interval = kDefaultInterval;
      if (ran) due = platform::NowSeconds() + interval;
      // Standard output stays as it is: the user hears of a session that
      // seems gone (and of its return) on standard error.
      std::string notice = watch.Tick(auth_family, ran, result, auth->StatusMessage,
                                      platform::NowSeconds(), interval);
      if (!notice.empty()) {
        fputs(notice.c_str(), stderr);
        fflush(stderr);
      }
    }
    if (!stepped) {
      // The login that started this thread waits for this, the Semaphore
      // still held, so that its next command comes after the first keep-alive.
      stepped = true;
      ++first_steps;
      first_step.notify_all();
    }
    auth->Debug("Thread Releasing Semaphore\n");
    if (!ReleaseSemaphore()) return Fail("_fmutex_release failed in thread!!\n");
    platform::SleepSeconds(1);
  }
}

bool StartKAThread() {
  int state = 1;
  if (active) {
    // The running thread goes on; a logout's stop request it has not seen yet
    // would otherwise leave the user without keep-alives.
    if (auth != nullptr && auth->Value("KAThread", &state) == 0 && state == 0) {
      auth->Set("KAThread", 1);
    }
    return true;
  }
  // A 0 left by a logout while no thread ran is no stop request for the
  // thread about to start, which would otherwise end before its first keep-alive.
  if (auth != nullptr && auth->Value("KAThread", &state) == 0 && state == 0) {
    auth->Delete("KAThread");
  }
  active = true;
  live.fetch_add(1);
  if (platform::StartThread(RunCounted, nullptr)) return true;
  live.fetch_sub(1);
  active = false;
  return false;
}

bool StartKAThreadAndWait() {
  const bool already = active;
  const uint64_t before = first_steps;
  if (!StartKAThread()) return false;
  if (already || Semaphore == nullptr) return true;
  // The wait gives the Semaphore up and takes it back before returning.
  while (first_steps == before && active) first_step.wait_for(*Semaphore, kRecheck);
  return true;
}

int KAThreadCount() { return live.load(); }
