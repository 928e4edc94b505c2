// What the query bar's commands ask of the user, replaceable by tests: the
// save dialog of Create Zip File and the message boxes.
#pragma once

#include "platform/win/types.h"

#include <functional>
#include <string>

namespace querybar {

struct CommandDialogs {
  // The chosen path; false when cancelled.
  std::function<bool(std::string* path)> askZipPath;
  // The box's answer (IDYES, IDOK, ...).
  std::function<int(const std::string& text, const std::string& caption, UINT type)> messageBox;
};

// The dialogs in use; a test sets its own and restores the desktop's with
// resetCommandDialogs.
CommandDialogs& commandDialogs();
void resetCommandDialogs();


// The path with ".zip" appended unless its extension is already "zip" in
// any letter case.
std::string zipArchivePath(const std::string& chosen);

}  // namespace querybar
