#ifndef TOVRA_SERVICE_FAMILYDRIVERS_H
#define TOVRA_SERVICE_FAMILYDRIVERS_H

#include <memory>

#include "methods/Families.h"
#include "service/SessionDriver.h"

namespace service {

// One maker per family; each takes over the method that detection made for
// that family, so each knows its method's own type.
std::unique_ptr<SessionDriver> MakeDigitalDriver(std::unique_ptr<CAuthentication> method,
                                                 const Family& family);
std::unique_ptr<SessionDriver> MakeToshibaDriver(std::unique_ptr<CAuthentication> method,
                                                 const Family& family);
std::unique_ptr<SessionDriver> MakeHpDriver(std::unique_ptr<CAuthentication> method,
                                            const Family& family);

/// The service's part of a family's row: its driver maker, by the family's
/// name in the registry (methods/ cannot name the service's types).
struct DriverMaker {
  const char* family;
  std::unique_ptr<SessionDriver> (*make)(std::unique_ptr<CAuthentication> method,
                                         const Family& family);
};
inline constexpr DriverMaker kDriverMakers[] = {
    {"Digital", MakeDigitalDriver},
    {"Toshiba", MakeToshibaDriver},
    {"HP", MakeHpDriver},
};

/// The maker for `family`, or nullptr when the service has no driver for it.
const DriverMaker* DriverMakerFor(const Family& family);

}  // namespace service

#endif
