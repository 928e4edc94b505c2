/*
 * Shows a card with the icon, title, fields, text and thumbnail of one search result. A record
 * reaches OnSetRecord by message together with a reference; paint then loads its details and draws
 * header, fields and body in turn. Where a thumbnail is missing, drawPicture shows a stock picture
 * and hands the record to a daemon thread, which queues it at the thumbnail service, waits for the
 * activity list's report and posts a repaint. Records are reference counted, and the daemon sends
 * its references back by message so that a last release happens on the card's thread.
 */
#include "viewer/panes/querybarglance.h"

#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/shell.h"
#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"
#include "runtime/datetime.h"
#include "thumbservice/qortmonitor.h"

#include <gio/gio.h>
#include <SDL.h>
#include <SDL_image.h>

#include <iomanip>
#include <sstream>

namespace {

constexpr int kLineHeight = 14;
constexpr char kToolsModule[] = "libqortools.so";
constexpr char kResourceRoot[] = "/com/brevimark/Lumora/res/";

// The negative height asks for characters 11 units high, not cells. The caller owns the font and
// must select it out of the DC before deleting it.
HFONT tahoma(int weight) {
  return CreateFontW(-11, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, "Tahoma");
}

// `n` is the number of text lines reserved for the value.
void addLine(std::vector<CGlanceFieldLine>& lines, const char* label, const std::string& value, int n = 1) {
  lines.push_back(CGlanceFieldLine{label, value, n});
}

// A gap is an entry without a label, whose line count holds pixels instead. drawFields tells the
// two apart by the label alone, so a real field needs one.
void addGap(std::vector<CGlanceFieldLine>& lines, int pixels) { lines.push_back(CGlanceFieldLine{"", "", pixels}); }

// Converts to 32-bit ARGB and gives fully transparent pixels `background`.
bool toPixels(SDL_Surface* loaded, COLORREF background, CQueryBarGlance::Pixels* out) {
  // From here on this function owns `loaded`: each later return frees it or the surface converted
  // from it.
  if (!loaded) return false;
  SDL_Surface* surface = loaded;
  SDL_PixelFormat format{};
  format.BitsPerPixel = 32;
  format.BytesPerPixel = 4;
  format.Rmask = 0x00FF0000;
  format.Gmask = 0x0000FF00;
  format.Bmask = 0x000000FF;
  format.Amask = 0xFF000000;
  format.Rshift = 16;
  format.Gshift = 8;
  format.Bshift = 0;
  format.Ashift = 24;
  format.alpha = 255;
  // If the conversion fails, the loaded surface is used itself, provided it already has four bytes
  // per pixel.
  if (SDL_Surface* converted = SDL_ConvertSurface(loaded, &format, SDL_SWSURFACE)) {
    SDL_FreeSurface(loaded);
    surface = converted;
  }
  if (surface->format->BytesPerPixel != 4) {
    SDL_FreeSurface(surface);
    return false;
  }
  const Uint32 fill = SDL_MapRGBA(surface->format, GetRValue(background), GetGValue(background),
                                  GetBValue(background), 255);
  const Uint32 alphaMask = surface->format->Amask;
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  out->width = surface->w;
  out->height = surface->h;
  out->argb.resize(size_t(surface->w) * size_t(surface->h));
  for (int y = 0; y < surface->h; ++y) {
    // Rows are stepped by the pitch because SDL may pad them, while the output is packed without
    // gaps.
    const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(surface->pixels) + y * surface->pitch);
    for (int x = 0; x < surface->w; ++x) {
      const Uint32 p = row[x];
      // An alpha of exactly 0 is replaced; partly transparent pixels keep their value, and a
      // surface without an alpha mask is copied as it is.
      out->argb[size_t(y) * size_t(surface->w) + size_t(x)] = (alphaMask && (p & alphaMask) == 0) ? fill : p;
    }
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  SDL_FreeSurface(surface);
  return true;
}

}  // namespace

