// Registry files for the tests: a private registry directory, files written
// with the unit's own writers, and raw bytes for the damaged cases.
#ifndef ZAN_AGENT_REGISTRY_TESTS_REGISTRY_FILES_H_
#define ZAN_AGENT_REGISTRY_TESTS_REGISTRY_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "temp_files.h"

namespace registry_test {

// One item of a configuration record.
struct Item {
  uint8_t type;
  std::string data;
};

// One instance: its name and the items of its record.
struct Instance {
  std::string name;
  std::vector<Item> items;
};

// A fresh directory under /tmp, removed with everything in it; its path is
// given with a trailing '/', as the registry unit takes directories.
class TempDir {
 public:
  TempDir() : path_(dir_.path() + "/") {}
  const std::string& path() const { return path_; }

 private:
  zan_test::TempDir dir_;
  std::string path_;
};

// Writes a current-format registry into `dir` (ending in '/') with
// regcreate, WriteRegHeader and WriteCfgRecord; one record per instance,
// in the order given. Returns false when a writer refused.
bool WriteRegistry(const std::string& dir, const std::vector<Instance>& instances);

// The record of `instance` as the unit writes it.
std::vector<uint8_t> RecordBytes(const Instance& instance);

// Writes `bytes` as dir + "quarn.reg" (mode 0644).
void WriteFile(const std::string& dir, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& dir);

// Stores a 32-bit host-order word, growing `bytes` when needed.
void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// An old-format file: a 2,048-byte header with `instances` and their records
// behind it.
std::vector<uint8_t> OldFormatFile(const std::vector<Instance>& instances);

// What a function did in a child process: its wait status and standard error.
struct ChildResult {
  int status = -1;
  std::string err;
  bool ExitedWith(int code) const;
};
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace registry_test

#endif  // ZAN_AGENT_REGISTRY_TESTS_REGISTRY_FILES_H_
