#ifndef TOVRA_TESTS_FAKENAMESERVER_H
#define TOVRA_TESTS_FAKENAMESERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "tests/TovraProcess.h"

/// A scripted DNS server for tests: UDP on 127.0.0.1 and an ephemeral port,
/// answered from its own thread. It records every query and replies what the
/// test scripted for the question's name. It encodes its replies itself, so a
/// bug in the resolver cannot hide behind the same bug here.
///
/// Names are matched without regard to case or a trailing dot: first exactly,
/// then as "<name>.<domain>" with the domain written into resolv2. A name with
/// no script gets a name error (response code 3), so detection moves on fast.
///
///   FakeNameServer dns;                      // domain "provider.test"
///   dns.AddAddress("tosauth", "127.0.0.1");  // answers tosauth and tosauth.provider.test
///   TempDir etc;
///   ProcessOptions o;
///   o.env = dns.Env(etc);                    // ETC=<etc with resolv2>, TOVRA_DNS_PORT=<port>
///
/// In-process tests use ResolverEnv (below) instead of Env.
class FakeNameServer {
 public:
  using Bytes = std::vector<uint8_t>;
  /// One datagram of a scripted reply.
  struct Datagram {
    Bytes bytes;
    /// Sent from a second socket, that is from another source port.
    bool from_other_port = false;
    /// Sent this long after the query came (added to DelayReplies).
    int after_ms = 0;
  };
  /// Given the query as received, the datagrams to send back (none: silence).
  using Script = std::function<std::vector<Datagram>(const Bytes& query)>;
  /// Given the query, the one datagram to send back (empty: silence).
  using Raw = std::function<Bytes(const Bytes& query)>;

  explicit FakeNameServer(std::string domain = "provider.test");
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& domain() const { return domain_; }

  /// Answers name with an A record (owner: a pointer to the question); each
  /// call for the same name adds one more record.
  void AddAddress(const std::string& name, const std::string& ipv4, uint32_t ttl = 300);
  /// Answers name with response code 3 (name error).
  void AddNameError(const std::string& name);
  /// Answers name with response code 0, no answer and one SOA authority record.
  void AddNoAnswer(const std::string& name);
  /// Answers name with crafted bytes.
  void AddRaw(const std::string& name, Raw raw);
  void AddScript(const std::string& name, Script script);
  /// Drops every query for name (the client's wait runs out).
  void AddSilence(const std::string& name);
  /// Answers every name that has no script with one A record (a wildcard
  /// resolver), instead of a name error.
  void AnswerEveryName(const std::string& ipv4);
  /// Drops the first copy of every distinct query (same ID and question);
  /// later copies are answered as scripted.
  void DropFirstCopies();
  /// Sends every reply this long after its query came.
  void DelayReplies(int ms);

  /// Over TCP on the same port (RFC 7766 framing): given the query, the bytes
  /// to write back, length prefixes included (none: the connection stays
  /// open and silent until the client closes it). Without a TCP script for
  /// the name the connection is closed at once.
  using TcpScript = std::function<Bytes(const Bytes& query)>;
  void AddTcp(const std::string& name, TcpScript script);
  /// Called on the server's thread when a TCP query gets no answer (its
  /// script returned nothing): from then on the client waits in vain.
  void OnTcpSilence(std::function<void()> silent);
  /// Whether the TCP listener could be opened on the UDP port's number.
  bool tcp_listening() const { return tcp_.IsOpen(); }
  /// The queries received over TCP, in order.
  int TcpQueryCount() const;

  /// For SteppedClock::FollowPeer: -1 while a datagram or connection waits
  /// to be taken or is being answered, or a reply is still to go; else how
  /// many it has taken. Drops and silences leave it settled.
  long long Settled() const;
  /// Where the last query came from.
  platform::Endpoint LastSource() const;
  /// Sends a datagram from the server's port, as its replies go (any thread).
  void SendFromServer(const Bytes& datagram, const platform::Endpoint& to);

  /// Writes "domain <domain>" and "nameserver 127.0.0.1" as resolv2 into dir.
  void WriteResolv(const TempDir& dir) const;
  /// WriteResolv, then the environment for RunProcess: ETC and TOVRA_DNS_PORT.
  std::map<std::string, std::string> Env(const TempDir& dir) const;

  /// The queries received, in order, and their question names (no trailing dot).
  std::vector<Bytes> Queries() const;
  std::vector<std::string> QueriedNames() const;
  int QueryCount() const;

  /// Builders for crafted replies: the header (ID copied from the query) and
  /// the query's question section; QueryName decodes the question's name.
  static Bytes Header(const Bytes& query, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns,
                      uint16_t ar);
  static Bytes Question(const Bytes& query);
  static std::string QueryName(const Bytes& query);
  /// Header(query, flags 0x8180, 1, an, ns, ar) followed by the question.
  static Bytes ReplyStart(const Bytes& query, uint16_t an, uint16_t ns = 0, uint16_t ar = 0,
                          uint16_t flags = 0x8180);
  /// ReplyStart with `count` A records 10.0.0.1, 10.0.0.2, ... (owner: a
  /// pointer to the question).
  static Bytes AddressReply(const Bytes& query, int count, uint16_t flags = 0x8180);
  /// A message behind its two-byte length, as TCP carries it.
  static Bytes Framed(const Bytes& message);

 private:
  void Serve();
  void ServeTcp();
  void Reply(const Bytes& query, const platform::Endpoint& from);
  const Script* Find(const std::string& name) const;
  template <typename Map>
  const typename Map::mapped_type* FindIn(const Map& map, const std::string& name) const;

  /// Marks a datagram or connection in hand for its scope.
  class InHand {
   public:
    explicit InHand(FakeNameServer& server);
    ~InHand();
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;

   private:
    FakeNameServer& server_;
  };
  /// Waits up to ms of real time for s to be readable: 1, or 0 (also when
  /// the server stops).
  int WaitReadable(platform::Socket& s, int ms) const;

  struct Pending {
    long long due;
    Datagram datagram;
    platform::Endpoint to;
  };

  std::string domain_;
  platform::Socket socket_;
  platform::Socket other_socket_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<void()> on_tcp_silence_;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, TcpScript> tcp_scripts_;
  platform::Socket tcp_;
  std::string wildcard_;
  bool drop_first_ = false;
  std::vector<Bytes> seen_;
  int delay_ms_ = 0;
  std::vector<Pending> pending_;  // guarded by mutex_
  int in_hand_ = 0;               // guarded by mutex_
  long long taken_ = 0;           // guarded by mutex_
  platform::Endpoint last_source_;
  int wake_[2] = {-1, -1};  // written to once at stop: ends every wait of the threads
  int tcp_queries_ = 0;
  std::thread tcp_thread_;
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> addresses_;
  std::vector<Bytes> queries_;
  std::thread thread_;
};

/// Points the resolvers of this process at a fake name server (ETC with its
/// resolv2, TOVRA_DNS_PORT) and restores the environment on destruction.
class ResolverEnv {
 public:
  ResolverEnv(const FakeNameServer& dns, const TempDir& etc);
  /// Only ETC (a resolv2 must be written by the test), TOVRA_DNS_PORT=port.
  ResolverEnv(const std::string& etc, uint16_t port);
  ~ResolverEnv();
  ResolverEnv(const ResolverEnv&) = delete;
  ResolverEnv& operator=(const ResolverEnv&) = delete;

 private:
  void Save(const char* name);
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

#endif
