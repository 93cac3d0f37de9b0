// Method detection: the families are tried in a fixed order and the first
// whose test name has an address becomes the one authentication object. Only
// an answer that says "no" moves on to the next family: after silence the
// next family's name proves nothing, so detection ends there.
#include "methods/Detection.h"

#include <cstdio>
#include <memory>
#include <random>
#include <vector>
#include <strings.h>

#include "auth/CResolver.h"
#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"
#include "util/Text.h"

namespace {

template <typename Method>
CAuthentication* Make() {
  return new Method;
}

// IsAuth's result for a test name that got no answer saying yes or no.
constexpr int kTestUnanswered = -4;

/// Why detection ended at `family` without a verdict, after the causes of its
/// questions; nothing when those already say all (no name server, a port
/// where nothing listens).
std::string StopLine(const LookupRecorder& recorder, const FamilyCandidate& family) {
  if (!ConfigLines(recorder.config()).empty() || recorder.attempts().empty()) return "";
  using Outcome = LookupAttempt::Outcome;
  // The family's first question that did not say "no": its questions are
  // the last ones, for its test name completed and as given.
  std::unique_ptr<CAuthentication> probe(family.make());
  char* test_name = nullptr;
  std::string prefix =
      probe->Value("TestName", &test_name) == 0 ? std::string(test_name) + "." : "";
  const LookupAttempt* open = &recorder.attempts().back();
  for (auto a = recorder.attempts().rbegin(); a != recorder.attempts().rend(); ++a) {
    if (a->name.compare(0, prefix.size(), prefix) != 0) break;
    bool no = a->outcome == Outcome::kNameError ||
              (a->outcome == Outcome::kAnswered && a->response_code == 0 && a->addresses == 0);
    if (!no) open = &*a;
  }
  const LookupAttempt& last = *open;
  if (last.outcome == Outcome::kRefusedPort || last.outcome == Outcome::kNotSent) return "";
  return Concat({"tovra: no family is taken: without an answer for ", EscapeText(last.name),
                 " it is not known whether this is ", family.system, "\n"});
}

}  // namespace

const FamilyCandidate kFamilyCandidates[] = {
    {Make<CAuthDigital>, "Digital", "This is a Digital system\n", "a Digital system"},
    {Make<CAuthToshiba>, "Toshiba", "This is a Toshiba system\n", "a Toshiba system"},
    {Make<CAuthHP>, "HP", "This is an HP system\n", "an HP system"},
};
const int kFamilyCandidateCount = sizeof(kFamilyCandidates) / sizeof(kFamilyCandidates[0]);

CAuthentication* DetectFamily(const FamilyCandidate** found) {
  return DetectFamily(found, nullptr);
}

CAuthentication* DetectFamily(const FamilyCandidate** found, const FamilyCandidate** undecided) {
  if (undecided != nullptr) *undecided = nullptr;
  for (int i = 0; i < kFamilyCandidateCount; ++i) {
    // Each candidate starts from a fresh store holding only its own defaults.
    CAuthentication* method = kFamilyCandidates[i].make();
    int test = method->IsAuth();
    if (test == 0) {
      if (found != nullptr) *found = &kFamilyCandidates[i];
      return method;
    }
    delete method;
    if (test == kTestUnanswered) {
      if (undecided != nullptr) *undecided = &kFamilyCandidates[i];
      return nullptr;
    }
  }
  return nullptr;
}

CAuthentication* DetectFamily(const FamilyCandidate** found, std::string* causes,
                              LookupRecorder* recorder) {
  DetectionResult result = Detect(DetectionRequest(), recorder);
  if (found != nullptr && result.found != nullptr) *found = result.found;
  if (causes != nullptr) *causes = result.causes;
  return result.method;
}

const FamilyCandidate* FindFamily(const std::string& name) {
  for (int i = 0; i < kFamilyCandidateCount; ++i) {
    if (strcasecmp(kFamilyCandidates[i].name, name.c_str()) == 0) return &kFamilyCandidates[i];
  }
  return nullptr;
}

namespace {

/// A label that no zone holds but by a wildcard: random, so that no cache
/// and no provider can have it by chance.
std::string AbsentLabel() {
  std::random_device random;
  char text[32];
  snprintf(text, sizeof text, "tovra-no-such-name-%08x", static_cast<unsigned>(random()));
  return text;
}

/// Whether the name server gives an address for a name that cannot exist
/// under the domain: 1 it does, 0 it says "no", -1 no answer says either
/// (*causes then holds why).
int AnswersEveryName(const LookupRecorder& recorder, std::string* line) {
  CResolver resolver;
  if (resolver.GetDomain() != 0) return -1;
  std::string name = Concat({AbsentLabel(), ".", resolver.Domain, "."});
  resolver.Resolve(name.c_str());
  std::string server = ServerText(resolver.ServerAddress, resolver.ServerPort);
  switch (resolver.LastVerdict) {
    case CResolver::Verdict::kNoAddress: return 0;
    case CResolver::Verdict::kAddress:
      *line = Concat({"tovra: ", server, " answers every name under ", EscapeText(resolver.Domain),
                      " (even ", EscapeText(name),
                      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one sentence, two lines
                      "), so the test names cannot tell the family: set Family = Digital, "
                      "Toshiba or HP in the config\n"});
      return 1;
    case CResolver::Verdict::kUnanswered: break;
  }
  if (ConfigLines(recorder.config()).empty()) {
    *line = Concat({"tovra: no family is taken: without an answer for ", EscapeText(name),
                    " it is not known whether ", server, " answers every name under ",
                    EscapeText(resolver.Domain), "\n"});
  }
  return -1;
}

/// The test names detection may ask, in the order it asks them.
std::vector<std::string> TestNames(const DetectionRequest& request) {
  std::vector<std::string> names;
  for (int i = 0; i < kFamilyCandidateCount; ++i) {
    if (request.family != nullptr && request.family != &kFamilyCandidates[i]) continue;
    std::unique_ptr<CAuthentication> probe(kFamilyCandidates[i].make());
    char* name = nullptr;
    if (probe->Value("TestName", &name) == 0 && name != nullptr) names.push_back(name);
  }
  return names;
}

}  // namespace

DetectionResult Detect(const DetectionRequest& request, LookupRecorder* recorder) {
  // On a lossy path the later names are asked while an earlier one waits;
  // they are still judged in order.
  CResolver::AskAhead ahead(TestNames(request));
  LookupRecorder quiet;
  if (recorder == nullptr) recorder = &quiet;
  recorder->Clear();
  LookupObserver* previous = CurrentLookupObserver();
  SetLookupObserver(recorder);
  DetectionResult result;
  const FamilyCandidate* undecided = nullptr;
  std::string line;
  int every = 0;
  if (request.family == nullptr && request.check_wildcard) {
    every = AnswersEveryName(*recorder, &line);
    // The check's "no" is no cause of what the test names come to.
    if (every == 0) recorder->Clear();
  }
  if (every == 1) {
    result.wildcard = true;
  } else if (every == 0 && request.family != nullptr) {
    // The user's choice: its own test name is still asked, so that the
    // object leaves as it would after detection, and it is taken whatever
    // the answer.
    result.method = request.family->make();
    result.method->IsAuth();
    result.found = request.family;
  } else if (every == 0) {
    result.method = DetectFamily(&result.found, &undecided);
  }
  SetLookupObserver(previous);
  if (result.wildcard) {
    result.causes = line;
  } else if (result.method == nullptr) {
    result.causes = recorder->DetectionCauses();
    if (undecided != nullptr) result.causes += StopLine(*recorder, *undecided);
    result.causes += line;
  }
  return result;
}
