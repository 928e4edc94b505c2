#include "broker/qorLumora/filestamp.h"

#include "runtime/files.h"

namespace qorlumora {

std::string userSettingsPath() {
  return makePath(getUserApplicationDataFolder(false), "user", "xml");
}

}  // namespace qorlumora
