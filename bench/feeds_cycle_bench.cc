// One feeds monitor cycle over 50 feeds of 200 items each, served from
// 127.0.0.1, with the Jet feeds store: first with every item new (each is
// stored and stubbed), then with nothing new; beside, in the same run, curl
// fetching the same 50 feeds one after another and Python's feedparser
// parsing them. Goals: the nothing-new cycle takes at most twice curl's time
// (every cycle downloads every feed: that is its floor); the all-new cycle
// handles at least twice feedparser's items per second.
// Beside them, "floor": the work a nothing-new cycle cannot skip, done with
// the plain C libraries and no store layer, after curl's download: parse
// each feed, hash each item's texts for its version, drop and re-create the
// item list and insert its rows in one transaction, then the deletion
// pass's and the new-item look-up's queries over the records.
//   build/bench/feeds_cycle_bench
// The baselines need curl and Debian's feedparser for /usr/bin/python3:
//   apt-get install curl python3-feedparser
// The run keeps to a session of its own (folders, registry, a private bus
// with the settings servers); the monitor runs in this process, as do the
// feed and service classes it creates, its cycle
// timed from its wake-up to its "status" setting going back to "Waiting".
// The monitor's thread begins at idle scheduling, as in qorMonitor; the
// bench lifts it to normal scheduling (root, or a RLIMIT_NICE that allows
// it), as on a machine with nothing else to run, and shows its CPU time
// beside the elapsed times. FEEDS_BENCH_LOG=1 turns the session's logging on and keeps
// its folder.
#include "monitors/qorFeeds/feedsmonitor.h"
#include "monitors/qorFeeds/feedsservice.h"
#include "monitors/qorFeeds/rssfeed.h"
#include "platform/com/testing/bustest.h"
#include "runtime/testing/httpserver.h"
#include "settings/qorproperties.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFeeds = 50;
constexpr int kItemsPerFeed = 200;
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kCurl[] = "/usr/bin/curl";

using Clock = std::chrono::steady_clock;

pid_t bus = -1;
std::string sessionRoot;

