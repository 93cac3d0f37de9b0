// The service's parts on their own: back-off, event loop, log escaping,
// journal detection, hook text and the password file's access list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "common/Config.h"
#include "service/Backoff.h"
#include "service/Credentials.h"
#include "service/EventLoop.h"
#include "service/EventTally.h"
#include "service/Hooks.h"
#include "service/ServiceLog.h"
#include "tests/TovraProcess.h"

namespace {

using service::Backoff;
using service::EventLoop;

TEST(BackoffTest, DelaysStayWithinTheDoublingCapAndHoldOffIsAFloor) {
  Backoff backoff;
  backoff.Configure(5, 300, 10);
  for (uint64_t seed : {1ull, 2ull, 99ull, 123456789ull}) {
    backoff.Seed(seed);
    backoff.Reset();
    double cap = 5;
    for (int failure = 0; failure < 12; ++failure) {
      cap = cap * 2 > 300 ? 300 : cap * 2;
      double delay = backoff.NextDelay();
      EXPECT_GE(delay, 5) << failure;
      EXPECT_LE(delay, cap) << failure;
    }
  }
  // Full jitter: the draws spread over the whole range once the cap is reached.
  double low = 300, high = 0;
  for (int i = 0; i < 200; ++i) {
    double delay = backoff.NextDelay();
    low = delay < low ? delay : low;
    high = delay > high ? delay : high;
  }
  EXPECT_LT(low, 60);
  EXPECT_GT(high, 240);

  struct {
    long long wanted, last;
    long long start;
  } const cases[] = {
      {1000, -1, 1000},     // no attempt yet
      {1000, 500, 10500},   // HoldOff after the last start
      {20000, 500, 20000},  // the back-off is longer than HoldOff
  };
  for (const auto& c : cases) EXPECT_EQ(backoff.StartAt(c.wanted, c.last), c.start);
}

// Settings that did not come through the config reader (which refuses them)
// still cannot bring two attempts closer than a second, nor a delay below it.
TEST(BackoffTest, NoSettingsBringTwoAttemptsCloserThanASecond) {
  const double nan = std::nan("");
  struct {
    double retry_min, retry_max, hold_off;
  } const cases[] = {{0, 0, 0}, {0.001, 0.002, 0.001}, {-5, -1, -3}, {nan, nan, nan}, {0.5, 0, 2}};
  for (const auto& c : cases) {
    Backoff backoff;
    backoff.Configure(c.retry_min, c.retry_max, c.hold_off);
    backoff.Seed(7);
    for (int failure = 0; failure < 20; ++failure) EXPECT_GE(backoff.NextDelay(), 1) << failure;
    EXPECT_GE(backoff.StartAt(5000, 5000), 6000) << c.retry_min << " " << c.hold_off;
    EXPECT_GE(backoff.StartAt(0, 5000), 6000);
    EXPECT_GE(backoff.HoldOff(), 1);
    EXPECT_GE(backoff.RetryMax(), backoff.RetryMin());
  }
}

// Events a peer can repeat at will: each kind logged once, the repeats
// counted and told in one line; a kind that never stops is told again every
// ten minutes.
TEST(EventTallyTest, EachKindIsLoggedOnceAndItsRepeatsCounted) {
  std::vector<std::string> lines;
  service::EventTally tally([&](int, const std::string& line) { lines.push_back(line); });
  for (int i = 0; i < 1000; ++i) tally.Note(1, 5, "dropped a silent client", i);
  tally.Note(2, 4, "refused uid 7", 1000);
  EXPECT_EQ(lines, (std::vector<std::string>{"dropped a silent client", "refused uid 7"}));
  tally.Tell();
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "dropped a silent client (999 more times)");
  EXPECT_FALSE(tally.Pending());
  // Told: the next one is logged in full again.
  tally.Note(1, 5, "dropped a silent client", 2000);
  EXPECT_EQ(lines.size(), 4u);
  tally.Note(1, 5, "dropped a silent client", 3000);
  tally.Note(1, 5, "dropped a silent client", 2000 + 10 * 60 * 1000);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "dropped a silent client (1 more times)");
  EXPECT_EQ(lines[5], "dropped a silent client");
}

