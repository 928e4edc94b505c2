// The administration program's entry: its command-line grammar, the
// one-user rule and the one mode a run performs.
//   qorLmrAdmin [/RegServer | /UnregServer | /wizard | /admin[:<page>] |
//                /p2pOnly | /uninstall | /update]
// A token starts after a "-" or "/"; the rest of the command line from
// there must be the word (so it must come last), compared without case,
// except "admin", which is a case-sensitive prefix that may carry ":" and a
// start page whose "_" stand for blanks.
#pragma once

#include "platform/ui/window.h"

#include <string>
#include <vector>

namespace adminprogram {

enum class Mode { None, UnregServer, RegServer, Settings, Wizard, Uninstall, Update, PeerOnly };

struct CommandLine {
  Mode mode = Mode::None;
  // The settings sheet's start page, for Settings.
  std::string startPage;
};

CommandLine parseCommandLine(const std::string& commandLine);

// The settings sheet's run (start page) -> exit code, which the program's
// entry supplies: the sheet lives in a library above this one. Without
// one, the settings mode ends after the beacon and the tray's start.
using SettingsRun = int (*)(const std::string& startPage);
void setSettingsRun(SettingsRun run);

// Closes the entry's "Global\QOR_Lumora_Running": the uninstall and the
// migration must not count as a running program of the system.
using RunningEventCloser = void (*)();
void setRunningEventCloser(RunningEventCloser close);

// Runs the command line's mode and answers the exit code. `programPath`:
// the program's own file, which registration records.
int run(const std::string& commandLine, const std::string& programPath);

// A message box without owner captioned "Brevimark Lumora"; the button.
int showMessage(const std::string& text, UINT style);
// `text` with its inserts replaced as a message format does: "%1" to
// "%99" (an optional "!format!" after the number is accepted; arguments
// are shown as text), "%%" a percent sign, "%n" a line break, "%0" ends
// the text. An insert without its argument stays as written.
std::string formatInserts(const std::string& text, const std::vector<std::string>& arguments);
// `showMessage` of the formatted text. A string-table id in place of the
// text finds no string table (the system has none): nothing is shown, 0.
int showFormattedMessage(UINT style, HINSTANCE module, const char* textOrId,
                         const std::vector<std::string>& arguments);

}  // namespace adminprogram
