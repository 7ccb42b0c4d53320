// The runtime as a host program uses it: exported functions, the catalog
// file named by QUARNCOM_CATALOG, and objects through their interfaces.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "quarncom/quarncom.h"
#include "quarncom/utlAuto.h"

namespace {

// Copies by stored length, so zero units inside the string survive. A null string and an empty one
// both come out empty; a test that must tell them apart has to look at get().
std::u16string Units(const utlAutoBSTR& text) {
  return text.get() == nullptr ? std::u16string() : std::u16string(text.get(), text.Length());
}

// A catalog file in a private directory, named by QUARNCOM_CATALOG, and the
// runtime initialised for the test.
class RuntimeTest : public ::testing::Test {
 protected:
  // The variable is set before the runtime starts. No catalog file exists yet, so a test has to
  // call Write before it creates objects, unless a missing catalog is what it wants.
  void SetUp() override {
    char pattern[] = "/tmp/quarncom_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/catalog";
    setenv("QUARNCOM_CATALOG", path_.c_str(), 1);
    COM_Initialize();
  }
  // Matches the COM_Initialize in SetUp, so a test that shuts the runtime down itself must start
  // it again. The file is unlinked before rmdir, which needs an empty directory; a test that
  // already removed the file does no harm here.
  void TearDown() override {
    COM_Uninitialize();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // whole text is on disk before the next runtime call reads it.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  // Every instance as its attribute list, read as a host program reads it.
  std::vector<std::vector<std::pair<std::u16string, std::u16string>>> Instances(
      COM_HRESULT* failure = nullptr) {
    // Instances read before a failure stay in the list, so a caller can check both how many
    // arrived and how the enumeration ended.
    std::vector<std::vector<std::pair<std::u16string, std::u16string>>> all;
    utlAutoIf<COM_IProvideInstanceInfo> provider;
    // hr runs through the whole chain. Once it is negative the later steps are skipped, which also
    // keeps the empty holders from being used and throwing.
    COM_HRESULT hr = COM_CreateInstance(COM_CLSID_LocalProvider, nullptr,
                                        COM_IID_IProvideInstanceInfo, provider.OutVoid());
    utlAutoIf<COM_IEnumInstanceInfo> instances;
    if (hr >= 0) hr = provider->EnumInstances(100000, 0, instances.Out());
    while (hr >= 0) {
      // Declared inside the loop so that each round releases its instance before the next is
      // fetched.
      utlAutoIf<COM_IInstanceInfo> instance;
      uint32_t fetched = 0;
      hr = instances->Next(1, instance.Out(), &fetched);
      // The end is COM_S_FALSE, which is not negative, so the loop condition alone would not stop
      // there; the zero count does. hr keeps that last result for the caller.
      if (hr < 0 || fetched == 0) break;
      auto& attributes = all.emplace_back();
      utlAutoIf<COM_IEnumBSTR> names;
      EXPECT_EQ(instance->EnumAttributeNames(names.Out()), COM_S_OK);
      for (;;) {
        utlAutoBSTR name;
        // The result is checked but not stored in hr, so the end of the names is not mistaken for
        // the end of the instances. The count is what ends this loop.
        EXPECT_GE(names->Next(1, name.Out(), &fetched), 0);
        if (fetched == 0) break;
        utlAutoBSTR value;
        EXPECT_EQ(instance->GetAttribute(name.get(), value.Out()), COM_S_OK);
        attributes.emplace_back(Units(name), Units(value));
      }
    }
    // COM_S_FALSE here means the enumeration ran to its end; a negative code comes from the step
    // that failed.
    if (failure != nullptr) *failure = hr;
    return all;
  }

  std::string dir_, path_;
};

using Attributes = std::vector<std::pair<std::u16string, std::u16string>>;

TEST_F(RuntimeTest, InstancesWithTheirAttributesInCatalogOrder) {
  Write(
      "[instance]\nname = TEST\nport = 888\ndirectory = /opt/test\n"
      "[instance]\n"
      "[instance]\nb = \\u00E9\\u4E2D\na\\u0000x = v\\u0000w\n");
  // Starts at a value other than COM_S_FALSE, so the check below proves that the end was really
  // reported.
  COM_HRESULT end = 0;
  auto all = Instances(&end);
  EXPECT_EQ(end, COM_S_FALSE);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0],
            (Attributes{{u"name", u"TEST"}, {u"port", u"888"}, {u"directory", u"/opt/test"}}));
  // A section without keys is still an instance and keeps its place between the other two.
  EXPECT_TRUE(all[1].empty());
  // The explicit lengths of 3 keep the zero unit in the middle of both expected strings.
  EXPECT_EQ(all[2], (Attributes{{u"b", u"\u00E9\u4E2D"},
                                {std::u16string(u"a\0x", 3), std::u16string(u"v\0w", 3)}}));
}

