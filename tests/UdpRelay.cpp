/*
 * Passes datagrams between a front socket for clients and a back socket connected to the server,
 * on one thread. What is read waits in a queue with its due time, and Serve sends it once that has
 * come. The first two bytes, the query ID, lead an answer back to its client.
 */
#include "tests/UdpRelay.h"

#include <poll.h>

#include <deque>
#include <map>
#include <vector>

#include "platform/Clock.h"

UdpRelay::UdpRelay(uint16_t server_port, int delay_ms)
    : server_port_(server_port), delay_ms_(delay_ms) {
  // TCP must get the very port number UDP was given; when it is taken, another UDP port is tried.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    front_ = platform::Socket::Udp();
    platform::Endpoint local;
    if (!front_.BindLoopback(0) || !front_.LocalEndpoint(&local)) continue;
    tcp_ = platform::Socket::Tcp();
    if (tcp_.BindLoopback(local.port)) port_ = local.port;
  }
  back_ = platform::Socket::Udp();
  if (port_ == 0 || !back_.BindLoopback(0) ||
      !back_.ConnectDatagram(platform::LoopbackAddress(), server_port_)) {
    port_ = 0;
    return;
  }
  // Serve reads both sockets after each poll, ready or not, so a read must not block.
  front_.SetNonBlocking(true);
  back_.SetNonBlocking(true);
  thread_ = std::thread(&UdpRelay::Serve, this);
}

UdpRelay::~UdpRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void UdpRelay::Serve() {
  struct Held {
    long long due;
    bool to_server;
    std::vector<unsigned char> bytes;
    platform::Endpoint to;
  };
  std::deque<Held> held;
  // Query ID -> the client that asked, so answers go back to it.
  std::map<unsigned, platform::Endpoint> clients;
  unsigned char buffer[65536];
  long long window_end = 0;
  while (!stop_) {
    long long now = platform::MonotonicMs();
    for (auto h = held.begin(); h != held.end();) {
      if (h->due > now) {
        ++h;
        continue;
      }
      if (h->to_server) back_.Send(h->bytes.data(), h->bytes.size());
      else front_.SendTo(h->bytes.data(), h->bytes.size(), h->to.address, h->to.port);
      h = held.erase(h);
    }
    pollfd fds[2] = {{front_.Fd(), POLLIN, 0}, {back_.Fd(), POLLIN, 0}};
    poll(fds, 2, 5);
    platform::Endpoint from;
    long got = front_.RecvFrom(buffer, sizeof buffer, &from);
    if (got >= 2) {
      clients[(buffer[0] << 8) | buffer[1]] = from;
      int hold = hold_ms_.exchange(0);
      if (hold > 0) window_end = now + hold;
      // With a hold of 300 taken at 1000, queries at 1000 and 1200 are both due at 1300; one at
      // 1300 waits only delay_ms_.
      long long due = window_end > now ? window_end : now + delay_ms_;
      held.push_back({due, true, {buffer, buffer + got}, {}});
    }
    got = back_.Recv(buffer, sizeof buffer);
    if (got >= 2) {
      auto client = clients.find((buffer[0] << 8) | buffer[1]);
      if (client != clients.end())
        held.push_back({now + delay_ms_, false, {buffer, buffer + got}, client->second});
    }
  }
}
