// The Digital protocol, login and logout servers.
#include "sim/DigitalServers.h"

#include <cstring>
#include <ctime>

#include <unistd.h>

#include "sim/DigitalCodec.h"
#include "sim/SimLog.h"
#include "sim/SimNet.h"

namespace sim {

using namespace digital;

namespace {

/// Host name of the login server that the protocol server names.
constexpr const char* kLoginHostName = "daslogin";
/// A client clock further off than this is worth a word in the log.
constexpr long kClockSkewSeconds = 300;

// A short write counts as a failure too: the result is true only when the socket took the whole
// packet.
bool Send(platform::Socket& connection, const PacketBuilder& packet) {
  return connection.Send(packet.Data(), packet.Length()) == static_cast<long>(packet.Length());
}

/// Reads and checks one packet of the expected type; logs what went wrong.
bool Receive(const char* server, platform::Socket& connection, unsigned char* buffer,
             uint16_t expected, Packet* packet) {
  // The order of the tests below matters: -2 is negative as well, so testing n < 0 first would log
  // an impossible length as a timeout. What remains is a byte count that can be cast to size_t.
  long n = ReadDigitalPacket(connection, buffer, kMaxPacket);
  if (n == -2) {
    Log(server, "<- impossible length field: connection closed");
    return false;
  }
  if (n < 0) {
    Log(server, "<- no complete packet in time: connection closed");
    return false;
  }
  std::string why;
  // The parameters of *packet point into buffer from here on, so the caller has to keep the buffer
  // alive and unchanged while it still reads from that packet.
  if (!packet->Parse(buffer, static_cast<size_t>(n), &why)) {
    Log(server, "<- %ld bytes that are not a valid packet (%s): connection closed", n, why.c_str());
    return false;
  }
  if (packet->type() != expected) {
    Log(server, "<- %s (type %u) where a %s belongs: connection closed", TypeName(packet->type()),
        packet->type(), TypeName(expected));
    return false;
  }
  return true;
}

}  // namespace

const char* DigitalStatusText(int status) {
  switch (status) {
    case 0: return "Transaction was successful";
    case 1: return "Username was not found";
    case 2: return "Password was not correct";
    case 3: return "Account has been disabled";
    case 4: return "User has been disabled";
    case 100: return "User already logged in";
    case 101: return "Login retry limit exceeded";
    case 102: return "Login client out of date";
    case 103: return "Login client verion is not valid";
    case 200: return "Already disconnected";
    case 201: return "Logout retry limit exceeded";
    case 300: return "Client is out of date";
    case 301: return "Client version is not valid";
    case 302: return "Protocol negotiation failed";
    case 500: return "Unknown error";
    case 501: return "This server can't perform username validation";
    case 502: return "This server can't perform password validation";
  }
  return "Unknown status code";
}

bool DigitalProtocolServer::Open(uint16_t port, std::string* error) {
  return OpenTcp(&listener_, Name(), port, error);
}

uint16_t DigitalProtocolServer::Port() const { return BoundPort(listener_); }

// Clients are served one after the other, so a delay or a silent hold in Serve keeps the next one
// waiting.
void DigitalProtocolServer::Run() {
  while (!Stopping()) {
    platform::Endpoint peer;
    platform::Socket connection = AcceptNext(listener_, &peer);
    if (connection.IsOpen()) Serve(connection, peer);
  }
}

void DigitalProtocolServer::Serve(platform::Socket& connection, const platform::Endpoint& peer) {
  if (DroppedWhileDown(Name(), site_.provider, peer)) return;
  unsigned char buffer[kMaxPacket];
  Packet request;
  if (!Receive(Name(), connection, buffer, kProtocolRequest, &request)) return;
  uint16_t version = 0, number = 0;
  std::string os, os_version;
  if (!request.GetU16(kClientVersion, &version) || !request.GetText(kOSName, &os) ||
      !request.GetText(kOSVersion, &os_version) || !request.GetU16(kProtocolNum, &number)) {
    Log(Name(),
        "<- Protocol Request from %s without client version, OS or protocol number: "
        "connection closed",
        EndpointText(peer).c_str());
    return;
  }
  Log(Name(), "<- Protocol Request from %s: client version %u on %s %s, protocol %u",
      EndpointText(peer).c_str(), version, Printable(os).c_str(), Printable(os_version).c_str(),
      number);
  if (site_.provider.Silent(Name())) {
    Log(Name(), "   silent: no answer");
    HoldSilently(connection);
    return;
  }
  // The status comes from the options alone: client version and protocol number are logged but not
  // judged. Host and port are sent along whatever the status is.
  int status = site_.provider.options().protocol_status;
  PacketBuilder response(kProtocolResponse);
  // By the codec's sizes the packet takes 8 bytes of header plus 6, 12 and 6 for the parameters,
  // 32 in all and far below kMaxPacket, so the results of the Add calls are not used.
  response.AddU16(kStatus, static_cast<uint16_t>(status));
  response.AddText(kLoginHost, kLoginHostName);
  response.AddU16(kLoginPort, site_.login_port);
  if (!Send(connection, response)) {
    Log(Name(), "-> Protocol Response could not be sent");
    return;
  }
  Log(Name(), "-> Protocol Response status %d (%s): login server %s port %u", status,
      DigitalStatusText(status), kLoginHostName, site_.login_port);
}

bool DigitalAuthServer::Open(uint16_t port, std::string* error) {
  return OpenTcp(&listener_, Name(), port, error);
}

uint16_t DigitalAuthServer::Port() const { return BoundPort(listener_); }

void DigitalAuthServer::Run() {
  while (!Stopping()) {
    platform::Endpoint peer;
    platform::Socket connection = AcceptNext(listener_, &peer);
    if (connection.IsOpen()) Serve(connection, peer);
  }
}

// Runs one dialogue: request, challenge, authenticate packet, final response. A packet that fails
// its checks ends it early, and the session is changed only through Decide, once the digest has
// been compared.
void DigitalAuthServer::Serve(platform::Socket& connection, const platform::Endpoint& peer) {
  if (DroppedWhileDown(Name(), site_.provider, peer)) return;
  const uint16_t first = logout_ ? kLogoutRequest : kLoginRequest;
  const uint16_t second = logout_ ? kLogoutAuthenticate : kLoginAuthenticate;
  const uint16_t last = logout_ ? kLogoutResponse : kLoginResponse;
  unsigned char buffer[kMaxPacket];
  Packet request;
  if (!Receive(Name(), connection, buffer, first, &request)) return;
  std::string user, os, os_version;
  uint16_t version = 0, word = 0, client_port = 0;
  // A logout need not carry a keep-alive port: client_port then stays 0, and Decide does not read
  // it on the logout path.
  if (!request.GetText(kUserName, &user) || !request.GetU16(kClientVersion, &version) ||
      !request.GetText(kOSName, &os) || !request.GetText(kOSVersion, &os_version) ||
      !request.GetU16(kWord, &word) || (!logout_ && !request.GetU16(kClientPort, &client_port))) {
    Log(Name(), "<- %s from %s with a parameter missing or of the wrong width: connection closed",
        TypeName(first), EndpointText(peer).c_str());
    return;
  }
  std::string port_text = logout_ ? "" : ", keep-alive port " + std::to_string(client_port);
  Log(Name(), "<- %s from %s: user \"%s\", client version %u on %s %s%s", TypeName(first),
      EndpointText(peer).c_str(), Printable(user).c_str(), version, Printable(os).c_str(),
      Printable(os_version).c_str(), port_text.c_str());
  if (site_.provider.Silent(Name())) {
    Log(Name(), "   silent: no answer");
    HoldSilently(connection);
    return;
  }
  const int delay_ms =
      logout_ ? site_.provider.options().logout_delay_ms : site_.provider.options().login_delay_ms;
  if (delay_ms > 0) {
    Log(Name(), "   delayed: answering in %d ms", delay_ms);
    // In short steps, so that a stop does not wait for the whole delay.
    for (int waited = 0; waited < delay_ms && !Stopping(); waited += 50) {
      // The last step is cut to what is left: a delay of 120 ms sleeps 50, 50 and 20 ms. When a
      // stop ends the loop early, the dialogue still goes on below.
      usleep(static_cast<useconds_t>((delay_ms - waited < 50 ? delay_ms - waited : 50) * 1000));
    }
  }

  const Account* account = site_.provider.FindAccount(user);
  if (account == nullptr) {
    // No challenge for a stranger: the final response comes at once.
    PacketBuilder response(last);
    response.AddU16(kStatus, 1);
    if (Send(connection, response)) {
      Log(Name(), "-> %s status 1 (%s)", TypeName(last), DigitalStatusText(1));
    }
    return;
  }

  unsigned char nonce[16];
  // A new nonce for each dialogue means that a digest from an earlier one no longer matches, since
  // the nonce is part of what is hashed.
  RandomNonce(nonce);
  int hash_method = site_.provider.options().hash_method;
  PacketBuilder challenge(kAuthenticateResponse);
  challenge.AddBytes(kNonce, nonce, sizeof nonce);
  challenge.AddU16(kHashMethod, static_cast<uint16_t>(hash_method));
  if (!Send(connection, challenge)) {
    Log(Name(), "-> Authenticate Response could not be sent");
    return;
  }
  Log(Name(), "-> Authenticate Response: nonce %s, hash method %d (%s)",
      Hex(nonce, sizeof nonce).c_str(), hash_method,
      hash_method == 0 ? "clear password" : "MD5 of the password");

  Packet answer;
  // This overwrites the buffer that the parameters of request point into. What is needed from
  // request was copied into locals above, and request must not be read after this line.
  if (!Receive(Name(), connection, buffer, second, &answer)) return;
  unsigned char digest[16], stamp[4];
  if (!answer.GetBytes(kDigest, digest, sizeof digest) ||
      !answer.GetBytes(kTimeStamp, stamp, sizeof stamp)) {
    Log(Name(), "<- %s without a 16-byte digest or a 4-byte time stamp: connection closed",
        TypeName(second));
    return;
  }
  unsigned char expected[16];
  // The type passed is that of the authenticate packet, so login and logout digests differ even
  // for the same nonce, password and stamp. The stamp goes in as the raw bytes received.
  ExpectedDigest(nonce, hash_method, account->password, stamp, second, expected);
  bool digest_ok = memcmp(digest, expected, sizeof digest) == 0;
  // The first byte is widened before the shift, because 0x80 or more shifted by 24 would not fit a
  // 32-bit int. Bytes 00 00 01 2C give 256 + 44 = 300.
  long long sent_time =
      (static_cast<long long>(stamp[0]) << 24) | (stamp[1] << 16) | (stamp[2] << 8) | stamp[3];
  long long skew = sent_time - static_cast<long long>(time(nullptr));
  // Exactly 300 seconds either way still counts as ok, 301 is reported. The skew only shapes the
  // log text; it is not passed to Decide.
  std::string stamp_text = skew > kClockSkewSeconds || skew < -kClockSkewSeconds
                               ? "time stamp off by " + std::to_string(skew) + " s"
                               : "time stamp ok";
  Log(Name(), "<- %s: digest %s, %s", TypeName(second), digest_ok ? "ok" : "BAD",
      stamp_text.c_str());

  // The session has already changed when the response goes out, so a failed send below does not
  // undo a login or logout.
  int status = Decide(user, account->password, digest_ok, peer, client_port, nonce);
  PacketBuilder response(last);
  response.AddU16(kStatus, static_cast<uint16_t>(status));
  if (!logout_) {
    response.AddU16(kLogoutPort, site_.logout_port);
    response.AddU16(kStatusPort, site_.status_port);
  }
  if (!Send(connection, response)) {
    Log(Name(), "-> %s could not be sent", TypeName(last));
    return;
  }
  Log(Name(), "-> %s status %d (%s)", TypeName(last), status, DigitalStatusText(status));
}

int DigitalAuthServer::Decide(const std::string& user, const std::string& password, bool digest_ok,
                              const platform::Endpoint& peer, uint16_t client_port,
                              const unsigned char* nonce) {
  const Options& options = site_.provider.options();
  std::unique_lock<std::mutex> held(site_.provider.mutex);
  Session& session = site_.provider.session;
  // The client keeps the challenge of its last completed dialogue for its
  // keep-alive digests, whatever the outcome. Only that client's: another
  // account's dialogue from the same address (every client on loopback)
  // leaves the session's keep-alives as they were.
  if (session.active && session.client_address == peer.address && session.user == user) {
    memcpy(session.nonce, nonce, sizeof session.nonce);
    session.hash_method = options.hash_method;
  }
  if (!digest_ok) return 2;
  if (options.refuse_password) {
    Log(Name(), "   the password is refused (--refuse-password)");
    return 2;
  }
  if (logout_) {
    if (!session.active || session.user != user) return 200;
    if (options.logout_status != 0 && options.logout_status != 200) return options.logout_status;
    session.active = false;
    Log(Name(), "   session of \"%s\" ended", Printable(user).c_str());
    site_.provider.SessionChanged(held);
    return options.logout_status;
  }
  if (site_.provider.RefuseThisLogin(Name())) return options.refuse_status;
  int status = options.login_status;
  if (status != 0 && status != 100 && status != 102) return status;
  site_.provider.BeginSession(user);
  session.password = password;
  memcpy(session.nonce, nonce, sizeof session.nonce);
  session.hash_method = options.hash_method;
  session.client_address = peer.address;
  session.client_port = client_port;
  Log(Name(), "   \"%s\" is logged in; keep-alives go to %s:%u", Printable(user).c_str(),
      platform::FormatIPv4(peer.address).c_str(), client_port);
  // The first request waits in the client's socket before the response
  // arrives, so the client's first keep-alive already finds it.
  if (site_.status != nullptr) site_.status->SendRequestLocked();
  site_.provider.SessionChanged(held);
  return status;
}

}  // namespace sim