TEST_F(RuntimeTest, NoCatalogEntriesAndTheLimitArgument) {
  // An empty catalog file is valid and gives no instances, unlike a missing one, which fails
  // creation.
  Write("");
  EXPECT_TRUE(Instances().empty());

  Write("[instance]\nname = A\n[instance]\nname = B\n");
  utlAutoIf<COM_IProvideInstanceInfo> provider;
  ASSERT_EQ(COM_CreateInstance(COM_CLSID_LocalProvider, nullptr, COM_IID_IProvideInstanceInfo,
                               provider.OutVoid()),
            COM_S_OK);
  utlAutoIf<COM_IEnumInstanceInfo> instances;
  // The second argument has to be 0 and the first must not be negative; both refusals come back as
  // a code before there is an enumerator.
  EXPECT_EQ(provider->EnumInstances(0, 1, instances.Out()), COM_E_INVALIDARG);
  EXPECT_EQ(provider->EnumInstances(-1, 0, instances.Out()), COM_E_INVALIDARG);
  // A limit of 1 must hide the second instance of the catalog.
  ASSERT_EQ(provider->EnumInstances(1, 0, instances.Out()), COM_S_OK);
  COM_IInstanceInfo* batch[2] = {};
  // A stale count, so a call that forgets to write it is noticed.
  uint32_t fetched = 9;
  // Two are asked for and one is left under the limit: the call delivers that one and answers
  // COM_S_FALSE, so the result alone does not mean that nothing came.
  EXPECT_EQ(instances->Next(2, batch, &fetched), COM_S_FALSE);
  ASSERT_EQ(fetched, 1u);
  // The array holds plain pointers, so the reference handed out has to be released by hand. The
  // assertion on the count comes first because the slot would be null otherwise.
  batch[0]->Release();
  // A finished enumerator can be asked again and answers zero.
  EXPECT_EQ(instances->Next(1, batch, &fetched), COM_S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST_F(RuntimeTest, FailingInstanceService) {
  Write("instance_service = fail\n[instance]\nname = A\n");
  COM_HRESULT failure = 0;
  // The catalog does list an instance, so the empty list comes from the failing service and not
  // from missing data.
  EXPECT_TRUE(Instances(&failure).empty());
  EXPECT_EQ(failure, COM_E_FAIL);

  // With two instances and fail-after 1, A is delivered and the failure comes where B would have
  // been.
  Write("instance_service = fail-after 1\n[instance]\nname = A\n[instance]\nname = B\n");
  auto all = Instances(&failure);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(failure, COM_E_FAIL);

  // Fewer instances than N: the failure takes the place of the end.
  Write("instance_service = fail-after 5\n[instance]\nname = A\n");
  all = Instances(&failure);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(failure, COM_E_FAIL);
}

TEST_F(RuntimeTest, CreationFailures) {
  Write("[urlhandler]\nclsid = {00000000-0000-0000-0000-00000000000A}\ncreatable = no\n");
  // A non-null start value, so the null found after the failed call shows that the runtime cleared
  // the pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_LocalProvider, nullptr, COM_IID_IEnumBSTR, &object),
            COM_E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // An interface identifier passed as the class, which no class is registered under.
  EXPECT_EQ(COM_CreateInstance(COM_IID_IEnumBSTR, nullptr, COM_IID_IEnumBSTR, &object),
            COM_E_CLASSNOTREG);
  // The last byte 0x0A makes this the class catalogued above. Being listed is not enough: with
  // creatable = no it is answered like an unknown class.
  COM_GUID handler{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0A}};
  EXPECT_EQ(COM_CreateInstance(handler, nullptr, COM_IID_IHandleUrl, &object), COM_E_CLASSNOTREG);
  // This points at no real object; it is only a non-null outer. The test depends on the runtime
  // refusing it before making a call through it.
  auto* outer = reinterpret_cast<COM_IUnknown*>(&object);
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_Registry, outer, COM_IID_IRegistry, &object),
            COM_E_NOAGGREGATION);
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, nullptr),
            COM_E_POINTER);

  // A malformed or missing catalog fails every creation.
  Write("[instance]\nname TEST\n");
  // The registry class needs no entry of its own in the catalog, yet its creation fails too,
  // because the catalog is read for creation of this class as well.
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, &object),
            COM_E_BADCATALOG);
  unlink(path_.c_str());
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, &object),
            COM_E_BADCATALOG);

  // Nothing is created outside an initialised runtime.
  Write("");
  // Undoes the call in SetUp. The catalog is valid again by now, so the missing initialisation is
  // the one reason left for the refusal.
  COM_Uninitialize();
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, &object),
            COM_E_NOTINITIALIZED);
  // Besides proving that the runtime can be restarted, this restores the balance that TearDown
  // expects.
  COM_Initialize();
  EXPECT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, &object), COM_S_OK);
  // The pointer came back as void* for the interface asked for, so it is cast to exactly that
  // type, and its one reference is given up here.
  static_cast<COM_IRegistry*>(object)->Release();
}

