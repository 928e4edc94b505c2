// Cursors over the process's windows, read back from GDK.
#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"

#include "uitest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Checks which cursor GDK shows over windows while class cursors, SetCursor and CWaitCursor change
// it. The window cases make a Windows set, wait in ready() until its cursors can be read, and then
// call expectAll() to compare all three windows with one type or with their types at rest. A
// cursor set for the process covers the class cursors and outlives the windows, so a case that
// sets one has to clear it again for the next. Reads pump events until the wanted type appears or
// time runs out.
constexpr int kNone = uitest::kNoCursor;  // the window shows its parent's or the theme's default

LRESULT plainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A class of its own per name, so that class cursors of one case stay there.
void registerClass(const char* name, const char* stock) {
  WNDCLASSEXW wc;
  // Cases make the same windows again in one process, and the class is still registered from the
  // first time.
  if (GetClassInfoExW(nullptr, name, &wc)) return;
  wc.lpfnWndProc = &plainProc;
  wc.lpszClassName = name;
  wc.hCursor = stock ? LoadCursorW(nullptr, stock) : nullptr;
  ASSERT_NE(RegisterClassExW(&wc), 0);
}

int shownType(HWND hwnd) { return uitest::shownCursor(hwnd); }

bool showsWithin(HWND hwnd, int type) {
  return uitest::pumpUntil([&] { return shownType(hwnd) == type; }, 20);
}

HWND makeTop(const char* className) {
  HWND h = CreateWindowExW(0, className, "cursor", WS_OVERLAPPEDWINDOW, 10, 10, 120, 80, nullptr,
                           nullptr, nullptr, nullptr);
  // Made without WS_VISIBLE and shown here without being activated.
  if (h) ShowWindow(h, SW_SHOWNA);
  return h;
}

HWND makeChild(const char* className, HWND parent) {
  HWND h = CreateWindowExW(0, className, "", WS_CHILD | WS_VISIBLE, 5, 5, 40, 30, parent, nullptr,
                           nullptr, nullptr);
  return h;
}

// Two classes, one without a cursor and one with the hand, so a case can tell a class cursor that
// came back from one that was never there.
struct Windows {
  HWND plainTop, handTop, plainChild;
  Windows() {
    registerClass("LumoraCursorPlain", nullptr);
    registerClass("LumoraCursorHand", IDC_HAND);
    plainTop = makeTop("LumoraCursorPlain");
    handTop = makeTop("LumoraCursorHand");
    plainChild = plainTop ? makeChild("LumoraCursorPlain", plainTop) : nullptr;
  }
  ~Windows() {
    // The child is not destroyed here by itself: it goes with plainTop.
    if (handTop) DestroyWindow(handTop);
    if (plainTop) DestroyWindow(plainTop);
  }
  // Each window with the type it should show when no process cursor is set.
  std::vector<std::pair<HWND, int>> rest() const {
    return {{plainTop, kNone}, {handTop, GDK_HAND2}, {plainChild, kNone}};
  }
  bool ready() const {
    return uitest::pumpUntil([&] {
      // -1 counts as not readable yet, and one such window makes the whole set wait.
      for (auto [h, type] : rest())
        if (shownType(h) == -1) return false;
      return true;
    }, 20);
  }
};

// Type 0 stands for the cursors at rest: handTop must then show GDK_HAND2 and the other two kNone.
// Any other type is expected of all three.
void expectAll(const Windows& w, int type, const char* when) {
  for (auto [h, rest] : w.rest())
    EXPECT_TRUE(showsWithin(h, type == 0 ? rest : type))
        << when << ": window " << h << " shows " << shownType(h);
}

TEST(Cursors, StockIdsLoadOnceAndOthersNot) {
  struct Row {
    HINSTANCE instance;
    const char* name;
    bool loads;
  } rows[] = {
      {nullptr, IDC_WAIT, true},
      {nullptr, IDC_ARROW, true},
      {nullptr, MAKEINTRESOURCEW(32516), false},  // a stock id the programs never load
      {nullptr, MAKEINTRESOURCEW(128), false},
      {reinterpret_cast<HINSTANCE>(1), IDC_WAIT, false},
  };
  for (const Row& r : rows) {
    // Cleared for each row, so that the error read below comes from this row's call.
    SetLastError(0);
    HCURSOR c = LoadCursorW(r.instance, r.name);
    EXPECT_EQ(c != nullptr, r.loads) << reinterpret_cast<uintptr_t>(r.name);
    if (r.loads)
      EXPECT_EQ(LoadCursorW(r.instance, r.name), c);
    else
      EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  }
  // Without this, a loader that gave the same handle for every id would pass the rows above.
  EXPECT_NE(LoadCursorW(nullptr, IDC_WAIT), LoadCursorW(nullptr, IDC_ARROW));
}

TEST(Cursors, TheWaitCursorShowsOverEveryWindowWhileItLivesAndTheClassCursorsComeBack) {
  Windows w;
  ASSERT_TRUE(w.plainTop && w.handTop && w.plainChild);
  ASSERT_TRUE(w.ready());
  expectAll(w, 0, "before");
  {
    // The inner block ends the wait cursor before the windows are checked again.
    CWaitCursor wait;
    expectAll(w, GDK_WATCH, "while it lives");
    // A window made meanwhile shows it too.
    HWND late = makeTop("LumoraCursorHand");
    // Its class has the hand, so a watch over it can only come from the process's cursor.
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(showsWithin(late, GDK_WATCH)) << shownType(late);
    DestroyWindow(late);
  }
  expectAll(w, 0, "after");
}

