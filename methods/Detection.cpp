// Method detection: the families are tried in a fixed order and the first
// whose test name has an address becomes the one authentication object. Only
// an answer that says "no" moves on to the next family: after silence the
// next family's name proves nothing, so detection ends there.
#include "methods/Detection.h"

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "auth/CResolver.h"
#include "util/Text.h"

namespace {

// IsAuth's result for a test name that got no answer saying yes or no.
constexpr int kTestUnanswered = -4;

/// Why detection ended at `family` without a verdict, after the causes of its
/// questions; nothing when those already say all (no name server, a port
/// where nothing listens).
MixedText StopLine(const LookupRecorder& recorder, const Family& family) {
  if (!ConfigWords(recorder.config()).empty() || recorder.attempts().empty()) return "";
  using Outcome = LookupAttempt::Outcome;
  // The family's first question that did not say "no": its questions are
  // the last ones, for its test name completed and as given.
  const std::string test_name = TestNameOf(family);
  std::string prefix = test_name.empty() ? "" : test_name + ".";
  const LookupAttempt* open = &recorder.attempts().back();
  for (auto a = recorder.attempts().rbegin(); a != recorder.attempts().rend(); ++a) {
    if (a->name.compare(0, prefix.size(), prefix) != 0) break;
    bool no = a->outcome == Outcome::kNameError ||
              (a->outcome == Outcome::kAnswered && a->response_code == 0 && a->addresses == 0);
    if (!no) open = &*a;
  }
  const LookupAttempt& last = *open;
  if (last.outcome == Outcome::kRefusedPort || last.outcome == Outcome::kNotSent) return "";
  return Join({"tovra: no family is taken: without an answer for ", MixedText::Outside(last.name),
               " it is not known whether this is ", family.system, "\n"});
}

}  // namespace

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
int AnswersEveryName(const LookupRecorder& recorder, MixedText* line) {
  CResolver resolver;
  if (resolver.GetDomain() != 0) return -1;
  std::string name = Concat({AbsentLabel(), ".", resolver.Domain, "."});
  resolver.Resolve(name.c_str());
  std::string server = ServerText(resolver.ServerAddress, resolver.ServerPort);
  switch (resolver.LastVerdict) {
    case CResolver::Verdict::kNoAddress: return 0;
    case CResolver::Verdict::kAddress:
      *line =
          Join({"tovra: ", server, " answers every name under ",
                MixedText::Outside(resolver.Domain), " (even ", MixedText::Outside(name),
                "), so the test names cannot tell the family: set Family = ", FamilyNamesInWords(),
                " in the config\n"});
      return 1;
    case CResolver::Verdict::kUnanswered: break;
  }
  if (ConfigWords(recorder.config()).empty()) {
    *line = Join({"tovra: no family is taken: without an answer for ", MixedText::Outside(name),
                  " it is not known whether ", server, " answers every name under ",
                  MixedText::Outside(resolver.Domain), "\n"});
  }
  return -1;
}

/// The families in order, the first whose test succeeds (printing nothing);
/// nullptr when none answers. When a family's test name got no answer that
/// says yes or no, detection ends there and *undecided names that family.
std::unique_ptr<CAuthentication> TryFamilies(const Family** found, const Family** undecided) {
  *undecided = nullptr;
  for (int i = 0; i < kFamilyCount; ++i) {
    const Family& family = kFamilies[i];
    // Each candidate starts from a fresh store holding only its own defaults.
    std::unique_ptr<CAuthentication> method = family.make();
    int test = method->IsAuth();
    if (test == 0) {
      *found = &family;
      return method;
    }
    if (test == kTestUnanswered) {
      *undecided = &family;
      return nullptr;
    }
  }
  return nullptr;
}

/// The test names detection may ask, in the order it asks them.
std::vector<std::string> TestNames(const DetectionRequest& request) {
  std::vector<std::string> names;
  for (int i = 0; i < kFamilyCount; ++i) {
    const Family& family = kFamilies[i];
    if (request.family != nullptr && request.family != &family) continue;
    std::string name = TestNameOf(family);
    if (!name.empty()) names.push_back(name);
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
  const Family* undecided = nullptr;
  MixedText line;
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
    result.method = TryFamilies(&result.found, &undecided);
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

std::string DetectionResult::CauseInOneLine() const {
  // The lines, where the program names itself, as one cause.
  const std::string lines = causes.Raw();
  std::string cause;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    if (line.compare(0, 7, "tovra: ") == 0) line.erase(0, 7);
    if (!line.empty()) cause += (cause.empty() ? "" : "; ") + line;
    start = end + 1;
  }
  return cause.empty() ? "no family's test name resolves" : cause;
}
