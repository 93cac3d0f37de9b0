// The Digital method's defaults and its challenge-response login and logout.
#include "methods/CAuthDigital.h"

#include <cstring>

#include "methods/DigitalCodes.h"
#include "methods/DigitalDigest.h"
#include "methods/md5c.h"
#include "platform/Clock.h"
#include "util/ByteWriter.h"

using namespace digital_wire;

namespace {
// Single-label host names of the provider's Digital servers.
constexpr const char* kProtocolName = "dasprotocol";
constexpr const char* kLoginName = "daslogin";
constexpr const char* kLogoutName = "daslogout";
constexpr const char* kStatusName = "dasstatus";

// Statuses of a Login Response that still mean the user is logged in.
constexpr uint16_t kAlreadyLoggedIn = 100;
constexpr uint16_t kClientOutOfDate = 102;
// A Logout Response that says the user was gone already is a logout too.
constexpr uint16_t kAlreadyDisconnected = 200;

// Appends a text parameter; a text longer than a packet cannot be built.
bool AppendText(CAuthDigital& digital, short type, const char* text) {
  // The length is tested as a size_t, before it is narrowed to short for NewParam. A text of
  // exactly kPacketSize passes here, and whether it fits with the rest is left to NewParam, whose
  // non-zero result becomes false.
  size_t length = strlen(text);
  if (length > CAuthDigital::kPacketSize) return false;
  return digital.NewParam(type, reinterpret_cast<const unsigned char*>(text),
                          static_cast<short>(length)) == 0;
}

// Returns true when the parameter was taken, as AppendText does, so that a request can be built as
// one chain of && that stops at the first failure.
bool AppendU16(CAuthDigital& digital, short type, uint16_t value) {
  unsigned char word[2];
  ByteWriter(word, sizeof word).PutU16(value);
  return digital.NewParam(type, word, sizeof word) == 0;
}
}  // namespace

// These are starting values in the name/value store and can be replaced there: a granted login
// overwrites LogoutPort and StatusPort with what the server names. LocalPort is not given a value
// here, because Login takes its absence as the sign that a socket must be opened.
CAuthDigital::CAuthDigital()
    : NegotiationStatus(0), ReceiveBuffer{}, ReceivedLength(0), SendBuffer{} {
  Set("TestName", kProtocolName);
  Set("OSName", "Windows 95");
  Set("OSVersion", "4.0");
  Set("ClientVersion", 11);
  Set("ProtocolName", kProtocolName);
  Set("ProtocolPort", 60000);
  Set("ProtocolNum", 1);
  Set("LoginName", kLoginName);
  Set("LoginPort", 60001);
  Set("LogoutName", kLogoutName);
  Set("LogoutPort", 60002);
  Set("StatusName", kStatusName);
  Set("StatusPort", 60003);
  Set("KeepAliveInterval", 15);
}

// The keep-alive socket closes itself.
CAuthDigital::~CAuthDigital() = default;

// A zero or negative length digests the empty input; converted to unsigned as it is, -1 would
// become a huge count. `out` must have room for the 16 bytes of an MD5 digest.
void CAuthDigital::Hash(unsigned char* out, const unsigned char* in, int length) {
  MD5_CTX context;
  memset(&context, 0, sizeof context);
  MD5Init(&context);
  MD5Update(&context, in, length > 0 ? static_cast<unsigned>(length) : 0);
  MD5Final(out, &context);
}

