/*
 * Reads a line-based text catalog into a Catalog: settings first, then [instance] and [urlhandler]
 * sections. Loading takes the text from a regular file and hands it to a parser, which checks each
 * line's bytes, trims it and passes its key and value to the handler for the current section.
 * Sections fill the last element of their list, so a header must add that element before its keys
 * arrive. The first fault ends the parse with a reason, to which the line number and then the path
 * are added on the way out. The GUID conversions at the end serve both the parser and its
 * messages.
 */
#include "Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarncom {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Narrows the view without copying, so the result is valid only as long as the caller's text. Text
// made of blanks alone comes back empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Gives -1 for a character that is not a hexadecimal digit; callers test for a negative result
// before using it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the escaped text into 16-bit units; false with `error` set.
bool Unescape(std::string_view text, std::u16string& out, std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      // The cast keeps the character's value because the parser has already limited lines to
      // printable ASCII and tabs; a negative char would be sign-extended here.
      out.push_back(static_cast<char16_t>(c));
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back(u'\\');
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      unsigned unit = 0;
      size_t digits = 0;
      for (; digits < 4 && i + 2 + digits < text.size(); ++digits) {
        int d = HexDigit(text[i + 2 + digits]);
        if (d < 0) break;
        unit = unit * 16 + static_cast<unsigned>(d);
      }
      if (digits != 4) {
        error = "\\u needs four hexadecimal digits";
        return false;
      }
      out.push_back(static_cast<char16_t>(unit));
      // Skips u and the four digits; the loop's own increment covers the sixth character of the
      // escape.
      i += 5;
      continue;
    }
    error = i + 1 < text.size() ? "unknown escape \\" + std::string(1, text[i + 1])
                                : "backslash at the end of the value";
    return false;
  }
  return true;
}

// A signed 32-bit code: decimal with an optional '-', or 0x and up to eight
// hexadecimal digits (read as the bits of the code).
bool ParseCode(std::string_view text, COM_HRESULT& code) {
  // A bare "0x" does not enter this branch; it goes on to the decimal rules, which reject the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Ten characters are 0x and eight digits, which fill the 32 bits exactly, so the shift below
    // cannot lose any.
    if (text.size() > 10) return false;
    uint32_t bits = 0;
    for (char c : text.substr(2)) {
      int d = HexDigit(c);
      if (d < 0) return false;
      bits = bits * 16 + static_cast<uint32_t>(d);
    }
    // The bits are kept and the top one becomes the sign: 0x80004005 gives -2147467259.
    code = static_cast<COM_HRESULT>(bits);
    return true;
  }
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "-" is refused. Ten digits cannot overflow the
  // 64-bit sum.
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // The range is tested with the sign applied, so -2147483648 passes while 2147483648 is refused.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  code = static_cast<COM_HRESULT>(value);
  return true;
}

