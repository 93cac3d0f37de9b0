#include "auth/LookupReport.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "auth/CResolver.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "util/MixedText.h"
#include "util/Text.h"

namespace {

std::atomic<LookupObserver*> observer{nullptr};
thread_local LookupAttempt lookup_fault;

using Outcome = LookupAttempt::Outcome;

// Both forms carry their own double quotes, so messages insert them directly and not through
// Quoted, which would escape those quotes.
constexpr const char* kDomainForm = "\"domain <the provider's domain>\"";
constexpr const char* kServerForm = "\"nameserver <its name server's IPv4 address>\"";

MixedText Quoted(const std::string& text) { return Join({"\"", MixedText::Outside(text), "\""}); }

std::string Tries(int tries) {
  return Concat({std::to_string(tries), tries == 1 ? " try" : " tries"});
}

/// The file's name for a message: its path, or $ETC/resolv2 when not known.
MixedText FileName(const ConfigReport& config) {
  return config.path.empty() ? MixedText("$ETC/resolv2") : MixedText::Outside(config.path);
}

/// The first label of a name: what a look-up asks, with and without the domain.
std::string Stem(const std::string& name) { return name.substr(0, name.find('.')); }

/// Whether b is the same look-up as a, as silent in the same way.
bool SameSilence(const LookupAttempt& a, const LookupAttempt& b) {
  return b.outcome == Outcome::kNoAnswer && b.server == a.server && b.port == a.port &&
         b.timeout == a.timeout && Stem(b.name) == Stem(a.name);
}

/// A chain's names as a line shows them: a long one by its first two and
/// last two names and its length.
MixedText ChainText(const std::vector<std::string>& chain) {
  MixedText text;
  const size_t n = chain.size();
  for (size_t i = 0; i < n; ++i) {
    if (n > 6 && i == 2) {
      text += " -> ...";
      i = n - 3;
      continue;
    }
    text += Join({i == 0 ? "" : " -> ", MixedText::Outside(chain[i])});
  }
  if (n > 6) text += ", " + std::to_string(n - 1) + " links";
  return text;
}

/// The name asked, and for a link of a chain whose chain it follows.
MixedText NameText(const LookupAttempt& a) {
  if (a.alias_of.empty()) return MixedText::Outside(a.name);
  return Join({MixedText::Outside(a.name), " (in the CNAME chain of ",
               MixedText::Outside(a.alias_of), ")"});
}

/// The advice's words for where the name server was set.
MixedText ServerSetting(const LookupAttempt& a) {
  if (!a.configured_in.empty())
    return Join({"NameServer in ", MixedText::Outside(a.configured_in)});
  return "the nameserver line of resolv2";
}

bool All(const std::vector<LookupAttempt>& attempts, Outcome outcome) {
  for (const LookupAttempt& a : attempts) {
    if (a.outcome != outcome) return false;
  }
  // An empty list yields false, so "all refused" is not claimed when nothing was asked.
  return !attempts.empty();
}

}  // namespace

void SetLookupObserver(LookupObserver* o) { observer = o; }

LookupAttempt LastLookupFault() { return lookup_fault; }
void ClearLookupFault() { lookup_fault = LookupAttempt(); }
void NoteLookupFault(const LookupAttempt& attempt) { lookup_fault = attempt; }

MixedText LookupFaultWords(const LookupAttempt& attempt) {
  const MixedText words = AttemptWords(attempt);
  const std::string raw = words.Raw();
  size_t from = raw.compare(0, 7, "tovra: ") == 0 ? 7 : 0;
  size_t to = raw.size();
  while (to > from && raw[to - 1] == '\n') --to;
  return words.Slice(from, to);
}

LookupObserver* CurrentLookupObserver() { return observer.load(); }

std::string EscapeText(const std::string& text) {
  // The backslash has to be escaped along with the quote: otherwise a literal \x41 in the text
  // would look the same as an escaped byte, and UnescapeText could not restore it.
  return EscapeBytes(text, EscapeRule().Backslashed("\\\""));
}

std::string ServerText(uint32_t server, uint16_t port) {
  return Concat({platform::FormatIPv4(server), ":", std::to_string(port)});
}

std::string WaitingLine(const LookupAttempt& a) {
  return Concat(
      {"tovra: waiting for ", ServerText(a.server, a.port), " (", EscapeText(a.name), ")\u2026"});
}

