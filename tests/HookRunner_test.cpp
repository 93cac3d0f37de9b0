// The hook runner starts one hook at a time, in the order asked, so that a
// session's OnDown has ended before the next session's OnUp begins.
#include "service/Hooks.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "service/EventLoop.h"
#include "tests/TovraProcess.h"

namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The hooks this process has started and not yet collected: its children
/// that lead a process group of their own, as the runner makes each hook.
int HooksStarted() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  const long self = static_cast<long>(getpid());
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (name) state ppid pgrp ...; the name may hold anything but ends
    // at the last parenthesis.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && ppid == self && pgrp == pid) ++count;
  }
  closedir(proc);
  return count;
}

/// Reaps as each hook ends (waiting for the end, not polling) until none
/// runs or waits; bounded, should the runner not collect what ended.
void RunOut(service::HookRunner& hooks) {
  for (int i = 0; i < 100 && hooks.Running() > 0; ++i) {
    siginfo_t ended{};
    if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0 && errno != EINTR) break;
    hooks.Reap();
  }
}

/// Kills what still runs however the test ends.
struct KillAtEnd {
  service::HookRunner& hooks;
  ~KillAtEnd() { hooks.KillAll(); }
};

TEST(HookRunner, HooksRunOneAfterTheOtherInTheOrderAsked) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string out = dir.path() + "/order";
  // The first takes as long as the test says, as a script that sets up
  // routes may take long: it waits for a line on a pipe that the test holds
  // open (and that ends, with the test, should the test end first).
  const std::string gate = dir.path() + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  const int gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(gate_fd, 0);
  const std::string slow =
      dir.Write("slow", "#!/bin/sh\necho \"$TOVRA_EVENT start\" >>" + out + "\nread go <" + gate +
                            "\necho \"$TOVRA_EVENT end\" >>" + out + "\n");
  const std::string fast = dir.Write("fast", "#!/bin/sh\necho \"$TOVRA_EVENT\" >>" + out + "\n");
  chmod(slow.c_str(), 0700);
  chmod(fast.c_str(), 0700);
  service::EventLoop loop;
  service::HookRunner hooks(loop);
  KillAtEnd kill_at_end{hooks};
  ASSERT_TRUE(hooks.Run(slow, "down", "Digital", "bob", "dropped"));
  ASSERT_TRUE(hooks.Run(fast, "up", "Digital", "bob", "logged in"));
  EXPECT_EQ(hooks.Running(), 2u);
  // While the first runs, however often the service looks, the second has
  // not been started.
  for (int i = 0; i < 5; ++i) {
    hooks.Reap();
    loop.Turn(0);
  }
  EXPECT_EQ(HooksStarted(), 1);
  EXPECT_EQ(hooks.Running(), 2u);
  ASSERT_EQ(write(gate_fd, "\n", 1), 1);
  RunOut(hooks);
  EXPECT_EQ(hooks.Running(), 0u);
  EXPECT_EQ(HooksStarted(), 0);
  EXPECT_EQ(Contents(out), "down start\ndown end\nup\n");

  // At the end of the service the one running is killed and those queued
  // behind it never start.
  ASSERT_TRUE(hooks.Run(slow, "down", "Digital", "bob", "stopped"));
  ASSERT_TRUE(hooks.Run(fast, "up", "Digital", "bob", "logged in"));
  // Should the kill not come, the hook is let go after a while: the end it
  // then writes fails the test rather than hang it.
  std::mutex mutex;
  std::condition_variable changed;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (!changed.wait_for(hold, std::chrono::seconds(10 * TimeScale()), [&] { return killed; })) {
      ssize_t n = write(gate_fd, "\n", 1);
      (void)n;
    }
  });
  hooks.KillAll();
  {
    std::lock_guard<std::mutex> hold(mutex);
    killed = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_EQ(hooks.Running(), 0u);
  EXPECT_EQ(HooksStarted(), 0);
  // Killed before or after its first line, never at its end.
  const std::string after = Contents(out).substr(std::string("down start\ndown end\nup\n").size());
  EXPECT_TRUE(after.empty() || after == "down start\n") << after;
  close(gate_fd);
}

}  // namespace
