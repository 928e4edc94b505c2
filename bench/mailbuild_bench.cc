// The message builder of the mail session base: 5,000 messages (a text
// body; one in three with a 100 KB attachment, one in ten with an HTML
// part) built and written as RFC 822 files through fetchRFC822, beside
// Python's email package building and writing the same messages in the
// same run, each file flushed to disk as the builder flushes its own.
// Goal: at least three times Python's rate.
//   build/bench/mailbuild_bench
#include "mailsession/mailsession.h"
#include "platform/com/testing/bustest.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr int kMessages = 5000;
constexpr char kPython[] = "/usr/bin/python3";

// The folders of a session of its own, with the MIME types class registered.
const std::string& session() {
  static const std::string root = [] {
    const std::string folder = bustest::makeSessionRoot("mailbuild-bench");
    bustest::useSessionFolders(folder);
    std::string err;
    if (!bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/tools/libqortools.so", false,
                                  &err))
      std::fprintf(stderr, "%s\n", err.c_str());
    return folder;
  }();
  return root;
}

std::string bodyText(int i) {
  std::string text;
  for (int line = 0; line < 30; ++line)
    text += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
            ": the quick brown fox jumps over the lazy dog.\r\n";
  return text;
}

std::string attachmentBytes() {
  std::string bytes(100 * 1024, '\0');
  unsigned x = 12345;
  for (char& c : bytes) c = char((x = x * 1103515245 + 12345) >> 16);
  return bytes;
}

std::string htmlText(int i) {
  return "<html><body><p>Caf\xe9 number " + std::to_string(i) + "</p></body></html>\r\n";
}

class CBenchSession : public CComObjectRootEx<CComSingleThreadModel>, public CMailSession {
 public:
  BEGIN_COM_MAP(CBenchSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT connect(BSTR, BSTR) override { return S_OK; }
  HRESULT disconnect() override { return S_OK; }
  HRESULT getClientLibrary(BSTR* p) override { return p->clear(), S_OK; }
  HRESULT getClientName(BSTR* p) override { return *p = "Bench", S_OK; }
  HRESULT online(VARIANT_BOOL* p) override { return *p = VARIANT_TRUE, S_OK; }
  HRESULT sendFile(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT setClient(BSTR, BSTR) override { return S_OK; }

  std::string folder;
  std::string attachment = attachmentBytes();

 protected:
  void doDeleteMessage(const std::string&) override {}
  void fillMessageIDs(const IMailStorePtr&) override {}
  void fillHeaders(const std::string& id, MailHeaders& headers) override {
    headers["From"] = "Ann Smith <ann@example.org>";
    headers["To"] = "bob@example.org";
    headers["Subject"] = "Message " + id;
    headers["Date"] = "2026/03/08 12:34:56";
  }
  void fillParts(const std::string& id, MailParts& parts, bool) override {
    const int i = std::atoi(id.c_str());
    parts.push_back({save(id + ".txt", bodyText(i)), "", "text/plain"});
    if (i % 10 == 0) parts.push_back({save(id + ".html", htmlText(i)), "", "text/html"});
    if (i % 3 == 0)
      parts.push_back({save(id + ".bin", attachment), "data.bin", "application/octet-stream"});
  }

 private:
  std::string save(const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    bustest::writeFile(path, bytes);
    return path;
  }
};

double ourRate(const std::string& folder) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CComObject<CBenchSession>* session = nullptr;
  CComObject<CBenchSession>::CreateInstance(&session);
  IMailSessionPtr holder(static_cast<IMailSession*>(session));
  session->folder = folder;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = std::to_string(i);
    if (FAILED(holder->fetchRFC822(id, folder + "/" + id + ".eml", VARIANT_FALSE))) return 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  holder = nullptr;
  CoUninitialize();
  return kMessages / seconds;
}

constexpr char kPythonBuild[] = R"(
import sys, time, os
from email.message import EmailMessage
from email.policy import SMTP
folder, count = sys.argv[1], int(sys.argv[2])
x = 12345
data = bytearray(100 * 1024)
for k in range(len(data)):
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF
    data[k] = (x >> 16) & 0xFF
data = bytes(data)
start = time.perf_counter()
for i in range(count):
    m = EmailMessage(policy=SMTP)
    m['From'] = 'Ann Smith <ann@example.org>'
    m['To'] = 'bob@example.org'
    m['Subject'] = 'Message %d' % i
    m['Date'] = 'Sun, 08 Mar 2026 12:34:56 +0000'
    m.set_content(''.join('Line %d of message %d: the quick brown fox jumps over the lazy dog.\r\n' % (l, i) for l in range(30)))
    if i % 10 == 0:
        m.add_attachment('<html><body><p>Caf\xe9 number %d</p></body></html>\r\n' % i, subtype='html', disposition='attachment')
    if i % 3 == 0:
        m.add_attachment(data, maintype='application', subtype='octet-stream', filename='data.bin')
    with open(os.path.join(folder, 'py%d.eml' % i), 'wb') as f:
        f.write(bytes(m))
        f.flush()
        os.fsync(f.fileno())
print(count / (time.perf_counter() - start))
)";

double pythonRate(const std::string& folder) {
  std::string out, err;
  if (bustest::run({kPython, "-c", kPythonBuild, folder, std::to_string(kMessages)}, &out, &err) !=
      0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 0;
  }
  return std::atof(out.c_str());
}

void BM_BuildMessages(benchmark::State& state) {
  const std::string& root = session();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const std::string folder = root + "/out";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ours = std::max(ours, ourRate(folder));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    theirs = std::max(theirs, pythonRate(folder));
    std::filesystem::remove_all(folder);
  }
  state.counters["messages_per_s"] = ours;
  state.counters["python_per_s"] = theirs;
  const double ratio = theirs > 0 ? ours / theirs : 0;
  state.counters["ratio"] = ratio;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("fetchRFC822: %.0f messages/s; Python email, each file flushed: %.0f/s; ratio %.2f "
              "(goal at least 3), %s; load %.2f\n",
              ours, theirs, ratio, ratio >= 3 ? "met" : "MISSED", load[0]);
}
BENCHMARK(BM_BuildMessages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