TEST_F(RuntimeTest, ObjectsKeepTheCatalogTheyWereMadeFrom) {
  Write("[instance]\nname = OLD\n");
  utlAutoIf<COM_IProvideInstanceInfo> provider;
  ASSERT_EQ(COM_CreateInstance(COM_CLSID_LocalProvider, nullptr, COM_IID_IProvideInstanceInfo,
                               provider.OutVoid()),
            COM_S_OK);
  // Rewritten after the provider was made but before it enumerates, which shows that the contents
  // are fixed at creation and not at first use.
  Write("[instance]\nname = NEW\n[instance]\n");
  utlAutoIf<COM_IEnumInstanceInfo> instances;
  ASSERT_EQ(provider->EnumInstances(10, 0, instances.Out()), COM_S_OK);
  COM_IInstanceInfo* batch[2] = {};
  uint32_t fetched = 0;
  // The count tells the two catalogs apart: the old one has one instance, the new one would have
  // filled both slots.
  EXPECT_EQ(instances->Next(2, batch, &fetched), COM_S_FALSE);
  ASSERT_EQ(fetched, 1u);
  batch[0]->Release();
  // A new provider sees the new catalog.
  auto all = Instances();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (Attributes{{u"name", u"NEW"}}));
  // Also a rewrite of the same length at once after (same size, and
  // likely the same modification time).
  Write("[instance]\nname = NEW\n[instance]\n");
  Write("[instance]\nname = WEN\n[instance]\n");
  all = Instances();
  ASSERT_EQ(all.size(), 2u);
  // Seeing WEN shows that a new object is not given an earlier reading of the file that merely
  // matches it in size and time.
  EXPECT_EQ(all[0], (Attributes{{u"name", u"WEN"}}));
}

TEST_F(RuntimeTest, QueryInterfaceAndReferences) {
  Write("");
  utlAutoIf<COM_IRegistry> registry;
  ASSERT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, registry.OutVoid()),
            COM_S_OK);
  void* same = nullptr;
  // On success this adds a reference of its own, which the test has to give back later.
  EXPECT_EQ(registry->QueryInterface(COM_IID_IRegistry, &same), COM_S_OK);
  EXPECT_EQ(same, registry.get());
  // The failed query overwrites the pointer with null, but the reference from the successful query
  // is still owed. It is released through registry below.
  EXPECT_EQ(registry->QueryInterface(COM_IID_IEnumBSTR, &same), COM_E_NOINTERFACE);
  EXPECT_EQ(same, nullptr);
  // Three references: the holder's, the one from QueryInterface and this one. The two releases
  // bring the count to 2 and then 1, and the holder's destructor drops the last.
  EXPECT_EQ(registry->AddRef(), 3u);
  EXPECT_EQ(registry->Release(), 2u);
  EXPECT_EQ(registry->Release(), 1u);
}

