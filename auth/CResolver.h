#ifndef TOVRA_AUTH_CRESOLVER_H
#define TOVRA_AUTH_CRESOLVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/LookupReport.h"
#include "platform/Socket.h"

/// The program's own DNS stub resolver, made fresh for each look-up: reads
/// the default domain and one name server from $ETC/resolv2, sends one
/// recursive type A query over UDP (again every third of a second while no
/// answer has come, for the first three seconds, then once a second), asks
/// over TCP when the answer is truncated, follows a CNAME chain that an
/// answer leaves open by asking for its last name, and indexes the records
/// of the response. What a look-up says of the name's address is its
/// Verdict: only a "no such name" or an answer without an address for the
/// chain's last name is a "no"; silence is never taken for one.
///
/// Sections: 1 answer, 2 authority, 3 additional. Positions of records and
/// RDATA point into Message and are valid until the next Resolve or the end
/// of the object.
class CResolver {
 public:
  /// Largest answer taken: a TCP message's two-byte length allows 65,535.
  static constexpr int kMessageSize = 65535;
  /// Largest datagram taken (queries carry no EDNS, so servers send 512 at most).
  static constexpr int kDatagramSize = 1024;
  static constexpr int kDomainSize = 512;
  /// Longest query: header, a name of 255 octets, QTYPE and QCLASS.
  static constexpr int kMaxQueryLength = 12 + 255 + 4;

  /// Longest wait for one question that TOVRA_DNS_TIMEOUT or DnsTimeout may ask.
  static constexpr int kMaxTimeout = 30;
  /// The wait of the service and the one-shot steps when nothing sets one:
  /// a slow or lossy path costs them a late outcome, not a wrong one.
  static constexpr int kStepTimeout = 3;
  /// CNAME links followed for one name, over all the answers together.
  static constexpr int kMaxCnameHops = 20;

  CResolver();
  ~CResolver();
  CResolver(const CResolver&) = delete;
  CResolver& operator=(const CResolver&) = delete;

  /// Opens and binds Socket: 0; -1 no socket; -2 the bind failed.
  int Initialize();
  /// Where resolvers take the default domain and the name server from.
  struct Source {
    /// The config's Domain and NameServer, used instead of any file.
    bool configured = false;
    std::string domain;
    uint32_t address = 0xFFFFFFFFu;  // network byte order
    uint16_t port = 53;
    /// The file read when ETC is not set; "" none (ETC or nothing, as the shell).
    std::string fallback_path;
    /// The config file that set a configured source, for advice.
    std::string origin;
  };
  /// The source of every resolver's GetDomain from now on (thread-safe).
  static void SetSource(const Source& source);
  static Source CurrentSource();

  /// Reads the source set by SetSource (by default $ETC/resolv2) into Domain,
  /// ServerAddress and ServerPort: 0, or -1 to -5.
  int GetDomain();
  /// GetDomain for the given source: a caller can try a source before it
  /// sets it. LastConfig says what a file came to.
  int ReadSource(const Source& source);
  /// Parses the two lines of the configuration ("domain D", "nameserver A")
  /// into Domain and ServerAddress: 0; -4 a line is not its keyword's line
  /// (or the domain is longer than 511 characters); -5 a keyword without value.
  int ParseConfig(const char* line1, const char* line2);
  /// Lays the query for name out in Message (a fresh random ID) and sets
  /// QueryLength; -1 when the name cannot be encoded. Sends nothing.
  int BuildQuery(const char* name);
  /// Builds the query and sends it on the socket, connected to the name
  /// server: 0; -1 no socket, no name server or a name that cannot be
  /// encoded; -2 the send failed.
  int SendQuery(const char* name);
  /// Waits for and takes the response, sending the same query again at a
  /// third and two thirds of Timeout, and asking over TCP when the answer is
  /// truncated: 0; -1 no socket; -3 nothing within Timeout, or nothing
  /// listens on the server's port; -4 the receive failed; -5 the response
  /// was rejected, or it was truncated, holds no address for the name and
  /// TCP failed.
  int RecieveResponse();
  /// Accepts Message[0..ResponseLength) as the answer to the query in
  /// Message[0..QueryLength) as it was sent and builds Records: 0; -1 no query
  /// or no response; -2 an error code, or a malformed response.
  int ProcessResponse();
  /// Decodes the name at `at` into out (size bytes); returns the bytes the
  /// name occupies at `at`, or a negative value when it cannot be decoded.
  int ExtractName(char* out, int size, const unsigned char* at);
  /// Bytes the name at `at` occupies in place; -1 when `at` is null or the
  /// name runs past the response.
  int GetNameSpace(const unsigned char* at);
  /// Place of the record in Records: >= 0; -1 no Records; -2 index out of
  /// range; -3 invalid section.
  int GetPosition(int section, int index);
  /// Owner name of the record into out: its size in the record; -1 out null
  /// or size < 4; -2 no such record.
  int GetName(int section, int index, char* out, int size);
  /// The record's TYPE, 0 to 65535; -2 when there is no such record.
  int GetType(int section, int index);
  /// The record's CLASS, 0 to 65535; -2 when there is no such record.
  int GetClass(int section, int index);
  /// The TTL's 32 bits (so 4294967294 reads as -2, the failure result).
  int GetTTL(int section, int index);
  /// Start of the record's RDATA in Message; nullptr when there is no such record.
  const unsigned char* GetRR(int section, int index);
  /// RDLENGTH of the record; -2 when there is no such record.
  int GetRRLength(int section, int index);
  /// 0 a response was accepted; -1 name is null; -2 no socket; -3 no query
  /// could be sent; -4 no response was accepted for an absolute name.
  /// LastVerdict says what it came to for the name's address.
  int Resolve(const char* name);

