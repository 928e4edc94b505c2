/*
 * Shows the enabled feeds with check boxes and turns the checked ones into a filter for the shared
 * search model. The DOM document feeds_ is the pane's own record: refresh merges the stored
 * settings into it by feed name and rebuilds the rows, while fc-selected remembers each choice
 * between refreshes. A changed check box goes through OnItemChanged into that record, then into
 * the model's feed query and the buttons. The search handler sends no feed query itself and relies
 * on that having been done.
 */
#include "viewer/panes/feedschannel.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/ui/cursor.h"
#include "settings/qorproperties.h"
#include "viewer/panes/channelinfo.h"
#include "viewer/search/querybuilder.h"
#include "viewer/search/searchmodel.h"

#include <algorithm>

using namespace MSXML2;

namespace {

// An absent attribute and an empty one both give an empty string; pass present to tell them apart.
std::string attribute(const IXMLDOMElementPtr& e, const char* name, bool* present = nullptr) {
  _variant_t v = e->getAttribute(name);
  if (present) *present = v.vt == VT_BSTR;
  return v.vt == VT_BSTR ? v.bstrVal : std::string();
}

// The state image number sits from bit 12 upwards: 0x1000 gives 1, the empty box, and 0x2000 gives
// 2, the ticked one. A row with no state image yet gives 0 and counts as checked.
bool isChecked(const CListViewCtrl& list, int i) { return (list.GetItemState(i, LVIS_STATEIMAGEMASK) >> 12) != 1; }

}  // namespace

CFeedsChannel::CFeedsChannel(CChannelBar* bar) : CChannelPaneImpl(bar) {
  feeds_ = createDOMDocument(true);
  feeds_->setProperty("SelectionLanguage", "XPath");
  // The root element must exist from the start, since refresh appends feeds to it.
  feeds_->loadXML("<feeds-list/>");
}

CSearchModel* CFeedsChannel::model() const { return getPanesSearchModel(); }

bool CFeedsChannel::create(HWND container, COLORREF background) {
  return createPane(container, background, "Brevimark Lumora Feeds Channel",
                    WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
}

LRESULT CFeedsChannel::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  list_ = createPaneList(m_hWnd, "Channel Feeds", kList,
                         WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                             LVS_NOSORTHEADER,
                         LVS_EX_CHECKBOXES, background_);
  setCheckBoxImages(list_);
  RECT client;
  GetClientRect(&client);
  CListViewCtrl(list_).InsertColumn(0, "Feed", LVCFMT_LEFT, client.right);
  toolbar_ = createPaneToolbar(m_hWnd, {{"Update All", 2, kUpdateAll, false},
                                        {"Search", 1, kSearch, true},
                                        {nullptr, 0, 0, true},
                                        {"Settings", 0, kSettings, true}},
                               {333, 332, 338}, {333, 332, 339}, true);
  createPaneButton(m_hWnd, "Search", kSearch, 60, 20, true);
  createPaneButton(m_hWnd, "Select All", kSelectAll, 72, 20, true);
  createPaneButton(m_hWnd, "Select None", kSelectNone, 82, 20, true);
  // Comes after the toolbar and buttons are made, because refresh ends by enabling or disabling
  // them. The query follows, so that the model has the filter before the pane is ever shown.
  refresh();
  applyFeedQuery();
  return 0;
}

void CFeedsChannel::show() {
  CCatalogInformationDialog::showChannelInfo("feeds");
  // From here on refresh lists feeds only if the source is available.
  firstLoad_ = false;
  refresh();
  ShowWindow(SW_SHOW);
}

IXMLDOMElementPtr CFeedsChannel::findFeed(const std::string& name) const {
  // Names are compared here, never put into a path: a name may hold a quote.
  IXMLDOMNodeListPtr all = feeds_->selectNodes("/*/feed");
  for (long i = 0; i < all->get_length(); ++i) {
    IXMLDOMElementPtr feed = all->get_item(i);
    if (feed && attribute(feed, "name") == name) return feed;
  }
  return nullptr;
}