std::string rfc822(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::string feedText(int feed) {
  std::string filler;
  while (filler.size() < 300) filler += "The keeper notes wind, tide &amp; weather at dawn. ";
  const std::string f = std::to_string(feed);
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">\n<channel>\n"
                  "<title>Feed " + f + "</title>\n<link>http://bench.example/" + f + "/</link>\n"
                  "<lastBuildDate>" + rfc822(1065520800) + "</lastBuildDate>\n";
  for (int i = 0; i < kItemsPerFeed; ++i) {
    const std::string n = std::to_string(i);
    t += "<item>\n<title>Item " + n + " of feed " + f + "</title>\n<link>http://bench.example/" +
         f + "/" + n + "</link>\n<description>" + filler + n + "</description>\n<guid>urn:bench:" +
         f + ":" + n + "</guid>\n<pubDate>" + rfc822(1065520800 - (feed * kItemsPerFeed + i) * 60) +
         "</pubDate>\n</item>\n";
  }
  return t + "</channel>\n</rss>\n";
}

struct Session {
  std::string root;
  std::vector<std::string> feeds;  // bodies by feed number
  std::unique_ptr<httptest::HttpServer> server;
  std::vector<std::string> urls;

  Session() {
    root = bustest::makeSessionRoot("feeds-cycle-bench");
    sessionRoot = root;
    bustest::useSessionFolders(root);
    for (int i = 0; i < kFeeds; ++i) feeds.push_back(feedText(i));
    server = std::make_unique<httptest::HttpServer>([this](const httptest::HttpRequest& request) {
      httptest::HttpAnswer answer;
      answer.contentType = "application/rss+xml";
      const int feed = std::atoi(request.path.c_str() + 1);
      if (feed < 0 || feed >= kFeeds) {
        answer.status = 404;
        answer.reason = "Not Found";
        return answer;
      }
      answer.body = feeds[feed];
      return answer;
    });
    std::string list;
    for (int i = 0; i < kFeeds; ++i) {
      urls.push_back(server->url("/" + std::to_string(i) + ".xml"));
      list += "<feed url='" + urls.back() + "' enabled='true'/>";
      bustest::writeFile(root + "/feed" + std::to_string(i) + ".xml", feeds[i]);
    }
    // An interval of 1,000 minutes: only the first cycle and the wake-ups run.
    const std::string data = root + "/data/Brevimark/Lumora";
    const std::string state = root + "/state/Brevimark/Lumora";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(state);
    if (getenv("FEEDS_BENCH_LOG")) std::filesystem::create_directories(data + "/Debug");
    bustest::writeFile(data + "/user.xml", "<properties><feeds check-interval='1000'><feeds-list>" +
                                               list + "</feeds-list></feeds></properties>");
    // The Jet store; no rescans and no indexer.
    bustest::writeFile(state + "/system.xml",
                       "<properties><stores><storage class='feeds' type='jet' "
                       "name='feeds.qzstore' selected='true'/><storage class='feeds' type='xml' "
                       "name='feeds.xml' selected='false'/></stores><feeds "
                       "rescan-catalog='false'/><CIS><catalogs><catalog catalog-type='feeds' "
                       "catalog-name='LumoraFeeds' paused='true'/></catalogs></CIS></properties>");
    std::string err;
    // qorMonitor for the feed class's ProgID; its classes are served here.
    for (const char* program :
         {"settings/qorProperties", "indexsvc/qorLumoraSvc", "monitors/qorMonitor"}) {
      if (!bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/" + program, &err)) {
        std::fprintf(stderr, "registration failed: %s\n", err.c_str());
        std::exit(1);
      }
    }
    std::string address;
    bus = bustest::startBus(root, &address);
    if (bus <= 0) {
      std::fprintf(stderr, "the session bus does not start\n");
      std::exit(1);
    }
    std::atexit([] {
      bustest::stopBus(bus);
      std::error_code ignored;
      if (!getenv("FEEDS_BENCH_LOG")) std::filesystem::remove_all(sessionRoot, ignored);
    });
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    serve(CLSID_RSSFeed, &CRSSFeed::_CreateInstance);
    serve(CLSID_FeedsService, &CFeedsService::_CreateInstance);
  }

  template <class Creator>
  static void serve(const CLSID& clsid, Creator creator) {
    DWORD cookie = 0;
    IClassFactory* factory = CComClassFactory::create(creator);
    if (!factory || CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                          &cookie) != S_OK) {
      std::fprintf(stderr, "a class cannot be served in the process\n");
      std::exit(1);
    }
    factory->Release();
  }
};

Session& session() {
  static Session s;
  return s;
}

std::string feedsStatus(const IPropertiesPtr& user) {
  BSTR value;
  if (FAILED(user->getAttributeByPath("feeds", "status", &value))) return {};
  return value;
}

// Keeps `thread` at normal scheduling: the monitor's calls of the feeds
// service put it back at idle when they restore its priority.
void keepNormal(pid_t thread) {
  const sched_param normal{};
  if (thread && sched_getscheduler(thread) == SCHED_IDLE)
    sched_setscheduler(thread, SCHED_OTHER, &normal);
}

