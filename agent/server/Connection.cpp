/*
 * Base answers for connections that don't override them: asking for a handle throws, while raw
 * reads and writes return -1 at once.
 */
#include "Connection.h"

#include "Exception.h"

int Connection::GetHandle() {
  throw ExceptionFrom<Connection>("This connection cannot provide a handle");
}

int Connection::Read(char*, unsigned long, unsigned long) { return -1; }

int Connection::Write(const char*, unsigned long, unsigned long) { return -1; }
