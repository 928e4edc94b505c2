/*
 * Runs a pane that loads contacts in the background, lists them and searches for the selected one.
 * show starts a load on first use or when the store's count has changed; the loader leaves its
 * result in a shared, locked hand-over, and OnLoadDone takes it from there. OnFillMore then builds
 * the rows in slices and selects the first, which leads to OnItemChanged and so to the card and
 * buttons. Row numbers equal positions in contacts_ throughout, and the handlers rely on that.
 */
#include "viewer/panes/contactschannel.h"

#include "platform/com/com.h"
#include "platform/ui/dialog.h"
#include "platform/ui/wingdi.h"
#include "platform/win/kernel.h"
#include "settings/qorproperties.h"
#include "viewer/panes/channelinfo.h"
#include "viewer/search/querybuilder.h"
#include "viewer/search/searchmodel.h"

#include <algorithm>
#include <filesystem>

using namespace MSXML2;

CContactsChannel::CContactsChannel(CChannelBar* bar, ContactsReader reader, std::function<long()> modifiedCount)
    : CChannelPaneImpl(bar), reader_(std::move(reader)), modifiedCountReader_(std::move(modifiedCount)) {}

// The loader shares ownership of the hand-over, so that outlives the pane; the flag tells a
// running load that nobody wants its result. The pointer is null if the window was never created.
CContactsChannel::~CContactsChannel() {
  if (handOver_) {
    std::lock_guard<std::mutex> hold(handOver_->lock);
    handOver_->cancelled = true;
  }
}

CSearchModel* CContactsChannel::model() const { return getPanesSearchModel(); }

bool CContactsChannel::create(HWND container, COLORREF background) {
  card_.setBackground(background);
  return createPane(container, background, "Brevimark Lumora Contacts Channel", WS_CHILD | WS_CLIPSIBLINGS);
}

void CContactsChannel::setOpenCommand(std::string program, std::string library) {
  openProgram_ = std::move(program);
  openLibrary_ = std::move(library);
}

LRESULT CContactsChannel::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  list_ = createPaneList(m_hWnd, "Channel Contacts", kList,
                         WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                             LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER,
                         0, background_);
  RECT client;
  GetClientRect(&client);
  CListViewCtrl(list_).InsertColumn(0, "Name", LVCFMT_LEFT, client.right - 4);
  // The height of 300 includes the drop-down part, not just the closed box.
  combo_ = CreateWindowExW(0, "COMBOBOX", "Contact Names A-Z",
                           WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, 0, 0, 0, 300, m_hWnd,
                           reinterpret_cast<HMENU>(intptr_t(kIndex)), nullptr, nullptr);
  ::SendMessageW(combo_, WM_SETFONT, WPARAM(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
  ::EnableWindow(combo_, FALSE);
  toolbar_ = createPaneToolbar(m_hWnd, {{"Search Email", 1, kSearchEmail, false},
                                        {"Search All", 2, kSearchAll, false},
                                        {nullptr, 0, 0, true},
                                        {"Settings", 0, kSettings, true}},
                               {333, 334, 332}, {333, 337, 332});
  card_.create(m_hWnd, RECT{});
  open_ = createPaneButton(m_hWnd, "Open in Outlook", kOpen, 100, 18, false);
  // startLoad uses the hand-over without a null check, so the window must exist before the first
  // load.
  handOver_ = std::make_shared<ContactsHandOver>();
  handOver_->pane = m_hWnd;
  handOver_->doneMessage = kLoadDone;
  return 0;
}

LRESULT CContactsChannel::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // A load still running finds itself cancelled and drops its result.
  if (handOver_) {
    std::lock_guard<std::mutex> hold(handOver_->lock);
    handOver_->cancelled = true;
    handOver_->result.reset();
  }
  handled = FALSE;
  return 0;
}

// Sets a minimum for the right edge: 200 becomes 280, while 350 stays.
void CContactsChannel::adjustRect(RECT& r) { r.right = std::max<LONG>(r.right, 280); }

void CContactsChannel::setAvailableSources(const AvailableSources& sources) {
  sources_ = sources;
  applyAvailability();
}

