// Windows and their messages: threads, procedures, message maps, timers.
#include "platform/ui/atlwin.h"
#include "platform/ui/dialog.h"

#include "platform/win/callcontext.h"
#include "uitest.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success

#include <atomic>
#include <chrono>
#include <barrier>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Messages a recording window took, and the answers it gives by message number; a message without
// an entry answers 0. gRecorders keeps a plain pointer to it, so it must outlive its window.
struct Recorder {
  std::vector<MSG> got;
  std::map<UINT, LRESULT> answers;
};
std::map<HWND, Recorder*> gRecorders;
// Guards the map, which windows on several threads look into, but not the recorders. Each recorder
// is filled on its window's thread and is read there or after that thread has been joined.
std::mutex gRecordersMutex;

LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Recorder* r;
  {
    std::lock_guard hold(gRecordersMutex);
    // Looks before indexing, so an unknown window adds no empty entry. Messages sent during
    // creation get null here, because makeRecording enters the window only afterwards.
    r = gRecorders.count(hwnd) ? gRecorders[hwnd] : nullptr;
  }
  // Thrown after the lock is released and before anything is recorded, so the fault leaves no
  // trace in the recorder and works without one.
  if (message == WM_USER + 99) throw std::runtime_error("handler fault");
  // Messages below WM_USER get the default handling and are not kept, so the system's own traffic
  // does not disturb the counts the tests make.
  if (r && message >= WM_USER) {
    r->got.push_back(MSG{hwnd, message, wParam, lParam, 0});
    auto it = r->answers.find(message);
    return it == r->answers.end() ? 0 : it->second;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. The static's
// initialization is thread-safe, which matters when two threads make their first windows at once.
void registerRecording() {
  static bool done = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &recordingProc;
    wc.lpszClassName = "LumoraRecording";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(done);
}

// The window belongs to the thread that calls this, and its messages are served there.
HWND makeRecording(Recorder* r, HWND parent = nullptr, DWORD style = WS_POPUP) {
  registerRecording();
  HWND h = CreateWindowExW(0, "LumoraRecording", "", style, 0, 0, 50, 50, parent, nullptr, nullptr,
                           nullptr);
  // Locked only after the window is made: creation runs recordingProc on this same thread, which
  // takes the same mutex, and a std::mutex cannot be locked twice by one thread.
  std::lock_guard hold(gRecordersMutex);
  gRecorders[h] = r;
  return h;
}

TEST(Messages, PostsFromFourThreadsArriveInOrderPerThread) {
  Recorder r;
  HWND hwnd = makeRecording(&r);
  ASSERT_NE(hwnd, nullptr);
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([=] {
      // wParam names the posting thread and lParam numbers its posts, which is all the check below
      // needs.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, WPARAM(t), i));
    });
  ASSERT_TRUE(uitest::pumpUntil([&] { return r.got.size() == 4 * kEach; }));
  for (auto& th : threads) th.join();
  // The next number expected from each thread. After 0 and 1 from thread 2, next[2] is 2, so a
  // lost, repeated or swapped post fails at once, while the threads may interleave freely.
  std::vector<LPARAM> next(4, 0);
  for (const MSG& m : r.got) {
    ASSERT_EQ(m.message, WM_USER + 1);
    ASSERT_EQ(m.lParam, next[m.wParam]) << "thread " << m.wParam;
    ++next[m.wParam];
  }
  DestroyWindow(hwnd);
}

TEST(Messages, SendFromAWorkerReturnsTheProceduresAnswer) {
  Recorder r;
  r.answers[WM_USER + 2] = 4242;
  HWND hwnd = makeRecording(&r);
  std::atomic<LRESULT> answer{0};
  std::atomic<bool> done{false};
  // The worker blocks in SendMessageW until this thread's pump has run the procedure, so sending
  // from a worker needs the loop below.
  std::thread worker([&] {
    answer = SendMessageW(hwnd, WM_USER + 2, 1, 2);
    done = true;
  });
  ASSERT_TRUE(uitest::pumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer, 4242);
  ASSERT_EQ(r.got.size(), 1u);
  DestroyWindow(hwnd);
}

TEST(Messages, AWindowMadeOnTheMainThreadForAWorkerIsServedByTheMainLoop) {
  Recorder r;
  std::atomic<HWND> made{nullptr};
  std::atomic<bool> ran{false}, done{false};
  DWORD ownerThread = 0;
  std::thread worker([&] {
    // The lambda runs on the main thread, which must be pumping by then. The handle is set when
    // the call returns, so the worker can use it straight away.
    ran = RunOnMainThread([&] { made = makeRecording(&r); }) == TRUE;
    ownerThread = GetWindowThreadProcessId(made, nullptr);
    PostMessageW(made, WM_USER + 5, 7, 0);
    done = true;
  });
  ASSERT_TRUE(uitest::pumpUntil([&] { return done.load() && r.got.size() == 1; }));
  worker.join();
  EXPECT_TRUE(ran);
  // The window belongs to the thread that ran the lambda, not to the worker that asked for it.
  EXPECT_EQ(ownerThread, GetCurrentThreadId());
  EXPECT_EQ(r.got[0].message, WM_USER + 5);
  DestroyWindow(made);
}

TEST(Messages, TwoThreadsSendingToEachOthersWindowsBothFinish) {
  Recorder ra, rb;
  ra.answers[WM_USER + 3] = 1;
  rb.answers[WM_USER + 3] = 2;
  std::atomic<HWND> a{nullptr}, b{nullptr};
  // Used twice by each thread: first so that both windows exist before either sends, then so that
  // neither window is destroyed while the other thread may still be sending to it.
  std::barrier meet(2);
  LRESULT fromB = 0, fromA = 0;
  std::thread ta([&] {
    a = makeRecording(&ra, HWND_MESSAGE);
    meet.arrive_and_wait();
    // No loop runs on either thread. Both sends finish because a thread waiting in SendMessageW
    // still takes the sends to its own windows; without that, the two would wait for each other
    // for ever.
    fromB = SendMessageW(b, WM_USER + 3, 0, 0);
    meet.arrive_and_wait();
    DestroyWindow(a);
  });
  std::thread tb([&] {
    b = makeRecording(&rb, HWND_MESSAGE);
    meet.arrive_and_wait();
    fromA = SendMessageW(a, WM_USER + 3, 0, 0);
    meet.arrive_and_wait();
    DestroyWindow(b);
  });
  ta.join();
  tb.join();
  EXPECT_EQ(fromB, 2);
  EXPECT_EQ(fromA, 1);
  EXPECT_EQ(ra.got.size(), 1u);
  EXPECT_EQ(rb.got.size(), 1u);
}

// A thread of a COM apartment that waits for another thread's window still
// takes the calls into its apartment (whose context it names), so a
// procedure that calls back into it finishes.
std::atomic<GMainContext*> gCallContext{nullptr};

// Queues a piece of work in the sender's context and blocks until it has run. The sender is itself
// waiting for this procedure, so the work runs only if that wait serves the context. Answers 1 if
// it did, 0 after ten seconds.
LRESULT callingBackProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_USER + 5) return DefWindowProcW(hwnd, message, wParam, lParam);
  // A call into the sender's apartment, as a COM call is queued there.
  std::atomic<bool> served{false};
  // An idle source that runs once: G_SOURCE_REMOVE takes it out of the context after the first
  // call. Attaching gives the context its own reference, so the one held here can be dropped at
  // once.
  GSource* call = g_idle_source_new();
  g_source_set_callback(call, [](gpointer data) -> gboolean {
    static_cast<std::atomic<bool>*>(data)->store(true);
    return G_SOURCE_REMOVE;
  }, &served, nullptr);
  g_source_attach(call, gCallContext.load());
  g_source_unref(call);
  // The deadline turns a sender that does not serve its context into the answer 0 instead of a
  // hang.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!served && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return served ? 1 : 0;
}

