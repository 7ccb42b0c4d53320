// Argument checks, result codes and the chaining rules of the primitives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aes.h"
#include "aeskeywrap.h"
#include "aestab.h"
#include "pbkdf2.h"
#include "sha1.h"
#include "vector_file.h"

namespace {

// Checks how the AES, key wrap, PBKDF2 and SHA-1 routines answer bad arguments, damaged state and
// split calls, and that both AES implementations build and use the same schedules. The AesCalls
// fixture selects an implementation and then builds one schedule per direction from this key;
// shorter keys are its first 16 or 24 bytes. The AesImplSelection tests switch implementations
// themselves. On x86-64 one of them makes the lookup tables unreadable in a child process to count
// the reads during key setup.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(AesKey, LengthsInBytesOrBits) {
  struct Case {
    // Bytes and bits share one parameter, so 16 and 128 mean the same key. 64 is refused because
    // it is a valid size in neither unit.
    int len;
    int result;
    // Sixteen times the round count: 10, 12 and 14 rounds give 160, 192 and 224. It is not
    // compared for refused lengths.
    int round_byte;
  } cases[] = {{16, 0, 160},  {128, 0, 160}, {24, 0, 192}, {192, 0, 192}, {32, 0, 224},
               {256, 0, 224}, {20, -1, 0},   {0, -1, 0},   {-16, -1, 0},  {64, -1, 0}};
  for (const auto& c : cases) {
    aes_enc_schedule e;
    aes_dec_schedule d;
    std::memset(&e, 0, sizeof e);
    std::memset(&d, 0, sizeof d);
    e.inf.l = d.inf.l = 0xFFFFFFFF;  // building clears the whole word
    EXPECT_EQ(aes_encrypt_key(kKey, c.len, &e), c.result) << c.len;
    EXPECT_EQ(aes_decrypt_key(kKey, c.len, &d), c.result) << c.len;
    if (c.result == 0) {
      // Comparing the whole word shows leftovers beside the round byte: had just that byte been
      // written over the ones, a little-endian read would give 0xFFFFFFA0 instead of 160.
      EXPECT_EQ(e.inf.l, (uint32_t)c.round_byte) << c.len;
      EXPECT_EQ(d.inf.l, (uint32_t)c.round_byte) << c.len;
    }
  }
}

TEST(AesKey, FixedSizeFormsMatchTheGeneralOne) {
  aes_enc_schedule a, b;
  aes_dec_schedule c, d;
  // Both arrays are in order of key size, so entry i matches the general call with 16 + 8 * i
  // bytes.
  int (*enc[])(const unsigned char*, aes_enc_schedule*) = {aes_encrypt_key128, aes_encrypt_key192,
                                                           aes_encrypt_key256};
  int (*dec[])(const unsigned char*, aes_dec_schedule*) = {aes_decrypt_key128, aes_decrypt_key192,
                                                           aes_decrypt_key256};
  for (int i = 0; i < 3; ++i) {
    // The comparison spans the whole struct, including round-key words that a shorter key may
    // leave unwritten, so both sides must start out equal.
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    std::memset(&c, 0, sizeof c);
    std::memset(&d, 0, sizeof d);
    ASSERT_EQ(enc[i](kKey, &a), 0);
    ASSERT_EQ(aes_encrypt_key(kKey, 16 + 8 * i, &b), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    ASSERT_EQ(dec[i](kKey, &c), 0);
    ASSERT_EQ(aes_decrypt_key(kKey, 16 + 8 * i, &d), 0);
    EXPECT_EQ(std::memcmp(&c, &d, sizeof c), 0);
  }
}

class AesCalls : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (aes_set_impl(GetParam()) != 0) GTEST_SKIP() << "AES-NI not available";
    // Key setup follows the selected implementation, so the schedules are built after the
    // selection.
    aes_encrypt_key(kKey, 32, &e_);
    aes_decrypt_key(kKey, 32, &d_);
  }
  void TearDown() override { aes_set_impl(AES_IMPL_AUTO); }
  // Shared by the tests as good schedules for a 32-byte key; a test that needs a damaged one
  // alters a copy. After a skip they stay unbuilt, but then the test body does not run.
  aes_enc_schedule e_;
  aes_dec_schedule d_;
};

