/*
 * Answers DNS queries on loopback from scripts looked up by name, over UDP and over TCP on the
 * same port number. The UDP thread runs Serve, which hands each datagram to Reply; that sends the
 * answers at once or puts them in pending_ for Serve to send when due. The TCP thread takes one
 * connection at a time and has its own scripts. Both threads share the tables and counters under
 * mutex_, and scripts run outside that lock because some of them take it. The in_hand_ and taken_
 * counters let Settled tell whether work is still under way, and ResolverEnv points this process's
 * resolver settings at the server.
 */
#include "tests/FakeNameServer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

#include "platform/Clock.h"

namespace {

// The fake serves in real time whatever clock the client under test reads:
// its own idle waits must not move a test's stepped clock.
long long RealMs() { return platform::Clock::System().MonotonicMs(); }

/// Whether fd has something to read now.
bool ReadableNow(int fd) {
  // A timeout of 0 only looks and never waits, so this can be called with mutex_ held.
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) == 1;
}

}  // namespace

// When only the wake pipe is readable the result is 0, so callers go round their loop and see
// stop_. Hang-ups and errors count as readable, since the receive that follows is what reports
// them.
int FakeNameServer::WaitReadable(platform::Socket& s, int ms) const {
  pollfd p[2] = {{s.Fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  if (poll(p, 2, ms) <= 0) return 0;
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

// Marks one query or connection as being worked on for the life of the object. Both ends lock
// mutex_, so it must not be created or destroyed with that lock held.
FakeNameServer::InHand::InHand(FakeNameServer& server) : server_(server) {
  std::lock_guard<std::mutex> lock(server_.mutex_);
  ++server_.in_hand_;
}

FakeNameServer::InHand::~InHand() {
  std::lock_guard<std::mutex> lock(server_.mutex_);
  // Both counters change under one lock, so Settled cannot see the work as finished but not yet
  // counted.
  --server_.in_hand_;
  ++server_.taken_;
}

// Gives -1 while something is being handled, waits for its time or sits unread in a socket, and
// otherwise the number of items taken so far. A caller that gets the same number twice knows that
// nothing was taken in between.
long long FakeNameServer::Settled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // What waits in a queue is taken in hand under this lock, so it shows as
  // one or the other.
  if (in_hand_ > 0 || !pending_.empty() || ReadableNow(socket_.Fd()) || ReadableNow(tcp_.Fd()))
    return -1;
  return taken_;
}

platform::Endpoint FakeNameServer::LastSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_source_;
}

void FakeNameServer::SendFromServer(const Bytes& datagram, const platform::Endpoint& to) {
  // sendto itself: a full buffer drops the datagram instead of waiting in
  // the test's clock.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // An endpoint's address is already in network order but its port is in host order, so only the
  // port is converted.
  sa.sin_addr.s_addr = to.address;
  sa.sin_port = htons(to.port);
  (void)sendto(socket_.Fd(), datagram.data(), datagram.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

namespace {

// Tables are filled and searched with this form, because DNS names ignore case: "Host.Test."
// becomes "host.test". One trailing dot is removed.
std::string Normalise(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

// High byte first, the order of DNS messages; Put32 builds on it, so 0x0A000001 goes out as 0A 00
// 00 01.
void Put16(FakeNameServer::Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void Put32(FakeNameServer::Bytes* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

/// Offset just behind the question's QNAME in a query (labels only, no pointers).
size_t QuestionNameEnd(const FakeNameServer::Bytes& q) {
  // The name starts after the 12-byte header. For the labels 2 'a' 'b' 1 'c' 0 the offset moves
  // from 12 to 15 and 17, where the zero stands, and the result is 18. A name cut short gives the
  // query's size.
  size_t at = 12;
  while (at < q.size() && q[at] != 0 && q[at] < 64) at += 1 + q[at];
  return at < q.size() ? at + 1 : q.size();
}

}  // namespace

FakeNameServer::FakeNameServer(std::string domain)
    : domain_(std::move(domain)), other_socket_(platform::Socket::Udp()) {
  // The TCP listener takes the UDP port's number; when that number is taken
  // for TCP, another pair is tried.
  for (int attempt = 0; attempt < 20 && !tcp_.IsOpen(); ++attempt) {
    // Each try takes a new UDP socket and so a new port number. If no try succeeds, tcp_ stays
    // closed and ServeTcp returns at once.
    socket_ = platform::Socket::Udp();
    platform::Endpoint local;
    if (!socket_.BindLoopback(0) || !socket_.LocalEndpoint(&local)) continue;
    port_ = local.port;
    platform::Socket tcp = platform::Socket::Tcp();
    if (tcp.BindLoopback(port_) && tcp.Listen()) tcp_ = std::move(tcp);
  }
  // A second port of its own, so that a script can send replies from somewhere other than where
  // the query went.
  other_socket_.BindLoopback(0);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // The threads start last because they use the sockets and the pipe straight away.
  thread_ = std::thread([this] { Serve(); });
  tcp_thread_ = std::thread([this] { ServeTcp(); });
}

// The byte in the pipe is never read, so it wakes both threads and cuts short their later waits
// too. The pipe is closed only after both joins, as the threads poll it until they end.
FakeNameServer::~FakeNameServer() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (tcp_thread_.joinable()) tcp_thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Applies to UDP names that have no script; a script for a name comes first.
void FakeNameServer::AnswerEveryName(const std::string& ipv4) {
  std::lock_guard<std::mutex> lock(mutex_);
  wildcard_ = ipv4;
}

void FakeNameServer::DropFirstCopies() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_first_ = true;
}

void FakeNameServer::DelayReplies(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ms_ = ms;
}

void FakeNameServer::AddTcp(const std::string& name, TcpScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  tcp_scripts_[Normalise(name)] = std::move(script);
}

int FakeNameServer::TcpQueryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tcp_queries_;
}

// Each record takes 2 + 2 + 2 + 4 + 2 + 4 = 16 bytes, so count also sets the size of the reply: 32
// records alone fill 512 bytes, the classic limit for DNS over UDP. In 0xC00C the two top bits
// mark a pointer and the rest is offset 12, where the question's name starts.
FakeNameServer::Bytes FakeNameServer::AddressReply(const Bytes& query, int count, uint16_t flags) {
  Bytes b = ReplyStart(query, static_cast<uint16_t>(count), 0, 0, flags);
  for (int i = 0; i < count; ++i) {
    Put16(&b, 0xC00C);                                      // owner: pointer to the question's name
    Put16(&b, 1);                                           // TYPE A
    Put16(&b, 1);                                           // CLASS IN
    Put32(&b, 300);                                         // TTL
    Put16(&b, 4);                                           // RDLENGTH
    Put32(&b, 0x0A000000u + static_cast<uint32_t>(i + 1));  // 10.0.0.(i+1)
  }
  return b;
}

// DNS over TCP puts a two-byte length before each message, so 300 bytes are led by 01 2C. ServeTcp
// sends a script's result as it is, so a TCP script has to add this itself.
FakeNameServer::Bytes FakeNameServer::Framed(const Bytes& message) {
  Bytes b;
  Put16(&b, static_cast<uint16_t>(message.size()));
  b.insert(b.end(), message.begin(), message.end());
  return b;
}

// A later script for the same name replaces the earlier one.
void FakeNameServer::AddScript(const std::string& name, Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[Normalise(name)] = std::move(script);
}

void FakeNameServer::AddRaw(const std::string& name, Raw raw) {
  AddScript(name, [raw](const Bytes& q) {
    Bytes b = raw(q);
    std::vector<Datagram> out;
    // An empty result means that nothing is sent, not that an empty datagram goes out.
    if (!b.empty()) out.push_back({b, false});
    return out;
  });
}

// Unlike a name without a script, which still gets the wildcard address or a name error.
void FakeNameServer::AddSilence(const std::string& name) {
  AddScript(name, [](const Bytes&) { return std::vector<Datagram>(); });
}

// Repeated calls for one name add records. The script reads the list when a query comes, so a
// reply carries the addresses added up to then, each with its own TTL.
void FakeNameServer::AddAddress(const std::string& name, const std::string& ipv4, uint32_t ttl) {
  uint32_t address = 0;  // network order
  platform::ParseIPv4(ipv4.c_str(), &address);
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
  uint32_t host_order =
      (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  std::string key = Normalise(name);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_[key].push_back({host_order, ttl});
  }
  AddRaw(name, [this, key](const Bytes& q) {
    std::vector<std::pair<uint32_t, uint32_t>> records;
    {
      // Taking the lock here works because Reply calls scripts after it has released mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      records = addresses_[key];
    }
    Bytes b = ReplyStart(q, static_cast<uint16_t>(records.size()));
    for (const auto& [addr, record_ttl] : records) {
      Put16(&b, 0xC00C);  // owner: pointer to the question's name
      Put16(&b, 1);       // TYPE A
      Put16(&b, 1);       // CLASS IN
      Put32(&b, record_ttl);
      Put16(&b, 4);  // RDLENGTH
      Put32(&b, addr);
    }
    return b;
  });
}

void FakeNameServer::AddNameError(const std::string& name) {
  // The flags mark a response with recursion desired and available and code 3, name error.
  AddRaw(name, [](const Bytes& q) { return ReplyStart(q, 0, 0, 0, 0x8183); });
}

void FakeNameServer::AddNoAnswer(const std::string& name) {
  AddRaw(name, [](const Bytes& q) {
    Bytes b = ReplyStart(q, 0, 1);
    Put16(&b, 0xC00C);  // owner: the question's name
    Put16(&b, 6);       // TYPE SOA
    Put16(&b, 1);       // CLASS IN
    // Resolvers that cache a negative answer use the smaller of this TTL and the last SOA number,
    // here 60 and 1, so it is kept for one second at most.
    Put32(&b, 60);
    Put16(&b, 22);   // RDLENGTH: two root names and five 32-bit numbers
    b.push_back(0);  // MNAME: root
    b.push_back(0);  // RNAME: root
    for (int i = 0; i < 5; ++i) Put32(&b, 1);
    return b;
  });
}

// The query's ID is copied so that the client can match the reply; a query too short to have one
// gets zeroes. The counts go in as given and are not compared with the records that follow.
FakeNameServer::Bytes FakeNameServer::Header(const Bytes& query, uint16_t flags, uint16_t qd,
                                             uint16_t an, uint16_t ns, uint16_t ar) {
  Bytes b;
  b.push_back(query.size() > 0 ? query[0] : 0);
  b.push_back(query.size() > 1 ? query[1] : 0);
  Put16(&b, flags);
  Put16(&b, qd);
  Put16(&b, an);
  Put16(&b, ns);
  Put16(&b, ar);
  return b;
}

FakeNameServer::Bytes FakeNameServer::Question(const Bytes& query) {
  // The four extra bytes are QTYPE and QCLASS. Both ends are held within the query, so a truncated
  // one yields a shorter or empty question and not a read past its end.
  size_t end = QuestionNameEnd(query) + 4;
  if (end > query.size()) end = query.size();
  return Bytes(query.begin() + (query.size() > 12 ? 12 : static_cast<long>(query.size())),
               query.begin() + static_cast<long>(end));
}

// The question is copied byte for byte right behind the header, letter case included, which is
// what makes 0xC00C a valid owner name in the records added later.
FakeNameServer::Bytes FakeNameServer::ReplyStart(const Bytes& query, uint16_t an, uint16_t ns,
                                                 uint16_t ar, uint16_t flags) {
  Bytes b = Header(query, flags, 1, an, ns, ar);
  Bytes q = Question(query);
  b.insert(b.end(), q.begin(), q.end());
  return b;
}

std::string FakeNameServer::QueryName(const Bytes& query) {
  std::string name;
  size_t at = 12;
  while (at < query.size() && query[at] != 0 && query[at] < 64) {
    size_t n = query[at];
    if (at + 1 + n > query.size()) break;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&query[at + 1]), n);
    at += 1 + n;
  }
  return name;
}

// Tries the whole name first and then the name without the server's domain, so with the domain
// "example.test" a query for "host.example.test" finds a script added as "host". The pointer leads
// into the map, so the caller holds mutex_ until it has copied the value.
template <typename Map>
const typename Map::mapped_type* FakeNameServer::FindIn(const Map& map,
                                                        const std::string& name) const {
  std::string key = Normalise(name);
  auto it = map.find(key);
  if (it != map.end()) return &it->second;
  std::string suffix = "." + Normalise(domain_);
  // The suffix starts with a dot, so "notexample.test" does not pass for a name inside
  // "example.test". The strict size test keeps the shortened name from being empty.
  if (key.size() > suffix.size() &&
      key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
    it = map.find(key.substr(0, key.size() - suffix.size()));
    if (it != map.end()) return &it->second;
  }
  return nullptr;
}

const FakeNameServer::Script* FakeNameServer::Find(const std::string& name) const {
  return FindIn(scripts_, name);
}

void FakeNameServer::Reply(const Bytes& query, const platform::Endpoint& from) {
  Script script;
  std::string wildcard;
  int delay = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the drop below, so dropped copies show up in Queries and QueryCount.
    queries_.push_back(query);
    last_source_ = from;
    // Whole messages are compared, ID included, so a retry under a new ID counts as a first copy
    // and is dropped as well.
    if (drop_first_ && std::find(seen_.begin(), seen_.end(), query) == seen_.end()) {
      seen_.push_back(query);
      return;
    }
    const Script* found = Find(QueryName(query));
    // Copied so that it can run after the lock is released; AddAddress's script takes mutex_
    // itself and would deadlock otherwise.
    if (found != nullptr) script = *found;
    wildcard = wildcard_;
    delay = delay_ms_;
  }
  std::vector<Datagram> replies;
  if (script) {
    replies = script(query);
  } else if (!wildcard.empty()) {
    Bytes b = AddressReply(query, 1);
    uint32_t address = 0;  // network order, as the record carries it
    platform::ParseIPv4(wildcard.c_str(), &address);
    // The address is the last field of the single record, so the final four bytes are overwritten.
    // Both sides are in network order, so nothing is swapped.
    memcpy(&b[b.size() - 4], &address, 4);
    replies.push_back({b, false});
  } else {
    replies.push_back({ReplyStart(query, 0, 0, 0, 0x8183), false});
  }
  for (const Datagram& d : replies) {
    // The general delay and the datagram's own add up: 50 and 100 make it due in 150 ms. A reply
    // without any delay leaves at once, even ahead of delayed ones listed before it.
    if (delay + d.after_ms > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back({RealMs() + delay + d.after_ms, d, from});
      continue;
    }
    platform::Socket& out = d.from_other_port ? other_socket_ : socket_;
    out.SendTo(d.bytes.data(), d.bytes.size(), from.address, from.port);
  }
}

void FakeNameServer::Serve() {
  while (!stop_) {
    long long now = RealMs();
    // Shortened to the time left for the nearest pending reply: with 7 ms to go the wait is 7, not
    // 20.
    int wait = 20;
    std::vector<Pending> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].due > now) {
          long long left = pending_[i].due - now;
          if (left < wait) wait = static_cast<int>(left);
          ++i;
          continue;
        }
        due.push_back(pending_[i]);
        // Erasing moves the next entry to index i, so i stays where it is.
        pending_.erase(pending_.begin() + static_cast<long>(i));
      }
      // Still in hand until sent.
      if (!due.empty()) ++in_hand_;
    }
    if (!due.empty()) {
      for (const Pending& p : due) {
        platform::Socket& out = p.datagram.from_other_port ? other_socket_ : socket_;
        out.SendTo(p.datagram.bytes.data(), p.datagram.bytes.size(), p.to.address, p.to.port);
      }
      // taken_ is left alone here, because the query was already counted when its InHand ended.
      std::lock_guard<std::mutex> lock(mutex_);
      --in_hand_;
      continue;
    }
    if (WaitReadable(socket_, wait) != 1) continue;
    // Made before the datagram is read, so that Settled finds the query either in the socket or in
    // hand and never in neither place.
    InHand in_hand(*this);
    uint8_t buffer[4096];
    platform::Endpoint from;
    long n = socket_.RecvFrom(buffer, sizeof buffer, &from);
    if (n <= 0) continue;
    Reply(Bytes(buffer, buffer + n), from);
  }
}

