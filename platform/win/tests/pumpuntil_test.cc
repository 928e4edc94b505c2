#include "platform/win/pumpuntil.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr UINT kEnterNested = WM_APP + 1;
constexpr UINT kBeforeQuit = WM_USER + 7;

enum class QuitFrom { TimerOfTheThread, AnotherThread, GlibSourceOfTheContext };

struct Outcome {
  std::vector<UINT> dispatched;  // thread messages, in order
  bool nestedReturned = false;
  bool nestedSawQuit = false;
  int outerCode = -1;
};

// The outer loop of this thread dispatches kEnterNested, whose handler runs a
// nested loop waiting (30 s bound) for an event that is never set; the quit
// arrives while it waits.
Outcome runNestedLoop(QuitFrom from, int code) {
  static int quitCode;
  quitCode = code;
  Outcome got;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD self = GetCurrentThreadId();
  std::thread poster;
  SetThreadMessageHandler([&](const MSG& m) {
    got.dispatched.push_back(m.message);
    if (m.message != kEnterNested) return;
    SetEvent(entered);
    for (;;) {
      const DWORD r = MsgWaitForMultipleObjects(1, &never, FALSE, 30000, QS_ALLINPUT);
      if (r != WAIT_OBJECT_0 + 1) break;
      if (!pumpWaitingMessages()) {
        got.nestedSawQuit = true;
        break;
      }
    }
    got.nestedReturned = true;
  });
  switch (from) {
    case QuitFrom::TimerOfTheThread:
      SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        PostQuitMessage(quitCode);
      });
      break;
    case QuitFrom::AnotherThread:
      poster = std::thread([&] {
        if (WaitForSingleObject(entered, 30000) != WAIT_OBJECT_0) return;
        PostThreadMessageW(self, kBeforeQuit, 0, 0);
        PostThreadMessageW(self, WM_QUIT, WPARAM(code), 0);
      });
      break;
    case QuitFrom::GlibSourceOfTheContext: {
      // As a terminating signal is delivered to a program's loop.
      GSource* source = g_timeout_source_new(10);
      g_source_set_callback(
          source,
          [](gpointer) -> gboolean {
            PostQuitMessage(quitCode);
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
      g_source_attach(source, GetThreadMainContext());
      g_source_unref(source);
      break;
    }
  }
  // A lost quit fails the case (code -99) instead of hanging the outer loop.
  const UINT_PTR guard = SetTimer(nullptr, 0, 60000, [](HWND, UINT, UINT_PTR, DWORD) {
    PostQuitMessage(-99);
  });
  PostThreadMessageW(self, kEnterNested, 0, 0);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  got.outerCode = int(msg.wParam);
  KillTimer(nullptr, guard);
  if (poster.joinable()) poster.join();
  SetThreadMessageHandler({});
  CloseHandle(entered);
  CloseHandle(never);
  return got;
}

TEST(NestedLoop, QuitEndsTheNestedWaitAndReachesTheOuterLoop) {
  const struct {
    QuitFrom from;
    int code;
  } cases[] = {
      {QuitFrom::TimerOfTheThread, 3},
      {QuitFrom::AnotherThread, 5},
      {QuitFrom::GlibSourceOfTheContext, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.from));
    const Outcome got = runNestedLoop(c.from, c.code);
    EXPECT_TRUE(got.nestedSawQuit);
    EXPECT_TRUE(got.nestedReturned);
    EXPECT_EQ(got.outerCode, c.code);
    ASSERT_FALSE(got.dispatched.empty());
    EXPECT_EQ(got.dispatched.front(), kEnterNested);
    if (c.from == QuitFrom::AnotherThread) {
      // What was posted before the quit is still dispatched, once.
      EXPECT_EQ(std::count(got.dispatched.begin(), got.dispatched.end(), kBeforeQuit), 1);
    }
    MSG left;
    EXPECT_FALSE(PeekMessageW(&left, nullptr, 0, 0, PM_REMOVE)) << left.message;
  }
}

TEST(NestedLoop, DispatchUntilQuitStopsAtTheQuitAndLeavesTheRest) {
  std::vector<UINT> dispatched;
  SetThreadMessageHandler([&](const MSG& m) { dispatched.push_back(m.message); });
  const DWORD self = GetCurrentThreadId();
  PostThreadMessageW(self, WM_USER + 1, 0, 0);
  PostThreadMessageW(self, WM_QUIT, 9, 0);
  PostThreadMessageW(self, WM_USER + 2, 0, 0);
  EXPECT_EQ(dispatchUntilQuit(), std::optional<int>(9));
  EXPECT_EQ(dispatched, std::vector<UINT>{WM_USER + 1});
  // The quit was taken; what came after it is still queued.
  EXPECT_EQ(dispatchUntilQuit(), std::nullopt);
  EXPECT_EQ(dispatched, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  // An empty queue: no quit, and pumping says so.
  EXPECT_TRUE(pumpWaitingMessages());
  SetThreadMessageHandler({});
}

}  // namespace
