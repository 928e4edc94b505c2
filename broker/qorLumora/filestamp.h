// What the broker read from the settings server is kept while "user.xml"
// keeps the same stamp, since the server writes that file after every
// change; what it read of the installation settings, while "system.xml",
// which the indexing service writes alike, keeps its stamp.
#pragma once

#include "runtime/filestamp.h"

#include <string>

namespace qorlumora {

// "user.xml" in the user's data folder.
std::string userSettingsPath();
// "system.xml" in the machine's data folder.
std::string systemSettingsPath();

}  // namespace qorlumora
