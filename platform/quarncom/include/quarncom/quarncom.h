// The component runtime of the Quarn product, as programs of the host see it.
//
// A program asks the runtime for objects of a class (COM_CreateInstance) and
// talks to them through interfaces. Every interface starts with the three
// standard operations QueryInterface, AddRef and Release, in that order; the
// methods that follow are numbered from 1 in the comments below. Slots a
// program of this host never calls are reserved and answer COM_E_NOTIMPL.
//
// Results are signed 32-bit codes: negative is failure, COM_S_OK (0)
// success, COM_S_FALSE (1) an enumerator that delivered fewer items than
// asked for (none left).
//
// Runtime strings (COM_BSTR) are 16-bit code units with a length of their
// own; they may hold the unit 0. Strings a method hands out are freed with
// COM_SysFreeString; identifiers an enumerator hands out with
// COM_TaskMemFree. Every object handed out carries one reference for the
// caller, released with Release().
//
// The identifiers are defined by the host program (declared below, defined
// there); the runtime knows their values and compares by value.
//
// What the host reports (its instances, its URL-handler classes) comes from
// a catalog file: $QUARNCOM_CATALOG, or /etc/quarncom/catalog when that
// variable is unset. It is read afresh whenever an object is created, so a
// changed catalog shows in the next object. A catalog that cannot be read or
// parsed makes the creation fail with COM_E_BADCATALOG.
#ifndef QUARNCOM_QUARNCOM_H_
#define QUARNCOM_QUARNCOM_H_

#include <cstdint>

#define QUARNCOM_API __attribute__((visibility("default")))

typedef int32_t COM_HRESULT;
typedef char16_t* COM_BSTR;

// A 16-byte class, interface or category identifier.
struct COM_GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool operator==(const COM_GUID& a, const COM_GUID& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i]) return false;
  return true;
}

constexpr COM_HRESULT COM_S_OK = 0;
constexpr COM_HRESULT COM_S_FALSE = 1;
constexpr COM_HRESULT COM_E_NOTIMPL = static_cast<COM_HRESULT>(0x80004001);
constexpr COM_HRESULT COM_E_NOINTERFACE = static_cast<COM_HRESULT>(0x80004002);
constexpr COM_HRESULT COM_E_POINTER = static_cast<COM_HRESULT>(0x80004003);
constexpr COM_HRESULT COM_E_FAIL = static_cast<COM_HRESULT>(0x80004005);
constexpr COM_HRESULT COM_E_NOTFOUND = static_cast<COM_HRESULT>(0x80070002);
constexpr COM_HRESULT COM_E_OUTOFMEMORY = static_cast<COM_HRESULT>(0x8007000E);
constexpr COM_HRESULT COM_E_INVALIDARG = static_cast<COM_HRESULT>(0x80070057);
constexpr COM_HRESULT COM_E_NOAGGREGATION = static_cast<COM_HRESULT>(0x80040110);
constexpr COM_HRESULT COM_E_CLASSNOTREG = static_cast<COM_HRESULT>(0x80040154);
constexpr COM_HRESULT COM_E_NOTINITIALIZED = static_cast<COM_HRESULT>(0x800401F0);
constexpr COM_HRESULT COM_E_BADCATALOG = static_cast<COM_HRESULT>(0x8007000D);

// The identifiers, defined by the host program.
extern const COM_GUID COM_CLSID_CategoryManager;
extern const COM_GUID COM_IID_ICatInformation;
extern const COM_GUID COM_CATID_UrlHandlers;
extern const COM_GUID COM_IID_IEnumCLSID;
extern const COM_GUID COM_IID_IHandleUrl;
extern const COM_GUID COM_CLSID_Registry;
extern const COM_GUID COM_IID_IRegistry;
extern const COM_GUID COM_CLSID_LocalProvider;
extern const COM_GUID COM_IID_IProvideInstanceInfo;
extern const COM_GUID COM_IID_IEnumInstanceInfo;
extern const COM_GUID COM_IID_IInstanceInfo;
extern const COM_GUID COM_IID_IEnumBSTR;

class COM_IUnknown {
 public:
  // Another interface of the same object; only the object's own interface
  // is offered.
  virtual COM_HRESULT QueryInterface(const COM_GUID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  // Frees the object when the last reference goes.
  virtual uint32_t Release() = 0;

 protected:
  ~COM_IUnknown() = default;
};

class COM_IEnumCLSID;
class COM_IEnumInstanceInfo;
class COM_IInstanceInfo;
class COM_IEnumBSTR;

// Category manager (COM_CLSID_CategoryManager).
class COM_ICatInformation : public COM_IUnknown {
 public:
  virtual COM_HRESULT Reserved1() = 0;
  // 2: the classes registered in `category`, as an enumerator.
  virtual COM_HRESULT EnumClassesOfCategory(const COM_GUID& category, COM_IEnumCLSID** classes) = 0;

 protected:
  ~COM_ICatInformation() = default;
};

class COM_IEnumCLSID : public COM_IUnknown {
 public:
  virtual COM_HRESULT Reserved1() = 0;
  virtual COM_HRESULT Reserved2() = 0;
  virtual COM_HRESULT Reserved3() = 0;
  // 4: fills ids[0 .. *fetched) with identifiers, each freed with
  // COM_TaskMemFree. COM_S_FALSE when fewer than `wanted` were left.
  virtual COM_HRESULT Next(uint32_t wanted, COM_GUID** ids, uint32_t* fetched) = 0;

