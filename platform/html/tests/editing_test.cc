// The editable view of the note editor on real WebKit.
#include "platform/html/browser.h"

#include "htmltest.h"
#include "runtime/testing/httpserver.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

using htmltest::pumpUntil;

// A note file that lives for one test.
struct NoteFile {
  // The template's last four characters, ".htm", are the suffix, so mkstemps gets 4. It replaces
  // the six X in place, which is why path ends up holding the real name that the destructor
  // unlinks.
  explicit NoteFile(const std::string& html) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/note-XXXXXX.htm";
    const int fd = mkstemps(path.data(), 4);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, html.data(), html.size()), ssize_t(html.size()));
    close(fd);
    // GLib allocates the URI. It is copied into uri and then given back with g_free.
    gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    uri = text;
    g_free(text);
  }
  ~NoteFile() { unlink(path.c_str()); }
  std::string path;
  std::string uri;
};

class Editor : public ::testing::Test {
 protected:
  // Design mode goes on before the first navigation, so each test opens its note in an editable
  // view. ALinkNavigatesNowhere turns it off again for its first half.
  void SetUp() override {
    host_ = htmltest::hostWindow();
    ASSERT_NE(host_, nullptr);
    browser_ = std::make_unique<html::WebBrowser>(host_, RECT{0, 0, 600, 400}, 1);
    browser_->Advise(&events_);
    browser_->put_DesignMode(true);
  }
  // The browser lives in host_, so it is destroyed before the window. The IsWindow check covers a
  // host that is already gone.
  void TearDown() override {
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  // Waits for the first document of a test. The counters of events_ are not reset here, so a
  // second call in the same test would find completes above 0 and return before its own page had
  // loaded. A test that navigates again has to compare with a count it took before.
  void open(const NoteFile& note) {
    ASSERT_EQ(browser_->Navigate(note.uri), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return events_.completes > 0 || events_.errors > 0; }));
    ASSERT_EQ(events_.errors, 0);
  }
  // Selects the contents of the element with that id; the text selected.
  std::string select(const std::string& id) {
    // evaluate gives back the value of the script's last expression, here the text of the new
    // selection. Callers compare it with the expected words, which shows that the range was really
    // set.
    return htmltest::evaluate(browser_->webView(),
                              "var r = document.createRange();"
                              "r.selectNodeContents(document.getElementById('" + id + "'));"
                              "getSelection().removeAllRanges(); getSelection().addRange(r);"
                              "getSelection().toString()");
  }

  HWND host_ = nullptr;
  htmltest::Recorder events_;
  std::unique_ptr<html::WebBrowser> browser_;
};

}  // namespace

TEST_F(Editor, RunsNoPageScriptAndKeepsTheNotesTitle) {
  // The page tries to change its title in two ways, by a script element and by the error handler
  // of a picture that does not exist. If either ran, the title would read "x" or "y" instead of
  // "My note".
  NoteFile note("<html><head><title>My note</title></head><body><p id=\"word\">word</p>"
                "<script>document.title='x'</script>"
                "<img src=\"missing.png\" onerror=\"document.title='y'\"></body></html>");
  open(note);
  EXPECT_EQ(browser_->DocumentTitle(), "My note");
  EXPECT_EQ(htmltest::evaluate(browser_->webView(), "document.designMode"), "on");
  EXPECT_FALSE(browser_->IsDirty());
  // Setting the title counts as an edit: the note was unchanged just before, is dirty after, and
  // the new title stands in the HTML that would be saved.
  EXPECT_EQ(browser_->put_DocumentTitle("Renamed"), S_OK);
  EXPECT_TRUE(browser_->IsDirty());
  EXPECT_NE(browser_->DocumentHtml().find("<title>Renamed</title>"), std::string::npos);
}

