/*
 * Feeds literal catalog texts to ParseCatalog and compares the Catalog it fills, or the one-line
 * error it gives on refusal, with the expected result. Parse errors start with the number of the
 * line at fault, while LoadCatalog puts the file's path in front of its reason. The tests share no
 * state: each builds its own Catalog, and the tables of cases use a fresh one per row. The last
 * test covers the conversion between identifiers and their braced text, which the clsid checks
 * above it depend on.
 */
#include "Catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quarncom {
namespace {

TEST(CatalogTest, ReadsSettingsInstancesAndHandlers) {
  // The doubled backslashes put a literal backslash and u into the text, so the parser does the
  // decoding, not the compiler. That also keeps a real zero byte out of the array, which would end
  // the text early when it is converted to a string.
  const char text[] =
      "# host description\n"
      "instance_service = fail-after 1\n"
      "url_handlers=no-enumeration\n"
      "\n"
      "[instance]\n"
      "  name = TEST  \n"
      "port=888\n"
      "directory =\n"
      "[instance]\n"
      "\\u0020pad\\u0020 = a\\\\b\\u00E9\\u4E2D\\u0000z\n"
      "[urlhandler]\n"
      "\tclsid = {0f1e2d3c-4B5A-6978-8796-a5b4c3d2e1f0}\n"
      "prefix = /mirror\n"
      "text = {\"state\": \"up\"}\n"
      "result = 0x80004005\n"
      "creatable = no\n"
      "prefix_error = -2\n"
      "[urlhandler]\n"
      "clsid = {00000000-0000-0000-0000-000000000001}\n";
  Catalog catalog;
  std::string error;
  ASSERT_TRUE(ParseCatalog(text, catalog, error)) << error;

  // The mode word and its number are split: "fail-after 1" gives the kind and after = 1.
  EXPECT_EQ(catalog.instance_service.kind, ServiceMode::kFailAfter);
  EXPECT_EQ(catalog.instance_service.after, 1u);
  EXPECT_EQ(catalog.url_handlers.kind, ServiceMode::kNoEnumeration);

  ASSERT_EQ(catalog.instances.size(), 2u);
  using Attributes = std::vector<std::pair<std::u16string, std::u16string>>;
  // Attributes keep the order of their lines, and the blanks around TEST are gone. A key with
  // nothing after the equals sign is still an attribute, with an empty value.
  EXPECT_EQ(catalog.instances[0].attributes,
            (Attributes{{u"name", u"TEST"}, {u"port", u"888"}, {u"directory", u""}}));
  // Escaped blanks survive although plain ones are trimmed, so a name can begin or end with a
  // space. The length 7 counts a, backslash, b, U+00E9, U+4E2D, the zero unit and z; without it
  // the expected string would stop at the zero.
  EXPECT_EQ(catalog.instances[1].attributes,
            (Attributes{{u" pad ", std::u16string(u"a\\b\u00E9\u4E2D\0z", 7)}}));

  ASSERT_EQ(catalog.url_handler_classes.size(), 2u);
  const CatalogUrlHandler& first = catalog.url_handler_classes[0];
  // Hexadecimal digits are read in either case and written back in upper case.
  EXPECT_EQ(GuidToString(first.clsid), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(first.prefix, u"/mirror");
  EXPECT_EQ(first.text, u"{\"state\": \"up\"}");
  // The hexadecimal form is a 32-bit pattern: 0x80004005 is above INT32_MAX and is stored as
  // -2147467259.
  EXPECT_EQ(first.result, static_cast<COM_HRESULT>(0x80004005));
  EXPECT_FALSE(first.creatable);
  EXPECT_EQ(first.prefix_error, -2);
  const CatalogUrlHandler& second = catalog.url_handler_classes[1];
  // With only a clsid given, the other fields take their defaults. A missing prefix has no value
  // at all, which differs from a prefix given as empty.
  EXPECT_FALSE(second.prefix.has_value());
  EXPECT_TRUE(second.text.empty());
  EXPECT_EQ(second.result, COM_S_OK);
  EXPECT_TRUE(second.creatable);
  EXPECT_FALSE(second.prefix_error.has_value());
}

TEST(CatalogTest, EmptyTextIsAnEmptyHost) {
  Catalog catalog;
  // This leftover instance must vanish: parsing replaces the contents of the catalog instead of
  // adding to them.
  catalog.instances.emplace_back();
  std::string error;
  ASSERT_TRUE(ParseCatalog("", catalog, error));
  EXPECT_TRUE(catalog.instances.empty());
  EXPECT_EQ(catalog.instance_service.kind, ServiceMode::kOk);
  // The last line counts even without a line feed, and a section with no keys still makes an
  // instance.
  ASSERT_TRUE(ParseCatalog("[instance]", catalog, error));
  ASSERT_EQ(catalog.instances.size(), 1u);
  EXPECT_TRUE(catalog.instances[0].attributes.empty());
}

// The text is a std::string, not a char pointer, because one case carries a zero byte.
struct Malformed {
  std::string text;
  std::string message;
};

TEST(CatalogTest, MalformedCatalogsNameLineAndReason) {
  // The key, the equals sign and the blanks take 7 bytes, so the second line has 4096 + 7 = 4103
  // bytes and is over the limit.
  const std::string long_line = "[instance]\nname = " + std::string(kMaxLineBytes, 'x') + "\n";
  // A message names the line where the problem shows. A missing clsid is the exception: it is
  // known only when the section ends, at the next header or the end of the text, and is reported
  // at the section's own header. Duplicates are compared after decoding, so the same class in
  // other letter case is caught. In the zero-byte case the length 21 runs through the b and leaves
  // out the final line feed.
  const Malformed cases[] = {
      {"[instance]\nname TEST\n", "line 2: expected key = value"},
      {"[instance]\n = value\n", "line 2: empty key"},
      {"[instance]\n\\u0000x = 1\n\\u0000x = 2\n", "line 3: attribute \\u0000x given twice"},
      {"[instances]\n", "line 1: unknown section [instances]"},
      {"[Instance]\n", "line 1: unknown section [Instance]"},
      {"name = TEST\n", "line 1: unknown setting name"},
      {"instance_service = broken\n", "line 1: instance_service must be ok, fail or fail-after N"},
      {"instance_service = fail-after\n",
       "line 1: instance_service must be ok, fail or fail-after N"},
      {"instance_service = fail-after -1\n",
       "line 1: instance_service must be ok, fail or fail-after N"},
      {"instance_service = no-manager\n",
       "line 1: instance_service must be ok, fail or fail-after N"},
      {"url_handlers = fail\n",
       "line 1: url_handlers must be ok, no-manager, no-enumeration or fail-after N"},
      {"instance_service = ok\ninstance_service = fail\n", "line 2: instance_service given twice"},
      {"[instance]\nname = a\\tb\n", "line 2: unknown escape \\t"},
      {"[instance]\nname = ab\\\n", "line 2: backslash at the end of the value"},
      {"[instance]\nname = \\u12G4\n", "line 2: \\u needs four hexadecimal digits"},
      {"[instance]\nname = \\u12\n", "line 2: \\u needs four hexadecimal digits"},
      {"[instance]\nname = TEST\r\n", "line 2: carriage return (lines end with a line feed alone)"},
      {"[instance]\nname = caf\xc3\xa9\n",
       "line 2: byte 0xC3 is not printable ASCII (write \\uXXXX)"},
      {std::string("[instance]\nname = a\0b\n", 21),
       "line 2: byte 0x00 is not printable ASCII (write \\uXXXX)"},
      {long_line, "line 2: longer than 4096 bytes"},
      {"[urlhandler]\nprefix = /a\n", "line 1: url handler without clsid"},
      {"[urlhandler]\nprefix = /a\n[instance]\n", "line 1: url handler without clsid"},
      {"[urlhandler]\nclsid = {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}\n",
       "line 2: clsid must be written {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
      {"[urlhandler]\nclsid = 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n",
       "line 2: clsid must be written {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
      {"[urlhandler]\nclsid = {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\n"
       "[urlhandler]\nclsid = {0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\n",
       "line 4: class {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} catalogued twice"},
      {"[urlhandler]\nclsid = {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\nprefix = /a\nprefix = /b\n",
       "line 4: prefix given twice"},
      {"[urlhandler]\nname = x\n", "line 2: unknown url handler key name"},
      {"[urlhandler]\nresult = 2147483648\n",
       "line 2: result must be a 32-bit code (decimal or 0x...)"},
      {"[urlhandler]\nresult = 0x100000000\n",
       "line 2: result must be a 32-bit code (decimal or 0x...)"},
      {"[urlhandler]\nprefix_error = 0x\n",
       "line 2: prefix_error must be a 32-bit code (decimal or 0x...)"},
      {"[urlhandler]\ncreatable = true\n", "line 2: creatable must be yes or no"},
      {"[urlhandler]\nprefix_error = 0\n",
       "line 2: prefix_error must be a failure code (negative)"},
  };
  for (const Malformed& c : cases) {
    Catalog catalog;
    std::string error;
    EXPECT_FALSE(ParseCatalog(c.text, catalog, error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

TEST(CatalogTest, RefusesOversizedText) {
  Catalog catalog;
  std::string error;
  // Blank lines are valid and short, so only the total size, one byte over the limit, can cause
  // the refusal. The message therefore has no line number.
  std::string text(kMaxCatalogBytes + 1, '\n');
  EXPECT_FALSE(ParseCatalog(text, catalog, error));
  EXPECT_EQ(error, "catalog larger than 1048576 bytes");
}

TEST(CatalogTest, CodesAtTheirLimits) {
  // Decimal codes span the signed 32-bit range, while hexadecimal ones span the full bit pattern,
  // so 0xFFFFFFFF becomes -1. The table above shows the neighbours 2147483648 and 0x100000000
  // refused.
  const std::pair<std::string, COM_HRESULT> cases[] = {
      {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {"0xFFFFFFFF", -1}, {"0x1", 1}};
  for (const auto& [text, code] : cases) {
    Catalog catalog;
    std::string error;
    // The clsid line is needed because a section without one is refused, which would hide the code
    // being tested.
    ASSERT_TRUE(
        ParseCatalog("[urlhandler]\nclsid = {00000000-0000-0000-0000-000000000000}\n"
                     "result = " +
                         text + "\n",
                     catalog, error))
        << error;
    EXPECT_EQ(catalog.url_handler_classes[0].result, code) << text;
  }
}

TEST(CatalogTest, LoadNamesThePath) {
  Catalog catalog;
  std::string error;
  EXPECT_FALSE(LoadCatalog("/nonexistent/catalog", catalog, error));
  EXPECT_EQ(error, "/nonexistent/catalog: No such file or directory");
  EXPECT_FALSE(LoadCatalog("/", catalog, error));
  EXPECT_EQ(error, "/: not a regular file");
  // A FIFO with no writer is refused, not waited on.
  char dir[] = "/tmp/quarncom_fifo.XXXXXX";
  // mkdtemp writes the final name over the X characters, so dir has to be a writable array and not
  // a pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/catalog";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An ordinary blocking open for reading would wait here for a writer, so a regression would show
  // as a hanging test and not as a failed check.
  EXPECT_FALSE(LoadCatalog(fifo, catalog, error));
  EXPECT_EQ(error, fifo + ": not a regular file");
  // The FIFO goes first, since rmdir removes only an empty directory.
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(CatalogTest, GuidText) {
  COM_GUID guid{};
  ASSERT_TRUE(GuidFromString("{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEA1}", guid));
  EXPECT_EQ(guid.data1, 0xDC0DE3F0u);
  EXPECT_EQ(guid.data2, 0x0A83u);
  EXPECT_EQ(guid.data3, 0x4EBDu);
  // data4 holds the last two groups byte by byte in written order: A4 E2, then 72 7E 40 C3 AE A1.
  EXPECT_EQ(guid.data4[0], 0xA4);
  EXPECT_EQ(guid.data4[7], 0xA1);
  EXPECT_EQ(GuidToString(guid), "{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEA1}");
  // In turn: no text, no closing brace, a letter in place of the first hyphen, a digit that is not
  // hexadecimal, and a character after the closing brace.
  for (const char* bad :
       {"", "{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEA1", "{DC0DE3F0x0A83-4EBD-A4E2-727E40C3AEA1}",
        "{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEAG}", "{DC0DE3F0-0A83-4EBD-A4E2-727E40C3AEA1}x"})
    EXPECT_FALSE(GuidFromString(bad, guid)) << bad;
}

}  // namespace
}  // namespace quarncom
