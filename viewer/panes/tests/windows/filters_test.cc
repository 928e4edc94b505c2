// The two drop-down filter panes over the real search model, with a main
// toolbar holding check buttons 118 and 119.
#include "panestest.h"

#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "viewer/panes/filterpanes.h"

namespace {

using namespace panestest;
using namespace MSXML2;

// Puts a real toolbar with two check buttons beside the frame and model of PanesTest. The tests
// drive a pane with the messages its own buttons would send, then read back the model's filter and
// query, the check state of 118 or 119, and the run counter. Each test is one sequence in which a
// step starts from the state the previous one left, so moving a block changes what it proves.
class FiltersTest : public PanesTest {
 protected:
  void SetUp() override {
    PanesTest::SetUp();
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    // The toolbar is a child of frame_, so the base SetUp has to run first. CWindow just holds the
    // handle; the window goes when its parent is destroyed.
    toolbar_.m_hWnd = CreateWindowExW(0, TOOLBARCLASSNAME, nullptr, WS_CHILD | WS_VISIBLE | TBSTYLE_LIST, 0, 0,
                                      400, 24, frame_.m_hWnd, nullptr, nullptr, nullptr);
    ASSERT_TRUE(toolbar_.m_hWnd);
    // A toolbar made with CreateWindowExW must learn the size of TBBUTTON before TB_ADDBUTTONS,
    // since it uses that size to tell which structure it is given.
    toolbar_.SendMessage(TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    TBBUTTON buttons[2] = {};
    buttons[0].idCommand = 118;
    buttons[1].idCommand = 119;
    for (TBBUTTON& b : buttons) {
      b.fsState = TBSTATE_ENABLED;
      b.fsStyle = BTNS_CHECK | BTNS_SHOWTEXT;
      b.iString = reinterpret_cast<intptr_t>("Filter");
    }
    toolbar_.SendMessage(TB_ADDBUTTONS, 2, LPARAM(buttons));
    frame_.ShowWindow(SW_SHOW);
  }
  // TB_GETSTATE takes a command id, not a position. For an unknown id it returns -1, which has the
  // checked bit set, so a wrong id would read as checked.
  bool checked(int command) { return (toolbar_.SendMessage(TB_GETSTATE, command, 0) & TBSTATE_CHECKED) != 0; }
  CWindow toolbar_;
};

// BM_SETCHECK changes a box without telling its parent, so the click notification is sent by hand
// afterwards, when the pane can already read the new state. Other boxes keep their state: a caller
// switching between options clears the old one itself.
void clickBox(HWND pane, int id, bool on) {
  SendMessageW(GetDlgItem(pane, id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(pane, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(pane, id)));
}

TEST_F(FiltersTest, DocumentTypesSetClearAndReopen) {
  CDocumentFiltersWindow pane;
  pane.setModel(model_.get());
  pane.setToolbar(&toolbar_);
  ASSERT_TRUE(pane.create(frame_.m_hWnd));
  EXPECT_FALSE(pane.IsWindowVisible());

  // Clear while the filter is off: the filters go, 118 and the search stay.
  const int runs = searches_.runs;
  pane.toggleAt(100, 100);
  EXPECT_TRUE(pane.IsWindowVisible());
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDocumentFiltersWindow::kClear, BN_CLICKED), 0);
  EXPECT_FALSE(pane.IsWindowVisible());
  EXPECT_FALSE(checked(118));
  // The counter was saved before the pane opened, so equality covers both the opening and the
  // Clear.
  EXPECT_EQ(searches_.runs, runs);
  EXPECT_EQ(model_->getDocFilter()->selectNodes("//filter")->get_length(), 0);

