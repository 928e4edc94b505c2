// Started by the shell tests as one of the system's own programs: writes
// its arguments, one a line, to the file $LUMORA_ECHO_OUT.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = getenv("LUMORA_ECHO_OUT");
  if (!out) return 2;
  FILE* f = fopen(out, "w");
  if (!f) return 3;
  for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  return 0;
}
