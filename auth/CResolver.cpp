#include "auth/CResolver.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <sys/random.h>
#include <unistd.h>

#include "util/ByteReader.h"
#include "util/ByteWriter.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "util/Text.h"

namespace {

constexpr int kHeaderSize = 12;
constexpr int kFixedFieldsSize = 10;  // TYPE, CLASS, TTL, RDLENGTH behind the owner name
constexpr int kSmallestRecord = 1 + kFixedFieldsSize;  // root owner name and no RDATA
constexpr int kMaxNameOctets = 255;    // RFC 1035: a name is at most 255 octets on the wire
constexpr int kMaxLabelOctets = 63;    // RFC 1035: a label is at most 63 octets
constexpr int kMaxPointerJumps = 128;  // more jumps than any legal name needs: a loop
constexpr int kMaxSendName = 255;      // the name to send fits a 256-byte buffer
constexpr int kConfigLineSize = 1024;  // a longer line is split and read as two
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kDefaultPort = 53;
constexpr int kDefaultTimeout = 1;
// Copies of a question: the query, then again every third of a second for
// the first three seconds, then once a second, while the wait lasts (a 1 s
// wait: at 0, 1/3 and 2/3 s).
constexpr int kFastCopies = 9;
constexpr long long kSlowCopyMs = 1000;
constexpr int kTcpLengthPrefix = 2;  // RFC 7766: each message behind a two-byte length
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr int kAddressLength = 4;
constexpr int kNameTextSize = 4 * kMaxNameOctets + 1;  // every octet escaped as \DDD

/// A whole number from 1 to max, or -1.
long WholeNumber(const char* text, long max) {
  if (text == nullptr || *text == '\0') return -1;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > max) return -1;
  }
  return value >= 1 ? value : -1;
}

/// Warns once a process about an environment variable that is set but unusable.
void WarnOnce(std::atomic<bool>* warned, const char* variable, const char* value, const char* rule,
              int fallback) {
  if (warned->exchange(true)) return;
  fprintf(stderr, "tovra: %s=\"%s\" is not %s; using %d\n", variable, EscapeText(value).c_str(),
          rule, fallback);
  fflush(stderr);
}

std::atomic<bool> port_warned{false};
std::atomic<bool> timeout_warned{false};
// 0: not chosen (the environment, then the fallback, decide).
std::atomic<int> default_timeout{0};
// TOVRA_DNS_TIMEOUT as read on first use: 0 not read yet, -1 not given.
std::atomic<int> environment_timeout{0};
std::atomic<int> fallback_timeout{kDefaultTimeout};

/// When copy k (0 the first) of a question is due, counted from the first.
long long CopyOffsetMs(int k) {
  if (k <= kFastCopies) return k * 1000LL / 3;
  return kFastCopies * 1000LL / 3 + (k - kFastCopies) * kSlowCopyMs;
}

/// How many copies are due elapsed ms after the first.
int CopiesDue(long long elapsed) {
  int k = 1;
  while (CopyOffsetMs(k) <= elapsed) ++k;
  return k;
}

/// The planned questions of this thread go out, once (a plan's first
/// unanswered copy); domain completes the relative names, nullptr none.
void StartAhead(uint32_t server, uint16_t port, const char* domain);
/// Sends the copies of questions sent ahead that are due; *wake becomes the
/// earlier of itself and the next one's time.
void ServeAhead(long long now, long long* wake);

