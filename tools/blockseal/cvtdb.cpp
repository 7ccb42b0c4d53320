#include "cvtdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "answer.h"
#include "block_iv.h"
#include "byte_order.h"
#include "file_io.h"
#include "label.h"
#include "lockfile.h"
#include "progress_guard.h"
#include "recovery.h"
#include "run_pipeline.h"
#include "settings.h"
#include "size_table.h"

namespace {

enum operation {
  OP_DECRYPT = kOpDecrypt,
  OP_ENCRYPT = kOpEncrypt,
  OP_REENCRYPT = OP_DECRYPT | OP_ENCRYPT
};

// Blocks travel between file and memory in runs of about this many bytes
// (at least kMinRunBlocks blocks), small enough that a run as read and as
// converted stay in the processor's cache together.
constexpr size_t kRunBytes = 256 << 10;
constexpr size_t kMinRunBlocks = 8;
constexpr size_t kMaxRunBlocks = kRunBytes / 4096;

// Says who holds the lock file of database `name`: the database server, or
// an earlier blockseal run that did not finish.
void report_locked(const char* name, const std::string& lock) {
  if (!lock_is_ours(lock)) {
    std::fprintf(stderr, "%s is locked by Quarn.\n", name);
    return;
  }
  std::fprintf(stderr,
               "%s is locked by blockseal, not by Quarn: %s was left by a blockseal run that was "
               "interrupted.\nCheck that no blockseal run is still working on the database and "
               "that it is intact (an interrupted run leaves it partly converted: restore it from "
               "a backup), then remove %s.\n",
               name, lock.c_str(), lock.c_str());
}

bool all_zero(const unsigned char* p, size_t len) {
  for (size_t i = 0; i < len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  return true;
}

// State of the database in hand.
struct database {
  explicit database(blockseal_run& r)
      : run(r), keys(r.keys), interactive(r.opts.interactive != 0) {}
  blockseal_run& run;
  keyfile_keys& keys;
  bool interactive;
  const char* name = nullptr;  // as given
  std::string display;         // manager directory + QUARN.DAT, for block messages
  std::string lock;            // lock path, empty when there is none
  int fd = -1;
  dbformat::Label label;
  unsigned char raw[dbformat::kLabelDataSize];       // the label as it will be written
  unsigned char original[dbformat::kLabelDataSize];  // the label as it was read
  uint32_t block_size = 0;
  uint32_t blocks = 0;
  int op = 0;
  // The progress record of the conversion, once it exists.
  dbformat::ProgressFile record;
  bool recorded = false;
};

size_t run_blocks(const database& db) {
  if (db.run.run_blocks != 0) return std::min(kMaxRunBlocks, db.run.run_blocks);
  return std::min(kMaxRunBlocks, std::max(kMinRunBlocks, kRunBytes / db.block_size));
}

uint64_t data_end(const database& db) { return uint64_t{db.blocks} * db.block_size; }

// Creates the progress record before the first write: the operation, the
// key IDs, and the label as it was.
bool create_database_record(database* db) {
  dbformat::ProgressIdentity id;
  id.operation = static_cast<uint8_t>(kRecordDatabase | db->op);
  id.unit_size = db->block_size;
  id.data_start = db->block_size;
  id.data_end = std::max<uint64_t>(data_end(*db), id.data_start);
  if (db->op & OP_DECRYPT) {
    id.in_key.len = static_cast<uint8_t>(db->label.key_id_len);
    std::memcpy(id.in_key.bytes, db->label.key_id.data(), db->label.key_id_len);
  }
  if (db->op & OP_ENCRYPT) {
    id.out_key.len = static_cast<uint8_t>(db->keys.out_enc_key_id_len);
    std::memcpy(id.out_key.bytes, db->keys.out_enc_key_id, id.out_key.len);
  }
  id.batch_max =
      record_batch_bytes(db->run, run_blocks(*db) * db->block_size, id.data_start, id.data_end);
  id.head.assign(db->original, db->original + sizeof db->original);
  db->recorded = create_record(db->name, db->fd, id, &db->record);
  return db->recorded;
}

// After a failure part-way: the record stays for a later -resume or
// -rollback.
void keep_record(database* db) {
  if (db->recorded) ::keep_record(&db->record, db->fd);
}

void put_key_id(database* db, const unsigned char* id, int len) {
  dbformat::StoreU16(db->raw + dbformat::kLabelKeyIdHeaderOffset, static_cast<uint16_t>(len),
                     db->label.little_endian);
  std::memcpy(db->raw + dbformat::kLabelKeyIdOffset, id, static_cast<size_t>(len));
}

void set_flags(database* db, uint16_t flags) {
  dbformat::StoreU16(db->raw + dbformat::kLabelFlagsOffset, flags, db->label.little_endian);
}

const char* label_key_id(const database& db) {
  return reinterpret_cast<const char*>(db.label.key_id.data());
}

// The label changes for each operation.
void mark_encrypted(database* db) {
  set_flags(db, db->label.flags | dbformat::kLabelFlagEncrypted);
  put_key_id(db, db->keys.out_enc_key_id, db->keys.out_enc_key_id_len);
}

void mark_decrypted(database* db) {
  set_flags(db, db->label.flags & static_cast<uint16_t>(~dbformat::kLabelFlagEncrypted));
  dbformat::StoreU16(db->raw + dbformat::kLabelKeyIdHeaderOffset, 0, db->label.little_endian);
  std::memset(db->raw + dbformat::kLabelKeyIdOffset, 0, db->label.key_id_len);
}

// Obtains a key for the database. A failure prints `message` (with the
// keyfile's name in command-line mode) and gives `outcome`; a malformed
// keyfile ends the run. The key the blocks are decrypted with must be the
// one they are under: another key under the label's key ID would turn them
// into random bytes, which the blocks show before anything is written.
db_outcome key_for(database* db, int id_len, const unsigned char* id, int direction,
                   db_outcome outcome) {
  switch (obtain_key(db->run, id_len, id, direction)) {
    case KEY_OK:
      if (direction == 0) {
        const dbformat::KeyedRange blocks = dbformat::DatabaseBlocks(
            db->block_size, data_end(*db), &db->keys.dec_ectx, &db->keys.dec_dctx);
        if (!input_key_fits(db->fd, db->name, blocks, id, static_cast<size_t>(id_len)))
          return outcome;
      }
      return DB_DONE;
    case KEY_FATAL:
      return DB_FAIL;
    case KEY_FAILED:
      break;
  }
  if (db->interactive) {
    std::fprintf(stderr, "Error processing keyfile.\n");
  } else {
    const settings& o = db->run.opts;
    std::fprintf(stderr, "Error processing keyfile %s.\n",
                 direction == 0 ? o.inkeyfile : o.outkeyfile);
  }
  return outcome;
}

// Chooses the operation and obtains its keys for a database that is not
// encrypted. Returns DB_DONE to go on.
db_outcome prepare_unencrypted(database* db) {
  if (!db->interactive) {
    if (db->run.opts.outkeyfile == nullptr) {
      std::printf("-outkeyfile <arg> must be specified for an unencrypted database.\n");
      return DB_SKIP;
    }
    db_outcome outcome = key_for(db, 0, nullptr, 1, DB_SKIP);
    if (outcome != DB_DONE) return outcome;
  } else {
    std::printf("Database is not encrypted.\n\n1) Encrypt\n2) Quit\n\nSelect: ");
    if (read_answer() != '1') return DB_QUIT;
    std::printf("Access database encryption key.\n");
    db_outcome outcome = key_for(db, 0, nullptr, 1, DB_FAIL);
    if (outcome != DB_DONE) return outcome;
    std::printf("Prepared to encrypt database\n(key ID = %.*s).\n", db->keys.out_enc_key_id_len,
                reinterpret_cast<const char*>(db->keys.out_enc_key_id));
  }
  mark_encrypted(db);
  db->op = OP_ENCRYPT;
  return DB_DONE;
}

// Command-line mode: decrypt with -inkeyfile alone, re-encrypt with both.
db_outcome prepare_encrypted_from_options(database* db, int id_len, const unsigned char* id) {
  const settings& o = db->run.opts;
  if (o.inkeyfile == nullptr) {
    std::printf("-inkeyfile <arg> must be specified for an encrypted database.\n");
    return DB_SKIP;
  }
  db_outcome outcome = key_for(db, id_len, id, 0, DB_SKIP);
  if (outcome != DB_DONE) return outcome;
  if (o.outkeyfile == nullptr) {
    mark_decrypted(db);
    db->op = OP_DECRYPT;
    return DB_DONE;
  }
  outcome = key_for(db, id_len, id, 1, DB_SKIP);
  if (outcome != DB_DONE) return outcome;
  put_key_id(db, db->keys.out_enc_key_id, db->keys.out_enc_key_id_len);
  db->op = OP_REENCRYPT;
  return DB_DONE;
}

// Interactive mode: the menu, then the keys the answer needs.
db_outcome prepare_encrypted_by_asking(database* db, int id_len, const unsigned char* id) {
  std::printf(
      "Database is encrypted\n(key ID = %.*s).\n\n1) Decrypt\n2) Re-encrypt with a different "
      "key\n3) Quit\n\nSelect: ",
      id_len, label_key_id(*db));
  int answer = read_answer();
  if (answer != '1' && answer != '2') return DB_QUIT;
  std::printf("Access original database encryption key.\n(key ID = %.*s)\n", id_len,
              label_key_id(*db));
  db_outcome outcome = key_for(db, id_len, id, 0, DB_FAIL);
  if (outcome != DB_DONE) return outcome;
  if (answer == '1') {
    std::printf("Prepared to decrypt database\n(key ID = %.*s).\n", id_len, label_key_id(*db));
    mark_decrypted(db);
    db->op = OP_DECRYPT;
    return DB_DONE;
  }
  std::printf("Access new database encryption key.\n");
  outcome = key_for(db, id_len, id, 1, DB_FAIL);
  if (outcome != DB_DONE) return outcome;
  std::printf("Prepared to decrypt database\n(key ID = %.*s).\n", id_len, label_key_id(*db));
  std::printf("Prepared to re-encrypt database\n(key ID = %.*s).\n", db->keys.out_enc_key_id_len,
              reinterpret_cast<const char*>(db->keys.out_enc_key_id));
  put_key_id(db, db->keys.out_enc_key_id, db->keys.out_enc_key_id_len);
  db->op = OP_REENCRYPT;
  return DB_DONE;
}

db_outcome prepare_encrypted(database* db) {
  const dbformat::Label& label = db->label;
  if (!label.KeyIdLengthValid()) {
    std::fprintf(stderr, "Illegal database encryption key ID length in label block: %d\n",
                 label.key_id_header);
    return DB_SKIP;
  }
  const int id_len = static_cast<int>(label.key_id_len);
  const unsigned char* id = label.key_id.data();
  return db->interactive ? prepare_encrypted_by_asking(db, id_len, id)
                         : prepare_encrypted_from_options(db, id_len, id);
}

// Reads and checks the label, and settles the operation and its keys.
db_outcome examine(database* db) {
  size_t got = read_at(db->fd, db->raw, sizeof db->raw, 0);
  if (got < sizeof db->raw) {
    std::fprintf(stderr, "Error reading label block of %s: %s\n", db->name,
                 transfer_error_text(errno));
    return DB_SKIP;
  }
  std::memcpy(db->original, db->raw, sizeof db->raw);
  dbformat::DecodeLabel(db->raw, sizeof db->raw, &db->label);
  const dbformat::Label& label = db->label;
  if (label.volume_count > 1) {
    std::fprintf(stderr, "Multivolume databases are not supported\n");
    return DB_SKIP;
  }
  if (label.size_index == dbformat::kLegacySizeIndex) {
    std::fprintf(stderr, "Encryption is not supported for 2 KB databases.\n");
    return DB_SKIP;
  }
  if (label.size_index > dbformat::kMaxSizeIndex) {
    std::fprintf(stderr, "Unsupported block size index in label block: %u\n", label.size_index);
    return DB_SKIP;
  }
  if (label.dir_name_field > dbformat::kMaxNarrowDirNameLength) {
    std::fprintf(stderr, "Wide Unicode directory names are not supported.\n");
    return DB_SKIP;
  }
  db->display.assign(reinterpret_cast<const char*>(db->raw + dbformat::kLabelDirNameOffset),
                     label.dir_name_field);
  db->display += "QUARN.DAT";
  db->block_size = dbformat::kSizeTable[label.size_index].BLSize;
  db->blocks = label.last_block;
  std::printf("Database has %u blocks.\n", db->blocks);
  // A file shorter than its label says would be left half converted with its
  // label already rewritten.
  struct stat st;
  if (fstat(db->fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) < uint64_t{db->blocks} * db->block_size) {
    std::fprintf(stderr, "%s holds only %llu blocks, fewer than the %u its label says.\n", db->name,
                 static_cast<unsigned long long>(st.st_size / db->block_size), db->blocks);
    return DB_SKIP;
  }

  db_outcome outcome = label.encrypted ? prepare_encrypted(db) : prepare_unencrypted(db);
  if (outcome != DB_DONE) return outcome;

  if (db->interactive) {
    std::printf(
        "\nThis utility will modify your database in place.\nBe sure that your data is "
        "adequately backed up before proceeding.\nContinue? [Y/N]: ");
    int answer = read_answer();
    if (answer != 'y' && answer != 'Y') return DB_QUIT;
  }
  return DB_DONE;
}

// Before the first write: false, with the lock released and a message,
// when the file opened was renamed over while the keys were being
// obtained; converting it would change a file no longer at that path.
bool still_at_its_path(database* db) {
  if (same_file(db->fd, db->name)) return true;
  std::fprintf(stderr,
               "%s was replaced by another file after it was opened; neither was changed.\n",
               db->name);
  release_lock(db->lock);
  return false;
}

// Takes the database's lock file. A file that cannot be created or written
// is reported here (and one written in part removed again: nothing was
// changed in the database, so it must not stay locked); a lock held by
// someone else is left to the caller to report.
lock_result take_db_lock(const database& db) {
  const lock_result locked = take_lock(db.lock);
  if (locked == LOCK_CREATE_FAILED) {
    std::fprintf(stderr, "Error creating lockfile %s.\n", db.lock.c_str());
  } else if (locked == LOCK_WRITE_FAILED) {
    std::fprintf(stderr, "Error writing to lockfile %s.\n", db.lock.c_str());
    release_lock(db.lock);
  }
  return locked;
}

// Takes the lock file and writes the new label. After DB_DONE the lock file
// (if any) is ours and must be removed on every path.
db_outcome lock_and_write_label(database* db) {
  if (!db->lock.empty()) {
    const lock_result locked = take_db_lock(*db);
    if (locked == LOCK_HELD) report_locked(db->name, db->lock);
    if (locked != LOCK_TAKEN) return DB_FAIL;
  }
  if (!still_at_its_path(db)) return DB_SKIP;
  if (!create_database_record(db)) {
    release_lock(db->lock);
    return DB_FAIL;
  }
  size_t put = write_at(db->fd, db->raw, sizeof db->raw, 0);
  if (put < sizeof db->raw) {
    int err = errno;
    // Put back whatever part of the old label was overwritten; then the
    // file is as it was and the record has nothing to say.
    const bool restored = put == 0 || write_at(db->fd, db->original, put, 0) == put;
    std::fprintf(stderr, "Error writing new label block to primary volume: %s\n",
                 transfer_error_text(err));
    if (restored && fdatasync(db->fd) == 0 && finish_record(&db->record)) {
      db->recorded = false;
    } else {
      keep_record(db);
    }
    release_lock(db->lock);
    return DB_FAIL;
  }
  return DB_DONE;
}

// Converts the `n` blocks from `first` from `in` to `out`, the blocks that
// need the cipher in batches. Returns the count converted; a count below `n`
// means the block after them failed, as `message` says.
size_t convert_run(const database& db, uint64_t first, size_t n, const unsigned char* in,
                   unsigned char* out, std::string* message) {
  const size_t bs = db.block_size;
  dbformat::BlockRef dec[kMaxRunBlocks], enc[kMaxRunBlocks];
  size_t ndec = 0, nenc = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t b = static_cast<uint32_t>(first + i);
    const unsigned char* src = in + i * bs;
    unsigned char* dst = out + i * bs;
    // An all-zero block stays as it is, but block 4 is always encrypted.
    const bool zero = all_zero(src, bs);
    const bool decrypt = !zero && (db.op & OP_DECRYPT);
    const bool encrypt = (!zero || b == 4) && (db.op & OP_ENCRYPT);
    if (decrypt) dec[ndec++] = {src, dst, b};
    if (encrypt) enc[nenc++] = {decrypt ? dst : src, dst, b};
    if (!decrypt && !encrypt) std::memcpy(dst, src, bs);
  }
  auto failed = [&](const char* what, uint32_t b) {
    char text[400];
    std::snprintf(text, sizeof text, "Error %s %s, block %u\n", what, db.display.c_str(), b);
    *message = text;
    return static_cast<size_t>(b - first);
  };
  if (ndec > 0 &&
      dbformat::DecryptBlocks(dec, ndec, bs, &db.keys.dec_ectx, &db.keys.dec_dctx) != 0) {
    // The blocks before the failed one are complete: those among them that
    // are encrypted all the same (block 4) get their encryption.
    size_t before = 0;
    while (before < nenc && enc[before].number < dec[0].number) ++before;
    if (before > 0 && dbformat::EncryptBlocks(enc, before, bs, &db.keys.enc_ectx) != 0)
      return failed("encrypting", enc[0].number);
    return failed("decrypting", dec[0].number);
  }
  if (nenc > 0 && dbformat::EncryptBlocks(enc, nenc, bs, &db.keys.enc_ectx) != 0)
    return failed("encrypting", enc[0].number);
  return n;
}

void progress(const database& db, uint64_t b) {
  if (db.interactive && b % 1000 == 0) {
    std::fprintf(stderr, "\r%u blocks (%u%%)", static_cast<uint32_t>(b),
                 static_cast<unsigned>(100ull * b / db.blocks));
  }
}

// Converts blocks first .. end - 1 with the operation db->op, each write
// protected by `guard` first.
db_outcome convert_range(database* db, uint64_t first, uint64_t end, dbformat::BatchGuard* guard) {
  if (first >= end) return DB_DONE;
  const size_t bs = db->block_size;
  run_job job;
  job.fd = db->fd;
  job.unit_size = bs;
  job.first = first;
  job.count = end - first;
  job.offset_base = 1;
  // Each run is written as one protected batch; the cipher works through
  // it a cache-sized piece at a time.
  job.run_units = record_run_units(db->run, run_blocks(*db), db->record.identity().batch_max, bs);
  job.convert_units = run_blocks(*db);
  job.threads = conversion_threads();
  job.buffer_budget = kRunBufferBudget;
  job.convert = [db](uint64_t first, size_t n, const unsigned char* in, unsigned char* out,
                     std::string* message) { return convert_run(*db, first, n, in, out, message); };
  job.before_write = [db](uint64_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) progress(*db, first + i);
  };
  guard_writes(job, guard);
  const run_result r = convert_runs(job);
  const uint32_t b = static_cast<uint32_t>(r.unit);
  std::string why;
  switch (r.end) {
    case RUN_DONE:
      if (guard->Finish(&why)) return DB_DONE;
      std::fprintf(stderr, "Error writing %s: %s\n", db->display.c_str(), why.c_str());
      return DB_FAIL;
    case RUN_CONVERT_FAILED:
      std::fputs(r.message.c_str(), stderr);
      return DB_FAIL;
    case RUN_WRITE_FAILED:
      std::fprintf(stderr, "Error writing %s, block %u: %s\n", db->display.c_str(), b,
                   transfer_error_text(r.err));
      return DB_FAIL;
    case RUN_SHORT_READ:
      std::fprintf(stderr, "Error reading %s, block %u: %s\n", db->display.c_str(), b,
                   transfer_error_text(r.err));
      return DB_FAIL;
    case RUN_NO_MEMORY:
      std::fprintf(stderr, "Error converting %s, block %u: %s\n", db->display.c_str(), b,
                   std::strerror(r.err));
      return DB_FAIL;
    case RUN_PROTECT_FAILED:
      std::fprintf(stderr, "Error protecting %s, block %u: %s\n", db->display.c_str(), b,
                   r.message.c_str());
      return DB_FAIL;
  }
  return DB_FAIL;
}

