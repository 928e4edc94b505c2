// rundll32 <library>,<entry> [text...]
//
// Loads the library and calls "<entry>W", else "<entry>", with no window,
// the module, the remaining arguments joined by blanks, and SW_SHOWNORMAL.
// An unknown library or entry is written to standard error (exit 1).
#include "platform/win/module.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kShowNormal = 1;
using EntryPoint = void (*)(void* window, HMODULE module, const char* text, int show);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "rundll32: usage: rundll32 <library>,<entry> [text]\n");
    return 1;
  }
  const std::string target = argv[1];
  const size_t comma = target.rfind(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == target.size()) {
    std::fprintf(stderr, "rundll32: \"%s\" names no library and entry\n", target.c_str());
    return 1;
  }
  const std::string library = target.substr(0, comma);
  const std::string entry = target.substr(comma + 1);
  std::string text;
  for (int i = 2; i < argc; ++i) text += (i > 2 ? " " : "") + std::string(argv[i]);

  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, 0);
  if (!module) {
    std::fprintf(stderr, "rundll32: cannot load the library \"%s\"\n", library.c_str());
    return 1;
  }
  FARPROC proc = GetProcAddress(module, (entry + "W").c_str());
  if (!proc) proc = GetProcAddress(module, entry.c_str());
  if (!proc) {
    std::fprintf(stderr, "rundll32: \"%s\" has no entry \"%s\"\n", library.c_str(), entry.c_str());
    FreeLibrary(module);
    return 1;
  }
  reinterpret_cast<EntryPoint>(proc)(nullptr, module, text.c_str(), kShowNormal);
  // Left loaded: the entry's libraries keep threads of their own (the bus's
  // worker) running into the exit, and unloading their code under them
  // crashes the program after its work is done.
  return 0;
}
