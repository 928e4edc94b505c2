// Property sheets and wizards: a dialog of the layer holding its pages
// (child dialogs made from their templates when first shown), a tab strip
// or the wizard's Back/Next/Finish buttons, and the PSN_ notifications the
// pages answer through DWLP_MSGRESULT.
//
// Paging: leaving a page asks it (PSN_KILLACTIVE, non-zero keeps it); the
// page to show is asked (PSN_SETACTIVE): 0 takes it, -1 passes on to the
// next page in the direction of travel, a page's template id goes there.
// A wizard's Next and Back first ask the current page (PSN_WIZNEXT,
// PSN_WIZBACK) with the same answers, -1 staying.
#include "platform/ui/commctrl_internal.h"
#include "platform/ui/controls_internal.h"
#include "platform/ui/internal.h"

#include <algorithm>
#include <map>
#include <memory>

using namespace ui_detail;

// What an HPROPSHEETPAGE points to. CreatePropertySheetPageW fills it with copies of the caller's
// description, template and titles, and DestroyPropertySheetPage deletes it.
struct _PSP {
  PROPSHEETPAGEW psp;
  DialogTemplate tmpl;
  std::string title;
  std::string headerTitle, headerSubTitle;
};

namespace {

// Dialog units of the sheet's own parts.
constexpr int kMargin = 7;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kGap = 4;
constexpr int kTabHeight = 14;

struct Page {
  HPROPSHEETPAGE page = nullptr;
  HWND hwnd = nullptr;
  bool ownsPage = false;  // made by the sheet from a PROPSHEETPAGEW of the header
};

// State of one sheet, kept alive by the map from WM_INITDIALOG to WM_NCDESTROY. An index into
// `pages` is also the index of the page's tab, so the two must be changed together.
struct Sheet {
  HWND hwnd = nullptr;
  PROPSHEETHEADERW header;
  std::string caption;
  bool wizard = false;
  std::vector<Page> pages;
  // -1 while no page has accepted being shown; callers test for it before indexing `pages`.
  int current = -1;
  HWND tab = nullptr;
  RECT pageRect{};  // pixels, sheet client coordinates
  LRESULT result = 0;
  DWORD wizButtons = PSWIZB_NEXT;
  bool changed = false;
};

// Guards the map only. The fields of a Sheet are used without it.
std::mutex gMutex;
std::map<HWND, std::shared_ptr<Sheet>>& sheets() {
  static auto* m = new std::map<HWND, std::shared_ptr<Sheet>>;
  return *m;
}
// Hands out a shared owner, so a Sheet outlives a message during which its window is destroyed and
// its map entry erased.
std::shared_ptr<Sheet> sheetOf(HWND hwnd) {
  std::lock_guard hold(gMutex);
  auto it = sheets().find(hwnd);
  return it == sheets().end() ? nullptr : it->second;
}
// The sheet being made on this thread, until its window exists.
thread_local std::shared_ptr<Sheet> tMaking;

// Returns the page's answer, or 0 for an index out of range or a page without a window yet. As 0
// also means "no objection", loops over all pages need not skip the ones that were never shown.
LRESULT notifyPage(Sheet& s, int index, UINT code, LPARAM lParam = 0) {
  if (index < 0 || index >= int(s.pages.size()) || !s.pages[size_t(index)].hwnd) return 0;
  PSHNOTIFY n;
  n.hdr.hwndFrom = s.hwnd;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lParam = lParam;
  return SendMessageW(s.pages[size_t(index)].hwnd, WM_NOTIFY, 0, LPARAM(&n));
}

// A resource id travels as a small number in the pointer itself. A page whose template has a
// string name, or none, gives 0.
int templateId(const Page& p) {
  const char* name = p.page->psp.pszTemplate;
  return name && IS_INTRESOURCE(name) ? int(reinterpret_cast<uintptr_t>(name)) : 0;
}

// The first match wins; -1 when no page has the id, which changeTo turns down as out of range.
int indexOfId(const Sheet& s, LRESULT id) {
  for (size_t i = 0; i < s.pages.size(); ++i)
    if (templateId(s.pages[i]) == int(id)) return int(i);
  return -1;
}

// Makes the page's window on first need and leaves an existing one alone. False when the page's
// callback answers 0 to PSPCB_CREATE or the dialog cannot be made; arrive then skips the page.
bool createPage(Sheet& s, int index) {
  Page& p = s.pages[size_t(index)];
  if (p.hwnd) return true;
  PROPSHEETPAGEW& psp = p.page->psp;
  if ((psp.dwFlags & PSP_USECALLBACK) && psp.pfnCallback && !psp.pfnCallback(nullptr, PSPCB_CREATE, &psp))
    return false;
  // Works on a copy, so the template stored with the page keeps the style and position it came
  // with.
  DialogTemplate tmpl = p.page->tmpl;
  // The frame styles go because the page becomes a child of the sheet. WS_VISIBLE goes too, so the
  // page stays hidden until it has accepted PSN_SETACTIVE.
  tmpl.style = (tmpl.style & ~(WS_POPUP | WS_CAPTION | WS_VISIBLE | WS_SYSMENU | DS_MODALFRAME)) | WS_CHILD | DS_CONTROL;
  tmpl.x = tmpl.y = 0;
  // The page's WM_INITDIALOG receives the PROPSHEETPAGEW held in the page object, so that object
  // must outlive the window. p.hwnd is still null during that message, and notifyPage does not
  // reach the page yet.
  HWND page = CreateDialogIndirectParamW(psp.hInstance, &tmpl, s.hwnd, psp.pfnDlgProc, LPARAM(&psp));
  if (!page) return false;
  p.hwnd = page;
  MoveWindow(page, s.pageRect.left, s.pageRect.top, s.pageRect.right - s.pageRect.left,
             s.pageRect.bottom - s.pageRect.top, FALSE);
  return true;
}

// Next and Finish share one place, and either finish flag swaps Next for Finish. PSWIZB_BACK |
// PSWIZB_FINISH gives Back and Finish enabled; PSWIZB_DISABLEDFINISH alone shows Finish greyed
// with Back disabled.
void showButtons(Sheet& s) {
  if (!s.wizard) return;
  const bool finish = s.wizButtons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
  EnableWindow(GetDlgItem(s.hwnd, ID_WIZBACK), (s.wizButtons & PSWIZB_BACK) != 0);
  EnableWindow(GetDlgItem(s.hwnd, ID_WIZNEXT), (s.wizButtons & PSWIZB_NEXT) != 0);
  ShowWindow(GetDlgItem(s.hwnd, ID_WIZNEXT), finish ? SW_HIDE : SW_SHOW);
  ShowWindow(GetDlgItem(s.hwnd, ID_WIZFINISH), finish ? SW_SHOW : SW_HIDE);
  EnableWindow(GetDlgItem(s.hwnd, ID_WIZFINISH), (s.wizButtons & PSWIZB_FINISH) != 0);
  // The default button follows the swap, otherwise Enter would still aim at the hidden one.
  SendMessageW(s.hwnd, DM_SETDEFID, finish ? ID_WIZFINISH : ID_WIZNEXT, 0);
}

// Shows the page the travel from `from` towards `target` settles on
// (`step` +1 or -1); false when none would take it. The current page has
// already let go.
bool arrive(Sheet& s, int target, int step) {
  // Pages can send the travel to one another in a circle; the count ends that. Three pages allow 3
  // * 2 + 2 = 8 tries.
  int guard = int(s.pages.size()) * 2 + 2;
  while (target >= 0 && target < int(s.pages.size()) && guard-- > 0) {
    if (!createPage(s, target)) {
      target += step;
      continue;
    }
    // Asked while the page is still hidden, so one that refuses does not flash up, and one that
    // accepts can fill its controls first.
    const LRESULT r = notifyPage(s, target, PSN_SETACTIVE);
    if (r == 0) {
      const int before = s.current;
      s.current = target;
      // When the travel comes back to the page already shown, hiding it here would be wrong, hence
      // the test against `target`.
      if (before >= 0 && before != target && s.pages[size_t(before)].hwnd)
        ShowWindow(s.pages[size_t(before)].hwnd, SW_HIDE);
      ShowWindow(s.pages[size_t(target)].hwnd, SW_SHOW);
      // Brings the strip in line when the travel settled on another page than the one first aimed
      // at.
      if (s.tab) SendMessageW(s.tab, TCM_SETCURSEL, WPARAM(target), 0);
      return true;
    }
    // An id that no page has counts like -1. Travelling forward from target 1, an answer of -1
    // tries page 2, while the template id of page 3 goes straight to 3.
    const int jump = r == -1 ? -1 : indexOfId(s, r);
    target = jump >= 0 ? jump : target + step;
  }
  return false;
}

// Leaves the current page for `target`; false when either refused.
bool changeTo(Sheet& s, int target, int step) {
  // Stops Back on the first page, Next on the last and unknown ids, before the current page is
  // asked to let go.
  if (target < 0 || target >= int(s.pages.size())) return false;
  // Already there: success, without asking the page anything.
  if (target == s.current) return true;
  if (s.current >= 0 && notifyPage(s, s.current, PSN_KILLACTIVE)) return false;
  if (arrive(s, target, step)) return true;
  // Nothing further would be shown: the current page stays, told again.
  if (s.current >= 0) notifyPage(s, s.current, PSN_SETACTIVE);
  return false;
}

// The result is kept in the sheet too, for PSM_GETRESULT.
void end(Sheet& s, INT_PTR result) {
  s.result = result;
  EndDialog(s.hwnd, result);
}

// Apply (OK, the Apply button, PSM_APPLY): every made page; false when one
// refused.
bool apply(Sheet& s, bool closing) {
  // The current page may refuse first, before a single page has been told to apply.
  if (s.current >= 0 && notifyPage(s, s.current, PSN_KILLACTIVE)) return false;
  for (int i = 0; i < int(s.pages.size()); ++i) {
    // Pages are told in order and the first refusal stops the round. If page 1 of three refuses,
    // page 0 has applied already, page 2 hears nothing, and the sheet stays open.
    const LRESULT r = notifyPage(s, i, PSN_APPLY, closing ? 1 : 0);
    if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
      // PSNRET_INVALID brings the refusing page into view; PSNRET_INVALID_NOCHANGEPAGE leaves the
      // shown page where it is.
      if (r == PSNRET_INVALID && i != s.current) arrive(s, i, 1);
      return false;
    }
  }
  s.changed = false;
  // Wizards and sheets with PSH_NOAPPLYNOW have no such button, so the handle can be null.
  if (HWND b = GetDlgItem(s.hwnd, ID_APPLY_NOW)) EnableWindow(b, FALSE);
  return true;
}

