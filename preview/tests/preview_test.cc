// The preview window on real documents under Xvfb: requests read and
// deleted, terms highlighted in their colours on the screen, the match
// commands and Tab, and requests that fail.
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/docview/sccvw.h"
#include "platform/ui/beep.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/widget.h"
#include "preview/previewframe.h"
#include "skin/kivel.h"
#include "previewtest.h"
#include "runtime/testing/peakmemory.h"
#include "thumbmaker/tests/pictures.h"

#include <X11/extensions/Xcomposite.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace fs = std::filesystem;
using namespace previewtest;

namespace {

// Drives a CPreviewFrame over real documents and checks it through the view's SCCVW_ messages,
// through window and command state, and through pixels read back from the X server. A typical test
// writes a document and a request, calls open(), pumps messages until the match commands are
// enabled, then sends commands and compares selection, beeps and colours. The fixture holds one
// frame at a time, its own X connection for pixel reads, and the error texts raised through
// preview::showError. A test that opens several documents calls close() between them. GoogleTest
// takes ownership of the environment object registered here.
const auto* const session =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("preview-test"));

// The component's colours on the screen, by colour value.
const std::map<DWORD, uint32_t> kScreenColours = {
    {SCCVW_COLOUR_FIRST, 0xFFE600}, {SCCVW_COLOUR_SECOND, 0x73E073}, {SCCVW_COLOUR_THIRD, 0x80C7FF}};

