// The worker's modal wait: messages of the calling thread are dispatched
// while the worker runs, and a wait that fails ends the loop.
#include "platform/win/msgloop.h"
#include "shell/opendaemon.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qorshell {
namespace {

class CountingDaemon : public COpenDaemon {
 public:
  CountingDaemon(HANDLE release) : COpenDaemon(nullptr), release_(release) {}
  std::atomic<bool> opened{false};

 protected:
  void open() override {
    opened = true;
    WaitForSingleObject(release_, 30000);
  }

 private:
  HANDLE release_;
};

TEST(ModalWait, ThreadMessagesFlowUntilTheWorkerEnds) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CountingDaemon daemon(release);
  // The worker is released by a timer of this thread, which only the modal
  // loop dispatches.
  static HANDLE toRelease;
  toRelease = release;
  ASSERT_NE(SetTimer(nullptr, 0, 10,
                     [](HWND, UINT, UINT_PTR id, DWORD) {
                       KillTimer(nullptr, id);
                       SetEvent(toRelease);
                     }),
            0u);
  daemon.runModal();
  EXPECT_TRUE(daemon.opened);
  CloseHandle(release);
}

TEST(ModalWait, AFailedWaitEndsTheLoop) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  ASSERT_EQ(MsgWaitForMultipleObjects(1, &closed, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  // Waiting again after a failure would never end.
  pumpUntilEnded(closed);
}

// A quit posted while the worker runs is held until the worker has ended, then
// reaches the thread's outer loop with its code. The worker ends only once a
// message posted after the quit was dispatched, so the quit is taken first.
TEST(ModalWait, AQuitMeanwhileReachesTheOuterLoopAfterTheWorker) {
  static HANDLE dispatched;
  dispatched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  class QuittingDaemon : public COpenDaemon {
   public:
    explicit QuittingDaemon(DWORD caller) : COpenDaemon(nullptr), caller_(caller) {}
    std::atomic<bool> sawDispatch{false};

   protected:
    void open() override {
      PostThreadMessageW(caller_, WM_QUIT, 8, 0);
      PostThreadMessageW(caller_, WM_USER + 3, 0, 0);
      sawDispatch = WaitForSingleObject(dispatched, 30000) == WAIT_OBJECT_0;
    }

   private:
    DWORD caller_;
  };
  SetThreadMessageHandler([](const MSG& m) {
    if (m.message == WM_USER + 3) SetEvent(dispatched);
  });
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue the worker posts to
  QuittingDaemon daemon(GetCurrentThreadId());
  daemon.runModal();
  SetThreadMessageHandler({});
  CloseHandle(dispatched);
  EXPECT_TRUE(daemon.sawDispatch);
  // Taken without waiting: a lost quit fails here instead of hanging.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, WPARAM(8));
}

}  // namespace
}  // namespace qorshell