// One handler for each situation: 1 has a prefix and a text with a zero unit, 2 has neither, 3 has
// a prefix whose reading fails and a failing result, and 4 has a prefix that is present but empty.
// The tests below refer to them by these numbers, so a change here reaches several of them.
const char kHandlers[] =
    "[urlhandler]\nclsid = {00000000-0000-0000-0000-000000000001}\nprefix = /mirror\n"
    "text = mirror \\u00E9\\u0000end\n"
    "[urlhandler]\nclsid = {00000000-0000-0000-0000-000000000002}\n"
    "[urlhandler]\nclsid = {00000000-0000-0000-0000-000000000003}\nprefix = /x\n"
    "prefix_error = 0x80001234\nresult = -5\n"
    "[urlhandler]\nclsid = {00000000-0000-0000-0000-000000000004}\nprefix =\n";

// Only the last byte differs, so Class(1) equals the identifier ending in 0001 in the catalog
// text.
COM_GUID Class(uint8_t n) { return COM_GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, n}}; }

// The identifiers of the URL-handler category, fetched in batches of
// `batch`; the last result in `end`.
std::vector<COM_GUID> UrlHandlerClasses(uint32_t batch, COM_HRESULT& end) {
  std::vector<COM_GUID> ids;
  utlAutoIf<COM_ICatInformation> manager;
  end = COM_CreateInstance(COM_CLSID_CategoryManager, nullptr, COM_IID_ICatInformation,
                           manager.OutVoid());
  // The holder is empty after a failure, and using it would throw instead of reporting the code.
  if (end < 0) return ids;
  utlAutoIf<COM_IEnumCLSID> classes;
  end = manager->EnumClassesOfCategory(COM_CATID_UrlHandlers, classes.Out());
  while (end >= 0) {
    // Room for eight pointers, so batch must not exceed 8.
    COM_GUID* got[8] = {};
    uint32_t fetched = 0;
    end = classes->Next(batch, got, &fetched);
    // The identifiers are collected before the result is looked at, so those delivered along with
    // COM_S_FALSE or a failure are not lost.
    for (uint32_t i = 0; i < fetched; ++i) {
      ids.push_back(*got[i]);
      // Each identifier is a separate block that the caller owns: it is copied first and then
      // freed.
      COM_TaskMemFree(got[i]);
    }
    // COM_S_FALSE is not negative, so the loop condition would let it go round again after the
    // end.
    if (end != COM_S_OK) break;
  }
  return ids;
}

TEST_F(RuntimeTest, UrlHandlerCategory) {
  Write(kHandlers);
  COM_HRESULT end = 0;
  // Four classes in batches of three: the first call fills the batch, the second brings one class
  // and COM_S_FALSE.
  auto ids = UrlHandlerClasses(3, end);
  EXPECT_EQ(end, COM_S_FALSE);
  EXPECT_EQ(ids, (std::vector<COM_GUID>{Class(1), Class(2), Class(3), Class(4)}));
  // Batches that end exactly with the classes: one more call answers 1, none.
  ids = UrlHandlerClasses(2, end);
  EXPECT_EQ(end, COM_S_FALSE);
  EXPECT_EQ(ids.size(), 4u);

  // Other categories have no classes.
  utlAutoIf<COM_ICatInformation> manager;
  ASSERT_EQ(COM_CreateInstance(COM_CLSID_CategoryManager, nullptr, COM_IID_ICatInformation,
                               manager.OutVoid()),
            COM_S_OK);
  utlAutoIf<COM_IEnumCLSID> classes;
  // An identifier that is no category is not an error; it gives an enumerator with nothing in it.
  ASSERT_EQ(manager->EnumClassesOfCategory(COM_CLSID_Registry, classes.Out()), COM_S_OK);
  COM_GUID* got[1] = {};
  uint32_t fetched = 7;
  EXPECT_EQ(classes->Next(1, got, &fetched), COM_S_FALSE);
  EXPECT_EQ(fetched, 0u);
}

