// A program that owns one hidden top-level window and reports on its
// standard output the messages it takes:
//   window_owner <class> <title> [post-handle-to <title> | refuse-end]
// prints "hwnd <hex>", then "got <msg> <wParam> <lParam>" for each
// message from WM_USER on and for WM_QUERYENDSESSION and WM_ENDSESSION,
// and "quit" when its loop ends; it takes WM_USER+310 and WM_USER+1 from
// other programs. With post-handle-to it posts WM_USER+1 carrying its own
// handle in lParam to the window of that title; with refuse-end it
// answers FALSE to WM_QUERYENDSESSION.
#include "platform/ui/window.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {
bool gRefuseEnd = false;

LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if ((message >= WM_USER && message < WM_APP) || message == WM_QUERYENDSESSION ||
      message == WM_ENDSESSION) {
    printf("got %u %" PRIu64 " %" PRId64 "\n", message, uint64_t(wParam), int64_t(lParam));
    fflush(stdout);
    return message == WM_QUERYENDSESSION ? !gRefuseEnd : 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gRefuseEnd = argc >= 4 && strcmp(argv[3], "refuse-end") == 0;
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &proc;
  wc.lpszClassName = argv[1];
  if (!RegisterClassExW(&wc)) return 3;
  HWND hwnd = CreateWindowExW(0, argv[1], argv[2], WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  if (!hwnd) return 4;
  AcceptFromOtherPrograms(hwnd, {WM_USER + 310, WM_USER + 1});
  printf("hwnd %" PRIx64 "\n", uint64_t(reinterpret_cast<uintptr_t>(hwnd)));
  fflush(stdout);
  if (argc >= 5 && strcmp(argv[3], "post-handle-to") == 0) {
    HWND target = FindWindowW(nullptr, argv[4]);
    if (!target || !PostMessageW(target, WM_USER + 1, 0, LPARAM(reinterpret_cast<uintptr_t>(hwnd))))
      return 5;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  printf("quit\n");
  fflush(stdout);
  return 0;
}
