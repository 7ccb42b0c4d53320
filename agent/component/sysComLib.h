// What the agent offers the component runtime as a module: no creatable
// classes of its own (an empty object map), an exit-handler registration
// it does not need, its module path (none: an empty string) and the
// table-driven QueryInterface helper. The declarations are the runtime's
// (quarncom/quarncom.h); the program exports the definitions.
#ifndef ZAN_AGENT_SYSCOMLIB_H_
#define ZAN_AGENT_SYSCOMLIB_H_

#include "quarncom/quarncom.h"

#endif  // ZAN_AGENT_SYSCOMLIB_H_
