// The query runner's roads.
//
// BM_ParseToSql: 100,000 varied query texts (words, phrases with
// apostrophes, fields, comparisons, time terms, AND/OR/NOT, groups), each
// parsed by the query language into a tree, set into a default stream's
// order and turned into content-index SQL by the query stylesheet.
// Counters per pass: parse_ms (parsing alone), sql_ms (the stylesheet
// alone); items/s counts texts.
//
// BM_RequestToRows/<rank>: a LumoraQuery object runs a one-term order of the
// word of that frequency rank over a catalog of 100,000 generated documents
// (the counter "rows" says how many documents hold it): execute (catalogs
// from the request, stylesheet, asynchronous connection, declarations,
// recordset with options 113), fetchProgress events, fetchComplete, then
// every row read through `row` as a document. Counters (medians):
//   first_progress_ms  from execute to the first fetchProgress;
//   complete_ms        from execute to fetchComplete;
//   rows_read_ms       reading every row through `row` afterwards.
//
// The catalog is generated once into $TMPDIR/lumora-query-bench and reused
// by later runs; the registry of a run is a temporary one.
//
// BM_ConfiguredCatalogs/<n>: the same runner over small catalogs (one
// document each), its request naming one catalog (n = 0) or naming none,
// so that execute resolves the n configured catalogs from the installation
// settings (qorLumoraSvc on a private session bus, in a temporary session
// made when this benchmark starts; it runs last). Counters (medians):
//   execute_ms   the execute call (catalogs, stylesheet, connection start);
//   complete_ms  from execute to fetchComplete;
//   resolve_ms   the catalog enumeration alone, as execute makes it;
//   admin_ms     of that, creating one content-index administration object
//                (each enumerated catalog and the runner's accessor make one).
#include <benchmark/benchmark.h>

#include "catalog/catalogaccessor.h"
#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/msgloop.h"
#include "query/cirequest.h"
#include "query/lumoraquery.h"
#include "querylang/querylang.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kTexts = 100000;
constexpr int kDocuments = 100000;
constexpr int kVocabulary = 20000;
constexpr int kWordsPerDocument = 40;
constexpr const char* kCatalog = "QueryBench";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------------ texts
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(state_ >> 33) % bound;
  }
  std::string word() {
    static const char* const kWords[] = {"tax",   "report", "invoice", "meeting", "budget", "2004",  "notes",
                                         "café",  "Müller", "q3",      "summary", "plan",   "draft", "order",
                                         "smith", "東京",   "project", "review",  "memo",   "annual"};
    return kWords[next(std::size(kWords))];
  }
  std::string item() {
    static const char* const kFields[] = {"title", "from", "to", "subject", "keywords", "author"};
    static const char* const kOps[] = {"=", "!=", "<", ">", "<=", ">="};
    static const char* const kTimes[] = {"today", "today-7", "yesterday", "tomorrow", "now", "now-4", "2003*"};
    switch (next(12)) {
      case 0: return "\"" + word() + " " + word() + "\"";
      case 1: return "\"don't " + word() + "\"";
      case 2: return std::string(kFields[next(6)]) + " contains " + word();
      case 3: return std::string("size ") + kOps[next(6)] + " " + std::to_string(next(100000));
      case 4: return std::string("creation-time ") + kOps[next(6)] + " " + kTimes[next(7)];
      case 5: return std::string("subject = ") + word() + "*";
      default: return word();
    }
  }
  std::string query(int depth) {
    std::string run = item();
    for (uint32_t n = next(3); n > 0; --n) run += " " + item();
    if (depth >= 3) return run;
    switch (next(6)) {
      case 0: return run + " AND " + query(depth + 1);
      case 1: return run + " OR " + query(depth + 1);
      case 2: return run + " AND NOT " + query(depth + 1);
      case 3: return "(" + query(depth + 1) + ") OR " + run;
      default: return run;
    }
  }

 private:
  uint64_t state_;
};

MSXML2::IXMLDOMDocument2Ptr orderDocument(const std::string& catalog) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->loadXML(
      "<request><command name='Search'><order version='2'><fields><field name='id'/><field name='summary'/>"
      "<field name='creation-time'/><field name='last-accessed-time'/><field name='last-modified-time'/>"
      "<field name='title'/><field name='content-type'/><field name='url'/><field name='subject'/>"
      "<field name='from'/><field name='to'/><field name='num-attachments'/><field name='attachment-info'/>"
      "<field name='catalog-type'/><field name='message-size'/></fields><catalogs enable='yes'>"
      "<catalog name='" + catalog + "' type='local' enable='yes'/></catalogs>"
      "<sort field='creation-time' order='descending'/></order></command></request>");
  return doc;
}

