#include "auth/LookupReport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "auth/CResolver.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "util/Text.h"

namespace {

std::atomic<LookupObserver*> observer{nullptr};
thread_local LookupAttempt lookup_fault;

using Outcome = LookupAttempt::Outcome;

constexpr const char* kDomainForm = "\"domain <the provider's domain>\"";
constexpr const char* kServerForm = "\"nameserver <its name server's IPv4 address>\"";

std::string Quoted(const std::string& text) { return Concat({"\"", EscapeText(text), "\""}); }

std::string Tries(int tries) {
  return Concat({std::to_string(tries), tries == 1 ? " try" : " tries"});
}

/// The file's name for a message: its path, or $ETC/resolv2 when not known.
std::string FileName(const ConfigReport& config) {
  return config.path.empty() ? std::string("$ETC/resolv2") : EscapeText(config.path);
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
std::string ChainText(const std::vector<std::string>& chain) {
  std::string text;
  const size_t n = chain.size();
  for (size_t i = 0; i < n; ++i) {
    if (n > 6 && i == 2) {
      text += " -> ...";
      i = n - 3;
      continue;
    }
    text += (i == 0 ? "" : " -> ") + EscapeText(chain[i]);
  }
  if (n > 6) text += ", " + std::to_string(n - 1) + " links";
  return text;
}

/// The name asked, and for a link of a chain whose chain it follows.
std::string NameText(const LookupAttempt& a) {
  if (a.alias_of.empty()) return EscapeText(a.name);
  return Concat({EscapeText(a.name), " (in the CNAME chain of ", EscapeText(a.alias_of), ")"});
}

/// The advice's words for where the name server was set.
std::string ServerSetting(const LookupAttempt& a) {
  if (!a.configured_in.empty()) return Concat({"NameServer in ", EscapeText(a.configured_in)});
  return "the nameserver line of resolv2";
}

bool All(const std::vector<LookupAttempt>& attempts, Outcome outcome) {
  for (const LookupAttempt& a : attempts) {
    if (a.outcome != outcome) return false;
  }
  return !attempts.empty();
}

}  // namespace

void SetLookupObserver(LookupObserver* o) { observer = o; }

LookupAttempt LastLookupFault() { return lookup_fault; }
void ClearLookupFault() { lookup_fault = LookupAttempt(); }
void NoteLookupFault(const LookupAttempt& attempt) { lookup_fault = attempt; }

std::string LookupFaultWords(const LookupAttempt& attempt) {
  std::string line = AttemptLine(attempt);
  if (line.compare(0, 7, "tovra: ") == 0) line.erase(0, 7);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

LookupObserver* CurrentLookupObserver() { return observer.load(); }

std::string EscapeText(const std::string& text) {
  return EscapeBytes(text, EscapeRule().Backslashed("\\\""));
}

std::string UnescapeText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out += text[++i];
    } else if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
               isxdigit(static_cast<unsigned char>(text[i + 2])) &&
               isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ServerText(uint32_t server, uint16_t port) {
  return Concat({platform::FormatIPv4(server), ":", std::to_string(port)});
}

std::string WaitingLine(const LookupAttempt& a) {
  return Concat(
      {"tovra: waiting for ", ServerText(a.server, a.port), " (", EscapeText(a.name), ")\u2026"});
}

std::string AttemptLine(const LookupAttempt& a) {
  std::string server = ServerText(a.server, a.port);
  std::string name = NameText(a);
  switch (a.outcome) {
    case Outcome::kNone: return "";
    case Outcome::kAnswered:
      if (a.answers == 0)
        return Concat({"tovra: ", server, " knows ", name, " but has no record for it\n"});
      // A chain to follow: the next question says what it came to.
      if (a.addresses != 0 || !a.leads_to.empty()) return "";
      return Concat(
          {"tovra: ", server, " answered for ", name,
           " without an address for it (only other records, or an alias that leads nowhere)\n"});
    case Outcome::kNameError:
      return Concat({"tovra: ", server, " answered \"no such name\" for ", name, "\n"});
    case Outcome::kServerFailure:
      return Concat({"tovra: ", server, " could not answer for ", name, " (server failure)\n"});
    case Outcome::kRefusedQuery:
      return Concat({"tovra: ", server, " refused to answer for ", name,
                     " (it may not serve this address, or not recursively)\n"});
    case Outcome::kMalformed:
      return Concat({"tovra: ", server, " sent an answer for ", name, " that could not be read\n"});
    case Outcome::kTruncated:
      return Concat({"tovra: the answer from ", server, " for ", name,
                     " was truncated, and TCP to ", server, " failed: ", a.tcp_failure, "\n"});
    case Outcome::kNoAnswer:
      return Concat({"tovra: no answer from ", server, " for ", name, " within ",
                     std::to_string(a.timeout), " s (", Tries(a.tries), ")\n"});
    case Outcome::kRefusedPort:
      return Concat(
          {"tovra: ", server, " refused the query for ", name, ": nothing listens there\n"});
    case Outcome::kNotSent:
      if (a.server == 0xFFFFFFFFu)
        return Concat({"tovra: ", name, " was not asked: no name server is known\n"});
      return Concat({"tovra: ", name, " cannot be sent as a host name\n"});
    case Outcome::kSendFailed:
      return Concat({"tovra: the query for ", name, " could not be sent to ", server, "\n"});
    case Outcome::kReceiveFailed:
      return Concat({"tovra: receiving the answer for ", name, " from ", server, " failed\n"});
    case Outcome::kAliasLoop:
      return Concat({"tovra: the CNAME chain of ", name, " loops (", ChainText(a.chain), ")\n"});
    case Outcome::kAliasTooLong:
      return Concat({"tovra: the CNAME chain of ", name, " runs past ",
                     std::to_string(CResolver::kMaxCnameHops), " links (", ChainText(a.chain),
                     ")\n"});
    case Outcome::kAliasUnanswered:
      return Concat({"tovra: the CNAME chain of ", name, " got no answer for its last name (",
                     ChainText(a.chain), ")\n"});
  }
  return "";
}

std::string ConfigLines(const ConfigReport& c) {
  std::string file = FileName(c);
  switch (c.result) {
    case -1:
      return Concat(
          {"tovra: ETC is not set: set it to the directory that holds resolv2 (the lines ",
           kDomainForm, " and ", kServerForm, ")\n"});
    case -2:
      if (c.error == platform::kNotRegularFile) {
        return Concat({"tovra: ", file, " is not a regular file: make it one that holds ",
                       kDomainForm, " and ", kServerForm, "\n"});
      }
      return Concat({"tovra: cannot read ", file, ": ", strerror(c.error),
                     ": write it with the lines ", kDomainForm, " and ", kServerForm, "\n"});
    case -3:
      return Concat({"tovra: ", file, " has fewer than two lines: expected ", kDomainForm,
                     ", then ", kServerForm, "\n"});
    case -4:
    case -5:
      return Concat({"tovra: ", file, " line ", std::to_string(c.line), " is ", Quoted(c.text),
                     ": expected ", c.line == 1 ? kDomainForm : kServerForm, "\n"});
    default: break;
  }
  if (c.no_address) {
    return Concat({"tovra: ", file, " line 2 is ", Quoted(c.text), ": expected ", kServerForm,
                   ", e.g. \"nameserver 192.0.2.53\"\n"});
  }
  return "";
}

LookupRecorder::LookupRecorder(FILE* progress, bool terminal, bool verbose, bool record)
    : progress_(progress), terminal_(terminal), verbose_(verbose), record_(record) {}

LookupRecorder::~LookupRecorder() { EndProgress(); }

void LookupRecorder::EndProgress() {
  if (!showing_) return;
  showing_ = false;
  // On a terminal the line goes away; elsewhere it stands as a line of its own.
  if (terminal_) fputs("\r\033[K", progress_);
  fflush(progress_);
}

void LookupRecorder::Waiting(const LookupAttempt& a) {
  if (progress_ == nullptr || !(terminal_ || verbose_)) return;
  EndProgress();
  fputs(WaitingLine(a).c_str(), progress_);
  if (!terminal_) fputc('\n', progress_);
  showing_ = terminal_;
  fflush(progress_);
}

void LookupRecorder::Finished(const LookupAttempt& a) {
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

std::string LookupRecorder::DetectionCauses() const {
  std::string config = ConfigLines(config_);
  if (!config.empty()) return config;
  if (attempts_.empty()) return "";
  const LookupAttempt& first = attempts_.front();
  std::string server = ServerText(first.server, first.port);
  if (All(attempts_, Outcome::kRefusedPort)) {
    if (!first.configured_in.empty()) {
      return Concat({"tovra: ", server, " refused every query: nothing listens there; check ",
                     ServerSetting(first), "\n"});
    }
    return Concat(
        {"tovra: ", server,
         " refused every query: nothing listens there; check the nameserver line of resolv2 "
         "and TOVRA_DNS_PORT\n"});
  }
  if (All(attempts_, Outcome::kNameError)) {
    std::string names;
    for (const LookupAttempt& a : attempts_) {
      if (!names.empty()) names += ", ";
      names += EscapeText(a.name);
    }
    const std::string check = first.configured_in.empty()
                                  ? std::string("the domain line of resolv2")
                                  : Concat({"Domain in ", EscapeText(first.configured_in)});
    return Concat({"tovra: ", server, " answered \"no such name\" for every family's test name (",
                   names, "): check ", check, " and that this is the provider's name server\n"});
  }
  std::string lines;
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
      lines += AttemptLine(a);
      continue;
    }
    std::string names;
    int fewest = a.tries, most = a.tries;
    for (size_t k = i; k < j; ++k) {
      names += (k == i ? "" : ", ") + EscapeText(attempts_[k].name);
      fewest = std::min(fewest, attempts_[k].tries);
      most = std::max(most, attempts_[k].tries);
    }
    // A question sent ahead while another waited has had more copies.
    std::string tries = fewest == most ? Tries(most) + " each"
                                       : Concat({std::to_string(fewest), " to ", Tries(most)});
    lines += Concat({"tovra: no answer from ", ServerText(a.server, a.port), " within ",
                     std::to_string(a.timeout), " s (", tries, ") for ", names, "\n"});
    i = j - 1;
  }
  if (silent && !first.configured_in.empty()) {
    lines += Concat({"tovra: check ", ServerSetting(first),
                     " and the network; DnsTimeout there gives a slow name server longer\n"});
  } else if (silent) {
    lines +=
        "tovra: check the nameserver line of resolv2 and the network; a slow name server can "
        "be given longer with TOVRA_DNS_TIMEOUT (seconds, up to 30)\n";
  }
  return lines;
}
