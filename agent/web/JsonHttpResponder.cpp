/*
 * Answers a request through registered component classes. Respond builds a new prefix table by way
 * of CatalogueUrlHandlers, which has GetUrlPrefix look up each class id it fetches, and then hands
 * the URI to the class of the first matching prefix. The two helpers pass failures up as negative
 * codes, and Respond decides whether one becomes an exception. These calls rely on the runtime
 * that the constructor initialises.
 */
#include "JsonHttpResponder.h"

#include "Exception.h"
#include "quarncom/utlAuto.h"

namespace {

// Identifiers asked of the class enumerator at a time.
constexpr uint32_t kBatch = 3;
// Root of the component registry that holds the classes.
constexpr int32_t kClassesRoot = 1;

[[noreturn]] void fail(const char* message) { throw ExceptionFrom<JsonHttpResponder>(message); }

}  // namespace

std::u16string widen(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (char c : text) {
    // Going through signed char makes the result the same whether plain char is signed or not:
    // byte 0xe4 becomes 0xffe4, while 'a' stays 0x0061.
    wide.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c))));
  }
  return wide;
}

std::string narrow(const char16_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  // Undoes widen, as 0xffe4 gives 0xe4 again, but other units lose their high byte: 0x0141 comes
  // out as 0x41, 'A'.
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(text[i] & 0xff));
  return out;
}

JsonHttpResponder::JsonHttpResponder() { COM_Initialize(); }

JsonHttpResponder::~JsonHttpResponder() { COM_Uninitialize(); }

void JsonHttpResponder::Respond(const HttpRequest& request, HttpResponse& response) {
  utlAutoIf<COM_ICatInformation> categories;
  if (COM_CreateInstance(COM_CLSID_CategoryManager, nullptr, COM_IID_ICatInformation,
                         categories.OutVoid()) < 0) {
    fail("Failed to initialize CategoryManager VCOM component.");
  }
  utlAutoIf<COM_IEnumCLSID> classes;
  if (categories->EnumClassesOfCategory(COM_CATID_UrlHandlers, classes.Out()) < 0) {
    fail("Failed to enumerate UrlHandler VCOM components.");
  }

  PrefixTable table;
  const COM_HRESULT catalogued = CatalogueUrlHandlers(classes.operator->(), table);
  if (catalogued < 0) {
    // A failure the runtime can explain ends the request; one it cannot is
    // passed over, and the prefixes gathered so far serve.
    utlAutoBSTR text;
    if (COM_DecodeHRESULT(catalogued, 0, text.Out()) >= 0) {
      fail("VCOM failure while cataloging URL Handlers");
    }
  }

  const std::string uri = request.get_uri();
  // The shortest matching prefix wins: with "/" and "/json" both in the table, "/json/x" goes to
  // the class of "/".
  for (const auto& [wide_prefix, clsid] : table) {
    const std::string prefix = narrow(wide_prefix.data(), wide_prefix.size());
    LogMessage("Looking for prefix: " + prefix + " in url " + uri, Info);
    // A URI shorter than the prefix compares unequal and is passed over, as "/a" is for "/abc"; an
    // empty prefix matches any URI.
    if (uri.compare(0, prefix.size(), prefix) != 0) continue;
    LogMessage("Prefix found.", Info);

    utlAutoIf<COM_IHandleUrl> handler;
    if (COM_CreateInstance(clsid, nullptr, COM_IID_IHandleUrl, handler.OutVoid()) < 0) {
      fail("Failed to create UrlHandler VCOM instance.");
    }
    utlAutoBSTR text;
    if (handler->HandleUrl(widen(uri).c_str(), u"", text.Out()) < 0) {
      // Nothing has been written to the body yet, so the 404 text stands there alone.
      NotFoundResponse(response);
      return;
    }
    response.get_stream() << narrow(text.get(), text.Length());
    return;
  }
  NotFoundResponse(response);
}

COM_HRESULT JsonHttpResponder::CatalogueUrlHandlers(COM_IEnumCLSID* classes, PrefixTable& table) {
  COM_HRESULT result;
  uint32_t fetched;
  do {
    // Declared inside the loop so that each round starts with null pointers; otherwise the branch
    // that frees all three could free ids of the previous batch again.
    COM_GUID* ids[kBatch] = {};
    fetched = 0;
    result = classes->Next(kBatch, ids, &fetched);
    if (result < 0) return result;
    if (fetched > kBatch) {  // the runtime broke its word; take nothing of it
      for (COM_GUID* id : ids) COM_TaskMemFree(id);
      return COM_E_FAIL;
    }
    for (uint32_t i = 0; i < fetched; ++i) {
      // Replaces the enumerator's result, so a short last batch need not end the walk: with four
      // classes, the second batch brings one, and if its lookup returns COM_S_OK, Next is asked
      // once more and an empty batch ends the loop.
      result = GetUrlPrefix(*ids[i], table);
      COM_TaskMemFree(ids[i]);
      if (result < 0) {
        // The ids of this batch not yet looked up must be freed here too: if the first of three
        // fails, i is 0 and the ids at 1 and 2 are released.
        for (uint32_t rest = i + 1; rest < fetched; ++rest) COM_TaskMemFree(ids[rest]);
        return result;
      }
    }
    // An empty batch always ends the walk, even one not reported as the
    // end: asking again would only get the same.
  } while (result >= 0 && result != COM_S_FALSE && fetched > 0);
  return COM_S_OK;
}

COM_HRESULT JsonHttpResponder::GetUrlPrefix(const COM_GUID& clsid, PrefixTable& table) {
  utlAutoIf<COM_IRegistry> registry;
  COM_HRESULT result =
      COM_CreateInstance(COM_CLSID_Registry, nullptr, COM_IID_IRegistry, registry.OutVoid());
  if (result < 0) return result;
  utlAutoBSTR id;
  if ((result = COM_CLSIDToString(clsid, id.Out())) < 0) return result;
  const std::u16string key(id.get(), id.Length());
  if ((result = registry->Open(kClassesRoot, u"")) < 0) return result;
  // The order of these steps is the path to the value: CLSID, then the class id, then UrlPrefix,
  // whose unnamed value is read below.
  if ((result = registry->Descend(u"CLSID")) < 0) return result;
  if ((result = registry->Descend(key.c_str())) < 0) return result;
  if ((result = registry->Descend(u"UrlPrefix")) < 0) return result;
  utlAutoBSTR prefix;
  if ((result = registry->ReadString(u"", prefix.Out())) < 0) return result;
  // A prefix already in the table keeps its class, and the duplicate still counts as success, so
  // the walk goes on.
  table.emplace(std::u16string(prefix.get(), prefix.Length()), clsid);
  return result;
}

void JsonHttpResponder::NotFoundResponse(HttpResponse& response) {
  response.set_status("404 Not Found");
  response.get_stream() << kNotFoundBody;
}
