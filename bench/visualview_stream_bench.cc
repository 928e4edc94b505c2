// The stream view's card stack in the view window of a host at 1024 x 768
// (needs an X server: run under Xvfb), beside a plain SDL loop, in the same
// run: a stream of 1,000 documents stepped from the newest to the oldest
// by key code 0, each step drawn and put on the display by the frame;
// after each step, on the same thread, the baseline fills every visible
// card's rectangle, blits its two strips (and the tint of a selected card)
// where the frame drew them and updates the cards' rectangles. Both rates
// and their ratio are printed; goals: the view at least half the loop's
// rate and at least 30 steps a second. The run is made twice, with the
// "cards" setting (read through the settings server on a private bus) at 15
// and at 500 (1,001 cards on the screen; fewer steps, each draws them all).
// Then the road from a query to the first card: the host's request of one
// term over a catalog of 100,000 documents (bench/benchcatalog.h), from
// runQuery to the frame's display update that first shows the pivot card,
// against the query runner alone on the host thread, from execute to the
// fetchProgress that passes 62 rows (or fetchComplete); goal: at most 50 ms
// more (medians).
//   xvfb-run -a build/bench/visualview_stream_bench
#include "benchcatalog.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/ui/window.h"
#include "platform/xml/msxml.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/searchrun.h"
#include "visualview/host/viewloop.h"
#include "visualview/host/viewstart.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/views/card.h"
#include "visualview/views/mainframe.h"
#include "visualview/views/streamview.h"
#include "platform/com/ocidl.h"
#include "query/qorquery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDocuments = 1000;

std::atomic<int> g_steps{0};
std::atomic<double> g_viewMs{0}, g_loopMs{0};
std::atomic<bool> g_shown{false};
// The query-to-first-card run: armed before runQuery, the new stream's
// event seen, then the time the frame's call that first showed the pivot
// card returned (its display update done).
enum Phase { kIdle, kAwaitingNewStream, kAwaitingCard };
std::atomic<int> g_phase{kIdle};
std::atomic<Clock::rep> g_cardShownAt{0};
std::atomic<int> g_searchesDone{0};
std::string g_lastState;
std::mutex g_stateLock;

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The main frame, timed: each key's step, then the baseline's pass over
// the cards the step left on the screen.
class CTimedFrame : public CRootFrame {
 public:
  CTimedFrame(SDL_Surface* screen, CRootFrame* frame) : screen_(screen), frame_(frame) {}
  ~CTimedFrame() override {
    frame_.reset();
    shutdownView();
  }