TEST_F(Editor, BoldFontNameAndSizeApplyToTheSelectionAndReadBack) {
  NoteFile note("<html><body><p>A <span id=\"word\">word</span> here</p></body></html>");
  open(note);
  int selectionChanges = 0;
  // The selection is made by a script in the page, and the view reports it later through this
  // handler. The test waits for that report before it asks for the state of bold, so that the
  // answer belongs to the selected word.
  browser_->setSelectionChangeHandler([&] { ++selectionChanges; });
  ASSERT_EQ(select("word"), "word");
  ASSERT_TRUE(pumpUntil([&] { return selectionChanges > 0; }));
  EXPECT_EQ(browser_->QueryStatus(html::IDM_BOLD) & html::OLECMDF_LATCHED, 0u);
  EXPECT_EQ(browser_->Exec(html::IDM_BOLD, html::OLECMDEXECOPT_DODEFAULT, nullptr, nullptr), S_OK);
  EXPECT_NE(browser_->DocumentHtml().find("<b>word</b>"), std::string::npos)
      << browser_->DocumentHtml();
  const DWORD bold = browser_->QueryStatus(html::IDM_TRISTATEBOLD);
  // Three flags are required together: the command is known, can be used now and is switched on.
  // The mask leaves other bits out of the comparison, and the mixed state is checked by itself
  // below.
  EXPECT_EQ(bold & (html::OLECMDF_SUPPORTED | html::OLECMDF_ENABLED | html::OLECMDF_LATCHED),
            html::OLECMDF_SUPPORTED | html::OLECMDF_ENABLED | html::OLECMDF_LATCHED);
  EXPECT_EQ(bold & html::OLECMDF_NINCHED, 0u);

  // Exec works both ways for the font commands. With an input VARIANT it applies the value to the
  // selection, and with a null input and an output VARIANT it reads the current value back, a
  // string for the name and an integer for the size.
  VARIANT face;
  face.vt = VT_BSTR;
  face.bstrVal = "Liberation Serif";
  EXPECT_EQ(browser_->Exec(html::IDM_FONTNAME, 0, &face, nullptr), S_OK);
  VARIANT size;
  size.vt = VT_I4;
  size.lVal = 5;
  EXPECT_EQ(browser_->Exec(html::IDM_FONTSIZE, 0, &size, nullptr), S_OK);
  VARIANT value;
  EXPECT_EQ(browser_->Exec(html::IDM_FONTNAME, 0, nullptr, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(value.bstrVal, "Liberation Serif");
  EXPECT_EQ(browser_->Exec(html::IDM_FONTSIZE, 0, nullptr, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 5);
  // HTML font sizes run from 1 to 7, so 8 is refused as an argument. The refusal changes nothing
  // in the document, which leaves size 5 as the last edit for the undo below.
  size.lVal = 8;
  EXPECT_EQ(browser_->Exec(html::IDM_FONTSIZE, 0, &size, nullptr), E_INVALIDARG);

  // Undo takes the size back; commands the editor lacks are refused.
  EXPECT_EQ(browser_->Exec(html::IDM_UNDO, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(browser_->Exec(html::IDM_FONTSIZE, 0, nullptr, &value), S_OK);
  EXPECT_NE(value.lVal, 5);
  EXPECT_EQ(browser_->QueryStatus(12345), 0u);
  EXPECT_EQ(browser_->Exec(12345, 0, nullptr, nullptr), html::OLECMDERR_E_NOTSUPPORTED);
  // The tristate command can be queried, as above, but not executed. To switch bold, IDM_BOLD is
  // the command to use.
  EXPECT_EQ(browser_->Exec(html::IDM_TRISTATEBOLD, 0, nullptr, nullptr),
            html::OLECMDERR_E_NOTSUPPORTED);
}

TEST_F(Editor, AMixedSelectionIsNinched) {
  NoteFile note("<html><body><p id=\"mixed\"><b>bold</b> plain</p></body></html>");
  open(note);
  // The selection covers a bold word and a plain one, so bold is neither on nor off for the whole
  // of it. NINCHED is the flag for that mixed state.
  ASSERT_EQ(select("mixed"), "bold plain");
  EXPECT_TRUE(browser_->QueryStatus(html::IDM_TRISTATEBOLD) & html::OLECMDF_NINCHED);
}

TEST_F(Editor, TypingMakesTheNoteDirty) {
  NoteFile note("<html><body><p id=\"text\">text</p></body></html>");
  open(note);
  // The whole paragraph is selected, so the typed key replaces it: "text" becomes "a", not
  // "texta".
  ASSERT_EQ(select("text"), "text");
  EXPECT_FALSE(browser_->IsDirty());
  // Focus is set on both levels, the control's window and the GTK widget inside it, before the key
  // is sent.
  SetFocus(browser_->window());
  auto* view = GTK_WIDGET(browser_->webView());
  gtk_widget_grab_focus(view);
  // A key pressed on the view's own window, as the display delivers it.
  GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to the window and frees the key string. The event therefore
  // needs its own reference here and a string from g_strdup below.
  press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  press->key.send_event = TRUE;
  press->key.time = GDK_CURRENT_TIME;
  press->key.keyval = GDK_KEY_a;
  press->key.string = g_strdup("a");
  press->key.length = 1;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The keycode depends on the keyboard layout, so it is looked up in the display's keymap. If the
  // keymap has no entry for the letter, the field keeps the zero that gdk_event_new gave it.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        GDK_KEY_a, &keys, &count) && count > 0)
    press->key.hardware_keycode = guint16(keys[0].keycode);
  g_free(keys);
  // An event made by hand carries no device, so the seat's keyboard is set as its source.
  gdk_event_set_device(press, gdk_seat_get_keyboard(
                                  gdk_display_get_default_seat(gdk_display_get_default())));
  // The copy takes its own window reference and its own string, so press and release are both
  // freed below.
  GdkEvent* release = gdk_event_copy(press);
  release->type = GDK_KEY_RELEASE;
  gtk_main_do_event(press);
  gtk_main_do_event(release);
  gdk_event_free(press);
  gdk_event_free(release);
  // The key is handled in the page's process and the change is reported back later, so the dirty
  // flag is waited for and not read at once.
  ASSERT_TRUE(pumpUntil([&] { return browser_->IsDirty(); }));
  EXPECT_EQ(htmltest::evaluate(browser_->webView(), "document.getElementById('text').textContent"),
            "a");
  browser_->SetDirty(false);
  EXPECT_FALSE(browser_->IsDirty());
}

TEST_F(Editor, ALinkNavigatesNowhere) {
  std::atomic<int> requests{0};
  httptest::HttpServer server([&](const httptest::HttpRequest&) {
    ++requests;
    httptest::HttpAnswer answer;
    answer.contentType = "text/html";
    answer.body = "<title>elsewhere</title>";
    return answer;
  });
  const std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/away";
  NoteFile note("<html><body><a id=\"link\" href=\"" + target + "\">away</a></body></html>");
  // Outside design mode the same click leaves the note.
  browser_->put_DesignMode(false);
  open(note);
  htmltest::evaluate(browser_->webView(), "document.getElementById('link').click(); 1");
  // Two documents complete here, first the note and then the page behind the link. This half shows
  // that the click does navigate, without which the silence in the second half would mean nothing.
  ASSERT_TRUE(pumpUntil([&] { return requests > 0 && events_.completes == 2; }));
  EXPECT_EQ(browser_->LocationURL(), target);

  browser_->put_DesignMode(true);
  // The count starts again from zero, so that a request seen from here on comes from the view in
  // design mode. completes is remembered for the same reason, as two loads have already been
  // counted.
  requests = 0;
  const int completes = events_.completes;
  ASSERT_EQ(browser_->Navigate(note.uri), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return events_.completes > completes; }));
  htmltest::evaluate(browser_->webView(), "document.getElementById('link').click(); 1");
  // Beside the click, the page tries a change of location and a new window. The closing 1 gives
  // evaluate a plain number as its result. The check below has to watch for a request that should
  // not come, so a passing run spends the full three seconds there.
  htmltest::evaluate(browser_->webView(),
                     "location.href = '" + target + "'; window.open('" + target + "'); 1");
  // What the unrestricted view did at once does not happen here.
  EXPECT_FALSE(pumpUntil([&] { return requests > 0; }, 3));
  EXPECT_EQ(browser_->LocationURL(), note.uri);
}
