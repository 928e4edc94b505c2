// The list view under Xvfb: owner data asked only for the rows drawn,
// check boxes, label edits that the parent refuses and restarts, and row
// drags, driven by XTest on an X server of the test's own.
#include "platform/ui/commctrl.h"
#include "platform/ui/superclass.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Puts a report-style list view into a host window and checks both what it answers to messages and
// what it tells its parent. hostProc answers the notifications and records them in the fixture's
// Seen, reached through gSeen, while gList names the list under test. Pointer and key input comes
// from a second thread in showAndDrive, as the test's own thread has to keep pumping messages
// meanwhile. Seen's mutex is taken inside hostProc, so a test must let go of it before it pumps or
// sends anything that makes the list notify.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr int kList = 100;
constexpr UINT kRestartEdit = WM_APP + 1;

// What the host window saw; written on the test's thread, read by the
// driver thread.
struct Seen {
  // Guards the containers below. The two atomics are read by waiting code without it, and dragging
  // and insertMarks are touched on the test's thread alone.
  std::mutex m;
  std::set<int> asked;  // rows asked for by LVN_GETDISPINFOW
  std::vector<NMLISTVIEW> changed;
  std::vector<int> beginEdits;
  std::vector<std::string> endEdits;  // "<row>:<text>" or "<row>:(cancelled)"
  // dropRow starts at -2 because -1 is a hit test's answer for no row, so a drop outside the rows
  // still counts as a drop.
  std::atomic<int> dragSource{-1}, dropRow{-2};
  bool dragging = false;
  int insertMarks = 0;
};
Seen* gSeen = nullptr;
HWND gList = nullptr;

// Takes a mouse message's point from the host's client area to the screen and on into the list's
// own, as LVM_HITTEST wants it, and answers the row there, or -1 where there is none.
int rowAt(HWND host, LPARAM lParam) {
  POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ClientToScreen(host, &p);
  ScreenToClient(gList, &p);
  LVHITTESTINFO hit;
  hit.pt = p;
  return int(SendMessageW(gList, LVM_HITTEST, 0, LPARAM(&hit)));
}

