// The URL-handler responder over the component runtime (our stand-in,
// driven by a catalog file written by each test).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Exception.h"
#include "HttpRequestImpl.h"
#include "HttpResponseImpl.h"
#include "JsonHttpResponder.h"

namespace {

// Each test writes a catalog of handler classes, passes URIs to one responder and compares the
// whole response text, headers included, or the exception message. Catalog() must come before
// Respond(), which finds the file through an environment variable that the fixture sets and
// clears. The sections built here differ in the last byte of their class id, so a test can list
// several classes, and their numbers follow catalogue order.
std::string handler(int n, const std::string& fields) {
  char clsid[64];
  std::snprintf(clsid, sizeof clsid, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1%02X}", n);
  return "[urlhandler]\nclsid = " + std::string(clsid) + "\n" + fields;
}

class JsonResponderTest : public ::testing::Test {
 protected:
  JsonResponderTest() {
    // mkdtemp writes the final name over the X's, so it needs a writable array.
    char dir[] = "/tmp/zan-web-XXXXXX";
    dir_ = mkdtemp(dir);
    // responder_ is already constructed when this body runs, so the tests depend on the catalog
    // being looked up later, during Respond.
    setenv("QUARNCOM_CATALOG", (dir_ + "/catalog").c_str(), 1);
  }
  ~JsonResponderTest() override {
    // The file goes first because rmdir removes only an empty directory.
    unlink((dir_ + "/catalog").c_str());
    rmdir(dir_.c_str());
    unsetenv("QUARNCOM_CATALOG");
  }