  void handleKey(int code) override {
    auto start = Clock::now();
    frame_->handleKey(code);
    g_viewMs = g_viewMs + since(start);
    start = Clock::now();
    plainPass();
    g_loopMs = g_loopMs + since(start);
    ++g_steps;
  }
  void handleUserEvent(CUserEvent* event) override {
    const int code = event->code;
    frame_->handleUserEvent(event);
    CStreamView* view = streamView();
    if (view) g_shown = view->streamShown();
    if (code == USER_EVENT_SEARCH_DONE) ++g_searchesDone;
    if (g_phase == kAwaitingNewStream && code == USER_EVENT_NEW_STREAM) g_phase = kAwaitingCard;
    noteFirstCard();
  }
  // The first call after which the stack shows a card of the new run's
  // documents (a run that failed shows an empty stream).
  void noteFirstCard() {
    CStreamView* view = streamView();
    if (view) {
      std::lock_guard<std::mutex> hold(g_stateLock);
      g_lastState = "shown " + std::to_string(view->streamShown()) + " count " +
                    std::to_string(view->stream() ? view->stream()->getCount() : -1) + " preceding " +
                    std::to_string(view->stream() ? view->stream()->getPrecedingCount() : -1) + " has0 " +
                    std::to_string(view->stream() ? view->stream()->hasDocument(0) : -1) + " pivot " +
                    std::to_string(view->cardAt(view->layout()->getPivot()) != nullptr) + " cards " +
                    std::to_string(view->cardCount());
      if (view->stream()) {
        const CStatusEntryArray status = view->stream()->getStatus();
        if (status.count() > 0) g_lastState += " status '" + status.at(0).status + "' '" + status.at(0).message + "'";
      }
    }
    if (g_phase == kAwaitingCard && view && view->streamShown() && view->stream() &&
        view->stream()->getCount() > 0 && view->cardAt(view->layout()->getPivot())) {
      g_cardShownAt = Clock::now().time_since_epoch().count();
      g_phase = kIdle;
    }
  }
  void handleMouseDown(const CMouseEvent& e) override { frame_->handleMouseDown(e); }
  void handleClick(const CMouseEvent& e) override { frame_->handleClick(e); }
  void handleDoubleClick(const CMouseEvent& e) override { frame_->handleDoubleClick(e); }
  void handleMouseHold(const CMouseEvent& e) override { frame_->handleMouseHold(e); }
  void handleMouseUp(const CMouseEvent& e) override { frame_->handleMouseUp(e); }
  void handleMouseMove(int x, int y) override { frame_->handleMouseMove(x, y); }
  void handleDrag(int x, int y) override { frame_->handleDrag(x, y); }
  void handleDragEnd() override { frame_->handleDragEnd(); }
  void handleTick(int* tick) override {
    frame_->handleTick(tick);
    noteFirstCard();
  }
  void handleHiddenKeySequence(int value) override { frame_->handleHiddenKeySequence(value); }
  void setScreen(SDL_Surface* screen) override {
    screen_ = screen;
    frame_->setScreen(screen);
  }
  void setSize(int w, int h) override { frame_->setSize(w, h); }
  void redrawAll() override { frame_->redrawAll(); }

 private:
  CStreamView* streamView() {
    auto* main = dynamic_cast<CMainFrame*>(frame_.get());
    return main ? dynamic_cast<CStreamView*>(main->currentView()) : nullptr;
  }

  void plainPass() {
    CStreamView* view = streamView();
    if (!view) return;
    std::vector<SDL_Rect> updated;
    const Uint32 face = SDL_MapRGB(screen_->format, 0xFA, 0xFA, 0xFF);
    // Back to front, as the stack is drawn.
    for (int i = view->cardCount() - 1; i >= 0; --i) {
      CCard* card = view->cardAt(i);
      if (!card || card->isHidden()) continue;
      SDL_Rect bounds = *card->getBounds();
      SDL_FillRect(screen_, &bounds, face);
      for (size_t layer = 0; layer < 2; ++layer) {
        SDL_Surface* strip = card->layerSurface(layer);
        SDL_Rect* place = card->layerRect(layer);
        if (!strip || !place) continue;
        SDL_Rect part{0, 0, place->w, place->h};
        SDL_Rect at = *place;
        SDL_BlitSurface(strip, &part, screen_, &at);
      }
      updated.push_back(bounds);
    }
    for (SDL_Rect& r : updated) {
      // SDL_UpdateRects takes only rectangles inside the screen.
      const int x = std::max<int>(r.x, 0), y = std::max<int>(r.y, 0);
      const int right = std::min<int>(r.x + r.w, screen_->w), bottom = std::min<int>(r.y + r.h, screen_->h);
      r = SDL_Rect{Sint16(x), Sint16(y), Uint16(std::max(right - x, 0)), Uint16(std::max(bottom - y, 0))};
    }
    SDL_UpdateRects(screen_, int(updated.size()), updated.data());
  }

  SDL_Surface* screen_;
  std::unique_ptr<CRootFrame> frame_;
};