TEST(Messages, ASenderInAnApartmentServesItsCallsWhileItWaits) {
  static bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &callingBackProc;
    wc.lpszClassName = "LumoraCallingBack";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  std::atomic<HWND> target{nullptr};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    target = CreateWindowExW(0, "LumoraCallingBack", "", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // Pumps for up to 30 seconds, longer than the ten the procedure may take, and ends as soon as
    // the sender reports that it has its answer.
    uitest::pumpUntil([&] { return done.load(); }, 30);
    DestroyWindow(target);
  });
  // Starts at -1, so a send that was never made differs from one whose call was not served, which
  // answers 0.
  LRESULT answer = -1;
  std::thread sender([&] {
    GMainContext* calls = g_main_context_new();
    gCallContext = calls;
    // Names the context to be served while this thread waits in a send. Nothing else here runs it,
    // so an answer of 1 can only come from that wait.
    SetThreadCallContext(calls);
    ASSERT_TRUE(uitest::pumpUntil([&] { return target.load() != nullptr; }));
    answer = SendMessageW(target, WM_USER + 5, 0, 0);
    // Withdrawn before the context is released, so the thread never names a context that is gone.
    SetThreadCallContext(nullptr);
    g_main_context_unref(calls);
    done = true;
  });
  sender.join();
  owner.join();
  EXPECT_EQ(answer, 1);
}

