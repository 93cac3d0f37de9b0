// Placeholder until the digest lands.
#include "methods/md5c.h"

#include <cstring>

void MD5Init(MD5_CTX* context) { memset(context, 0, sizeof *context); }
void MD5Update(MD5_CTX*, const unsigned char*, unsigned int) {}
void MD5Final(unsigned char digest[16], MD5_CTX* context) {
  memset(digest, 0, 16);
  memset(context, 0, sizeof *context);
}
