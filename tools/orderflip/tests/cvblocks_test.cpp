// Block conversions on hand-built blocks: the layout rules of each kind,
// the damage messages, and that no walk touches bytes outside its block
// whatever the block holds.
#include "cvblocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "ofstate.h"
#include "temp_files.h"

namespace {

using dbformat::LoadU32;
using dbformat::StoreU16;
using dbformat::StoreU32;
using dbformat::StoreU64;

constexpr uint8_t kSentinel = 0xE7;

// A little-endian 4096-byte block in st.bbuf, the bytes after it set to a
// sentinel so that a write past the block shows.
class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    st.srcbig = 0;
    st.BlkSiz = 4096;
    st.lastblk = 100;
    st.encrypted = 0;
    std::memset(st.bbuf, 0, sizeof st.bbuf);
    std::memset(st.bbuf + st.BlkSiz, kSentinel, sizeof st.bbuf - st.BlkSiz);
  }
  void TearDown() override {
    for (size_t i = st.BlkSiz; i < sizeof st.bbuf; ++i) {
      ASSERT_EQ(st.bbuf[i], kSentinel) << "byte " << i << " past the block was written";
    }
    if (st.frw >= 0) {
      close(st.frw);
      st.frw = -1;
    }
  }
  // Header of a block of `type` whose nodes end at `end`.
  void Header(uint8_t type, size_t end) {
    StoreU32(st.bbuf, static_cast<uint32_t>(end - 28), true);
    st.bbuf[4] = type;
  }
  // Runs the header conversion and `walk`, returning what was printed.
  template <typename F>
  std::string Capture(F walk) {
    testing::internal::CaptureStdout();
    walk();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  OrderflipRun st;
  Status fatal_;  // a big string block that could not be read or written
};

TEST_F(Blocks, PointerWidthsAndNodeForms) {
  // Each node: {form, key length, pad count, pointer width}.
  struct N {
    bool long_form;
    uint32_t key, pad, k;
  };
  const N nodes[] = {{true, 1, 0, 3}, {false, 1, 1, 2}, {false, 0, 0, 4}, {true, 5, 3, 4}};
  size_t pos = 28;
  std::vector<size_t> ptrs;
  for (const N& n : nodes) {
    const uint32_t len = 4 + n.key + n.pad + n.k;
    ASSERT_EQ(len % 4, 0u);
    const uint32_t w =
        n.long_form ? (0x80000000u | (n.key << 22) | len | n.pad) : ((n.key << 12) | len | n.pad);
    StoreU32(st.bbuf + pos, w, true);
    const size_t p = pos + 4 + n.key + n.pad;
    for (uint32_t i = 0; i < n.k; ++i) st.bbuf[p + i] = static_cast<uint8_t>(0x10 * (i + 1));
    ptrs.push_back(p);
    pos += len;
  }
  Header(2, pos);
  ASSERT_EQ(CvHeader(st, 7), 1);
  EXPECT_EQ(st.dataend, pos);
  EXPECT_EQ(Capture([&] { CvPointer(st, 7); }), "");
  // 3 bytes: first and third exchanged, middle kept.
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + ptrs[0], st.bbuf + ptrs[0] + 3),
            (std::vector<uint8_t>{0x30, 0x20, 0x10}));
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + ptrs[1], st.bbuf + ptrs[1] + 2),
            (std::vector<uint8_t>{0x20, 0x10}));
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + ptrs[2], st.bbuf + ptrs[2] + 4),
            (std::vector<uint8_t>{0x40, 0x30, 0x20, 0x10}));
  EXPECT_EQ(LoadU32(st.bbuf + 28, false), 0x80000000u | (1u << 22) | 8);  // word now big-endian
}

