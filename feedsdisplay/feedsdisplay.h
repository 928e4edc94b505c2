// The feeds display's program: registration, and the normal start that
// either hands a feed item's address to the browser or shows the item in
// its window until the window closes.
//   qorFeedsDisplay [-RegServer | -UnregServer | [-print | -preview] <file>]
#pragma once

#include "runtime/documenttype.h"

#include <string>

namespace feedsdisplay {

QOR::DocumentType documentType(const std::string& programPath);
HRESULT registerProgram(const std::string& programPath);
HRESULT unregisterProgram(const std::string& programPath);

// A normal start with the arguments joined by blanks; the exit code.
int runFeedsDisplay(const std::string& commandLine, int show);

// The program entry behind main.
int feedsDisplayMain(int argc, char** argv);

}  // namespace feedsdisplay
