// A shared library opened at run time with the dynamic loader, closed when
// the object ends.
#ifndef ZAN_AGENT_DISCOVERY_EXTERNALLIBRARY_H_
#define ZAN_AGENT_DISCOVERY_EXTERNALLIBRARY_H_

#include <string>

#include "Exception.h"

class ExternalLibrary {
 public:
  // Opens `path` binding every symbol at once. A path without a slash is
  // found by the loader's search (LD_LIBRARY_PATH, the program's run path,
  // the system directories). Throws ExceptionFrom<ExternalLibrary>
  // "Couldn't load library".
  explicit ExternalLibrary(const std::string& path);
  ~ExternalLibrary();
  ExternalLibrary(const ExternalLibrary&) = delete;
  ExternalLibrary& operator=(const ExternalLibrary&) = delete;

  // Looks up the function `name` and stores it in `out`. Throws
  // ExceptionFrom<ExternalLibrary> "Couldn't find function " + name.
  template <typename T>
  void GetFunction(const std::string& name, T* out) const {
    *out = reinterpret_cast<T>(Lookup(name));
  }

 private:
  void* Lookup(const std::string& name) const;

  void* handle_;
};

#endif  // ZAN_AGENT_DISCOVERY_EXTERNALLIBRARY_H_
