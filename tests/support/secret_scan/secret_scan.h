// A check compiled only into test builds of the tools: just before the
// program ends, it looks through every writable mapping of its own memory
// (/proc/self/maps) for the secrets named in the environment variable
// ZAN_SECRET_SCAN and reports any it finds.
//
// ZAN_SECRET_SCAN holds comma-separated secrets in hexadecimal, each byte
// XORed with 0xA5, so that neither the variable nor the scanner's own copy
// holds a secret as it is.
#ifndef ZAN_TESTS_SUPPORT_SECRET_SCAN_H_
#define ZAN_TESTS_SUPPORT_SECRET_SCAN_H_

#include <string>

// The mask applied to every secret byte in ZAN_SECRET_SCAN.
inline constexpr unsigned char kSecretScanMask = 0xA5;

// Scans when ZAN_SECRET_SCAN is set: prints "secret N found at ADDR in
// MAPPING" on standard error for each find and returns 99 when there was
// one; otherwise returns `status` unchanged.
int secret_scan_at_exit(int status);

// Builds the value of ZAN_SECRET_SCAN for `secrets` (for the tests).
std::string secret_scan_value(const std::string* secrets, size_t count);

// GLIBC_TUNABLES for a scanned run: freed blocks of any size the tools use
// stay in the heap instead of going back to the system, so a secret left
// unwiped in memory that was freed (a run's state, a buffer) is found
// rather than hidden by the unmapping.
inline constexpr const char kSecretScanTunables[] =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967295";

#endif  // ZAN_TESTS_SUPPORT_SECRET_SCAN_H_
