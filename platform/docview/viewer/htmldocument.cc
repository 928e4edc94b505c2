/*
 * Shows HTML files and MIME messages in a WebKit view that lives inside the display window. attach
 * creates the view and loads the page behind a content policy; DocumentComplete then runs
 * kCollect, cuts the page's text into chunks and reports ready. From then on showHighlights and
 * locate call the functions kCollect left in the script world, with byte positions translated
 * through units_. Scripts are waited for in a nested main loop, so other events can arrive during
 * these calls.
 */
#include "platform/docview/extractor.h"
#include "platform/docview/viewer/document.h"
#include "platform/html/browser.h"
#include "platform/html/offscreenpage.h"
#include "platform/ui/window.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>

namespace docview {

namespace {

// Every script runs in this one world, which is how later calls find the window.__qor that
// kCollect stored.
constexpr char kWorld[] = "qorDocView";
// The longest run waits for a script before it gives up without a result.
constexpr gint64 kScriptSeconds = 20;

// Whatever the page says, nothing of it runs and nothing is fetched but
// local files.
constexpr char kPolicy[] =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "img-src file: data:; style-src file: 'unsafe-inline'; font-src file: data:\">";

// Gathers the page's text (text nodes in document order, outside scripts
// and styles) and keeps the nodes for the functions that follow.
constexpr char kCollect[] = R"JS(
(function () {
  var nodes = [], text = '';
  var root = document.body || document.documentElement;
  if (!root) return '';
  var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {acceptNode: function (n) {
    var p = n.parentNode ? n.parentNode.nodeName : '';
    return p == 'SCRIPT' || p == 'STYLE' || p == 'NOSCRIPT' || p == 'TITLE'
        ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT;
  }});
  while (walker.nextNode()) { nodes.push([walker.currentNode, text.length]); text += walker.currentNode.data; }
  function at(i) {
    var lo = 0, hi = nodes.length - 1;
    while (lo < hi) { var m = (lo + hi + 1) >> 1; if (nodes[m][1] <= i) lo = m; else hi = m - 1; }
    return [nodes[lo][0], Math.min(i - nodes[lo][1], nodes[lo][0].data.length)];
  }
  function range(s, e) {
    var r = document.createRange(), a = at(s), b = at(e);
    r.setStart(a[0], a[1]); r.setEnd(b[0], b[1]);
    return r;
  }
  var style = document.createElement('style');
  style.textContent =
      '::highlight(qor188){background-color:rgb(255,230,0);color:black}' +
      '::highlight(qor10){background-color:rgb(115,224,115);color:black}' +
      '::highlight(qor247){background-color:rgb(128,199,255);color:black}' +
      '::highlight(qorSelected){text-decoration:underline}';
  (document.head || document.documentElement).appendChild(style);
  window.__qor = {
    show: function (spans, selected) {
      if (!nodes.length) return 'none';
      var sets = {};
      CSS.highlights.clear();
      for (var i = 0; i < spans.length; ++i) {
        var name = 'qor' + spans[i][2];
        if (!sets[name]) { sets[name] = new Highlight(); CSS.highlights.set(name, sets[name]); }
        sets[name].add(range(spans[i][0], spans[i][1]));
      }
      if (selected >= 0) {
        var r = range(spans[selected][0], spans[selected][1]);
        CSS.highlights.set('qorSelected', new Highlight(r));
        var box = r.getBoundingClientRect();
        if (box.top < 0 || box.bottom > window.innerHeight)
          window.scrollBy(0, box.top - window.innerHeight / 3);
      }
      return 'shown';
    },
    box: function (s, e) {
      if (!nodes.length) return '';
      var r = range(s, e).getClientRects()[0];
      return r ? [r.left, r.top, r.right, r.bottom].join(',') : '';
    }
  };
  return text;
})())JS";

// The virtual key of a key pressed in the page, for the keys a program
// reading the display's keys acts on; 0 for the others.
UINT virtualKeyOf(guint keyval) {
  // Virtual keys do not tell upper from lower case: both GDK_KEY_c and GDK_KEY_C give 'C'.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return UINT('A' + (keyval - GDK_KEY_a));
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return UINT('A' + (keyval - GDK_KEY_A));
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return UINT('0' + (keyval - GDK_KEY_0));
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return UINT(VK_F1 + (keyval - GDK_KEY_F1));
  switch (keyval) {
    case GDK_KEY_Tab:
    // GTK reports Tab pressed with Shift under this name.
    case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Left: return VK_LEFT;
    case GDK_KEY_Right: return VK_RIGHT;
    case GDK_KEY_Up: return VK_UP;
    case GDK_KEY_Down: return VK_DOWN;
    case GDK_KEY_Home: return VK_HOME;
    case GDK_KEY_End: return VK_END;
    case GDK_KEY_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down: return VK_NEXT;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space: return VK_SPACE;
    default: return 0;
  }
}