  // Set with nothing checked: on, with an empty query, 118 checked, one run.
  pane.toggleAt(100, 100);
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDocumentFiltersWindow::kSet, BN_CLICKED), 0);
  EXPECT_TRUE(model_->isDocFilterEnabled());
  EXPECT_EQ(model_->getDocFilterQuery(), "");
  EXPECT_TRUE(checked(118));

  // Office Documents holds its members: one "office" element.
  pane.toggleAt(100, 100);
  // The member is checked before its group, so this covers a group taking over a box that was
  // already on. Three clicks therefore leave two filter elements, and "word" is not one of them.
  clickBox(pane.m_hWnd, 1126, true);  // MS Word first
  clickBox(pane.m_hWnd, 1125, true);  // then the group
  EXPECT_FALSE(IsWindowEnabled(pane.GetDlgItem(1126)));  // held by its group
  clickBox(pane.m_hWnd, 1124, true);
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDocumentFiltersWindow::kSet, BN_CLICKED), 0);
  // The message term comes first although its box, 1124, was clicked last: the query does not
  // follow the order of the clicks.
  EXPECT_EQ(model_->getDocFilterQuery(),
            "(content-type = \"message*\") or (content-type = \"application/ms*\" or content-type = "
            "\"application/vnd.ms*\")");
  EXPECT_EQ(model_->getDocFilter()->selectNodes("//filter")->get_length(), 2);
  EXPECT_TRUE(model_->getDocFilter()->selectSingleNode("//filter[@name='office']"));
  EXPECT_FALSE(model_->getDocFilter()->selectSingleNode("//filter[@name='word']"));

  // Exclude, by its button: the stored action follows.
  pane.toggleAt(100, 100);
  clickBox(pane.m_hWnd, CDocumentFiltersWindow::kExclude, true);
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDocumentFiltersWindow::kSet, BN_CLICKED), 0);
  // Excluding negates each term and joins them with "and", which equals "not (A or B)". Keeping
  // "or" between negated terms would let nearly everything through.
  EXPECT_EQ(model_->getDocFilterQuery(),
            "not (content-type = \"message*\") and not (content-type = \"application/ms*\" or content-type = "
            "\"application/vnd.ms*\")");
  pane.toggleAt(100, 100);
  EXPECT_EQ(SendMessageW(pane.GetDlgItem(CDocumentFiltersWindow::kExclude), BM_GETCHECK, 0, 0), LRESULT(BST_CHECKED));
  // Hides the pane so that the next toggleAt opens it instead of closing it.
  pane.SendMessage(WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);

  // Boxes changed without Set show the stored filter again on reopening.
  pane.toggleAt(100, 100);
  clickBox(pane.m_hWnd, 1124, false);
  pane.SendMessage(WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);  // it hides on losing activation
  EXPECT_FALSE(pane.IsWindowVisible());
  pane.toggleAt(100, 100);
  EXPECT_EQ(SendMessageW(pane.GetDlgItem(1124), BM_GETCHECK, 0, 0), LRESULT(BST_CHECKED));
  // 1127 was not clicked in this test. It is disabled because the stored office group is applied
  // to its members again on reopening, while 1136 lies outside that group.
  EXPECT_FALSE(IsWindowEnabled(pane.GetDlgItem(1127)));
  EXPECT_TRUE(IsWindowEnabled(pane.GetDlgItem(1136)));

  // Clear while on: off, 118 unchecked, the stream runs again.
  const int before = searches_.runs;
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDocumentFiltersWindow::kClear, BN_CLICKED), 0);
  EXPECT_FALSE(model_->isDocFilterEnabled());
  EXPECT_FALSE(checked(118));
  EXPECT_EQ(model_->getDocFilter()->selectNodes("//filter")->get_length(), 0);
  EXPECT_GE(searches_.runs, before);

  // The frame's drop-down at the button's lower left.
  pane.dropDownBelow(toolbar_.m_hWnd, 118);
  EXPECT_TRUE(pane.IsWindowVisible());
  RECT button{}, at{};
  // TB_GETITEMRECT wants the position, 0, where dropDownBelow takes the command, 118. The
  // rectangle is in toolbar coordinates and must be converted before it can be compared with
  // GetWindowRect.
  toolbar_.SendMessage(TB_GETITEMRECT, 0, LPARAM(&button));
  POINT corner{button.left, button.bottom};
  toolbar_.ClientToScreen(&corner);
  pane.GetWindowRect(&at);
  EXPECT_EQ(at.left, corner.x);
  EXPECT_EQ(at.top, corner.y);
}

