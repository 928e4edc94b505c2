/*
 * Runs the strip whose tabs or skin buttons slide the channel panes out over the result view.
 * Creation reads the available sources, makes the container and the panes, and fills the tab strip
 * when there is no skin. A click arrives as a tab message or a command and goes to the channel
 * rules, which call back here to ask about, fill and place the container. The pane list and the
 * list of pane windows share one index, which decides at the end who terminates and deletes a
 * pane.
 */
#include "viewer/panes/viewchannel.h"

#include "platform/com/com.h"
#include "platform/ui/wingdi.h"
#include "platform/win/kernel.h"
#include "runtime/logger.h"
#include "settings/qorproperties.h"
#include "viewer/panes/genericpane.h"
#include "viewer/panes/panebase.h"

#include <filesystem>

namespace {

struct Channel {
  const char* label;
  int image;
  int command;
};
// The order is that of the panes and of the tab numbers used in enableChannel: RSS Feeds is entry
// 1 and Contacts entry 3, so a reordering must change both.
constexpr Channel kChannels[] = {
    {"Catalogs", 0, 5000}, {"RSS Feeds", 1, 5001}, {"Streams", 2, 5002}, {"Contacts", 3, 5003}};

CSimpleLogger& log() {
  static CSimpleLogger logger("VUE", true, true);
  return logger;
}

}  // namespace

CViewChannel::CViewChannel(Kivels::CKivel* skin, PaneFactory factory, SourcesReader sources)
    : Kivels::CKivelWindow<CViewChannel>("viewer", "channels", skin),
      skin_(skin),
      factory_(std::move(factory)),
      sourcesReader_(std::move(sources)) {}

HWND CViewChannel::create(HWND parent) {
  // Set before Create, because OnCreate runs inside that call and makes the container under
  // parent_.
  parent_ = parent;
  return Create(parent, RECT{}, "Brevimark Lumora Viewer Channel",
                WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
}

RECT CViewChannel::layout(const RECT& available) { return RECT{0, 0, kWidth, available.bottom}; }

void CViewChannel::readSources(AvailableSources& out) {
  // A record that cannot be read leaves the services counted as off.
  try {
    if (sourcesReader_)
      sourcesReader_(out);
    else
      ::getAvailableSources(out);
  } catch (const _com_error& e) {
    log().write("CViewChannel: the available sources cannot be read\n");
  }
}

LRESULT CViewChannel::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  readSources(sources_);
  // The container is a child of the bar's parent, not of the bar, whose 27 pixels would clip it.
  container_ = new CGenericPane(this, skin_);
  if (!container_->create(parent_)) {
    delete container_;
    container_ = nullptr;
  }
  panes_ = factory_ ? factory_(this) : makeChannelPanes(this);
  COLORREF background = GetSysColor(COLOR_BTNFACE);
  if (isSkinned()) background = getBackgroundColor();
  // A pane that is disabled or fails to get a window still adds a null entry, so index i means the
  // same pane in both lists; OnDestroy and OnFinalMessage depend on it.
  for (CChannelPane* pane : panes_) {
    HWND window = nullptr;
    if (pane->isEnabled() && container_ && pane->create(container_->m_hWnd, background)) {
      window = pane->getPaneWindow();
      pane->setAvailableSources(sources_);
    }
    paneWindows_.push_back(window);
  }
  if (!isSkinned()) {
    RECT client;
    GetClientRect(&client);
    tabs_.create(m_hWnd, client);
    // Without the strip's pictures the tabs show their labels alone.
    const std::string bitmap = viewerBitmapFolder() + "/344.bmp";
    tabs_.setImageList(ImageList_LoadImageW(nullptr, bitmap.c_str(), 16, 5, RGB(255, 0, 255), IMAGE_BITMAP,
                                            LR_CREATEDIBSECTION | LR_LOADTRANSPARENT | LR_LOADFROMFILE));
    for (const Channel& c : kChannels) tabs_.addTab(TabItem{c.label, c.image, true, c.command, RECT{}});
  }
  enableChannel("contacts", sources_.crm);
  enableChannel("rss", sources_.feeds);
  return 0;
}

LRESULT CViewChannel::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The container and its panes may have gone first: a pane lives as long
  // as its window.
  for (size_t i = 0; i < panes_.size(); ++i)
    if (!paneWindows_[i] || ::IsWindow(paneWindows_[i])) panes_[i]->terminate();
  handled = FALSE;
  return 0;
}

void CViewChannel::OnFinalMessage(HWND) {
  // Panes whose windows were never made are the bar's to delete.
  for (size_t i = 0; i < panes_.size(); ++i)
    if (!paneWindows_[i]) delete panes_[i];
  delete this;
}

