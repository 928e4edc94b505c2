// Helpers of the result view tests: pumping the main thread with a bound,
// a window to host the view, and page script run in a frame of the view.
#pragma once

#include "platform/html/browser.h"
#include "platform/ui/window.h"
#include "platform/win/folders.h"
#include "platform/win/msgloop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace viewtest {

// Dispatches the thread's messages, GTK's events and COM's calls until
// `done` or `seconds` pass.
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// Pumps for about `ms` milliseconds, for what must not happen.
inline void pumpFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pumpUntil([&] { return std::chrono::steady_clock::now() > end; }, 1 + ms / 1000);
}

// A top-level window of the test's own class.
inline HWND hostWindow(int width = 900, int height = 600) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraViewTestHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  HWND hwnd = CreateWindowExW(0, "LumoraViewTestHost", "view test", WS_OVERLAPPEDWINDOW, 0, 0,
                              width, height, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

// The text of a script expression evaluated in the frame `frame` ("" for
// the top window); "!" and the error code when it fails.
inline std::string evaluate(html::WebBrowser* browser, const std::string& frame, const std::string& script) {
  VARIANT arg;
  arg.vt = VT_BSTR;
  arg.bstrVal = "String((" + script + "))";
  VARIANT result;
  const HRESULT hr = browser->CallScriptFunction(frame, "eval", {arg}, &result);
  if (FAILED(hr)) return "!" + std::to_string(long(hr));
  return result.vt == VT_BSTR ? std::string(result.bstrVal) : std::string();
}

// Runs statements in the frame `frame`; true when they ran and the last
// one's value was true.
inline bool execute(html::WebBrowser* browser, const std::string& frame, const std::string& script) {
  VARIANT arg;
  arg.vt = VT_BSTR;
  arg.bstrVal = script;
  VARIANT result;
  if (FAILED(browser->CallScriptFunction(frame, "eval", {arg}, &result))) return false;
  return result.vt == VT_BOOL && result.boolVal == VARIANT_TRUE;
}

// The stream page in a browser filling `host`, frames sharing the local
// origin as the result view has them, once its script and card element are
// there; null when it never came.
inline std::unique_ptr<html::WebBrowser> openStreamPage(HWND host) {
  RECT client{};
  GetClientRect(host, &client);
  auto browser = std::make_unique<html::WebBrowser>(host, client, 0);
  browser->put_FramesShareLocalOrigin(true);
  if (FAILED(browser->Navigate("res://" + folders::executable() + "/STREAM.HTM"))) return nullptr;
  const bool loaded = pumpUntil([&] {
    return evaluate(browser.get(), "",
                    "typeof newOrder == 'function' && document.readyState == 'complete' && "
                    "customElements.get('lumora-card') !== undefined") == "true";
  });
  return loaded ? std::move(browser) : nullptr;
}

}  // namespace viewtest
