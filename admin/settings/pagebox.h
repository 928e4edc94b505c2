// The message boxes of the settings pages and their dialogs, in one place
// so that tests can answer them instead of a user.
#pragma once

#include "platform/win/msgloop.h"
#include "platform/win/types.h"

#include <functional>
#include <string>

// Answers a box as MessageBoxW would (IDOK, IDYES, IDNO, ...).
using PageBoxHook =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;

// Replaces the real boxes; null brings them back.
void setPageBoxHook(PageBoxHook hook);

// Shows the box through the hook when one is set, else as a real message
// box; the answer.
int pageMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);