// A file that cannot be opened sets ok to false; an empty one gives an empty string with ok true.
std::string readAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  ok = bool(in) || in.eof();
  return s.str();
}

class HtmlDocument : public ShownDocument, public html::WebBrowserEvents {
 public:
  HtmlDocument(std::string content, std::string baseUri)
      : content_(std::move(content)), baseUri_(std::move(baseUri)) {}
  // Both sources of callbacks are cut off while browser_, and with it the view, still exists:
  // members are destroyed only after this body.
  ~HtmlDocument() override {
    if (browser_) browser_->Advise(nullptr);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  }

  bool hosted() const override { return true; }
  // Nominal sizes: the view lays out, paints and scrolls itself, so draw has nothing to do either.
  int width() const override { return 1; }
  int height() const override { return 1; }
  void draw(cairo_t*) override {}

  // Returns before the page is in; ready normally runs later, from DocumentComplete. When the view
  // cannot be made it runs at once, with no chunks, so the caller is not left waiting.
  void attach(HWND display, std::function<void()> ready) override {
    ready_ = std::move(ready);
    RECT client{};
    GetClientRect(display, &client);
    try {
      browser_ = std::make_unique<html::WebBrowser>(display, client, 1);
    } catch (const std::exception&) {
      ready_();
      return;
    }
    // The download limits and both listeners are in place before the load starts, so they hold for
    // the whole of it.
    browser_->put_DownloadControl(html::DLCTL_DLIMAGES | html::DLCTL_NO_SCRIPTS | html::DLCTL_SILENT);
    browser_->Advise(this);
    view_ = static_cast<WebKitWebView*>(browser_->webView());
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&HtmlDocument::onDecidePolicy), this);
    // Keys pressed in the page reach the display as they do in the other
    // documents, so the program sees them first.
    display_ = display;
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&HtmlDocument::onKeyPress), this);
    // The policy goes first, so that the parser meets it before anything
    // the page asks for.
    const std::string page = kPolicy + content_;
    webkit_web_view_load_html(view_, page.c_str(), baseUri_.c_str());
  }

  void resize(int width, int height) override {
    if (browser_) MoveWindow(browser_->window(), 0, 0, width, height, TRUE);
  }

  void DocumentComplete(const std::string&) override {
    // Only the first completion counts; a second would collect the text again and call ready
    // twice.
    if (loaded_) return;
    // Set before the script runs, because run dispatches events and could bring control back here.
    // It also makes onDecidePolicy start refusing.
    loaded_ = true;
    const std::optional<std::string> text = run(kCollect);
    // Without a result units_ stays empty, which makes showHighlights and locate decline; ready
    // still runs below.
    if (text) {
      chunks_ = chunkText(*text, 64 * 1024);
      // Text positions count UTF-8 bytes, the page counts UTF-16 units.
      units_.assign(text->size() + 1, 0);
      // For a one-byte, a two-byte and a four-byte character, units_ becomes 0, 1, 1, 2, 2, 2, 2,
      // 4. All bytes of a character share its first unit, and a character from 0x10000 up takes
      // two units.
      uint32_t unit = 0;
      for (size_t i = 0; i < text->size();) {
        const size_t next = size_t(g_utf8_next_char(text->data() + i) - text->data());
        const gunichar c = g_utf8_get_char(text->data() + i);
        for (size_t k = i; k < next && k < text->size(); ++k) units_[k] = unit;
        unit += c >= 0x10000 ? 2 : 1;
        i = next;
      }
      // The extra entry lets a span end just after the last byte.
      units_[text->size()] = unit;
    }
    if (ready_) ready_();
  }

  // Sends the spans as a script array of numbers: one span from unit 3 to 8 with colour 188
  // becomes [[3,8,188]]. The script builds the highlight name from the colour, here qor188, so a
  // colour is visible only if kCollect has a style rule for it.
  void showHighlights(const std::vector<Span>& spans, int selected) override {
    if (!loaded_ || units_.empty()) return;
    std::string list = "[";
    for (const Span& s : spans) {
      if (list.size() > 1) list += ',';
      list += "[" + std::to_string(unit(s.start)) + "," + std::to_string(unit(s.end)) + "," +
              std::to_string(s.colour) + "]";
    }
    list += "]";
    // selected is an index into spans and must lie within it, or be negative for none.
    run("window.__qor ? window.__qor.show(" + list + ", " + std::to_string(selected) + ") : ''");
  }

  // Asks the page each time, since the answer changes with scrolling. The script gives four
  // numbers joined by commas, or an empty string when the span has no rectangle, as in hidden
  // text.
  bool locate(uint32_t start, uint32_t end, Box& box) override {
    if (!loaded_ || units_.empty()) return false;
    const std::optional<std::string> r = run("window.__qor ? window.__qor.box(" +
                                             std::to_string(unit(start)) + "," +
                                             std::to_string(unit(end)) + ") : ''");
    if (!r || r->empty()) return false;
    return std::sscanf(r->c_str(), "%lf,%lf,%lf,%lf", &box.left, &box.top, &box.right,
                       &box.bottom) == 4;
  }

 private:
  // A position past the end is taken as the end of the text. units_ must not be empty, or size() -
  // 1 would wrap; both callers check that first.
  uint32_t unit(uint32_t position) const {
    return units_[std::min<size_t>(position, units_.size() - 1)];
  }

  // Runs a script of the component's own in a world apart from the page's.
  std::optional<std::string> run(const std::string& script) {
    if (!view_) return std::nullopt;
    struct Result {
      bool done = false;
      std::optional<std::string> text;
    };
    // Shared with the callback, which holds its own reference on the heap: if the wait ends first,
    // a late answer still has somewhere to write, and the last holder frees it.
    auto result = std::make_shared<Result>();
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, kWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          // Takes back the reference made for the call, so it is freed on every way out.
          std::unique_ptr<std::shared_ptr<Result>> holder(static_cast<std::shared_ptr<Result>*>(data));
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
          if (value) {
            gchar* text = jsc_value_to_string(value);
            (*holder)->text = text ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          (*holder)->done = true;
        },
        new std::shared_ptr<Result>(result));
    // The callback arrives through this main context, so the loop has to keep dispatching until
    // done is set. When the time runs out, text is still empty and the caller gets no value.
    const gint64 end = g_get_monotonic_time() + kScriptSeconds * G_USEC_PER_SEC;
    while (!result->done && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    return result->text;
  }

  // Once the page is in, it never navigates.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<HtmlDocument*>(data);
    // Before completion the page's own load must pass, and responses are left to the default
    // handling. Later navigation and new-window requests are ignored, and TRUE keeps other
    // handlers from deciding them.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !self->loaded_) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  std::string content_;
  std::string baseUri_;
  std::function<void()> ready_;
  std::unique_ptr<html::WebBrowser> browser_;
  // Borrowed from browser_ and null until attach succeeds, which run tests before using it.
  WebKitWebView* view_ = nullptr;
  HWND display_ = nullptr;

  // The page does not act on a key the program took.
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<HtmlDocument*>(data);
    const UINT key = virtualKeyOf(e->keyval);
    // Keys without a virtual key go to the page, as do all keys once the display window is gone.
    if (!key || !self->display_ || !IsWindow(self->display_)) return FALSE;
    // A nonzero answer means the program took the key, and TRUE then stops GTK from passing it on.
    return SendMessageW(self->display_, WM_KEYDOWN, WPARAM(key), 0) ? TRUE : FALSE;
  }
  bool loaded_ = false;
  // For each byte of the text, the UTF-16 unit its character starts at, plus one entry for the
  // end; empty until the text is known.
  std::vector<uint32_t> units_;
};

}  // namespace

}  // namespace docview

// The module's one entry (kOpenHtmlEntry): the document, which the caller
// owns, or null.
extern "C" __attribute__((visibility("default"))) docview::ShownDocument* qorDocViewOpenHtml(const char* path,
                                                                                           int message) {
  using namespace docview;
  std::string content;
  // A message has no file its relative links could refer to, hence the blank base; a page gets its
  // own file's URI, so that pictures and styles beside it are found.
  if (message) {
    if (!messageHtml(path, content)) return nullptr;
    return new HtmlDocument(std::move(content), "about:blank");
  }
  bool ok = false;
  content = readAll(path, ok);
  if (!ok) return nullptr;
  return new HtmlDocument(std::move(content), html::fileUri(path));
}
