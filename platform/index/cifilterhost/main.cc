// cifilterhost: the content index's filter process. The daemon starts one
// per filtering thread, hands it files over a socket (protocol.h) and kills
// it when a filter crashes it, hangs or eats its memory; the host itself
// only drives filters.
//
//   cifilterhost --fd N [--memory-limit BYTES] [--recycle-above BYTES]
//       serves the daemon on socket N until the socket closes, or until a
//       document leaves it holding more than --recycle-above in memory.
//   cifilterhost --register LIBRARY | --unregister LIBRARY
//       runs the library's DllRegisterServer / DllUnregisterServer; exit
//       status 0 on success.
#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "platform/index/filter.h"
#include "platform/index/protocol.h"
#include "platform/index/resolve.h"
#include "platform/index/store.h"
#include "platform/win/memorybound.h"
#include "platform/win/registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace ci;

// What one document may hand over; past these the pass ends with what it has.
constexpr size_t kMaxTextBytes = 16u << 20;
constexpr size_t kMaxChunks = 200000;
constexpr size_t kMaxValues = 1000;
constexpr size_t kMaxValuesPerChunk = 64;
constexpr size_t kMaxEmptyTexts = 1000;
constexpr ULONG kTextBuffer = 8192;
constexpr size_t kFlushBytes = 256u << 10;

int g_fd = -1;

void send(protocol::Writer& w) {
  if (!protocol::writeFrame(g_fd, w.frame())) _exit(0);  // the daemon is gone
}

class Pass {
 public:
  explicit Pass(uint64_t request) : request_(request) {}

  void run(const std::string& path) {
    FilterChoice choice = chooseFilter(path);
    if (!choice.filter) return end(S_OK, CatalogStore::kFiltered, "");
    const std::string clsid = guidToString(*choice.filter);
    // An empty file's filter still runs: some types keep their content
    // elsewhere (an empty stub names it). Several filters count nothing to
    // read as a fault: for an empty file that is an empty document.
    struct stat st;
    const bool empty = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    const auto failedWith = [&](HRESULT failure) {
      return empty ? end(S_OK, CatalogStore::kFiltered, clsid) : end(failure, CatalogStore::kFailed, clsid);
    };
    CComPtr<IFilter> filter;
    HRESULT hr = CoCreateInstance(*choice.filter, nullptr, CLSCTX_INPROC_SERVER, IID_IFilter,
                                  reinterpret_cast<void**>(&filter.p));
    if (FAILED(hr) || !filter) return end(FAILED(hr) ? hr : E_NOINTERFACE, CatalogStore::kFailed, clsid);
    CComPtr<IPersistFile> persist;
    hr = filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    if (FAILED(hr) || !persist) return end(FAILED(hr) ? hr : E_NOINTERFACE, CatalogStore::kFailed, clsid);
    hr = persist->Load(path.c_str(), STGM_READ);
    if (FAILED(hr)) return failedWith(hr);
    ULONG flags = 0;
    hr = filter->Init(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, &flags);
    if (FAILED(hr)) return failedWith(hr);
    int status = CatalogStore::kFiltered;
    hr = S_OK;
    for (size_t chunks = 0;; ++chunks) {
      if (chunks >= kMaxChunks || textBytes_ >= kMaxTextBytes || values_ >= kMaxValues) {
        syslog(LOG_NOTICE, "%s was filtered in part: more than %s", path.c_str(),
               chunks >= kMaxChunks ? "the chunks one document may have"
               : values_ >= kMaxValues ? "the values one document may have"
                                       : "the text one document may have");
        status = CatalogStore::kPartial;
        break;
      }
      STAT_CHUNK chunk;
      HRESULT c = filter->GetChunk(&chunk);
      if (c == FILTER_E_END_OF_CHUNKS) break;
      if (c == FILTER_E_PARTIALLY_FILTERED) {
        syslog(LOG_NOTICE, "%s was filtered in part: its filter stopped before the end",
               path.c_str());
        status = CatalogStore::kPartial;
        break;
      }
      if (c == FILTER_E_EMBEDDING_UNAVAILABLE || c == FILTER_E_LINK_UNAVAILABLE) continue;
      if (FAILED(c) && empty && chunks == 0) return failedWith(c);
      if (FAILED(c)) {
        hr = c;
        status = chunks == 0 ? CatalogStore::kFailed : CatalogStore::kPartial;
        break;
      }
      PropertyKey key = PropertyKey::of(chunk.attribute);
      if (chunk.flags & CHUNK_TEXT) readText(filter, key, chunk.breakType);
      if (chunk.flags & CHUNK_VALUE) readValues(filter, key);
    }
    end(hr, status, clsid);
  }

