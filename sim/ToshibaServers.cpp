/*
 * Plays the provider's side of a comma-separated dialogue: login over TCP, logout and keep-alives
 * over UDP. A login takes three client messages, each checked against a fixed prefix and answered
 * before the next is read. Once the third has arrived, the session is recorded in the shared
 * Provider, where the UDP server looks it up to judge keep-alives and to end it on a logout. Each
 * server has its own Run loop that ends on Stopping(), and both touch the session with the
 * provider's mutex held.
 */
#include "sim/ToshibaServers.h"

#include <cstdio>
#include <cstring>

#include "sim/SimLog.h"
#include "sim/SimNet.h"

namespace sim {

namespace {

/// A client message is far shorter; anything longer is not one.
constexpr size_t kMaxMessage = 256;
/// Bytes of a reply that the client compares: "NN,NN,NNNN".
constexpr size_t kReplyPrefix = 10;

/// A reply in the client's own format, sent with its zero byte.
std::string Reply(const char* codes, int status) {
  // Reply("01,02", 2) gives "01,02,0002,00000021,". A negative status becomes 0000 and 12345
  // becomes 2345, so the third field stays four digits wide.
  char text[64];
  snprintf(text, sizeof text, "%s,%04d,00000021,", codes, status < 0 ? 0 : status % 10000);
  return text;
}

// The count includes the zero byte that ends the message; a short or failed send compares unequal
// and returns false.
bool SendText(platform::Socket& connection, const std::string& text) {
  return connection.Send(text.c_str(), text.size() + 1) == static_cast<long>(text.size() + 1);
}

/// Logs and sends one reply on the login connection.
bool Answer(platform::Socket& connection, const char* what, const std::string& reply) {
  if (!SendText(connection, reply)) {
    Log("login", "-> %s could not be sent", what);
    return false;
  }
  Log("login", "-> %s \"%s\"", what, Printable(reply).c_str());
  return true;
}

/// Reads one message and checks that it starts with `prefix`.
bool Expect(platform::Socket& connection, const char* what, const char* prefix,
            std::string* message) {
  char buffer[kMaxMessage];
  long n = ReadToshibaMessage(connection, buffer, sizeof buffer);
  // -2 is the case of a full buffer without an end; other negative results are reported as a
  // timeout.
  if (n == -2) {
    Log("login", "<- more than %zu bytes without an end: connection closed", kMaxMessage);
    return false;
  }
  if (n < 0) {
    Log("login", "<- no %s in time: connection closed", what);
    return false;
  }
  message->assign(buffer, static_cast<size_t>(n));
  // compare() stops at the message's own length, so a message shorter than the prefix is simply
  // unequal.
  if (message->compare(0, strlen(prefix), prefix) != 0) {
    Log("login", "<- \"%s\" where a %s belongs: connection closed", Printable(*message).c_str(),
        what);
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> SplitToshibaFields(const std::string& message) {
  std::vector<std::string> fields;
  size_t start = 0;
  // "a,b,c" yields "a" and "b", and two commas in a row yield an empty field. A message that lacks
  // its final comma therefore comes out one field short.
  for (size_t comma = message.find(','); comma != std::string::npos;
       comma = message.find(',', start)) {
    fields.push_back(message.substr(start, comma - start));
    start = comma + 1;
  }
  return fields;
}

std::string TrimPadding(const std::string& field) {
  size_t end = field.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : field.substr(0, end + 1);
}

bool ToshibaLoginServer::Open(uint16_t port, std::string* error) {
  return OpenTcp(&listener_, Name(), port, error);
}

uint16_t ToshibaLoginServer::Port() const { return BoundPort(listener_); }

void ToshibaLoginServer::Run() {
  // Clients are served one after another on this thread. A socket that is not open just leads back
  // to the Stopping() test.
  while (!Stopping()) {
    platform::Endpoint peer;
    platform::Socket connection = AcceptNext(listener_, &peer);
    if (connection.IsOpen()) Serve(connection, peer);
  }
}

// Each early return abandons the dialogue. The session is written only after the third message, so
// a client that breaks off earlier leaves the previous one as it was.
void ToshibaLoginServer::Serve(platform::Socket& connection, const platform::Endpoint& peer) {
  if (DroppedWhileDown(Name(), provider_, peer)) return;
  std::string request;
  if (!Expect(connection, "login request", "01,01,0000,", &request)) return;
  // 01,01,0000,LENGTH,user,password,address,os, (user names hold no commas)
  std::vector<std::string> fields = SplitToshibaFields(request);
  if (fields.size() != 8) {
    Log(Name(), "<- login request with %zu fields instead of 8: connection closed", fields.size());
    return;
  }
  std::string user = TrimPadding(fields[4]), password = TrimPadding(fields[5]);
  std::string address = TrimPadding(fields[6]);
  uint32_t parsed = 0;
  // The width is tested before trimming: a nine-character address needs seven trailing blanks to
  // pass.
  bool address_ok = fields[6].size() == 16 && platform::ParseIPv4(address.c_str(), &parsed);
  Log(Name(), "<- login request from %s: user \"%s\", local address \"%s\" (%s), %s",
      EndpointText(peer).c_str(), Printable(user).c_str(), Printable(address).c_str(),
      address_ok ? "ok" : "not a 16-wide address field", Printable(TrimPadding(fields[7])).c_str());
  if (provider_.Silent(Name())) {
    Log(Name(), "   silent: no answer");
    HoldSilently(connection);
    return;
  }
  {
    // The lock has its own scope so that it is not held during the network traffic below.
    std::lock_guard<std::mutex> hold(provider_.mutex);
    if (provider_.RefuseThisLogin(Name())) return;  // closed unanswered
  }
  const Options& options = provider_.options();
  const Account* account = provider_.FindAccount(user);
  // The first matching reason wins. The null test must stay first because the next arm
  // dereferences account. A known user with the right password but a malformed address gets 3,
  // whatever login_status says; 0 lets the login go on.
  int refusal = account == nullptr                                         ? 1
                : account->password != password || options.refuse_password ? 2
                : !address_ok                                              ? 3
                                                                           : options.login_status;
  if (refusal != 0) {
    const char* why = refusal == 1   ? "no such user"
                      : refusal == 2 ? "password refused"
                      : refusal == 3 ? "bad local address"
                                     : "--login-status";
    Log(Name(), "   login refused: %s", why);
    Answer(connection, "login refusal", Reply("01,02", refusal));
    return;
  }
  if (!Answer(connection, "login accepted", Reply("01,02", 0))) return;

  std::string message;
  if (!Expect(connection, "client version", "02,03,0000,", &message)) return;
  Log(Name(), "<- client version \"%s\"", Printable(message).c_str());
  if (!Answer(connection, "version accepted", Reply("03,01", 0))) return;

  if (!Expect(connection, "login completion", "03,02,0000,", &message)) return;
  Log(Name(), "<- login completion");
  {
    // The session is stored before the last reply, so a client that sends a keep-alive right after
    // reading it is already known. The address goes in trimmed because HandleDatagram compares it
    // with a trimmed field.
    std::unique_lock<std::mutex> held(provider_.mutex);
    Session& session = provider_.session;
    provider_.BeginSession(user);
    session.password = password;
    session.client_address = peer.address;
    session.local_address = address;
    provider_.SessionChanged(held);
  }
  if (!Answer(connection, "login completed", Reply("90,03", 0))) return;
  Log(Name(), "   \"%s\" is logged in from %s", Printable(user).c_str(),
      Printable(address).c_str());
}

bool ToshibaUdpServer::Open(uint16_t port, std::string* error) {
  return OpenUdp(&socket_, Name(), port, error);
}

uint16_t ToshibaUdpServer::Port() const { return BoundPort(socket_); }

void ToshibaUdpServer::Run() {
  while (!Stopping()) {
    // The wait is bounded so that Stopping() is looked at even without traffic.
    if (socket_.WaitReadable(kTickMs) == 1) HandleDatagram();
  }
}

void ToshibaUdpServer::HandleDatagram() {
  // One byte more than RecvFrom may fill, for the terminator written at buffer[n].
  char buffer[kMaxMessage + 1];
  platform::Endpoint from;
  long n = socket_.RecvFrom(buffer, kMaxMessage, &from);
  if (n <= 0) return;
  buffer[n] = '\0';
  // The message ends at its zero byte; a datagram without one is taken whole.
  std::string message(buffer, strnlen(buffer, static_cast<size_t>(n)));
  std::string source = EndpointText(from);
  if (provider_.Down()) {
    Log(Name(), "<- %s: %ld bytes while down, dropped", source.c_str(), n);
    return;
  }
  bool logout = message.compare(0, kReplyPrefix + 1, "00,01,0000,") == 0;
  bool keepalive = message.compare(0, kReplyPrefix + 1, "99,03,0000,") == 0;
  const char* server = logout ? "logout" : "keepalive";
  if (!logout && !keepalive) {
    Log(Name(), "<- %s: \"%s\" is neither a logout request nor a keep-alive, ignored",
        source.c_str(), Printable(message).c_str());
    return;
  }
  std::vector<std::string> fields = SplitToshibaFields(message);
  std::string address = fields.size() == 5 ? TrimPadding(fields[4]) : std::string();
  // 37 is 11 for the prefix, 8 and a comma for the fourth field, 16 and a comma for the address.
  // The result only adds a note to the log; it does not stop a logout.
  bool wide = fields.size() == 5 && fields[4].size() == 16 && message.size() == 37;

  std::unique_lock<std::mutex> held(provider_.mutex);
  Session& session = provider_.session;
  std::string verdict;
  if (!session.active) verdict = "no user is logged in";
  else if (address != session.local_address) verdict = "address is not the logged-in one";
  else verdict = "ok, \"" + Printable(session.user) + "\" is logged in";
  if (!wide) verdict += ", malformed (" + std::to_string(message.size()) + " characters)";
  Log(server, "<- %s from %s, address \"%s\": %s", logout ? "logout request" : "keep-alive",
      source.c_str(), Printable(address).c_str(), verdict.c_str());
  // Keep-alives are logged but get no answer.
  if (!logout) return;
  if (provider_.Silent("logout")) {
    Log(server, "   silent: no answer");
    return;
  }
  int status = provider_.options().logout_status;
  // The reply below carries logout_status whether or not a session ended here. With a status of 5
  // the session stays active and the client reads "00,02,0005,00000021,".
  if (session.active && address == session.local_address && status == 0) {
    session.active = false;
    Log(server, "   session of \"%s\" ended", Printable(session.user).c_str());
    provider_.SessionChanged(held);
  }
  std::string reply = Reply("00,02", status);
  if (socket_.SendTo(reply.c_str(), reply.size() + 1, from.address, from.port) !=
      static_cast<long>(reply.size() + 1)) {
    Log(server, "-> logout reply to %s could not be sent", source.c_str());
    return;
  }
  Log(server, "-> logout reply \"%s\" to %s", Printable(reply).c_str(), source.c_str());
}

}  // namespace sim
