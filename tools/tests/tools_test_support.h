// What the tools tests share. Each test program runs in folders of its own
// (HOME, the XDG folders and TMPDIR in a new temporary folder, set before
// the first test), so its registry is its own, with a private session bus.
#pragma once

#include "platform/com/testing/bustest.h"

#include <string>
#include <vector>

namespace toolstest {

// The library as built.
std::string library();
// The temporary folder of this test program.
std::string root();
// Runs a program (no shell) and waits for it: its exit status, or -1.
int run(const std::vector<std::string>& argv, std::string* err = nullptr);
// "qorregsvr [-u] <library>"; true on success.
bool registerLibrary(const std::string& path, bool unregister = false,
                     bustest::Registration how = bustest::kMayReplay);
// The default value (name null) or a value of an HKEY_CLASSES_ROOT key:
// "<no key>" when the key is missing, "<no value>" when the value is.
std::string classesValue(const std::string& key, const char* name);

}  // namespace toolstest
