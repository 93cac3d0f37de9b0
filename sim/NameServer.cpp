#include "sim/NameServer.h"

#include <cctype>
#include <cstring>

#include "sim/SimLog.h"
#include "sim/SimNet.h"
#include "util/ByteReader.h"
#include "util/ByteWriter.h"

namespace sim {

namespace {

/// A name is at most 255 octets on the wire and a label at most 63.
constexpr size_t kMaxNameOctets = 255;
constexpr uint8_t kMaxLabel = 63;
/// Queries and responses fit one classic 512-byte datagram.
constexpr size_t kMaxMessage = 512;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;
constexpr uint8_t kNameError = 3;
/// Answers are good for a minute (the client never caches beyond its run).
constexpr uint32_t kTtl = 60;

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the detour over unsigned char
  // for bytes above 127.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

NameServer::NameServer(Provider& provider) : provider_(provider) {
  switch (provider.options().family) {
    case Family::kDigital:
      labels_ = {"dasprotocol", "daslogin", "daslogout", "dasstatus", "logintest"};
      break;
    case Family::kToshiba: labels_ = {"tosauth", "logintest"}; break;
    case Family::kHP: labels_ = {"hpauth", "logintest"}; break;
    case Family::kNone: break;
  }
}

bool NameServer::Open(uint16_t port, std::string* error) {
  return OpenUdp(&socket_, Name(), port, error);
}

uint16_t NameServer::Port() const { return BoundPort(socket_); }

bool NameServer::Knows(const std::string& name) const {
  // A domain of "Example.Test." becomes "example.test", so with the label "daslogin" both
  // "daslogin" and "daslogin.example.test" match. With an empty domain only the bare labels do.
  std::string domain = Lower(provider_.options().domain);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  for (const std::string& label : labels_) {
    if (name == label || (!domain.empty() && name == label + "." + domain)) return true;
  }
  return false;
}

bool NameServer::Answer(const unsigned char* query, size_t size,
                        std::vector<unsigned char>* response, std::string* verdict,
                        bool* silent) const {
  ByteReader in(query, size);
  uint16_t id = 0, flags = 0, qdcount = 0;
  if (!in.ReadU16(&id) || !in.ReadU16(&flags) || !in.ReadU16(&qdcount) || !in.Skip(6)) {
    *verdict = "shorter than a header, ignored";
    return false;
  }
  // Only standard queries (QR 0, opcode 0) with one question are answered.
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xF) != 0 || qdcount != 1) {
    *verdict = "not a standard query with one question, ignored";
    return false;
  }
  std::string name;
  size_t octets = 0;
  for (;;) {
    uint8_t length = 0;
    if (!in.ReadU8(&length)) {
      *verdict = "question cut off, ignored";
      return false;
    }
    if (length == 0) break;
    // A query's name has no compression pointers, so the top bits are 0.
    if (length > kMaxLabel) {
      *verdict = "label longer than 63 octets or compressed, ignored";
      return false;
    }
    octets += length + 1u;
    if (octets + 1 > kMaxNameOctets) {
      *verdict = "name longer than 255 octets, ignored";
      return false;
    }
    std::string label(length, '\0');
    if (!in.ReadBytes(&label[0], length)) {
      *verdict = "question cut off, ignored";
      return false;
    }
    if (!name.empty()) name += '.';
    name += label;
  }
  uint16_t qtype = 0, qclass = 0;
  if (!in.ReadU16(&qtype) || !in.ReadU16(&qclass)) {
    *verdict = "question cut off, ignored";
    return false;
  }
  size_t question_end = in.Position();
  const std::string lower = Lower(name);
  *silent = provider_.options().silent_names.count(lower.substr(0, lower.find('.'))) != 0;
  std::string shown = Printable(name, 100);
  if (shown.empty()) shown = ".";

  bool known = Knows(Lower(name));
  bool answer = known && qtype == kTypeA && qclass == kClassIn;
  // Response: the query's ID and question, QR and AA set, RD copied, RA set.
  response->assign(query, query + question_end);
  uint16_t out_flags =
      static_cast<uint16_t>(0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | (known ? 0 : kNameError));
  ByteWriter header(response->data(), response->size());
  header.Seek(2);
  header.PutU16(out_flags);
  header.Seek(6);
  header.PutU16(answer ? 1 : 0);  // ANCOUNT
  header.PutU16(0);               // NSCOUNT
  header.PutU16(0);               // ARCOUNT
  if (answer) {
    unsigned char record[16] = {
        0xC0, 0x0C,        // owner: the question's name
        0x00, 0x01,        // TYPE A
        0x00, 0x01,        // CLASS IN
        0,    0,    0, 0,  // TTL, below
        0x00, 0x04,        // RDLENGTH 4
        0,    0,    0, 0,  // the servers' address, below
    };
    // Already in network byte order: the bytes go out as they lie.
    const uint32_t address = ServerAddress();
    memcpy(record + 12, &address, sizeof address);
    ByteWriter(record + 6, 4).PutU32(kTtl);
    response->insert(response->end(), record, record + sizeof record);
  }
  if (!known) *verdict = "A " + shown + " -> name error";
  else if (answer) *verdict = "A " + shown + " -> " + platform::FormatIPv4(ServerAddress());
  else *verdict = "type " + std::to_string(qtype) + " " + shown + " -> no records";
  return true;
}

void NameServer::Run() {
  while (!Stopping()) {
    if (socket_.WaitReadable(kTickMs) != 1) continue;
    // One byte more than the limit tells an oversized query.
    unsigned char query[kMaxMessage + 1];
    platform::Endpoint from;
    long n = socket_.RecvFrom(query, sizeof query, &from);
    if (n <= 0) continue;
    std::vector<unsigned char> response;
    std::string verdict;
    bool silent = false;
    // The size test comes first, so an oversized query is not parsed at all and gets its verdict
    // on the next line.
    bool ok = static_cast<size_t>(n) <= kMaxMessage &&
              Answer(query, static_cast<size_t>(n), &response, &verdict, &silent);
    if (static_cast<size_t>(n) > kMaxMessage) verdict = "query longer than 512 bytes, ignored";
    if (!ok) {
      Log(Name(), "<- %s: %s", EndpointText(from).c_str(), verdict.c_str());
      continue;
    }
    if (provider_.Silent(Name()) || silent) {
      Log(Name(), "query %s (silent: not sent)", verdict.c_str());
      continue;
    }
    socket_.SendTo(response.data(), response.size(), from.address, from.port);
    Log(Name(), "query %s", verdict.c_str());
  }
}

}  // namespace sim