// Only the current page can object, by a non-zero answer to PSN_QUERYCANCEL. After that every page
// with a window gets PSN_RESET, and the sheet ends with 0.
void cancel(Sheet& s) {
  if (s.current >= 0 && notifyPage(s, s.current, PSN_QUERYCANCEL)) return;
  for (int i = 0; i < int(s.pages.size()); ++i) notifyPage(s, i, PSN_RESET);
  end(s, 0);
}

// Button clicks and PSM_PRESSBUTTON both end up here by way of WM_COMMAND.
void press(Sheet& s, int button) {
  switch (button) {
    case PSBTN_BACK: {
      if (!s.wizard || s.current < 0) return;
      const LRESULT r = notifyPage(s, s.current, PSN_WIZBACK);
      if (r == -1) return;
      // An answer of 0 means the neighbouring page, another value the page with that template id.
      // From page 2, 0 leads to page 1.
      const int target = r ? indexOfId(s, r) : s.current - 1;
      changeTo(s, target, -1);
      return;
    }
    case PSBTN_NEXT: {
      if (!s.wizard || s.current < 0) return;
      const LRESULT r = notifyPage(s, s.current, PSN_WIZNEXT);
      if (r == -1) return;
      const int target = r ? indexOfId(s, r) : s.current + 1;
      changeTo(s, target, 1);
      return;
    }
    case PSBTN_FINISH:
      // Finish asks the current page alone and sends no PSN_APPLY; a non-zero answer keeps the
      // wizard open.
      if (s.current >= 0 && notifyPage(s, s.current, PSN_WIZFINISH)) return;
      end(s, 1);
      return;
    case PSBTN_OK:
      // A wizard's template has no OK button, so IDOK is taken as Finish.
      if (s.wizard) {
        press(s, PSBTN_FINISH);
        return;
      }
      if (apply(s, true)) end(s, 1);
      return;
    case PSBTN_APPLYNOW:
      apply(s, false);
      return;
    case PSBTN_CANCEL:
      cancel(s);
      return;
    default:
      return;
  }
}