// Before the window exists, only sources_ is kept, and show consults it later. The "not found"
// text needs a load to have been started and finished; otherwise an empty list would be reported
// before anything was read.
void CContactsChannel::applyAvailability() {
  if (!m_hWnd) return;
  const bool on = available();
  enableToolButton(toolbar_, kSearchEmail, on);
  enableToolButton(toolbar_, kSearchAll, on);
  ::EnableWindow(open_, FALSE);
  ::ShowWindow(list_, on ? SW_SHOW : SW_HIDE);
  ::EnableWindow(combo_, on);
  if (!on) {
    card_.setMode(CContactPreview::kText);
    card_.setText("You must enable PIM to view Contacts.", false);
  } else if (!firstShow_ && CListViewCtrl(list_).GetItemCount() == 0 && !loading_) {
    card_.setMode(CContactPreview::kText);
    card_.setText("Contact items not found.", false);
  }
}

// A count of -1 is treated as no change. With 7 remembered, 9 means changed, while 7 or -1 does
// not. The remembered count is not updated here but in OnLoadDone, so a change keeps being
// reported until a load has delivered its result.
bool CContactsChannel::storeChanged() {
  const long count = modifiedCountReader_ ? modifiedCountReader_() : readContactsModifiedCount();
  const bool changed = count != -1 && count != modifiedCount_;
  log_.write("PimStore modified count: " + std::to_string(modifiedCount_) + " -> " + std::to_string(count) +
             "\nPimStore modified: " + (changed ? "Yes" : "No") + "\n");
  return changed;
}

void CContactsChannel::show() {
  CCatalogInformationDialog::showChannelInfo("contacts");
  ShowWindow(SW_SHOW);
  // One load at a time: a second would share the same hand-over and refill the list halfway
  // through.
  if (loading_) return;
  if (firstShow_) {
    // firstShow_ stays set while the source is unavailable, so the first load is put off, not
    // lost.
    if (available()) {
      firstShow_ = false;
      startLoad();
    }
  } else if (available() && storeChanged()) {
    startLoad();
  }
}

void CContactsChannel::startLoad() {
  card_.setMode(CContactPreview::kText);
  // -1 means that no load has delivered a count yet, so this is worded as a first load, not a
  // reload.
  if (modifiedCount_ == -1)
    card_.setText("Loading Outlook contacts.\nPlease wait...", false);
  else
    card_.setText("One or more Outlook items have been modifed or removed.\nReloading Outlook contacts.\nPlease wait...",
                  false);
  enableToolButton(toolbar_, kSearchEmail, false);
  enableToolButton(toolbar_, kSearchAll, false);
  ::EnableWindow(open_, FALSE);
  ::EnableWindow(combo_, FALSE);
  ::EnableWindow(list_, FALSE);
  loading_ = true;
  ++loads_;
  {
    std::lock_guard<std::mutex> hold(handOver_->lock);
    // Drops a leftover result, so that OnLoadDone cannot take an old one for the new load's.
    handOver_->result.reset();
  }
  auto* loader = new CContactLoaderDaemon(handOver_, reader_);
  // The loader is deleted here only if it did not start; after a successful start this code no
  // longer touches it. On failure modifiedCount_ keeps its old value, so a later show can compare
  // the counts again and retry.
  if (!loader->start()) {
    delete loader;
    loading_ = false;
    ::EnableWindow(list_, TRUE);
    card_.setText("Failed to load Contact items.", true);
  }
}

LRESULT CContactsChannel::OnLoadDone(UINT, WPARAM, LPARAM, BOOL&) {
  std::unique_ptr<ContactsLoad> load;
  {
    std::lock_guard<std::mutex> hold(handOver_->lock);
    // Only the move happens under the lock; filling the controls would hold up the loader for no
    // reason.
    load = std::move(handOver_->result);
  }
  if (!load) return 0;
  contacts_ = std::move(load->contacts);
  index_ = std::move(load->index);
  companyCount_ = load->companyCount;
  modifiedCount_ = load->modifiedCount;
  selected_ = ContactRecord{};
  // The card points at selected_, which has just been blanked, so it is detached until a row is
  // selected again.
  card_.setContact(nullptr);
  for (const std::string& line : load->cardLines) card_.setText(line, true);
  ::SendMessageW(combo_, CB_RESETCONTENT, 0, 0);
  // The box has no sorting style, so entries keep the order of index_ and OnIndexJump can use the
  // box's position as a subscript.
  for (const ContactIndexEntry& e : index_) ::SendMessageW(combo_, CB_ADDSTRING, 0, LPARAM(e.text().c_str()));
  CListViewCtrl list(list_);
  list.DeleteAllItems();
  list.SetItemCount(int(contacts_.size()));
  filled_ = 0;
  BOOL handled = TRUE;
  // The first slice is made at once; further ones come through posted messages.
  return OnFillMore(kFillMore, 0, 0, handled);
}

