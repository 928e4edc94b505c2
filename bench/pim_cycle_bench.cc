// One PIM monitor cycle that finds nothing new: the PIM session
// benchmark's data (5,000 vCards, 2,000 events of which 200 weekly series
// expanded up to a cut-off of one year, 1,000 tasks, 500 notes) listed by
// the real qorPimSession into the PIM store of this process, fully stubbed
// beforehand; then the deletion sync and the stub pass. Beside it
// python3-vobject reads the same files (and expands the same series) in
// the same run. Goal: the whole cycle within one and a half times vobject's
// reading time. The counters split the cycle into listing, deletions and
// stubs.
//   build/bench/pim_cycle_bench
// The baseline needs Debian's vobject for /usr/bin/python3:
//   apt-get install python3-vobject
// The run keeps to a temporary session folder (XDG folders, TMPDIR, its own
// session bus with the settings servers and qorPimSession).
#include "monitors/qorPim/pimmonitor.h"
#include "monitors/qorPim/pimstorefactory.h"
#include "pimdata.h"
#include "platform/com/testing/bustest.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/kernel.h"
#include "runtime/logger.h"
#include "settings/qorproperties.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kPython[] = "/usr/bin/python3";
using namespace pimbench;

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

struct Session {
  Session() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    root = bustest::makeSessionRoot("pim-cycle-bench");
    bustest::useSessionFolders(root);
    setenv("LD_LIBRARY_PATH", built("platform/mail").c_str(), 1);
    std::string address;
    bus = bustest::startBus(root, &address);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string err;
    ok = bus > 0 && bustest::registerServer(built("settings/qorProperties"), &err) &&
         bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err) &&
         bustest::registerServer(built("pimsession/qorPimSession"), &err) &&
         bustest::registerLibrary(built("platform/mail/liblumora_mail.so"), false, &err);
    if (!ok) std::fprintf(stderr, "session: %s\n", err.c_str());
    // The monitor's log, to read when a cycle fails.
    fs::create_directories(getDefaultLogDirectory());
    data = root + "/pimdata";
    generate(data);
    ok = ok && SUCCEEDED(mailtest::writeStoresProfile(data));
    // The session server serves only while the tray program runs.
    tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  }
  ~Session() {
    if (tray) CloseHandle(tray);
    bustest::stopBus(bus);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, data;
  pid_t bus = -1;
  bool ok = false;
  HANDLE tray = nullptr;
};

Session& session() {
  static Session s;
  return s;
}

bool useStore(const std::string& type) {
  IqorPropertiesPtr system;
  IqorPropertiesPtr user;
  IPropertiesPtr pim;
  return SUCCEEDED(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL)) &&
         SUCCEEDED(system->setXPath(
             "/", _variant_t("<properties><stores><storage class='pim' type='jet' "
                             "name='pim.qzstore' selected='" +
                             std::string(type == "jet" ? "true" : "false") +
                             "'/><storage class='pim' type='xml' name='pim.xml' selected='" +
                             std::string(type == "xml" ? "true" : "false") +
                             "'/></stores><CIS><catalogs><catalog catalog-type='pim' "
                             "paused='true'/></catalogs></CIS><pim rescan-catalog='false'/>"
                             "</properties>"))) &&
         SUCCEEDED(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) &&
         SUCCEEDED(user->setXPath(
             "/", _variant_t("<properties><pim item-rate='100000' check-interval='1' "
                             "idle-trigger='1' recurring-events='true' recurring-cutoff='365'>"
                             "<contacts enabled='true'/><calendar enabled='true'/>"
                             "<notes enabled='true'/><tasks enabled='true'/></pim>"
                             "</properties>"))) &&
         SUCCEEDED(pim.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) &&
         SUCCEEDED(pim->save());
}

