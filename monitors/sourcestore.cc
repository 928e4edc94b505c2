/*
 * Starts and stops the monitors' stores at their COM object boundary, and finds the store file to
 * open. A store's start reaches the path lookup, which reads the selected class and type from the
 * system settings and leaves that row in the caller's document; its stop asks the service whether
 * it is enabled before deciding on a clear.
 */
#include "monitors/sourcestore.h"

#include "monitors/qormonitor.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <sstream>

std::string storeHResultText(HRESULT hr) {
  std::ostringstream text;
  // Hex without padding: E_FAIL gives "HRESULT = 0x80004005", S_FALSE "HRESULT = 0x1".
  text << "HRESULT = 0x" << std::hex << uint32_t(hr) << "\n";
  return text.str();
}

HRESULT startStoreObject(CStore& store, CSimpleLogger& logger) {
  try {
    store.start();
    return S_OK;
  } catch (const CLumoraException& e) {
    logger.write(e, __FILE__, __LINE__);
  } catch (...) {
    logger.write("FinalConstruct: unknown exception\n", __FILE__, __LINE__);
  }
  // Both handlers end here, so the caller sees E_FAIL whatever was thrown; the cause is only in
  // the log.
  return E_FAIL;
}

void stopStoreObject(CStore& store, CSimpleLogger& logger) {
  try {
    store.stop();
  } catch (const CLumoraException& e) {
    logger.write(e, __FILE__, __LINE__);
  } catch (...) {
    logger.write("FinalRelease: unknown exception\n", __FILE__, __LINE__);
  }
}

std::string sourceStorePath(CSimpleLogger& logger, MSXML2::IXMLDOMDocument2Ptr& configuration,
                            std::string (*userFolder)(), const char* storageClass,
                            const char* folderWords, const char* type, const char* className) {
  const std::string words = folderWords;
  try {
    // Appended without a separator: "/u/feeds" gives "/u/feeds.system".
    const std::string folder = userFolder() + ".system";
    if (!createDirectories(folder)) {
      logger.write("start: Failed to create " + words + " store directory.\n", __FILE__, __LINE__);
      throw CLumoraStorageException(std::string(className) + "::start: Failed to create " + words +
                                    " store directory");
    }
    IqorPropertiesPtr system;
    ComCheck(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    VARIANT element;
    ComCheck(system->getXPath(std::string("/*/stores/storage[@class='") + storageClass +
                                  "' and @type='" + type + "']",
                              vtMissing, &element));
    // Loaded into the existing document, not a new one: CSourceStoreBaseImpl hands the same
    // pointer to its embedded store, which thus has the row before open runs.
    if (configuration->loadXML(_bstr_t(element)) != VARIANT_TRUE)
      _com_issue_errorex(E_FAIL, ("the " + words + " storage element does not parse").c_str());
    MSXML2::IXMLDOMElementPtr root = configuration->get_documentElement();
    if (!root) _com_issue_errorex(E_FAIL, ("no " + words + " storage element").c_str());
    const std::string name = _bstr_t(root->getAttribute("name"));
    // The name is a file of the store folder, never a path of its own.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      _com_issue_errorex(E_INVALIDARG, ("the " + words + " storage name is not a file name").c_str());
    return makePath(folder, name, "");
  } catch (const _com_error& e) {
    logger.write(e, __FILE__, __LINE__);
    // The HRESULT travels on as the exception's code, which storeGuarded returns.
    throw CLumoraStorageException(std::string(className) + "::start: _com_error", e.Error());
  }
}

bool sourceServiceEnabled(const CLSID& service) {
  ILumoraServicePtr object;
  // A failure must throw, not answer false: stopStore clears the documents on false.
  ComCheck(object.CreateInstance(service, nullptr, CLSCTX_ALL));
  VARIANT_BOOL enabled = VARIANT_TRUE;
  ComCheck(object->get_enabled(&enabled));
  return enabled != VARIANT_FALSE;
}