// Units change at 1024 and 1048576: 1023 gives "1023 bytes", 1536 gives "1.5 KB" and 5242880 gives
// "5.0 MB". Rounding comes after the choice of unit, so 1048575 gives "1024.0 KB".
std::string glanceSizeText(int64_t bytes) {
  std::ostringstream out;
  if (bytes < 1024) {
    out << bytes << " bytes";
  } else if (bytes < 1048576) {
    out << std::fixed << std::setprecision(1) << double(bytes) / 1024.0 << " KB";
  } else {
    out << std::fixed << std::setprecision(1) << double(bytes) / 1048576.0 << " MB";
  }
  return out.str();
}

// Called at each paint, but reads the document's properties into the record just once. A record
// without a document is left as load() made it.
void loadGlanceRecord(CResultItemInfo& item) {
  item.load();
  CLumoraViewDocumentBase* document = item.document;
  if (!document) return;
  if (!item.glanceLoaded) {
    // Set before the reads, so that one that throws is not repeated at every repaint.
    item.glanceLoaded = true;
    item.contentType = document->getPropertyText("content-type");
    item.sizeText.clear();
    // The size is optional: if it is absent or cannot be converted, its text stays empty and the
    // fields below are still read.
    try {
      _variant_t size = document->getProperty("size");
      if (size.vt != VT_EMPTY && size.vt != VT_NULL) item.sizeText = glanceSizeText(int64_t(size));
    } catch (...) {
    }
    item.summary = document->getPropertyText("summary");
    item.to = document->getPropertyText("to");
    item.from = document->getPropertyText("from");
    item.id = document->getPropertyText("id");
    item.catalogType = document->getPropertyText("catalog-type");
  }
  // Must follow the block above, since the item's fields are parsed out of the summary read there.
  if (document->isPimItem() && !item.pim.parsed) item.pim.load(item.summary);
}

// Chooses the fields by the kind of document. `labelWidth` receives the x position that divides
// labels from values: 65 for ordinary documents, 100 for contacts with their longer labels, 75 for
// other pim items. Values are taken from the record as they stand, so loadGlanceRecord must have
// run before.
std::vector<CGlanceFieldLine> glanceFieldLines(CResultItemInfo& item, int* labelWidth) {
  std::vector<CGlanceFieldLine> lines;
  CLumoraViewDocumentBase* d = item.document;
  if (!d) {
    *labelWidth = 65;
    return lines;
  }
  if (!d->isPimItem()) {
    *labelWidth = 65;
    if (!d->isSystemItem()) addLine(lines, "Path:", item.url);
    addLine(lines, "Size:", item.sizeText);
    addLine(lines, "Date:", item.dateText);
    addLine(lines, "Type:", d->isFeedItem() ? std::string("Feed") : item.contentType);
    // The order decides where kinds overlap: a document that is both sent mail and mail shows its
    // recipients, not its sender.
    if (d->isSentMail())
      addLine(lines, "To:", item.to);
    else if (d->isFeedItem())
      addLine(lines, "Feed:", item.from);
    else if (d->isMail())
      addLine(lines, "From:", item.from);
    return lines;
  }
  const CPimItemInfo& p = item.pim;
  if (d->isContact()) {
    *labelWidth = 100;
    // The first address that is not empty wins; if all three are empty, the placeholder is shown.
    const std::string& email = !p.email1.empty() ? p.email1 : !p.email2.empty() ? p.email2 : p.email3;
    addLine(lines, "Email:", email.empty() ? std::string("[No email address found]") : email);
    addGap(lines, 8);
    // Skips empty fields, and adds the closing gap only if a field was added, so that an empty
    // group leaves no doubled space.
    auto group = [&](std::initializer_list<std::pair<const char*, const std::string*>> fields) {
      bool added = false;
      for (const auto& [label, value] : fields) {
        if (value->empty()) continue;
        addLine(lines, label, *value);
        added = true;
      }
      if (added) addGap(lines, 8);
    };
    group({{"Job Title:", &p.jobTitle}, {"Company:", &p.companyName}});
    group({{"Business Phone:", &p.businessPhone},
           {"Business Fax:", &p.businessFax},
           {"Home Phone:", &p.homePhone},
           {"Mobile Phone:", &p.mobilePhone}});
    if (!p.webPage.empty()) addLine(lines, "Web Page:", p.webPage);
    if (!p.mailingAddress.empty()) {
      addGap(lines, 8);
      // Four lines reserve 4 * 14 = 56 pixels for an address with line breaks.
      addLine(lines, "Address:", p.mailingAddress, 4);
    }
    return lines;
  }
  *labelWidth = 75;
  // A pim item that is neither contact, event nor task gets no lines; drawFields then returns its
  // starting value of 44.
  if (d->isEvent()) {
    addLine(lines, "Location:", p.location);
    addLine(lines, "Date:", item.dateText);
  } else if (d->isTask()) {
    addLine(lines, "Status:", p.status);
    addLine(lines, "Priority:", p.priority);
    addLine(lines, "Due Date:", p.dueDate);
    addLine(lines, "Start Date:", p.startDate);
  }
  return lines;
}

