// The tree view under Xvfb: children made on demand when an item opens, a
// selection change the parent refuses, and the item walk.
#include "platform/ui/commctrl.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr int kTree = 1275;

// What hostProc heard, one line for each notification it knows, and how it must answer
// TVN_SELCHANGING. There is no lock: hostProc fills it on the thread that owns the windows, and
// the tests read it on that same thread.
struct Seen {
  std::vector<std::string> log;
  bool refuseSelection = false;
};
// Points into the running fixture and is null between tests; hostProc then leaves WM_NOTIFY to
// DefWindowProcW.
Seen* gSeen = nullptr;
HWND gTree = nullptr;

// Appends an item after its last sibling, so the order of calls is the order in the tree.
// `children` is only what the item claims: 1 gives it a button although nothing is below it yet.
// `param` is the number by which the log names the item.
HTREEITEM insert(HTREEITEM parent, const char* text, int children, LPARAM param) {
  TVINSERTSTRUCTW ins;
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.item.mask = TVIF_TEXT | TVIF_CHILDREN | TVIF_PARAM;
  // pszText takes a non-const pointer, so the text goes into a writable copy that lives until the
  // message has returned.
  std::string t = text;
  ins.item.pszText = t.data();
  ins.item.cChildren = children;
  ins.item.lParam = param;
  return reinterpret_cast<HTREEITEM>(SendMessageW(gTree, TVM_INSERTITEMW, 0, LPARAM(&ins)));
}

LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NOTIFY && gSeen) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    auto* nm = reinterpret_cast<NMTREEVIEWW*>(lParam);
    switch (hdr->code) {
      case TVN_ITEMEXPANDINGW:
        gSeen->log.push_back("expanding " + std::to_string(nm->itemNew.lParam));
        // Children are made only for an opening, and only while the item has none, so opening it a
        // second time adds no duplicates. The insertions re-enter the tree from inside its own
        // notification.
        if (nm->action == TVE_EXPAND && !SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(nm->itemNew.hItem))) {
          insert(nm->itemNew.hItem, "Child A", 0, 11);
          insert(nm->itemNew.hItem, "Child B", 0, 12);
        }
        // FALSE lets the item go on to expand, now with the children just inserted.
        return FALSE;
      case TVN_SELCHANGINGW:
        gSeen->log.push_back("selchanging " + std::to_string(nm->itemNew.lParam));
        // TRUE refuses the change; the bool becomes 1 or 0 as the procedure's answer.
        return gSeen->refuseSelection;
      case TVN_SELCHANGEDW:
        gSeen->log.push_back("selchanged " + std::to_string(nm->itemNew.lParam));
        return 0;
      case TVN_DELETEITEMW:
        // A deletion describes its item in itemOld, unlike the notifications above, which are read
        // from itemNew.
        gSeen->log.push_back("deleted " + std::to_string(nm->itemOld.lParam));
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class TreeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = &seen_;
    InitCommonControls();
    // The class is registered once for the whole process: the static keeps the first result, and
    // later tests reuse it instead of registering the same name again.
    static bool registered = [] {
      WNDCLASSEXW wc;
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "TreeViewTestHost";
      return RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    host_ = CreateWindowExW(0, "TreeViewTestHost", "Tree host", WS_OVERLAPPEDWINDOW, 50, 50, 300, 260, nullptr,
                            nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    // A root item gets a button to click only with both TVS_HASBUTTONS and TVS_LINESATROOT.
    gTree = CreateWindowExW(0, WC_TREEVIEWW, "",
                            WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT, 0, 0, 300, 260,
                            host_, reinterpret_cast<HMENU>(intptr_t(kTree)), nullptr, nullptr);
    ASSERT_NE(gTree, nullptr);
  }
  void TearDown() override {
    // The window goes first, taking the tree with it, while gSeen still points to a live log:
    // deletions reported on the way must have somewhere to go.
    DestroyWindow(host_);
    gSeen = nullptr;
    gTree = nullptr;
  }
  // The middle of an item's label, or its button, in screen coordinates.
  POINT pointOf(HTREEITEM item, bool button) {
    RECT r;
    // The item goes in where the rectangle comes back.
    memcpy(static_cast<void*>(&r), &item, sizeof item);
    // TRUE asks for the rectangle of the label alone rather than the whole row, which is what
    // makes its left edge useful below.
    SendMessageW(gTree, TVM_GETITEMRECT, TRUE, LPARAM(&r));
    // The button lies just left of the label. With a label from x 40 to 90 and y 16 to 32, the
    // button's point is (30, 24) and the label's is (50, 24), both still in the tree's client
    // coordinates.
    POINT p{button ? r.left - 10 : r.left + 10, (r.top + r.bottom) / 2};
    ClientToScreen(gTree, &p);
    return p;
  }
  // Compares whole lines, so "selchanging 2" is not found in "selchanging 21".
  bool logged(const std::string& line) {
    return std::find(seen_.log.begin(), seen_.log.end(), line) != seen_.log.end();
  }
  Seen seen_;
  HWND host_ = nullptr;
};

