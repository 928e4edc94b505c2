// The desktop's application object.
#include "platform/ui/shellapp/shellapplication.h"

#include "platform/ui/shell.h"

#include <string>

namespace {

constexpr DWORD kErrorNoAssociation = 1155;

// A missing optional argument arrives as VT_ERROR (DISP_E_PARAMNOTFOUND)
// or empty.
std::string textOf(const VARIANT& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL || v.vt == VT_ERROR) return {};
  VARIANT text;
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return {};
  return std::string(text.bstrVal);
}

}  // namespace

HRESULT CShellApplication::ShellExecute(BSTR File, VARIANT vArgs, VARIANT vDir, VARIANT vOperation,
                                        VARIANT /*vShow*/) {
  const std::string file(File);
  const std::string args = textOf(vArgs), dir = textOf(vDir), verb = textOf(vOperation);
  SHELLEXECUTEINFOW info;
  info.lpFile = file.c_str();
  info.lpParameters = args.empty() ? nullptr : args.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.lpVerb = verb.empty() ? nullptr : verb.c_str();
  if (ShellExecuteExW(&info)) return S_OK;
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED)
    return ComReportError(E_ACCESSDENIED, "\"" + file + "\" would run a program and is not opened");
  if (error == kErrorNoAssociation)
    return ComReportError(HRESULT_FROM_WIN32(error), "No program opens \"" + file + "\"");
  return ComReportError(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "\"" + file + "\" cannot be found");
}
