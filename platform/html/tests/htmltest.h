// Helpers of the browser layer's tests: the test pages' module, pumping
// the main thread with a bound, and a window to host controls.
#pragma once

#include "platform/html/browser.h"
#include "platform/ui/window.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern "C" const char* htmlTestPagesModule();

namespace htmltest {

// "res://<the test pages' module>/<name>".
inline std::string page(const std::string& name) {
  return std::string("res://") + htmlTestPagesModule() + "/" + name;
}

// Dispatches the thread's messages and GTK's events until `done` or
// `seconds` pass.
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// A top-level window for controls.
inline HWND hostWindow(int width = 640, int height = 480) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraHtmlTestHost";
    return RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return nullptr;
  HWND hwnd = CreateWindowExW(0, "LumoraHtmlTestHost", "html test", WS_OVERLAPPEDWINDOW, 0, 0,
                              width, height, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

// The events a control raised, in order, as text.
struct Recorder : html::WebBrowserEvents {
  std::vector<std::string> events;
  int completes = 0;
  int closings = 0;
  int errors = 0;
  long lastError = 0;
  std::string title;
  void NavigateComplete2(const std::string& url) override { events.push_back("navigate " + url); }
  void DocumentComplete(const std::string& url) override {
    events.push_back("complete " + url);
    ++completes;
  }
  void WindowClosing() override { ++closings; }
  void TitleChange(const std::string& text) override {
    events.push_back("title " + text);
    title = text;
  }
  void NavigateError(const std::string& url, long status) override {
    events.push_back("error " + url + " " + std::to_string(status));
    lastError = status;
    ++errors;
  }
};

}  // namespace htmltest

#include <jsc/jsc.h>

namespace htmltest {

// A page's JSON report, read by path: field(report, "local.value.add")
// gives the JSON text of that member ("5", "\"text\"", "undefined" when
// absent).
inline std::string field(const std::string& report, const std::string& path) {
  JSCContext* context = jsc_context_new();
  JSCValue* text = jsc_value_new_string(context, report.c_str());
  jsc_context_set_value(context, "reportText", text);
  g_object_unref(text);
  const std::string script = "(function () { try { var r = JSON.parse(reportText);"
                             " var v = r." + path + "; return v === undefined ? 'undefined' :"
                             " JSON.stringify(v); } catch (e) { return 'unreadable'; } })()";
  JSCValue* value = jsc_context_evaluate(context, script.c_str(), -1);
  gchar* result = value ? jsc_value_to_string(value) : nullptr;
  std::string out = result ? result : "";
  g_free(result);
  if (value) g_object_unref(value);
  g_object_unref(context);
  return out;
}

// A file of the test pages' sources.
inline std::string pageSource(const std::string& name) {
  std::string path = std::string(LUMORA_TEST_SOURCE_DIR) + "/tests/pages/" + name;
  gchar* text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return {};
  std::string out(text, size);
  g_free(text);
  return out;
}

}  // namespace htmltest

#include <webkit2/webkit2.h>

namespace htmltest {

// Runs a script of this layer's own in a view (page scripts may be off)
// and gives its result as text; "<failed>" when it did not run.
inline std::string evaluate(void* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text = "<failed>";
  } result;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          r->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  pumpUntil([&] { return result.done; });
  return result.text;
}

}  // namespace htmltest
