#include "auth/CResolver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "auth/ByteReader.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

constexpr int kHeaderSize = 12;
constexpr int kFixedFieldsSize = 10;  // TYPE, CLASS, TTL, RDLENGTH behind the owner name
constexpr int kSmallestRecord = 1 + kFixedFieldsSize;  // root owner name and no RDATA
constexpr int kMaxNameOctets = 255;  // RFC 1035: a name is at most 255 octets on the wire
constexpr int kMaxLabelOctets = 63;  // RFC 1035: a label is at most 63 octets
constexpr int kMaxPointerJumps = 128;  // more jumps than any legal name needs: a loop
constexpr int kMaxSendName = 255;  // the name to send fits a 256-byte buffer
constexpr int kConfigLineSize = 1024;  // a longer line is split and read as two
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kDefaultPort = 53;

/// 53, or TOVRA_DNS_PORT when it holds a number from 1 to 65535.
uint16_t DestinationPort() {
  const char* text = getenv("TOVRA_DNS_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultPort;
    value = value * 10 + (*p - '0');
    if (value > 65535) return kDefaultPort;
  }
  return value >= 1 ? static_cast<uint16_t>(value) : kDefaultPort;
}

/// A query ID nobody can predict, so that a stranger cannot forge answers.
bool RandomId(uint16_t* id) {
  unsigned char bytes[2];
  ssize_t got = -1;
  do {
    got = getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    got = read(fd, bytes, sizeof bytes);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof bytes)) return false;
  }
  *id = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// The end of the text read; a CR or LF there is a value made only of a line end.
bool AtLineEnd(const char* p) { return *p == '\0'; }

/// Moves past keyword and the blanks behind it: 1 there is a value, 0 the
/// line is not the keyword's line, -1 the keyword has no value.
int ValueAfter(const char* line, const char* keyword, const char** value) {
  const char* p = SkipBlanks(line);
  size_t n = strlen(keyword);
  if (strncmp(p, keyword, n) != 0) return 0;
  p += n;
  if (AtLineEnd(p)) return -1;
  p = SkipBlanks(p);
  if (AtLineEnd(p)) return -1;
  *value = p;
  return 1;
}

char AsciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

}  // namespace

CResolver::CResolver() : Message{}, Query{}, Domain{}, ServerPort(DestinationPort()) {}

CResolver::~CResolver() = default;

void CResolver::ClearRecords() {
  Records.clear();
  HaveRecords = false;
  AnswerCount = AuthorityCount = AdditionalCount = -1;
}

int CResolver::Initialize() {
  // A socket already open is replaced (and so closed) by the new one.
  platform::Socket s = platform::Socket::Udp();
  if (!s.IsOpen()) {
    Socket.Close();
    return -1;
  }
  if (!s.Bind(0)) {
    Socket.Close();
    return -2;
  }
  // A datagram announced by poll can still be dropped (bad checksum): a
  // blocking receive would then wait without end.
  s.SetNonBlocking(true);
  Socket = std::move(s);
  return 0;
}

int CResolver::ParseConfig(const char* line1, const char* line2) {
  if (line1 == nullptr || line2 == nullptr) return -4;
  const char* value = nullptr;
  int found = ValueAfter(line1, "domain", &value);
  if (found == 0) return -4;
  if (found < 0) return -5;
  size_t length = strlen(value);
  while (length > 0 && (IsBlank(value[length - 1]) || value[length - 1] == '\r' ||
                        value[length - 1] == '\n')) {
    --length;
  }
  // A domain that does not fit Domain is refused whole, not cut: a cut domain
  // would send queries for a name nobody configured.
  if (length > static_cast<size_t>(kDomainSize - 1)) return -4;
  memcpy(Domain, value, length);
  Domain[length] = '\0';

  found = ValueAfter(line2, "nameserver", &value);
  if (found == 0) return -4;
  if (found < 0) return -5;
  char address[16];  // "255.255.255.255" and its terminator
  size_t n = 0;
  while (value[n] != '\0' && !IsBlank(value[n]) && value[n] != '\r' && value[n] != '\n') ++n;
  uint32_t parsed = 0xFFFFFFFFu;
  if (n < sizeof address) {
    memcpy(address, value, n);
    address[n] = '\0';
    if (!platform::ParseIPv4(address, &parsed)) parsed = 0xFFFFFFFFu;
  }
  ServerAddress = parsed;
  return 0;
}

