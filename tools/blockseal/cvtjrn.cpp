#include "cvtjrn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "answer.h"
#include "block_iv.h"
#include "file_io.h"
#include "filelist.h"
#include "journal_header.h"
#include "progress_guard.h"
#include "recovery.h"
#include "run_pipeline.h"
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
  JRN_SHORT,        // converted to its end, which comes before the header's: end with 1
};

// Journal blocks travel between file and memory in runs of this many.
constexpr size_t kRunBlocks = 4;

// The sub-blocks of `length` bytes from file offset `offset` as one batch,
// numbered from offset / size; the refs fill `refs`. Returns the count.
size_t subblock_refs(const unsigned char* input, unsigned char* output, uint32_t offset, int length,
                     uint32_t size, std::vector<dbformat::BlockRef>* refs) {
  const uint32_t first = offset / size;
  const size_t count = length > 0 ? static_cast<size_t>(length) / size : 0;
  refs->clear();
  for (size_t i = 0; i < count; ++i)
    refs->push_back({input + i * size, output + i * size, first + static_cast<uint32_t>(i)});
  return count;
}

// As jrnencbuf and jrndecbuf, without printing: false with the number of
// the sub-block that failed (the first of the batch) in *failed.
bool encrypt_subblocks(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
                       uint32_t offset, int length, uint32_t* failed) {
  std::vector<dbformat::BlockRef> refs;
  const size_t count = subblock_refs(input, output, offset, length, kJournalSubBlockSize, &refs);
  if (count == 0 ||
      dbformat::EncryptBlocks(refs.data(), count, kJournalSubBlockSize, &keys.enc_ectx) == 0)
    return true;
  *failed = refs[0].number;
  return false;
}

bool decrypt_subblocks(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
                       uint32_t offset, int length, uint32_t size, uint32_t* failed) {
  if (!subblock_size_usable(size)) {
    *failed = 0;
    return false;
  }
  std::vector<dbformat::BlockRef> refs;
  const size_t count = subblock_refs(input, output, offset, length, size, &refs);
  if (count == 0 ||
      dbformat::DecryptBlocks(refs.data(), count, size, &keys.dec_ectx, &keys.dec_dctx) == 0)
    return true;
  *failed = refs[0].number;
  return false;
}

enum operation {
  OP_DECRYPT = kOpDecrypt,
  OP_ENCRYPT = kOpEncrypt,
  OP_REENCRYPT = OP_DECRYPT | OP_ENCRYPT
};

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

// Converts one run of journal blocks from `in` to `out`. Returns the count
// converted; below `n` the next block failed, as `message` says.
size_t convert_journal_run(const keyfile_keys& keys, const char* name, int op,
                           uint32_t old_subblock_size, uint64_t first, size_t n,
                           const unsigned char* in, unsigned char* out, std::string* message) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t b = first + i;
    // The sub-block numbering takes the file offset modulo 2^32.
    const uint32_t offset32 = static_cast<uint32_t>(b * kJournalBlockSize);
    const unsigned char* src = in + i * kJournalBlockSize;
    unsigned char* dst = out + i * kJournalBlockSize;
    uint32_t failed = 0;
    const char* what = nullptr;
    if ((op & OP_DECRYPT) &&
        !decrypt_subblocks(keys, src, dst, offset32, static_cast<int>(kJournalBlockSize),
                           old_subblock_size, &failed)) {
      what = "decrypting";
    } else if (op & OP_DECRYPT) {
      src = dst;
    }
    if (what == nullptr && (op & OP_ENCRYPT) &&
        !encrypt_subblocks(keys, src, dst, offset32, static_cast<int>(kJournalBlockSize),
                           &failed)) {
      what = "encrypting";
    }
    if (what != nullptr) {
      char text[600];
      std::snprintf(text, sizeof text, "Error %s subblock %u\nError %s %s @block %u\n", what,
                    failed, what, name, static_cast<uint32_t>(b));
      *message = text;
      return i;
    }
  }
  return n;
}

size_t journal_run_blocks(const blockseal_run& run) {
  return run.run_blocks != 0 ? std::min(run.run_blocks, kRunBlocks) : kRunBlocks;
}

