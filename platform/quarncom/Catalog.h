// The catalog: what the runtime reports about this host.
//
// A text file of lines. Blank lines and lines whose first non-blank
// character is '#' are skipped. Settings come first, then sections:
//
//   instance_service = fail-after 1
//   url_handlers = ok
//
//   [instance]
//   name = TEST
//   port = 888
//   directory = /opt/quarn/test
//
//   [urlhandler]
//   clsid = {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
//   prefix = /mirror
//   text = {"state":"up"}
//   result = 0
//   creatable = yes
//   prefix_error = 0x80004005
//
// Settings: instance_service is ok (default), fail or fail-after N;
// url_handlers is ok, no-manager, no-enumeration or fail-after N. In an
// [instance] section every line is one attribute. In a [urlhandler]
// section: clsid (required, unique), prefix (its "UrlPrefix" value; absent:
// none), text (what the handler returns), result (its result code, decimal
// or 0x...), creatable (no: catalogued but not creatable), prefix_error
// (reading "UrlPrefix" fails with this negative code). A '#' after a value
// belongs to the value.
//
// A line is `key = value`: split at the first '=', blanks (space, tab)
// around key and value dropped. Key and value are printable ASCII; any
// other 16-bit unit, and blanks at either end, are written \uXXXX (four
// hexadecimal digits); \\ is a backslash. Nothing else is escaped.
//
// instance_service "fail" makes the instance information service
// unavailable; "fail-after N" lets its enumerator deliver N instances and
// then fail. url_handlers does the same for the category manager, its
// enumeration, and the class enumerator.
#ifndef QUARNCOM_CATALOG_H_
#define QUARNCOM_CATALOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarncom/quarncom.h"

namespace quarncom {

// Largest catalog file, and longest line, in bytes.
constexpr size_t kMaxCatalogBytes = 1 << 20;
constexpr size_t kMaxLineBytes = 4096;

struct CatalogInstance {
  // Attribute names and values, in catalog order; names are distinct.
  std::vector<std::pair<std::u16string, std::u16string>> attributes;
};

struct CatalogUrlHandler {
  COM_GUID clsid{};
  std::optional<std::u16string> prefix;
  std::u16string text;
  COM_HRESULT result = COM_S_OK;
  bool creatable = true;
  std::optional<COM_HRESULT> prefix_error;
};

// How a service behaves: normally, unavailable, or failing after N items.
struct ServiceMode {
  enum Kind { kOk, kFail, kFailAfter, kNoManager, kNoEnumeration } kind = kOk;
  uint32_t after = 0;
};

struct Catalog {
  ServiceMode instance_service;
  ServiceMode url_handlers;
  std::vector<CatalogInstance> instances;
  std::vector<CatalogUrlHandler> url_handler_classes;
};

// Parses catalog text. On failure returns false and sets `error` to
// "line N: reason" (or a reason for the whole text).
bool ParseCatalog(std::string_view text, Catalog& catalog, std::string& error);

// The catalog file: $QUARNCOM_CATALOG, or kDefaultCatalogPath.
constexpr char kCatalogVariable[] = "QUARNCOM_CATALOG";
constexpr char kDefaultCatalogPath[] = "/etc/quarncom/catalog";
std::string CatalogPath();

// Reads the catalog file at `path` (at most a little over kMaxCatalogBytes;
// the parser refuses more). A missing file at the default path reads as
// empty; any other failure returns false with "path: reason" in `error`.
bool ReadCatalogText(const std::string& path, std::string& text, std::string& error);

// Reads and parses the catalog at `path`. A missing file at the default
// path is an empty catalog (a host without the product); any other failure
// returns false with "path: reason" in `error`.
bool LoadCatalog(const std::string& path, Catalog& catalog, std::string& error);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidToString(const COM_GUID& guid);
// The inverse; hexadecimal digits of either case. False for anything else.
bool GuidFromString(std::string_view text, COM_GUID& guid);

}  // namespace quarncom

#endif  // QUARNCOM_CATALOG_H_