// open() and close() bracket the life of one frame. Most pixel helpers go through ownTop(), which
// redirects the frame's X window once and remembers it by window handle; the highlight and text
// helpers ask the view by message. Rectangles given to the pixel helpers are in client coordinates
// of display(), the view's child window.
class PreviewTest : public ::testing::Test {
 protected:
  // Runs once, on the thread that later creates the frames: a COM apartment belongs to the thread
  // that entered it, and the common controls have to be ready before a frame builds its bars.
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    InitCommonControls();
  }
  void SetUp() override {
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    errors_.clear();
    // Messages land in errors_, so a test can count them and compare their wording. The hook has
    // to be in place before open(), since opening a bad request is what raises them.
    preview::showError = [this](const std::string& text) { errors_.push_back(text); };
  }
  void TearDown() override {
    // The frame goes first, while the X connection used to read it is still open. GoogleTest runs
    // TearDown even after a fatal failure in SetUp, so x_ can be null and frame_ unset here.
    close();
    if (x_) XCloseDisplay(x_);
  }

  // Opens the frame over a request argument as the program does, and waits
  // until the view has reported the document's match state.
  bool open(const std::string& argument, bool waitForState = true) {
    // The frame is given the address of loop_ and the current skin_, so a test sets skin_ before
    // this call. The assignment only releases an earlier frame object; DestroyWindow is called in
    // close() alone.
    frame_ = std::make_unique<CPreviewFrame>(&loop_, argument, [] {}, skin_);
    HWND hwnd = frame_->Create(nullptr, RECT{40, 40, 760, 560}, "qorPreview",
                               WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                               WS_EX_APPWINDOW | WS_EX_WINDOWEDGE);
    if (!hwnd) return false;
    frame_->ShowWindow(SW_SHOWNORMAL);
    // With waitForState false, true means no more than that the window was created. The tests of
    // failing requests open that way and look at requestFailed() and errors_ instead.
    return !waitForState || pumpUntil([&] { return frame_->matchStatesReceived() > 0; });
  }
  void close() {
    // The window is destroyed while its C++ object still exists, so messages sent during
    // destruction have a receiver; the object is released afterwards. Calling close() again, or
    // with no frame, does no harm because of the checks.
    if (frame_ && frame_->m_hWnd) DestroyWindow(frame_->m_hWnd);
    pumpUntil([] { return true; });
    frame_.reset();
    // The cached X window is forgotten along with the frame. Should a later frame get the same
    // handle value, ownTop() would otherwise go on naming a window that is gone.
    ownFrame_ = nullptr;
    ownTop_ = 0;
  }
  HWND view() const { return frame_->view().m_hWnd; }
  HWND display() const { return GetWindow(view(), GW_CHILD); }
  // SendMessageW returns after the handler has run, so a test can read selection() or the beep
  // count on the next line. The message reaches the frame whether or not the command is enabled.
  void command(UINT id) { SendMessageW(frame_->m_hWnd, WM_COMMAND, id, 0); }
  // LPARAM follows the Win32 key message layout: repeat count 1 in the low word and scan code 15,
  // the Tab key, from bit 16 on, which makes 983041.
  void tab() { SendMessageW(display(), WM_KEYDOWN, VK_TAB, LPARAM(1 | 15 << 16)); }
  // Matches are numbered from 0 in document order; -1 means that none is selected.
  int selection() { return int(SendMessageW(view(), SCCVW_GETSELECTION, 0, 0)); }
  // Covers each id from ID_MATCH_FIRST through ID_MATCH_LAST. allCommands(false) is not the
  // negation of allCommands(true): with some commands enabled and others disabled, both return
  // false.
  bool allCommands(bool enabled) {
    for (UINT id = ID_MATCH_FIRST; id <= ID_MATCH_LAST; ++id)
      if (frame_->commandEnabled(id) != enabled) return false;
    return true;
  }
  // Waits until a display rectangle (client coordinates) shows the colour
  // of `value` on at least a fifth of its pixels.
  bool showsColour(RECT r, DWORD value) { return showsRgb(r, kScreenColours.at(value), 0.2); }
  // Polls until more than `share` of the sampled pixels match. The outermost line of pixels on
  // each side is left out: RECT{2, 2, 78, 78} samples x and y from 3 to 76, which is 74 * 74 =
  // 5476 pixels, and a share of 0.95 then needs 5203 of them. What reaches past the right or
  // bottom edge of the image is not counted.
  bool showsRgb(RECT r, uint32_t rgb, double share) {
    const unsigned long top = ownTop();
    return pumpUntil([&] {
      // Each poll takes a new image, because painting may still be under way. An image that cannot
      // be had counts as "not yet", so it ends in a false result and not in a crash.
      XImage* image = top ? displayPixels(top) : nullptr;
      if (!image) return false;
      int hits = 0, all = 0;
      for (int y = r.top + 1; y < r.bottom - 1 && y < image->height; ++y)
        for (int x = r.left + 1; x < r.right - 1 && x < image->width; ++x, ++all) {
          const uint32_t p = uint32_t(XGetPixel(image, x, y));
          // Each channel may be off by up to 3. For 0xFFE600 a pixel of 0xFDE802 still counts,
          // being 2 away in all three channels. The whole condition is worth 0 or 1 and is added
          // to hits.
          hits += std::abs(int(p >> 16 & 0xFF) - int(rgb >> 16 & 0xFF)) <= 3 &&
                  std::abs(int(p >> 8 & 0xFF) - int(rgb >> 8 & 0xFF)) <= 3 &&
                  std::abs(int(p & 0xFF) - int(rgb & 0xFF)) <= 3;
        }
      XDestroyImage(image);
      // A rectangle without an interior, or one lying outside the image, leaves all at 0. The
      // first test makes that a miss and keeps the division from running.
      return all > 0 && double(hits) / all > share;
    }, 20);
  }
  // The rows of the display, top to bottom, that hold a dark pixel.
  std::vector<int> darkRows() {
    // Takes one snapshot without waiting, so callers poll it. A row is listed once, because the
    // scan leaves it at its first dark pixel, and rows come in ascending order, so front() and
    // back() bound the dark area. Dark means red, green and blue all below 96. The list is also
    // empty when no image could be read.
    std::vector<int> rows;
    const unsigned long top = ownTop();
    XImage* image = top ? displayPixels(top) : nullptr;
    if (!image) return rows;
    for (int y = 0; y < image->height; ++y)
      for (int x = 0; x < image->width; ++x) {
        const uint32_t p = uint32_t(XGetPixel(image, x, y));
        if ((p >> 16 & 0xFF) < 96 && (p >> 8 & 0xFF) < 96 && (p & 0xFF) < 96) {
          rows.push_back(y);
          break;
        }
      }
    XDestroyImage(image);
    return rows;
  }
  // The open frame's own picture (below), made at the first read.
  unsigned long ownTop() {
    if (!frame_ || !frame_->m_hWnd) return 0;
    // The picture is made once per window handle. When ownPicture() failed, ownTop_ stays 0 and
    // the next call tries again.
    if (ownFrame_ != frame_->m_hWnd || !ownTop_) {
      ownTop_ = ownPicture();
      ownFrame_ = frame_->m_hWnd;
      // What was drawn before the picture was kept is drawn again into it.
      if (ownTop_) InvalidateRect(display(), nullptr, FALSE);
    }
    return ownTop_;
  }
  // For a failure's message: where the display lies in the frame's own
  // picture, and the frame's rows that hold dark pixels (row:count).
  std::string pictureRows() {
    // Rows here count from the top of the top-level window, whereas darkRows() counts from the top
    // of the display; the position printed first relates the two. A row 70 with 12 dark pixels is
    // printed as "70:12", and rows without any are left out.
    const unsigned long top = ownTop();
    XWindowAttributes a{};
    if (!top || !XGetWindowAttributes(x_, top, &a)) return "no picture";
    POINT origin{0, 0};
    ClientToScreen(display(), &origin);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_, DefaultRootWindow(x_), top, origin.x, origin.y, &x, &y, &child);
    std::string out = "display at " + std::to_string(x) + "," + std::to_string(y) + " of " +
                      std::to_string(a.width) + "x" + std::to_string(a.height) + "; dark rows";
    XImage* image = XGetImage(x_, top, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    for (int row = 0; image && row < image->height; ++row) {
      int dark = 0;
      for (int column = 0; column < image->width; ++column) {
        const uint32_t p = uint32_t(XGetPixel(image, column, row));
        dark += (p >> 16 & 0xFF) < 96 && (p >> 8 & 0xFF) < 96 && (p & 0xFF) < 96;
      }
      if (dark) out += " " + std::to_string(row) + ":" + std::to_string(dark);
    }
    if (image) XDestroyImage(image);
    return out;
  }
  // The top-level window's X window, kept by the server in a picture of its
  // own from now on: tests run beside each other on one display, their
  // windows at the same place, and another's window in front would hide
  // this one's pixels from a read of the screen.
  unsigned long ownPicture() {
    unsigned long id = 0;
    // GTK is not thread-safe, so its widgets are asked on the main thread. The lambda writes to
    // the local id by reference, which relies on the call returning only after the lambda has run.
    // id stays 0 when there is no surface widget or when GDK's window is not an X11 one.
    RunOnMainThread([&] {
      GtkWidget* area = GetWindowSurfaceWidget(frame_->m_hWnd);
      GdkWindow* top = area ? gtk_widget_get_window(gtk_widget_get_toplevel(area)) : nullptr;
      if (top && GDK_IS_X11_WINDOW(top)) id = gdk_x11_window_get_xid(top);
    });
    if (id) {
      // Automatic redirection gives the window storage of its own while the server still copies it
      // to the screen. XSync waits until the server has handled the request: GTK draws over a
      // different connection, and the server promises no order between two connections.
      XCompositeRedirectWindow(x_, id, CompositeRedirectAutomatic);
      XSync(x_, False);
    }
    return id;
  }
  // The display's pixels in that picture.
  XImage* displayPixels(unsigned long top) {
    // The display's client origin is taken to screen coordinates and from there into the top-level
    // window, so pixel (0, 0) of the image is client point (0, 0). The caller releases the image
    // with XDestroyImage and has to expect null.
    POINT origin{0, 0};
    ClientToScreen(display(), &origin);
    RECT client;
    GetClientRect(display(), &client);
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(x_, DefaultRootWindow(x_), top, origin.x, origin.y, &x, &y, &child))
      return nullptr;
    return XGetImage(x_, top, x, y, unsigned(client.right), unsigned(client.bottom), AllPlanes, ZPixmap);
  }
  // The number a chunk request answers, and the chunk's text when 0.
  LRESULT rawText(DWORD chunk, std::string* text = nullptr) {
    SCCVWGETRAWTEXT request{};
    request.dwSize = sizeof request;
    request.dwChunkId = chunk;
    const LRESULT answer = SendMessageW(view(), SCCVW_GETRAWTEXT, 0, LPARAM(&request));
    if (answer == 0) {
      // The length comes from dwTextSize, so a zero byte inside the text does not cut it short.
      // With an answer of 0 the memory block is the caller's, and it is unlocked and freed even
      // when no text was asked for.
      if (text) text->assign(static_cast<const char*>(GlobalLock(request.hText)), request.dwTextSize);
      GlobalUnlock(request.hText);
      GlobalFree(request.hText);
    }
    return answer;
  }
  SCCVWHIGHLIGHTINFO highlight(int index) {
    SCCVWHIGHLIGHTINFO info{};
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a failure the caller goes on with a struct that
    // started zeroed.
    EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, WPARAM(index), LPARAM(&info)), 0) << index;
    return info;
  }
  // Walks the match commands (and Tab) over `count` matches.
  void walk(int count) {
    // Needs at least two matches, since Previous from the last one is expected to land on count -
    // 2 without a beep. Beeps are compared with the count at entry, as the counter is not reset.
    // With count 3: First gives 0, Next 1 and 2, Previous 1, Last 2; two more Next beep and stay
    // on 2; Tab wraps to 0 and moves on to 1; Previous from 0 makes the third beep. The walk ends
    // on match 0.
    const uint64_t beeps = MessageBeepCount();
    command(ID_MATCH_FIRST);
    EXPECT_EQ(selection(), 0);
    for (int i = 1; i < count; ++i) {
      command(ID_MATCH_NEXT);
      EXPECT_EQ(selection(), i);
    }
    command(ID_MATCH_PREVIOUS);
    EXPECT_EQ(selection(), count - 2);
    command(ID_MATCH_LAST);
    EXPECT_EQ(selection(), count - 1);
    EXPECT_EQ(MessageBeepCount(), beeps);
    // Next at the last match beeps and keeps it.
    command(ID_MATCH_NEXT);
    EXPECT_EQ(MessageBeepCount(), beeps + 1);
    EXPECT_EQ(selection(), count - 1);
    command(ID_MATCH_NEXT);
    EXPECT_EQ(selection(), count - 1);
    EXPECT_EQ(MessageBeepCount(), beeps + 2);
    // Tab there goes to the first, without a beep.
    tab();
    EXPECT_EQ(selection(), 0);
    tab();
    EXPECT_EQ(selection(), 1);
    EXPECT_EQ(MessageBeepCount(), beeps + 2);
    command(ID_MATCH_FIRST);
    command(ID_MATCH_PREVIOUS);
    EXPECT_EQ(selection(), 0);
    EXPECT_EQ(MessageBeepCount(), beeps + 3);
  }

  // Opened anew for each test and used for the pixel reads; GTK has its own connection.
  Display* x_ = nullptr;
  // Read together with ownTop_: the X window id there is good only while the open frame has this
  // handle.
  HWND ownFrame_ = nullptr;
  unsigned long ownTop_ = 0;
  // Not owned. The object has to outlive the frame opened with it.
  Kivels::CKivel* skin_ = nullptr;  // the frame's skin object, if any
  // Declared before frame_, which holds its address: members are destroyed in reverse order, so
  // the loop outlives the frame.
  CMessageLoop loop_;
  std::unique_ptr<CPreviewFrame> frame_;
  std::vector<std::string> errors_;
};

}  // namespace

