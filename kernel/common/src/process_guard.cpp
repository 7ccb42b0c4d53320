/*
 * Applies three process-wide settings in turn; a failed one only makes the result -1, so the later
 * ones still run.
 */
#include "process_guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>

int protect_process_secrets(void) {
  int rc = 0;
  const struct rlimit no_core = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) rc = -1;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) rc = -1;
  if (std::setvbuf(stdin, nullptr, _IONBF, 0) != 0) rc = -1;
  return rc;
}
