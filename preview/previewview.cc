/*
 * Hosts the document viewer's window and marks the query's terms in it. Creating the window reads
 * the request file, whose document path and terms lead to openDocument; the text chunks the
 * component then reports go through highlightChunk, which adds the highlights and posts the match
 * state to the parent. The match commands and the Tab key search those highlights. initialize must
 * succeed before create, because the window class is derived from one the library registers.
 */
#include "preview/previewview.h"

#include "platform/ui/beep.h"
#include "platform/ui/dialog.h"
#include "platform/ui/superclass.h"
#include "runtime/files.h"

#include <unistd.h>

#include <atomic>
#include <strings.h>

#include <cstring>

namespace preview {

std::function<void(const std::string& text)> showError = [](const std::string& text) {
  MessageBoxW(nullptr, text.c_str(), "Brevimark Lumora Error", MB_ICONINFORMATION);
};

std::string viewerLibraryPath() { return getExecutableDirectory() + "/inso/SCCVW.DLL"; }

}  // namespace preview

namespace {

constexpr char kCannotOpen[] = "Cannot open Preview Request file: ";
constexpr UINT kScanRight = 77, kScanLeft = 75;

// The colour of a match by its term's place in the list.
constexpr DWORD kColours[] = {SCCVW_COLOUR_FIRST, SCCVW_COLOUR_SECOND, SCCVW_COLOUR_THIRD};

}  // namespace

// A failure to make the XML document is not reported here: request_ stays null, and readRequest
// turns that into the error box and requestFailed_.
CPreviewView::CPreviewView() {
  displayInfo_.dwSize = sizeof(SCCVWDISPLAYINFO);
  try {
    request_ = MSXML2::createDOMDocument(false);
  } catch (const _com_error&) {
    request_ = nullptr;
  }
}

CPreviewView::~CPreviewView() = default;

// A repeated call returns early without loading again, so the single FreeLibrary in uninitialize
// balances it. The altered search path makes the library's own dependencies be looked for in its
// folder first.
bool CPreviewView::initialize() {
  if (library_) return true;
  library_ = LoadLibraryExW(preview::viewerLibraryPath().c_str(), nullptr,
                            LOAD_WITH_ALTERED_SEARCH_PATH);
  return library_ != nullptr;
}

void CPreviewView::uninitialize() {
  if (!library_) return;
  FreeLibrary(library_);
  library_ = nullptr;
}

// Copies the registered class "SCCVIEWER", swaps in this program's window procedure and keeps the
// old one in m_pfnSuperWindowProc, so unhandled messages still reach the component. A failed
// request does not make the result null: the caller has to ask requestFailed.
HWND CPreviewView::create(HWND parent, const std::string& requestArgument) {
  if (!library_) return nullptr;
  WNDCLASSEXW wc{};
  if (!GetClassInfoExW(nullptr, "SCCVIEWER", &wc)) return nullptr;
  // The class is made afresh for the library now loaded, whose procedure
  // it passes the rest to.
  static std::atomic<int> serial{0};
  // The serial keeps names unique within the process, as in "qorPreviewView:4242:1" and then
  // "qorPreviewView:4242:2".
  const std::string className =
      "qorPreviewView:" + std::to_string(getpid()) + ":" + std::to_string(++serial);
  m_pfnSuperWindowProc = wc.lpfnWndProc;
  wc.lpfnWndProc = &CWindowImplRoot::WindowProc;
  wc.lpszClassName = className.c_str();
  if (!RegisterClassExW(&wc)) return nullptr;
  // Has to be stored before CreateWindowExW, since WM_CREATE, and with it readRequest, runs inside
  // that call.
  requestArgument_ = requestArgument;
  RECT client{};
  ::GetClientRect(parent, &client);
  ui_detail::setCreating(static_cast<CWindowImplRoot*>(this));
  HWND hwnd = CreateWindowExW(WS_EX_CLIENTEDGE, className.c_str(), "",
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                              client.right, client.bottom, parent, nullptr, nullptr, nullptr);
  ui_detail::takeCreating();
  return hwnd;
}

// A result of -1 cancels the window's creation, so the request is then neither read nor deleted.
LRESULT CPreviewView::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The library's window makes its display first.
  const LRESULT created = DefWindowProc();
  if (created == -1) return -1;
  readRequest();
  handled = TRUE;
  return created;
}

// The file is closed while the component's window still exists; only then does the component
// handle WM_DESTROY itself.
LRESULT CPreviewView::OnDestroy(UINT, WPARAM, LPARAM, BOOL&) {
  SendMessage(SCCVW_CLOSEFILE, 0, 0);
  return DefWindowProc();
}

