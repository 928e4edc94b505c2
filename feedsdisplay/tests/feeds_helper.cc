#include "feedstest.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/dialog.h"
#include "settings/qorproperties.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace feedstest {

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("feedsdisplay-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    // A handler of web addresses that records what it was given.
    const std::string data = g_get_user_data_dir();
    g_mkdir_with_parents((data + "/applications").c_str(), 0700);
    g_mkdir_with_parents(g_get_user_config_dir(), 0700);
    const std::string script = bustest::SessionEnvironment::root() + "/record-launch";
    // The script appends one line per argument, so launches pile up in the record until a test
    // deletes it.
    bustest::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + launchRecord() + "\n");
    chmod(script.c_str(), 0755);
    bustest::writeFile(data + "/applications/lumora-web-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script +
                           " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    bustest::writeFile(std::string(g_get_user_config_dir()) + "/mimeapps.list",
                       "[Default Applications]\n"
                       "x-scheme-handler/http=lumora-web-recorder.desktop\n"
                       "x-scheme-handler/https=lumora-web-recorder.desktop\n");
  }
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(built("settings/qorProperties"), &err)) << err;
    // A test program that sets this variable before the session starts runs without the monitor;
    // the settings server is registered either way.
    if (!getenv("FEEDSTEST_WITHOUT_MONITOR")) {
      ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
    }
  }
};

// Registered during static initialisation, so it is in place before the tests run. The test
// framework owns the object and deletes it.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

}  // namespace

std::string built(const std::string& relativePath) {
  return std::string(LUMORA_BUILD_DIR) + "/" + relativePath;
}

std::string launchRecord() { return bustest::SessionEnvironment::root() + "/launched.txt"; }

std::string writeTemp(const std::string& name, const std::string& bytes) {
  const std::string path = bustest::SessionEnvironment::root() + "/" + name;
  bustest::writeFile(path, bytes);
  return path;
}

void setUserSettings(const std::string& xml) {
  IqorPropertiesPtr user;
  // A failed assertion leaves only this function; the calling test goes on unless it checks for
  // failures itself.
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(user->setXPath("/", _variant_t(xml)), S_OK);
}

bool pumpUntil(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waits at most 20 ms for a message, so that a condition changed by another thread is also
    // noticed while the queue stays empty.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

BoxAnswer::BoxAnswer(std::string caption, int button)
    : caption_(std::move(caption)), button_(button) {
  // Started in the body, once the caption and button are set, because the thread reads them
  // through this object.
  thread_ = std::thread([this] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      HWND box = FindWindowW("#32770", caption_.c_str());
      if (box && IsWindowVisible(box)) {
        // The text is read before the answer is posted, since the box may be gone soon afterwards.
        text_ = GetWindowTextString(GetDlgItem(box, 0xFFFF));
        PostMessageW(box, WM_COMMAND, WPARAM(button_), 0);
        return;
      }
      Sleep(20);
    }
  });
}

BoxAnswer::~BoxAnswer() {
  if (thread_.joinable()) thread_.join();
}

std::string BoxAnswer::text() {
  // Joining makes the text readable without a lock. The call can block for up to 30 seconds, so it
  // must not be made on the thread that shows the box. A second call returns the same text at
  // once.
  if (thread_.joinable()) thread_.join();
  return text_;
}

// Created without taking ownership, so closing the handle is all the cleanup needed.
TrayRunning::TrayRunning() : mutex_(CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running")) {}

TrayRunning::~TrayRunning() {
  if (mutex_) CloseHandle(mutex_);
}

}  // namespace feedstest