// A thread in a modal loop entered while it served another thread's send
// (a box its handler shows) still takes the sends of other threads, as
// Win32 delivers them there: a third thread reads the box and answers it.
constexpr char kNestedBoxTitle[] = "Lumora Box Shown For A Send";

// The box runs its own loop inside the procedure, so the send that asked for it is answered only
// when the box closes, with the id of the button.
LRESULT boxOnSendProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 7) return MessageBoxW(hwnd, "Shown for a send", kNestedBoxTitle, MB_OKCANCEL);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Waits by sleeping, without taking messages, for the helper threads below, which own no windows.
// The condition is tested before the deadline, so one that already holds succeeds even with no
// time left.
bool waitOnThisThread(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Messages, SendsReachAThreadInABoxItShowsForAnotherSend) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &boxOnSendProc;
    wc.lpszClassName = "LumoraBoxOnSend";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND hwnd = CreateWindowExW(0, "LumoraBoxOnSend", "", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  std::atomic<LRESULT> answer{-1};
  // Stays blocked for as long as the box is open; its answer is the sign that the box has closed.
  std::thread sender([&] { answer = SendMessageW(hwnd, WM_USER + 7, 0, 0); });
  std::string text;
  std::atomic<bool> read{false}, rescued{false};
  std::thread reader([&] {
    HWND box = nullptr;
    if (!waitOnThisThread([&] {
          // "#32770" is the window class of dialogs. The box must also be visible, since it can be
          // found before it is shown.
          box = FindWindowW("#32770", kNestedBoxTitle);
          return box && IsWindowVisible(box);
        }, 20))
      return;
    // Reading the text of another thread's window needs an answer from that thread, which is at
    // this moment inside the box's loop inside a send. This is the step under test.
    text = GetWindowTextString(GetDlgItem(box, 0xFFFF));
    read = true;
    // Closes the box with Cancel, whereas the rescuer uses OK, so the final answer tells which of
    // the two closed it.
    PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
  });
  // A box the reader could not read is closed all the same, so that the
  // test ends.
  std::thread rescuer([&] {
    // The times are staggered: the reader gives up finding the box after 20 seconds, the rescuer
    // steps in after 30, and the main thread pumps for 60, so there is still time for the rescue
    // to end the box.
    if (waitOnThisThread([&] { return read.load() || answer.load() != -1; }, 30)) return;
    rescued = true;
    if (HWND box = FindWindowW("#32770", kNestedBoxTitle)) PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  ASSERT_TRUE(uitest::pumpUntil([&] { return answer.load() != -1; }, 60));
  sender.join();
  reader.join();
  rescuer.join();
  EXPECT_FALSE(rescued);
  EXPECT_EQ(text, "Shown for a send");
  EXPECT_EQ(answer.load(), IDCANCEL);
  DestroyWindow(hwnd);
}

TEST(Messages, AnExceptionInAHandlerIsCountedAndAnswersZero) {
  Recorder r;
  HWND hwnd = makeRecording(&r);
  // The count covers earlier tests too, so only its growth is compared.
  const uint64_t before = UnhandledWindowExceptions();
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 99, 0, 0), 0);
  EXPECT_EQ(UnhandledWindowExceptions(), before + 1);
  // And from a posted message.
  PostMessageW(hwnd, WM_USER + 99, 0, 0);
  // A post has no answer to look at; the counter alone shows that the handler ran and threw.
  ASSERT_TRUE(uitest::pumpUntil([&] { return UnhandledWindowExceptions() == before + 2; }));
  DestroyWindow(hwnd);
}