// Appends a page and, where there is a strip, a tab at the same index. The page's window is made
// later by createPage. Returns the new index, or -1 for a null page.
int addPage(Sheet& s, HPROPSHEETPAGE page, bool owns) {
  if (!page) return -1;
  s.pages.push_back({page, nullptr, owns});
  const int index = int(s.pages.size()) - 1;
  if (s.tab) {
    TCITEMW item;
    item.mask = TCIF_TEXT;
    // TCITEMW takes a writable pointer, so the title is passed as a copy.
    std::string text = page->title;
    item.pszText = text.data();
    SendMessageW(s.tab, TCM_INSERTITEMW, WPARAM(index), LPARAM(&item));
  }
  return index;
}

void removePage(Sheet& s, int index) {
  if (index < 0 || index >= int(s.pages.size())) return;
  // Copied because the element is erased before its page object is released.
  Page p = s.pages[size_t(index)];
  if (index == s.current) {
    // The page being removed is not asked whether it lets go. Clearing `current` also keeps arrive
    // from handling it as the page to hide.
    s.current = -1;
    // Later pages are tried before earlier ones.
    if (!arrive(s, index + 1, 1)) arrive(s, index - 1, -1);
  }
  if (p.hwnd) DestroyWindow(p.hwnd);
  s.pages.erase(s.pages.begin() + index);
  // Indices behind the removed page move down. Removing shown page 1 of three shows page 2 first,
  // which becomes index 1 here.
  if (s.current > index) --s.current;
  if (s.tab) SendMessageW(s.tab, TCM_DELETEITEM, WPARAM(index), 0);
  // Pages that came through PSM_ADDPAGE are not owned and are left to their caller.
  if (p.ownsPage) DestroyPropertySheetPage(p.page);
}

