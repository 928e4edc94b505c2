#include "platform/ui/shellapp/filesystemobject.h"

#include <filesystem>
#include <string>

HRESULT CFileSystemObject::FileExists(BSTR FileSpec, VARIANT_BOOL* pfExists) {
  if (!pfExists) return E_POINTER;
  const std::string path(FileSpec);
  std::error_code error;
  *pfExists = !path.empty() && std::filesystem::is_regular_file(path, error) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
