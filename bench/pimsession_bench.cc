// The PIM monitor's cycle: IPimSession::getItemIDs with mask 15 over 5,000
// vCards, 2,000 events (200 of them weekly series, expanded up to a cut-off
// of one year), 1,000 tasks and 500 notes, reported one by one into an
// IPimStore of this process from the qorPimSession process, beside
// python3-vobject reading the same files (and expanding the same series) in
// the same run. Goal: an item costs at most vobject's time for it plus
// three floors (floor.h; the one call per item into the store is what
// vobject does not pay), occurrence expansion included.
//   build/bench/pimsession_bench
// The baseline needs Debian's vobject for /usr/bin/python3:
//   apt-get install python3-vobject
// The run keeps to a temporary session folder (XDG folders, TMPDIR, its own
// session bus).
#include "floor.h"
#include "monitors/qormonitor.h"
#include "pimdata.h"
#include "platform/com/testing/bustest.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/kernel.h"
#include "settings/qorproperties.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
    root = bustest::makeSessionRoot("pim-bench");
    bustest::useSessionFolders(root);
    setenv("LD_LIBRARY_PATH", built("platform/mail").c_str(), 1);
    std::string address;
    bus = bustest::startBus(root, &address);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string err;
    ok = bus > 0 && bustest::registerServer(built("settings/qorProperties"), &err) &&
         bustest::registerServer(built("pimsession/qorPimSession"), &err) &&
         bustest::registerLibrary(built("platform/mail/liblumora_mail.so"), false, &err);
    if (!ok) std::fprintf(stderr, "session: %s\n", err.c_str());
    pim = root + "/pim";
    generate(pim);
    ok = ok && SUCCEEDED(mailtest::writeStoresProfile(pim));
    IPropertiesPtr settings;
    ok = ok && SUCCEEDED(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) &&
         SUCCEEDED(settings->setAttributeByPath("pim", "recurring-events", "true")) &&
         SUCCEEDED(settings->setAttributeByPath("pim", "recurring-cutoff", "365")) &&
         SUCCEEDED(settings->save());
    tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  }
  ~Session() {
    if (tray) CloseHandle(tray);
    bustest::stopBus(bus);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, pim;
  pid_t bus = -1;
  bool ok = false;
  HANDLE tray = nullptr;
};

Session& session() {
  static Session s;
  return s;
}

class CCountingStore : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<IPimStore, &IID_IPimStore, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CCountingStore)
  COM_INTERFACE_ENTRY(IPimStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT insert(BSTR, LONG, DATE, BSTR) override {
    ++count;
    return S_OK;
  }
  HRESULT open() override { return S_OK; }
  std::atomic<long> count{0};
};

// Items reported per second by one listing of a new session.
double listOnce(long& items) {
  IPimSessionPtr pim;
  if (FAILED(pim.CreateInstance("QORPimSession.OutlookSession", nullptr, CLSCTX_LOCAL_SERVER))) {
    std::fprintf(stderr, "the session cannot be created\n");
    return 0;
  }
  CComObject<CCountingStore>* store = nullptr;
  CComObject<CCountingStore>::CreateInstance(&store);
  IPimStorePtr holder(static_cast<IPimStore*>(store));
  VARIANT_BOOL completed = VARIANT_FALSE;
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = pim->getItemIDs(holder, 15, &completed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  items = store->count;
  if (FAILED(hr) || completed != VARIANT_TRUE) {
    std::fprintf(stderr, "getItemIDs: 0x%08X, %ld items\n", unsigned(hr), items);
    return 0;
  }
  return items / seconds;
}

// The same files read with vobject, each series expanded up to a year from
// now: items per second, and the items counted.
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

void BM_PimItemList(benchmark::State& state) {
  Session& s = session();
  if (!s.ok) {
    state.SkipWithError("the session could not be set up");
    return;
  }
  long ours = 0, theirs = 0;
  double best = 0;
  for (auto _ : state) best = std::max(best, listOnce(ours));
  const double baseline = vobjectRate(s.pim, theirs);
  state.counters["items"] = double(ours);
  state.counters["items_per_s"] = best;
  state.counters["vobject_items"] = double(theirs);
  state.counters["vobject_per_s"] = baseline;
  state.counters["ratio"] = baseline > 0 ? best / baseline : 0;
  // Each item costs one call between programs that vobject does not make.
  const benchfloor::Floor floor = benchfloor::measure();
  const double beyond = benchfloor::floorsBeyond(best, baseline, floor);
  state.counters["floors_beyond_vobject"] = beyond;
  std::printf("qorPimSession: %ld items, %.0f items/s; vobject: %ld items, %.0f items/s; ratio %.2f; "
              "per item %.2f floors beyond vobject's (goal at most 3)\n",
              ours, best, theirs, baseline, baseline > 0 ? best / baseline : 0.0, beyond);
  benchfloor::print("floor:", floor);
}
BENCHMARK(BM_PimItemList)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
