// A named block of POSIX shared memory, mapped into the calling process.
//
// The object of a block called N is "/N" (SharedBlockImpl::kSHMPrefix + N).
// Create() makes it, zero-filled and private to the agent's user (mode 0600);
// a SharedBlock maps an existing one; Delete() removes the name. The object
// outlives the processes that map it. Every process maps it at an address of
// its own, so nothing stored in a block may point anywhere.
//
// The block has no locking of its own: users hold a Mutex around every access.
// Failures throw std::runtime_error "Failed to open shared memory: " or
// "Failed to mmap shared memory: " followed by the system's error text.
#ifndef ZAN_AGENT_SHAREDBLOCK_H_
#define ZAN_AGENT_SHAREDBLOCK_H_

#include <cstdint>
#include <string>

struct SharedBlockImpl;

class SharedBlock {
 public:
  // Opens the existing object for reading and writing and maps `size` bytes
  // of it. Fails also when the object is shorter than `size`, as touching
  // the missing part would kill the process.
  SharedBlock(const std::string& name, uint64_t size);
  // Unmaps the block; the object stays.
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  void* BaseAddress() const;

  // Creates the object exclusively (fails if it exists) with `size`
  // zero bytes.
  static void Create(const std::string& name, uint64_t size);
  // Removes the name. Reports nothing; removing a missing block is harmless.
  static void Delete(const std::string& name);

 private:
  SharedBlockImpl* impl_;
};

struct SharedBlockImpl {
  static const char kSHMPrefix[];
  uint64_t length = 0;
  void* base = nullptr;
};

#endif  // ZAN_AGENT_SHAREDBLOCK_H_
