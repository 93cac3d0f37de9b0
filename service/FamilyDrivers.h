#ifndef TOVRA_SERVICE_FAMILYDRIVERS_H
#define TOVRA_SERVICE_FAMILYDRIVERS_H

#include <memory>

#include "methods/Detection.h"
#include "service/SessionDriver.h"

namespace service {

// One maker per family; each takes over the method that detection made for
// that family (found names which), so each knows its method's own type.
std::unique_ptr<SessionDriver> MakeDigitalDriver(CAuthentication* method,
                                                 const FamilyCandidate& found);
std::unique_ptr<SessionDriver> MakeToshibaDriver(CAuthentication* method,
                                                 const FamilyCandidate& found);
std::unique_ptr<SessionDriver> MakeHpDriver(CAuthentication* method, const FamilyCandidate& found);

}  // namespace service

#endif
