/*
 * Builds the texts of error boxes and finds, through the registry, the classes that extend the
 * sheet and the wizard. Both lookups read their entries with subkeyDefaults, and handlerClassId
 * turns such a text into a class. A COM error while listing property sheet handlers gives an empty
 * list, whereas in askCustomizers one from the lookup or the creation reaches the caller.
 */
#include "admin/settings/sheetservices.h"

#include "admin/setup/qorlmradmin.h"
#include "runtime/registrykey.h"

std::string formatComError(const _com_error& error) {
  std::string text = "COM error = " + error.ErrorMessage();
  if (!error.source().empty()) text += "\nSource = " + error.source();
  if (!error.description().empty()) text += "\nDescription = " + error.description();
  return text;
}

std::string formatSourceLocation(const std::string& file, int line) {
  if (file.empty()) return {};
  std::string text = file;
  if (line >= 0) text += ", line " + std::to_string(line);
  return text + ":\n";
}

namespace {

// The default values of the subkeys of the product's key below
// HKEY_LOCAL_MACHINE plus `path`, read whole: a cut ProgID would name
// another class.
std::vector<std::string> subkeyDefaults(const std::string& path) {
  std::vector<std::string> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\" + path).c_str(), 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return values;
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Set anew in each round, as the call overwrites it with the length of the name found.
    DWORD size = sizeof name;
    const LSTATUS status =
        RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    // A name that does not fit the buffer is passed over; the loop's ++index moves on, so this
    // does not repeat.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    const std::string value = QOR::CRegistryKey(key, name, KEY_READ).getString("");
    if (!value.empty()) values.push_back(value);
  }
  RegCloseKey(key);
  return values;
}

}  // namespace

std::vector<std::string> getPropertySheetHandlers(const std::string& name) {
  try {
    return subkeyDefaults(name + "\\PropertySheetHandlers");
  } catch (const _com_error&) {
    return {};
  }
}

CLSID handlerClassId(const std::string& text) {
  CLSID clsid{};
  // rfind from position 0 tests the first character alone, without searching the rest.
  const HRESULT hr = text.rfind('{', 0) == 0 ? CLSIDFromString(text.c_str(), &clsid)
                                              : CLSIDFromProgID(text.c_str(), &clsid);
  if (FAILED(hr)) _com_issue_errorex(hr, "No class is registered as " + text);
  return clsid;
}

void askCustomizers(const std::string& questionId, long code,
                    const MSXML2::IXMLDOMDocumentPtr& question) {
  for (const std::string& text : subkeyDefaults("customize\\" + questionId)) {
    _com_ptr_t<ICustomizer> customizer;
    const HRESULT hr = customizer.CreateInstance(handlerClassId(text), nullptr, CLSCTX_ALL);
    if (FAILED(hr)) _com_issue_errorex(hr, "The customizer " + text + " cannot be made");
    customizer->ask(code, static_cast<IUnknown*>(question.GetInterfacePtr()));
  }
}
