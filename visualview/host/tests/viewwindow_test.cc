// The view in a host's GTK window on an X server of the test's own: SDL
// draws into the view window's X window, XTest input reaches the frame.
#include "visualview/host/documentstate.h"
#include "visualview/host/viewwindow.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/ui/tests/uitest.h"
#include "platform/ui/tests/xinput.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/cursor.h"
#include "platform/ui/widget.h"
#include "platform/xml/msxml.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/searchrun.h"
#include "visualview/host/viewtips.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/views/layout.h"
#include "platform/com/object.h"
#include "tools/qortools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Paints the whole screen one colour and logs the calls of the loop.
class PaintingFrame : public CRootFrame {
 public:
  explicit PaintingFrame(SDL_Surface* screen) : screen_(screen) {}

  void handleKey(int code) override { log("key " + std::to_string(code)); }
  void handleMouseDown(const CMouseEvent& e) override { log("down " + text(e)); }
  void handleClick(const CMouseEvent& e) override { log("click " + text(e)); }
  void handleDoubleClick(const CMouseEvent& e) override { log("double " + text(e)); }
  void handleMouseHold(const CMouseEvent&) override { log("hold"); }
  void handleMouseUp(const CMouseEvent& e) override { log("up " + text(e)); }
  void handleMouseMove(int, int) override {}
  void handleDrag(int, int) override {}
  void handleDragEnd() override {}
  void handleTick(int*) override {}
  void handleUserEvent(CUserEvent* e) override { log("user " + std::to_string(e->code)); }
  void handleHiddenKeySequence(int) override {}
  void setScreen(SDL_Surface* screen) override { screen_ = screen; }
  void setSize(int w, int h) override { log("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void redrawAll() override {
    SDL_FillRect(screen_, nullptr, SDL_MapRGB(screen_->format, 0x20, 0x80, 0xC0));
    log("redraw");
  }

  static std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  static void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.clear();
  }
  static bool saw(const std::string& call) {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  static void log(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
  }
  static std::string text(const CMouseEvent& e) {
    return std::to_string(e.button) + "@" + std::to_string(e.x) + "," + std::to_string(e.y);
  }

  SDL_Surface* screen_;
  static inline std::mutex lock_;
  static inline std::vector<std::string> calls_;
};

std::mutex g_hostLock;
std::vector<UINT> g_hostMessages;
LPARAM g_selectionChangedParam = -1;

// Posted to the host before its view starts: closes the host while the
// view's start waits.
constexpr UINT kCloseHostMessage = WM_APP + 77;

// Posted to the host before a wait: records the cursor shown while the
// wait serves the host's messages.
constexpr UINT kCursorProbeMessage = WM_APP + 78;
std::vector<HCURSOR> g_probedCursors;

LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCursorProbeMessage) {
    g_probedCursors.push_back(GetCursor());
    return 0;
  }
  if (message == kCloseHostMessage) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (message == kHostMessageSelectionChanged) {
    std::lock_guard<std::mutex> hold(g_hostLock);
    g_hostMessages.push_back(message);
    g_selectionChangedParam = lParam;
    return 0;
  }
  if (message == kHostMessagePress || message == kHostMessageAltD || message == kHostMessageKeywords ||
      (message == WM_KEYDOWN && wParam == VK_F1)) {
    std::lock_guard<std::mutex> hold(g_hostLock);
    g_hostMessages.push_back(message);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool hostGot(UINT message) {
  std::lock_guard<std::mutex> hold(g_hostLock);
  return std::find(g_hostMessages.begin(), g_hostMessages.end(), message) != g_hostMessages.end();
}

long hostCount(UINT message) {
  std::lock_guard<std::mutex> hold(g_hostLock);
  return std::count(g_hostMessages.begin(), g_hostMessages.end(), message);
}

class ViewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PaintingFrame::clear();
    {
      std::lock_guard<std::mutex> hold(g_hostLock);
      g_hostMessages.clear();
    }
    setRootFrameFactory([](SDL_Surface* screen) { return new PaintingFrame(screen); });
    WNDCLASSEXW wc;
    if (!GetClassInfoExW(nullptr, "ViewWindowTestHost", &wc)) {
      wc.lpfnWndProc = &hostProc;
      wc.lpszClassName = "ViewWindowTestHost";
      RegisterClassExW(&wc);
    }
    host_ = CreateWindowExW(0, "ViewWindowTestHost", "View host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 820, 620,
                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    view_.destroyView();
    if (IsWindow(host_)) DestroyWindow(host_);
    setRootFrameFactory(nullptr);
    setRequestRunner(nullptr);
  }

  // The pixel shown at (x, y) of the view window, read from the screen.
  static unsigned long pixelAt(HWND view, int x, int y) {
    POINT p{x, y};
    ClientToScreen(view, &p);
    Display* display = XOpenDisplay(nullptr);
    XImage* image = XGetImage(display, DefaultRootWindow(display), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xFFFFFF : 0xDEADBEEF;
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
  }
  static bool showsTheFrame(HWND view, int x, int y) {
    return uitest::pumpUntil([&] { return pixelAt(view, x, y) == 0x2080C0; });
  }

  CLumoraXViewImpl view_{nullptr};
  HWND host_ = nullptr;
};

TEST_F(ViewWindowTest, TheViewDrawsInAChildWindowOfItsOwn) {
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), host_);
  EXPECT_EQ(viewHostWindow(), host_);
  EXPECT_NE(GetWindowNativeId(view), 0u);
  EXPECT_TRUE(PaintingFrame::saw("redraw"));
  EXPECT_TRUE(showsTheFrame(view, 10, 10));
  EXPECT_TRUE(showsTheFrame(view, 700, 500));
  // One view a process.
  CLumoraXViewImpl second(nullptr);
  EXPECT_EQ(second.createView(host_), nullptr);
}