// Runs on the test's thread and needs gSeen set for as long as the host exists, since it is
// dereferenced for every message.
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Seen& seen = *gSeen;
  switch (message) {
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      if (hdr->idFrom != kList) break;
      // Held until the notification is answered; std::mutex isn't recursive, so nothing done here
      // may make the list notify again.
      std::lock_guard hold(seen.m);
      switch (hdr->code) {
        case LVN_GETDISPINFOW: {
          auto* di = reinterpret_cast<NMLVDISPINFOW*>(lParam);
          seen.asked.insert(di->item.iItem);
          // The row is recorded even when no text is wanted; cchTextMax bounds what is written
          // into the buffer that came with the request.
          if (di->item.mask & LVIF_TEXT)
            snprintf(di->item.pszText, size_t(di->item.cchTextMax), "row %d", di->item.iItem);
          return 0;
        }
        case LVN_ITEMCHANGED:
          seen.changed.push_back(*reinterpret_cast<NMLISTVIEW*>(lParam));
          return 0;
        case LVN_BEGINLABELEDITW:
          seen.beginEdits.push_back(reinterpret_cast<NMLVDISPINFOW*>(lParam)->item.iItem);
          return FALSE;
        case LVN_ENDLABELEDITW: {
          auto* di = reinterpret_cast<NMLVDISPINFOW*>(lParam);
          const int row = di->item.iItem;
          // A null text means that the edit was cancelled, so it must be tested before a string is
          // made of it.
          if (!di->item.pszText) {
            seen.endEdits.push_back(std::to_string(row) + ":(cancelled)");
            return FALSE;
          }
          const std::string text = di->item.pszText;
          seen.endEdits.push_back(std::to_string(row) + ":" + text);
          // The restart is posted, not sent: sent from here, LVM_EDITLABELW would bring
          // LVN_BEGINLABELEDITW while the mutex is held and the old edit is still ending.
          if (text.find("bad") != std::string::npos) {
            // Refused: the edit starts again on the same row.
            PostMessageW(hwnd, kRestartEdit, WPARAM(row), 0);
            return FALSE;
          }
          return TRUE;
        }
        case LVN_BEGINDRAG:
          seen.dragSource = reinterpret_cast<NMLISTVIEW*>(lParam)->iItem;
          seen.dragging = true;
          // With the capture, the moves and the button's release come to the host though the
          // pointer is over the list.
          SetCapture(hwnd);
          return 0;
        default:
          break;
      }
      break;
    }
    case kRestartEdit:
      // The list must have the focus before LVM_EDITLABELW can start an edit.
      SetFocus(gList);
      SendMessageW(gList, LVM_EDITLABELW, wParam, 0);
      return 0;
    case WM_MOUSEMOVE:
      if (seen.dragging) {
        LVINSERTMARK mark;
        mark.iItem = rowAt(hwnd, lParam);
        SendMessageW(gList, LVM_SETINSERTMARK, 0, LPARAM(&mark));
        ++seen.insertMarks;
      }
      return 0;
    case WM_LBUTTONUP:
      if (seen.dragging) {
        seen.dragging = false;
        ReleaseCapture();
        LVINSERTMARK none;
        SendMessageW(gList, LVM_SETINSERTMARK, 0, LPARAM(&none));
        // Set last, so that whoever sees a drop row finds the mark already cleared.
        seen.dropRow = rowAt(hwnd, lParam);
      }
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class ListViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the host is made, as its creation messages already reach hostProc.
    gSeen = &seen_;
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_LISTVIEW_CLASSES;
    ASSERT_TRUE(InitCommonControlsEx(&icc));
    // A class name can be registered once per process, while SetUp runs for each test, so the
    // static keeps the first result.
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "ListViewTestHost";
      wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "ListViewTestHost", "List host", WS_OVERLAPPEDWINDOW, 100, 100, 320, 240, nullptr,
                            nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    // The host goes first, taking its child list along: its last messages still pass through
    // hostProc and read gSeen.
    if (host_) DestroyWindow(host_);
    gList = nullptr;
    gSeen = nullptr;
  }

  // Fills the host's client area with a list of one 200-pixel column and leaves it in gList. A
  // second list needs the first destroyed beforehand, as both would carry the id kList and gList
  // holds one.
  HWND makeList(DWORD style, DWORD ex) {
    RECT c;
    GetClientRect(host_, &c);
    gList = CreateWindowExW(0, WC_LISTVIEWW, "", WS_CHILD | WS_VISIBLE | WS_BORDER | LVS_REPORT | style, 0, 0,
                            c.right, c.bottom, host_, reinterpret_cast<HMENU>(intptr_t(kList)), nullptr, nullptr);
    if (!gList) return nullptr;
    SendMessageW(gList, LVM_SETEXTENDEDLISTVIEWSTYLE, ex, ex);
    LVCOLUMNW col;
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    std::string name = "Name";
    col.pszText = name.data();
    col.cx = 200;
    SendMessageW(gList, LVM_INSERTCOLUMNW, 0, LPARAM(&col));
    return gList;
  }
  // Appends rows; an unsorted list puts each where it was asked.
  void addRows(const std::vector<std::string>& texts, bool sorted = false) {
    for (size_t i = 0; i < texts.size(); ++i) {
      LVITEMW item;
      item.mask = LVIF_TEXT;
      item.iItem = int(i);
      std::string t = texts[i];
      item.pszText = t.data();
      const LRESULT at = SendMessageW(gList, LVM_INSERTITEMW, 0, LPARAM(&item));
      // A sorted list picks the row itself, so the index it answers may differ from i. A failed
      // ASSERT leaves this helper only, not the test that called it.
      if (!sorted) {
        ASSERT_EQ(at, LRESULT(i));
      }
    }
  }
  std::string rowText(int row) {
    char buffer[128] = {0};
    LVITEMW item;
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    SendMessageW(gList, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
    return buffer;
  }
  // A point of a row in screen coordinates, `x` pixels into it.
  POINT rowPoint(int row, int x) {
    RECT r;
    // LVM_GETITEMRECT reads left as the part wanted, then overwrites the whole rectangle with the
    // answer.
    r.left = LVIR_BOUNDS;
    SendMessageW(gList, LVM_GETITEMRECT, WPARAM(row), LPARAM(&r));
    POINT p{r.left + x, (r.top + r.bottom) / 2};
    ClientToScreen(gList, &p);
    return p;
  }
  // Runs drive on a second thread while this one pumps, until drive has returned and done holds.
  // The thread is needed because drive waits for effects that come about only while messages are
  // pumped here. An ASSERT that fails inside drive ends drive alone, and done is still waited for.
  void showAndDrive(const std::function<void(uitest::XInput&)>& drive, const std::function<bool()>& done) {
    ShowWindow(host_, SW_SHOW);
    std::atomic<bool> finished{false};
    std::thread driver([&] {
      uitest::XInput x;
      // A failure here leaves finished false, so the pump below runs out and reports it.
      ASSERT_TRUE(x.ok());
      ASSERT_TRUE(x.pointAt(host_));
      drive(x);
      finished = true;
    });
    const bool ok = uitest::pumpUntil([&] { return finished.load() && done(); }, 20);
    // The driver uses locals by reference and must end before they do.
    driver.join();
    EXPECT_TRUE(ok);
  }

  Seen seen_;
  HWND host_ = nullptr;
};

