// The runtime's functions and the objects it hands out. Every object keeps
// the catalog it was created from, so one object answers consistently even
// when the catalog file changes meanwhile.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Catalog.h"
#include "KnownGuids.h"
#include "Strings.h"

namespace quarncom {
namespace {

using CatalogPtr = std::shared_ptr<const Catalog>;

// Counts COM_Initialize calls not yet balanced by COM_Uninitialize. COM_CreateInstance refuses to
// work while it is 0; objects already handed out do not consult it and go on answering.
std::atomic<int> g_initialized{0};

// The catalog as last parsed, with the path and text it came from. Every
// creation reads the file again, but parses it only when its text has
// changed, so the objects of one request share one parse, and a process
// forked after COM_Initialize (which parses it first) starts with it.
struct ParsedCatalog {
  std::string path;
  std::string text;
  CatalogPtr catalog;
};
// Guards g_parsed. Comparing, replacing and copying the shared pointer all happen under it, so
// path, text and catalog stay a matching set. The file is read before the lock is taken.
std::mutex g_parsed_mutex;
ParsedCatalog g_parsed;

// The catalog as the file holds it now, or COM_E_BADCATALOG.
COM_HRESULT CurrentCatalog(CatalogPtr& catalog) {
  std::string path = CatalogPath();
  std::string text;
  std::string error;
  if (!ReadCatalogText(path, text, error)) return COM_E_BADCATALOG;
  std::lock_guard<std::mutex> lock(g_parsed_mutex);
  if (g_parsed.catalog == nullptr || g_parsed.path != path || g_parsed.text != text) {
    auto parsed = std::make_shared<Catalog>();
    // Parsing goes into a fresh Catalog, so objects that hold the previous one are unaffected. Bad
    // text is not stored: the last good entry stays in g_parsed, yet this call fails, and so does
    // each later one until the file can be parsed.
    if (!ParseCatalog(text, *parsed, error)) return COM_E_BADCATALOG;
    g_parsed = {std::move(path), std::move(text), std::move(parsed)};
  }
  catalog = g_parsed.catalog;
  return COM_S_OK;
}

// Reference counting and QueryInterface for an object with one interface.
template <typename Interface>
class Object : public Interface {
 public:
  // Kept by reference, so `iid` must outlive the object; the subclasses pass known:: constants,
  // never temporaries.
  explicit Object(const COM_GUID& iid) : iid_(iid) {}
  // Virtual because Release deletes through this class, while the catalog pointers, lists and
  // strings to be freed live in the subclasses.
  virtual ~Object() = default;

  COM_HRESULT QueryInterface(const COM_GUID& iid, void** object) override {
    if (object == nullptr) return COM_E_POINTER;
    *object = nullptr;
    if (!(iid == iid_)) return COM_E_NOINTERFACE;
    AddRef();
    *object = static_cast<Interface*>(this);
    return COM_S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    // The new count is kept in a local because references_ is gone once the object has deleted
    // itself.
    uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const COM_GUID& iid_;
  // Starts at 1 for the caller that receives the object, which is why HandOut and Give store the
  // pointer without calling AddRef.
  uint32_t references_ = 1;
};

// Hands `object` out through `out`, or reports that memory ran out.
template <typename Interface, typename Made>
COM_HRESULT HandOut(Made* object, Interface** out) {
  // Null is what new (std::nothrow) yields when memory runs out. `*out` is then left as it was, so
  // callers set it to null beforehand.
  if (object == nullptr) return COM_E_OUTOFMEMORY;
  *out = object;
  return COM_S_OK;
}

// Where an enumerator stands: it delivers `count` items, or fails once it
// has delivered `fail_at` of them.
struct Cursor {
  size_t position = 0;
  size_t count = 0;
  bool fails = false;
  size_t fail_at = 0;

  Cursor(size_t items, const ServiceMode& mode) : count(items) {
    if (mode.kind == ServiceMode::kFailAfter) {
      fails = true;
      // Capped by the number of items: with 3 items and fail-after 7 this is 3, and the enumerator
      // still fails after the third item instead of ending normally.
      fail_at = std::min<size_t>(items, mode.after);
      count = fail_at;
    }
  }