TEST(Cursors, AnExceptionUnwindingPastNestedWaitCursorsRestoresTheCursorBefore) {
  Windows w;
  ASSERT_TRUE(w.ready());
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  // SetCursor answers with the cursor before; null shows that no earlier case left one set.
  ASSERT_EQ(SetCursor(arrow), nullptr);
  expectAll(w, GDK_LEFT_PTR, "arrow set");
  try {
    CWaitCursor outer;
    {
      CWaitCursor inner;
      // The wait cursor is already set by both objects, so setting it by hand returns that same
      // handle.
      EXPECT_EQ(SetCursor(LoadCursorW(nullptr, IDC_WAIT)), LoadCursorW(nullptr, IDC_WAIT));
      throw std::runtime_error("work failed");
    }
  } catch (const std::runtime_error&) {
  }
  // Unwinding ends inner, then outer. The arrow set before them must return, not the cursors at
  // rest.
  expectAll(w, GDK_LEFT_PTR, "after the unwinding");
  EXPECT_EQ(SetCursor(nullptr), arrow);
  expectAll(w, 0, "none set");
}

TEST(Cursors, AWorkersWaitCursorShowsAndEndingItAndTheMainThreadsInEitherOrderLeavesNone) {
  Windows w;
  ASSERT_TRUE(w.ready());
  for (bool workerEndsFirst : {true, false}) {
    SCOPED_TRACE(workerEndsFirst ? "the worker's ends first" : "the main thread's ends first");
    // The handshake: the worker stores 1 once its wait cursor exists, and the main thread stores 2
    // to let it end.
    std::atomic<int> step{0};
    std::thread worker([&] {
      CWaitCursor wait;
      step = 1;
      while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(uitest::pumpUntil([&] { return step.load() == 1; }, 20));
    expectAll(w, GDK_WATCH, "while the worker works");
    // Held by pointer so that it can be ended at a chosen point, before or after the worker's.
    auto mine = std::make_unique<CWaitCursor>();
    if (workerEndsFirst) {
      step = 2;
      // Once joined, the worker has surely run its wait cursor's destructor, so the check that
      // follows sees only the main thread's.
      worker.join();
      expectAll(w, GDK_WATCH, "the main thread's still set");
      mine.reset();
    } else {
      mine.reset();
      expectAll(w, GDK_WATCH, "the worker's still set");
      step = 2;
      worker.join();
    }
    expectAll(w, 0, "both ended");
  }
}

TEST(Cursors, AClassCursorChangesEveryWindowOfTheClassAtOnce) {
  Windows w;
  ASSERT_TRUE(w.ready());
  registerClass("LumoraCursorFrame", nullptr);
  HWND first = makeTop("LumoraCursorFrame");
  HWND second = makeTop("LumoraCursorFrame");
  ASSERT_TRUE(first && second);
  HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT), arrow = LoadCursorW(nullptr, IDC_ARROW);
  struct Row {
    HCURSOR set;
    int shown;
  } rows[] = {{wait, GDK_WATCH}, {arrow, GDK_LEFT_PTR}, {nullptr, kNone}};
  // What the next call should return: null for the first row, then the wait cursor, then the
  // arrow. The last row leaves the class without a cursor, as it was registered.
  HCURSOR before = nullptr;
  for (const Row& r : rows) {
    EXPECT_EQ(SetClassLongPtrW(first, GCLP_HCURSOR, LONG_PTR(r.set)), ULONG_PTR(before));
    // Set through one window and read through the other, which shows that the value belongs to the
    // class.
    EXPECT_EQ(GetClassLongPtrW(second, GCLP_HCURSOR), ULONG_PTR(r.set));
    EXPECT_TRUE(showsWithin(first, r.shown)) << shownType(first);
    EXPECT_TRUE(showsWithin(second, r.shown)) << shownType(second);
    before = r.set;
  }
  // Windows of other classes keep theirs.
  expectAll(w, 0, "other classes");
  DestroyWindow(first);
  DestroyWindow(second);
}

TEST(Cursors, RefusedCallsChangeNothing) {
  Windows w;
  ASSERT_TRUE(w.ready());
  int notACursor = 0;
  // A valid address that LoadCursorW never gave out, so a check for null alone would not refuse
  // it.
  HCURSOR bogus = reinterpret_cast<HCURSOR>(&notACursor);
  const HWND gone = reinterpret_cast<HWND>(uintptr_t(0xdead));
  struct Row {
    const char* call;
    std::function<ULONG_PTR()> run;
    DWORD error;
  } rows[] = {
      {"SetCursor", [&] { return ULONG_PTR(SetCursor(bogus)); }, ERROR_INVALID_CURSOR_HANDLE},
      {"class cursor not a cursor",
       [&] { return SetClassLongPtrW(w.handTop, GCLP_HCURSOR, LONG_PTR(bogus)); },
       ERROR_INVALID_CURSOR_HANDLE},
      {"another class index", [&] { return SetClassLongPtrW(w.handTop, -10, 0); }, ERROR_INVALID_INDEX},
      {"no window", [&] { return SetClassLongPtrW(gone, GCLP_HCURSOR, 0); }, ERROR_INVALID_WINDOW_HANDLE},
      {"read of no window", [&] { return GetClassLongPtrW(gone, GCLP_HCURSOR); }, ERROR_INVALID_WINDOW_HANDLE},
  };
  for (const Row& r : rows) {
    // A return of 0 can also mean that there was no cursor before, so only the error code tells a
    // refusal.
    SetLastError(0);
    EXPECT_EQ(r.run(), 0u) << r.call;
    EXPECT_EQ(GetLastError(), r.error) << r.call;
  }
  // Two of the refused calls aimed at this very window's class, which must still have its hand.
  EXPECT_EQ(GetClassLongPtrW(w.handTop, GCLP_HCURSOR), ULONG_PTR(LoadCursorW(nullptr, IDC_HAND)));
  expectAll(w, 0, "after the refusals");
}

}  // namespace
