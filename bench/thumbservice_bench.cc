// The thumbnail service from `start` to the last flag 1: qorTMonitor on a
// private session bus with the indexing service's store, the launcher and
// the build's thumbnail maker, serving waiting pictures and PDF files, with
// one-shot agents (turbo off) and pipe agents (turbo on); beside the
// desktop's own thumbnailers run one process per file on the same files:
//   gdk-pixbuf-thumbnailer -s 200 (pictures)
//   pdftoppm -jpeg -singlefile -scale-to 200 (PDF files)
// Prints thumbnails per second of each and the ratios to the outside tools'
// combined rate. A missing tool is skipped with how to install it:
//   apt-get install libgdk-pixbuf2.0-bin poppler-utils
//
//   build/bench/thumbservice_bench [pictures [pdfs [threads]]]   (1000 100 2)
// "threads" is the setting /*/thumbnail/background/@threads; a machine of
// more than one processor runs two agents whatever it says.
// Goals: pipe agents at least 1.5 times the outside tools' rate; one-shot
// agents at least half of it. The makers run at idle scheduling, as their
// launch configuration asks; on a busy machine that starves them, so the
// tools' rate at idle scheduling (chrt --idle 0) is printed beside it.
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/kernel.h"
#include "runtime/document.h"
#include "thumbmaker/tests/pictures.h"
#include "thumbservice/qortmonitor.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string built(const std::string& relative) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relative;
}

