// The shell entry points against what they wrap (medians reported):
//  - OpenArchive of a 50 MB member of a disc image, from its shadow file to
//    the handler's launch (the desktop's open call, recorded here), beside
//    `xorriso -osirrox on -extract` of the same member. Goal: at most 1.2
//    times xorriso (ten runs each).
//  - OpenMessage of a 5 MB message by the ".eml" road, from the call to the
//    handler's launch, beside `CMessageServerClient::get` of the same key
//    (twenty runs each). Goal: at most that plus 150 ms. Both fetch from one
//    message server on the real pipe that writes the stored message; the
//    mail administration and system settings objects are in-process
//    stand-ins, so the difference is OpenMessage's own work.
//   build/bench/shell_bench
#include "indexsvc/qorlumorasvc.h"
#include "platform/win/pipe.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/files.h"
#include "runtime/pipeclients.h"
#include "shell/openarchive.h"
#include "shell/openmessage.h"
#include "shell/shellcommon.h"
#include "tools/qortools.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t kMemberBytes = 50u << 20;

struct Fixture {
  std::string dir, image, shadow;
  std::string opened;
  bool ready = false;

  Fixture() {
    dir = createTempDirectory({}, std::string("shb"));
    const std::string tree = dir + "/tree";
    fs::create_directories(tree);
    std::string bytes(kMemberBytes, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(&bytes[i], &v, 8);
    }
    isoimage::writeFile(tree + "/big.bin", bytes);
    image = dir + "/bench.iso";
    std::string complaint;
    if (!isoimage::make(tree, image, "BENCH", isoimage::kRockRidgeAndJoliet, &complaint)) {
      fprintf(stderr, "xorriso: %s\n", complaint.c_str());
      return;
    }
    fs::remove_all(tree);
    std::string label;
    DWORD serial = 0;
    if (!GetVolumeInformationW((image + "/").c_str(), &label, &serial, nullptr, nullptr, nullptr)) return;
    // As the archiver's medium walk writes it.
    shadow = dir + "/big.bin.qzarc";
    isoimage::writeFile(shadow, "<lumora-archive><file archive-name=\"Bench\" ripped-path=\"" + image +
                                    "/big.bin\" volume-label=\"" + label + "\" volume-serial-number=\"" +
                                    std::to_string(serial) + "\" original-drive-letter=\"" + image +
                                    "\" original-root-path=\"" + image + "/\"/></lumora-archive>");
    qorshell::volumes().drives = [] { return std::vector<std::string>(); };
    qorshell::desktop().messageBox = [](const std::string& text, const std::string&, UINT) {
      fprintf(stderr, "box: %s\n", text.c_str());
      return IDCANCEL;
    };
    qorshell::desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      opened = info->lpFile;
      return TRUE;
    };
    ready = true;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenArchiveOfAnImageMember(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no image");
    return;
  }
  for (auto _ : state) {
    f.opened.clear();
    qorshell::openArchive(f.shadow);
    state.PauseTiming();
    if (f.opened.empty() || fs::file_size(f.opened) != kMemberBytes) {
      state.SkipWithError("the member was not opened whole");
      break;
    }
    fs::remove_all(fs::path(f.opened).parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenArchiveOfAnImageMember)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_XorrisoExtractBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("no image");
    return;
  }
  const std::string out = f.dir + "/extracted.bin";
  for (auto _ : state) {
    const bool ok = isoimage::run({"xorriso", "-osirrox", "on", "-indev", f.image, "-extract", "/big.bin", out});
    state.PauseTiming();
    if (!ok || fs::file_size(out) != kMemberBytes) {
      state.SkipWithError("xorriso failed");
      break;
    }
    fs::permissions(out, fs::perms::owner_all);
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_XorrisoExtractBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true);

// ---- OpenMessage

constexpr size_t kMessageBytes = 5u << 20;

std::string repositoryFolder;

class CBenchMailAdmin : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CBenchMailAdmin>,
                        public IDispatchImpl<IMailAdmin, &IID_IMailAdmin, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CBenchMailAdmin)
  COM_INTERFACE_ENTRY(IMailAdmin)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT getClientLibrary(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT getDefaultClientName(BSTR*) override { return E_NOTIMPL; }
  HRESULT getEnabledClientName(BSTR* name) override {
    *name = "Outlook Express";
    return S_OK;
  }
  HRESULT getSupportedClients(BSTR*) override { return E_NOTIMPL; }
  HRESULT isClientSupported(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
};

class CBenchSystemProperties
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CBenchSystemProperties>,
      public IDispatchImpl<IqorProperties, &IID_IqorProperties, &LIBID_QORLUMORASVCLib> {
 public:
  BEGIN_COM_MAP(CBenchSystemProperties)
  COM_INTERFACE_ENTRY(IqorProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT getXPath(BSTR xpath, VARIANT, VARIANT* value) override {
    if (xpath != "/*/repository/user/@location") return E_INVALIDARG;
    *value = _variant_t(repositoryFolder);
    return S_OK;
  }
  HRESULT setXPath(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT getApplicationDataPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getExecutableDirectoryPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getTempPath(BSTR*) override { return E_NOTIMPL; }
};

template <class T>
bool serveClass(const CLSID& clsid) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&T::_CreateInstance);
  const HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();
  return SUCCEEDED(hr);
}

// The mail monitor's message server as its clients see it: each request's
// message written at its save path, then the reply.
class MessageServer {
 public:
  explicit MessageServer(std::string message) : message_(std::move(message)) {
    pipe_ = CreateNamedPipeW(kMessageServerPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                             4096, 4096, 0, nullptr);
    ready_ = CreateEventW(nullptr, TRUE, FALSE, kMessageServerReadyEvent);
    thread_ = std::thread([this] { serve(); });
  }
  ~MessageServer() {
    stop_ = true;
    // Wakes the waiting connect with a request that is not answered.
    std::vector<unsigned char> ignored(CFetchRequestClient::kPacketSize);
    DWORD read = 0;
    CallNamedPipeW(kMessageServerPipe, ignored.data(), DWORD(ignored.size()), ignored.data(), DWORD(ignored.size()),
                   &read, 1000);
    thread_.join();
    CloseHandle(pipe_);
    CloseHandle(ready_);
  }
  bool ok() const { return pipe_ && pipe_ != INVALID_HANDLE_VALUE && ready_; }

 private:
  void serve() {
    SetEvent(ready_);
    while (!stop_) {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      CFetchRequestPacket packet;
      DWORD read = 0;
      if (!stop_ && ReadFile(pipe_, packet.buffer(), DWORD(CFetchRequestClient::kPacketSize), &read, nullptr)) {
        std::ofstream(packet.savePath(), std::ios::binary) << message_;
        packet.setResult(S_OK);
        DWORD written = 0;
        WriteFile(pipe_, packet.buffer(), DWORD(CFetchRequestClient::kPacketSize), &written, nullptr);
        FlushFileBuffers(pipe_);
      }
      DisconnectNamedPipe(pipe_);
    }
  }
  std::string message_;
  HANDLE pipe_ = nullptr, ready_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct MessageFixture {
  std::string dir, opened;
  std::unique_ptr<MessageServer> server;
  bool ready = false;

  MessageFixture() {
    dir = createTempDirectory({}, std::string("shm"));
    repositoryFolder = dir + "/repository";
    fs::create_directories(repositoryFolder);
    std::string message = "From: a@x.test\r\nTo: b@x.test\r\nSubject: Big\r\n\r\n";
    std::mt19937 random(11);
    while (message.size() < kMessageBytes) {
      std::string line(76, ' ');
      for (char& c : line) c = char('a' + random() % 26);
      message += line + "\r\n";
    }
    server = std::make_unique<MessageServer>(message);
    if (!server->ok() || !serveClass<CBenchMailAdmin>(CLSID_MailAdmin) ||
        !serveClass<CBenchSystemProperties>(CLSID_SystemProperties))
      return;
    qorshell::desktop().messageBox = [](const std::string& text, const std::string&, UINT) {
      fprintf(stderr, "box: %s\n", text.c_str());
      return IDOK;
    };
    qorshell::desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      opened = info->lpFile;
      return TRUE;
    };
    ready = true;
  }
  ~MessageFixture() {
    server.reset();
    fs::remove_all(dir);
  }
};

MessageFixture& messageFixture() {
  static MessageFixture f;
  return f;
}

void BM_OpenMessageByTheEmlRoad(benchmark::State& state) {
  MessageFixture& f = messageFixture();
  if (!f.ready) {
    state.SkipWithError("no message server");
    return;
  }
  for (auto _ : state) {
    f.opened.clear();
    qorshell::openMessage("/My Stubs/bench-key.qzm");
    state.PauseTiming();
    std::error_code error;
    if (f.opened.empty() || fs::file_size(f.opened, error) < kMessageBytes) {
      state.SkipWithError("the message was not opened whole");
      break;
    }
    fs::remove(f.opened);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenMessageByTheEmlRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_MessageServerGetBaseline(benchmark::State& state) {
  MessageFixture& f = messageFixture();
  if (!f.ready) {
    state.SkipWithError("no message server");
    return;
  }
  const std::string path = f.dir + "/bench-key.eml";
  for (auto _ : state) {
    const HRESULT hr = CMessageServerClient().get("bench-key", path, true, 0);
    state.PauseTiming();
    std::error_code error;
    if (FAILED(hr) || fs::file_size(path, error) < kMessageBytes) {
      state.SkipWithError("the message server failed");
      break;
    }
    fs::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MessageServerGetBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