// Converts `count` data blocks from block `first` (to the end of the file
// for UINT32_MAX) with operation `op`, each write protected by `guard`
// first. `old_subblock_size` is what the data is decrypted with.
jrn_outcome convert_blocks(blockseal_run& run, int fd, const char* name, int op,
                           const journal_header& hdr, uint32_t old_subblock_size, uint64_t first,
                           uint64_t count, uint64_t batch_max, dbformat::BatchGuard* guard) {
  if (count == 0) return JRN_DONE;
  run_job job;
  job.fd = fd;
  job.unit_size = kJournalBlockSize;
  // Every whole block up to the end of the file, which a short read finds.
  job.first = first;
  job.count = count;
  job.offset_base = 0;
  // Each run is written as one protected batch.
  job.run_units = record_run_units(run, journal_run_blocks(run), batch_max, kJournalBlockSize);
  job.convert_units = journal_run_blocks(run);
  job.threads = conversion_threads();
  job.buffer_budget = kRunBufferBudget;
  const keyfile_keys& keys = run.keys;
  job.convert = [&keys, name, op, old_subblock_size](uint64_t first, size_t n,
                                                     const unsigned char* in, unsigned char* out,
                                                     std::string* message) {
    return convert_journal_run(keys, name, op, old_subblock_size, first, n, in, out, message);
  };
  const bool interactive = run.opts.interactive != 0;
  job.before_write = [interactive](uint64_t first, size_t n) {
    for (uint64_t b = first; interactive && b < first + n; ++b)
      if (b % 1000 == 0) std::fprintf(stderr, "\r%u blocks", static_cast<uint32_t>(b));
  };
  guard_writes(job, guard);
  const run_result r = convert_runs(job);
  const uint32_t b = static_cast<uint32_t>(r.unit);
  std::string why;
  switch (r.end) {
    case RUN_DONE:
      break;
    case RUN_CONVERT_FAILED:
      std::fputs(r.message.c_str(), stderr);
      return JRN_FAIL;
    case RUN_WRITE_FAILED:
      std::fprintf(stderr, "Error writing %s, block %u: %s\n", name, b, transfer_error_text(r.err));
      return JRN_FAIL;
    case RUN_NO_MEMORY:
      std::fprintf(stderr, "Error converting %s, block %u: %s\n", name, b, std::strerror(r.err));
      return JRN_FAIL;
    case RUN_PROTECT_FAILED:
      std::fprintf(stderr, "Error protecting %s, block %u: %s\n", name, b, r.message.c_str());
      return JRN_FAIL;
    case RUN_SHORT_READ:
      if (r.err != 0) {
        std::fprintf(stderr, "Error reading %s, block %u: %d (%s)\n", name, b, r.err,
                     std::strerror(r.err));
        return JRN_FAIL;
      }
      break;
  }
  if (!guard->Finish(&why)) {
    std::fprintf(stderr, "Error writing %s: %s\n", name, why.c_str());
    return JRN_FAIL;
  }
  if (r.end == RUN_SHORT_READ && r.unit * kJournalBlockSize < hdr.end_offset) {
    std::fprintf(stderr, "%s ends unexpectedly @ block %u (expecting %u)\n", name, b,
                 static_cast<unsigned>(hdr.end_offset / kJournalBlockSize));
    // Every block there is was converted: the record has done its work.
    return JRN_SHORT;
  }
  return JRN_DONE;
}

// Reads and checks the header. JRN_DONE to go on.
// A journal part-way through a conversion (`recovering`) is not checked
// beyond its magic and version: its key fields are those of either state.
jrn_outcome read_header(const blockseal_run& run, int fd, const char* name, unsigned char* header,
                        journal_header* hdr, bool recovering) {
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
  if (recovering) return JRN_DONE;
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

uint64_t journal_data_end(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kJournalBlockSize))
    return kJournalBlockSize;
  return static_cast<uint64_t>(st.st_size) / kJournalBlockSize * kJournalBlockSize;
}

// After the conversion reached the journal's end: every write durable,
// then the record removed.
jrn_outcome finish_journal(int fd, const char* name, dbformat::ProgressFile* record,
                           jrn_outcome outcome) {
  if (outcome != JRN_DONE && outcome != JRN_SHORT) {
    keep_record(record, fd);
    return outcome;
  }
  if (fdatasync(fd) != 0) {
    std::fprintf(stderr, "Error writing %s: %s\n", name, std::strerror(errno));
    keep_record(record, fd);
    return JRN_FAIL;
  }
  if (!finish_record(record)) return JRN_FAIL;
  if (outcome == JRN_DONE && !same_file(fd, name)) {
    std::fprintf(stderr,
                 "%s was replaced by another file during the run; the converted file is no "
                 "longer at that path.\n",
                 name);
    return JRN_FAIL;
  }
  return outcome;
}

