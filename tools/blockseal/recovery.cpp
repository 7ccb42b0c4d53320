/*
 * Brings an interrupted conversion, described by its progress record, to a point where a resume or
 * rollback pass can take it up. examine_record settles the action, recovery_keys turns it into a
 * decrypt/encrypt pass with keys in run.keys, and keyed_parts with keys_fit_parts tries those keys
 * on the file itself. restore_batch and restore_printed undo writes that were in flight, one from
 * saved bytes, the other by working them out. The remaining functions size, create, keep, remove
 * and report the record. Throughout, the action says what comes next, while the record's mode says
 * what was interrupted.
 */
#include "recovery.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "answer.h"
#include "file_io.h"
#include "print_restore.h"

namespace {

using dbformat::ProgressFile;
using dbformat::ProgressIdentity;
using dbformat::ProgressKeyId;

// Key IDs are counted bytes with no terminator to rely on, so the length has to go along with the
// pointer.
std::string id_text(const ProgressKeyId& k) {
  return std::string(reinterpret_cast<const char*>(k.bytes), k.len);
}

// "encrypting under key ID B", and so on.
std::string operation_text(const ProgressIdentity& id) {
  // The high half of the byte is the kind of file and must be masked off: 0x13, a database record,
  // gives 3, which equals neither single bit and so reads as a re-encryption.
  const int op = id.operation & 3;
  if (op == kOpEncrypt) return "encrypting it under key ID " + id_text(id.out_key);
  if (op == kOpDecrypt) return "decrypting it (key ID " + id_text(id.in_key) + ")";
  return "re-encrypting it from key ID " + id_text(id.in_key) + " to key ID " + id_text(id.out_key);
}

// How far the run came, in the record's units: up to `reached`.
std::string progress_text(const ProgressFile& record, const char* units, uint64_t reached) {
  const ProgressIdentity& id = record.identity();
  const dbformat::ProgressSlot& s = record.current();
  const uint64_t total = (id.data_end - id.data_start) / id.unit_size;
  // Offsets are unsigned, so one below data_start would wrap to a huge count without the guard.
  // With data_start 8192 and units of 4096, offset 20480 counts as 3 units and offset 0 as none.
  auto count = [&](uint64_t at) {
    return at > id.data_start ? (at - id.data_start) / id.unit_size : 0;
  };
  std::string text;
  if (s.mode == dbformat::kProgressRollback) {
    // A rollback is measured against `limit`, the end of what the forward run had converted, and
    // not against the whole file: units past it need no restoring.
    text = "it was being rolled back: " + std::to_string(count(reached)) + " of the " +
           std::to_string(count(s.limit)) + " " + units + " it had converted are restored";
  } else if (reached < id.data_start) {
    text = std::string("no ") + units + " had been converted yet";
  } else {
    text = std::to_string(count(reached)) + " of " + std::to_string(total) + " " + units +
           " had been converted";
  }
  return text;
}

// Reports the record of `name`, whose run came up to `reached`
// (dbformat::PrintedAfterUpTo: the writes its sector prints cover count as
// far as the file shows them wholly made).
void describe(const char* name, const ProgressFile& record, const char* units, std::FILE* out,
              uint64_t reached) {
  std::fprintf(out, "%s: a blockseal run that was interrupted left the progress record %s.\n", name,
               record.path().c_str());
  std::fprintf(out, "That run was %s; %s.\n", operation_text(record.identity()).c_str(),
               progress_text(record, units, reached).c_str());
}

// The lengths are compared first, so an ID that is only a prefix of the other does not match and
// memcmp stays within both.
bool same_key_id(const unsigned char* got, int got_len, const ProgressKeyId& want) {
  return got_len == want.len && std::memcmp(got, want.bytes, want.len) == 0;
}

}  // namespace

