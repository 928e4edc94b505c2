// MessageBeep: the system's sound for a kind of message box, here the
// display's bell (the desktop plays its own sound for it, or none).
//
// Beeps are also counted per process, so that a program's tests can tell
// whether one sounded.
#pragma once

#include "platform/ui/dialog.h"

#include <cstdint>

// `type` is 0xFFFFFFFF or one of MB_OK, MB_ICONHAND, MB_ICONQUESTION,
// MB_ICONEXCLAMATION, MB_ICONASTERISK; every kind rings the same bell.
// FALSE when no display is open.
BOOL MessageBeep(UINT type);

// How many times MessageBeep has been called in this process.
uint64_t MessageBeepCount();
