// The read-only check of a database's byte order (-c[heck]): reports the
// label's order and whether the in-use blocks are in that order, by ranges
// of blocks that read as well-formed blocks in one order, the other, or
// neither. The file is opened read-only and nothing is written.
#ifndef ZAN_TOOLS_ORDERFLIP_CHECK_H_
#define ZAN_TOOLS_ORDERFLIP_CHECK_H_

#include "ofstate.h"

// Checks st.dbname, asking for the key of an encrypted database. Succeeds
// when every judged block is in the label's order; fails (exit status 1)
// otherwise and on every error.
Status RunCheck(OrderflipRun& st);

#endif  // ZAN_TOOLS_ORDERFLIP_CHECK_H_