void BM_ParseToSql(benchmark::State& state) {
  Generator g(42);
  std::vector<std::string> texts;
  texts.reserve(kTexts);
  for (size_t i = 0; i < kTexts; ++i) texts.push_back(g.query(0));
  qorquery::registerRequestFunctions();
  MSXML2::IXMLDOMDocument2Ptr stylesheet = qorquery::loadStylesheet(qorquery::stylesheetText());
  MSXML2::IXMLDOMDocument2Ptr request = orderDocument("LumoraLocal");
  MSXML2::IXMLDOMNodePtr order = request->selectSingleNode("/request/command/order");
  MSXML2::IXMLDOMDocument2Ptr sql = MSXML2::createDOMDocument(false);
  std::vector<double> parse, transform;
  size_t failed = 0, bytes = 0;
  for (auto _ : state) {
    Clock::duration parsing{}, transforming{};
    for (const std::string& text : texts) {
      const Clock::time_point t0 = Clock::now();
      CParseStatus status;
      MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, text);
      const Clock::time_point t1 = Clock::now();
      if (!status.ok) ++failed;
      MSXML2::IXMLDOMNodePtr root = tree->get_documentElement();
      if (root) root = order->appendChild(root);
      request->transformNodeToObject(stylesheet, sql);
      const Clock::time_point t2 = Clock::now();
      bytes += sql->selectSingleNode("/sql/query")->get_text().size();
      if (root) order->removeChild(root);
      parsing += t1 - t0;
      transforming += t2 - t1;
    }
    parse.push_back(ms(parsing));
    transform.push_back(ms(transforming));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTexts));
  state.counters["parse_ms"] = median(parse);
  state.counters["sql_ms"] = median(transform);
  state.counters["failed"] = double(failed);
  state.counters["sql_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_ParseToSql)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ------------------------------------------------------------------ catalog
std::string tmpDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string word(int rank) { return "w" + std::to_string(rank); }

bool complete(const std::string& folder) {
  sqlite3* h = nullptr;
  bool done = false;
  if (sqlite3_open_v2((folder + "/catalog.wci/catalog.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = 'query-bench'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      done = sqlite3_column_int(st, 0) == kDocuments;
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return done;
}

// Generates the catalog unless a complete one is there, and registers it.
void setUpCatalog() {
  static bool done = false;
  if (done) return;
  done = true;
  msxtest::usePrivateRegistry();
  const std::string folder = tmpDir() + "/lumora-query-bench";
  if (!complete(folder)) {
    const std::string building = folder + ".building";
    std::filesystem::remove_all(building);
    std::filesystem::remove_all(folder);
    std::fprintf(stderr, "Writing %d documents to %s ...\n", kDocuments, folder.c_str());
    {
      msxtest::Catalog catalog("QueryBenchBuilding", building);
      catalog.cacheSystemProperties();
      sqlite3_exec(catalog.db(), "PRAGMA cache_size = -200000; BEGIN", nullptr, nullptr, nullptr);
      std::mt19937 random(7);
      std::vector<double> weights(kVocabulary);
      for (int r = 0; r < kVocabulary; ++r) weights[size_t(r)] = 1.0 / (r + 1);
      std::discrete_distribution<int> zipf(weights.begin(), weights.end());
      std::uniform_int_distribution<int64_t> seconds(0, int64_t(5) * 365 * 86400);
      const int64_t base = msxtest::ticks(2001, 1, 1);
      for (int d = 0; d < kDocuments; ++d) {
        msxtest::Document doc;
        doc.path = "/home/user/Documents/folder" + std::to_string(d % 300) + "/document" + std::to_string(d) + ".txt";
        doc.write = base + seconds(random) * 10000000;
        for (int w = 0; w < kWordsPerDocument; ++w) doc.contents += (w ? " " : "") + word(zipf(random) + 1);
        doc.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                      msxtest::text(msxtest::kLumoraSet, 4, std::to_string(d)),
                      msxtest::text(msxtest::kLumoraSet, 5, "Subject " + word(zipf(random) + 1)),
                      msxtest::text(msxtest::kLumoraSet, 11, "Title " + std::to_string(d)),
                      msxtest::text(msxtest::kLumoraSet, 12, "Sender " + std::to_string(d % 97) + ";;s@example.org"),
                      msxtest::text(msxtest::kLumoraSet, 14, "local")};
        catalog.add(doc);
      }
      const std::string finish = "INSERT INTO meta VALUES('query-bench', " + std::to_string(kDocuments) +
                                 "); COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
      sqlite3_exec(catalog.db(), finish.c_str(), nullptr, nullptr, nullptr);
    }
    std::filesystem::rename(building, folder);
  }
  msxtest::registerCatalog(kCatalog, folder);
}

// ------------------------------------------------------------------ rows
class Sink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(Sink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT fetchProgress(LONG, LONG, IDispatch*) override {
    if (firstProgress == Clock::time_point{}) firstProgress = Clock::now();
    return S_OK;
  }
  HRESULT fetchComplete(IDispatch*) override {
    completed = Clock::now();
    ended = true;
    PostQuitMessage(0);
    return S_OK;
  }
  HRESULT error(IDispatch*, IDispatch*) override {
    failed = ended = true;
    PostQuitMessage(1);
    return S_OK;
  }
  HRESULT cancel(IDispatch*) override { return S_OK; }
  Clock::time_point firstProgress{}, completed{};
  bool ended = false, failed = false;
};

// Runs the loop until the sink posts its quit message.
void pumpUntilEnded() {
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
}

void BM_RequestToRows(benchmark::State& state) {
  setUpCatalog();
  CComObject<CLumoraQuery>* object = nullptr;
  if (FAILED(CComObject<CLumoraQuery>::CreateInstance(&object))) {
    state.SkipWithError("no runner");
    return;
  }
  CComPtr<ILumoraQuery> query(static_cast<ILumoraQuery*>(object));
  CComObject<Sink>* sink = nullptr;
  CComObject<Sink>::CreateInstance(&sink);
  CComPtr<IUnknown> sinkHolder(static_cast<IDispatch*>(sink));
  CComPtr<IConnectionPointContainer> container;
  query->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  container->FindConnectionPoint(DIID__ILumoraQueryEvents, &point.p);
  DWORD cookie = 0;
  if (!point || FAILED(point->Advise(sinkHolder, &cookie))) {
    state.SkipWithError("cannot advise");
    return;
  }

  MSXML2::IXMLDOMDocument2Ptr request = orderDocument(kCatalog);
  MSXML2::IXMLDOMElementPtr term = request->createElement("query");
  term->setAttribute("type", _variant_t("term"));
  term->setAttribute("term", _variant_t(word(int(state.range(0)))));
  term->setAttribute("field", _variant_t(""));
  request->selectSingleNode("/request/command/order")->appendChild(term);
  query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr()));

  std::vector<double> first, whole, reading;
  LONG rows = 0;
  for (auto _ : state) {
    sink->firstProgress = {};
    sink->ended = false;
    const Clock::time_point start = Clock::now();
    const HRESULT hr = query->execute(VARIANT_TRUE);
    if (FAILED(hr)) {
      state.SkipWithError(("execute failed: " + hresultMessage(hr)).c_str());
      break;
    }
    pumpUntilEnded();
    if (sink->failed) {
      state.SkipWithError("the query failed");
      break;
    }
    query->get_count(&rows);
    const Clock::time_point readStart = Clock::now();
    for (LONG i = 0; i < rows; ++i) {
      VARIANT row;
      query->get_row(i, vtMissing, &row);
      benchmark::DoNotOptimize(row);
    }
    reading.push_back(ms(Clock::now() - readStart));
    first.push_back(ms((sink->firstProgress == Clock::time_point{} ? sink->completed : sink->firstProgress) - start));
    whole.push_back(ms(sink->completed - start));
  }
  point->Unadvise(cookie);
  state.counters["rows"] = double(rows);
  state.counters["first_progress_ms"] = median(first);
  state.counters["complete_ms"] = median(whole);
  state.counters["rows_read_ms"] = median(reading);
}
BENCHMARK(BM_RequestToRows)->Arg(2)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// ------------------------------------------------------------------ configured catalogs
const char* const kKinds[] = {"local", "net", "email", "pim", "feeds", "archive"};

struct SettingsSession {
  std::string root;
  pid_t bus = -1;
  std::vector<std::unique_ptr<msxtest::Catalog>> catalogs;
  ~SettingsSession() {
    catalogs.clear();
    if (bus > 0) bustest::stopBus(bus);
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

// The session with the settings server and one small catalog per kind;
// null (and why in `error`) when it cannot be made.
SettingsSession* settingsSession(std::string* error) {
  static std::unique_ptr<SettingsSession> session;
  static std::string failure;
  if (session || !failure.empty()) {
    *error = failure;
    return session.get();
  }
  auto made = std::make_unique<SettingsSession>();
  msxtest::usePrivateRegistry();  // settled first, so that it does not move later
  made->root = bustest::makeSessionRoot("query-bench");
  bustest::useSessionFolders(made->root);
  std::filesystem::create_directories(made->root + "/state/Brevimark/Lumora");
  bustest::writeFile(made->root + "/state/Brevimark/Lumora/system.xml",
                     "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
                     "selected='true' provider='Microsoft.Jet.OLEDB.4.0;'/></stores><CIS><catalogs/></CIS>"
                     "</properties>");
  std::string address;
  made->bus = bustest::startBus(made->root, &address);
  if (made->bus <= 0) {
    failure = "no session bus";
  } else {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const std::string built = LUMORA_BUILD_DIR;
    if (!bustest::registerServer(built + "/indexsvc/qorLumoraSvc", &failure) ||
        !bustest::registerLibrary(built + "/platform/index/libindexadmin.so", false, &failure))
      failure = "registration failed: " + failure;
  }
  if (failure.empty()) {
    for (const char* kind : kKinds) {
      const std::string name = std::string("Bench_") + kind;
      made->catalogs.push_back(std::make_unique<msxtest::Catalog>(name, made->root + "/" + name));
      made->catalogs.back()->cacheSystemProperties();
      msxtest::Document doc;
      doc.path = "/bench/" + name + ".txt";
      doc.write = msxtest::ticks(2004, 1, 1);
      doc.contents = "alpha";
      doc.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain")};
      made->catalogs.back()->add(doc);
    }
    session = std::move(made);
  }
  *error = failure;
  return session.get();
}

void BM_ConfiguredCatalogs(benchmark::State& state) {
  std::string error;
  if (!settingsSession(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int configured = int(state.range(0));
  std::string settings = "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
                        "selected='true' provider='Microsoft.Jet.OLEDB.4.0;'/></stores><CIS><catalogs>";
  for (int i = 0; i < std::max(configured, 1); ++i)
    settings += std::string("<catalog catalog-type='") + kKinds[i] + "' catalog-name='Bench_" + kKinds[i] + "'/>";
  settings += "</catalogs></CIS></properties>";
  {
    IqorPropertiesPtr properties;
    if (FAILED(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL)) ||
        FAILED(properties->setXPath("/", _variant_t(settings)))) {
      state.SkipWithError("cannot write the settings");
      return;
    }
  }

  CComObject<CLumoraQuery>* object = nullptr;
  CComObject<CLumoraQuery>::CreateInstance(&object);
  CComPtr<ILumoraQuery> query(static_cast<ILumoraQuery*>(object));
  CComObject<Sink>* sink = nullptr;
  CComObject<Sink>::CreateInstance(&sink);
  CComPtr<IUnknown> sinkHolder(static_cast<IDispatch*>(sink));
  CComPtr<IConnectionPointContainer> container;
  query->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  container->FindConnectionPoint(DIID__ILumoraQueryEvents, &point.p);
  DWORD cookie = 0;
  if (!point || FAILED(point->Advise(sinkHolder, &cookie))) {
    state.SkipWithError("cannot advise");
    return;
  }
  MSXML2::IXMLDOMDocument2Ptr request = orderDocument("Bench_local");
  MSXML2::IXMLDOMNodePtr order = request->selectSingleNode("/request/command/order");
  if (configured > 0) order->removeChild(order->selectSingleNode("catalogs"));
  MSXML2::IXMLDOMElementPtr term = request->createElement("query");
  term->setAttribute("type", _variant_t("term"));
  term->setAttribute("term", _variant_t("alpha"));
  term->setAttribute("field", _variant_t(""));
  order->appendChild(term);
  query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr()));

  std::vector<double> executing, whole, resolving, admin;
  LONG rows = 0;
  for (auto _ : state) {
    sink->ended = false;
    const Clock::time_point start = Clock::now();
    const HRESULT hr = query->execute(VARIANT_TRUE);
    const Clock::time_point returned = Clock::now();
    if (FAILED(hr)) {
      state.SkipWithError(("execute failed: " + hresultMessage(hr)).c_str());
      break;
    }
    pumpUntilEnded();
    if (sink->failed) {
      state.SkipWithError("the query failed");
      break;
    }
    executing.push_back(ms(returned - start));
    whole.push_back(ms(sink->completed - start));
    query->get_count(&rows);

    const Clock::time_point r0 = Clock::now();
    {
      CCatalogEnumerator enumerator;
      CCatalogAccessor accessor;
      try {
        for (;;) {
          enumerator.next(accessor);
          benchmark::DoNotOptimize(accessor.getCatalogName());
          benchmark::DoNotOptimize(accessor.getCatalogType());
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }
    }
    const Clock::time_point r1 = Clock::now();
    { CCIUtility utility; }
    admin.push_back(ms(Clock::now() - r1));
    resolving.push_back(ms(r1 - r0));
  }
  point->Unadvise(cookie);
  state.counters["rows"] = double(rows);
  state.counters["execute_ms"] = median(executing);
  state.counters["complete_ms"] = median(whole);
  state.counters["resolve_ms"] = configured > 0 ? median(resolving) : 0;
  state.counters["admin_ms"] = median(admin);
}
BENCHMARK(BM_ConfiguredCatalogs)->Arg(0)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace
