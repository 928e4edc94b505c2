// The installation settings for the runner tests that resolve configured
// catalogs: the indexing service of the build tree (qorLumoraSvc, serving
// "system.xml" through SystemProperties) on a private session bus, in a
// session folder of the test program's own. Made on first use, ended when
// the program ends; programs that never ask start nothing.
#pragma once

#include <string>

namespace querytest {

// Starts the settings server (once per program) over a "system.xml" with
// an empty catalogs section.
void useSettingsServer();
// Replaces the catalogs section through the running server.
void setConfiguredCatalogs(const std::string& catalogs);
// The session's "Debug" folder (it exists: the runner saves its documents).
std::string debugFolder();

}  // namespace querytest
