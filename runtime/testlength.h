// A length of time the system waits that tests may shorten, so that a test
// proving what happens when it runs out need not wait it out.
#pragma once

#include <cstdio>
#include <cstdlib>

// `full` milliseconds, or what the environment variable `variable` says
// ("<ms>", above 0 and at most `full`); anything else leaves `full`. Only
// tests set such a variable.
inline unsigned long lengthShortenedForTests(const char* variable, unsigned long full) {
  const char* text = std::getenv(variable);
  unsigned long ms = 0;
  char rest = 0;
  if (text && std::sscanf(text, "%lu%c", &ms, &rest) == 1 && ms > 0 && ms <= full) return ms;
  return full;
}