void slideWindowIn(HWND window) {
  // A card already on screen is left alone, so moving from row to row does not replay the slide.
  if (!window || ::IsWindowVisible(window)) return;
  if (CUtilities::isWindowsXP()) {
    // AnimateWindow shows the window itself, so the call after it just makes it topmost; the other
    // branch needs SWP_SHOWWINDOW for that.
    AnimateWindow(window, 100, AW_SLIDE | AW_HOR_NEGATIVE);
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED);
  } else {
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  }
}

void slideWindowOut(HWND window) {
  if (!window || !::IsWindowVisible(window)) return;
  ::SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The slide out runs left to right, the reverse of the slide in.
  if (CUtilities::isWindowsXP())
    AnimateWindow(window, 100, AW_HIDE | AW_SLIDE | AW_HOR_POSITIVE);
  else
    ::ShowWindow(window, SW_HIDE);
}

// ---------------------------------------------------------------- the daemon

CQueryBarGlance::CQueryBarGlanceJITDaemon::CQueryBarGlanceJITDaemon(HWND notifyWindow, CQueryBarActivity* activity)
    : CDaemon("QueryBarGlanceDaemon", false, true, false),
      doneEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      requestEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      activity_(activity),
      notifyWindow_(notifyWindow) {}

// The waiting record and the one in work each hold a reference, which is given up here.
CQueryBarGlance::CQueryBarGlanceJITDaemon::~CQueryBarGlanceJITDaemon() {
  if (doneEvent_) CloseHandle(doneEvent_);
  if (requestEvent_) CloseHandle(requestEvent_);
  QOR::Mutex hold(lock_);
  if (pending_) pending_->release();
  if (current_) current_->release();
  pending_ = current_ = nullptr;
}

// Leaves the record in a single slot for the daemon thread. A newer request replaces one not yet
// picked up, so just the latest is asked for. Null is allowed: the thread then withdraws its
// current request and waits.
void CQueryBarGlance::CQueryBarGlanceJITDaemon::request(CResultItemInfo* record) {
  // Taken before the slot is filled, because the daemon may pick the record up and give it back at
  // once.
  if (record) record->addRef();
  CResultItemInfo* replaced = nullptr;
  {
    QOR::Mutex hold(lock_);
    replaced = pending_;
    pending_ = record;
  }
  if (replaced) replaced->release();
  // Set after the slot is filled. The event resets itself, so two quick requests may wake the
  // thread once, which then finds the newer record.
  SetEvent(requestEvent_);
}

// The activity list uses this path as its key both to register and to unregister. `current_` must
// therefore be set before listen(true) and cleared after listen(false), or the entry would be
// filed or sought under an empty path.
std::string CQueryBarGlance::CQueryBarGlanceJITDaemon::getPath() {
  QOR::Mutex hold(lock_);
  return current_ ? current_->url : std::string();
}