TEST(EventLoopTest, TimersFireSoonestFirstAndCallbacksMayChangeTheLoop) {
  service::SteppedClock clock;
  EventLoop loop(clock);
  std::vector<int> order;
  service::Timer cancelled(loop, [&] { order.push_back(99); });
  service::Timer third(loop, [&] { order.push_back(3); });
  service::Timer second(loop, [&] { order.push_back(2); });
  service::Timer rearmed(loop, [&] { order.push_back(4); });
  service::Timer first(loop, [&] {
    order.push_back(1);
    cancelled.Cancel();
    second.Arm(0);
  });
  service::Timer quit(loop, [&] { loop.Quit(7); });
  cancelled.Arm(0.02);
  third.Arm(0.03);
  first.Arm(0.01);
  quit.Arm(0.05);
  // Arming again moves the timer: it fires once, at the later time.
  rearmed.Arm(0.015);
  rearmed.Arm(0.04);
  EXPECT_EQ(cancelled.LeftMs(), 20);
  EXPECT_EQ(loop.NextDueMs(), clock.MonotonicMs() + 10);
  // The stepped clock moves only when told: the loop turns without waiting.
  while (!loop.Quitting()) {
    clock.Advance(loop.NextDueMs() - clock.MonotonicMs());
    loop.Turn(0);
  }
  EXPECT_EQ(loop.Status(), 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(cancelled.LeftMs(), -1);
  EXPECT_FALSE(rearmed.Armed());
  {
    // A timer destroyed while armed leaves the loop.
    service::Timer gone(loop, [&] { order.push_back(5); });
    gone.Arm(1);
  }
  EXPECT_EQ(loop.NextDueMs(), -1);
}

// The loop sleeps in its clock's wait until a timer is due or a descriptor
// is ready: on the system's clock for the time left; on a stepped one whose
// peer is silent the wait jumps to the timer at once.
TEST(EventLoopTest, WatchedDescriptorsWakeTheLoopAndNothingElseDoes) {
  service::SteppedClock stepped;
  stepped.PeerSilent(0);
  const struct {
    const char* name;
    service::Clock* clock;
    long long first_ms, second_ms;
  } cases[] = {
      {"stepped clock", &stepped, 10, 50},
      {"system clock", &service::Clock::System(), 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    EventLoop loop(*c.clock);
    int reads = 0;
    loop.Watch(fds[0], POLLIN, [&](short revents) {
      EXPECT_TRUE(revents & POLLIN);
      char ch;
      while (read(fds[0], &ch, 1) == 1) ++reads;
      if (reads == 2) loop.Quit(0);
    });
    // The writes come from timers, which note when they fired.
    const long long start = c.clock->MonotonicMs();
    std::vector<long long> fired;
    service::Timer a(loop, [&] {
      fired.push_back(c.clock->MonotonicMs() - start);
      ASSERT_EQ(write(fds[1], "a", 1), 1);
    });
    service::Timer b(loop, [&] {
      fired.push_back(c.clock->MonotonicMs() - start);
      ASSERT_EQ(write(fds[1], "b", 1), 1);
    });
    a.ArmMs(c.first_ms);
    b.ArmMs(c.second_ms);
    // As Run turns it, but bounded: a loop that spins or misses its timer
    // fails here rather than hang.
    for (int turns = 0; turns < 100 && !loop.Quitting(); ++turns) loop.Turn(-1);
    EXPECT_TRUE(loop.Quitting());
    EXPECT_EQ(loop.Status(), 0);
    EXPECT_EQ(reads, 2);
    ASSERT_EQ(fired.size(), 2u);
    // Never before it is due; on the stepped clock, exactly then.
    EXPECT_GE(fired[0], c.first_ms);
    EXPECT_GE(fired[1], c.second_ms);
    if (c.clock == &stepped) {
      EXPECT_EQ(fired, (std::vector<long long>{c.first_ms, c.second_ms}));
    }
    // One wake-up for each timer and one for each readiness, at most: no ticks.
    EXPECT_LE(loop.WakeUps(), 6u);
    loop.Unwatch(fds[0]);
    EXPECT_FALSE(loop.Watching(fds[0]));
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(ServiceLogTest, OutsideBytesAreEscapedAndTheJournalIsRecognised) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"plain text", "plain text"},     {"tab\there", "tab\\x09here"},
      {"esc\x1b[2J", "esc\\x1B[2J"},    {"new\nline", "new\\x0Aline"},
      {"back\\slash", "back\\\\slash"}, {"\xc3\xa9t\xc3\xa9", "\\xC3\\xA9t\\xC3\\xA9"},
  };
  service::ServiceLog log;
  log.Open(false);
  for (const auto& c : cases) {
    EXPECT_EQ(service::Escape(c.in), c.out);
    testing::internal::CaptureStderr();
    log.Write(service::Level::kWarning, "peer said %s", c.in.c_str());
    std::string line = testing::internal::GetCapturedStderr();
    // Not the journal: the local time first, to the millisecond.
    ASSERT_GT(line.size(), 24u) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, 24),
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:"
                                            "[0-6][0-9]\\.[0-9]{3} ")))
        << line;
    EXPECT_EQ(line.substr(24), "warning: peer said " + c.out + "\n");
  }
  // Standard error that is the journal: its priority, and no time (the
  // journal stamps lines itself).
  testing::internal::CaptureStderr();
  struct stat err {};
  ASSERT_EQ(fstat(STDERR_FILENO, &err), 0);
  std::string stream = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  service::ServiceLog journal;
  journal.Open(false);
  journal.Write(service::Level::kNotice, "logged in");
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "<5>notice: logged in\n");
  EXPECT_EQ(service::PrintableOnly("bob\n\x1b[1m"), "bob??[1m");

  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(file), &st), 0);
  std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(service::IsJournalStream(mine.c_str(), fileno(file)));
  EXPECT_FALSE(service::IsJournalStream(other.c_str(), fileno(file)));
  EXPECT_FALSE(service::IsJournalStream("nonsense", fileno(file)));
  EXPECT_FALSE(service::IsJournalStream(nullptr, fileno(file)));
  fclose(file);
}

}  // namespace