TEST_F(RuntimeTest, UrlHandlerCategoryFailures) {
  COM_HRESULT end = 0;
  // The setting has to stand before the first section, since a line after a header is read as a
  // key of that section.
  Write(std::string("url_handlers = no-manager\n") + kHandlers);
  // This mode and the next look the same through the helper: no classes and COM_E_FAIL, whichever
  // step refused.
  EXPECT_TRUE(UrlHandlerClasses(3, end).empty());
  EXPECT_EQ(end, COM_E_FAIL);
  Write(std::string("url_handlers = no-enumeration\n") + kHandlers);
  EXPECT_TRUE(UrlHandlerClasses(3, end).empty());
  EXPECT_EQ(end, COM_E_FAIL);
  Write(std::string("url_handlers = fail-after 2\n") + kHandlers);
  // The failure falls inside a batch of three, and the two classes before it must still arrive.
  EXPECT_EQ(UrlHandlerClasses(3, end), (std::vector<COM_GUID>{Class(1), Class(2)}));
  EXPECT_EQ(end, COM_E_FAIL);
}

// Reads CLSID\<class>\UrlPrefix as a URL-handler lookup does.
COM_HRESULT UrlPrefix(const COM_GUID& id, std::u16string& prefix) {
  utlAutoIf<COM_IRegistry> registry;
  COM_HRESULT hr =
      COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, registry.OutVoid());
  utlAutoBSTR key;
  // The braced text of the identifier is the name of the class's key in the registry.
  if (hr >= 0) hr = COM_CLSIDToString(id, key.Out());
  // The empty path opens the root itself. Each Descend then moves the same object one key further
  // down, so the order of these calls spells out the path.
  if (hr >= 0) hr = registry->Open(1, u"");
  if (hr >= 0) hr = registry->Descend(u"CLSID");
  if (hr >= 0) hr = registry->Descend(key.get());
  if (hr >= 0) hr = registry->Descend(u"UrlPrefix");
  utlAutoBSTR value;
  // The empty name reads the key's unnamed value.
  if (hr >= 0) hr = registry->ReadString(u"", value.Out());
  // Assigned on failure too: value is then empty, so the caller's old text does not remain.
  prefix = Units(value);
  return hr;
}

TEST_F(RuntimeTest, RegistryHoldsTheUrlPrefixes) {
  Write(kHandlers);
  struct Case {
    uint8_t id;
    COM_HRESULT result;
    std::u16string prefix;
  } cases[] = {
      {1, COM_S_OK, u"/mirror"},
      {2, COM_E_NOTFOUND, u""},  // no UrlPrefix key
      {3, static_cast<COM_HRESULT>(0x80001234), u""},
      {4, COM_S_OK, u""},
      {5, COM_E_NOTFOUND, u""},  // no such class
  };
  for (const Case& c : cases) {
    // Text that must be overwritten in each case, also when the lookup fails.
    std::u16string prefix = u"unchanged";
    // The cast makes a failure message show a number; a uint8_t would be printed as a character.
    EXPECT_EQ(UrlPrefix(Class(c.id), prefix), c.result) << int(c.id);
    EXPECT_EQ(prefix, c.prefix) << int(c.id);
  }

  utlAutoIf<COM_IRegistry> registry;
  ASSERT_EQ(COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, registry.OutVoid()),
            COM_S_OK);
  EXPECT_EQ(registry->Descend(u"CLSID"), COM_E_FAIL);  // not opened
  EXPECT_EQ(registry->Open(2, u""), COM_E_NOTFOUND);
  // A path opens in one step; key names ignore letter case.
  ASSERT_EQ(registry->Open(1, u"clsid\\{00000000-0000-0000-0000-000000000001}"), COM_S_OK);
  // Continues from the key that the path opened, so Open and Descend move the same position.
  EXPECT_EQ(registry->Descend(u"URLPREFIX"), COM_S_OK);
  utlAutoBSTR value;
  EXPECT_EQ(registry->ReadString(u"other", value.Out()), COM_E_NOTFOUND);
  // The failed read before this one leaves the key open, so its unnamed value can still be read.
  EXPECT_EQ(registry->ReadString(u"", value.Out()), COM_S_OK);
  EXPECT_EQ(Units(value), u"/mirror");
  EXPECT_EQ(registry->Reserved2(), COM_E_NOTIMPL);
}

