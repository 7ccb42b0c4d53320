// AES block cipher (FIPS-197) with one key schedule per direction, plus the
// whole-block modes the database tools use (ECB, CBC).
//
// All functions are plain free functions over caller-owned byte buffers. No
// function allocates, prints or throws. Input and output may be the same
// buffer in every cipher and mode call (the tools convert in place).
//
// Two implementations sit behind the same schedules: a table-driven one that
// runs on any processor, and one using the AES-NI instructions, chosen at run
// time when the processor has them. Both give identical results from the
// same schedule; aes_set_impl lets tests force either.
#ifndef ZAN_KERNEL_COMMON_AES_H_
#define ZAN_KERNEL_COMMON_AES_H_

#include <cstdint>

#define AES_BLOCK_SIZE 16
// Round-key words in a schedule: enough for the 15 round keys of AES-256.
#define KS_LENGTH 60

// The information word of a schedule, read as four bytes: b[0] is 16 times
// the number of rounds (160, 192 or 224 for a usable schedule), b[2] is the
// position within the current block for stream modes, b[1] and b[3] are 0.
union aes_inf {
  uint32_t l;
  uint8_t b[4];
};

// Encryption schedule: the round keys in cipher order. Round key r occupies
// ks[4r .. 4r+3]; each word holds four key bytes in memory order (the word's
// bytes as stored are the round-key bytes).
struct aes_enc_schedule {
  uint32_t ks[KS_LENGTH];
  aes_inf inf;
};

// Decryption schedule: the round keys of the equivalent inverse cipher, in
// the same positions as the encryption schedule, with the inner round keys
// (1 .. rounds-1) passed through InvMixColumns.
struct aes_dec_schedule {
  uint32_t ks[KS_LENGTH];
  aes_inf inf;
};

// Key schedules. `key_len` is in bytes (16, 24, 32) or bits (128, 192, 256).
// Returns 0, or -1 for any other length (the schedule is then untouched).
// Building a schedule clears its information word and sets b[0].
int aes_encrypt_key(const unsigned char* key, int key_len, aes_enc_schedule* cx);
int aes_decrypt_key(const unsigned char* key, int key_len, aes_dec_schedule* cx);
// Fixed-size forms; `key` holds 16, 24 or 32 bytes. Return 0.
int aes_encrypt_key128(const unsigned char* key, aes_enc_schedule* cx);
int aes_encrypt_key192(const unsigned char* key, aes_enc_schedule* cx);
int aes_encrypt_key256(const unsigned char* key, aes_enc_schedule* cx);
int aes_decrypt_key128(const unsigned char* key, aes_dec_schedule* cx);
int aes_decrypt_key192(const unsigned char* key, aes_dec_schedule* cx);
int aes_decrypt_key256(const unsigned char* key, aes_dec_schedule* cx);

// One 16-byte block. Return 0, or -1 (output untouched) when the schedule's
// round byte is not 160, 192 or 224.
int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_enc_schedule* cx);
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_dec_schedule* cx);

// ECB over whole blocks. Return 0, or -1 (nothing written) when `len` is not
// a non-negative multiple of 16 or the schedule is unusable.
int aes_ecb_encrypt(const unsigned char* ibuf, unsigned char* obuf, int len,
                    const aes_enc_schedule* cx);
int aes_ecb_decrypt(const unsigned char* ibuf, unsigned char* obuf, int len,
                    const aes_dec_schedule* cx);

// CBC (NIST SP 800-38A), no padding. `iv` is 16 bytes and is updated to the
// last ciphertext block, so consecutive calls chain like one call over the
// concatenated buffers. Return 0, or -1 (nothing written, iv untouched) when
// `len` is not a non-negative multiple of 16 or the schedule is unusable.
int aes_cbc_encrypt(const unsigned char* ibuf, unsigned char* obuf, int len, unsigned char* iv,
                    const aes_enc_schedule* cx);
int aes_cbc_decrypt(const unsigned char* ibuf, unsigned char* obuf, int len, unsigned char* iv,
                    const aes_dec_schedule* cx);

// Many independent CBC chains under one key, as for the blocks of a database
// or the sub-blocks of a journal, each its own chain with its own IV. Every
// chain gives exactly the bytes aes_cbc_encrypt gives for it alone; with
// AES-NI up to aes_cbc_lanes() chains are encrypted side by side, which
// hides the latency that makes a single chain's encryption serial.
struct aes_cbc_chain {
  const unsigned char* in;  // `len` bytes
  unsigned char* out;       // `len` bytes; may equal `in`, must not overlap another chain
  unsigned char* iv;        // 16 bytes, updated to the chain's last ciphertext block
};

// Encrypts (decrypts) `count` chains of `len` bytes each. Return 0, or -1
// (nothing written, IVs untouched) when `count` is negative, `len` is not a
// non-negative multiple of 16 or the schedule is unusable.
int aes_cbc_encrypt_chains(const aes_cbc_chain* chains, int count, int len,
                           const aes_enc_schedule* cx);
int aes_cbc_decrypt_chains(const aes_cbc_chain* chains, int count, int len,
                           const aes_dec_schedule* cx);

// Chains aes_cbc_encrypt_chains encrypts in one interleaved pass on the
// implementation in use: 8 with AES-NI, 1 on the table path.
int aes_cbc_lanes(void);

// Kept for callers written against table generation at start-up; the tables
// are built in at compile time, so this does nothing.
void gen_tabs(void);

// Implementation selection. AES_IMPL_AUTO picks AES-NI when the processor has
// it, else the table path. aes_set_impl returns 0, or -1 (selection
// unchanged) when AES-NI is asked for and absent or the value is unknown.
// aes_get_impl returns the implementation in use (AES_IMPL_TABLE or
// AES_IMPL_AESNI), never AES_IMPL_AUTO.
#define AES_IMPL_AUTO 0
#define AES_IMPL_TABLE 1
#define AES_IMPL_AESNI 2
int aes_set_impl(int impl);
int aes_get_impl(void);
// 1 when the processor offers AES-NI (and SSE4.1), else 0.
int aes_ni_available(void);
// The implementation that builds key schedules: AES-NI key expansion
// (AESKEYGENASSIST, AESIMC) whenever the AES-NI cipher is in use, the
// table-driven expansion otherwise.
int aes_key_setup_impl(void);

#endif  // ZAN_KERNEL_COMMON_AES_H_
