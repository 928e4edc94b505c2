// The extended combo box: items as records, the child combo box it passes
// messages and text to, and the child's notifications as the box's.
#include "platform/ui/comboboxex.h"
#include "platform/ui/commctrl.h"

#include <gtest/gtest.h>

#include "uitest.h"

#include <string>
#include <vector>

namespace {

// Drives the extended combo box by window messages and checks what it stores, what it hands to its
// child combo box and what its parent hears. The host window's procedure appends the WM_COMMAND
// messages it gets to the global list `told`, which SetUp empties once the host exists. Tests
// create boxes as children of that host, fill them with insert(), look at them with read() and
// compare `told` with the box's id and handle. It all runs on one thread with SendMessageW, so
// each result is checked straight after its call.
struct Told {
  WORD id, code;
  LPARAM from;
};
std::vector<Told> told;

LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) told.push_back({LOWORD(wParam), HIWORD(wParam), lParam});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class ComboBoxExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered once for the process: later tests reuse the result, because the class outlives
    // the host window of each test.
    static const bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "LumoraComboBoxExHost";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_USEREX_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    host_ = CreateWindowExW(0, "LumoraComboBoxExHost", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 200,
                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    told.clear();
  }
  // Child boxes a test did not destroy itself go with the host.
  void TearDown() override { DestroyWindow(host_); }
  // For a child window the menu argument carries the id, which comes back in the low word of
  // WM_COMMAND's wParam.
  HWND make(DWORD style, int id) {
    return CreateWindowExW(0, WC_COMBOBOXEXW, nullptr, WS_CHILD | WS_VISIBLE | style, 0, 0, 200, 100, host_,
                           reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
  }
  // Text and data are both filled in whatever the mask says; with the default mask only the text
  // counts. The result is the new index, or -1 when refused.
  static LRESULT insert(HWND box, intptr_t at, const char* text, UINT mask = CBEIF_TEXT, LPARAM data = 0) {
    COMBOBOXEXITEMW item;
    item.mask = mask;
    item.iItem = at;
    item.pszText = const_cast<char*>(text);
    item.lParam = data;
    return SendMessageW(box, CBEM_INSERTITEMW, 0, LPARAM(&item));
  }
  // The item's text read into a buffer of `size` bytes, and its data.
  static std::pair<std::string, LPARAM> read(HWND box, intptr_t at, int size = 64) {
    // Filled with 'x' so that a missing terminator would show as extra letters in the text read
    // back.
    std::string buffer(size_t(size), 'x');
    COMBOBOXEXITEMW item;
    item.mask = CBEIF_TEXT | CBEIF_LPARAM;
    item.iItem = at;
    item.pszText = buffer.data();
    item.cchTextMax = size;
    if (!SendMessageW(box, CBEM_GETITEMW, 0, LPARAM(&item))) return {"(none)", 0};
    return {buffer.c_str(), item.lParam};
  }

  HWND host_ = nullptr;
};

TEST_F(ComboBoxExTest, ItemsAreRecordsInsertedReadChangedAndDeleted) {
  HWND box = make(CBS_DROPDOWN | CBS_AUTOHSCROLL, 0);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(insert(box, -1, "Grüße"), 0);
  EXPECT_EQ(insert(box, -1, "second", CBEIF_TEXT | CBEIF_LPARAM, 42), 1);
  EXPECT_EQ(insert(box, 0, "first"), 0);
  EXPECT_EQ(insert(box, 9, "past the end"), -1);
  EXPECT_EQ(SendMessageW(box, CB_GETCOUNT, 0, 0), 3);
  struct Case {
    intptr_t at;
    // In bytes, terminator included: 5 holds G, r, the two bytes of "ü" and the zero; with 4 the
    // letter is dropped whole, not cut in half.
    int size;
    std::string text;
    LPARAM data;
  };
  const std::vector<Case> cases = {
      {0, 64, "first", 0},
      {1, 64, "Grüße", 0},
      {1, 4, "Gr", 0},  // "ü" does not fit in the last two bytes
      {1, 5, "Grü", 0},
      {2, 64, "second", 42},
      {3, 64, "(none)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "/" + std::to_string(c.size));
    EXPECT_EQ(read(box, c.at, c.size), std::make_pair(c.text, c.data));
  }
  // New text keeps the data; new data keeps the text.
  COMBOBOXEXITEMW change;
  change.mask = CBEIF_TEXT;
  change.iItem = 2;
  change.pszText = const_cast<char*>("changed");
  EXPECT_TRUE(SendMessageW(box, CBEM_SETITEMW, 0, LPARAM(&change)));
  EXPECT_EQ(read(box, 2), std::make_pair(std::string("changed"), LPARAM(42)));
  // The record still carries the text pointer from the step before; the mask now names the data
  // alone.
  change.mask = CBEIF_LPARAM;
  change.lParam = 7;
  EXPECT_TRUE(SendMessageW(box, CBEM_SETITEMW, 0, LPARAM(&change)));
  EXPECT_EQ(read(box, 2), std::make_pair(std::string("changed"), LPARAM(7)));
  change.iItem = 5;
  EXPECT_FALSE(SendMessageW(box, CBEM_SETITEMW, 0, LPARAM(&change)));
  // Answers with the number of items left, 3 - 1 = 2, and "Grüße" moves up from 1 to 0.
  EXPECT_EQ(SendMessageW(box, CBEM_DELETEITEM, 0, 0), 2);
  EXPECT_EQ(read(box, 0).first, "Grüße");
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageW(box, CB_GETCOUNT, 0, 0), 0);
}