constexpr char kVobject[] = R"(
import sys, os, time, datetime, vobject
root = sys.argv[1]
start = time.perf_counter()
items = 0
cutoff = datetime.datetime.now() + datetime.timedelta(days=365)
for name in sorted(os.listdir(root + '/Contacts')):
    with open(root + '/Contacts/' + name) as f:
        card = vobject.readOne(f.read())
        card.fn.value; card.rev.value
    items += 1
for folder in ('Calendar', 'Tasks', 'Notes'):
    for name in sorted(os.listdir(root + '/' + folder)):
        with open(root + '/' + folder + '/' + name) as f:
            cal = vobject.readOne(f.read())
        for c in cal.getChildren():
            if c.name not in ('VEVENT', 'VTODO', 'VJOURNAL'):
                continue
            if c.name == 'VEVENT' and hasattr(c, 'rrule'):
                items += len(c.getrruleset().between(datetime.datetime.min, cutoff, inc=True))
            else:
                items += 1
print(items / (time.perf_counter() - start), items)
)";

double vobjectRate(const std::string& root, long& items) {
  std::string out, err;
  if (bustest::run({kPython, "-c", kVobject, root}, &out, &err) != 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    if (err.find("No module named 'vobject'") != std::string::npos)
      std::fprintf(stderr, "Install the baseline: apt-get install python3-vobject\n");
    return 0;
  }
  char* rest = nullptr;
  const double rate = std::strtod(out.c_str(), &rest);
  items = std::strtol(rest, nullptr, 10);
  return rate;
}

void BM_QuietPimCycle(benchmark::State& state, const std::string& type) {
  Session& s = session();
  if (!s.ok || !useStore(type)) {
    state.SkipWithError("the session could not be set up");
    return;
  }
  CPimStoreFactory factory;
  CPimStore* store = CPimStoreFactory::getStore();
  if (!store) {
    state.SkipWithError("no PIM store");
    return;
  }
  CPimMonitor monitor;
  monitor.initInstance();
  monitor.setPerformance();
  LONG checkSize = 0;
  // Stub everything first (every stub filtered, so that no cycle waits).
  for (int round = 0; round < 2; ++round) {
    monitor.cycle(*store, checkSize);
    std::vector<std::string> keys;
    store->getKeys(keys);
    for (const std::string& key : keys) store->setFiltered(key, true);
  }
  CPimMonitor::CycleTimes times;
  double seconds = 0;
  bool quiet = true;
  for (auto _ : state) {
    const LONG before = store->getDocumentCount("");
    const auto start = std::chrono::steady_clock::now();
    quiet = monitor.cycle(*store, checkSize) && quiet;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times = monitor.lastCycle();
    quiet = quiet && store->getDocumentCount("") == before;
  }
  long items = 0;
  const double rate = vobjectRate(s.data, items);
  const double vobject = rate > 0 ? items / rate : 0;
  monitor.exitInstance();
  if (!quiet) {
    // Where to look: the monitor's log of this run.
    std::string out;
    bustest::run({"/bin/sh", "-c", "tail -n 40 \"$(ls -t " + getDefaultLogDirectory() +
                                       "/PIM* | head -1)\"; tail -n 5 " + getDefaultLogDirectory() + "/qorPim.log"},
                 &out);
    std::fprintf(stderr, "%s\n", out.c_str());
    state.SkipWithError("the quiet cycle did not end or changed the records");
  }
  state.counters["documents"] = store->getDocumentCount("");
  state.counters["listing_ms"] = times.listing;
  state.counters["deletions_ms"] = times.deletions;
  state.counters["stubs_ms"] = times.stubs;
  state.counters["cycle_ms"] = seconds * 1000;
  state.counters["vobject_items"] = double(items);
  state.counters["vobject_ms"] = vobject * 1000;
  state.counters["cycle_over_vobject"] = vobject > 0 ? seconds / vobject : 0;
}

BENCHMARK_CAPTURE(BM_QuietPimCycle, xml, std::string("xml"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuietPimCycle, jet, std::string("jet"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
