#ifndef TOVRA_TESTS_UDPRELAY_H
#define TOVRA_TESTS_UDPRELAY_H

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/Socket.h"

/// Carries datagrams between clients and a name server on 127.0.0.1,
/// unchanged, each way after `delay_ms`; on its own TCP port nothing listens
/// (a connect is refused). So a real server's truncated answers can be seen
/// with TCP refused, and a slow network stood in front of one.
class UdpRelay {
 public:
  UdpRelay(uint16_t server_port, int delay_ms = 0);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  /// The port clients send to; 0 when it could not be set up.
  uint16_t port() const { return port_; }
  /// The next query opens a window of ms: the queries within it reach the
  /// server only at its end (a cold path to the server), later ones at once.
  void HoldFromNext(int ms) { hold_ms_ = ms; }

 private:
  void Serve();

  uint16_t server_port_;
  int delay_ms_;
  platform::Socket front_;
  platform::Socket back_;
  platform::Socket tcp_;  // bound, never listening
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hold_ms_{0};
  std::thread thread_;
};

#endif