// Merges in two passes: mark and update what the settings hold, then remove what was not marked.
// If the settings hold A and B while feeds_ has an unselected B and a C, then A is added as
// selected, B stays unselected and C goes. If reading the settings throws, the removal pass is
// skipped, so the choices survive although the list is empty.
void CFeedsChannel::refresh() {
  CListViewCtrl list(list_);
  list.DeleteAllItems();
  if (firstLoad_ || sources_.feeds) {
    try {
      IXMLDOMElementPtr root = feeds_->get_documentElement();
      IqorPropertiesPtr settings;
      ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
      VARIANT value;
      ComCheck(settings->getXPath("/*/feeds/feeds-list", _variant_t(""), &value));
      // Takes over the returned value, so that it is released even if something below throws.
      _variant_t held(std::move(value));
      if (held.vt == VT_BSTR && !held.bstrVal.empty()) {
        IXMLDOMDocument2Ptr stored = createDOMDocument(true);
        stored->setProperty("SelectionLanguage", "XPath");
        if (stored->loadXML(held.bstrVal) == VARIANT_TRUE) {
          IXMLDOMNodeListPtr found = stored->selectNodes("/*/feed");
          for (long i = 0; i < found->get_length(); ++i) {
            IXMLDOMElementPtr feed = found->get_item(i);
            IXMLDOMElementPtr own = findFeed(attribute(feed, "name"));
            if (own) {
              // Only these two values are taken from the settings; fc-selected is left as the user
              // set it.
              own->setAttribute("enabled", _variant_t(attribute(feed, "enabled").c_str()));
              own->setAttribute("url", _variant_t(attribute(feed, "url").c_str()));
            } else {
              own = root->appendChild(feed->cloneNode(VARIANT_TRUE));
              // A feed not seen before starts out selected.
              own->setAttribute("fc-selected", _variant_t("true"));
            }
            own->setAttribute("fc-synchronized", _variant_t("true"));
          }
        }
      }
      IXMLDOMNodeListPtr mine = feeds_->selectNodes("/*/feed");
      // Collected first, so that removing nodes below does not disturb the walk over the query
      // result.
      std::vector<IXMLDOMElementPtr> feeds;
      for (long i = 0; i < mine->get_length(); ++i) feeds.push_back(mine->get_item(i));
      for (IXMLDOMElementPtr& feed : feeds) {
        bool synchronized = false;
        attribute(feed, "fc-synchronized", &synchronized);
        if (!synchronized) {
          root->removeChild(feed);
          continue;
        }
        feed->removeAttribute("fc-synchronized");
        // The rows have been deleted, so the old number no longer points at anything; a feed
        // without a row must not keep one.
        feed->removeAttribute("fc-listctrl-index");
        if (attribute(feed, "enabled") == "true") {
          // Read before the row is made: notifications raised by the new row run OnItemChanged,
          // which rewrites fc-selected. SetCheckState then restores the choice.
          const bool checked = attribute(feed, "fc-selected") == "true";
          const int index = list.InsertItem(list.GetItemCount(), attribute(feed, "name").c_str());
          feed->setAttribute("fc-listctrl-index", _variant_t(std::to_string(index).c_str()));
          list.SetCheckState(index, checked);
        } else {
          // Keeps a disabled feed out of the query, which selects by this attribute alone. If it
          // is enabled again later, it comes back unchecked.
          feed->removeAttribute("fc-selected");
        }
      }
    } catch (const _com_error&) {
    }
  }
  updateButtons();
}

std::string CFeedsChannel::currentFeedQuery() {
  CListViewCtrl list(list_);
  const int count = list.GetItemCount();
  int checked = 0;
  for (int i = 0; i < count; ++i)
    if (isChecked(list, i)) ++checked;
  // None checked and all checked both mean no restriction, so the query stays empty. With two of
  // three checked, it has the form (feed-url=X or feed-url=Y).
  if (checked == 0 || checked == count) return {};
  std::string query;
  IXMLDOMNodeListPtr selected = feeds_->selectNodes("/*/feed[@fc-selected='true']");
  for (long i = 0; i < selected->get_length(); ++i) {
    IXMLDOMElementPtr feed = selected->get_item(i);
    if (!query.empty()) query += " or ";
    // The address comes from the feeds list (an imported outline, the
    // feed's properties): it must stay one value of the query.
    query += "feed-url=" + queryPhrase(attribute(feed, "url"));
  }
  return query.empty() ? query : "(" + query + ")";
}

void CFeedsChannel::applyFeedQuery() {
  const std::string query = currentFeedQuery();
  // An empty query is passed on as well, so that it replaces an earlier restriction.
  if (CSearchModel* m = model()) m->setFeedQuery(query);
}

void CFeedsChannel::updateButtons() {
  CListViewCtrl list(list_);
  const int n = list.GetItemCount();
  int c = 0;
  for (int i = 0; i < n; ++i)
    if (isChecked(list, i)) ++c;
  enableToolButton(toolbar_, kUpdateAll, n > 0);
  enableToolButton(toolbar_, kSearch, c > 0);
  ::EnableWindow(GetDlgItem(kSelectAll), n > 0 && c != n);
  ::EnableWindow(GetDlgItem(kSelectNone), n > 0 && c > 0);
  ::EnableWindow(GetDlgItem(kSearch), c > 0);
}

