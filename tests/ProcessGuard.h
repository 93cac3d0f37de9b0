#ifndef TOVRA_TESTS_PROCESSGUARD_H
#define TOVRA_TESTS_PROCESSGUARD_H

#include <string>

/// Everything a test run starts ends with the run, however the run ends
/// (SIGKILL, a ctest time-out, a crash), and its temporary files go too.
///
/// StartRunGuard makes a folder for the run, /tmp/tovra-test-PID-XXXXXX,
/// names it in this process's environment (kRunVariable), so that every
/// process started from here on carries it, and forks a watcher that waits
/// for this process to end. Then the watcher stops every process of the run,
/// kills them, and removes the folder. A process of the run is one that
/// carries the variable, one whose command line names the folder (the
/// service's hooks get an environment of their own), and every descendant
/// and process-group member of those: the tree is read while it is still
/// whole, since nothing of it has been signalled yet. Stopping first keeps a
/// process from forking between the read and the kill.
///
/// A death signal in each child would not do: it reaches only the direct
/// child (not the hooks a service starts, nor what a script starts), and it
/// comes when the forking thread ends, not the process.
///
/// The run itself is ended (SIGKILL) when the process that started it ends,
/// so that killing ctest, or an interrupted make test, ends its tests too.
///
/// Folders of runs whose watcher was itself killed are removed by the next
/// run. Returns the run's folder ("" when none could be made; the run goes
/// on unguarded).
std::string StartRunGuard();

/// The run's folder, or "" before StartRunGuard.
const std::string& RunFolder();

/// The environment variable that marks a run's processes.
constexpr const char* kRunVariable = "TOVRA_TEST_RUN";

#endif
