#ifndef TOVRA_APP_DETECTION_H
#define TOVRA_APP_DETECTION_H

#include "auth/CAuthentication.h"
#include "methods/Detection.h"

/// Tries the families in order and returns the first whose test succeeds,
/// after printing its line; prints the failure line and ends the process with
/// status -1 when none answers. With family (the user's choice) only its
/// test name is asked, and it is taken. auth_family is set to its row.
CAuthentication* DetectMethod(const Family* family = nullptr);

#endif