TEST_F(ViewWindowTest, AViewDestroyedCanBeCreatedAgain) {
  HWND first = view_.createView(host_);
  ASSERT_NE(first, nullptr);
  view_.destroyView();
  EXPECT_FALSE(IsWindow(first));
  PaintingFrame::clear();
  HWND again = view_.createView(host_);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(showsTheFrame(again, 20, 20));
}

// The host's start and end waits show the wait cursor while they serve the
// host's messages, and the cursor before them comes back.
TEST_F(ViewWindowTest, TheStartAndEndWaitsShowTheWaitCursor) {
  g_probedCursors.clear();
  ASSERT_TRUE(PostMessageW(host_, kCursorProbeMessage, 0, 0));
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetCursor(), nullptr);
  ASSERT_TRUE(PostMessageW(host_, kCursorProbeMessage, 0, 0));
  view_.destroyView();
  EXPECT_EQ(GetCursor(), nullptr);
  const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
  EXPECT_EQ(g_probedCursors, (std::vector<HCURSOR>{wait, wait}));
}

TEST_F(ViewWindowTest, AQuitDuringTheWaitsReachesTheHostsLoopAfterwards) {
  PostQuitMessage(3);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(PaintingFrame::saw("redraw"));  // the wait went on to the end
  MSG msg;
  ASSERT_TRUE(uitest::pumpUntil([&] { return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0; }));
  EXPECT_EQ(msg.wParam, 3u);
  PostQuitMessage(4);
  view_.destroyView();
  EXPECT_FALSE(IsWindow(view));
  ASSERT_TRUE(uitest::pumpUntil([&] { return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0; }));
  EXPECT_EQ(msg.wParam, 4u);
}

TEST_F(ViewWindowTest, DestroyingTheHostEndsTheViewAndDestroyViewReturnsAtOnce) {
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  DestroyWindow(host_);
  EXPECT_FALSE(IsWindow(view));
  view_.destroyView();
  // The view is gone: another may start.
  host_ = CreateWindowExW(0, "ViewWindowTestHost", "View host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 820, 620,
                          nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(view_.createView(host_), nullptr);
}

// The host's window goes while the view starts (the user closed it, or
// the session ended): the start ends without a view, and a view starts
// again in a new window.
TEST_F(ViewWindowTest, AHostClosedWhileTheViewStartsEndsTheStart) {
  ASSERT_TRUE(PostMessageW(host_, kCloseHostMessage, 0, 0));
  EXPECT_EQ(view_.createView(host_), nullptr);
  EXPECT_FALSE(IsWindow(host_));
  view_.destroyView();
  host_ = CreateWindowExW(0, "ViewWindowTestHost", "View host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 820, 620,
                          nullptr, nullptr, nullptr, nullptr);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(showsTheFrame(view, 10, 10));
}

TEST_F(ViewWindowTest, AViewWhoseVideoFailedStillStartsAndEnds) {
  // SDL opens a display connection of its own: one that cannot be opened.
  const std::string display = getenv("DISPLAY");
  setenv("DISPLAY", ":999", 1);
  HWND view = view_.createView(host_);
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), host_);
  EXPECT_FALSE(PaintingFrame::saw("redraw"));  // no frame was built
  MoveWindow(view, 0, 0, 300, 200, TRUE);
  view_.destroyView();
  EXPECT_FALSE(IsWindow(view));
  // And a view starts again.
  EXPECT_NE(view_.createView(host_), nullptr);
  EXPECT_TRUE(PaintingFrame::saw("redraw"));
}

// A failed open shows its error box on the view thread (the view's own
// loop waits under it): the user's Exit ends the view while the box is up,
// and the box with it.
std::atomic<DWORD> g_boxThread{0};
void showAnErrorBox(IUnknown*, const std::string&) {
  g_boxThread = GetCurrentThreadId();
  MessageBoxW(nullptr, "Failed to open document.", "Brevimark Lumora Error", MB_OK);
}
HWND windowOfThread(DWORD thread) {
  HWND found = nullptr;
  if (thread)
    EnumThreadWindows(
        thread, [](HWND hwnd, LPARAM into) { return *reinterpret_cast<HWND*>(into) = hwnd, FALSE; },
        reinterpret_cast<LPARAM>(&found));
  return found;
}

TEST_F(ViewWindowTest, TheViewEndsWhileAFailedOpensErrorBoxIsUp) {
  g_boxThread = 0;
  setRequestRunner(&showAnErrorBox);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  HWND box = nullptr;
  ASSERT_TRUE(uitest::pumpUntil([&] { return (box = windowOfThread(g_boxThread)) && IsWindowVisible(box); }));
  // Answers the box itself when the end waits for it.
  std::atomic<bool> ended{false}, answered{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
      answered = true;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  });
  view_.destroyView();
  ended = true;
  watchdog.join();
  EXPECT_FALSE(answered) << "the view ended only once its error box was answered";
  EXPECT_FALSE(IsWindow(view));
  EXPECT_FALSE(IsWindow(box));
}