CDocumentStream* streamOf(int count) {
  std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'>";
  xml += "<stream-size>" + std::to_string(count) + "</stream-size>";
  for (int i = 0; i < count; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "%04d-%02d-%02dT10:00:00", 2020 - i / 336, 12 - (i / 28) % 12,
                  28 - i % 28);
    xml += "<document><meta-data><attributes><attribute><name>id</name><value>" + std::to_string(i) +
           "</value></attribute><attribute><name>title</name><value>Document number " + std::to_string(i) +
           "</value></attribute><attribute><name>url</name><value>/home/u/documents/document-" +
           std::to_string(i) + ".pdf</value></attribute><attribute><name>content-type</name>"
           "<value>application/pdf</value></attribute><attribute><name>creation-time</name><value>" +
           created + "</value></attribute></attributes></meta-data></document>";
  }
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  dom->loadXML(xml);
  CXmlResultStream* stream = CXmlResultStream::create();
  stream->setResultDocument(dom, "2100-01-01T00:00:00");
  return stream;
}

void raiseStream(IUnknown*, const std::string&) {
  CDocumentStream* stream = streamOf(kDocuments);
  setCurrentQueryStream(stream);
  raiseSearchEvent(USER_EVENT_NEW_STREAM, nullptr);
  auto* status = new CStatusEntryArray(1);
  status->at(0).status = "Complete";
  status->at(0).count = kDocuments;
  raiseSearchEvent(USER_EVENT_SERVER_STATUS, stream, status);
  // With more cards than half the results, the stack shows on the stream's change.
  raiseSearchEvent(USER_EVENT_STREAM_CHANGED, stream);
  raiseSearchEvent(USER_EVENT_SEARCH_DONE, stream);
  stream->release();
}

bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  MSG msg;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

void pushKey(SDLKey key, bool down) {
  SDL_Event e{};
  e.key.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  SDL_PushEvent(&e);
  CViewLoop::wakeRunning();
}


// One run: a view made with the current "cards" setting, the stream shown,
// then stepped to its oldest document. False when a stage never came.
bool stepThrough(HWND host, int cards) {
  g_steps = 0;
  g_viewMs = 0;
  g_loopMs = 0;
  g_shown = false;
  CLumoraXViewImpl view(nullptr);
  HWND window = view.createView(host);
  if (!window) {
    std::fprintf(stderr, "no view (is an X server running?)\n");
    return false;
  }
  MoveWindow(window, 0, 0, 1024, 768, TRUE);
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  request->loadXML("<request><query>bench</query></request>");
  view.runQuery(request.GetInterfacePtr());
  bool ok = pumpUntil([] { return g_shown.load(); });
  if (!ok) std::fprintf(stderr, "the stack never showed\n");
  // One key at a time: SDL's queue is short, and each step is timed alone.
  // With 1,001 cards on the screen a step takes long: fewer of them.
  const int steps = cards > 100 ? 150 : kDocuments - 1;
  for (int i = 0; ok && i < steps; ++i) {
    const int before = g_steps.load();
    pushKey(SDLK_LEFT, true);
    pushKey(SDLK_LEFT, false);
    ok = pumpUntil([&] { return g_steps.load() > before; });
    if (!ok) std::fprintf(stderr, "step %d never came\n", i);
  }
  view.destroyView();
  if (!ok) return false;
  const double viewRate = steps / (g_viewMs.load() / 1000.0), loopRate = steps / (g_loopMs.load() / 1000.0);
  std::printf("\"cards\" %d: steps: %d over %d documents at 1024 x 768\n", cards, steps, kDocuments);
  std::printf("view: %.1f steps/s (%.2f ms a step)\n", viewRate, g_viewMs.load() / steps);
  std::printf("plain SDL loop: %.1f steps/s (%.2f ms a step)\n", loopRate, g_loopMs.load() / steps);
  std::printf("view / loop: %.2f (goal at least 0.5; view goal at least 30 steps/s)\n", viewRate / loopRate);
  std::fflush(stdout);
  return true;
}

