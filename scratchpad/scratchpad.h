// The scratch pad's program: registration, and the normal start that shows
// one note window until it closes.
//   qorScratchPad [-RegServer | -UnregServer | [-print | -preview] <file>]
#pragma once

#include "runtime/documenttype.h"
#include "skin/kivel.h"

#include <ctime>
#include <functional>
#include <string>

namespace scratchpad {

QOR::DocumentType documentType(const std::string& programPath);
HRESULT registerProgram(const std::string& programPath);
HRESULT unregisterProgram(const std::string& programPath);

class CNoteFrame;

// A normal start with the arguments joined by blanks; the exit code.
// `created` (may be empty) sees the window once it exists, before its
// file is handed over.
int runScratchPad(const std::string& commandLine, int show,
                  const std::function<void(CNoteFrame&)>& created = {});

int scratchPadMain(int argc, char** argv);

}  // namespace scratchpad