// The checks go from the record to the file: it must load, come from this tool and kind of file,
// and match the open file before its contents are reported or a choice is offered. A failed check
// prints its own reason and returns RECOVER_REFUSE.
recovery_action examine_record(blockseal_run& run, const char* name, int fd, uint8_t kind,
                               const char* units, ProgressFile* record, uint64_t* printed_after) {
  const std::string path = dbformat::ProgressRecordPath(name);
  std::string why;
  switch (record->Load(path, &why)) {
    case ProgressFile::kLoaded:
      break;
    case ProgressFile::kAbsent:
      std::fprintf(stderr, "%s: there is no interrupted run to resume or roll back (no %s).\n",
                   name, path.c_str());
      return RECOVER_REFUSE;
    case ProgressFile::kBusy:
      std::fprintf(stderr,
                   "%s is being converted by another blockseal run now (its progress record %s "
                   "is in use). Nothing was changed.\n",
                   name, path.c_str());
      return RECOVER_REFUSE;
    case ProgressFile::kDamaged:
      std::fprintf(stderr,
                   "%s: the progress record %s cannot be used: %s.\nNothing was changed. Check "
                   "the file (blockseal -check), then restore it from a backup or remove the "
                   "record.\n",
                   name, path.c_str(), why.c_str());
      return RECOVER_REFUSE;
  }
  const ProgressIdentity& id = record->identity();
  // A journal record (0x21, say) met while handling a database gives 0x20 against a kind of 0x10
  // and is refused. Low bits of 0 name neither decryption nor encryption, so there would be no
  // pass to complete or undo.
  if (id.tool != dbformat::kToolBlockseal || (id.operation & 0xF0) != kind ||
      (id.operation & 3) == 0) {
    std::fprintf(stderr,
                 "%s: the progress record %s was not left by blockseal converting this kind of "
                 "file.\nNothing was changed; finish or undo that run with the program that "
                 "left it.\n",
                 name, path.c_str());
    return RECOVER_REFUSE;
  }
  if (!dbformat::ProgressMatchesFile(id, fd, &why)) {
    std::fprintf(stderr,
                 "%s: the progress record %s does not belong to this file: %s.\nNothing was "
                 "changed. If that run is no longer wanted, remove the record.\n",
                 name, path.c_str(), why.c_str());
    return RECOVER_REFUSE;
  }
  const settings& o = run.opts;
  // Reported as information when the user has chosen what to do (or is
  // asked now), as the reason for refusing otherwise.
  *printed_after = dbformat::PrintedAfterUpTo(fd, *record);
  describe(name, *record, units, o.interactive || o.resume || o.rollback ? stdout : stderr,
           *printed_after);
  const bool rolling_back = record->current().mode == dbformat::kProgressRollback;
  recovery_action action = RECOVER_REFUSE;
  // The options outrank the menu, and -resume is looked at before -rollback.
  if (o.resume) {
    action = RECOVER_RESUME;
  } else if (o.rollback) {
    action = RECOVER_ROLLBACK;
  } else if (o.interactive) {
    std::printf(
        "\n1) Resume the interrupted run\n2) Roll the file back to its state before "
        "it\n3) Quit\n\nSelect: ");
    const int answer = read_answer();
    // Quit is the default: whatever is not 1 or 2, the menu's 3 included, leaves without choosing
    // a pass.
    if (answer != '1' && answer != '2') return RECOVER_QUIT;
    action = answer == '1' ? RECOVER_RESUME : RECOVER_ROLLBACK;
  } else {
    std::fprintf(stderr,
                 "Run blockseal again with -resume to complete that run (with the same keys), "
                 "or with -rollback to restore the file to its state before it. Nothing was "
                 "changed.\n");
    return RECOVER_REFUSE;
  }
  // This is tested after the choice so that it covers the menu as well as the option. A rollback
  // under way has already returned units at the start of the file to their old state, which a
  // forward pass would take for converted ones.
  if (action == RECOVER_RESUME && rolling_back) {
    std::fprintf(stderr, "%s: a rollback was under way; it can only be completed (-rollback).\n",
                 name);
    return RECOVER_REFUSE;
  }
  return action;
}

