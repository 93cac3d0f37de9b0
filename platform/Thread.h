#ifndef TOVRA_PLATFORM_THREAD_H
#define TOVRA_PLATFORM_THREAD_H

#include <mutex>
#include <thread>

namespace platform {

/// Starts a detached thread that runs fn(arg). false when it cannot be started.
bool StartThread(void (*fn)(void*), void* arg);

/// Starts a thread that runs fn(arg), to be joined through *thread. false
/// when it cannot be started (*thread is then not joinable).
bool StartThread(std::thread* thread, void (*fn)(void*), void* arg);

/// Waits for a joinable thread to end. false when the system refuses.
bool JoinThread(std::thread& thread);

/// Locks m. false when the system refuses (a deadlock it detected, say).
bool LockMutex(std::mutex& m);

}  // namespace platform

#endif