namespace {

/// Reads exactly n bytes from a connection, giving up at stop or after 2 s.
template <typename Wait>
bool ReadExactly(platform::Socket& c, uint8_t* out, size_t n, const std::atomic<bool>& stop,
                 const Wait& wait_readable) {
  size_t done = 0;
  // The two seconds cover the whole read, not each receive, and run on the real clock.
  long long deadline = RealMs() + 2000;
  while (done < n && !stop && RealMs() < deadline) {
    // Short waits let the loop notice stop_ and the deadline while the client sends nothing.
    if (wait_readable(c, 20) != 1) continue;
    long got = c.Recv(out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return done == n;
}

}  // namespace

// The callback is run with mutex_ held, so it must not call methods of this server that take the
// lock, such as QueryCount.
void FakeNameServer::OnTcpSilence(std::function<void()> silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_tcp_silence_ = std::move(silent);
}

// Each connection carries one query. Others wait in the listen queue meanwhile, so a silent script
// holds them up until its client lets go.
void FakeNameServer::ServeTcp() {
  auto wait_readable = [this](platform::Socket& s, int ms) { return WaitReadable(s, ms); };
  while (!stop_ && tcp_.IsOpen()) {
    if (WaitReadable(tcp_, 20) != 1) continue;
    // Declared before the connection, so that it is closed while still in hand.
    auto in_hand = std::make_unique<InHand>(*this);
    platform::Socket c = tcp_.Accept(0);
    if (!c.IsOpen()) continue;
    uint8_t prefix[2];
    if (!ReadExactly(c, prefix, 2, stop_, wait_readable)) continue;
    // The prefix is big-endian: 00 1D announces a query of 29 bytes.
    Bytes query(static_cast<size_t>((prefix[0] << 8) | prefix[1]));
    if (!ReadExactly(c, query.data(), query.size(), stop_, wait_readable)) continue;
    TcpScript script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++tcp_queries_;
      // The wildcard address plays no part over TCP; a name without a TCP script has its
      // connection closed.
      const TcpScript* found = FindIn(tcp_scripts_, QueryName(query));
      if (found != nullptr) script = *found;
    }
    if (!script) continue;  // closed at once
    Bytes out = script(query);
    if (!out.empty()) {
      c.Send(out.data(), out.size());
      continue;
    }
    // Silent: hold the connection until the client lets go.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (on_tcp_silence_) on_tcp_silence_();
    }
    // From here the open connection no longer counts as work, so Settled can report again while
    // the client waits for an answer. The callback has already run by then.
    in_hand.reset();
    while (!stop_) {
      // What the client still sends is thrown away, and its hang-up ends the wait.
      if (WaitReadable(c, 20) != 1) continue;
      uint8_t junk[64];
      if (c.Recv(junk, sizeof junk) <= 0) break;
    }
  }
}

