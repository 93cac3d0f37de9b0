#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Socket.h"

// Parallel tests each bind fake peers on ephemeral loopback ports: no two
// datagram sockets may ever be handed the same one.
TEST(SocketTest, DatagramSocketsNeverShareAnEphemeralPort) {
  std::vector<platform::Socket> sockets;
  std::set<uint16_t> ports;
  for (int i = 0; i < 800; ++i) {
    platform::Socket s = platform::Socket::Udp();
    ASSERT_TRUE(s.IsOpen());
    ASSERT_TRUE(s.BindLoopback(0));
    platform::Endpoint local;
    ASSERT_TRUE(s.LocalEndpoint(&local));
    EXPECT_TRUE(ports.insert(local.port).second) << "port " << local.port << " handed out twice";
    sockets.push_back(std::move(s));
  }
}

TEST(SocketTest, ParseAndFormatIPv4) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"10.0.0.1", true}, {"255.255.255.255", true}, {"127.1", false},
               {"1.2.3.4 ", false}, {"", false},        {"256.1.1.1", false}};
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(platform::ParseIPv4(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(platform::FormatIPv4(address), c.text);
    }
  }
}

namespace {

struct LoopbackPair {
  platform::Socket receiver = platform::Socket::Udp();
  platform::Socket sender = platform::Socket::Udp();
  uint16_t port = 0;

  LoopbackPair() {
    platform::Endpoint local;
    if (receiver.BindLoopback(0) && receiver.LocalEndpoint(&local)) port = local.port;
    sender.BindLoopback(0);
  }
  void Send(const char* text) {
    sender.SendTo(text, strlen(text), platform::LoopbackAddress(), port);
  }
};

}  // namespace

// The one receive that every wait loop uses: it hands on what is queued
// while time is left, waits for what comes, and once the deadline is gone it
// gives up even with datagrams waiting, so a flood cannot stretch a wait.
TEST(SocketTest, ReceiveByHonoursItsDeadlineWhateverIsQueued) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  char buffer[64];
  platform::Endpoint from;

  EXPECT_EQ(pair.receiver.ReceiveNow(buffer, sizeof buffer, &from), platform::Socket::kNothing);
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, &from, platform::MonotonicMs() + 20),
            platform::Socket::kNothing);

  pair.Send("one");
  pair.Send("two");
  ASSERT_EQ(pair.receiver.WaitReadable(5000), 1);
  // Deadline already gone: nothing is taken although two datagrams wait.
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, &from, platform::MonotonicMs() - 1),
            platform::Socket::kNothing);
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, &from, platform::MonotonicMs() + 5000),
            3);
  EXPECT_EQ(memcmp(buffer, "one", 3), 0);
  platform::Endpoint sender;
  ASSERT_TRUE(pair.sender.LocalEndpoint(&sender));
  EXPECT_EQ(from.port, sender.port);
  EXPECT_EQ(pair.receiver.ReceiveNow(buffer, sizeof buffer, nullptr), 3);
  EXPECT_EQ(memcmp(buffer, "two", 3), 0);
}

// A loop that drops every datagram it receives ends at its deadline while
// a sender keeps the queue full. On a stepped clock the flood sends a burst
// into every wait and moves time on a millisecond each time.
TEST(SocketTest, ReceiveLoopEndsAtItsDeadlineDuringAFlood) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  std::atomic<bool> stop{false};
  const long long begin = clock.MonotonicMs();
  std::thread flood([&] {
    // Ends by itself, so that a loop without a bound fails rather than hangs.
    const platform::Clock& real = platform::Clock::System();
    const long long end = real.MonotonicMs() + 10000;
    long long seen = 0;
    while (!stop && clock.MonotonicMs() - begin < 1000 && real.MonotonicMs() < end) {
      if (clock.Waits() == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = clock.Waits();
      clock.Advance(1);
      for (int i = 0; i < 4; ++i) pair.Send("junk");
    }
  });
  const long long deadline = begin + 300;
  char buffer[64];
  long got = 0;
  int received = 0;
  while ((got = pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, deadline)) >= 0) ++received;
  const long long took = clock.MonotonicMs() - begin;
  stop = true;
  flood.join();
  EXPECT_EQ(got, platform::Socket::kNothing);
  EXPECT_GE(received, 300);
  // The flood may have moved the clock once more after the last wait.
  EXPECT_GE(took, 300);
  EXPECT_LE(took, 301);
}

// The same on the system's clock, over a shorter wait.
TEST(SocketTest, ReceiveLoopEndsAtItsSystemDeadlineDuringAFlood) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) pair.Send("junk");
  });
  const long long begin = platform::MonotonicMs();
  const long long deadline = begin + 30;
  char buffer[64];
  long got = 0;
  int received = 0;
  while ((got = pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, deadline)) >= 0) ++received;
  const long long took = platform::MonotonicMs() - begin;
  stop = true;
  flood.join();
  EXPECT_EQ(got, platform::Socket::kNothing);
  EXPECT_GE(took, 30);
  EXPECT_LT(took, 30 + 5000);  // generous for a loaded machine
}

