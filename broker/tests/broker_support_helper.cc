#include "broker_support.h"

#include "msidxs_fixture.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace brokertest {

namespace fs = std::filesystem;

Session& Session::get() {
  static Session* session = new Session;
  return *session;
}

Session::Session() : root_(bustest::makeSessionRoot("broker")) {
  if (root_.empty()) std::abort();
  bustest::useSessionFolders(root_);
  // The registry of the catalogs, the classes and the product key: one
  // of this session's own, made before any program reads it.
  msxtest::usePrivateRegistry();
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
  fs::create_directories(debugFolder());
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const char yes[] = "yes";
  RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
  RegCloseKey(key);
  // A configured installation: the installation settings name their user.
  const std::string state = root_ + "/state/Brevimark/Lumora";
  fs::create_directories(state);
  writeFile(state + "/system.xml", "<properties><user name='tester'/></properties>");
  // The tray program's mutex, for the life of the test process.
  CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  std::atexit([] {
    Session& s = get();
    bustest::stopBus(s.bus_);
    std::error_code ignored;
    fs::remove_all(s.root_, ignored);
  });
}

std::string Session::dataFolder() const {
  const std::string folder = root_ + "/data/Brevimark/Lumora";
  fs::create_directories(folder);
  return folder;
}

void Session::writeUserSettings(const std::string& xml) {
  writeFile(dataFolder() + "/user.xml", xml);
}

bool Session::startBus() {
  if (bus_ > 0) return true;
  std::string err;
  if (!bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties", &err) ||
      !bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/indexsvc/qorLumoraSvc", &err) ||
      !bustest::registerServer(built("qorLumora"), &err))
    return false;
  std::string address;
  bus_ = bustest::startBus(root_, &address);
  if (bus_ <= 0) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

pid_t Session::ownerPid(const std::string& busName) const { return bustest::ownerPid(busName); }

int Session::run(const std::vector<std::string>& argv, std::string* out, std::string* err,
                 const std::vector<std::string>* env) const {
  return bustest::run(argv, out, err, env);
}

std::string built(const std::string& name) { return std::string(LUMORA_TEST_BINARY_DIR) + "/" + name; }
std::string readFile(const std::string& path) { return bustest::readFile(path); }
void writeFile(const std::string& path, const std::string& text) { bustest::writeFile(path, text); }

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  GMainContext* context = GetThreadMainContext();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ciServer(const std::string& name) {
  return "<server protocol='ci' local='true'><name>" + name + "</name></server>";
}

std::string userSettings(const std::string& servers, const std::string& catalog) {
  return "<properties><servers>" + servers +
         "</servers><CIS><catalogs><catalog catalog-type='local' catalog-name='" + catalog +
         "'/></catalogs></CIS><general><query max-rows='250'/></general></properties>";
}

std::string searchRequest(const std::vector<std::string>& servers, const std::string& term,
                          const std::string& order) {
  std::string xml =
      "<request><command name='Search'>"
      "<parameter name='sort-field' value='creation-time'/>"
      "<parameter name='sort-order' value='" + order + "'/>"
      "<parameter name='query' value='" + term + "'/>"
      "<order version='2'><fields><field name='id'/><field name='creation-time'/>"
      "<field name='url'/><field name='title'/><field name='content-type'/>"
      "<field name='from'/><field name='file-attributes'/></fields>"
      "<sort field='creation-time' order='" + order + "'/>";
  if (!term.empty())
    xml += "<query type='term' term='" + term + "' field='' raw-query='" + term + "'/>";
  xml += "<catalogs enable='yes'><catalog enable='yes' type='local'/></catalogs>"
         "</order></command><servers>";
  for (const std::string& s : servers) xml += "<name>" + s + "</name>";
  return xml + "</servers></request>";
}

HRESULT COrderSink::orderStatus(tagOrderStatus status, IDispatch* order) {
  statuses.push_back(status);
  std::string text;
  if (order) {
    std::vector<VARIANT> args;
    VARIANT result;
    if (SUCCEEDED(com::InvokeByName(order, "response", DISPATCH_PROPERTYGET, args, &result)) &&
        result.vt == VT_BSTR)
      text = result.bstrVal;
  }
  responses.push_back(text);
  if (onStatus) onStatus(status);
  return S_OK;
}

CComObject<COrderSink>* advise(IUnknown* waitress, DWORD* cookie) {
  CComObject<COrderSink>* sink = nullptr;
  CComObject<COrderSink>::CreateInstance(&sink);
  sink->AddRef();
  CComPtr<IConnectionPointContainer> container;
  waitress->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  if (container) container->FindConnectionPoint(DIID__IWaitressEvents, &point);
  *cookie = 0;
  if (point) point->Advise(static_cast<_IWaitressEvents*>(sink), cookie);
  return sink;
}

}  // namespace brokertest