  // How many of `wanted` the next call delivers, or a failure code.
  COM_HRESULT Take(uint32_t wanted, uint32_t& take) const {
    // The subtraction cannot wrap: the Next methods advance position by `take`, which is at most
    // count - position.
    take = static_cast<uint32_t>(std::min<size_t>(wanted, count - position));
    // With 5 items and fail-after 3, asking for 2 each time gives 2 items, then 1 item (still
    // COM_S_OK), then COM_E_FAIL. Without fail-after the calls give 2, 2, then 1 with COM_S_FALSE.
    // Asking for 0 items succeeds at any point.
    if (take == 0 && wanted != 0 && fails) return COM_E_FAIL;
    return take == wanted || fails ? COM_S_OK : COM_S_FALSE;
  }
};

class EnumCLSID final : public Object<COM_IEnumCLSID> {
 public:
  EnumCLSID(std::vector<COM_GUID> ids, const ServiceMode& mode)
      : Object(known::kIEnumCLSID), ids_(std::move(ids)), cursor_(ids_.size(), mode) {}

  COM_HRESULT Reserved1() override { return COM_E_NOTIMPL; }
  COM_HRESULT Reserved2() override { return COM_E_NOTIMPL; }
  COM_HRESULT Reserved3() override { return COM_E_NOTIMPL; }
  COM_HRESULT Next(uint32_t wanted, COM_GUID** ids, uint32_t* fetched) override {
    if (ids == nullptr || fetched == nullptr) return COM_E_POINTER;
    *fetched = 0;
    uint32_t take = 0;
    COM_HRESULT result = cursor_.Take(wanted, take);
    if (result < 0) return result;
    for (uint32_t i = 0; i < take; ++i) {
      // From malloc, not new, because the caller frees each identifier with COM_TaskMemFree, which
      // calls free.
      auto* id = static_cast<COM_GUID*>(std::malloc(sizeof(COM_GUID)));
      if (id == nullptr) {
        // All or nothing: identifiers made so far are freed, `*fetched` stays 0 and the cursor
        // does not move, so a repeated call starts at the same item.
        for (uint32_t j = 0; j < i; ++j) std::free(ids[j]);
        return COM_E_OUTOFMEMORY;
      }
      *id = ids_[cursor_.position + i];
      ids[i] = id;
    }
    cursor_.position += take;
    *fetched = take;
    return result;
  }

 private:
  std::vector<COM_GUID> ids_;
  // Must stay declared after ids_. Members are initialized in declaration order, and the
  // constructor takes the size from ids_ once the list has been moved into it.
  Cursor cursor_;
};

class CategoryManager final : public Object<COM_ICatInformation> {
 public:
  explicit CategoryManager(CatalogPtr catalog)
      : Object(known::kICatInformation), catalog_(std::move(catalog)) {}

  COM_HRESULT Reserved1() override { return COM_E_NOTIMPL; }
  COM_HRESULT EnumClassesOfCategory(const COM_GUID& category, COM_IEnumCLSID** classes) override {
    if (classes == nullptr) return COM_E_POINTER;
    *classes = nullptr;
    if (catalog_->url_handlers.kind == ServiceMode::kNoEnumeration) return COM_E_FAIL;
    std::vector<COM_GUID> ids;
    // URL handlers are the only category this host has classes in.
    if (category == known::kUrlHandlers) {
      for (const CatalogUrlHandler& handler : catalog_->url_handler_classes)
        ids.push_back(handler.clsid);
    }
    // Another category gives an empty enumerator, not an error. Under fail-after N the cursor then
    // fails at min(0, N) = 0, so the first Next asking for an item returns COM_E_FAIL instead of
    // COM_S_FALSE.
    return HandOut(new (std::nothrow) EnumCLSID(std::move(ids), catalog_->url_handlers), classes);
  }