// The colours are checked against an independent source: poppler says where each word lies on page
// 1, and the display has to show the term's colour there. The view's own highlight list is
// compared separately afterwards.
TEST_F(PreviewTest, APdfRequestShowsItsTermsInTheirColoursAndWalksTheMatches) {
  const std::string pdf = temporaryFolder() + "/report.pdf";
  writePdf(pdf, {"Tax on income", "Income before Tax", "tax and income"});
  const std::string request = writeRequest(pdf, {"Tax", "income"});
  ASSERT_TRUE(open("\"" + request + "\""));
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), "Brevimark Lumora - Preview of: report.pdf");
  EXPECT_FALSE(exists(request));
  EXPECT_TRUE(errors_.empty());
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));

  // Where poppler finds the words on page 1, drawn at 96 pixels per inch.
  gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  ASSERT_NE(document, nullptr);
  PopplerPage* page = poppler_document_get_page(document, 0);
  double pageWidth = 0, pageHeight = 0;
  poppler_page_get_size(page, &pageWidth, &pageHeight);
  for (const auto& [word, colour] :
       {std::pair{"Tax", SCCVW_COLOUR_FIRST}, std::pair{"income", SCCVW_COLOUR_SECOND}}) {
    GList* found = poppler_page_find_text(page, word);
    ASSERT_NE(found, nullptr) << word;
    const auto* r = static_cast<PopplerRectangle*>(found->data);
    // Poppler counts in points from the bottom left, the display in pixels from the top left.
    // Hence 72 points become 96 pixels, and y is subtracted from the page height, which turns y2,
    // the upper edge, into the top. One pixel is taken off each side for rounding. The box serves
    // as client coordinates unchanged, so page 1 has to lie unscrolled at the display's origin.
    const double scale = 96.0 / 72.0;
    const RECT box{LONG(r->x1 * scale + 1), LONG((pageHeight - r->y2) * scale + 1),
                   LONG(r->x2 * scale - 1), LONG((pageHeight - r->y1) * scale - 1)};
    EXPECT_TRUE(showsColour(box, colour)) << word;
    g_list_free_full(found, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
  }
  g_object_unref(page);
  g_object_unref(document);

  // Tax, income; Income, Tax; tax, income: six matches in document order.
  EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, 6, 0), SCCVW_NOMATCH);
  // A colour follows its term's place in the request: Tax, the first, is 188 and income 10. Case
  // is ignored, so page 2, "Income before Tax", gives 10 and then 188.
  const DWORD colours[] = {188, 10, 10, 188, 188, 10};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(highlight(i).dwColour, colours[i]) << i;
  walk(6);
}

