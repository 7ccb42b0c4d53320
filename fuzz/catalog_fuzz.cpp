// Fuzz target: the runtime's catalog parser. Any input must either parse
// or be refused with a message naming a line (or the size limit); nothing
// else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarncom::Catalog catalog;
  std::string error;
  if (quarncom::ParseCatalog(text, catalog, error)) {
    // Every handler's identifier reads back from its text; instance
    // attribute names are distinct and non-empty.
    for (const auto& handler : catalog.url_handler_classes) {
      COM_GUID back{};
      if (!quarncom::GuidFromString(quarncom::GuidToString(handler.clsid), back) ||
          !(back == handler.clsid)) {
        std::abort();
      }
    }
    for (const auto& instance : catalog.instances) {
      for (size_t i = 0; i < instance.attributes.size(); ++i) {
        if (instance.attributes[i].first.empty()) std::abort();
        for (size_t j = 0; j < i; ++j)
          if (instance.attributes[i].first == instance.attributes[j].first) std::abort();
      }
    }
  } else if (error.rfind("line ", 0) != 0 && error.rfind("catalog larger", 0) != 0) {
    std::abort();
  }
  return 0;
}
