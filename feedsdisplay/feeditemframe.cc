/*
 * Shows one feed item or HTML file in a window that hosts a browser view. onCreate builds the
 * view, limits what it may load and follow, registers for its events and shows a blank page.
 * onOpenDocument then picks the loader by extension: HTML files are navigated to directly,
 * anything else is read as XML and turned into HTML by the feed component. Completion comes back
 * through DocumentComplete, which sets documentReady_ and posts a message whose handler puts the
 * page's title in the caption.
 */
#include "feedsdisplay/feeditemframe.h"

#include "feedsdisplay/openmode.h"

#include "monitors/qormonitor.h"
#include "platform/ui/dialog.h"
#include "platform/xml/msxml.h"

#include <glib.h>
#include <unistd.h>

namespace feedsdisplay {

namespace {

constexpr char kDisplayName[] = "Brevimark Lumora";

// Resource 102: the blank page shown before and instead of an item.
constexpr char kBlankPage[] =
    "<html>\r\n\t<head>\r\n\t\t<title></title>\r\n\t</head>\r\n\t<body>\r\n"
    "\t\t<div>&nbsp;</div>\r\n\t</body>\r\n</html>";

}  // namespace

HRESULT CAmbientDispatch::get_DownloadControl(LONG* value) {
  if (!value) return E_POINTER;
  *value = kFeedItemDownloadControl;
  return S_OK;
}

CFeedItemFrame::CFeedItemFrame(CMessageLoop* loop, QOR::CDocumentModule* module)
    : loop_(loop), module_(module) {}

CFeedItemFrame::~CFeedItemFrame() = default;

// Returning -1 makes the window's creation fail, which is the outcome when the view cannot be
// built. The navigation rule and the listener are in place before showBlank(), so they already
// apply to the first page.
LRESULT CFeedItemFrame::onCreate(UINT, WPARAM, LPARAM, BOOL&) {
  RECT client;
  GetClientRect(&client);
  try {
    host_ = std::make_unique<html::WebBrowser>(m_hWnd, client, 0);
  } catch (const std::exception&) {
    return -1;
  }
  // The view takes its restrictions from the window's ambient
  // DownloadControl, as a hosted document asks its host.
  CComObject<CAmbientDispatch>* ambient = nullptr;
  if (SUCCEEDED(CComObject<CAmbientDispatch>::CreateInstance(&ambient))) {
    ambient_ = static_cast<IAmbientDispatch*>(ambient);
    DISPPARAMS none;
    VARIANT value;
    if (SUCCEEDED(ambient_->Invoke(-5512, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                                   nullptr)) &&
        value.vt == VT_I4)
      host_->put_DownloadControl(DWORD(value.lVal));
  }
  // What is shown comes from the network: it may not move the window to
  // another page by itself (a refresh, a base, a form); the user may follow
  // a web link.
  host_->put_NavigationRule([](const std::string& url) { return isWebAddress(url); });
  host_->Advise(this);
  host_->put_KeysPassMessageFilter(true);
  if (loop_) loop_->AddMessageFilter(this);
  showBlank();
  return 0;
}

LRESULT CFeedItemFrame::onDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The view must stop calling back before the window goes, since DocumentComplete posts to this
  // window. The message loop holds this object as a filter and has to let go of it too.
  if (host_) host_->Advise(nullptr);
  if (loop_) loop_->RemoveMessageFilter(this);
  if (module_) module_->windowClosed();
  handled = FALSE;
  return 0;
}

void CFeedItemFrame::OnFinalMessage(HWND) { PostQuitMessage(0); }

LRESULT CFeedItemFrame::onSize(UINT, WPARAM, LPARAM, BOOL&) {
  if (host_) {
    RECT client;
    GetClientRect(&client);
    ::MoveWindow(host_->window(), 0, 0, client.right, client.bottom, TRUE);
    ::ShowWindow(host_->window(), SW_SHOW);
  }
  return 0;
}

LRESULT CFeedItemFrame::onSetFocus(UINT, WPARAM, LPARAM, BOOL&) {
  if (host_) ::SetFocus(host_->window());
  return 0;
}

BOOL CFeedItemFrame::PreTranslateMessage(MSG* msg) {
  // Escape closes from anywhere in the window; the key still goes on.
  if (msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP && msg->wParam == VK_ESCAPE &&
      (msg->hwnd == m_hWnd || ::IsChild(m_hWnd, msg->hwnd)) && msg->message == WM_KEYDOWN)
    PostMessage(WM_CLOSE);
  return FALSE;
}

