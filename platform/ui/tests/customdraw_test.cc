// Custom drawing of report lists, and the vertical splitter.
#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/customdraw.h"
#include "platform/ui/splitter.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// googletest takes ownership of the environment registered here, during static initialisation, so
// the pointer must not be deleted.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// One custom draw notification, copied field by field, because the sender's structure is valid
// only while its WM_NOTIFY is being handled.
struct Stage {
  DWORD stage;
  int row;
  int subItem;
  RECT rc;
};

class CHost : public CWindowImpl<CHost> {
 public:
  DECLARE_WND_CLASS("CustomDrawTestHost")
  std::vector<Stage> stages;
  // The answer to CDDS_PREPAINT. The list reads it while painting, so a test must change it before
  // calling repaint().
  LRESULT answerPrepaint = CDRF_NOTIFYITEMDRAW;
  std::vector<NMHDR> notices;
  BEGIN_MSG_MAP(CHost)
    MESSAGE_HANDLER(WM_NOTIFY, OnNotify)
  END_MSG_MAP()
  LRESULT OnNotify(UINT, WPARAM, LPARAM lParam, BOOL&) {
    // Each WM_NOTIFY payload begins with an NMHDR, but only a custom draw one is as large as
    // NMLVCUSTOMDRAW. The code is therefore tested before the wider cast; the splitter test sends
    // a bare NMHDR.
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr->code != NM_CUSTOMDRAW) {
      notices.push_back(*hdr);
      return 0;
    }
    auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(hdr);
    stages.push_back({draw->nmcd.dwDrawStage, int(draw->nmcd.dwItemSpec), draw->iSubItem, draw->nmcd.rc});
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return answerPrepaint;
    // Each level has to be asked for: the prepaint answer asks for the rows, and this one asks for
    // the cells of a row.
    if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) return CDRF_NOTIFYSUBITEMDRAW;
    // The stage is a combination of flags, so the whole value is compared. Columns count from 0,
    // which makes 2 the one titled "C". The host paints that cell itself, and CDRF_SKIPDEFAULT
    // keeps the list from drawing over it.
    if (draw->nmcd.dwDrawStage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM) && draw->iSubItem == 2) {
      FillRect(draw->nmcd.hdc, &draw->nmcd.rc, GetSysColorBrush(COLOR_HOTLIGHT));
      return CDRF_SKIPDEFAULT;
    }
    return CDRF_DODEFAULT;
  }
};

class CustomDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the common control classes, which has to come before the list view is created.
    InitCommonControls();
    ASSERT_TRUE(host_.Create(nullptr, RECT{20, 20, 420, 220}, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE));
    list_ = CreateWindowExW(0, WC_LISTVIEWW, nullptr, WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 400, 200,
                            host_.m_hWnd, reinterpret_cast<HMENU>(UINT_PTR(7)), nullptr, nullptr);
    ASSERT_TRUE(list_);
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      LVCOLUMNW column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.pszText = const_cast<char*>(names[i]);
      // Equal widths put the column edges at 0, 100, 200 and 300, the numbers StagesOfRowsAndCells
      // checks.
      column.cx = 100;
      SendMessageW(list_, LVM_INSERTCOLUMNW, i, LPARAM(&column));
    }
    for (int row = 0; row < 2; ++row) {
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = row;
      item.pszText = const_cast<char*>("x");
      SendMessageW(list_, LVM_INSERTITEMW, 0, LPARAM(&item));
    }
  }
  void TearDown() override {
    // The handle is null if Create failed in SetUp. Destroying the host takes its child, the list,
    // with it.
    if (host_.m_hWnd) host_.DestroyWindow();
  }
  void repaint() {
    // Drops the stages of earlier paints, so that the tests see those of this repaint alone.
    host_.stages.clear();
    InvalidateRect(list_, nullptr, TRUE);
    UpdateWindow(list_);
    uitest::pumpUntil([&] { return !host_.stages.empty(); }, 10);
    // This condition never holds, so the call ends by its limit of 0 and not by a result.
    uitest::pumpUntil([] { return false; }, 0);
  }

  CHost host_;
  HWND list_ = nullptr;
};

