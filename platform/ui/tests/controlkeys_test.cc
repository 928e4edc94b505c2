// A drop-down combo box's own edit field: the focus in it counts as the
// control's, and a program that asks for it sees the keys typed there in
// its thread's filter first.
#include "platform/ui/controlkeys.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Types keys through XInput into a drop-down combo box and checks who gets to see them. SetUp
// installs recordingFilter as the thread's message filter; it stores the key presses it is shown
// in gFiltered and claims Enter while gSwallowReturn is true. The box's keys reach the filter only
// after PassControlKeysToFilter has been called for it, so the second test types both before and
// after that call.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

std::vector<MSG> gFiltered;
bool gSwallowReturn = true;

bool recordingFilter(void*, MSG* msg) {
  // Other messages are neither recorded nor claimed, so they go on as usual.
  if (msg->message != WM_KEYDOWN) return false;
  gFiltered.push_back(*msg);
  return gSwallowReturn && msg->wParam == VK_RETURN;
}

class ControlKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFiltered.clear();
    InitCommonControls();
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &DefWindowProcW;
      wc.lpszClassName = "ControlKeysTestHost";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "ControlKeysTestHost", "keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 120,
                            nullptr, nullptr, nullptr, nullptr);
    combo_ = CreateWindowExW(0, "ComboBox", nullptr, WS_CHILD | WS_VISIBLE | CBS_DROPDOWN | CBS_AUTOHSCROLL, 10,
                             10, 200, 100, host_, reinterpret_cast<HMENU>(7), nullptr, nullptr);
    ASSERT_NE(combo_, nullptr);
    SetThreadMessageFilter(&recordingFilter, nullptr);
  }
  void TearDown() override {
    // Taken out before the window goes, so the filter neither sees its destruction nor outlasts
    // the test.
    SetThreadMessageFilter(nullptr, nullptr);
    DestroyWindow(host_);
  }
  HWND host_ = nullptr;
  HWND combo_ = nullptr;
};

}  // namespace

TEST_F(ControlKeysTest, TheFocusInADropDownsEditIsTheControls) {
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAt(combo_));
  SetFocus(combo_);
  EXPECT_TRUE(uitest::pumpUntil([&] { return GetFocus() == combo_; }));
}

TEST_F(ControlKeysTest, KeysPassTheFilterOnlyWhenAskedFor) {
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAt(combo_));
  SetFocus(combo_);
  ASSERT_TRUE(uitest::pumpUntil([&] { return GetFocus() == combo_; }));
  input.type("ab");
  ASSERT_TRUE(uitest::pumpUntil([&] { return GetWindowTextString(combo_) == "ab"; }));
  // Both letters have arrived by now, so an empty record means they went past the filter, not that
  // they are still on their way.
  EXPECT_TRUE(gFiltered.empty());

  // The host is a plain window and is refused.
  EXPECT_FALSE(PassControlKeysToFilter(host_));
  ASSERT_TRUE(PassControlKeysToFilter(combo_));
  input.type("c");
  input.key(XK_Return);
  ASSERT_TRUE(uitest::pumpUntil([&] {
    for (const MSG& m : gFiltered)
      if (m.wParam == VK_RETURN) return true;
    return false;
  }));
  ASSERT_GE(gFiltered.size(), 2u);
  EXPECT_EQ(gFiltered.front().hwnd, combo_);
  // A key press carries the key's code, which is the capital letter even for a typed "c".
  EXPECT_EQ(gFiltered.front().wParam, WPARAM('C'));
  // Letters still reach the control; the swallowed Enter is the filter's.
  EXPECT_EQ(GetWindowTextString(combo_), "abc");
}
