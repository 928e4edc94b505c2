#include "broker/qorLumora/broker.h"

#include "broker/qorLumora/cichef.h"
#include "broker/qorLumora/jabberchef.h"
#include "broker/qorLumora/jabbersession.h"
#include "broker/qorLumora/order.h"
#include "broker/qorLumora/roster.h"
#include "broker/qorLumora/soapchef.h"
#include "broker/qorLumora/streammanager.h"
#include "broker/qorLumora/stylesheetfunctions.h"
#include "broker/qorLumora/waitress.h"
#include "runtime/files.h"


namespace qorlumora {

CBrokerModule _Module;

CBrokerModule::CBrokerModule() : roster_(new CRosterAdmin), timingLog_("LMR", true, true) {
  timingLog_.setFileName("QueryTimings.csv");
  programPath = getExecutablePath();
  registerContentIndexChef();
  registerSoapChef();
  registerJabberChef();
  registerStylesheetFunctions();
}

CBrokerModule::~CBrokerModule() { delete roster_; }

void CBrokerModule::writeTiming(const std::string& text) { timingLog_.write(text); }

com::ObjectMapEntry* objectMap() {
  static com::ObjectMapEntry map[] = {
      {&CLSID_Roster, &CRoster::_CreateInstance, nullptr, 0},
      {&CLSID_Waitress, &CWaitress::_CreateInstance, nullptr, 0},
      {&CLSID_order, &COrder::_CreateInstance, nullptr, 0},
      {&CLSID_JabberSession, &CJabberSession::_CreateInstance, nullptr, 0},
      {&CLSID_StreamManager, &CStreamManager::_CreateInstance, nullptr, 0},
      {nullptr, nullptr, nullptr, 0},
  };
  return map;
}

std::string loadResourceText(const std::string& name) {
  return ::loadResourceText(kResourceModule, kHtmlResource, name);
}

std::string debugFolder() {
  try {
    const std::string folder = getDefaultLogDirectory();
    return isDirectory(folder) ? folder : std::string();
  } catch (...) {
    return {};
  }
}

void dumpToDebugFolder(const MSXML2::IXMLDOMDocumentPtr& document, const std::string& prefix) {
  const std::string folder = debugFolder();
  if (folder.empty() || !document) return;
  try {
    const std::string path = createUniqueTempPath(folder, prefix, std::string("xml"));
    if (!path.empty()) document->save(_variant_t(path));
  } catch (...) {
    // A debugging copy never stops the work it records.
  }
}

HRESULT resultOfCurrentException() { return ComResultOfCurrentException(); }

}  // namespace qorlumora