TEST_F(CustomDrawTest, StagesOfRowsAndCells) {
  repaint();
  ASSERT_FALSE(host_.stages.empty());
  EXPECT_EQ(host_.stages.front().stage, CDDS_PREPAINT);
  int items = 0;
  std::vector<std::pair<int, int>> cells;
  for (const Stage& s : host_.stages) {
    if (s.stage == CDDS_ITEMPREPAINT) ++items;
    if (s.stage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) {
      // The rectangle is in the list's own coordinates: for subItem 2 it runs from 200 to 300.
      cells.emplace_back(s.row, s.subItem);
      // The cell's rectangle: its column.
      EXPECT_EQ(s.rc.left, 100 * s.subItem) << s.subItem;
      EXPECT_EQ(s.rc.right, 100 * s.subItem + 100) << s.subItem;
    }
  }
  EXPECT_EQ(items, 2);
  // Column 0 gets no cell stage of its own, so two rows of three columns give four entries, row by
  // row.
  EXPECT_EQ(cells, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 1}, {1, 2}}));
}

TEST_F(CustomDrawTest, NoItemStagesUnlessAsked) {
  // The host no longer asks for item stages, so the prepaint stage is the one kind that may be
  // recorded.
  host_.answerPrepaint = CDRF_DODEFAULT;
  repaint();
  for (const Stage& s : host_.stages) EXPECT_EQ(s.stage, CDDS_PREPAINT);
}

// Handles no message itself, so that a pane's rectangle in the test below comes from the splitter.
class CPane : public CWindowImpl<CPane> {
 public:
  DECLARE_WND_CLASS("SplitterTestPane")
  BEGIN_MSG_MAP(CPane)
  END_MSG_MAP()
};

TEST(SplitterTest, PanesFollowThePositionAndTheBar) {
  CHost host;
  ASSERT_TRUE(host.Create(nullptr, RECT{20, 20, 520, 320}, "split", WS_OVERLAPPEDWINDOW | WS_VISIBLE));
  RECT client;
  host.GetClientRect(&client);
  CSplitterWindow splitter;
  ASSERT_TRUE(splitter.Create(host.m_hWnd, client, nullptr, WS_CHILD | WS_VISIBLE));
  CPane left, right;
  ASSERT_TRUE(left.Create(splitter.m_hWnd, RECT{}, nullptr, WS_CHILD | WS_VISIBLE));
  ASSERT_TRUE(right.Create(splitter.m_hWnd, RECT{}, nullptr, WS_CHILD | WS_VISIBLE));
  splitter.SetSplitterPanes(left.m_hWnd, right.m_hWnd);
  splitter.SetSplitterPos(135);
  // Window rectangles are in screen coordinates; subtracting the splitter's origin makes them
  // comparable with splitter positions.
  auto rectOf = [&](HWND w) {
    RECT r, origin;
    GetWindowRect(w, &r);
    GetWindowRect(splitter.m_hWnd, &origin);
    OffsetRect(&r, -origin.left, -origin.top);
    return r;
  };
  RECT l = rectOf(left.m_hWnd), r = rectOf(right.m_hWnd);
  EXPECT_EQ(l.left, 0);
  EXPECT_EQ(l.right, 135);
  // The bar takes the pixels from 135 up to 135 + kBarWidth, and the right pane begins where it
  // ends.
  EXPECT_EQ(r.left, 135 + CSplitterWindow::kBarWidth);
  EXPECT_EQ(r.right, client.right);
  // A drag of the bar.
  splitter.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(136, 50));
  splitter.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(200, 50));
  splitter.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(200, 50));
  // The press was at 136, one pixel into the bar. The bar goes to the pointer's own position, 200,
  // and not to 135 + 64 = 199.
  EXPECT_EQ(splitter.GetSplitterPos(), 200);
  EXPECT_EQ(rectOf(left.m_hWnd).right, 200);
  // A press beside the bar moves nothing.
  splitter.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(50, 50));
  splitter.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(90, 50));
  splitter.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(90, 50));
  // x = 50 lies in the left pane, so that press started no drag and the move to 90 was ignored.
  EXPECT_EQ(splitter.GetSplitterPos(), 200);
  // The panes' notifications reach the splitter's parent.
  NMHDR hdr{left.m_hWnd, 42, UINT(-2)};
  splitter.SendMessage(WM_NOTIFY, 42, LPARAM(&hdr));
  // Exactly one also means that creating, placing and dragging sent the host no notice.
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0].idFrom, 42u);
  // Destroys the whole window tree while the C++ objects of the splitter and panes still exist to
  // receive their last messages.
  host.DestroyWindow();
}

}  // namespace
