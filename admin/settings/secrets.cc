#include "admin/settings/secrets.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/win/dpapi.h"
#include "runtime/files.h"
#include "runtime/locks.h"
#include "runtime/utf16.h"

#include <string>
#include <vector>

namespace {

// The store's fixed key name: the protection entropy (its 8-bit text with
// the terminating NUL).
constexpr char kSecretsKeyName[] = "{8A3D6F1E-7C59-4E2B-9F0A-1D6E3B8C5A27}";
constexpr char kSecretsMutex[] = "Global\\LumoraSecrets";
constexpr char kStoreXPath[] = "/*/vss/text()";
constexpr char kEmptyStore[] = "<secrets><scopes/></secrets>";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<BYTE>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

// Characters outside the alphabet are not refused: a damaged text simply
// fails to unprotect.
std::vector<BYTE> base64Decode(const std::string& text) {
  auto value = [](char c) -> uint32_t {
    for (int i = 0; i < 64; ++i)
      if (kAlphabet[i] == c) return uint32_t(i);
    return 64;
  };
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  const size_t size = text.size() / 4 * 3 >= padding ? text.size() / 4 * 3 - padding : 0;
  std::vector<BYTE> out;
  out.reserve(size);
  for (size_t i = 0; i + 4 <= text.size() && out.size() < size; i += 4) {
    const uint32_t v = (value(text[i]) << 18) + (value(text[i + 1]) << 12) +
                       (value(text[i + 2]) << 6) + value(text[i + 3]);
    for (int s = 16; s >= 0 && out.size() < size; s -= 8) out.push_back(BYTE((v >> s) & 0xFF));
  }
  return out;
}

DATA_BLOB entropyBlob() {
  DATA_BLOB entropy;
  entropy.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kSecretsKeyName));
  entropy.cbData = DWORD(sizeof kSecretsKeyName);  // with the NUL
  return entropy;
}

// U+FEFF, the text and a NUL, as UTF-16LE bytes, protected and Base64-encoded;
// empty when protection fails.
std::string protectSecrets(const std::string& text) {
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
    return {};
  std::string encoded = base64Encode(std::vector<BYTE>(out.pbData, out.pbData + out.cbData));
  LocalFree(out.pbData);
  return encoded;
}

// The plain text, without a leading U+FEFF; empty when unprotection fails.
std::string unprotectSecrets(const std::string& base64) {
  std::vector<BYTE> blob = base64Decode(base64);
  DATA_BLOB in{DWORD(blob.size()), blob.data()};
  DATA_BLOB entropy = entropyBlob();
  DATA_BLOB out;
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return {};
  std::u16string wide;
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
  // A text that does not parse leaves the document empty.
  document->loadXML(text.empty() ? std::string(kEmptyStore) : text);
  return document;
}

void saveSecrets(const MSXML2::IXMLDOMDocument2Ptr& document) {
  const std::string xml = document->get_xml();
  CNamedMutex hold(kSecretsMutex, INFINITE);
  writeSecretsText(xml);
}

MSXML2::IXMLDOMElementPtr findSecretsScope(const std::string& path,
                                           MSXML2::IXMLDOMDocument2Ptr document) {
  if (!document) document = loadSecrets();
  // The path is data, never XPath: compared as a value.
  const std::string wanted = toLowerCase(path);
  MSXML2::IXMLDOMNodeListPtr scopes = document->selectNodes("/*/scopes/scope");
  for (long i = 0; i < scopes->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr scope = scopes->get_item(i);
    if (!scope) continue;
    _variant_t value = scope->getAttribute("path");
    if (value.vt == VT_BSTR && _bstr_t(value).str() == wanted) return scope;
  }
  return nullptr;
}

void removeScopeSecrets(const std::string& path) {
  CNamedMutex hold(kSecretsMutex, INFINITE);
  MSXML2::IXMLDOMDocument2Ptr document = loadSecrets();
  MSXML2::IXMLDOMElementPtr scope = findSecretsScope(path, document);
  if (scope) scope->get_parentNode()->removeChild(scope);
  saveSecrets(document);
}
