// regwrite: writes a new instance registry with the given instances.
//
//   regwrite REGISTRY-DIR NAME=INSTALLATION-DIR...
//
// REGISTRY-DIR must exist; its quarn.reg must not (it is created with
// mode 02644, owned by the caller). Each instance gets one record whose
// directory item is INSTALLATION-DIR as given. Exit status 0 when written,
// 1 for a bad argument or a registry that could not be created.
#include <cstdio>
#include <string>
#include <string_view>

#include "registry.h"
#include "registry_format.h"
#include "registry_writer.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: regwrite REGISTRY-DIR NAME=INSTALLATION-DIR...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string dir = argv[1];
  if (dir.empty() || dir.back() != '/') dir += '/';

  registry::InitHeader();
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return Usage();
    std::string_view name = arg.substr(0, eq);
    std::string_view path = arg.substr(eq + 1);
    if (!validcnf(name.data(), static_cast<int>(name.size())) || name.empty()) {
      std::fputs("regwrite", stderr);
      print_bad_cnf_name(name.data(), static_cast<int>(name.size()));
      return 1;
    }
    if (path.size() > 255 || !registry::AddEntry(name, registry::RecordOffset(i - 2))) {
      std::fprintf(stderr, "regwrite: cannot register %s\n", argv[i]);
      return 1;
    }
  }

  regfd = regcreate(dir.c_str());
  if (regfd < 0) {
    std::perror(("regwrite: " + dir + registry::kRegistryFileName).c_str());
    return 1;
  }
  WriteRegHeader();
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    registry::InitRecord();
    registry::AddItem(registry::kItemDirectory, arg.substr(arg.find('=') + 1));
    WriteCfgRecord(registry::RecordOffset(i - 2));
  }
  regclose(regfd);
  return 0;
}
