// The archiver program's start-up and end, apart from `main` so that
// tests can run its pieces.
#pragma once

#include <functional>
#include <string>

namespace Kivels {
class CKivel;
}

namespace archiver {

enum class Token { kNone, kRegServer, kUnregServer, kAutomation };

// The first token of the command line that the program knows: the text
// is cut at every "-" and "/", and each piece compared, trimmed and
// without case, with "RegServer", "UnregServer", "Automation" and
// "Embedding".
Token scanCommandLine(const std::string& commandLine);

// The program's registration: its AppID and its type library.
long registerProgram(const std::string& programPath);
long unregisterProgram(const std::string& programPath);

// The first start's checklist: creates the archive catalog when the
// content index has none, then tells the tray program (WM_USER+315).
// True when it ran. The steps run on a thread of their own while the
// calling thread serves its windows; `stepShown` (for tests) runs there
// after each step's row was set running, before the step's work.
bool createCatalogIfMissing(const std::function<void(int step)>& stepShown = nullptr);

// Runs the program over its arguments and returns its exit code.
int run(int argc, char** argv);

}  // namespace archiver
