/*
 * Sets up and drives a test session in two steps: the settings files go to disk before the bus
 * starts, then the registry value, the mutex and the servers follow once it is up. The mutex
 * handle is the one thing kept between calls, from startServices to stopServices.
 */
#include "viewer/querybar/testing/querybarsession.h"

#include "platform/com/testing/bustest.h"
#include "platform/win/kernel.h"
#include "platform/win/msgloop.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"

#include <chrono>
#include <filesystem>

namespace querybartest {

namespace {

HANDLE g_tray = nullptr;

}  // namespace

void writeSettings(const std::string& root) {
  namespace fs = std::filesystem;
  const std::string data = root + "/data/Brevimark/Lumora";
  const std::string state = root + "/state/Brevimark/Lumora";
  fs::create_directories(data);
  fs::create_directories(state);
  // Both settings files carry the same catalog list, so it is built once.
  const std::string catalogs = std::string("<CIS><catalogs><catalog catalog-type='local' catalog-name='") +
                               kLocalCatalog +
                               "' short-description='Local' long-description='Documents'/></catalogs></CIS>";
  bustest::writeFile(data + "/user.xml",
                     "<properties><servers><server protocol='ci' local='true' default='true'>"
                     "<name>My Computer</name></server></servers>" + catalogs + "</properties>");
  bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/>" + catalogs + "</properties>");
}

bool startServices(const std::string& buildDir, std::string* error) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                  &key, nullptr);
  const char yes[] = "yes";
  // The size counts the closing null as well, so four bytes are stored for "yes".
  RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes);
  RegCloseKey(key);
  // A second start keeps the handle already held. When a registration below fails the mutex stays
  // held until stopServices.
  if (!g_tray) g_tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  const std::string built = buildDir + "/";
  for (const char* server : {"settings/qorProperties", "broker/qorLumora", "indexsvc/qorLumoraSvc",
                             "monitors/qorMonitor", "platform/index/ciservice"})
    if (!bustest::registerServer(built + server, error)) return false;
  for (const char* library : {"platform/index/libindexadmin.so", "query/libqorQuery.so", "tools/libqortools.so"})
    if (!bustest::registerLibrary(built + library, false, error)) return false;
  return true;
}

void stopServices() {
  if (g_tray) CloseHandle(g_tray);
  g_tray = nullptr;
}

bool pumpUntil(const std::function<bool()>& done, unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (!done()) {
    // The condition is tested before the clock, so a wait of 0 ms still succeeds when it already
    // holds.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Waits for input but at most 20 ms, since the condition may come true through a file or
    // another thread without a message arriving here.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace querybartest
