/*
 * Keeps the accounts of network folders in one XML document that is encrypted, Base64-encoded and
 * stored as a single settings value. Reading goes from readSecretsText through unprotectSecrets to
 * a parsed document in loadSecrets; saveSecrets takes the reverse way through protectSecrets. The
 * find functions return elements of a loaded document, so changing one alters nothing stored until
 * that document is saved. A change must hold the named mutex from load to save, or a save by
 * another process in between would be lost. The mutex is taken again inside loadSecrets and
 * saveSecrets, so it has to be re-enterable by its owning thread.
 */
#include "admin/settings/secrets.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/win/dpapi.h"
#include "runtime/files.h"
#include "runtime/locks.h"
#include "runtime/utf16.h"

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The store's fixed key name: the protection entropy (its 8-bit text with
// the terminating NUL).
constexpr char kSecretsKeyName[] = "{8A3D6F1E-7C59-4E2B-9F0A-1D6E3B8C5A27}";
constexpr char kSecretsMutex[] = "Global\\LumoraSecrets";
constexpr char kStoreXPath[] = "/*/vss/text()";
constexpr char kEmptyStore[] = "<secrets><scopes/></secrets>";
// The entropy must be byte for byte the same for protecting and unprotecting, so both take it from
// here; changing the key name or its length makes stored texts undecryptable.
DATA_BLOB entropyBlob() {
  DATA_BLOB entropy;
  entropy.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kSecretsKeyName));
  entropy.cbData = DWORD(sizeof kSecretsKeyName);  // with the NUL
  return entropy;
}

// What cannot be decrypted or parsed is still somebody's accounts (a key
// file lost or replaced, a damaged text): it is never read as empty, since
// the next change would save the empty store over it.
[[noreturn]] void unreadableStore(HRESULT hr, const std::string& why) {
  // A parse error code that is no failure HRESULT is replaced by E_FAIL, so what is thrown always
  // carries a failure.
  _com_issue_errorex(FAILED(hr) ? hr : E_FAIL,
                     "The stored credentials " + why + "; they are left as they are.");
}