  void Catalog(const std::string& text) {
    // Mode "w" truncates, so a second call in one test replaces the earlier catalog.
    FILE* f = std::fopen((dir_ + "/catalog").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  // The response the responder prepares for `uri`, dated 0, as it would be
  // sent; it leaves Respond's exception alone.
  std::string Respond(const std::string& uri) {
    HttpRequestImpl request(nullptr);
    request.set_uri(uri.data(), uri.size());
    HttpResponseImpl response(nullptr);
    responder_.Respond(request, response);
    return response.Format(0);
  }

  std::string ResponseOf(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n" +
           "Server: ZANAgent Web Server/1.0\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n" + body;
  }
  std::string Ok(const std::string& body) { return ResponseOf("200 OK", body); }
  std::string NotFound() { return ResponseOf("404 Not Found", JsonHttpResponder::kNotFoundBody); }

  void ExpectFailure(const std::string& uri, const std::string& message) {
    try {
      Respond(uri);
      ADD_FAILURE() << "no exception for " << uri;
    } catch (const ExceptionFrom<JsonHttpResponder>& e) {
      // Other exception types are not caught here and fail the test.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

  std::string dir_;
  JsonHttpResponder responder_;
};

TEST_F(JsonResponderTest, NoHandlersMeansNotFound) {
  Catalog("");
  EXPECT_EQ(Respond("/anything"), NotFound());
  EXPECT_EQ(Respond(""), NotFound());
}

TEST_F(JsonResponderTest, FirstMatchingPrefixInTableOrderServes) {
  Catalog(handler(1, "prefix = /mirror/a\ntext = longer\n") +
          handler(2, "prefix = /mirror\ntext = shorter\n") +
          handler(3, "prefix = /status\ntext = {\"state\":\"up\"}\n") +
          handler(4, "prefix = /empty\ntext =\n") +
          handler(5, "prefix = /fails\ntext = never\nresult = 0x80004005\n") +
          // The same prefix again: the class catalogued first keeps it.
          handler(6, "prefix = /status\ntext = second\n"));
  EXPECT_EQ(Respond("/status"), Ok("{\"state\":\"up\"}"));
  EXPECT_EQ(Respond("/status/x?y"), Ok("{\"state\":\"up\"}"));
  // Class 1 has the longer match and is catalogued first, yet /mirror answers: neither catalogue
  // order nor match length decides between different prefixes.
  EXPECT_EQ(Respond("/mirror/a/x"), Ok("shorter"));
  EXPECT_EQ(Respond("/mirror"), Ok("shorter"));
  EXPECT_EQ(Respond("/empty"), Ok(""));
  // A failing result discards the handler's text and gives the ordinary 404 body.
  EXPECT_EQ(Respond("/fails"), NotFound());
  EXPECT_EQ(Respond("/x/status"), NotFound()) << "a prefix in the middle does not match";
  EXPECT_EQ(Respond("/mirro"), NotFound());
}

TEST_F(JsonResponderTest, EmptyPrefixMatchesEveryUri) {
  Catalog(handler(1, "prefix = /a\ntext = a\n") + handler(2, "prefix =\ntext = all\n"));
  EXPECT_EQ(Respond("/a"), Ok("all"));
  EXPECT_EQ(Respond(""), Ok("all"));
}

// Strings cross unit by unit: bytes are sign-extended into 16-bit units,
// units cut to their low byte.
TEST_F(JsonResponderTest, TextCrossesUnitByUnit) {
  Catalog(handler(1, "prefix = /\\uFFE9\ntext = \\u0141\\u00FF-\\u2041\n"));
  // Byte E9 widens to FFE9 and matches the prefix. In the text, 0141 and 2041 both narrow to 41,
  // which is 'A'.
  EXPECT_EQ(Respond("/\xe9"), Ok("A\xff-A"));
  // The two bytes become FFC3 and FFA9, so UTF-8 is not decoded into one unit.
  EXPECT_EQ(Respond("/\xc3\xa9"), NotFound());
  EXPECT_EQ(widen("a\x80\xff"), std::u16string(u"a\uFF80\uFFFF"));
  const std::u16string wide = u"a\u0100\uFF80";
  // The explicit length 3 keeps the zero byte that 0100 narrows to; without it the expected string
  // would end after "a".
  EXPECT_EQ(narrow(wide.data(), wide.size()), std::string("a\0\x80", 3));
}

TEST_F(JsonResponderTest, RuntimeFailuresEndTheRequestWithTheirMessage) {
  // This handler would serve /a by itself, so the cases that add a later failure show that a
  // usable match does not rescue the request.
  const std::string one = handler(1, "prefix = /a\ntext = a\n");
  struct {
    std::string catalog;
    const char* message;
  } cases[] = {
      {"url_handlers = no-manager\n" + one, "Failed to initialize CategoryManager VCOM component."},
      {"url_handlers = no-enumeration\n" + one, "Failed to enumerate UrlHandler VCOM components."},
      {"url_handlers = fail-after 1\n" + one + handler(2, "prefix = /b\n"),
       "VCOM failure while cataloging URL Handlers"},
      {one + handler(2, "text = no prefix\n"), "VCOM failure while cataloging URL Handlers"},
      {one + handler(2, "prefix = /b\nprefix_error = 0x80004005\n"),
       "VCOM failure while cataloging URL Handlers"},
      {handler(1, "prefix = /a\ncreatable = no\n"), "Failed to create UrlHandler VCOM instance."},
  };
  // All cases share one responder, so a failed request must not keep its table: the next one has
  // to see the new catalog.
  for (const auto& c : cases) {
    Catalog(c.catalog);
    ExpectFailure("/a", c.message);
  }
}

// A catalogue failure whose code the runtime cannot decode is passed over:
// the prefixes gathered before it serve.
TEST_F(JsonResponderTest, UndecodableCatalogueFailureServesWhatWasGathered) {
  Catalog(handler(1, "prefix = /a\ntext = a\n") +
          handler(2, "prefix = /b\ntext = b\nprefix_error = 0x80001234\n") +
          handler(3, "prefix = /c\ntext = c\n"));
  EXPECT_EQ(Respond("/a"), Ok("a"));
  EXPECT_EQ(Respond("/b"), NotFound());
  // Class 3 is sound but comes after the failure, which ends the gathering instead of skipping one
  // class.
  EXPECT_EQ(Respond("/c"), NotFound());
}

}  // namespace