// Only the pages on the screen are drawn: the last match, on page 3, is
// scrolled into view with its page's text over its highlight.
TEST_F(PreviewTest, APdfPageScrolledIntoViewIsDrawnWithItsText) {
  const std::string pdf = temporaryFolder() + "/pages.pdf";
  writePdf(pdf, {"Tax on income", "Income before Tax", "tax and income"});
  ASSERT_TRUE(open("\"" + writeRequest(pdf, {"income"}) + "\""));
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));
  // The picture is kept before the jump to the last match, so what scrolling draws goes into it.
  const unsigned long top = ownPicture();
  ASSERT_NE(top, 0u);
  command(ID_MATCH_LAST);
  EXPECT_EQ(selection(), 2);

  // Where "income" starts on page 3 (on page 1 it starts elsewhere).
  gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
  PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  ASSERT_NE(document, nullptr);
  // Page indexes start at 0, so 2 is the third page. There the word follows "tax and ", while on
  // page 2 it opens the line; its left edge therefore tells the pages apart.
  PopplerPage* page = poppler_document_get_page(document, 2);
  GList* found = poppler_page_find_text(page, "income");
  ASSERT_NE(found, nullptr);
  // Only x is kept for the comparison, because y on the screen depends on how far the view has
  // scrolled.
  const int left = int(static_cast<PopplerRectangle*>(found->data)->x1 * 96.0 / 72.0);
  g_list_free_full(found, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
  g_object_unref(page);
  g_object_unref(document);

  // A row of the highlight: its colour from the word's left edge, and the
  // word's dark strokes inside it.
  const uint32_t colour = kScreenColours.at(SCCVW_COLOUR_FIRST);
  // Both are set anew on each poll, so counts from several images do not add up. They live outside
  // the lambda because the failure message prints the values of the last poll.
  int spanLeft = -1, darkInside = 0;
  EXPECT_TRUE(pumpUntil(
      [&] {
        RECT client;
        GetClientRect(display(), &client);
        XImage* image = displayPixels(top);
        if (!image) return false;
        spanLeft = -1;
        darkInside = 0;
        // A row's span runs from its first to its last pixel of exactly the highlight colour, and
        // rows without one are skipped. spanLeft ends as the leftmost start over all rows, so a
        // highlight of page 2 still in sight would pull it left and fail the check. Dark pixels
        // are counted strictly inside the span, where they can only be drawn over the highlight.
        for (int y = 0; y < client.bottom; ++y) {
          int first = -1, last = -1;
          for (int x = 0; x < client.right; ++x)
            if ((uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF) == colour) {
              if (first < 0) first = x;
              last = x;
            }
          if (first < 0) continue;
          if (spanLeft < 0 || first < spanLeft) spanLeft = first;
          for (int x = first + 1; x < last; ++x) {
            const uint32_t p = uint32_t(XGetPixel(image, x, y));
            darkInside += (p >> 16 & 0xFF) < 96 && (p >> 8 & 0xFF) < 96 && (p & 0xFF) < 96;
          }
        }
        XDestroyImage(image);
        return std::abs(spanLeft - left) <= 3 && darkInside > 20;
      },
      20))
      << "highlight from x " << spanLeft << " (page 3's word at " << left << "), " << darkInside
      << " dark pixels inside";
}

TEST_F(PreviewTest, ATextFileWithZeroBytesBetweenWords) {
  const std::string text = temporaryFolder() + "/notes.txt";
  // The length is passed because a string built from the bare literal would end at the first zero
  // byte, after "alpha".
  writeFile(text, std::string("alpha\0\0Tax\0income\nsecond line: INCOME before tax\n", 49));
  const std::string request = writeRequest(text, {"tax", "Income"});
  ASSERT_TRUE(open("\"" + request + "\""));
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), "Brevimark Lumora - Preview of: notes.txt");
  EXPECT_FALSE(exists(request));
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));
  // Offsets count the zero bytes, and end is one past the last byte. "alpha" takes 0 to 4 and two
  // zeros 5 and 6, so Tax is 7 to 10; after one more zero income is 11 to 17. The line break is at
  // 17 and "second line: " has 13 bytes from 18 on, which puts INCOME at 31.
  const struct {
    DWORD start, end, colour;
  } expected[] = {{7, 10, 188}, {11, 17, 10}, {31, 37, 10}, {45, 48, 188}};
  for (int i = 0; i < 4; ++i) {
    const SCCVWHIGHLIGHTINFO info = highlight(i);
    EXPECT_EQ(info.dwStart, expected[i].start) << i;
    EXPECT_EQ(info.dwEnd, expected[i].end) << i;
    EXPECT_EQ(info.dwColour, expected[i].colour) << i;
    EXPECT_TRUE(showsColour(RECT{info.left, info.top, info.right, info.bottom}, info.dwColour)) << i;
  }
  EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, 4, 0), SCCVW_NOMATCH);
  walk(4);
}

// The program's skin object is never loaded: the frame stays a standard
// window. A loaded skin would bind it to its component "viewer".
TEST_F(PreviewTest, TheFrameIsBoundToTheSkinComponentViewerOnlyWhenItsSkinIsLoaded) {
  const std::string text = temporaryFolder() + "/skinned.txt";
  writeFile(text, "one tax line\n");
  const std::string skins = std::string(LUMORA_BUILD_DIR) + "/skin/skins";
  // Both outlive the loop, and each frame is closed at the end of its round, so no frame is left
  // holding a skin object that has been destroyed.
  Kivels::CKivel unloaded(skins), loaded(skins);
  ASSERT_TRUE(loaded.load("default"));
  const struct {
    const char* name;
    Kivels::CKivel* skin;
    bool bound;
  } cases[] = {{"no skin object", nullptr, false}, {"not loaded", &unloaded, false}, {"loaded", &loaded, true}};
  for (const auto& c : cases) {
    skin_ = c.skin;
    ASSERT_TRUE(open("\"" + writeRequest(text, {"tax"}) + "\"")) << c.name;
    EXPECT_EQ(frame_->getWindowSkin() != nullptr, c.bound) << c.name;
    if (c.bound) {
      EXPECT_EQ(frame_->getWindowSkin(),
                loaded.getComponentSet("viewer")->getWindowComponent("viewer", frame_->m_hWnd)) << c.name;
    }
    // The document shows either way.
    const SCCVWHIGHLIGHTINFO info = highlight(0);
    EXPECT_TRUE(showsColour(RECT{info.left, info.top, info.right, info.bottom}, info.dwColour)) << c.name;
    close();
  }
  // TearDown runs after the local skin objects are gone, so the fixture gives up its pointer to
  // them here.
  skin_ = nullptr;
}

