#ifndef TOVRA_SERVICE_HOOKPROGRAM_H
#define TOVRA_SERVICE_HOOKPROGRAM_H

#include <sys/types.h>

#include <string>

namespace service {

/// A hook program opened for running: the descriptor that was checked, and
/// whether it is a script (its interpreter then reads it through
/// /dev/fd, so the descriptor must stay open across the exec).
struct HookProgram {
  int fd = -1;
  bool script = false;
};

/// Opens the program at path (absolute) for a hook run with the rights of
/// uid `self`, checking, on the descriptors it opens, every folder it passes
/// through (owned by root or self; not writable by group or others unless
/// sticky) and the program itself (a regular file, not a symbolic link,
/// owned by root or self, writable by neither group nor others, executable
/// for self). Symbolic links to folders are followed only from folders that
/// passed. Another user can then neither change what was checked nor swap
/// it for another program before it runs. true and the program in *out
/// (close-on-exec; the caller closes it), else false and why in *why.
bool OpenHookProgram(const std::string& path, uid_t self, HookProgram* out, std::string* why);

/// Runs the opened program in place of this process (after fork, so only
/// async-signal-safe calls): it becomes descriptor 3 and every descriptor
/// above it is closed. Returns only when the exec failed.
void ExecHookProgram(const HookProgram& program, char* const argv[], char* const envp[]);

}  // namespace service

#endif
