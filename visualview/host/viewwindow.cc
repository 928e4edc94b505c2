#include "visualview/host/viewwindow.h"

#include "broker/qorlumora.h"
#include "platform/com/com.h"
#include "platform/ui/cursor.h"
#include "platform/ui/widget.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"
#include "platform/xml/msxml.h"
#include "query/qorquery.h"
#include "runtime/daemon.h"
#include "visualview/host/sdlinput.h"
#include "visualview/host/searchrun.h"
#include "visualview/host/selection.h"
#include "tools/qortools.h"
#include "visualview/host/viewloop.h"
#include "visualview/host/querystream.h"
#include "visualview/host/viewstart.h"
#include "visualview/host/viewtips.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/host/waitress.h"

#include <gdk/gdk.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// SDL's video flags: a software surface in a window without a frame, and
// on a resize in any format the window has.
constexpr Uint32 kVideoFlags = SDL_SWSURFACE | SDL_NOFRAME;
constexpr Uint32 kResizeFlags = kVideoFlags | SDL_ANYFORMAT;
// The SDL event of message 1125: data1 holds the request text (a new
// std::string the view thread deletes).
constexpr Uint8 kRunRequestEvent = SDL_USEREVENT + 1;

// Thread messages of the view thread's loop.
constexpr UINT kReadyMessage = WM_APP + 0x3E0;
constexpr UINT kQuitLoopMessage = WM_APP + 0x3E1;

constexpr int kEdge = 2;  // the window edge the focus window is sized with

RootFrameFactory g_frameFactory;
RequestRunner g_requestRunner;
CEventTranslator::Clock g_clock;

std::atomic<HWND> g_hostWindow{nullptr};
std::atomic<HWND> g_viewWindow{nullptr};
// The loop's translator, while the loop runs (view thread only).
CEventTranslator* g_translator = nullptr;

// The stream of the last request (view thread only). The view takes a
// stream only once enough rows came, and the query reports only to a
// stream that lives: the run's own reference keeps it until the next
// request (which takes the query's events over) or the loop's end.
CStreamRef& lastRequestRun() {
  static CStreamRef run;
  return run;
}

// A result stream of the view's query object runs the request; its events
// reach the frame.
void runRequestInResultStream(IUnknown*, const std::string& requestXml) {
  CResultStream* stream = CResultStream::create();
  lastRequestRun() = CStreamRef::adopt(stream);
  try {
    stream->run(requestXml);
  } catch (const _com_error&) {
    // A refused request leaves the view as it was.
  }
}

