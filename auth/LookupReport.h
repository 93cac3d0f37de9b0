#ifndef TOVRA_AUTH_LOOKUPREPORT_H
#define TOVRA_AUTH_LOOKUPREPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/MixedText.h"

/// What one question to the name server came to: the facts a diagnostic
/// needs to name a cause and its fix.
struct LookupAttempt {
  enum class Outcome {
    kNone,           // nothing was asked yet
    kAnswered,       // a response was accepted (it may hold no answer)
    kNameError,      // response code 3: no such name
    kServerFailure,  // response code 2
    kRefusedQuery,   // response code 5: the server will not answer us
    kMalformed,      // a response that matched but could not be read
    kTruncated,      // truncated, without an address for the name, and TCP failed
    kNoAnswer,       // nothing acceptable within the time
    kRefusedPort,    // ICMP port unreachable: nothing listens there
    kNotSent,        // no name server, or a name that cannot be sent
    kSendFailed,
    kReceiveFailed,
    // A CNAME chain that ends without a verdict (chain holds its names):
    kAliasLoop,        // it comes back to a name it passed
    kAliasTooLong,     // more than CResolver::kMaxCnameHops links
    kAliasUnanswered,  // the question for a link got no answer
  };
  Outcome outcome = Outcome::kNone;
  /// The name as sent (outside text: escape before showing it).
  std::string name;
  uint32_t server = 0xFFFFFFFFu;  // network byte order; all ones: none
  uint16_t port = 53;
  int tries = 0;            // datagrams sent
  int timeout = 1;          // seconds the attempt could wait
  int response_code = -1;   // of the last matching response
  int answers = -1;         // ANCOUNT of the accepted response
  int addresses = -1;       // of those, the addresses of the name (CNAMEs followed)
  std::string tcp_failure;  // why TCP failed after a truncated answer
  bool over_tcp = false;    // the accepted answer came over TCP
  /// A link of a CNAME chain: the name whose alias this question follows.
  std::string alias_of;
  /// An answer whose chain stops at an alias it holds no end for: that
  /// alias, asked next.
  std::string leads_to;
  /// The chain's names from the name asked, for the kAlias outcomes.
  std::vector<std::string> chain;
  /// The config file whose NameServer was asked; "" resolv2.
  std::string configured_in;
};

/// The last look-up of this thread that ended without an answer saying yes
/// or no (outcome kNone when none since the last clear), so that a step
/// that failed on it can name it.
LookupAttempt LastLookupFault();
void ClearLookupFault();
void NoteLookupFault(const LookupAttempt& attempt);
/// The look-up fault as words for a log or a cause ("no answer from
/// 192.0.2.53:53 for x.example within 3 s (9 tries)"), without the program's
/// prefix or a newline; empty for none. The names stay outside bytes, for
/// each sink to escape its own way.
MixedText LookupFaultWords(const LookupAttempt& attempt);

/// What reading $ETC/resolv2 came to, when it made the name server unknown.
struct ConfigReport {
  /// The result of GetDomain: 0, -1 ETC not set, -2 cannot be opened, -3
  /// fewer than two lines, -4 a line not in its form, -5 a keyword without
  /// value; 1 not read.
  int result = 1;
  int error = 0;     // errno of a failed open
  std::string path;  // the file's path
  int line = 0;      // 1 or 2: the line at fault
  std::string text;  // that line as read, without its line end
  /// The nameserver line holds no IPv4 address.
  bool no_address = false;
};

/// Told of every question the resolvers ask, so that a front end can show
/// progress and causes. Called on the thread that runs the look-up.
class LookupObserver {
 public:
  virtual ~LookupObserver() = default;
  /// The first copy of the query has gone unanswered for a third of the wait.
  virtual void Waiting(const LookupAttempt&) {}
  /// A question has been answered or given up.
  virtual void Finished(const LookupAttempt&) {}
  /// resolv2 could not be used: no name server is known.
  virtual void ConfigFailed(const ConfigReport&) {}
};

/// Installs the observer of every resolver (nullptr: none).
void SetLookupObserver(LookupObserver* observer);
LookupObserver* CurrentLookupObserver();

/// Outside text made safe for a terminal or a log: printable ASCII stays,
/// a backslash and a double quote are escaped, other bytes become \xHH.
std::string EscapeText(const std::string& text);

/// "192.0.2.53:53".
std::string ServerText(uint32_t server, uint16_t port);

/// The progress line while a silent name server is waited for, without a
/// line end: "tovra: waiting for 192.0.2.53:53 (dasprotocol.example)…".
std::string WaitingLine(const LookupAttempt& attempt);
/// One line (with its line end) naming the cause and the fix of a failed
/// question; empty for an answered one.
MixedText AttemptWords(const LookupAttempt& attempt);
/// One or two lines naming what is wrong with resolv2 and the expected form.
MixedText ConfigWords(const ConfigReport& config);
/// The text for a terminal: the outside bytes escaped (EscapeText).
std::string ForTerminal(const MixedText& text);
/// AttemptWords and ConfigWords for a terminal.
std::string AttemptLine(const LookupAttempt& attempt);
std::string ConfigLines(const ConfigReport& config);

/// Records the questions of a run of look-ups (detection) and, on request,
/// shows them on a stream as they happen.
class LookupRecorder : public LookupObserver {
 public:
  /// progress: the stream for the waiting line (nullptr none); a terminal
  /// gets it cleared in place, another stream a line of its own. verbose:
  /// every failed question's cause is shown as it ends. record: keep the
  /// questions for DetectionCauses (a recorder for a whole run keeps none).
  explicit LookupRecorder(FILE* progress = nullptr, bool terminal = false, bool verbose = false,
                          bool record = true);
  ~LookupRecorder() override;

  void Waiting(const LookupAttempt& attempt) override;
  void Finished(const LookupAttempt& attempt) override;
  void ConfigFailed(const ConfigReport& config) override;

  const std::vector<LookupAttempt>& attempts() const { return attempts_; }
  const ConfigReport& config() const { return config_; }
  void Clear();

  /// The lines that say why the questions recorded found nothing, and what
  /// to do about it (empty when nothing failed).
  MixedText DetectionCauses() const;

 private:
  void EndProgress();

  FILE* progress_;
  bool terminal_;
  bool verbose_;
  bool record_;
  bool showing_ = false;
  std::vector<LookupAttempt> attempts_;
  ConfigReport config_;
};

#endif
