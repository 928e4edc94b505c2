/*
 * Reads from the system settings which kind of store a storage class uses, for the shared store
 * factories to choose by.
 */
#include "monitors/storefactory.h"

#include "monitors/qormonitor.h"
#include "settings/qorproperties.h"

std::string selectedStorageType(const char* storageClass) {
  IqorPropertiesPtr system;
  ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(system->getXPath(std::string("/*/stores/storage[@class='") + storageClass +
                                "' and @selected='true']/@type",
                            _variant_t("jet"), &value));
  return _bstr_t(value).str();
}