int CResolver::GetDomain() {
  const char* etc = getenv("ETC");
  if (etc == nullptr) return -1;
  std::string path = std::string(etc) + "/resolv2";
  FILE* file = platform::OpenTextFile(path.c_str());
  if (file == nullptr) return -2;
  char line1[kConfigLineSize];
  char line2[kConfigLineSize];
  bool complete = fgets(line1, sizeof line1, file) != nullptr && fgets(line2, sizeof line2, file) != nullptr;
  fclose(file);
  if (!complete) return -3;
  return ParseConfig(line1, line2);
}

int CResolver::BuildQuery(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  size_t length = strlen(name);
  if (name[length - 1] == '.') --length;  // the root's empty label is the final zero byte
  // A name of 255 octets on the wire holds at most 253 characters.
  if (length > static_cast<size_t>(kMaxNameOctets - 2)) return -1;
  uint16_t id = 0;
  if (!RandomId(&id)) return -1;

  unsigned char query[kMaxQueryLength];
  PutU16(query + 0, id);
  PutU16(query + 2, kFlagRecursionDesired);
  PutU16(query + 4, 1);  // one question
  PutU16(query + 6, 0);
  PutU16(query + 8, 0);
  PutU16(query + 10, 0);
  int at = kHeaderSize;
  size_t start = 0;
  while (start < length) {
    const char* dot = static_cast<const char*>(memchr(name + start, '.', length - start));
    size_t end = dot ? static_cast<size_t>(dot - name) : length;
    size_t label = end - start;
    if (label == 0 || label > static_cast<size_t>(kMaxLabelOctets)) return -1;  // RFC 1035 label sizes
    query[at++] = static_cast<unsigned char>(label);
    memcpy(query + at, name + start, label);
    at += static_cast<int>(label);
    start = end + 1;
    if (dot != nullptr && start == length) return -1;  // "a..": an empty label before the root
  }
  query[at++] = 0;
  PutU16(query + at, static_cast<uint16_t>(QueryType));
  PutU16(query + at + 2, kClassIN);
  at += 4;
  memcpy(Message, query, static_cast<size_t>(at));
  memcpy(Query, query, static_cast<size_t>(at));
  QueryLength = at;
  ResponseLength = 0;
  return 0;
}

int CResolver::SendQuery(const char* name) {
  if (!Socket.IsOpen() || ServerAddress == 0xFFFFFFFFu) return -1;
  if (BuildQuery(name) != 0) return -1;
  long sent = Socket.SendTo(Message, static_cast<size_t>(QueryLength), ServerAddress, ServerPort);
  if (sent != QueryLength) {
    QueryLength = 0;
    return -2;
  }
  return 0;
}

bool CResolver::MatchesQuery(const unsigned char* data, int length) const {
  if (QueryLength < kHeaderSize || length < QueryLength) return false;
  ByteReader r(data, static_cast<size_t>(length));
  uint16_t id = 0, flags = 0, questions = 0;
  if (!r.ReadU16(&id) || !r.ReadU16(&flags) || !r.ReadU16(&questions)) return false;
  if (id != ((Query[0] << 8) | Query[1])) return false;
  if ((flags & kFlagResponse) == 0 || questions != 1) return false;
  // The question must be ours, name letters compared without regard to case.
  for (int i = kHeaderSize; i < QueryLength; ++i) {
    if (AsciiLower(data[i]) != AsciiLower(Query[i])) return false;
  }
  return true;
}

int CResolver::RecieveResponse() {
  if (!Socket.IsOpen()) return -1;
  long long deadline = platform::MonotonicMs() + static_cast<long long>(Timeout > 0 ? Timeout : 0) * 1000;
  unsigned char datagram[kMessageSize];
  for (;;) {
    long long left = deadline - platform::MonotonicMs();
    if (left < 0) left = 0;
    if (Socket.WaitReadable(static_cast<int>(left)) != 1) {
      QueryLength = 0;
      return -3;
    }
    platform::Endpoint from;
    long got = Socket.RecvFrom(datagram, sizeof datagram, &from);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // nothing after all
    if (got < 0) {
      QueryLength = 0;
      return -4;
    }
    // Only the name server's answer to this very query counts; anything else
    // is dropped and the wait goes on within the same bound.
    if (from.address != ServerAddress || from.port != ServerPort) continue;
    if (got == 0) {
      QueryLength = 0;
      return -4;
    }
    if (!MatchesQuery(datagram, static_cast<int>(got))) continue;
    memcpy(Message, datagram, static_cast<size_t>(got));
    ResponseLength = static_cast<int>(got);
    return ProcessResponse() == 0 ? 0 : -5;
  }
}