// The sheet's own template: the buttons below the page area.
DialogTemplate sheetTemplate(const Sheet& s, int pageCx, int pageCy) {
  DialogTemplate t;
  t.title = s.caption;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  const DWORD button = WS_TABSTOP;
  if (s.wizard) {
    t.cx = short(pageCx);
    // In dialog units: with pages 150 high the row starts at 157 and the sheet is 157 + 14 + 7 =
    // 178 high.
    const int row = pageCy + kMargin;
    t.cy = short(row + kButtonHeight + kMargin);
    int x = pageCx - kMargin - kButtonWidth;
    t.items.push_back({"Button", IDCANCEL, "Cancel", button, short(x), short(row), kButtonWidth, kButtonHeight});
    x -= kButtonWidth + kGap;
    // Next and Finish get the same x; showButtons decides which is seen. For a width of 250,
    // Cancel is at 193, these two at 139 and Back at 89.
    t.items.push_back({"Button", ID_WIZNEXT, "&Next >", button | BS_DEFPUSHBUTTON, short(x), short(row), kButtonWidth, kButtonHeight});
    t.items.push_back({"Button", ID_WIZFINISH, "Finish", button, short(x), short(row), kButtonWidth, kButtonHeight});
    x -= kButtonWidth;
    t.items.push_back({"Button", ID_WIZBACK, "< &Back", button, short(x), short(row), kButtonWidth, kButtonHeight});
    return t;
  }
  // A margin on both sides of the tab control and another inside it on both sides, so 28 units
  // more than the widest page.
  t.cx = short(pageCx + 4 * kMargin);
  // This is exactly where the tab control ends. With pages 150 high it is 7 + 14 + 150 + 14 = 185,
  // and the sheet is 206 high.
  const int row = kMargin + kTabHeight + pageCy + 2 * kMargin;
  t.cy = short(row + kButtonHeight + kMargin);
  t.items.push_back({WC_TABCONTROLW, IDC_TABCONTROL, "", 0, kMargin, kMargin, short(pageCx + 2 * kMargin),
                     short(kTabHeight + pageCy + 2 * kMargin)});
  int x = t.cx - kMargin - kButtonWidth;
  // Buttons are placed from the right edge inwards, so without Apply the other two move right to
  // fill its place.
  if (!(s.header.dwFlags & PSH_NOAPPLYNOW)) {
    t.items.push_back({"Button", ID_APPLY_NOW, "&Apply", button | WS_DISABLED, short(x), short(row), kButtonWidth, kButtonHeight});
    x -= kButtonWidth + kGap;
  }
  t.items.push_back({"Button", IDCANCEL, "Cancel", button, short(x), short(row), kButtonWidth, kButtonHeight});
  x -= kButtonWidth + kGap;
  t.items.push_back({"Button", IDOK, "OK", button | BS_DEFPUSHBUTTON, short(x), short(row), kButtonWidth, kButtonHeight});
  return t;
}