TEST(Messages, PostToADestroyedWindowFails) {
  Recorder r;
  HWND hwnd = makeRecording(&r);
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
  // The error is that of the failed post, so no other call that may set it belongs between the
  // two.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// Counts the timer messages of its window class. The count is static because a window procedure
// has no object to keep it in.
struct Timed {
  static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_TIMER) ++ticks;
    return DefWindowProcW(h, m, w, l);
  }
  static inline int ticks = 0;
};

TEST(Messages, WindowTimersReachTheProcedureAndEndWithTheWindow) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &Timed::proc;
  wc.lpszClassName = "LumoraTimed";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, "LumoraTimed", "", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr,
                              nullptr);
  ASSERT_EQ(SetTimer(hwnd, 7, 10, nullptr), 7u);
  // Waiting for a second tick shows that the timer repeats.
  ASSERT_TRUE(uitest::pumpUntil([] { return Timed::ticks >= 2; }));
  DestroyWindow(hwnd);
  // The window's timer went with it.
  EXPECT_FALSE(KillTimer(hwnd, 7));
}

TEST(Messages, TextIsSetAndReadThroughMessagesNeverCutInsideACharacter) {
  Recorder r;
  HWND hwnd = makeRecording(&r);
  ASSERT_TRUE(SetWindowTextW(hwnd, "Grüße"));
  EXPECT_EQ(GetWindowTextString(hwnd), "Grüße");
  char small[5];
  // "Grü" is 4 bytes; a fifth would split "ß".
  EXPECT_EQ(GetWindowTextW(hwnd, small, sizeof small), 4);
  EXPECT_STREQ(small, "Grü");
  DestroyWindow(hwnd);
}

// Filled by P::proc with the four messages of a window's creation and end, in the order they come.
// It is not cleared anywhere, so the exact comparison below relies on one window of that class
// being made.
std::vector<UINT> order;
struct P {
  static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_DESTROY || m == WM_NCDESTROY || m == WM_CREATE || m == WM_NCCREATE)
      order.push_back(m);
    return DefWindowProcW(h, m, w, l);
  }
};

TEST(Messages, CloseDestroysByDefaultAndSendsDestroyThenNcDestroy) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &P::proc;
  wc.lpszClassName = "LumoraOrder";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, "LumoraOrder", "", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr,
                              nullptr);
  // The procedure does nothing of its own with WM_CLOSE; it is DefWindowProcW that turns it into
  // the destruction of the window.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(order, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

