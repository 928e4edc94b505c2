// The Extended MAPI mail session listing a generated Maildir of 20,000
// messages (sizes and attachments mixed) into a mail store of this process,
// the session in a process of its own on a private bus, beside Python's
// mailbox.Maildir reading Date, From and To of the same messages in the
// same run. Prints messages per second, the ratio and the session
// process's peak resident memory. Goal: a message costs at most Python's
// time for it plus three floors (floor.h; the one call per message into
// the store is what Python does not pay), and under 100 MB (the monitor
// lists the whole mailbox every cycle).
//   build/bench/mailsession_bench
#include "floor.h"
#include "mailsession/qormailsession.h"
#include "monitors/qormonitor.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/wire.h"
#include "platform/mail/mapi.h"
#include "platform/win/kernel.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace {

constexpr int kMessages = 20000;

class CCountingStore : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<IMailStore, &IID_IMailStore, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CCountingStore)
  COM_INTERFACE_ENTRY(IMailStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT insert(BSTR, DATE, VARIANT_BOOL) override {
    ++count;
    return S_OK;
  }
  HRESULT open() override { return S_OK; }
  std::atomic<long> count{0};
};

std::string attachment() {
  std::string text;
  unsigned x = 4711;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int line = 0; line < 600; ++line) {
    for (int i = 0; i < 76; ++i) text += kAlphabet[(x = x * 1103515245 + 12345) >> 26];
    text += "\r\n";
  }
  return text;  // about 47 KB
}

// Plain messages of 1 to 12 KB; one in five with an attachment, one in
// nine with an HTML alternative.
void generate(const std::string& maildir) {
  for (const char* sub : {"/cur", "/new", "/tmp"}) std::filesystem::create_directories(maildir + sub);
  const std::string file = attachment();
  for (int i = 0; i < kMessages; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/cur/%010d.M%dP1.bench:2,S", 1700000000 + i, i);
    std::ofstream out(maildir + name, std::ios::binary);
    out << "Return-Path: <sender" << i % 97 << "@example.org>\r\n"
        << "Received: from mx.example.org by mail.example.org; Mon, 02 Mar 2026 10:00:00 +0000\r\n"
        << "From: Sender " << i % 97 << " <sender" << i % 97 << "@example.org>\r\n"
        << "To: Bob Example <bob@example.org>, team" << i % 13 << "@example.org\r\n"
        << "Subject: Message number " << i << "\r\n"
        << "Date: Mon, 02 Mar 2026 " << 10 + (i / 3600) % 10 << ":" << (i / 60) % 60 / 10 << (i / 60) % 10
        << ":" << (i % 60) / 10 << i % 10 << " +0000\r\n"
        << "Message-ID: <" << i << "@example.org>\r\nMIME-Version: 1.0\r\n";
    std::string body;
    const int lines = 20 + (i * 37) % 200;
    for (int line = 0; line < lines; ++line)
      body += "Body line " + std::to_string(line) + " of message " + std::to_string(i) + ".\r\n";
    const bool attached = i % 5 == 0, html = i % 9 == 0;
    if (!attached && !html) {
      out << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << body;
      continue;
    }
    out << "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n";
    out << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << body;
    if (html) out << "--b\r\nContent-Type: text/html\r\n\r\n<html><body><p>" << i << "</p></body></html>\r\n";
    if (attached)
      out << "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
          << "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
          << "Content-Transfer-Encoding: base64\r\n\r\n"
          << file;
    out << "--b--\r\n";
  }
}

// Python's messages per second, by the clock and (in `perCpu`) by its
// processor time.
double pythonRate(const std::string& maildir, double* perCpu) {
  setenv("BENCH_MAILDIR", maildir.c_str(), 1);
  FILE* out = popen(
      "python3 -c 'import mailbox, os, time\n"
      "box = mailbox.Maildir(os.environ[\"BENCH_MAILDIR\"], create=False)\n"
      "start = time.perf_counter(); n = 0\n"
      "for key in box.iterkeys():\n"
      "    m = box.get_message(key); m[\"Date\"]; m[\"From\"]; m[\"To\"]; n += 1\n"
      "print(n, time.perf_counter() - start, time.process_time())'",
      "r");
  if (!out) return 0;
  long n = 0;
  double seconds = 0, cpu = 0;
  const int read = std::fscanf(out, "%ld %lf %lf", &n, &seconds, &cpu);
  pclose(out);
  *perCpu = read == 3 && cpu > 0 ? double(n) / cpu : 0;
  return read == 3 && seconds > 0 ? double(n) / seconds : 0;
}

