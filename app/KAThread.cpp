// Placeholder until the keep-alive thread lands.
#include "app/KAThread.h"

void KAThread(void*) {}
