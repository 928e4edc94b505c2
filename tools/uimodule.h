// The module of the tools' classes that show pages, pop-ups and menus
// (libqortoolsui.so): libqortools.so opens it at the first of them and
// hands their creation over, so that the processes that only use its other
// classes (filter hosts, services, registration) never load the browser
// engine or the toolkit. It is never registered: the classes stay
// registered under libqortools.so.
#pragma once

#include <string>

namespace qortools {

// The file name of the module, beside libqortools.so.
inline constexpr const char kUiModule[] = "libqortoolsui.so";

// libqortools.so beside the module: the library whose res:// addresses
// the module's pages load.
std::string toolsLibraryPath();

}  // namespace qortools