 protected:
  ~COM_IEnumCLSID() = default;
};

// The component registry (COM_CLSID_Registry): a tree of keys with named
// string values, walked from an opened root.
class COM_IRegistry : public COM_IUnknown {
 public:
  // 1: opens root `root` (1: the class store) at `path` (empty: the root).
  virtual COM_HRESULT Open(int32_t root, const char16_t* path) = 0;
  virtual COM_HRESULT Reserved2() = 0;
  // 3: makes the subkey `name` of the current key current.
  virtual COM_HRESULT Descend(const char16_t* name) = 0;
  virtual COM_HRESULT Reserved4() = 0;
  virtual COM_HRESULT Reserved5() = 0;
  virtual COM_HRESULT Reserved6() = 0;
  // 7: the value `name` (empty: the key's own value) of the current key.
  virtual COM_HRESULT ReadString(const char16_t* name, COM_BSTR* value) = 0;

 protected:
  ~COM_IRegistry() = default;
};

// A URL-handler component.
class COM_IHandleUrl : public COM_IUnknown {
 public:
  // 1: the text for `uri`; `*text` is set only on success.
  virtual COM_HRESULT HandleUrl(const char16_t* uri, const char16_t* parameters,
                                COM_BSTR* text) = 0;

 protected:
  ~COM_IHandleUrl() = default;
};

// The instance information service (COM_CLSID_LocalProvider).
class COM_IProvideInstanceInfo : public COM_IUnknown {
 public:
  // 1: an enumerator of at most `limit` instances; `flags` must be 0.
  virtual COM_HRESULT EnumInstances(int32_t limit, int32_t flags,
                                    COM_IEnumInstanceInfo** instances) = 0;

 protected:
  ~COM_IProvideInstanceInfo() = default;
};

class COM_IEnumInstanceInfo : public COM_IUnknown {
 public:
  virtual COM_HRESULT Reserved1() = 0;
  // 2: fills instances[0 .. *fetched); COM_S_FALSE when fewer were left.
  virtual COM_HRESULT Next(uint32_t wanted, COM_IInstanceInfo** instances, uint32_t* fetched) = 0;

 protected:
  ~COM_IEnumInstanceInfo() = default;
};

// One instance: named text attributes.
class COM_IInstanceInfo : public COM_IUnknown {
 public:
  // 1: the attribute names, in the order the catalog lists them.
  virtual COM_HRESULT EnumAttributeNames(COM_IEnumBSTR** names) = 0;
  // 2: the value of the attribute `name` (a runtime string).
  virtual COM_HRESULT GetAttribute(const char16_t* name, COM_BSTR* value) = 0;

 protected:
  ~COM_IInstanceInfo() = default;
};

class COM_IEnumBSTR : public COM_IUnknown {
 public:
  virtual COM_HRESULT Reserved1() = 0;
  virtual COM_HRESULT Reserved2() = 0;
  virtual COM_HRESULT Reserved3() = 0;
  // 4: fills strings[0 .. *fetched), each freed with COM_SysFreeString.
  virtual COM_HRESULT Next(uint32_t wanted, COM_BSTR* strings, uint32_t* fetched) = 0;

 protected:
  ~COM_IEnumBSTR() = default;
};

extern "C" {

// Paired; the runtime counts them. Objects are created only while the count
// is above 0.
QUARNCOM_API COM_HRESULT COM_Initialize();
QUARNCOM_API void COM_Uninitialize();
// A new object of class `clsid` seen through interface `iid`. `outer` must
// be null.
QUARNCOM_API COM_HRESULT COM_CreateInstance(const COM_GUID& clsid, COM_IUnknown* outer,
                                            const COM_GUID& iid, void** object);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
QUARNCOM_API COM_HRESULT COM_CLSIDToString(const COM_GUID& clsid, COM_BSTR* text);
// A text for a failure code the runtime knows; COM_E_INVALIDARG for any
// other code or a `flags` other than 0.
QUARNCOM_API COM_HRESULT COM_DecodeHRESULT(COM_HRESULT code, int32_t flags, COM_BSTR* text);
// A runtime string holding the units of `text` up to its first 0; null for
// a null `text` or when memory runs out.
QUARNCOM_API COM_BSTR COM_SysAllocString(const char16_t* text);
QUARNCOM_API void COM_SysFreeString(COM_BSTR text);
// Number of units; 0 for null.
QUARNCOM_API uint32_t COM_SysStringLen(COM_BSTR text);
QUARNCOM_API void COM_TaskMemFree(void* memory);

}  // extern "C"

// What a host module offers the runtime in return. A module that offers no
// classes of its own answers with an empty object map.
struct COM_ObjectMapEntry {
  const COM_GUID* clsid;  // null ends the map
  COM_HRESULT (*create)(const COM_GUID& iid, void** object);
};

// One interface of an object: its identifier and its offset in the object.
struct COM_InterfaceTableEntry {
  const COM_GUID* iid;  // null ends the table
  long offset;
};

extern "C" {
const COM_ObjectMapEntry* GetObjectMap();
void COM_RegisterExitHandler(void (*handler)(void*), void* context);
// QueryInterface through an interface table: the interface `iid` of
// `object`, with a reference added, or COM_E_NOINTERFACE.
COM_HRESULT InterfaceTableQueryInterface(void* object, const COM_InterfaceTableEntry* table,
                                         const COM_GUID& iid, void** result);
}

class COM_CComModule {
 public:
  // The path of the module's file, as a runtime string; an empty string
  // when the module has none, COM_E_OUTOFMEMORY when it cannot be made.
  static COM_HRESULT GetModulePath(COM_BSTR* path);
};

#endif  // QUARNCOM_QUARNCOM_H_
