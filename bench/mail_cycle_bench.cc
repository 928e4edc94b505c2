// One mail monitor cycle that finds nothing new: a generated Maildir of
// 20,000 messages, fully stubbed beforehand, listed by a session in this
// process (each message file's Message-ID and Date read from its header),
// then the deletion sync and the stub pass over the mail store; beside
// Python's mailbox.Maildir reading Date, From and To of the same messages
// in the same run. Goal: the whole cycle within one and a half times
// Python's listing time (the listing is the floor; the store work must stay
// small). The counters split the cycle into listing, deletions and stubs.
//   build/bench/mail_cycle_bench
// The run keeps to a session of its own (XDG folders, TMPDIR, a private
// session bus with the settings servers).
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"
#include "settings/qorproperties.h"
#include "tools/qortools.h"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 20000;
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kOutlookSession[] = "{4F346072-3566-11D7-B3F8-00D009EF4932}";

// The Message-ID and the date of a message file, read from its header.
bool readHeader(const std::string& path, std::string& id, int64_t& when) {
  std::ifstream in(path);
  std::string line;
  bool haveDate = false;
  while (std::getline(in, line) && line != "\r" && !line.empty()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 12, "Message-ID: ") == 0) id = line.substr(12);
    if (line.compare(0, 6, "Date: ") == 0) {
      struct tm parts {};
      if (strptime(line.c_str() + 6, "%a, %d %b %Y %H:%M:%S %z", &parts)) {
        when = timegm(&parts) - parts.tm_gmtoff;
        haveDate = true;
      }
    }
  }
  return !id.empty() && haveDate;
}

std::string& mailboxFolder() {
  static std::string folder;
  return folder;
}

class CMaildirSession : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IMailSession, &IID_IMailSession, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CMaildirSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CMaildirSession)

  HRESULT connect(BSTR, BSTR) override { return S_OK; }
  HRESULT deleteMessage(BSTR) override { return E_NOTIMPL; }
  HRESULT disconnect() override { return S_OK; }
  HRESULT fetchRFC822(BSTR, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT getClientLibrary(BSTR* library) override {
    *library = "";
    return S_OK;
  }
  HRESULT getClientName(BSTR* name) override {
    *name = "Microsoft Outlook";
    return S_OK;
  }
  HRESULT getHeaders(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT getMessageIDs(IMailStore* store, VARIANT_BOOL* completed) override {
    const std::string cur = mailboxFolder() + "/cur";
    DIR* dir = opendir(cur.c_str());
    if (!dir) return E_FAIL;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string id;
      int64_t when = 0;
      if (readHeader(cur + "/" + entry->d_name, id, when))
        store->insert(id, localVariantTimeFromUnix(when), VARIANT_FALSE);
    }
    closedir(dir);
    *completed = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT getParts(BSTR, VARIANT_BOOL, BSTR*) override { return E_NOTIMPL; }
  HRESULT sendFile(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT setClient(BSTR, BSTR) override { return S_OK; }
  HRESULT online(VARIANT_BOOL* online) override {
    *online = VARIANT_TRUE;
    return S_OK;
  }
};

class CBenchMailAdmin : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IMailAdmin, &IID_IMailAdmin, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CBenchMailAdmin)
  COM_INTERFACE_ENTRY(IMailAdmin)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CBenchMailAdmin)
  HRESULT getClientLibrary(BSTR, BSTR* library) override {
    *library = "";
    return S_OK;
  }
  HRESULT getDefaultClientName(BSTR* name) override {
    *name = "";
    return S_OK;
  }
  HRESULT getEnabledClientName(BSTR* name) override {
    *name = "Microsoft Outlook";
    return S_OK;
  }
  HRESULT getSupportedClients(BSTR* xml) override {
    *xml = "<clients/>";
    return S_OK;
  }
  HRESULT isClientSupported(BSTR, VARIANT_BOOL* supported) override {
    *supported = VARIANT_TRUE;
    return S_OK;
  }
};

template <class T>
void serve(const CLSID& clsid) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&T::_CreateInstance);
  CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
}

