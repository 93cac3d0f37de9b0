#ifndef TOVRA_SIM_PTYRELAY_H
#define TOVRA_SIM_PTYRELAY_H

namespace sim {

/// The demo's front: runs a program in a pseudo-terminal, types the preset
/// lines of a file at its first prompts, prints a hint, then hands over to
/// the user. A terminal is relayed key by key (so the program can read a
/// password without echo); a piped standard input is typed one line per
/// prompt, a few seconds apart, so that keep-alives happen in between.
/// argv: PRESETS [--hint TEXT] [--pace SECONDS] -- PROGRAM [ARGS...].
/// Returns the program's exit status (128 + signal when it was killed).
int RunRelay(int argc, char** argv);

}  // namespace sim

#endif