TEST_F(Blocks, PointerDamage) {
  struct Case {
    const char* what;
    uint32_t word;
    size_t end;  // data end
    std::string message;
  };
  const Case cases[] = {
      {"zero word", 0, 64,
       "\r\nIn Pointer block #9, node #1 (Type 2) at offset 28 is zero length.\r\n"},
      {"long form, L 0", 0x80000001u, 64,
       "\r\nIn Pointer block #9, node #1 (Type 1) at offset 28 is zero length.\r\n"},
      {"short form, L 0", 0x00005003u, 64,
       "\r\nIn Pointer block #9, node #1 (Type 2) at offset 28 is zero length.\r\n"},
      // Key of 200 bytes puts the pointer past the data end.
      {"pointer past data end", 0x80000000u | (200u << 22) | 0x3FC, 64,
       "\r\nIn Pointer block #9, 1 bad data format p=e8,bbuf=0, dataend=40\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Header(66, c.end);
    StoreU32(st.bbuf + 28, c.word, true);
    ASSERT_EQ(CvHeader(st, 9), 1);
    EXPECT_EQ(Capture([&] { CvPointer(st, 9); }), c.message);
  }
}

TEST_F(Blocks, PointerAtTheBlockEndStaysInside) {
  // The last node's 4-byte pointer starts right at the data end, which is
  // the block end: it would run 4 bytes past the block.
  Header(70, st.BlkSiz);
  const size_t pos = st.BlkSiz - 12;
  for (size_t p = 28; p < pos; p += 8) StoreU32(st.bbuf + p, 8, true);  // short nodes, k = 4
  StoreU32(st.bbuf + pos, (8u << 12) | 16, true);  // K=8, L=16: pointer at +12, 4 bytes
  ASSERT_EQ(CvHeader(st, 3), 1);
  const std::string out = Capture([&] { CvPointer(st, 3); });
  EXPECT_EQ(out, "\r\nIn Pointer block #3, 1 bad data format p=1000,bbuf=0, dataend=1000\r\n");
}

TEST_F(Blocks, HeaderWithBadDataLength) {
  for (uint32_t len : {4068u, 4069u, 0xFFFFFFFFu}) {
    SetUp();
    StoreU32(st.bbuf, len, true);
    st.bbuf[4] = 8;
    StoreU16(st.bbuf + 6, 0x0102, true);
    const std::string out = Capture([&] { EXPECT_EQ(CvHeader(st, 12), len == 4068u ? 1 : 0); });
    if (len == 4068u) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(st.bbuf[6], 0x01);
    } else {
      EXPECT_EQ(out, "\r\nSkip a bad block, block #12, bad offset " + std::to_string(len) +
                         ": the block stays little-endian\r\n");
    }
  }
}

// Appends a data node with bit 31, key K, pad P, value kind and value bytes;
// returns the position of the kind byte.
size_t AddValueNode(unsigned char* bbuf, size_t* pos, uint32_t key, uint32_t pad, uint8_t kind,
                    const std::vector<uint8_t>& value) {
  const uint32_t len = 5 + key + pad + static_cast<uint32_t>(value.size());
  EXPECT_EQ(len % 4, 0u);
  StoreU32(bbuf + *pos, 0x80000000u | (key << 22) | len | pad, true);
  const size_t kp = *pos + 4 + key + pad;
  bbuf[kp] = kind;
  std::memcpy(bbuf + kp + 1, value.data(), value.size());
  *pos += len;
  return kp;
}