TEST_P(AesCalls, UnbuiltOrDamagedScheduleIsRefusedAndOutputUntouched) {
  aes_enc_schedule never;
  std::memset(&never, 0, sizeof never);
  aes_dec_schedule bad = d_;
  // 176 is 16 * 11 and lies between the valid 160 and 224, so neither a range check nor a
  // multiple-of-16 check would refuse it.
  bad.inf.b[0] = 176;  // not a round count of AES
  unsigned char in[32] = {0}, out[32], iv[16] = {0};
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(aes_encrypt(in, out, &never), -1);
  EXPECT_EQ(aes_decrypt(in, out, &bad), -1);
  EXPECT_EQ(aes_cbc_encrypt(in, out, 32, iv, &never), -1);
  EXPECT_EQ(aes_cbc_decrypt(in, out, 32, iv, &bad), -1);
  EXPECT_EQ(aes_ecb_encrypt(in, out, 32, &never), -1);
  for (unsigned char b : out) ASSERT_EQ(b, 0x5A);
}

TEST_P(AesCalls, CbcLengthNotWholeBlocksWritesNothing) {
  // 24 is a block and a half, so the length has to be judged before the first block is written.
  // -16 is a multiple of 16 and takes a check of the sign.
  for (int len : {24, 1, 15, -16}) {
    unsigned char in[48] = {0}, out[48], iv[16], iv0[16];
    std::memset(out, 0x5A, sizeof out);
    std::memset(iv, 7, sizeof iv);
    std::memcpy(iv0, iv, 16);
    EXPECT_EQ(aes_cbc_encrypt(in, out, len, iv, &e_), -1) << len;
    EXPECT_EQ(aes_cbc_decrypt(in, out, len, iv, &d_), -1) << len;
    EXPECT_EQ(aes_ecb_decrypt(in, out, len, &d_), -1) << len;
    for (unsigned char b : out) ASSERT_EQ(b, 0x5A);
    // A refused call must leave the IV alone too, or the caller could not carry on with its chain.
    EXPECT_EQ(std::memcmp(iv, iv0, 16), 0);
  }
  unsigned char iv[16] = {0};
  // Null buffers are accepted with a zero length, so the data pointers must not be rejected before
  // the length is looked at.
  EXPECT_EQ(aes_cbc_encrypt(nullptr, nullptr, 0, iv, &e_), 0);  // nothing to do
}

TEST_P(AesCalls, ChainBatchRefusedWholeWritesNothing) {
  aes_enc_schedule never;
  std::memset(&never, 0, sizeof never);
  unsigned char in[3][48] = {}, out[3][48], iv[3][16];
  std::memset(out, 0x5A, sizeof out);
  std::memset(iv, 7, sizeof iv);
  aes_cbc_chain chains[3];
  for (int i = 0; i < 3; ++i) chains[i] = {in[i], out[i], iv[i]};
  // Each case spoils one argument and keeps the others valid: a partial block, a negative length,
  // a negative count and an unbuilt schedule.
  struct Case {
    int count, len;
    const aes_enc_schedule* e;
  } cases[] = {{3, 24, &e_}, {3, -16, &e_}, {-1, 32, &e_}, {3, 32, &never}};
  for (const Case& c : cases) EXPECT_EQ(aes_cbc_encrypt_chains(chains, c.count, c.len, c.e), -1);
  EXPECT_EQ(aes_cbc_decrypt_chains(chains, 3, 40, &d_), -1);
  // The first chain's output counts as well: the batch must be refused before work on one of its
  // chains begins.
  for (const auto& o : out)
    for (unsigned char b : o) ASSERT_EQ(b, 0x5A);
  for (const auto& v : iv)
    for (unsigned char b : v) ASSERT_EQ(b, 7);
  EXPECT_EQ(aes_cbc_encrypt_chains(nullptr, 0, 32, &e_), 0);  // nothing to do
  // The lane count is how many chains one pass interleaves; the table path takes them one at a
  // time.
  EXPECT_EQ(aes_cbc_lanes(), GetParam() == AES_IMPL_AESNI ? 8 : 1);
}