// A rollback runs the conversion backwards, so keys and options trade places. For a run that only
// encrypted (op 2), rolling back gives decrypts set and encrypts clear: just out_key is asked for,
// with the -outkeyfile value moved into the input slot, and *pass_op becomes kOpDecrypt. In
// interactive mode *fatal starts out true, so there a failure of any sort ends the run.
bool recovery_keys(blockseal_run& run, const ProgressIdentity& id, recovery_action action,
                   int* pass_op, bool* fatal) {
  const int op = id.operation & 3;
  *fatal = run.opts.interactive != 0;
  if (!run.opts.interactive) {
    // These two tests go by what the interrupted run did, not by what the pass will do, and so
    // must come before the options are swapped.
    if ((op & kOpDecrypt) && run.opts.inkeyfile == nullptr) {
      std::printf("-inkeyfile <arg> must be specified: the interrupted run decrypted.\n");
      return false;
    }
    if ((op & kOpEncrypt) && run.opts.outkeyfile == nullptr) {
      std::printf("-outkeyfile <arg> must be specified: the interrupted run encrypted.\n");
      return false;
    }
  }
  // The keys are asked for with the same options (or prompts) as for the
  // interrupted run: its input key through -inkeyfile, its output key
  // through -outkeyfile, whichever way the pass uses them.
  key_result got = KEY_OK;
  const bool rollback = action == RECOVER_ROLLBACK;
  // The swap is only for the obtain_key calls. Each return below this point first puts the saved
  // options back, or later users of run.opts would find input and output exchanged.
  const settings saved = run.opts;
  if (rollback) {
    std::swap(run.opts.inkeyfile, run.opts.outkeyfile);
    std::swap(run.opts.inuser, run.opts.outuser);
    std::swap(run.opts.inpass, run.opts.outpass);
  }
  // The key the pass decrypts with, and the one it encrypts with.
  const bool decrypts = rollback ? (op & kOpEncrypt) : (op & kOpDecrypt);
  // Together with the line before, this exchanges the roles: undoing an encryption decrypts, and
  // undoing a decryption encrypts. A re-encryption does both either way, with the two IDs
  // exchanged.
  const bool encrypts = rollback ? (op & kOpDecrypt) : (op & kOpEncrypt);
  const ProgressKeyId& dec_id = rollback ? id.out_key : id.in_key;
  const ProgressKeyId& enc_id = rollback ? id.in_key : id.out_key;
  if (decrypts) {
    std::printf("Access the key the pass decrypts with\n(key ID = %s)\n", id_text(dec_id).c_str());
    got = obtain_key(run, dec_id.len, dec_id.bytes, 0);
  }
  if (got == KEY_OK && encrypts) {
    std::printf("Access the key the pass encrypts with\n(key ID = %s)\n", id_text(enc_id).c_str());
    // The ID passed here is again that of the decrypting key, with length 0 when the pass has
    // none. The wanted encrypting ID is not passed, which is why the key obtained is compared with
    // it afterwards.
    got = obtain_key(run, decrypts ? dec_id.len : 0, dec_id.bytes, 1);
    // Going on with another key would leave the units still to be written under a different key
    // from those the interrupted run had finished.
    if (got == KEY_OK &&
        !same_key_id(run.keys.out_enc_key_id, run.keys.out_enc_key_id_len, enc_id)) {
      std::fprintf(stderr,
                   "The key obtained (key ID = %.*s) is not the one the interrupted run used "
                   "(key ID = %s).\n",
                   run.keys.out_enc_key_id_len,
                   reinterpret_cast<const char*>(run.keys.out_enc_key_id), id_text(enc_id).c_str());
      run.opts = saved;
      return false;
    }
  }
  run.opts = saved;
  if (got == KEY_FATAL) *fatal = true;
  if (got == KEY_FAILED) std::fprintf(stderr, "Error processing keyfile.\n");
  *pass_op = (decrypts ? kOpDecrypt : 0) | (encrypts ? kOpEncrypt : 0);
  return got == KEY_OK;
}

// Stops at the first part whose sample refutes its key, so one message is printed at most. A part
// whose sample does not refute the key counts as fitting, which is weaker than proof that the key
// is right.
bool keys_fit_parts(int fd, const char* name, const keyed_part* parts, size_t count,
                    bool interrupted) {
  for (size_t i = 0; i < count; ++i) {
    const keyed_part& part = parts[i];
    const dbformat::KeySample sample = dbformat::SampleUnderKey(fd, part.range);
    if (!sample.Refutes()) continue;
    std::fprintf(stderr,
                 "%s: the key given for key ID %s does not decrypt %s (%llu units judged from "
                 "offset %llu, all random): it is not the key %s. Nothing was changed.\n",
                 name, id_text(*part.key).c_str(),
                 interrupted ? "what the interrupted run left under that ID" : "the file",
                 static_cast<unsigned long long>(sample.judged),
                 static_cast<unsigned long long>(part.range.from),
                 interrupted ? "that run used" : "the file is encrypted with");
    return false;
  }
  return true;
}

bool input_key_fits(int fd, const char* name, const dbformat::KeyedRange& range,
                    const unsigned char* id, size_t id_len) {
  ProgressKeyId key;
  // The ID is cut to what the fixed array holds, so a longer one from a file label cannot overrun
  // it. It serves only to name the key in the message; the test itself uses the contexts in
  // `range`.
  key.len = static_cast<uint8_t>(std::min(id_len, dbformat::kProgressMaxKeyId));
  std::memcpy(key.bytes, id, key.len);
  const keyed_part part{range, &key};
  return keys_fit_parts(fd, name, &part, 1, false);
}

