#include <gtest/gtest.h>

#include <set>
#include <vector>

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
  } cases[] = {{"127.0.0.1", true}, {"10.0.0.1", true}, {"255.255.255.255", true},
               {"127.1", false},    {"1.2.3.4 ", false}, {"", false},
               {"256.1.1.1", false}};
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(platform::ParseIPv4(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(platform::FormatIPv4(address), c.text);
    }
  }
}