TEST_F(TreeViewTest, ChildrenAreMadeWhenAnItemOpens) {
  // Claims children but has none, so opening it must ask the parent for them.
  HTREEITEM root = insert(TVI_ROOT, "Settings", 1, 1);
  HTREEITEM other = insert(TVI_ROOT, "Other", 0, 2);
  ASSERT_TRUE(root && other);
  EXPECT_EQ(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(root)), 0);
  ShowWindow(host_, SW_SHOW);
  std::atomic<bool> done{false};
  // The clicks come from a second thread because this one must keep pumping: pointOf sends a
  // message to the tree, and only the thread that owns the tree can answer it.
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    const POINT p = pointOf(root, true);
    x.click(p.x, p.y);
    done = true;
  });
  // Both conditions are needed: the click may return before its events are dispatched here, and
  // the notification may arrive before the driver has finished.
  ASSERT_TRUE(uitest::pumpUntil([&] { return done.load() && logged("expanding 1"); }));
  driver.join();
  auto child = reinterpret_cast<HTREEITEM>(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(root)));
  ASSERT_NE(child, nullptr);
  // The last argument is a mask, so the answer holds the expanded bit or nothing, whatever other
  // states the root has.
  EXPECT_EQ(SendMessageW(gTree, TVM_GETITEMSTATE, WPARAM(root), TVIS_EXPANDED), LRESULT(TVIS_EXPANDED));
  // Visible order: Settings, Child A, Child B, Other.
  auto next = [&](HTREEITEM h) {
    // Walks the rows as shown, so the children of a closed item would be skipped.
    return reinterpret_cast<HTREEITEM>(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_NEXTVISIBLE, LPARAM(h)));
  };
  EXPECT_EQ(next(root), child);
  // Two steps from Child A, over Child B, reach the next root item.
  EXPECT_EQ(next(next(child)), other);
  char text[32] = {0};
  TVITEMW item;
  item.mask = TVIF_TEXT;
  item.hItem = child;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  ASSERT_TRUE(SendMessageW(gTree, TVM_GETITEMW, 0, LPARAM(&item)));
  EXPECT_STREQ(text, "Child A");
}

TEST_F(TreeViewTest, ARefusedSelectionChangeKeepsTheSelection) {
  HTREEITEM first = insert(TVI_ROOT, "General", 0, 1);
  HTREEITEM second = insert(TVI_ROOT, "Catalogs", 0, 2);
  // Made while selections are still allowed, so that there is a selection for the refusal to keep.
  ASSERT_TRUE(SendMessageW(gTree, TVM_SELECTITEM, TVGN_CARET, LPARAM(first)));
  seen_.refuseSelection = true;
  ShowWindow(host_, SW_SHOW);
  std::atomic<bool> done{false};
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(host_));
    const POINT p = pointOf(second, false);
    x.click(p.x, p.y);
    done = true;
  });
  // Waiting for the question to be logged shows that the click reached the second item; without
  // that, an unchanged selection would prove nothing.
  ASSERT_TRUE(uitest::pumpUntil([&] { return done.load() && logged("selchanging 2"); }));
  driver.join();
  EXPECT_EQ(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CARET, 0), LRESULT(first));
  EXPECT_FALSE(logged("selchanged 2"));
  seen_.refuseSelection = false;
  // The same change goes through once the parent allows it, so it was the answer that stopped it
  // before.
  EXPECT_TRUE(SendMessageW(gTree, TVM_SELECTITEM, TVGN_CARET, LPARAM(second)));
  EXPECT_TRUE(logged("selchanged 2"));
  EXPECT_EQ(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CARET, 0), LRESULT(second));
  EXPECT_TRUE(SendMessageW(gTree, TVM_DELETEITEM, 0, LPARAM(second)));
  // Deleting the selected item leaves no selection, although "General" is still there to take it.
  EXPECT_EQ(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CARET, 0), 0);
  EXPECT_EQ(SendMessageW(gTree, TVM_GETCOUNT, 0, 0), 1);
}


