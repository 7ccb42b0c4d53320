// SHA-1 (FIPS 180) with the interface of the RFC 3174 reference code.
#ifndef ZAN_KERNEL_COMMON_SHA1_H_
#define ZAN_KERNEL_COMMON_SHA1_H_

#include <cstdint>

#define SHA1HashSize 20

// Result codes.
enum {
  shaSuccess = 0,
  shaNull = 1,          // null pointer argument; also the code of a message too long
  shaInputTooLong = 2,  // kept for the interface; a too-long message records 1
  shaStateError = 3     // input after the digest was computed
};

struct SHA1Context {
  uint32_t Intermediate_Hash[SHA1HashSize / 4];
  uint32_t Length_Low;   // message length in bits, low half
  uint32_t Length_High;  // message length in bits, high half
  int_least16_t Message_Block_Index;
  uint8_t Message_Block[64];
  int Computed;   // the digest has been computed
  int Corrupted;  // recorded error code, 0 when none
};

// Starts a new digest. Returns 0, or 1 when `context` is null.
int SHA1Reset(SHA1Context* context);

// Adds `length` bytes. Returns 0; 1 when a pointer is null and length is not
// 0; 3 (and records it) after SHA1Result; a recorded error code unchanged. A
// zero-length call returns 0 and changes nothing. A message longer than
// 2^64 - 1 bits records code 1.
int SHA1Input(SHA1Context* context, const uint8_t* message_array, unsigned length);

// Pads once, then writes the 20-byte digest. Returns 0; 1 when a pointer is
// null; the recorded error code when the context is corrupted. Calling it
// again returns the same digest.
int SHA1Result(SHA1Context* context, uint8_t Message_Digest[SHA1HashSize]);

#endif  // ZAN_KERNEL_COMMON_SHA1_H_
