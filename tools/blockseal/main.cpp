// blockseal: encrypts, decrypts or re-encrypts database files and journal
// files in place, interactively for one file or from options for one file
// or a list of files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "cmdline.h"
#include "cvtdb.h"
#include "cvtjrn.h"
#include "filelist.h"
#include "process_guard.h"
#include "settings.h"
#include "vercon.h"

#ifdef ZAN_SECRET_SCAN
#include "secret_scan.h"
#endif

// Builds for tests convert in runs of this many blocks (each run a batch),
// give the record room for batches of this many bytes and sync a database
// after this many bytes written, so that small files take many writes and
// many syncs (0: defaults).
#ifndef ZAN_BLOCKSEAL_RUN_BLOCKS
#define ZAN_BLOCKSEAL_RUN_BLOCKS 0
#endif
#ifndef ZAN_BLOCKSEAL_BATCH_BYTES
#define ZAN_BLOCKSEAL_BATCH_BYTES 0
#endif
#ifndef ZAN_BLOCKSEAL_PRINT_SYNC_BYTES
#define ZAN_BLOCKSEAL_PRINT_SYNC_BYTES 0
#endif

namespace {

// Takes a password out of the argument vector so that it does not stay
// readable by other users in the process list. Returns the private copy
// (the command line refuses passwords that do not fit).
const char* keep_secret(const char* arg, char (&copy)[KEYFILE_PROMPT_LEN]) {
  if (arg == nullptr) return nullptr;
  char* writable = const_cast<char*>(arg);
  const size_t len = std::strlen(writable);
  std::memcpy(copy, writable, len < sizeof copy ? len : sizeof copy - 1);
  std::memset(writable, 'x', len);
  return copy;
}

int single_database(blockseal_run& run) {
  switch (cvtdb(run, run.opts.dbfile)) {
    case DB_DONE:
    case DB_QUIT:
      return 0;
    case DB_SKIP:
    case DB_FAIL:
      return 1;
  }
  return 1;
}

int run_blockseal(blockseal_run& run, int argc, char** argv) {
  std::printf("\n%s\nStand-alone encryption utility for Quarn databases and journal files\n\n",
              vercon());

  std::string message;
  switch (parse_command_line(argc, argv, &run.opts, &message)) {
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
  settings& opts = run.opts;
  opts.inpass = keep_secret(opts.inpass, run.inpass_copy);
  opts.outpass = keep_secret(opts.outpass, run.outpass_copy);
  if (opts.check != nullptr) return check_file(run);

  FileList list(kMaxDbListName);
  if (opts.dbfilelist != nullptr && !list.Open(opts.dbfilelist)) {
    std::fprintf(stderr, "Error opening database file list %s: %s\n", opts.dbfilelist,
                 std::strerror(errno));
    return 1;
  }

  if (opts.jrnfile != nullptr || opts.jrnfilelist != nullptr || opts.interactive) {
    int status = cvtjrn(run);
    if (status >= 0) return status;
  }
  if (opts.dbfilelist == nullptr) return single_database(run);
  return process_file_list(&list, "database", opts.dbfilelist, [&run](const char* name) {
    switch (cvtdb(run, name)) {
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
  });
}

}  // namespace

int main(int argc, char** argv) {
  protect_process_secrets();
  blockseal_run run;
  run.run_blocks = ZAN_BLOCKSEAL_RUN_BLOCKS;
  if (ZAN_BLOCKSEAL_BATCH_BYTES != 0) run.batch_bytes = ZAN_BLOCKSEAL_BATCH_BYTES;
  if (ZAN_BLOCKSEAL_PRINT_SYNC_BYTES != 0) run.print_sync_bytes = ZAN_BLOCKSEAL_PRINT_SYNC_BYTES;
  int status = run_blockseal(run, argc, argv);
  wipe_secrets(run);
#ifdef ZAN_SECRET_SCAN
  status = secret_scan_at_exit(status);
#endif
  return status;
}