// The view window thread: SDL's video in the view window, the root frame
// and the loop.
class CViewWindowThread : public CDaemon {
 public:
  CViewWindowThread() : CDaemon("Lumora View Window thread", false, false, false) {
    ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~CViewWindowThread() override { CloseHandle(ready_); }

  // On the host thread: starts the thread and waits (serving the host's
  // messages) until its loop runs. False when the thread did not start, or
  // was stopped by a message served meanwhile (the host's window closed).
  bool start(HWND parent, HWND view, int width, int height) {
    parent_ = parent;
    view_ = view;
    width_ = width;
    height_ = height;
    ResetEvent(ready_);
    if (CDaemon::start(&handles_) == 0) return false;
    starting_ = true;
    waitPumping([this] { return running_.load() || ended_.load() || stopped_; });
    starting_ = false;
    return !stopped_;
  }
  // Whether a start waits further up the host thread's stack: the object
  // must outlive that wait.
  bool starting() const { return starting_; }

  // On the host thread: ends the loop and waits for the thread to end.
  // The quit goes into SDL's queue behind the input already there; a loop
  // without video takes it as a message, and a thread not yet in its loop
  // sees the request before it enters.
  void stop() {
    if (!handles_.thread || stopped_) return;
    stopRequested_.store(true);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    if (!push(quit)) PostThreadMessageW(handles_.threadId, kQuitLoopMessage, 0, 0);
    // A message box of the view thread (a failed open's) ends on WM_QUIT,
    // as does the loop under it: the user's Exit does not wait for the box.
    PostThreadMessageW(handles_.threadId, WM_QUIT, 0, 0);
    waitPumping([this] { return ended_.load(); });
    // The thread has left its loop and quit SDL; it ends at once.
    WaitForSingleObject(handles_.thread, INFINITE);
    CDaemon::closeHandles(&handles_);
    stopped_ = true;
  }

  // Into SDL's queue, from any thread; false while SDL's video is down.
  bool push(SDL_Event& event) {
    std::lock_guard<std::mutex> hold(pushLock());
    if (!videoReady_.load() || SDL_PushEvent(&event) != 0) return false;
    CViewLoop::wakeRunning();
    return true;
  }

  // The query object as a reference for the host's thread, or null.
  IUnknown* queryReference() {
    std::lock_guard<std::mutex> hold(queryLock_);
    if (queryRef_) queryRef_->AddRef();
    return queryRef_;
  }

 protected:
  bool initInstance() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    installViewTooltips();
    initSdlVideo();
    IUnknown* query = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_ALL, IID_ILumoraQuery,
                                   reinterpret_cast<void**>(&query))) &&
        query) {
      OleRun(query);
      query_ = query;
      ILumoraQuery* lumoraQuery = nullptr;
      if (SUCCEEDED(query->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&lumoraQuery))) &&
          lumoraQuery) {
        setViewQuery(lumoraQuery);
        lumoraQuery->Release();
      }
      IUnknown* reference = nullptr;
      if (SUCCEEDED(com::marshalInterThread(IID_IUnknown, query, reinterpret_cast<void**>(&reference)))) {
        std::lock_guard<std::mutex> hold(queryLock_);
        queryRef_ = reference;
      }
    }
    return true;
  }

  DWORD run() override {
    CEventTranslator translator(
        frame_.get(), parent_, parent_,
        [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) { PostMessageW(hwnd, message, wParam, lParam); },
        g_clock ? g_clock : CEventTranslator::Clock([] { return uint32_t(SDL_GetTicks()); }),
        [](int width, int height) { return SDL_SetVideoMode(width, height, 32, kResizeFlags); });
    translator_ = &translator;
    g_translator = &translator;
    CViewLoop* loopPointer = nullptr;
    CViewLoop loop(
        [&](const SDL_Event& event) {
          if (event.type == kRunRequestEvent) {
            std::unique_ptr<std::string> text(static_cast<std::string*>(event.user.data1));
            if (text) (g_requestRunner ? g_requestRunner : RequestRunner(runRequestInResultStream))(query_, *text);
            return;
          }
          const bool goOn = translator.dispatch(event);
          releaseSearchEvent(event);
          if (!goOn) {
            loopPointer->quit(0);
            return;
          }
          schedule();
        },
        true);
    loopPointer = &loop;
    // Ready once the loop runs: the host's quit can then reach it.
    SetThreadMessageHandler([&](const MSG& msg) {
      if (msg.message == kReadyMessage) {
        running_.store(true);
        SetEvent(ready_);
      }
      if (msg.message == kQuitLoopMessage) loop.quit(0);
    });
    // Only now has this thread a queue: a stop asked for before found none
    // to post its quit to.
    if (!stopRequested_.load()) {
      PostThreadMessageW(GetCurrentThreadId(), kReadyMessage, 0, 0);
      loop.run();
    }
    SetThreadMessageHandler(nullptr);
    if (timer_) KillTimer(nullptr, timer_);
    timer_ = 0;
    g_translator = nullptr;
    translator_ = nullptr;
    frame_.reset();
    lastRequestRun() = CStreamRef();
    removeViewTooltips();
    if (viewStarted_) shutdownView();
    viewStarted_ = false;
    setViewQuery(nullptr);
    // Requests still queued end with the loop.
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENTMASK(kRunRequestEvent)) > 0)
      delete static_cast<std::string*>(event.user.data1);
    {
      std::lock_guard<std::mutex> hold(pushLock());
      videoReady_.store(false);
      SDL_Quit();
    }
    ended_.store(true);
    SetEvent(ready_);
    return 0;
  }

  void exitInstance() override {
    {
      std::lock_guard<std::mutex> hold(queryLock_);
      if (queryRef_) queryRef_->Release();
      queryRef_ = nullptr;
    }
    if (query_) query_->Release();
    query_ = nullptr;
    CoUninitialize();
  }

 private:
  void initSdlVideo() {
    // SDL sets its own SIGINT and SIGTERM handlers; the host's stay.
    struct sigaction interrupt {}, terminate {};
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGTERM, nullptr, &terminate);
    const int started = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &terminate, nullptr);
    if (started != 0) {
      printf("Could not set video mode: %s\n", SDL_GetError());
      fflush(stdout);
      return;
    }
    if (SDL_VideoModeOK(width_, height_, 32, kVideoFlags) == 0) {
      printf("Cannot create SDL window in %dx%d mode.\n", width_, height_);
      fflush(stdout);
      return;
    }
    SDL_Surface* screen = SDL_SetVideoMode(width_, height_, 32, kVideoFlags);
    if (!screen) {
      printf("Could not set video mode: %s\n", SDL_GetError());
      fflush(stdout);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(pushLock());
      videoReady_.store(true);
    }
    if (g_frameFactory) {
      frame_.reset(g_frameFactory(screen));
    } else {
      viewStarted_ = true;
      frame_.reset(initView(screen));
    }
    if (frame_) {
      frame_->redrawAll();
      SDL_Flip(screen);
    }
  }

  // The hold and the key repeat: a timer of the loop for the next that is due.
  void schedule() {
    const int next = translator_ ? translator_->runDue() : -1;
    if (next < 0) {
      if (timer_) KillTimer(nullptr, timer_);
      timer_ = 0;
      return;
    }
    current_ = this;
    timer_ = SetTimer(nullptr, timer_, UINT(next > 0 ? next : 1), &CViewWindowThread::onTimer);
  }
  static void onTimer(HWND, UINT, UINT_PTR, DWORD) {
    if (current_) current_->schedule();
  }

  // Serves the calling thread's messages until `done`, looked at after
  // each round of messages and whenever the ready event is set; a quit
  // taken meanwhile is posted again afterwards, for the host's own loop.
  // A message served here may stop the thread and end an outer wait. A
  // wait that fails leaves at once.
  template <class Done>
  void waitPumping(Done done) {
    CWaitCursor wait;
    bool quit = false;
    int quitCode = 0;
    for (;;) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          quit = true;
          quitCode = int(msg.wParam);
          continue;
        }
        DispatchMessageW(&msg);
      }
      if (done()) break;
      if (MsgWaitForMultipleObjects(1, &ready_, FALSE, INFINITE, QS_ALLINPUT) == WAIT_FAILED) break;
    }
    if (quit) PostQuitMessage(quitCode);
  }

  // SDL's queue is pushed to only while its video runs.
  static std::mutex& pushLock() {
    static std::mutex lock;
    return lock;
  }

  static inline CViewWindowThread* current_ = nullptr;

  HANDLE ready_ = nullptr;
  // The thread's progress, each followed by the ready event.
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopRequested_{false};
  // Host thread only.
  bool starting_ = false;
  bool stopped_ = false;
  CDaemon::ThreadHandles handles_;
  HWND parent_ = nullptr;
  HWND view_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::atomic<bool> videoReady_{false};
  bool viewStarted_ = false;
  std::unique_ptr<CRootFrame> frame_;
  CEventTranslator* translator_ = nullptr;
  UINT_PTR timer_ = 0;
  IUnknown* query_ = nullptr;
  std::mutex queryLock_;
  IUnknown* queryRef_ = nullptr;
};

}  // namespace