 private:
  CatalogPtr catalog_;
};

// ASCII letters compared without case, as key names in the registry are.
bool SameKey(const std::u16string& a, const std::string& b) {
  // Also protects the loop, which indexes both strings by the length of `a`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = static_cast<unsigned char>(b[i]);
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Reads up to the first 0 unit, unlike StringUnits, so names and paths given to the registry may
// be plain terminated text. Null reads as empty, which lets Open take a null path as the root
// itself.
std::u16string Units(const char16_t* text) {
  std::u16string units;
  if (text != nullptr)
    while (*text != 0) units.push_back(*text++);
  return units;
}

// The component registry. Root 1 holds "CLSID", which holds one key per
// URL-handler class (its identifier's text), which holds "UrlPrefix" when
// the class declares one; that key's own value is the prefix.
class Registry final : public Object<COM_IRegistry> {
 public:
  explicit Registry(CatalogPtr catalog) : Object(known::kIRegistry), catalog_(std::move(catalog)) {}

  // Forgets the previous position, then walks `path` one key at a time.
  // CLSID\{identifier}\UrlPrefix takes three steps and leaves three names in path_. If a step
  // fails, the position stays at the last key reached.
  COM_HRESULT Open(int32_t root, const char16_t* path) override {
    open_ = false;
    path_.clear();
    if (root != 1) return COM_E_NOTFOUND;
    // Set before the walk because the private Descend refuses to move while nothing is open.
    open_ = true;
    std::u16string rest = Units(path);
    while (!rest.empty()) {
      size_t split = rest.find(u'\\');
      COM_HRESULT result = Descend(rest.substr(0, split));
      if (result < 0) return result;
      // A single trailing backslash leaves an empty rest and is ignored. A leading or doubled one
      // produces an empty name, which no level accepts, so the walk ends with COM_E_NOTFOUND.
      rest = split == std::u16string::npos ? std::u16string() : rest.substr(split + 1);
    }
    return COM_S_OK;
  }
  COM_HRESULT Reserved2() override { return COM_E_NOTIMPL; }
  COM_HRESULT Descend(const char16_t* name) override {
    if (name == nullptr) return COM_E_POINTER;
    return Descend(Units(name));
  }
  COM_HRESULT Reserved4() override { return COM_E_NOTIMPL; }
  COM_HRESULT Reserved5() override { return COM_E_NOTIMPL; }
  COM_HRESULT Reserved6() override { return COM_E_NOTIMPL; }
  COM_HRESULT ReadString(const char16_t* name, COM_BSTR* value) override {
    if (name == nullptr || value == nullptr) return COM_E_POINTER;
    *value = nullptr;
    // Three names in path_ mean the current key is UrlPrefix, the one key with a value. That value
    // is the key's own, so `name` has to be empty.
    if (!open_ || path_.size() != 3 || *name != 0) return COM_E_NOTFOUND;
    // Not null here: Descend accepted path_[1] because a handler matched it, and the catalog this
    // object holds does not change.
    const CatalogUrlHandler* handler = Handler(path_[1]);
    // Must come before the prefix is dereferenced, since a handler with prefix_error alone also
    // has this key and its prefix is then empty.
    if (handler->prefix_error) return *handler->prefix_error;
    *value = AllocString(*handler->prefix);
    return *value != nullptr ? COM_S_OK : COM_E_OUTOFMEMORY;
  }

 private:
  const CatalogUrlHandler* Handler(const std::u16string& key) const {
    for (const CatalogUrlHandler& handler : catalog_->url_handler_classes)
      if (SameKey(key, GuidToString(handler.clsid))) return &handler;
    return nullptr;
  }

  COM_HRESULT Descend(const std::u16string& name) {
    if (!open_) return COM_E_FAIL;
    bool exists = false;
    // The depth decides which names exist. At depth 3 no case applies, so UrlPrefix has no
    // subkeys.
    switch (path_.size()) {
      case 0:
        exists = SameKey(name, "CLSID");
        break;
      case 1:
        exists = Handler(name) != nullptr;
        break;
      case 2: {
        const CatalogUrlHandler* handler = Handler(path_[1]);
        // A configured prefix_error is enough for the key to exist, so the failure appears when
        // the value is read and not as a missing key.
        exists = SameKey(name, "UrlPrefix") && (handler->prefix || handler->prefix_error);
        break;
      }
    }
    if (!exists) return COM_E_NOTFOUND;
    // Reached only for an existing key, so a failed step leaves the current key as it was. The
    // name keeps the caller's letter case; later lookups go through SameKey, which ignores it.
    path_.push_back(name);
    return COM_S_OK;
  }

  CatalogPtr catalog_;
  bool open_ = false;
  std::vector<std::u16string> path_;
};

class UrlHandler final : public Object<COM_IHandleUrl> {
 public:
  // Holds its own copy of the handler entry, so unlike the other catalog objects it needs no
  // pointer to the catalog.
  explicit UrlHandler(CatalogUrlHandler handler)
      : Object(known::kIHandleUrl), handler_(std::move(handler)) {}

  COM_HRESULT HandleUrl(const char16_t*, const char16_t*, COM_BSTR* text) override {
    if (text == nullptr) return COM_E_POINTER;
    // A negative result returns before `*text` is touched. Zero or a positive result, such as 1,
    // is passed on together with the text. The URI and parameters do not affect the answer.
    if (handler_.result < 0) return handler_.result;
    *text = AllocString(handler_.text);
    return *text != nullptr ? handler_.result : COM_E_OUTOFMEMORY;
  }

 private:
  CatalogUrlHandler handler_;
};

class EnumBSTR final : public Object<COM_IEnumBSTR> {
 public:
  explicit EnumBSTR(std::vector<std::u16string> strings)
      : Object(known::kIEnumBSTR), strings_(std::move(strings)), cursor_(strings_.size(), {}) {}

  COM_HRESULT Reserved1() override { return COM_E_NOTIMPL; }
  COM_HRESULT Reserved2() override { return COM_E_NOTIMPL; }
  COM_HRESULT Reserved3() override { return COM_E_NOTIMPL; }
  COM_HRESULT Next(uint32_t wanted, COM_BSTR* strings, uint32_t* fetched) override {
    if (strings == nullptr || fetched == nullptr) return COM_E_POINTER;
    *fetched = 0;
    uint32_t take = 0;
    // Cannot be negative here: the cursor was built with a default ServiceMode, whose kind is kOk,
    // so no failure check follows.
    COM_HRESULT result = cursor_.Take(wanted, take);
    for (uint32_t i = 0; i < take; ++i) {
      strings[i] = AllocString(strings_[cursor_.position + i]);
      if (strings[i] == nullptr) {
        // As in EnumCLSID::Next, a partial batch is undone and the cursor stays put. These strings
        // need COM_SysFreeString because their block starts before the pointer.
        for (uint32_t j = 0; j < i; ++j) COM_SysFreeString(strings[j]);
        return COM_E_OUTOFMEMORY;
      }
    }
    cursor_.position += take;
    *fetched = take;
    return result;
  }

 private:
  std::vector<std::u16string> strings_;
  Cursor cursor_;
};

class InstanceInfo final : public Object<COM_IInstanceInfo> {
 public:
  InstanceInfo(CatalogPtr catalog, size_t index)
      : Object(known::kIInstanceInfo), catalog_(std::move(catalog)), index_(index) {}

  COM_HRESULT EnumAttributeNames(COM_IEnumBSTR** names) override {
    if (names == nullptr) return COM_E_POINTER;
    *names = nullptr;
    std::vector<std::u16string> list;
    for (const auto& attribute : Attributes()) list.push_back(attribute.first);
    return HandOut(new (std::nothrow) EnumBSTR(std::move(list)), names);
  }
  COM_HRESULT GetAttribute(const char16_t* name, COM_BSTR* value) override {
    if (name == nullptr || value == nullptr) return COM_E_POINTER;
    *value = nullptr;
    // The length is read from the count stored in front of the units, so `name` must be a runtime
    // string, not a bare literal. The comparison is exact, including letter case. The cast only
    // fits the parameter type; StringUnits does not write.
    std::u16string key = StringUnits(const_cast<COM_BSTR>(name));
    for (const auto& attribute : Attributes()) {
      if (attribute.first == key) {
        *value = AllocString(attribute.second);
        return *value != nullptr ? COM_S_OK : COM_E_OUTOFMEMORY;
      }
    }
    return COM_E_NOTFOUND;
  }

 private:
  const std::vector<std::pair<std::u16string, std::u16string>>& Attributes() const {
    // index_ stays valid because the enumerator kept it below the instance count and the shared
    // catalog is const.
    return catalog_->instances[index_].attributes;
  }

  CatalogPtr catalog_;
  size_t index_;
};

class EnumInstanceInfo final : public Object<COM_IEnumInstanceInfo> {
 public:
  EnumInstanceInfo(CatalogPtr catalog, size_t count)
      : Object(known::kIEnumInstanceInfo),
        catalog_(std::move(catalog)),
        cursor_(count, catalog_->instance_service) {}

  COM_HRESULT Reserved1() override { return COM_E_NOTIMPL; }
  COM_HRESULT Next(uint32_t wanted, COM_IInstanceInfo** instances, uint32_t* fetched) override {
    if (instances == nullptr || fetched == nullptr) return COM_E_POINTER;
    *fetched = 0;
    uint32_t take = 0;
    COM_HRESULT result = cursor_.Take(wanted, take);
    if (result < 0) return result;
    for (uint32_t i = 0; i < take; ++i) {
      // Each instance shares ownership of the catalog, so it remains usable after the enumerator
      // is released.
      instances[i] = new (std::nothrow) InstanceInfo(catalog_, cursor_.position + i);
      if (instances[i] == nullptr) {
        for (uint32_t j = 0; j < i; ++j) instances[j]->Release();
        return COM_E_OUTOFMEMORY;
      }
    }
    cursor_.position += take;
    *fetched = take;
    return result;
  }

 private:
  CatalogPtr catalog_;
  // Must stay declared after catalog_: the constructor reads the service mode through the member,
  // as its parameter has already been moved from.
  Cursor cursor_;
};

class LocalProvider final : public Object<COM_IProvideInstanceInfo> {
 public:
  explicit LocalProvider(CatalogPtr catalog)
      : Object(known::kIProvideInstanceInfo), catalog_(std::move(catalog)) {}

  COM_HRESULT EnumInstances(int32_t limit, int32_t flags,
                            COM_IEnumInstanceInfo** instances) override {
    if (instances == nullptr) return COM_E_POINTER;
    *instances = nullptr;
    // Negative limits must be refused before the cast below, which would turn -1 into a huge count
    // and so select every instance. A limit of 0 is valid and gives an empty enumerator.
    if (limit < 0 || flags != 0) return COM_E_INVALIDARG;
    // The limit applies before fail-after: with 5 instances, limit 2 and fail-after 3, the
    // enumerator fails after 2.
    size_t count = std::min<size_t>(static_cast<size_t>(limit), catalog_->instances.size());
    return HandOut(new (std::nothrow) EnumInstanceInfo(catalog_, count), instances);
  }

 private:
  CatalogPtr catalog_;
};

// Stores a new object, seen as its Interface, in `*object`.
template <typename Interface>
COM_HRESULT Give(Interface* made, void** object) {
  if (made == nullptr) return COM_E_OUTOFMEMORY;
  *object = made;
  return COM_S_OK;
}

// Creates the object of `clsid` described by `catalog`, seen as `iid`.
COM_HRESULT Create(const CatalogPtr& catalog, const COM_GUID& clsid, const COM_GUID& iid,
                   void** object) {
  if (clsid == known::kLocalProvider) {
    // Tested before the interface, so an unavailable service answers COM_E_FAIL whatever `iid` is.
    if (catalog->instance_service.kind == ServiceMode::kFail) return COM_E_FAIL;
    if (!(iid == known::kIProvideInstanceInfo)) return COM_E_NOINTERFACE;
    // Naming the interface converts the pointer to that type before it becomes a void*, since the
    // caller will cast it back to the interface and not to LocalProvider.
    return Give<COM_IProvideInstanceInfo>(new (std::nothrow) LocalProvider(catalog), object);
  }
  if (clsid == known::kCategoryManager) {
    if (catalog->url_handlers.kind == ServiceMode::kNoManager) return COM_E_FAIL;
    if (!(iid == known::kICatInformation)) return COM_E_NOINTERFACE;
    return Give<COM_ICatInformation>(new (std::nothrow) CategoryManager(catalog), object);
  }
  if (clsid == known::kRegistry) {
    if (!(iid == known::kIRegistry)) return COM_E_NOINTERFACE;
    return Give<COM_IRegistry>(new (std::nothrow) Registry(catalog), object);
  }
  // Catalog classes are searched after the built-in ones, so an entry that repeats a built-in
  // identifier is not reached.
  for (const CatalogUrlHandler& handler : catalog->url_handler_classes) {
    if (!(handler.clsid == clsid)) continue;
    if (!handler.creatable) return COM_E_CLASSNOTREG;
    if (!(iid == known::kIHandleUrl)) return COM_E_NOINTERFACE;
    return Give<COM_IHandleUrl>(new (std::nothrow) UrlHandler(handler), object);
  }
  return COM_E_CLASSNOTREG;
}

struct KnownCode {
  COM_HRESULT code;
  const char16_t* text;
};

// Searched from the top by COM_DecodeHRESULT, so a code should appear once. A code added to the
// runtime has no text until it gets a row here.
constexpr KnownCode kKnownCodes[] = {
    {COM_S_OK, u"Success."},
    {COM_S_FALSE, u"No more items."},
    {COM_E_NOTIMPL, u"Not implemented."},
    {COM_E_NOINTERFACE, u"No such interface."},
    {COM_E_POINTER, u"Invalid pointer."},
    {COM_E_FAIL, u"Unspecified failure."},
    {COM_E_NOTFOUND, u"Not found."},
    {COM_E_OUTOFMEMORY, u"Out of memory."},
    {COM_E_INVALIDARG, u"Invalid argument."},
    {COM_E_NOAGGREGATION, u"Class cannot be aggregated."},
    {COM_E_CLASSNOTREG, u"Class not registered."},
    {COM_E_NOTINITIALIZED, u"Runtime not initialized."},
    {COM_E_BADCATALOG, u"Host catalog missing or malformed."},
};

}  // namespace
}  // namespace quarncom

extern "C" {

COM_HRESULT COM_Initialize() {
  ++quarncom::g_initialized;
  // Parsed now, so that creations later (and in forked processes) find it
  // parsed; a catalog that cannot be read is reported by those creations.
  quarncom::CatalogPtr catalog;
  quarncom::CurrentCatalog(catalog);
  return COM_S_OK;
}

void COM_Uninitialize() {
  // A failed exchange reloads `now`, and the loop tests it again, so the count stops at 0 even
  // when threads race. A surplus call does nothing; a plain decrement would reach -1 and cancel
  // the next COM_Initialize.
  int now = quarncom::g_initialized.load();
  while (now > 0 && !quarncom::g_initialized.compare_exchange_weak(now, now - 1)) {
  }
}

COM_HRESULT COM_CreateInstance(const COM_GUID& clsid, COM_IUnknown* outer, const COM_GUID& iid,
                               void** object) {
  if (object == nullptr) return COM_E_POINTER;
  *object = nullptr;
  if (quarncom::g_initialized.load() <= 0) return COM_E_NOTINITIALIZED;
  if (outer != nullptr) return COM_E_NOAGGREGATION;
  // This local reference keeps the catalog alive through Create even if another thread replaces
  // g_parsed meanwhile.
  quarncom::CatalogPtr catalog;
  const COM_HRESULT read = quarncom::CurrentCatalog(catalog);
  if (read < 0) return read;
  return quarncom::Create(catalog, clsid, iid, object);
}

COM_HRESULT COM_CLSIDToString(const COM_GUID& clsid, COM_BSTR* text) {
  if (text == nullptr) return COM_E_POINTER;
  // The text is plain ASCII, so widening it character by character gives the right 16-bit units.
  std::string narrow = quarncom::GuidToString(clsid);
  *text = quarncom::AllocString(std::u16string(narrow.begin(), narrow.end()));
  return *text != nullptr ? COM_S_OK : COM_E_OUTOFMEMORY;
}

COM_HRESULT COM_DecodeHRESULT(COM_HRESULT code, int32_t flags, COM_BSTR* text) {
  if (text == nullptr) return COM_E_POINTER;
  *text = nullptr;
  if (flags != 0) return COM_E_INVALIDARG;
  for (const quarncom::KnownCode& known : quarncom::kKnownCodes) {
    if (known.code != code) continue;
    *text = COM_SysAllocString(known.text);
    return *text != nullptr ? COM_S_OK : COM_E_OUTOFMEMORY;
  }
  return COM_E_INVALIDARG;
}

}  // extern "C"
