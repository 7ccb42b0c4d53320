/*
 * Turns argv into a settings structure and rejects combinations the run could not act on.
 * parse_command_line treats a single argument as a file name for interactive use; otherwise a
 * first pass checks that options have their values, a second stores them through the kOptions
 * table, and the remaining tests look at the result as a whole, with check_options handling
 * -check. Stored values are pointers into argv, not copies, so argv must outlive the settings.
 */
#include "cmdline.h"

#include <cstring>

#include "keyfile.h"

namespace {

struct option_entry {
  const char* name;
  // A pointer to member lets the parsing loop store any option the same way, so an option with a
  // value is added by a settings field and a table row.
  const char* settings::*field;
  bool bounded;  // copied into a keyfile prompt buffer later
};

const option_entry kOptions[] = {
    {"-inkeyfile", &settings::inkeyfile, true}, {"-inuser", &settings::inuser, true},
    {"-inpass", &settings::inpass, true},       {"-outkeyfile", &settings::outkeyfile, true},
    {"-outuser", &settings::outuser, true},     {"-outpass", &settings::outpass, true},
    {"-jrnfile", &settings::jrnfile, false},    {"-jrnfilelist", &settings::jrnfilelist, false},
    {"-dbfile", &settings::dbfile, false},      {"-dbfilelist", &settings::dbfilelist, false},
    {"-check", &settings::check, false},
};

// A check reads one file and needs at most the key that decrypts it.
command_line_result check_options(const settings& s, std::string* message) {
  if (s.dbfile != nullptr || s.dbfilelist != nullptr || s.jrnfile != nullptr ||
      s.jrnfilelist != nullptr) {
    *message = "-check cannot be combined with -dbfile, -dbfilelist, -jrnfile or -jrnfilelist.\n";
    return CMDLINE_ERROR;
  }
  if (s.outkeyfile != nullptr || s.outuser != nullptr || s.outpass != nullptr) {
    *message = "-check takes only -inkeyfile, -inuser and -inpass.\n";
    return CMDLINE_ERROR;
  }
  return CMDLINE_RUN;
}

// Flags advance the parser by one argument and all else by two. parse_command_line repeats this
// test in its second pass, so both must name the same flags or the passes fall out of step.
bool is_flag(const char* arg) {
  return std::strcmp(arg, "-resume") == 0 || std::strcmp(arg, "-rollback") == 0;
}

}  // namespace

const char* usage_text(void) {
  return "Interactive usage:  blockseal <filename>\n"
         "\n"
         "Command-line argument usage:  blockseal <args>\n"
         " -inkeyfile <arg>  - key file containing database key for decryption of input\n"
         " -inuser <arg>     - administrator name to use for input key recovery\n"
         " -inpass <arg>     - password to use for input key recovery\n"
         " -outkeyfile <arg> - key file containing database key for encryption of output\n"
         " -outuser <arg>    - administrator name to use for output key recovery\n"
         " -outpass <arg>    - password to use for output key recovery\n"
         " -jrnfile <arg>     - journal file to process\n"
         " -jrnfilelist <arg> - file containing list of journal files to process\n"
         " -dbfile <arg>     - database file to process\n"
         " -dbfilelist <arg> - file containing list of database files to process\n"
         " -check <arg>      - database or journal file to check, read-only: whether it is\n"
         "                     encrypted, not encrypted or mixed (exit status 0 when whole)\n"
         " -resume           - complete the run that was interrupted on each file named, from\n"
         "                     its progress record (FILE.progress), with the same keys\n"
         " -rollback         - undo the run that was interrupted on each file named: the file\n"
         "                     is restored to its state before that run\n";
}

command_line_result parse_command_line(int argc, char** argv, settings* out, std::string* message) {
  *out = settings{};
  message->clear();
  if (argc < 2 || (argc == 2 && std::strcmp(argv[1], "?") == 0)) return CMDLINE_USAGE;
  if (argc == 2) {
    out->interactive = 1;
    out->dbfile = out->jrnfile = argv[1];
    return CMDLINE_RUN;
  }

  // Options come in pairs from the first argument on, but for the two
  // flags that take no value; one without a value means the command line is
  // not understood at all.
  out->interactive = 0;
  // Guarantees that argv[i + 1] exists for the second pass. For "-resume -dbfile x", argc is 4 and
  // i goes 1, 2, 4; without x, argc is 3 and i + 1 reaches it at i = 2, giving the usage text.
  for (int i = 1; i < argc; i += is_flag(argv[i]) ? 1 : 2) {
    if (!is_flag(argv[i]) && i + 1 >= argc) return CMDLINE_USAGE;
  }
  for (int i = 1; i < argc;) {
    // The third character tells the flags apart: 'e' in -resume, 'o' in -rollback.
    if (std::strcmp(argv[i], "-resume") == 0 || std::strcmp(argv[i], "-rollback") == 0) {
      (argv[i][2] == 'e' ? out->resume : out->rollback) = 1;
      ++i;
      continue;
    }
    const option_entry* found = nullptr;
    for (const option_entry& entry : kOptions) {
      if (std::strcmp(argv[i], entry.name) == 0) found = &entry;
    }
    if (found == nullptr) {
      *message = std::string("Invalid option: ") + argv[i] + "\n";
      return CMDLINE_ERROR;
    }
    // The limit leaves room for the terminating NUL in the prompt buffer.
    if (found->bounded && std::strlen(argv[i + 1]) > KEYFILE_PROMPT_LEN - 1) {
      *message = std::string("The value of ") + found->name + " is too long (at most " +
                 std::to_string(KEYFILE_PROMPT_LEN - 1) + " characters).\n";
      return CMDLINE_ERROR;
    }
    out->*(found->field) = argv[i + 1];
    i += 2;
  }
  if (out->resume && out->rollback) {
    *message = "only one of -resume and -rollback can be specified.\n";
    return CMDLINE_ERROR;
  }
  if (out->check != nullptr && (out->resume || out->rollback)) {
    *message = "-check cannot be combined with -resume or -rollback.\n";
    return CMDLINE_ERROR;
  }

  // Returns before the tests below because a check names its file through -check and may need no
  // key at all.
  if (out->check != nullptr) return check_options(*out, message);

  // Each comparison adds 0 or 1, so -dbfile together with -jrnfile gives 2 and is refused.
  int files = (out->dbfile != nullptr) + (out->dbfilelist != nullptr) + (out->jrnfile != nullptr) +
              (out->jrnfilelist != nullptr);
  if (files == 0) {
    *message = "-dbfile, -dbfilelist, -jrnfile or -jrnfilelist must be specified.\n";
    return CMDLINE_ERROR;
  }
  if (files > 1) {
    *message = "only one of -dbfile, -dbfilelist, -jrnfile and -jrnfilelist can be specified.\n";
    return CMDLINE_ERROR;
  }
  // One key file is enough at this point: which of the two is needed depends on whether the file
  // is encrypted, known only once it is opened.
  if (out->inkeyfile == nullptr && out->outkeyfile == nullptr) {
    *message = "-inkeyfile and/or -outkeyfile must be specified.\n";
    return CMDLINE_ERROR;
  }
  return CMDLINE_RUN;
}
