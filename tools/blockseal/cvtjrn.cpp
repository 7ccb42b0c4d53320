#include "cvtjrn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "answer.h"
#include "block_iv.h"
#include "file_io.h"
#include "filelist.h"
#include "journal_header.h"
#include "settings.h"

namespace {

// How one journal ended.
enum jrn_outcome {
  JRN_DONE,         // converted; go on
  JRN_SKIP,         // left unchanged; "Skipping." and go on (or end with 0)
  JRN_OPEN_FAILED,  // could not be opened; go on with a list, else end with 1
  JRN_NOT_JOURNAL,  // interactive: hand the file to the database procedure
  JRN_QUIT,         // the user declined; end with 0
  JRN_FAIL,         // end with 1
};

// One journal block as read, and as converted. Kept apart so that a block
// whose write fails part-way can be put back as it was.
alignas(64) unsigned char g_in[kJournalBlockSize];
alignas(64) unsigned char g_out[kJournalBlockSize];

enum operation { OP_DECRYPT = 1, OP_ENCRYPT = 2, OP_REENCRYPT = OP_DECRYPT | OP_ENCRYPT };

// Obtains the keys the operation needs. False after a failure, whose
// message has been printed (the caller ends with 1).
bool journal_keys(blockseal_run& run, int op, const journal_header& hdr) {
  const int id_len = static_cast<int>(hdr.key_id_len);
  key_result got = KEY_OK;
  if (op & OP_DECRYPT) {
    std::printf("Access original journal encryption key\n(key ID = %.*s)\n", id_len,
                reinterpret_cast<const char*>(hdr.key_id));
    got = obtain_key(run, id_len, hdr.key_id, 0);
  }
  if (got == KEY_OK && (op & OP_ENCRYPT)) {
    std::printf((op & OP_DECRYPT) ? "Access new journal encryption key\n"
                                  : "Access journal encryption key\n");
    got = obtain_key(run, id_len, hdr.key_id, 1);
  }
  if (got == KEY_FAILED) std::fprintf(stderr, "Error processing keyfile.\n");
  return got == KEY_OK;
}

// Asks what to do with the journal. Returns the operation, or 0 to quit.
int ask_operation(const journal_header& hdr) {
  if (hdr.key_id_len != 0) {
    std::printf(
        "Journal file is encrypted\n(key ID = %.*s).\n\n1) Decrypt\n2) Re-encrypt with a "
        "different key\n3) Quit\n\nSelect: ",
        static_cast<int>(hdr.key_id_len), reinterpret_cast<const char*>(hdr.key_id));
    int answer = read_answer();
    if (answer == '1') return OP_DECRYPT;
    if (answer == '2') return OP_REENCRYPT;
    return 0;
  }
  std::printf("Journal file is not encrypted.\n\n1) Encrypt\n2) Quit\n\nSelect: ");
  return read_answer() == '1' ? OP_ENCRYPT : 0;
}

bool confirm(void) {
  std::printf(
      "\nThis utility will modify your journal file in place.\nBe sure that your data is "
      "adequately backed up before proceeding.\nContinue? [Y/N]: ");
  int answer = read_answer();
  return answer == 'y' || answer == 'Y';
}

// Converts the data blocks after the header has been written.
jrn_outcome convert_blocks(blockseal_run& run, int fd, const char* name, int op,
                           const journal_header& hdr, uint32_t old_subblock_size) {
  for (uint32_t b = 1;; ++b) {
    off_t offset = static_cast<off_t>(b) * static_cast<off_t>(kJournalBlockSize);
    size_t got = read_at(fd, g_in, kJournalBlockSize, offset);
    if (got < kJournalBlockSize) {
      int err = errno;
      if (err != 0) {
        std::fprintf(stderr, "Error reading %s, block %u: %d (%s)\n", name, b, err,
                     std::strerror(err));
        return JRN_FAIL;
      }
      if (static_cast<uint64_t>(b) * kJournalBlockSize < hdr.end_offset) {
        std::fprintf(stderr, "%s ends unexpectedly @ block %u (expecting %u)\n", name, b,
                     static_cast<unsigned>(hdr.end_offset / kJournalBlockSize));
        return JRN_FAIL;
      }
      return JRN_DONE;
    }
    if (run.opts.interactive && b % 1000 == 0) std::fprintf(stderr, "\r%u blocks", b);

    // The sub-block numbering takes the file offset modulo 2^32.
    uint32_t offset32 = static_cast<uint32_t>(offset);
    const unsigned char* src = g_in;
    if (op & OP_DECRYPT) {
      if (!jrndecbuf(run.keys, src, g_out, offset32, static_cast<int>(kJournalBlockSize),
                     old_subblock_size)) {
        std::fprintf(stderr, "Error decrypting %s @block %u\n", name, b);
        return JRN_FAIL;
      }
      src = g_out;
    }
    if (op & OP_ENCRYPT) {
      if (!jrnencbuf(run.keys, src, g_out, offset32, static_cast<int>(kJournalBlockSize))) {
        std::fprintf(stderr, "Error encrypting %s @block %u\n", name, b);
        return JRN_FAIL;
      }
    }
    size_t put = write_at(fd, g_out, kJournalBlockSize, offset);
    if (put < kJournalBlockSize) {
      int err = errno;
      // Never leave a block half old, half new: put back what was written.
      if (put > 0) write_at(fd, g_in, put, offset);
      std::fprintf(stderr, "Error writing %s, block %u: %s\n", name, b, transfer_error_text(err));
      return JRN_FAIL;
    }
  }
}

// Reads and checks the header. JRN_DONE to go on.
jrn_outcome read_header(const blockseal_run& run, int fd, const char* name, unsigned char* header,
                        journal_header* hdr) {
  const bool interactive = run.opts.interactive != 0;
  size_t got = read_at(fd, header, kJournalBlockSize, 0);
  if (got < kJournalBlockSize) {
    int err = errno;
    // A file too short for a journal header may well be a small database.
    if (interactive && err == 0 && !has_journal_magic(header, got)) return JRN_NOT_JOURNAL;
    std::fprintf(stderr, "Error reading header block of %s: %s\n", name, transfer_error_text(err));
    return JRN_SKIP;
  }
  if (!decode_journal_header(header, got, hdr)) {
    if (interactive) return JRN_NOT_JOURNAL;
    std::fprintf(stderr, "%s is not a journal file\n", name);
    return JRN_SKIP;
  }
  if (hdr->version != 10 && hdr->version != 11) {
    std::fprintf(stderr, "%s has an incompatible format (version %d)\n", name, hdr->version);
    return JRN_SKIP;
  }
  const bool encrypted = hdr->key_id_len != 0;
  if (encrypted && hdr->key_id_len > kJournalMaxKeyId) {
    std::fprintf(stderr, "Illegal journal encryption key ID length in header block of %s: %u\n",
                 name, hdr->key_id_len);
    return JRN_SKIP;
  }
  if (encrypted && !subblock_size_usable(hdr->subblock_size)) {
    std::fprintf(stderr, "%s has an unusable encryption sub-block size (%u)\n", name,
                 hdr->subblock_size);
    return JRN_SKIP;
  }
  return JRN_DONE;
}

// Settles the operation from the answers (interactive) or the options, and
// obtains its keys. JRN_DONE to go on with *op.
jrn_outcome choose_operation(blockseal_run& run, const journal_header& hdr, int* op) {
  const settings& o = run.opts;
  const bool encrypted = hdr.key_id_len != 0;
  if (o.interactive) {
    *op = ask_operation(hdr);
    if (*op == 0) return JRN_QUIT;
    if (!journal_keys(run, *op, hdr)) return JRN_FAIL;
    if (!confirm()) return JRN_QUIT;
    std::printf("\nDo not interrupt this process!\nProcessed:\n");
    return JRN_DONE;
  }
  if (encrypted && o.inkeyfile == nullptr) {
    std::printf("-inkeyfile <arg> must be specified for an encrypted journal file.\n");
    return JRN_SKIP;
  }
  if (!encrypted && o.outkeyfile == nullptr) {
    std::printf("-outkeyfile <arg> must be specified for an unencrypted journal file.\n");
    return JRN_SKIP;
  }
  *op = encrypted ? (o.outkeyfile != nullptr ? OP_REENCRYPT : OP_DECRYPT) : OP_ENCRYPT;
  if (!journal_keys(run, *op, hdr)) return JRN_FAIL;
  static const char* const kNames[] = {"", "Decrypting.", "Encrypting.", "Re-encrypting."};
  std::printf("%s\nProcessed:\n", kNames[*op]);
  return JRN_DONE;
}

// Writes the header with the new key fields; on a failed write the fields
// that were overwritten are put back.
jrn_outcome write_header(const blockseal_run& run, int fd, const char* name, int op,
                         const journal_header& hdr, unsigned char* header) {
  unsigned char original[kJrnHeaderFieldsEnd];
  std::memcpy(original, header, sizeof original);
  if (op & OP_ENCRYPT) {
    set_journal_key(header, hdr.little_endian, run.keys.out_enc_key_id,
                    run.keys.out_enc_key_id_len);
  } else {
    clear_journal_key(header, hdr.little_endian);
  }
  size_t put = write_at(fd, header, kJournalBlockSize, 0);
  if (put < kJournalBlockSize) {
    int err = errno;
    // Only the fields at the front change; put them back as they were.
    if (put > 0) write_at(fd, original, put < sizeof original ? put : sizeof original, 0);
    std::fprintf(stderr, "Error writing %s, block 0: %s\n", name, transfer_error_text(err));
    return JRN_FAIL;
  }
  return JRN_DONE;
}

jrn_outcome convert_journal(blockseal_run& run, int fd, const char* name) {
  static unsigned char header[kJournalBlockSize];
  journal_header hdr;
  jrn_outcome outcome = read_header(run, fd, name, header, &hdr);
  int op = 0;
  if (outcome == JRN_DONE) outcome = choose_operation(run, hdr, &op);
  std::fflush(stdout);
  if (outcome != JRN_DONE) return outcome;
  // The sub-block size the data is encrypted with now, before the header
  // names the new one.
  const uint32_t old_subblock_size = hdr.subblock_size;
  if (!same_file(fd, name)) {
    // Renamed over since it was opened: the file in hand is no longer the
    // one at that path. Handled like a file that cannot be opened.
    std::fprintf(stderr,
                 "%s was replaced by another file after it was opened; neither was changed.\n",
                 name);
    return JRN_OPEN_FAILED;
  }
  outcome = write_header(run, fd, name, op, hdr, header);
  if (outcome != JRN_DONE) return outcome;
  outcome = convert_blocks(run, fd, name, op, hdr, old_subblock_size);
  if (outcome == JRN_DONE && !same_file(fd, name)) {
    std::fprintf(stderr,
                 "%s was replaced by another file during the run; the converted file is no "
                 "longer at that path.\n",
                 name);
    return JRN_FAIL;
  }
  return outcome;
}

// Opens, converts and closes one journal.
jrn_outcome process_journal(blockseal_run& run, const char* name) {
  int fd = open(name, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "Error opening %s: %s\n", name, std::strerror(errno));
    return JRN_OPEN_FAILED;
  }
  jrn_outcome outcome = convert_journal(run, fd, name);
  // The keys served this file only.
  keyfile_keys_wipe(&run.keys);
  if (close(fd) != 0 && outcome == JRN_DONE) {
    std::fprintf(stderr, "Error writing %s: %s\n", name, std::strerror(errno));
    outcome = JRN_FAIL;
  }
  return outcome;
}

