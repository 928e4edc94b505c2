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

}  // namespace
}  // namespace qorshell