// From `began` to the end of the cycle that follows: "Scanning", then
// "Waiting" again. Seconds; 0 when it does not come within ten minutes.
double cycleSeconds(const IPropertiesPtr& user, Clock::time_point began, pid_t thread) {
  bool scanning = false;
  while (Clock::now() - began < std::chrono::minutes(10)) {
    keepNormal(thread);
    const std::string status = feedsStatus(user);
    if (status == "Scanning") scanning = true;
    if (scanning && status == "Waiting")
      return std::chrono::duration<double>(Clock::now() - began).count();
    // Seldom enough to leave the cores to the idle-priority monitor.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// The monitor's thread: the one thread of the process at idle scheduling,
// by its task id; 0 when there is none.
pid_t monitorThread() {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    const pid_t tid = std::atoi(task.path().filename().c_str());
    if (sched_getscheduler(tid) == SCHED_IDLE) return tid;
  }
  return 0;
}

// The CPU seconds a thread of the process has used.
double cpuSeconds(pid_t tid) {
  const std::string text = bustest::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the name: state is field 3; utime 14, stime 15.
  if (f.size() < 13) return 0;
  return double(std::stoll(f[14 - 3]) + std::stoll(f[15 - 3])) / sysconf(_SC_CLK_TCK);
}

size_t stubCount(const std::string& folder) {
  size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
    if (entry.path().extension() == ".qzitem") ++count;
  return count;
}

// The seconds of one curl run fetching every feed in turn; the best of
// three; 0 when curl cannot run.
double curlSeconds() {
  std::vector<std::string> argv = {kCurl, "-s", "-f"};
  for (const std::string& url : session().urls) {
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(url);
  }
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    std::string err;
    const auto start = Clock::now();
    if (bustest::run(argv, nullptr, &err) != 0) {
      std::fprintf(stderr, "curl: %s\n", err.c_str());
      return 0;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (best == 0 || seconds < best) best = seconds;
  }
  return best;
}

// The text of the first child element of `item` named `name`; empty when
// there is none.
std::string childText(xmlNode* item, const char* name) {
  for (xmlNode* child = item->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST name) != 0) continue;
    xmlChar* content = xmlNodeGetContent(child);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
  }
  return {};
}

// The item version as the feed reader makes it: MD5 over the UTF-16LE
// texts, as 32 hex digits.
std::string itemVersion(const std::vector<const std::string*>& texts) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
  for (const std::string* text : texts) {
    if (text->empty()) continue;
    glong length = 0;
    gunichar2* wide = g_utf8_to_utf16(text->data(), glong(text->size()), nullptr, &length, nullptr);
    if (wide) g_checksum_update(sum, reinterpret_cast<const guchar*>(wide), gssize(length) * 2);
    g_free(wide);
  }
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

// An RFC 822 date as a day count from 30 December 1899.
double variantDate(const std::string& text) {
  struct tm utc {};
  if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &utc)) return 0;
  return double(timegm(&utc)) / 86400.0 + 25569.0;
}

bool sqlOk(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "floor: %s: %s\n", sql, error ? error : "");
  sqlite3_free(error);
  return false;
}

// Steps through every row of `sql`, reading each column; the row count, or
// -1 on an error.
long stepAll(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return -1;
  long rows = 0;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(statement); ++c) sqlite3_column_text(statement, c);
    ++rows;
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE ? rows : -1;
}