// One journal of a list (lists run in command-line mode, so a file is never
// handed on to the database procedure).
list_step listed_journal(blockseal_run& run, const char* name) {
  switch (process_journal(run, name)) {
    case JRN_DONE:
      return LIST_NEXT;
    case JRN_SKIP:
    case JRN_OPEN_FAILED:
      return LIST_SKIP;
    case JRN_QUIT:
    case JRN_NOT_JOURNAL:
      return LIST_QUIT;
    case JRN_FAIL:
      return LIST_FAIL;
  }
  return LIST_FAIL;
}

}  // namespace

int jrnencbuf(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
              uint32_t offset, int length) {
  uint32_t first = offset / kJournalSubBlockSize;
  int count = length / static_cast<int>(kJournalSubBlockSize);
  for (int i = 0; i < count; ++i) {
    uint32_t n = first + static_cast<uint32_t>(i);
    size_t at = static_cast<size_t>(i) * kJournalSubBlockSize;
    if (dbformat::EncryptBlock(input + at, output + at, kJournalSubBlockSize, n, &keys.enc_ectx) !=
        0) {
      std::fprintf(stderr, "Error encrypting subblock %u\n", n);
      return 0;
    }
  }
  return 1;
}

int jrndecbuf(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
              uint32_t offset, int length, uint32_t size) {
  if (!subblock_size_usable(size)) {
    std::fprintf(stderr, "Error decrypting subblock %u\n", 0u);
    return 0;
  }
  uint32_t first = offset / size;
  int count = length / static_cast<int>(size);
  for (int i = 0; i < count; ++i) {
    uint32_t n = first + static_cast<uint32_t>(i);
    size_t at = static_cast<size_t>(i) * size;
    if (dbformat::DecryptBlock(input + at, output + at, size, n, &keys.dec_ectx, &keys.dec_dctx) !=
        0) {
      std::fprintf(stderr, "Error decrypting subblock %u\n", n);
      return 0;
    }
  }
  return 1;
}

int cvtjrn(blockseal_run& run) {
  const settings& o = run.opts;
  if (o.jrnfilelist == nullptr) {
    switch (process_journal(run, o.jrnfile)) {
      case JRN_DONE:
      case JRN_QUIT:
        return 0;
      case JRN_SKIP:
        std::fprintf(stderr, "Skipping.\n");
        return 0;
      case JRN_NOT_JOURNAL:
        return -1;
      case JRN_OPEN_FAILED:
      case JRN_FAIL:
        return 1;
    }
    return 1;
  }

  FileList list(kMaxJrnListName);
  if (!list.Open(o.jrnfilelist)) {
    std::fprintf(stderr, "Error opening journal file list %s: %s\n", o.jrnfilelist,
                 std::strerror(errno));
    return 1;
  }
  return process_file_list(&list, "journal", o.jrnfilelist,
                           [&run](const char* name) { return listed_journal(run, name); });
}