// Returns 0 once the server has granted the login, -1 to -3 when the local socket cannot be set
// up, -4 when the dialogue fails, -5 for a reply of the wrong type and -6 for a status that is
// missing or refuses.
int CAuthDigital::Login(const char* username, const char* password) {
  // An open socket is kept from one login to the next, with its port. It is replaced when
  // LocalPort has gone from the store, since the login request has to name the port this socket is
  // bound to.
  if (!KeepAliveSocket.IsOpen() || Find("LocalPort") == nullptr) {
    KeepAliveSocket = platform::Socket::Udp();
    if (!KeepAliveSocket.IsOpen()) {
      RecordError("Unable to allocate LocalPort socket");
      return -1;
    }
    // Port 0 lets the system choose a free port, so the number has to be read back from the socket
    // before it can be stored.
    if (!KeepAliveSocket.Bind(0)) {
      KeepAliveSocket.Close();
      RecordError("Unable to bind LocalPort");
      return -2;
    }
    platform::Endpoint local;
    if (!KeepAliveSocket.LocalEndpoint(&local)) {
      KeepAliveSocket.Close();
      RecordError("Unable to get LocalPort port number");
      return -3;
    }
    Set("LocalPort", static_cast<int>(local.port));
  }
  // What came while no one was logged in (junk, a stale request) must not
  // stand before the status server's first request of this session.
  KeepAliveSocket.DiscardQueued();
  // The refusal of this login only: a dialogue that brings none leaves none.
  Delete("LastStatus");
  NegotiationStatus = 0;
  if (LoginLogout(1, 0, username, password) < 0) {
    RecordError("Login/Logout Failed on login");
    return -4;
  }
  // LoginLogout returns 0 for whatever reply ended the dialogue, so the type must be checked
  // before the status is read.
  if (ReceivedType() != kLoginResponse) {
    RecordError("Login response message type not correct");
    return -5;
  }
  uint16_t status = 0;
  if (GetU16(kParamStatus, &status) != 0) {
    RecordError("Unknown status code");
    return -6;
  }
  // Statuses 0, 100 and 102 go on to the success path; any other, such as 101, is stored as
  // LastStatus and ends in -6.
  if (status != 0 && status != kAlreadyLoggedIn && status != kClientOutOfDate) {
    // The refusal's code as a number, so that a supervisor decides on the
    // code, not the text. Only then: a granted login keeps the store's order.
    Set("LastStatus", static_cast<int>(status));
    RecordStatusError(static_cast<short>(status));
    return -6;
  }
  // Stored only after the server has accepted them, because Logout takes its credentials from
  // these entries.
  Set("Username", username);
  Set("Password", password);
  uint16_t port = 0;
  // Both ports are optional in the response. When one is absent, the stored port stays: the
  // default or the one an earlier login brought.
  if (GetU16(kParamLogoutPort, &port) == 0) Set("LogoutPort", static_cast<int>(port));
  if (GetU16(kParamStatusPort, &port) == 0) Set("StatusPort", static_cast<int>(port));
  Set("Sequence", 0);
  RecordError("Login was successful");
  return 0;
}

// Username, Password and the open keep-alive socket all remain afterwards, so a later Login can
// reuse the socket and its port.
int CAuthDigital::Logout() {
  char* username = nullptr;
  char* password = nullptr;
  if (Value("Username", &username) != 0 || Value("Password", &password) != 0) {
    RecordError("Username or Password missing on logout");
    return -1;
  }
  // The dialogue replaces neither entry, so their texts stay in place.
  if (LoginLogout(0, 0, username, password) < 0) {
    RecordError("Login/Logout Failed on logout");
    return -2;
  }
  if (ReceivedType() != kLogoutResponse) {
    RecordError("Logout response message type not correct");
    return -3;
  }
  uint16_t status = 0;
  if (GetU16(kParamStatus, &status) != 0) {
    RecordError("Unknown status code");
    return -4;
  }
  if (status != 0 && status != kAlreadyDisconnected) {
    RecordStatusError(static_cast<short>(status));
    return -4;
  }
  // Requests of the ended session are never answered later.
  KeepAliveSocket.DiscardQueued();
  RecordError("Logout Successful");
  return 0;
}

// A result of 0 means only that a reply is waiting in ReceiveBuffer, not that the server agreed;
// the caller judges its type and status. The request is built before the connection is opened, and
// -6 stands both for a request that could not be built and for one that could not be sent.
int CAuthDigital::LoginLogout(int login, short word, const char* username, const char* password) {
  if (username == nullptr || password == nullptr) {
    RecordError("Username/Password missing on Login/Logout");
    return -1;
  }
  platform::Endpoint server;
  int found = 0;
  if (int rc = LocateLoginLogoutServer(login, &server, &found); rc != 0) return rc;
  if (int rc = BuildLoginLogoutRequest(login, word, username); rc != 0) return rc;

  platform::Socket socket = platform::Socket::Tcp();
  if (!socket.IsOpen()) {
    RecordError("Unable to allocate socket for login/logout");
    return -4;
  }
  const long long timeout = ServerTimeoutMs();
  // A non-zero `found` is reported as a failed connect, and the short circuit keeps `server` from
  // being used in that case. The value -1 never gets here, as LocateLoginLogoutServer has already
  // turned it into -2.
  if (found != 0 || socket.Connect(server.address, server.port, timeout) != 0) {
    RecordError("Unable to connect to login/logout server");
    return -5;
  }
  if (!SendPacket(socket)) {
    RecordError("Error while sending initial packet to login/logout server");
    return -6;
  }
  if (!ReceivePacket(socket, timeout)) {
    RecordError("Error while recieving response from login/logout server");
    return -7;
  }
  PrintPacket(ReceiveBuffer);
  uint16_t type = ReceivedType();
  if (type != kAuthenticateResponse) {
    socket.Close();
    if (login && type == kLoginResponse) {
      RecordError("Login Response recieved instead of Authenticate Response");
    } else if (!login && type == kLogoutResponse) {
      RecordError("Logout Response recieved instead of Authenticate Response");
    } else {
      RecordError("Unexpected response from server for login/logout");
    }
    return 0;  // the caller judges the reply
  }
  return AnswerChallenge(socket, login, password, timeout);
}