void CQueryBarGlance::CQueryBarGlanceJITDaemon::onDocumentState(const MSXML2::IXMLDOMElementPtr& element) {
  QOR::Mutex hold(lock_);
  // An event the activity list found before this daemon moved on to
  // another record must not end the new record's wait.
  try {
    const std::string path = std::string(_bstr_t(element->getAttribute("path")));
    if (!current_ || CQueryBarActivity::lowerCased(path) != CQueryBarActivity::lowerCased(current_->url)) return;
  } catch (...) {
    return;
  }
  // Just the text "true" counts as success; a missing attribute is a failure. If reading throws,
  // the flag keeps its value and the wait still ends.
  try {
    _variant_t value = element->getAttribute("success");
    success_ = value.vt != VT_NULL && value.vt != VT_EMPTY && std::string(_bstr_t(value)) == "true";
  } catch (...) {
  }
  // Signalled after a failure too, so that the thread lets go of the record instead of listening
  // on.
  SetEvent(doneEvent_);
}

// Takes back the request in work, if there is one, before another record or the end of the thread.
// The service is told first, then the list, and the reference goes to the card last.
void CQueryBarGlance::CQueryBarGlanceJITDaemon::withdrawCurrent(IUnknown* accessor) {
  // Only this thread changes `current_`: the list's registration runs
  // outside the lock, and the list asks getPath while current_ is set.
  CResultItemInfo* record = nullptr;
  {
    QOR::Mutex hold(lock_);
    record = current_;
  }
  if (!record) return;
  if (accessor)
    static_cast<IThumbnailMonitorAccessor*>(accessor)->dequeueJITRequest(record->url, record->id, record->catalogType);
  listen(false);
  {
    QOR::Mutex hold(lock_);
    current_ = nullptr;
    success_ = false;
  }
  releaseOnCardThread(record);
}

void CQueryBarGlance::CQueryBarGlanceJITDaemon::releaseOnCardThread(CResultItemInfo* record) {
  // A last release deletes the row's document, an object of the card's
  // thread: the card releases it there.
  QOR::Mutex hold(attachLock_);
  // Without a window, or if posting fails, no handler will receive the reference, so it is
  // released here. The lock keeps detach from clearing the window between the test and the post.
  if (!notifyWindow_ || !PostMessageW(notifyWindow_, kReleaseRecord, 0, LPARAM(record))) record->release();
}

// Returns false once detached, which run treats like a request that could not be queued.
bool CQueryBarGlance::CQueryBarGlanceJITDaemon::listen(bool on) {
  // Outside `lock_`: the list asks getPath, which takes it.
  QOR::Mutex hold(attachLock_);
  if (!activity_) return false;
  if (on)
    activity_->registerListener(this);
  else
    activity_->unregisterListener(this);
  return true;
}

// Taking the lock waits for a registration or post under way. After this returns, the thread
// reaches neither the list nor the window through these pointers.
void CQueryBarGlance::CQueryBarGlanceJITDaemon::detach() {
  QOR::Mutex hold(attachLock_);
  activity_ = nullptr;
  notifyWindow_ = nullptr;
}

// Works on one record at a time: a request replaces the current record, a report finishes it, and
// the stop event withdraws it and ends the thread.
DWORD CQueryBarGlance::CQueryBarGlanceJITDaemon::run() {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Stays null if the service cannot be reached; the thread runs on and hands records back without
  // queueing them.
  IThumbnailMonitorAccessor* accessor = nullptr;
  {
    void* created = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL,
                                   IID_IThumbnailMonitorAccessor, &created)))
      accessor = static_cast<IThumbnailMonitorAccessor*>(created);
  }
  // The order is a priority: if several are signalled, the wait reports the lowest index, so
  // stopping comes before a new request and a new request before a finished one.
  HANDLE events[] = {getStopEvent(), requestEvent_, doneEvent_};
  for (;;) {
    const DWORD which = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
      withdrawCurrent(accessor);
      break;
    }
    if (which == WAIT_OBJECT_0 + 1) {
      withdrawCurrent(accessor);
      CResultItemInfo* next = nullptr;
      {
        QOR::Mutex hold(lock_);
        // The reference moves from the pending slot to `current_` with no change of count.
        next = pending_;
        pending_ = nullptr;
        current_ = next;
        success_ = false;
      }
      if (!next) continue;
      // Listening before asking: the service may report at once.
      const bool listening = listen(true);
      const bool queued =
          listening && accessor && SUCCEEDED(accessor->queueJITRequest(next->url, next->id, next->catalogType));
      // No report will come for a record that was not queued, so it is let go at once and the card
      // keeps its stock picture.
      if (!queued) {
        listen(false);
        {
          QOR::Mutex hold(lock_);
          current_ = nullptr;
          success_ = false;
        }
        releaseOnCardThread(next);
      }
      continue;
    }
    if (which == WAIT_OBJECT_0 + 2) {
      CResultItemInfo* done = nullptr;
      bool success = false;
      {
        QOR::Mutex hold(lock_);
        done = current_;
        success = success_;
      }
      if (!done) continue;
      listen(false);
      {
        QOR::Mutex hold(lock_);
        current_ = nullptr;
        success_ = false;
      }
      // The repaint first: once the card has the record back, any repaint
      // asked for it has been handled.
      if (success) {
        QOR::Mutex hold(attachLock_);
        if (notifyWindow_) PostMessageW(notifyWindow_, kThumbnailMade, 0, 0);
      }
      releaseOnCardThread(done);
      continue;
    }
    break;  // a failed wait
  }
  if (accessor) accessor->Release();
  // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize, and the
  // accessor has to be released before it.
  if (SUCCEEDED(initialized)) CoUninitialize();
  return 0;
}

