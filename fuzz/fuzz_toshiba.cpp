// Fuzz target: the Toshiba dialogues against a server that the input plays.
//
// Input: a flags byte, the user name and the password (each a length byte
// and that many bytes), then the script of the peer. The method runs Login,
// DoKA, Logout and DoKA once more, every socket call going through
// ScriptedPeer below instead of the network; each call takes its outcome
// from the script:
//   Connect  one byte: 0..5 connected, 6 refused, 7 time-out (of b % 8)
//   Send(To) one byte: 0..5 all sent, 6 one byte short, 7 failed
//   Receive  one byte h: h % 8 == 0 nothing came, 1 an error, else a reply
//            of the next byte's count of bytes (cut at what is left and at
//            the receive's size); h & 0x08 sent from another address
//   a script that has run out connects, sends all and receives nothing.
// Flags: 0x01 LoginAddress is not an address, 0x02 no Login (no LocalAddress
// then for the first keep-alive), 0x04 a LocalAddress too long for a message
// before the logout.
//
// Each outcome is checked against what the peer played: a login succeeds
// exactly when its three replies began with the accepted prefixes, a logout
// exactly when the first reply from the server's address began with the
// logout reply's (other senders are skipped) and the queue was emptied before
// the request went out, a keep-alive exactly when its message was sent whole.
// The unused tail of each receive area is poisoned.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "methods/CAuthToshiba.h"
#include "platform/SocketIo.h"

namespace {

constexpr size_t kPrefix = 10;
constexpr const char* kLoginAccepted = "01,02,0000";
constexpr const char* kVersionAccepted = "03,01,0000";
constexpr const char* kLoginCompleted = "90,03,0000";
constexpr const char* kLogoutReply = "00,02,0000";
constexpr const char* kServer = "127.0.0.9";
constexpr const char* kElsewhere = "127.0.0.10";
constexpr uint16_t kServerPort = 7283;

enum Flags : uint8_t { kBadLoginAddress = 0x01, kNoLogin = 0x02, kLongLocalAddress = 0x04 };

bool Begins(const std::vector<uint8_t>& reply, const char* prefix) {
  return reply.size() >= kPrefix && memcmp(reply.data(), prefix, kPrefix) == 0;
}

/// A whole message of ours: text, its zero byte last, no other zero byte,
/// within one message buffer, beginning with `header`.
bool IsMessage(const void* data, size_t length, const char* header) {
  const char* text = static_cast<const char*>(data);
  if (length == 0 || length > static_cast<size_t>(CAuthToshiba::kMessageSize)) return false;
  if (text[length - 1] != '\0' || strlen(text) != length - 1) return false;
  return strncmp(text, header, strlen(header)) == 0;
}

/// The server as the script plays it, with a record of what happened.
class ScriptedPeer : public platform::SocketIo {
 public:
  /// What one receive handed back: kNothing, -1, or a reply.
  struct Reception {
    long result;
    std::vector<uint8_t> bytes;
    bool from_server;
  };

  ScriptedPeer(const uint8_t* data, size_t size) : at_(data), end_(data + size) {
    platform::ParseIPv4(kServer, &server_);
    platform::ParseIPv4(kElsewhere, &elsewhere_);
  }

  int Connect(platform::Socket&, uint32_t address, uint16_t port, long long timeout_ms) override {
    FUZZ_CHECK(address == server_ && port == kServerPort && timeout_ms > 0);
    ++connects;
    uint8_t b = 0;
    if (!Take(&b)) return 0;
    return b % 8 < 6 ? 0 : (b % 8 == 6 ? -1 : -2);
  }

  long Send(platform::Socket&, const void* data, size_t length) override {
    sent.emplace_back(static_cast<const char*>(data), length);
    last_send = Outcome(length);
    return last_send;
  }

  long SendTo(platform::Socket&, const void* data, size_t length, uint32_t address,
              uint16_t port) override {
    FUZZ_CHECK(address == server_);
    (void)port;
    sent.emplace_back(static_cast<const char*>(data), length);
    sent_after_discard = discard_pending;
    discard_pending = false;
    last_send = Outcome(length);
    return last_send;
  }