// The processor seconds a process has used, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process in kB, from /proc.
long peakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void BM_OutlookSessionWalkBesidePython(benchmark::State& state) {
  const std::string root = bustest::makeSessionRoot("mailsession-bench");
  bustest::useSessionFolders(root);
  std::string err;
  for (const char* program : {"mailsession/qorMailSession", "settings/qorProperties"})
    if (!bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/" + program, &err)) {
      state.SkipWithError(("registration failed: " + err).c_str());
      return;
    }
  if (!bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/platform/mail/liblumora_mail.so", false, &err)) {
    state.SkipWithError(("registration failed: " + err).c_str());
    return;
  }
  const std::string maildir = root + "/Maildir";
  generate(maildir);
  mapi::Profile profile;
  profile.maildirs = {maildir};
  for (const char* folder : {"/Contacts", "/Calendar", "/Tasks", "/Notes"}) {
    std::filesystem::create_directories(root + folder);
  }
  profile.contacts = root + "/Contacts";
  profile.calendar = root + "/Calendar";
  profile.tasks = root + "/Tasks";
  profile.notes = root + "/Notes";
  profile.composeCommand = "/bin/true";
  profile.write();
  std::string address;
  const pid_t bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HANDLE tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");

  for (auto _ : state) {
    IMailSessionPtr session;
    if (FAILED(session.CreateInstance(CLSID_OutlookSession, nullptr, CLSCTX_LOCAL_SERVER))) {
      state.SkipWithError("no session");
      break;
    }
    session->setClient("Microsoft Outlook", std::string(LUMORA_BUILD_DIR) + "/platform/mail/liblumora_mail.so");
    std::string owner;
    com::objectLocation(session, &owner, nullptr);
    const pid_t server = bustest::ownerPid(owner);
    CComObject<CCountingStore>* store = nullptr;
    CComObject<CCountingStore>::CreateInstance(&store);
    IMailStorePtr holder(static_cast<IMailStore*>(store));
    VARIANT_BOOL completed = VARIANT_FALSE;
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = session->getMessageIDs(holder, &completed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = peakKb(server);
    const double cpu = cpuSeconds(server);
    session = nullptr;
    const long count = store->count;
    const double rate = count / seconds;
    double pythonPerCpu = 0;
    const double python = pythonRate(maildir, &pythonPerCpu);
    state.counters["per_s"] = rate;
    state.counters["python_per_s"] = python;
    state.counters["ratio"] = python > 0 ? rate / python : 0;
    state.counters["peak_kB"] = double(peak);
    // Each message costs one call between programs that Python does not make.
    const benchfloor::Floor floor = benchfloor::measure();
    const double beyond = benchfloor::floorsBeyond(rate, python, floor);
    state.counters["floors_beyond_python"] = beyond;
    // The session runs at idle priority: on a busy machine the clock says
    // more about the others than about it, so its processor time is shown too.
    std::printf("getMessageIDs: 0x%08X, %ld messages in %.2f s, %.0f/s; Python mailbox.Maildir: %.0f/s; "
                "ratio %.2f, per message %.2f floors beyond Python's (goal at most 3); by processor time (session process only, bus daemon and store "
                "excluded) %.0f/s against Python's %.0f/s, ratio %.2f; session process peak %.1f MB "
                "(goal under 100)\n",
                unsigned(hr), count, seconds, rate, python, python > 0 ? rate / python : 0.0, beyond,
                cpu > 0 ? count / cpu : 0.0, pythonPerCpu, pythonPerCpu > 0 && cpu > 0 ? count / cpu / pythonPerCpu : 0.0,
                peak / 1024.0);
    benchfloor::print("floor:", floor);
    std::fflush(stdout);
  }
  if (tray) CloseHandle(tray);
  CoUninitialize();
  bustest::stopBus(bus);
  std::filesystem::remove_all(root);
}

BENCHMARK(BM_OutlookSessionWalkBesidePython)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