// ------------------------------------------------------------ query to first card
constexpr const char* kCatalog = "ViewBench";
constexpr int kRuns = 15;
constexpr long kFirstRows = 62;  // twice the 31 cards of "cards" 15
MSXML2::IXMLDOMDocument2Ptr termRequest(const std::string& term) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->loadXML(
      "<request><command name='Search'><order version='2'><fields><field name='id'/><field name='summary'/>"
      "<field name='creation-time'/><field name='last-accessed-time'/><field name='last-modified-time'/>"
      "<field name='title'/><field name='content-type'/><field name='url'/><field name='subject'/>"
      "<field name='from'/><field name='to'/><field name='num-attachments'/><field name='attachment-info'/>"
      "<field name='catalog-type'/><field name='message-size'/></fields><catalogs enable='yes'>"
      "<catalog enable='yes' type='local' name='" + std::string(kCatalog) +
      "' display-name='Bench' description='The bench catalog' default='no'/></catalogs>"
      "<query type='term' term='" + term + "' field=''/>"
      "<sort field='creation-time' order='descending'/></order></command></request>");
  return doc;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The runner's events: when the fetched rows first pass kFirstRows, or the
// end when fewer match.
class FirstRows : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(FirstRows)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT fetchProgress(LONG progress, LONG, IDispatch*) override {
    if (progress >= kFirstRows) reach();
    return S_OK;
  }
  HRESULT fetchComplete(IDispatch*) override {
    reach();
    ended = true;
    return S_OK;
  }
  HRESULT error(IDispatch*, IDispatch*) override {
    failed = ended = true;
    return S_OK;
  }
  HRESULT cancel(IDispatch*) override {
    ended = true;
    return S_OK;
  }
  void reach() {
    if (reachedAt == Clock::time_point{}) reachedAt = Clock::now();
  }
  Clock::time_point reachedAt{};
  bool ended = false, failed = false;
};

// The runner alone, as the view's query object runs it, on this thread.
bool runnerAlone(std::vector<double>* times) {
  ILumoraQuery* query = nullptr;
  if (FAILED(CoCreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_ALL, IID_ILumoraQuery,
                              reinterpret_cast<void**>(&query)))) {
    std::fprintf(stderr, "no query runner\n");
    return false;
  }
  CComObject<FirstRows>* sink = nullptr;
  CComObject<FirstRows>::CreateInstance(&sink);
  sink->AddRef();
  DWORD cookie = 0;
  bool ok = SUCCEEDED(AtlAdvise(query, sink->GetUnknown(), DIID__ILumoraQueryEvents, &cookie));
  MSXML2::IXMLDOMDocument2Ptr request = termRequest("report");
  ok = ok && SUCCEEDED(query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr())));
  for (int run = 0; ok && run <= kRuns; ++run) {
    sink->reachedAt = {};
    sink->ended = false;
    const auto start = Clock::now();
    ok = SUCCEEDED(query->execute(VARIANT_TRUE)) && pumpUntil([&] { return sink->ended; }) && !sink->failed;
    // The first run opens the catalog and loads the stylesheet: not timed.
    if (ok && run > 0) times->push_back(std::chrono::duration<double, std::milli>(sink->reachedAt - start).count());
  }
  if (!ok) std::fprintf(stderr, "the runner's query failed\n");
  AtlUnadvise(query, DIID__ILumoraQueryEvents, cookie);
  sink->Release();
  query->Release();
  return ok;
}

// The host's request through the view, to the first card on the display.
bool queryToFirstCard(HWND host, std::vector<double>* times) {
  setRequestRunner(nullptr);
  CLumoraXViewImpl view(nullptr);
  HWND window = view.createView(host);
  if (!window) return false;
  MoveWindow(window, 0, 0, 1024, 768, TRUE);
  MSXML2::IXMLDOMDocument2Ptr request = termRequest("report");
  bool ok = true;
  for (int run = 0; ok && run <= kRuns; ++run) {
    const int searches = g_searchesDone.load();
    g_phase = kAwaitingNewStream;
    const auto start = Clock::now();
    view.runQuery(request.GetInterfacePtr());
    ok = pumpUntil([] { return g_phase.load() == kIdle; });
    if (!ok) {
      std::lock_guard<std::mutex> hold(g_stateLock);
      std::fprintf(stderr, "run %d: the first card never showed (%s)\n", run, g_lastState.c_str());
    }
    const Clock::time_point shown{Clock::duration(g_cardShownAt.load())};
    if (ok && run > 0) times->push_back(std::chrono::duration<double, std::milli>(shown - start).count());
    // The run ends before the next starts.
    ok = ok && pumpUntil([&] { return g_searchesDone.load() > searches; });
  }
  view.destroyView();
  return ok;
}

}  // namespace

