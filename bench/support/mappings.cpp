/*
 * Counts a process's mappings through procfs, one text line each.
 */
#include "mappings.h"

#include <fstream>
#include <string>

namespace zan_bench {

int MappingCount(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  // Keeps an unreadable list distinct from a count of 0.
  if (!maps) return -1;
  int count = 0;
  std::string line;
  while (std::getline(maps, line)) ++count;
  return count;
}

}  // namespace zan_bench