// Covers text laid out by a web page: highlights have to be found both in a paragraph and in a
// table cell. The script would change the title and add text if it ran, so the window title and
// the raw text both show that it did not.
TEST_F(PreviewTest, AnHtmlPageInAParagraphAndATableCellWithoutItsScript) {
  const std::string page = temporaryFolder() + "/page.html";
  writeFile(page,
            "<html><head><title>Original</title><script>document.title='Changed';"
            "document.write('SCRIPTRAN');</script></head><body><p>Income Tax is due.</p>"
            "<table><tr><td>a cell with tax</td></tr></table>"
            "<img src=\"http://127.0.0.1:9/away.png\"></body></html>");
  const std::string request = writeRequest(page, {"tax", "income"});
  ASSERT_TRUE(open("\"" + request + "\""));
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), "Brevimark Lumora - Preview of: page.html");
  EXPECT_FALSE(exists(request));
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));

  // The page's text as the view was given it: the script wrote nothing.
  SCCVWGETRAWTEXT text{};
  text.dwSize = sizeof text;
  ASSERT_EQ(SendMessageW(view(), SCCVW_GETRAWTEXT, 0, LPARAM(&text)), 0);
  const std::string chunk(static_cast<const char*>(GlobalLock(text.hText)), text.dwTextSize);
  GlobalUnlock(text.hText);
  GlobalFree(text.hText);
  // Paragraph and cell follow each other without a separator. The page's title, the script's
  // source and what it would have written are all absent.
  EXPECT_EQ(chunk, "Income Tax is due.a cell with tax");

  // "Income" is the second term of the request, "Tax" and "tax" the first.
  const DWORD colours[] = {10, 188, 188};
  for (int i = 0; i < 3; ++i) {
    const SCCVWHIGHLIGHTINFO info = highlight(i);
    EXPECT_EQ(info.dwColour, colours[i]) << i;
    // showsRgb leaves out one pixel on each side, so a width of at least 5 still gives it 3
    // columns to sample.
    EXPECT_GT(info.right - info.left, 4) << i;
    EXPECT_TRUE(showsColour(RECT{info.left, info.top, info.right, info.bottom}, info.dwColour)) << i;
  }
  EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, 3, 0), SCCVW_NOMATCH);
  walk(3);
}

// A key pressed in the page's own view, as GTK delivers it to the web view.
gboolean pressInPage(HWND browser, guint keyval) {
  // The page is taken to be the first child of the browser's surface widget. FALSE can mean that
  // the key was not taken, but also that there is no page or that it has no window yet.
  GtkWidget* surface = GetWindowSurfaceWidget(browser);
  if (!surface) return FALSE;
  GList* children = gtk_container_get_children(GTK_CONTAINER(surface));
  GtkWidget* page = children ? GTK_WIDGET(children->data) : nullptr;
  // Frees the list only; the widgets in it still belong to the container.
  g_list_free(children);
  if (!page || !gtk_widget_get_window(page)) return FALSE;
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
  // Without it the page's window would lose a reference it still relies on.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(page)));
  event->key.keyval = keyval;
  event->key.time = GDK_CURRENT_TIME;
  // The handlers run inside this call, so the selection can be checked as soon as it returns.
  const gboolean taken = gtk_widget_event(page, event);
  gdk_event_free(event);
  return taken;
}

TEST_F(PreviewTest, KeysPressedInAnHtmlPageReachTheProgramFirst) {
  const std::string page = temporaryFolder() + "/keys.html";
  writeFile(page, "<html><body><p>tax one</p><p>tax two</p><p>tax three</p></body></html>");
  ASSERT_TRUE(open("\"" + writeRequest(page, {"tax"}) + "\""));
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));
  HWND browser = GetWindow(display(), GW_CHILD);
  ASSERT_NE(browser, nullptr);
  const uint64_t beeps = MessageBeepCount();
  // Starting on the last of three matches makes the first Tab wrap from 2 to 0 and the second step
  // on to 1.
  command(ID_MATCH_LAST);
  ASSERT_EQ(selection(), 2);
  // Tab at the last match: the program takes it, the first is selected
  // without a beep, and the page does not act on it.
  EXPECT_TRUE(pressInPage(browser, GDK_KEY_Tab));
  EXPECT_EQ(selection(), 0);
  EXPECT_TRUE(pressInPage(browser, GDK_KEY_Tab));
  EXPECT_EQ(selection(), 1);
  EXPECT_EQ(MessageBeepCount(), beeps);
}

TEST_F(PreviewTest, FourTermsTakeTheThreeColoursInTurn) {
  const std::string text = temporaryFolder() + "/four.txt";
  writeFile(text, "four three two one\n");
  // The empty term is dropped before colours are given out, so "two" gets the second colour
  // although it stands third in the request. With three colours in turn, "four" gets the first one
  // again. The text names the terms in reverse, hence the order of the list below.
  ASSERT_TRUE(open("\"" + writeRequest(text, {"one", "", "two", "three", "four"}) + "\""));
  const DWORD colours[] = {188, 247, 10, 188};  // four, three, two, one
  for (int i = 0; i < 4; ++i) EXPECT_EQ(highlight(i).dwColour, colours[i]) << i;
}

TEST_F(PreviewTest, ADocumentWithoutMatchesKeepsTheCommandsDisabledAndIgnoresTab) {
  const std::string text = temporaryFolder() + "/plain.txt";
  writeFile(text, "nothing to find here\n");
  // Three ways to have no match: a term that does not occur, no terms, and a lone empty term,
  // which is left out of the scan.
  for (const std::vector<std::string>& terms : {std::vector<std::string>{"absent"}, {}, {""}}) {
    ASSERT_TRUE(open("\"" + writeRequest(text, terms) + "\""));
    EXPECT_TRUE(allCommands(false));
    const uint64_t beeps = MessageBeepCount();
    tab();
    EXPECT_EQ(selection(), -1);
    EXPECT_EQ(MessageBeepCount(), beeps);
    // Sent straight to the frame, the command arrives although it is disabled. It selects nothing
    // and beeps once, whereas Tab above stays silent.
    command(ID_MATCH_FIRST);
    EXPECT_EQ(selection(), -1);
    EXPECT_EQ(MessageBeepCount(), beeps + 1);
    close();
  }
}

