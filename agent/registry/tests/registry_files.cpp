/*
 * Builds registry files for the tests in two ways: through the registry unit's writers, which take
 * the descriptor and the record from the globals regfd and reg, or as byte vectors that a test can
 * damage before WriteFile stores them. RunInChild forks, so that code which ends its process can
 * be judged by its wait status and standard error.
 */
#include "registry_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "registry.h"
#include "registry_format.h"
#include "registry_writer.h"

namespace registry_test {

bool WriteRegistry(const std::string& dir, const std::vector<Instance>& instances) {
  regfd = regcreate(dir.c_str());
  if (regfd < 0) return false;
  registry::InitHeader();
  bool ok = true;
  // Instance i gets record slot i whatever place its name takes among the entries. The offset is
  // the only link between the two, so the second loop must use the same i.
  for (size_t i = 0; i < instances.size(); ++i) {
    ok = ok && registry::AddEntry(instances[i].name, registry::RecordOffset(static_cast<int>(i)));
  }
  WriteRegHeader();
  for (size_t i = 0; i < instances.size(); ++i) {
    registry::InitRecord();
    for (const Item& item : instances[i].items) ok = ok && registry::AddItem(item.type, item.data);
    WriteCfgRecord(registry::RecordOffset(static_cast<int>(i)));
  }
  regclose(regfd);
  regfd = -1;
  return ok;
}

// Overwrites the global reg and returns all of it, unused tail included; a record being built
// there is lost.
std::vector<uint8_t> RecordBytes(const Instance& instance) {
  registry::InitRecord();
  for (const Item& item : instance.items) registry::AddItem(item.type, item.data);
  return {reg, reg + sizeof reg};
}

void WriteFile(const std::string& dir, const std::vector<uint8_t>& bytes) {
  std::string path = dir + "quarn.reg";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  chmod(path.c_str(), 0644);
}

std::vector<uint8_t> ReadFile(const std::string& dir) {
  std::ifstream in(dir + "quarn.reg", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  std::memcpy(bytes.data() + offset, &value, 4);
}

std::vector<uint8_t> OldFormatFile(const std::vector<Instance>& instances) {
  std::vector<uint8_t> bytes(registry::kOldHeaderSize);
  PutWord(bytes, 0, registry::kMagic1);
  PutWord(bytes, 4, registry::kMagic2);
  PutWord(bytes, 8, static_cast<uint32_t>(instances.size()));
  for (size_t i = 0; i < instances.size(); ++i) {
    size_t entry = registry::kEntriesOffset + registry::kEntrySize * i;
    size_t offset = registry::kOldHeaderSize + registry::kRecordSize * i;
    PutWord(bytes, entry, static_cast<uint32_t>(offset));
    bytes[entry + 4] = static_cast<uint8_t>(instances[i].name.size());
    std::memcpy(bytes.data() + entry + 5, instances[i].name.data(), instances[i].name.size());
    std::vector<uint8_t> record = RecordBytes(instances[i]);
    // The vector starts out at header size, so appending in order puts record i at the offset
    // stored above: the second one at 2,048 + 1,024 = 3,072.
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

bool ChildResult::ExitedWith(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

ChildResult RunInChild(const std::function<void()>& body) {
  char name[] = "/tmp/zan_registry_err_XXXXXX";
  int err = mkstemp(name);
  if (err < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  // Output still buffered at the fork would be written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err, STDERR_FILENO);
    body();
    std::fflush(nullptr);
    // Skips exit handlers and static destructors, which belong to the parent's run.
    _exit(0);
  }
  ChildResult result;
  waitpid(pid, &result.status, 0);
  // The child's descriptor shares this file offset, and its writes have moved it to the end.
  lseek(err, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err, buffer, sizeof buffer)) > 0)
    result.err.append(buffer, static_cast<size_t>(n));
  close(err);
  return result;
}

}  // namespace registry_test
