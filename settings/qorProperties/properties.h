// qorProperties: the local COM server that owns the user's settings
// document "user.xml" and serves it through the class Properties
// (IProperties: sections, keys and user folders; IqorProperties: XPath).
//
// Every Properties object works on the program's one CPropertyServer and
// writes the file back after every change, so the file always holds the
// latest state when a write returns. All objects live in the program's single-threaded apartment.
//
// Errors: methods that read or write the document log a _com_error or
// std::exception to their "prp" logger and return its code (E_FAIL for
// anything but a _com_error); the user-folder methods return the code
// without logging. Nothing is thrown across the interfaces.
#pragma once

#include "platform/com/module.h"
#include "runtime/logger.h"
#include "settings/propertyserver.h"
#include "settings/qorproperties.h"

#include <string>

namespace qorproperties {

// The program's module: the idle shutdown of a local server, the program's
// log and the one settings document.
class CExeModule : public CServerAppModule {
 public:
  CExeModule();

  CSimpleLogger logger;
  CPropertyServer* server = nullptr;
};

extern CExeModule _Module;

// "user.xml", "config.xml" and "config_converted.xml" in the user's
// application-data folder (created when missing).
std::string userXmlPath();
std::string configXmlPath();
std::string convertedConfigXmlPath();

}  // namespace qorproperties

class CProperties : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CProperties, &CLSID_Properties>,
                    public IDispatchImpl<IProperties, &IID_IProperties, &LIBID_QORProperties>,
                    public IDispatchImpl<IqorProperties, &IID_IqorProperties,
                                         &LIBID_QORProperties> {
 public:
  CProperties();

  BEGIN_COM_MAP(CProperties)
  COM_INTERFACE_ENTRY(IProperties)
  COM_INTERFACE_ENTRY2(IDispatch, IProperties)
  COM_INTERFACE_ENTRY(IqorProperties)
  END_COM_MAP()

  // IProperties
  HRESULT getProperty(BSTR section, BSTR key, BSTR* value) override;
  HRESULT getSectionXML(BSTR section, BSTR* xml) override;
  HRESULT save() override;
  HRESULT setProperty(BSTR section, BSTR key, BSTR value) override;
  HRESULT setSectionXML(BSTR section, BSTR xml) override;
  HRESULT getApplicationDirectoryPath(BSTR* path) override;
  // Also IqorProperties::getExecutableDirectoryPath.
  HRESULT getExecutableDirectoryPath(BSTR* path) override;
  HRESULT getElementValue(BSTR section, BSTR key, BSTR* value) override;
  HRESULT setElementValue(BSTR section, BSTR key, BSTR value) override;
  HRESULT getSectionAttribute(BSTR section, BSTR attribute, BSTR* value) override;
  HRESULT setSectionAttribute(BSTR section, BSTR attribute, BSTR value) override;
  HRESULT getElementByPath(BSTR xpath, BSTR* xml) override;
  HRESULT getAttributeByPath(BSTR xpath, BSTR attribute, BSTR* value) override;
  HRESULT setElementByPath(BSTR xpath, BSTR xml, VARIANT_BOOL append) override;
  HRESULT setAttributeByPath(BSTR xpath, BSTR attribute, BSTR value) override;
  HRESULT getElementValueByPath(BSTR xpath, BSTR* value) override;
  HRESULT setElementProperty(BSTR section, BSTR element, BSTR key, BSTR value) override;
  HRESULT getElementProperty(BSTR section, BSTR element, BSTR key, BSTR* value) override;
  HRESULT getUserEmailPath(BSTR* path) override;
  HRESULT getUserStreamsPath(BSTR* path) override;
  HRESULT getUserPimPath(BSTR* path) override;
  HRESULT getUserFavoritesPath(BSTR* path) override;
  HRESULT getUserScratchpadPath(VARIANT_BOOL create, BSTR* path) override;
  HRESULT getUserFeedsPath(BSTR* path) override;

  // IqorProperties
  HRESULT getXPath(BSTR xpath, VARIANT defaultValue, VARIANT* value) override;
  HRESULT setXPath(BSTR xpath, VARIANT value) override;
  HRESULT getApplicationDataPath(BSTR* path) override;
  HRESULT getTempPath(BSTR* path) override;

 private:
  // Runs `body` and turns what it throws into the method's result, logged
  // with the calling method's source line.
  template <class Body>
  HRESULT logged(int line, Body&& body);
  // The same without logging (the user-folder methods).
  template <class Body>
  HRESULT quiet(Body&& body);

  // Reads `xpath` and converts the result to text: a missing value (no
  // node, default vtMissing) raises DISP_E_TYPEMISMATCH.
  std::string readText(const std::string& xpath, const _variant_t& defaultValue);
  // Writes and saves to "user.xml" when the file does not hold the result.
  void write(const std::string& xpath, const _variant_t& value);
  void saveDocument();
  void saveChanges();
  // The repository folder: "/*/repository/user/@location", by default the
  // user's application-data folder.
  std::string repositoryFolder();
  std::string userFolder(const char* name);

  CSimpleLogger logger;
};