  void fail() { end(E_UNEXPECTED, CatalogStore::kFailed, ""); }

  // The document's end; `ending` tells the daemon that this host ends
  // after it.
  void report(bool ending) {
    protocol::Writer w('E');
    w.u64(request_).u32(uint32_t(hr_)).u8(uint8_t(status_)).str(clsid_).u8(ending ? 1 : 0);
    send(w);
  }

 private:
  // The chunk's text, followed by what its break stands for (nothing when
  // the next chunk goes on with the same word).
  void readText(IFilter* filter, const PropertyKey& key, CHUNK_BREAKTYPE breakType) {
    const size_t before = textBytes_;
    std::string pending;
    char buffer[kTextBuffer];
    size_t empties = 0;
    while (textBytes_ < kMaxTextBytes) {
      ULONG n = kTextBuffer;
      // A filter that claims more than it wrote must not hand over what an
      // earlier document left in the buffer.
      std::memset(buffer, 0, sizeof buffer);
      HRESULT hr = filter->GetText(&n, buffer);
      if (hr == FILTER_E_NO_MORE_TEXT || hr == FILTER_E_NO_TEXT || FAILED(hr)) break;
      // A filter may claim more than the buffer holds.
      if (n > kTextBuffer) n = kTextBuffer;
      if (n == 0 && hr != FILTER_S_LAST_TEXT && ++empties > kMaxEmptyTexts) break;
      pending.append(buffer, n);
      textBytes_ += n;
      if (pending.size() >= kFlushBytes) flushText(key, pending);
      if (hr == FILTER_S_LAST_TEXT) break;
    }
    if (textBytes_ > before) {
      if (breakType == CHUNK_EOW) pending += ' ';
      else if (breakType != CHUNK_NO_BREAK) pending += '\n';
    }
    flushText(key, pending, true);
  }

  // Sends the text; unless `last`, a character cut at the end waits for
  // the rest of its bytes.
  void flushText(const PropertyKey& key, std::string& text, bool last = false) {
    if (text.empty()) return;
    size_t cut = text.size();
    if (!last) {
      for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        if (c >= 0xC0) {
          size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
          if (back < len) cut = text.size() - back;
        }
        break;
      }
    }
    protocol::Writer w('T');
    w.key(key).str(repairUtf8(std::string_view(text.data(), cut)));
    send(w);
    text.erase(0, cut);
  }

  void readValues(IFilter* filter, const PropertyKey& key) {
    for (size_t i = 0; i < kMaxValuesPerChunk && values_ < kMaxValues; ++i) {
      PROPVARIANT* pv = nullptr;
      HRESULT hr = filter->GetValue(&pv);
      if (FAILED(hr) || hr == FILTER_S_LAST_VALUES) {
        if (SUCCEEDED(hr)) take(key, pv);
        else if (pv) {
          PropVariantClear(pv);
          CoTaskMemFree(pv);
        }
        break;
      }
      if (!pv) continue;
      take(key, pv);
    }
  }

  void take(const PropertyKey& key, PROPVARIANT* pv) {
    if (!pv) return;
    auto value = PropertyValue::from(*pv);
    PropVariantClear(pv);
    CoTaskMemFree(pv);
    if (!value || value->kind == PropertyValue::Kind::Empty) return;
    ++values_;
    protocol::Writer w('V');
    w.key(key).value(*value);
    send(w);
  }

  // Sent by report(), once the filter has been released.
  void end(HRESULT hr, int status, const std::string& clsid) {
    hr_ = hr;
    status_ = status;
    clsid_ = clsid;
  }

  uint64_t request_;
  HRESULT hr_ = E_UNEXPECTED;
  int status_ = CatalogStore::kFailed;
  std::string clsid_;
  size_t textBytes_ = 0;
  size_t values_ = 0;
};

