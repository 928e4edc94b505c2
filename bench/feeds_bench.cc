// Reading feeds: a generated RSS 2.0 feed of 10,000 items (about 10 MB)
// served from 127.0.0.1 and read by RSSFeed::getFeedItems into a feeds store
// in the same process, as the feeds monitor holds them, beside Python's
// feedparser parsing the same bytes in the same run; and RSS date readings
// (a mix of RFC 822 and ISO 8601 texts) beside Python's
// email.utils.parsedate_to_datetime and datetime.fromisoformat. Goals: five
// times feedparser's item rate, ten times Python's date rate.
//   build/bench/feeds_bench
// The baseline needs Debian's feedparser for /usr/bin/python3:
//   apt-get install python3-feedparser
// The run keeps to a temporary session folder (XDG folders, TMPDIR).
#include "monitors/qorFeeds/rssfeed.h"
#include "platform/com/testing/bustest.h"
#include "runtime/testing/httpserver.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Measures two rates, items stored per second and dates read per second, and sets each beside the
// rate a Python child process prints for the same input. Both benchmarks call session() first,
// because the folders and COM must be ready before files are written or feed objects are made. The
// generated feed is built once and goes to both the HTTP server and the file Python reads. Each
// side keeps its best pass, and the results come out as counters, with a ratio of 0 when the
// baseline gave no number.
constexpr int kItems = 10000;
constexpr char kPython[] = "/usr/bin/python3";

