/*
 * Builds the toolbars, lists and push buttons that the panes place in their windows, and gives the
 * panes the application's search model through a source set from outside. The creation functions
 * return null if the window cannot be made, and otherwise a window with its images, font or
 * colours in place. Icon lists sit in function-local statics, shared by the windows that use them,
 * and nothing here destroys them.
 */
#include "viewer/panes/panebase.h"

#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"

#include <map>

namespace {
// A function-local static is built at its first use, so a source set during static initialization
// elsewhere still finds the object constructed.
std::function<CSearchModel*()>& modelSource() {
  static std::function<CSearchModel*()> source;
  return source;
}
}  // namespace

// The source is asked again on each call and the answer is not kept. The test comes first because
// calling an empty std::function throws.
CSearchModel* getPanesSearchModel() { return modelSource() ? modelSource()() : nullptr; }

void setPanesSearchModelSource(std::function<CSearchModel*()> source) { modelSource() = std::move(source); }

namespace {
// One image list per set of icons for the life of the program: panes come
// and go with their frames, and a toolbar does not own its lists.
HIMAGELIST sharedIconList(std::initializer_list<int> ids) {
  static std::map<std::vector<int>, HIMAGELIST> lists;
  HIMAGELIST& list = lists[std::vector<int>(ids)];
  // A failed load leaves null in the map, so the next call with these ids tries again. The ids
  // count in order: {1, 2} and {2, 1} make two lists.
  if (!list) list = loadViewerIconList(ids);
  return list;
}
}  // namespace

HWND createPaneToolbar(HWND parent, const std::vector<PaneButton>& buttons, std::initializer_list<int> normal,
                       std::initializer_list<int> hot, bool hotIsDisabled) {
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  HWND toolbar = CreateWindowExW(WS_EX_TOOLWINDOW, TOOLBARCLASSNAME, nullptr,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | TBSTYLE_LIST |
                                     TBSTYLE_FLAT | TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NOPARENTALIGN |
                                     CCS_NORESIZE,
                                 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
  if (!toolbar) return nullptr;
  ::SendMessageW(toolbar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
  ::SendMessageW(toolbar, TB_SETIMAGELIST, 0, LPARAM(sharedIconList(normal)));
  ::SendMessageW(toolbar, hotIsDisabled ? TB_SETDISABLEDIMAGELIST : TB_SETHOTIMAGELIST, 0,
                 LPARAM(sharedIconList(hot)));
  ::SendMessageW(toolbar, TB_SETMAXTEXTROWS, 1, 0);
  ::SendMessageW(toolbar, TB_SETBUTTONSIZE, 0, MAKELONG(16, 16));
  ::SendMessageW(toolbar, TB_SETBITMAPSIZE, 0, MAKELONG(16, 16));
  std::vector<TBBUTTON> array;
  for (const PaneButton& b : buttons) {
    TBBUTTON t{};
    if (!b.text) {
      t.fsStyle = BTNS_SEP;
    } else {
      t.iBitmap = b.image;
      t.idCommand = b.command;
      t.fsState = b.enabled ? TBSTATE_ENABLED : 0;
      t.fsStyle = BTNS_BUTTON | BTNS_AUTOSIZE | BTNS_SHOWTEXT;
      // The pointer itself goes into the array, so the text must live at least until TB_ADDBUTTONS
      // has returned.
      t.iString = reinterpret_cast<intptr_t>(b.text);
    }
    array.push_back(t);
  }
  ::SendMessageW(toolbar, TB_ADDBUTTONS, WPARAM(array.size()), LPARAM(array.data()));
  ::SendMessageW(toolbar, TB_AUTOSIZE, 0, 0);
  return toolbar;
}

HWND createPaneList(HWND parent, const char* name, int id, DWORD style, DWORD exStyle, COLORREF background) {
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  RECT client;
  ::GetClientRect(parent, &client);
  // `style` is passed on as it is, so WS_CHILD and the view mode must come from the caller. The
  // size is taken from the parent once, here.
  HWND list = CreateWindowExW(0, WC_LISTVIEWW, name, style, 0, 0, client.right, client.bottom, parent,
                              reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
  if (!list) return nullptr;
  CListViewCtrl view(list);
  // Mask and value are the same, so bits outside `exStyle` keep their state.
  if (exStyle) view.SetExtendedListViewStyle(exStyle, exStyle);
  ::SetWindowPos(list, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ::SendMessageW(list, LVM_SETBKCOLOR, 0, LPARAM(background));
  return list;
}

void setCheckBoxImages(HWND list) {
  // Loaded once, at the first call; a failure is kept as null and not tried again.
  static const HIMAGELIST images =
      ImageList_LoadImageW(nullptr, (viewerBitmapFolder() + "/297.bmp").c_str(), 16, 2, RGB(255, 0, 255),
                           IMAGE_BITMAP, LR_CREATEDIBSECTION | LR_LOADFROMFILE);
  if (images) ::SendMessageW(list, LVM_SETIMAGELIST, LVSIL_STATE, LPARAM(images));
}

HWND createPaneButton(HWND parent, const char* text, int id, int cx, int cy, bool enabled) {
  HWND button = CreateWindowExW(0, "BUTTON", text, WS_CHILD | WS_VISIBLE, 0, 0, cx, cy, parent,
                                reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
  if (!button) return nullptr;
  ::SendMessageW(button, WM_SETFONT, WPARAM(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  ::EnableWindow(button, enabled);
  return button;
}

void enableToolButton(HWND toolbar, int command, bool enabled) {
  if (toolbar) ::SendMessageW(toolbar, TB_ENABLEBUTTON, WPARAM(command), MAKELONG(enabled ? 1 : 0, 0));
}

bool isToolButtonEnabled(HWND toolbar, int command) {
  return toolbar && ::SendMessageW(toolbar, TB_ISBUTTONENABLED, WPARAM(command), 0) != 0;
}
