// The stream page under real WebKit: from an order's completion (the
// waitress's OS_COMPLETE reaching the page's newOrder) of 250 documents to
// the first 15 cards rendered and laid out, against parsing the same
// response with DOMParser in the same page (the printed baseline); and a
// relayout of the deck after a resize. Times are taken in the page
// (performance.now) and reported as manual times.
//
// Runs without a session bus: the system's objects the page asks for
// (settings, thumbnail monitor, MIME types) fail to be created at once,
// so their calls are not part of the figures.
#include "platform/html/browser.h"
#include "platform/ui/window.h"
#include "platform/win/folders.h"
#include "platform/win/msgloop.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

const char kHelpers[] = R"JS(
var makeResponse = function (n) {
  var docs = "";
  for (var i = 1; i <= n; i++) {
    var when = new Date(Date.now() - i * 86400000).toISOString().substring(0, 19);
    docs += "<document><meta-data><attributes><attribute><name>server</name><value>My Computer</value></attribute>" +
        "<attribute><name>id</name><value>" + (1000 + i) + "</value></attribute>" +
        "<attribute><name>title</name><value>Document " + i + "</value></attribute>" +
        "<attribute><name>url</name><value>/tmp/fixture/doc" + i + ".txt</value></attribute>" +
        "<attribute><name>summary</name><value>A summary of document " + i + "</value></attribute>" +
        "<attribute><name>content-type</name><value>text/plain</value></attribute>" +
        "<attribute><name>creation-time</name><value>" + when + "</value></attribute>" +
        "</attributes></meta-data></document>";
  }
  return "<order-response><server name='My Computer' protocol='ci' status='complete'/>" +
      "<server merged='true'><stream-size>" + n + "</stream-size>" + docs + "</server></order-response>";
};
var benchOrder = {status: 2, request: "<request><parameter name='sort-field' value='creation-time'/></request>",
                  response: makeResponse(250)};
var timeOrder = function () {
  newOrder(null, {status: 0, request: benchOrder.request, response: ""});
  var start = performance.now();
  newOrder(null, benchOrder);
  var rendered = document.querySelectorAll("lumora-card .cardTitle").length;
  document.body.offsetHeight;
  return rendered >= 15 ? performance.now() - start : -1;
};
var timeParse = function () {
  var start = performance.now();
  var doc = new DOMParser().parseFromString(benchOrder.response, "application/xml");
  doc.documentElement.childNodes.length;
  return performance.now() - start;
};
var flip = false;
var timeRelayout = function () {
  flip = !flip;
  var stream = document.getElementById("stream");
  stream.style.width = (flip ? 500 : 560) + "px";
  var start = performance.now();
  stream.layout();
  document.body.offsetHeight;
  return performance.now() - start;
};
"true"
)JS";

bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

std::string js(html::WebBrowser* browser, const std::string& script, bool wrap = true) {
  VARIANT arg;
  arg.vt = VT_BSTR;
  arg.bstrVal = wrap ? "String((" + script + "))" : script;
  VARIANT result;
  if (FAILED(browser->CallScriptFunction("", "eval", {arg}, &result))) return "!";
  return result.vt == VT_BSTR ? std::string(result.bstrVal) : std::string();
}

struct Page {
  HWND host = nullptr;
  std::unique_ptr<html::WebBrowser> browser;
  Page() {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraHtmlViewBench";
    RegisterClassExW(&wc);
    host = CreateWindowExW(0, "LumoraHtmlViewBench", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 1000, 700,
                           nullptr, nullptr, nullptr, nullptr);
    ShowWindow(host, SW_SHOW);
    RECT client{};
    GetClientRect(host, &client);
    browser = std::make_unique<html::WebBrowser>(host, client, 0);
    browser->put_FramesShareLocalOrigin(true);
    browser->Navigate("res://" + folders::executable() + "/STREAM.HTM");
    if (!pumpUntil([&] {
          return js(browser.get(), "typeof newOrder == 'function' && document.readyState == 'complete'") ==
                 "true";
        }) ||
        js(browser.get(), kHelpers, false) != "true") {
      std::fprintf(stderr, "the stream page did not load\n");
      std::exit(1);
    }
  }
  double time(const char* function) {
    return std::strtod(js(browser.get(), std::string(function) + "()").c_str(), nullptr);
  }
};

Page& page() {
  static Page p;
  return p;
}

void run(benchmark::State& state, const char* function) {
  Page& p = page();
  for (auto _ : state) {
    const double ms = p.time(function);
    if (ms < 0) {
      state.SkipWithError("the cards were not rendered");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}

void BM_CompletionToFirstCards(benchmark::State& state) { run(state, "timeOrder"); }
void BM_DomParserBaseline(benchmark::State& state) { run(state, "timeParse"); }
void BM_RelayoutAfterResize(benchmark::State& state) { run(state, "timeRelayout"); }

BENCHMARK(BM_CompletionToFirstCards)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DomParserBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RelayoutAfterResize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