// ---------------------------------------------------------------- the card

CQueryBarGlance::CQueryBarGlance(Kivels::CKivel* skin, CQueryBarActivity* activity)
    : Kivels::CKivelWindow<CQueryBarGlance>("toolbar", "toolbar.glance", skin), activity_(activity), skin_(skin) {}

CQueryBarGlance::~CQueryBarGlance() {
  if (record_) record_->release();
  record_ = nullptr;
}

// True if the service is enabled, not paused, running and takes such requests. A failed call
// counts as no, and `value` can be reused because each test reads it straight after its own call.
bool CQueryBarGlance::isJitAvailable() {
  void* created = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL, IID_IThumbnailMonitorAccessor,
                              &created)) ||
      !created)
    return false;
  auto* accessor = static_cast<IThumbnailMonitorAccessor*>(created);
  LONG value = 0;
  const bool available = SUCCEEDED(accessor->get_enabled(&value)) && value != 0 &&
                         SUCCEEDED(accessor->get_paused(&value)) && value == 0 &&
                         SUCCEEDED(accessor->get_running(&value)) && value != 0 &&
                         SUCCEEDED(accessor->get_jitEnabled(&value)) && value != 0;
  accessor->Release();
  return available;
}

HWND CQueryBarGlance::create(HWND activateWindow) {
  const bool skinned = skin_ != nullptr;
  // WS_EX_NOACTIVATE: a click on the card must not take the activation from
  // the bar, which closes when it loses it.
  const DWORD style = skinned ? WS_CLIPSIBLINGS | WS_CLIPCHILDREN
                              : WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  const DWORD exStyle = (skinned ? WS_EX_TOOLWINDOW : WS_EX_TOOLWINDOW) | WS_EX_NOACTIVATE;
  // Stored before Create, because messages already reach the handlers while the window is being
  // made.
  activateWindow_ = activateWindow;
  return Create(nullptr, RECT{0, 0, 300, 400}, "Brevimark Lumora Search Bar Glance", style, exStyle);
}

