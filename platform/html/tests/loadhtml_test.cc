// Documents loaded from text, and keys offered to the host's filter.
#include "platform/html/browser.h"

#include "htmltest.h"
#include "runtime/testing/httpserver.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>

namespace {

using htmltest::pumpUntil;

class Loaded : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = htmltest::hostWindow();
    ASSERT_NE(host_, nullptr);
    browser_ = std::make_unique<html::WebBrowser>(host_, RECT{0, 0, 600, 400}, 1);
    browser_->Advise(&events_);
  }
  // The filter belongs to the thread and not to the browser, so it would outlive the test. Its
  // context is a local variable of the test body and is already gone here, so the filter is
  // removed before anything else is torn down.
  void TearDown() override {
    SetThreadMessageFilter(nullptr, nullptr);
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  // Compares with the count from before the call, so a test may load more than once. A load error
  // ends the wait early and is then reported by the last check.
  void load(const std::string& html) {
    const int before = events_.completes;
    ASSERT_EQ(browser_->LoadHtml(html), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return events_.completes > before || events_.errors > 0; }));
    ASSERT_EQ(events_.errors, 0);
  }
  // Sends a key press of `keyval` to the view as GTK would.
  bool press(guint keyval) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    GtkWidget* view = GTK_WIDGET(browser_->webView());
    // gdk_event_free releases the event's window, so the event is given a reference of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.keyval = keyval;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(
                                    gdk_display_get_default())));
    gboolean handled = FALSE;
    // The signal is emitted on the view directly, and handled tells whether a handler took the
    // key.
    g_signal_emit_by_name(view, "key-press-event", &event->key, &handled);
    gdk_event_free(event);
    return handled;
  }

  HWND host_ = nullptr;
  htmltest::Recorder events_;
  std::unique_ptr<html::WebBrowser> browser_;
};

}  // namespace

TEST_F(Loaded, TextBecomesADocumentWhosePicturesLoadUnderTheViewsRestrictions) {
  std::atomic<int> pictures{0}, movies{0};
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    if (request.path == "/pic.png") {
      ++pictures;
      answer.contentType = "image/png";
      answer.body = htmltest::pageSource("pic.png");
    } else {
      ++movies;
      answer.status = 404;
    }
    return answer;
  });
  // The restrictions are set before the document is loaded. Under this value the picture is
  // fetched, while the video is not requested and the script does not run.
  browser_->put_DownloadControl(0x40008790);
  load("<html><head><title>Item \xC3\xA9</title></head><body><img id=\"p\" src=\"" +
       server.url("/pic.png") + "\"><video src=\"" + server.url("/movie.webm") +
       "\" autoplay></video><script>document.title = 'ran'</script></body></html>");
  // A document made from text has no address of its own, so the view reports about:blank.
  EXPECT_EQ(browser_->LocationURL(), "about:blank");
  EXPECT_EQ(browser_->DocumentTitle(), "Item \xC3\xA9");
  // naturalWidth is 0 until the picture has been decoded, so it is polled until it shows the
  // picture's real width of 16.
  ASSERT_TRUE(pumpUntil([&] {
    return htmltest::evaluate(browser_->webView(), "document.getElementById('p').naturalWidth") ==
           "16";
  }));
  EXPECT_GT(pictures, 0);
  // Read after the picture has arrived, so the view has already worked through a fetch from the
  // same document.
  EXPECT_EQ(movies, 0);
  EXPECT_FALSE(browser_->IsDirty());
}

TEST_F(Loaded, AnEditableViewKeepsADocumentLoadedFromText) {
  browser_->put_DesignMode(true);
  load("<html><head><title>Note</title></head><body><div id=\"d\">&nbsp;</div></body></html>");
  EXPECT_EQ(htmltest::evaluate(browser_->webView(), "document.designMode"), "on");
  EXPECT_EQ(browser_->DocumentTitle(), "Note");
  EXPECT_FALSE(browser_->IsDirty());
}

TEST_F(Loaded, KeysPassTheThreadsFilterOnlyWhenAsked) {
  load("<html><body>text</body></html>");
  // The filter is a plain function without captures, so what it saw and what it should answer
  // travel through the context pointer. Messages are copied, as the pointer is good for the call
  // alone.
  struct Seen {
    std::vector<MSG> keys;
    bool take = false;
  } seen;
  SetThreadMessageFilter(
      [](void* context, MSG* msg) {
        auto* s = static_cast<Seen*>(context);
        s->keys.push_back(*msg);
        return s->take;
      },
      &seen);
  // The filter is already installed, so the empty list is due to the view's setting.
  press(GDK_KEY_Escape);
  EXPECT_TRUE(seen.keys.empty()) << "off by default";

  browser_->put_KeysPassMessageFilter(true);
  // The GTK key arrives as a key-down message with the Windows key code, addressed to the
  // control's own window.
  press(GDK_KEY_Escape);
  ASSERT_EQ(seen.keys.size(), 1u);
  EXPECT_EQ(seen.keys[0].message, WM_KEYDOWN);
  EXPECT_EQ(seen.keys[0].wParam, WPARAM(VK_ESCAPE));
  EXPECT_EQ(seen.keys[0].hwnd, browser_->window());
  // When the filter returns true, the key counts as handled and press reports it. The key code for
  // a letter is its capital, so the GTK key "s" (0x73) arrives as 'S' (0x53).
  seen.take = true;
  EXPECT_TRUE(press(GDK_KEY_s));
  ASSERT_EQ(seen.keys.size(), 2u);
  EXPECT_EQ(seen.keys[1].wParam, WPARAM('S'));
}