// A dialog procedure's return value only says that the message was handled; the answer for the
// sender of the message goes through DWLP_MSGRESULT.
INT_PTR handled(HWND hwnd, LRESULT result) {
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

INT_PTR sheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The window enters the map only at WM_INITDIALOG, so that message takes the sheet from tMaking;
  // earlier messages find nothing and are left to the default. The local owner keeps `s` valid to
  // the end of the call.
  std::shared_ptr<Sheet> sp = message == WM_INITDIALOG ? tMaking : sheetOf(hwnd);
  if (!sp) return FALSE;
  Sheet& s = *sp;
  switch (message) {
    case WM_INITDIALOG: {
      s.hwnd = hwnd;
      {
        // Held in its own block: the code below sends messages that come back through sheetOf,
        // which locks the same mutex.
        std::lock_guard hold(gMutex);
        sheets()[hwnd] = sp;
      }
      tMaking = nullptr;
      s.tab = GetDlgItem(hwnd, IDC_TABCONTROL);
      if (s.tab) {
        // The pages fill the strip below its tabs.
        RECT r;
        GetWindowRect(s.tab, &r);
        POINT origin{r.left, r.top};
        ScreenToClient(hwnd, &origin);
        // Pixels; 22 stands in when the strip reports no height. A 300 by 200 tab control at (10,
        // 10) with 22 of tabs gives a page area from (14, 36) to (306, 206).
        const int tabs = tabStripHeight(s.tab) ? tabStripHeight(s.tab) : 22;
        s.pageRect = {origin.x + 4, origin.y + tabs + 4, origin.x + (r.right - r.left) - 4,
                      origin.y + (r.bottom - r.top) - 4};
        std::vector<Page> pages;
        // PropertySheetW collected the pages before the strip existed. They are taken out and
        // added again so that addPage makes the tabs; without emptying the list first they would
        // be in it twice.
        pages.swap(s.pages);
        for (const Page& p : pages) {
          const int i = addPage(s, p.page, p.ownsPage);
          (void)i;
        }
      } else {
        RECT r{0, 0, 0, 0};
        // The Back button's real position tells where the button row begins in pixels; the page
        // gets the full width above it, less 8.
        HWND back = GetDlgItem(hwnd, ID_WIZBACK);
        RECT b;
        GetWindowRect(back, &b);
        POINT origin{b.left, b.top};
        ScreenToClient(hwnd, &origin);
        GetClientRect(hwnd, &r);
        s.pageRect = {0, 0, r.right, origin.y - 8};
        showButtons(s);
      }
      if (s.header.dwFlags & PSH_USECALLBACK && s.header.pfnCallback)
        s.header.pfnCallback(hwnd, PSCB_INITIALIZED, 0);
      int start = int(s.header.nStartPage);
      if (start >= int(s.pages.size())) start = 0;
      // Travels forward from the start page, then backward from the one before it. With four pages
      // and a start of 2 that tries 2, 3, 1, 0, unless a page redirects.
      if (!arrive(s, start, 1)) arrive(s, start - 1, -1);
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK: press(s, PSBTN_OK); return TRUE;
        case IDCANCEL: press(s, PSBTN_CANCEL); return TRUE;
        case ID_APPLY_NOW: press(s, PSBTN_APPLYNOW); return TRUE;
        case ID_WIZBACK: press(s, PSBTN_BACK); return TRUE;
        case ID_WIZNEXT: press(s, PSBTN_NEXT); return TRUE;
        case ID_WIZFINISH: press(s, PSBTN_FINISH); return TRUE;
        default: return FALSE;
      }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      if (hdr && hdr->hwndFrom == s.tab && s.tab) {
        // TRUE makes the strip keep its present tab, so a page that refuses to let go stays.
        if (hdr->code == TCN_SELCHANGING)
          return handled(hwnd, s.current >= 0 && notifyPage(s, s.current, PSN_KILLACTIVE) ? TRUE : FALSE);
        if (hdr->code == TCN_SELCHANGE) {
          // The strip has already moved and the old page already let go at TCN_SELCHANGING, so
          // this calls arrive, not changeTo, which would ask a second time.
          const int target = int(SendMessageW(s.tab, TCM_GETCURSEL, 0, 0));
          // No page took it: the strip returns to the tab of the page still shown.
          if (!arrive(s, target, 1)) SendMessageW(s.tab, TCM_SETCURSEL, WPARAM(s.current), 0);
          return handled(hwnd, 0);
        }
      }
      return FALSE;
    }
    case WM_DESTROY: {
      for (Page& p : s.pages) {
        // A page window may be gone already. Clearing the handle makes later notifications to the
        // page do nothing.
        if (p.hwnd && IsWindow(p.hwnd)) DestroyWindow(p.hwnd);
        p.hwnd = nullptr;
      }
      return FALSE;
    }
    case WM_NCDESTROY: {
      // Page objects go only now, after their windows, which were given a pointer into them. The
      // callbacks this runs are called before the mutex is taken.
      for (Page& p : s.pages)
        if (p.ownsPage) DestroyPropertySheetPage(p.page);
      s.pages.clear();
      std::lock_guard hold(gMutex);
      sheets().erase(hwnd);
      return FALSE;
    }
    case PSM_SETCURSEL: {
      // A page handle in lParam overrides the index. The direction follows from the target, so
      // that a refusal passes the travel on the same way.
      int target = int(wParam);
      if (lParam)
        for (size_t i = 0; i < s.pages.size(); ++i)
          if (s.pages[i].page == reinterpret_cast<HPROPSHEETPAGE>(lParam)) target = int(i);
      return handled(hwnd, changeTo(s, target, target < s.current ? -1 : 1));
    }
    case PSM_SETCURSELID: {
      const int target = indexOfId(s, lParam);
      return handled(hwnd, changeTo(s, target, target < s.current ? -1 : 1));
    }
    case PSM_ADDPAGE:
      return handled(hwnd, addPage(s, reinterpret_cast<HPROPSHEETPAGE>(lParam), false) >= 0);
    case PSM_REMOVEPAGE: {
      int index = int(wParam);
      if (lParam)
        for (size_t i = 0; i < s.pages.size(); ++i)
          if (s.pages[i].page == reinterpret_cast<HPROPSHEETPAGE>(lParam)) index = int(i);
      removePage(s, index);
      return handled(hwnd, 0);
    }
    case PSM_CHANGED:
      // One flag for the whole sheet, not one for each page.
      s.changed = true;
      if (HWND b = GetDlgItem(hwnd, ID_APPLY_NOW)) EnableWindow(b, TRUE);
      return handled(hwnd, 0);
    case PSM_UNCHANGED:
      s.changed = false;
      if (HWND b = GetDlgItem(hwnd, ID_APPLY_NOW)) EnableWindow(b, FALSE);
      return handled(hwnd, 0);
    case PSM_CANCELTOCLOSE:
      SetDlgItemTextW(hwnd, IDCANCEL, "Close");
      return handled(hwnd, 0);
    case PSM_QUERYSIBLINGS:
      // Asks the pages that have windows in order, the sender included, until one gives a non-zero
      // answer.
      for (size_t i = 0; i < s.pages.size(); ++i)
        if (s.pages[i].hwnd)
          if (LRESULT r = SendMessageW(s.pages[i].hwnd, PSM_QUERYSIBLINGS, wParam, lParam)) return handled(hwnd, r);
      return handled(hwnd, 0);
    case PSM_APPLY:
      return handled(hwnd, apply(s, false));
    case PSM_SETWIZBUTTONS:
      s.wizButtons = DWORD(lParam);
      showButtons(s);
      return handled(hwnd, 0);
    case PSM_PRESSBUTTON:
      // Carried out after the caller's message, as a click would be.
      PostMessageW(hwnd, WM_COMMAND,
                   MAKEWPARAM(wParam == PSBTN_BACK      ? ID_WIZBACK
                              : wParam == PSBTN_NEXT    ? ID_WIZNEXT
                              : wParam == PSBTN_FINISH  ? ID_WIZFINISH
                              : wParam == PSBTN_OK      ? IDOK
                              : wParam == PSBTN_APPLYNOW ? ID_APPLY_NOW
                                                         : IDCANCEL,
                              BN_CLICKED),
                   0);
      return handled(hwnd, 0);
    case PSM_GETTABCONTROL:
      return handled(hwnd, LRESULT(s.tab));
    case PSM_GETCURRENTPAGEHWND:
      return handled(hwnd, s.current >= 0 ? LRESULT(s.pages[size_t(s.current)].hwnd) : 0);
    case PSM_SETTITLEW: {
      const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      SetWindowTextW(hwnd, (wParam & PSH_PROPTITLE) ? ("Properties for " + text).c_str() : text.c_str());
      return handled(hwnd, 0);
    }
    case PSM_SETFINISHTEXTW:
      SetDlgItemTextW(hwnd, ID_WIZFINISH, reinterpret_cast<const char*>(lParam));
      // Setting the text also turns Next into Finish, while Back keeps its state: BACK | NEXT
      // becomes FINISH | BACK.
      s.wizButtons = PSWIZB_FINISH | (s.wizButtons & PSWIZB_BACK);
      showButtons(s);
      return handled(hwnd, 0);
    case PSM_INDEXTOHWND:
      // A page that has not been shown yet has no window and gives 0.
      return handled(hwnd, wParam < s.pages.size() ? LRESULT(s.pages[wParam].hwnd) : 0);
    case PSM_HWNDTOINDEX:
      for (size_t i = 0; i < s.pages.size(); ++i)
        if (s.pages[i].hwnd == reinterpret_cast<HWND>(wParam)) return handled(hwnd, LRESULT(i));
      return handled(hwnd, -1);
    case PSM_INDEXTOPAGE:
      return handled(hwnd, wParam < s.pages.size() ? LRESULT(s.pages[wParam].page) : 0);
    case PSM_IDTOINDEX:
      return handled(hwnd, indexOfId(s, lParam));
    case PSM_INDEXTOID:
      return handled(hwnd, wParam < s.pages.size() ? templateId(s.pages[wParam]) : 0);
    case PSM_GETRESULT:
      return handled(hwnd, s.result);
    default:
      return FALSE;
  }
}

}  // namespace

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page) {
  if (!page) return nullptr;
  // With PSP_DLGINDIRECT the caller supplies the template in memory; otherwise it is looked up by
  // module and name. Without a template no page is made.
  const DialogTemplate* tmpl = (page->dwFlags & PSP_DLGINDIRECT)
                                   ? page->pResource
                                   : findDialogTemplate(page->hInstance, page->pszTemplate);
  if (!tmpl) return nullptr;
  auto* p = new _PSP;
  p->psp = *page;
  p->tmpl = *tmpl;
  p->title = (page->dwFlags & PSP_USETITLE) && page->pszTitle ? page->pszTitle : tmpl->title;
  if (page->pszHeaderTitle) p->headerTitle = page->pszHeaderTitle;
  if (page->pszHeaderSubTitle) p->headerSubTitle = page->pszHeaderSubTitle;
  // Points the copied description at the page's own template, so the page does not depend on the
  // caller's.
  p->psp.pResource = &p->tmpl;
  // Told once the page is complete; PSPCB_RELEASE in DestroyPropertySheetPage is the counterpart.
  if ((p->psp.dwFlags & PSP_USECALLBACK) && p->psp.pfnCallback) p->psp.pfnCallback(nullptr, PSPCB_ADDREF, &p->psp);
  return p;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (!page) return FALSE;
  // Runs before the delete, since the callback is handed the description inside the page.
  if ((page->psp.dwFlags & PSP_USECALLBACK) && page->psp.pfnCallback)
    page->psp.pfnCallback(nullptr, PSPCB_RELEASE, &page->psp);
  delete page;
  return TRUE;
}