TEST_F(ComboBoxExTest, TheChildComboTakesTheTextTheSizeAndTellsTheParentAsTheBox) {
  HWND box = make(CBS_DROPDOWN, 12);
  ASSERT_NE(box, nullptr);
  HWND combo = HWND(SendMessageW(box, CBEM_GETCOMBOCONTROL, 0, 0));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(GetParent(combo), box);
  EXPECT_EQ(HWND(SendMessageW(box, CBEM_GETEDITCONTROL, 0, 0)), combo);
  SetWindowTextW(box, "a query");
  EXPECT_EQ(GetWindowTextString(box), "a query");
  EXPECT_EQ(GetWindowTextString(combo), "a query");
  // Index -1 reads the edit field. The box has no items yet, so the text can come from nowhere
  // else.
  EXPECT_EQ(read(box, -1).first, "a query");
  SetWindowTextW(box, "");
  EXPECT_EQ(GetWindowTextString(box), "");
  // Selecting shows the item's text in the box.
  insert(box, -1, "saved stream");
  EXPECT_EQ(SendMessageW(box, CB_SETCURSEL, 0, 0), 0);
  EXPECT_EQ(GetWindowTextString(box), "saved stream");
  MoveWindow(box, 0, 0, 300, 24, TRUE);
  RECT r{};
  GetClientRect(combo, &r);
  EXPECT_EQ(r.right - r.left, 300);
  // The child's notifications (the text and selection changes above, and
  // one sent as the child) reach the parent with the box's id and handle.
  const size_t before = told.size();
  // Sent with the child's handle, and must arrive at the host once, with the box's handle in its
  // place.
  SendMessageW(box, WM_COMMAND, MAKEWPARAM(12, CBN_EDITCHANGE), LPARAM(combo));
  ASSERT_EQ(told.size(), before + 1);
  EXPECT_EQ(told.back().code, CBN_EDITCHANGE);
  // Checked before the list with id 13 is made, since `told` is shared by all children of the
  // host.
  for (const Told& t : told) {
    EXPECT_EQ(t.id, 12);
    EXPECT_EQ(t.from, LPARAM(box));
  }
  // A drop-down list has no edit.
  HWND list = make(CBS_DROPDOWNLIST, 13);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(SendMessageW(list, CBEM_GETCOMBOCONTROL, 0, 0), 0);
  EXPECT_EQ(SendMessageW(list, CBEM_GETEDITCONTROL, 0, 0), 0);
  // The image list is kept.
  auto* images = ImageList_Create(16, 16, ILC_COLOR24, 1, 1);
  // The answer is the list held before, here none.
  EXPECT_EQ(SendMessageW(box, CBEM_SETIMAGELIST, 0, LPARAM(images)), 0);
  EXPECT_EQ(SendMessageW(box, CBEM_GETIMAGELIST, 0, 0), LPARAM(images));
  // The boxes go first, so that none is left holding a destroyed image list.
  DestroyWindow(box);
  DestroyWindow(list);
  ImageList_Destroy(images);
}

}  // namespace
