// The tree view ("SysTreeView32"): items with children shown when expanded,
// expand buttons and lines, check boxes (state images), small images, one
// selected item (the caret), and children made on demand: an item that
// says it has children (cChildren) shows a button before it has any, and
// its parent fills it on TVN_ITEMEXPANDINGW.
//
// It runs on its own thread as a window procedure, drawing with the window
// layer's painting.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/internal.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <map>
#include <memory>
#include <unordered_set>

using namespace ui_detail;

namespace {

// Each tree window has one TreeView record, found through a map under a mutex. treeViewProc looks
// it up, refreshes the style and passes the message to treeMessage, which calls the functions that
// insert, delete, expand, select and scroll. These change the nodes, ask or tell the parent window
// through notifyParent, and invalidate, so that a later WM_PAINT draws the result. An item's
// handle is the address of its Node, looked up in the `live` set before it is used. Row numbers
// are not stored: rows() rebuilds them from the expanded nodes when needed, and `top` counts in
// those rows.
constexpr int kIconSize = 16;

struct Node;

// A deque: a folder emptied child by child from the front (as tree owners
// refill one on each expansion) would shift a vector on every delete. Made
// with the first child: an empty deque allocates, and most items are leaves.
class Children {
  using List = std::deque<std::unique_ptr<Node>>;
  std::unique_ptr<List> list_;

 public:
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;
  // No list and an emptied list both count as no children: erase leaves the deque in place, while
  // clear drops it.
  bool empty() const { return !list_ || list_->empty(); }
  size_t size() const { return list_ ? list_->size() : 0; }
  // Without a list, begin and end are both value-initialized iterators. They compare equal, so a
  // loop over a leaf runs zero times.
  iterator begin() { return list_ ? list_->begin() : iterator(); }
  iterator end() { return list_ ? list_->end() : iterator(); }
  const_iterator begin() const { return list_ ? list_->cbegin() : const_iterator(); }
  const_iterator end() const { return list_ ? list_->cend() : const_iterator(); }
  // This and back() go straight to the list, so the caller must know that there are children, by
  // empty() or by an index below size().
  std::unique_ptr<Node>& operator[](size_t i) { return (*list_)[i]; }
  std::unique_ptr<Node>& back() { return list_->back(); }
  iterator insert(iterator at, std::unique_ptr<Node> node) {
    // An iterator taken before the list existed points into nothing, so it is replaced. The first
    // child can only go to the start anyway.
    if (!list_) {
      list_ = std::make_unique<List>();
      at = list_->begin();
    }
    return list_->insert(at, std::move(node));
  }
  // Destroys the node and, as it owns its children, the whole subtree below it.
  void erase(iterator at) { list_->erase(at); }
  void clear() { list_.reset(); }
};

// An item's address is its handle, so a node must stay where it is. Siblings are held by
// unique_ptr: inserting or sorting moves the pointers and leaves the nodes in place.
struct Node {
  // Not owning: the parent's child list owns the node. Null for the root alone, and the loops over
  // ancestors use that to stop.
  Node* parent = nullptr;
  Children children;
  std::string text;
  // When set, `text` is empty and textOf() asks the parent window each time the text is needed.
  bool textCallback = false;
  int image = 0, selectedImage = 0;
  int childrenFlag = 0;  // cChildren: 1, 0, or I_CHILDRENCALLBACK
  // TVIS_ bits. The number of the state image sits in the bits from 12 up; for a built-in check
  // box, 1 is unchecked and 2 is checked.
  UINT state = 0;
  LPARAM param = 0;
};

HTREEITEM handle(Node* n) { return reinterpret_cast<HTREEITEM>(n); }

struct TreeView {
  HWND hwnd = nullptr;
  DWORD style = 0;
  // The unseen parent of the top-level items. It is not in `live`, so nodeOf() never returns it;
  // messages name it by a null handle or TVI_ROOT.
  Node root;
  // Both this and dropHilite point at nodes owned elsewhere; forget() clears them when their node
  // goes.
  Node* caret = nullptr;
  Node* dropHilite = nullptr;
  int top = 0;  // the first visible row
  // Replaced by measure() at creation and on a font change. It must stay above zero, as perPage()
  // and hitTest() divide by it.
  int rowHeight = 18;
  int indent = 19;
  HIMAGELIST images = nullptr, stateImages = nullptr;
  HFONT font = nullptr;
  std::unordered_set<Node*> live;  // every item, for checking handles
  // The whole client invalidated since the last paint, at this size.
  bool drawOwed = false;
  RECT owedClient{};
};

// Guards the map, not the TreeView records in it.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<TreeView>>& trees() {
  // Allocated once and not destroyed, so a lookup during program exit still finds a valid map.
  static auto* m = new std::map<HWND, std::shared_ptr<TreeView>>;
  return *m;
}
// Returns a shared copy, so a caller's record survives even if the window is taken out of the map
// meanwhile.
std::shared_ptr<TreeView> tree(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = trees().find(hwnd);
  return it == trees().end() ? nullptr : it->second;
}

Node* nodeOf(TreeView& tv, HTREEITEM h) {
  auto* n = reinterpret_cast<Node*>(h);
  // The handle is compared as an address before anything reads through it, so null, TVI_ROOT or
  // the handle of a deleted item gives null.
  return tv.live.count(n) ? n : nullptr;
}

