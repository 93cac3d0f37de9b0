#ifndef TOVRA_METHODS_CAUTHHP_H
#define TOVRA_METHODS_CAUTHHP_H

#include "auth/CAuthentication.h"

/// The HP family: detected by its test name, with no protocol beyond that.
class CAuthHP : public CAuthentication {
 public:
  CAuthHP();
  ~CAuthHP() override;

  /// The detection test without status messages.
  int IsAuth() override;
  /// These fail at once: -1, nothing recorded, no network.
  int Login(const char* user, const char* password) override;
  int Logout() override;
  int DoKA() override;
};

#endif