void CQueryBarGlance::makeTopmost(HWND insertAfter) {
  SetWindowPos(insertAfter, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Used both to fill the card and for the transparent pixels of pictures, so that the two blend.
COLORREF CQueryBarGlance::pictureBackground() const {
  return hasBackgroundColor() ? getBackgroundColor() : RGB(255, 255, 255);
}

LRESULT CQueryBarGlance::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  jitDaemon_ = new CQueryBarGlanceJITDaemon(m_hWnd, activity_);
  // A result of 0 means no thread was started. The card works without it; drawPicture then asks
  // for no thumbnails.
  if (jitDaemon_->start(&jitDaemonHandles_, THREAD_PRIORITY_NORMAL) == 0) {
    delete jitDaemon_;
    jitDaemon_ = nullptr;
  }
  SetWindowTextW(m_hWnd, "Brevimark Lumora Item Details");
  // The tools library's pictures: its own resources when it is loaded in
  // this process, else its resource bundle.
  const std::string bundle = folders::program() + "/share/lumora/res/" + kToolsModule + ".gresource";
  toolsModule_ = g_resource_load(bundle.c_str(), nullptr);
  return 0;
}

LRESULT CQueryBarGlance::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
  if (jitDaemon_) {
    // A thread still inside a call to the service keeps its object, and
    // lets go of the card and the list, which go away now.
    if (CDaemon::stop(&jitDaemonHandles_, 5000, false))
      delete jitDaemon_;
    else
      jitDaemon_->detach();
    CDaemon::closeHandles(&jitDaemonHandles_);
    jitDaemon_ = nullptr;
  }
  // Records the daemon handed back and the window will not see.
  MSG msg;
  // Must come after the daemon is stopped or detached, since it may post records until then. Each
  // message still queued holds a reference that would otherwise be lost.
  while (PeekMessageW(&msg, m_hWnd, kReleaseRecord, kReleaseRecord, PM_REMOVE))
    reinterpret_cast<CResultItemInfo*>(msg.lParam)->release();
  if (toolsModule_) g_resource_unref(toolsModule_);
  toolsModule_ = nullptr;
  return 0;
}

// Closing just hides the card; the window and its daemon stay ready for the next record.
LRESULT CQueryBarGlance::OnClose(UINT, WPARAM, LPARAM, BOOL&) {
  slideWindowOut(m_hWnd);
  return 0;
}

LRESULT CQueryBarGlance::OnActivate(UINT, WPARAM wParam, LPARAM, BOOL&) {
  // If the card is activated all the same, the foreground goes back to the window given to create.
  if (LOWORD(wParam) != WA_INACTIVE && activateWindow_) ::SetForegroundWindow(activateWindow_);
  return 0;
}

LRESULT CQueryBarGlance::OnSetFocus(UINT, WPARAM wParam, LPARAM, BOOL&) {
  // wParam is the window that lost the focus, null if there was none; it gets the focus back.
  if (wParam) ::SetFocus(reinterpret_cast<HWND>(wParam));
  return 0;
}

LRESULT CQueryBarGlance::OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  RECT box;
  GetClipBox(dc, &box);
  paint(dc, box);
  EndPaint(m_hWnd, &ps);
  return 0;
}

// AnimateWindow can ask for the contents this way during a slide. The DC comes from the sender and
// there is no update region, so the whole client area is painted.
LRESULT CQueryBarGlance::OnPrintClient(UINT, WPARAM wParam, LPARAM, BOOL&) {
  RECT client;
  GetClientRect(&client);
  paint(reinterpret_cast<HDC>(wParam), client);
  return 0;
}

LRESULT CQueryBarGlance::OnSetRecord(UINT, WPARAM, LPARAM lParam, BOOL&) {
  auto* record = reinterpret_cast<CResultItemInfo*>(lParam);
  // The list passes on every change of a row, so the record shown comes
  // again as its row loses the focus or the selection: its thumbnail is
  // asked for once, not once per notice. (The card holds the record it
  // shows, so the same address is the same record.)
  if (!record || record != record_) thumbnailRequested_ = false;
  // The message hands over a reference, so none is added here. If the same record comes again,
  // that new reference keeps it alive through this release.
  if (record_) record_->release();
  record_ = record;
  // A null record drops the one shown but neither hides nor repaints the card; hiding is left to
  // OnSlideOut and OnClose.
  if (record_) {
    slideWindowIn(m_hWnd);
    InvalidateRect(m_hWnd, nullptr, TRUE);
  }
  return 0;
}

LRESULT CQueryBarGlance::OnSlideOut(UINT, WPARAM, LPARAM, BOOL&) {
  slideWindowOut(m_hWnd);
  return 0;
}

LRESULT CQueryBarGlance::OnReleaseRecord(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (lParam) reinterpret_cast<CResultItemInfo*>(lParam)->release();
  return 0;
}

