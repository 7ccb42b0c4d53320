// quarncom_check [FILE]: parses a catalog (default: the one the runtime
// would read) and prints what it describes, or the first fault.
#include <cstdio>
#include <string>

#include "Catalog.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: quarncom_check [CATALOG]\n");
    return 2;
  }
  std::string path = argc == 2 ? argv[1] : quarncom::CatalogPath();
  quarncom::Catalog catalog;
  std::string error;
  if (!quarncom::LoadCatalog(path, catalog, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %zu instances, %zu url handler classes\n", path.c_str(),
              catalog.instances.size(), catalog.url_handler_classes.size());
  return 0;
}
