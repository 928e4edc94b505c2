// The setup helper's two slow exports, once per installation each:
//   - StartWebServer to the first HTTP answer of the new site (median of
//     rounds, each on a loopback port found free, the site deleted after);
//   - exitLumora with the system running (the tray and its services on a
//     private bus; needs DISPLAY).
//   build/bench/setupaid_bench [rounds]
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/window.h"
#include "settings/qorproperties.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

// Loads the setup library at run time and times two of its exports through plain function
// pointers. The first part creates, starts, polls, stops and deletes a small web site in each
// round and prints the median. The second part needs a display: it registers the servers, starts a
// private bus, writes settings, spawns the tray and times one exit call. Both parts share one
// temporary root folder, removed at the end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads which one. The
// socket is closed before the return, so the port is open for the site to take but not reserved.
int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// Whether a GET of "/" on the port is answered.
bool answers(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // A refused connection is the normal case while the site is still starting, and simply gives
  // false.
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // The size leaves out the string's closing zero. MSG_NOSIGNAL turns a connection closed by the
    // server into an error return instead of a SIGPIPE that would end the program.
    send(s, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[64];
    // One byte is enough. A close without data (0) or an error (-1) counts as no answer.
    ok = recv(s, buffer, sizeof buffer, 0) > 0;
  }
  close(s);
  return ok;
}

double median(std::vector<double> v) {
  // Sorts its own copy; with an even count the upper middle value is taken.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Five rounds by default. Text that is no number reads as 0 and is raised to 1, so the median
  // always has a value.
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const std::string root = bustest::makeSessionRoot("setupaid-bench");
  bustest::useSessionFolders(root);
  // RTLD_NOW resolves the library's functions here, so an unresolved one shows up as a load error
  // and not in the middle of a timed call.
  void* library = dlopen(built("setupaid/libSetupAid.so").c_str(), RTLD_NOW);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  // dlsym returns a bare address, so the compiler cannot check these signatures; they must be kept
  // equal to the library's exports by hand.
  auto create = reinterpret_cast<int32_t (*)(const char*, int32_t, const char*, char*, int32_t)>(
      dlsym(library, "CreateZRSWebServer"));
  auto start = reinterpret_cast<int32_t (*)(const char*)>(dlsym(library, "StartWebServer"));
  auto stop = reinterpret_cast<int32_t (*)(const char*)>(dlsym(library, "StopWebServer"));
  auto remove = reinterpret_cast<int32_t (*)(const char*)>(dlsym(library, "DeleteADsPath"));
  auto exitLumora = reinterpret_cast<int32_t (*)()>(dlsym(library, "exitLumora"));

  const std::string site = root + "/site";
  std::filesystem::create_directories(site);
  bustest::writeFile(site + "/index.html", "<p>bench</p>");
  std::vector<double> starts;
  for (int i = 0; i < rounds; ++i) {
    const int port = freePort();
    char path[128] = {};
    // The call fills `path`, which names the site for start, stop and delete. The size passed is
    // 127, so the last byte of the zeroed buffer stays as the terminator.
    if (create("Bench", port, site.c_str(), path, sizeof path - 1) != 1) {
      fprintf(stderr, "CreateZRSWebServer failed\n");
      return 1;
    }
    // The clock starts after the site is created, so only the start is measured.
    const auto begin = Clock::now();
    if (start(path) != 1) {
      fprintf(stderr, "StartWebServer failed\n");
      return 1;
    }
    while (!answers(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop sleeps 1 ms between tries, so a figure may exceed the true time by about that much.
    starts.push_back(msSince(begin));
    // Stopped and deleted outside the measured time, before the next round creates a site of the
    // same name.
    stop(path);
    remove(path);
  }
  printf("StartWebServer to the first HTTP answer: median %.1f ms over %d rounds\n", median(starts),
         rounds);

  if (!getenv("DISPLAY")) {
    printf("exitLumora with the system running: not measured (no DISPLAY)\n");
  } else {
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc",
                                "settings/qorProperties", "monitors/qorMonitor",
                                "thumbservice/qorTMonitor"})
      if (!bustest::registerServer(built(program), &err)) {
        fprintf(stderr, "%s: %s\n", program, err.c_str());
        return 1;
      }
    bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err);
    std::string address;
    const pid_t bus = bustest::startBus(root, &address);
    // Set before COM is initialized and before the tray is spawned, which inherits it through
    // `environ`.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // The inner block releases both settings objects before the tray starts, and so before
      // CoUninitialize.
      IqorPropertiesPtr system, user;
      system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL);
      user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
      if (!system || !user) {
        fprintf(stderr, "the settings servers do not start\n");
        return 1;
      }
      // Both settings documents are written at their root before the tray is spawned, so it finds
      // them when it starts.
      system->setXPath("/", _variant_t("<properties><user name='me'/><repository><user location=''/>"
                                       "</repository><thumbnail enabled='false'/><CIS><catalogs/>"
                                       "</CIS></properties>"));
      user->setXPath("/", _variant_t("<properties><general><notifications><ui enabled='false'/>"
                                     "</notifications></general></properties>"));
    }
    // The argument list takes writable strings, hence the named string and the array; it ends with
    // a null pointer.
    std::string trayPath = built("tray/qorLmrUI");
    char quiet[] = "/quiet";
    char* trayArgs[] = {trayPath.data(), quiet, nullptr};
    pid_t tray = -1;
    posix_spawn(&tray, trayPath.c_str(), nullptr, nullptr, trayArgs, environ);
    const auto shown = Clock::now() + std::chrono::seconds(60);
    // The tray's window is the sign that it is up; the wait for it is limited to 60 seconds and is
    // not part of the figure.
    while (!FindWindowW(nullptr, "Lumora TrayUI") && Clock::now() < shown)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto begin = Clock::now();
    const int32_t result = exitLumora();
    printf("exitLumora with the system running: %.2f s (result %d)\n", msSince(begin) / 1000,
           int(result));
    kill(tray, SIGKILL);
    // Collects the ended child, so that no zombie remains.
    waitpid(tray, nullptr, 0);
    CoUninitialize();
    bustest::stopBus(bus);
  }
  std::error_code ignored;
  // The error code form does not throw, so leftovers that cannot be deleted do not spoil the
  // result.
  std::filesystem::remove_all(root, ignored);
  return 0;
}
