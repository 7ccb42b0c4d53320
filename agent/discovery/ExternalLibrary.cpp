/*
 * Wraps dlopen, dlsym and dlclose so that a library or function that cannot be found surfaces as
 * an exception.
 */
#include "ExternalLibrary.h"

#include <dlfcn.h>

ExternalLibrary::ExternalLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW)) {
  if (handle_ == nullptr) throw ExceptionFrom<ExternalLibrary>("Couldn't load library");
}

// Runs only for a fully constructed object, so handle_ is never null here.
ExternalLibrary::~ExternalLibrary() { dlclose(handle_); }

void* ExternalLibrary::Lookup(const std::string& name) const {
  void* symbol = dlsym(handle_, name.c_str());
  if (symbol == nullptr) {
    throw ExceptionFrom<ExternalLibrary>("Couldn't find function " + name);
  }
  return symbol;
}
