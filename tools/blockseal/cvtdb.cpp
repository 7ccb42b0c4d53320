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
#include "run_pipeline.h"
#include "settings.h"
#include "size_table.h"

namespace {

enum operation { OP_DECRYPT = 1, OP_ENCRYPT = 2, OP_REENCRYPT = OP_DECRYPT | OP_ENCRYPT };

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
};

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
// keyfile ends the run.
db_outcome key_for(database* db, int id_len, const unsigned char* id, int direction,
                   db_outcome outcome) {
  switch (obtain_key(db->run, id_len, id, direction)) {
    case KEY_OK:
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

// Takes the lock file and writes the new label. After DB_DONE the lock file
// (if any) is ours and must be removed on every path.
db_outcome lock_and_write_label(database* db) {
  if (!db->lock.empty()) {
    switch (take_lock(db->lock)) {
      case LOCK_TAKEN:
        break;
      case LOCK_HELD:
        report_locked(db->name, db->lock);
        return DB_FAIL;
      case LOCK_CREATE_FAILED:
        std::fprintf(stderr, "Error creating lockfile %s.\n", db->lock.c_str());
        return DB_FAIL;
      case LOCK_WRITE_FAILED:
        std::fprintf(stderr, "Error writing to lockfile %s.\n", db->lock.c_str());
        // Nothing was changed in the database; do not leave it locked.
        release_lock(db->lock);
        return DB_FAIL;
    }
  }
  if (!same_file(db->fd, db->name)) {
    // Renamed over while the keys were being obtained: converting the file
    // that was opened would change a file no longer at that path.
    std::fprintf(stderr,
                 "%s was replaced by another file after it was opened; neither was changed.\n",
                 db->name);
    release_lock(db->lock);
    return DB_SKIP;
  }
  size_t put = write_at(db->fd, db->raw, sizeof db->raw, 0);
  if (put < sizeof db->raw) {
    int err = errno;
    // Put back whatever part of the old label was overwritten.
    if (put > 0) write_at(db->fd, db->original, put, 0);
    std::fprintf(stderr, "Error writing new label block to primary volume: %s\n",
                 transfer_error_text(err));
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
  if (db->blocks < 2) return DB_DONE;

  run_job job;
  job.fd = db->fd;
  job.unit_size = bs;
  job.first = 2;
  job.count = db->blocks - 1;
  job.offset_base = 1;
  job.run_units = std::min(kMaxRunBlocks, std::max(kMinRunBlocks, kRunBytes / bs));
  job.threads = conversion_threads();
  job.convert = [db](uint64_t first, size_t n, const unsigned char* in, unsigned char* out,
                     std::string* message) { return convert_run(*db, first, n, in, out, message); };
  job.before_write = [db](uint64_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) progress(*db, first + i);
  };
  const run_result r = convert_runs(job);
  const uint32_t b = static_cast<uint32_t>(r.unit);
  switch (r.end) {
    case RUN_DONE:
      return DB_DONE;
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
  }
  return DB_FAIL;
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
    outcome = DB_FAIL;
  }
  if (outcome == DB_DONE) {
    int fd = db->fd;
    db->fd = -1;
    if (close(fd) != 0) {
      std::fprintf(stderr, "Error writing %s: %s\n", db->display.c_str(), std::strerror(errno));
      outcome = DB_FAIL;
    } else {
      std::printf("\r%u blocks (done!)\n", db->blocks);
    }
  }
  release_lock(db->lock);
  return outcome;
}

}  // namespace

db_outcome cvtdb(blockseal_run& run, const char* name) {
  database db(run);
  db.name = name;
  db.lock = lock_path_for(name);
  if (!db.lock.empty() && lock_exists(db.lock)) {
    report_locked(name, db.lock);
    return DB_SKIP;
  }
  db.fd = open(name, O_RDWR | O_CLOEXEC);
  if (db.fd < 0) {
    std::fprintf(stderr, "Error opening %s: %s\n", name, std::strerror(errno));
    return DB_SKIP;
  }
  db_outcome outcome = convert(&db);
  if (db.fd >= 0) close(db.fd);
  // The keys served this file only.
  keyfile_keys_wipe(&run.keys);
  std::fflush(stdout);
  return outcome;
}
