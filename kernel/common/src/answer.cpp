/*
 * Takes one answer per line, so the next read starts fresh.
 */
#include "answer.h"

#include <cstdio>

int read_answer(void) {
  std::fflush(stdout);
  int c = std::getchar();
  if (c == EOF || c == '\n') return c;
  int rest;
  do {
    rest = std::getchar();
  } while (rest != EOF && rest != '\n');
  return c;
}
