// The identifiers the agent defines and the module hooks it offers the
// component runtime.
#include <gtest/gtest.h>

#include <string>

#include "quarncom/utlAuto.h"
#include "sysComLib.h"
#include "sysGUID.h"

namespace {

// Narrows each character of the converted text to one char, which loses nothing because braces,
// hyphens and hex digits are ASCII. A failed conversion is recorded but does not stop the helper.
std::string Text(const COM_GUID& id) {
  utlAutoBSTR text;
  EXPECT_EQ(COM_CLSIDToString(id, text.Out()), COM_S_OK);
  return std::string(text.get(), text.get() + text.Length());
}

// Comparing as text checks the order of the fields as well as their values, and expects uppercase
// digits inside braces.
TEST(SysGuidTest, Values) {
  const std::pair<const COM_GUID*, const char*> cases[] = {
      {&COM_CLSID_CategoryManager, "{D6A1A65A-B286-11D3-9560-00C04F60B2F5}"},
      {&COM_IID_ICatInformation, "{057C9976-B28C-11D3-9560-00C04F60B2F5}"},
      {&COM_CATID_UrlHandlers, "{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEA1}"},
      {&COM_IID_IEnumCLSID, "{145E8742-B28C-11D3-9560-00C04F60B2F5}"},
      {&COM_IID_IHandleUrl, "{865D743A-159F-42D5-B90A-9F9221EEC311}"},
      {&COM_CLSID_Registry, "{CFDD5D0F-B1AE-48C0-A180-54298FB23B95}"},
      {&COM_IID_IRegistry, "{DB24C5E0-8E70-4108-BB28-4514711FE594}"},
      {&COM_CLSID_LocalProvider, "{384DFA26-524C-4FDE-AA01-679C6041C0C7}"},
      {&COM_IID_IProvideInstanceInfo, "{45FDE52D-DB71-4EFE-8040-CEFCCE664E85}"},
      {&COM_IID_IEnumInstanceInfo, "{FC310D1B-033C-484B-BF8A-0E7D65DF61F5}"},
      {&COM_IID_IInstanceInfo, "{E0AD68F8-84EF-40B7-B04F-A16D0BC3DF4D}"},
      {&COM_IID_IEnumBSTR, "{60FA8BA3-403D-4DA8-9C77-09ED95230B73}"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(Text(*id), text);
  // Stops the build if padding or a wider field changes the size.
  static_assert(sizeof(COM_GUID) == 16);
}

TEST(SysComLibTest, EmptyObjectMapAndModulePath) {
  const COM_ObjectMapEntry* map = GetObjectMap();
  // Must be an ASSERT, since the next line dereferences the map.
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->clsid, nullptr);
  // The hook ignores both arguments, so nulls are accepted.
  COM_RegisterExitHandler(nullptr, nullptr);

  utlAutoBSTR path;
  ASSERT_EQ(COM_CComModule::GetModulePath(path.Out()), COM_S_OK);
  // An empty path is still an allocated string, so the pointer must be set although the length is
  // 0.
  ASSERT_NE(path.get(), nullptr);
  EXPECT_EQ(path.Length(), 0u);
  EXPECT_EQ(COM_CComModule::GetModulePath(nullptr), COM_E_POINTER);
}

// An object with two interfaces at different offsets.
struct Counted : COM_IUnknown {
  COM_HRESULT QueryInterface(const COM_GUID&, void**) override { return COM_E_NOTIMPL; }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }
  // Starts at 1 for the creator. Release only counts down and never deletes, so these objects can
  // live on the stack.
  uint32_t references = 1;
};
// The second face lies at a nonzero offset, so a lookup that ignored the offset would return the
// wrong pointer.
struct TwoFaces {
  Counted first;
  Counted second;
};

TEST(SysComLibTest, InterfaceTableQueryInterface) {
  TwoFaces object;
  // Measured on a live object because Counted has virtual functions, for which offsetof is not
  // guaranteed to work.
  auto offset = [&object](const Counted& face) {
    return static_cast<long>(reinterpret_cast<const char*>(&face) -
                             reinterpret_cast<const char*>(&object));
  };
  const COM_InterfaceTableEntry table[] = {
      {&COM_IID_IRegistry, offset(object.first)},
      {&COM_IID_IEnumBSTR, offset(object.second)},
      {nullptr, 0},
  };
  void* found = nullptr;
  ASSERT_EQ(InterfaceTableQueryInterface(&object, table, COM_IID_IEnumBSTR, &found), COM_S_OK);
  EXPECT_EQ(found, static_cast<COM_IUnknown*>(&object.second));
  // The initial 1 plus the reference added by the lookup; the first face keeps its count.
  EXPECT_EQ(object.second.references, 2u);
  EXPECT_EQ(object.first.references, 1u);

  // Starts non-null so that the null check below proves a failed lookup clears the result.
  found = &object;
  EXPECT_EQ(InterfaceTableQueryInterface(&object, table, COM_IID_IHandleUrl, &found),
            COM_E_NOINTERFACE);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(InterfaceTableQueryInterface(&object, table, COM_IID_IEnumBSTR, nullptr),
            COM_E_POINTER);
}

}  // namespace