LRESULT CFeedItemFrame::onOpenDocument(UINT, WPARAM mode, LPARAM filePart, BOOL&) {
  // The parameter is a pointer to the sender's string, so the sender must keep that string alive
  // until this handler returns. Null, or text without a document path, loads nothing.
  const std::string* text = reinterpret_cast<const std::string*>(filePart);
  const std::optional<std::string> path = text ? QOR::documentPathOf(*text) : std::nullopt;
  if (path) {
    if (QOR::hasDocumentExtension(*path, {"htm", "html"}))
      loadHtmlFile(*path);
    else
      loadFeedItem(*path);
  }
  // A hidden window ends after its load, or at once when there was none.
  if (mode == QOR::kPrintDocument || mode == QOR::kPreviewDocument) PostMessage(WM_CLOSE);
  return 0;
}

// Works in two stages that fail differently: a _com_error while reading the XML returns false
// quietly, while a failure in the converting component also shows the message box.
bool CFeedItemFrame::loadFeedItem(const std::string& path) {
  std::string itemXml;
  try {
    MSXML2::IXMLDOMDocument2Ptr item = MSXML2::createDOMDocument(false);
    item->setProperty("SelectionLanguage", _variant_t("XPath"));
    item->load(_variant_t(path));
    itemXml = item->get_xml();
  } catch (const _com_error&) {
    return false;
  }
  std::string html;
  try {
    IFeedPtr feed;
    HRESULT hr = feed.CreateInstance("QORMonitor.RSSFeed", nullptr, CLSCTX_ALL);
    BSTR answer;
    // item2html runs only when the instance was created, and the one FAILED test below covers both
    // calls.
    if (SUCCEEDED(hr)) hr = feed->item2html(itemXml, &answer);
    if (FAILED(hr)) {
      couldNotLoad(path);
      return false;
    }
    html = answer;
  } catch (const _com_error&) {
    couldNotLoad(path);
    return false;
  }
  return loadHtmlBytes(html);
}

bool CFeedItemFrame::loadHtmlBytes(const std::string& bytes) {
  dropDocument();
  if (!host_ || FAILED(host_->LoadHtml(bytes))) return false;
  setCaption(getDocumentTitle());
  return true;
}

bool CFeedItemFrame::loadHtmlResource(int id) {
  if (id != 102) return false;
  return loadHtmlBytes(kBlankPage);
}

bool CFeedItemFrame::loadHtmlFile(const std::string& path) {
  dropDocument();
  // A file that cannot be read fails here, as a load from the file would.
  gchar* uri = g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) && access(path.c_str(), R_OK) == 0
                   ? g_filename_to_uri(path.c_str(), nullptr, nullptr)
                   : nullptr;
  // g_filename_to_uri gives null for a path that is not absolute, which ends in the same message
  // as an unreadable file; g_free accepts that null.
  const bool started = uri && host_ && SUCCEEDED(host_->Navigate(uri));
  g_free(uri);
  if (!started) {
    couldNotLoad(path);
    return false;
  }
  setCaption(getDocumentTitle());
  return true;
}

void CFeedItemFrame::showBlank() {
  dropDocument();
  loadHtmlResource(102);
  // Comes after the load, because loadHtmlBytes sets a caption of its own.
  setCaption("");
}

void CFeedItemFrame::couldNotLoad(const std::string& path) {
  MessageBoxW(m_hWnd, ("Could not load document " + path).c_str(), kDisplayName,
              MB_OK | MB_ICONINFORMATION);
}

void CFeedItemFrame::DocumentComplete(const std::string&) {
  documentReady_ = true;
  PostMessage(WM_DOCUMENT_COMPLETE);
}

LRESULT CFeedItemFrame::onDocumentComplete(UINT, WPARAM, LPARAM, BOOL&) {
  setCaption(getDocumentTitle());
  return 0;
}

std::string CFeedItemFrame::getDocumentTitle() {
  return documentReady_ && host_ ? host_->DocumentTitle() : std::string();
}

// The title "News" gives "News - " followed by kDisplayName; an empty title gives kDisplayName
// alone. The joined string is a temporary that lives until SetWindowText returns.
void CFeedItemFrame::setCaption(const std::string& title) {
  SetWindowText(title.empty() ? kDisplayName : (title + " - " + kDisplayName).c_str());
}

}  // namespace feedsdisplay