void generate(const std::string& folder) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder + "/" + sub);
  const time_t base = 1104537600;  // 2005-01-01
  std::string body;
  while (body.size() < 1500) body += "The keeper notes wind, tide and weather at dawn.\r\n";
  for (int i = 0; i < kMessages; ++i) {
    const time_t when = base + time_t(i) * 3571;
    struct tm utc {};
    gmtime_r(&when, &utc);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    const std::string n = std::to_string(i);
    std::ofstream out(folder + "/cur/" + std::to_string(when) + "." + n + ".bench:2,S",
                      std::ios::binary);
    out << "Message-ID: <" << n << "@bench.example>\r\nDate: " << date
        << "\r\nFrom: Sender " << i % 97 << " <s" << i % 97 << "@bench.example>\r\nTo: Reader <r"
        << i % 13 << "@bench.example>\r\nSubject: Note " << n << "\r\n\r\n"
        << body;
  }
}

struct Session {
  Session() {
    root = bustest::makeSessionRoot("mail-cycle-bench");
    bustest::useSessionFolders(root);
    std::string address;
    bus = bustest::startBus(root, &address);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties");
    bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/indexsvc/qorLumoraSvc");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CLASSES_ROOT, "QORMailSession.OutlookSession\\CLSID", 0, nullptr,
                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kOutlookSession),
                   DWORD(sizeof kOutlookSession));
    RegCloseKey(key);
    CLSID outlook{};
    CLSIDFromProgID("QORMailSession.OutlookSession", &outlook);
    serve<CMaildirSession>(outlook);
    serve<CBenchMailAdmin>(CLSID_MailAdmin);
    mailboxFolder() = root + "/Maildir";
    generate(mailboxFolder());
  }
  ~Session() { bustest::stopBus(bus); }
  std::string root;
  pid_t bus = -1;
};

Session& session() {
  static Session s;
  return s;
}

void useStore(const std::string& type) {
  IqorPropertiesPtr system;
  system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL);
  system->setXPath("/", _variant_t(
                            "<properties><stores><storage class='email' type='jet' "
                            "name='email.qzstore' selected='" +
                            std::string(type == "jet" ? "true" : "false") +
                            "'/><storage class='email' type='xml' name='email.xml' selected='" +
                            std::string(type == "xml" ? "true" : "false") +
                            "'/></stores><CIS><catalogs><catalog catalog-type='email' "
                            "paused='true'/></catalogs></CIS><email rescan-catalog='false'/>"
                            "</properties>"));
  IqorPropertiesPtr user;
  user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
  user->setXPath("/", _variant_t("<properties><email enabled='true' message-rate='" +
                                 std::to_string(kMessages) +
                                 "' check-interval='1' idle-trigger='1'/></properties>"));
}

// Seconds Python's mailbox.Maildir takes to read Date, From and To of every
// message.
double pythonSeconds(const std::string& folder) {
  const std::string script =
      "import mailbox,sys,time\n"
      "t=time.perf_counter()\n"
      "box=mailbox.Maildir(sys.argv[1],factory=None,create=False)\n"
      "n=0\n"
      "for key,msg in box.iteritems():\n"
      "  msg['Date'];msg['From'];msg['To'];n+=1\n"
      "print(time.perf_counter()-t, n)\n";
  std::string out;
  bustest::run({kPython, "-c", script, folder}, &out);
  return std::atof(out.c_str());
}

void BM_QuietCycle(benchmark::State& state, const std::string& type) {
  Session& s = session();
  useStore(type);
  CMailStoreFactory factory;
  CMailStore* store = CMailStoreFactory::getStore();
  if (!store) {
    state.SkipWithError("no mail store");
    return;
  }
  CMailMonitor monitor;
  monitor.initInstance();
  monitor.setPerformance();
  LONG checkSize = 0;
  // Stub everything first (every stub filtered, so that no cycle waits).
  for (int round = 0; round < 4; ++round) {
    monitor.cycle(*store, checkSize);
    std::vector<std::string> keys;
    store->getKeys(keys);
    for (const std::string& key : keys) store->setFiltered(key, true);
  }
  CMailMonitor::CycleTimes times;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    monitor.cycle(*store, checkSize);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times = monitor.lastCycle();
  }
  const double python = pythonSeconds(mailboxFolder());
  monitor.exitInstance();
  state.counters["documents"] = store->getDocumentCount("");
  state.counters["listing_ms"] = times.listing;
  state.counters["deletions_ms"] = times.deletions;
  state.counters["stubs_ms"] = times.stubs;
  state.counters["cycle_ms"] = seconds * 1000;
  state.counters["python_ms"] = python * 1000;
  state.counters["cycle_over_python"] = python > 0 ? seconds / python : 0;
  (void)s;
}

BENCHMARK_CAPTURE(BM_QuietCycle, xml, std::string("xml"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuietCycle, jet, std::string("jet"))
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
