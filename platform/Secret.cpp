#include "platform/Secret.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void WipeSecret(void* data, size_t size) {
  if (data == nullptr) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
  // A compiler barrier on top: the stores above must reach memory before
  // the buffer is reused or released.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void GuardSecretsFromDumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Only the soft limit: programs started later may raise it again.
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) != 0) core.rlim_max = 0;
  core.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &core);
}
