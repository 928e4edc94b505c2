// What the result view tests share of their session (session_helper.cc):
// a private bus with the settings server, the indexing service, the broker,
// the content index's administration objects and the tools, and settings
// that configure one local catalog.
#pragma once

#include <string>
#include <vector>

namespace viewtest {

inline constexpr const char kLocalCatalog[] = "ViewLocal";

// Holds or lets go of the tray program's mutex: without it a broker that
// is not running refuses to start.
void setTrayRunning(bool running);

// The paths the desktop's handler of plain text was given, in order.
std::vector<std::string> openedByTheDesktop();

}  // namespace viewtest