TEST_F(ViewWindowTest, InputByXTestReachesTheFrameAndTheHost) {
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(showsTheFrame(view, 100, 100));
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  POINT origin{0, 0};
  ClientToScreen(view, &origin);
  ASSERT_TRUE(input.pointAtWindowAt(origin.x + 100, origin.y + 120));
  input.click(origin.x + 100, origin.y + 120);
  ASSERT_TRUE(uitest::pumpUntil([] { return PaintingFrame::saw("up 1@100,120"); }));
  auto calls = PaintingFrame::calls();
  auto down = std::find(calls.begin(), calls.end(), "down 1@100,120");
  auto click = std::find(calls.begin(), calls.end(), "click 1@100,120");
  ASSERT_NE(down, calls.end());
  ASSERT_NE(click, calls.end());
  EXPECT_LT(down, click);
  EXPECT_TRUE(uitest::pumpUntil([] { return hostGot(kHostMessagePress); }));

  SetFocus(view);
  input.key(XK_F1);
  EXPECT_TRUE(uitest::pumpUntil([] { return hostGot(WM_KEYDOWN); }));
  input.key(XK_Right);
  EXPECT_TRUE(uitest::pumpUntil([] { return PaintingFrame::saw("key 1"); }));
}

// Holds GTK's thread in its first paint of the view at `width` until the
// view's thread has handled what that paint raised: the view repaints
// before GTK sends the X server anything more. A busy machine does that now
// and then.
class FirstPaintHold {
 public:
  FirstPaintHold(HWND view, int width) : view_(view), width_(width) {
    RunOnMainThread([&] {
      clock_ = gtk_widget_get_frame_clock(GetWindowSurfaceWidget(view_));
      handler_ = g_signal_connect(clock_, "paint", G_CALLBACK(&FirstPaintHold::onPaint), this);
    });
  }
  ~FirstPaintHold() {
    RunOnMainThread([&] { g_signal_handler_disconnect(clock_, handler_); });
  }
  bool held() const { return held_.load(); }

 private:
  static void onPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<FirstPaintHold*>(data);
    GdkWindow* surface = gtk_layout_get_bin_window(GTK_LAYOUT(GetWindowSurfaceWidget(self->view_)));
    if (self->held_.load() || gdk_window_get_width(surface) != self->width_) return;
    // The view's events are handled in order: the mark comes after the
    // expose of this paint.
    ASSERT_TRUE(pushUserEvent(USER_EVENT_WIDGET_CHANGED, 0, nullptr, nullptr, 0));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!PaintingFrame::saw("user 7") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self->held_.store(PaintingFrame::saw("user 7"));
  }

  HWND view_;
  int width_;
  GdkFrameClock* clock_ = nullptr;
  gulong handler_ = 0;
  std::atomic<bool> held_{false};
};

TEST_F(ViewWindowTest, AResizeGivesANewScreenAndOneFullRedraw) {
  MoveWindow(host_, 0, 0, 1024, 768, TRUE);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(showsTheFrame(view, 10, 10));
  PaintingFrame::clear();
  FirstPaintHold hold(view, 1024);
  MoveWindow(view, 0, 0, 1024, 768, TRUE);
  ASSERT_TRUE(uitest::pumpUntil([] { return PaintingFrame::saw("size 1024x768"); }));
  ASSERT_TRUE(uitest::pumpUntil([] { return PaintingFrame::saw("redraw"); }));
  ASSERT_TRUE(uitest::pumpUntil([&] { return hold.held(); }));
  auto calls = PaintingFrame::calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "redraw"), 1);
  // Beyond the old size too.
  EXPECT_TRUE(showsTheFrame(view, 1000, 740));
}

TEST_F(ViewWindowTest, UncoveringRestoresThePixels) {
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(showsTheFrame(view, 50, 50));
  // A window of another client over the view, then gone.
  Display* display = XOpenDisplay(nullptr);
  POINT origin{0, 0};
  ClientToScreen(view, &origin);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = 1;
  attributes.background_pixel = 0xFF0000;
  Window cover = XCreateWindow(display, DefaultRootWindow(display), origin.x, origin.y, 200, 200, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, cover);
  XSync(display, 0);
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, 50, 50) == 0xFF0000; }));
  XDestroyWindow(display, cover);
  XSync(display, 0);
  XCloseDisplay(display);
  EXPECT_TRUE(showsTheFrame(view, 50, 50));
}

}  // namespace

namespace {

// The colours of the built-in pictures: a mode button's edge and face, the
// status bar's tab and title strip.
constexpr unsigned long kButtonEdge = 0x1E283C, kButtonFace = 0xE0E4EC, kTab = 0x4A6898, kBar = 0x3A5480;

// A search as a run raises it: a new stream, one server's status, the end.
void raiseOneSearch(IUnknown*, const std::string&) {
  CXmlResultStream* stream = CXmlResultStream::create();
  auto* catalog = new CCatalogInfo;
  catalog->displayName = "Documents";
  catalog->enabled = true;
  stream->catalogs.add(catalog);
  setCurrentQueryStream(stream);
  raiseSearchEvent(USER_EVENT_NEW_STREAM, nullptr);
  auto* status = new CStatusEntryArray(1);
  status->at(0).name = "My Computer";
  status->at(0).status = "Complete";
  status->at(0).count = 62;
  raiseSearchEvent(USER_EVENT_SERVER_STATUS, stream, status);
  raiseSearchEvent(USER_EVENT_SEARCH_DONE, stream);
  stream->release();
}

class DefaultFrameTest : public ViewWindowTest {
 protected:
  void SetUp() override {
    ViewWindowTest::SetUp();
    setRootFrameFactory(nullptr);
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
  }
};

TEST_F(DefaultFrameTest, TheMainFrameShowsItsModeBarAndTheStatusBarsTab) {
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  const int width = client.right, height = client.bottom;
  // The mode bar at (5, H - 49), its stream button 4 pixels in.
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, 9, height - 45) == kButtonEdge; }));
  EXPECT_EQ(pixelAt(view, 11, height - 43), kButtonFace);
  // Only the tab of the status bar shows, less one pixel, at y 10.
  EXPECT_EQ(pixelAt(view, width - 17 + 3, 13), kTab);
  EXPECT_NE(pixelAt(view, width - 17 - 30, 20), kBar);
}

