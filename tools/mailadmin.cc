// The mail client detection object.
#include "tools/mailadmin.h"

#include "platform/xml/msxml.h"
#include "runtime/logger.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"

#include <exception>
#include <string>

namespace {

// Answers questions about installed mail programs from two sources: the machine's registry for
// detection, default and library path, and the "email" settings element for the enabled client.
// Each public method first refuses a null result pointer with E_POINTER, then runs its work as a
// lambda inside guarded, which turns exceptions into logged HRESULTs. The helpers return plain
// strings and bools and let exceptions pass up to guarded. getSupportedClients and
// isClientSupported both rest on clientSupported, so they agree on what counts as supported.
constexpr char kMailClientsKey[] = "Software\\Clients\\Mail";
// Each name is also a subkey of kMailClientsKey, and the order here is the order of the XML list.
constexpr const char* kSupportedClients[] = {"Microsoft Outlook", "Outlook Express"};
constexpr char kOutlook[] = "Microsoft Outlook";
constexpr DWORD kMaxDefaultNameBytes = 2048;
constexpr DWORD kModuleNotFound = 126;  // ERROR_MOD_NOT_FOUND

// Built at first use and then shared by all objects of the class.
MailLog& mailLog() {
  static MailLog log("qorMail.log");
  return log;
}

// Each method's boundary: every failure is logged under the source name
// and becomes the method's HRESULT.
template <class Body>
HRESULT guarded(const char* method, Body&& body) {
  try {
    return body();
  } catch (const _com_error& e) {
    mailLog().logComErrorWithText("MailAdmin: COM Error", e, __FILE__, __LINE__);
    return e.Error();
  } catch (HRESULT hr) {
    // A bare HRESULT is wrapped so that it takes the same log call as a _com_error.
    mailLog().logComErrorWithText("MailAdmin: COM Error", _com_error(hr), __FILE__, __LINE__);
    return hr;
  } catch (const std::exception& e) {
    mailLog().log(std::string("MailAdmin: ") + e.what(), __FILE__, __LINE__);
    return E_FAIL;
  } catch (...) {
    // Nothing is known of the exception here, so the method's name is the one clue in the log.
    mailLog().log(std::string("MailAdmin: CMailAdmin::") + method + ": unknown exception", __FILE__,
                  __LINE__);
    return E_FAIL;
  }
}

std::string clientKey(const std::string& clientName) {
  return std::string(kMailClientsKey) + "\\" + clientName;
}

std::string defaultClientName() {
  QOR::CRegistryKey key(HKEY_LOCAL_MACHINE, kMailClientsKey, KEY_READ);
  DWORD type = REG_NONE, size = 0;
  // Type and size are tested before the text is read: 2048 bytes still pass, 2049 give "".
  if (!key.getValueInfo("", &type, &size) || type != REG_SZ || size > kMaxDefaultNameBytes)
    return {};
  return key.getString("");
}

bool clientSupported(const std::string& clientName) {
  bool listed = false;
  // The list is tested first, so only a listed name becomes part of a registry path here.
  for (const char* name : kSupportedClients) listed = listed || clientName == name;
  if (!listed) return false;
  QOR::CRegistryKey key(HKEY_LOCAL_MACHINE, clientKey(clientName), KEY_READ);
  DWORD type = REG_NONE, size = 0;
  if (!key.getValueInfo("DLLPath", &type, &size) || (type != REG_SZ && type != REG_EXPAND_SZ) ||
      size == 0)
    return false;
  // A value holding just its terminator has a size above 0 yet reads as empty, hence this second
  // test.
  return !key.getString("DLLPath").empty();
}

}  // namespace

HRESULT CMailAdmin::getClientLibrary(BSTR clientName, BSTR* libraryName) {
  if (!libraryName) return E_POINTER;
  return guarded("getClientLibrary", [&]() -> HRESULT {
    *libraryName = BSTR();
    QOR::CRegistryKey key(HKEY_LOCAL_MACHINE, clientKey(clientName), KEY_READ);
    // An unknown client is an answer, not a failure: the name set empty above stays and S_OK is
    // returned.
    if (!key.isOpen()) return S_OK;
    if (!key.getString("MSIComponentID").empty()) {
      // No installer database exists here: the installer's library never
      // loads, and the registry answers.
      SetLastError(kModuleNotFound);
      mailLog().logLastError("MailAdmin: LoadLibrary(msi.dll)", __FILE__, __LINE__);
    }
    std::string library;
    // For this client "DLLPath" is read only when "DLLPathEx" gives nothing.
    if (clientName == kOutlook) library = key.getString("DLLPathEx");
    if (library.empty()) library = key.getString("DLLPath");
    *libraryName = library;
    return S_OK;
  });
}

HRESULT CMailAdmin::getDefaultClientName(BSTR* clientName) {
  if (!clientName) return E_POINTER;
  return guarded("getDefaultClientName", [&]() -> HRESULT {
    *clientName = defaultClientName();
    return S_OK;
  });
}

HRESULT CMailAdmin::getEnabledClientName(BSTR* clientName) {
  if (!clientName) return E_POINTER;
  return guarded("getEnabledClientName", [&]() -> HRESULT {
    *clientName = BSTR();
    IPropertiesPtr properties;
    HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
    // Thrown rather than returned, because guarded logs only what is thrown.
    if (FAILED(hr)) ComThrow(hr);
    BSTR enabled;
    ComCheck(properties->getAttributeByPath("email", "enabled", &enabled));
    if (enabled != "true") return S_OK;
    BSTR name;
    ComCheck(properties->getAttributeByPath("email", "client-name", &name));
    *clientName = name;
    return S_OK;
  });
}

HRESULT CMailAdmin::getSupportedClients(BSTR* xml) {
  if (!xml) return E_POINTER;
  return guarded("getSupportedClients", [&]() -> HRESULT {
    // Read once for the whole list. When the default is no supported client, every entry says
    // "false".
    const std::string defaultName = defaultClientName();
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    MSXML2::IXMLDOMElementPtr clients = document->createElement("clients");
    document->appendChild(clients);
    for (const char* name : kSupportedClients) {
      if (!clientSupported(name)) continue;
      MSXML2::IXMLDOMElementPtr client = document->createElement("client");
      client->setAttribute("client-name", _variant_t(name));
      client->setAttribute("default", _variant_t(defaultName == name ? "true" : "false"));
      clients->appendChild(client);
    }
    *xml = document->get_xml();
    return S_OK;
  });
}

HRESULT CMailAdmin::isClientSupported(BSTR clientName, VARIANT_BOOL* supported) {
  if (!supported) return E_POINTER;
  return guarded("isClientSupported", [&]() -> HRESULT {
    *supported = clientSupported(clientName) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}
