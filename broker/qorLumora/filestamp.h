// What the broker read from the settings server is kept while "user.xml"
// keeps the same stamp, since the server writes that file after every change.
#pragma once

#include "runtime/filestamp.h"

#include <string>

namespace qorlumora {

// "user.xml" in the user's data folder.
std::string userSettingsPath();

}  // namespace qorlumora