// Checks how the frame is put together, from the rebar's bands down to a mouse click that has to
// travel from the toolbar through the rebar and the frame to the view.
TEST_F(PreviewTest, TheMenuAndTheMatchBarSitInBandsAboveTheViewAndTheBarsButtonsCommand) {
  const std::string document = temporaryFolder() + "/bars.txt";
  writeFile(document, "alpha beta alpha beta alpha\n");
  ASSERT_TRUE(open("\"" + writeRequest(document, {"alpha"}) + "\""));
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));
  HWND rebar = frame_->rebar(), commandBar = frame_->commandBar(), matchBar = frame_->matchBar();
  ASSERT_TRUE(rebar && commandBar && matchBar);
  EXPECT_EQ(GetDlgCtrlID(rebar), 59392);
  // Two bands in two rows: the menu and the match bar each have a row of their own.
  EXPECT_EQ(SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(rebar, RB_GETROWCOUNT, 0, 0), 2);
  EXPECT_EQ(GetParent(commandBar), rebar);
  EXPECT_EQ(GetParent(matchBar), rebar);
  // Menu 128 in the command bar; the bar's buttons in their own order.
  char text[64] = {};
  TBBUTTONINFOW info;
  // TBIF_BYINDEX makes the message's WPARAM a position. Without it the 0 and 1 passed below would
  // be read as command ids.
  info.dwMask = TBIF_BYINDEX | TBIF_TEXT;
  info.pszText = text;
  info.cchText = sizeof text;
  ASSERT_EQ(SendMessageW(commandBar, TB_BUTTONCOUNT, 0, 0), 2);
  SendMessageW(commandBar, TB_GETBUTTONINFOW, 0, LPARAM(&info));
  EXPECT_STREQ(text, "&File");
  SendMessageW(commandBar, TB_GETBUTTONINFOW, 1, LPARAM(&info));
  EXPECT_STREQ(text, "&View");
  const int order[] = {ID_MATCH_FIRST, ID_MATCH_PREVIOUS, ID_MATCH_NEXT, ID_MATCH_LAST};
  const char* names[] = {"First Match", "Previous Match", "Next Match", "Last Match"};
  for (int i = 0; i < 4; ++i) {
    // This message and TB_GETBUTTONTEXTW take the command id, so the loop checks that each id sits
    // at its expected position and carries the right label.
    EXPECT_EQ(SendMessageW(matchBar, TB_COMMANDTOINDEX, order[i], 0), i);
    SendMessageW(matchBar, TB_GETBUTTONTEXTW, order[i], LPARAM(text));
    EXPECT_STREQ(text, names[i]);
  }
  // The view lies below the bars.
  RECT bar, shown;
  GetWindowRect(rebar, &bar);
  GetWindowRect(view(), &shown);
  // Both rectangles are in screen coordinates, so equal values mean that the view starts right
  // under the bars, with no gap and no overlap.
  EXPECT_EQ(shown.top, bar.bottom);
  // A click on the bar's Next Match reaches the view through the rebar.
  command(ID_MATCH_FIRST);
  ASSERT_EQ(selection(), 0);
  RECT next;
  // TB_GETRECT takes a command id and answers in the toolbar's client coordinates, which is what
  // the mouse messages expect in LPARAM.
  SendMessageW(matchBar, TB_GETRECT, ID_MATCH_NEXT, LPARAM(&next));
  const LPARAM at = MAKELPARAM((next.left + next.right) / 2, (next.top + next.bottom) / 2);
  // A toolbar button sends its command when the mouse button is released over it, so both messages
  // are needed.
  SendMessageW(matchBar, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(matchBar, WM_LBUTTONUP, 0, at);
  EXPECT_EQ(selection(), 1);
}

// Covers the branch in which the argument carries no enclosing quotes: the same path has to load,
// and the request is deleted as usual.
TEST_F(PreviewTest, ARequestPathNotInQuotesIsUsedWhole) {
  const std::string text = temporaryFolder() + "/whole.txt";
  writeFile(text, "a tax\n");
  const std::string request = writeRequest(text, {"tax"});
  ASSERT_TRUE(open(request));
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(exists(request));
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), "Brevimark Lumora - Preview of: whole.txt");
}

TEST_F(PreviewTest, RequestsThatAreNotDeleted) {
  const std::string text = temporaryFolder() + "/kept.txt";
  writeFile(text, "a tax\n");
  // A subfolder of the temporary folder is enough to keep a request, because deletion requires the
  // file to lie directly in the temporary folder.
  const fs::path outside = fs::path(temporaryFolder()) / "outside";
  fs::create_directories(outside);

  // Outside the temporary folder: shown, and kept.
  const std::string elsewhere = writeRequest(text, {"tax"}, outside.string());
  ASSERT_TRUE(open("\"" + elsewhere + "\""));
  EXPECT_TRUE(exists(elsewhere));
  EXPECT_FALSE(frame_->view().requestFailed());
  close();

  // Not XML, another root: the message, kept, and nothing opened.
  const struct {
    const char* name;
    const char* content;
  } rows[] = {{"prvA001.xml", "not XML at all"},
              {"prvA002.xml", "<configuration><file>/etc/hostname</file></configuration>"}};
  for (const auto& row : rows) {
    const std::string path = temporaryFolder() + "/" + row.name;
    writeFile(path, row.content);
    errors_.clear();
    open("\"" + path + "\"", false);
    EXPECT_TRUE(frame_->view().requestFailed()) << row.name;
    EXPECT_TRUE(exists(path)) << row.name;
    ASSERT_EQ(errors_.size(), 1u) << row.name;
    EXPECT_EQ(errors_[0], "Cannot open Preview Request file: " + path);
    close();
  }
}

// Two more ways to fail, each with exactly one message: a well-formed request that names no
// document, and a request file that does not exist.
TEST_F(PreviewTest, ARequestWithoutADocumentPathShowsTheMessageOnce) {
  const std::string path = temporaryFolder() + "/prvB001.xml";
  writeFile(path, "<preview><terms><term>x</term></terms></preview>");
  open("\"" + path + "\"", false);
  EXPECT_TRUE(frame_->view().requestFailed());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Cannot open Preview Request file: " + path);
  // With no document to name, the title is still the one given to Create in open().
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), "qorPreview");
  close();
  errors_.clear();
  const std::string missing = temporaryFolder() + "/prvB002.xml";
  open("\"" + missing + "\"", false);
  EXPECT_TRUE(frame_->view().requestFailed());
  EXPECT_EQ(errors_.size(), 1u);
}