/// 53, or TOVRA_DNS_PORT when it holds a number from 1 to 65535.
uint16_t DestinationPort() {
  const char* text = getenv("TOVRA_DNS_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  long value = WholeNumber(text, 65535);
  if (value > 0) return static_cast<uint16_t>(value);
  WarnOnce(&port_warned, "TOVRA_DNS_PORT", text, "a port number (1 to 65535)", kDefaultPort);
  return kDefaultPort;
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

CResolver::CResolver()
    : Message(new unsigned char[kMessageSize]()), Query{}, Timeout(DefaultTimeout()), Domain{},
      ServerPort(DestinationPort()), Storage(Message) {}

bool CResolver::SetDefaultTimeout(int seconds) {
  if (seconds < 1 || seconds > kMaxTimeout) return false;
  default_timeout = seconds;
  return true;
}

void CResolver::ClearDefaultTimeout() { default_timeout = 0; }

void CResolver::SetFallbackTimeout(int seconds) {
  if (seconds >= 1 && seconds <= kMaxTimeout) fallback_timeout = seconds;
}

int CResolver::DefaultTimeout() {
  int chosen = default_timeout.load();
  if (chosen > 0) return chosen;
  if (environment_timeout.load() == 0) {
    // Slow or cold recursive name servers may need longer than a second.
    const char* text = getenv("TOVRA_DNS_TIMEOUT");
    int seconds = -1;
    if (text != nullptr) {
      long value = WholeNumber(text, kMaxTimeout);
      if (value > 0) {
        seconds = static_cast<int>(value);
      } else {
        WarnOnce(&timeout_warned, "TOVRA_DNS_TIMEOUT", text, "whole seconds from 1 to 30",
                 fallback_timeout.load());
      }
    }
    int expected = 0;
    environment_timeout.compare_exchange_strong(expected, seconds);
  }
  int given = environment_timeout.load();
  return given > 0 ? given : fallback_timeout.load();
}

CResolver::~CResolver() = default;

void CResolver::ClearRecords() {
  AddressesKnown = false;
  Records.clear();
  Fields.clear();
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

namespace {

/// A configuration line without its line end, for a diagnostic.
std::string LineText(const char* line) {
  std::string text = line ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int CResolver::ParseConfig(const char* line1, const char* line2) {
  if (line1 == nullptr || line2 == nullptr) return -4;
  auto fault = [this](int line, const char* text, int result) {
    LastConfig.line = line;
    LastConfig.text = LineText(text);
    return result;
  };
  const char* value = nullptr;
  int found = ValueAfter(line1, "domain", &value);
  if (found == 0) return fault(1, line1, -4);
  if (found < 0) return fault(1, line1, -5);
  size_t length = strlen(value);
  while (length > 0 &&
         (IsBlank(value[length - 1]) || value[length - 1] == '\r' || value[length - 1] == '\n')) {
    --length;
  }
  // A domain that does not fit Domain is refused whole, not cut: a cut domain
  // would send queries for a name nobody configured.
  if (length > static_cast<size_t>(kDomainSize - 1)) return fault(1, line1, -4);
  memcpy(Domain, value, length);
  Domain[length] = '\0';

  found = ValueAfter(line2, "nameserver", &value);
  if (found == 0) return fault(2, line2, -4);
  if (found < 0) return fault(2, line2, -5);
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
  if (parsed == 0xFFFFFFFFu) {
    LastConfig.no_address = true;
    fault(2, line2, 0);
  }
  return 0;
}

namespace {

// Set between look-ups by the front ends, read by resolvers on any thread.
std::mutex source_mutex;
CResolver::Source& SharedSource() {
  static CResolver::Source source;
  return source;
}

}  // namespace

void CResolver::SetSource(const Source& source) {
  std::lock_guard<std::mutex> lock(source_mutex);
  SharedSource() = source;
}

CResolver::Source CResolver::CurrentSource() {
  std::lock_guard<std::mutex> lock(source_mutex);
  return SharedSource();
}

int CResolver::GetDomain() { return ReadSource(CurrentSource()); }

int CResolver::ReadSource(const Source& source) {
  LastConfig = ConfigReport();
  auto report = [this](int result) {
    LastConfig.result = result;
    LookupObserver* observer = CurrentLookupObserver();
    if (observer != nullptr && (result != 0 || LastConfig.no_address))
      observer->ConfigFailed(LastConfig);
    return result;
  };
  ConfiguredIn = source.configured ? source.origin : std::string();
  if (source.configured) {
    // Checked when the config was read; a domain that does not fit is refused whole.
    if (source.domain.size() > static_cast<size_t>(kDomainSize - 1)) return report(-4);
    memcpy(Domain, source.domain.c_str(), source.domain.size() + 1);
    ServerAddress = source.address;
    ServerPort = source.port;
    return report(0);
  }
  const char* etc = getenv("ETC");
  if (etc != nullptr) {
    LastConfig.path = std::string(etc) + "/resolv2";
  } else if (!source.fallback_path.empty()) {
    LastConfig.path = source.fallback_path;
  } else {
    return report(-1);
  }
  // Only a regular file: a FIFO without a writer would hang the start for ever.
  FILE* file = platform::OpenTextFile(LastConfig.path.c_str(), &LastConfig.error);
  if (file == nullptr) return report(-2);
  LastConfig.error = 0;
  char line1[kConfigLineSize];
  char line2[kConfigLineSize];
  bool complete =
      fgets(line1, sizeof line1, file) != nullptr && fgets(line2, sizeof line2, file) != nullptr;
  fclose(file);
  if (!complete) return report(-3);
  return report(ParseConfig(line1, line2));
}

namespace {

/// The query for name (type qtype, class IN, a fresh random ID) into query:
/// its length, or -1 when the name cannot be encoded.
int EncodeQuery(const char* name, int qtype, unsigned char* query, size_t size) {
  if (name == nullptr || *name == '\0') return -1;
  size_t length = strlen(name);
  if (name[length - 1] == '.') --length;  // the root's empty label is the final zero byte
  // A name of 255 octets on the wire holds at most 253 characters.
  if (length > static_cast<size_t>(kMaxNameOctets - 2)) return -1;
  uint16_t id = 0;
  if (!RandomId(&id)) return -1;

  ByteWriter out(query, size);
  out.PutU16(id);
  out.PutU16(kFlagRecursionDesired);
  out.PutU16(1);  // one question
  out.PutU16(0);
  out.PutU16(0);
  out.PutU16(0);
  size_t start = 0;
  while (start < length) {
    const char* dot = static_cast<const char*>(memchr(name + start, '.', length - start));
    size_t end = dot ? static_cast<size_t>(dot - name) : length;
    size_t label = end - start;
    if (label == 0 || label > static_cast<size_t>(kMaxLabelOctets))
      return -1;  // RFC 1035 label sizes
    out.PutU8(static_cast<uint8_t>(label));
    out.PutBytes(name + start, label);
    start = end + 1;
    if (dot != nullptr && start == length) return -1;  // "a..": an empty label before the root
  }
  out.PutU8(0);
  out.PutU16(static_cast<uint16_t>(qtype));
  out.PutU16(kClassIN);
  if (!out.Ok()) return -1;
  return static_cast<int>(out.Position());
}

}  // namespace

namespace {

/// A question sent before its turn, and what its copies came to so far.
struct AheadQuestion {
  int depth = 0;     // of the AskAhead that planned it
  std::string name;  // as sent
  platform::Socket socket;
  unsigned char query[CResolver::kMaxQueryLength];
  int length = 0;
  long long first = 0;  // its first copy (monotonic ms)
  int copies = 0;
  long long budget = 0;  // it stops sending this long after its first copy
};

/// The one plan of a thread's run of look-ups (detection).
struct AheadPlan {
  bool active = false;
  std::thread::id owner;
  int depth = 0;                                   // AskAhead scopes within the owner's
  std::vector<std::pair<std::string, int>> names;  // Resolve's arguments, in order; their scope
  std::vector<std::string> asked;                  // questions already asked in turn, as sent
  bool started = false;
  uint32_t server = 0xFFFFFFFFu;
  uint16_t port = 0;
  std::vector<AheadQuestion> open;
};

std::mutex plan_mutex;
AheadPlan& Plan() {
  static AheadPlan plan;
  return plan;
}

/// Whether the plan belongs to this thread (plan_mutex held).
bool Mine(const AheadPlan& plan) { return plan.active && plan.owner == std::this_thread::get_id(); }

bool SameQuestion(const std::string& a, const std::string& b) {
  std::string x = a, y = b;
  if (!x.empty() && x.back() == '.') x.pop_back();
  if (!y.empty() && y.back() == '.') y.pop_back();
  return x.size() == y.size() && strncasecmp(x.c_str(), y.c_str(), x.size()) == 0;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (SameQuestion(n, name)) return true;
  }
  return false;
}

void StartAhead(uint32_t server, uint16_t port, const char* domain) {
  std::lock_guard<std::mutex> lock(plan_mutex);
  AheadPlan& plan = Plan();
  if (!Mine(plan) || plan.started || server == 0xFFFFFFFFu) return;
  plan.started = true;
  plan.server = server;
  plan.port = port;
  const long long budget = CResolver::DefaultTimeout() * 1000LL;
  for (const auto& planned : plan.names) {
    const std::string& name = planned.first;
    // The questions Resolve asks for it: completed with the domain, then as given.
    std::vector<std::string> questions;
    bool absolute = !name.empty() && name.back() == '.';
    if (absolute) {
      questions.push_back(name);
    } else {
      if (domain != nullptr && *domain != '\0') questions.push_back(name + "." + domain);
      questions.push_back(name + ".");
    }
    for (const std::string& q : questions) {
      if (Listed(plan.asked, q) || q.size() > static_cast<size_t>(kMaxSendName)) continue;
      AheadQuestion ahead;
      ahead.depth = planned.second;
      ahead.name = q;
      ahead.length = EncodeQuery(q.c_str(), kTypeA, ahead.query, sizeof ahead.query);
      ahead.socket = platform::Socket::Udp();
      if (ahead.length < 0 || !ahead.socket.IsOpen() || !ahead.socket.Bind(0) ||
          !ahead.socket.SetNonBlocking(true) || !ahead.socket.ConnectDatagram(server, port)) {
        continue;
      }
      if (ahead.socket.Send(ahead.query, static_cast<size_t>(ahead.length)) != ahead.length)
        continue;
      ahead.first = platform::MonotonicMs();
      ahead.copies = 1;
      ahead.budget = budget;
      plan.open.push_back(std::move(ahead));
    }
  }
}

void ServeAhead(long long now, long long* wake) {
  std::lock_guard<std::mutex> lock(plan_mutex);
  AheadPlan& plan = Plan();
  if (!Mine(plan)) return;
  for (AheadQuestion& q : plan.open) {
    long long due = q.first + CopyOffsetMs(q.copies);
    if (due >= q.first + q.budget) continue;
    if (now >= due) {
      q.socket.Send(q.query, static_cast<size_t>(q.length));
      q.copies = std::max(q.copies + 1, CopiesDue(now - q.first));
      due = q.first + CopyOffsetMs(q.copies);
      if (due >= q.first + q.budget) continue;
    }
    if (due < *wake) *wake = due;
  }
}

}  // namespace

CResolver::AskAhead::AskAhead(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(plan_mutex);
  AheadPlan& plan = Plan();
  if (Mine(plan)) {
    depth_ = ++plan.depth;
  } else {
    plan = AheadPlan();
    plan.active = true;
    plan.owner = std::this_thread::get_id();
  }
  for (const std::string& name : names) plan.names.emplace_back(name, depth_);
}

CResolver::AskAhead::~AskAhead() {
  std::lock_guard<std::mutex> lock(plan_mutex);
  AheadPlan& plan = Plan();
  // The sockets of questions never reached close with them.
  if (depth_ == 0 || !Mine(plan)) {
    if (Mine(plan)) plan = AheadPlan();
    return;
  }
  auto mine = [this](const auto& item) { return item.depth == depth_; };
  plan.open.erase(std::remove_if(plan.open.begin(), plan.open.end(), mine), plan.open.end());
  plan.names.erase(std::remove_if(plan.names.begin(), plan.names.end(),
                                  [this](const auto& n) { return n.second == depth_; }),
                   plan.names.end());
  --plan.depth;
}

bool CResolver::AdoptAhead(const std::string& name) {
  std::lock_guard<std::mutex> lock(plan_mutex);
  AheadPlan& plan = Plan();
  if (!Mine(plan)) return false;
  plan.asked.push_back(name);
  if (QueryType != kTypeA || plan.server != ServerAddress || plan.port != ServerPort) return false;
  for (auto q = plan.open.begin(); q != plan.open.end(); ++q) {
    if (!SameQuestion(q->name, name)) continue;
    Socket = std::move(q->socket);
    memcpy(Query, q->query, static_cast<size_t>(q->length));
    memcpy(Message, q->query, static_cast<size_t>(q->length));
    QueryLength = q->length;
    ResponseLength = 0;
    Tries = q->copies;
    FirstCopyMs = q->first;
    plan.open.erase(q);
    return true;
  }
  return false;
}

int CResolver::BuildQuery(const char* name) {
  unsigned char query[kMaxQueryLength];
  int length = EncodeQuery(name, QueryType, query, sizeof query);
  if (length < 0) return -1;
  size_t at = static_cast<size_t>(length);
  memcpy(Message, query, at);
  memcpy(Query, query, at);
  QueryLength = static_cast<int>(at);
  ResponseLength = 0;
  return 0;
}

int CResolver::SendQuery(const char* name) {
  LastAttempt = LookupAttempt();
  LastAttempt.name = name ? name : "";
  LastAttempt.server = ServerAddress;
  LastAttempt.port = ServerPort;
  LastAttempt.timeout = Timeout;
  LastAttempt.alias_of = AliasOf;
  LastAttempt.configured_in = ConfiguredIn;
  Tries = 0;
  ResponseCode = -1;
  OverTcp = false;
  // A question sent ahead goes on where it is: its copies count, and an
  // answer to any of them.
  if (Socket.IsOpen() && ServerAddress != 0xFFFFFFFFu && name != nullptr && AdoptAhead(name)) {
    SentAtMs = platform::MonotonicMs();
    return 0;
  }
  if (!Socket.IsOpen() || ServerAddress == 0xFFFFFFFFu || BuildQuery(name) != 0) {
    QueryLength = 0;
    return Finish(LookupAttempt::Outcome::kNotSent, -1);
  }
  // Connected: the kernel drops datagrams from any other source, and a port
  // where nothing listens is reported (ECONNREFUSED) instead of waited out.
  long sent = -1;
  if (Socket.ConnectDatagram(ServerAddress, ServerPort)) {
    sent = Socket.Send(Message, static_cast<size_t>(QueryLength));
  }
  if (sent != QueryLength) {
    bool refused = errno == ECONNREFUSED;
    QueryLength = 0;
    return Finish(
        refused ? LookupAttempt::Outcome::kRefusedPort : LookupAttempt::Outcome::kSendFailed, -2);
  }
  Tries = 1;
  SentAtMs = FirstCopyMs = platform::MonotonicMs();
  return 0;
}

int CResolver::Finish(LookupAttempt::Outcome outcome, int result) {
  LastAttempt.outcome = outcome;
  LastAttempt.tries = Tries;
  LastAttempt.response_code = ResponseCode;
  LastAttempt.over_tcp = OverTcp;
  LastAttempt.answers = outcome == LookupAttempt::Outcome::kAnswered ? AnswerCount : -1;
  LastAttempt.addresses = outcome == LookupAttempt::Outcome::kAnswered ? AddressCount() : -1;
  LastAttempt.leads_to.clear();
  if (LastAttempt.addresses == 0) {
    std::vector<std::string> aliases = AliasesInAnswer();
    if (!aliases.empty()) LastAttempt.leads_to = aliases.back();
  }
  if (result != 0) QueryLength = 0;
  LookupObserver* observer = CurrentLookupObserver();
  if (observer != nullptr) observer->Finished(LastAttempt);
  return result;
}

bool CResolver::MatchesQuery(const unsigned char* data, int length) const {
  if (QueryLength < kHeaderSize || length < QueryLength) return false;
  ByteReader r(data, static_cast<size_t>(length));
  ByteReader q(Query, static_cast<size_t>(QueryLength));
  uint16_t id = 0, flags = 0, questions = 0, our_id = 0;
  if (!r.ReadU16(&id) || !r.ReadU16(&flags) || !r.ReadU16(&questions) || !q.ReadU16(&our_id)) {
    return false;
  }
  if (id != our_id) return false;
  if ((flags & kFlagResponse) == 0 || questions != 1) return false;
  // The question must be ours, name letters compared without regard to case
  // (servers may echo it in another case).
  if (!r.Seek(kHeaderSize) || !q.Seek(kHeaderSize)) return false;
  while (q.Remaining() > 0) {
    uint8_t ours = 0, theirs = 0;
    if (!q.ReadU8(&ours) || !r.ReadU8(&theirs)) return false;
    if (AsciiLower(theirs) != AsciiLower(ours)) return false;
  }
  return true;
}

namespace {

/// Sends all of data on a non-blocking stream before deadline (monotonic ms).
bool SendAll(platform::Socket& socket, const unsigned char* data, size_t length,
             long long deadline) {
  size_t done = 0;
  while (done < length) {
    long long left = deadline - platform::MonotonicMs();
    if (left <= 0 || socket.WaitWritable(left) != 1) return false;
    long n = socket.Send(data + done, length - done);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

/// Receives exactly length bytes from a stream before deadline: "" when they
/// came, else what kept them (the time ran out, an error, closed before).
std::string ReceiveAll(platform::Socket& socket, unsigned char* data, size_t length,
                       long long deadline) {
  size_t done = 0;
  while (done < length) {
    long n = socket.ReceiveBy(data + done, length - done, nullptr, deadline);
    if (n == platform::Socket::kNothing) return "no answer within the wait";
    if (n == 0) return "the connection was closed before the whole answer";
    if (n < 0) return errno > 0 ? strerror(errno) : "the receive failed";
    done += static_cast<size_t>(n);
  }
  return "";
}

int ResponseCodeOf(const unsigned char* data, long length) {
  return length >= 4 ? data[3] & 0x0F : -1;
}

}  // namespace

int CResolver::Accept(const unsigned char* data, int length, bool keep_query) {
  int query_length = QueryLength;
  if (data != Message) memcpy(Message, data, static_cast<size_t>(length));
  ResponseLength = length;
  int result = ProcessResponse();
  if (result != 0 && keep_query) QueryLength = query_length;
  return result;
}

bool CResolver::AskOverTcp(long long deadline, std::string* why) {
  auto fail = [why](const char* text) {
    *why = text;
    return false;
  };
  auto fail_errno = [why](int error, const char* otherwise) {
    *why = error > 0 ? strerror(error) : otherwise;
    return false;
  };
  platform::Socket tcp = platform::Socket::Tcp();
  if (!tcp.IsOpen() || !tcp.SetNonBlocking(true)) return fail_errno(errno, "no socket");
  if (tcp.StartConnect(ServerAddress, ServerPort) != 0) return fail_errno(errno, "cannot connect");
  long long left = deadline - platform::MonotonicMs();
  if (left <= 0) return fail("no time was left");
  int ready = tcp.WaitWritable(left);
  if (ready == 0) return fail("no connection within the wait");
  // How the connect ended, from a second connect (qemu-user passes
  // SO_ERROR's number on untranslated: "Connection refused" read wrong).
  int pending = ready == 1 ? tcp.ConnectOutcome(ServerAddress, ServerPort) : errno;
  if (ready != 1 || pending != 0) return fail_errno(pending, "cannot connect");
  unsigned char out[kTcpLengthPrefix + kMaxQueryLength];
  ByteWriter message(out, sizeof out);
  if (QueryLength < 0 || !message.PutU16(static_cast<uint16_t>(QueryLength)) ||
      !message.PutBytes(Query, static_cast<size_t>(QueryLength)))
    return fail("the query could not be sent");
  if (!SendAll(tcp, out, message.Position(), deadline)) return fail("the query could not be sent");
  unsigned char prefix[kTcpLengthPrefix];
  std::string received = ReceiveAll(tcp, prefix, sizeof prefix, deadline);
  if (!received.empty()) return fail(received.c_str());
  // Any length the prefix can say fits the message area.
  int length = (prefix[0] << 8) | prefix[1];
  if (length < kHeaderSize) return fail("the answer was too short");
  std::unique_ptr<unsigned char[]> reply(new unsigned char[static_cast<size_t>(length)]);
  received = ReceiveAll(tcp, reply.get(), static_cast<size_t>(length), deadline);
  if (!received.empty()) return fail(received.c_str());
  // The checks of a datagram, but for the source: the connection is the server's.
  if (!MatchesQuery(reply.get(), length)) return fail("the answer was not for this query");
  ResponseCode = ResponseCodeOf(reply.get(), length);
  if (Accept(reply.get(), length, true) != 0) return fail("the answer could not be taken");
  OverTcp = true;
  return true;
}

int CResolver::RecieveResponse() {
  using Outcome = LookupAttempt::Outcome;
  if (!Socket.IsOpen()) return -1;
  long long budget = static_cast<long long>(Timeout > 0 ? Timeout : 0) * 1000;
  long long start = QueryLength > 0 && SentAtMs > 0 ? SentAtMs : platform::MonotonicMs();
  long long first = QueryLength > 0 && FirstCopyMs > 0 ? FirstCopyMs : start;
  long long deadline = start + budget;
  // The copies go out on their schedule with the same ID and question: an
  // answer to any of them counts.
  int copies = Tries > 0 ? Tries : 1;
  unsigned char datagram[kDatagramSize + 1];  // one byte more shows an oversized one
  for (;;) {
    long long now = platform::MonotonicMs();
    // Whatever is still queued, the wait ends at its deadline.
    if (now >= deadline) return Finish(Outcome::kNoAnswer, -3);
    long long next_copy = QueryLength > 0 ? first + CopyOffsetMs(copies) : deadline;
    if (next_copy > deadline) next_copy = deadline;
    if (next_copy < deadline && now >= next_copy) {
      if (copies == 1) {
        LookupObserver* observer = CurrentLookupObserver();
        LastAttempt.tries = Tries;
        if (observer != nullptr) observer->Waiting(LastAttempt);
        // Only now may anything besides the questions asked in order go out.
        StartAhead(ServerAddress, ServerPort, AppendDomain ? Domain : nullptr);
      }
      // One copy catches up however late the loop came round.
      copies = std::max(copies + 1, CopiesDue(now - first));
      long sent = Socket.Send(Query, static_cast<size_t>(QueryLength));
      if (sent == QueryLength) ++Tries;
      else if (errno == ECONNREFUSED) return Finish(Outcome::kRefusedPort, -3);
      continue;
    }
    long long wake = next_copy < deadline ? next_copy : deadline;
    ServeAhead(now, &wake);
    platform::Endpoint from;
    // Gives up at the next copy's time or the deadline, whatever is queued.
    long got = Socket.ReceiveBy(datagram, sizeof datagram, &from, wake);
    if (got == platform::Socket::kNothing) continue;
    // Nothing listens on the name server's port: waiting cannot help.
    if (got < 0 && errno == ECONNREFUSED) return Finish(Outcome::kRefusedPort, -3);
    if (got < 0) return Finish(Outcome::kReceiveFailed, -4);
    // Only the name server's answer to this very query counts; anything else
    // (an empty datagram too) is dropped and the wait goes on within the same bound.
    if (from.address != ServerAddress || from.port != ServerPort) continue;
    if (got == 0) continue;
    if (!MatchesQuery(datagram, static_cast<int>(got))) continue;
    ResponseCode = ResponseCodeOf(datagram, got);
    if (got > kDatagramSize) return Finish(Outcome::kMalformed, -5);
    bool truncated = (datagram[2] << 8 | datagram[3]) & kFlagTruncated;
    if (truncated) {
      // Asked again over TCP within the same wait. When that fails, the part
      // that came stands only if it holds an address for the name: a part
      // without one says nothing of the whole.
      std::string why;
      if (AskOverTcp(deadline, &why)) return Finish(Outcome::kAnswered, 0);
      if (ResponseCode == 3) return Finish(Outcome::kNameError, -5);
      ResponseCode = ResponseCodeOf(datagram, got);
      if (Accept(datagram, static_cast<int>(got), true) == 0 && FirstAddress() >= 0)
        return Finish(Outcome::kAnswered, 0);
      ClearRecords();
      LastAttempt.tcp_failure = why;
      return Finish(Outcome::kTruncated, -5);
    }
    ResponseCode = ResponseCodeOf(datagram, got);
    if (Accept(datagram, static_cast<int>(got), false) == 0) return Finish(Outcome::kAnswered, 0);
    Outcome outcome = ResponseCode == 3   ? Outcome::kNameError
                      : ResponseCode == 2 ? Outcome::kServerFailure
                      : ResponseCode == 5 ? Outcome::kRefusedQuery
                                          : Outcome::kMalformed;
    return Finish(outcome, -5);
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
  Known.assign(static_cast<size_t>(ResponseLength), NameFacts{0, 0, 0});
  std::vector<int> positions;
  std::vector<int> fields;
  positions.reserve(static_cast<size_t>(total));
  fields.reserve(static_cast<size_t>(total));
  if (!r.Seek(static_cast<size_t>(QueryLength))) return reject();
  for (int i = 0; i < total; ++i) {
    int at = static_cast<int>(r.Position());
    int owner = ValidateName(at);
    uint16_t rdlength = 0;
    if (owner < 0 || !r.Skip(static_cast<size_t>(owner))) return reject();
    int fixed = static_cast<int>(r.Position());
    if (!r.Skip(8) || !r.ReadU16(&rdlength) || !r.Skip(rdlength)) return reject();
    positions.push_back(at);
    fields.push_back(fixed);
  }
  Records = std::move(positions);
  Fields = std::move(fields);
  HaveRecords = true;
  AnswerCount = answers;
  AuthorityCount = authority;
  AdditionalCount = additional;
  return 0;
}

int CResolver::ValidateName(int offset) {
  int limit = ResponseLength < static_cast<int>(Known.size()) ? ResponseLength
                                                              : static_cast<int>(Known.size());
  ByteReader r(Message, static_cast<size_t>(limit));
  if (offset < 0 || !r.Seek(static_cast<size_t>(offset))) return -1;
  // The label positions met, in order; a pointer is marked by a negative length.
  struct Step {
    int at;
    int octets;  // 1 + label length, or -1 for a pointer
  };
  Step steps[kMaxNameOctets + kMaxPointerJumps + 2];
  int count = 0;
  int run_start = offset;
  NameFacts tail{0, 0, 0};  // what is known behind the last step
  int tail_at = -1;
  for (;;) {
    if (r.Remaining() == 0) return -1;  // a name must end inside the response
    int at = static_cast<int>(r.Position());
    if (Known[static_cast<size_t>(at)].octets > 0) {  // already followed for an earlier name
      tail = Known[static_cast<size_t>(at)];
      tail_at = at;
      break;
    }
    uint8_t length = 0;
    if (!r.ReadU8(&length)) return -1;
    if ((length & 0xC0) == 0xC0) {
      uint8_t low = 0;
      if (!r.ReadU8(&low)) return -1;  // the pointer's second byte must be there
      int target = ((length & 0x3F) << 8) | low;
      // Backwards only, before the run of labels that holds the pointer: no loop.
      if (target >= run_start || count >= static_cast<int>(sizeof steps / sizeof steps[0]))
        return -1;
      steps[count++] = {at, -1};
      if (!r.Seek(static_cast<size_t>(target))) return -1;
      run_start = target;
      continue;
    }
    if (length & 0xC0) return -1;  // label types 0x40 and 0x80: refused, not guessed at
    if (!r.Skip(length)) return -1;
    if (count >= static_cast<int>(sizeof steps / sizeof steps[0])) return -1;
    steps[count++] = {at, 1 + length};
    if (length == 0) break;
  }
  // Back from the end: the octets and jumps from each position, and where the
  // run of labels in place that holds it ends.
  int octets = tail.octets, jumps = tail.jumps;
  int run_end = tail_at >= 0 ? tail_at + tail.in_place : -1;
  for (int i = count - 1; i >= 0; --i) {
    if (steps[i].octets < 0) {
      ++jumps;
      run_end = steps[i].at + 2;
    } else {
      octets += steps[i].octets;
      if (run_end < 0) run_end = steps[i].at + 1;  // the ending zero byte
    }
    if (octets > kMaxNameOctets || jumps > kMaxPointerJumps) return -1;
    Known[static_cast<size_t>(steps[i].at)] = {static_cast<int16_t>(octets),
                                               static_cast<int16_t>(jumps),
                                               static_cast<int16_t>(run_end - steps[i].at)};
  }
  const int in_place = count == 0 ? tail.in_place : Known[static_cast<size_t>(offset)].in_place;
  // The facts found earlier hold for the way that found them: a pointer must
  // lead before the run of labels as this name entered it, which may be
  // earlier than there. A name that ended on them is read whole once, as
  // every later read reads it.
  if (tail_at >= 0 && DecodeName(offset, nullptr, 0) != in_place) return -1;
  return in_place;
}

int CResolver::DecodeName(int offset, char* out, int size) const {
  int limit = ResponseLength < kMessageSize ? ResponseLength : kMessageSize;
  ByteReader r(Message, static_cast<size_t>(limit));
  if (offset < 0 || !r.Seek(static_cast<size_t>(offset)) || r.Remaining() == 0) return -1;
  int written = 0;
  auto put = [&](char c) {
    if (out == nullptr) return true;
    if (written >= size - 1) return false;
    out[written++] = c;
    return true;
  };
  int run_start = offset;  // where the labels now being read began
  int in_place = -1;       // octets at offset, known once the first pointer or the end is met
  int octets = 0;
  int jumps = 0;
  for (;;) {
    int at = static_cast<int>(r.Position());
    uint8_t length = 0;
    if (!r.ReadU8(&length)) return -1;
    if ((length & 0xC0) == 0xC0) {
      uint8_t low = 0;
      if (!r.ReadU8(&low)) return -1;  // the pointer's second byte must be there
      int target = ((length & 0x3F) << 8) | low;
      if (in_place < 0) in_place = at + 2 - offset;
      // A pointer must lead before the run of labels that holds it: each jump
      // then goes strictly backwards, so no chain can loop.
      if (target >= run_start) return -1;
      if (++jumps > kMaxPointerJumps) return -1;
      if (!r.Seek(static_cast<size_t>(target))) return -1;
      run_start = target;
      continue;
    }
    // Label types 0x40 (extended, obsolete) and 0x80 (reserved): refused, not
    // guessed at.
    if (length & 0xC0) return -1;
    const unsigned char* label = r.Here();
    if (!r.Skip(length)) return -1;
    octets += 1 + length;
    if (octets > kMaxNameOctets) return -1;
    if (length == 0) {
      if (in_place < 0) in_place = at + 1 - offset;
      break;
    }
    if (octets > 1 + length && !put('.')) return -2;  // a dot between labels
    for (int i = 0; i < length; ++i) {
      unsigned char c = label[i];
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
    if (r.Remaining() == 0) return -1;
  }
  if (out != nullptr) out[written] = '\0';
  return in_place;
}

int CResolver::ExtractName(char* out, int size, const unsigned char* at) {
  if (out == nullptr || size < 1 || at == nullptr || at < Message || at >= Message + kMessageSize)
    return -1;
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
    case 1: count = AnswerCount; break;
    case 2:
      base = AnswerCount;
      count = AuthorityCount;
      break;
    case 3:
      base = AnswerCount + AuthorityCount;
      count = AdditionalCount;
      break;
    default: return -3;
  }
  if (index < 0 || index >= count) return -2;
  return base + index;
}

int CResolver::FixedFields(int section, int index) {
  int place = GetPosition(section, index);
  if (place < 0 || place >= static_cast<int>(Fields.size())) return -1;
  // Found once on acceptance: reading a record never decodes its name again.
  return Fields[static_cast<size_t>(place)];
}

int CResolver::GetName(int section, int index, char* out, int size) {
  if (out == nullptr || size < 4) return -1;
  int place = GetPosition(section, index);
  if (place < 0 || place >= static_cast<int>(Records.size())) return -2;
  return ExtractName(out, size, Message + Records[static_cast<size_t>(place)]);
}

namespace {

/// The record's fixed fields at `at` in the response: TYPE, CLASS, TTL, RDLENGTH.
struct Fixed {
  uint16_t type = 0, klass = 0, rdlength = 0;
  uint32_t ttl = 0;
};

bool ReadFixed(const unsigned char* message, int length, int at, Fixed* f) {
  ByteReader r(message, static_cast<size_t>(length));
  return at >= 0 && r.Seek(static_cast<size_t>(at)) && r.ReadU16(&f->type) &&
         r.ReadU16(&f->klass) && r.ReadU32(&f->ttl) && r.ReadU16(&f->rdlength) &&
         r.Remaining() >= f->rdlength;
}

}  // namespace

int CResolver::GetType(int section, int index) {
  Fixed f;
  if (!ReadFixed(Message, ResponseLength, FixedFields(section, index), &f)) return -2;
  return f.type;
}

int CResolver::GetClass(int section, int index) {
  Fixed f;
  if (!ReadFixed(Message, ResponseLength, FixedFields(section, index), &f)) return -2;
  return f.klass;
}

int CResolver::GetTTL(int section, int index) {
  Fixed f;
  if (!ReadFixed(Message, ResponseLength, FixedFields(section, index), &f)) return -2;
  return static_cast<int>(f.ttl);
}

int CResolver::GetRRLength(int section, int index) {
  Fixed f;
  if (!ReadFixed(Message, ResponseLength, FixedFields(section, index), &f)) return -2;
  return f.rdlength;
}

const unsigned char* CResolver::GetRR(int section, int index) {
  int at = FixedFields(section, index);
  Fixed f;
  if (!ReadFixed(Message, ResponseLength, at, &f)) return nullptr;
  return Message + at + kFixedFieldsSize;
}

namespace {

/// Whether two names as DecodeName writes them are the same, letter case aside.
bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(static_cast<unsigned char>(*a)) != AsciiLower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

}  // namespace

int CResolver::AddressRecords(int* first) {
  // Found once per response: a large hostile answer costs its walk once.
  if (AddressesKnown) {
    *first = FirstAddressAt;
    return AddressTotal;
  }
  int count = FindAddressRecords(first);
  if (HaveRecords) {
    AddressesKnown = true;
    FirstAddressAt = *first;
    AddressTotal = count;
  }
  return count;
}

int CResolver::FindAddressRecords(int* first) {
  *first = -1;
  if (!HaveRecords || AnswerCount <= 0) return 0;
  // The question as the response echoes it: MatchesQuery found it equal to ours.
  char wanted[kNameTextSize];
  char owner[kNameTextSize];
  if (DecodeName(kHeaderSize, wanted, sizeof wanted) < 0) return 0;
  for (int hop = 0; hop <= kMaxCnameHops; ++hop) {
    int count = 0;
    int alias = -1;
    for (int i = 0; i < AnswerCount; ++i) {
      int type = GetType(1, i);
      // CLASS is not looked at: the server answers the class asked.
      if (type != kTypeA && type != kTypeCname) continue;
      if (GetName(1, i, owner, sizeof owner) < 0 || !SameName(owner, wanted)) continue;
      if (type == kTypeCname) {
        if (alias < 0) alias = i;
      } else if (GetRRLength(1, i) == kAddressLength) {
        if (count++ == 0) *first = i;
      }
    }
    if (count > 0 || alias < 0) return count;
    // The alias's target must lie inside its own RDATA.
    const unsigned char* rr = GetRR(1, alias);
    int at = static_cast<int>(rr - Message);
    int used = DecodeName(at, wanted, sizeof wanted);
    if (used < 0 || used > GetRRLength(1, alias)) return 0;
  }
  return 0;  // a chain this long is a loop
}

int CResolver::FirstAddress() {
  int first = -1;
  AddressRecords(&first);
  return first;
}

int CResolver::AddressCount() {
  int first = -1;
  return AddressRecords(&first);
}

bool CResolver::SaidNo() const {
  using Outcome = LookupAttempt::Outcome;
  if (LastAttempt.outcome == Outcome::kNameError) return true;
  return LastAttempt.outcome == Outcome::kAnswered && ResponseCode == 0 &&
         LastAttempt.addresses == 0;
}

int CResolver::Ask(const std::string& name) {
  if (name.size() > static_cast<size_t>(kMaxSendName)) return -3;
  if (SendQuery(name.c_str()) != 0) return -3;
  if (RecieveResponse() == 0) return 0;
  ClearRecords();
  return -4;
}

std::vector<std::string> CResolver::AliasesInAnswer() {
  std::vector<std::string> names;
  if (!HaveRecords || AnswerCount <= 0) return names;
  char wanted[kNameTextSize];
  char owner[kNameTextSize];
  if (DecodeName(kHeaderSize, wanted, sizeof wanted) < 0) return names;
  // One more than the limit shows a chain past it; a repeat ends it as a loop.
  while (names.size() <= static_cast<size_t>(kMaxCnameHops)) {
    int alias = -1;
    for (int i = 0; i < AnswerCount && alias < 0; ++i) {
      if (GetType(1, i) == kTypeCname && GetName(1, i, owner, sizeof owner) >= 0 &&
          SameName(owner, wanted))
        alias = i;
    }
    if (alias < 0) break;
    const unsigned char* rr = GetRR(1, alias);
    int used = DecodeName(static_cast<int>(rr - Message), wanted, sizeof wanted);
    if (used < 0 || used > GetRRLength(1, alias)) break;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameName(n.c_str(), wanted);
    names.push_back(wanted);
    if (seen) break;
  }
  return names;
}

void CResolver::ChainBroken(LookupAttempt::Outcome outcome, const std::vector<std::string>& chain) {
  LookupAttempt broken = LastAttempt;
  broken.outcome = outcome;
  broken.name = chain.front();
  broken.alias_of.clear();
  broken.chain = chain;
  if (Unanswered.outcome == LookupAttempt::Outcome::kNone) Unanswered = broken;
  LookupObserver* observer = CurrentLookupObserver();
  if (observer != nullptr) observer->Finished(broken);
}

CResolver::Verdict CResolver::AskFollowing(const std::string& name, bool bare, int* result) {
  using Outcome = LookupAttempt::Outcome;
  std::string start = name;
  if (!start.empty() && start.back() == '.') start.pop_back();
  std::vector<std::string> chain{start};
  int hops = 0;
  std::string question = name;
  AliasOf.clear();
  auto open = [this] {
    if (Unanswered.outcome == Outcome::kNone) Unanswered = LastAttempt;
    return Verdict::kUnanswered;
  };
  for (;;) {
    const bool first = chain.size() == 1;
    int got = Ask(question);
    // Resolve's result is the first question's: the retry of the
    // name as given follows only a first question that got no response.
    if (first) *result = got;
    if (got != 0) {
      const Outcome outcome = LastAttempt.outcome;
      if (got == -3 && first) return bare ? Verdict::kNoAddress : open();
      // A "no such name" is said of the chain's last name.
      if (outcome == Outcome::kNameError) return Verdict::kNoAddress;
      // The name as given can only be the server's own data: a refusal is its "no".
      if (bare && first &&
          (outcome == Outcome::kServerFailure || outcome == Outcome::kRefusedQuery))
        return Verdict::kNoAddress;
      if (first) return open();
      ChainBroken(Outcome::kAliasUnanswered, chain);
      return Verdict::kUnanswered;
    }
    const std::vector<std::string> aliases = AliasesInAnswer();
    for (const std::string& alias : aliases) {
      bool loop = false;
      for (const std::string& n : chain) loop = loop || SameName(n.c_str(), alias.c_str());
      chain.push_back(alias);
      if (loop || ++hops > kMaxCnameHops) {
        ChainBroken(loop ? Outcome::kAliasLoop : Outcome::kAliasTooLong, chain);
        return Verdict::kUnanswered;
      }
    }
    if (FirstAddress() >= 0) return Verdict::kAddress;
    if (aliases.empty()) {
      // The name asked has no alias here: an answer without an address is
      // its "no" (code 4, "not implemented", says nothing).
      if (SaidNo() || (bare && first)) return Verdict::kNoAddress;
      if (first) return open();
      ChainBroken(Outcome::kAliasUnanswered, chain);
      return Verdict::kUnanswered;
    }
    // The answer stops at an alias whose end it does not hold (a server that
    // cuts long chains, or a CNAME into a zone of another server): ask for
    // that name. A name in escaped form cannot be asked as it was sent.
    if (chain.back().find('\\') != std::string::npos) {
      ChainBroken(Outcome::kAliasUnanswered, chain);
      return Verdict::kUnanswered;
    }
    AliasOf = chain.front();
    question = chain.back();  // asked as it stands, never completed
  }
}

int CResolver::Resolve(const char* name) {
  LastVerdict = Verdict::kUnanswered;
  Unanswered = LookupAttempt();
  ClearRecords();
  if (name == nullptr) return -1;
  if (!Socket.IsOpen() && Initialize() != 0) return -2;
  size_t length = strlen(name);
  bool absolute = length > 0 && name[length - 1] == '.';
  bool complete = AppendDomain && !absolute;
  // Read the configuration when the domain is needed and missing, and
  // whenever there is no name server yet (an absolute name needs one too).
  if ((complete && Domain[0] == '\0') || ServerAddress == 0xFFFFFFFFu) GetDomain();
  int result = 0;
  const Verdict first =
      AskFollowing(complete ? std::string(name) + "." + Domain : std::string(name), false, &result);
  if (result == 0 || result == -3 || absolute) {
    LastVerdict = first;
  } else {
    // The name as given, as an absolute name: a last chance for an address.
    const Verdict bare = AskFollowing(std::string(name) + ".", true, &result);
    if (bare == Verdict::kAddress) {
      LastVerdict = Verdict::kAddress;
    } else {
      LastVerdict = first == Verdict::kNoAddress && bare == Verdict::kNoAddress
                        ? Verdict::kNoAddress
                        : Verdict::kUnanswered;
    }
  }
  if (LastVerdict == Verdict::kUnanswered && Unanswered.outcome != LookupAttempt::Outcome::kNone)
    NoteLookupFault(Unanswered);
  return result;
}