// The list is filled a slice at a time, so that the loop goes on between.
LRESULT CContactsChannel::OnFillMore(UINT, WPARAM, LPARAM, BOOL&) {
  constexpr size_t kSlice = 500;
  CListViewCtrl list(list_);
  const size_t end = std::min(contacts_.size(), filled_ + kSlice);
  // Rows are added in the order of contacts_, which keeps row and subscript equal. With 1200
  // contacts the calls end at 500, 1000 and 1200, and only the first two post another message.
  for (; filled_ < end; ++filled_) list.InsertItem(int(filled_), contacts_[filled_].fileAs.c_str());
  if (filled_ < contacts_.size()) {
    PostMessage(kFillMore);
    return 0;
  }
  // Cleared only after the last slice, so show cannot start a new load while rows are still being
  // added. An empty result arrives here on the first call, and the card keeps its text.
  loading_ = false;
  if (list.GetItemCount() > 0) {
    enableToolButton(toolbar_, kSearchAll, true);
    ::EnableWindow(list_, TRUE);
    card_.setMode(CContactPreview::kPerson);
    ::SetFocus(list_);
    // Selecting the row raises LVN_ITEMCHANGED, and OnItemChanged then loads the details, fills
    // the card and decides on the e-mail and open buttons.
    list.SelectItem(0);
  }
  if (::SendMessageW(combo_, CB_GETCOUNT, 0, 0) > 0) {
    ::EnableWindow(combo_, TRUE);
    ::SendMessageW(combo_, CB_SETCURSEL, 0, 0);
  }
  return 0;
}

LRESULT CContactsChannel::OnItemChanged(int, NMHDR*, BOOL&) {
  CListViewCtrl list(list_);
  // Asks the list for its selection instead of reading the notification, which also comes when a
  // row loses its selection; then there may be none and the card stays as it is.
  const int index = list.GetNextItem(-1, LVNI_SELECTED);
  if (index < 0 || index >= int(contacts_.size())) return 0;
  ContactRecord& r = contacts_[size_t(index)];
  // Must come before the fields below are read, since it completes the stored record in place.
  r.loadDetails();
  enableToolButton(toolbar_, kSearchEmail, !r.email1.empty());
  // The card gets the address of this copy, because the next load replaces contacts_ and would
  // leave a pointer into it dangling.
  selected_ = r;
  ::EnableWindow(open_, r.isPerson);
  card_.setMode(r.isPerson ? CContactPreview::kPerson : CContactPreview::kCompany);
  card_.setContact(&selected_);
  return 0;
}

LRESULT CContactsChannel::OnDoubleClick(int, NMHDR*, BOOL&) {
  search(false);
  return 0;
}

LRESULT CContactsChannel::OnIndexJump(WORD, WORD, HWND, BOOL&) {
  const int chosen = int(::SendMessageW(combo_, CB_GETCURSEL, 0, 0));
  if (chosen < 0 || chosen >= int(index_.size())) return 0;
  CListViewCtrl list(list_);
  const int item = index_[size_t(chosen)].first;
  ::SetFocus(list_);
  list.SelectItem(item);
  // In a scrolled list the chosen row is brought to the top: if the top row lies at y 0 and the
  // chosen one at 170, the list scrolls by 170. A list still at row 0 is left alone.
  if (list.GetTopIndex() > 0) {
    POINT top{}, at{};
    list.GetItemPosition(list.GetTopIndex(), &top);
    list.GetItemPosition(item, &at);
    if (at.y - top.y > 0) list.Scroll(SIZE{0, at.y - top.y});
  }
  return 0;
}

