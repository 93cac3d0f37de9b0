#include "service/EventLoop.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cmath>

namespace service {

long long EventLoop::NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void EventLoop::Watch(int fd, short events, FdCallback callback) {
  for (WatchEntry& w : watches_) {
    if (w.fd == fd) {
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

EventLoop::TimerId EventLoop::AddTimer(double seconds, TimerCallback callback) {
  // Beyond a year a timer is as good as never; the bound keeps the sum finite.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 3.2e7) seconds = 3.2e7;
  TimerId id = next_timer_++;
  timers_.push_back({id, NowMs() + static_cast<long long>(std::ceil(seconds * 1000)),
                     std::move(callback)});
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i].id == id) {
      timers_.erase(timers_.begin() + static_cast<long>(i));
      return;
    }
  }
}

long long EventLoop::TimerLeftMs(TimerId id) const {
  for (const Timer& t : timers_) {
    if (t.id == id) {
      long long left = t.due_ms - NowMs();
      return left > 0 ? left : 0;
    }
  }
  return -1;
}

void EventLoop::Quit(int status) {
  if (quitting_) return;
  quitting_ = true;
  status_ = status;
}

int EventLoop::FireDueTimers() {
  // One at a time, soonest first: a callback may cancel or add timers.
  while (!quitting_) {
    const long long now = NowMs();
    size_t soonest = timers_.size();
    for (size_t i = 0; i < timers_.size(); ++i) {
      if (soonest == timers_.size() || timers_[i].due_ms < timers_[soonest].due_ms) soonest = i;
    }
    if (soonest == timers_.size()) return -1;
    long long left = timers_[soonest].due_ms - now;
    if (left > 0) return left > INT_MAX ? INT_MAX : static_cast<int>(left);
    TimerCallback callback = std::move(timers_[soonest].callback);
    timers_.erase(timers_.begin() + static_cast<long>(soonest));
    callback();
  }
  return 0;
}

int EventLoop::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> serials;
  while (!quitting_) {
    int wait_ms = FireDueTimers();
    if (quitting_) break;
    fds.clear();
    serials.clear();
    for (const WatchEntry& w : watches_) {
      fds.push_back({w.fd, w.events, 0});
      serials.push_back(w.serial);
    }
    int ready = poll(fds.data(), fds.size(), wait_ms);
    ++wake_ups_;
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Only a programming fault gets here (a bad descriptor list).
      Quit(5);
      break;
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
  return status_;
}

}  // namespace service
