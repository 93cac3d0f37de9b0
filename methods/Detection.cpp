// Method detection: the families are tried in a fixed order and the first
// whose test name has an address becomes the one authentication object. Only
// an answer that says "no" moves on to the next family: after silence the
// next family's name proves nothing, so detection ends there.
#include "methods/Detection.h"

#include <memory>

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
  std::string prefix = probe->Value("TestName", &test_name) == 0 ? std::string(test_name) + "." : "";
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
  LookupRecorder quiet;
  if (recorder == nullptr) recorder = &quiet;
  recorder->Clear();
  LookupObserver* previous = CurrentLookupObserver();
  SetLookupObserver(recorder);
  const FamilyCandidate* undecided = nullptr;
  CAuthentication* method = DetectFamily(found, &undecided);
  SetLookupObserver(previous);
  if (causes != nullptr) {
    *causes = method == nullptr ? recorder->DetectionCauses() : std::string();
    if (undecided != nullptr) *causes += StopLine(*recorder, *undecided);
  }
  return method;
}