// Converts blocks 2 to the last; block 1, the label, was written already.
db_outcome convert_blocks(database* db) {
  const size_t bs = db->block_size;
  if (db->blocks >= 1) {
    std::vector<unsigned char> first(bs);
    if (read_at(db->fd, first.data(), bs, 0) < bs) {
      std::fprintf(stderr, "Error reading %s, block %u: %s\n", db->display.c_str(), 1u,
                   transfer_error_text(errno));
      return DB_FAIL;
    }
    progress(*db, 1);
  }
  dbformat::BatchGuard guard(&db->record, db->fd, dbformat::kProgressForward, 0,
                             db->record.identity().data_end);
  guard.UsePrints(db->run.print_sync_bytes);
  return convert_range(db, 2, uint64_t{db->blocks} + 1, &guard);
}

// Closes the converted file and removes the record. DB_FAIL when the file
// cannot be closed cleanly.
db_outcome close_converted(database* db) {
  // Every write durable before the record goes.
  if (fdatasync(db->fd) != 0) {
    std::fprintf(stderr, "Error writing %s: %s\n", db->display.c_str(), std::strerror(errno));
    keep_record(db);
    return DB_FAIL;
  }
  int fd = db->fd;
  db->fd = -1;
  if (close(fd) != 0) {
    std::fprintf(stderr, "Error writing %s: %s\n", db->display.c_str(), std::strerror(errno));
    finish_record(&db->record);  // what was written is durable all the same
    db->recorded = false;
    return DB_FAIL;
  }
  if (!finish_record(&db->record)) return DB_FAIL;
  db->recorded = false;
  return DB_DONE;
}

