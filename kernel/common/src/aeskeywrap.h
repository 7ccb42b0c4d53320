// AES key wrap and unwrap (RFC 3394) with the default initial value
// A6A6A6A6A6A6A6A6.
#ifndef ZAN_KERNEL_COMMON_AESKEYWRAP_H_
#define ZAN_KERNEL_COMMON_AESKEYWRAP_H_

// Wraps `inlen` bytes of key material under the key-encryption key `kek`.
// `inlen` must be a positive multiple of 8 and `keklen` exactly 16, 24 or 32
// (bytes; bit lengths are not accepted). `out` receives inlen + 8 bytes and
// *outlen is set to that. Returns 1, or 0 on bad arguments or no memory
// (nothing written then).
int AES_key_wrap(const unsigned char* in, int inlen, const unsigned char* kek, int keklen,
                 unsigned char* out, int* outlen);

// Unwraps `inlen` wrapped bytes (a positive multiple of 8) under `kek`
// (`keklen` exactly 16, 24 or 32). When the arguments are acceptable, `out`
// receives inlen - 8 bytes and *outlen is set to that whatever the integrity
// check gives. Returns 1 when the check passes, 0 otherwise; after 0 the
// output must be treated as invalid.
int AES_key_unwrap(const unsigned char* in, int inlen, const unsigned char* kek, int keklen,
                   unsigned char* out, int* outlen);

#endif  // ZAN_KERNEL_COMMON_AESKEYWRAP_H_