// Builds the query from the selected row and sets up the shared search model before starting it.
// Without a selection or a model nothing happens.
void CContactsChannel::search(bool emailOnly) {
  CListViewCtrl list(list_);
  const int index = list.GetNextItem(-1, LVNI_SELECTED);
  if (index < 0 || index >= int(contacts_.size())) return;
  ContactRecord& r = contacts_[size_t(index)];
  r.loadDetails();
  CSearchModel* m = model();
  if (!m) return;
  const std::string query =
      buildContactQuery(r.fileAs, r.firstName, r.lastName, r.fullName, r.email1, r.companyName, emailOnly);
  m->setQuery(query, true);
  m->setMode(0);
  // The reset has to precede the attributes, or it would undo them.
  m->resetCrmFilter();
  try {
    if (IXMLDOMDocument2Ptr filter = m->getCrmFilter())
      if (IXMLDOMElementPtr contact = filter->selectSingleNode("/crm/contact")) {
        contact->setAttribute("type", _variant_t(selected_.isPerson ? "person" : "company"));
        contact->setAttribute("file-as", _variant_t(selected_.fileAs.c_str()));
        contact->setAttribute("full-name", _variant_t(selected_.fullName.c_str()));
        contact->setAttribute("email", _variant_t(selected_.email1.c_str()));
        contact->setAttribute("company", _variant_t(selected_.companyName.c_str()));
        contact->setAttribute("job-title", _variant_t(selected_.jobTitle.c_str()));
      }
  } catch (const _com_error&) {
  }
  // The feeds pane sets these two switches the other way round, so both must be set here on each
  // search.
  m->setCrmEnabled(true);
  m->setFeedsFilterEnabled(false);
  m->search();
}

LRESULT CContactsChannel::OnSearchAll(WORD, WORD, HWND, BOOL&) {
  search(false);
  return 0;
}

LRESULT CContactsChannel::OnSearchEmail(WORD, WORD, HWND, BOOL&) {
  search(true);
  return 0;
}

LRESULT CContactsChannel::OnSettings(WORD, WORD, HWND, BOOL&) {
  if (bar_) bar_->openSettings("PIM");
  return 0;
}

LRESULT CContactsChannel::OnOpen(WORD, WORD, HWND, BOOL&) {
  CListViewCtrl list(list_);
  const int index = list.GetNextItem(-1, LVNI_SELECTED);
  if (index < 0 || index >= int(contacts_.size())) return 0;
  ContactRecord& r = contacts_[size_t(index)];
  r.loadDetails();
  std::string program = openProgram_, library = openLibrary_;
  // Each part falls back separately, so setting just the program still derives the library. A
  // folder of /opt/app/bin gives /opt/app/bin/rundll32 and /opt/app/bin/../lib/libqorShell.so.
  if (program.empty() || library.empty()) {
    std::string folder;
    try {
      IqorPropertiesPtr settings;
      ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
      BSTR path;
      ComCheck(settings->getExecutableDirectoryPath(&path));
      folder = path;
    } catch (const _com_error&) {
    }
    if (program.empty()) program = (std::filesystem::path(folder) / "rundll32").string();
    if (library.empty()) library = (std::filesystem::path(folder) / ".." / "lib" / "libqorShell.so").string();
  }
  // The local id is one argument of its own: no shell reads it.
  ProcessStart start;
  start.argv = {program, library + ",OpenPim", r.localId};
  DWORD pid = 0;
  HANDLE process = CreateProcessArgv(start, &pid);
  if (process) {
    // Closing the handle does not end the process; the pane does not wait for it.
    CloseHandle(process);
    return 0;
  }
  MessageBoxW(m_hWnd, "Unable to open Outlook client.", "Brevimark Lumora - Open Contact", MB_OK | MB_ICONHAND);
  return 0;
}

// The card and button hang from the bottom edge and the list takes what is left. At a height of
// 400 the list spans 48 to 267, the card 269 to 379, and the 18-pixel button starts at 381. Below
// 181 the list height is held at 0.
LRESULT CContactsChannel::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  const int w = LOWORD(lParam), h = HIWORD(lParam);
  constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  ::SetWindowPos(toolbar_, nullptr, 0, 1, w, 23, flags);
  ::SetWindowPos(combo_, nullptr, 0, 26, w, 300, flags);
  CListViewCtrl(list_).SetColumnWidth(0, (w / 10) * 9);
  ::SetWindowPos(list_, nullptr, 0, 48, w, std::max(0, h - 181), flags);
  ::SetWindowPos(card_.m_hWnd, nullptr, 0, h - 131, w, 110, flags);
  ::SetWindowPos(open_, nullptr, w - 104, h - 19, 0, 0, flags | SWP_NOSIZE);
  return 0;
}
