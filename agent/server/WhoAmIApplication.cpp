/*
 * Greets the client, tries to authenticate it, and reports its certificate name or an apology;
 * both paths then reach the closing write outside the try.
 */
#include "WhoAmIApplication.h"

#include "Connection.h"
#include "Exception.h"

void WhoAmIApplication::Serve(Connection* connection) {
  connection->WriteString("This is WhoAmI.\nI don't know who you are yet.\n");
  try {
    connection->AuthenticateClient();
    connection->WriteString("Authentication complete.\n");
    connection->WriteString(connection->GetClientName() + "\n");
  } catch (const Exception&) {
    connection->WriteString("Sorry, couldn't authenticate.\n");
  }
  connection->WriteString("Done.");
}