// Works in two stages: load the XML and perhaps delete its file, then take the path and terms from
// the copy in memory. A load that fails without throwing leaves the document empty and is reported
// further down; `shown` prevents a second box for one failure.
void CPreviewView::readRequest() {
  const std::string path = preview::requestPath(requestArgument_);
  bool shown = false;
  std::string root;
  try {
    if (!request_) throw _com_error(E_POINTER);
    if (request_->load(_variant_t(path)) == VARIANT_TRUE) {
      if (MSXML2::IXMLDOMElementPtr element = request_->get_documentElement())
        root = element->get_nodeName();
      // Only a request file of the temporary folder goes; other files that
      // merely parse are kept.
      if (preview::mayDeleteRequest(path, root)) unlink(path.c_str());
    }
  } catch (const _com_error&) {
    preview::showError(kCannotOpen + path);
    shown = true;
  }
  std::string document;
  std::vector<std::string> terms;
  try {
    if (request_) {
      if (MSXML2::IXMLDOMNodePtr file = request_->selectSingleNode("/preview/file"))
        document = file->get_text();
      if (MSXML2::IXMLDOMNodeListPtr list = request_->selectNodes("/preview/terms/term"))
        for (long i = 0; i < list->get_length(); ++i) terms.push_back(list->get_item(i)->get_text());
    }
  } catch (const _com_error&) {
    // An error while reading the terms also drops a path already found, so the request counts as
    // failed instead of opening with part of its terms.
    document.clear();
  }
  if (document.empty()) {
    if (!shown) preview::showError(kCannotOpen + path);
    requestFailed_ = true;
    return;
  }
  ::SetWindowTextW(GetParent(), ("Brevimark Lumora - Preview of: " + getFileName(document)).c_str());
  // The terms must be in place before the document opens, because each reported chunk is searched
  // for them.
  terms_ = preview::MatchTerms(std::move(terms));
  openDocument(document);
}

// Both options are sent before the file is opened, reusing one structure. hasMatches_ is cleared
// first too, so a result from the new document's chunks cannot be wiped.
void CPreviewView::openDocument(const std::string& path) {
  const DWORD on = 1;
  SCCVWOPTIONSPEC option{sizeof(SCCVWOPTIONSPEC), SCCVW_OPTION_HIGHLIGHTS, 2, &on};
  if (!terms_.empty()) SendMessage(SCCVW_SETOPTION, 0, LPARAM(&option));
  option.dwId = SCCVW_OPTION_RAWTEXT;
  SendMessage(SCCVW_SETOPTION, 0, LPARAM(&option));
  hasMatches_ = false;
  SCCVWVIEWFILE file{};
  file.dwSize = sizeof(SCCVWVIEWFILE);
  file.dwSpecType = 2;
  file.pSpec = path.c_str();
  SendMessage(SCCVW_VIEWFILE, 0, LPARAM(&file));
  SetFocus();
}

// A chunk of -1 carries no text and only posts the current state. hasMatches_ adds up over the
// chunks, so once a match is found each later post says 1 until another document is opened.
void CPreviewView::highlightChunk(LPARAM chunk) {
  if (chunk != -1) {
    SCCVWGETRAWTEXT text{};
    text.dwSize = sizeof(SCCVWGETRAWTEXT);
    text.dwChunkId = DWORD(chunk);
    if (SendMessage(SCCVW_GETRAWTEXT, 0, LPARAM(&text)) != 0) return;
    const auto* start = static_cast<const uint8_t*>(GlobalLock(text.hText));
    const uint8_t* scan = start;
    size_t remaining = start ? text.dwTextSize : 0;
    size_t length = 0, term = 0;
    // findNextMatch moves `scan` onto the match. With dwFirstPosition 1000 and a 5-byte match at
    // offset 20, positions 1020 and 1025 are mapped as start and end, and the search resumes at
    // offset 25, so highlights never overlap.
    while (remaining > 0 && preview::findNextMatch(terms_, scan, remaining, length, term)) {
      lastTerm_ = term;
      SCCVWMAPPOSITION map{};
      map.dwSize = sizeof(SCCVWMAPPOSITION);
      map.dwFlags = 1;
      map.dwTextPosition = text.dwFirstPosition + DWORD(scan - start);
      SendMessage(SCCVW_MAPPOSITION, 0, LPARAM(&map));
      SCCVWHIGHLIGHT highlight{};
      highlight.dwSize = sizeof(SCCVWHIGHLIGHT);
      highlight.dwFlags = 17;
      highlight.startPos = map.pos;
      map.dwTextPosition += DWORD(length);
      SendMessage(SCCVW_MAPPOSITION, 0, LPARAM(&map));
      highlight.endPos = map.pos;
      highlight.dwStyleType = 3;
      // The colours repeat after three terms: indexes 0 and 3 share the first one.
      highlight.dwColour = kColours[lastTerm_ % 3];
      SendMessage(SCCVW_ADDHIGHLIGHT, 1, LPARAM(&highlight));
      hasMatches_ = true;
      scan += length;
      remaining -= length;
    }
    // The text handle is released here, after the last use of `start` and `scan`, which point into
    // it.
    if (text.hText) {
      GlobalUnlock(text.hText);
      GlobalFree(text.hText);
    }
  }
  ::PostMessageW(GetParent(), WM_MATCHSTATE, hasMatches_ ? 1 : 0, 0);
}

