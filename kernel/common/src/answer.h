// Reading one answer to a menu or a confirmation from standard input.
#pragma once

// Flushes standard output (so the question is visible), reads one character
// and, unless it was a newline, drops the rest of that line. Returns the
// character, or EOF when input has ended; callers treat EOF as Quit or No.
// Uses stdio's stdin, as the keyfile dialogue does, so no input is lost
// between the two.
int read_answer(void);