// ---------------------------------------------------------------- message maps
struct Base : CWindowImpl<Base> {
  int baseHits = 0;
  // Each handler here and in Derived answers its own number, so the result of a send tells which
  // one took it.
  BEGIN_MSG_MAP(Base)
    MESSAGE_HANDLER(WM_USER + 10, onBase)
    COMMAND_ID_HANDLER(5, onCommand)
  END_MSG_MAP()
  LRESULT onBase(UINT, WPARAM, LPARAM, BOOL&) {
    ++baseHits;
    return 10;
  }
  LRESULT onCommand(WORD, WORD, HWND, BOOL&) { return 55; }
};

// Puts its own map before Base's. Entries are tried from the top, and what they leave goes on to
// Base through the chain; the part after ALT_MSG_MAP(1) is a separate map, outside that path.
struct Derived final : Base {
  DECLARE_WND_CLASS("LumoraDerived")
  int derivedHits = 0;
  int alternateHits = 0;
  HWND finalHwnd = nullptr;
  BEGIN_MSG_MAP(Derived)
    MESSAGE_HANDLER(WM_USER + 11, onDerived)
    MESSAGE_HANDLER(WM_USER + 10, onDeclined)
    NOTIFY_HANDLER(3, 77, onNotify)
    CHAIN_MSG_MAP(Base)
  ALT_MSG_MAP(1)
    MESSAGE_HANDLER(WM_USER + 12, onAlternate)
  END_MSG_MAP()
  LRESULT onDerived(UINT, WPARAM, LPARAM, BOOL&) {
    ++derivedHits;
    return 11;
  }
  // Declines, so the chained map answers.
  LRESULT onDeclined(UINT, WPARAM, LPARAM, BOOL& handled) {
    // A handler counts as having taken the message unless it says otherwise. With FALSE the search
    // goes on and the -1 is dropped: WM_USER + 10 comes here first, then reaches Base::onBase and
    // answers 10.
    handled = FALSE;
    return -1;
  }
  LRESULT onNotify(int, LPNMHDR, BOOL&) { return 77; }
  LRESULT onAlternate(UINT, WPARAM, LPARAM, BOOL&) {
    ++alternateHits;
    return 12;
  }
  void OnFinalMessage(HWND hwnd) override { finalHwnd = hwnd; }
};

TEST(MessageMaps, HandlersChainsAlternateMapsAndTheFinalMessage) {
  // Lives on the stack, which works because its OnFinalMessage only stores the handle and does not
  // delete the object.
  Derived d;
  HWND hwnd = d.Create(nullptr, RECT{0, 0, 20, 20}, "map", WS_POPUP);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(d.m_hWnd, hwnd);
  EXPECT_EQ(d.SendMessage(WM_USER + 11), 11);
  EXPECT_EQ(d.SendMessage(WM_USER + 10), 10);
  EXPECT_EQ(d.baseHits, 1);
  // The command id is in the low word. Only Base handles id 5, so the 55 has come through the
  // chain.
  EXPECT_EQ(d.SendMessage(WM_COMMAND, MAKEWPARAM(5, 0)), 55);
  // The entry in the map matches both the control's id, 3, and the code, 77.
  NMHDR nm{hwnd, 3, 77};
  EXPECT_EQ(d.SendMessage(WM_NOTIFY, 3, LPARAM(&nm)), 77);
  // The alternate map answers only when asked for by its id.
  EXPECT_EQ(d.SendMessage(WM_USER + 12), 0);
  LRESULT result = 0;
  // The last argument chooses the map. A message sent to the window uses the default one, so the
  // alternate map is reached by calling the function directly.
  EXPECT_TRUE(d.ProcessWindowMessage(hwnd, WM_USER + 12, 0, 0, result, 1));
  EXPECT_EQ(result, 12);
  EXPECT_EQ(d.alternateHits, 1);
  // An unhandled message reaches DefWindowProc (WM_SETTEXT sets the text).
  d.SetWindowText("renamed");
  EXPECT_EQ(d.GetWindowText(), "renamed");
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(d.m_hWnd, nullptr);
  // The final message is given the handle, since the object's own is cleared by the end.
  EXPECT_EQ(d.finalHwnd, hwnd);
}

