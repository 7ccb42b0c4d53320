#include "key_sample.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block_iv.h"

namespace dbformat {
namespace {

constexpr uint32_t kBlock = 4096;

struct Key {
  aes_enc_schedule ectx;
  aes_dec_schedule dctx;
  explicit Key(uint8_t seed) {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i);
    aes_encrypt_key(bytes, 32, &ectx);
    aes_decrypt_key(bytes, 32, &dctx);
  }
};

// A file of `blocks` blocks (block 1, the label, plain): each block from
// `block_text` (empty: all zeros, stored as such), encrypted under `key`.
std::string MakeFile(const std::vector<std::string>& block_text, const Key& key) {
  char path[] = "/tmp/key_sample_test.XXXXXX";
  const int fd = mkstemp(path);
  std::vector<uint8_t> file(kBlock * (block_text.size() + 1));
  for (size_t i = 0; i < block_text.size(); ++i) {
    if (block_text[i].empty()) continue;
    uint8_t* block = file.data() + kBlock * (i + 1);
    for (uint32_t at = 0; at < kBlock; ++at) block[at] = block_text[i][at % block_text[i].size()];
    EncryptBlock(block, block, kBlock, static_cast<uint32_t>(i + 2), &key.ectx);
  }
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  return path;
}

KeySample Sample(const std::string& path, size_t blocks, const Key& key) {
  const int fd = open(path.c_str(), O_RDONLY);
  const KeySample sample =
      SampleUnderKey(fd, DatabaseBlocks(kBlock, kBlock * (blocks + 1), &key.ectx, &key.dctx));
  close(fd);
  return sample;
}

// The right key shows plain blocks, another key only random ones; blocks
// stored as zeros are not judged, so a file of them refutes no key.
TEST(KeySample, TellsTheKeyFromAnother) {
  const Key right(1), other(2);
  const std::vector<std::string> text = {"records of the database ", "", "another block"};
  const std::string path = MakeFile(text, right);
  const KeySample good = Sample(path, text.size(), right);
  EXPECT_EQ(good.judged, 2u);
  EXPECT_EQ(good.plain, 2u);
  EXPECT_FALSE(good.Refutes());
  const KeySample bad = Sample(path, text.size(), other);
  EXPECT_EQ(bad.judged, 2u);
  EXPECT_EQ(bad.plain, 0u);
  EXPECT_TRUE(bad.Refutes());
  unlink(path.c_str());

  const std::string zeros = MakeFile({"", ""}, right);
  EXPECT_FALSE(Sample(zeros, 2, other).Refutes());
  EXPECT_EQ(Sample(zeros, 2, other).judged, 0u);
  unlink(zeros.c_str());
}

}  // namespace
}  // namespace dbformat
