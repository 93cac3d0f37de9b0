#ifndef TOVRA_APP_KATHREAD_H
#define TOVRA_APP_KATHREAD_H

/// The keep-alive thread: calls auth->DoKA() every KeepAliveInterval seconds
/// until the variable KAThread is 0.
void KAThread(void* arg);

#endif
