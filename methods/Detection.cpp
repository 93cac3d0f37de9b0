// Method detection: the families are tried in a fixed order and the first
// whose test name resolves becomes the one authentication object.
#include "methods/Detection.h"

#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"

namespace {

template <typename Method>
CAuthentication* Make() {
  return new Method;
}

}  // namespace

const FamilyCandidate kFamilyCandidates[] = {
    {Make<CAuthDigital>, "Digital", "This is a Digital system\n", "a Digital system"},
    {Make<CAuthToshiba>, "Toshiba", "This is a Toshiba system\n", "a Toshiba system"},
    {Make<CAuthHP>, "HP", "This is an HP system\n", "an HP system"},
};
const int kFamilyCandidateCount = sizeof(kFamilyCandidates) / sizeof(kFamilyCandidates[0]);

CAuthentication* DetectFamily(const FamilyCandidate** found) {
  for (int i = 0; i < kFamilyCandidateCount; ++i) {
    // Each candidate starts from a fresh store holding only its own defaults.
    CAuthentication* method = kFamilyCandidates[i].make();
    if (method->IsAuth() == 0) {
      if (found != nullptr) *found = &kFamilyCandidates[i];
      return method;
    }
    delete method;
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
  CAuthentication* method = DetectFamily(found);
  SetLookupObserver(previous);
  if (causes != nullptr) *causes = method == nullptr ? recorder->DetectionCauses() : std::string();
  return method;
}