// Every socket is non-blocking from its creation, accepted ones included: a
// readiness that comes to nothing must never leave a receive waiting.
TEST(SocketTest, EverySocketIsNonBlocking) {
  platform::Socket listener = platform::Socket::Tcp();
  ASSERT_TRUE(listener.BindLoopback(0));
  ASSERT_TRUE(listener.Listen());
  platform::Endpoint at;
  ASSERT_TRUE(listener.LocalEndpoint(&at));
  platform::Socket client = platform::Socket::Tcp();
  ASSERT_EQ(client.Connect(platform::LoopbackAddress(), at.port, 5000), 0);
  platform::Socket accepted = listener.Accept(5000);
  ASSERT_TRUE(accepted.IsOpen());
  platform::Socket udp = platform::Socket::Udp();
  struct Case {
    const char* what;
    const platform::Socket* socket;
  } cases[] = {{"udp", &udp}, {"tcp", &client}, {"listener", &listener}, {"accepted", &accepted}};
  for (const Case& c : cases) {
    int flags = fcntl(c.socket->Fd(), F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0) << c.what;
  }
  // Nothing queued is "nothing yet", not an error, and returns at once.
  char byte;
  EXPECT_EQ(accepted.Recv(&byte, 1), platform::Socket::kNothing);
  // An accept with nothing pending ends at its bound.
  EXPECT_FALSE(listener.Accept(0).IsOpen());
}

// Socket waits end in the installed clock. A stepped clock reaches a timed
// out wait's deadline; an answer is taken without moving it; once the peer
// is said to be silent a long wait ends in moments, a wait under way too.
TEST(SteppedClock, SocketWaitsMoveItToTheirDeadline) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  platform::SteppedClock clock(5000, 1700000000);
  platform::ScopedClock installed(clock);
  char buffer[64];
  const platform::Clock& real = platform::Clock::System();

  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, 5010),
            platform::Socket::kNothing);
  EXPECT_EQ(clock.MonotonicMs(), 5010);
  pair.Send("one");
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, 65010), 3);
  EXPECT_EQ(clock.MonotonicMs(), 5010);

  clock.PeerSilent();
  long long real_start = real.MonotonicMs();
  EXPECT_EQ(pair.receiver.WaitReadable(3600 * 1000), 0);
  EXPECT_EQ(clock.MonotonicMs(), 5010 + 3600 * 1000);
  EXPECT_EQ(clock.WallSeconds(), 1700000000 + 3600);
  pair.Send("two");  // still taken while silent
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, clock.MonotonicMs() + 1000), 3);
  EXPECT_LT(real.MonotonicMs() - real_start, 5000);
}

TEST(SteppedClock, SilenceSaidOnAnotherThreadEndsAWaitUnderWay) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  const long long deadline = clock.MonotonicMs() + 600 * 1000;
  std::atomic<long> got{1};
  std::thread waiter([&] {
    char buffer[64];
    got = pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, deadline);
  });
  clock.PeerSilent();
  waiter.join();
  EXPECT_EQ(got.load(), platform::Socket::kNothing);
  EXPECT_EQ(clock.MonotonicMs(), deadline);
}

// A peer that says itself whether it still holds something: a wait goes on
// while it does, and jumps to its deadline once it is settled and took
// nothing in while the wait looked.
TEST(SteppedClock, AWaitFollowsItsPeer) {
  LoopbackPair pair;
  ASSERT_NE(pair.port, 0);
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  std::atomic<long long> settled{-1};
  clock.FollowPeer([&settled] { return settled.load(); });
  const long long start = clock.MonotonicMs();
  char buffer[64];
  std::atomic<long> got{1};
  std::atomic<bool> done{false};
  const long long waits = clock.Waits();
  std::thread waiter([&] {
    got = pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, start + 600 * 1000);
    done = true;
  });
  // While the peer holds something the wait waits (real time, up to ten
  // minutes); an answer then ends it without moving the clock.
  while (clock.Waits() == waits) std::this_thread::yield();
  EXPECT_FALSE(done);
  pair.Send("one");
  waiter.join();
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(clock.MonotonicMs(), start);
  EXPECT_GT(clock.Waits(), waits);

  // Settled: the wait jumps.
  settled = 5;
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, start + 1000),
            platform::Socket::kNothing);
  EXPECT_EQ(clock.MonotonicMs(), start + 1000);

  // A peer that takes something in while the wait looks is not settled: the
  // wait goes on and takes what the peer then sends.
  std::atomic<int> asked{0};
  clock.FollowPeer([&] {
    int n = ++asked;
    if (n == 2) pair.Send("two");
    return static_cast<long long>(n);
  });
  EXPECT_EQ(pair.receiver.ReceiveBy(buffer, sizeof buffer, nullptr, start + 2000), 3);
  EXPECT_EQ(memcmp(buffer, "two", 3), 0);
  EXPECT_EQ(clock.MonotonicMs(), start + 1000);
  clock.FollowPeer(nullptr);
}