bool expanded(const Node* n) { return n->state & TVIS_EXPANDED; }
bool hasButton(const Node* n) { return !n->children.empty() || n->childrenFlag != 0; }
// A state image list alone is enough to reserve the column, but toggling by mouse or space bar
// needs the TVS_CHECKBOXES style itself.
bool checkBoxes(const TreeView& tv) { return (tv.style & TVS_CHECKBOXES) || tv.stateImages; }

// The rows shown, in order.
void visibleRows(Node* parent, std::vector<Node*>& out) {
  for (auto& c : parent->children) {
    out.push_back(c.get());
    if (expanded(c.get())) visibleRows(c.get(), out);
  }
}
// Walks all the shown items on each call. The pointers are good only until an item is deleted, and
// the indexes until one is inserted, expanded or collapsed.
std::vector<Node*> rows(TreeView& tv) {
  std::vector<Node*> out;
  visibleRows(&tv.root, out);
  return out;
}
// Top-level items have depth 0, as the root is not counted. For C in root > A > B > C the loop
// counts B and A and stops at the root, giving 2.
int depth(const Node* n) {
  int d = 0;
  for (const Node* p = n->parent; p && p->parent; p = p->parent) ++d;
  return d;
}
int perPage(TreeView& tv) {
  RECT c;
  GetClientRect(tv.hwnd, &c);
  // Counts whole rows: 100 pixels at 18 a row give 5. At least 1, so that paging moves and
  // scrolling has a limit even in a tiny window.
  return std::max(1, int(c.bottom) / tv.rowHeight);
}

struct RowParts {
  RECT row{}, button{}, state{}, icon{}, label{};
};
RowParts partsOf(TreeView& tv, Node* n, int index) {
  RowParts p;
  RECT c;
  GetClientRect(tv.hwnd, &c);
  p.row = {0, (index - tv.top) * tv.rowHeight, c.right, (index - tv.top + 1) * tv.rowHeight};
  const bool rootLines = tv.style & TVS_LINESATROOT;
  // The left edge of the content, right after the button column. At depth 1 with root lines and an
  // indent of 19, x is 2 + 2 * 19 = 40 and the button spans 21 to 40. With check boxes and images
  // the state image starts at 40, the icon at 58 and the label at 76.
  int x = 2 + (depth(n) + (rootLines ? 1 : 0)) * tv.indent;
  p.button = {x - tv.indent, p.row.top, x, p.row.bottom};
  const int top = p.row.top + (tv.rowHeight - kIconSize) / 2;
  if (checkBoxes(tv)) {
    p.state = {x, top, x + kIconSize, top + kIconSize};
    x += kIconSize + 2;
  }
  if (tv.images) {
    p.icon = {x, top, x + kIconSize, top + kIconSize};
    x += kIconSize + 2;
  }
  // Runs to the right edge of the window, so a click beyond the end of the text still hits the
  // label. paint() narrows its highlight to the text.
  p.label = {x, p.row.top, c.right, p.row.bottom};
  return p;
}

std::string textOf(TreeView& tv, Node* n) {
  if (!n->textCallback) return n->text;
  NMTVDISPINFOW di;
  // Zeroed, so that a parent that does not answer yields an empty text.
  char buffer[1024] = {0};
  di.item.mask = TVIF_TEXT;
  di.item.hItem = handle(n);
  di.item.pszText = buffer;
  di.item.cchTextMax = int(sizeof buffer);
  di.item.lParam = n->param;
  notifyParent(tv.hwnd, TVN_GETDISPINFOW, &di.hdr);
  // The parent may fill the buffer or point pszText at a string of its own. Both are copied here,
  // before the buffer goes out of scope; null or the callback marker counts as no text.
  return di.item.pszText && di.item.pszText != LPSTR_TEXTCALLBACKW ? std::string(di.item.pszText) : std::string();
}

// A snapshot for notifications, without the text. It does not follow the node, so callers that
// change the state describe the item again before telling the parent.
TVITEMW describe(Node* n) {
  TVITEMW it;
  it.mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
  it.hItem = handle(n);
  it.state = n->state;
  it.stateMask = ~0u;
  it.lParam = n->param;
  it.iImage = n->image;
  it.iSelectedImage = n->selectedImage;
  it.cChildren = n->children.empty() ? n->childrenFlag : 1;
  return it;
}

// Filling a folder invalidates once per item: while the whole tree is
// still owed a paint, another change adds nothing but one more queued draw.
void invalidate(TreeView& tv) {
  RECT client, pending;
  GetClientRect(tv.hwnd, &client);
  // The flag alone is not enough to skip: the window may have changed size, or part of it may have
  // been validated since. The pending update must still cover the whole client area.
  if (tv.drawOwed && EqualRect(&client, &tv.owedClient) && GetUpdateRect(tv.hwnd, &pending, FALSE) &&
      pending.left <= client.left && pending.top <= client.top && pending.right >= client.right &&
      pending.bottom >= client.bottom)
    return;
  InvalidateRect(tv.hwnd, nullptr, TRUE);
  tv.drawOwed = true;
  tv.owedClient = client;
}

void scrollTo(TreeView& tv, int top) {
  const int n = int(rows(tv).size());
  // Keeps the last page full: with 30 rows and 10 to a page, top ends at 20; when all rows fit it
  // is 0. Callers pass the current top to bring it back into range after rows have gone.
  top = std::clamp(top, 0, std::max(0, n - perPage(tv)));
  if (top != tv.top) {
    tv.top = top;
    invalidate(tv);
  }
}

void ensureVisible(TreeView& tv, Node* n);