// Gives -1 without a header, a display or a usable page. A modal sheet returns what end() was
// given, 1 for OK or Finish and 0 for Cancel; a modeless one returns its window at once.
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header) {
  if (!header || !HaveDisplay()) return -1;
  // Must precede making the dialog, whose template names the tab control class.
  registerControlClasses();
  auto s = std::make_shared<Sheet>();
  s->header = *header;
  s->wizard = header->dwFlags & (PSH_WIZARD | PSH_WIZARD97);
  const std::string caption = header->pszCaption ? header->pszCaption : "";
  s->caption = (header->dwFlags & PSH_PROPTITLE) ? "Properties for " + caption : caption;
  int pageCx = 0, pageCy = 0;
  for (UINT i = 0; i < header->nPages; ++i) {
    HPROPSHEETPAGE page = nullptr;
    bool owns = false;
    if (header->dwFlags & PSH_PROPSHEETPAGE) {
      if (!header->ppsp) break;
      page = CreatePropertySheetPageW(&header->ppsp[i]);
      owns = true;
    } else if (header->phpage) {
      page = header->phpage[i];
      owns = true;  // the sheet destroys the pages it was given
    }
    // A page without a template is left out, and those after it move down an index.
    if (!page) continue;
    // The sheet fits the largest width and the largest height separately: pages of 200 by 150 and
    // 250 by 100 give 250 by 150.
    pageCx = std::max<int>(pageCx, page->tmpl.cx);
    pageCy = std::max<int>(pageCy, page->tmpl.cy);
    s->pages.push_back({page, nullptr, owns});
  }
  if (s->pages.empty()) return -1;
  const DialogTemplate tmpl = sheetTemplate(*s, pageCx, pageCy);
  // Must be set before the dialog is made, because WM_INITDIALOG arrives inside that call.
  tMaking = s;
  if (header->dwFlags & PSH_MODELESS) {
    DialogTemplate visible = tmpl;
    // A modeless dialog is not shown by its creation unless the template asks for it.
    visible.style |= WS_VISIBLE;
    HWND hwnd = CreateDialogIndirectParamW(header->hInstance, &visible, header->hwndParent, &sheetProc, 0);
    // Already cleared if WM_INITDIALOG came; this covers a creation that failed before it. From
    // here the map holds the sheet.
    tMaking = nullptr;
    return INT_PTR(hwnd);
  }
  const INT_PTR r = DialogBoxIndirectParamW(header->hInstance, &tmpl, header->hwndParent, &sheetProc, 0);
  tMaking = nullptr;
  return r < 0 ? -1 : r;
}
