// Completing or undoing a conversion that was interrupted, from the
// progress record it left beside the file (FILE.progress): what the record
// says, which of the two the user wants, and the keys for it. The database
// and journal procedures do the writing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "key_sample.h"
#include "progress_file.h"
#include "settings.h"

// The operation as the record stores it: the kind of file and the
// conversion's decrypt (1) and encrypt (2) bits.
inline constexpr uint8_t kRecordDatabase = 0x10;
inline constexpr uint8_t kRecordJournal = 0x20;
inline constexpr int kOpDecrypt = 1;
inline constexpr int kOpEncrypt = 2;

enum recovery_action {
  RECOVER_RESUME,    // complete the conversion
  RECOVER_ROLLBACK,  // undo it
  RECOVER_QUIT,      // the user chose Quit
  RECOVER_REFUSE,    // not to be touched: the reason has been printed
};

// Loads the record beside `name` (open as `fd`, a file of kind `kind`),
// checks that it belongs to this file, reports it and settles what to do
// (the options, or the menu in interactive mode). On RECOVER_RESUME or
// RECOVER_ROLLBACK the record is loaded in *record, and *printed_after is
// where the units the interrupted pass left wholly written end
// (dbformat::PrintedAfterUpTo), for keyed_parts.
recovery_action examine_record(blockseal_run& run, const char* name, int fd, uint8_t kind,
                               const char* units, dbformat::ProgressFile* record,
                               uint64_t* printed_after);

// Obtains the keys of the pass `action` makes over the file whose record
// is `id`, checking that they are the keys the interrupted run used. Sets
// *pass_op to the pass's decrypt/encrypt bits (a rollback decrypts with the
// run's output key and encrypts with its input key). False after a failure
// whose message has been printed; *fatal when the run must end with 1.
bool recovery_keys(blockseal_run& run, const dbformat::ProgressIdentity& id, recovery_action action,
                   int* pass_op, bool* fatal);

// A part of a file that an interrupted run left under one key, and that
// key's ID.
struct keyed_part {
  dbformat::KeyedRange range;
  const dbformat::ProgressKeyId* key = nullptr;
};

// Whether the keys obtained are the ones the parts of the file are under,
// asked of the file itself (key_sample.h): another key under the same ID
// would turn what it decrypts into random bytes, and, taking up an
// interrupted run (`interrupted`), would leave the file under two keys. A
// key that every unit judged of its part shows to be another is refused
// with a message naming it. Reads only.
bool keys_fit_parts(int fd, const char* name, const keyed_part* parts, size_t count,
                    bool interrupted);

// The same for a fresh run: whether the input key, named by the `id_len`
// bytes at `id` of the file's label or header, is the one `range` is under.
bool input_key_fits(int fd, const char* name, const dbformat::KeyedRange& range,
                    const unsigned char* id, size_t id_len);

// The parts of the file whose record is `record` that lie under a key, as
// the interrupted run left them (the batch in flight aside), with the keys
// obtained for `action`: blocks of the state before the run in chains of
// `old_chain` bytes, converted ones in chains of `new_chain` bytes.
// `printed_after` is where the units that writes guarded by prints left
// wholly written end (dbformat::PrintedAfterUpTo; 0 without prints): the
// interrupted pass had brought them to its own state.
std::vector<keyed_part> keyed_parts(const dbformat::ProgressFile& record, recovery_action action,
                                    const keyfile_keys& keys, uint32_t old_chain,
                                    uint32_t number_base, uint32_t new_chain, bool offset_wraps,
                                    uint64_t printed_after = 0);

// Writes the original bytes of the batch in flight back into the file and
// makes them durable. False after a failure, with the reason in *why.
bool restore_batch(int fd, const dbformat::ProgressFile& record, std::string* why);

// The same for writes guarded by sector prints: every block the
// interrupted pass may have written since the file was last durable gets
// its bytes from before that pass back (worked out with the keys obtained
// for `action`; chains as keyed_parts takes them), and the file is made
// durable. False after a failure, with the reason in *why.
bool restore_printed(int fd, const dbformat::ProgressFile& record, recovery_action action,
                     const keyfile_keys& keys, uint32_t old_chain, uint32_t number_base,
                     uint32_t new_chain, bool offset_wraps, std::string* why);

// The batch size for a record over units [data_start, data_end) that are
// written in runs of `run_bytes`: the run's setting, at least one run, at
// most what the file holds.
uint64_t record_batch_bytes(const blockseal_run& run, uint64_t run_bytes, uint64_t data_start,
                            uint64_t data_end);

// Units per run of a conversion protected by a record whose batches hold
// `batch_max` bytes: each run is one batch, so a whole batch when the build
// leaves the run size open, else the build's `run_units` (never more than a
// batch, since a record left by another build may have smaller ones).
size_t record_run_units(const blockseal_run& run, size_t run_units, uint64_t batch_max,
                        size_t unit_size);

// Most bytes the runs of a conversion hold in memory (as read and as
// converted, per thread); fewer threads are used beyond it.
inline constexpr size_t kRunBufferBudget = size_t{128} << 20;

// Creates the record for a fresh conversion of the file open as `fd`.
// False after a failure, whose message has been printed.
bool create_record(const char* name, int fd, dbformat::ProgressIdentity id,
                   dbformat::ProgressFile* record);

// Removes the record after the last write is durable; a failure is printed.
bool finish_record(dbformat::ProgressFile* record);

// After a conversion of the file open as `fd` stopped part-way: the record
// stays for a later -resume or -rollback, and the user is told so. A record
// the file no longer matches (cut short, replaced) could serve neither and
// is removed.
void keep_record(dbformat::ProgressFile* record, int fd);

// The lines `blockseal -check` prints for a record beside `name`, or
// nothing when there is none.
void report_pending_record(const char* name, std::FILE* out);