// Expands, collapses or toggles; false when nothing changed or the parent
// refused.
bool expand(TreeView& tv, Node* n, UINT code, UINT how) {
  if (!n) return false;
  const bool open = expanded(n);
  bool wantOpen = open;
  // Keeps the action in the low two bits and drops any flag bits above them; 0 is no action and
  // fails.
  switch (code & 3) {
    case TVE_EXPAND: wantOpen = true; break;
    case TVE_COLLAPSE: wantOpen = false; break;
    case TVE_TOGGLE: wantOpen = !open; break;
    default: return false;
  }
  // Returns before any notification, so the parent hears only of real changes.
  if (wantOpen == open) return false;
  NMTREEVIEWW nm;
  nm.action = wantOpen ? TVE_EXPAND : TVE_COLLAPSE;
  nm.itemNew = describe(n);
  (void)how;
  // A nonzero answer refuses the change. On expanding, the parent may insert the children during
  // this call.
  if (notifyParent(tv.hwnd, TVN_ITEMEXPANDINGW, &nm.hdr)) return false;
  // The parent may also have deleted the item during the call, so its address is looked up before
  // the node is touched again.
  if (!tv.live.count(n)) return false;
  // TVIS_EXPANDEDONCE stays set after a later collapse, so the parent can tell a first expansion
  // from a repeated one.
  if (wantOpen) n->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
  else n->state &= ~TVIS_EXPANDED;
  // A collapsed caret's ancestor takes the selection.
  if (!wantOpen && tv.caret)
    for (Node* p = tv.caret->parent; p; p = p->parent)
      if (p == n) {
        // The walk starts at the caret's parent, so collapsing the caret itself leaves it
        // selected.
        tv.caret->state &= ~TVIS_SELECTED;
        tv.caret = n;
        n->state |= TVIS_SELECTED;
        break;
      }
  // Described again so that TVN_ITEMEXPANDEDW carries the new state and any children just added.
  nm.itemNew = describe(n);
  // A collapse can leave top beyond the last page. scrollTo() invalidates only if top moves, hence
  // the call after it.
  scrollTo(tv, tv.top);
  invalidate(tv);
  // Comes last: the parent may delete the item here, and nothing reads it afterwards.
  notifyParent(tv.hwnd, TVN_ITEMEXPANDEDW, &nm.hdr);
  return true;
}

// Moves the caret to `n`, or clears it when `n` is null. The parent can refuse at
// TVN_SELCHANGINGW; after that the state bits and tv.caret change together, and TVN_SELCHANGEDW
// reports it.
bool select(TreeView& tv, Node* n, UINT action) {
  // Choosing the caret again sends no notification and just brings it back into view.
  if (n == tv.caret) {
    if (n) ensureVisible(tv, n);
    return true;
  }
  NMTREEVIEWW nm;
  nm.action = action;
  if (tv.caret) nm.itemOld = describe(tv.caret);
  if (n) nm.itemNew = describe(n);
  if (notifyParent(tv.hwnd, TVN_SELCHANGINGW, &nm.hdr)) return false;
  // The handler may have deleted the item about to be selected.
  if (n && !tv.live.count(n)) return false;
  if (tv.caret && tv.live.count(tv.caret)) tv.caret->state &= ~TVIS_SELECTED;
  tv.caret = n;
  if (n) {
    n->state |= TVIS_SELECTED;
    // Opens the ancestors by setting their bit, without asking the parent. ensureVisible() then
    // finds them open and sends no expanding notifications.
    for (Node* p = n->parent; p && p->parent; p = p->parent) p->state |= TVIS_EXPANDED;
    ensureVisible(tv, n);
  }
  invalidate(tv);
  // Taken again because the first snapshot was made before TVIS_SELECTED was set.
  if (n) nm.itemNew = describe(n);
  notifyParent(tv.hwnd, TVN_SELCHANGEDW, &nm.hdr);
  return true;
}

void ensureVisible(TreeView& tv, Node* n) {
  for (Node* p = n->parent; p && p->parent; p = p->parent)
    if (!expanded(p)) expand(tv, p, TVE_EXPAND, 0);
  // Collected after the ancestors are opened, as that changes the row numbers.
  const auto all = rows(tv);
  const int index = int(std::find(all.begin(), all.end(), n) - all.begin());
  // Not among the rows: the parent refused to expand an ancestor, so there is nowhere to scroll
  // to.
  if (index >= int(all.size())) return;
  // Scrolls as little as possible. With top 0 and 5 rows to a page, row 7 makes top 7 - 5 + 1 = 3,
  // so the item becomes the last whole row; an item above the window becomes the first.
  if (index < tv.top) scrollTo(tv, index);
  else if (index >= tv.top + perPage(tv)) scrollTo(tv, index - perPage(tv) + 1);
}

// Takes a subtree out of the books, children before their parent, without freeing it. Each item is
// still live during its TVN_DELETEITEMW, so the parent can look it up and release what its lParam
// refers to. The caller then removes the nodes.
void forget(TreeView& tv, Node* n) {
  for (auto& c : n->children) forget(tv, c.get());
  NMTREEVIEWW nm;
  nm.itemOld = describe(n);
  notifyParent(tv.hwnd, TVN_DELETEITEMW, &nm.hdr);
  tv.live.erase(n);
  if (tv.caret == n) tv.caret = nullptr;
  if (tv.dropHilite == n) tv.dropHilite = nullptr;
}