jrn_outcome convert_journal(blockseal_run& run, int fd, const char* name, const journal_header& hdr,
                            unsigned char* header) {
  int op = 0;
  jrn_outcome outcome = choose_operation(run, hdr, &op);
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
  if (op & OP_DECRYPT) {
    // Another key under the header's key ID would decrypt the data into
    // random bytes: the data shows it before anything is written.
    dbformat::KeyedRange data;  // after the header, in the sub-blocks it names
    data.from = kJournalBlockSize;
    data.to = journal_data_end(fd);
    data.chain = old_subblock_size;
    data.offset_wraps = true;
    data.ectx = &run.keys.dec_ectx;
    data.dctx = &run.keys.dec_dctx;
    if (!input_key_fits(fd, name, data, hdr.key_id, hdr.key_id_len)) return JRN_FAIL;
  }
  dbformat::ProgressIdentity id;
  id.operation = static_cast<uint8_t>(kRecordJournal | op);
  id.unit_size = kJournalBlockSize;
  id.data_start = kJournalBlockSize;
  id.data_end = journal_data_end(fd);
  id.aux = old_subblock_size;
  if (op & OP_DECRYPT) {
    id.in_key.len = static_cast<uint8_t>(hdr.key_id_len);
    std::memcpy(id.in_key.bytes, hdr.key_id, hdr.key_id_len);
  }
  if (op & OP_ENCRYPT) {
    id.out_key.len = static_cast<uint8_t>(run.keys.out_enc_key_id_len);
    std::memcpy(id.out_key.bytes, run.keys.out_enc_key_id, id.out_key.len);
  }
  id.batch_max = record_batch_bytes(run, journal_run_blocks(run) * kJournalBlockSize, id.data_start,
                                    id.data_end);
  id.head.assign(header, header + kJournalBlockSize);
  dbformat::ProgressFile record;
  if (!create_record(name, fd, id, &record)) return JRN_FAIL;
  outcome = write_header(run, fd, name, op, hdr, header);
  if (outcome == JRN_DONE) {
    dbformat::BatchGuard guard(&record, fd, dbformat::kProgressForward, 0, id.data_end);
    guard.UsePrints(run.print_sync_bytes);
    outcome = convert_blocks(run, fd, name, op, hdr, old_subblock_size, 1, UINT32_MAX, id.batch_max,
                             &guard);
  }
  return finish_journal(fd, name, &record, outcome);
}