int registerLibrary(const char* library, bool unregister) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cifilterhost: cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  using Fn = HRESULT (*)();
  auto fn = reinterpret_cast<Fn>(dlsym(handle, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  if (!fn) {
    std::fprintf(stderr, "cifilterhost: %s has no registration function\n", library);
    return 1;
  }
  HRESULT hr = fn();
  if (FAILED(hr)) {
    std::fprintf(stderr, "cifilterhost: registration of %s failed: 0x%08X\n", library,
                 unsigned(hr));
    return 1;
  }
  return 0;
}

// The bytes of memory this process holds now (resident pages). Asked after
// every document: one read into the stack, no stream to set up and free.
uint64_t residentBytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "size resident shared ...", in pages.
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text || *end != ' ') return 0;
  const char* resident = end + 1;
  const unsigned long long pages = std::strtoull(resident, &end, 10);
  if (end == resident) return 0;
  return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

void becomeIdle() {
  sched_param none{};
  sched_setscheduler(0, SCHED_IDLE, &none);
  // I/O at idle class too (ioprio_set: IOPRIO_WHO_PROCESS, class 3).
  syscall(SYS_ioprio_set, 1, 0, 3 << 13);
}

}  // namespace

int main(int argc, char** argv) {
  long long memoryLimit = 0;
  long long recycleAbove = 0;
  pid_t parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--register" || a == "--unregister") && i + 1 < argc)
      return registerLibrary(argv[i + 1], a == "--unregister");
    if (a == "--fd" && i + 1 < argc) g_fd = std::atoi(argv[++i]);
    else if (a == "--memory-limit" && i + 1 < argc) memoryLimit = std::atoll(argv[++i]);
    else if (a == "--recycle-above" && i + 1 < argc) recycleAbove = std::atoll(argv[++i]);
    else if (a == "--parent" && i + 1 < argc) parent = pid_t(std::atoi(argv[++i]));
  }
  if (g_fd < 0) {
    std::fprintf(stderr,
                 "usage: cifilterhost --fd N [--memory-limit BYTES] [--recycle-above BYTES] "
                 "[--parent PID]\n");
    return 2;
  }
  // The host must not outlive the daemon's thread that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent && getppid() != parent) return 0;
  signal(SIGPIPE, SIG_IGN);
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (memoryLimit > 0) memorybound::limitProcess(uint64_t(memoryLimit));
  becomeIdle();
  openlog("cifilterhost", LOG_PID, LOG_USER);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  char type;
  std::string payload;
  while (protocol::readFrame(g_fd, &type, &payload)) {
    protocol::Reader r(payload);
    if (type == 'F') {
      uint64_t request = r.u64();
      std::string path = r.str();
      if (r.bad()) break;
      // The registry look-ups of the filters (their classes, handlers and
      // the catalogs) check the change count once per document: a change
      // another process makes is seen from the next document on.
      RegistryBeginRound();
      Pass pass(request);
      try {
        pass.run(path);
      } catch (...) {
        // A filter that throws through its COM boundary leaves this pass
        // broken; the daemon records the document as failed.
        pass.fail();
      }
      // What a large document made the heap take is seldom given back:
      // past the threshold this host ends after its document, and the
      // daemon starts a fresh one for the next.
      const uint64_t resident = recycleAbove > 0 ? residentBytes() : 0;
      const bool ending = resident > uint64_t(recycleAbove);
      if (ending)
        syslog(LOG_NOTICE, "holding %llu MiB after %s; ending for a fresh host",
               static_cast<unsigned long long>(resident >> 20), path.c_str());
      pass.report(ending);
      if (ending) break;
    } else {
      break;
    }
  }
  return 0;
}
