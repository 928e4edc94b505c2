// The contacts pane over 10,000 contacts: from show to the list and the
// index filled, with the longest stall of the main loop meanwhile, beside
// parsing the same contacts text with libxml2 alone. Needs a display.
#include "platform/ui/atlwin.h"
#include "platform/win/msgloop.h"
#include "viewer/panes/contactschannel.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

std::string contactsText(int count) {
  std::string xml = "<contacts>";
  for (int i = 0; i < count; ++i) {
    char item[320];
    std::snprintf(item, sizeof item,
                  "<item><file-as>Person%05d, Pat</file-as><first-name>Pat</first-name><last-name>Person%05d"
                  "</last-name><company-name>Company %03d</company-name><email1>p%05d@example.test</email1>"
                  "<local-id>id%05d</local-id></item>",
                  count - i, count - i, i % 400, i, i);
    xml += item;
  }
  return xml + "</contacts>";
}

const std::string& text() {
  static const std::string t = contactsText(10000);
  return t;
}

struct Bar : CChannelBar {
  void showPane() override {}
  bool hidePane() override { return true; }
  void openSettings(std::string) override {}
};

class Holder : public CWindowImpl<Holder> {
 public:
  DECLARE_WND_CLASS("PanesBenchHolder")
  BEGIN_MSG_MAP(Holder)
  END_MSG_MAP()
};

void BM_ContactsPaneShowToFilled(benchmark::State& state) {
  Bar bar;
  Holder holder;
  holder.Create(nullptr, RECT{0, 0, 300, 600}, "Panes Bench", WS_OVERLAPPEDWINDOW);
  std::vector<double> stalls;  // each show's worst
  for (auto _ : state) {
    double worstStall = 0;
    auto* pane = new CContactsChannel(&bar, [] { return ContactsText{text(), 1, ""}; }, [] { return 1L; });
    pane->create(holder.m_hWnd, RGB(255, 255, 255));
    AvailableSources sources;
    sources.pim = sources.pimServiceEnabled = true;
    pane->setAvailableSources(sources);
    pane->show();
    // A stall is one step the loop cannot leave to handle input: a peek
    // (one iteration of the display's events) with the message it took, or
    // a wait longer than its own timeout. Posted follow-ups (the list's
    // slices) queue behind input, so a drain of several is not one stall.
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    MSG msg;
    while (pane->isLoading()) {
      auto from = Clock::now();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      worstStall = std::max(worstStall, ms(Clock::now() - from) - 5);
      for (from = Clock::now(); PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); from = Clock::now()) {
        DispatchMessageW(&msg);
        worstStall = std::max(worstStall, ms(Clock::now() - from));
      }
      worstStall = std::max(worstStall, ms(Clock::now() - from));
    }
    stalls.push_back(worstStall);
    state.PauseTiming();
    ::DestroyWindow(pane->m_hWnd);
    state.ResumeTiming();
  }
  std::sort(stalls.begin(), stalls.end());
  state.counters["worst_stall_ms"] = stalls.empty() ? 0 : stalls.back();
  state.counters["median_show_stall_ms"] = stalls.empty() ? 0 : stalls[stalls.size() / 2];
  holder.DestroyWindow();
}
BENCHMARK(BM_ContactsPaneShowToFilled)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Libxml2ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text().data(), int(text().size()), nullptr, nullptr, XML_PARSE_NONET);
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr items = xmlXPathEvalExpression(BAD_CAST "/contacts/item/file-as", context);
    benchmark::DoNotOptimize(items->nodesetval ? items->nodesetval->nodeNr : 0);
    xmlXPathFreeObject(items);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_Libxml2ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