namespace {

// The file's two states, before the run and after it, with the keys
// obtained for `action`.
struct run_states {
  keyed_part old_state;
  keyed_part new_state;
};

// The parts returned point into `id` and `keys`, so both must outlive them. Which contexts a state
// gets depends on `action`, because recovery_keys put the run's input key in the decrypting place
// for a resume and in the encrypting place for a rollback.
run_states states_of(const ProgressIdentity& id, recovery_action action, const keyfile_keys& keys,
                     uint32_t old_chain, uint32_t number_base, uint32_t new_chain,
                     bool offset_wraps) {
  const int op = id.operation & (kOpDecrypt | kOpEncrypt);
  // A resume decrypts with the run's input key and encrypts with its output
  // key; a rollback the other way round.
  const bool resume = action == RECOVER_RESUME;
  auto under = [&](uint32_t chain, bool pass_decrypt_key, const ProgressKeyId& key) {
    keyed_part p;
    p.range.chain = chain;
    p.range.number_base = number_base;
    p.range.offset_wraps = offset_wraps;
    p.range.ectx = pass_decrypt_key ? &keys.dec_ectx : &keys.enc_ectx;
    p.range.dctx = pass_decrypt_key ? &keys.dec_dctx : &keys.enc_dctx;
    p.key = &key;
    return p;
  };
  // A chain of 0: not encrypted before the run, or not after it.
  return {under((op & kOpDecrypt) ? old_chain : 0, resume, id.in_key),
          under((op & kOpEncrypt) ? new_chain : 0, !resume, id.out_key)};
}

}  // namespace

// Bytes between gap and gap_end may be in either state and belong to no part. Take data from 8192
// to 81920, done and batch_offset 32768, batch_length 16384 and no prints: gap is 32768 and
// gap_end 49152. A forward run then gives the new state for 8192 to 32768 and the old one for
// 49152 to 81920.
std::vector<keyed_part> keyed_parts(const ProgressFile& record, recovery_action action,
                                    const keyfile_keys& keys, uint32_t old_chain,
                                    uint32_t number_base, uint32_t new_chain, bool offset_wraps,
                                    uint64_t printed_after) {
  const ProgressIdentity& id = record.identity();
  const dbformat::ProgressSlot& slot = record.current();
  const run_states states =
      states_of(id, action, keys, old_chain, number_base, new_chain, offset_wraps);
  const keyed_part& old_state = states.old_state;
  const keyed_part& new_state = states.new_state;
  // What the pass in flight may have left in either state: its batch, or
  // what its sector prints cover.
  const uint64_t gap =
      std::max(slot.batch_length != 0 ? std::min(slot.batch_offset, slot.done) : slot.done,
               std::min(printed_after, slot.prints_end));
  // The gap ends at the furthest point the pass may have written: what is done, the end of a saved
  // batch, or the end of the prints. Erring towards a wider gap costs only units to sample, while
  // a narrow one could blame a good key for half-written data.
  const uint64_t gap_end =
      std::max({slot.done, slot.batch_length != 0 ? slot.batch_offset + slot.batch_length : 0,
                slot.prints_end});
  const uint64_t start = id.data_start;
  auto part = [](keyed_part p, uint64_t from, uint64_t to) {
    p.range.from = from;
    p.range.to = to;
    return p;
  };
  // Forward: converted up to the batch, as before from its end. Rollback:
  // back as before up to the batch, converted from its end to the limit,
  // never converted past it.
  if (slot.mode == dbformat::kProgressRollback) {
    // With the same figures and a limit of 65536, this gives the old state for 8192 to 32768, the
    // new one for 49152 to 65536 and the old one again from 65536. Should the gap reach past the
    // limit, the last part starts at the gap's end.
    return {part(old_state, start, std::max(gap, start)),
            part(new_state, std::max(gap_end, start), std::max(slot.limit, start)),
            part(old_state, std::max({slot.limit, gap_end, start}), id.data_end)};
  }
  return {part(new_state, start, std::max(gap, start)),
          part(old_state, std::max(gap_end, start), id.data_end)};
}