// The end of a conversion or a recovery: a whole file is closed and its
// record removed; otherwise the record stays for the next run. The lock
// file goes either way.
db_outcome end_run(database* db, db_outcome outcome) {
  if (outcome == DB_DONE) {
    outcome = close_converted(db);
    if (outcome == DB_DONE) std::printf("\r%u blocks (done!)\n", db->blocks);
  } else {
    keep_record(db);
  }
  release_lock(db->lock);
  return outcome;
}

db_outcome convert(database* db) {
  db_outcome outcome = examine(db);
  if (outcome != DB_DONE) return outcome;
  outcome = lock_and_write_label(db);
  if (outcome != DB_DONE) return outcome;

  static const char* const kNames[] = {"", "Decrypting.", "Encrypting.", "Re-encrypting."};
  std::printf("%s\n", kNames[db->op]);
  if (db->interactive) std::printf("\nDo not interrupt this process!\n");
  std::printf("Processed:\n");
  std::fflush(stdout);

  outcome = convert_blocks(db);
  if (outcome == DB_DONE && !same_file(db->fd, db->name)) {
    std::fprintf(stderr,
                 "%s was replaced by another file during the run; the converted file is no "
                 "longer at that path.\n",
                 db->name);
    // The file converted is whole; the record would name a file no longer there.
    finish_record(&db->record);
    db->recorded = false;
    outcome = DB_FAIL;
  }
  return end_run(db, outcome);
}