bool deleteItem(TreeView& tv, Node* n) {
  if (!n) return false;
  // Clearing the root empties the tree but keeps the root node, which is part of the TreeView.
  if (n == &tv.root) {
    for (auto& c : tv.root.children) forget(tv, c.get());
    tv.root.children.clear();
    tv.top = 0;
    invalidate(tv);
    return true;
  }
  // Worked out before forget(), which clears tv.caret when it reaches that node. True when the
  // caret is the item or lies below it.
  const bool hadCaret = [&] {
    for (Node* p = tv.caret; p; p = p->parent)
      if (p == n) return true;
    return false;
  }();
  forget(tv, n);
  auto& siblings = n->parent->children;
  // Frees the item and its subtree, so `n` must not be used from here on. forget() has to run
  // first, since it reads these nodes.
  siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](auto& c) { return c.get() == n; }));
  if (hadCaret) tv.caret = nullptr;
  // Walking every row to re-clamp made emptying a folder child by child quadratic;
  // at the top there is nothing to clamp.
  if (tv.top > 0) scrollTo(tv, tv.top);
  invalidate(tv);
  return true;
}

// Changes just the fields named in the mask and leaves the rest as they are; a new node keeps its
// defaults for them.
void applyItem(Node* n, const TVITEMW& it) {
  if (it.mask & TVIF_TEXT) {
    // The callback marker is recognised by its pointer value and not read as a string. A null
    // pointer gives an empty text.
    n->textCallback = it.pszText == LPSTR_TEXTCALLBACKW;
    n->text = it.pszText && !n->textCallback ? it.pszText : "";
  }
  if (it.mask & TVIF_IMAGE) n->image = it.iImage;
  if (it.mask & TVIF_SELECTEDIMAGE) n->selectedImage = it.iSelectedImage;
  if (it.mask & TVIF_CHILDREN) n->childrenFlag = it.cChildren;
  if (it.mask & TVIF_PARAM) n->param = it.lParam;
  if (it.mask & TVIF_STATE) {
    const UINT mask = it.stateMask & ~TVIS_SELECTED;  // the caret is set by selecting
    // Bits outside the mask are kept. State 0x1020 with mask 0xF000 and new state 0x2000 gives
    // 0x2020: the state image goes from 1 to 2 and the expanded bit stays.
    n->state = (n->state & ~mask) | (it.state & mask);
  }
}

// Compares without regard to case, in the order of the current locale. GLib allocates both folded
// strings, so both are freed here.
int compareText(const std::string& a, const std::string& b) {
  gchar* fa = g_utf8_casefold(a.c_str(), -1);
  gchar* fb = g_utf8_casefold(b.c_str(), -1);
  const int r = g_utf8_collate(fa, fb);
  g_free(fa);
  g_free(fb);
  return r;
}

HTREEITEM insertItem(TreeView& tv, const TVINSERTSTRUCTW* in) {
  if (!in) return nullptr;
  // A null parent means the top level, but a handle that is not live fails the insertion.
  Node* parent = (!in->hParent || in->hParent == TVI_ROOT) ? &tv.root : nodeOf(tv, in->hParent);
  if (!parent) return nullptr;
  auto node = std::make_unique<Node>();
  node->parent = parent;
  applyItem(node.get(), in->item);
  // With the check box style, an item given no state image starts as unchecked; one that came with
  // its own keeps it.
  if (checkBoxes(tv) && !(node->state & TVIS_STATEIMAGEMASK) && (tv.style & TVS_CHECKBOXES))
    node->state |= INDEXTOSTATEIMAGEMASK(1);
  auto& siblings = parent->children;
  // The end is the default, and stays so when hInsertAfter is null or is not one of these
  // siblings.
  size_t at = siblings.size();
  if (in->hInsertAfter == TVI_FIRST) {
    at = 0;
  } else if (in->hInsertAfter == TVI_SORT) {
    // Expects the siblings to be in order already. Passing over equal texts puts the new item
    // after them: "b" goes between "B" and "c". Callback items compare as empty text.
    at = 0;
    while (at < siblings.size() && compareText(siblings[at]->text, node->text) <= 0) ++at;
  } else if (in->hInsertAfter && in->hInsertAfter != TVI_LAST) {
    Node* after = nodeOf(tv, in->hInsertAfter);
    for (size_t i = 0; i < siblings.size(); ++i)
      if (siblings[i].get() == after) at = i + 1;
  }
  // Kept because `node` is null after the move; the address is also the handle returned.
  Node* raw = node.get();
  siblings.insert(siblings.begin() + long(at), std::move(node));
  tv.live.insert(raw);
  invalidate(tv);
  return handle(raw);
}

