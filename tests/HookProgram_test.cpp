// Hook programs are opened once, judged on the descriptor with every folder
// above them, and that descriptor is what runs.
#include "service/HookProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TovraProcess.h"

namespace {

using service::CloseHookProgram;
using service::ExecHookProgram;
using service::HookArguments;
using service::HookProgram;
using service::OpenHookProgram;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& body,
                   mode_t mode = 0700) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), mode);
  return path;
}

/// A copy of a program of the system (an ELF file, not a script).
std::string CopyOf(const TempDir& dir, const std::string& name, const char* program) {
  std::string path = dir.path() + "/" + name;
  ProcessOptions copy;
  copy.program = "cp";
  copy.args = {program, path};
  EXPECT_EQ(RunProcess(copy).exit_status, 0);
  chmod(path.c_str(), 0700);
  return path;
}

/// Runs the opened program in a child as the service would: its exit status.
int RunOpened(const HookProgram& program, const std::string& name) {
  std::vector<std::string> args = HookArguments(program, {name});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // It gets no environment, so the run's guard would not know it: it ends
  // with the test's thread, which waits for it.
  return RunInChild([&](int) {
           char path[] = "PATH=/usr/bin:/bin";
           char* envp[] = {path, nullptr};
           ExecHookProgram(program, argv.data(), envp);
           return 127;
         })
      .exit_status;
}

// The refusals, each with the words the log shows, and what is taken.
TEST(HookProgramTest, FoldersAndTheFileAreCheckedOnWhatWasOpened) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string d = dir.path();
  const uid_t self = geteuid();
  auto folder = [&](const std::string& name, mode_t mode) {
    std::string path = d + "/" + name;
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
  };
  std::string good = Script(dir, "good", "exit 0");
  std::string open_dir = folder("open", 0777);
  Script(dir, "open/hook", "exit 0");
  std::string group_dir = folder("group", 0770);
  Script(dir, "group/hook", "exit 0");
  std::string sticky = folder("sticky", 01777);
  Script(dir, "sticky/hook", "exit 0");
  // A private folder under one that anybody may write: the private one
  // could be moved away and another put in its place.
  folder("open/private", 0700);
  Script(dir, "open/private/hook", "exit 0");
  folder("safe", 0700);
  Script(dir, "safe/hook", "exit 0");
  symlink(good.c_str(), (d + "/last-link").c_str());
  symlink((d + "/safe").c_str(), (d + "/to-safe").c_str());
  symlink("open", (d + "/to-open").c_str());
  symlink("../safe", (d + "/safe/up-and-back").c_str());
  std::string writable = Script(dir, "writable", "exit 0", 0757);
  Script(dir, "plain", "exit 0", 0600);
  mkfifo((d + "/fifo").c_str(), 0700);
  std::string elf = CopyOf(dir, "elf", "/bin/true");

  struct {
    std::string path;
    std::string refusal;  // "" when taken
    bool script;
  } const cases[] = {
      {good, "", true},
      {elf, "", false},
      {sticky + "/hook", "", true},
      {d + "/to-safe/hook", "", true},
      {d + "/safe/up-and-back/hook", "", true},
      {d + "//safe/./hook", "", true},
      {open_dir + "/hook",
       "folder " + open_dir + " is writable by group or others (mode 0777); run chmod go-w " +
           open_dir,
       false},
      {group_dir + "/hook",
       "folder " + group_dir + " is writable by group or others (mode 0770); run chmod go-w " +
           group_dir,
       false},
      {open_dir + "/private/hook", "folder " + open_dir + " is writable by group or others", false},
      // A link to a folder is followed, and the folder it names is checked.
      {d + "/to-open/hook", "folder " + open_dir + " is writable by group or others", false},
      {d + "/last-link", "a symbolic link; name the program itself", false},
      {writable, "writable by group or others; run chmod go-w " + writable, false},
      {d + "/plain", "not executable (mode 0600)", false},
      {d + "/fifo", "not a regular file", false},
      {d + "/safe", "not a regular file", false},
      {d + "/good/hook", d + "/good is not a folder", false},
      {d + "/missing", "No such file or directory", false},
      {d + "/nowhere/hook", "folder " + d + "/nowhere: No such file or directory", false},
      {"relative/hook", "not an absolute path", false},
  };
  for (const auto& c : cases) {
    HookProgram program;
    std::string why;
    bool taken = OpenHookProgram(c.path, self, &program, &why);
    EXPECT_EQ(taken, c.refusal.empty()) << c.path << ": " << why;
    if (taken) {
      EXPECT_EQ(program.script, c.script) << c.path;
      EXPECT_EQ(fcntl(program.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
      EXPECT_EQ(RunOpened(program, c.path), 0) << c.path;
      CloseHookProgram(&program);
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.path << ": " << why;
    }
  }

  // Another user's file or folder: as root they are given away; otherwise
  // this user's own look like a stranger's to a service of another uid.
  const bool root = self == 0;
  const uid_t stranger = 65534;
  const uid_t service_uid = root ? 0 : self + 1;
  std::string theirs = Script(dir, "theirs", "exit 0");
  std::string their_dir = folder("their-dir", 0755);
  Script(dir, "their-dir/hook", "exit 0");
  symlink(good.c_str(), (d + "/their-link").c_str());
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), stranger, 0), 0);
    ASSERT_EQ(chown(their_dir.c_str(), stranger, 0), 0);
    ASSERT_EQ(lchown((d + "/their-link").c_str(), stranger, 0), 0);
  }
  const std::string owner = std::to_string(root ? stranger : self);
  struct {
    std::string path;
    std::string refusal;
  } const strangers[] = {
      {theirs, "owned by uid " + owner + ", neither this user nor root"},
      {their_dir + "/hook", "folder " + their_dir + " belongs to uid " + owner},
      {d + "/their-link/x", "symbolic link " + d + "/their-link belongs to uid " + owner},
  };
  for (const auto& c : strangers) {
    HookProgram program;
    std::string why;
    // Not root: the test's own folder is a stranger's too, so start below it.
    EXPECT_FALSE(OpenHookProgram(c.path, service_uid, &program, &why)) << c.path;
    if (root) EXPECT_NE(why.find(c.refusal), std::string::npos) << c.path << ": " << why;
    else EXPECT_NE(why.find("belongs to uid " + owner), std::string::npos) << c.path << ": " << why;
  }
}

