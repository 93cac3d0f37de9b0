// The Digital status server: Keep-Alive Requests out, replies checked.
#include <cstring>

#include "util/ByteReader.h"
#include "platform/Clock.h"
#include "sim/DigitalCodec.h"
#include "sim/DigitalServers.h"
#include "sim/SimLog.h"
#include "sim/SimNet.h"

namespace sim {

using namespace digital;

namespace {
/// After this many requests without a good reply the client is taken as gone.
constexpr int kMaxUnanswered = 10;
}  // namespace

bool DigitalStatusServer::Open(uint16_t port, std::string* error) {
  return OpenUdp(&socket_, Name(), port, error);
}

uint16_t DigitalStatusServer::Port() const { return BoundPort(socket_); }

// Requests and replies share this one loop. The wait is bounded by kTickMs, so an idle socket
// delays neither a due request nor the look at Stopping() for longer than about a tick.
void DigitalStatusServer::Run() {
  while (!Stopping()) {
    if (socket_.WaitReadable(kTickMs) == 1) HandleDatagram();
    SendIfDue();
  }
}

void DigitalStatusServer::SendIfDue() {
  // The mutex is taken here because SendRequestLocked expects its caller to hold it. It cannot
  // lock for itself: Decide calls it with the lock held, and one thread must not lock a std::mutex
  // twice.
  std::lock_guard<std::mutex> hold(site_.provider.mutex);
  const Session& session = site_.provider.session;
  if (!session.active || platform::MonotonicMs() < session.next_request_ms) return;
  SendRequestLocked();
}

void DigitalStatusServer::SendRequestLocked() {
  Session& session = site_.provider.session;
  // These early returns leave next_request_ms and the counters alone, so once a request is due,
  // SendIfDue tries again on each pass and sends as soon as the silence or downtime ends.
  if (!session.active || site_.provider.Silent(Name())) return;
  if (session.client_port == 0 || site_.provider.Down()) return;
  const int stop_after = site_.provider.options().ka_stop;
  if (stop_after >= 0 && session.first && session.requests_sent >= stop_after) {
    // The post-increment makes the message appear once: with a limit of 3, the call that finds 3
    // logs and leaves 4, and later calls find more than 3 and return quietly.
    if (session.requests_sent++ == stop_after) {
      Log(Name(), "   --ka-stop: no more Keep-Alive Requests for this session");
    }
    return;
  }
  // The tenth unanswered request still gets its full interval: the session ends when the eleventh
  // would be due. A reply with a good digest sets the count back to 0.
  if (session.unanswered >= kMaxUnanswered) {
    Log(Name(), "   no reply to %d Keep-Alive Requests: session of \"%s\" ended", kMaxUnanswered,
        Printable(session.user).c_str());
    session.active = false;
    site_.provider.changed.notify_all();
    return;
  }
  PacketBuilder request(kKeepAliveRequest);
  long sent =
      socket_.SendTo(request.Data(), request.Length(), session.client_address, session.client_port);
  session.next_request_ms = platform::MonotonicMs() + 1000LL * site_.provider.options().ka_interval;
  // Counted before the result is looked at, so a failed send also brings the session nearer to its
  // end, and the next try waits for the interval.
  ++session.unanswered;
  ++session.requests_sent;
  platform::Endpoint to{session.client_address, session.client_port};
  if (sent != static_cast<long>(request.Length())) {
    Log(Name(), "-> Keep-Alive Request to %s could not be sent", EndpointText(to).c_str());
    return;
  }
  Log(Name(), "-> Keep-Alive Request to %s", EndpointText(to).c_str());
}

void DigitalStatusServer::HandleDatagram() {
  // One byte more than a packet may have, to tell an oversized datagram.
  unsigned char buffer[kMaxPacket + 1];
  platform::Endpoint from;
  long n = socket_.RecvFrom(buffer, sizeof buffer, &from);
  if (n <= 0) return;
  std::string source = EndpointText(from);
  if (site_.provider.Down()) {
    Log(Name(), "<- %s: %ld bytes while down, dropped", source.c_str(), n);
    return;
  }
  Packet reply;
  std::string why;
  if (static_cast<size_t>(n) > kMaxPacket) {
    Log(Name(), "<- %s: datagram longer than %zu bytes, ignored", source.c_str(), kMaxPacket);
    return;
  }
  if (!reply.Parse(buffer, static_cast<size_t>(n), &why)) {
    Log(Name(), "<- %s: %ld bytes that are not a valid packet (%s), ignored", source.c_str(), n,
        why.c_str());
    return;
  }
  if (reply.type() != kKeepAliveReply) {
    Log(Name(), "<- %s: %s (type %u) where a Keep-Alive Reply belongs, ignored", source.c_str(),
        TypeName(reply.type()), reply.type());
    return;
  }
  uint16_t status = 0;
  unsigned char digest[16], sequence_bytes[4];
  if (!reply.GetU16(kStatus, &status) || !reply.GetBytes(kKeepAliveDigest, digest, 16) ||
      !reply.GetBytes(kSequence, sequence_bytes, 4)) {
    Log(Name(), "<- Keep-Alive Reply from %s without status, digest or sequence number, ignored",
        source.c_str());
    return;
  }
  uint32_t sequence = 0;
  ByteReader(sequence_bytes, 4).ReadU32(&sequence);

  std::lock_guard<std::mutex> hold(site_.provider.mutex);
  Session& session = site_.provider.session;
  if (!session.active) {
    Log(Name(), "<- Keep-Alive Reply sequence %u from %s: no user is logged in, ignored", sequence,
        source.c_str());
    return;
  }
  std::string verdict;
  if (from.address != session.client_address || from.port != session.client_port) {
    verdict = "not from the announced keep-alive port, ";
  }
  unsigned char expected[16];
  // The digest is computed over the sequence number that the reply itself carries, so digest and
  // sequence are judged apart.
  ExpectedDigest(session.nonce, session.hash_method, session.password, sequence_bytes,
                 kKeepAliveReply, expected);
  bool digest_ok = memcmp(digest, expected, sizeof digest) == 0;
  verdict += digest_ok ? "digest ok" : "digest BAD";
  if (sequence == session.sequence + 1) {
    verdict += ", sequence ok";
  } else {
    verdict += ", sequence expected " + std::to_string(session.sequence + 1);
  }
  if (status != 0) verdict += ", status " + std::to_string(status) + " instead of 0";
  Log(Name(), "<- Keep-Alive Reply sequence %u from %s: %s", sequence, source.c_str(),
      verdict.c_str());
  // The digest alone decides here; a wrong port, sequence or status only adds to the log line. The
  // received number becomes the new base: after 7, a good reply with 9 is logged as "expected 8",
  // and 10 is expected next.
  if (digest_ok) {
    session.sequence = sequence;
    session.unanswered = 0;
  }
}

}  // namespace sim
