// The visual view's search results beside what they are built on, in the
// same run:
//  - a merged order response of 1,000 documents, loaded and placed at the
//    present by setResultDocument, against a libxml2 parse of the same
//    text; goal: at most 1.5 times the baseline's time;
//  - a request-text run to its user event 2 on this (view) thread against
//    the query runner alone from `execute` to `fetchComplete`, over the
//    100,000-document catalog of query_bench (run that one first: it writes
//    the catalog); goal: at most 1.1 times plus 20 ms;
//  - 1,000 rows of that run read as document objects with title, kind and
//    size text against `get_row` alone; goal: at most 1.5 times.
//   build/bench/visualview_results_bench [--benchmark_filter=...]
#include "visualview/host/querystream.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/searchrun.h"

#include "msidxs_fixture.h"
#include "platform/com/ocidl.h"
#include "platform/win/msgloop.h"
#include "query/lumoraquery.h"
#include "visualview/toolkit/dirtyregion.h"

#include <SDL/SDL.h>
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kDocuments = 1000;

// Newest first; the first tenth after the present, as appointments are.
const std::string& responseText() {
  static const std::string text = [] {
    std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'><stream-size>" +
                      std::to_string(kDocuments) + "</stream-size>";
    for (int i = 0; i < kDocuments; ++i) {
      const int year = i < kDocuments / 10 ? 2090 - i / 10 : 2020 - (i - kDocuments / 10) / 100;
      char created[32];
      std::snprintf(created, sizeof created, "%04d-%02d-%02dT10:00:00", year, 12 - (i % 12), 28 - (i % 28));
      xml += "<document><meta-data><attributes>"
             "<attribute><name>id</name><value>" + std::to_string(1000000 + i) + "</value></attribute>"
             "<attribute><name>title</name><value>Document number " + std::to_string(i) + "</value></attribute>"
             "<attribute><name>url</name><value>/home/u/documents/folder/document-" + std::to_string(i) +
             ".pdf</value></attribute>"
             "<attribute><name>content-type</name><value>application/pdf</value></attribute>"
             "<attribute><name>creation-time</name><value>" + created + "</value></attribute>"
             "<attribute><name>summary</name><value>A summary of some length that the server sends along with "
             "every document it finds.</value></attribute>"
             "</attributes></meta-data></document>";
    }
    return xml + "</server></response>";
  }();
  return text;
}

void BM_SetResultDocument(benchmark::State& state) {
  CXmlResultStream* stream = CXmlResultStream::create();
  for (auto _ : state) {
    MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument(true);
    response->loadXML(responseText());
    stream->setResultDocument(response);
    benchmark::DoNotOptimize(stream->getCount());
  }
  if (stream->getCount() != kDocuments) state.SkipWithError("the response was not placed");
  stream->release();
}
BENCHMARK(BM_SetResultDocument)->Unit(benchmark::kMillisecond);

void BM_Libxml2Parse(benchmark::State& state) {
  const std::string& text = responseText();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// ------------------------------------------------------------ query runs
constexpr const char* kCatalog = "QueryBench";
constexpr int kRows = 1000;
// A word of query_bench's vocabulary with some thousands of documents.
constexpr const char* kWord = "w40";

// The catalog query_bench wrote, registered here; false when it is missing.
bool catalogReady() {
  static const bool ready = [] {
    msxtest::usePrivateRegistry();
    const char* t = std::getenv("TMPDIR");
    const std::string folder = std::string(t && *t ? t : "/tmp") + "/lumora-query-bench";
    if (!std::filesystem::exists(folder + "/catalog.wci/catalog.db")) return false;
    msxtest::registerCatalog(kCatalog, folder);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE) != 0) return false;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return true;
  }();
  return ready;
}

std::string requestText() {
  return std::string("<request><command name='Search'><order version='2'><fields><field name='id'/>"
                     "<field name='summary'/><field name='creation-time'/><field name='title'/>"
                     "<field name='content-type'/><field name='url'/><field name='subject'/><field name='from'/>"
                     "<field name='to'/><field name='num-attachments'/><field name='catalog-type'/>"
                     "<field name='message-size'/></fields><catalogs enable='yes'><catalog name='") +
         kCatalog + "' type='local' enable='yes' display-name='Bench' description='Bench'/></catalogs>"
                    "<query type='term' term='" + kWord + "' field=''/>"
                    "<sort field='creation-time' order='descending'/></order></command></request>";
}