// A journal with a progress record beside it (or -resume / -rollback
// given): report the record and complete or undo that run. A journal
// left alone ends the run with 1, or is skipped in a list.
jrn_outcome recover_journal(blockseal_run& run, int fd, const char* name, unsigned char* header) {
  dbformat::ProgressFile record;
  uint64_t printed_after = 0;
  const recovery_action action =
      examine_record(run, name, fd, kRecordJournal, "journal blocks", &record, &printed_after);
  if (action == RECOVER_QUIT) return JRN_QUIT;
  if (action == RECOVER_REFUSE) return JRN_OPEN_FAILED;
  const dbformat::ProgressIdentity& id = record.identity();
  journal_header original;
  if (id.head.size() != kJournalBlockSize || id.unit_size != kJournalBlockSize ||
      id.data_start != kJournalBlockSize ||
      !decode_journal_header(id.head.data(), id.head.size(), &original)) {
    std::fprintf(stderr, "%s: the progress record %s does not describe a journal.\n", name,
                 record.path().c_str());
    return JRN_OPEN_FAILED;
  }
  const int op = id.operation & OP_REENCRYPT;
  // Undoing a decryption encrypts again, in the sub-blocks this tool writes.
  if (action == RECOVER_ROLLBACK && (op & OP_DECRYPT) && id.aux != kJournalSubBlockSize) {
    std::fprintf(stderr,
                 "%s cannot be rolled back: it was encrypted in sub-blocks of %u bytes. Nothing "
                 "was changed; complete the run with -resume instead.\n",
                 name, id.aux);
    return JRN_OPEN_FAILED;
  }
  int pass_op = 0;
  bool fatal = false;
  if (!recovery_keys(run, id, action, &pass_op, &fatal)) return fatal ? JRN_FAIL : JRN_OPEN_FAILED;
  const std::vector<keyed_part> parts =
      keyed_parts(record, action, run.keys, id.aux, 0, kJournalSubBlockSize, true, printed_after);
  if (!keys_fit_parts(fd, name, parts.data(), parts.size(), true)) return JRN_OPEN_FAILED;
  if (!same_file(fd, name)) {
    std::fprintf(stderr,
                 "%s was replaced by another file after it was opened; neither was changed.\n",
                 name);
    return JRN_OPEN_FAILED;
  }
  std::string why;
  if (!restore_batch(fd, record, &why) ||
      !restore_printed(fd, record, action, run.keys, id.aux, 0, kJournalSubBlockSize, true, &why)) {
    std::fprintf(stderr, "Error restoring the blocks in flight of %s: %s\n", name, why.c_str());
    keep_record(&record, fd);
    return JRN_FAIL;
  }
  const dbformat::ProgressSlot slot = record.current();
  jrn_outcome outcome = JRN_DONE;
  if (action == RECOVER_RESUME) {
    std::printf("Resuming.\nProcessed:\n");
    std::fflush(stdout);
    if (slot.done < id.data_start) {
      std::memcpy(header, id.head.data(), kJournalBlockSize);
      outcome = write_header(run, fd, name, op, original, header);
    }
    if (outcome == JRN_DONE) {
      dbformat::BatchGuard guard(&record, fd, dbformat::kProgressForward, 0, id.data_end);
      guard.UsePrints(run.print_sync_bytes);
      outcome = convert_blocks(run, fd, name, op, original, id.aux,
                               std::max(slot.done, id.data_start) / kJournalBlockSize, UINT32_MAX,
                               id.batch_max, &guard);
    }
    return finish_journal(fd, name, &record, outcome);
  }
  std::printf("Rolling back.\nProcessed:\n");
  std::fflush(stdout);
  const bool again = slot.mode == dbformat::kProgressRollback;
  const uint64_t limit = again ? slot.limit : slot.done;
  const uint64_t start = std::max(again ? slot.done : id.data_start, id.data_start);
  if (limit > start) {
    dbformat::BatchGuard guard(&record, fd, dbformat::kProgressRollback, limit, limit);
    guard.UsePrints(run.print_sync_bytes);
    outcome = convert_blocks(run, fd, name, pass_op, original, kJournalSubBlockSize,
                             start / kJournalBlockSize, (limit - start) / kJournalBlockSize,
                             id.batch_max, &guard);
  }
  if (outcome == JRN_DONE && write_at(fd, id.head.data(), id.head.size(), 0) < id.head.size()) {
    std::fprintf(stderr, "Error writing %s, block 0: %s\n", name, transfer_error_text(errno));
    outcome = JRN_FAIL;
  }
  return finish_journal(fd, name, &record, outcome);
}

jrn_outcome convert_journal(blockseal_run& run, int fd, const char* name) {
  static unsigned char header[kJournalBlockSize];
  journal_header hdr;
  const settings& o = run.opts;
  const bool recovering = o.resume || o.rollback || dbformat::ProgressRecordPresent(name);
  jrn_outcome outcome = read_header(run, fd, name, header, &hdr, recovering);
  if (outcome != JRN_DONE) return outcome;
  return recovering ? recover_journal(run, fd, name, header)
                    : convert_journal(run, fd, name, hdr, header);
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
    case JRN_SHORT:
      return LIST_FAIL;
  }
  return LIST_FAIL;
}

}  // namespace

int jrnencbuf(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
              uint32_t offset, int length) {
  uint32_t failed = 0;
  if (encrypt_subblocks(keys, input, output, offset, length, &failed)) return 1;
  std::fprintf(stderr, "Error encrypting subblock %u\n", failed);
  return 0;
}

int jrndecbuf(const keyfile_keys& keys, const unsigned char* input, unsigned char* output,
              uint32_t offset, int length, uint32_t size) {
  uint32_t failed = 0;
  if (decrypt_subblocks(keys, input, output, offset, length, size, &failed)) return 1;
  std::fprintf(stderr, "Error decrypting subblock %u\n", failed);
  return 0;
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
      case JRN_SHORT:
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
