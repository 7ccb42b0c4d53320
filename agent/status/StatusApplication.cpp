/*
 * Encodes the version message once at construction, then writes those same bytes to each
 * connection.
 */
#include "StatusApplication.h"

#include "Connection.h"
#include "Version.h"
#include "utlPBCCodec.h"

StatusApplication::StatusApplication() : reply_(encode_message({"Version", kAgentVersion}, 1, 2)) {}

void StatusApplication::Serve(Connection* connection) { connection->WriteString(reply_); }
