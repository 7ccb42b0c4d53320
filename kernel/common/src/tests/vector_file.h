// Reads known-answer vector files: records of "name = value" lines separated
// by blank lines; '#' starts a comment line. Values named in hex are decoded
// by Hex(). Each record also holds "@where", the file and the line it starts
// at, for naming a failing record.
#ifndef ZAN_KERNEL_COMMON_TESTS_VECTOR_FILE_H_
#define ZAN_KERNEL_COMMON_TESTS_VECTOR_FILE_H_

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using Record = std::map<std::string, std::string>;
using Bytes = std::vector<unsigned char>;

// Reads the records of vector file `name`. A file that does not hold
// exactly `expected` records fails the test, so a record lost to an edit of
// the file cannot pass unnoticed.
inline std::vector<Record> ReadVectors(const std::string& name, size_t expected) {
  const std::string path = std::string(ZAN_VECTORS_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Record> records(1);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line[0] == '#') continue;
    auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!records.back().empty()) records.emplace_back();
      continue;
    }
    if (records.back().empty()) records.back()["@where"] = name + ":" + std::to_string(number);
    records.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (records.back().empty()) records.pop_back();
  EXPECT_EQ(records.size(), expected) << "records in " << name;
  return records;
}

inline Bytes Hex(const std::string& hex) {
  if (hex.size() % 2) throw std::runtime_error("odd hex length: " + hex);
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string ToHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

#endif  // ZAN_KERNEL_COMMON_TESTS_VECTOR_FILE_H_