// The view's end lets go of what its start made: SDL frees only the
// cursor it shows, so a view made again would leak the others.
TEST_F(DefaultFrameTest, AViewThatEndsFreesItsCursorsAndFonts) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_NE(view_.createView(host_), nullptr);
    EXPECT_NE(arrowCursor, nullptr);
    EXPECT_GT(cachedFontCount(), 0u);
    view_.destroyView();
    EXPECT_EQ(arrowCursor, nullptr);
    EXPECT_EQ(handCursor, nullptr);
    EXPECT_EQ(columnCursor, nullptr);
    EXPECT_EQ(crossCursor, nullptr);
    EXPECT_EQ(cachedFontCount(), 0u);
  }
}

TEST_F(DefaultFrameTest, ASearchSlidesTheStatusBarOutAndItClosesAfterTheEnd) {
  setRequestRunner(&raiseOneSearch);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  const int width = client.right;
  // The bar is 400 wide behind an 18-pixel tab: fully out at W - 418.
  const int barX = width - 418 + 18 + 60;
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, 9, client.bottom - 45) == kButtonEdge; }));
  EXPECT_NE(pixelAt(view, barX, 20), kBar);

  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, barX, 20) == kBar; }));
  const auto opened = std::chrono::steady_clock::now();
  // Three seconds after the end the box rises and the panel slides in.
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, barX, 20) != kBar; }, 20));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(2900));
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, width - 17 + 3, 13) == kTab; }));
}

}  // namespace

namespace {

// A merged response of `count` documents of this computer, the newest
// current; with `title`, each document's title; with `remoteUrl`, the
// newest is another server's with that url.
CDocumentStream* streamOf(int count, const std::string& title = {}, const std::string& remoteUrl = {}) {
  std::string xml = "<response><server name='My Computer' protocol='ci' status='complete'/>"
                    "<server name='Remote' protocol='soap' status='Complete'/><server merged=''>";
  xml += "<stream-size>" + std::to_string(count) + "</stream-size>";
  for (int i = 0; i < count; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2020-%02d-%02dT12:00:00", 12 - i / 28, 28 - i % 28);
    const bool remote = i == 0 && !remoteUrl.empty();
    xml += std::string("<document><meta-data><attributes><attribute><name>server</name><value>") +
           (remote ? "Remote" : "My Computer") + "</value></attribute><attribute><name>id</name><value>doc" +
           std::to_string(i) + "</value></attribute><attribute><name>url</name><value>" +
           (remote ? remoteUrl : "/docs/doc" + std::to_string(i) + ".txt") +
           "</value></attribute><attribute><name>creation-time</name><value>" + created + "</value></attribute>";
    if (!title.empty())
      xml += "<attribute><name>title</name><value>" + title + " " + std::to_string(i) + "</value></attribute>";
    xml += "</attributes></meta-data></document>";
  }
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  dom->loadXML(xml);
  CXmlResultStream* stream = CXmlResultStream::create();
  stream->setResultDocument(dom, "2100-01-01T00:00:00");
  return stream;
}

void raiseStream(CDocumentStream* stream) {
  setCurrentQueryStream(stream);
  raiseSearchEvent(USER_EVENT_NEW_STREAM, nullptr);
  auto* status = new CStatusEntryArray(1);
  status->at(0).status = "Complete";
  status->at(0).count = 100;
  raiseSearchEvent(USER_EVENT_SERVER_STATUS, stream, status);
  raiseSearchEvent(USER_EVENT_SEARCH_DONE, stream);
  stream->release();
}

void raiseAStreamOf100(IUnknown*, const std::string&) { raiseStream(streamOf(100)); }

struct PlacedCard final : CLayoutCard {
  PlacedCard() : place(0, 0, 0) {}
  void setMaxSize(int width, int height) override {
    w = width;
    h = height;
  }
  CWidget* widget() override { return &place; }
  CWidget place;
  int w = 0, h = 0;
};

TEST_F(DefaultFrameTest, ASearchShowsThePivotCardWhereTheLayoutPutsIt) {
  setRequestRunner(&raiseAStreamOf100);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  std::unique_ptr<CLayout> layout(createLayout("vstream", client.right, client.bottom, 15));
  std::vector<CLayoutCard*> slots(size_t(layout->getCardCount()), nullptr);
  PlacedCard pivot;
  slots[size_t(layout->getPivot())] = &pivot;
  layout->placeCards(slots.data());
  layout->sizeCards(slots.data());
  const int middleX = pivot.place.homeX() + pivot.w / 2, middleY = pivot.place.homeY() + pivot.h / 2;
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, 9, client.bottom - 45) == kButtonEdge; }));
  EXPECT_NE(pixelAt(view, middleX, middleY), 0xFAFAFFul);

  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  // The card's background colour, and its border along the top edge.
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, middleX, middleY) == 0xFAFAFFul; }));
  EXPECT_EQ(pixelAt(view, middleX, pivot.place.homeY()), 0x14141Eul);
}

}  // namespace

namespace {

// The menu object as the view window's thread uses it: records where and
// for what it is shown, and chooses the view's "10002".
class CMenuStandIn : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IContextMenuHelper> {
 public:
  BEGIN_COM_MAP(CMenuStandIn)
  COM_INTERFACE_ENTRY(IContextMenuHelper)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CMenuStandIn)

