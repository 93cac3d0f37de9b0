#ifndef TOVRA_METHODS_DETECTION_H
#define TOVRA_METHODS_DETECTION_H

#include <memory>
#include <string>

#include "auth/CAuthentication.h"
#include "auth/LookupReport.h"
#include "methods/Families.h"

/// What the front end asks of a detection.
struct DetectionRequest {
  /// The family the user chose (Family, --family): the others' test names
  /// are not asked, and it is taken whatever its own test name's answer.
  const Family* family = nullptr;
  /// First ask, for a name that cannot exist under the domain, whether the
  /// name server answers every name: then its test names prove nothing.
  /// Not with `family` set.
  bool check_wildcard = false;
};

struct DetectionResult {
  /// The chosen method, or nullptr.
  std::unique_ptr<CAuthentication> method;
  const Family* found = nullptr;
  /// The name server answers every name: nothing was taken, and causes
  /// holds the one line that says so and names the Family key.
  bool wildcard = false;
  /// Without a method: the lines naming the cause and the fix, for standard
  /// error (ForTerminal) or, as CauseInOneLine, for a log or a document.
  MixedText causes;

  /// The causes as one line without the program's name ("a; b"), the
  /// outside bytes as they came: for an output that escapes on its own.
  std::string CauseInOneLine() const;
};

/// A detection as asked, with `recorder` observing its look-ups (shown as
/// it was made to, LookupRecorder(), and removed again at the end). Without
/// a family nor the check, the families are tried in order and the first
/// whose test name has an address is taken; only an answer that says "no"
/// moves on to the next.
DetectionResult Detect(const DetectionRequest& request, LookupRecorder* recorder);

#endif
