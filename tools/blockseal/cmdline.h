// The command line of blockseal: usage text, interactive or option mode, and
// the validation of the options, without side effects so it can be tested
// on its own.
#pragma once

#include <string>

// What the command line asks for. Pointers point into argv.
struct command_line {
  int interactive = 1;
  const char* file = nullptr;  // interactive mode: the one file named
  const char* inkeyfile = nullptr;
  const char* inuser = nullptr;
  const char* inpass = nullptr;
  const char* outkeyfile = nullptr;
  const char* outuser = nullptr;
  const char* outpass = nullptr;
  const char* dbfile = nullptr;
  const char* dbfilelist = nullptr;
  const char* jrnfile = nullptr;
  const char* jrnfilelist = nullptr;
};

enum command_line_result {
  CMDLINE_RUN,    // proceed with the settings
  CMDLINE_USAGE,  // print the usage text and end
  CMDLINE_ERROR,  // print `message` on standard output and end with status 1
};

// Reads argv. Options are matched exactly; an option given twice keeps its
// last value. Keyfile names, administrator names and passwords longer than
// the prompt buffers hold are refused.
command_line_result parse_command_line(int argc, char** argv, command_line* out,
                                       std::string* message);

// The usage text, as printed on standard output.
const char* usage_text(void);