LRESULT CQueryBarGlance::OnThumbnailMade(UINT, WPARAM, LPARAM, BOOL&) {
  // The message carries no data: the repaint asks the document for its thumbnail path again.
  InvalidateRect(m_hWnd, nullptr, TRUE);
  return 0;
}

void CQueryBarGlance::paint(HDC dc, const RECT& r) {
  HBRUSH brush = CreateSolidBrush(pictureBackground());
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  if (!record_) return;
  loadGlanceRecord(*record_);
  // The layout is based on the whole client area, not on `r`; clipping drops what need not be
  // drawn.
  RECT client;
  GetClientRect(&client);
  drawHeader(dc, client);
  int labelWidth = 65;
  const std::vector<CGlanceFieldLine> lines = glanceFieldLines(*record_, &labelWidth);
  // The returned bottom edge sets where drawBody starts, so a record with more fields has its
  // picture and text lower down.
  const int bottom = drawFields(dc, lines, 5, labelWidth, client);
  const bool pim = record_->document && record_->document->isPimItem();
  drawBody(dc, bottom, pim ? record_->pim.body : record_->summary, client);
}

void CQueryBarGlance::drawHeader(HDC dc, const RECT& client) {
  SHFILEINFOW info;
  // The returned handle is the system's own image list, so it must not be destroyed. The icon
  // index comes from the record, not from `info`.
  const auto images = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(record_->url.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  if (images) ImageList_Draw(images, record_->iconIndex, dc, 5, 5, ILD_TRANSPARENT);
  SetBkMode(dc, TRANSPARENT);
  HFONT font = tahoma(700);
  HGDIOBJ old = SelectObject(dc, font);
  // The title starts at 25, past a 16 pixel icon drawn at 5 with 4 pixels between, and has one
  // line of 14 pixels.
  RECT title{25, 8, client.right - 5, 22};
  DrawTextW(dc, record_->title.c_str(), -1, &title, DT_NOPREFIX | DT_WORD_ELLIPSIS);
  SelectObject(dc, old);
  DeleteObject(font);
}

// `w` is a position, not a width. With x 5 and w 65, labels run from 5 to 60 and values start at
// 70. Four one-line fields have their tops at 30, 44, 58 and 72, and the result is 86.
int CQueryBarGlance::drawFields(HDC dc, const std::vector<CGlanceFieldLine>& lines, int x, int w,
                                const RECT& client) {
  HFONT normal = tahoma(400), bold = tahoma(700);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ old = SelectObject(dc, bold);
  RECT r{x, 30, w - 5, 44};
  int bottom = 44;
  for (const CGlanceFieldLine& line : lines) {
    if (line.label.empty()) {
      // A gap moves the next field down but leaves `bottom` alone, so one at the end adds no space
      // before the body.
      r.top += line.lines;
      continue;
    }
    r.bottom = r.top + line.lines * kLineHeight;
    RECT label{x, r.top, w - 5, r.bottom};
    SelectObject(dc, bold);
    DrawTextW(dc, line.label.c_str(), -1, &label, DT_NOPREFIX | DT_WORD_ELLIPSIS);
    RECT value{w + 5, r.top, client.right - 5, r.bottom};
    SelectObject(dc, normal);
    // DT_PATH_ELLIPSIS shortens a long path in the middle, so that the file name stays readable.
    DrawTextW(dc, line.value.c_str(), -1, &value, DT_NOPREFIX | DT_PATH_ELLIPSIS);
    bottom = r.bottom;
    r.top += line.lines * kLineHeight;
  }
  SelectObject(dc, old);
  DeleteObject(normal);
  DeleteObject(bold);
  return bottom;
}

// Draws the dividing line, then picture and text side by side. For b = 86 the line is at 91 and
// both start at 101.
void CQueryBarGlance::drawBody(HDC dc, int b, const std::string& text, const RECT& client) {
  HFONT font = tahoma(400);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ oldFont = SelectObject(dc, font);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  MoveToEx(dc, 5, b + 5, nullptr);
  LineTo(dc, client.right - 5, b + 5);
  const int t = b + 15;
  SIZE size{138, 200};
  // Without a real picture the size is set back to 138 by 200, whatever drawPicture stored, so the
  // text starts at 158. A picture 100 wide puts it at 120.
  if (!drawPicture(dc, 5, t, &size)) size = SIZE{138, 200};
  RECT r{size.cx + 20, t, client.right - 5, client.bottom - 5};
  DrawTextW(dc, text.c_str(), -1, &r, DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX | DT_WORD_ELLIPSIS);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldFont);
  DeleteObject(pen);
  DeleteObject(font);
}

