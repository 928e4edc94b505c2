/*
 * Joins the user's or the machine's data folder with the settings file's name and extension.
 */
#include "broker/qorLumora/filestamp.h"

#include "runtime/files.h"

namespace qorlumora {

std::string userSettingsPath() {
  return makePath(getUserApplicationDataFolder(false), "user", "xml");
}

std::string systemSettingsPath() {
  return makePath(getCommonApplicationDataFolder(false), "system", "xml");
}

}  // namespace qorlumora
