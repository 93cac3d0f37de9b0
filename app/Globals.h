#ifndef TOVRA_APP_GLOBALS_H
#define TOVRA_APP_GLOBALS_H

#include <mutex>

#include "auth/CAuthentication.h"
#include "methods/Families.h"

/// The one authentication object of the run: login method and variable store.
extern CAuthentication* auth;
/// auth's family: the rules the keep-alive thread and the commands judge
/// its outcomes by. Set with auth.
extern const Family* auth_family;
/// The one lock: guards everything reachable from auth. Created once after
/// detection and never destroyed, so that the process can end while the
/// keep-alive thread waits for it.
extern std::mutex* Semaphore;

#endif