  static inline std::mutex lock;
  static inline std::string shownFor;
  static inline int shownX = 0, shownY = 0;
  static inline DWORD shownOn = 0;
  static inline HWND owner = nullptr;

  MSXML2::IXMLDOMDocument2Ptr menu = [] {
    MSXML2::IXMLDOMDocument2Ptr d = MSXML2::createDOMDocument();
    d->loadXML("<menu><item id='1'><label>Open</label></item><item id='2'><label>&amp;Delete</label></item></menu>");
    return d;
  }();
  std::string targetPath;

  HRESULT get_targetPath(BSTR* value) override {
    *value = targetPath;
    return S_OK;
  }
  HRESULT put_targetPath(BSTR value) override {
    targetPath = value;
    return S_OK;
  }
  HRESULT get_menuXML(IUnknown** value) override {
    *value = menu.GetInterfacePtr();
    (*value)->AddRef();
    return S_OK;
  }
  HRESULT put_menuXML(IUnknown*) override { return S_OK; }
  HRESULT get_hwndOwner(LONGLONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT put_hwndOwner(LONGLONG value) override {
    std::lock_guard<std::mutex> hold(lock);
    owner = reinterpret_cast<HWND>(intptr_t(value));
    return S_OK;
  }
  HRESULT get_hMenu(LONGLONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT show(VARIANT x, VARIANT y, IUnknown** item) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      shownFor = targetPath;
      shownX = x.lVal;
      shownY = y.lVal;
      shownOn = GetCurrentThreadId();
    }
    MSXML2::IXMLDOMNodePtr chosen = menu->selectSingleNode("//item[@id='10002']");
    *item = chosen.GetInterfacePtr();
    if (*item) (*item)->AddRef();
    return S_OK;
  }
  // With `deletes`, the desktop's delete of one target: its file goes.
  HRESULT doCommand(IUnknown*) override {
    ++commands;
    if (deletes) std::remove(targetPath.c_str());
    return S_OK;
  }
  static inline std::atomic<int> commands{0};
  static inline std::atomic<bool> deletes{false};
};

TEST_F(DefaultFrameTest, ARightClickOnACardShowsTheMenuOnTheWindowThreadAndRunsTheChosenCommand) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&CMenuStandIn::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(CLSID_ContextMenuHelper, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  setRequestRunner(&raiseAStreamOf100);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  std::unique_ptr<CLayout> layout(createLayout("vstream", client.right, client.bottom, 15));
  std::vector<CLayoutCard*> slots(size_t(layout->getCardCount()), nullptr);
  PlacedCard pivot;
  slots[size_t(layout->getPivot())] = &pivot;
  layout->placeCards(slots.data());
  layout->sizeCards(slots.data());
  const int middleX = pivot.place.homeX() + pivot.w / 2, middleY = pivot.place.homeY() + pivot.h / 2;
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, middleX, middleY) == 0xFAFAFFul; }));

  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  POINT at{middleX, middleY};
  ClientToScreen(view, &at);
  ASSERT_TRUE(input.pointAtWindowAt(at.x, at.y));
  input.click(at.x, at.y, 3);
  EXPECT_TRUE(uitest::pumpUntil([] { return hostGot(kHostMessageKeywords); }));
  std::lock_guard<std::mutex> hold(CMenuStandIn::lock);
  EXPECT_EQ(CMenuStandIn::shownOn, GetCurrentThreadId());
  EXPECT_EQ(CMenuStandIn::owner, view);
  EXPECT_EQ(CMenuStandIn::shownX, at.x);
  EXPECT_EQ(CMenuStandIn::shownY, at.y);
  // One selected document, the clicked pivot (the newest): its path.
  EXPECT_EQ(CMenuStandIn::shownFor, "/docs/doc0.txt");
  CoRevokeClassObject(cookie);
}

}  // namespace

namespace {

TEST_F(DefaultFrameTest, TheDeleteKeyRunsTheDesktopsDeleteAndGoneDocumentsLeaveTheStream) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&CMenuStandIn::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(CLSID_ContextMenuHelper, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  CMenuStandIn::commands = 0;
  setRequestRunner(&raiseAStreamOf100);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  std::unique_ptr<CLayout> layout(createLayout("vstream", client.right, client.bottom, 15));
  std::vector<CLayoutCard*> slots(size_t(layout->getCardCount()), nullptr);
  PlacedCard pivot;
  slots[size_t(layout->getPivot())] = &pivot;
  layout->placeCards(slots.data());
  layout->sizeCards(slots.data());
  const int middleX = pivot.place.homeX() + pivot.w / 2, middleY = pivot.place.homeY() + pivot.h / 2;
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, middleX, middleY) == 0xFAFAFFul; }));

  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  POINT at{middleX, middleY};
  ClientToScreen(view, &at);
  ASSERT_TRUE(input.pointAtWindowAt(at.x, at.y));
  input.click(at.x, at.y, 1);
  SetFocus(view);
  // The selected document's file does not exist: it leaves the stream.
  ASSERT_TRUE(uitest::pumpUntil([] { return hostGot(kHostMessagePress); }));
  input.key(XK_Delete);
  EXPECT_TRUE(uitest::pumpUntil([] { return hostGot(kHostMessageSelectionChanged); }));
  EXPECT_EQ(CMenuStandIn::commands.load(), 1);
  std::lock_guard<std::mutex> hold(g_hostLock);
  EXPECT_EQ(g_selectionChangedParam, reinterpret_cast<LPARAM>(host_));
  CoRevokeClassObject(cookie);
}

}  // namespace

