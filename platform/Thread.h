#ifndef TOVRA_PLATFORM_THREAD_H
#define TOVRA_PLATFORM_THREAD_H

namespace platform {

/// Starts a detached thread that runs fn(arg). false when it cannot be started.
bool StartThread(void (*fn)(void*), void* arg);

}  // namespace platform

#endif
