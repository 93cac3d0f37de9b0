#ifndef TOVRA_APP_KATHREAD_H
#define TOVRA_APP_KATHREAD_H

/// The keep-alive thread: calls auth->DoKA() every KeepAliveInterval seconds
/// until the variable KAThread is 0.
void KAThread(void* arg);

/// Starts the keep-alive thread after a successful login. While one runs no
/// second one starts: a stop request that the running thread has not yet seen
/// is withdrawn instead, so that it goes on. The caller holds the Semaphore.
/// false only when a thread was needed and could not be started.
bool StartKAThread();

/// StartKAThread, then, when it started a new thread, waits until that
/// thread's first step (KAThread = 1 and the first keep-alive) is done, so
/// that the shell's next command comes after it. The caller holds the
/// Semaphore, which is given up only while waiting and held again on return.
bool StartKAThreadAndWait();

/// How many keep-alive threads started by StartKAThread have not yet ended
/// (lets tests wait until the last one has let go of the clock and auth).
int KAThreadCount();

#endif
