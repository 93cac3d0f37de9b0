#ifndef TOVRA_TESTS_FAKETOSHIBAPROVIDER_H
#define TOVRA_TESTS_FAKETOSHIBAPROVIDER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bl/BLDataSeg.h"
#include "platform/Socket.h"

/// What the fake provider does after one message of the client.
struct ToshibaStep {
  enum Kind { kReply, kSilent, kClose };
  Kind kind = kReply;
  std::string bytes;  // sent as they stand for kReply

  static ToshibaStep Reply(const std::string& bytes) { return {kReply, bytes}; }
  static ToshibaStep Silent() { return {kSilent, ""}; }
  static ToshibaStep Close() { return {kClose, ""}; }
};

/// A Toshiba provider on loopback: a TCP login server and a UDP logout and
/// keep-alive server, each on an ephemeral port of 127.0.0.1. It records every
/// byte it receives and answers what the test scripted. By default it accepts
/// the login and the logout.
class FakeToshibaProvider {
 public:
  /// One datagram received on the UDP port.
  struct Datagram {
    std::string bytes;
    platform::Endpoint from;
  };

  FakeToshibaProvider();
  ~FakeToshibaProvider();

  uint16_t LoginPort() const { return login_port_; }
  uint16_t UdpPort() const { return udp_port_; }

  /// The answers to the first, second, ... message of every login connection;
  /// messages past the script are not answered.
  void ScriptLogin(const std::vector<ToshibaStep>& steps);
  /// The answer to a logout request (kClose counts as silence over UDP).
  void ScriptLogout(const ToshibaStep& step);
  /// Sent to the client from 127.0.0.2 just before the logout answer.
  void SetImpostorReply(const std::string& bytes);
  /// Called (on the provider's thread) each time a message gets no answer,
  /// once whatever it does get has been sent: from then on the client waits
  /// in vain. Set before the client talks.
  void OnSilence(std::function<void()> silent);

  /// Every message received over TCP, each with its terminating zero byte.
  std::vector<std::string> LoginMessages();
  std::vector<Datagram> Datagrams();
  /// Login connections accepted, and those that the client has closed.
  int Connections();
  int ClosedByClient();

  /// Forgets what was received and the connection counts.
  void Forget();

  /// Waits (in real time, at most timeout_ms) until n datagrams have come.
  bool WaitForDatagrams(size_t n, int timeout_ms);

  /// Points a client's variables at this provider: local address toward
  /// 127.0.0.1, the keep-alive socket on a port the system picks, and the
  /// login, logout and keep-alive servers with their ports.
  void PointAt(BLDataSeg* store) const;

 private:
  void Serve();
  void HandleLoginBytes(const char* data, long n);
  void HandleDatagram(const char* data, long n, const platform::Endpoint& from);

  std::function<void()> on_silence_;
  platform::Socket listener_;
  platform::Socket udp_;
  platform::Socket impostor_;
  platform::Socket connection_;
  uint16_t login_port_ = 0;
  uint16_t udp_port_ = 0;

  std::mutex lock_;  // guards everything below (the fixture's own, not the product's)
  std::vector<ToshibaStep> login_script_;
  ToshibaStep logout_step_;
  std::string impostor_reply_;
  std::vector<std::string> login_messages_;
  std::vector<Datagram> datagrams_;
  std::string pending_;
  size_t message_index_ = 0;
  int connections_ = 0;
  int closed_by_client_ = 0;

  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};  // written to once at stop: ends the thread's wait
  std::thread server_;
};

/// Runs attempt(port) on UDP ports that were free on every local address a
/// moment ago, until attempt returns true: false says another socket took the
/// port before attempt bound it, which no pick can rule out. The ports are
/// ephemeral ones the system hands out. Gives the port of the attempt that
/// succeeded, or 0 after a few that did not.
uint16_t OnFreeUdpPort(const std::function<bool(uint16_t)>& attempt);

/// A TCP port that was free a moment ago on loopback.
uint16_t FreeTcpPort();

#endif
