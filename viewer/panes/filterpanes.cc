/*
 * Turns the controls of two popup windows into query text and XML state for the search model, and
 * back again. The free functions do the translation on the XML documents alone; the windows gather
 * control states and hand them over. Opening a popup through toggleAt() reloads its controls from
 * the document. Set writes document and query, enables the filter, checks the toolbar button and
 * refreshes the model; Clear stores a default choice and refreshes only if the filter was on.
 * setModel() supplies the document, and without one the popups show defaults and build an empty
 * query.
 */
#include "viewer/panes/filterpanes.h"

#include "platform/ui/commbars.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"
#include "viewer/search/searchmodel.h"

#include <cstdio>

using namespace MSXML2;

// Row order is part of the contract: kGroups points at rows by index, and the `chosen` and
// `checked` vectors use the same indexes. The name is the key stored in the XML, so changing one
// stops it matching elements already written under the old name.
const std::vector<DocumentKind> kDocumentKinds = {
    {"Email", 1124, "email", "content-type = \"message*\""},
    {"Office Documents", 1125, "office",
     "content-type = \"application/ms*\" or content-type = \"application/vnd.ms*\""},
    {"MS Word", 1126, "word", "content-type = \"application/vnd.ms-word\""},
    {"MS Excel", 1127, "excel", "content-type = \"application/vnd.ms-excel\""},
    {"MS Power Point", 1128, "powerpoint", "content-type = \"application/vnd.ms-powerpoint\""},
    {"Acrobat PDF", 1136, "pdf", "content-type = \"application/pdf\""},
    {"Text", 1129, "text",
     "content-type = \"text/*\" and content-type != \"text/html\" and not filename contains \"eml\""},
    {"HTML Files", 1130, "html", "content-type = \"text/html\""},
    {"Web Pages", 1135, "webpage", "content-type = \"application/x-tidewells-webpage\""},
    {"Pictures", 1131, "picture", "content-type = \"image/*\""},
    {"Sound", 1132, "audio", "content-type = \"audio/*\""},
    {"MP3", 1133, "mp3", "content-type = \"audio/mp3\""},
    {"Video", 1134, "video", "content-type = \"video/*\""},
};