// Under LVS_OWNERDATA the list holds no texts and asks the host for them as it paints, so the rows
// it asks for show what it drew.
TEST_F(ListViewTest, OwnerDataOfAHundredThousandRowsAsksOnlyForRowsShown) {
  ASSERT_NE(makeList(LVS_OWNERDATA, 0), nullptr);
  SendMessageW(gList, LVM_SETITEMCOUNT, 100000, 0);
  EXPECT_EQ(SendMessageW(gList, LVM_GETITEMCOUNT, 0, 0), 100000);
  ShowWindow(host_, SW_SHOW);
  const int page = int(SendMessageW(gList, LVM_GETCOUNTPERPAGE, 0, 0));
  ASSERT_GT(page, 3);
  auto askedFor = [&](int row) {
    std::lock_guard hold(seen_.m);
    return seen_.asked.count(row) > 0;
  };
  ASSERT_TRUE(uitest::pumpUntil([&] { return askedFor(0) && askedFor(page - 1); }));
  {
    std::lock_guard hold(seen_.m);
    // Rows 0 to page - 1 fit whole; index page is allowed for a last row cut by the edge.
    EXPECT_LE(*seen_.asked.rbegin(), page) << "asked beyond the rows shown";
    seen_.asked.clear();
  }
  SendMessageW(gList, LVM_ENSUREVISIBLE, 99999, FALSE);
  // With a page of 10 rows, showing row 99999 puts row 99990 on top.
  EXPECT_EQ(SendMessageW(gList, LVM_GETTOPINDEX, 0, 0), 100000 - page);
  ASSERT_TRUE(uitest::pumpUntil([&] { return askedFor(99999) && askedFor(100000 - page); }));
  std::lock_guard hold(seen_.m);
  EXPECT_GE(*seen_.asked.begin(), 100000 - page - 1);
  EXPECT_LE(seen_.asked.size(), size_t(page + 1));
}