// `n` is null when the message gave no live handle. handle() turns a null node into a null handle,
// so "no such item" needs no separate test in most cases.
HTREEITEM nextItem(TreeView& tv, UINT code, Node* n) {
  auto siblingOf = [](Node* x, int step) -> Node* {
    if (!x || !x->parent) return nullptr;
    auto& s = x->parent->children;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i].get() == x) {
        // Signed, so that stepping back from index 0 gives -1 and fails the range check instead of
        // wrapping round.
        const long j = long(i) + step;
        return j >= 0 && j < long(s.size()) ? s[size_t(j)].get() : nullptr;
      }
    return nullptr;
  };
  switch (code) {
    case TVGN_ROOT: return tv.root.children.empty() ? nullptr : handle(tv.root.children[0].get());
    case TVGN_NEXT: return handle(siblingOf(n, 1));
    case TVGN_PREVIOUS: return handle(siblingOf(n, -1));
    // The root stays hidden from callers: a top-level item is reported as having no parent.
    case TVGN_PARENT: return n && n->parent != &tv.root ? handle(n->parent) : nullptr;
    case TVGN_CHILD: {
      // No item, or TVI_ROOT, asks for the first top-level item.
      Node* p = n ? n : &tv.root;
      return p->children.empty() ? nullptr : handle(p->children[0].get());
    }
    case TVGN_CARET: return handle(tv.caret);
    case TVGN_DROPHILITE: return handle(tv.dropHilite);
    case TVGN_FIRSTVISIBLE: {
      const auto all = rows(tv);
      return tv.top < int(all.size()) ? handle(all[size_t(tv.top)]) : nullptr;
    }
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
      // Visible here means that all the ancestors are open, whether or not the row is scrolled
      // into the window. An item under a closed parent is not found and gives null.
      const auto all = rows(tv);
      auto it = std::find(all.begin(), all.end(), n);
      if (it == all.end()) return nullptr;
      if (code == TVGN_NEXTVISIBLE) return it + 1 == all.end() ? nullptr : handle(*(it + 1));
      return it == all.begin() ? nullptr : handle(*(it - 1));
    }
    case TVGN_LASTVISIBLE: {
      // The last shown row of the whole tree, not the last one in the window.
      const auto all = rows(tv);
      return all.empty() ? nullptr : handle(all.back());
    }
    default: return nullptr;
  }
}

HTREEITEM hitTest(TreeView& tv, TVHITTESTINFO* info) {
  info->hItem = nullptr;
  info->flags = TVHT_NOWHERE;
  const auto all = rows(tv);
  // Needed before the division, which rounds towards zero: y = -5 would otherwise land on the
  // first row.
  if (info->pt.y < 0) return nullptr;
  // With top 3 and rows of 18 pixels, y = 40 gives 3 + 2 = row 5.
  const int index = tv.top + info->pt.y / tv.rowHeight;
  if (index >= int(all.size())) return nullptr;
  Node* n = all[size_t(index)];
  const RowParts p = partsOf(tv, n, index);
  const POINT pt = info->pt;
  // One flag is set, not a combination, which is why the mouse code can compare it with ==. The
  // columns are tested from left to right.
  if (PtInRect(&p.button, pt)) info->flags = TVHT_ONITEMBUTTON;
  else if (checkBoxes(tv) && PtInRect(&p.state, pt)) info->flags = TVHT_ONITEMSTATEICON;
  else if (tv.images && PtInRect(&p.icon, pt)) info->flags = TVHT_ONITEMICON;
  else if (pt.x >= p.label.left) info->flags = TVHT_ONITEMLABEL;
  else info->flags = TVHT_ONITEMINDENT;
  info->hItem = handle(n);
  return info->hItem;
}