namespace {

// The groups: their box's index and their members' indexes.
struct Group {
  size_t box;
  std::vector<size_t> members;
};
const Group kGroups[] = {{1, {2, 3, 4}}, {10, {11}}};

// Answers the first direct child with exactly this name, or null. A missing attribute comes back
// as a variant that is not a BSTR, hence the type test before the comparison.
IXMLDOMElementPtr findFilter(const IXMLDOMNodePtr& filters, const std::string& name) {
  IXMLDOMNodeListPtr all = filters->selectNodes("filter");
  for (long i = 0; i < all->get_length(); ++i) {
    IXMLDOMElementPtr f = all->get_item(i);
    _variant_t v = f->getAttribute("name");
    if (v.vt == VT_BSTR && name == v.bstrVal) return f;
  }
  return nullptr;
}

std::string textOf(const _variant_t& v) { return v.vt == VT_BSTR ? v.bstrVal : std::string(); }

// Takes the corners of the button, not its size. The id travels in the menu parameter, which for a
// child window is its control id; GetDlgItem() and WM_COMMAND rely on it. The stock font needs no
// release.
HWND makeButton(HWND parent, const char* text, int id, DWORD style, int l, int t, int r, int b) {
  HWND h = CreateWindowExW(0, "BUTTON", text, WS_CHILD | WS_VISIBLE | style, l, t, r - l, b - t, parent,
                           reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
  ::SendMessageW(h, WM_SETFONT, WPARAM(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  return h;
}

bool isChecked(HWND parent, int id) { return ::SendMessageW(::GetDlgItem(parent, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
void check(HWND parent, int id, WPARAM state) { ::SendMessageW(::GetDlgItem(parent, id), BM_SETCHECK, state, 0); }

}  // namespace

// Builds the query and brings the stored filter elements in line with it in one pass. `doc` must
// not be null, but it may lack the filters element: then the query is still built and nothing is
// stored. Kinds past the end of `chosen` count as not chosen.
std::string buildDocFilter(const IXMLDOMDocument2Ptr& doc, bool include, const std::vector<bool>& chosen) {
  IXMLDOMElementPtr filters = doc->selectSingleNode("//DocFilter/filters");
  if (filters) filters->setAttribute("action", _variant_t(include ? "include" : "exclude"));
  std::string query;
  for (size_t i = 0; i < kDocumentKinds.size(); ++i) {
    const DocumentKind& kind = kDocumentKinds[i];
    IXMLDOMElementPtr existing = filters ? findFilter(filters, kind.name) : nullptr;
    // With Email and Acrobat PDF chosen, include gives (content-type = "message*") or
    // (content-type = "application/pdf"). Exclude gives the same two terms as not (...) and not
    // (...), so the first term needs its own "not " while later ones get it from the joint.
    if (i < chosen.size() && chosen[i]) {
      if (!query.empty())
        query += include ? " or " : " and not ";
      else if (!include)
        query += "not ";
      // The parentheses keep a kind's own "or" and "and" together once terms are joined or
      // negated; Office Documents and Text have such compound queries.
      query += "(" + std::string(kind.query) + ")";
      // An element that is already there stays untouched, which keeps one element per name.
      if (filters && !existing) {
        IXMLDOMElementPtr f = doc->createElement("filter");
        f->setAttribute("name", _variant_t(kind.name));
        f->setAttribute("query", _variant_t(kind.query));
        filters->appendChild(f);
      }
    } else if (existing) {
      filters->removeChild(existing);
    }
  }
  return query;
}

// A kind is checked when an element with its name exists; the stored query text is not read. A
// null document or missing filters element yields include with nothing checked, and `checked`
// still gets one entry per table row.
void readDocFilter(const IXMLDOMDocument2Ptr& doc, bool& include, std::vector<bool>& checked) {
  checked.assign(kDocumentKinds.size(), false);
  include = true;
  IXMLDOMElementPtr filters = doc ? doc->selectSingleNode("//DocFilter/filters") : nullptr;
  if (!filters) return;
  _variant_t action = filters->getAttribute("action");
  // A missing action means include; a text other than "include" means exclude.
  include = action.vt != VT_BSTR || textOf(action) == "include";
  for (size_t i = 0; i < kDocumentKinds.size(); ++i) checked[i] = findFilter(filters, kDocumentKinds[i].name) != nullptr;
}

// Midnight at the start of the day; the time fields of the argument are ignored.
std::string dateText(const SYSTEMTIME& d) {
  char text[40];
  std::snprintf(text, sizeof text, "%d/%02d/%02d 00:00:00", d.wYear, d.wMonth, d.wDay);
  return text;
}

// Records both days and the action in the document, creating missing nodes on the way, and answers
// the query for the mode. `doc` must not be null.
std::string buildDateFilter(const IXMLDOMDocument2Ptr& doc, int mode, const SYSTEMTIME& start, const SYSTEMTIME& end) {
  IXMLDOMElementPtr range = doc->selectSingleNode("//date-range");
  if (!range) {
    IXMLDOMElementPtr root = doc->selectSingleNode("//DateFilter");
    if (!root) {
      root = doc->createElement("DateFilter");
      doc->appendChild(root);
    }
    range = doc->createElement("date-range");
    root->appendChild(range);
  }
  // Does two jobs: stores the day as attributes, such as year "2004", month "03", day "07", and
  // answers its query text. Both days are stored in every mode, so the end day is kept even when
  // the query does not use it.
  auto day = [&](const char* type, const SYSTEMTIME& d) {
    IXMLDOMElementPtr e = doc->selectSingleNode(std::string("//DateFilter/date-range/date[@type='") + type + "']");
    if (!e) {
      e = doc->createElement("date");
      e->setAttribute("type", _variant_t(type));
      range->appendChild(e);
    }
    char two[8];
    e->setAttribute("year", _variant_t(std::to_string(d.wYear).c_str()));
    std::snprintf(two, sizeof two, "%02d", d.wMonth);
    e->setAttribute("month", _variant_t(two));
    std::snprintf(two, sizeof two, "%02d", d.wDay);
    e->setAttribute("day", _variant_t(two));
    return dateText(d);
  };
  const std::string from = day("start", start), to = day("end", end);
  std::string action, query;
  switch (mode) {
    // The range is half open: 7 to 9 March 2004 gives >= "2004/03/07 00:00:00" and < "2004/03/09
    // 00:00:00", so it stops as the end day begins.
    case 1:
      action = "between";
      query = "(creation-time >= \"" + from + "\") and (creation-time < \"" + to + "\")";
      break;
    case 2:
      action = "after";
      query = "creation-time > \"" + from + "\"";
      break;
    case 3:
      action = "before";
      query = "creation-time < \"" + from + "\"";
      break;
    // Mode 0 leaves both texts empty: no condition, and an empty action in the document.
    default:
      break;
  }
  range->setAttribute("action", _variant_t(action.c_str()));
  return query;
}

// Fills the outputs with defaults first, so each early exit leaves usable values. The mode comes
// back as 1, 2 or 3: a missing, empty or unknown action reads as 3.
void readDateFilter(const IXMLDOMDocument2Ptr& doc, const SYSTEMTIME& today, int& mode, SYSTEMTIME& start,
                    SYSTEMTIME& end) {
  mode = 3;
  start = end = today;
  if (!doc) return;
  IXMLDOMElementPtr range = doc->selectSingleNode("//DateFilter/date-range");
  std::string action;
  if (range) {
    _variant_t a = range->getAttribute("action");
    action = a.vt == VT_BSTR ? textOf(a) : "before";
  }
  if (action == "between") mode = 1;
  if (action == "after") mode = 2;
  auto day = [&](const char* type, SYSTEMTIME& d) {
    IXMLDOMElementPtr e = doc->selectSingleNode(std::string("//DateFilter/date-range/date[@type='") + type + "']");
    if (!e) return;
    // Missing or empty attributes leave today's value standing, field by field. An element with
    // only year="2004" therefore gives today's month and day in 2004.
    auto field = [&](const char* name, WORD& value) {
      _variant_t v = e->getAttribute(name);
      if (v.vt == VT_BSTR && !v.bstrVal.empty()) value = WORD(std::atoi(v.bstrVal.c_str()));
    };
    field("year", d.wYear);
    field("month", d.wMonth);
    field("day", d.wDay);
  };
  day("start", start);
  day("end", end);
}

void setFilterButton(CWindow* toolbar, int command, bool checked) {
  if (!toolbar || !toolbar->m_hWnd) return;
  const LRESULT state = toolbar->SendMessage(TB_GETSTATE, WPARAM(command), 0);
  // TB_GETSTATE answers -1 when the toolbar has no such button.
  if (state == -1) return;
  // TB_SETSTATE replaces the whole state, so the enabled flag has to be sent along with the check
  // or the button would turn grey.
  const LPARAM wanted = checked ? (TBSTATE_CHECKED | TBSTATE_ENABLED) : TBSTATE_ENABLED;
  if (LPARAM(state) != wanted) toolbar->SendMessage(TB_SETSTATE, WPARAM(command), MAKELONG(wanted, 0));
}

// ---------------------------------------------------------------- document types
CDocumentFiltersWindow::~CDocumentFiltersWindow() {
  if (m_hWnd) DestroyWindow();
}

void CDocumentFiltersWindow::setModel(CSearchModel* model) {
  model_ = model;
  doc_ = model ? model->getDocFilter() : nullptr;
}

// The owner is stored before Create() because OnCreate() runs inside that call and centres on it.
// Without WS_VISIBLE the popup stays hidden until toggleAt().
HWND CDocumentFiltersWindow::create(HWND owner) {
  owner_ = owner;
  return Create(owner, RECT{0, 0, 200, 360}, nullptr, WS_POPUP | WS_DLGFRAME);
}

LRESULT CDocumentFiltersWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  // Thirteen rows at a pitch of 22 put the last box at 269 to 289, just above the radio buttons at
  // 296. One more kind would start at 291 and overlap them, so the fixed positions below and the
  // window height must move with the table.
  int y = 5;
  for (const DocumentKind& kind : kDocumentKinds) {
    makeButton(m_hWnd, kind.label, kind.id, BS_AUTOCHECKBOX, 5, y, 145, y + 20);
    y += 22;
  }
  makeButton(m_hWnd, "Include", kInclude, BS_AUTORADIOBUTTON, 5, 296, 60, 316);
  makeButton(m_hWnd, "Exclude", kExclude, BS_AUTORADIOBUTTON, 72, 296, 152, 316);
  makeButton(m_hWnd, "Set", kSet, BS_PUSHBUTTON, 5, 326, 55, 346);
  makeButton(m_hWnd, "Clear", kClear, BS_PUSHBUTTON, 75, 326, 125, 346);
  reset();
  CenterWindow(owner_);
  return 0;
}

// Touches the controls alone, not the document. Boxes are enabled again as well, since setGroup()
// may have disabled some.
void CDocumentFiltersWindow::reset() {
  for (const DocumentKind& kind : kDocumentKinds) {
    HWND box = GetDlgItem(kind.id);
    ::EnableWindow(box, TRUE);
    ::SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
  }
  showInclude(true);
}

// The layer's radio buttons cannot be unchecked one by one: the choice is
// kept here and the buttons follow it.
void CDocumentFiltersWindow::showInclude(bool include) {
  include_ = include;
  check(m_hWnd, include ? kInclude : kExclude, BST_CHECKED);
  check(m_hWnd, include ? kExclude : kInclude, BST_UNCHECKED);
}

void CDocumentFiltersWindow::setGroup(int group, bool checked) {
  // The window layer's boxes have no third state: a member of a checked
  // group shows unchecked and cannot be changed.
  for (size_t member : kGroups[group].members) {
    HWND box = GetDlgItem(kDocumentKinds[member].id);
    ::SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
    ::EnableWindow(box, !checked);
  }
}

// The order matters: reset() enables all boxes, the stored kinds are checked, and the groups come
// last because setGroup() clears members that the document may also list.
void CDocumentFiltersWindow::refresh() {
  reset();
  bool include = true;
  std::vector<bool> checked;
  readDocFilter(doc_, include, checked);
  showInclude(include);
  for (size_t i = 0; i < kDocumentKinds.size(); ++i)
    if (checked[i]) check(m_hWnd, kDocumentKinds[i].id, BST_CHECKED);
  for (int g = 0; g < 2; ++g)
    if (checked[kGroups[g].box]) setGroup(g, true);
}

// Disabled boxes are left out: their kind is already covered by the checked group.
std::string CDocumentFiltersWindow::build() {
  std::vector<bool> chosen;
  for (const DocumentKind& kind : kDocumentKinds)
    chosen.push_back(isChecked(m_hWnd, kind.id) && ::IsWindowEnabled(GetDlgItem(kind.id)));
  return doc_ ? buildDocFilter(doc_, include_, chosen) : std::string();
}

// Reloading before showing drops ticks that were made earlier but not confirmed with Set. Taking
// the foreground makes the popup active, so that OnActivate() can hide it when the user clicks
// elsewhere.
void CDocumentFiltersWindow::toggleAt(int x, int y) {
  SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (IsWindowVisible()) {
    ShowWindow(SW_HIDE);
    return;
  }
  refresh();
  ShowWindow(SW_SHOW);
  SetForegroundWindow();
}

void CDocumentFiltersWindow::dropDownBelow(HWND toolbar, int command) {
  const LRESULT index = ::SendMessageW(toolbar, TB_COMMANDTOINDEX, WPARAM(command), 0);
  RECT r{};
  // An unknown command or a failed rectangle query leaves the popup as it is.
  if (index < 0 || !::SendMessageW(toolbar, TB_GETITEMRECT, WPARAM(index), LPARAM(&r))) return;
  POINT p{r.left, r.bottom};
  ::ClientToScreen(toolbar, &p);
  toggleAt(p.x, p.y);
}

// Leaving `handled` false lets default activation processing go on after the hide.
LRESULT CDocumentFiltersWindow::OnActivate(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  if (LOWORD(wParam) == WA_INACTIVE && IsWindowVisible()) ShowWindow(SW_HIDE);
  handled = FALSE;
  return 0;
}

LRESULT CDocumentFiltersWindow::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  const int id = LOWORD(wParam);
  if (id == kSet) {
    onSet();
    return 0;
  }
  if (id == kClear) {
    onClear();
    return 0;
  }
  if (id == kInclude || id == kExclude) {
    showInclude(id == kInclude);
    return 0;
  }
  // The automatic check box has already flipped when its click arrives, so isChecked() gives the
  // new state. Other boxes need no work here, as build() reads them on Set.
  for (int g = 0; g < 2; ++g)
    if (id == kDocumentKinds[kGroups[g].box].id) {
      setGroup(g, isChecked(m_hWnd, id));
      return 0;
    }
  handled = FALSE;
  return 0;
}

// Query and enabled flag are set before the model refreshes, so the refresh runs with the new
// filter. Hidden controls keep their states, so build() can follow the hide.
void CDocumentFiltersWindow::onSet() {
  ShowWindow(SW_HIDE);
  const std::string query = build();
  if (!model_) return;
  model_->setDocFilterQuery(query);
  model_->setDocFilterEnabled(true);
  setFilterButton(toolbar_, kButton, true);
  model_->refresh();
}

// With the boxes cleared, build() removes the elements of all kinds in the table and answers an
// empty query. That is stored even if the filter was off; only the disabling, button and refresh
// are skipped then.
void CDocumentFiltersWindow::onClear() {
  ShowWindow(SW_HIDE);
  reset();
  const std::string query = build();
  if (!model_) return;
  model_->setDocFilterQuery(query);
  if (!model_->isDocFilterEnabled()) return;
  model_->setDocFilterEnabled(false);
  setFilterButton(toolbar_, kButton, false);
  model_->refresh();
}

// ---------------------------------------------------------------- dates
CDateFilterWindow::~CDateFilterWindow() {
  if (m_hWnd) DestroyWindow();
}

void CDateFilterWindow::setModel(CSearchModel* model) {
  model_ = model;
  doc_ = model ? model->getDateFilter() : nullptr;
}

HWND CDateFilterWindow::create(HWND owner) {
  owner_ = owner;
  return Create(owner, RECT{0, 0, 350, 250}, nullptr, WS_POPUP | WS_DLGFRAME);
}

LRESULT CDateFilterWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  // Registers the month calendar class, which has to exist before the two controls are created.
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_DATE_CLASSES};
  InitCommonControlsEx(&icc);
  start_ = CreateWindowExW(0, MONTHCAL_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 0, 0, 0, m_hWnd,
                           reinterpret_cast<HMENU>(intptr_t(kStartCalendar)), nullptr, nullptr);
  end_ = CreateWindowExW(0, MONTHCAL_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 0, 0, 0, m_hWnd,
                         reinterpret_cast<HMENU>(intptr_t(kEndCalendar)), nullptr, nullptr);
  // The calendars are created with no size because only the control can tell how much room a month
  // needs; the popup is then fitted around them. The width is 3 + w1 + 5 + w2 + 3, hence w1 + w2 +
  // 11.
  RECT a{}, b{};
  ::SendMessageW(start_, MCM_GETMINREQRECT, 0, LPARAM(&a));
  ::SendMessageW(end_, MCM_GETMINREQRECT, 0, LPARAM(&b));
  const int w1 = a.right - a.left, h1 = a.bottom - a.top, w2 = b.right - b.left, h2 = b.bottom - b.top;
  SetWindowPos(nullptr, 0, 0, w2 + w1 + 11, h1 + 50, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::SetWindowPos(start_, nullptr, 3, 5, w1, h1, SWP_NOZORDER | SWP_NOACTIVATE);
  ::SetWindowPos(end_, nullptr, w1 + 8, 5, w2, h2, SWP_NOZORDER | SWP_NOACTIVATE);
  makeButton(m_hWnd, "Before Date", kBefore, BS_AUTORADIOBUTTON, 3, h1 + 20, 98, h1 + 35);
  makeButton(m_hWnd, "After Date", kAfter, BS_AUTORADIOBUTTON, 103, h1 + 20, 173, h1 + 35);
  makeButton(m_hWnd, "Between", kBetween, BS_AUTORADIOBUTTON, 178, h1 + 20, 258, h1 + 35);
  check(m_hWnd, kBetween, BST_CHECKED);
  makeButton(m_hWnd, "&Set", kSet, BS_PUSHBUTTON, 273, h1 + 15, 323, h1 + 35);
  makeButton(m_hWnd, "&Clear", kClear, BS_PUSHBUTTON, 328, h1 + 15, 378, h1 + 35);
  followRadios();
  CenterWindow(owner_);
  return 0;
}

// Takes the mode from the buttons, the opposite direction to showMode().
void CDateFilterWindow::followRadios() {
  if (isChecked(m_hWnd, kBetween))
    mode_ = 1;
  else if (isChecked(m_hWnd, kAfter))
    mode_ = 2;
  else if (isChecked(m_hWnd, kBefore))
    mode_ = 3;
  else
    mode_ = 0;
  enableCalendars();
}

// The layer's radio buttons cannot be unchecked one by one, so the mode is
// kept here and the buttons follow it.
void CDateFilterWindow::showMode() {
  // Indexed by mode; slot 0 is a filler because mode 0 has no button.
  const int ids[] = {0, kBetween, kAfter, kBefore};
  if (mode_ > 0) check(m_hWnd, ids[mode_], BST_CHECKED);
  for (int m = 1; m <= 3; ++m)
    if (m != mode_) check(m_hWnd, ids[m], BST_UNCHECKED);
  enableCalendars();
}

// The start calendar serves as the single date for modes 2 and 3; the end calendar matters only
// for between.
void CDateFilterWindow::enableCalendars() {
  ::EnableWindow(start_, mode_ != 0);
  ::EnableWindow(end_, mode_ == 1);
}

void CDateFilterWindow::refresh() {
  SYSTEMTIME today{};
  // The query names local days, so the calendars start from the local date.
  GetLocalTime(&today);
  SYSTEMTIME from{}, to{};
  int mode = 3;
  readDateFilter(doc_, today, mode, from, to);
  ::SendMessageW(start_, MCM_SETCURSEL, 0, LPARAM(&from));
  ::SendMessageW(end_, MCM_SETCURSEL, 0, LPARAM(&to));
  // The mode is set directly and then shown, so buttons and calendars agree with the document
  // before the popup appears.
  mode_ = mode;
  showMode();
}

// Both calendars are read in each mode, a disabled one included, because buildDateFilter() stores
// both days.
std::string CDateFilterWindow::build() {
  SYSTEMTIME from{}, to{};
  ::SendMessageW(start_, MCM_GETCURSEL, 0, LPARAM(&from));
  ::SendMessageW(end_, MCM_GETCURSEL, 0, LPARAM(&to));
  return doc_ ? buildDateFilter(doc_, mode_, from, to) : std::string();
}

void CDateFilterWindow::toggleAt(int x, int y) {
  SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (IsWindowVisible()) {
    ShowWindow(SW_HIDE);
    return;
  }
  refresh();
  ShowWindow(SW_SHOW);
  SetForegroundWindow();
}

void CDateFilterWindow::dropDownBelow(HWND toolbar, int command) {
  const LRESULT index = ::SendMessageW(toolbar, TB_COMMANDTOINDEX, WPARAM(command), 0);
  RECT r{};
  if (index < 0 || !::SendMessageW(toolbar, TB_GETITEMRECT, WPARAM(index), LPARAM(&r))) return;
  POINT p{r.left, r.bottom};
  ::ClientToScreen(toolbar, &p);
  toggleAt(p.x - 200, p.y);
}

LRESULT CDateFilterWindow::OnActivate(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  if (LOWORD(wParam) == WA_INACTIVE && IsWindowVisible()) ShowWindow(SW_HIDE);
  handled = FALSE;
  return 0;
}

LRESULT CDateFilterWindow::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  switch (LOWORD(wParam)) {
    case kSet:
      onSet();
      return 0;
    case kClear:
      onClear();
      return 0;
    case kBetween:
      mode_ = 1;
      showMode();
      return 0;
    case kAfter:
      mode_ = 2;
      showMode();
      return 0;
    case kBefore:
      mode_ = 3;
      showMode();
      return 0;
    default:
      handled = FALSE;
      return 0;
  }
}

void CDateFilterWindow::onSet() {
  ShowWindow(SW_HIDE);
  const std::string query = build();
  if (!model_) return;
  model_->setDateFilterQuery(query);
  model_->setDateFilterEnabled(true);
  setFilterButton(toolbar_, kButton, true);
  model_->refresh();
}

// Falls back to mode 3 but keeps the days selected in the calendars, so a "before" query is still
// stored while the filter is disabled. The buttons catch up in refresh() at the next opening.
void CDateFilterWindow::onClear() {
  ShowWindow(SW_HIDE);
  mode_ = 3;
  const std::string query = build();
  if (!model_) return;
  model_->setDateFilterQuery(query);
  if (!model_->isDateFilterEnabled()) return;
  model_->setDateFilterEnabled(false);
  setFilterButton(toolbar_, kButton, false);
  model_->refresh();
}