namespace {

std::string g_remoteUrl;
void raiseARemoteNewest(IUnknown*, const std::string&) { raiseStream(streamOf(100, {}, g_remoteUrl)); }

// The newest card is another server's, its url a file of the user's: the
// Delete key on it runs no delete, and the card stays.
TEST_F(DefaultFrameTest, TheDeleteKeyOnAnotherServersCardDeletesNothing) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&CMenuStandIn::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(CLSID_ContextMenuHelper, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  factory->Release();
  CMenuStandIn::commands = 0;
  CMenuStandIn::deletes = true;
  char pattern[] = "/tmp/remote-delete-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  g_remoteUrl = pattern;
  setRequestRunner(&raiseARemoteNewest);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  std::unique_ptr<CLayout> layout(createLayout("vstream", client.right, client.bottom, 15));
  std::vector<CLayoutCard*> slots(size_t(layout->getCardCount()), nullptr);
  PlacedCard pivot;
  slots[size_t(layout->getPivot())] = &pivot;
  layout->placeCards(slots.data());
  layout->sizeCards(slots.data());
  const int middleX = pivot.place.homeX() + pivot.w / 2, middleY = pivot.place.homeY() + pivot.h / 2;
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, middleX, middleY) == 0xFAFAFFul; }));

  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  POINT at{middleX, middleY};
  ClientToScreen(view, &at);
  ASSERT_TRUE(input.pointAtWindowAt(at.x, at.y));
  input.click(at.x, at.y, 1);
  SetFocus(view);
  ASSERT_TRUE(uitest::pumpUntil([] { return hostCount(kHostMessagePress) >= 1; }));
  input.key(XK_Delete);
  // Two middle clicks more, apart and off the cards, each seen by the host:
  // whatever the key set going (a request to this thread, then a command
  // to the view's) was handled before them.
  for (long presses = 2; presses <= 3; ++presses) {
    POINT off{5, presses == 2 ? 60 : client.bottom / 2};
    ClientToScreen(view, &off);
    input.click(off.x, off.y, 2);
    ASSERT_TRUE(uitest::pumpUntil([&] { return hostCount(kHostMessagePress) >= presses; }));
  }
  EXPECT_EQ(CMenuStandIn::commands.load(), 0);
  EXPECT_FALSE(hostGot(kHostMessageSelectionChanged));
  EXPECT_EQ(access(pattern, F_OK), 0);
  CMenuStandIn::deletes = false;
  std::remove(pattern);
  CoRevokeClassObject(cookie);
}

}  // namespace

namespace {

constexpr unsigned long kTileFace = 0xEEE9E9, kSelectedFill = 0x00008B, kRowOdd = 0xFFFFFF;

// The three modes over one stream: a tile clicked in the thumbnail view is
// the selected first row of the table.
TEST_F(DefaultFrameTest, TheModesShowTheSameStreamAndKeepTheSelection) {
  setRequestRunner(&raiseAStreamOf100);
  HWND view = view_.createView(host_);
  ASSERT_NE(view, nullptr);
  RECT client;
  GetClientRect(view, &client);
  const int width = client.right, height = client.bottom;
  ASSERT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, 9, height - 45) == kButtonEdge; }));
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());

  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  auto clickAt = [&](int x, int y) {
    POINT at{x, y};
    ClientToScreen(view, &at);
    ASSERT_TRUE(input.pointAtWindowAt(at.x, at.y));
    input.click(at.x, at.y, 1);
  };
  // The thumbnail mode's button, then a spot of the first tile below its title.
  clickAt(5 + 48 + 20, height - 49 + 22);
  const int columns = width / 220, rows = (height - 32) / 236;
  const int gapX = std::max(0, width - columns * 216) / (columns + 1);
  const int gapY = std::max(0, height - rows * 232 - 32) / (rows + 1);
  const int tileX = gapX + 5, tileY = gapY + 228;
  ASSERT_GT(rows, 0);
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, tileX, tileY) == kTileFace; }));
  clickAt(tileX, tileY);
  // Away from the tile, so that its pull-out slides back out of sight.
  POINT away{width / 2, height - 3};
  ClientToScreen(view, &away);
  ASSERT_TRUE(input.pointAtWindowAt(away.x, away.y));
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, tileX, tileY) == kSelectedFill; }));

  // The table: the first row is the stream's first document, selected.
  clickAt(5 + 92 + 20, height - 49 + 22);
  const int rowX = 255 + 2 + 220 + 30, firstRowY = 5 + 21 + 8;
  EXPECT_TRUE(uitest::pumpUntil([&] { return pixelAt(view, rowX, firstRowY) == kSelectedFill; }));
  EXPECT_EQ(pixelAt(view, rowX, firstRowY + 17), 0xF5F5F5ul);
  EXPECT_EQ(pixelAt(view, rowX, firstRowY + 34), kRowOdd);
  // The tiles' and the glance's picture workers end before the view does.
  view_.destroyView();
  EXPECT_EQ(CDocumentStateWorker::liveCount(), 0);
}

}  // namespace