  long ReceiveBy(platform::Socket&, void* data, size_t size, platform::Endpoint* from,
                 long long deadline_ms) override {
    (void)deadline_ms;  // the script decides when the time runs out
    FUZZ_CHECK(size == static_cast<size_t>(CAuthToshiba::kMessageSize));
    fuzz::Unpoison(data, size);
    Reception r{platform::Socket::kNothing, {}, true};
    uint8_t h = 0;
    if (Take(&h) && h % 8 != 0) {
      if (h % 8 == 1) {
        r.result = -1;
      } else {
        uint8_t count = 0;
        Take(&count);
        size_t n = count;
        if (n > size) n = size;
        if (n > static_cast<size_t>(end_ - at_)) n = static_cast<size_t>(end_ - at_);
        r.bytes.assign(at_, at_ + n);
        at_ += n;
        r.result = static_cast<long>(n);
        r.from_server = (h & 0x08) == 0;
        if (n > 0) memcpy(data, r.bytes.data(), n);
        if (from != nullptr) {
          from->address = r.from_server ? server_ : elsewhere_;
          from->port = static_cast<uint16_t>(kServerPort + (h >> 4));
        }
      }
    }
    // What the reply did not fill holds nothing received.
    if (r.result > 0) {
      PoisonFor(static_cast<uint8_t*>(data) + r.result, size - static_cast<size_t>(r.result));
    } else {
      PoisonFor(data, size);
    }
    receptions.push_back(std::move(r));
    return receptions.back().result;
  }

  /// Called when the product's call returns: its receive area lived on its
  /// stack, and the next call may put other variables there.
  void ReleasePoison() {
    for (const auto& area : poisoned_) fuzz::Unpoison(area.first, area.second);
    poisoned_.clear();
  }

  int DiscardQueued(platform::Socket&) override {
    discard_pending = true;
    return 0;
  }

  int connects = 0;
  std::vector<std::string> sent;
  /// What the last send returned.
  long last_send = 0;
  /// Whether the queue was emptied between the send before the last and the last.
  bool sent_after_discard = false;
  std::vector<Reception> receptions;

 private:
  void PoisonFor(void* at, size_t n) {
    fuzz::Poison(at, n);
    poisoned_.emplace_back(at, n);
  }
  std::vector<std::pair<void*, size_t>> poisoned_;

  bool Take(uint8_t* b) {
    if (at_ >= end_) return false;
    *b = *at_++;
    return true;
  }

  long Outcome(size_t length) {
    uint8_t b = 0;
    if (!Take(&b) || b % 8 < 6) return static_cast<long>(length);
    return b % 8 == 6 ? static_cast<long>(length) - 1 : -1;
  }

  const uint8_t* at_;
  const uint8_t* end_;
  uint32_t server_ = 0;
  uint32_t elsewhere_ = 0;
  bool discard_pending = false;
};

/// One length-prefixed text of the input; empty when the input has run out.
std::string TakeText(const uint8_t** at, const uint8_t* end) {
  if (*at >= end) return std::string();
  size_t n = **at;
  ++*at;
  if (n > static_cast<size_t>(end - *at)) n = static_cast<size_t>(end - *at);
  std::string text(reinterpret_cast<const char*>(*at), n);
  *at += n;
  return text;
}

/// The login's outcome as the peer played it, once connected.
int ExpectedLogin(const ScriptedPeer& peer, size_t receptions_before) {
  const char* prefixes[] = {kLoginAccepted, kVersionAccepted, kLoginCompleted};
  const int refusals[] = {-6, -7, -8};
  size_t receptions = peer.receptions.size() - receptions_before;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= receptions) return refusals[i];  // a send failed, so nothing was received
    const ScriptedPeer::Reception& r = peer.receptions[receptions_before + i];
    if (r.result <= 0 || !Begins(r.bytes, prefixes[i])) return refusals[i];
  }
  return 0;
}

void CheckLogin(CAuthToshiba& t, ScriptedPeer& peer, const std::string& user,
                const std::string& password, bool bad_address) {
  size_t sends = peer.sent.size(), receptions = peer.receptions.size();
  int rc = t.Login(user.c_str(), password.c_str());
  peer.ReleasePoison();
  FUZZ_CHECK(rc <= 0 && rc >= -8);
  if (peer.connects == 0) {
    // A failure before the connection (a server address that is not one
    // fails as a connect): the peer never heard of it.
    FUZZ_CHECK(rc < 0 && rc >= (bad_address ? -5 : -4));
    FUZZ_CHECK(peer.sent.size() == sends);
    return;
  }
  FUZZ_CHECK(!bad_address && peer.connects == 1);
  if (rc == -5) {
    FUZZ_CHECK(peer.sent.size() == sends);
    return;
  }
  FUZZ_CHECK(rc == ExpectedLogin(peer, receptions));
  // What went out: the request, then the version and the completion.
  const char* headers[] = {"01,01,0000,00000065,", "02,03,0000,00000075,", "03,02,0000,00000021,"};
  for (size_t i = sends; i < peer.sent.size(); ++i) {
    FUZZ_CHECK(i - sends < 3);
    FUZZ_CHECK(IsMessage(peer.sent[i].data(), peer.sent[i].size(), headers[i - sends]));
  }
  if (rc == 0) FUZZ_CHECK(peer.sent.size() - sends == 3);
  // The request carries the credentials as they were given.
  if (peer.sent.size() > sends) {
    const std::string& request = peer.sent[sends];
    FUZZ_CHECK(request.find(user) != std::string::npos);
    FUZZ_CHECK(request.find(password) != std::string::npos);
  }
}

