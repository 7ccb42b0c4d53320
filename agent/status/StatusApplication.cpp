#include "StatusApplication.h"

#include "Connection.h"
#include "Version.h"
#include "utlPBCCodec.h"

void StatusApplication::Serve(Connection* connection) {
  connection->WriteString(encode_message({"Version", kAgentVersion}, 1, 2));
}