// Takes the lock for a recovery: a lock file left by the interrupted run
// (holding this program's mark) is taken over; the server's is respected.
db_outcome lock_for_recovery(database* db) {
  if (db->lock.empty()) return DB_DONE;
  if (lock_exists(db->lock)) {
    if (lock_is_ours(db->lock)) return DB_DONE;
    std::fprintf(stderr, "%s is locked by Quarn.\n", db->name);
    return DB_SKIP;
  }
  const lock_result locked = take_db_lock(*db);
  if (locked == LOCK_HELD) std::fprintf(stderr, "%s is locked by Quarn.\n", db->name);
  return locked == LOCK_TAKEN ? DB_DONE : DB_FAIL;
}

// The label and block geometry from the record's copy of the label as it
// was before the interrupted run. False when they do not agree.
bool label_from_record(database* db) {
  const dbformat::ProgressIdentity& id = db->record.identity();
  if (id.head.size() != sizeof db->original) return false;
  std::memcpy(db->original, id.head.data(), sizeof db->original);
  std::memcpy(db->raw, db->original, sizeof db->raw);
  dbformat::DecodeLabel(db->raw, sizeof db->raw, &db->label);
  const dbformat::Label& label = db->label;
  if (label.size_index == dbformat::kLegacySizeIndex ||
      label.size_index > dbformat::kMaxSizeIndex ||
      label.dir_name_field > dbformat::kMaxNarrowDirNameLength ||
      dbformat::kSizeTable[label.size_index].BLSize != id.unit_size ||
      id.data_start != id.unit_size ||
      std::max<uint64_t>(uint64_t{label.last_block} * id.unit_size, id.data_start) != id.data_end) {
    return false;
  }
  db->display.assign(reinterpret_cast<const char*>(db->raw + dbformat::kLabelDirNameOffset),
                     label.dir_name_field);
  db->display += "QUARN.DAT";
  db->block_size = id.unit_size;
  db->blocks = label.last_block;
  return true;
}

