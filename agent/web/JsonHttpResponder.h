// The responder behind the web server: content comes from the product's
// URL-handler components.
//
// For every request it catalogues the classes of the URL-handler category
// with the "UrlPrefix" value each declares in the component registry,
// walks the prefixes in order (16-bit units compared lexicographically, so
// a prefix comes before every longer prefix it begins), and lets the class
// of the first prefix that begins the request URI produce the body. Only
// that class is tried. When no prefix matches, or the handler reports a
// failure, the answer is "404 Not Found" with a fixed HTML body. Nothing of
// the catalogue is kept between requests.
//
// Text passes between the agent's 8-bit strings and the runtime's 16-bit
// strings unit by unit: bytes are sign-extended on the way in and cut to
// their low 8 bits on the way out; no character set is converted.
//
// Failures leave Respond as ExceptionFrom<JsonHttpResponder> with one of:
//   "Failed to initialize CategoryManager VCOM component."
//   "Failed to enumerate UrlHandler VCOM components."
//   "VCOM failure while cataloging URL Handlers"  (a failed catalogue whose
//       code the runtime can decode; otherwise the prefixes gathered so far
//       are used)
//   "Failed to create UrlHandler VCOM instance."
// and the exchange ends without an answer.
#ifndef ZAN_AGENT_WEB_JSONHTTPRESPONDER_H_
#define ZAN_AGENT_WEB_JSONHTTPRESPONDER_H_

#include <map>
#include <string>

#include "HttpResponder.h"
#include "Loggable.h"
#include "quarncom/quarncom.h"

class JsonHttpResponder : public HttpResponder, public Loggable {
 public:
  // The body of every 404 answer.
  static constexpr char kNotFoundBody[] =
      "<html><body>The requested resource does not exist.</body></html>\r\n";

  // Initialises the component runtime for the life of the object.
  JsonHttpResponder();
  ~JsonHttpResponder() override;
  JsonHttpResponder(const JsonHttpResponder&) = delete;
  JsonHttpResponder& operator=(const JsonHttpResponder&) = delete;

  void Respond(const HttpRequest& request, HttpResponse& response) override;

 private:
  // Prefix -> class; the first class catalogued for a prefix keeps it.
  using PrefixTable = std::map<std::u16string, COM_GUID>;

  // Catalogues the classes `classes` delivers, in batches of three: goes
  // on while the last result (of the last prefix lookup, or of the
  // enumerator when it delivered nothing) is a success other than 1, the
  // enumerator's "nothing left". The first failure ends it and is returned.
  static COM_HRESULT CatalogueUrlHandlers(COM_IEnumCLSID* classes, PrefixTable& table);
  // Reads the "UrlPrefix" value of `clsid` into `table`; the runtime's
  // result, negative on failure.
  static COM_HRESULT GetUrlPrefix(const COM_GUID& clsid, PrefixTable& table);
  static void NotFoundResponse(HttpResponse& response);
};

// Unit-by-unit conversions between the agent's and the runtime's strings.
std::u16string widen(const std::string& text);
std::string narrow(const char16_t* text, std::size_t length);

#endif  // ZAN_AGENT_WEB_JSONHTTPRESPONDER_H_
