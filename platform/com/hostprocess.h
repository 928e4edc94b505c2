// Classes that pages make in the program hosting their view, never in the
// web process (a type library's `hostprocess` coclass attribute):
// registering such a class writes the value "HostProcess" under its CLSID
// key, which the browser layer reads.
#pragma once

#include "platform/com/dispatch.h"

namespace com {

// Marks a class as one; the code generated from a type library calls it
// for its hostprocess classes as the module loads. Always true.
bool markHostProcessClass(REFCLSID clsid);
// Whether the class was marked in this process.
bool isHostProcessClassInfo(const CoClassInfo& info);

}  // namespace com