std::string CQueryBarGlance::stockPicture(const std::string& name) {
  std::string path = std::string(kResourceRoot) + kToolsModule + "/";
  // Resource names are looked up in ASCII capitals: "generic-tn.png" becomes "GENERIC-TN.PNG".
  for (char c : name) path += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes && toolsModule_) bytes = g_resource_lookup_data(toolsModule_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                                            nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied because the data belongs to `bytes` and may go with the unref below.
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

// The stock name counts only if `file` is empty. A file that cannot be read gives false, with no
// second try at a stock picture.
bool CQueryBarGlance::readPicture(const std::string& file, const std::string& stockName, Pixels* out) {
  SDL_Surface* surface = nullptr;
  if (!file.empty()) {
    surface = IMG_Load(file.c_str());
  } else {
    const std::string bytes = stockPicture(stockName);
    if (!bytes.empty()) {
      // The stream reads from `bytes` without copying it, so loading must finish within this
      // block. The 1 below makes SDL_image close the stream, on failure as well.
      SDL_RWops* rw = SDL_RWFromMem(const_cast<char*>(bytes.data()), int(bytes.size()));
      if (rw) surface = IMG_LoadTyped_RW(rw, 1, const_cast<char*>("PNG"));
    }
  }
  return toPixels(surface, pictureBackground(), out);
}

bool CQueryBarGlance::drawPicture(HDC dc, int x, int y, SIZE* size) {
  try {
    CLumoraViewDocumentBase* document = record_->document;
    if (!document) return false;
    std::string thumbnail;
    const bool has = document->getThumbnailPath(thumbnail);
    // isJitAvailable creates a COM object, so it is tested last. If it says no, the flag stays
    // clear and the next paint tries again.
    if (!has && !thumbnailRequested_ && jitDaemon_ && isJitAvailable()) {
      thumbnailRequested_ = true;
      // The daemon takes its own reference, so the card may move on to another record meanwhile.
      jitDaemon_->request(record_);
    }
    Pixels pixels;
    bool read = false;
    if (has) {
      lastPicture_ = "thumbnail";
      read = readPicture(thumbnail, {}, &pixels);
    } else {
      std::string name = document->getDefaultThumbnailName();
      if (name.empty()) name = "generic-tn.png";
      lastPicture_ = "stock";
      read = readPicture({}, name, &pixels);
    }
    // Covers both an unreadable thumbnail and a stock picture that was not found; drawPixels then
    // gets null.
    if (!read) lastPicture_ = "outline";
    return drawPixels(dc, read ? &pixels : nullptr, x, y, size);
  } catch (...) {
    return false;
  }
}

bool CQueryBarGlance::drawPixels(HDC dc, const Pixels* pixels, int x, int y, SIZE* size) {
  if (!pixels) {
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, 5, 8, 21, 24);
    SelectObject(dc, oldBrush);
    *size = SIZE{16, 16};
    return false;
  }
  BITMAPINFO info{};
  info.bmiHeader.biWidth = pixels->width;
  info.bmiHeader.biHeight = -pixels->height;  // rows top-down, drawn upright
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  StretchDIBits(dc, x, y, pixels->width, pixels->height, 0, 0, pixels->width, pixels->height, pixels->argb.data(),
                &info, DIB_RGB_COLORS, SRCCOPY);
  // The empty brush keeps Rectangle from filling over the picture, so just the frame is drawn,
  // with the pen drawBody selected.
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Rectangle(dc, x - 1, y, x + pixels->width, y + pixels->height + 1);
  SelectObject(dc, oldBrush);
  *size = SIZE{pixels->width, pixels->height};
  return true;
}
