#ifndef TOVRA_SERVICE_HOOKPROGRAM_H
#define TOVRA_SERVICE_HOOKPROGRAM_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace service {

/// A hook program opened for running: the descriptor that was checked and,
/// for a script, its interpreter (named on its "#!" line), opened and
/// checked the same way. The interpreter reads the script through
/// /proc/self/fd, so that needs no /dev/fd (which a fresh /dev lacks).
struct HookProgram {
  int fd = -1;
  bool script = false;
  int interpreter_fd = -1;
  /// The interpreter's path and its one optional argument, as the "#!"
  /// line gives them.
  std::vector<std::string> interpreter_args;
};

/// Opens the program at path (absolute) for a hook run with the rights of
/// uid `self`, checking, on the descriptors it opens, every folder it passes
/// through (owned by root or self; not writable by group or others unless
/// sticky) and the program itself (a regular file, not a symbolic link,
/// owned by root or self, writable by neither group nor others, executable
/// for self). Symbolic links to folders are followed only from folders that
/// passed. A script's interpreter passes the same checks (a last symbolic
/// link, as /bin/sh often is, is followed when it passes as a folder's
/// would) and must be a binary. Another user can then neither change what
/// was checked nor swap it for another program before it runs. true and
/// the program in *out (close-on-exec; the caller closes it with
/// CloseHookProgram), else false and why in *why.
bool OpenHookProgram(const std::string& path, uid_t self, HookProgram* out, std::string* why);

/// Closes what OpenHookProgram opened.
void CloseHookProgram(HookProgram* program);

/// The argument list a run takes, given the hook's own (args[0] its path):
/// a script's comes as the kernel would build it, the interpreter and its
/// argument first, then the script as the interpreter reads it. Built
/// before fork.
std::vector<std::string> HookArguments(const HookProgram& program,
                                       const std::vector<std::string>& args);

/// Runs the opened program in place of this process (after fork, so only
/// async-signal-safe calls) with argv from HookArguments: the program
/// becomes descriptor 3 (a script's interpreter 4) and every descriptor
/// above is closed. Returns only when the exec failed.
void ExecHookProgram(const HookProgram& program, char* const argv[], char* const envp[]);

}  // namespace service

#endif
