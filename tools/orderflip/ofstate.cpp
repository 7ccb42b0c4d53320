#include "ofstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int convrt = 0;
int newver = 0;
int srcbig = 0;
uint32_t IsBigDB = 0;
uint32_t BlkSiz = 0;
uint32_t blkspermap = 0;
uint32_t contigmaps = 0;
uint32_t maxsatblks = 0;
uint32_t totmaps = 0;
uint32_t lastblk = 0;
uint32_t dirnamelen = 0;
int uniname = 0;
int encrypted = 0;
alignas(16) unsigned char bbuf[OF_MAX_BLOCK];
uint32_t dataend = 0;
int frw = -1;

static char ebuf[512];

const char* cve_strerror() {
  int e = errno;
  std::snprintf(ebuf, sizeof ebuf, "Error %d=(%s)", e, std::strerror(e));
  return ebuf;
}
