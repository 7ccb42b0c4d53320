// Access to the instance registry "quarn.reg", the file in which every
// Quarn installation on the host records itself.
//
// A plain procedural unit with C linkage: one registry is open at a time per
// process, kept in the process-wide variables below. The read and write
// operations never return an error: on any failure they release the file,
// report on standard error and end the process with exit status 1. Not safe
// for use by several threads at once; processes coordinate through
// whole-file record locks (writers exclusive, stable readers shared).
//
// Directory arguments are NUL-terminated paths ending in '/'; the file is
// the directory followed directly by "quarn.reg".
#ifndef ZAN_AGENT_REGISTRY_REGISTRY_H_
#define ZAN_AGENT_REGISTRY_REGISTRY_H_

#include <string>

extern "C" {

// Descriptor of the open registry file.
extern int regfd;
// The header as last read (or to be written); always the full current size.
extern unsigned char hdr[75776];
// The configuration record as last read (or to be written).
extern unsigned char reg[1024];
// 1 when the header last read is in the old format, else 0.
extern int oldregfmt;

// Opens directory + "quarn.reg" without blocking on the open, with the
// given open flags (O_CREAT creates it with mode 02644 under a zero umask)
// and waits for a whole-file lock of `locktype` (F_RDLCK or F_WRLCK). For
// an exclusive lock the file is first marked for mandatory locking
// (set-group-ID without group-execute) unless either bit is set already.
// Returns the descriptor, or -1 (nothing left open).
int osregopen(const char* dir, int flags, int locktype);

// Creates the registry (fails when it exists) under an exclusive lock.
int regcreate(const char* dir);
// Opens for reading and writing under an exclusive lock.
int regopenexc(const char* dir);
// Opens for reading under a shared lock.
int regopenshr(const char* dir);
// Opens for reading without any lock; a negative value on failure.
int regopennot(const char* dir);
// Releases the whole-file lock (if any) and closes `fd`.
int regclose(int fd);
// Waits 100 milliseconds before a read is tried again.
void reglockwait(void);

// Reads the header of `regfd` into `hdr` and sets `oldregfmt`; an
// old-format count is copied into the current-format count field. `locked`
// tells whether the caller holds a lock (how the file is released on a
// failure). Returns 0.
int ReadRegHeader(int locked);
// Reads the 1,024-byte record at `offset` into `reg`. Returns 0, or 1 when
// an unlocked reader met a writer's mandatory lock and must read again.
int ReadCfgRecord(int offset, int locked);
// Writes `hdr` at offset 0, always in the current format (the format marks
// are set first). Returns the byte count.
int WriteRegHeader(void);
// Writes `reg` at `offset` (at least the current header size). Returns the
// byte count.
int WriteCfgRecord(int offset);

// Binary search of the header's sorted entries for the `length`-byte
// `name`. Returns 1 and the entry's index when found, else 0 and the index
// at which the name would be inserted. `header` holds a full current-size
// header; only entries that fit in it are searched.
int regsearch(const unsigned char* header, int length, const char* name, int* index);
// 1 when every one of the `length` bytes is an ASCII letter or digit.
int validcnf(const char* name, int length);
// Writes ": invalid instance name '<name>'" and a line end to standard
// error, bytes outside space..tilde as a backslash and three octal digits.
void print_bad_cnf_name(const char* name, int length);
// Copy `src` into `dst` (at most size - 1 bytes and a NUL), converting ASCII
// letters; return the number of bytes copied.
int cvtlower(const char* src, char* dst, int size);
int cvtupper(const char* src, char* dst, int size);

// 1 when a registered instance has `directory` (no trailing '/') as its
// installation directory, 0 when none has, -1 when the registry cannot be
// used (directory name too long, file missing or unreadable, not owned by
// root, writable by group or others). A damaged file ends the process.
int valid_instance_directory(const char* directory);

}  // extern "C"

// True exactly when valid_instance_directory answers 1. A path holding a
// NUL byte is never a registered directory.
bool IsQuarnDirectory(const std::string& directory);

#endif  // ZAN_AGENT_REGISTRY_REGISTRY_H_