  /// Index in the answer section of the first address record (type A, four
  /// octets) of the question's name, or of the name its chain of
  /// CNAME records in the answer leads to; -1 when there is none. Records of
  /// other names (a CNAME that leads nowhere) never count.
  int FirstAddress();
  /// How many answer records FirstAddress could name (0 when none).
  int AddressCount();

  /// What a look-up says of the name's address.
  enum class Verdict {
    kAddress,     // an accepted answer holds an address for it
    kNoAddress,   // "no such name", or an answer without an address for it
    kUnanswered,  // no answer that says either (silence, a failure, a refusal)
  };
  /// Of the last Resolve. A relative name is first asked completed with the
  /// domain: that answer decides, unless the name as given (asked after a
  /// "no") brings an address. That second question can only hold an
  /// address as the server's own local data, so any response to it without
  /// one is its "no"; only silence leaves it open.
  Verdict LastVerdict = Verdict::kUnanswered;

  /// Sets the Timeout of every resolver made from now on (whole seconds, 1 to
  /// kMaxTimeout; the service's DnsTimeout key calls it): false, and nothing
  /// changed, for any other value.
  static bool SetDefaultTimeout(int seconds);
  /// Undoes SetDefaultTimeout: new resolvers take TOVRA_DNS_TIMEOUT or the
  /// fallback again (a config that no longer sets DnsTimeout).
  static void ClearDefaultTimeout();
  /// The Timeout new resolvers start with: the last SetDefaultTimeout, else
  /// TOVRA_DNS_TIMEOUT when it is valid (a warning on stderr, once, when it
  /// is set and not), else the fallback (1, or SetFallbackTimeout's).
  static int DefaultTimeout();
  /// The wait when neither the config nor TOVRA_DNS_TIMEOUT gives one (the
  /// shell keeps 1 s; the service and the one-shot steps take kStepTimeout).
  static void SetFallbackTimeout(int seconds);

  /// While one lives, the look-ups of its thread may ask the questions of
  /// `names` (Resolve's arguments, in the order they will be resolved)
  /// ahead of time: only once a copy of a question has gone unanswered,
  /// the planned questions not asked yet go out too, their copies are sent
  /// on their own schedule while others wait, and the look-up that comes to
  /// one takes over its copies and whatever answer has come. The order of
  /// judgement stays that of the calls to Resolve. One made while another
  /// lives on the thread adds its names to that plan until it ends.
  class AskAhead {
   public:
    explicit AskAhead(const std::vector<std::string>& names);
    ~AskAhead();
    AskAhead(const AskAhead&) = delete;
    AskAhead& operator=(const AskAhead&) = delete;

   private:
    int depth_ = 0;  // 0 the plan's owner; else the names it added carry it
  };