namespace {

/// An access list in the kernel's form: version 2, then tag, permissions
/// and id of each entry, little-endian.
std::string AccessList(const std::vector<std::vector<uint32_t>>& entries) {
  std::string out("\x02\0\0\0", 4);
  for (const auto& e : entries) {
    for (uint32_t v : {e[0], e[1]}) out += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((e[2] >> shift) & 0xFF);
  }
  return out;
}

}  // namespace

// With an access list the mode's group bits are the list's mask: a file of
// mode 0400 with an entry for this user alone (how systemd leaves a
// credential) is taken; one that lets another user or the group read it is
// refused with the fix, as is the same list after chmod 600 (mask ---)
// taken again.
TEST(PasswordFileTest, TheAccessListDecidesWhoElseMayReadIt) {
  TempDir dir;
  const uint32_t none = 0xFFFFFFFF, me = geteuid(), other = me == 65534 ? 65533 : 65534;
  const struct {
    const char* name;
    std::vector<std::vector<uint32_t>> entries;
    bool taken;
  } cases[] = {
      {"this user",
       {{0x01, 4, none}, {0x02, 4, me}, {0x04, 0, none}, {0x10, 4, none}, {0x20, 0, none}},
       true},
      {"another user",
       {{0x01, 4, none}, {0x02, 4, other}, {0x04, 0, none}, {0x10, 4, none}, {0x20, 0, none}},
       false},
      {"the group", {{0x01, 4, none}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}}, false},
      {"another user, masked",
       {{0x01, 6, none}, {0x02, 6, other}, {0x04, 0, none}, {0x10, 0, none}, {0x20, 0, none}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(std::string("pw-") + c.name, "secret\n");
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    std::string acl = AccessList(c.entries);
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no access lists here: " << strerror(errno);
    }
    service::SecretText password;
    std::string error;
    EXPECT_EQ(service::ReadPasswordFile(path.c_str(), &password, &error), c.taken) << error;
    if (c.taken) {
      EXPECT_STREQ(password.c_str(), "secret");
    } else {
      EXPECT_EQ(error, path + ": readable or writable by group or others; run chmod 600 " + path);
    }
  }
}

// A config is held to who may write it, by the same reading of the list:
// another user who may only read it leaves it usable.
TEST(PasswordFileTest, AConfigsAccessListDecidesWhoElseMayWriteIt) {
  TempDir dir;
  const uint32_t none = 0xFFFFFFFF, me = geteuid(), other = me == 65534 ? 65533 : 65534;
  const struct {
    const char* name;
    std::vector<std::vector<uint32_t>> entries;
    bool taken;
  } cases[] = {
      {"another user reads",
       {{0x01, 6, none}, {0x02, 4, other}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 4, none}},
       true},
      {"another user writes",
       {{0x01, 6, none}, {0x02, 6, other}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 4, none}},
       false},
      {"the group writes",
       {{0x01, 6, none}, {0x04, 6, none}, {0x10, 6, none}, {0x20, 4, none}},
       false},
      {"another user writes, masked",
       {{0x01, 6, none}, {0x02, 6, other}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 4, none}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write(std::string("conf-") + c.name, "Username = bob\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    std::string acl = AccessList(c.entries);
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no access lists here: " << strerror(errno);
    }
    common::Config config;
    std::string error;
    EXPECT_EQ(common::ReadTrustedConfigFile(path.c_str(), &config, &error), c.taken) << error;
    if (!c.taken) {
      EXPECT_EQ(error, path + ": writable by group or others; run chmod go-w " + path);
    }
  }
}
