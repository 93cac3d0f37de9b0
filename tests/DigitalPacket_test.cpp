#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "methods/CAuthDigital.h"
#include "platform/Clock.h"
#include "tests/DigitalTestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Sent(const CAuthDigital& d) {
  size_t length = static_cast<size_t>((d.SendBuffer[2] << 8) | d.SendBuffer[3]);
  return Bytes(d.SendBuffer, d.SendBuffer + length);
}

// Places bytes in the receive buffer as a reception of exactly that many bytes.
void Receive(CAuthDigital& d, const Bytes& packet) {
  ASSERT_LE(packet.size(), sizeof d.ReceiveBuffer);
  memcpy(d.ReceiveBuffer, packet.data(), packet.size());
  d.ReceivedLength = static_cast<int>(packet.size());
}

const unsigned char* Text(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// The Protocol Request that the default settings produce.
const Bytes kProtocolRequest = {
    0x00, 0x01,              // type 1, Protocol Request
    0x00, 0x29,              // length 41
    0x00, 0x00, 0x00, 0x00,  // two zero words
    0x00, 0x03,              // parameter 3, client version
    0x00, 0x06,              //   length 6
    0x00, 0x0B,              //   11
    0x00, 0x04,              // parameter 4, operating system name
    0x00, 0x0E,              //   length 14
    'W',  'i',  'n',  'd',  'o',  'w',
    's',  ' ',  '9',  '5',  0x00, 0x05,  // parameter 5, operating system version
    0x00, 0x07,                          //   length 7
    '4',  '.',  '0',  0x00, 0x01,        // parameter 1, protocol number
    0x00, 0x06,                          //   length 6
    0x00, 0x01,                          //   1
};

TEST(DigitalPacket, BuildsTheOperatingSystemNameExample) {
  CAuthDigital d;
  EXPECT_EQ(d.NewPacket(1), 0);
  EXPECT_EQ(d.NewParam(4, Text("Windows 95"), 10), 0);
  const Bytes expected = {
      0x00, 0x01,                                                  // type 1
      0x00, 0x16,                                                  // length 22
      0x00, 0x00, 0x00, 0x00,                                      // two zero words
      0x00, 0x04,                                                  // parameter 4
      0x00, 0x0E,                                                  //   length 14
      0x57, 0x69, 0x6E, 0x64, 0x6F, 0x77, 0x73, 0x20, 0x39, 0x35,  // "Windows 95"
  };
  EXPECT_EQ(Sent(d), expected);
}

TEST(DigitalPacket, BuildsTheProtocolRequestAndDumpsItLineByLine) {
  CAuthDigital d;
  unsigned char word[2] = {0x00, 0x0B};
  d.NewPacket(1);
  d.NewParam(3, word, 2);
  d.NewParam(4, Text("Windows 95"), 10);
  d.NewParam(5, Text("4.0"), 3);
  word[1] = 0x01;
  d.NewParam(1, word, 2);
  ASSERT_EQ(Sent(d), kProtocolRequest);

  FixedMoment moment;
  MemoryLog log;
  d.LogFile = log.file();
  EXPECT_EQ(d.PrintPacket(d.SendBuffer), 0);
  EXPECT_EQ(log.Text(),
            " 3-05-98 14:07:09.042 - Packet Data\n"
            "\n"
            "000100290000000000030006000B0004000E57696E646F777320393500050007342E30000100060001\n"
            "\n"
            "Packet Type: 1\n"
            "Packet Length: 41\n"
            "\tType: 3\n\tLength: 6\n\t\t0x000B\n"
            "\tType: 4\n\tLength: 14\n\t\t0x57696E646F7773203935\n"
            "\tType: 5\n\tLength: 7\n\t\t0x342E30\n"
            "\tType: 1\n\tLength: 6\n\t\t0x0001\n"
            "\n");
  d.LogFile = nullptr;
}

TEST(DigitalPacket, DumpWritesNothingWithDebuggingOff) {
  CAuthDigital d;
  d.NewPacket(1);
  EXPECT_EQ(d.PrintPacket(d.SendBuffer), -1);
  // With a log, the same call writes; without, there was nothing to write to.
  MemoryLog log;
  d.LogFile = log.file();
  EXPECT_EQ(d.PrintPacket(d.SendBuffer), 0);
  EXPECT_NE(log.Text().find("Packet Type: 1\n"), std::string::npos);
  d.LogFile = nullptr;
}

TEST(DigitalPacket, PacketNeverOutgrowsItsBuffer) {
  CAuthDigital d;
  d.NewPacket(3);
  std::vector<unsigned char> big(1012, 'x');
  // 8 + 4 + 1012 = 1024 exactly fits.
  ASSERT_EQ(d.NewParam(7, big.data(), 1012), 0);
  EXPECT_EQ(Sent(d).size(), 1024u);
  // Not even an empty parameter fits any more, and the packet stays as it was.
  EXPECT_EQ(d.NewParam(3, nullptr, 0), -1);
  EXPECT_EQ(Sent(d).size(), 1024u);

  d.NewPacket(3);
  EXPECT_EQ(d.NewParam(7, big.data(), 1013), -1);
  EXPECT_EQ(d.NewParam(7, big.data(), -1), -1);
  EXPECT_EQ(Sent(d).size(), 8u);
}

// A packet with a few parameters, used by the search cases below.
const Bytes kResponse = {
    0x00, 0x05,              // type 5, Login Response
    0x00, 0x1E,              // length 30
    0x00, 0x00, 0x00, 0x00,  // two zero words
    0x00, 0x0A,              // parameter 10, status
    0x00, 0x06,              //   length 6
    0x00, 0x64,              //   100
    0x00, 0x18,              // parameter 24, host name
    0x00, 0x04,              //   length 4: an empty text
    0x00, 0x0A,              // parameter 10 again
    0x00, 0x06,              //   length 6
    0x00, 0x02,              //   2 (never seen: the first one wins)
    0x00, 0x10,              // parameter 16, logout port
    0x00, 0x06,              //   length 6
    0xEA, 0x62,              //   60002
};

TEST(DigitalPacket, SearchFindsTheFirstParameterOfItsType) {
  CAuthDigital d;
  Receive(d, kResponse);
  unsigned char out[16] = {0};
  ASSERT_EQ(d.GetParam(10, out, 2), 0);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x64);
  ASSERT_EQ(d.GetParam(16, out, 2), 0);
  EXPECT_EQ(out[0], 0xEA);
  EXPECT_EQ(out[1], 0x62);
  EXPECT_EQ(d.GetParam(17, out, 2), -1);

  // An empty value is found: nothing copied, and an empty text.
  memset(out, 'z', sizeof out);
  EXPECT_EQ(d.GetParam(24, out, 2), 0);
  EXPECT_EQ(out[0], 'z');
  char text[8];
  memset(text, 'z', sizeof text);
  EXPECT_EQ(d.GetString(24, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST(DigitalPacket, SearchRefusesValuesLongerThanTheCallersArea) {
  CAuthDigital d;
  Receive(d, kResponse);
  unsigned char out[2];
  EXPECT_EQ(d.GetParam(10, out, 1), -1);
  char text[2];
  // A two-byte value needs three bytes as a text.
  EXPECT_EQ(d.GetString(16, text, 2), -1);
  char room[3];
  EXPECT_EQ(d.GetString(16, room, 3), 0);
}

TEST(DigitalPacket, HeaderOnlyPacketHasNoParameters) {
  CAuthDigital d;
  Receive(d, {0x00, 0x05, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00});
  unsigned char out[16];
  for (short type : {0, 1, 10, 24}) EXPECT_EQ(d.GetParam(type, out, sizeof out), -1) << type;
}

TEST(DigitalPacket, StaleBytesOfALongerPacketAreNotFound) {
  CAuthDigital d;
  Receive(d, kResponse);
  // A shorter packet now: only the first parameter is its own.
  Bytes shorter(kResponse.begin(), kResponse.begin() + 14);
  shorter[3] = 14;
  Receive(d, shorter);
  unsigned char out[2];
  EXPECT_EQ(d.GetParam(10, out, 2), 0);
  EXPECT_EQ(d.GetParam(16, out, 2), -1);
  EXPECT_EQ(d.GetParam(24, out, 2), -1);
}

// Malformed packets: every search fails (or finds only what lies whole
// inside the packet) and the dump stays inside the packet's bytes.
TEST(DigitalPacket, HostilePacketsAreSurvived) {
  struct Case {
    const char* what;
    Bytes packet;
    int received;     // bytes the reception delivered (-1: the packet's size)
    int find_result;  // GetParam(10, out, 2)
  } cases[] = {
      {"parameter length 0",
       {0x00, 0x05, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00,  // parameter 1, length 0
        0x00, 0x0A},
       -1,
       -1},
      {"parameter length 3",
       {0x00, 0x05, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x03,  // parameter 1, length 3
        0x00, 0x0A},
       -1,
       -1},
      {"parameter length 4 then the status",
       {0x00, 0x05, 0x00, 0x12, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x04,  // parameter 1, empty
        0x00, 0x0A, 0x00, 0x06,                                      // parameter 10, length 6
        0x00, 0x00},
       -1,
       0},
      {"status runs past the end",
       {0x00, 0x05, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x0A, 0x00,
        0x08,  // parameter 10, length 8: two bytes too many
        0x00, 0x00},
       -1,
       -1},
      {"parameter length 0xFFFF",
       {0x00, 0x05, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x01, 0xFF, 0xFF,  // parameter 1, length 65535
        0x00, 0x0A},
       -1,
       -1},
      {"status length 0xFFFF",
       {0x00, 0x05, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x0A, 0xFF, 0xFF,  // parameter 10, length 65535
        0x00, 0x00},
       -1,
       -1},
      {"half a parameter header at the end",
       {0x00, 0x05, 0x00, 0x0A, 0, 0, 0, 0, 0x00, 0x0A},  // two bytes of a parameter header
       -1,
       -1},
      {"header length below 8",
       {0x00, 0x05, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x00},
       -1,
       -1},
      {"header length above what was received",
       {0x00, 0x05, 0x00, 0x20, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x00},
       -1,
       -1},
      {"header length 0xFFFF",
       {0x00, 0x05, 0xFF, 0xFF, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x00},
       -1,
       -1},
      {"nothing received",
       {0x00, 0x05, 0x00, 0x0E, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x00},
       0,
       -1},
  };
  for (const Case& c : cases) {
    CAuthDigital d;
    // Fill the buffer behind the packet with a plausible status parameter,
    // which a search or dump that overran the packet would see.
    for (size_t i = 0; i + 6 <= sizeof d.ReceiveBuffer; i += 6) {
      const unsigned char stale[6] = {0x00, 0x0A, 0x00, 0x06, 0x12, 0x34};
      memcpy(d.ReceiveBuffer + i, stale, 6);
    }
    memcpy(d.ReceiveBuffer, c.packet.data(), c.packet.size());
    d.ReceivedLength = c.received < 0 ? static_cast<int>(c.packet.size()) : c.received;
    unsigned char out[2] = {0xAA, 0xAA};
    EXPECT_EQ(d.GetParam(10, out, 2), c.find_result) << c.what;
    if (c.find_result == 0) {
      EXPECT_EQ(out[0], 0) << c.what;
    }
    char text[1024];
    EXPECT_EQ(d.GetString(10, text, sizeof text), c.find_result) << c.what;

    MemoryLog log;
    CAuthDigital::DumpPacket(log.file(), c.packet.data(), static_cast<int>(c.packet.size()));
    std::string dump = log.Text();
    EXPECT_EQ(dump.find("1234"), std::string::npos) << c.what << "\n" << dump;
    EXPECT_NE(dump.find("Packet Type: 5\n"), std::string::npos) << c.what;
  }
}

TEST(DigitalPacket, DumpStopsAtThePacketsEnd) {
  const Bytes packet = {
      0x00, 0x0B,              // type 11
      0x00, 0x0E,              // length 14
      0x00, 0x00, 0x00, 0x00,  // two zero words
      0x00, 0x13,              // parameter 19
      0x00, 0x14,              //   length 20: says 16 value bytes, 2 are there
      0xAB, 0xCD,
  };
  MemoryLog log;
  CAuthDigital::DumpPacket(log.file(), packet.data(), static_cast<int>(packet.size()));
  EXPECT_EQ(log.Text(),
            "000B000E0000000000130014ABCD\n\n"
            "Packet Type: 11\n"
            "Packet Length: 14\n"
            "\tType: 19\n\tLength: 20\n\t\t0xABCD\n"
            "\n");
}

TEST(DigitalPacket, StatusCodesBecomeTheirTexts) {
  struct Case {
    short status;
    const char* text;
  } cases[] = {
      {0, "Transaction was successful"},
      {1, "Username was not found"},
      {2, "Password was not correct"},
      {3, "Account has been disabled"},
      {4, "User has been disabled"},
      {100, "User already logged in"},
      {101, "Login retry limit exceeded"},
      {102, "Login client out of date"},
      {103, "Login client verion is not valid"},
      {200, "Already disconnected"},
      {201, "Logout retry limit exceeded"},
      {300, "Client is out of date"},
      {301, "Client version is not valid"},
      {302, "Protocol negotiation failed"},
      {500, "Unknown error"},
      {501, "This server can't perform username validation"},
      {502, "This server can't perform password validation"},
      {5, "Unknown status code"},
      {-1, "Unknown status code"},
      {32767, "Unknown status code"},
  };
  CAuthDigital d;
  for (const Case& c : cases) {
    EXPECT_EQ(d.RecordStatusError(c.status), 0);
    EXPECT_STREQ(d.StatusMessage, c.text) << c.status;
  }
}

}  // namespace