// The two halves differ in colour, so a picture that is scaled, shifted or mirrored would miss at
// least one of the rectangles sampled below.
TEST_F(PreviewTest, APictureIsDrawnAtItsOwnSizeAndHasNoText) {
  // Left half blue, right half orange, 160 by 80 pixels.
  const std::string picture = temporaryFolder() + "/photo.png";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 80);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0x20 / 255.0, 0x40 / 255.0, 0xC0 / 255.0);
  cairo_rectangle(cr, 0, 0, 80, 80);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0xE0 / 255.0, 0x80 / 255.0, 0x10 / 255.0);
  cairo_rectangle(cr, 80, 0, 80, 80);
  cairo_fill(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, picture.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);

  const std::string request = writeRequest(picture, {"photo"});
  ASSERT_TRUE(open("\"" + request + "\""));
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), "Brevimark Lumora - Preview of: photo.png");
  EXPECT_FALSE(exists(request));
  EXPECT_TRUE(errors_.empty());
  // The rectangles stay 2 pixels away from the picture's edges and from the seam at x = 80, and
  // the share of 0.95 leaves little room for anything but the plain colour.
  EXPECT_TRUE(showsRgb(RECT{2, 2, 78, 78}, 0x2040C0, 0.95));
  EXPECT_TRUE(showsRgb(RECT{82, 2, 158, 78}, 0xE08010, 0.95));
  // Beyond the picture the display is white.
  EXPECT_TRUE(showsRgb(RECT{170, 2, 260, 78}, 0xFFFFFF, 0.95));
  EXPECT_TRUE(showsRgb(RECT{2, 90, 158, 140}, 0xFFFFFF, 0.95));
  // The answer 2 means that there is no such chunk of text. The term "photo" occurs in the file's
  // name only, and that is not searched.
  EXPECT_EQ(rawText(0), 2);
  EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, 0, 0), SCCVW_NOMATCH);
  EXPECT_TRUE(allCommands(false));
}

// The picture decoder and the sound libraries it brings are loaded for the
// first picture, never for a PDF or a text; a picture shows after them.
TEST_F(PreviewTest, OnlyAPictureLoadsThePictureDecoder) {
  auto decoderLoaded = [] {
    // RTLD_NOLOAD finds the library only if the process already has it and loads nothing. A handle
    // obtained this way still adds a reference, which dlclose gives back, so asking does not
    // change the answer.
    void* handle = dlopen("libSDL_image-1.2.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
  };
  // Holds only in a process that has not shown a picture before, as the decoder stays loaded once
  // it is in.
  ASSERT_FALSE(decoderLoaded());
  const std::string pdf = temporaryFolder() + "/report.pdf";
  writePdf(pdf, {"Tax on income"});
  const std::string text = temporaryFolder() + "/notes.txt";
  writeFile(text, "tax and income\n");
  const std::string picture = temporaryFolder() + "/square.png";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 40);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0x20 / 255.0, 0x40 / 255.0, 0xC0 / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, picture.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  // In this order: once loaded, the decoder stays.
  const struct {
    const std::string& document;
    bool loaded;
  } rows[] = {{pdf, false}, {text, false}, {picture, true}};
  for (const auto& row : rows) {
    ASSERT_TRUE(open("\"" + writeRequest(row.document, {"tax"}) + "\"")) << row.document;
    EXPECT_EQ(decoderLoaded(), row.loaded) << row.document;
    if (row.loaded) {
      EXPECT_TRUE(showsRgb(RECT{2, 2, 38, 38}, 0x2040C0, 0.95));
    }
    close();
  }
}

// The first message offers the same mail as plain text and as HTML, and the HTML part has to win.
// The second has only plain text, in which "<on>" must appear as written and not be taken for a
// tag. The search terms also occur in the Subject lines, which must not show up in the text.
TEST_F(PreviewTest, AMessageShowsItsHtmlBodyElseItsTextBody) {
  const struct {
    const char* name;
    const char* message;
    const char* text;  // the view's text
    std::vector<DWORD> colours;
  } rows[] = {
      {"letter.eml",
       "From: a@example.org\nTo: b@example.org\nSubject: tax\nMIME-Version: 1.0\n"
       "Content-Type: multipart/alternative; boundary=\"XX\"\n\n"
       "--XX\nContent-Type: text/plain; charset=utf-8\n\nplain words only\n"
       "--XX\nContent-Type: text/html; charset=utf-8\n\n"
       "<html><head><script>document.title='Changed';document.write('SCRIPTRAN');</script></head>"
       "<body><p>Income and Tax in the <b>HTML</b> body</p></body></html>\n--XX--\n",
       "Income and Tax in the HTML body", {10, 188}},
      {"note.eml",
       "From: a@example.org\nSubject: income\nMIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=utf-8\n\nTax <on> income\n",
       "Tax <on> income\n", {188, 10}},
  };
  for (const auto& row : rows) {
    const std::string message = temporaryFolder() + "/" + row.name;
    writeFile(message, row.message);
    const std::string request = writeRequest(message, {"tax", "income"});
    ASSERT_TRUE(open("\"" + request + "\"")) << row.name;
    EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), std::string("Brevimark Lumora - Preview of: ") + row.name);
    EXPECT_FALSE(exists(request)) << row.name;
    ASSERT_TRUE(pumpUntil([&] { return allCommands(true); })) << row.name;
    std::string text;
    ASSERT_EQ(rawText(0, &text), 0) << row.name;
    EXPECT_EQ(text, row.text) << row.name;
    // Chunk 1 does not exist: the body is a single chunk.
    EXPECT_EQ(rawText(1), 2) << row.name;
    for (size_t i = 0; i < row.colours.size(); ++i) {
      const SCCVWHIGHLIGHTINFO info = highlight(int(i));
      EXPECT_EQ(info.dwColour, row.colours[i]) << row.name << " " << i;
      EXPECT_TRUE(showsColour(RECT{info.left, info.top, info.right, info.bottom}, info.dwColour))
          << row.name << " " << i;
    }
    EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, WPARAM(row.colours.size()), 0), SCCVW_NOMATCH);
    // Each row has two matches, the smallest number that walk() can handle.
    walk(int(row.colours.size()));
    close();
  }
}

