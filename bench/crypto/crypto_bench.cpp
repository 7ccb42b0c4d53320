// Throughput of the encryption library against OpenSSL in the same run:
// AES-256-CBC encryption and decryption of 64 KiB blocks (the largest
// database block), encryption of eight 8 KiB blocks side by side (the
// multi-lane batch the tools use; OpenSSL's figure is its one chain), and
// one PBKDF2-HMAC-SHA1 derivation of 1,000,000 iterations. Prints each figure and the ratio of our
// speed to OpenSSL's (above 1: faster than OpenSSL).
//
//   crypto_bench [seconds-per-round] [table]
// "table" forces the table-driven AES path instead of AES-NI.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "pbkdf2.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 65536;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Rounds of each measurement; ours and OpenSSL's alternate and the best
// round of each counts, so that load from other processes on the machine
// hits both sides alike.
constexpr int kRounds = 5;

// Runs fn repeatedly for about `budget` seconds; returns MiB/s.
template <typename F>
double throughput(double budget, F fn) {
  fn();  // warm-up
  long n = 0;
  auto t = Clock::now();
  double el;
  do {
    for (int i = 0; i < 16; ++i) fn();
    n += 16;
    el = seconds_since(t);
  } while (el < budget);
  return (double)n * kBlock / (1024.0 * 1024.0) / el;
}

double ratio_line(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-28s ours %10.1f %s   openssl %10.1f %s   ratio %.2f\n", what, ours, unit, theirs,
              unit, ours / theirs);
  return ours / theirs;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.25;
  if (argc > 2 && std::string(argv[2]) == "table") aes_set_impl(AES_IMPL_TABLE);
  std::printf("AES path: %s\n", aes_get_impl() == AES_IMPL_AESNI ? "AES-NI" : "table");

  unsigned char key[32], iv0[16];
  for (int i = 0; i < 32; ++i) key[i] = (unsigned char)(i * 11 + 3);
  for (int i = 0; i < 16; ++i) iv0[i] = (unsigned char)i;
  std::vector<unsigned char> buf(kBlock), out(kBlock + 32);
  for (int i = 0; i < kBlock; ++i) buf[(size_t)i] = (unsigned char)(i * 7);

  aes_enc_schedule e;
  aes_dec_schedule d;
  aes_encrypt_key256(key, &e);
  aes_decrypt_key256(key, &d);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();

  // Each call is one database block with its own IV, as the tools use it.
  auto ours_enc_fn = [&] {
    unsigned char iv[16];
    std::memcpy(iv, iv0, 16);
    aes_cbc_encrypt(buf.data(), buf.data(), kBlock, iv, &e);
  };
  auto ssl_enc_fn = [&] {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, buf.data(), kBlock);
  };
  auto ours_dec_fn = [&] {
    unsigned char iv[16];
    std::memcpy(iv, iv0, 16);
    aes_cbc_decrypt(buf.data(), buf.data(), kBlock, iv, &d);
  };
  auto ssl_dec_fn = [&] {
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &n, buf.data(), kBlock);
  };
  // Eight database blocks of 8 KiB as independent chains, one IV each.
  auto ours_lanes_fn = [&] {
    unsigned char ivs[8][16];
    aes_cbc_chain chains[8];
    for (int i = 0; i < 8; ++i) {
      std::memcpy(ivs[i], iv0, 16);
      ivs[i][0] = (unsigned char)i;
      unsigned char* p = buf.data() + i * (kBlock / 8);
      chains[i] = {p, p, ivs[i]};
    }
    aes_cbc_encrypt_chains(chains, 8, kBlock / 8, &e);
  };
  double ours_enc = 0, ssl_enc = 0, ours_dec = 0, ssl_dec = 0, ours_lanes = 0;
  for (int r = 0; r < kRounds; ++r) {
    ours_lanes = std::max(ours_lanes, throughput(budget, ours_lanes_fn));
    ours_enc = std::max(ours_enc, throughput(budget, ours_enc_fn));
    ssl_enc = std::max(ssl_enc, throughput(budget, ssl_enc_fn));
    ours_dec = std::max(ours_dec, throughput(budget, ours_dec_fn));
    ssl_dec = std::max(ssl_dec, throughput(budget, ssl_dec_fn));
  }
  EVP_CIPHER_CTX_free(ctx);

  const char pass[] = "correct horse battery staple";
  const unsigned char salt[] = "0123456789abcdef";
  const int iterations = 1000000;
  unsigned char dk1[32], dk2[32];
  double ours_kdf = 1e9, ssl_kdf = 1e9;  // best seconds per derivation
  for (int r = 0; r < 2; ++r) {
    auto t = Clock::now();
    pbkdf2i((const unsigned char*)pass, (int)std::strlen(pass), iterations, salt, 16, dk1, 32);
    ours_kdf = std::min(ours_kdf, seconds_since(t));
    t = Clock::now();
    PKCS5_PBKDF2_HMAC_SHA1(pass, (int)std::strlen(pass), salt, 16, iterations, 32, dk2);
    ssl_kdf = std::min(ssl_kdf, seconds_since(t));
  }
  if (std::memcmp(dk1, dk2, 32) != 0) {
    std::printf("PBKDF2 results differ\n");
    return 1;
  }

  std::printf("\n");
  double r1 = ratio_line("AES-256-CBC encrypt 64 KiB", ours_enc, ssl_enc, "MiB/s");
  double r2 = ratio_line("AES-256-CBC decrypt 64 KiB", ours_dec, ssl_dec, "MiB/s");
  std::printf("%-28s ours %10.1f MiB/s   (%d lanes; %.2f of openssl's one chain)\n",
              "AES-256-CBC encrypt 8 x 8 KiB", ours_lanes, aes_cbc_lanes(), ours_lanes / ssl_enc);
  std::printf("%-28s ours %10.3f s       openssl %10.3f s       ratio %.2f\n",
              "PBKDF2-SHA1 1e6 iterations", ours_kdf, ssl_kdf, ssl_kdf / ours_kdf);
  const double r3 = ssl_kdf / ours_kdf;
  std::printf("\ngoal: every ratio at least 1.0 -> %s\n",
              r1 >= 1.0 && r2 >= 1.0 && r3 >= 1.0 ? "met" : "NOT met");
  return 0;
}