void CheckKeepAlive(CAuthToshiba& t, ScriptedPeer& peer) {
  size_t sends = peer.sent.size();
  int rc = t.DoKA();
  peer.ReleasePoison();
  FUZZ_CHECK(rc <= 0 && rc >= -4);
  FUZZ_CHECK(peer.sent.size() - sends <= 1);
  if (peer.sent.size() == sends) {
    FUZZ_CHECK(rc != 0);
    return;
  }
  const std::string& message = peer.sent.back();
  FUZZ_CHECK(IsMessage(message.data(), message.size(), "99,03,0000,00000038,"));
  // Nothing is waited for: the send alone decides.
  FUZZ_CHECK(rc == (peer.last_send == static_cast<long>(message.size()) ? 0 : -4));
}

void CheckLogout(CAuthToshiba& t, ScriptedPeer& peer) {
  size_t sends = peer.sent.size(), receptions = peer.receptions.size();
  int rc = t.Logout();
  peer.ReleasePoison();
  FUZZ_CHECK(rc <= 0 && rc >= -8);
  if (peer.sent.size() == sends) {
    FUZZ_CHECK(rc != 0 && rc >= -5);
    FUZZ_CHECK(peer.receptions.size() == receptions);
    return;
  }
  FUZZ_CHECK(peer.sent.size() - sends == 1);
  const std::string& request = peer.sent.back();
  FUZZ_CHECK(IsMessage(request.data(), request.size(), "00,01,0000,00000038,"));
  // The queue was emptied before the request, so no earlier reply counts.
  FUZZ_CHECK(peer.sent_after_discard);
  if (peer.last_send != static_cast<long>(request.size())) {
    FUZZ_CHECK(rc == -5 && peer.receptions.size() == receptions);
    return;
  }
  // The first reply from the server decides; other senders are skipped.
  size_t i = receptions;
  while (i < peer.receptions.size() && peer.receptions[i].result >= 0 &&
         !peer.receptions[i].from_server) {
    ++i;
  }
  // The wait ends at the first that decides, and nothing is taken after it.
  FUZZ_CHECK(i + 1 == peer.receptions.size());
  const ScriptedPeer::Reception& r = peer.receptions[i];
  int expected = r.result == platform::Socket::kNothing ? -6
                 : r.result < 0                         ? -7
                 : Begins(r.bytes, kLogoutReply)        ? 0
                                                        : -8;
  FUZZ_CHECK(rc == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> input = fuzz::Copy(data, size);
  const uint8_t* at = input.get();
  const uint8_t* end = at + size;
  const uint8_t flags = *at++;
  std::string user = TakeText(&at, end);
  std::string password = TakeText(&at, end);
  // The method takes C strings: a zero byte ends each.
  user.resize(strlen(user.c_str()));
  password.resize(strlen(password.c_str()));

  ScriptedPeer peer(at, static_cast<size_t>(end - at));
  std::unique_ptr<CAuthToshiba> t(new CAuthToshiba);
  t->Io = &peer;
  // Every address is known, so nothing is looked up; the local address is
  // learnt from a route to loopback, and the keep-alive socket takes any port.
  t->Set("TestLocalAddress", "127.0.0.1");
  t->Set("LocalPort", 0);
  t->Set("ServerTimeout", 1);
  for (const char* root : {"Login", "Logout", "KeepAlive"}) {
    t->Set((std::string(root) + "Address").c_str(), kServer);
    t->Set((std::string(root) + "Port").c_str(), static_cast<int>(kServerPort));
  }
  if (flags & kBadLoginAddress) t->Set("LoginAddress", "not an address");

  if (!(flags & kNoLogin)) {
    CheckLogin(*t, peer, user, password, (flags & kBadLoginAddress) != 0);
  }
  CheckKeepAlive(*t, peer);
  // The keep-alive learns the local address again; the logout takes it as stored.
  if (flags & kLongLocalAddress) t->Set("LocalAddress", std::string(200, '1').c_str());
  CheckLogout(*t, peer);
  CheckKeepAlive(*t, peer);
  return 0;
}
