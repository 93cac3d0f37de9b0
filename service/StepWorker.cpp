/*
 * Carries one blocking step at a time from the event loop to a thread and back. Open must succeed
 * before Start accepts anything. Body runs the step and then writes one byte, which wakes OnDone
 * on the loop to free the slot and call the callback.
 */
#include "service/StepWorker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Thread.h"

namespace service {

StepWorker::~StepWorker() {
  // The thread uses this object and the pipe's write end until it finishes, so the join precedes
  // the closing.
  if (thread_.joinable()) platform::JoinThread(thread_);
  if (pipe_[0] >= 0) loop_.Unwatch(pipe_[0]);
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

void StepWorker::Join() {
  if (thread_.joinable()) platform::JoinThread(thread_);
}

bool StepWorker::Open(std::string* error) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = strerror(errno);
    return false;
  }
  loop_.Watch(pipe_[0], POLLIN, [this](short) { OnDone(); });
  return true;
}

bool StepWorker::Start(const char* name, std::function<void()> step, std::function<void()> done) {
  if (busy_ || pipe_[1] < 0) return false;
  busy_ = true;
  name_ = name;
  step_ = std::move(step);
  done_ = std::move(done);
  if (!platform::StartThread(&thread_, &StepWorker::Body, this)) Body(this);
  return true;
}

void StepWorker::Body(void* arg) {
  // Only the step's own inputs and outputs: nothing of the loop's.
  auto* self = static_cast<StepWorker*>(arg);
  self->step_();
  const char byte = 1;
  while (write(self->pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void StepWorker::OnDone() {
  char byte;
  if (read(pipe_[0], &byte, 1) != 1) return;
  if (thread_.joinable()) platform::JoinThread(thread_);
  busy_ = false;
  name_ = "";
  step_ = nullptr;
  // Moved out first, with busy_ already false, so the callback may itself call Start without its
  // new callbacks being cleared afterwards.
  std::function<void()> done = std::move(done_);
  done_ = nullptr;
  if (done) done();
}

}  // namespace service
