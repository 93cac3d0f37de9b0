/*
 * Plays a provider's servers on loopback for a client under test, answering as a script tells it
 * and recording what arrives. One thread polls the three TCP listeners and the UDP status socket
 * and carries each connection through to its end before it takes the next. A connection works on a
 * copy of the script made when it starts, while script_, record_ and the last challenge are shared
 * with the test's thread under mutex_. The digests a client sends are compared with ones computed
 * here by a separate MD5. Keep-alive replies are judged by the nonce and hash method of the latest
 * challenged dialogue, so a login has to come before them.
 */
#include "tests/FakeDigitalProvider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "bl/BLDataSeg.h"
#include "tests/TovraProcess.h"

#ifdef TOVRA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// The limit applies to each wait for more bytes, not to a whole packet.
constexpr int kIoTimeoutMs = 3000;  // a client that stalls longer is given up

// Big-endian: the bytes 01 2C read as 300. The caller makes sure that two bytes are there.
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Returns the descriptor and stores the port in host order, or returns -1 and leaves *port as it
// was.
int BindLoopback(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
  // which. A datagram socket skips listen, which it does not support.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A hang-up or a socket error also makes poll return 1, so true means that recv will not block,
// not that data is there. A timeout gives false.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Reads one whole packet from a stream: header, then what its length says.
bool ReadPacket(int fd, Bytes* out) {
  // Asking for no more than want - have keeps bytes that follow this packet in the socket for the
  // next call.
  out->assign(8, 0);
  size_t have = 0, want = 8;
  while (have < want) {
    if (!WaitReadable(fd, kIoTimeoutMs)) return false;
    ssize_t r = recv(fd, out->data() + have, want - have, 0);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
    // With the header complete, the target grows from 8 to the packet's own length: a length field
    // of 00 1A means 26, so 18 more bytes are read. A length of exactly 8 ends the loop here.
    // Anything smaller could not even cover the header and is refused.
    if (have == 8 && want == 8) {
      want = Get16(out->data() + 2);
      if (want < 8) return false;
      out->resize(want);
    }
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error, which is dropped, where SIGPIPE
// would end the test process.
void SendAll(int fd, const Bytes& bytes) {
  if (!bytes.empty()) (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

// Duplicates resolve to the earliest one. The pointer leads into params and holds only while the
// view lives unchanged.
const Bytes* DigitalPacketView::Param(uint16_t param_type) const {
  for (const auto& p : params) {
    if (p.first == param_type) return &p.second;
  }
  return nullptr;
}

// The length field must match the size exactly and bytes 4 to 7 must be zero. On failure *out may
// be partly filled, so callers use it only after true.
bool DigitalPacketView::Parse(const Bytes& bytes, DigitalPacketView* out) {
  if (bytes.size() < 8) return false;
  out->type = Get16(bytes.data());
  out->length = Get16(bytes.data() + 2);
  if (out->length != bytes.size()) return false;
  if (Get16(bytes.data() + 4) != 0 || Get16(bytes.data() + 6) != 0) return false;
  out->params.clear();
  size_t at = 8;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    uint16_t t = Get16(bytes.data() + at), l = Get16(bytes.data() + at + 2);
    // A parameter's length counts its own four header bytes: 00 0A 00 06 00 00 is parameter 10
    // with a two-byte value and moves on by 6. A length below 4 could stall the loop or give a
    // reversed range, and one beyond the rest would read past the end.
    if (l < 4 || l > bytes.size() - at) return false;
    out->params.emplace_back(t, Bytes(bytes.begin() + static_cast<long>(at) + 4,
                                      bytes.begin() + static_cast<long>(at + l)));
    at += l;
  }
  return true;
}

Bytes U16Bytes(uint16_t v) {
  return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes U32Bytes(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes BuildDigitalPacket(uint16_t type, const std::vector<std::pair<uint16_t, Bytes>>& params) {
  Bytes packet = U16Bytes(type);
  // Zeroes hold the place of the length, which is known only after the parameters, and fill the
  // four bytes that Parse wants to be zero. With one two-byte parameter the total is 8 + 6 = 14,
  // so bytes 2 and 3 become 00 0E.
  packet.resize(8, 0);
  for (const auto& p : params) {
    Bytes t = U16Bytes(p.first), l = U16Bytes(static_cast<uint16_t>(p.second.size() + 4));
    packet.insert(packet.end(), t.begin(), t.end());
    packet.insert(packet.end(), l.begin(), l.end());
    packet.insert(packet.end(), p.second.begin(), p.second.end());
  }
  Bytes total = U16Bytes(static_cast<uint16_t>(packet.size()));
  packet[2] = total[0];
  packet[3] = total[1];
  return packet;
}

#ifndef TOVRA_HAVE_OPENSSL
namespace {

/// coreutils' md5sum: the reference where OpenSSL is not built for the target
/// (a cross build): a program of this machine, so emulation never touches it.
constexpr const char* kMd5sum = "/usr/bin/md5sum";

// Lower case is enough, as md5sum prints its digest that way; other characters give -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// Runs md5sum over input.
bool Md5sum(const Bytes& input, Bytes* digest) {
  ChildProcess md5sum({kMd5sum}, {});
  md5sum.Send(std::string(input.begin(), input.end()));
  // md5sum prints its result only at end of input, so the pipe has to be closed before the wait or
  // neither side would move on.
  md5sum.CloseInput();
  if (md5sum.Wait() != 0) return false;
  const std::string text = md5sum.Output();
  // The line starts with 32 hex digits; the file name after them is ignored.
  if (text.size() < 32) return false;
  digest->assign(16, 0);
  for (size_t i = 0; i < 16; ++i) {
    int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*digest)[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

}  // namespace
#endif

// Callers ask this before they count a digest as checked, so without a reference neither the
// checked nor the wrong counters move.
bool HaveReferenceMD5() {
#ifdef TOVRA_HAVE_OPENSSL
  return true;
#else
  return access(kMd5sum, X_OK) == 0;
#endif
}

Bytes ReferenceMD5(const Bytes& input) {
  Bytes digest(16, 0);
#ifdef TOVRA_HAVE_OPENSSL
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), out, &size, EVP_md5(), nullptr) == 1 && size == 16) {
    digest.assign(out, out + 16);
  }
#else
  if (!Md5sum(input, &digest)) digest.assign(16, 0);
#endif
  return digest;
}

// The order of the parts is fixed by the digest. Method 0 puts the password in as it is, and other
// values put in its 16-byte MD5. With a 16-byte nonce, a four-byte counter and the password
// "secret", method 0 hashes 16 + 6 + 4 + 2 = 28 bytes and method 1 hashes 38.
Bytes ExpectedDigest(const Bytes& nonce, int16_t hash_method, const std::string& password,
                     const Bytes& counter, uint16_t type) {
  Bytes input = nonce;
  Bytes secret = hash_method == 0 ? TextBytes(password) : ReferenceMD5(TextBytes(password));
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), counter.begin(), counter.end());
  Bytes t = U16Bytes(type);
  input.insert(input.end(), t.begin(), t.end());
  return ReferenceMD5(input);
}

// The sockets listen before the thread starts, so the ports are known when the constructor returns
// and an early client simply waits in the backlog.
FakeDigitalProvider::FakeDigitalProvider() {
  protocol_fd_ = BindLoopback(SOCK_STREAM, &protocol_port_);
  login_fd_ = BindLoopback(SOCK_STREAM, &login_port_);
  logout_fd_ = BindLoopback(SOCK_STREAM, &logout_port_);
  status_fd_ = BindLoopback(SOCK_DGRAM, &status_port_);
  // If the pipe fails, poll skips the negative descriptor and the loop still sees stop_ at its
  // next 20 ms timeout.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Serve(); });
}

// stop_ is set before the byte is written, so the woken thread finds it. The join comes before the
// closes, so no descriptor goes away under the thread. A handler that is reading a packet does not
// watch the pipe, so the join can last until its wait of up to kIoTimeoutMs ends.
FakeDigitalProvider::~FakeDigitalProvider() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : {protocol_fd_, login_fd_, logout_fd_, status_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FakeDigitalProvider::PointAt(BLDataSeg& store) const {
  store.Set("ProtocolAddress", "127.0.0.1");
  store.Set("ProtocolPort", static_cast<int>(protocol_port_));
  store.Set("LoginAddress", "127.0.0.1");
  store.Set("LoginPort", static_cast<int>(login_port_));
  store.Set("LogoutAddress", "127.0.0.1");
  store.Set("LogoutPort", static_cast<int>(logout_port_));
  store.Set("StatusAddress", "127.0.0.1");
  store.Set("StatusPort", static_cast<int>(status_port_));
}

// Connections already being served keep the script they copied, but the password for keep-alive
// replies is looked up anew for each datagram.
void FakeDigitalProvider::SetScript(const DigitalScript& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

DigitalScript FakeDigitalProvider::Script() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

// A snapshot, which the test can read while the thread goes on recording. It locks mutex_, so it
// must not be called with that lock held.
DigitalRecord FakeDigitalProvider::Record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

// Takes no lock: status_fd_ stays the same from constructor to destructor, and both the test and
// the provider's thread send through it.
void FakeDigitalProvider::SendFromStatus(uint16_t port, const Bytes& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  (void)sendto(status_fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
}

// Malformed replies count too. The lock is let go before each sleep so that the thread can record,
// and since a reply and its verdict are stored under one lock, the digest counters are up to date
// once this returns true.
bool FakeDigitalProvider::WaitForKeepAliveReplies(size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (record_.keepalive_replies.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeDigitalProvider::Serve() {
  while (!stop_) {
    pollfd fds[5] = {{protocol_fd_, POLLIN, 0},
                     {login_fd_, POLLIN, 0},
                     {logout_fd_, POLLIN, 0},
                     {status_fd_, POLLIN, 0},
                     {wake_[0], POLLIN, 0}};
    if (poll(fds, 5, 20) <= 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int conn = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (i == 0) ServeProtocol(conn);
      else ServeLoginLogout(conn, i == 1);
      close(conn);
    }
    // Replies that come in during a login wait in the socket's buffer until its handler returns,
    // by which time the challenge they are checked against has been stored.
    if (fds[3].revents & POLLIN) TakeKeepAliveReply();
  }
}

void FakeDigitalProvider::ServeProtocol(int fd) {
  DigitalScript script = Script();
  Bytes request;
  if (!ReadPacket(fd, &request)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.protocol_requests.push_back(request);
  }
  // The callback runs without mutex_, so it may call Record or SetScript. The connection then
  // stays open until the client closes it or sends more, with stop_ looked at every 50 ms.
  if (script.protocol_silent) {
    if (script.on_silence) script.on_silence();
    while (!stop_ && WaitReadable(fd, 50) == false) {
    }
    return;
  }
  std::vector<std::pair<uint16_t, Bytes>> params;
  if (!script.protocol_omit_status)
    params.push_back({10, U16Bytes(static_cast<uint16_t>(script.protocol_status))});
  params.push_back({24, TextBytes(script.login_host)});
  if (!script.protocol_omit_login_port) {
    // Only a negative value selects the fixture's own port, so a script can also announce port 0.
    int port = script.protocol_login_port < 0 ? login_port_ : script.protocol_login_port;
    params.push_back({15, U16Bytes(static_cast<uint16_t>(port))});
  }
  Bytes reply = BuildDigitalPacket(script.protocol_reply_type, params);
  if (!script.protocol_split_reply) {
    SendAll(fd, reply);
    return;
  }
  // With the default script the reply is 8 + 6 + 17 + 6 = 37 bytes. The first 18 hold the header,
  // the status and the four header bytes of the host parameter, so the client has a length of 37
  // but none of the host's text.
  size_t half = reply.size() / 2;
  SendAll(fd, Bytes(reply.begin(), reply.begin() + static_cast<long>(half)));
  // The rest once the client has hung up: one that went on reading would
  // have it within a second and take the whole reply.
  for (int waited = 0; waited < 1000 && !stop_ && !WaitReadable(fd, 50); waited += 50) {
  }
  SendAll(fd, Bytes(reply.begin() + static_cast<long>(half), reply.end()));
}

// Login and logout share one course: first packet, challenge of type 9, second packet with the
// digest, final response. They differ in the packet types, in the script fields used and in the
// ports that only a login hands out.
void FakeDigitalProvider::ServeLoginLogout(int fd, bool login) {
  DigitalScript script = Script();
  const uint16_t final_type = login ? 5 : 8;
  const uint16_t second_type = login ? 4 : 7;
  const DigitalScript::Flow flow = login ? script.login_flow : script.logout_flow;
  const int16_t status = login ? script.login_status : script.logout_status;

  Bytes first_bytes;
  DigitalPacketView first;
  // A packet that cannot be parsed ends the connection unrecorded. Its type is not checked here
  // but stays in the record for the test to look at.
  if (!ReadPacket(fd, &first_bytes) || !DigitalPacketView::Parse(first_bytes, &first)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (login ? record_.login_packets : record_.logout_packets).push_back(first);
    const Bytes* port = first.Param(8);
    if (login && port != nullptr && port->size() == 2)
      record_.client_keepalive_port = Get16(port->data());
  }

  std::vector<std::pair<uint16_t, Bytes>> final_params;
  if (!script.omit_final_status)
    final_params.push_back({10, U16Bytes(static_cast<uint16_t>(status))});
  if (login && script.send_logout_port) final_params.push_back({16, U16Bytes(logout_port_)});
  if (login && script.send_status_port) final_params.push_back({17, U16Bytes(status_port_)});
  const Bytes final_reply = BuildDigitalPacket(final_type, final_params);

  if (flow == DigitalScript::Flow::kSilent) {
    if (script.on_silence) script.on_silence();
    while (!stop_ && WaitReadable(fd, 50) == false) {
    }
    return;
  }
  // This path asks for no digest and leaves the stored challenge as it was.
  if (flow == DigitalScript::Flow::kFinalAtOnce) {
    SendAll(fd, final_reply);
    return;
  }
  const Bytes challenge = BuildDigitalPacket(
      9, {{12, script.nonce}, {14, U16Bytes(static_cast<uint16_t>(script.hash_method))}});
  SendAll(fd, challenge);

  Bytes second_bytes;
  DigitalPacketView second;
  if (!ReadPacket(fd, &second_bytes) || !DigitalPacketView::Parse(second_bytes, &second)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (login ? record_.login_packets : record_.logout_packets).push_back(second);
    const Bytes* digest = second.Param(11);
    const Bytes* stamp = second.Param(21);
    if (HaveReferenceMD5()) {
      ++record_.digests_checked;
      // A missing digest or a counter that is not four bytes long counts as wrong, just like a
      // digest that differs.
      bool right = second.type == second_type && digest != nullptr && stamp != nullptr &&
                   stamp->size() == 4 &&
                   *digest == ExpectedDigest(script.nonce, script.hash_method, script.password,
                                             *stamp, second_type);
      if (!right) ++record_.digests_wrong;
    }
    // Stored for login and logout alike, and also when the digest was wrong, because later
    // keep-alive replies are checked against this challenge.
    current_nonce_ = script.nonce;
    current_hash_method_ = script.hash_method;
  }
  if (flow == DigitalScript::Flow::kChallengeTwice) {
    SendAll(fd, challenge);
    return;
  }
  if (login) {
    // Record takes mutex_, so it is called after the block above has released it. The requests
    // leave before the final reply, so the client can get them while its login is still open.
    uint16_t port = Record().client_keepalive_port;
    for (int i = 0; i < script.keepalives_after_login; ++i)
      SendFromStatus(port, BuildDigitalPacket(11, {}));
  }
  SendAll(fd, final_reply);
}

void FakeDigitalProvider::TakeKeepAliveReply() {
  unsigned char buffer[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t r =
      recvfrom(status_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (r < 0) return;
  // A datagram longer than the buffer arrives cut off and then fails Parse, as its length field no
  // longer matches.
  Bytes bytes(buffer, buffer + r);
  // Script locks mutex_ itself, so the password is fetched before the lock below; the other order
  // would deadlock.
  std::string password = Script().password;
  std::lock_guard<std::mutex> lock(mutex_);
  record_.keepalive_replies.push_back(bytes);
  record_.keepalive_reply_ports.push_back(ntohs(from.sin_port));
  DigitalPacketView reply;
  bool parsed = DigitalPacketView::Parse(bytes, &reply);
  const Bytes* sequence = parsed ? reply.Param(13) : nullptr;
  // Sequences are kept only from replies that carry a four-byte one, so this list can be shorter
  // than keepalive_replies. The bytes 00 00 01 02 give 258.
  if (sequence != nullptr && sequence->size() == 4) {
    record_.keepalive_sequences.push_back((static_cast<uint32_t>((*sequence)[0]) << 24) |
                                          (static_cast<uint32_t>((*sequence)[1]) << 16) |
                                          (static_cast<uint32_t>((*sequence)[2]) << 8) |
                                          (*sequence)[3]);
  }
  if (!HaveReferenceMD5()) return;
  ++record_.keepalive_digests_checked;
  const Bytes* digest = parsed ? reply.Param(19) : nullptr;
  const Bytes* status = parsed ? reply.Param(10) : nullptr;
  // The 42 bytes are the header of 8, the status of 4 + 2, the sequence of 4 + 4 and the digest of
  // 4 + 16, which leaves no room for further parameters.
  bool right =
      parsed && reply.type == 12 && bytes.size() == 42 && status != nullptr &&
      *status == Bytes({0, 0}) && digest != nullptr && sequence != nullptr &&
      sequence->size() == 4 &&
      *digest == ExpectedDigest(current_nonce_, current_hash_method_, password, *sequence, 12);
  if (!right) ++record_.keepalive_digests_wrong;
}