// A count of at most nine decimal digits.
bool ParseCount(std::string_view text, uint32_t& count) {
  // The largest accepted count, 999999999, fits in 32 bits, so the sum needs no overflow check.
  if (text.empty() || text.size() > 9) return false;
  count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    count = count * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

// Both settings share this parser; url_handlers selects which words are legal. "fail" belongs to
// the instance service, "no-manager" and "no-enumeration" to the url handlers, the rest to both.
bool ParseMode(std::string_view value, bool url_handlers, ServiceMode& mode) {
  if (value == "ok") {
    mode = {ServiceMode::kOk, 0};
  } else if (value == "fail" && !url_handlers) {
    mode = {ServiceMode::kFail, 0};
  } else if (value == "no-manager" && url_handlers) {
    mode = {ServiceMode::kNoManager, 0};
  } else if (value == "no-enumeration" && url_handlers) {
    mode = {ServiceMode::kNoEnumeration, 0};
  } else if (value.substr(0, 10) == "fail-after" && value.size() > 10 && IsBlank(value[10])) {
    // The word must be followed by a blank: "fail-after 3" sets after to 3, while "fail-after3" is
    // refused.
    mode.kind = ServiceMode::kFailAfter;
    return ParseCount(Trim(value.substr(10)), mode.after);
  } else {
    return false;
  }
  return true;
}

// Holds the state of one parse. Parse() resets the catalog but not the section or the duplicate
// flags, so each text needs a new Parser.
class Parser {
 public:
  explicit Parser(Catalog& catalog) : catalog_(catalog) {}

  bool Parse(std::string_view text, std::string& error) {
    // Starts from defaults, so nothing from an earlier load survives. After a failure the catalog
    // holds whatever was read before the fault.
    catalog_ = Catalog();
    if (text.size() > kMaxCatalogBytes) {
      error = "catalog larger than " + std::to_string(kMaxCatalogBytes) + " bytes";
      return false;
    }
    size_t number = 0;
    while (!text.empty()) {
      ++number;
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // The last line may lack its line feed; then end is npos and the whole rest is consumed. A
      // final line feed does not produce an extra empty line.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      std::string reason;
      if (!Line(line, number, reason)) {
        // Lines count from 1, so a fault_line_ of 0 means that the fault is on the current line.
        error = "line " + std::to_string(fault_line_ != 0 ? fault_line_ : number) + ": " + reason;
        return false;
      }
    }
    std::string reason;
    // No header follows the last section, so the end of the text has to close it.
    if (!EndSection(reason)) {
      error = "line " + std::to_string(fault_line_) + ": " + reason;
      return false;
    }
    return true;
  }

 private:
  enum class Section { kNone, kInstance, kUrlHandler };

  bool Line(std::string_view line, size_t number, std::string& reason) {
    if (line.size() > kMaxLineBytes) {
      reason = "longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return false;
    }
    for (char c : line) {
      // Plain char may be signed; without the conversion, bytes from 0x80 up could compare as
      // negative and be reported wrongly.
      unsigned char byte = static_cast<unsigned char>(c);
      if (byte == '\r') {
        reason = "carriage return (lines end with a line feed alone)";
        return false;
      }
      if ((byte < 0x20 && byte != '\t') || byte > 0x7e) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        reason = std::string("byte ") + hex + " is not printable ASCII (write \\uXXXX)";
        return false;
      }
    }
    line = Trim(line);
    // The byte checks above apply to comment lines too. A '#' after other text is no comment but
    // part of the key or value.
    if (line.empty() || line[0] == '#') return true;
    if (line[0] == '[') {
      // Must run before section_ and section_line_ change, since it judges the old section and
      // reports its header line.
      if (!EndSection(reason)) return false;
      section_line_ = number;
      if (line == "[instance]") {
        section_ = Section::kInstance;
        catalog_.instances.emplace_back();
      } else if (line == "[urlhandler]") {
        section_ = Section::kUrlHandler;
        catalog_.url_handler_classes.emplace_back();
        handler_keys_.clear();
      } else {
        reason = "unknown section " + std::string(line);
        return false;
      }
      return true;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      reason = "expected key = value";
      return false;
    }
    std::string_view key = Trim(line.substr(0, equals));
    std::string_view value = Trim(line.substr(equals + 1));
    if (key.empty()) {
      reason = "empty key";
      return false;
    }
    switch (section_) {
      case Section::kNone:
        return Setting(key, value, reason);
      case Section::kInstance:
        return Attribute(key, value, reason);
      case Section::kUrlHandler:
        return HandlerKey(key, value, reason);
    }
    return true;
  }

  // Reached only before the first header, because no section leads back to kNone.
  bool Setting(std::string_view key, std::string_view value, std::string& reason) {
    bool url = key == "url_handlers";
    if (!url && key != "instance_service") {
      reason = "unknown setting " + std::string(key);
      return false;
    }
    bool& seen = url ? url_setting_seen_ : instance_setting_seen_;
    if (seen) {
      reason = std::string(key) + " given twice";
      return false;
    }
    seen = true;
    ServiceMode& mode = url ? catalog_.url_handlers : catalog_.instance_service;
    if (!ParseMode(value, url, mode)) {
      reason = url ? "url_handlers must be ok, no-manager, no-enumeration or fail-after N"
                   : "instance_service must be ok, fail or fail-after N";
      return false;
    }
    return true;
  }

  bool Attribute(std::string_view key, std::string_view value, std::string& reason) {
    std::u16string name, text;
    if (!Unescape(key, name, reason) || !Unescape(value, text, reason)) return false;
    if (name.empty()) {
      reason = "empty key";
      return false;
    }
    auto& attributes = catalog_.instances.back().attributes;
    for (const auto& attribute : attributes) {
      if (attribute.first == name) {
        reason = "attribute " + std::string(key) + " given twice";
        return false;
      }
    }
    attributes.emplace_back(std::move(name), std::move(text));
    return true;
  }

  bool HandlerKey(std::string_view key, std::string_view value, std::string& reason) {
    static constexpr std::string_view kKeys[] = {"clsid",  "prefix",    "text",
                                                 "result", "creatable", "prefix_error"};
    bool known = false;
    for (std::string_view k : kKeys) known = known || k == key;
    if (!known) {
      reason = "unknown url handler key " + std::string(key);
      return false;
    }
    for (const std::string& seen : handler_keys_) {
      if (seen == key) {
        reason = std::string(key) + " given twice";
        return false;
      }
    }
    // EndSection() also uses this list, to learn whether clsid was given.
    handler_keys_.emplace_back(key);
    CatalogUrlHandler& handler = catalog_.url_handler_classes.back();
    if (key == "clsid") {
      if (!GuidFromString(value, handler.clsid)) {
        reason = "clsid must be written {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        return false;
      }
      // The bound leaves out the last class, which is the one being filled and would match itself.
      for (size_t i = 0; i + 1 < catalog_.url_handler_classes.size(); ++i) {
        if (catalog_.url_handler_classes[i].clsid == handler.clsid) {
          reason = "class " + GuidToString(handler.clsid) + " catalogued twice";
          return false;
        }
      }
    } else if (key == "prefix") {
      // Sets the prefix even when the value is empty, so an empty prefix stays distinct from an
      // absent one.
      handler.prefix.emplace();
      return Unescape(value, *handler.prefix, reason);
    } else if (key == "text") {
      return Unescape(value, handler.text, reason);
    } else if (key == "result" || key == "prefix_error") {
      COM_HRESULT code = 0;
      if (!ParseCode(value, code)) {
        reason = std::string(key) + " must be a 32-bit code (decimal or 0x...)";
        return false;
      }
      if (key == "result") {
        handler.result = code;
      } else if (code < 0) {
        handler.prefix_error = code;
      } else {
        reason = "prefix_error must be a failure code (negative)";
        return false;
      }
    } else if (value == "yes" || value == "no") {
      // Only creatable is left here, since kKeys let no other name through. A key added to kKeys
      // needs its own branch above.
      handler.creatable = value == "yes";
    } else {
      reason = "creatable must be yes or no";
      return false;
    }
    return true;
  }

  // Checks the section that ends here.
  bool EndSection(std::string& reason) {
    if (section_ == Section::kUrlHandler) {
      bool has_clsid = false;
      for (const std::string& seen : handler_keys_) has_clsid = has_clsid || seen == "clsid";
      if (!has_clsid) {
        // The fault belongs to the section's header line.
        fault_line_ = section_line_;
        reason = "url handler without clsid";
        return false;
      }
    }
    return true;
  }

  Catalog& catalog_;
  Section section_ = Section::kNone;
  size_t section_line_ = 0;
  size_t fault_line_ = 0;
  std::vector<std::string> handler_keys_;
  bool instance_setting_seen_ = false;
  bool url_setting_seen_ = false;
};

}  // namespace

