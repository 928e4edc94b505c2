// qorLmrAdmin: the administration program. It registers itself, runs the
// first-run configuration on the embedded defaults and shows the settings
// sheet; see adminprogram.h for its command line.
#include "admin/settings/settingsrun.h"
#include "admin/setup/adminprogram.h"
#include "platform/com/com.h"
#include "platform/win/kernel.h"
#include "runtime/files.h"

namespace {

HANDLE gRunning = nullptr;

void closeRunningEvent() {
  if (gRunning) CloseHandle(gRunning);
  gRunning = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Tells the other programs that a program of the system runs.
  gRunning = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  adminprogram::setSettingsRun(&runSettingsSheet);
  adminprogram::setRunningEventCloser(&closeRunningEvent);
  const int result = adminprogram::run(commandLine, getExecutablePath());
  CoUninitialize();
  closeRunningEvent();
  return result;
}
