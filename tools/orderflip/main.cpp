#include "orderflip.h"

#ifdef ZAN_SECRET_SCAN
#include "secret_scan.h"
#endif

// Test builds may set a window, a thread count and a step of notes between
// compactions of the progress record of their own.
#ifndef ZAN_ORDERFLIP_WINDOW_BYTES
#define ZAN_ORDERFLIP_WINDOW_BYTES 0
#endif
#ifndef ZAN_ORDERFLIP_THREADS
#define ZAN_ORDERFLIP_THREADS 0
#endif
#ifndef ZAN_ORDERFLIP_NOTES_STEP
#define ZAN_ORDERFLIP_NOTES_STEP 0
#endif

int main(int argc, char** argv) {
  int status = orderflip_main(argc, argv, ZAN_ORDERFLIP_WINDOW_BYTES, ZAN_ORDERFLIP_THREADS,
                              ZAN_ORDERFLIP_NOTES_STEP);
#ifdef ZAN_SECRET_SCAN
  status = secret_scan_at_exit(status);
#endif
  return status;
}