struct Session {
  Session() {
    root = bustest::makeSessionRoot("feeds-bench");
    bustest::useSessionFolders(root);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  std::string root;
};

// The function-local static runs the setup on the first call only, so both benchmarks share one
// folder and one COM initialisation.
const Session& session() {
  static Session s;
  return s;
}

// The zone is literal text, so the fields must come from gmtime_r and not local time: 1065520800
// gives "Tue, 07 Oct 2003 10:00:00 GMT".
std::string rfc822(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

const std::string& feedText() {
  static const std::string text = [] {
    // The 51-byte sentence is repeated until it reaches 760 bytes, so 15 copies make 765. Each
    // copy carries an entity the parsers have to decode.
    std::string filler;
    while (filler.size() < 760) filler += "The keeper notes wind, tide &amp; weather at dawn. ";
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n<channel>\n"
                    "<title>Generated</title>\n<link>http://bench.example/</link>\n"
                    "<lastBuildDate>" + rfc822(1065520800) + "</lastBuildDate>\n";
    for (int i = 0; i < kItems; ++i) {
      const std::string n = std::to_string(i);
      // The index makes every guid and link distinct, and each item is a minute older than the one
      // before: item 0 is dated 10:00:00, item 1 09:59:00.
      t += "<item>\n<title>Item " + n + "</title>\n<link>http://bench.example/items/" + n +
           "</link>\n<description>" + filler + n + "</description>\n<guid>urn:bench:" + n +
           "</guid>\n<category>c" + std::to_string(i % 7) + "</category>\n<pubDate>" +
           rfc822(1065520800 - i * 60) + "</pubDate>\n</item>\n";
    }
    return t + "</channel>\n</rss>\n";
  }();
  return text;
}

// Accepts every item and only tallies it, so the measured time holds no storage work.
class CCountingStore : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<IFeedsStore, &IID_IFeedsStore, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CCountingStore)
  COM_INTERFACE_ENTRY(IFeedsStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT insert(BSTR, DATE, BSTR, BSTR xml) override {
    ++count;
    bytes += xml.size();
    return S_OK;
  }
  HRESULT open() override { return S_OK; }
  long count = 0;
  size_t bytes = 0;
};

// Items stored per second by one pass.
double readOnce(const std::string& url) {
  CComObject<CRSSFeed>* feed = nullptr;
  CComObject<CRSSFeed>::CreateInstance(&feed);
  // The smart pointer holds the reference that keeps the feed alive until this function returns.
  IFeedPtr holder(static_cast<IFeed*>(feed));
  holder->connect("<feed url=\"" + url + "\"/>");
  CComObject<CCountingStore>* store = nullptr;
  CComObject<CCountingStore>::CreateInstance(&store);
  // Must outlive the call below, since the count is read through the raw pointer afterwards.
  IFeedsStorePtr storeHolder(static_cast<IFeedsStore*>(store));
  VARIANT_BOOL completed = VARIANT_FALSE;
  // Creating the objects and connecting stay outside the clock; only the getFeedItems call is
  // timed.
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = holder->getFeedItems(storeHolder, &completed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A short or failed read scores 0, so a pass that stored fewer items cannot pass for a fast one.
  if (FAILED(hr) || store->count != kItems) {
    std::fprintf(stderr, "getFeedItems: 0x%08X, %ld items\n", unsigned(hr), store->count);
    return 0;
  }
  return store->count / seconds;
}

// What a Python script prints on its one line, as a number; 0 when it
// cannot run (the reason goes to standard error).
double python(const std::string& script, const std::vector<std::string>& args) {
  // With -c, Python puts the first extra argument at sys.argv[1], where the scripts look for it.
  std::vector<std::string> argv = {kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  if (bustest::run(argv, &out, &err) != 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    if (err.find("No module named 'feedparser'") != std::string::npos)
      std::fprintf(stderr, "Install the baseline: apt-get install python3-feedparser\n");
    return 0;
  }
  return std::atof(out.c_str());
}

// The file is read before the clock starts, so the baseline is timed on parsing alone, while our
// side also includes the HTTP transfer.
constexpr char kFeedparser[] = R"(
import sys, time, feedparser
data = open(sys.argv[1], 'rb').read()
best = 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    n = len(feedparser.parse(data).entries)
    best = max(best, n / (time.perf_counter() - start))
print(best)
)";

void BM_FeedItems(benchmark::State& state) {
  session();
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer a;
    a.contentType = "application/rss+xml";
    a.body = feedText();
    return a;
  });
  const std::string path = session().root + "/feed.xml";
  // Besides feeding Python, this builds the static text before the first request, which keeps its
  // generation out of the timed passes.
  bustest::writeFile(path, feedText());
  double ours = 0;
  for (auto _ : state) ours = std::max(ours, readOnce(server.url("/feed.xml")));
  // Runs after the loop, so the child process does not compete with our passes.
  const double theirs = python(kFeedparser, {path, "2"});
  state.counters["items_per_s"] = ours;
  state.counters["feedparser_per_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["feed_MB"] = feedText().size() / 1e6;
}
BENCHMARK(BM_FeedItems)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<std::string> dateMix() {
  std::vector<std::string> texts;
  const char* zones[] = {"GMT", "+0200", "-05:00", "EST", "Z", "PDT"};
  for (int i = 0; i < 10000; ++i) {
    // A step of an hour and seven seconds changes hour, minute and second together, and 10,000
    // steps span about 417 days.
    const time_t t = 1065520800 + time_t(i) * 3607;
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[64];
    if (i % 2 == 0) {
      strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", &utc);
      texts.push_back(text + std::string(zones[i % 6]));
    } else {
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
      // Odd entries rotate through three ISO endings: entry 1 becomes "2003-10-07T11:00:07+02:00",
      // entry 3 ends in "Z" and entry 5 has a fraction and a negative offset.
      texts.push_back(text + std::string(i % 3 == 0 ? "Z" : i % 3 == 1 ? "+02:00" : ".250-05:00"));
    }
  }
  return texts;
}

// Picks the parser by leading digits, as the C++ loop does, so both sides pay for the choice
// within the timed part.
constexpr char kPythonDates[] = R"(
import sys, time
from email.utils import parsedate_to_datetime
from datetime import datetime
texts = open(sys.argv[1]).read().splitlines()
best = 0
for _ in range(5):
    start = time.perf_counter()
    for t in texts:
        if t[:4].isdigit():
            datetime.fromisoformat(t)
        else:
            parsedate_to_datetime(t)
    best = max(best, len(texts) / (time.perf_counter() - start))
print(best)
)";

void BM_Dates(benchmark::State& state) {
  session();
  const std::vector<std::string> texts = dateMix();
  std::string lines;
  // One text per line, which the script's splitlines turns back into the same list.
  for (const std::string& t : texts) lines += t + "\n";
  const std::string path = session().root + "/dates.txt";
  bustest::writeFile(path, lines);
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    long good = 0;
    for (const std::string& t : texts) {
      // ISO texts begin with the year and RFC 822 texts with a weekday name, so the first
      // character decides. The cast matters because isdigit is undefined for negative char values.
      const CRSSDateTime d = std::isdigit(static_cast<unsigned char>(t[0]))
                                 ? CRSSDateTime::fromISO8601(t)
                                 : CRSSDateTime::fromRFC822(t);
      good += !d.isNull();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A null reading marks the run as failed, so texts refused quickly cannot count as a good
    // rate.
    if (good != long(texts.size())) state.SkipWithError("a date of the mix did not read");
    ours = std::max(ours, texts.size() / seconds);
  }
  const double theirs = python(kPythonDates, {path});
  state.counters["dates_per_s"] = ours;
  state.counters["python_per_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_Dates)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