HWND CPreviewView::display() const {
  for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    char name[64] = {};
    if (GetClassNameW(child, name, sizeof name) && strcasecmp(name, "SCCDISPLAY") == 0) return child;
  }
  return nullptr;
}

// Sends the key straight to the display child and waits for it to be handled, so a search that
// follows starts after the move. Without a display child it does nothing.
void CPreviewView::sendArrow(UINT key) {
  HWND target = display();
  if (!target) return;
  const UINT scan = key == VK_RIGHT ? kScanRight : kScanLeft;
  // Repeat count 1, the scan code in bits 16 to 23 and the extended-key flag in bit 24: the right
  // arrow gives 0x014D0001.
  const LPARAM lParam = LPARAM(1 | scan << 16 | 1u << 24);
  SendMessageW(target, WM_KEYDOWN, key, lParam);
  SendMessageW(target, WM_KEYUP, key, lParam);
}

LRESULT CPreviewView::OnMatchCommand(WORD, WORD id, HWND, BOOL&) {
  switch (id) {
    case ID_MATCH_FIRST:
      if (SendMessage(SCCVW_SEARCHNEXT, SCCVW_SEARCH_FIRST, SCCVW_SEARCH_HIGHLIGHTS) == SCCVW_NOMATCH)
        MessageBeep(MB_ICONASTERISK);
      break;
    case ID_MATCH_NEXT:
      // The arrow moves the position on before the search; if no further match exists, the left
      // arrow takes that step back.
      sendArrow(VK_RIGHT);
      if (SendMessage(SCCVW_SEARCHNEXT, SCCVW_SEARCH_NEXT, SCCVW_SEARCH_HIGHLIGHTS) == SCCVW_NOMATCH) {
        sendArrow(VK_LEFT);
        MessageBeep(MB_ICONASTERISK);
      }
      break;
    case ID_MATCH_PREVIOUS:
      if (SendMessage(SCCVW_SEARCHNEXT, SCCVW_SEARCH_PREVIOUS, SCCVW_SEARCH_HIGHLIGHTS) ==
          SCCVW_NOMATCH)
        MessageBeep(MB_ICONASTERISK);
      break;
    case ID_MATCH_LAST:
      if (SendMessage(SCCVW_SEARCHNEXT, SCCVW_SEARCH_LAST, SCCVW_SEARCH_HIGHLIGHTS) == SCCVW_NOMATCH)
        MessageBeep(MB_ICONASTERISK);
      break;
  }
  return 0;
}

LRESULT CPreviewView::OnDisplayReady(UINT, WPARAM, LPARAM, BOOL&) {
  SendMessage(SCCVW_SETDISPLAYINFO, 0, LPARAM(&displayInfo_));
  return 0;
}

// Tab acts like the next-match command but wraps round to the first match instead of beeping. The
// result is 1 when the key was used and 0 otherwise.
LRESULT CPreviewView::OnKeyDown(UINT, WPARAM, LPARAM lParam, BOOL&) {
  if (lParam != VK_TAB || !hasMatches_) return 0;
  sendArrow(VK_RIGHT);
  if (SendMessage(SCCVW_SEARCHNEXT, SCCVW_SEARCH_NEXT, SCCVW_SEARCH_HIGHLIGHTS) == SCCVW_NOMATCH)
    SendMessage(SCCVW_SEARCHNEXT, SCCVW_SEARCH_FIRST, SCCVW_SEARCH_HIGHLIGHTS);
  return 1;
}

LRESULT CPreviewView::OnRawTextReady(UINT, WPARAM, LPARAM lParam, BOOL&) {
  highlightChunk(lParam);
  return 0;
}