// A skin is searched for an element of the channel's name, and a missing one is ignored; the tab
// strip knows just "rss" and "contacts", and other names change nothing.
void CViewChannel::enableChannel(const std::string& name, bool enabled) {
  if (isSkinned()) {
    if (Kivels::CKivelComponent* skin = getWindowSkin())
      if (Kivels::CKivelElement* element = skin->findElement(name)) {
        element->setEnabled(enabled);
        ::InvalidateRect(m_hWnd, nullptr, TRUE);
      }
    return;
  }
  if (name == "rss") tabs_.setTabEnabled(1, enabled);
  if (name == "contacts") tabs_.setTabEnabled(3, enabled);
}

void CViewChannel::refreshAvailableSources() {
  AvailableSources fresh;
  readSources(fresh);
  // A false answer ends the refresh here, without touching the buttons or telling the panes.
  if (!CChannelRules::takeSources(sources_, fresh)) return;
  enableChannel("contacts", sources_.crm);
  enableChannel("rss", sources_.feeds);
  for (CChannelPane* pane : panes_) pane->setAvailableSources(sources_);
}

LRESULT CViewChannel::OnSize(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  RECT client;
  GetClientRect(&client);
  if (tabs_.m_hWnd)
    tabs_.SetWindowPos(nullptr, 0, 0, client.right, client.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
  // Create passes an empty rectangle, so an early size message may find no area; the container is
  // placed once the bar has some.
  if (container_ && client.right > client.left && client.bottom > client.top)
    placeContainer(rules_.current());
  return 0;
}

LRESULT CViewChannel::OnTabSelect(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (!isSkinned()) rules_.select(int(lParam));
  return 0;
}

LRESULT CViewChannel::OnClosePanes(UINT message, WPARAM wParam, LPARAM lParam, BOOL&) {
  if (container_) container_->PostMessage(message, wParam, lParam);
  return 0;
}

LRESULT CViewChannel::OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
  const int id = LOWORD(wParam);
  if (id < CChannelRules::kFirstCommand || id >= CChannelRules::kFirstCommand + CChannelRules::kChannels) {
    handled = FALSE;
    return 0;
  }
  rules_.select(id);
  return 0;
}

void CViewChannel::afterPaint(HWND hwnd, HDC dc) {
  RECT r;
  ::GetClientRect(hwnd, &r);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, r.right - 1, r.top, nullptr);
  LineTo(dc, r.right - 1, r.bottom - 1);
  // The old pen goes back first, since a GDI pen must not be deleted while it is selected into a
  // device context.
  SelectObject(dc, old);
  DeleteObject(pen);
}

void CViewChannel::showPane() {
  if (!container_ || container_->IsWindowVisible()) return;
  // Raised before the slide, so that the container moves in over the result view and not behind
  // it.
  container_->SetWindowPos(HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  AnimateWindow(container_->m_hWnd, 200, AW_SLIDE | AW_ACTIVATE | AW_HOR_POSITIVE);
}

// False means the pane on show refused through canHide and the container stays out; a missing or
// already hidden container counts as hidden.
bool CViewChannel::hidePane() {
  if (!container_ || !container_->IsWindowVisible()) return true;
  if (CChannelPane* pane = container_->getPane())
    if (!pane->canHide()) return false;
  AnimateWindow(container_->m_hWnd, 200, AW_SLIDE | AW_HIDE | AW_HOR_NEGATIVE);
  container_->SetWindowPos(HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  return true;
}

// Runs the settings program with one argument: an empty page gives "/admin", a page "feeds" gives
// "/admin:feeds".
void CViewChannel::openSettings(std::string page) {
  try {
    IqorPropertiesPtr settings;
    ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    BSTR folder;
    ComCheck(settings->getExecutableDirectoryPath(&folder));
    const std::string directory = folder;
    ProcessStart start;
    start.argv = {(std::filesystem::path(directory) / "qorLmrAdmin").string(),
                  page.empty() ? "/admin" : "/admin:" + page};
    // Kept before the start is tried, so it holds the command even when the program cannot be
    // started.
    lastSettings_ = start.argv;
    DWORD pid = 0;
    if (HANDLE process = CreateProcessArgv(start, &pid))
      CloseHandle(process);
    else
      log().write("CViewChannel::openSettings: " + start.argv[0] + " cannot be started\n");
  } catch (const _com_error&) {
    log().write("CViewChannel::openSettings: the user settings cannot be asked\n");
  }
}

bool CViewChannel::hasContainer() { return container_ != nullptr; }

bool CViewChannel::isContainerVisible() { return container_ && container_->IsWindowVisible(); }

void CViewChannel::setPane(int index) {
  if (container_ && index >= 0 && index < int(panes_.size())) container_->setPane(panes_[size_t(index)]);
}

void CViewChannel::placeContainer(int index) {
  if (!container_) return;
  RECT bar, parent{};
  GetClientRect(&bar);
  if (parent_) ::GetClientRect(parent_, &parent);
  // An index with no pane, such as -1, hands the rules a null pane rather than reading outside the
  // list.
  CChannelPane* pane = index >= 0 && index < int(panes_.size()) ? panes_[size_t(index)] : nullptr;
  const RECT r = CChannelRules::containerRect(bar, parent, pane);
  container_->SetWindowPos(nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
}
