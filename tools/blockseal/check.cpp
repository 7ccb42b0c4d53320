/*
 * Judges units of a file under up to two readings, decrypted with the key its label or header
 * names and as stored, and reports which reading holds where. check_file warns of pending records
 * and locks, then lets the first bytes choose check_journal or check_database. Both validate the
 * header fields before obtain_key fills run.keys, collect verdicts in a ScanResult, and pass it to
 * print_ranges and print_result. ScanDatabase walks a database's blocks through a callback, while
 * check_journal does its own reading. check_file wipes the keys after either returns, so the
 * checkers can return early.
 */
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block_iv.h"
#include "db_scan.h"
#include "file_io.h"
#include "journal_header.h"
#include "key_sample.h"
#include "label.h"
#include "lockfile.h"
#include "recovery.h"
#include "size_table.h"

namespace {

using dbformat::ScanResult;

// What the judged units of a file are: the text for each state, and which
// state the label (or header) stands for.
struct state_names {
  std::string first;    // reading 0 well formed: the state the label names
  // Stays empty for an unencrypted file, which has only one reading; print_result skips an empty
  // text.
  std::string second;   // reading 1 well formed: the file's other state
  std::string neither;  // no reading is well formed
};

// Reports, before the blocks are read, everything that says a conversion
// of the file may be under way or unfinished. A check goes on either way: it is what an
// administrator runs after an interrupted conversion, and a server that holds the database may
// change blocks while they are read, so the result can then be out of date.
// Returns true when a conversion's progress record is pending.
bool report_unfinished_work(const char* name) {
  // Only this record decides the return value. A lock adds a warning but leaves the verdict alone,
  // so a whole database in use by its server can still pass.
  const bool pending = dbformat::ProgressRecordPresent(name);
  report_pending_record(name, stdout);
  const std::string lock = lock_path_for(name);
  if (lock.empty() || !lock_exists(lock)) return pending;
  if (lock_is_ours(lock)) {
    std::printf(
        "Warning: %s is locked by blockseal (%s): a blockseal run is working on it or was "
        "interrupted.\n",
        name, lock.c_str());
  } else {
    std::printf(
        "Warning: %s is locked by Quarn (%s): the database may change while it is checked.\n", name,
        lock.c_str());
  }
  return pending;
}

std::string key_id_text(const unsigned char* id, size_t len) {
  return std::string(reinterpret_cast<const char*>(id), len);
}

void print_ranges(const ScanResult& r, const char* unit, const state_names& names) {
  for (const dbformat::ScanRange& range : r.ranges) {
    const std::string& what = range.state == dbformat::kScanFirst    ? names.first
                              : range.state == dbformat::kScanSecond ? names.second
                                                                     : names.neither;
    std::printf("%s %u to %u: %s (%llu judged).\n", unit, range.first, range.last, what.c_str(),
                static_cast<unsigned long long>(range.blocks));
  }
}

// Prints the verdict; true when the file is whole.
bool print_result(const ScanResult& r, const char* units, const state_names& names) {
  // A unit that passes under both readings gives no evidence of a mixture, so it is added to the
  // label's state and does not make the file less than whole.
  if (r.counts[dbformat::kScanBoth] != 0) {
    std::printf("%llu %s are well formed both as stored and decrypted; they count as %s.\n",
                static_cast<unsigned long long>(r.counts[dbformat::kScanBoth]), units,
                names.first.c_str());
  }
  if (r.failed) std::printf("The check stopped early: %s.\n", r.error.c_str());
  const uint64_t other = r.counts[dbformat::kScanSecond];
  const uint64_t neither = r.counts[dbformat::kScanNeither];
  // Nothing judged also counts as whole: with all counts zero, every map readable and no failure,
  // the test passes.
  const bool whole = other == 0 && neither == 0 && r.unreadable_maps.empty() && !r.failed;
  if (whole) {
    std::printf("Result: whole, %s.\n", names.first.c_str());
    return true;
  }
  const uint64_t same = r.counts[dbformat::kScanFirst] + r.counts[dbformat::kScanBoth];
  std::string parts;
  auto add = [&parts, units](uint64_t n, const std::string& what) {
    if (n == 0 || what.empty()) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " " + units + " " + what;
  };
  add(same, names.first);
  add(other, names.second);
  add(neither, names.neither);
  // With 90 blocks in the first state and 10 in the second, kinds is 2 and the verdict is "mixed".
  // If the scan failed after 90 good blocks, kinds is 1 and the verdict is "not whole".
  const int kinds = (same != 0) + (other != 0) + (neither != 0);
  std::printf("Result: %s%s%s.\n", kinds > 1 ? "mixed" : "not whole", parts.empty() ? "" : ": ",
              parts.c_str());
  return false;
}

// ---- Databases ----

int check_database(blockseal_run& run, int fd, const char* name, const unsigned char* first,
                   size_t got) {
  dbformat::Label label;
  if (!dbformat::DecodeLabel(first, got, &label)) {
    std::fprintf(stderr, "%s is neither a journal nor a database: it is too short.\n", name);
    return 1;
  }
  if (label.volume_count > 1) {
    std::fprintf(stderr, "Multivolume databases are not supported\n");
    return 1;
  }
  if (label.size_index == dbformat::kLegacySizeIndex) {
    std::fprintf(stderr, "Encryption is not supported for 2 KB databases.\n");
    return 1;
  }
  const dbformat::SizeConstants* sizes = dbformat::LookupSizeConstants(label.size_index);
  if (sizes == nullptr) {
    std::fprintf(stderr, "Unsupported block size index in label block: %u\n", label.size_index);
    return 1;
  }
  std::string key_id;
  if (label.encrypted) {
    if (!label.KeyIdLengthValid()) {
      std::fprintf(stderr, "Illegal database encryption key ID length in label block: %d\n",
                   label.key_id_header);
      return 1;
    }
    key_id = key_id_text(label.key_id.data(), label.key_id_len);
  }
  std::printf("Checking database %s (read-only).\n", name);
  std::printf("Label: %s, %u-byte blocks, %u blocks%s%s.\n",
              label.little_endian ? "little-endian" : "big-endian", sizes->BLSize, label.last_block,
              label.encrypted ? ", encrypted under key ID " : ", not encrypted", key_id.c_str());
  if (label.encrypted) {
    if (run.opts.inkeyfile == nullptr) {
      std::printf("-inkeyfile <arg> must be specified to check an encrypted database.\n");
      return 1;
    }
    // stderr is not held back with stdout, so the lines above are pushed out first to keep the
    // messages in order.
    std::fflush(stdout);
    if (obtain_key(run, static_cast<int>(label.key_id_len), label.key_id.data(), 0) != KEY_OK) {
      std::fprintf(stderr, "Error processing keyfile %s.\n", run.opts.inkeyfile);
      return 1;
    }
  }

  // Reading 0 is the block as the label says it is stored; reading 1, for
  // an encrypted database, the block as stored without decryption.
  std::vector<unsigned char> plain(sizes->BLSize);
  const keyfile_keys& keys = run.keys;
  const bool le = label.little_endian;
  const bool encrypted = label.encrypted;
  // The return value is the number of entries set in out. DecryptBlock takes the block number as
  // well as the key, so b must be the number the block has in the file.
  dbformat::BlockReadings readings = [&](uint32_t b, const uint8_t* raw, size_t size,
                                         dbformat::BlockReading out[2]) {
    if (!encrypted) {
      out[0] = {raw, le};
      return 1;
    }
    dbformat::DecryptBlock(raw, plain.data(), size, b, &keys.dec_ectx, &keys.dec_dctx);
    out[0] = {plain.data(), le};
    out[1] = {raw, le};
    return 2;
  };
  ScanResult result;
  dbformat::ScanDatabase(fd, label, *sizes, readings, &result);
  // Clears the last decrypted block; explicit_bzero is used because a plain memset before the
  // buffer's release may be optimized away.
  explicit_bzero(plain.data(), plain.size());

  state_names names;
  if (encrypted) {
    names.first = "encrypted under key ID " + key_id;
    names.second = "not encrypted";
    names.neither =
        "well formed neither under key ID " + key_id + " nor as stored (another key, or damaged)";
  } else {
    names.first = "not encrypted";
    names.neither = "not well formed as stored (encrypted, or damaged)";
  }
  print_ranges(result, "Blocks", names);
  for (uint32_t m : result.unreadable_maps) {
    std::printf("Map block %u is not a map block%s: the blocks it describes cannot be judged.\n", m,
                encrypted ? " under the key nor as stored" : "");
  }
  // The temporary string lasts until the end of the full expression, so its c_str() is valid
  // throughout the printf call.
  std::printf("Not judged: %llu blocks (free, all zeros, map-area blocks)%s.\n",
              static_cast<unsigned long long>(result.not_judged),
              result.blocks_of_unreadable_maps != 0
                  ? (", and " + std::to_string(result.blocks_of_unreadable_maps) +
                     " blocks whose map is unreadable")
                        .c_str()
                  : "");
  return print_result(result, "blocks", names) ? 0 : 1;
}

// ---- Journals ----

// Journal data has no structure this program knows, so a unit is judged by
// its bytes alone (key_sample.h).
constexpr uint32_t kMinJournalUnit = dbformat::kMinRandomUnit;

int check_journal(blockseal_run& run, int fd, const char* name, const journal_header& hdr) {
  if (hdr.version != 10 && hdr.version != 11) {
    std::fprintf(stderr, "%s has an incompatible format (version %d)\n", name, hdr.version);
    return 1;
  }
  const bool encrypted = hdr.key_id_len != 0;
  if (encrypted && hdr.key_id_len > kJournalMaxKeyId) {
    std::fprintf(stderr, "Illegal journal encryption key ID length in header block of %s: %u\n",
                 name, hdr.key_id_len);
    return 1;
  }
  if (encrypted && !subblock_size_usable(hdr.subblock_size)) {
    std::fprintf(stderr, "%s has an unusable encryption sub-block size (%u)\n", name,
                 hdr.subblock_size);
    return 1;
  }
  const std::string key_id = encrypted ? key_id_text(hdr.key_id, hdr.key_id_len) : "";
  const uint32_t sub = encrypted ? hdr.subblock_size : kJournalSubBlockSize;
  // Small sub-blocks are judged in groups so that LooksRandom is given at least kMinJournalUnit
  // bytes. unit must divide kJournalBlockSize, or the judging loop below would run past the
  // buffers.
  const uint32_t unit = std::max(sub, kMinJournalUnit);
  std::printf("Checking journal %s (read-only).\n", name);
  std::printf("Header: version %u, %s, %s%s, %u-byte sub-blocks.\n", hdr.version,
              hdr.little_endian ? "little-endian" : "big-endian",
              encrypted ? "encrypted under key ID " : "not encrypted", key_id.c_str(), sub);
  if (encrypted) {
    if (run.opts.inkeyfile == nullptr) {
      std::printf("-inkeyfile <arg> must be specified to check an encrypted journal file.\n");
      return 1;
    }
    std::fflush(stdout);
    if (obtain_key(run, static_cast<int>(hdr.key_id_len), hdr.key_id, 0) != KEY_OK) {
      std::fprintf(stderr, "Error processing keyfile %s.\n", run.opts.inkeyfile);
      return 1;
    }
  }

  static unsigned char block[kJournalBlockSize];
  static unsigned char plain[kJournalBlockSize];
  ScanResult result;
  // Block 0 holds the header that check_file already decoded, so data starts at block 1.
  uint32_t b = 1;
  for (;; ++b) {
    const off_t offset = static_cast<off_t>(b) * static_cast<off_t>(kJournalBlockSize);
    const size_t got = read_at(fd, block, kJournalBlockSize, offset);
    // A short read ends the loop, and read_at sets errno to 0 when the file simply ended. A
    // partial last block is therefore left unjudged without counting as a failure by itself.
    if (got < kJournalBlockSize) {
      if (errno != 0) {
        result.failed = true;
        result.error = "cannot read block " + std::to_string(b) + ": " + std::strerror(errno);
      }
      break;
    }
    // Sub-blocks are numbered by their file offset taken modulo 2^32.
    if (encrypted) {
      // The cast comes before the division, so numbering restarts at 4 GiB: at offset 4294967296
      // with 512-byte sub-blocks, first is 0 and not 8388608.
      const uint32_t first = static_cast<uint32_t>(offset) / sub;
      for (uint32_t i = 0; i < kJournalBlockSize / sub; ++i) {
        dbformat::DecryptBlock(block + i * sub, plain + i * sub, sub, first + i, &run.keys.dec_ectx,
                               &run.keys.dec_dctx);
      }
    }
    for (uint32_t at = 0; at < kJournalBlockSize; at += unit) {
      // A reading that does not look random sets its bit; both bits can be set, and 0 means
      // neither reading fits. An unencrypted journal is tested as stored and can set only the
      // first bit.
      uint8_t state = 0;
      if (!dbformat::LooksRandom(encrypted ? plain + at : block + at, unit))
        state |= dbformat::kScanFirst;
      if (encrypted && !dbformat::LooksRandom(block + at, unit)) state |= dbformat::kScanSecond;
      // Unlike the cipher's number, the reported one is divided from the full 64-bit offset. At
      // byte 66560 with 512-byte sub-blocks and a 1024-byte unit, first_sub is 130 and the range
      // recorded is 130 to 131.
      const uint64_t first_sub = (static_cast<uint64_t>(offset) + at) / sub;
      dbformat::RecordScanState(&result, static_cast<uint32_t>(first_sub),
                                static_cast<uint32_t>(first_sub + unit / sub - 1), state);
    }
  }
  explicit_bzero(plain, sizeof plain);
  // After a read that ended at end of file, b is the count of whole blocks, header included: b = 5
  // means blocks 0 to 4 were complete. The 64-bit cast keeps the product from wrapping.
  if (!result.failed && static_cast<uint64_t>(b) * kJournalBlockSize < hdr.end_offset) {
    result.failed = true;
    result.error = "the file ends at block " + std::to_string(b) + "; its header expects " +
                   std::to_string(hdr.end_offset / kJournalBlockSize);
  }

  state_names names;
  if (encrypted) {
    names.first = "encrypted under key ID " + key_id;
    names.second = "not encrypted";
    names.neither = "random under key ID " + key_id + " and as stored (another key)";
  } else {
    names.first = "not encrypted";
    names.neither = "random as stored (encrypted)";
  }
  std::printf("Data blocks: %u.\n", b - 1);
  print_ranges(result, "Sub-blocks", names);
  return print_result(result, "sub-blocks", names) ? 0 : 1;
}

}  // namespace

int check_file(blockseal_run& run) {
  const char* name = run.opts.check;
  const bool pending = report_unfinished_work(name);
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "Error opening %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  static unsigned char first[kJournalBlockSize];
  const size_t got = read_at(fd, first, sizeof first, 0);
  int status;
  journal_header hdr;
  // Only a full block with a valid journal header is taken as a journal; everything else, short
  // files included, goes to check_database, which rejects what it cannot decode as a label.
  if (got == sizeof first && decode_journal_header(first, got, &hdr)) {
    status = check_journal(run, fd, name, hdr);
  } else {
    status = check_database(run, fd, name, first, got);
  }
  close(fd);
  // Runs whatever the status, so no early return in the checkers leaves key material in run.keys.
  keyfile_keys_wipe(&run.keys);
  // A file with a conversion pending is not whole, however its blocks read.
  if (pending && status == 0) {
    std::printf("Result: a conversion is pending (progress record).\n");
    status = 1;
  }
  std::fflush(stdout);
  return status;
}
