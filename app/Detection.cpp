// Stand-in until method detection lands: an object whose store holds the
// base defaults and whose operations fail.
#include "app/Detection.h"

namespace {
class CStandIn : public CAuthentication {
 public:
  int Login(const char*, const char*) override { return -1; }
  int Logout() override { return -1; }
  int DoKA() override { return -1; }
};
}  // namespace

CAuthentication* DetectMethod() { return new CStandIn; }