namespace {

// The text a tooltip window shows for the view's tool.
std::string tipText(HWND tip, HWND view) {
  char text[600] = {};
  TTTOOLINFOW tool;
  tool.hwnd = view;
  tool.uId = 0;
  tool.lpszText = text;
  SendMessageW(tip, TTM_GETTEXTW, sizeof text, LPARAM(&tool));
  return text;
}

HWND shownWidgetTip() {
  for (HWND tip : widgetTooltipWindows())
    if (IsWindowVisible(tip)) return tip;
  return nullptr;
}

class ViewTooltipTest : public DefaultFrameTest {
 protected:
  // The view, its main frame drawn.
  HWND start() {
    HWND view = view_.createView(host_);
    if (!view) return nullptr;
    GetClientRect(view, &client_);
    if (!uitest::pumpUntil([&] { return pixelAt(view, 9, client_.bottom - 45) == kButtonEdge; })) return nullptr;
    return view;
  }
  POINT onScreen(HWND view, int x, int y) {
    POINT p{x, y};
    ClientToScreen(view, &p);
    return p;
  }
  // Empty background, below the stack and off the mode bar.
  POINT away(HWND view) { return onScreen(view, client_.right / 2, client_.bottom - 3); }

  RECT client_{};
  uitest::XInput input_;
};

TEST_F(ViewTooltipTest, AWidgetsTipShowsItsTextWhileThePointerRestsOnIt) {
  HWND view = start();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(input_.ok());
  // The thumbnail mode's button.
  const POINT button = onScreen(view, 5 + 48 + 20, client_.bottom - 49 + 22);
  ASSERT_TRUE(input_.pointAtWindowAt(button.x, button.y));
  HWND tip = nullptr;
  ASSERT_TRUE(uitest::pumpUntil([&] { return (tip = shownWidgetTip()) != nullptr; }));
  EXPECT_EQ(tipText(tip, view), "Switch to Thumbnail View");
  RECT r;
  GetWindowRect(tip, &r);
  EXPECT_GT(r.top, button.y);  // below the pointer
  // Off the button: the widget lets its tip go.
  const POINT empty = away(view);
  input_.moveTo(empty.x, empty.y);
  EXPECT_TRUE(uitest::pumpUntil([&] { return !IsWindow(tip); }));
  EXPECT_TRUE(widgetTooltipWindows().empty());

  // Back, then out of the view altogether: hidden at once.
  ASSERT_TRUE(input_.pointAtWindowAt(button.x, button.y));
  ASSERT_TRUE(uitest::pumpUntil([&] { return (tip = shownWidgetTip()) != nullptr; }));
  RECT host;
  GetWindowRect(host_, &host);
  input_.moveTo(host.right + 40, host.bottom + 40);
  EXPECT_TRUE(uitest::pumpUntil([&] { return shownWidgetTip() == nullptr; }));

  // Hidden under the resting pointer, the view lets its tip go; shown
  // again, the tip comes back though the pointer never moved.
  ASSERT_TRUE(input_.pointAtWindowAt(button.x, button.y));
  ASSERT_TRUE(uitest::pumpUntil([&] { return shownWidgetTip() != nullptr; }));
  ShowWindow(view, SW_HIDE);
  EXPECT_TRUE(uitest::pumpUntil([&] { return shownWidgetTip() == nullptr; }));
  ShowWindow(view, SW_SHOWNA);
  EXPECT_TRUE(uitest::pumpUntil([&] { return shownWidgetTip() != nullptr; }));

  // And a press hides it.
  input_.press(2);
  input_.release(2);
  EXPECT_TRUE(uitest::pumpUntil([&] { return shownWidgetTip() == nullptr; }));
}

TEST_F(ViewTooltipTest, TheViewEndsWithATipShowingAndStartsAgain) {
  HWND view = start();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(input_.ok());
  const POINT button = onScreen(view, 5 + 92 + 20, client_.bottom - 49 + 22);
  ASSERT_TRUE(input_.pointAtWindowAt(button.x, button.y));
  HWND tip = nullptr;
  ASSERT_TRUE(uitest::pumpUntil([&] { return (tip = shownWidgetTip()) != nullptr; }));
  EXPECT_EQ(tipText(tip, view), "Switch to Tabular View");
  view_.destroyView();
  EXPECT_FALSE(IsWindow(view));
  EXPECT_FALSE(IsWindow(tip));
  EXPECT_TRUE(widgetTooltipWindows().empty());
  // Tips work in the next view.
  view = start();
  ASSERT_NE(view, nullptr);
  input_.moveTo(button.x + 1, button.y + 1);
  ASSERT_TRUE(uitest::pumpUntil([&] { return (tip = shownWidgetTip()) != nullptr; }));
  EXPECT_EQ(tipText(tip, view), "Switch to Tabular View");
}

const char kLongTitle[] = "Minutes of the planning meeting about the new shelves in the east wing of the old library";

void raiseLongTitles(IUnknown*, const std::string&) { raiseStream(streamOf(100, kLongTitle)); }

class CardTooltipTest : public ViewTooltipTest {
 protected:
  // The view with the stream's pivot card drawn; its place in `pivot_`.
  HWND startWithCards() {
    setRequestRunner(&raiseLongTitles);
    HWND view = start();
    if (!view) return nullptr;
    std::unique_ptr<CLayout> layout(createLayout("vstream", client_.right, client_.bottom, 15));
    std::vector<PlacedCard> all(size_t(layout->getCardCount()));
    std::vector<CLayoutCard*> slots;
    for (PlacedCard& card : all) slots.push_back(&card);
    slots[size_t(layout->getPivot())] = &pivot_;
    layout->placeCards(slots.data());
    layout->sizeCards(slots.data());
    // A spot off every card.
    for (POINT p : {POINT{client_.right - 40, client_.bottom / 2}, POINT{40, client_.bottom / 2},
                    POINT{client_.right / 2, 40}}) {
      bool free = true;
      for (CLayoutCard* slot : slots) {
        auto* card = static_cast<PlacedCard*>(slot);
        free = free && !(p.x >= card->place.homeX() && p.x < card->place.homeX() + card->w &&
                         p.y >= card->place.homeY() && p.y < card->place.homeY() + card->h);
      }
      if (free) {
        empty_ = p;
        break;
      }
    }
    if (empty_.x < 0) return nullptr;
    search();
    const int middleX = pivot_.place.homeX() + pivot_.w / 2, middleY = pivot_.place.homeY() + pivot_.h / 2;
    if (!uitest::pumpUntil([&] { return pixelAt(view, middleX, middleY) == 0xFAFAFFul; })) return nullptr;
    return view;
  }
  void search() {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
    request->loadXML("<request><query>lumora</query></request>");
    view_.runQuery(request.GetInterfacePtr());
  }
  // Onto the pivot card's title; the card's tip shown.
  HWND hoverTitle(HWND view) {
    const POINT title = onScreen(view, pivot_.place.homeX() + 60, pivot_.place.homeY() + 12);
    if (!input_.pointAtWindowAt(title.x, title.y)) return nullptr;
    if (!uitest::pumpUntil([&] { return GetActiveWindow() == host_; })) return nullptr;
    HWND tip = nullptr;
    uitest::pumpUntil([&] { return (tip = cardTooltipWindow()) != nullptr && IsWindowVisible(tip); });
    return tip;
  }
  // Off the card, and the card told.
  bool leave(HWND view) {
    const POINT empty = onScreen(view, empty_.x, empty_.y);
    input_.moveTo(empty.x, empty.y);
    return uitest::pumpUntil([] { return cardTooltipOwner() == nullptr; });
  }