int CResolver::ProcessResponse() {
  ClearRecords();
  if (QueryLength == 0 || ResponseLength == 0) return -1;
  // Any fault rejects the response whole.
  auto reject = [this] {
    ClearRecords();
    QueryLength = 0;
    return -2;
  };
  if (ResponseLength < kHeaderSize || ResponseLength > kMessageSize) return reject();
  if (!MatchesQuery(Message, ResponseLength)) return reject();
  ByteReader r(Message, static_cast<size_t>(ResponseLength));
  uint16_t flags = 0, answers = 0, authority = 0, additional = 0;
  if (!r.Skip(2) || !r.ReadU16(&flags) || !r.Skip(2) || !r.ReadU16(&answers) ||
      !r.ReadU16(&authority) || !r.ReadU16(&additional)) {
    return reject();
  }
  // Codes 1, 2, 3 and 5 are refused; 0 and 4 pass.
  if (flags & 0x0003) return reject();

  int total = answers + authority + additional;
  // The counts are never trusted: each record takes at least 11 bytes.
  if (total > (ResponseLength - QueryLength) / kSmallestRecord) return reject();
  std::vector<int> positions;
  positions.reserve(static_cast<size_t>(total));
  if (!r.Seek(static_cast<size_t>(QueryLength))) return reject();
  for (int i = 0; i < total; ++i) {
    int at = static_cast<int>(r.Position());
    int owner = DecodeName(at, nullptr, 0);
    uint16_t rdlength = 0;
    if (owner < 0 || !r.Skip(static_cast<size_t>(owner)) || !r.Skip(8) || !r.ReadU16(&rdlength) ||
        !r.Skip(rdlength)) {
      return reject();
    }
    positions.push_back(at);
  }
  Records = std::move(positions);
  HaveRecords = true;
  AnswerCount = answers;
  AuthorityCount = authority;
  AdditionalCount = additional;
  return 0;
}

int CResolver::DecodeName(int offset, char* out, int size) const {
  int limit = ResponseLength < kMessageSize ? ResponseLength : kMessageSize;
  if (offset < 0 || offset >= limit) return -1;
  int written = 0;
  auto put = [&](char c) {
    if (out == nullptr) return true;
    if (written >= size - 1) return false;
    out[written++] = c;
    return true;
  };
  int at = offset;
  int run_start = offset;  // where the labels now being read began
  int in_place = -1;  // octets at offset, known once the first pointer or the end is met
  int octets = 0;
  int jumps = 0;
  for (;;) {
    // Invariant: at < limit.
    unsigned char length = Message[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= limit) return -1;  // the pointer's second byte must be there
      int target = ((length & 0x3F) << 8) | Message[at + 1];
      if (in_place < 0) in_place = at + 2 - offset;
      // A pointer must lead before the run of labels that holds it: each jump
      // then goes strictly backwards, so no chain can loop.
      if (target >= run_start) return -1;
      if (++jumps > kMaxPointerJumps) return -1;
      at = run_start = target;
      continue;
    }
    // Label types 0x40 (extended, obsolete) and 0x80 (reserved): refused, not
    // guessed at.
    if (length & 0xC0) return -1;
    if (at + 1 + length > limit) return -1;
    octets += 1 + length;
    if (octets > kMaxNameOctets) return -1;
    if (length == 0) {
      if (in_place < 0) in_place = at + 1 - offset;
      break;
    }
    if (octets > 1 + length && !put('.')) return -2;  // a dot between labels
    for (int i = 1; i <= length; ++i) {
      unsigned char c = Message[at + i];
      if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
        if (!put(static_cast<char>(c))) return -2;
      } else {
        // Escaped as \DDD: no control byte and no dot inside a label gets out.
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(c));
        for (int k = 0; k < 4; ++k) {
          if (!put(escaped[k])) return -2;
        }
      }
    }
    at += 1 + length;
    if (at >= limit) return -1;
  }
  if (out != nullptr) out[written] = '\0';
  return in_place;
}

