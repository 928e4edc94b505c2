// SystemProperties: the installation settings "system.xml" through
// IqorProperties, over the program's one settings document.
//
// Reads and writes go through CPropertyServer (one call at a time); a write
// saves the file before the next write begins. Every method reports a
// failure as its result (a _com_error's code, E_FAIL otherwise) with the
// description in the error info, logged to the "SYP" log.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"

class CSystemProperties : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CSystemProperties, &CLSID_SystemProperties>,
                          public IDispatchImpl<IqorProperties> {
 public:
  CSystemProperties();
  DECLARE_NOT_AGGREGATABLE(CSystemProperties)

  BEGIN_COM_MAP(CSystemProperties)
  COM_INTERFACE_ENTRY(IqorProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // The value at `xpath`, or `defaultValue` as given when nothing matches.
  HRESULT getXPath(BSTR xpath, VARIANT defaultValue, VARIANT* value) override;
  // Writes and saves "system.xml".
  HRESULT setXPath(BSTR xpath, VARIANT value) override;
  // "/*/repository/system/@location", by default the machine's
  // application-data folder of the product.
  HRESULT getApplicationDataPath(BSTR* path) override;
  HRESULT getExecutableDirectoryPath(BSTR* path) override;
  // "temp" below the application-data path, created when missing.
  HRESULT getTempPath(BSTR* path) override;

 private:
  template <class Body>
  HRESULT logged(int line, Body&& body);

  CSimpleLogger logger;
};