// A return of 0 does not promise a usable address: `found` carries ServerEndpoint's own result,
// and only 0 there lets the caller connect.
int CAuthDigital::LocateLoginLogoutServer(int login, platform::Endpoint* server, int* found) {
  if (!login) {
    if (CheckDNS("Logout") != 0) {
      RecordError("Failed to locate logout server");
      return -2;
    }
    *found = ServerEndpoint("Logout", server);
    if (*found == -1) {
      RecordError("Logout server address/port missing");
      return -2;
    }
    return 0;
  }
  *found = ServerEndpoint("Login", server);
  if (*found != -1) return 0;
  // Reached only when the store yields no login endpoint. Negotiation comes first, and the name
  // check is skipped if it fails; the endpoint is then read a second time.
  if (NegotiateProtocol() != 0 || CheckDNS("Login") != 0) {
    RecordError("Failed to locate login server");
    return -2;
  }
  *found = ServerEndpoint("Login", server);
  if (*found == -1) {
    RecordError("Login server address/port missing");
    return -2;
  }
  return 0;
}

int CAuthDigital::BuildLoginLogoutRequest(int login, short word, const char* username) {
  char* os_name = nullptr;
  char* os_version = nullptr;
  // A port above 32767 does not fit a short as a positive number. The cast to uint16_t further
  // down restores it: -15536 goes out as 50000.
  short client_version = 0, local_port = 0;
  if (Value("OSName", &os_name) != 0 || Value("OSVersion", &os_version) != 0 ||
      Value("ClientVersion", &client_version) != 0 ||
      (login && Value("LocalPort", &local_port) != 0)) {
    RecordError("Required data missing for login/logout");
    return -3;
  }

  NewPacket(login ? kLoginRequest : kLogoutRequest);
  bool built = AppendText(*this, kParamUsername, username) &&
               AppendU16(*this, kParamClientVersion, static_cast<uint16_t>(client_version)) &&
               AppendText(*this, kParamOSName, os_name) &&
               AppendText(*this, kParamOSVersion, os_version) &&
               AppendU16(*this, kParamWord, static_cast<uint16_t>(word)) &&
               (!login || AppendU16(*this, kParamLocalPort, static_cast<uint16_t>(local_port)));
  // A request too long for a packet is never sent (nor a connection made for it).
  if (!built) {
    RecordError("Error while sending initial packet to login/logout server");
    return -6;
  }
  return 0;
}

// Answers the challenge held in ReceiveBuffer and leaves the server's final reply there in its
// place for Login or Logout to judge.
int CAuthDigital::AnswerChallenge(platform::Socket& socket, int login, const char* password,
                                  long long timeout_ms) {
  const unsigned char* nonce = nullptr;
  int nonce_length = 0;
  uint16_t hash_method = 0;
  // The nonce is exactly 16 bytes and the hash method 2; and the password
  // must fit the digest input.
  if (FindParam(kParamNonce, &nonce, &nonce_length) != 0 || nonce_length != kNonceSize ||
      GetU16(kParamHashMethod, &hash_method) != 0 || !PasswordFitsDigest(hash_method, password)) {
    RecordError("Required data missing for login/logout");
    return -8;
  }
  unsigned char nonce_bytes[kNonceSize];
  // Copied because the bytes are needed again for the Nonce entry, after the second receive has
  // refilled the buffer.
  memcpy(nonce_bytes, nonce, kNonceSize);

  unsigned char time_stamp[4];
  ByteWriter(time_stamp, sizeof time_stamp).PutU32(static_cast<uint32_t>(platform::NowSeconds()));
  unsigned char digest[kDigestSize];
  // The time stamp and message type used for the digest must be the ones sent in the packet below,
  // or the server cannot arrive at the same digest.
  if (!BuildDigest(*this, digest, nonce_bytes, hash_method, password, time_stamp,
                   login ? kLoginAuthenticate : kLogoutAuthenticate)) {
    RecordError("Required data missing for login/logout");
    return -8;
  }

  NewPacket(login ? kLoginAuthenticate : kLogoutAuthenticate);
  NewParam(kParamDigest, digest, kDigestSize);
  NewParam(kParamTimeStamp, time_stamp, sizeof time_stamp);
  if (!SendPacket(socket)) {
    RecordError("Error while sending authentication packet to login/logout server");
    return -9;
  }
  bool received = ReceivePacket(socket, timeout_ms);
  // Closed before the result is looked at, so that both outcomes release the connection.
  socket.Close();
  if (!received) {
    RecordError("Error recieving packet from login/logout server");
    return -10;
  }
  PrintPacket(ReceiveBuffer);
  RecordError("Login/Logout common action successful");
  // Stored once any final reply has arrived, even one that the caller then finds to be a refusal.
  // The 16 bytes become a text of 47 characters that ParseNonce can read back.
  Set("Nonce", FormatNonce(nonce_bytes).c_str());
  // The method is stored as a signed 16-bit number: up to 32767 it is unchanged, while 65535 is
  // stored as -1.
  Set("HashMethod", static_cast<int>(static_cast<int16_t>(hash_method)));
  return 0;
}