// A window deleting itself in OnFinalMessage, destroyed from inside its own
// message: the deletion waits until that message has returned, so the
// procedure never writes to a deleted object.
struct SelfDeleting final : CWindowImpl<SelfDeleting> {
  DECLARE_WND_CLASS("LumoraSelfDeleting")
  bool* finalInsideMessage;
  // Both flags belong to the test, because they are read after the object is gone.
  bool* deleted;
  bool inMessage = false;
  SelfDeleting(bool* inside, bool* gone) : finalInsideMessage(inside), deleted(gone) {}
  ~SelfDeleting() override { *deleted = true; }
  BEGIN_MSG_MAP(SelfDeleting)
    MESSAGE_HANDLER(WM_USER + 13, onEnd)
  END_MSG_MAP()
  LRESULT onEnd(UINT, WPARAM, LPARAM, BOOL&) {
    // Set for exactly as long as the handler is destroying the window. A final message arriving
    // within that time would see it true, and the reset after DestroyWindow would then write to a
    // deleted object.
    inMessage = true;
    DestroyWindow();
    inMessage = false;
    return 13;
  }
  void OnFinalMessage(HWND) override {
    *finalInsideMessage = inMessage;
    // Must come last: the flag above is read from this object, and nothing may touch a member
    // after this.
    delete this;
  }
};

TEST(MessageMaps, AWindowDestroyedInItsOwnMessageIsDeletedOnlyAfterItReturns) {
  // Starts as true, so finding it false later proves that OnFinalMessage ran, and ran outside the
  // handler.
  bool inside = true, deleted = false;
  // The object owns itself once it has a window: the test must neither delete it nor use the
  // pointer after the window is destroyed.
  auto* w = new SelfDeleting(&inside, &deleted);
  HWND hwnd = w->Create(nullptr, RECT{0, 0, 20, 20}, "self", WS_POPUP);
  ASSERT_NE(hwnd, nullptr);
  // The handler's 13 still reaches the sender although the object is deleted before the send
  // returns.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 13, 0, 0), 13);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(inside);
  EXPECT_FALSE(IsWindow(hwnd));

  // Destroyed from outside, the final message still comes at once.
  inside = true, deleted = false;
  w = new SelfDeleting(&inside, &deleted);
  hwnd = w->Create(nullptr, RECT{0, 0, 20, 20}, "self", WS_POPUP);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(inside);

  // And through its own object, which is gone when the call returns (the
  // sanitizer build sees any write to it).
  inside = true, deleted = false;
  w = new SelfDeleting(&inside, &deleted);
  hwnd = w->Create(nullptr, RECT{0, 0, 20, 20}, "self", WS_POPUP);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(w->DestroyWindow());
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(IsWindow(hwnd));
}

// ---------------------------------------------------------------- the loop
struct Eater final : CMessageFilter {
  int eaten = 0;
  // TRUE means the message is taken, so it never reaches a window procedure; all others pass with
  // FALSE.
  BOOL PreTranslateMessage(MSG* msg) override {
    if (msg->message != WM_USER + 20) return FALSE;
    ++eaten;
    return TRUE;
  }
};

struct Quitter final : CIdleHandler {
  int idles = 0;
  // Quits only at the first idle, however many follow. The 3 becomes the result of Run, and FALSE
  // asks for no further idle call until there are messages again.
  BOOL OnIdle() override {
    if (++idles == 1) PostQuitMessage(3);
    return FALSE;
  }
};