// Completes the interrupted conversion: the label (if it was not yet
// final) and every block from the record's position on.
db_outcome resume_conversion(database* db) {
  const dbformat::ProgressIdentity& id = db->record.identity();
  const dbformat::ProgressSlot slot = db->record.current();
  db->op = id.operation & OP_REENCRYPT;
  if (slot.done < id.data_start) {
    if (db->op & OP_ENCRYPT) {
      if (db->op & OP_DECRYPT) {
        put_key_id(db, db->keys.out_enc_key_id, db->keys.out_enc_key_id_len);
      } else {
        mark_encrypted(db);
      }
    } else {
      mark_decrypted(db);
    }
    if (write_at(db->fd, db->raw, sizeof db->raw, 0) < sizeof db->raw) {
      std::fprintf(stderr, "Error writing new label block to primary volume: %s\n",
                   transfer_error_text(errno));
      return DB_FAIL;
    }
  }
  static const char* const kNames[] = {"", "Decrypting.", "Encrypting.", "Re-encrypting."};
  std::printf("Resuming: %s\nProcessed:\n", kNames[db->op]);
  std::fflush(stdout);
  dbformat::BatchGuard guard(&db->record, db->fd, dbformat::kProgressForward, 0, id.data_end);
  guard.UsePrints(db->run.print_sync_bytes);
  const uint64_t from = std::max(slot.done, id.data_start) / db->block_size + 1;
  return convert_range(db, from, uint64_t{db->blocks} + 1, &guard);
}

