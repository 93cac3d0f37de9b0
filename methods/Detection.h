#ifndef TOVRA_METHODS_DETECTION_H
#define TOVRA_METHODS_DETECTION_H

#include <string>

#include "auth/CAuthentication.h"
#include "auth/LookupReport.h"

/// One family that detection can find, in the order they are tried.
struct FamilyCandidate {
  CAuthentication* (*make)();
  /// The family's name in words ("Digital", "Toshiba", "HP").
  const char* name;
  /// The shell's detection line for it.
  const char* line;
  /// Its name with the article, for a sentence ("an HP system").
  const char* system;
};

/// The families in the order detection tries them.
extern const FamilyCandidate kFamilyCandidates[];
extern const int kFamilyCandidateCount;

/// Tries the families in order and returns the first whose test succeeds (a
/// new object, owned by the caller), printing nothing; nullptr when none
/// answers. `found` receives its candidate when given.
CAuthentication* DetectFamily(const FamilyCandidate** found = nullptr);
/// The same; when a family's test name got no answer that says yes or no,
/// detection ends there with nullptr and *undecided names that family.
CAuthentication* DetectFamily(const FamilyCandidate** found, const FamilyCandidate** undecided);

/// DetectFamily that also says why it found nothing: when none answers,
/// *causes receives the lines that name the cause and the fix (for standard
/// error or a log; outside bytes already escaped). `recorder` shows progress
/// as it was made to (LookupRecorder()) and is removed again at the end.
CAuthentication* DetectFamily(const FamilyCandidate** found, std::string* causes,
                              LookupRecorder* recorder);

/// The family named (Digital, Toshiba, HP; letter case aside), or nullptr.
const FamilyCandidate* FindFamily(const std::string& name);

/// What the front end asks of a detection.
struct DetectionRequest {
  /// The family the user chose (Family, --family): the others' test names
  /// are not asked, and it is taken whatever its own test name's answer.
  const FamilyCandidate* family = nullptr;
  /// First ask, for a name that cannot exist under the domain, whether the
  /// name server answers every name: then its test names prove nothing.
  /// Not with `family` set.
  bool check_wildcard = false;
};

struct DetectionResult {
  /// The chosen method (a new object, owned by the caller), or nullptr.
  CAuthentication* method = nullptr;
  const FamilyCandidate* found = nullptr;
  /// The name server answers every name: nothing was taken, and causes
  /// holds the one line that says so and names the Family key.
  bool wildcard = false;
  /// Without a method: the lines naming the cause and the fix (escaped).
  std::string causes;
};

/// A detection as asked, with `recorder` observing its look-ups (as
/// DetectFamily with causes does). Without a family nor the check it asks
/// exactly what DetectFamily asks.
DetectionResult Detect(const DetectionRequest& request, LookupRecorder* recorder);

#endif
