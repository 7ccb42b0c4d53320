// The command line of blockseal: usage text, interactive or option mode, and
// the validation of the options, without side effects so it can be tested
// on its own.
#pragma once

#include <string>

#include "settings.h"

enum command_line_result {
  CMDLINE_RUN,    // proceed with the settings
  CMDLINE_USAGE,  // print the usage text and end
  CMDLINE_ERROR,  // print `message` on standard output and end with status 1
};

// Reads argv into `out`. Options are matched exactly; an option given twice
// keeps its last value; in interactive mode dbfile and jrnfile both name the
// one file. Keyfile names, administrator names and passwords longer than
// the prompt buffers hold are refused.
command_line_result parse_command_line(int argc, char** argv, settings* out, std::string* message);

// The usage text, as printed on standard output.
const char* usage_text(void);