// Undoes the interrupted conversion: the blocks it converted are converted
// back (pass_op), then the label as it was is written back.
db_outcome roll_back(database* db, int pass_op) {
  const dbformat::ProgressIdentity& id = db->record.identity();
  const dbformat::ProgressSlot slot = db->record.current();
  const bool again = slot.mode == dbformat::kProgressRollback;
  const uint64_t limit = again ? slot.limit : slot.done;
  const uint64_t start = again ? slot.done : id.data_start;
  db->op = pass_op;
  std::printf("Rolling back.\nProcessed:\n");
  std::fflush(stdout);
  if (limit > id.data_start) {
    dbformat::BatchGuard guard(&db->record, db->fd, dbformat::kProgressRollback, limit, limit);
    guard.UsePrints(db->run.print_sync_bytes);
    const db_outcome outcome =
        convert_range(db, std::max(start, id.data_start) / db->block_size + 1,
                      limit / db->block_size + 1, &guard);
    if (outcome != DB_DONE) return outcome;
  }
  if (write_at(db->fd, id.head.data(), id.head.size(), 0) < id.head.size() ||
      fdatasync(db->fd) != 0) {
    std::fprintf(stderr, "Error writing the original label block of %s: %s\n", db->name,
                 transfer_error_text(errno));
    return DB_FAIL;
  }
  return DB_DONE;
}