int CResolver::ExtractName(char* out, int size, const unsigned char* at) {
  if (out == nullptr || size < 1 || at == nullptr || at < Message || at >= Message + kMessageSize) return -1;
  out[0] = '\0';
  int n = DecodeName(static_cast<int>(at - Message), out, size);
  if (n < 0) {
    out[0] = '\0';  // a name that does not fit is refused, not cut
    return -1;
  }
  return n;
}

int CResolver::GetNameSpace(const unsigned char* at) {
  if (at == nullptr || at < Message || at >= Message + kMessageSize) return -1;
  return DecodeName(static_cast<int>(at - Message), nullptr, 0);
}

int CResolver::GetPosition(int section, int index) {
  if (!HaveRecords) return -1;
  int base = 0, count = 0;
  switch (section) {
    case 1:
      count = AnswerCount;
      break;
    case 2:
      base = AnswerCount;
      count = AuthorityCount;
      break;
    case 3:
      base = AnswerCount + AuthorityCount;
      count = AdditionalCount;
      break;
    default:
      return -3;
  }
  if (index < 0 || index >= count) return -2;
  return base + index;
}

int CResolver::FixedFields(int section, int index) {
  int place = GetPosition(section, index);
  if (place < 0 || place >= static_cast<int>(Records.size())) return -1;
  int owner = DecodeName(Records[static_cast<size_t>(place)], nullptr, 0);
  if (owner < 0) return -1;
  int at = Records[static_cast<size_t>(place)] + owner;
  if (at + kFixedFieldsSize > ResponseLength) return -1;  // checked on acceptance; kept for safety
  return at;
}

int CResolver::GetName(int section, int index, char* out, int size) {
  if (out == nullptr || size < 4) return -1;
  int place = GetPosition(section, index);
  if (place < 0 || place >= static_cast<int>(Records.size())) return -2;
  return ExtractName(out, size, Message + Records[static_cast<size_t>(place)]);
}

int CResolver::GetType(int section, int index) {
  int at = FixedFields(section, index);
  if (at < 0) return -2;
  return (Message[at] << 8) | Message[at + 1];
}

int CResolver::GetClass(int section, int index) {
  int at = FixedFields(section, index);
  if (at < 0) return -2;
  return (Message[at + 2] << 8) | Message[at + 3];
}

int CResolver::GetTTL(int section, int index) {
  int at = FixedFields(section, index);
  if (at < 0) return -2;
  ByteReader r(Message + at + 4, 4);
  uint32_t ttl = 0;
  r.ReadU32(&ttl);
  return static_cast<int>(ttl);
}

int CResolver::GetRRLength(int section, int index) {
  int at = FixedFields(section, index);
  if (at < 0) return -2;
  return (Message[at + 8] << 8) | Message[at + 9];
}

const unsigned char* CResolver::GetRR(int section, int index) {
  int at = FixedFields(section, index);
  if (at < 0) return nullptr;
  return Message + at + kFixedFieldsSize;
}

int CResolver::Resolve(const char* name) {
  ClearRecords();
  if (name == nullptr) return -1;
  if (!Socket.IsOpen() && Initialize() != 0) return -2;
  size_t length = strlen(name);
  bool absolute = length > 0 && name[length - 1] == '.';
  bool complete = AppendDomain && !absolute;
  // Read the configuration when the domain is needed and missing, and
  // whenever there is no name server yet (an absolute name needs one too).
  if ((complete && Domain[0] == '\0') || ServerAddress == 0xFFFFFFFFu) GetDomain();
  std::string to_send = complete ? std::string(name) + "." + Domain : std::string(name);
  if (to_send.size() > static_cast<size_t>(kMaxSendName)) return -3;
  if (SendQuery(to_send.c_str()) != 0) return -3;
  if (RecieveResponse() == 0) return 0;
  ClearRecords();
  if (absolute) return -4;
  return Resolve((std::string(name) + ".").c_str());
}
