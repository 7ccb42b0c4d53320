// The identifiers of the component runtime's classes, interfaces and
// categories that the agent uses. The agent defines them itself (sysGUID.cpp)
// and exports them with the program's other symbols; the declarations are
// the runtime's (quarncom/quarncom.h).
#ifndef ZAN_AGENT_SYSGUID_H_
#define ZAN_AGENT_SYSGUID_H_

#include "quarncom/quarncom.h"

#endif  // ZAN_AGENT_SYSGUID_H_
