#ifndef TOVRA_APP_DETECTION_H
#define TOVRA_APP_DETECTION_H

#include "auth/CAuthentication.h"

/// Tries the families in order and returns the first whose test succeeds,
/// after printing its line; prints the failure line and ends the process with
/// status -1 when none answers.
CAuthentication* DetectMethod();

#endif