bool onPath(const char* program) {
  const std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs one outside tool per file; seconds taken, or -1 when a run fails.
// With `idle`, each runs at idle scheduling, as the makers do.
double runTool(const std::vector<std::vector<std::string>>& commands, bool idle) {
  const auto started = Clock::now();
  for (const auto& argv : commands) {
    ProcessStart start;
    start.argv = argv;
    if (idle) start.argv.insert(start.argv.begin(), {"chrt", "--idle", "0"});
    HANDLE process = CreateProcessArgv(start, nullptr);
    if (!process) return -1;
    WaitForSingleObject(process, 120000);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (code != 0) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Written whole under another name and renamed: the services watch the
// file, and one read half-written is moved aside as damaged.
void writeSettings(const std::string& state, bool turbo, int threads) {
  const std::string file = state + "/system.xml";
  {
    std::ofstream out(file + ".new", std::ios::trunc);
    out << "<properties><stores>"
           "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
           "provider='Microsoft.Jet.OLEDB.4.0;'/>"
           "</stores><thumbnail enabled='true' email='true' turbo='"
        << (turbo ? "true" : "false") << "'><jit enabled='true'/>"
        << "<background enabled='true' speed='fast' threads='" << threads
        << "'/></thumbnail></properties>";
  }
  fs::rename(file + ".new", file);
}

// From `start` to no document waiting; seconds, or -1 when it does not
// finish within the bound.
double serve(const std::vector<std::string>& files, const std::string& thumbnails) {
  ILumoraStorageAccessorPtr store;
  if (FAILED(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL))) return -1;
  store->clearStorage();
  std::error_code ignored;
  fs::remove_all(thumbnails, ignored);
  for (const std::string& file : files) {
    CLumoraDocument record(file);
    record.setProperty("thumbnail-flag", "2");
    record.setProperty("catalog-type", "local");
    if (FAILED(store->insertDocument(record.getXML()))) return -1;
  }
  IThumbnailMonitorAccessorPtr accessor;
  if (FAILED(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER)))
    return -1;
  const auto started = Clock::now();
  if (FAILED(accessor->start())) return -1;
  const auto bound = started + std::chrono::minutes(30);
  double seconds = -1;
  while (Clock::now() < bound) {
    LONG waiting = -1;
    if (SUCCEEDED(store->getDocumentCount("WHERE ThumbnailFlag = 2", &waiting)) && waiting == 0) {
      seconds = std::chrono::duration<double>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  accessor->stop();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pictures = argc > 1 ? size_t(std::atol(argv[1])) : 1000;
  const size_t pdfs = argc > 2 ? size_t(std::atol(argv[2])) : 100;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;

  // Each line as it is made: a run on a busy machine takes long.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string root = bustest::makeSessionRoot("thumbservice-bench");
  if (root.empty()) return 1;
  bustest::useSessionFolders(root);
  // The agents' pipes are sockets named in the runtime folder: keep its
  // path short enough for a socket address.
  char runtime[] = "/tmp/tsb-XXXXXX";
  if (!mkdtemp(runtime)) return 1;
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  const std::string state = root + "/state/Brevimark/Lumora";
  fs::create_directories(state);
  writeSettings(state, true, threads);

  std::string err;
  bool registered = bustest::registerLibrary(built("tools/libqortools.so"), false, &err);
  for (const char* program : {"thumbservice/qorTMonitor", "indexsvc/qorLumoraSvc",
                              "settings/qorProperties", "launcher/qorLaunch",
                              "thumbservice/thumbTestSettings"})
    registered = registered && bustest::registerServer(built(program), &err);
  if (!registered) {
    std::fprintf(stderr, "registration failed: %s (build with tests: thumbTestSettings)\n",
                 err.c_str());
    return 1;
  }
  std::string address;
  const pid_t bus = bustest::startBus(root, &address);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The system settings live in a service that runs all along; their
  // stand-in here ends a second after its last object, and each launcher
  // asks it for its log folder: one object held for the run keeps it up.
  IUnknown* settingsHeld = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL, IID_IUnknown,
                              reinterpret_cast<void**>(&settingsHeld))))
    std::fprintf(stderr, "the settings stand-in did not start\n");

  std::printf("Generating %zu pictures of 3000 x 2000 and %zu PDFs...\n", pictures, pdfs);
  std::vector<std::string> files, jpegs, pdfFiles;
  fs::create_directories(root + "/in");
  fs::create_directories(root + "/tool");
  for (size_t i = 0; i < pictures; ++i) {
    jpegs.push_back(root + "/in/p" + std::to_string(i) + ".jpg");
    // One picture, copied: each must be decoded anyway.
    if (i == 0)
      thumbtest::makeJpeg(jpegs[0], 3000, 2000);
    else
      fs::copy_file(jpegs[0], jpegs[i]);
  }
  for (size_t i = 0; i < pdfs; ++i) {
    pdfFiles.push_back(root + "/in/d" + std::to_string(i) + ".pdf");
    thumbtest::makePdf(pdfFiles[i], 612, 792);
  }
  files = jpegs;
  files.insert(files.end(), pdfFiles.begin(), pdfFiles.end());
  const double total = double(files.size());

  // The outside tools, one process per file; files per second, 0 when
  // one is missing or fails.
  auto toolsRate = [&](bool idle) {
    double toolSeconds = 0;
    bool toolsRan = true;
    if (onPath("gdk-pixbuf-thumbnailer")) {
      std::vector<std::vector<std::string>> commands;
      for (size_t i = 0; i < jpegs.size(); ++i)
        commands.push_back({"gdk-pixbuf-thumbnailer", "-s", "200", jpegs[i],
                            root + "/tool/p" + std::to_string(i) + ".png"});
      const double s = runTool(commands, idle);
      toolsRan = toolsRan && s > 0;
      toolSeconds += s;
    } else {
      if (!idle) std::printf("gdk-pixbuf-thumbnailer is missing: apt-get install libgdk-pixbuf2.0-bin\n");
      toolsRan = false;
    }
    if (onPath("pdftoppm")) {
      std::vector<std::vector<std::string>> commands;
      for (size_t i = 0; i < pdfFiles.size(); ++i)
        commands.push_back({"pdftoppm", "-jpeg", "-singlefile", "-scale-to", "200", pdfFiles[i],
                            root + "/tool/d" + std::to_string(i)});
      const double s = runTool(commands, idle);
      toolsRan = toolsRan && s > 0;
      toolSeconds += s;
    } else {
      if (!idle) std::printf("pdftoppm is missing: apt-get install poppler-utils\n");
      toolsRan = false;
    }
    return toolsRan && toolSeconds > 0 ? total / toolSeconds : 0;
  };
  const double toolRate = toolsRate(false);
  const double idleToolRate = onPath("chrt") ? toolsRate(true) : 0;

  std::printf("%zu files (%zu pictures, %zu PDFs), threads setting %d, %ld processors\n",
              files.size(), pictures, pdfs, threads, sysconf(_SC_NPROCESSORS_ONLN));
  if (toolRate > 0) std::printf("  outside tools      %7.1f/s\n", toolRate);
  if (idleToolRate > 0) std::printf("  (at idle scheduling %5.1f/s)\n", idleToolRate);
  const struct {
    bool turbo;
    const char* name;
    double goal;
  } runs[] = {{true, "pipe agents", 1.5}, {false, "one-shot agents", 0.5}};
  for (const auto& run : runs) {
    writeSettings(state, run.turbo, threads);
    const double seconds = serve(files, state + "/thumbnails");
    if (seconds <= 0) {
      std::printf("  %-18s did not finish\n", run.name);
      continue;
    }
    const double rate = total / seconds;
    std::printf("  %-18s %7.1f/s", run.name, rate);
    if (toolRate > 0)
      std::printf("  ratio %.2f  goal %.1f %s", rate / toolRate, run.goal,
                  rate / toolRate >= run.goal ? "met" : "NOT met");
    if (idleToolRate > 0) std::printf("  (%.2f of the tools at idle scheduling)", rate / idleToolRate);
    std::printf("\n");
  }

  if (settingsHeld) settingsHeld->Release();
  CoUninitialize();
  bustest::stopBus(bus);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(runtime, ignored);
  return 0;
}
