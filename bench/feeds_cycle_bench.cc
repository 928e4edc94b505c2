// One feeds monitor cycle over 50 feeds of 200 items each, served from
// 127.0.0.1, with the Jet feeds store: first with every item new (each is
// stored and stubbed), then with nothing new; beside, in the same run, curl
// fetching the same 50 feeds one after another and Python's feedparser
// parsing them. Goals: the nothing-new cycle takes at most twice curl's time
// (every cycle downloads every feed: that is its floor); the all-new cycle
// handles at least twice feedparser's items per second.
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
#include <sched.h>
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
}
BENCHMARK(BM_FeedsCycle)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
