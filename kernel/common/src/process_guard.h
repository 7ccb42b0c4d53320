// Keeps the secrets a tool handles (passwords, keys) out of places that
// outlive it or that others can read: no core dump is written and the
// process is not dumpable, and standard input is unbuffered, so that a
// password typed at the prompt goes from the descriptor straight into the
// dialogue's own buffer (which is wiped) and never into a stdio buffer.
// Programs call it first thing in main, before any input is read.
#ifndef ZAN_KERNEL_COMMON_PROCESS_GUARD_H_
#define ZAN_KERNEL_COMMON_PROCESS_GUARD_H_

// Returns 0, or -1 when a setting could not be applied (errno set); the
// others are applied regardless.
int protect_process_secrets(void);

#endif  // ZAN_KERNEL_COMMON_PROCESS_GUARD_H_
