// What the viewer search tests share of their session (session_helper.cc):
// a private bus with the settings server, the indexing service (the
// installation settings), the broker and the content index's
// administration objects; user and installation settings that configure a
// local, a mail and a feeds catalog.
#pragma once

#include <string>

namespace searchtest {

// Catalog names of the installation settings, by kind.
inline constexpr const char kLocalCatalog[] = "SearchLocal";
inline constexpr const char kMailCatalog[] = "SearchMail";
inline constexpr const char kFeedsCatalog[] = "SearchFeeds";

// Holds or lets go of the tray program's mutex: without it a broker that
// is not running refuses to start.
void setTrayRunning(bool running);

}  // namespace searchtest