TEST_F(Blocks, DataValueKinds) {
  size_t pos = 28;
  const std::vector<uint8_t> v9 = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8};
  const size_t k1 = AddValueNode(st.bbuf, &pos, 1, 1, 1, v9);  // byte + 64-bit
  const size_t k8 = AddValueNode(st.bbuf, &pos, 2, 1, 8, {1, 2, 3, 4, 5, 6, 7, 8});  // 64-bit
  const size_t k0 = AddValueNode(st.bbuf, &pos, 0, 3, 0, {1, 2, 3, 4, 5, 6, 7, 8});  // words
  const size_t k2 = AddValueNode(st.bbuf, &pos, 1, 0, 2, {1, 2, 3, 4, 5, 6});        // 16-bit units
  const size_t k3 = AddValueNode(st.bbuf, &pos, 0, 0, 3, {1, 2, 3});                 // bytes
  // A node without bit 31: nothing but its word.
  StoreU32(st.bbuf + pos, 8, true);
  st.bbuf[pos + 4] = 1;
  st.bbuf[pos + 5] = 2;
  pos += 8;
  Header(8, pos);
  ASSERT_EQ(CvHeader(st, 20), 1);
  EXPECT_EQ(Capture([&] { CvData(st, 20); }), "");
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + k1 + 1, st.bbuf + k1 + 10),
            (std::vector<uint8_t>{0xAB, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + k8 + 1, st.bbuf + k8 + 9),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + k0 + 1, st.bbuf + k0 + 9),
            (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + k2 + 1, st.bbuf + k2 + 7),
            (std::vector<uint8_t>{2, 1, 4, 3, 6, 5}));
  EXPECT_EQ(std::vector<uint8_t>(st.bbuf + k3 + 1, st.bbuf + k3 + 4),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(st.bbuf[pos - 4], 1);
  EXPECT_EQ(LoadU32(st.bbuf + pos - 8, false), 8u);
}

TEST_F(Blocks, InvalidKindStopsAfterEarlierNodes) {
  size_t pos = 28;
  const size_t k0 = AddValueNode(st.bbuf, &pos, 0, 3, 0, {1, 2, 3, 4});
  const size_t bad = AddValueNode(st.bbuf, &pos, 0, 3, 9, {1, 2, 3, 4});
  const size_t after = AddValueNode(st.bbuf, &pos, 0, 3, 0, {1, 2, 3, 4});
  Header(8, pos);
  ASSERT_EQ(CvHeader(st, 21), 1);
  EXPECT_EQ(Capture([&] { CvData(st, 21); }), "\r\nInvalid data type (9) in block #21.\r\n");
  EXPECT_EQ(st.bbuf[k0 + 1], 4);     // converted
  EXPECT_EQ(st.bbuf[bad + 1], 1);    // not
  EXPECT_EQ(st.bbuf[after + 1], 1);  // not reached
}

TEST_F(Blocks, DirectoryNodesAndBit31) {
  // Directory node: K=2, P=1, fields at node offset 10 and 14.
  const uint32_t len = 20;
  StoreU32(st.bbuf + 28, (2u << 22) | len | 1, true);
  StoreU32(st.bbuf + 28 + 10, 0x01020304, true);
  StoreU32(st.bbuf + 28 + 14, 0x05060708, true);
  Header(9, 28 + len);
  ASSERT_EQ(CvHeader(st, 4), 1);
  EXPECT_EQ(Capture([&] { CvData(st, 4); }), "");
  EXPECT_EQ(LoadU32(st.bbuf + 38, false), 0x01020304u);
  EXPECT_EQ(LoadU32(st.bbuf + 42, false), 0x05060708u);

  SetUp();
  StoreU32(st.bbuf + 28, 0x80000000u | (2u << 22) | len | 1, true);
  StoreU32(st.bbuf + 28 + 10, 0x01020304, true);
  Header(9, 28 + len);
  ASSERT_EQ(CvHeader(st, 4), 1);
  EXPECT_EQ(Capture([&] { CvData(st, 4); }),
            "\r\nIn block #4 (GDIR), at offset 28, a GDATA node is a type 2 record.\r\n");
  EXPECT_EQ(LoadU32(st.bbuf + 38, true), 0x01020304u);  // field not converted
}