// ---------------------------------------------------------------- painting
void paint(TreeView& tv) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(tv.hwnd, &ps);
  if (!dc) return;
  RECT c;
  GetClientRect(tv.hwnd, &c);
  // Paints the whole background here, because WM_ERASEBKGND reports it as done without drawing.
  FillRect(dc, &c, GetSysColorBrush(COLOR_WINDOW));
  HGDIOBJ oldFont = SelectObject(dc, tv.font ? HGDIOBJ(tv.font) : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  const bool focused = GetFocus() == tv.hwnd;
  const auto all = rows(tv);
  HPEN dotted = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
  HGDIOBJ oldPen = SelectObject(dc, dotted);
  // One row more than perPage(), for the row cut off at the bottom edge.
  for (int index = tv.top; index < int(all.size()) && index < tv.top + perPage(tv) + 1; ++index) {
    Node* n = all[size_t(index)];
    const RowParts p = partsOf(tv, n, index);
    const int midY = (p.row.top + p.row.bottom) / 2;
    const int midX = (p.button.left + p.button.right) / 2;
    // Top-level items have a column for lines and buttons only with TVS_LINESATROOT.
    const bool lines = (tv.style & TVS_HASLINES) && (n->parent != &tv.root || (tv.style & TVS_LINESATROOT));
    if (lines) {
      MoveToEx(dc, midX, midY, nullptr);
      LineTo(dc, p.button.right, midY);
      // The last child's vertical line stops at the middle of the row; the others run on to meet
      // the next row.
      const bool last = n->parent->children.back().get() == n;
      MoveToEx(dc, midX, p.row.top, nullptr);
      LineTo(dc, midX, last ? midY : p.row.bottom);
      // The lines of the ancestors that have later siblings.
      int x = midX;
      for (Node* a = n->parent; a && a->parent; a = a->parent) {
        // Moves one column left for each ancestor, whether or not a line is drawn there, so that
        // the columns keep matching the depth.
        x -= tv.indent;
        if (a->parent->children.back().get() != a && (a->parent != &tv.root || (tv.style & TVS_LINESATROOT))) {
          MoveToEx(dc, x, p.row.top, nullptr);
          LineTo(dc, x, p.row.bottom);
        }
      }
    }
    if ((tv.style & TVS_HASBUTTONS) && hasButton(n) && (n->parent != &tv.root || (tv.style & TVS_LINESATROOT))) {
      RECT b{midX - 4, midY - 4, midX + 5, midY + 5};
      // Covers the lines already drawn under the button.
      FillRect(dc, &b, GetSysColorBrush(COLOR_WINDOW));
      FrameRect(dc, &b, GetSysColorBrush(COLOR_BTNSHADOW));
      MoveToEx(dc, midX - 2, midY, nullptr);
      LineTo(dc, midX + 3, midY);
      // The horizontal stroke alone is a minus; a closed item gets the vertical one too, making a
      // plus.
      if (!expanded(n)) {
        MoveToEx(dc, midX, midY - 2, nullptr);
        LineTo(dc, midX, midY + 3);
      }
    }
    // 0 means that the item has no state image, so the column stays blank for it.
    const UINT stateImage = (n->state & TVIS_STATEIMAGEMASK) >> 12;
    if (checkBoxes(tv) && stateImage) {
      if (tv.stateImages) ImageList_Draw(tv.stateImages, int(stateImage), dc, p.state.left, p.state.top, ILD_TRANSPARENT);
      else drawCheckBox(dc, p.state, stateImage == 2);
    }
    if (tv.images) {
      const int image = (n->state & TVIS_SELECTED) ? n->selectedImage : n->image;
      ImageList_Draw(tv.images, image, dc, p.icon.left, p.icon.top, ILD_TRANSPARENT);
    }
    // For callback items this calls the parent on each paint, for each row drawn.
    const std::string text = textOf(tv, n);
    SIZE size;
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
    // Two pixels of room on either side of the text, cut off at the window's right edge.
    RECT label{p.label.left, p.row.top + 1, std::min<LONG>(p.label.left + size.cx + 4, c.right), p.row.bottom - 1};
    // Without the focus, the selection shows only with TVS_SHOWSELALWAYS, and then in the button
    // colour with ordinary text.
    const bool selected = (n->state & TVIS_SELECTED) && (focused || (tv.style & TVS_SHOWSELALWAYS));
    if (selected || n == tv.dropHilite) FillRect(dc, &label, GetSysColorBrush(focused || n == tv.dropHilite ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
    SetTextColor(dc, (selected && focused) || n == tv.dropHilite ? GetSysColor(COLOR_HIGHLIGHTTEXT) : GetSysColor(COLOR_WINDOWTEXT));
    RECT t = label;
    t.left += 2;
    DrawTextW(dc, text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    if (selected && focused) DrawFocusRect(dc, &label);
  }
  // The pen has to be out of the device context before it is deleted.
  SelectObject(dc, oldPen);
  DeleteObject(dotted);
  SelectObject(dc, oldFont);
  EndPaint(tv.hwnd, &ps);
}

void measure(TreeView& tv) {
  HDC dc = GetDC(tv.hwnd);
  HGDIOBJ old = SelectObject(dc, tv.font ? HGDIOBJ(tv.font) : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(tv.hwnd, dc);
  // Leaves room for an icon as well as the text: a 13 pixel font gives 18, from the icon, and a 20
  // pixel font gives 24.
  tv.rowHeight = std::max<int>(kIconSize + 2, tm.tmHeight + 4);
}

void keyDown(TreeView& tv, WPARAM key) {
  NMLVKEYDOWN kd;  // NMTVKEYDOWN has the same layout
  kd.wVKey = WORD(key);
  notifyParent(tv.hwnd, TVN_KEYDOWN, &kd.hdr);
  // Collected after TVN_KEYDOWN, since the parent may change the tree while handling it.
  const auto all = rows(tv);
  if (all.empty()) return;
  const auto at = std::find(all.begin(), all.end(), tv.caret);
  // With no caret among the rows this is -1, so the down arrow starts at row 0; up is clamped to
  // row 0 as well.
  const int index = at == all.end() ? -1 : int(at - all.begin());
  auto go = [&](int i) { select(tv, all[size_t(std::clamp(i, 0, int(all.size()) - 1))], TVC_BYKEYBOARD); };
  switch (key) {
    case VK_UP: go(index - 1); break;
    case VK_DOWN: go(index + 1); break;
    case VK_HOME: go(0); break;
    case VK_END: go(int(all.size()) - 1); break;
    case VK_PRIOR: go(index - perPage(tv)); break;
    case VK_NEXT: go(index + perPage(tv)); break;
    case VK_LEFT:
      // The first press closes an open item; on a closed one it moves to the parent, but not to
      // the root.
      if (tv.caret && expanded(tv.caret)) expand(tv, tv.caret, TVE_COLLAPSE, TVC_BYKEYBOARD);
      else if (tv.caret && tv.caret->parent != &tv.root) select(tv, tv.caret->parent, TVC_BYKEYBOARD);
      break;
    case VK_RIGHT:
      // The mirror of the left arrow: opens a closed item first, then moves to its first child.
      if (tv.caret && !expanded(tv.caret) && hasButton(tv.caret)) expand(tv, tv.caret, TVE_EXPAND, TVC_BYKEYBOARD);
      else if (tv.caret && !tv.caret->children.empty()) select(tv, tv.caret->children[0].get(), TVC_BYKEYBOARD);
      break;
    case VK_SPACE:
      if (tv.caret && (tv.style & TVS_CHECKBOXES)) {
        const UINT s = (tv.caret->state & TVIS_STATEIMAGEMASK) >> 12;
        // Checked becomes unchecked; any other value, also 0, becomes checked.
        tv.caret->state = (tv.caret->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(s == 2 ? 1 : 2);
        invalidate(tv);
      }
      break;
    case VK_RETURN: {
      NMHDR hdr;
      notifyParent(tv.hwnd, NM_RETURN, &hdr);
      break;
    }
    default:
      break;
  }
}

LRESULT treeMessage(TreeView& tv, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      // Cleared before painting: a callback for text may let the parent change the tree, and that
      // change must count as owing a new paint.
      tv.drawOwed = false;
      paint(tv);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      // A taller window holds more rows, which can lower the largest allowed top.
      scrollTo(tv, tv.top);
      invalidate(tv);
      return 0;
    case WM_SETFONT:
      // The tree uses the font without owning it; null falls back to the default GUI font.
      tv.font = reinterpret_cast<HFONT>(wParam);
      measure(tv);
      invalidate(tv);
      return 0;
    case WM_GETFONT:
      return LRESULT(tv.font);
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      NMHDR hdr;
      notifyParent(tv.hwnd, message == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS, &hdr);
      // The colours of the selection depend on the focus.
      invalidate(tv);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: {
      SetFocus(tv.hwnd);
      TVHITTESTINFO hit;
      hit.pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      Node* n = nodeOf(tv, hitTest(tv, &hit));
      if (message == WM_RBUTTONDOWN) {
        // A right press marks the item with the drop highlight until the button is released; the
        // caret does not move.
        if (n) tv.dropHilite = n;
        invalidate(tv);
        return 0;
      }
      if (!n) return 0;
      if (hit.flags == TVHT_ONITEMBUTTON) {
        expand(tv, n, TVE_TOGGLE, TVC_BYMOUSE);
        return 0;
      }
      if (hit.flags == TVHT_ONITEMSTATEICON && (tv.style & TVS_CHECKBOXES)) {
        const UINT s = (n->state & TVIS_STATEIMAGEMASK) >> 12;
        n->state = (n->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(s == 2 ? 1 : 2);
        invalidate(tv);
        NMHDR hdr;
        notifyParent(tv.hwnd, NM_CLICK, &hdr);
        return 0;
      }
      if (message == WM_LBUTTONDBLCLK) {
        NMHDR hdr;
        // The order matters: the parent is asked first and may delete the item, so the live check
        // follows. A nonzero answer suppresses the toggle.
        if (!notifyParent(tv.hwnd, NM_DBLCLK, &hdr) && tv.live.count(n)) expand(tv, n, TVE_TOGGLE, TVC_BYMOUSE);
        return 0;
      }
      select(tv, n, TVC_BYMOUSE);
      NMHDR hdr;
      notifyParent(tv.hwnd, NM_CLICK, &hdr);
      return 0;
    }
    case WM_RBUTTONUP: {
      tv.dropHilite = nullptr;
      invalidate(tv);
      NMHDR hdr;
      // When the parent does not handle the click, the default procedure gets the message, from
      // which it makes WM_CONTEXTMENU.
      if (!notifyParent(tv.hwnd, NM_RCLICK, &hdr)) return DefWindowProcW(tv.hwnd, message, wParam, lParam);
      return 0;
    }
    case WM_MOUSEWHEEL:
      // Three rows a notch, with a positive delta scrolling up. Multiplying first keeps small
      // deltas: 40 * 3 / 120 still moves one row.
      scrollTo(tv, tv.top - GET_WHEEL_DELTA_WPARAM(wParam) * 3 / WHEEL_DELTA);
      return 0;
    case WM_KEYDOWN:
      keyDown(tv, wParam);
      return 0;

    case TVM_INSERTITEMW:
      return LRESULT(insertItem(tv, reinterpret_cast<const TVINSERTSTRUCTW*>(lParam)));
    case TVM_DELETEITEM: {
      auto h = reinterpret_cast<HTREEITEM>(lParam);
      return deleteItem(tv, (!h || h == TVI_ROOT) ? &tv.root : nodeOf(tv, h));
    }
    case TVM_EXPAND:
      return expand(tv, nodeOf(tv, reinterpret_cast<HTREEITEM>(lParam)), UINT(wParam), TVC_UNKNOWN);
    case TVM_GETCOUNT:
      return LRESULT(tv.live.size());
    case TVM_GETINDENT:
      return tv.indent;
    case TVM_SETINDENT:
      tv.indent = std::max(kIconSize, int(wParam));
      invalidate(tv);
      return 0;
    case TVM_SETIMAGELIST: {
      auto list = reinterpret_cast<HIMAGELIST>(lParam);
      HIMAGELIST* slot = wParam == TVSIL_STATE ? &tv.stateImages : &tv.images;
      invalidate(tv);
      // Returns the list it replaces. The tree does not destroy image lists, so they remain the
      // caller's.
      return LRESULT(std::exchange(*slot, list));
    }
    case TVM_GETIMAGELIST:
      return LRESULT(wParam == TVSIL_STATE ? tv.stateImages : tv.images);
    case TVM_GETNEXTITEM:
      return LRESULT(nextItem(tv, UINT(wParam), nodeOf(tv, reinterpret_cast<HTREEITEM>(lParam))));
    case TVM_SELECTITEM: {
      Node* n = nodeOf(tv, reinterpret_cast<HTREEITEM>(lParam));
      // With no live item this clears the selection.
      if (wParam == TVGN_CARET) return select(tv, n, TVC_UNKNOWN);
      if (wParam == TVGN_DROPHILITE) {
        tv.dropHilite = n;
        invalidate(tv);
        return TRUE;
      }
      if (wParam == TVGN_FIRSTVISIBLE && n) {
        ensureVisible(tv, n);
        const auto all = rows(tv);
        // ensureVisible() has opened the ancestors, so the row can be looked up. Near the end of
        // the tree the clamp stops the item short of the top of the window.
        scrollTo(tv, int(std::find(all.begin(), all.end(), n) - all.begin()));
        return TRUE;
      }
      return FALSE;
    }
    case TVM_GETVISIBLECOUNT:
      return perPage(tv);
    case TVM_HITTEST:
      return LRESULT(hitTest(tv, reinterpret_cast<TVHITTESTINFO*>(lParam)));
    case TVM_ENSUREVISIBLE:
      if (Node* n = nodeOf(tv, reinterpret_cast<HTREEITEM>(lParam))) ensureVisible(tv, n);
      return TRUE;
    case TVM_SORTCHILDREN: {
      Node* n = lParam && reinterpret_cast<HTREEITEM>(lParam) != TVI_ROOT ? nodeOf(tv, reinterpret_cast<HTREEITEM>(lParam)) : &tv.root;
      if (!n) return FALSE;
      // Sorts the direct children only. Equal texts keep their order, and handles stay valid
      // because just the owning pointers move.
      std::stable_sort(n->children.begin(), n->children.end(),
                       [&](auto& a, auto& b) { return compareText(a->text, b->text) < 0; });
      invalidate(tv);
      return TRUE;
    }
    case TVM_GETITEMSTATE: {
      Node* n = nodeOf(tv, reinterpret_cast<HTREEITEM>(wParam));
      return n ? LRESULT(n->state & UINT(lParam)) : 0;
    }
    case TVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (!r) return FALSE;
      HTREEITEM wanted;
      // On input the start of the rectangle holds the item's handle. It is copied out before the
      // answer overwrites the same memory.
      memcpy(&wanted, static_cast<const void*>(r), sizeof wanted);
      Node* n = nodeOf(tv, wanted);
      const auto all = rows(tv);
      auto it = std::find(all.begin(), all.end(), n);
      if (!n || it == all.end()) return FALSE;
      const RowParts p = partsOf(tv, n, int(it - all.begin()));
      *r = wParam ? p.label : p.row;
      return TRUE;
    }
    case TVM_GETITEMW: {
      auto* it = reinterpret_cast<TVITEMW*>(lParam);
      Node* n = it ? nodeOf(tv, it->hItem) : nullptr;
      if (!n) return FALSE;
      if ((it->mask & TVIF_TEXT) && it->pszText) copyText(textOf(tv, n), it->pszText, it->cchTextMax);
      if (it->mask & TVIF_IMAGE) it->iImage = n->image;
      if (it->mask & TVIF_SELECTEDIMAGE) it->iSelectedImage = n->selectedImage;
      // Gives the actual number of children once there are any, where notifications just say 1.
      if (it->mask & TVIF_CHILDREN) it->cChildren = n->children.empty() ? n->childrenFlag : int(n->children.size());
      if (it->mask & TVIF_PARAM) it->lParam = n->param;
      if (it->mask & TVIF_STATE) it->state = n->state & it->stateMask;
      return TRUE;
    }
    case TVM_SETITEMW: {
      auto* it = reinterpret_cast<const TVITEMW*>(lParam);
      Node* n = it ? nodeOf(tv, it->hItem) : nullptr;
      if (!n) return FALSE;
      applyItem(n, *it);
      // applyItem() leaves TVIS_SELECTED out, so a request to select goes through select(), with
      // its notifications. A request to clear the bit has no effect.
      if ((it->mask & TVIF_STATE) && (it->stateMask & TVIS_SELECTED) && (it->state & TVIS_SELECTED))
        select(tv, n, TVC_UNKNOWN);
      invalidate(tv);
      return TRUE;
    }
    case TVM_SETUNICODEFORMAT:
    case TVM_GETUNICODEFORMAT:
      return TRUE;
    default:
      return DefWindowProcW(tv.hwnd, message, wParam, lParam);
  }
}

LRESULT treeViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto tv = std::make_shared<TreeView>();
    tv->hwnd = hwnd;
    tv->style = DWORD(reinterpret_cast<CREATESTRUCTW*>(lParam)->style);
    {
      std::lock_guard hold(gMutex);
      trees()[hwnd] = tv;
    }
    measure(*tv);
    return 0;
  }
  if (message == WM_NCDESTROY) {
    std::lock_guard hold(gMutex);
    trees().erase(hwnd);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // Holds the record for the whole message, even if a handler destroys the window on the way.
  // Messages before WM_CREATE or after WM_NCDESTROY find none and get the default handling.
  auto tv = tree(hwnd);
  if (!tv) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_DESTROY) {
    // Done while the window and its record still exist, so the parent receives TVN_DELETEITEMW for
    // each remaining item.
    deleteItem(*tv, &tv->root);
    return 0;
  }
  // Read again for each message, so a style changed after creation, such as TVS_CHECKBOXES, takes
  // effect.
  tv->style = DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE));
  return treeMessage(*tv, message, wParam, lParam);
}

}  // namespace

namespace ui_detail {

void registerTreeViewClass() {
  // The static's initializer runs once, so further calls do nothing.
  static bool done = [] {
    WNDCLASSEXW wc;
    // Without this style the window gets no WM_LBUTTONDBLCLK.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &treeViewProc;
    wc.lpszClassName = WC_TREEVIEWW;
    RegisterClassExW(&wc);
    return true;
  }();
  (void)done;
}

}  // namespace ui_detail
