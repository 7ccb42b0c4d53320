#include "orderflip.h"

#ifdef ZAN_SECRET_SCAN
#include "secret_scan.h"
#endif

int main(int argc, char** argv) {
  int status = orderflip_main(argc, argv);
#ifdef ZAN_SECRET_SCAN
  status = secret_scan_at_exit(status);
#endif
  return status;
}
