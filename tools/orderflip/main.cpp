#include "orderflip.h"

#ifdef ZAN_SECRET_SCAN
#include "secret_scan.h"
#endif

// Test builds may set a window, a thread count, a step of notes between
// compactions of the progress record and a number of bytes written between
// syncs of the file of their own.
#ifndef ZAN_ORDERFLIP_WINDOW_BYTES
#define ZAN_ORDERFLIP_WINDOW_BYTES 0
#endif
#ifndef ZAN_ORDERFLIP_THREADS
#define ZAN_ORDERFLIP_THREADS 0
#endif
#ifndef ZAN_ORDERFLIP_NOTES_STEP
#define ZAN_ORDERFLIP_NOTES_STEP 0
#endif
#ifndef ZAN_ORDERFLIP_PRINT_SYNC_BYTES
#define ZAN_ORDERFLIP_PRINT_SYNC_BYTES 0
#endif

int main(int argc, char** argv) {
  int status = orderflip_main(argc, argv, ZAN_ORDERFLIP_WINDOW_BYTES, ZAN_ORDERFLIP_THREADS,
                              ZAN_ORDERFLIP_NOTES_STEP, ZAN_ORDERFLIP_PRINT_SYNC_BYTES);
#ifdef ZAN_SECRET_SCAN
  status = secret_scan_at_exit(status);
#endif
  return status;
}
