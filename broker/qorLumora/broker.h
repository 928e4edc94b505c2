// qorLumora, the request broker: the program's module and what its classes
// share.
//
// The program is a local COM server on the session bus whose objects are
// free-threaded (calls run on the worker pool). Its module holds the one
// server list of the process (`CRosterAdmin`), the timing log
// "QueryTimings.csv" and the program's file path. Stylesheets and the
// server-list template are resources compiled into the program (GResource
// under the module name "qorLumora").
//
// Errors: HRESULTs at every COM boundary; inside, the XML layer's
// _com_error. Nothing is thrown across an interface.
#pragma once

#include "broker/qorlumora.h"
#include "platform/com/module.h"
#include "broker/qorLumora/stages.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <atomic>
#include <mutex>
#include <string>

namespace qorlumora {

class CRosterAdmin;

// The broker's module: idle exit 5 s after the last object, the roster and
// the timing log.
class CBrokerModule : public CServerAppModule {
 public:
  CBrokerModule();
  ~CBrokerModule() override;

  CRosterAdmin& roster() { return *roster_; }
  // One entry of "QueryTimings.csv" (written only while "Debug" exists).
  void writeTiming(const std::string& text);

  std::string programPath;

 private:
  CRosterAdmin* roster_;
  CSimpleLogger timingLog_;
};

extern CBrokerModule _Module;

// The program's classes (its object map: the five served classes).
com::ObjectMapEntry* objectMap();

// The module name that the program's resources are stored under (its
// tests carry them under the same name), and their type.
constexpr const char kResourceModule[] = "qorLumora";
constexpr int kHtmlResource = 23;
// The text of the program's resource `name` (compared without case); empty
// when there is none.
std::string loadResourceText(const std::string& name);

// The debug folder when it exists, else empty.
std::string debugFolder();
// Saves `document` as a new file "<prefix>XXXX.xml" of the debug folder;
// nothing when the folder does not exist. Never throws.
void dumpToDebugFolder(const MSXML2::IXMLDOMDocumentPtr& document, const std::string& prefix);

// The HRESULT of a caught exception at a COM boundary.
HRESULT resultOfCurrentException();

}  // namespace qorlumora

// The order's own side, for the waitress and the chefs of this program: the
// live documents and the status. In-process only.
struct IOrderAdmin : IUnknown {
  virtual HRESULT setStatus(tagOrderStatus status) = 0;
  virtual HRESULT save(BSTR path) = 0;
  virtual MSXML2::IXMLDOMDocument2Ptr requestDocument() = 0;
  virtual MSXML2::IXMLDOMDocument2Ptr responseDocument() = 0;
  // Where this order's time goes (see stages.h).
  virtual qorlumora::CStageRecord* stages() = 0;

 protected:
  ~IOrderAdmin() = default;
};
inline constexpr IID IID_IOrderAdmin = makeGuid("62EB584D-2D45-4EC9-A932-53587DD19BCF");
COM_DECLARE_INTERFACE(IOrderAdmin, IID_IOrderAdmin)
