#ifndef TOVRA_TESTS_FAKEDIGITALPROVIDER_H
#define TOVRA_TESTS_FAKEDIGITALPROVIDER_H

#include <functional>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class BLDataSeg;

using Bytes = std::vector<unsigned char>;

/// A Digital packet as the fixture reads it, parsed here and not by the
/// product, so that a parser bug cannot hide behind itself.
struct DigitalPacketView {
  uint16_t type = 0;
  uint16_t length = 0;
  std::vector<std::pair<uint16_t, Bytes>> params;
  /// The first parameter of `type`, or nullptr.
  const Bytes* Param(uint16_t param_type) const;
  /// Whether bytes hold exactly one well-formed packet.
  static bool Parse(const Bytes& bytes, DigitalPacketView* out);
};

/// Builds a packet: header, then the parameters in order.
Bytes BuildDigitalPacket(uint16_t type, const std::vector<std::pair<uint16_t, Bytes>>& params);
Bytes U16Bytes(uint16_t v);
Bytes U32Bytes(uint32_t v);
Bytes TextBytes(const std::string& s);

/// Whether an independent MD5 is at hand: OpenSSL linked into the tests, or
/// else this machine's md5sum.
bool HaveReferenceMD5();
/// MD5 by the reference implementation; 16 zero bytes when there is none.
Bytes ReferenceMD5(const Bytes& input);
/// The digest the client must send: MD5(nonce, password or its MD5,
/// counter, type), computed with the reference MD5.
Bytes ExpectedDigest(const Bytes& nonce, int16_t hash_method, const std::string& password,
                     const Bytes& counter, uint16_t type);

/// What the fake provider does. Set it before the client acts.
struct DigitalScript {
  enum class Flow {
    kChallenge,       // Authenticate Response, then the final response
    kFinalAtOnce,     // the final response straight after the first packet
    kChallengeTwice,  // a second Authenticate Response instead of the final one
    kSilent,          // accept the connection and never answer
  };

  // Protocol server.
  int16_t protocol_status = 0;
  bool protocol_omit_status = false;
  uint16_t protocol_reply_type = 2;
  std::string login_host = "daslogin.test";
  bool protocol_omit_login_port = false;
  int protocol_login_port = -1;       // -1: the fixture's own login port
  bool protocol_split_reply = false;  // second half once the client hangs up
  bool protocol_silent = false;

  // Login and logout servers.
  std::string password = "secret";
  Bytes nonce = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  int16_t hash_method = 1;
  Flow login_flow = Flow::kChallenge;
  Flow logout_flow = Flow::kChallenge;
  int16_t login_status = 0;
  int16_t logout_status = 0;
  bool omit_final_status = false;
  bool send_logout_port = true;  // parameter 16 of the Login Response
  bool send_status_port = true;  // parameter 17 of the Login Response
  /// Keep-Alive Requests sent to the client's keep-alive port after a
  /// verified Login Authenticate, before the Login Response.
  int keepalives_after_login = 0;
  /// Called on the provider's thread when a request is read that will get
  /// no answer: from then on the client waits in vain.
  std::function<void()> on_silence;
};

/// What the fake provider saw.
struct DigitalRecord {
  std::vector<Bytes> protocol_requests;
  std::vector<DigitalPacketView> login_packets;   // both packets of each login
  std::vector<DigitalPacketView> logout_packets;  // both packets of each logout
  int digests_checked = 0;  // second packets whose digest the fixture computed
  int digests_wrong = 0;
  uint16_t client_keepalive_port = 0;  // parameter 8 of the last Login Request
  std::vector<Bytes> keepalive_replies;
  std::vector<uint32_t> keepalive_sequences;
  int keepalive_digests_checked = 0;
  int keepalive_digests_wrong = 0;
  std::vector<uint16_t> keepalive_reply_ports;  // source ports of the replies
};

/// A Digital system on loopback: protocol, login and logout servers over TCP
/// and the status server over UDP, all on ephemeral ports of 127.0.0.1,
/// served by one thread. It checks every digest it receives on its own.
class FakeDigitalProvider {
 public:
  FakeDigitalProvider();
  ~FakeDigitalProvider();
  FakeDigitalProvider(const FakeDigitalProvider&) = delete;
  FakeDigitalProvider& operator=(const FakeDigitalProvider&) = delete;

  uint16_t protocol_port() const { return protocol_port_; }
  uint16_t login_port() const { return login_port_; }
  uint16_t logout_port() const { return logout_port_; }
  uint16_t status_port() const { return status_port_; }

  /// Points every server address and port variable of a client at us, so
  /// that no name needs resolving.
  void PointAt(BLDataSeg& store) const;

  void SetScript(const DigitalScript& script);
  DigitalScript Script();
  DigitalRecord Record();

  /// Sends a datagram from the status server's socket to 127.0.0.1:port.
  void SendFromStatus(uint16_t port, const Bytes& datagram);
  /// Waits until at least n keep-alive replies have arrived (at most timeout_ms).
  bool WaitForKeepAliveReplies(size_t n, int timeout_ms);

 private:
  void Serve();
  void ServeProtocol(int fd);
  void ServeLoginLogout(int fd, bool login);
  void TakeKeepAliveReply();

  int protocol_fd_ = -1, login_fd_ = -1, logout_fd_ = -1, status_fd_ = -1;
  uint16_t protocol_port_ = 0, login_port_ = 0, logout_port_ = 0, status_port_ = 0;
  std::mutex mutex_;
  DigitalScript script_;
  DigitalRecord record_;
  // The challenge of the last completed dialogue, which keep-alives use.
  Bytes current_nonce_;
  int16_t current_hash_method_ = 0;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};  // written to once at stop: ends the thread's wait
  std::thread thread_;
};

#endif