int main() {
  // A private session: the settings server, which holds "cards".
  const std::string root = bustest::makeSessionRoot("vvstream-bench");
  bustest::useSessionFolders(root);
  const std::string data = root + "/data/Brevimark/Lumora", state = root + "/state/Brevimark/Lumora";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(state);
  bustest::writeFile(data + "/user.xml", "<properties><view cards='15'/></properties>");
  bustest::writeFile(state + "/system.xml", "<properties><user name='bench'/></properties>");
  // The catalog and its registry, settled before the servers register.
  std::fprintf(stderr, "Writing %d documents ...\n", benchcatalog::kDocuments);
  std::unique_ptr<msxtest::Catalog> catalog(benchcatalog::write(kCatalog, root + "/catalog"));
  std::string err, address;
  if (!bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties", &err) ||
      !bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/query/libqorQuery.so", false, &err)) {
    std::fprintf(stderr, "registration failed: %s\n", err.c_str());
    return 1;
  }
  auto bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
  setRootFrameFactory([](SDL_Surface* screen) { return new CTimedFrame(screen, initView(screen)); });
  setRequestRunner(&raiseStream);
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = "StreamBenchHost";
  RegisterClassExW(&wc);
  HWND host = CreateWindowExW(0, "StreamBenchHost", "Stream bench", WS_POPUP | WS_VISIBLE, 0, 0, 1024, 768, nullptr,
                              nullptr, nullptr, nullptr);
  int rc = host ? 0 : 1;
  const bool onlyLatency = getenv("VISUALVIEW_BENCH_LATENCY_ONLY") != nullptr;
  // VISUALVIEW_BENCH_CARDS=15 runs one case alone (for a profile).
  std::vector<int> cardCases{15, 500};
  if (const char* one = getenv("VISUALVIEW_BENCH_CARDS")) cardCases = {std::max(1, std::atoi(one))};
  for (int cards : cardCases) {
    if (rc || onlyLatency) break;
    if (!writeUserAttribute("view", "cards", std::to_string(cards))) {
      std::fprintf(stderr, "the settings server did not take \"cards\"\n");
      rc = 1;
    } else if (!stepThrough(host, cards)) {
      rc = 1;
    }
  }
  if (!rc && writeUserAttribute("view", "cards", "15")) {
    std::vector<double> view, runner;
    const bool runnerFirst = getenv("VISUALVIEW_BENCH_RUNNER_FIRST") != nullptr;
    const bool ran = runnerFirst ? runnerAlone(&runner) && queryToFirstCard(host, &view)
                                 : queryToFirstCard(host, &view) && runnerAlone(&runner);
    if (ran) {
      std::printf("query to first card over %d documents (\"report\", %d runs, medians):\n",
                  benchcatalog::kDocuments, kRuns);
      std::printf("view: runQuery to the first card on the display %.1f ms\n", median(view));
      std::printf("runner alone: execute to %ld rows %.1f ms\n", kFirstRows, median(runner));
      std::printf("difference: %.1f ms (goal at most 50 ms)\n", median(view) - median(runner));
      std::printf("view runs (ms):");
      for (double v : view) std::printf(" %.1f", v);
      std::printf("\n");
    } else {
      rc = 1;
    }
  }
  DestroyWindow(host);
  catalog.reset();
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return rc;
}
