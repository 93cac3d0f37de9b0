#ifndef TOVRA_APP_COMMANDS_H
#define TOVRA_APP_COMMANDS_H

/// The shell's commands. Each takes the argument string (never null, possibly
/// empty; it may cut it further) and returns 0 when carried out, -1 when it
/// refused its argument. They run while the shell holds the Semaphore.
int DoHelp(char* arg);
int DoQuit(char* arg);
int DoLogin(char* arg);
int DoLogout(char* arg);
int DoStatus(char* arg);
int DoList(char* arg = nullptr);
int DoSet(char* arg);
int DoUnSet(char* arg);
int DoDebug(char* arg);
int DoAbort(char* arg);

/// Ends the process with the shell's exit status -1, flushing what is written.
[[noreturn]] void ExitProcess(int status);

#endif