// A menu item for the view thread as user event 19, with `value`.
void pushHostCommand(IContextMenuHelper* menu, IXMLDOMNode* command, int value);

namespace {

// What the view thread knows of the menu it asks for.
struct CMenuRequest {
  int x = 0;
  int y = 0;
  std::string targetPath;
  std::vector<CMenuTarget> targets;
};

CViewWindowThread* g_thread = nullptr;
CSdlInputBridge* g_bridge = nullptr;
HWND g_focusWindow = nullptr;

bool pushToView(SDL_Event& event) { return g_thread && g_thread->push(event); }

void stopViewThread() {
  CViewWindowThread* thread = g_thread;
  if (!thread) return;
  HWND view = g_viewWindow.load();
  if (view) SetWindowEventHandler(view, nullptr);
  thread->stop();
  // A start waiting further up this thread's stack still reads the thread
  // object: createView deletes it once that wait is left.
  if (g_thread == thread && !thread->starting()) {
    g_thread = nullptr;
    delete thread;
  }
  delete g_bridge;
  g_bridge = nullptr;
}

void deleteOnWindowThread(HWND view, const CMenuRequest& request) {
  IContextMenuHelper* menu = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL, IID_IContextMenuHelper,
                              reinterpret_cast<void**>(&menu))) ||
      !menu)
    return;
  OleRun(menu);
  try {
    IUnknown* xml = nullptr;
    if (SUCCEEDED(menu->put_hwndOwner(LONGLONG(reinterpret_cast<intptr_t>(view)))) &&
        SUCCEEDED(menu->put_targetPath(request.targetPath)) && SUCCEEDED(menu->get_menuXML(&xml)) && xml) {
      MSXML2::IXMLDOMDocument* document = nullptr;
      xml->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document));
      xml->Release();
      if (document) {
        MSXML2::IXMLDOMNodePtr menuXml(document);
        document->Release();
        MSXML2::IXMLDOMNodePtr item = menuXml->selectSingleNode(
            "(/menu/item[label='delete' or label='Delete' or label='&Delete'])[last()]");
        if (item) pushHostCommand(menu, item.GetInterfacePtr(), 1);
      }
    }
  } catch (const _com_error&) {
    // No menu: nothing is deleted.
  }
  menu->Release();
}

