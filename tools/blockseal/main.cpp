// blockseal: encrypts, decrypts or re-encrypts database files and journal
// files in place, interactively for one file or from options for one file
// or a list of files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmdline.h"
#include "cvtdb.h"
#include "cvtjrn.h"
#include "filelist.h"
#include "settings.h"
#include "vercon.h"

namespace {

// Takes a password out of the argument vector so that it does not stay
// readable by other users in the process list. Returns the private copy.
const char* keep_secret(char* arg) {
  if (arg == nullptr) return nullptr;
  static std::string copies[2];
  static int used = 0;
  std::string& copy = copies[used++];
  copy = arg;
  std::memset(arg, 'x', std::strlen(arg));
  return copy.c_str();
}

void apply(const command_line& cl) {
  interactive = cl.interactive;
  inkeyfile = cl.inkeyfile;
  inuser = cl.inuser;
  inpass = keep_secret(const_cast<char*>(cl.inpass));
  outkeyfile = cl.outkeyfile;
  outuser = cl.outuser;
  outpass = keep_secret(const_cast<char*>(cl.outpass));
  dbfile = cl.dbfile;
  dbfilelist = cl.dbfilelist;
  jrnfile = cl.jrnfile;
  jrnfilelist = cl.jrnfilelist;
  if (interactive) dbfile = jrnfile = cl.file;
}

int single_database(void) {
  switch (cvtdb(dbfile)) {
    case DB_DONE:
    case DB_QUIT:
      return 0;
    case DB_SKIP:
    case DB_FAIL:
      return 1;
  }
  return 1;
}

// One database of a list.
list_step listed_database(const char* name) {
  switch (cvtdb(name)) {
    case DB_DONE:
      return LIST_NEXT;
    case DB_SKIP:
      return LIST_SKIP;
    case DB_QUIT:
      return LIST_QUIT;
    case DB_FAIL:
      return LIST_FAIL;
  }
  return LIST_FAIL;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("\n%s\nStand-alone encryption utility for Quarn databases and journal files\n\n",
              vercon());

  command_line cl;
  std::string message;
  switch (parse_command_line(argc, argv, &cl, &message)) {
    case CMDLINE_USAGE:
      std::fputs(usage_text(), stdout);
      // Asking for the usage text is not a failure; a dangling option is.
      return argc > 2 ? 1 : 0;
    case CMDLINE_ERROR:
      std::fputs(message.c_str(), stdout);
      return 1;
    case CMDLINE_RUN:
      break;
  }
  apply(cl);

  FileList list(kMaxDbListName);
  if (dbfilelist != nullptr && !list.Open(dbfilelist)) {
    std::fprintf(stderr, "Error opening database file list %s: %s\n", dbfilelist,
                 std::strerror(errno));
    return 1;
  }

  if (jrnfile != nullptr || jrnfilelist != nullptr || interactive) {
    int status = cvtjrn();
    if (status >= 0) return status;
  }
  return dbfilelist != nullptr ? process_file_list(&list, "database", dbfilelist, listed_database)
                               : single_database();
}