/// Opens a script, puts another at its path and runs what was opened: ""
/// when the checked one ran, else what went wrong.
std::string RunSwappedScript(const TempDir& dir) {
  const std::string marker = dir.path() + "/ran";
  std::string hook = Script(dir, "hook", "echo checked > " + marker + "\nexit 7");
  HookProgram program;
  std::string why;
  if (!OpenHookProgram(hook, geteuid(), &program, &why)) return "refused: " + why;
  if (!program.script) return "not taken for a script";
  std::string other = Script(dir, "other", "echo swapped > " + marker + "\nexit 9");
  if (rename(other.c_str(), hook.c_str()) != 0) return "rename failed";
  int status = RunOpened(program, hook);
  CloseHookProgram(&program);
  if (status != 7) return "exit status " + std::to_string(status);
  if (Slurp(marker) != "checked\n") return "ran: " + Slurp(marker);
  return "";
}

// What runs is the file that was checked, whatever is put at its path
// between the check and the run, a script (which its interpreter reads
// through the kept descriptor) as a binary.
TEST(HookProgramTest, WhatRunsIsWhatWasChecked) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(RunSwappedScript(dir), "");

  HookProgram program;
  std::string why;
  std::string binary = CopyOf(dir, "binary", "/bin/true");
  ASSERT_TRUE(OpenHookProgram(binary, geteuid(), &program, &why)) << why;
  EXPECT_FALSE(program.script);
  std::string failing = CopyOf(dir, "failing", "/bin/false");
  ASSERT_EQ(rename(failing.c_str(), binary.c_str()), 0);
  EXPECT_EQ(RunOpened(program, binary), 0);
  CloseHookProgram(&program);
}

// A script's interpreter is reached and checked as the program is, and
// gets the "#!" line's argument as the kernel would give it.
TEST(HookProgramTest, AScriptsInterpreterIsCheckedToo) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string d = dir.path();
  std::string sh = CopyOf(dir, "sh", "/bin/sh");
  symlink(sh.c_str(), (d + "/sh-link").c_str());
  std::string loose = CopyOf(dir, "loose-sh", "/bin/sh");
  chmod(loose.c_str(), 0757);
  mkdir((d + "/open").c_str(), 0700);
  chmod((d + "/open").c_str(), 0777);
  CopyOf(dir, "open/sh", "/bin/sh");
  std::string nested = Script(dir, "nested", "exit 0");
  auto with = [&](const std::string& name, const std::string& line, const std::string& body) {
    std::string path = dir.Write(name, line + "\n" + body + "\n");
    chmod(path.c_str(), 0700);
    return path;
  };
  struct {
    std::string path;
    std::string refusal;  // "" when taken
    int status;
  } const cases[] = {
      {with("plain", "#!" + sh, "exit 3"), "", 3},
      // A last link, as /bin/sh often is, is followed from a checked folder.
      {with("via-link", "#! " + d + "/sh-link", "exit 4"), "", 4},
      // The one argument: -e ends the script at the first failing command.
      {with("argument", "#!" + sh + " -e  ", "false\nexit 0"), "", 1},
      {with("loose", "#!" + loose, "exit 0"),
       "interpreter " + loose + ": writable by group or others", 0},
      {with("in-open", "#!" + d + "/open/sh", "exit 0"),
       "interpreter " + d + "/open/sh: folder " + d + "/open is writable by group or others", 0},
      {with("nested-script", "#!" + nested, "exit 0"),
       "interpreter " + nested + " is a script itself", 0},
      {with("relative", "#!sh", "exit 0"), "interpreter sh: not an absolute path", 0},
      {with("missing", "#!" + d + "/none", "exit 0"),
       "interpreter " + d + "/none: No such file or directory", 0},
      {with("empty", "#!  ", "exit 0"), "names no interpreter", 0},
      {with("long", "#!" + sh + " " + std::string(300, 'x'), "exit 0"), "is longer than 255 bytes",
       0},
  };
  for (const auto& c : cases) {
    HookProgram program;
    std::string why;
    bool taken = OpenHookProgram(c.path, geteuid(), &program, &why);
    EXPECT_EQ(taken, c.refusal.empty()) << c.path << ": " << why;
    if (taken) {
      EXPECT_EQ(RunOpened(program, c.path), c.status) << c.path;
      CloseHookProgram(&program);
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.path << ": " << why;
    }
  }
}

// Where /dev has no fd (a fresh /dev, as an init system mounts it), a
// script still runs, and still the one that was checked.
TEST(HookProgramTest, ScriptsRunWithoutDevFd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  ChildReport child = RunInChild([&](int report) {
    std::string result;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tovra-dev", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      result = std::string("namespace: ") + strerror(errno);
    } else if (access("/dev/fd", F_OK) == 0) {
      result = "/dev/fd still there";
    } else {
      result = RunSwappedScript(dir);
    }
    ssize_t ignored = write(report, result.data(), result.size());
    (void)ignored;
    return 0;
  });
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_EQ(child.text, "");
}

}  // namespace
