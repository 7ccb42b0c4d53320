/*
 * Joins adjacent string literals at compile time, so any value the build defines for these macros
 * must be a quoted string.
 */
#include "vercon.h"

#ifndef BLOCKSEAL_VERSION
#define BLOCKSEAL_VERSION "1.0.0"
#endif
#ifndef BLOCKSEAL_BUILD
#define BLOCKSEAL_BUILD "0"
#endif
#ifndef BLOCKSEAL_BUILD_DATE
#define BLOCKSEAL_BUILD_DATE __DATE__
#endif

const char* vercon(void) {
  return "Quarn blockseal for Linux x86-64, version " BLOCKSEAL_VERSION " (Build " BLOCKSEAL_BUILD
         ") " BLOCKSEAL_BUILD_DATE;
}