TEST(MessageLoop, FiltersTakeMessagesBeforeDispatchAndIdleHandlersRunWhenDry) {
  Recorder r;
  HWND hwnd = makeRecording(&r);
  CMessageLoop loop;
  Eater eater;
  Quitter quitter;
  // The loop is given the addresses of objects on this stack, so they have to stay alive until Run
  // has returned.
  loop.AddMessageFilter(&eater);
  loop.AddIdleHandler(&quitter);
  // Both messages are queued before the loop starts. It goes idle only once the queue is empty, so
  // the quit cannot overtake either of them.
  PostMessageW(hwnd, WM_USER + 20, 0, 0);
  PostMessageW(hwnd, WM_USER + 21, 0, 0);
  EXPECT_EQ(loop.Run(), 3);
  EXPECT_EQ(eater.eaten, 1);
  // Only the second message arrived at the window; the first stopped at the filter.
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].message, WM_USER + 21);
  EXPECT_GE(quitter.idles, 1);
  DestroyWindow(hwnd);
}

// ---------------------------------------------------------------- positions
struct Positions {
  static inline std::vector<UINT> seen;
  static inline int clampWidth = 0;
  static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // The requested position may be changed in place here, before it is applied. A clampWidth of 0
    // turns this off, so creation is not affected.
    if (m == WM_WINDOWPOSCHANGING && clampWidth) {
      auto* pos = reinterpret_cast<WINDOWPOS*>(l);
      if (pos->cx > clampWidth) pos->cx = clampWidth;
    }
    if (m == WM_SIZE || m == WM_MOVE) seen.push_back(m);
    return DefWindowProcW(h, m, w, l);
  }
};

TEST(Positions, ChangingMayAmendThenMoveAndSizeFollow) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &Positions::proc;
  wc.lpszClassName = "LumoraPositions";
  RegisterClassExW(&wc);
  HWND parent = CreateWindowExW(0, "LumoraPositions", "", WS_POPUP, 10, 10, 300, 200, nullptr,
                                nullptr, nullptr, nullptr);
  // For a child window the menu argument carries its id, which GetDlgItem looks up below.
  HWND child = CreateWindowExW(0, "LumoraPositions", "", WS_CHILD | WS_VISIBLE, 5, 6, 50, 40, parent,
                               reinterpret_cast<HMENU>(42), nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetDlgItem(parent, 42), child);
  EXPECT_EQ(GetParent(child), parent);
  // Forgets what creation sent, so that the list holds the messages of the one move below.
  Positions::seen.clear();
  Positions::clampWidth = 80;
  // Asks for a width of 120, which the procedure cuts to 80, while the height of 60 passes
  // unchanged. The client area checked below must show the amended size, not the requested one.
  ASSERT_TRUE(MoveWindow(child, 20, 30, 120, 60, TRUE));
  Positions::clampWidth = 0;
  EXPECT_EQ(Positions::seen, (std::vector<UINT>{WM_MOVE, WM_SIZE}));
  RECT c;
  GetClientRect(child, &c);
  EXPECT_EQ(c.right, 80);
  EXPECT_EQ(c.bottom, 60);
  RECT pr, cr;
  GetWindowRect(parent, &pr);
  GetWindowRect(child, &cr);
  // The parent is a popup without a frame, so its client area starts at its window's corner and
  // the child's offset is exactly the 20 and 30 asked for.
  EXPECT_EQ(cr.left - pr.left, 20);
  EXPECT_EQ(cr.top - pr.top, 30);
  POINT p{0, 0};
  ClientToScreen(child, &p);
  EXPECT_EQ(p.x, cr.left);
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(child));
}

// Left and top, then width and height: {100, 50, 300, 480} gives "100,50 200x430". Rectangles are
// compared in this form so that a failure prints both readably.
std::string text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
         std::to_string(r.bottom - r.top);
}

// The X server's own idea of a top-level's rectangle.
std::string serverRect(HWND hwnd) {
  GdkWindow* gw = gtk_widget_get_window(gtk_widget_get_toplevel(GetWindowSurfaceWidget(hwnd)));
  int x = 0, y = 0, cx = 0, cy = 0;
  gdk_window_get_geometry(gw, &x, &y, &cx, &cy);
  return text(RECT{x, y, x + cx, y + cy});
}

