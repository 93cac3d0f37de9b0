#include "service/EventLoop.h"

#include <poll.h>

#include <cerrno>
#include <cmath>

namespace service {

Timer::Timer(EventLoop& loop, std::function<void()> callback)
    : loop_(loop), callback_(std::move(callback)) {}

Timer::~Timer() { Cancel(); }

// The negated test also turns NaN into 0. Rounding up keeps a timer from firing early: 0.0004 s
// becomes 1 ms, not 0.
void Timer::Arm(double seconds) {
  // Beyond a year a timer is as good as never; the bound keeps the sum finite.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 3.2e7) seconds = 3.2e7;
  ArmMs(static_cast<long long>(std::ceil(seconds * 1000)));
}

void Timer::ArmMs(long long ms) {
  if (ms < 0) ms = 0;
  due_ms_ = loop_.NowMs() + ms;
  // Renewed at each arming, so a re-armed timer goes behind others due in the same millisecond.
  order_ = loop_.next_order_++;
  if (!armed_) loop_.Add(this);
  armed_ = true;
}

void Timer::Cancel() {
  if (!armed_) return;
  loop_.Remove(this);
  armed_ = false;
}

long long Timer::LeftMs() const {
  if (!armed_) return -1;
  long long left = due_ms_ - loop_.NowMs();
  return left > 0 ? left : 0;
}

void EventLoop::Add(Timer* timer) { timers_.push_back(timer); }

void EventLoop::Remove(Timer* timer) {
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i] == timer) {
      timers_.erase(timers_.begin() + static_cast<long>(i));
      return;
    }
  }
}

void EventLoop::Watch(int fd, short events, FdCallback callback) {
  for (WatchEntry& w : watches_) {
    if (w.fd == fd) {
      // The new serial keeps results already polled for the old watch from reaching the new
      // callback.
      w = {fd, events, next_serial_++, std::move(callback)};
      return;
    }
  }
  watches_.push_back({fd, events, next_serial_++, std::move(callback)});
}

void EventLoop::Unwatch(int fd) {
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].fd == fd) {
      watches_.erase(watches_.begin() + static_cast<long>(i));
      return;
    }
  }
}

bool EventLoop::Watching(int fd) const {
  for (const WatchEntry& w : watches_) {
    if (w.fd == fd) return true;
  }
  return false;
}

long long EventLoop::NextDueMs() const {
  long long next = -1;
  for (const Timer* t : timers_) {
    if (next < 0 || t->due_ms_ < next) next = t->due_ms_;
  }
  return next;
}

void EventLoop::Quit(int status) {
  // The first status stands; later calls change nothing.
  if (quitting_) return;
  quitting_ = true;
  status_ = status;
}

long long EventLoop::FireDueTimers() {
  // One at a time, soonest first: a callback may cancel, re-arm or destroy
  // timers, its own included.
  while (!quitting_) {
    const long long now = NowMs();
    Timer* soonest = nullptr;
    for (Timer* t : timers_) {
      if (soonest == nullptr || t->due_ms_ < soonest->due_ms_ ||
          (t->due_ms_ == soonest->due_ms_ && t->order_ < soonest->order_)) {
        soonest = t;
      }
    }
    if (soonest == nullptr) return -1;
    if (soonest->due_ms_ > now) return soonest->due_ms_;
    soonest->Cancel();
    std::function<void()> callback = soonest->callback_;
    callback();
  }
  return -1;
}

void EventLoop::Turn(int max_wait_ms) {
  long long deadline = FireDueTimers();
  if (quitting_) return;
  if (max_wait_ms >= 0) {
    const long long cap = NowMs() + max_wait_ms;
    if (deadline < 0 || deadline > cap) deadline = cap;
  }
  std::vector<pollfd> fds;
  std::vector<uint64_t> serials;
  for (const WatchEntry& w : watches_) {
    fds.push_back({w.fd, w.events, 0});
    serials.push_back(w.serial);
  }
  // The clock bounds the wait, so that a stepped clock ends it too; with
  // no deadline there is nothing for a clock to bound.
  int ready = deadline < 0 ? poll(fds.data(), fds.size(), -1)
                           : clock_.Poll(fds.data(), fds.size(), deadline);
  ++wake_ups_;
  if (ready < 0) {
    if (errno == EINTR) return;
    // Only a programming fault gets here (a bad descriptor list).
    Quit(5);
    return;
  }
  for (size_t i = 0; i < fds.size() && !quitting_ && ready > 0; ++i) {
    if (fds[i].revents == 0) continue;
    --ready;
    // The watch may have gone, or been replaced, by an earlier callback.
    for (const WatchEntry& w : watches_) {
      if (w.fd == fds[i].fd && w.serial == serials[i]) {
        FdCallback callback = w.callback;
        callback(fds[i].revents);
        break;
      }
    }
  }
}

int EventLoop::Run() {
  while (!quitting_) Turn(-1);
  return status_;
}

}  // namespace service
