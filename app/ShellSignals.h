#ifndef TOVRA_APP_SHELLSIGNALS_H
#define TOVRA_APP_SHELLSIGNALS_H

/// Catches SIGTERM, SIGHUP and SIGINT for the shell. The handler only notes
/// the signal and writes a byte to a pipe that ends any wait for standard
/// input; the shell's own thread then acts on it. A second signal ends the
/// process at once with status 128 + its number. false when the pipe or a
/// handler cannot be set up.
bool InstallShellSignals();

/// The signal that arrived and that the shell has not acted on, or 0.
int PendingShellSignal();

/// Acts on a pending signal, holding the Semaphore: with a session open,
/// what quit does (logout, its lines, exit status -1); with none, the end at
/// once with the same status. Returns only when no signal is pending.
void ActOnShellSignal();

#endif