// Rows 1, 2 and 4 are selected. Taking out row 2 drops its selection, leaves 1 in place and moves
// 4 to 3, so {1, 3} remain.
TEST_F(ListViewTest, DeletingAnOwnerDataRowMovesTheLaterRowsAndTheirSelectionUp) {
  ASSERT_NE(makeList(LVS_OWNERDATA, 0), nullptr);
  SendMessageW(gList, LVM_SETITEMCOUNT, 6, 0);
  for (int row : {1, 2, 4}) {
    LVITEMW item;
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageW(gList, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
  }
  EXPECT_TRUE(SendMessageW(gList, LVM_DELETEITEM, 2, 0));
  EXPECT_FALSE(SendMessageW(gList, LVM_DELETEITEM, 5, 0));
  EXPECT_EQ(SendMessageW(gList, LVM_GETITEMCOUNT, 0, 0), 5);
  EXPECT_EQ(SendMessageW(gList, LVM_GETSELECTEDCOUNT, 0, 0), 2);
  std::vector<int> selected;
  for (int r = int(SendMessageW(gList, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); r >= 0;
       r = int(SendMessageW(gList, LVM_GETNEXTITEM, WPARAM(r), LVNI_SELECTED)))
    selected.push_back(r);
  EXPECT_EQ(selected, (std::vector<int>{1, 3}));
}

TEST_F(ListViewTest, ACheckBoxClickGivesItemChanged) {
  ASSERT_NE(makeList(LVS_SINGLESEL, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT), nullptr);
  addRows({"Catalog one", "Catalog two", "Catalog three"});
  // State image 1 is the empty box and 2 the ticked one; the index sits in bits 12 to 15, so the
  // values are 0x1000 and 0x2000.
  EXPECT_EQ(SendMessageW(gList, LVM_GETITEMSTATE, 1, LVIS_STATEIMAGEMASK), LRESULT(INDEXTOSTATEIMAGEMASK(1)));
  {
    std::lock_guard hold(seen_.m);
    seen_.changed.clear();
  }
  auto checked = [&] {
    return SendMessageW(gList, LVM_GETITEMSTATE, 1, LVIS_STATEIMAGEMASK) == LRESULT(INDEXTOSTATEIMAGEMASK(2));
  };
  showAndDrive(
      [&](uitest::XInput& x) {
        const POINT p = rowPoint(1, 10);  // the check box, first in the row
        x.click(p.x, p.y);
      },
      checked);
  std::lock_guard hold(seen_.m);
  // The click may also select and focus the row, which gives notifications of its own, so the one
  // that changed the state image is searched for.
  const auto it = std::find_if(seen_.changed.begin(), seen_.changed.end(), [](const NMLISTVIEW& n) {
    return (n.uNewState & LVIS_STATEIMAGEMASK) != (n.uOldState & LVIS_STATEIMAGEMASK);
  });
  ASSERT_NE(it, seen_.changed.end());
  EXPECT_EQ(it->iItem, 1);
  EXPECT_EQ(it->uChanged, LVIF_STATE);
  EXPECT_EQ(it->uOldState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
  EXPECT_EQ(it->uNewState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
  EXPECT_EQ(SendMessageW(gList, LVM_GETITEMSTATE, 0, LVIS_STATEIMAGEMASK), LRESULT(INDEXTOSTATEIMAGEMASK(1)));
}

// A cell its column cuts shows its whole text in a tip over it; clicks pass
// through the tip to the row; a row whose text fits shows none.
TEST_F(ListViewTest, ALabelTipShowsACutCellsWholeTextAndLetsClicksThrough) {
  ASSERT_NE(makeList(LVS_SINGLESEL, LVS_EX_LABELTIP | LVS_EX_CHECKBOXES), nullptr);
  const std::string cut = "A catalog whose name is far too long for this narrow column to show whole";
  addRows({cut, "Short"});
  // The list makes its tip by itself, so it is looked for by class name among this thread's
  // top-level windows; null until it exists.
  auto tip = [] {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND h, LPARAM out) {
          char name[64] = {};
          if (GetClassNameW(h, name, sizeof name) && std::strcmp(name, TOOLTIPS_CLASSW) == 0)
            *reinterpret_cast<HWND*>(out) = h;
          return TRUE;
        },
        LPARAM(&found));
    return found;
  };
  auto shown = [&] {
    HWND t = tip();
    return t && IsWindowVisible(t);
  };
  showAndDrive([&](uitest::XInput& x) {
    const POINT p = rowPoint(0, 80);
    x.moveTo(p.x, p.y);
  }, shown);
  char text[128] = {};
  TTTOOLINFOW tool;
  tool.hwnd = gList;
  tool.lpszText = text;
  SendMessageW(tip(), TTM_GETTEXTW, sizeof text, LPARAM(&tool));
  EXPECT_EQ(text, cut);
  // The tip lies over the cell; the click still selects the row.
  RECT over;
  GetWindowRect(tip(), &over);
  // Both the tip's rectangle and this point are in screen coordinates, and the check proves that
  // the click really falls on the tip.
  const POINT under = rowPoint(0, 80);
  EXPECT_TRUE(PtInRect(&over, under));
  auto selected = [&] { return SendMessageW(gList, LVM_GETITEMSTATE, 0, LVIS_SELECTED) == LVIS_SELECTED; };
  showAndDrive([&](uitest::XInput& x) { x.click(under.x, under.y); }, selected);
  showAndDrive([&](uitest::XInput& x) {
    const POINT p = rowPoint(1, 60);
    x.moveTo(p.x, p.y);
  }, [&] { return !shown(); });
}

TEST_F(ListViewTest, StateIndexNDrawsImageNMinusOneOfTheStateList) {
  ASSERT_NE(makeList(LVS_SINGLESEL, LVS_EX_CHECKBOXES), nullptr);
  addRows({"unchecked", "checked"});
  // Three solid images: state 1 (unchecked) draws image 0, state 2 image 1.
  const COLORREF colours[] = {RGB(200, 0, 0), RGB(0, 150, 0), RGB(0, 0, 180)};
  // Three images for two states: an index used without taking one off would show blue for the
  // checked row instead of green.
  HIMAGELIST states = ImageList_Create(16, 16, ILC_COLOR24, 3, 0);
  HDC screen = GetDC(nullptr);
  for (COLORREF colour : colours) {
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 16, 16);
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    HBRUSH brush = CreateSolidBrush(colour);
    RECT all{0, 0, 16, 16};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    // Taken out of the DC before the list reads it; the list keeps a copy, so the bitmap can go
    // right after.
    SelectObject(dc, old);
    DeleteDC(dc);
    ImageList_Add(states, bitmap, nullptr);
    DeleteObject(bitmap);
  }
  ReleaseDC(nullptr, screen);
  SendMessageW(gList, LVM_SETIMAGELIST, LVSIL_STATE, LPARAM(states));
  LVITEMW item;
  item.stateMask = LVIS_STATEIMAGEMASK;
  item.state = INDEXTOSTATEIMAGEMASK(2);
  SendMessageW(gList, LVM_SETITEMSTATE, 1, LPARAM(&item));
  ShowWindow(host_, SW_SHOW);
  for (int row : {0, 1}) {
    RECT box{};
    box.left = LVIR_ICON;
    ASSERT_TRUE(SendMessageW(gList, LVM_GETITEMRECT, WPARAM(row), LPARAM(&box)));
    COLORREF shown = 0xFFFFFFFF;
    EXPECT_TRUE(uitest::pumpUntil([&] {
      // Each try paints anew and reads 8 pixels into the box, the middle of a 16-pixel image.
      InvalidateRect(gList, nullptr, TRUE);
      UpdateWindow(gList);
      HDC dc = GetDC(gList);
      shown = GetPixel(dc, box.left + 8, box.top + 8);
      ReleaseDC(gList, dc);
      return shown == colours[row];
    })) << "row " << row << " shows " << std::hex << shown;
  }
  DestroyWindow(gList);
  gList = nullptr;
  ImageList_Destroy(states);
}

TEST_F(ListViewTest, ARefusedLabelEditRestartsOnItsRow) {
  ASSERT_NE(makeList(LVS_SINGLESEL | LVS_EDITLABELS | LVS_SHOWSELALWAYS, 0), nullptr);
  addRows({"Inbox", "Projects", "Travel"});
  auto edits = [&] {
    std::lock_guard hold(seen_.m);
    return seen_.endEdits;
  };
  showAndDrive(
      [&](uitest::XInput& x) {
        // A click on the label of the selected, focused row starts the edit.
        const POINT p = rowPoint(1, 40);
        x.click(p.x, p.y);
        ASSERT_TRUE(uitest::waitFor([&] { return SendMessageW(gList, LVM_GETITEMSTATE, 1, LVIS_FOCUSED) != 0; }));
        // Past the double-click time, or the two clicks would count as one double click and no
        // edit would start.
        std::this_thread::sleep_for(std::chrono::milliseconds(GetDoubleClickTime() + 100));
        x.click(p.x, p.y);
        ASSERT_TRUE(uitest::waitFor([&] { return SendMessageW(gList, LVM_GETEDITCONTROL, 0, 0) != 0; }));
        HWND edit = reinterpret_cast<HWND>(SendMessageW(gList, LVM_GETEDITCONTROL, 0, 0));
        // Keys go to whatever has the focus, so typing waits for the edit to have it.
        ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == edit; }));
        x.type("bad name");
        x.key(XK_Return);
        // Refused: a new edit on the same row.
        ASSERT_TRUE(uitest::waitFor([&] {
          // The handle is compared because the first edit may still be answered until the posted
          // restart has run.
          HWND again = reinterpret_cast<HWND>(SendMessageW(gList, LVM_GETEDITCONTROL, 0, 0));
          return again && again != edit && GetFocus() == again;
        }));
        x.type("holidays");
        x.key(XK_Return);
      },
      [&] { return edits().size() == 2; });
  const auto ended = edits();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], "1:bad name");
  EXPECT_EQ(ended[1], "1:holidays");
  {
    std::lock_guard hold(seen_.m);
    EXPECT_EQ(seen_.beginEdits, (std::vector<int>{1, 1}));
  }
  EXPECT_EQ(rowText(1), "holidays");
  EXPECT_EQ(rowText(0), "Inbox");
  EXPECT_EQ(SendMessageW(gList, LVM_GETEDITCONTROL, 0, 0), 0);
}