// A document that cannot be shown is not a failed request: the title is set, the request is
// deleted and no error is raised. Since each file holds the term, a match would mean that its raw
// bytes had been searched.
TEST_F(PreviewTest, WhatCannotBeShownGetsAOneLineNoticeWithoutText) {
  // An unknown type, a damaged picture and a damaged PDF, each holding the
  // term as bytes.
  const struct {
    const char* name;
    const char* content;
  } rows[] = {{"figures.xyz", "tax tax tax\nincome\n"},
              {"broken.png", "\x89PNG but no tax in a picture"},
              {"broken.pdf", "%PDF-1.4 no tax in a document\n"}};
  for (const auto& row : rows) {
    const std::string document = temporaryFolder() + "/" + row.name;
    writeFile(document, row.content);
    const std::string request = writeRequest(document, {"tax"});
    ASSERT_TRUE(open("\"" + request + "\"")) << row.name;
    EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), std::string("Brevimark Lumora - Preview of: ") + row.name);
    EXPECT_FALSE(exists(request)) << row.name;
    EXPECT_TRUE(errors_.empty()) << row.name;
    EXPECT_EQ(rawText(0), 2) << row.name;
    EXPECT_EQ(SendMessageW(view(), SCCVW_GETHIGHLIGHT, 0, 0), SCCVW_NOMATCH) << row.name;
    EXPECT_TRUE(allCommands(false)) << row.name;
    // The notice once painted: dark pixels in the band of one text line at
    // the top, and nowhere else.
    std::vector<int> lines;
    EXPECT_TRUE(pumpUntil([&] {
      // The first dark row has to be above 12 and the last less than 24 below it: rows 4 to 15
      // pass, rows 4 to 30 do not. lines is declared outside so that the failure message can print
      // what the last poll saw; GoogleTest evaluates that message only on failure.
      lines = darkRows();
      return !lines.empty() && lines.front() < 12 && lines.back() - lines.front() < 24;
    })) << row.name << ": dark rows " << (lines.empty() ? -1 : lines.front()) << " to "
        << (lines.empty() ? -1 : lines.back()) << "; " << pictureRows();
    close();
  }
}

// Pictures whose few bytes claim more than they hold: a size of gigabytes,
// or rows the file does not have (which the decoder reads past the file's
// text). Each gets the notice, undecoded, and the program goes on.
TEST_F(PreviewTest, APictureClaimingMoreThanItHoldsGetsTheNoticeUndecoded) {
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;
  } rows[] = {
      {"huge.png", [](const std::string& p) { return thumbtest::makePngClaiming(p, 16000, 16000); }},
      {"rows.xpm",
       [](const std::string& p) {
         // The header promises 64 columns, 64 rows, one colour and one character per pixel, but
         // the file ends after the colour line without a single row.
         return thumbtest::writeBytes(p, "/* XPM */\nstatic char *x[] = {\n\"64 64 1 1\",\n\"a c #ff0000\"};\n");
       }},
  };
  for (const auto& row : rows) {
    const std::string document = temporaryFolder() + "/" + row.name;
    ASSERT_TRUE(row.make(document)) << row.name;
    // Reset after the file is made and right before open(), so the growth measured belongs to
    // showing the document. The limit is 102,400 kB, about a tenth of what decoding the large
    // picture would need.
    memtest::resetPeak();
    const long before = memtest::peakKb();
    ASSERT_TRUE(open("\"" + writeRequest(document, {"tax"}) + "\"")) << row.name;
    EXPECT_LT(memtest::peakKb() - before, 100 * 1024) << row.name << ": kB";
    std::string text;
    EXPECT_EQ(rawText(0), 2) << row.name;
    EXPECT_TRUE(allCommands(false)) << row.name;
    close();
  }
}

TEST_F(PreviewTest, TheMatchBarTakesItsImagesFromBitmaps204And205) {
  const std::string document = temporaryFolder() + "/images.txt";
  writeFile(document, "alpha beta alpha\n");
  ASSERT_TRUE(open("\"" + writeRequest(document, {"alpha"}) + "\""));
  ASSERT_TRUE(pumpUntil([&] { return allCommands(true); }));
  HWND bar = frame_->matchBar();
  // The toolbar has one image list for its normal state and one for the button under the mouse;
  // both have to hold four images of 16 by 16.
  for (UINT message : {TB_GETIMAGELIST, TB_GETHOTIMAGELIST}) {
    const auto images = HIMAGELIST(SendMessageW(bar, message, 0, 0));
    ASSERT_NE(images, nullptr) << message << " under " << previewBitmapFolder();
    EXPECT_EQ(ImageList_GetImageCount(images), 4);
    int cx = 0, cy = 0;
    ASSERT_TRUE(ImageList_GetIconSize(images, &cx, &cy));
    EXPECT_EQ(cx, 16);
    EXPECT_EQ(cy, 16);
  }
  // Image i on button i; on the screen the arrows in the normal colour,
  // First and Last with their bars, and the magenta nowhere.
  POINT origin{0, 0};
  ClientToScreen(bar, &origin);
  // Expected pixels of the arrow colour by button. First and Last have 22 more than the 36 of a
  // plain arrow, which is their bar.
  const int arrowPixels[] = {58, 36, 36, 58};
  for (int i = 0; i < 4; ++i) {
    TBBUTTON button{};
    ASSERT_TRUE(SendMessageW(bar, TB_GETBUTTON, WPARAM(i), LPARAM(&button)));
    EXPECT_EQ(button.iBitmap, i);
    RECT r;
    SendMessageW(bar, TB_GETITEMRECT, WPARAM(i), LPARAM(&r));
    // Only the left 24 pixels of a button are counted, enough for its 16-pixel image.
    const int width = std::min<int>(24, r.right - r.left), height = r.bottom - r.top;
    int drawn = 0;
    EXPECT_TRUE(pumpUntil([&] {
      // The helper answers with a share, so it is multiplied back into a number of pixels, and
      // adding 0.5 before the cut to int rounds it. In a field of 24 by 22, 36 pixels are a share
      // of about 0.068, which comes back as 36. The position is in screen coordinates, hence the
      // added origin.
      drawn = int(shareOfColour(x_, origin.x + r.left, origin.y + r.top, width, height, 0x0046A0) *
                      width * height + 0.5);
      return drawn == arrowPixels[i];
    })) << i << ": " << drawn;
  }
  RECT whole;
  GetClientRect(bar, &whole);
  // Checked after the loop has seen the images drawn, since a bar not yet painted would show no
  // magenta either.
  EXPECT_EQ(shareOfColour(x_, origin.x, origin.y, whole.right, whole.bottom, 0xFF00FF), 0);
}