TEST_F(FiltersTest, DatesBetweenAndClear) {
  CDateFilterWindow pane;
  pane.setModel(model_.get());
  pane.setToolbar(&toolbar_);
  ASSERT_TRUE(pane.create(frame_.m_hWnd));
  pane.toggleAt(50, 50);
  // First opening: "Before Date" and only the start calendar.
  EXPECT_EQ(pane.getMode(), 3);
  EXPECT_TRUE(IsWindowEnabled(pane.GetDlgItem(CDateFilterWindow::kStartCalendar)));
  EXPECT_FALSE(IsWindowEnabled(pane.GetDlgItem(CDateFilterWindow::kEndCalendar)));
  SYSTEMTIME today{}, shown{};
  GetLocalTime(&today);
  SendMessageW(pane.GetDlgItem(CDateFilterWindow::kStartCalendar), MCM_GETCURSEL, 0, LPARAM(&shown));
  EXPECT_EQ(shown.wDay, today.wDay);

  // The old choice is cleared by hand because BM_SETCHECK on "Between" would leave "Before"
  // checked as well.
  clickBox(pane.m_hWnd, CDateFilterWindow::kBefore, false);
  clickBox(pane.m_hWnd, CDateFilterWindow::kBetween, true);
  EXPECT_EQ(pane.getMode(), 1);
  SYSTEMTIME start{}, end{};
  start.wYear = end.wYear = 2004;
  start.wMonth = end.wMonth = 3;
  start.wDay = 7;
  end.wDay = 9;
  SendMessageW(pane.GetDlgItem(CDateFilterWindow::kStartCalendar), MCM_SETCURSEL, 0, LPARAM(&start));
  SendMessageW(pane.GetDlgItem(CDateFilterWindow::kEndCalendar), MCM_SETCURSEL, 0, LPARAM(&end));
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDateFilterWindow::kSet, BN_CLICKED), 0);
  EXPECT_FALSE(pane.IsWindowVisible());
  // The start day is included and the end day is not: with 7 and 9 March, items from the 7th and
  // 8th match, and one created at midnight on the 9th does not.
  EXPECT_EQ(model_->getDateFilterQuery(),
            "(creation-time >= \"2004/03/07 00:00:00\") and (creation-time < \"2004/03/09 00:00:00\")");
  EXPECT_TRUE(model_->isDateFilterEnabled());
  EXPECT_TRUE(checked(119));

  // Reopened: "Between" with the stored days.
  pane.toggleAt(50, 50);
  EXPECT_EQ(pane.getMode(), 1);
  SendMessageW(pane.GetDlgItem(CDateFilterWindow::kEndCalendar), MCM_GETCURSEL, 0, LPARAM(&shown));
  EXPECT_EQ(shown.wDay, 9);
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDateFilterWindow::kClear, BN_CLICKED), 0);
  EXPECT_FALSE(model_->isDateFilterEnabled());
  EXPECT_FALSE(checked(119));
  // Clear does not empty the query. It falls back to the "before" form with the start day, 7
  // March, so isDateFilterEnabled(), not the query text, tells whether the filter applies.
  EXPECT_EQ(model_->getDateFilterQuery(), "creation-time < \"2004/03/07 00:00:00\"");
  // Clear while off again: the query is written, 119 stays as it is.
  pane.SendMessage(WM_COMMAND, MAKEWPARAM(CDateFilterWindow::kClear, BN_CLICKED), 0);
  EXPECT_FALSE(checked(119));

  pane.dropDownBelow(toolbar_.m_hWnd, 119);
  RECT button{}, at{};
  toolbar_.SendMessage(TB_GETITEMRECT, 1, LPARAM(&button));
  POINT corner{button.left, button.bottom};
  toolbar_.ClientToScreen(&corner);
  pane.GetWindowRect(&at);
  // This pane opens 200 pixels to the left of the button's corner, unlike the document filter,
  // which lines up with it.
  EXPECT_EQ(at.left, corner.x - 200);
}

}  // namespace
