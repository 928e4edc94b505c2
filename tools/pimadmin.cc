// The PIM client detection object.
#include "tools/pimadmin.h"

#include "platform/xml/msxml.h"
#include "runtime/registrykey.h"

#include <string>

namespace {

// Reports which clients are registered for contacts and calendar, reading the registry afresh on
// each call. clientSupported and defaultClient do the registry work for one category; the two
// property getters answer straight from clientSupported, while getSupportedClients walks
// categories and candidates and writes the results into an XML document. Category names serve both
// as registry subkeys and as element names, so a new one must be valid as both.
constexpr char kClientsKey[] = "Software\\Clients\\";
constexpr const char* kCandidates[] = {"Microsoft Outlook"};
constexpr const char* kCategories[] = {"Contacts", "Calendar"};
constexpr DWORD kDefaultBufferBytes = 2048;

bool clientSupported(const std::string& category, const std::string& name) {
  // The key's existence is the whole test; no value in it is read.
  return QOR::CRegistryKey(HKEY_LOCAL_MACHINE, kClientsKey + category + "\\" + name, KEY_READ)
      .isOpen();
}

// A REG_SZ default that fits the reader's buffer; anything else is none.
std::string defaultClient(const std::string& category) {
  QOR::CRegistryKey key(HKEY_LOCAL_MACHINE, kClientsKey + category, KEY_READ);
  DWORD type = REG_NONE, size = 0;
  if (!key.getValueInfo("", &type, &size) || type != REG_SZ || size > kDefaultBufferBytes)
    return {};
  // A default that cannot be read counts as none, so one bad category does not spoil the whole
  // list.
  try {
    return key.getString("");
  } catch (const _com_error&) {
    return {};
  }
}

}  // namespace

HRESULT CPimAdmin::get_isContactClientSupported(BSTR clientName, VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = clientSupported("Contacts", clientName) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CPimAdmin::get_isCalendarClientSupported(BSTR clientName, VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = clientSupported("Calendar", clientName) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CPimAdmin::getSupportedClients(BSTR* xml) {
  if (!xml) return E_POINTER;
  try {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->appendChild(document->createElement("PimClients"));
    for (const char* category : kCategories) {
      MSXML2::IXMLDOMElementPtr element = document->createElement(category);
      document->selectSingleNode("//PimClients")->appendChild(element);
      const std::string defaultName = defaultClient(category);
      bool hasDefault = false;
      for (const char* name : kCandidates) {
        if (!clientSupported(category, name)) continue;
        const bool isDefault = defaultName == name;
        hasDefault = hasDefault || isDefault;
        MSXML2::IXMLDOMElementPtr client = document->createElement("Client");
        client->setAttribute("name", _variant_t(name));
        client->setAttribute("default", _variant_t(isDefault ? "true" : "false"));
        element->appendChild(client);
      }
      // True only when the default is a supported candidate, while "default" carries the
      // registry's name regardless: an unlisted "Foo" gives hasDefault="false" default="Foo".
      element->setAttribute("hasDefault", _variant_t(hasDefault ? "true" : "false"));
      element->setAttribute("default", _variant_t(defaultName));
    }
    *xml = document->get_xml();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}