  PlacedCard pivot_;
  POINT empty_{-1, -1};
};

TEST_F(CardTooltipTest, ACutTitleShowsWholeOverTheTitleAndGoesWithThePointer) {
  HWND view = startWithCards();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(input_.ok());
  HWND tip = hoverTitle(view);
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tipText(tip, view), std::string(kLongTitle) + " 0");
  // The tip's text starts 21 and 3 pixels into the card.
  const POINT anchor = onScreen(view, pivot_.place.homeX() + 21, pivot_.place.homeY() + 3);
  RECT expected{anchor.x, anchor.y, anchor.x + 10, anchor.y + 10};
  SendMessageW(tip, TTM_ADJUSTRECT, TRUE, LPARAM(&expected));
  RECT at;
  GetWindowRect(tip, &at);
  EXPECT_EQ(at.left, expected.left);
  EXPECT_EQ(at.top, expected.top);

  ASSERT_TRUE(leave(view));
  EXPECT_TRUE(uitest::pumpUntil([&] { return !IsWindow(tip) && cardTooltipWindow() == nullptr; }));

  // The tip lies under the pointer and lets its presses through to the
  // card: another button than the first removes it.
  tip = hoverTitle(view);
  ASSERT_NE(tip, nullptr);
  {
    std::lock_guard<std::mutex> hold(g_hostLock);
    g_hostMessages.clear();
  }
  input_.press(2);
  input_.release(2);
  EXPECT_TRUE(uitest::pumpUntil([] { return hostGot(kHostMessagePress); }));
  EXPECT_TRUE(uitest::pumpUntil([&] { return !IsWindow(tip); }));
}

TEST_F(CardTooltipTest, MovingTheViewersWindowAndANewStreamRemoveTheTip) {
  HWND view = startWithCards();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(input_.ok());
  HWND tip = hoverTitle(view);
  ASSERT_NE(tip, nullptr);
  RECT host;
  GetWindowRect(host_, &host);
  // A few pixels: the pointer stays on the card.
  MoveWindow(host_, host.left + 6, host.top + 4, host.right - host.left, host.bottom - host.top, TRUE);
  EXPECT_TRUE(uitest::pumpUntil([&] { return !IsWindow(tip); }));

  ASSERT_TRUE(leave(view));
  tip = hoverTitle(view);
  ASSERT_NE(tip, nullptr);
  search();
  EXPECT_TRUE(uitest::pumpUntil([&] { return !IsWindow(tip); }));
}

TEST_F(CardTooltipTest, TheTipHidesWhileTheViewersWindowIsNotActive) {
  HWND view = startWithCards();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(input_.ok());
  HWND tip = hoverTitle(view);
  ASSERT_NE(tip, nullptr);
  // Another client's window takes the keyboard; the pointer stays on the card.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = 1;
  attributes.event_mask = StructureNotifyMask;
  Window other = XCreateWindow(display, DefaultRootWindow(display), 1100, 900, 40, 40, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, other);
  XEvent event;
  do {
    XWindowEvent(display, other, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(display, other, RevertToPointerRoot, CurrentTime);
  XSync(display, 0);
  EXPECT_TRUE(uitest::pumpUntil([&] { return GetActiveWindow() != host_; }));
  EXPECT_TRUE(uitest::pumpUntil([&] { return IsWindow(tip) && !IsWindowVisible(tip); }));
  XDestroyWindow(display, other);
  XCloseDisplay(display);
}

TEST_F(CardTooltipTest, TheViewEndsWithTheCardsTipShowing) {
  HWND view = startWithCards();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(input_.ok());
  HWND tip = hoverTitle(view);
  ASSERT_NE(tip, nullptr);
  view_.destroyView();
  EXPECT_FALSE(IsWindow(tip));
  EXPECT_EQ(cardTooltipWindow(), nullptr);
  EXPECT_EQ(cardTooltipOwner(), nullptr);
}

}  // namespace