void FakeNameServer::WriteResolv(const TempDir& dir) const {
  dir.Write("resolv2", "domain " + domain_ + "\nnameserver 127.0.0.1\n");
}

// Writes the resolver file into dir and returns the variables without setting them in this
// process, unlike ResolverEnv. The port goes in a variable because the nameserver line gives just
// an address.
std::map<std::string, std::string> FakeNameServer::Env(const TempDir& dir) const {
  WriteResolv(dir);
  return {{"ETC", dir.path()}, {"TOVRA_DNS_PORT", std::to_string(port_)}};
}

// UDP queries in order of arrival, repeats included; those over TCP are only counted, in
// tcp_queries_.
std::vector<FakeNameServer::Bytes> FakeNameServer::Queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

std::vector<std::string> FakeNameServer::QueriedNames() const {
  std::vector<std::string> names;
  for (const Bytes& q : Queries()) names.push_back(QueryName(q));
  return names;
}

int FakeNameServer::QueryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(queries_.size());
}

// The old values are saved before they are overwritten. The environment belongs to the whole
// process, so guards that overlap have to end in reverse order.
ResolverEnv::ResolverEnv(const FakeNameServer& dns, const TempDir& etc) {
  dns.WriteResolv(etc);
  Save("ETC");
  Save("TOVRA_DNS_PORT");
  setenv("ETC", etc.path().c_str(), 1);
  setenv("TOVRA_DNS_PORT", std::to_string(dns.port()).c_str(), 1);
}

// Writes no file and uses the directory as it stands.
ResolverEnv::ResolverEnv(const std::string& etc, uint16_t port) {
  Save("ETC");
  Save("TOVRA_DNS_PORT");
  setenv("ETC", etc.c_str(), 1);
  setenv("TOVRA_DNS_PORT", std::to_string(port).c_str(), 1);
}

ResolverEnv::~ResolverEnv() {
  for (const auto& [name, value] : saved_) {
    if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
    else unsetenv(name.c_str());
  }
}

// The flag tells an unset variable from one set to an empty value, so that the destructor can
// remove the first and restore the second. The value is copied because a later setenv may
// invalidate getenv's pointer.
void ResolverEnv::Save(const char* name) {
  const char* v = getenv(name);
  saved_.push_back({name, {v != nullptr, v ? v : ""}});
}
