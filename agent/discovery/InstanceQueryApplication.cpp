/*
 * Answers one request on a connection: decodes a message holding an instance name, searches a
 * fresh snapshot for it, and writes back the directory and port or an error. The results travel in
 * two strings declared outside the try block, so a standard exception is logged and then reaches
 * the same reply code as a normal search.
 */
#include "InstanceQueryApplication.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Connection.h"
#include "Exception.h"
#include "ServerDatabaseFromLocalInfoService.h"
#include "upper_case.h"
#include "utlPBCCodec.h"

namespace {

// Limits of the request message: size format and total bytes of its items.
constexpr uint64_t kMaxSizeFormat = 2;
constexpr uint64_t kMaxTotal = 128;
// Form of the reply message.
constexpr uint64_t kReplyVersion = 1;
constexpr uint64_t kReplySizeFormat = 2;

}  // namespace

void InstanceQueryApplication::Serve(Connection* connection) {
  std::string directory;
  std::string port;
  std::unique_ptr<ServerDatabase> database;
  try {
    std::istringstream request(connection->ReadString());
    std::vector<std::string> items;
    read_message(request, items, kMaxSizeFormat, kMaxTotal);
    if (items.size() != 1) {
      throw ExceptionFrom<InstanceQueryApplication>("Can't understand request message.");
    }
    database = std::make_unique<ServerDatabaseFromLocalInfoService>();
    const std::string wanted = upper_case(items[0]);
    for (size_t i = 0; i < database->size(); ++i) {
      const ServerEntry& entry = (*database)[i];
      if (upper_case(entry.name()) == wanted) {
        directory = entry.get_attribute("directory", "");
        port = entry.get_attribute("port", "");
        // The first name match ends the search; if its directory is empty, the reply is the error.
        break;
      }
    }
  } catch (const std::exception&) {
    LogMessage("Failed to process request.", Error);
  }
  // Drops the snapshot before replying; its destructor also uninitialises the runtime.
  database.reset();

  std::vector<std::string> reply;
  if (!directory.empty()) {
    reply = {"OK", directory, port};
  } else {
    reply = {"ERR", "instance not found"};
  }
  connection->WriteString(encode_message(reply, kReplyVersion, kReplySizeFormat));
}
