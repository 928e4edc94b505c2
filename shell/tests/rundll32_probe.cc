// A library for the rundll32 tests: its entries write what they were
// given into the file that LUMORA_PROBE_OUT names.
#include <cstdio>
#include <cstdlib>

namespace {

void record(const char* entry, void* window, void* module, const char* text, int show) {
  FILE* out = std::fopen(std::getenv("LUMORA_PROBE_OUT"), "w");
  if (!out) return;
  std::fprintf(out, "%s|%s|%d|%s|%s", entry, text ? text : "(null)", show,
               window ? "window" : "no window", module ? "module" : "no module");
  std::fclose(out);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void ProbeW(void* w, void* m, const char* t, int s) {
  record("ProbeW", w, m, t, s);
}
extern "C" __attribute__((visibility("default"))) void Probe(void* w, void* m, const char* t, int s) {
  record("Probe", w, m, t, s);
}
extern "C" __attribute__((visibility("default"))) void Plain(void* w, void* m, const char* t, int s) {
  record("Plain", w, m, t, s);
}
