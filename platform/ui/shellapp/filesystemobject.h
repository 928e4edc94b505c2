// The file system object of page script (ProgID "Scripting.FileSystemObject"):
// whether a path names an existing file.
#pragma once

#include "platform/com/object.h"
#include "platform/ui/shellapp/shellapp.h"

class CFileSystemObject : public CComObjectRootEx<CComSingleThreadModel>,
                          public CComCoClass<CFileSystemObject, &CLSID_FileSystemObject>,
                          public IDispatchImpl<IFileSystem, &IID_IFileSystem, &LIBID_LumoraShellAppLib> {
 public:
  BEGIN_COM_MAP(CFileSystemObject)
  COM_INTERFACE_ENTRY(IFileSystem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // True for a file (or a link to one) that exists; false for a folder, a
  // missing path and an empty one.
  HRESULT FileExists(BSTR FileSpec, VARIANT_BOOL* pfExists) override;
};