MixedText AttemptWords(const LookupAttempt& a) {
  std::string server = ServerText(a.server, a.port);
  MixedText name = NameText(a);
  switch (a.outcome) {
    case Outcome::kNone: return "";
    case Outcome::kAnswered:
      if (a.answers == 0)
        return Join({"tovra: ", server, " knows ", name, " but has no record for it\n"});
      // A chain to follow: the next question says what it came to.
      if (a.addresses != 0 || !a.leads_to.empty()) return "";
      return Join(
          {"tovra: ", server, " answered for ", name,
           " without an address for it (only other records, or an alias that leads nowhere)\n"});
    case Outcome::kNameError:
      return Join({"tovra: ", server, " answered \"no such name\" for ", name, "\n"});
    case Outcome::kServerFailure:
      return Join({"tovra: ", server, " could not answer for ", name, " (server failure)\n"});
    case Outcome::kRefusedQuery:
      return Join({"tovra: ", server, " refused to answer for ", name,
                   " (it may not serve this address, or not recursively)\n"});
    case Outcome::kMalformed:
      return Join({"tovra: ", server, " sent an answer for ", name, " that could not be read\n"});
    case Outcome::kTruncated:
      return Join({"tovra: the answer from ", server, " for ", name, " was truncated, and TCP to ",
                   server, " failed: ", a.tcp_failure, "\n"});
    case Outcome::kNoAnswer:
      return Join({"tovra: no answer from ", server, " for ", name, " within ",
                   std::to_string(a.timeout), " s (", Tries(a.tries), ")\n"});
    case Outcome::kRefusedPort:
      return Join(
          {"tovra: ", server, " refused the query for ", name, ": nothing listens there\n"});
    case Outcome::kNotSent:
      if (a.server == 0xFFFFFFFFu)
        return Join({"tovra: ", name, " was not asked: no name server is known\n"});
      return Join({"tovra: ", name, " cannot be sent as a host name\n"});
    case Outcome::kSendFailed:
      return Join({"tovra: the query for ", name, " could not be sent to ", server, "\n"});
    case Outcome::kReceiveFailed:
      return Join({"tovra: receiving the answer for ", name, " from ", server, " failed\n"});
    case Outcome::kAliasLoop:
      return Join({"tovra: the CNAME chain of ", name, " loops (", ChainText(a.chain), ")\n"});
    case Outcome::kAliasTooLong:
      return Join({"tovra: the CNAME chain of ", name, " runs past ",
                   std::to_string(CResolver::kMaxCnameHops), " links (", ChainText(a.chain),
                   ")\n"});
    case Outcome::kAliasUnanswered:
      return Join({"tovra: the CNAME chain of ", name, " got no answer for its last name (",
                   ChainText(a.chain), ")\n"});
  }
  return "";
}

MixedText ConfigWords(const ConfigReport& c) {
  MixedText file = FileName(c);
  switch (c.result) {
    case -1:
      return Join({"tovra: ETC is not set: set it to the directory that holds resolv2 (the lines ",
                   kDomainForm, " and ", kServerForm, ")\n"});
    case -2:
      if (c.error == platform::kNotRegularFile) {
        return Join({"tovra: ", file, " is not a regular file: make it one that holds ",
                     kDomainForm, " and ", kServerForm, "\n"});
      }
      return Join({"tovra: cannot read ", file, ": ", strerror(c.error),
                   ": write it with the lines ", kDomainForm, " and ", kServerForm, "\n"});
    case -3:
      return Join({"tovra: ", file, " has fewer than two lines: expected ", kDomainForm, ", then ",
                   kServerForm, "\n"});
    case -4:
    case -5:
      return Join({"tovra: ", file, " line ", std::to_string(c.line), " is ", Quoted(c.text),
                   ": expected ", c.line == 1 ? kDomainForm : kServerForm, "\n"});
    default: break;
  }
  if (c.no_address) {
    return Join({"tovra: ", file, " line 2 is ", Quoted(c.text), ": expected ", kServerForm,
                 ", e.g. \"nameserver 192.0.2.53\"\n"});
  }
  return "";
}

std::string ForTerminal(const MixedText& text) { return text.Escaped(EscapeText); }

std::string AttemptLine(const LookupAttempt& a) { return ForTerminal(AttemptWords(a)); }

std::string ConfigLines(const ConfigReport& c) { return ForTerminal(ConfigWords(c)); }

LookupRecorder::LookupRecorder(FILE* progress, bool terminal, bool verbose, bool record)
    : progress_(progress), terminal_(terminal), verbose_(verbose), record_(record) {}

LookupRecorder::~LookupRecorder() { EndProgress(); }