// Configure events trail the requests: the ones made before a program's
// newest placement are read after it, and GTK sends a size only at its next
// layout. Here the events already made are handed to GTK before any layout,
// as a loaded machine does; then the window settles; then another program
// (a window manager, say) places it, which the window takes.
TEST(Positions, EventsOfEarlierRequestsNeverUndoTheNewestPlacement) {
  // The windows below are created directly from this class, without makeRecording, so the class
  // has to be registered here. They have no recorder and get the default handling.
  registerRecording();
  // As left, top, right and bottom: both are 200 wide, the first 30 high and the second 430.
  const RECT start{100, 100, 300, 130}, asked{100, 50, 300, 480};
  struct Case {
    const char* name;
    std::function<void(HWND window, HWND cover)> before;  // requests made first
  } cases[] = {
      {"moved first", [](HWND w, HWND) { SetWindowPos(w, nullptr, 120, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE); }},
      {"raised over another first",
       [](HWND w, HWND) { SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE); }},
      {"sized first", [](HWND w, HWND) { SetWindowPos(w, nullptr, 0, 0, 200, 60, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND window = CreateWindowExW(0, "LumoraRecording", "", WS_POPUP, start.left, start.top, 200, 30, nullptr,
                                  nullptr, nullptr, nullptr);
    HWND cover = CreateWindowExW(0, "LumoraRecording", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr,
                                 nullptr);
    ASSERT_TRUE(window && cover);
    ShowWindow(window, SW_SHOWNA);
    ShowWindow(cover, SW_SHOWNA);
    // The server must have the starting rectangle before the requests begin; otherwise events from
    // showing the window would mix with those under test.
    ASSERT_TRUE(uitest::pumpUntil([&] { return serverRect(window) == text(start); })) << serverRect(window);
    uitest::pumpUntil([] { return false; }, 0);

    c.before(window, cover);
    // The newest placement, made without pumping after the earlier request, so the events of that
    // request are still unread.
    SetWindowPos(window, nullptr, asked.left, asked.top, 200, 430, SWP_NOZORDER | SWP_NOACTIVATE);
    GdkDisplay* display = gdk_display_get_default();
    // Returns only when the server has handled the requests so far, so the events they caused have
    // arrived and the loop below finds them.
    gdk_display_sync(display);
    // Hands each event straight to GTK without running the main loop, which is what keeps a layout
    // from coming in between. The caller owns the events it gets and frees them.
    while (GdkEvent* e = gdk_display_get_event(display)) {
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
    RECT now;
    GetWindowRect(window, &now);
    // The earlier request's events have now been handled, and the window must still report the
    // placement asked for last.
    EXPECT_EQ(text(now), text(asked));

    // GTK's layout sends the size: the window gets it, the server too.
    ASSERT_TRUE(uitest::pumpUntil([&] { return serverRect(window) == text(asked); })) << serverRect(window);
    GetWindowRect(window, &now);
    EXPECT_EQ(text(now), text(asked));

    // Placed by another program: the window follows.
    Display* other = XOpenDisplay(gdk_display_get_name(display));
    // A connection of its own makes the request come from another client, as far as the server can
    // tell.
    ASSERT_NE(other, nullptr);
    XMoveResizeWindow(other, GDK_WINDOW_XID(gtk_widget_get_window(gtk_widget_get_toplevel(GetWindowSurfaceWidget(window)))),
                      150, 160, 250, 70);
    // Closing the connection also sends out the request still in its buffer.
    XCloseDisplay(other);
    // The request gave a width and a height: 150 + 250 is 400 and 160 + 70 is 230.
    const RECT placed{150, 160, 400, 230};
    EXPECT_TRUE(uitest::pumpUntil([&] {
      // Read again at each try, so a failure prints the last rectangle seen.
      GetWindowRect(window, &now);
      return text(now) == text(placed);
    })) << text(now);
    DestroyWindow(window);
    DestroyWindow(cover);
  }
}

}  // namespace
