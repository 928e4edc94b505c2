// The contacts pane over 10,000 contacts: from show to the list and the
// index filled, with the longest stall of the main loop meanwhile, beside
// parsing the same contacts text with libxml2 alone. Needs a display.
#include "platform/ui/atlwin.h"
#include "platform/win/msgloop.h"
#include "viewer/panes/contactschannel.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <chrono>
#include <cstdio>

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
  double worstStall = 0;
  for (auto _ : state) {
    auto* pane = new CContactsChannel(&bar, [] { return ContactsText{text(), 1, ""}; }, [] { return 1L; });
    pane->create(holder.m_hWnd, RGB(255, 255, 255));
    AvailableSources sources;
    sources.pim = sources.pimServiceEnabled = true;
    pane->setAvailableSources(sources);
    pane->show();
    auto last = std::chrono::steady_clock::now();
    MSG msg;
    while (pane->isLoading()) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      const auto now = std::chrono::steady_clock::now();
      worstStall = std::max(worstStall, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    }
    state.PauseTiming();
    ::DestroyWindow(pane->m_hWnd);
    state.ResumeTiming();
  }
  state.counters["worst_stall_ms"] = worstStall;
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