TEST_F(ListViewTest, EscapeCancelsALabelEdit) {
  ASSERT_NE(makeList(LVS_EDITLABELS, 0), nullptr);
  addRows({"Inbox", "Projects"});
  showAndDrive(
      [&](uitest::XInput& x) {
        ASSERT_TRUE(uitest::waitFor([&] { return IsWindowVisible(gList); }));
        SendMessageW(gList, LVM_EDITLABELW, 0, 0);
        HWND edit = reinterpret_cast<HWND>(SendMessageW(gList, LVM_GETEDITCONTROL, 0, 0));
        ASSERT_NE(edit, nullptr);
        ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == edit; }));
        x.type("zzz");
        x.key(XK_Escape);
      },
      [&] {
        std::lock_guard hold(seen_.m);
        return !seen_.endEdits.empty();
      });
  std::lock_guard hold(seen_.m);
  // The typed text must not arrive: Escape gives a null text, noted as cancelled, and the label
  // stays as it was.
  EXPECT_EQ(seen_.endEdits, (std::vector<std::string>{"0:(cancelled)"}));
  EXPECT_EQ(rowText(0), "Inbox");
}

TEST_F(ListViewTest, ARowDragReportsSourceAndDropRows) {
  ASSERT_NE(makeList(0, LVS_EX_FULLROWSELECT), nullptr);
  addRows({"One", "Two", "Three", "Four", "Five"});
  showAndDrive(
      [&](uitest::XInput& x) {
        const POINT from = rowPoint(0, 60), to = rowPoint(3, 60);
        x.moveTo(from.x, from.y);
        x.press();
        // Steps of 4 pixels take the pointer past the drag threshold and keep giving moves on the
        // way, as a hand would.
        for (int y = from.y; y <= to.y; y += 4) x.moveTo(from.x + 1, y);
        x.moveTo(to.x, to.y);
        // Let go before the host knows of the drag, the button's release would find dragging false
        // and no drop would be noted.
        ASSERT_TRUE(uitest::waitFor([&] { return seen_.dragSource.load() == 0; }));
        // One more move after the capture, so that at least one insertion mark is set.
        x.moveTo(to.x, to.y + 1);
        x.release();
      },
      [&] { return seen_.dropRow.load() != -2; });
  EXPECT_EQ(seen_.dragSource.load(), 0);
  EXPECT_EQ(seen_.dropRow.load(), 3);
  std::lock_guard hold(seen_.m);
  EXPECT_GT(seen_.insertMarks, 0);
  LVINSERTMARK mark;
  SendMessageW(gList, LVM_GETINSERTMARK, 0, LPARAM(&mark));
  EXPECT_EQ(mark.iItem, -1);
}