// The seconds of the floor's work past the download over `bodies`, on a
// copy of the store file `storePath` (its records as the cycles left them);
// the best of three; 0 when a step fails.
double floorWorkSeconds(const std::vector<std::string>& bodies, const std::string& storePath,
                        double* querySeconds, double* parseSeconds, double* hashSeconds) {
  const std::string copy = sessionRoot + "/floor.sqlite";
  std::filesystem::remove(copy);
  sqlite3* db = nullptr;
  if (sqlite3_open(storePath.c_str(), &db) != SQLITE_OK) return 0;
  const bool copied = sqlOk(db, ("VACUUM INTO '" + copy + "'").c_str());
  sqlite3_close(db);
  if (!copied || sqlite3_open(copy.c_str(), &db) != SQLITE_OK) return 0;
  double best = 0;
  if (sqlOk(db, "PRAGMA journal_mode=WAL") && sqlOk(db, "PRAGMA synchronous=NORMAL")) {
    for (int run = 0; run < 3; ++run) {
      const auto start = Clock::now();
      bool ok = sqlOk(db, "DROP TABLE IF EXISTS Items") &&
                sqlOk(db, "CREATE TABLE Items (ItemKey TEXT PRIMARY KEY, ItemDate REAL, "
                          "ItemVersion TEXT, ItemXML TEXT)") &&
                sqlOk(db, "BEGIN");
      sqlite3_stmt* insert = nullptr;
      ok = ok && sqlite3_prepare_v2(db, "INSERT INTO Items VALUES (?, ?, ?, ?)", -1, &insert,
                                    nullptr) == SQLITE_OK;
      size_t items = 0;
      Clock::duration parsing{}, hashing{};
      for (size_t f = 0; ok && f < bodies.size(); ++f) {
        const auto parseStart = Clock::now();
        xmlDoc* doc = xmlReadMemory(bodies[f].data(), int(bodies[f].size()), "feed.xml", nullptr,
                                    XML_PARSE_NONET);
        xmlNode* rss = doc ? xmlDocGetRootElement(doc) : nullptr;
        xmlNode* channel = rss ? rss->children : nullptr;
        while (channel && (channel->type != XML_ELEMENT_NODE ||
                           xmlStrcmp(channel->name, BAD_CAST "channel") != 0))
          channel = channel->next;
        parsing += Clock::now() - parseStart;
        xmlBuffer* buffer = xmlBufferCreate();
        for (xmlNode* item = channel ? channel->children : nullptr; ok && item;
             item = item->next) {
          if (item->type != XML_ELEMENT_NODE || xmlStrcmp(item->name, BAD_CAST "item") != 0)
            continue;
          const std::string title = childText(item, "title"), link = childText(item, "link"),
                            description = childText(item, "description"),
                            key = childText(item, "guid");
          const auto hashStart = Clock::now();
          const std::string version = itemVersion({&description, &key, &link, &title});
          hashing += Clock::now() - hashStart;
          xmlBufferEmpty(buffer);
          xmlNodeDump(buffer, doc, item, 0, 0);
          sqlite3_bind_text(insert, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
          sqlite3_bind_double(insert, 2, variantDate(childText(item, "pubDate")));
          sqlite3_bind_text(insert, 3, version.data(), int(version.size()), SQLITE_TRANSIENT);
          sqlite3_bind_text(insert, 4, reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                            xmlBufferLength(buffer), SQLITE_TRANSIENT);
          ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
          ++items;
        }
        xmlBufferFree(buffer);
        xmlFreeDoc(doc);
      }
      sqlite3_finalize(insert);
      ok = ok && items == size_t(kFeeds) * kItemsPerFeed && sqlOk(db, "COMMIT");
      // The deletion pass reads every record; the new-item look-up joins.
      const auto queried = Clock::now();
      const long records = ok ? stepAll(db, "SELECT DocumentKey, LocalId, DocumentXML FROM "
                                            "Documents ORDER BY DocumentKey") : -1;
      if (ok && records != long(items))
        std::fprintf(stderr, "floor: %ld records for %zu items\n", records, items);
      ok = ok && records == long(items);
      ok = ok && stepAll(db, "SELECT ItemKey FROM Items LEFT JOIN Documents ON Items.ItemKey = "
                             "Documents.DocumentKey WHERE DocumentKey IS NULL OR "
                             "Items.ItemVersion <> Documents.ItemVersion ORDER BY ItemDate "
                             "DESC") >= 0;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
        best = 0;
        break;
      }
      if (best == 0 || seconds < best) {
        best = seconds;
        *querySeconds = std::chrono::duration<double>(Clock::now() - queried).count();
        *parseSeconds = std::chrono::duration<double>(parsing).count();
        *hashSeconds = std::chrono::duration<double>(hashing).count();
      }
    }
  }
  sqlite3_close(db);
  return best;
}

// The store file the cycles wrote, found under the session's folders.
std::string storeFile() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sessionRoot, ignored))
    if (entry.path().filename() == "feeds.qzstore") return entry.path();
  return {};
}

constexpr char kFeedparser[] = R"(
import sys, time, feedparser
data = [open(p, 'rb').read() for p in sys.argv[1:]]
best = 0
for _ in range(2):
    start = time.perf_counter()
    n = sum(len(feedparser.parse(d).entries) for d in data)
    best = max(best, n / (time.perf_counter() - start))
print(best)
)";

// Feedparser's items per second over the 50 feeds; 0 when it cannot run.
double feedparserRate() {
  std::vector<std::string> argv = {kPython, "-c", kFeedparser};
  for (int i = 0; i < kFeeds; ++i)
    argv.push_back(session().root + "/feed" + std::to_string(i) + ".xml");
  std::string out, err;
  if (bustest::run(argv, &out, &err) != 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    if (err.find("No module named 'feedparser'") != std::string::npos)
      std::fprintf(stderr, "Install the baseline: apt-get install python3-feedparser\n");
    return 0;
  }
  return std::atof(out.c_str());
}

