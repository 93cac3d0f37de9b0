#include "app/Globals.h"

CAuthentication* auth = nullptr;
const Family* auth_family = nullptr;
std::mutex* Semaphore = nullptr;
