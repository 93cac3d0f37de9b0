// Asking the protocol server which login server to use.
#include <cstring>

#include "methods/CAuthDigital.h"
#include "methods/DigitalCodes.h"
#include "util/ByteWriter.h"
#include "util/HostName.h"

using namespace digital_wire;

int CAuthDigital::NegotiateProtocol() {
  if (CheckDNS("Protocol") != 0) {
    RecordError("Unable to locate protocol server");
    return -1;
  }
  platform::Endpoint server;
  char* os_name = nullptr;
  char* os_version = nullptr;
  short protocol_num = 0, client_version = 0;
  const int found = ServerEndpoint("Protocol", &server);
  if (found == -1 || Value("ProtocolNum", &protocol_num) != 0 ||
      Value("ClientVersion", &client_version) != 0 || Value("OSName", &os_name) != 0 ||
      Value("OSVersion", &os_version) != 0) {
    RecordError("Required data missing for protocol negotiation");
    return -2;
  }
  platform::Socket socket = platform::Socket::Tcp();
  if (!socket.IsOpen()) {
    RecordError("Unable to allocate socket for protocol negotiation");
    return -3;
  }
  const long long timeout = ServerTimeoutMs();
  if (found != 0 || socket.Connect(server.address, server.port, timeout) != 0) {
    RecordError("Unable to connect to protocol server");
    return -4;
  }

  unsigned char word[2];
  NewPacket(kProtocolRequest);
  ByteWriter(word, sizeof word).PutU16(static_cast<uint16_t>(client_version));
  bool built = NewParam(kParamClientVersion, word, 2) == 0;
  // Texts longer than a packet cannot be sent; the packet is then not built.
  size_t name_length = strlen(os_name), version_length = strlen(os_version);
  built = built && name_length <= kPacketSize && version_length <= kPacketSize &&
          NewParam(kParamOSName, reinterpret_cast<const unsigned char*>(os_name),
                   static_cast<short>(name_length)) == 0 &&
          NewParam(kParamOSVersion, reinterpret_cast<const unsigned char*>(os_version),
                   static_cast<short>(version_length)) == 0;
  ByteWriter(word, sizeof word).PutU16(static_cast<uint16_t>(protocol_num));
  built = built && NewParam(kParamProtocolNum, word, 2) == 0;
  if (!built || !SendPacket(socket)) {
    RecordError("Error while sending request to protocol server");
    return -5;
  }

  bool received = ReceivePacket(socket, timeout);
  socket.Close();
  if (!received) {
    RecordError("Error while recieving response from protocol server");
    return -6;
  }
  PrintPacket(ReceiveBuffer);
  if (ReceivedType() != kProtocolResponse) {
    RecordError("Response from protocol server not correct");
    return -7;
  }
  uint16_t status = 0;
  if (GetU16(kParamStatus, &status) != 0) {
    RecordError("Unknown status code");
    return -8;
  }
  if (status != 0) {
    // Kept apart from the texts that sum up the login's failure after this,
    // so that a supervisor can still tell a refusal of this client.
    NegotiationStatus = status;
    RecordStatusError(static_cast<short>(status));
    return -8;
  }
  char login_name[kPacketSize];
  uint16_t login_port = 0;
  // The name is stored, listed and sent to the name server: only a plain
  // host name is taken.
  if (GetString(kParamLoginName, login_name, sizeof login_name) != 0 ||
      !IsValidHostName(login_name) || GetU16(kParamLoginPort, &login_port) != 0) {
    RecordError("Login server parameters missing from protocol negotiation response");
    return -9;
  }
  Set("LoginName", login_name);
  Set("LoginPort", static_cast<int>(login_port));
  RecordError("Protocol negotiation was successful");
  return 0;
}