bool ParseCatalog(std::string_view text, Catalog& catalog, std::string& error) {
  return Parser(catalog).Parse(text, error);
}

std::string CatalogPath() {
  const char* path = std::getenv(kCatalogVariable);
  return path != nullptr ? path : kDefaultCatalogPath;
}

// Fills text with the raw file. Errors begin with the path, so LoadCatalog() passes them on
// unchanged.
bool ReadCatalogText(const std::string& path, std::string& text, std::string& error) {
  text.clear();
  // Not blocking: a FIFO at the path is refused below instead of holding up
  // the process that initialises the runtime.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is accepted at the default path alone and reads as empty text, which parses
    // to a default catalog. Any other missing path is an error.
    if (errno == ENOENT && path == kDefaultCatalogPath) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the type checked is that of the file read
  // below.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    ok = false;
    error = path + ": not a regular file";
  } else {
    char buffer[65536];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false;
        error = path + ": " + std::strerror(errno);
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<size_t>(got));
      // Stops reading once the limit is passed, at most one buffer beyond it; the surplus stays in
      // text so that the size check in Parse() fails.
      if (text.size() > kMaxCatalogBytes) break;  // the parser reports it
    }
  }
  close(fd);
  return ok;
}

bool LoadCatalog(const std::string& path, Catalog& catalog, std::string& error) {
  catalog = Catalog();
  std::string text;
  if (!ReadCatalogText(path, text, error)) return false;
  if (!ParseCatalog(text, catalog, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

std::string GuidToString(const COM_GUID& guid) {
  // Spelled out digit by digit: a request's handler lookup makes this text
  // for every class, and the formatted-print code is not otherwise needed
  // by a connection process.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "{";
  auto append = [&text](uint32_t value, int digits) {
    // Starts at the highest digit, so leading zeros are kept: the value 0x1A with four digits
    // gives 001A.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      text += kDigits[value >> shift & 0xF];
  };
  append(guid.data1, 8);
  text += '-';
  append(guid.data2, 4);
  text += '-';
  append(guid.data3, 4);
  text += '-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text += '-';
    append(guid.data4[i], 2);
  }
  text += '}';
  return text;
}

// Accepts digits in either case, though GuidToString() writes capitals. The guid is assigned only
// after the whole text has matched.
bool GuidFromString(std::string_view text, COM_GUID& guid) {
  // Positions of the 32 digits in the 38 characters.
  static constexpr char kPattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (text.size() != sizeof kPattern - 1) return false;
  uint8_t bytes[16] = {};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] != 'x') {
      if (text[i] != kPattern[i]) return false;
      continue;
    }
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    // Two digits make one byte: for "1A" it holds 0x01, then 0x1A.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | d);
    ++digit;
  }
  // Joins the bytes by shifts, first digit highest, so the result does not depend on the machine's
  // byte order.
  guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return true;
}

}  // namespace quarncom
