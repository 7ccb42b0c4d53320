// HMAC-SHA1 (RFC 2104) and PBKDF2 with HMAC-SHA1 as its PRF (RFC 2898 5.2).
#ifndef ZAN_KERNEL_COMMON_PBKDF2_H_
#define ZAN_KERNEL_COMMON_PBKDF2_H_

// Writes HMAC-SHA1(key, data) to the 20-byte `mac`. A key longer than 64
// bytes is replaced by its SHA-1 digest. Negative lengths count as 0.
void hmac_sha1(const unsigned char* key, int keylen, const unsigned char* data, int datalen,
               unsigned char mac[20]);

// Derives `outlen` bytes into `out` from the password and salt with `iter`
// iterations (1 or less yields U1 alone). An output length of 0 or less
// writes nothing; negative password or salt lengths count as 0. Always
// returns 1.
int pbkdf2i(const unsigned char* pass, int passlen, int iter, const unsigned char* salt,
            int saltlen, unsigned char* out, int outlen);

#endif  // ZAN_KERNEL_COMMON_PBKDF2_H_
