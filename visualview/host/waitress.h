// The view's shared waitress: one per process, made on first use and kept
// until the view is destroyed.
#pragma once

#include "broker/qorlumora.h"

// With `reference`, one reference for the caller (null when the waitress
// cannot be made); without, only makes sure it exists and returns null.
IWaitress* getSharedWaitress(bool reference);
void releaseSharedWaitress();