// A database with a progress record beside it (or -resume / -rollback
// given): report the record and complete or undo that run.
db_outcome recover(database* db) {
  uint64_t printed_after = 0;
  const recovery_action action = examine_record(db->run, db->name, db->fd, kRecordDatabase,
                                                "blocks", &db->record, &printed_after);
  if (action == RECOVER_QUIT) return DB_QUIT;
  if (action == RECOVER_REFUSE) return DB_SKIP;
  if (!label_from_record(db)) {
    std::fprintf(stderr, "%s: the progress record %s does not describe a database I can convert.\n",
                 db->name, db->record.path().c_str());
    return DB_SKIP;
  }
  int pass_op = 0;
  bool fatal = false;
  if (!recovery_keys(db->run, db->record.identity(), action, &pass_op, &fatal)) {
    return fatal ? DB_FAIL : DB_SKIP;
  }
  const std::vector<keyed_part> parts = keyed_parts(
      db->record, action, db->run.keys, db->block_size, 1, db->block_size, false, printed_after);
  if (!keys_fit_parts(db->fd, db->name, parts.data(), parts.size(), true)) return DB_SKIP;
  db_outcome outcome = lock_for_recovery(db);
  if (outcome != DB_DONE) return outcome;
  db->recorded = true;
  if (!still_at_its_path(db)) return DB_SKIP;
  std::string why;
  if (!restore_batch(db->fd, db->record, &why) ||
      !restore_printed(db->fd, db->record, action, db->run.keys, db->block_size, 1, db->block_size,
                       false, &why)) {
    std::fprintf(stderr, "Error restoring the blocks in flight of %s: %s\n", db->name, why.c_str());
    outcome = DB_FAIL;
  } else {
    outcome = action == RECOVER_RESUME ? resume_conversion(db) : roll_back(db, pass_op);
  }
  return end_run(db, outcome);
}

}  // namespace

db_outcome cvtdb(blockseal_run& run, const char* name) {
  database db(run);
  db.name = name;
  db.lock = lock_path_for(name);
  const bool recovering =
      run.opts.resume || run.opts.rollback || dbformat::ProgressRecordPresent(name);
  if (!recovering && !db.lock.empty() && lock_exists(db.lock)) {
    report_locked(name, db.lock);
    return DB_SKIP;
  }
  db.fd = open(name, O_RDWR | O_CLOEXEC);
  if (db.fd < 0) {
    std::fprintf(stderr, "Error opening %s: %s\n", name, std::strerror(errno));
    return DB_SKIP;
  }
  db_outcome outcome = recovering ? recover(&db) : convert(&db);
  if (db.fd >= 0) close(db.fd);
  // The keys served this file only.
  keyfile_keys_wipe(&run.keys);
  std::fflush(stdout);
  return outcome;
}
