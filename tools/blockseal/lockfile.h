// The lock file that keeps the database server away from a database while
// blockseal rewrites it: "quarn.lck" beside a file named QUARN.DAT.
#pragma once

#include <string>

// The lock path of database `name`: when the name is longer than 8
// characters and ends in "QUARN.DAT" or "quarn.dat", the same path ending in
// "quarn.lck"; otherwise empty (such a database has no lock file).
std::string lock_path_for(const std::string& name);

// True when `path` names an existing file.
bool lock_exists(const std::string& path);

// True when the lock file at `path` holds this program's own mark, left by
// a run that was interrupted (or is still running).
bool lock_is_ours(const std::string& path);

enum lock_result {
  LOCK_TAKEN,          // created and holding the program's name
  LOCK_HELD,           // someone else's lock file is there
  LOCK_CREATE_FAILED,  // it could not be created
  LOCK_WRITE_FAILED,   // it was created but the name could not be written
};

// Creates the lock file and writes "\tblockseal" into it. Creation is
// exclusive, so a server or another run that locks the database between
// the earlier check and this call is not overridden. On LOCK_WRITE_FAILED
// the half-written file is left in place.
lock_result take_lock(const std::string& path);

// Removes the lock file this run created.
void release_lock(const std::string& path);
