// A program without the window layer (platform/win only, no GTK):
//   finder find <title>               prints "hwnd <hex>" (0 when none)
//   finder post <title> <msg> <lParam> finds, posts, prints "hwnd <hex>"
//   finder class <class>              prints every window of the class, one
//                                     "hwnd <hex>" a line, then "end"
#include "platform/win/window.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
void print(HWND h) { printf("hwnd %" PRIx64 "\n", uint64_t(reinterpret_cast<uintptr_t>(h))); }
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "find") == 0) {
    print(FindWindowW(nullptr, argv[2]));
    return 0;
  }
  if (argc >= 5 && strcmp(argv[1], "post") == 0) {
    HWND h = FindWindowW(nullptr, argv[2]);
    print(h);
    if (!h) return 1;
    if (!PostMessageW(h, UINT(strtoul(argv[3], nullptr, 0)), 0, LPARAM(strtoll(argv[4], nullptr, 0))))
      return 2;
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "class") == 0) {
    for (HWND h = FindWindowExW(nullptr, nullptr, argv[2], nullptr); h;
         h = FindWindowExW(nullptr, h, argv[2], nullptr))
      print(h);
    printf("end\n");
    return 0;
  }
  return 3;
}
