// Build description of blockseal: one line naming the product, platform,
// version, build number and build date, fixed when the program is built.
#pragma once

// The text of the build description, without a line end.
const char* vercon(void);
