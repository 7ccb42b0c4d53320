/*
 * Greets the client, then echoes each read until a connection call throws.
 */
#include "EchoApplication.h"

#include "Connection.h"

void EchoApplication::Serve(Connection* connection) {
  connection->WriteString("Welcome to the Echo application.\n");
  for (;;) connection->WriteString(connection->ReadString());
}