// Each deleted item is told once, children before their parent, in tree order;
// the selection goes only when it was inside what went.
TEST_F(TreeViewTest, DeletingASubtreeTellsEachItemAndKeepsAnOutsideSelection) {
  // One deletion: what goes, what was selected before it, and what must be logged, left and
  // selected after it. Items are named by their param.
  struct Case {
    const char* what;  // "a", "root" or "children of a"
    LPARAM selected;
    std::vector<std::string> told;
    int left;
    LPARAM selectedAfter;  // 0: none
  };
  // The tree has six items: A (1) with A1 (11) and A2 (12), B (2) with B1 (21), and C (3).
  // Deleting A takes three and leaves 3; deleting only its children leaves 4. The selection
  // survives on 2 when A goes and on 1 when only A's children go.
  const Case cases[] = {
      {"a", 2, {"deleted 11", "deleted 12", "deleted 1"}, 3, 2},
      {"a", 12, {"deleted 11", "deleted 12", "deleted 1"}, 3, 0},
      {"root", 21, {"deleted 11", "deleted 12", "deleted 1", "deleted 21", "deleted 2", "deleted 3"}, 0, 0},
      {"children of a", 1, {"deleted 11", "deleted 12"}, 4, 1},
      {"children of a", 11, {"deleted 11", "deleted 12"}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(c.selected) + " selected");
    // Removes what the case before left. In the first case the tree is already empty, and the
    // message must succeed all the same.
    ASSERT_TRUE(SendMessageW(gTree, TVM_DELETEITEM, 0, LPARAM(TVI_ROOT)));
    HTREEITEM a = insert(TVI_ROOT, "A", 0, 1);
    HTREEITEM a1 = insert(a, "A1", 0, 11);
    HTREEITEM a2 = insert(a, "A2", 0, 12);
    HTREEITEM b = insert(TVI_ROOT, "B", 0, 2);
    HTREEITEM b1 = insert(b, "B1", 0, 21);
    insert(TVI_ROOT, "C", 0, 3);
    // Holds every param that a case selects or expects selected; C is in neither role. A new case
    // naming a param absent from here makes at() throw.
    const std::map<LPARAM, HTREEITEM> byParam{{1, a}, {11, a1}, {12, a2}, {2, b}, {21, b1}};
    ASSERT_TRUE(SendMessageW(gTree, TVM_SELECTITEM, TVGN_CARET, LPARAM(byParam.at(c.selected))));
    // Drops the lines from emptying the tree and from selecting. The whole log is compared below,
    // so a selection notification during the deletion would fail the case, even where the
    // selection is lost.
    seen_.log.clear();
    if (std::string(c.what) == "a") {
      ASSERT_TRUE(SendMessageW(gTree, TVM_DELETEITEM, 0, LPARAM(a)));
    } else if (std::string(c.what) == "root") {
      ASSERT_TRUE(SendMessageW(gTree, TVM_DELETEITEM, 0, LPARAM(TVI_ROOT)));
    } else {
      // Asks for the first child afresh each time, since a deleted item's handle cannot lead to
      // its sibling. The answer 0 ends the loop.
      while (auto child = SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(a)))
        ASSERT_TRUE(SendMessageW(gTree, TVM_DELETEITEM, 0, child));
    }
    EXPECT_EQ(seen_.log, c.told);
    EXPECT_EQ(SendMessageW(gTree, TVM_GETCOUNT, 0, 0), c.left);
    const LRESULT caret = SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_CARET, 0);
    EXPECT_EQ(caret, c.selectedAfter ? LRESULT(byParam.at(c.selectedAfter)) : 0);
  }
}