TEST_F(RuntimeTest, UrlHandlersAnswerWithTheirText) {
  Write(kHandlers);
  utlAutoIf<COM_IHandleUrl> handler;
  ASSERT_EQ(COM_CreateInstance(Class(1), nullptr, COM_IID_IHandleUrl, handler.OutVoid()), COM_S_OK);
  utlAutoBSTR text;
  EXPECT_EQ(handler->HandleUrl(u"/mirror/a", u"", text.Out()), COM_S_OK);
  // The 12 units are "mirror " with 7, U+00E9, the zero unit and "end" with 3.
  EXPECT_EQ(Units(text), std::u16string(u"mirror \u00E9\0end", 12));

  // OutVoid releases the previous handler before the new one is created, so one holder serves all
  // three.
  ASSERT_EQ(COM_CreateInstance(Class(3), nullptr, COM_IID_IHandleUrl, handler.OutVoid()), COM_S_OK);
  // The catalogued result comes back unchanged from HandleUrl, not from creation, which succeeded.
  // No text goes with it.
  EXPECT_EQ(handler->HandleUrl(u"/x", u"", text.Out()), -5);
  EXPECT_EQ(text.get(), nullptr);

  ASSERT_EQ(COM_CreateInstance(Class(2), nullptr, COM_IID_IHandleUrl, handler.OutVoid()), COM_S_OK);
  EXPECT_EQ(handler->HandleUrl(u"/", u"", text.Out()), COM_S_OK);
  // A handler without text succeeds with an allocated empty string. The pointer is checked first
  // because a null string has length 0 as well.
  ASSERT_NE(text.get(), nullptr);
  EXPECT_EQ(text.Length(), 0u);
}

// Does not use the fixture, so these functions are called without an initialised runtime or a
// catalog.
TEST(RuntimeStringsTest, StringsIdentifiersAndCodes) {
  utlAutoBSTR text(COM_SysAllocString(u"ab\u4E2D"));
  EXPECT_EQ(text.Length(), 3u);
  // A zero unit follows the text and is not counted in its length.
  EXPECT_EQ(text.get()[3], 0);
  EXPECT_EQ(COM_SysAllocString(nullptr), nullptr);
  EXPECT_EQ(COM_SysStringLen(nullptr), 0u);
  // Freeing null has to be harmless, because utlAutoBSTR::Reset passes its pointer on without a
  // check, also when the holder is empty.
  COM_SysFreeString(nullptr);

  ASSERT_EQ(COM_CLSIDToString(COM_CATID_UrlHandlers, text.Out()), COM_S_OK);
  EXPECT_EQ(Units(text), u"{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEA1}");

  ASSERT_EQ(COM_DecodeHRESULT(COM_E_NOTFOUND, 0, text.Out()), COM_S_OK);
  EXPECT_EQ(Units(text), u"Not found.");
  // The second argument must be 0, even for a code that has a text.
  EXPECT_EQ(COM_DecodeHRESULT(COM_E_NOTFOUND, 1, text.Out()), COM_E_INVALIDARG);
  EXPECT_EQ(COM_DecodeHRESULT(0x12345678, 0, text.Out()), COM_E_INVALIDARG);
  // After a refusal no string is handed out, so an unknown code cannot be confused with one whose
  // text is empty.
  EXPECT_EQ(text.get(), nullptr);
}

TEST(RuntimeHoldersTest, EmptyHoldersThrowBadPointer) {
  utlAutoIf<COM_IRegistry> empty;
  EXPECT_FALSE(empty);
  // The exception comes from the arrow operator, so Release is never reached.
  EXPECT_THROW(empty->Release(), utlAutoIfBase::XBadPtrException);
}

}  // namespace