void showMenuOnWindowThread(HWND view, const CMenuRequest& request) {
  IContextMenuHelper* menu = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL, IID_IContextMenuHelper,
                              reinterpret_cast<void**>(&menu))) ||
      !menu)
    return;
  OleRun(menu);
  IUnknown* chosen = nullptr;
  if (SUCCEEDED(menu->put_hwndOwner(LONGLONG(reinterpret_cast<intptr_t>(view)))) &&
      SUCCEEDED(menu->put_targetPath(request.targetPath))) {
    buildContextMenu(menu, request.targets, feedsManagerPreservedTest());
    _variant_t x(long(request.x)), y(long(request.y));
    if (FAILED(menu->show(x, y, &chosen))) chosen = nullptr;
  }
  if (chosen) {
    MSXML2::IXMLDOMNode* command = nullptr;
    chosen->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&command));
    if (command) {
      pushHostCommand(menu, command, 0);
      command->Release();
    }
    chosen->Release();
  }
  menu->Release();
}

LRESULT viewWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT taken = 0;
  if (handleTooltipMessage(hwnd, message, wParam, lParam, &taken)) return taken;
  switch (message) {
    case kViewMessageGetQuery:
      return LRESULT(g_thread ? g_thread->queryReference() : nullptr);
    case kViewMessageRunRequest: {
      auto* text = reinterpret_cast<std::string*>(wParam);
      SDL_Event event{};
      event.user.type = kRunRequestEvent;
      event.user.data1 = text;
      if (!text || !pushToView(event)) delete text;
      return 0;
    }
    case kViewMessageShowMenu: {
      std::unique_ptr<CMenuRequest> request(reinterpret_cast<CMenuRequest*>(lParam));
      if (request) showMenuOnWindowThread(hwnd, *request);
      return 0;
    }
    case kViewMessageDelete: {
      std::unique_ptr<CMenuRequest> request(reinterpret_cast<CMenuRequest*>(lParam));
      if (request) deleteOnWindowThread(hwnd, *request);
      return 0;
    }
    case WM_CLOSE: {
      SDL_Event event{};
      event.quit.type = SDL_QUIT;
      pushToView(event);
      return 0;
    }
    case WM_DESTROY:
      // The host destroys the view window (or its own): SDL lets go of it
      // before its X window goes.
      stopViewThread();
      closeViewTooltips(hwnd);
      return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_SIZE: {
      SDL_Event event{};
      event.resize.type = SDL_VIDEORESIZE;
      event.resize.w = LOWORD(uintptr_t(lParam));
      event.resize.h = HIWORD(uintptr_t(lParam));
      if (event.resize.w > 0 && event.resize.h > 0) pushToView(event);
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    case WM_ERASEBKGND:
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

const char* registerClass(const char* name, WNDPROC proc) {
  WNDCLASSEXW wc;
  if (!GetClassInfoExW(nullptr, name, &wc)) {
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(intptr_t(COLOR_WINDOW + 1));
    RegisterClassExW(&wc);
  }
  return name;
}

}  // namespace

void setRootFrameFactory(RootFrameFactory factory) { g_frameFactory = std::move(factory); }
void setRequestRunner(RequestRunner runner) { g_requestRunner = std::move(runner); }
void setViewClock(CEventTranslator::Clock clock) { g_clock = std::move(clock); }

HWND viewHostWindow() { return g_hostWindow.load(); }
void setViewHostWindow(HWND host) { g_hostWindow.store(host); }
HWND viewWindow() { return g_viewWindow.load(); }

uint8_t viewMouseState(int* x, int* y) {
  if (g_translator) return g_translator->mouseState(x, y);
  if (x) *x = 0;
  if (y) *y = 0;
  return 0;
}
SDLMod viewModState() { return g_translator ? g_translator->modState() : KMOD_NONE; }
void viewResetKeyboard() {
  if (g_translator) g_translator->resetKeyboard();
}

CLumoraXViewImpl::CLumoraXViewImpl(Kivels::CKivel* skin) : skin_(skin) {}
CLumoraXViewImpl::CLumoraXViewImpl(const CLumoraXViewImpl& other) = default;
CLumoraXViewImpl& CLumoraXViewImpl::operator=(const CLumoraXViewImpl& other) = default;
CLumoraXViewImpl::~CLumoraXViewImpl() = default;

HWND CLumoraXViewImpl::createView(HWND parent) {
  // SDL reads its window once per start of its video: one view a process.
  if (g_thread) return nullptr;
  viewerSkin().load(skin_);
  g_hostWindow.store(parent);
  const int width = 800 + 2 * kEdge, height = 600 + 2 * kEdge;
  g_focusWindow = CreateWindowExW(0, registerClass("LumoraViewFocusWindow", &DefWindowProcW),
                                  "Lumora DirectX Focus Window", WS_POPUP, 0, 0, width, height, parent, nullptr,
                                  nullptr, nullptr);
  HWND view = CreateWindowExW(0, registerClass("LumoraStreamView", &viewWindowProc), "Lumora Stream View",
                              WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, width, height,
                              parent, nullptr, nullptr, nullptr);
  if (!view) {
    if (g_focusWindow) DestroyWindow(g_focusWindow);
    g_focusWindow = nullptr;
    g_hostWindow.store(nullptr);
    return nullptr;
  }
  g_viewWindow.store(view);
  const unsigned long xid = GetWindowNativeId(view);
  if (xid != 0) {
    setenv("SDL_WINDOWID", std::to_string(xid).c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
  g_bridge = new CSdlInputBridge;
  SetWindowEventHandler(view, [view](const GdkEvent* event) {
    // SDL draws through a connection of its own. GTK's requests still
    // buffered (a new size above all) must reach the server before SDL
    // repaints the exposed window, or the pixels beyond the old size are
    // clipped away and no later expose brings them back.
    if (event->type == GDK_EXPOSE) gdk_display_sync(gdk_display_get_default());
    relayTooltipInput(view, event);
    std::vector<SDL_Event> events;
    if (!g_bridge || !g_bridge->translate(event, &events)) return false;
    for (SDL_Event& e : events) pushToView(e);
    return true;
  });
  RECT client;
  GetClientRect(view, &client);
  auto* thread = new CViewWindowThread;
  g_thread = thread;
  if (!thread->start(parent, view, client.right - client.left, client.bottom - client.top)) {
    // Not started, or stopped while it started: the host's window is gone.
    destroyView();
    return nullptr;
  }
  getSharedWaitress(false);
  return view;
}

void CLumoraXViewImpl::destroyView() {
  releaseSharedWaitress();
  HWND view = g_viewWindow.load();
  stopViewThread();
  // SDL has let go of the window: only now may it go.
  if (view && IsWindow(view)) DestroyWindow(view);
  if (g_focusWindow && IsWindow(g_focusWindow)) DestroyWindow(g_focusWindow);
  g_focusWindow = nullptr;
  g_viewWindow.store(nullptr);
}

void CLumoraXViewImpl::runQuery(IUnknown* order) {
  if (!order) return;
  IOrder* theOrder = nullptr;
  HRESULT hr = order->QueryInterface(IID_IOrder, reinterpret_cast<void**>(&theOrder));
  if (FAILED(hr) && hr != E_NOINTERFACE) ComThrow(hr);
  if (theOrder) {
    IWaitress* waitress = getSharedWaitress(true);
    if (waitress) {
      auto* thread = new CDataStreamThread(waitress, theOrder);
      if (thread->start() == 0) delete thread;
      waitress->Release();
    }
    theOrder->Release();
  }
  MSXML2::IXMLDOMDocument* document = nullptr;
  hr = order->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&document));
  if (FAILED(hr) && hr != E_NOINTERFACE) ComThrow(hr);
  if (document) {
    auto* text = new std::string(document->get_xml());
    document->Release();
    HWND view = g_viewWindow.load();
    // A refused post leaves the text with the sender.
    if (!view || !PostMessageW(view, kViewMessageRunRequest, reinterpret_cast<WPARAM>(text), 0)) delete text;
  }
}

IUnknown* CLumoraXViewImpl::getWaitress() {
  HWND view = g_viewWindow.load();
  if (!view) return nullptr;
  return reinterpret_cast<IUnknown*>(SendMessageW(view, kViewMessageGetQuery, 0, 0));
}

void CLumoraXViewImpl::doCommand(IContextMenuHelper* menu, IXMLDOMNode* command) { pushHostCommand(menu, command, 0); }

void pushHostCommand(IContextMenuHelper* menu, IXMLDOMNode* command, int value) {
  if (!menu || !command) return;
  IUnknown* menuRef = nullptr;
  IUnknown* commandRef = nullptr;
  if (FAILED(com::marshalInterThread(IID_IContextMenuHelper, menu, reinterpret_cast<void**>(&menuRef))) ||
      FAILED(com::marshalInterThread(MSXML2::IID_IXMLDOMNode, command, reinterpret_cast<void**>(&commandRef)))) {
    if (menuRef) menuRef->Release();
    return;
  }
  // A refused event leaves both references here.
  if (!pushUserEvent(USER_EVENT_HOST_COMMAND, value, nullptr, menuRef, reinterpret_cast<intptr_t>(commandRef))) {
    menuRef->Release();
    commandRef->Release();
  }
}

namespace {

bool postMenuRequest(UINT message, int primaryIndex, int screenX, int screenY) {
  HWND view = g_viewWindow.load();
  if (!view) return false;
  publishMenuTargets();
  auto request = std::make_unique<CMenuRequest>();
  request->x = screenX;
  request->y = screenY;
  request->targets = selection().getTargets(currentStream());
  if (request->targets.empty()) return false;
  try {
    request->targetPath = selection().toXml(currentStream(), primaryIndex);
  } catch (const _com_error&) {
    return false;
  }
  if (!PostMessageW(view, message, 0, reinterpret_cast<LPARAM>(request.get()))) return false;
  request.release();
  return true;
}

}  // namespace

bool requestContextMenu(int primaryIndex, int screenX, int screenY) {
  return postMenuRequest(kViewMessageShowMenu, primaryIndex, screenX, screenY);
}

bool requestDeleteCommand() { return postMenuRequest(kViewMessageDelete, -1, 0, 0); }

IContextMenuHelper* CLumoraXViewImpl::getContextMenuHelper() {
  // What the view thread published: the live selection is its own.
  CMenuSnapshot snapshot = menuTargetsSnapshot();
  if (snapshot.targets.empty()) return nullptr;
  IContextMenuHelper* menu = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL, IID_IContextMenuHelper,
                                reinterpret_cast<void**>(&menu));
  if (FAILED(hr) || !menu) return nullptr;
  OleRun(menu);
  if (FAILED(menu->put_targetPath(snapshot.targetPath))) {
    menu->Release();
    return nullptr;
  }
  buildContextMenu(menu, snapshot.targets, feedsManagerPreservedTest());
  return menu;
}