// Writes the same saved bytes to the same place each time, so it can be repeated after another
// interruption. Without a batch in flight it succeeds without touching the file.
bool restore_batch(int fd, const ProgressFile& record, std::string* why) {
  const dbformat::ProgressSlot& s = record.current();
  if (s.batch_length == 0) return true;
  if (write_at(fd, record.batch().data(), s.batch_length, static_cast<off_t>(s.batch_offset)) <
      s.batch_length) {
    *why = transfer_error_text(errno);
    return false;
  }
  // Until this returns, the restored bytes may exist in memory only, so success is not reported
  // before it.
  if (fdatasync(fd) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

// Two directions are at work here. `action` tells which contexts hold which key now, while the
// record's mode tells which state the interrupted pass was writing. They differ when a forward run
// is to be rolled back: `before` is then still the old state, but its key sits in the encrypting
// contexts.
bool restore_printed(int fd, const ProgressFile& record, recovery_action action,
                     const keyfile_keys& keys, uint32_t old_chain, uint32_t number_base,
                     uint32_t new_chain, bool offset_wraps, std::string* why) {
  const run_states states =
      states_of(record.identity(), action, keys, old_chain, number_base, new_chain, offset_wraps);
  // A rollback pass writes the state before the run over the one after it.
  const bool rollback = record.current().mode == dbformat::kProgressRollback;
  const keyed_part& before = rollback ? states.new_state : states.old_state;
  const keyed_part& after = rollback ? states.old_state : states.new_state;
  return dbformat::RestoreBeforePrints(fd, record, before.range, after.range, why);
}

// The file's size has the last word over the run size: a setting of 1 MiB with runs of 4 MiB over
// 3 MiB of data gives 3 MiB. The comparison before the subtraction keeps an empty range from
// wrapping, and the result is at least 1.
uint64_t record_batch_bytes(const blockseal_run& run, uint64_t run_bytes, uint64_t data_start,
                            uint64_t data_end) {
  uint64_t bytes = std::max(run.batch_bytes, run_bytes);
  if (data_end > data_start) bytes = std::min(bytes, data_end - data_start);
  return std::max<uint64_t>(bytes, 1);
}

// run_blocks only decides whether `run_units` counts. A batch of 1048576 bytes with units of 8192
// holds 128, which is the answer when run_blocks is 0; otherwise a `run_units` of 4 gives 4. The
// floor of 1 matters because convert_runs divides by the units per run.
size_t record_run_units(const blockseal_run& run, size_t run_units, uint64_t batch_max,
                        size_t unit_size) {
  const uint64_t batch_units = batch_max / unit_size;
  const uint64_t units =
      run.run_blocks != 0 ? std::min<uint64_t>(run_units, batch_units) : batch_units;
  return static_cast<size_t>(std::max<uint64_t>(1, units));
}

// `id` is a copy, so the tool and file identity filled in here do not reach the caller's. The file
// is identified before the record is created because examine_record later matches the record
// against the file by that identity.
bool create_record(const char* name, int fd, ProgressIdentity id, ProgressFile* record) {
  id.tool = dbformat::kToolBlockseal;
  std::string why;
  if (!dbformat::ProgressIdentifyFile(fd, &id)) {
    std::fprintf(stderr, "Error examining %s: %s\n", name, std::strerror(errno));
    return false;
  }
  const std::string path = dbformat::ProgressRecordPath(name);
  if (!record->Create(path, id, &why)) {
    std::fprintf(stderr, "Error creating progress record %s: %s. Nothing was changed.\n",
                 path.c_str(), why.c_str());
    return false;
  }
  return true;
}

// A failure matters even though the data is complete: a record left behind would make the finished
// conversion look interrupted to examine_record.
bool finish_record(ProgressFile* record) {
  std::string why;
  if (record->Remove(&why)) return true;
  std::fprintf(stderr, "Error removing progress record %s: %s\n", record->path().c_str(),
               why.c_str());
  return false;
}

void keep_record(ProgressFile* record, int fd) {
  std::string why;
  // This is the same test examine_record makes, so a record that fails it now would be refused by
  // a later -resume or -rollback. It is removed without a message, and the advice below is printed
  // only for a record that can still serve.
  if (!dbformat::ProgressMatchesFile(record->identity(), fd, &why)) {
    record->Remove(&why);
    return;
  }
  std::fprintf(stderr,
               "The progress record %s is kept: run blockseal again with -resume to complete "
               "the conversion, or with -rollback to undo it.\n",
               record->path().c_str());
}

// Works from the name alone, with no open file. For kOther the lookup supplies its own warning,
// and the function returns before reading the record's identity, which the description further
// down depends on.
void report_pending_record(const char* name, std::FILE* out) {
  ProgressFile record;
  const dbformat::PendingProgress look =
      dbformat::LookAtPendingProgress(name, dbformat::kToolBlockseal, &record);
  if (look.kind == dbformat::PendingProgress::kNone) return;
  if (look.kind == dbformat::PendingProgress::kOther) {
    std::fprintf(out, "%s\n", look.warning.c_str());
    return;
  }
  const char* units =
      (record.identity().operation & 0xF0) == kRecordJournal ? "journal blocks" : "blocks";
  std::fprintf(out, "Warning: a progress record is pending: ");
  describe(name, record, units, out, dbformat::PrintedAfterUpTo(name, record));
  std::fprintf(out,
               "Complete that run with blockseal -resume, or undo it with blockseal -rollback.\n");
}
