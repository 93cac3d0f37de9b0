/*
 * Both start null, so the keep-alive thread tests them before use.
 */
#include "app/Globals.h"

CAuthentication* auth = nullptr;
std::mutex* Semaphore = nullptr;