// showing_ is set only by Waiting, after its null check, so progress_ can be used here without
// another. The escape sequence returns to the line's start and erases to its end.
void LookupRecorder::EndProgress() {
  if (!showing_) return;
  showing_ = false;
  // On a terminal the line goes away; elsewhere it stands as a line of its own.
  if (terminal_) fputs("\r\033[K", progress_);
  fflush(progress_);
}

void LookupRecorder::Waiting(const LookupAttempt& a) {
  // A terminal gets the waiting line even without verbose; another stream gets it only with
  // verbose.
  if (progress_ == nullptr || !(terminal_ || verbose_)) return;
  EndProgress();
  fputs(WaitingLine(a).c_str(), progress_);
  if (!terminal_) fputc('\n', progress_);
  // Off a terminal the line was already ended, so there is nothing left to erase later.
  showing_ = terminal_;
  fflush(progress_);
}

void LookupRecorder::Finished(const LookupAttempt& a) {
  // The waiting line has to go first, or the result would be printed on its tail.
  EndProgress();
  if (verbose_ && progress_ != nullptr) {
    fputs(AttemptLine(a).c_str(), progress_);
    fflush(progress_);
  }
  if (record_) attempts_.push_back(a);
}

void LookupRecorder::ConfigFailed(const ConfigReport& c) {
  if (verbose_ && progress_ != nullptr) {
    std::string lines = ConfigLines(c);
    // Every look-up reads the file again: say each new fault once.
    if (lines != ConfigLines(config_)) fputs(lines.c_str(), progress_);
    fflush(progress_);
  }
  config_ = c;
}

void LookupRecorder::Clear() {
  attempts_.clear();
  config_ = ConfigReport();
}

MixedText LookupRecorder::DetectionCauses() const {
  MixedText config = ConfigWords(config_);
  if (!config.empty()) return config;
  if (attempts_.empty()) return "";
  const LookupAttempt& first = attempts_.front();
  std::string server = ServerText(first.server, first.port);
  if (All(attempts_, Outcome::kRefusedPort)) {
    if (!first.configured_in.empty()) {
      return Join({"tovra: ", server, " refused every query: nothing listens there; check ",
                   ServerSetting(first), "\n"});
    }
    return Join(
        {"tovra: ", server,
         " refused every query: nothing listens there; check the nameserver line of resolv2 "
         "and TOVRA_DNS_PORT\n"});
  }
  if (All(attempts_, Outcome::kNameError)) {
    MixedText names;
    for (const LookupAttempt& a : attempts_) {
      if (!names.empty()) names += ", ";
      names += MixedText::Outside(a.name);
    }
    const MixedText check = first.configured_in.empty()
                                ? MixedText("the domain line of resolv2")
                                : Join({"Domain in ", MixedText::Outside(first.configured_in)});
    return Join({"tovra: ", server, " answered \"no such name\" for every family's test name (",
                 names, "): check ", check, " and that this is the provider's name server\n"});
  }
  MixedText lines;
  bool silent = false;
  for (size_t i = 0; i < attempts_.size(); ++i) {
    const LookupAttempt& a = attempts_[i];
    silent = silent || a.outcome == Outcome::kNoAnswer;
    // A silent server once per look-up: its names (the name completed with
    // the domain, then as given) in one line, not a line each.
    size_t j = i + 1;
    while (a.outcome == Outcome::kNoAnswer && j < attempts_.size() &&
           SameSilence(a, attempts_[j])) {
      ++j;
    }
    if (j == i + 1) {
      lines += AttemptWords(a);
      continue;
    }
    MixedText names;
    int fewest = a.tries, most = a.tries;
    for (size_t k = i; k < j; ++k) {
      names += Join({k == i ? "" : ", ", MixedText::Outside(attempts_[k].name)});
      fewest = std::min(fewest, attempts_[k].tries);
      most = std::max(most, attempts_[k].tries);
    }
    // A question sent ahead while another waited has had more copies.
    std::string tries = fewest == most ? Tries(most) + " each"
                                       : Concat({std::to_string(fewest), " to ", Tries(most)});
    lines += Join({"tovra: no answer from ", ServerText(a.server, a.port), " within ",
                   std::to_string(a.timeout), " s (", tries, ") for ", names, "\n"});
    i = j - 1;
  }
  if (silent && !first.configured_in.empty()) {
    lines += Join({"tovra: check ", ServerSetting(first),
                   " and the network; DnsTimeout there gives a slow name server longer\n"});
  } else if (silent) {
    lines +=
        "tovra: check the nameserver line of resolv2 and the network; a slow name server can "
        "be given longer with TOVRA_DNS_TIMEOUT (seconds, up to 30)\n";
  }
  return lines;
}
