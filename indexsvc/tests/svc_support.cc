/*
 * Gives a test process folders of its own and runs the service's classes inside it. The first use
 * of the session makes a temporary root, points the environment at it and arranges for its removal
 * at exit; the other helpers work on the folders below that root. serveInProcess writes the
 * settings, loads them and registers the classes, in that order, so a test calls it before it
 * creates an object or starts a store.
 */
#include "svc_support.h"

#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/msgloop.h"

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace svctest {

namespace fs = std::filesystem;

Session& Session::get() {
  static Session* session = new Session;
  // Initialized once, after the session exists. The lambda inside a member may call the private
  // destructor, which ends the bus and removes the folder at exit.
  static const bool cleaned [[maybe_unused]] = [] {
    std::atexit([] { delete session; });
    return true;
  }();
  return *session;
}

Session::Session() : root_(bustest::makeSessionRoot("svc-session")) {
  // With an empty root the paths below would start at the file system's own root, so the process
  // ends here.
  if (root_.empty()) std::abort();
  bustest::useSessionFolders(root_);
  // No bus until one is asked for: nothing reaches another session's.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
  fs::create_directories(dataFolder() + "/Debug");
}

Session::~Session() {
  // The bus goes first, since it was started on the folder removed next.
  bustest::stopBus(bus_);
  // The overload with an error code does not throw, as a destructor must not.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Session::stateFolder() const {
  const std::string folder = root_ + "/state/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

std::string Session::dataFolder() const {
  const std::string folder = root_ + "/data/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

bool Session::startBus() {
  // Only a started bus is kept; after a failure the next call tries again.
  if (bus_ > 0) return true;
  std::string address;
  bus_ = bustest::startBus(root_, &address);
  if (bus_ <= 0) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

int Session::run(const std::vector<std::string>& argv, std::string* out, std::string* err) const {
  return bustest::run(argv, out, err);
}

pid_t Session::ownerPid(const std::string& busName) const { return bustest::ownerPid(busName); }

std::string built(const std::string& name) {
  return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name;
}

std::string builtInTree(const std::string& relative) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relative;
}

std::string readFile(const std::string& path) { return bustest::readFile(path); }

void writeFile(const std::string& path, const std::string& text) {
  bustest::writeFile(path, text);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  GMainContext* context = GetThreadMainContext();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Does not block, so the deadline is looked at again; it sleeps only when the loop had nothing
    // to do.
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string logs() {
  std::string text;
  const std::string folder = Session::get().dataFolder() + "/Debug";
  // The folder's order is unspecified, so lines of different files have no order in time.
  for (const auto& entry : fs::directory_iterator(folder)) text += readFile(entry.path());
  return text;
}

std::string systemSettings(bool hashtable, const std::string& more) {
  std::string text = "<properties><stores>";
  text += std::string("<storage class='documents' type='hashtable' name='docs.stg' selected='") +
          (hashtable ? "true" : "false") + "'/>";
  text += std::string("<storage class='documents' type='jet' name='docs.qzstore' selected='") +
          (hashtable ? "false" : "true") + "' provider='Microsoft.Jet.OLEDB.4.0;'/>";
  text += "</stores>" + more + "</properties>";
  return text;
}

void serveInProcess(const std::string& systemXml) {
  Session& session = Session::get();
  if (!systemXml.empty()) writeFile(session.stateFolder() + "/system.xml", systemXml);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  qorlumorasvc::loadSystemSettings();
  // Registered once per process, while the settings are loaded anew at every call.
  static const HRESULT registered [[maybe_unused]] =
      qorlumorasvc::registerClassObjects(CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE);
}

bool processEnds(pid_t pid, int timeoutMs) { return bustest::processEnds(pid, timeoutMs); }

}  // namespace svctest