CComPtr<ILumoraQuery> makeQuery() {
  CComObject<CLumoraQuery>* object = nullptr;
  if (FAILED(CComObject<CLumoraQuery>::CreateInstance(&object))) return {};
  return CComPtr<ILumoraQuery>(static_cast<ILumoraQuery*>(object));
}

class EndSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(EndSink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT fetchProgress(LONG, LONG, IDispatch*) override { return S_OK; }
  HRESULT fetchComplete(IDispatch*) override { return end(); }
  HRESULT error(IDispatch*, IDispatch*) override {
    failed = true;
    return end();
  }
  HRESULT cancel(IDispatch*) override { return end(); }
  HRESULT end() {
    PostQuitMessage(0);
    return S_OK;
  }
  bool failed = false;
};

// Each user event wakes the loop below.
void wakeLoop() { PostQuitMessage(0); }

// Pumps this thread until the stream's event 2; false when the run failed.
bool pumpToEvent2(CDocumentStream* stream) {
  while (true) {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    SDL_Event event;
    bool changed = false;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) {
      CUserEvent* record = userEventOf(event);
      if (!record) continue;
      changed = changed || (record->code == USER_EVENT_STREAM_CHANGED && record->payload == stream);
      releaseSearchEvent(event);
      delete record;
    }
    if (changed) return stream->getStatus().at(0).status == "Complete";
  }
}

void BM_QueryRunnerAlone(benchmark::State& state) {
  if (!catalogReady()) return state.SkipWithError("no catalog: run query_bench first");
  CComPtr<ILumoraQuery> query = makeQuery();
  CComObject<EndSink>* sink = nullptr;
  CComObject<EndSink>::CreateInstance(&sink);
  CComPtr<IUnknown> holder(sink->GetUnknown());
  DWORD cookie = 0;
  AtlAdvise(query, holder, DIID__ILumoraQueryEvents, &cookie);
  LONG rows = 0;
  for (auto _ : state) {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(false);
    request->loadXML(requestText());
    query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr()));
    query->execute(VARIANT_TRUE);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    if (sink->failed) return state.SkipWithError("the query failed");
    query->get_count(&rows);
  }
  AtlUnadvise(query, DIID__ILumoraQueryEvents, cookie);
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_QueryRunnerAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RequestTextRunToEvent2(benchmark::State& state) {
  if (!catalogReady()) return state.SkipWithError("no catalog: run query_bench first");
  CComPtr<ILumoraQuery> query = makeQuery();
  setUserEventWaker(&wakeLoop);
  int rows = 0;
  for (auto _ : state) {
    CStreamRef stream(CStreamRef::adopt(new CResultStream(query)));
    static_cast<CResultStream&>(*stream).run(requestText());
    if (!pumpToEvent2(stream.get())) {
      state.SkipWithError("the run failed");
      break;
    }
    rows = stream->getCount();
  }
  setUserEventWaker(nullptr);
  state.counters["rows"] = rows;
}
BENCHMARK(BM_RequestTextRunToEvent2)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One finished run on its query object, read in both benchmarks below.
CComPtr<ILumoraQuery>& runQuery() {
  static CComPtr<ILumoraQuery> query = makeQuery();
  return query;
}

CResultStream* finishedRun() {
  static CResultStream* stream = [] {
    auto* s = new CResultStream(runQuery());
    setUserEventWaker(&wakeLoop);
    s->run(requestText());
    const bool ok = pumpToEvent2(s);
    setUserEventWaker(nullptr);
    return ok ? s : nullptr;
  }();
  return stream;
}

void BM_RowsAsDocuments(benchmark::State& state) {
  if (!catalogReady()) return state.SkipWithError("no catalog: run query_bench first");
  CResultStream* stream = finishedRun();
  if (!stream || stream->getCount() < kRows) return state.SkipWithError("too few rows");
  for (auto _ : state) {
    size_t bytes = 0;
    for (int i = 0; i < kRows; ++i) {
      std::unique_ptr<CResultDocument> document(stream->getDocumentAt(i));
      const bool kind = document->isMail() || document->isFeedItem() || document->isPimItem();
      bytes += document->getTitle().size() + document->getSizeText().size() + kind;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RowsAsDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetRowAlone(benchmark::State& state) {
  if (!catalogReady()) return state.SkipWithError("no catalog: run query_bench first");
  CResultStream* stream = finishedRun();
  if (!stream || stream->getCount() < kRows) return state.SkipWithError("too few rows");
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      VARIANT row;
      runQuery()->get_row(i, vtMissing, &row);
      benchmark::DoNotOptimize(row);
    }
  }
}
BENCHMARK(BM_GetRowAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