  /// The query as built, then the response (kMessageSize bytes, on the heap:
  /// a resolver lives on the stack of threads with small stacks).
  unsigned char* const Message;
  /// Copy of the query last built: Message is overwritten by the response,
  /// and the response must echo this query's ID and question.
  unsigned char Query[kMaxQueryLength];
  /// Offsets in Message of each record's owner name: answers, authority, additional.
  std::vector<int> Records;
  /// Whether Records describes an accepted response (it may hold no record).
  bool HaveRecords = false;
  platform::Socket Socket;
  /// Length of the query last built; 0 marks the exchange as void.
  int QueryLength = 0;
  /// Length of the datagram taken as the response.
  int ResponseLength = 0;
  /// QTYPE of every query (its low 16 bits are sent).
  int QueryType = 1;
  /// Seconds to wait for the response to one query, re-sends included.
  int Timeout = 1;
  /// Datagrams sent for the question now asked (1 to 3).
  int Tries = 0;
  /// The response code of the last response that matched the query; -1 none.
  int ResponseCode = -1;
  /// Whether the accepted response came over TCP (the UDP one was truncated).
  bool OverTcp = false;
  /// What the last attempt came to, and what reading resolv2 came to.
  LookupAttempt LastAttempt;
  ConfigReport LastConfig;
  /// ANCOUNT, NSCOUNT, ARCOUNT of the accepted response; -1 when there is none.
  int AnswerCount = -1;
  int AuthorityCount = -1;
  int AdditionalCount = -1;
  /// The config file whose NameServer is asked; "" when resolv2 gave it.
  std::string ConfiguredIn;
  /// Default domain from resolv2 (at most 511 characters).
  char Domain[kDomainSize];
  /// Whether Resolve completes a name without a final dot with Domain.
  bool AppendDomain = true;
  /// Name server, network byte order; all ones means none.
  uint32_t ServerAddress = 0xFFFFFFFFu;
  /// Destination port of queries, host byte order: 53, or TOVRA_DNS_PORT.
  uint16_t ServerPort = 53;

 private:
  /// Whether Message[0..length) answers the query in Query: same ID, QR set,
  /// one question equal to ours.
  bool MatchesQuery(const unsigned char* data, int length) const;
  /// Asks the question of Query again over TCP before deadline (monotonic
  /// ms); true when Message then holds an accepted answer. Else *why says
  /// what failed, and ResponseCode is that of a matching answer refused.
  bool AskOverTcp(long long deadline, std::string* why);
  /// One question for the name as it is sent: 0 a response was accepted.
  int Ask(const std::string& name);
  /// Ask, then the chain of CNAMEs followed to its end: the verdict of the
  /// name asked; *result Resolve's result for it. bare: the name as given
  /// after the completed one got a "no", where any response without an
  /// address (a refusal too) is a "no".
  Verdict AskFollowing(const std::string& name, bool bare, int* result);
  /// The CNAME links of the accepted answer from its question's name: the
  /// names they lead to, in order (none when the name has no alias here).
  std::vector<std::string> AliasesInAnswer();
  /// Reports a chain that ended without a verdict (a loop, too long, a link
  /// unanswered) to the observer.
  void ChainBroken(LookupAttempt::Outcome outcome, const std::vector<std::string>& chain);
  /// Takes over the question for name sent ahead, when there is one.
  bool AdoptAhead(const std::string& name);
  /// The number of address records FirstAddress could name; *first the first.
  int AddressRecords(int* first);
  int FindAddressRecords(int* first);
  /// Whether the outcome of the last question is a "no" for the name's
  /// address: "no such name", or an accepted answer without one (code 0).
  bool SaidNo() const;
  /// Takes data as the response and processes it; QueryLength survives a
  /// rejection when keep_query is set (a fallback may follow).
  int Accept(const unsigned char* data, int length, bool keep_query);
  /// Ends the attempt with result, recording its outcome for the observer.
  int Finish(LookupAttempt::Outcome outcome, int result);
  /// Decodes the name at offset in the response (bounds, loops and label
  /// types checked). Writes the text into out when out is not null; returns
  /// the octets the name occupies in place, or -1.
  int DecodeName(int offset, char* out, int size) const;
  /// Octets the name at offset occupies in place, checked as DecodeName
  /// checks it; each label position is followed once per response, so that
  /// accepting a response costs time linear in its size.
  int ValidateName(int offset);
  /// Offset in Message of the fixed fields behind the record's owner name; -1.
  int FixedFields(int section, int index);
  void ClearRecords();

  /// When the question now asked began (monotonic ms): the deadline counts
  /// from there; its first copy went out at FirstCopyMs (earlier when it was
  /// sent ahead), and the re-sends count from that.
  long long SentAtMs = 0;
  long long FirstCopyMs = 0;
  /// The name whose CNAME chain the question now asked follows; "" none.
  std::string AliasOf;
  /// Why the look-up now resolved has no verdict, once known.
  LookupAttempt Unanswered;
  /// Offsets in Message of each record's fixed fields (TYPE...), beside Records.
  std::vector<int> Fields;
  /// Per label position of the response: the octets and pointer jumps of the
  /// name from there to its end, once known (0 octets: not yet known).
  struct NameFacts {
    int16_t octets;
    int16_t jumps;
    int16_t in_place;  // octets from there to the end of its run in place
  };
  /// Sized to the response on each acceptance.
  std::vector<NameFacts> Known;
  /// AddressRecords' result for the accepted response, once found.
  bool AddressesKnown = false;
  int FirstAddressAt = -1;
  int AddressTotal = 0;
  std::unique_ptr<unsigned char[]> Storage;
};

#endif