TEST_P(AesCalls, CbcInTwoCallsEqualsOneCall) {
  // Halves of 8 blocks and of odd sizes, across the 8-block pipeline.
  for (int blocks : {2, 9, 16, 21}) {
    Bytes plain(16 * (size_t)blocks);
    // Each byte is 16 * 31 mod 256 = 240 above the one 16 places earlier, so neighbouring blocks
    // differ and swapping them would show.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)(i * 31 + 7);
    // 21 blocks split as 1 + 20, 10 + 11 and 20 + 1; for 2 blocks the three splits are the same 1
    // + 1.
    for (int split : {1, blocks / 2, blocks - 1}) {
      unsigned char iv1[16] = {9}, iv2[16] = {9};
      Bytes whole = plain, parts = plain;
      ASSERT_EQ(aes_cbc_encrypt(whole.data(), whole.data(), (int)whole.size(), iv1, &e_), 0);
      ASSERT_EQ(aes_cbc_encrypt(parts.data(), parts.data(), 16 * split, iv2, &e_), 0);
      // iv2 comes out of the first call as the last ciphertext block, which is what chains the
      // second part to the first.
      ASSERT_EQ(aes_cbc_encrypt(parts.data() + 16 * split, parts.data() + 16 * split,
                                16 * (blocks - split), iv2, &e_),
                0);
      EXPECT_EQ(whole, parts);
      // iv2 has moved on to the end of the message, so decryption needs a fresh copy of the
      // starting IV.
      unsigned char iv3[16] = {9};
      ASSERT_EQ(aes_cbc_decrypt(parts.data(), parts.data(), 16 * split, iv3, &d_), 0);
      // The first call has already overwritten its ciphertext in place. The block needed to undo
      // the chaining here survives in iv3 alone.
      ASSERT_EQ(aes_cbc_decrypt(parts.data() + 16 * split, parts.data() + 16 * split,
                                16 * (blocks - split), iv3, &d_),
                0);
      EXPECT_EQ(parts, plain) << blocks << " split " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, AesCalls, ::testing::Values(AES_IMPL_TABLE, AES_IMPL_AESNI),
                         [](const auto& info) {
                           return std::string(info.param == AES_IMPL_TABLE ? "Table" : "AesNi");
                         });

TEST(AesImplSelection, BothPathsAgreeOnTheSameSchedules) {
  aes_enc_schedule e;
  aes_dec_schedule d;
  // Built once, before an implementation is forced, so both ciphers below work from identical
  // schedules.
  aes_encrypt_key(kKey, 24, &e);
  aes_decrypt_key(kKey, 24, &d);
  Bytes plain(16 * 19);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)(i ^ 0xA5);
  Bytes results[2];
  for (int impl : {AES_IMPL_TABLE, AES_IMPL_AESNI}) {
    if (aes_set_impl(impl) != 0) GTEST_SKIP() << "AES-NI not available";
    EXPECT_EQ(aes_get_impl(), impl);
    Bytes buf = plain;
    unsigned char iv[16] = {1, 2, 3};
    aes_cbc_encrypt(buf.data(), buf.data(), (int)buf.size(), iv, &e);
    // The index relies on the two constants being 1 and 2; the same holds for e and d in the next
    // test.
    results[impl - 1] = buf;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(aes_set_impl(99), -1);
  // Besides testing the automatic choice, this undoes the forced one for the tests that follow.
  EXPECT_EQ(aes_set_impl(AES_IMPL_AUTO), 0);
  EXPECT_EQ(aes_get_impl(), aes_ni_available() ? AES_IMPL_AESNI : AES_IMPL_TABLE);
}

// With AES-NI in use, schedules come from its own key expansion; they must be
// the very schedules the table expansion builds, for every key size.
TEST(AesImplSelection, KeyExpansionFollowsTheCipherAndAgreesWithTheTables) {
  if (!aes_ni_available()) GTEST_SKIP() << "AES-NI not available";
  for (int len : {16, 24, 32}) {
    for (unsigned seed = 0; seed < 50; ++seed) {
      unsigned char key[32];
      // 131 is odd, so the 50 seeds shift the key bytes by 50 different amounts modulo 256 and no
      // key repeats within a length.
      for (int i = 0; i < 32; ++i) key[i] = (unsigned char)(seed * 131 + i * 29 + len);
      aes_enc_schedule e[2];
      aes_dec_schedule d[2];
      std::memset(e, 0, sizeof e);
      std::memset(d, 0, sizeof d);
      for (int impl : {AES_IMPL_TABLE, AES_IMPL_AESNI}) {
        ASSERT_EQ(aes_set_impl(impl), 0);
        // Without this check, a key setup that ignored the selection would compare one expansion
        // with itself and pass.
        EXPECT_EQ(aes_key_setup_impl(), impl);
        ASSERT_EQ(aes_encrypt_key(key, len, &e[impl - 1]), 0);
        ASSERT_EQ(aes_decrypt_key(key, len, &d[impl - 1]), 0);
      }
      ASSERT_EQ(std::memcmp(&e[0], &e[1], sizeof e[0]), 0)
          << "key length " << len << " seed " << seed;
      ASSERT_EQ(std::memcmp(&d[0], &d[1], sizeof d[0]), 0)
          << "key length " << len << " seed " << seed;
    }
  }
  aes_set_impl(AES_IMPL_AUTO);
}

#if defined(__x86_64__)
// Counts reads of the tables the table-driven key expansion indexes by key
// bytes (S-box words, InvMixColumns words). Their pages are made unreadable;
// each fault lifts the guard for one instruction (single step) and counts
// the read when it falls inside a table.
class TableReadCounter {
 public:
  // The handlers are installed and the count cleared before the guard goes up, since a table read
  // after that point faults at once.
  TableReadCounter() {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t fl = reinterpret_cast<uintptr_t>(&t_fl);
    const uintptr_t im = reinterpret_cast<uintptr_t>(&t_im);
    // mprotect works on whole pages, so the range is widened to page borders. With 4096-byte
    // pages, a start of 0x5010 becomes 0x5000 and an end of 0x6420 becomes 0x7000. Whatever else
    // lies in those pages is guarded too.
    from_ = std::min(fl, im) & ~(page - 1);
    to_ = (std::max(fl + sizeof t_fl, im + sizeof t_im) + page - 1) & ~(page - 1);
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = OnFault;
    sigaction(SIGSEGV, &action, nullptr);
    action.sa_sigaction = OnStep;
    sigaction(SIGTRAP, &action, nullptr);
    reads_ = 0;
    Guard(PROT_NONE);
  }
  // This lifts the guard but leaves both signal handlers installed.
  ~TableReadCounter() { Guard(PROT_READ); }
  static int reads() { return reads_; }

 private:
  static void Guard(int protection) {
    mprotect(reinterpret_cast<void*>(from_), to_ - from_, protection);
  }
  // Tells real table reads from faults on other data that shares the guarded pages; the end
  // address is exclusive.
  static bool In(uintptr_t at, const AesTable& table) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(&table);
    return at >= start && at < start + sizeof table;
  }
  // Returning from this handler restarts the faulting instruction, which succeeds now that the
  // pages are readable. The trap flag then raises SIGTRAP after that one instruction, and OnStep
  // puts the guard back for the next read.
  static void OnFault(int, siginfo_t* info, void* context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (In(at, t_fl) || In(at, t_im)) reads_ = reads_ + 1;
    Guard(PROT_READ);
    // The flag goes into the saved registers, so it takes effect when the interrupted code
    // resumes, not inside the handler.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  static void OnStep(int, siginfo_t*, void* context) {
    // Left set, the flag would trap after each following instruction as well.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    Guard(PROT_NONE);
  }
  // Bit 8 of the x86 flags register, which requests single stepping.
  static constexpr greg_t kTrapFlag = 0x100;
  // Signal handlers receive no object pointer, so the state is static and just one counter can be
  // in use at a time.
  static inline uintptr_t from_, to_;
  // volatile sig_atomic_t is the type that C++ lets a handler write and the interrupted code read.
  static inline volatile sig_atomic_t reads_;
};

// With AES-NI in use, key setup reads no table indexed by key bytes (the
// table path, which does, shows that the count sees such reads). Counted in
// a child, whose signal handlers and page guards end with it.
TEST(AesImplSelection, KeySetupUnderAesNiReadsNoKeyIndexedTable) {
  if (!aes_ni_available()) GTEST_SKIP() << "AES-NI not available";
  for (int impl : {AES_IMPL_TABLE, AES_IMPL_AESNI}) {
    SCOPED_TRACE(impl == AES_IMPL_AESNI ? "AES-NI" : "tables");
    // The block runs in a child process, and the parent judges it by exit code and stderr text.
    // Exit code 2 means the implementation was refused. The count is read inside the counter's
    // scope and printed after it, so fprintf runs without the guard.
    EXPECT_EXIT(
        {
          if (aes_set_impl(impl) != 0) _exit(2);
          unsigned char key[32];
          for (int i = 0; i < 32; ++i) key[i] = (unsigned char)(i * 37 + 11);
          aes_enc_schedule e;
          aes_dec_schedule d;
          int reads;
          {
            TableReadCounter counter;
            for (int len : {16, 24, 32}) {
              aes_encrypt_key(key, len, &e);
              aes_decrypt_key(key, len, &d);
            }
            reads = TableReadCounter::reads();
          }
          std::fprintf(stderr, "table reads: %d\n", reads);
          _exit(0);
        },
        ::testing::ExitedWithCode(0),
        impl == AES_IMPL_AESNI ? "table reads: 0\n" : "table reads: [1-9][0-9]*\n");
  }
  aes_set_impl(AES_IMPL_AUTO);
}
#endif

TEST(KeyWrap, ArgumentChecksAndLengths) {
  unsigned char kek[32] = {0}, in[40] = {0}, out[48];
  int outlen = -1;
  // A 40-byte wrapped key unwraps to 32 bytes under each KEK size, whatever
  // the check gives.
  for (int keklen : {16, 24, 32}) {
    outlen = -1;
    // The length is reported as 40 - 8 = 32 although the integrity check fails, so a caller must
    // go by the return value and not by outlen.
    EXPECT_EQ(AES_key_unwrap(in, 40, kek, keklen, out, &outlen), 0);
    EXPECT_EQ(outlen, 32);
  }
  struct Case {
    // The KEK length is taken in bytes only, so 128 and 256 are refused here although
    // aes_encrypt_key accepts them. 36 fails as no multiple of 8.
    int inlen, keklen;
  } bad[] = {{40, 128}, {40, 256}, {40, 20}, {0, 16}, {-8, 16}, {36, 16}};
  for (const auto& c : bad) {
    outlen = -1;
    EXPECT_EQ(AES_key_unwrap(in, c.inlen, kek, c.keklen, out, &outlen), 0);
    EXPECT_EQ(AES_key_wrap(in, c.inlen, kek, c.keklen, out, &outlen), 0);
    EXPECT_EQ(outlen, -1) << "nothing reported for rejected arguments";
  }
}

TEST(Pbkdf2, TruncationAndDegenerateArguments) {
  const unsigned char pass[] = "passwordPASSWORDpassword";
  const unsigned char salt[] = "saltSALTsaltSALTsaltSALTsaltSALTsalt";
  unsigned char full[40], part[41];
  pbkdf2i(pass, 24, 4096, salt, 36, full, 40);
  std::memset(part, 0xEE, sizeof part);
  // 25 bytes take one whole 20-byte block and 5 bytes of the second. The byte after them keeps its
  // fill value if the cut is exact.
  EXPECT_EQ(pbkdf2i(pass, 24, 4096, salt, 36, part, 25), 1);
  EXPECT_EQ(std::memcmp(full, part, 25), 0);
  EXPECT_EQ(part[25], 0xEE);

  // An iteration count of 1 or less yields U1 alone; no output writes nothing.
  unsigned char one[20], zero[20], neg[20];
  pbkdf2i(pass, 8, 1, salt, 4, one, 20);
  pbkdf2i(pass, 8, 0, salt, 4, zero, 20);
  pbkdf2i(pass, 8, -5, salt, 4, neg, 20);
  EXPECT_EQ(std::memcmp(one, zero, 20), 0);
  EXPECT_EQ(std::memcmp(one, neg, 20), 0);
  // Asking for no output counts as success, even with a null buffer.
  EXPECT_EQ(pbkdf2i(pass, 8, 1, salt, 4, nullptr, 0), 1);
  EXPECT_EQ(pbkdf2i(pass, 8, 1, salt, 4, nullptr, -3), 1);
}

TEST(Pbkdf2, LongPasswordIsHashedFirstAndSixtyFourBytesIsNot) {
  unsigned char p65[65], digest[20];
  for (int i = 0; i < 65; ++i) p65[i] = (unsigned char)('A' + i % 26);
  SHA1Context c;
  SHA1Reset(&c);
  SHA1Input(&c, p65, 65);
  SHA1Result(&c, digest);
  unsigned char a[20], b[20];
  // 65 bytes exceed SHA-1's 64-byte block, so HMAC uses the password's 20-byte digest as its key;
  // passing that digest directly must derive the same bytes.
  pbkdf2i(p65, 65, 3, p65, 5, a, 20);
  pbkdf2i(digest, 20, 3, p65, 5, b, 20);
  EXPECT_EQ(std::memcmp(a, b, 20), 0);
  SHA1Reset(&c);
  SHA1Input(&c, p65, 64);
  SHA1Result(&c, digest);
  pbkdf2i(p65, 64, 3, p65, 5, a, 20);
  pbkdf2i(digest, 20, 3, p65, 5, b, 20);
  // 64 bytes still fit the block and serve as the key unhashed, so their digest is a different
  // password and must give another result.
  EXPECT_NE(std::memcmp(a, b, 20), 0);
}

TEST(Sha1, ResultCodesFollowTheContextLifecycle) {
  uint8_t d1[20], d2[20];
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(SHA1Reset(nullptr), shaNull);
  SHA1Context c;
  SHA1Reset(&c);
  // A null argument is reported but does not mark the context: the same context goes on to accept
  // data below.
  EXPECT_EQ(SHA1Input(&c, nullptr, 3), shaNull);
  EXPECT_EQ(SHA1Input(nullptr, abc, 3), shaNull);
  EXPECT_EQ(SHA1Input(&c, nullptr, 0), shaSuccess);  // zero length: nothing to do
  EXPECT_EQ(SHA1Input(&c, abc, 3), shaSuccess);
  EXPECT_EQ(SHA1Result(&c, nullptr), shaNull);
  EXPECT_EQ(SHA1Result(&c, d1), shaSuccess);
  EXPECT_EQ(SHA1Result(&c, d2), shaSuccess);
  EXPECT_EQ(std::memcmp(d1, d2, 20), 0) << "a second Result gives the same digest";
  EXPECT_EQ(ToHex(d1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // An empty input is still accepted after Result, so the length is looked at before the state of
  // the context.
  EXPECT_EQ(SHA1Input(&c, abc, 0), shaSuccess);
  // Adding data to a finished digest is an error that sticks: the code is kept in Corrupted, and
  // later Input and Result calls return it until Reset clears the context.
  EXPECT_EQ(SHA1Input(&c, abc, 3), shaStateError);
  EXPECT_EQ(c.Corrupted, shaStateError);
  EXPECT_EQ(SHA1Input(&c, abc, 3), shaStateError);
  EXPECT_EQ(SHA1Result(&c, d2), shaStateError);
  EXPECT_EQ(SHA1Reset(&c), shaSuccess);
  EXPECT_EQ(SHA1Input(&c, abc, 3), shaSuccess);
}

TEST(Sha1, BitCountOverflowMarksTheContext) {
  SHA1Context c;
  SHA1Reset(&c);
  c.Length_Low = 0xFFFFFFF8u;  // one byte short of 2^64 bits
  c.Length_High = 0xFFFFFFFFu;
  const uint8_t x[2] = {1, 2};
  // The two words form one 64-bit count of bits. The first byte adds 8 to 0xFFFFFFF8, which wraps
  // the low word to 0 and carries into the high word, which wraps as well.
  EXPECT_EQ(SHA1Input(&c, x, 2), 1);
  EXPECT_EQ(c.Corrupted, 1);
  uint8_t d[20];
  // The overflow mark persists, so no digest is reported as good for a message whose length was
  // lost.
  EXPECT_EQ(SHA1Result(&c, d), 1);
}

}  // namespace
