// Placeholders until the login, logout and status commands land.
#include <cstdio>

#include "app/Commands.h"
#include "app/Globals.h"

int DoLogin(char*) { return 0; }
int DoLogout(char*) { return 0; }

int DoStatus(char*) {
  int r = auth->IsLoggedIn();
  if (r == 0) printf("\t%s\n", auth->StatusMessage);
  else printf("\t%s (%d)\n", auth->StatusMessage, r);
  return 0;
}