// Emptying a long, scrolled list child by child brings the first visible row back into range.
TEST_F(TreeViewTest, EmptyingAScrolledTreeItemByItemKeepsTheTopInRange) {
  HTREEITEM parent = insert(TVI_ROOT, "Folder", 0, 1);
  std::vector<HTREEITEM> kids;
  // 200 rows are far more than a tree 260 pixels high can show. The params run from 100 to 299, so
  // the last line logged below is "deleted 299".
  for (int i = 0; i < 200; ++i) kids.push_back(insert(parent, "Child", 0, 100 + i));
  ASSERT_TRUE(SendMessageW(gTree, TVM_EXPAND, TVE_EXPAND, LPARAM(parent)));
  // Selecting the last child scrolls it into view and pushes the folder off the top; the next
  // check makes sure of that, or the test would show nothing.
  ASSERT_TRUE(SendMessageW(gTree, TVM_SELECTITEM, TVGN_CARET, LPARAM(kids.back())));
  ASSERT_NE(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0), LRESULT(parent));
  seen_.log.clear();
  for (HTREEITEM k : kids) ASSERT_TRUE(SendMessageW(gTree, TVM_DELETEITEM, 0, LPARAM(k)));
  // Exactly one line for each child: neither the deletions nor the loss of the selection with the
  // last child logs anything else.
  EXPECT_EQ(seen_.log.size(), kids.size());
  EXPECT_EQ(seen_.log.back(), "deleted 299");
  EXPECT_EQ(SendMessageW(gTree, TVM_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0), LRESULT(parent));
}

// The tree's paints, each with the number of items it drew.
std::vector<LRESULT> gPaints;
WNDPROC gTreeProc = nullptr;
// Stands in front of the tree's own procedure: notes the item count when a paint begins, then
// passes every message on unchanged.
LRESULT countingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) gPaints.push_back(SendMessageW(hwnd, TVM_GETCOUNT, 0, 0));
  return CallWindowProcW(gTreeProc, hwnd, message, wParam, lParam);
}

// Many changes between two paints give a paint of the last state; a change
// after a paint, or after the tree was resized with a paint still owed, is
// painted again over the whole tree.
TEST_F(TreeViewTest, ChangesBetweenPaintsAreAllPaintedAndLaterOnesAgain) {
  gPaints.clear();
  // Put in before the window is shown, so that the first paint is counted too. The call returns
  // the procedure it replaced, which countingProc needs to pass messages on.
  gTreeProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(gTree, GWLP_WNDPROC, LONG_PTR(&countingProc)));
  ShowWindow(host_, SW_SHOW);
  RECT pending;
  // Settled means a new paint and nothing more owed. The paint alone could be an early one, with a
  // later change still waiting.
  const auto paintedSince = [&](size_t before) {
    return gPaints.size() > before && !GetUpdateRect(gTree, &pending, FALSE);
  };
  ASSERT_TRUE(uitest::pumpUntil([&] { return paintedSince(0); }, 30));
  const struct {
    const char* change;
    int inserted;
    bool deleteFirst, resize;
  } cases[] = {{"500 inserted", 500, false, false},
               {"one deleted", 0, true, false},
               {"one inserted, then resized", 1, false, true}};
  // The cases build on one another in the same tree: 500 rows, then 499 after the deletion, then
  // 500 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const size_t before = gPaints.size();
    // No message is pumped between the insertions, so all of them wait for the same paint.
    for (int i = 0; i < c.inserted; ++i) insert(TVI_ROOT, "Row", 0, i);
    if (c.deleteFirst)
      SendMessageW(gTree, TVM_DELETEITEM, 0, SendMessageW(gTree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    if (c.resize) SetWindowPos(gTree, nullptr, 0, 0, 280, 200, SWP_NOZORDER | SWP_NOMOVE);
    RECT owed, client;
    GetClientRect(gTree, &client);
    // The whole tree is owed a paint (a shrunk tree may owe more).
    ASSERT_TRUE(GetUpdateRect(gTree, &owed, FALSE));
    // Compares with at least, not equal: after shrinking to 280 x 200 the area owed may still
    // reach to the old 300 x 260.
    EXPECT_TRUE(owed.left <= 0 && owed.top <= 0 && owed.right >= client.right && owed.bottom >= client.bottom)
        << owed.right << "," << owed.bottom << " of " << client.right << "," << client.bottom;
    ASSERT_TRUE(uitest::pumpUntil([&] { return paintedSince(before); }, 30));
    EXPECT_EQ(gPaints.back(), SendMessageW(gTree, TVM_GETCOUNT, 0, 0));
  }
  // The tree's own procedure is back in place before TearDown destroys the window.
  SetWindowLongPtrW(gTree, GWLP_WNDPROC, LONG_PTR(gTreeProc));
}

}  // namespace