TEST_F(ListViewTest, ItemsSortSelectAndFind) {
  ASSERT_NE(makeList(LVS_SORTASCENDING, 0), nullptr);
  addRows({"pear", "Apple", "fig"}, true);
  EXPECT_EQ(rowText(0), "Apple");
  EXPECT_EQ(rowText(1), "fig");
  EXPECT_EQ(rowText(2), "pear");
  LVFINDINFOW find;
  find.flags = LVFI_STRING;
  find.psz = "FIG";
  EXPECT_EQ(SendMessageW(gList, LVM_FINDITEMW, WPARAM(-1), LPARAM(&find)), 1);
  find.flags = LVFI_PARTIAL;
  find.psz = "pe";
  EXPECT_EQ(SendMessageW(gList, LVM_FINDITEMW, WPARAM(-1), LPARAM(&find)), 2);
  LVITEMW state;
  state.state = LVIS_SELECTED;
  state.stateMask = LVIS_SELECTED;
  SendMessageW(gList, LVM_SETITEMSTATE, 2, LPARAM(&state));
  SendMessageW(gList, LVM_SETITEMSTATE, 0, LPARAM(&state));
  EXPECT_EQ(SendMessageW(gList, LVM_GETSELECTEDCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(gList, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 0);
  EXPECT_EQ(SendMessageW(gList, LVM_GETNEXTITEM, 0, LVNI_SELECTED), 2);
  EXPECT_EQ(SendMessageW(gList, LVM_GETNEXTITEM, 2, LVNI_SELECTED), -1);
  // Row 0, Apple, was selected and takes its selection along; pear moves from 2 to 1 and stays
  // selected.
  EXPECT_TRUE(SendMessageW(gList, LVM_DELETEITEM, 0, 0));
  EXPECT_EQ(SendMessageW(gList, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 1);
  EXPECT_TRUE(SendMessageW(gList, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(SendMessageW(gList, LVM_GETITEMCOUNT, 0, 0), 0);
}

// Texts compare without case; equal texts stay in the order they came.
TEST_F(ListViewTest, SortedListsPlaceEachRowByItsText) {
  struct Case {
    DWORD style;
    std::vector<std::string> inserted, expected;
  };
  const Case cases[] = {
      {LVS_SORTASCENDING, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {LVS_SORTASCENDING, {"d", "c", "b", "a"}, {"a", "b", "c", "d"}},
      {LVS_SORTDESCENDING, {"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
      {LVS_SORTDESCENDING, {"b", "d", "a", "c"}, {"d", "c", "b", "a"}},
      {LVS_SORTASCENDING, {"kiwi", "Fig", "KIWI", "fig", "Kiwi", "FIG"}, {"Fig", "fig", "FIG", "kiwi", "KIWI", "Kiwi"}},
      {LVS_SORTDESCENDING, {"kiwi", "Fig", "KIWI", "fig", "Kiwi", "FIG"}, {"kiwi", "KIWI", "Kiwi", "Fig", "fig", "FIG"}},
      {LVS_SORTASCENDING, {"pear", "Apple", "", "apricot", "Pea", "apple"}, {"", "Apple", "apple", "apricot", "Pea", "pear"}},
      {LVS_SORTDESCENDING, {"pear", "Apple", "", "apricot", "Pea", "apple"}, {"pear", "Pea", "apricot", "Apple", "apple", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inserted.front() + (c.style == LVS_SORTASCENDING ? " ascending" : " descending"));
    if (gList) DestroyWindow(gList);
    ASSERT_NE(makeList(c.style, 0), nullptr);
    addRows(c.inserted, true);
    ASSERT_EQ(SendMessageW(gList, LVM_GETITEMCOUNT, 0, 0), LRESULT(c.expected.size()));
    std::vector<std::string> got;
    for (int i = 0; i < int(c.expected.size()); ++i) got.push_back(rowText(i));
    EXPECT_EQ(got, c.expected);
  }
  // Many rows in scrambled order; each row's param tells equal words apart by arrival.
  std::vector<std::string> words;
  // The pair of letters repeats after 26 * 5 = 130 words: i = 1, 131 and 261 all give hb. So 300
  // words hold enough equals to test their order.
  for (int i = 0; i < 300; ++i) words.push_back(std::string(1, char('a' + (i * 7) % 26)) + char('a' + (i * 11) % 5));
  std::vector<std::string> expected = words;
  // Lower case alone is used, so plain string order agrees with the list's caseless one.
  std::stable_sort(expected.begin(), expected.end());
  DestroyWindow(gList);
  ASSERT_NE(makeList(LVS_SORTASCENDING, 0), nullptr);
  for (size_t i = 0; i < words.size(); ++i) {
    LVITEMW item;
    item.mask = LVIF_TEXT | LVIF_PARAM;
    // Row 0 is asked for each time; a sorted list must place the row by its text regardless.
    item.iItem = 0;
    item.lParam = LPARAM(i);
    std::string t = words[i];
    item.pszText = t.data();
    ASSERT_GE(SendMessageW(gList, LVM_INSERTITEMW, 0, LPARAM(&item)), 0);
  }
  std::vector<size_t> order(words.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts arrival numbers by word, keeping equals in order: the three rows of hb must carry the
  // params 1, 131, 261 in that order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return words[a] < words[b]; });
  for (int row = 0; row < int(words.size()); ++row) {
    LVITEMW item;
    item.mask = LVIF_PARAM;
    item.iItem = row;
    SendMessageW(gList, LVM_GETITEMW, 0, LPARAM(&item));
    ASSERT_EQ(rowText(row), expected[size_t(row)]) << row;
    ASSERT_EQ(size_t(item.lParam), order[size_t(row)]) << row;
  }
}

// Selecting row 2 after row 0 must take the selection from row 0, leaving a count of 1.
TEST_F(ListViewTest, ASingleSelectionListKeepsOneSelectedRow) {
  ASSERT_NE(makeList(LVS_SINGLESEL, 0), nullptr);
  addRows({"a", "b", "c"});
  LVITEMW state;
  state.state = LVIS_SELECTED;
  state.stateMask = LVIS_SELECTED;
  SendMessageW(gList, LVM_SETITEMSTATE, 0, LPARAM(&state));
  SendMessageW(gList, LVM_SETITEMSTATE, 2, LPARAM(&state));
  EXPECT_EQ(SendMessageW(gList, LVM_GETSELECTEDCOUNT, 0, 0), 1);
  EXPECT_EQ(SendMessageW(gList, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 2);
}

}  // namespace
