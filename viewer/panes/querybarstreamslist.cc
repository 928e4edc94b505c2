/*
 * Shows the saved streams in a list view that fills its own window, and opens the one
 * double-clicked. create() makes the window hidden, and OnCreate builds the list during that call;
 * toggle() then fills the list and shows it, or hides it. Nothing is cached between showings: the
 * search model is looked up at each use, and the rows are read again each time toggle() shows the
 * window. Closing it or picking a stream just hides it, so the same object serves again.
 */
#include "viewer/panes/querybarstreamslist.h"

#include "platform/ui/wingdi.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/view/applicationmodel.h"

#include <vector>

namespace {

// Null while there is no application model; the callers then leave the list empty or open nothing.
CSearchModel* currentSearchModel() {
  CApplicationModel* model = getCurrentApplicationModel();
  return model ? model->getSearchModel() : nullptr;
}

}  // namespace

CQueryBarStreamsList::CQueryBarStreamsList(Kivels::CKivel* skin)
    : Kivels::CKivelWindow<CQueryBarStreamsList>("toolbar", "toolbar.streams", skin), skin_(skin) {}

// Also given to the list view at creation, so the list and the window behind it match; white when
// the skin sets no colour.
COLORREF CQueryBarStreamsList::background() const {
  return hasBackgroundColor() ? getBackgroundColor() : RGB(255, 255, 255);
}

HWND CQueryBarStreamsList::create(HWND) {
  const bool skinned = skin_ != nullptr;
  // Not activated by a click: the bar closes when it loses the activation.
  const DWORD style = skinned ? WS_CLIPSIBLINGS | WS_CLIPCHILDREN
                              : WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  const DWORD exStyle = (skinned ? WS_EX_TOOLWINDOW : WS_EX_TOOLWINDOW) | WS_EX_NOACTIVATE;
  if (!Create(nullptr, RECT{0, 0, 450, 125}, "Brevimark Lumora Search Bar Streams", style, exStyle)) return nullptr;
  SetWindowPos(HWND_TOPMOST, 0, 0, 450, 125, SWP_HIDEWINDOW | SWP_NOACTIVATE);
  return m_hWnd;
}

void CQueryBarStreamsList::makeTopmost(HWND insertAfter) {
  SetWindowPos(insertAfter, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void CQueryBarStreamsList::toggle() {
  if (!m_hWnd) return;
  if (!::IsWindowVisible(m_hWnd)) {
    fill();
    ShowWindow(SW_SHOWNORMAL);
  } else {
    ShowWindow(SW_HIDE);
  }
}

LRESULT CQueryBarStreamsList::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  RECT r;
  GetClientRect(&r);
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Lumora Streams",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                              LVS_SHOWSELALWAYS | LVS_SORTASCENDING | LVS_NOSORTHEADER,
                          0, 0, r.right - r.left, r.bottom - r.top, m_hWnd,
                          reinterpret_cast<HMENU>(intptr_t(kListId)), nullptr, nullptr);
  const int tenth = (r.right - r.left) / 10;
  LVCOLUMNW column;
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  column.fmt = LVCFMT_LEFT;
  column.cx = tenth * 6;
  column.pszText = const_cast<char*>("Name");
  ::SendMessageW(list_, LVM_INSERTCOLUMNW, 0, LPARAM(&column));
  column.mask |= LVCF_SUBITEM;
  column.iSubItem = 1;
  column.cx = tenth * 4;
  column.pszText = const_cast<char*>("Description");
  ::SendMessageW(list_, LVM_INSERTCOLUMNW, 1, LPARAM(&column));
  ::SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_LABELTIP);
  ::SendMessageW(list_, LVM_SETBKCOLOR, 0, LPARAM(background()));
  SetWindowTextW(m_hWnd, "Brevimark Lumora Streams");
  return 0;
}

LRESULT CQueryBarStreamsList::OnSize(UINT, WPARAM, LPARAM, BOOL&) {
  if (!list_) return 0;
  RECT r;
  GetClientRect(&r);
  // For a client width of 450, w is 446 and the columns get 258 and 178 pixels: 436 together,
  // narrower than the list, so the columns alone cause no sideways scrolling.
  const int w = (r.right - r.left) - 4;
  ::SendMessageW(list_, LVM_SETCOLUMNWIDTH, 0, int(w * 0.58));
  ::SendMessageW(list_, LVM_SETCOLUMNWIDTH, 1, int(w * 0.4));
  ::SetWindowPos(list_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  return 0;
}

// Default handling would destroy the window, and OnFinalMessage would then delete the object;
// hiding keeps both for the next toggle().
LRESULT CQueryBarStreamsList::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  ShowWindow(SW_HIDE);
  return 0;
}

LRESULT CQueryBarStreamsList::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT box;
  // Only the part that needs painting is filled; the list paints itself as a child window.
  GetClipBox(dc, &box);
  HBRUSH brush = CreateSolidBrush(background());
  FillRect(dc, &box, brush);
  DeleteObject(brush);
  EndPaint(m_hWnd, &ps);
  return 0;
}

void CQueryBarStreamsList::fill() {
  ::SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
  CSearchModel* model = currentSearchModel();
  CSubstreamsModel* substreams = model ? model->getSubstreams() : nullptr;
  std::vector<CSubstreamsModel::Listed> streams;
  if (!substreams || !substreams->getSummaries(streams)) return;
  for (const CSubstreamsModel::Listed& stream : streams) {
    std::string name, description;
    stream.nameAndDescription(name, description);
    LVITEMW item;
    item.mask = LVIF_TEXT;
    item.iItem = int(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = name.data();
    // The list sorts itself, so the row asked for (the end) may not be the row given. The
    // description must go to the returned row, or it would land beside another stream's name.
    const int row = int(::SendMessageW(list_, LVM_INSERTITEMW, 0, LPARAM(&item)));
    if (row < 0) continue;
    item.iItem = row;
    item.iSubItem = 1;
    item.pszText = description.data();
    ::SendMessageW(list_, LVM_SETITEMW, 0, LPARAM(&item));
  }
}

LRESULT CQueryBarStreamsList::OnDblClk(int, LPNMHDR, BOOL& handled) {
  const int row = int(::SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  // A double click with no row selected is passed on as unhandled, and the window stays open.
  if (row < 0) {
    handled = FALSE;
    return 0;
  }
  char text[512] = {};
  LVITEMW item;
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = int(sizeof text);
  ::SendMessageW(list_, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
  ShowWindow(SW_HIDE);
  if (CSearchModel* model = currentSearchModel()) model->openStreamByName(text);
  return 0;
}
