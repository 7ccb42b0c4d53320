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

int database_list(FileList* list) {
  std::string name;
  for (;;) {
    FileList::Result next = list->Next(&name);
    if (next == FileList::kEnd) break;
    if (next == FileList::kError) {
      std::fprintf(stderr, "Error reading database file list %s: %s\n", dbfilelist,
                   std::strerror(errno));
      return 1;
    }
    if (next == FileList::kTooLong) {
      std::fprintf(stderr, "Database file name in list %s is longer than %d characters: %s...\n",
                   dbfilelist, kMaxDbListName, name.c_str());
      std::fprintf(stderr, "Skipping.\n");
      continue;
    }
    std::printf("\nProcessing database file %s.\n", name.c_str());
    std::fflush(stdout);
    switch (cvtdb(name.c_str())) {
      case DB_DONE:
        break;
      case DB_SKIP:
        std::fprintf(stderr, "Skipping.\n");
        break;
      case DB_QUIT:
        return 0;
      case DB_FAIL:
        return 1;
    }
  }
  std::printf("\nDone reading database file list %s.\n", dbfilelist);
  return 0;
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
  return dbfilelist != nullptr ? database_list(&list) : single_database();
}