// Malformed blocks converted to the other order and back come back as they
// were: every walk stops at the same node both ways.
TEST_F(Blocks, MalformedBlocksRoundTrip) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t second_word;  // the node after a plain first one
  };
  const Case cases[] = {
      // K=0, P=0, L=12: its fields at node offsets 7 and 11 run 3 bytes into
      // the next node's word.
      {"directory fields into the next node", 9, 12},
      {"directory fields past the block", 9, (0x1FFu << 22) | 8},
      {"data value past its node", 8, 0x80000000u | (9u << 22) | 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const uint32_t first = (1u << 22) | 20;  // K=1, L=20
    StoreU32(st.bbuf + 28, first, true);
    for (size_t i = 32; i < 120; ++i) st.bbuf[i] = static_cast<uint8_t>(i * 7);
    StoreU32(st.bbuf + 48, c.second_word, true);
    StoreU32(st.bbuf + 60, 0x80000000u | 16, true);  // a third node the walk never reaches
    Header(c.type, 120);
    const std::vector<uint8_t> before(st.bbuf, st.bbuf + st.BlkSiz);
    for (int srcbig : {0, 1}) {
      st.srcbig = srcbig;
      ASSERT_EQ(CvHeader(st, 5), 1);
      Capture([&] { EXPECT_TRUE(CvData(st, 5).ok); });
    }
    EXPECT_EQ(std::vector<uint8_t>(st.bbuf, st.bbuf + st.BlkSiz), before);
  }
}

