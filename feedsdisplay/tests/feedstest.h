// Helpers of the feeds display's tests: the session (a private bus with
// the settings server and the feeds monitor registered, and a recording
// handler of web addresses), message boxes, and the main thread's pump.
#pragma once

#include "platform/ui/window.h"

#include <functional>
#include <string>
#include <thread>

namespace feedstest {

std::string built(const std::string& relativePath);
// The file the recording handler writes the addresses it was given to.
std::string launchRecord();
std::string writeTemp(const std::string& name, const std::string& bytes);
// Replaces the user's settings document.
void setUserSettings(const std::string& xml);

// Dispatches the thread's messages until `done` or `seconds` pass.
bool pumpUntil(const std::function<bool()>& done, int seconds = 30);

// Waits on its own thread for a message box of that caption, keeps its
// text and answers it with `button`.
class BoxAnswer {
 public:
  BoxAnswer(std::string caption, int button);
  ~BoxAnswer();
  // The box's text once answered (empty when none came within the bound).
  std::string text();

 private:
  std::string caption_;
  int button_;
  std::string text_;
  std::thread thread_;
};

// A held "Global\QOR_Lumora_UI_Running": the feeds monitor serves only
// while the tray program runs.
class TrayRunning {
 public:
  TrayRunning();
  ~TrayRunning();

 private:
  HANDLE mutex_;
};

}  // namespace feedstest
