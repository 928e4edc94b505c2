// FileVersion: a file's version block, as the build places it in every
// program and library (class CFileVersion, ProgID "Qortools.FileVersion").
//
// Setting `path` reads the file's block; a file without one is refused with
// E_INVALIDARG and a block that cannot be read with E_FAIL, and either way
// the earlier file's path and block stay in force. Before any path is
// accepted every property and getStringValue answer E_FAIL. Strings come
// from the U.S. English Unicode table "040904b0" only.
#pragma once

#include "tools/qortools.h"

#include <string>
#include <vector>

class CFileVersion : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CFileVersion, &CLSID_FileVersion>,
                     public IDispatchImpl<IFileVersion, &IID_IFileVersion, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CFileVersion)
  COM_INTERFACE_ENTRY(IFileVersion)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT get_path(BSTR* pVal) override;
  HRESULT put_path(BSTR newVal) override;
  // E_INVALIDARG when the table lacks the name.
  HRESULT getStringValue(BSTR name, BSTR* value) override;
  HRESULT get_fileVersionMS(ULONG* pVal) override;
  HRESULT get_fileVersionLS(ULONG* pVal) override;
  HRESULT get_productVersionMS(ULONG* pVal) override;
  HRESULT get_productVersionLS(ULONG* pVal) override;

 private:
  // One of the fixed part's four numbers, by its offset in the part.
  HRESULT fixedValue(size_t offset, ULONG* pVal) const;

  std::string path_;
  std::vector<uint8_t> block_;  // empty until a path is accepted
};