// Nodes whose lengths and offsets point anywhere: each walk ends with its
// message and nothing past the block changes (TearDown checks the bytes).
TEST_F(Blocks, HostileNodesStayInsideTheBlock) {
  struct Case {
    const char* what;
    uint8_t type;
    size_t node_at;   // where the hostile node stands
    uint32_t filler;  // length of the plain nodes before it
    uint32_t word;
    std::string message;
  };
  const Case cases[] = {
      {"value runs past the block", 8, st.BlkSiz - 12, 8, 0x80000000u | 0x1FFC,
       "\r\nIn Data block #30, 3 bad data format pntend=2ff0,bbuf=0, dataend=1000\r\n"},
      {"kind byte past the data end", 8, st.BlkSiz - 12, 8, 0x80000000u | (300u << 22) | 8,
       "\r\nIn Data block #30, 2 bad data format p=1124,bbuf=0, dataend=1000\r\n"},
      {"kind byte past the node end", 8, 28, 8, 0x80000000u | (9u << 22) | 8,
       "\r\nIn Data block #30, 3 bad data format pntend=24,bbuf=0, dataend=1000\r\n"},
      {"directory fields past the block", 9, st.BlkSiz - 20, 16, (0x1FFu << 22) | 8,
       "\r\nIn Data block #30, 1 bad data format p=11f2,bbuf=0, dataend=1000\r\n"},
      {"zero length", 8, 28, 8, 0x80000001u,
       "\r\nIn Data block #30, node #1 at offset 28 is zero length.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (size_t p = 28; p < c.node_at; p += c.filler) StoreU32(st.bbuf + p, c.filler, true);
    StoreU32(st.bbuf + c.node_at, c.word, true);
    Header(c.type, st.BlkSiz);
    ASSERT_EQ(CvHeader(st, 30), 1);
    EXPECT_EQ(Capture([&] { CvData(st, 30); }), c.message);
  }
}

// ---- Big string blocks, through a real file --------------------------------

class BigStrings : public Blocks {
 protected:
  void SetUp() override {
    Blocks::SetUp();
    path_ = dir_ / "db";
    st.frw = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(st.frw, 0);
    ASSERT_EQ(ftruncate(st.frw, st.BlkSiz * 8), 0);
    st.lastblk = 8;
  }
  void PutBlock(uint32_t blk, const std::vector<uint8_t>& b) {
    ASSERT_EQ(pwrite(st.frw, b.data(), b.size(), (blk - 1) * st.BlkSiz),
              static_cast<ssize_t>(b.size()));
  }
  std::vector<uint8_t> GetBlock(uint32_t blk) {
    std::vector<uint8_t> b(st.BlkSiz);
    EXPECT_EQ(pread(st.frw, b.data(), b.size(), (blk - 1) * st.BlkSiz),
              static_cast<ssize_t>(b.size()));
    return b;
  }
  std::vector<uint8_t> BigBlock(uint8_t marker, uint32_t len = 100) {
    std::vector<uint8_t> b(st.BlkSiz);
    for (size_t i = 28; i < st.BlkSiz; ++i) b[i] = static_cast<uint8_t>(i);
    StoreU32(b.data(), len, !st.srcbig);
    b[4] = 24;
    StoreU32(b.data() + 8, 0x11223344, !st.srcbig);
    b[24] = marker;
    return b;
  }
  zan_test::TempDir dir_;
  std::string path_;
};

TEST_F(BigStrings, ConvertedOnceThenMarked) {
  PutBlock(5, BigBlock(0x00));
  std::string out = Capture([&] { EXPECT_EQ(CvBigUni(st, 5, 1, &fatal_), 1); });
  EXPECT_EQ(out, "");
  std::vector<uint8_t> b = GetBlock(5);
  EXPECT_EQ(b[24], 0xAA);
  EXPECT_EQ(LoadU32(b.data(), false), 100u);
  EXPECT_EQ(LoadU32(b.data() + 8, false), 0x11223344u);
  EXPECT_EQ(b[28], 29);  // 16-bit units from offset 28 reversed
  EXPECT_EQ(b[29], 28);
  // A second reference finds the marker: success, nothing written.
  EXPECT_EQ(CvBigUni(st, 5, 1, &fatal_), 1);
  EXPECT_EQ(GetBlock(5), b);
}

TEST_F(BigStrings, MarkerDecidesByDirection) {
  const std::vector<uint8_t> marked = BigBlock(0xAA);
  PutBlock(3, marked);
  EXPECT_EQ(CvBigUni(st, 3, 0, &fatal_), 1);  // to big-endian: already there
  EXPECT_EQ(GetBlock(3), marked);
  st.srcbig = 1;  // to little-endian: converted
  PutBlock(3, BigBlock(0xAA));
  EXPECT_EQ(CvBigUni(st, 3, 0, &fatal_), 1);
  std::vector<uint8_t> b = GetBlock(3);
  EXPECT_EQ(b[24], 0xBB);
  EXPECT_EQ(LoadU32(b.data(), true), 100u);
  EXPECT_EQ(b[28], 28);  // 8-bit characters stay
}

TEST_F(BigStrings, Failures) {
  std::vector<uint8_t> not_big = BigBlock(0);
  not_big[4] = 8;
  PutBlock(2, not_big);
  PutBlock(4, BigBlock(0, 4069));
  struct Case {
    uint32_t blk;
    std::string message;
  };
  const Case cases[] = {
      {9, "\r\nBig Unicode Node points to block (9) that is not in the file."},
      {0, "\r\nBig Unicode Node points to block (0) that is not in the file."},
      {2, ""},
      {4, "\r\nBad big string block, block #4, bad offset 4069\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blk);
    std::string out = Capture([&] { EXPECT_EQ(CvBigUni(st, c.blk, 0, &fatal_), 0); });
    EXPECT_EQ(out, c.message);
  }
  EXPECT_EQ(GetBlock(2), not_big);
  EXPECT_EQ(GetBlock(4), BigBlock(0, 4069));
}

// ---- Mirror information block ----------------------------------------------

TEST_F(Blocks, MirrorVersionStep) {
  struct Case {
    const char* what;
    bool big;
    uint64_t v892;  // little-endian version 1 move rule input
    bool moved;
    std::string message;
  };
  const std::string conv =
      "The mirror info block has been converted from version 1 to version 2.\r\n";
  const std::string upd =
      "The 'mibver' of mirror info block has been updated from version 1 to version 2.\r\n";
  const Case cases[] = {
      {"value at 892 is field 40 + 1", false, 1001, true, conv},
      {"value at 892 is 0", false, 0, false, upd},
      {"value at 892 unrelated", false, 5, false, upd},
      {"big-endian", true, 1001, false, upd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    st.srcbig = c.big ? 1 : 0;
    const bool le = !c.big;
    st.bbuf[4] = 17;
    StoreU32(st.bbuf + 32, 1, le);
    StoreU32(st.bbuf + 36, 7, le);
    StoreU64(st.bbuf + 40, 1000, le);
    StoreU32(st.bbuf + 888, 9, le);
    StoreU64(st.bbuf + 892, c.v892, le);
    for (size_t i = 860; i < 888; ++i) st.bbuf[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Capture([&] { CvMirrorBlock(st); }), c.message);
    EXPECT_EQ(LoadU32(st.bbuf + 32, c.big), 2u);  // new order
    EXPECT_EQ(dbformat::LoadU64(st.bbuf + 40, c.big), 1000u);
    if (c.moved) {
      // The 64-bit field from 892 now at 896, reversed.
      EXPECT_EQ(dbformat::LoadU64(st.bbuf + 896, false), 1001u);
      EXPECT_EQ(st.bbuf[864],
                static_cast<uint8_t>(867));  // 860 moved 4 up, then reversed as 864(8)
      EXPECT_EQ(st.bbuf[860], static_cast<uint8_t>(860));
    } else {
      EXPECT_EQ(st.bbuf[860], static_cast<uint8_t>(860));
    }
  }
}

// ---- Label -----------------------------------------------------------------

TEST_F(Blocks, LabelDirectoryNameAndCountedStrings) {
  for (uint16_t field : {uint16_t{0x0103}, uint16_t{3}}) {
    SCOPED_TRACE(field);
    SetUp();
    StoreU16(st.bbuf + 1532, field, true);
    for (int i = 0; i < 8; ++i) st.bbuf[1534 + i] = static_cast<uint8_t>(0x40 + i);
    StoreU16(st.bbuf + 1792, 0x8002, true);  // two 16-bit characters
    st.bbuf[1794] = 1, st.bbuf[1795] = 2, st.bbuf[1796] = 3, st.bbuf[1797] = 4, st.bbuf[1798] = 5;
    StoreU16(st.bbuf + 1920, 0x7FFF, true);  // a huge count of 8-bit bytes: nothing more
    StoreU32(st.bbuf + 1100, 1, true);
    CvLabel(st);
    EXPECT_EQ(dbformat::LoadU16(st.bbuf + 1532, false), field);
    EXPECT_EQ(LoadU32(st.bbuf + 1100, false), 1u);
    if (field == 0x0103) {
      EXPECT_EQ(std::vector<uint8_t>(st.bbuf + 1534, st.bbuf + 1542),
                (std::vector<uint8_t>{0x41, 0x40, 0x43, 0x42, 0x45, 0x44, 0x46, 0x47}));
    } else {
      EXPECT_EQ(st.bbuf[1534], 0x40);
    }
    EXPECT_EQ(std::vector<uint8_t>(st.bbuf + 1794, st.bbuf + 1799),
              (std::vector<uint8_t>{2, 1, 4, 3, 5}));
  }
  // Wide strings whose counts run past their slots stop at the slot's end:
  // the key ID header after the counted string, the label's end after the
  // key ID.
  SetUp();
  StoreU16(st.bbuf + 1792, 0xFFFF, true);
  StoreU16(st.bbuf + 1920, 0xFFFF, true);
  st.bbuf[1918] = 1, st.bbuf[1919] = 2;
  st.bbuf[1982] = 6, st.bbuf[1983] = 3, st.bbuf[1984] = 4, st.bbuf[1985] = 5;
  CvLabel(st);
  EXPECT_EQ(st.bbuf[1918], 2);
  EXPECT_EQ(dbformat::LoadU16(st.bbuf + 1920, false), 0xFFFF) << "header reversed once";
  EXPECT_EQ(st.bbuf[1983], 6) << "the last whole character of the key ID slot";
  EXPECT_EQ(st.bbuf[1984], 4) << "the slot's odd last byte";
  EXPECT_EQ(st.bbuf[1985], 5);
}

}  // namespace