void BM_FeedsCycle(benchmark::State& state) {
  session();
  IPropertiesPtr user;
  if (FAILED(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL))) {
    state.SkipWithError("the settings server does not answer");
    return;
  }
  BSTR folderText;
  user->getUserFeedsPath(&folderText);
  const std::string folder = folderText;
  constexpr size_t kItems = size_t(kFeeds) * kItemsPerFeed;

  double allNew = 0, nothingNew = 0, allNewCpu = 0, nothingNewCpu = 0;
  for (auto _ : state) {
    CFeedsMonitor monitor;
    // The first cycle runs as soon as the thread begins.
    const auto started = Clock::now();
    monitor.start();
    // Normal scheduling, as on a machine with nothing else to run.
    pid_t thread = 0;
    while (!(thread = monitorThread()) && Clock::now() - started < std::chrono::seconds(10))
      std::this_thread::yield();
    const sched_param normal{};
    pid_t lifted = thread;
    if (!thread || sched_setscheduler(thread, SCHED_OTHER, &normal) != 0) {
      std::fprintf(stderr, "The monitor's thread stays at idle scheduling.\n");
      lifted = 0;
    }
    allNew = cycleSeconds(user, started, lifted);
    allNewCpu = thread ? cpuSeconds(thread) : 0;
    if (allNew == 0 || stubCount(folder) != kItems) {
      state.SkipWithError("the all-new cycle did not stub every item");
      monitor.stop(INFINITE);
      return;
    }
    // Nothing new: the best of three wake-ups.
    HANDLE wakeup = CreateEventW(nullptr, TRUE, FALSE, CFeedsMonitor::kWakeupEventName);
    for (int run = 0; run < 3; ++run) {
      const double cpu = thread ? cpuSeconds(thread) : 0;
      const auto woken = Clock::now();
      SetEvent(wakeup);
      const double seconds = cycleSeconds(user, woken, lifted);
      if (seconds > 0 && (nothingNew == 0 || seconds < nothingNew)) nothingNew = seconds;
      const double used = thread ? cpuSeconds(thread) - cpu : 0;
      if (run == 0 || used < nothingNewCpu) nothingNewCpu = used;
    }
    CloseHandle(wakeup);
    monitor.stop(INFINITE);
    if (nothingNew == 0 || stubCount(folder) != kItems)
      state.SkipWithError("the nothing-new cycle changed the stubs");
  }
  const double curl = curlSeconds();
  const double feedparser = feedparserRate();
  double floorQueries = 0, floorParse = 0, floorHash = 0;
  const double floorWork =
      floorWorkSeconds(session().feeds, storeFile(), &floorQueries, &floorParse, &floorHash);
  const double floor = floorWork > 0 && curl > 0 ? curl + floorWork : 0;
  const double rate = allNew > 0 ? kItems / allNew : 0;
  state.counters["all_new_ms"] = allNew * 1000;
  state.counters["all_new_cpu_ms"] = allNewCpu * 1000;
  state.counters["nothing_new_cpu_ms"] = nothingNewCpu * 1000;
  state.counters["all_new_items_per_s"] = rate;
  state.counters["feedparser_per_s"] = feedparser;
  state.counters["item_ratio"] = feedparser > 0 ? rate / feedparser : 0;  // goal >= 2
  state.counters["nothing_new_ms"] = nothingNew * 1000;
  state.counters["curl_ms"] = curl * 1000;
  state.counters["fetch_ratio"] = curl > 0 ? nothingNew / curl : 0;  // goal <= 2
  state.counters["floor_work_ms"] = floorWork * 1000;
  state.counters["floor_parse_ms"] = floorParse * 1000;
  state.counters["floor_hash_ms"] = floorHash * 1000;
  state.counters["floor_queries_ms"] = floorQueries * 1000;
  state.counters["floor_ms"] = floor * 1000;
  state.counters["floor_ratio"] = curl > 0 ? floor / curl : 0;
  state.counters["cycle_over_floor_ms"] = floor > 0 ? (nothingNew - floor) * 1000 : 0;
}
BENCHMARK(BM_FeedsCycle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