// U+FEFF, the text and a NUL, as UTF-16LE bytes, protected and Base64-encoded.
std::string protectSecrets(const std::string& text) {
  // "<" becomes the bytes FF FE 3C 00 00 00: the mark, the character and the NUL, low byte first.
  std::u16string wide = u"\uFEFF" + utf8ToUtf16(text);
  std::vector<BYTE> bytes;
  bytes.reserve(wide.size() * 2 + 2);
  for (char16_t c : wide) {
    bytes.push_back(BYTE(c & 0xFF));
    bytes.push_back(BYTE(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  DATA_BLOB in{DWORD(bytes.size()), bytes.data()};
  DATA_BLOB entropy = entropyBlob();
  DATA_BLOB out;
  if (!CryptProtectData(&in, "", &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
    _com_issue_errorex(hresultFromLastError(), "The credentials cannot be encrypted.");
  gchar* encoded = g_base64_encode(out.pbData, out.cbData);
  LocalFree(out.pbData);
  std::string stored(encoded);
  g_free(encoded);
  return stored;
}

// The plain text, without a leading U+FEFF.
std::string unprotectSecrets(const std::string& base64) {
  // A damaged text decodes to wrong bytes and simply fails to unprotect.
  gsize size = 0;
  std::unique_ptr<guchar, decltype(&g_free)> blob(g_base64_decode(base64.c_str(), &size), g_free);
  DATA_BLOB in{DWORD(size), blob.get()};
  DATA_BLOB entropy = entropyBlob();
  DATA_BLOB out;
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    unreadableStore(hresultFromLastError(), "cannot be decrypted");
  std::u16string wide;
  // Pairs the bytes low one first; an odd last byte is dropped.
  for (DWORD i = 0; i + 1 < out.cbData; i += 2)
    wide.push_back(char16_t(out.pbData[i] | (out.pbData[i + 1] << 8)));
  LocalFree(out.pbData);
  while (!wide.empty() && wide.back() == 0) wide.pop_back();
  if (!wide.empty() && wide.front() == 0xFEFF) wide.erase(0, 1);
  return utf16ToUtf8(wide);
}

IqorPropertiesPtr systemProperties() {
  IqorPropertiesPtr properties;
  ComCheck(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  return properties;
}

void writeSecretsText(const std::string& text) {
  IqorPropertiesPtr properties = systemProperties();
  // Empty text is stored unencrypted as an empty value, which readSecretsText takes for the empty
  // store without trying to decrypt it.
  const std::string value = text.empty() ? std::string() : protectSecrets(text);
  ComCheck(properties->setXPath(kStoreXPath, _variant_t(value)));
}

// The legacy copy of an older release lived in a store that does not exist
// here, so a store never written reads as empty and is written so.
std::string readSecretsText() {
  IqorPropertiesPtr properties = systemProperties();
  VARIANT value;
  ComCheck(properties->getXPath(kStoreXPath, vtMissing, &value));
  _variant_t stored(value);
  // vtMissing as the default comes back when nothing is stored, which tells a store never written
  // from one written empty. A load can therefore write, and needs the mutex.
  if (stored.isMissing()) {
    writeSecretsText("");
    return {};
  }
  const std::string text = _bstr_t(stored).str();
  return text.empty() ? std::string() : unprotectSecrets(text);
}

}  // namespace

std::string joinDomainUser(const std::string& domain, const std::string& user) {
  return domain.empty() ? user : domain + "\\" + user;
}

std::string toLowerCase(const std::string& text) { return toLowerAscii(text); }

MSXML2::IXMLDOMDocument2Ptr loadSecrets() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  CNamedMutex hold(kSecretsMutex, INFINITE);
  const std::string text = readSecretsText();
  // An empty value is replaced by the empty document, as no text would not parse; a scopes element
  // is then there for setScopeSecrets to append to.
  if (document->loadXML(text.empty() ? std::string(kEmptyStore) : text) != VARIANT_TRUE)
    unreadableStore(document->get_parseError()->get_errorCode(), "do not parse");
  return document;
}

void saveSecrets(const MSXML2::IXMLDOMDocument2Ptr& document) {
  // The lock here covers the write alone; callers that loaded the document to change it hold the
  // mutex themselves from before the load.
  const std::string xml = document->get_xml();
  CNamedMutex hold(kSecretsMutex, INFINITE);
  writeSecretsText(xml);
}

MSXML2::IXMLDOMElementPtr findSecretsScope(const std::string& path,
                                           MSXML2::IXMLDOMDocument2Ptr document) {
  if (!document) document = loadSecrets();
  // The path is data, never XPath: compared as a value.
  MSXML2::IXMLDOMNodeListPtr scopes = document->selectNodes("/*/scopes/scope");
  for (long i = 0; i < scopes->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr scope = scopes->get_item(i);
    if (!scope) continue;
    _variant_t value = scope->getAttribute("path");
    // An element without a path attribute yields no string and is passed over.
    if (value.vt == VT_BSTR && _bstr_t(value).str() == path) return scope;
  }
  return nullptr;
}

void removeScopeSecrets(const std::string& path) {
  // Taken before the load, so that no other process can save between reading and writing.
  CNamedMutex hold(kSecretsMutex, INFINITE);
  MSXML2::IXMLDOMDocument2Ptr document = loadSecrets();
  MSXML2::IXMLDOMElementPtr scope = findSecretsScope(path, document);
  if (scope) scope->get_parentNode()->removeChild(scope);
  saveSecrets(document);
}

std::pair<std::string, std::string> splitDomainUser(const std::string& logon) {
  // "ann" gives ("", "ann"); "\ann" gives the same, so joinDomainUser does not bring back that
  // leading backslash.
  const size_t slash = logon.rfind('\\');
  if (slash == std::string::npos) return {std::string(), logon};
  return {logon.substr(0, slash), logon.substr(slash + 1)};
}

void setScopeSecrets(const std::string& path, const std::string& domain, const std::string& user,
                     const std::string& password) {
  CNamedMutex hold(kSecretsMutex, INFINITE);
  MSXML2::IXMLDOMDocument2Ptr document = loadSecrets();
  MSXML2::IXMLDOMElementPtr scope = findSecretsScope(path, document);
  if (!scope) {
    MSXML2::IXMLDOMNodePtr scopes = document->selectSingleNode("/*/scopes");
    if (!scopes) _com_issue_errorex(E_POINTER, "The stored credentials hold no scopes element.");
    scope = document->createElement("scope");
    scopes->appendChild(scope);
  }
  scope->setAttribute("path", _variant_t(path));
  scope->setAttribute("domain", _variant_t(domain));
  scope->setAttribute("user", _variant_t(user));
  scope->setAttribute("password", _variant_t(password));
  saveSecrets(document);
}

MSXML2::IXMLDOMElementPtr findCoveringSecretsScope(const std::string& path,
                                                   MSXML2::IXMLDOMDocument2Ptr document) {
  if (!document) document = loadSecrets();
  MSXML2::IXMLDOMElementPtr best;
  size_t bestLength = 0;
  MSXML2::IXMLDOMNodeListPtr scopes = document->selectNodes("/*/scopes/scope");
  for (long i = 0; i < scopes->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr scope = scopes->get_item(i);
    if (!scope) continue;
    _variant_t value = scope->getAttribute("path");
    if (value.vt != VT_BSTR) continue;
    const std::string folder = _bstr_t(value).str();
    // A path shorter than the folder fails this comparison, so path[folder.size()] below is read
    // only where the path is longer.
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) continue;
    // "/srv/share" holds "/srv/share/a", never "/srv/share2/a".
    const bool covers = path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
    // For "/srv/share/a", "/srv/share" (10 characters) beats "/srv" (4) in either order; the
    // strict comparison keeps the first of equals.
    if (covers && (!best || folder.size() > bestLength)) {
      best = scope;
      bestLength = folder.size();
    }
  }
  return best;
}
