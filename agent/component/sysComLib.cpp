/*
 * Supplies the hooks the component runtime expects from a module. Most give fixed answers;
 * InterfaceTableQueryInterface walks a caller's table until a null iid and hands out an interface
 * pointer with a reference already added.
 */
#include "sysComLib.h"

namespace {

// The agent offers no classes: the map holds only its end marker.
const COM_ObjectMapEntry kObjectMap[] = {{nullptr, nullptr}};

}  // namespace

extern "C" const COM_ObjectMapEntry* GetObjectMap() { return kObjectMap; }

extern "C" void COM_RegisterExitHandler(void (*)(void*), void*) {}

extern "C" COM_HRESULT InterfaceTableQueryInterface(void* object,
                                                    const COM_InterfaceTableEntry* table,
                                                    const COM_GUID& iid, void** result) {
  if (result == nullptr) return COM_E_POINTER;
  *result = nullptr;
  // Tested after the result is cleared, so a failure here also leaves null there.
  if (object == nullptr || table == nullptr) return COM_E_POINTER;
  for (; table->iid != nullptr; ++table) {
    if (!(*table->iid == iid)) continue;
    // The offset is in bytes, hence the char cast.
    auto* found = reinterpret_cast<COM_IUnknown*>(static_cast<char*>(object) + table->offset);
    found->AddRef();
    *result = found;
    return COM_S_OK;
  }
  return COM_E_NOINTERFACE;
}

COM_HRESULT COM_CComModule::GetModulePath(COM_BSTR* path) {
  if (path == nullptr) return COM_E_POINTER;
  *path = COM_SysAllocString(u"");
  return *path != nullptr ? COM_S_OK : COM_E_OUTOFMEMORY;
}