LRESULT CFeedsChannel::OnItemChanged(int, NMHDR* header, BOOL&) {
  const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
  // An index of -1 names no single row, so there is no feed to look up.
  if (change->iItem == -1) return 0;
  CListViewCtrl list(list_);
  try {
    // The row text is the feed's name, the same key that refresh merges by. Changes of selection
    // or focus arrive here too and just write the same value again.
    if (IXMLDOMElementPtr feed = findFeed(list.GetItemText(change->iItem, 0)))
      feed->setAttribute("fc-selected", _variant_t(isChecked(list, change->iItem) ? "true" : "false"));
  } catch (const _com_error&) {
  }
  applyFeedQuery();
  updateButtons();
  return 0;
}

// Does not update the query or the buttons itself: each box that changes raises a notification,
// and OnItemChanged does both.
void CFeedsChannel::selectAll(bool on) {
  CListViewCtrl list(list_);
  IXMLDOMNodeListPtr all = feeds_->selectNodes("/*/feed[@enabled='true']");
  for (long i = 0; i < all->get_length(); ++i) {
    IXMLDOMElementPtr feed = all->get_item(i);
    feed->setAttribute("fc-selected", _variant_t(on ? "true" : "false"));
    bool listed = false;
    const std::string index = attribute(feed, "fc-listctrl-index", &listed);
    // The presence check matters, since an absent number would convert to 0 and hit the first row.
    if (listed) list.SetCheckState(std::atoi(index.c_str()), on);
  }
}

LRESULT CFeedsChannel::OnSelectAll(WORD, WORD, HWND, BOOL&) {
  selectAll(true);
  return 0;
}

LRESULT CFeedsChannel::OnSelectNone(WORD, WORD, HWND, BOOL&) {
  selectAll(false);
  return 0;
}

LRESULT CFeedsChannel::OnSearch(WORD, WORD, HWND, BOOL&) {
  if (bar_) bar_->hidePane();
  if (CSearchModel* m = model()) {
    // The opposite of the contacts pane's switches: a contact filter left from there must not
    // narrow this search. The query text is emptied, leaving the feed query to choose the results.
    m->setCrmEnabled(false);
    m->setFeedsFilterEnabled(true);
    m->setMode(0);
    m->setQuery("", true);
    m->search();
  }
  return 0;
}

LRESULT CFeedsChannel::OnClose(WORD, WORD, HWND, BOOL&) {
  if (bar_) bar_->hidePane();
  return 0;
}

LRESULT CFeedsChannel::OnUpdateAll(WORD, WORD, HWND, BOOL&) {
  CWaitCursor wait;
  try {
    IFeedsMonitorPtr monitor;
    ComCheck(monitor.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_ALL));
    // Only wakes the feeds monitor. If it cannot be reached, the error is dropped and the list is
    // unaffected.
    monitor->wakeup();
  } catch (const _com_error&) {
  }
  return 0;
}

LRESULT CFeedsChannel::OnSettings(WORD, WORD, HWND, BOOL&) {
  if (bar_) bar_->openSettings("RSS_Feeds");
  return 0;
}

// The buttons keep to the bottom edge and the list fills the space above. At a height of 300 the
// list spans 27 to 274 and the 20-pixel buttons start at 276. "Select All" is 72 wide from 2, so
// "Select None" can start at 76.
LRESULT CFeedsChannel::OnSize(UINT, WPARAM, LPARAM lParam, BOOL&) {
  const int w = LOWORD(lParam), h = HIWORD(lParam);
  constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  ::SetWindowPos(toolbar_, nullptr, 0, 2, w, 23, flags);
  ::SetWindowPos(list_, nullptr, 1, 27, std::max(0, w - 2), std::max(0, h - 53), flags);
  CListViewCtrl(list_).SetColumnWidth(0, w - 4);
  ::SetWindowPos(GetDlgItem(kSelectAll), nullptr, 2, h - 24, 0, 0, flags | SWP_NOSIZE);
  ::SetWindowPos(GetDlgItem(kSelectNone), nullptr, 76, h - 24, 0, 0, flags | SWP_NOSIZE);
  ::SetWindowPos(GetDlgItem(kSearch), nullptr, w - 62, h - 24, 0, 0, flags | SWP_NOSIZE);
  return 0;
}
