/*
 * Turns an Internet shortcut into an HTML page and lends that page's filter to the indexer. Load
 * reads the shortcut as INI text, settles on a page path in m_htmlPath, finds the HTML filter
 * through the registry and loads the page into it. The IFilter calls are then forwarded to
 * m_spIFilter, so they need a Load first. m_htmlWritten records whether the page is this object's
 * own, and so whether deletePlaceholder may remove it; load, Save and the destructor rely on that
 * method.
 */
#include "filters/urlfilter.h"

#include "filters/easyfilterbase.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/win/registry.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qorfilters {

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool equalNoCase(const std::string& a, const std::string& b) {
  return toLower(a) == toLower(b);
}

// A REG_SZ read through a key of HKLM; ok false when the key does not open.
std::string readMachineString(const std::string& key, const char* value, bool* opened, bool* read) {
  *opened = *read = false;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
  *opened = true;
  char buffer[256];
  DWORD type = 0, size = sizeof buffer;
  // A value longer than the 256-byte buffer makes the query fail. *opened is already true by then,
  // so the caller can tell a key that does not open from a value it cannot use.
  LSTATUS rc = RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  *read = true;
  // Registry strings may be stored with or without a closing zero; strnlen stops at the first zero
  // or at size, whichever comes first.
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

// One pass into a separate string, so the ampersands of the references added here are not escaped
// again.
std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns at the first match and ignores case in both names. An empty value and a missing key look
// the same to the caller.
std::string iniValue(const std::string& text, const std::string& section, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[ Lumora ]" has its bracket at 9, so substr(1, 8) gives " Lumora ", which trims to
      // "Lumora". A header without a closing bracket leaves no section active until the next
      // header.
      size_t end = line.find(']');
      inSection = end != std::string::npos && equalNoCase(trim(line.substr(1, end - 1)), section);
      continue;
    }
    // Only the first "=" splits the line, so "URL=a?b=c" has the value "a?b=c".
    size_t eq = line.find('=');
    if (inSection && eq != std::string::npos && equalNoCase(trim(line.substr(0, eq)), key))
      return trim(line.substr(eq + 1)).substr(0, 2047);
  }
  return {};
}

// The smart pointers would release themselves only after this body; releasing them here lets go of
// the HTML filter before the page is deleted.
CURLFilter::~CURLFilter() {
  m_spIFilter.Release();
  m_spPersist.Release();
  deletePlaceholder();
}

// A page the system saved leaves m_htmlWritten false, so it is not unlinked. Clearing the flag
// makes a second call harmless; m_htmlPath keeps its value.
void CURLFilter::deletePlaceholder() {
  if (m_htmlWritten && !m_htmlPath.empty()) unlink(m_htmlPath.c_str());
  m_htmlWritten = false;
}

HRESULT CURLFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_URLFilter;
  return S_OK;
}

HRESULT CURLFilter::Save(LPCOLESTR, BOOL) {
  deletePlaceholder();
  return S_OK;
}

// Reports the shortcut, not the HTML page that is really being filtered.
HRESULT CURLFilter::GetCurFile(LPOLESTR* ppszFileName) {
  return easyfilter::copyCurFile(m_shortcutPath, ppszFileName);
}

HRESULT CURLFilter::forceThumbnail(BOOL* force) {
  if (!force) return E_POINTER;
  *force = m_forceThumbnail ? TRUE : FALSE;
  return S_OK;
}

// load reports failure both by return value and by exception; here both become an HRESULT, so that
// no exception crosses the COM interface.
HRESULT CURLFilter::Load(LPCOLESTR pszFileName, DWORD dwMode) {
  if (!pszFileName) return E_POINTER;
  try {
    return load(pszFileName, dwMode);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CURLFilter::load(const std::string& given, DWORD dwMode) {
  // Must run before m_htmlPath gets a new value below: that member is the only record of a
  // placeholder left by an earlier Load.
  deletePlaceholder();
  m_forceThumbnail = false;
  m_spIFilter.Release();
  m_spPersist.Release();
  std::string path = given;
  // The prefix is seven characters long, so "\\?\UNC\server\share" keeps "\server\share" and gets
  // one backslash in front: "\\server\share". The next line turns "\\?\C:\x" into "C:\x".
  if (path.rfind("\\\\?\\UNC", 0) == 0) path = "\\" + path.substr(7);
  if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
  const bool unc = isUncPath(path);
  m_shortcutPath = getLongPath(path);

  std::string shortcut;
  {
    // A shortcut is a few lines; more than this is not read.
    std::ifstream in(m_shortcutPath, std::ios::binary);
    shortcut.resize(1 << 16);
    in.read(shortcut.data(), std::streamsize(shortcut.size()));
    // A shortcut that cannot be opened gives a count of 0, hence empty text, no HTMLFILE and the
    // placeholder branch.
    shortcut.resize(size_t(in.gcount()));
  }
  const std::string htmlFile = iniValue(shortcut, "Lumora", "HTMLFILE");
  const std::string url = iniValue(shortcut, "InternetShortcut", "URL");
  (void)url;

  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));

  // Only a page the system saved is filtered in the shortcut's place.
  bool usePage = false;
  if (!htmlFile.empty()) {
    BSTR dataPath;
    ComCheck(settings->getApplicationDataPath(&dataPath));
    const std::string pages = makePath(_bstr_t(dataPath).str(), "favorites", "");
    struct stat st{};
    usePage = stat(htmlFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              isPathUnder(pages, htmlFile, false);
  }
  if (usePage) {
    m_htmlPath = htmlFile;
  } else {
    BSTR tempPath;
    ComCheck(settings->getTempPath(&tempPath));
    m_htmlPath = createUniqueTempPath(_bstr_t(tempPath).str(), std::string("url"), std::string("html"));
    if (!m_htmlPath.empty()) {
      // Set as soon as the path exists, so that the page is still deleted when a later step fails.
      m_htmlWritten = true;
      std::string sentence = "Please wait while Lumora indexes and thumbnails this Internet document.";
      if (unc) {
        int fd = open(m_shortcutPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
          close(fd);
        else
          sentence =
              "Lumora will be unable to index this document because the file could not be read.";
      }
      // The stream closes at the end of this block, so the page is completely written before the
      // HTML filter loads it.
      std::ofstream out(m_htmlPath, std::ios::binary | std::ios::trunc);
      out << "<html>\n<head><title>" << htmlEscape(getFileBaseName(m_shortcutPath))
          << "</title></head>\n<body>\n"
          << sentence << "</body>\n</html>\n";
    }
  }

  bool opened = false, read = false;
  std::string handler =
      readMachineString("SOFTWARE\\Classes\\.htm\\PersistentHandler", nullptr, &opened, &read);
  // Without the .htm key a fixed handler is used; a key that opens but yields no string fails the
  // Load instead.
  if (!opened)
    handler = "{EEC97550-47A9-11CF-B952-00AA0051FE20}";
  else if (!read)
    return E_FAIL;
  std::string filter = readMachineString(
      "SOFTWARE\\Classes\\CLSID\\" + handler +
          "\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}",
      "QORLumoraSavedFilterKey", &opened, &read);
  if (!opened || !read || filter.empty()) return E_FAIL;
  CComPtr<IUnknown> object;
  HRESULT hr = object.CoCreateInstance(filter.c_str(), nullptr, CLSCTX_ALL);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = object.QueryInterface(&m_spIFilter.p))) return hr;
  if (FAILED(hr = object.QueryInterface(&m_spPersist.p))) return hr;
  return m_spPersist->Load(m_htmlPath.c_str(), dwMode);
}

SCODE CURLFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                       ULONG* pFlags) {
  return m_spIFilter ? m_spIFilter->Init(grfFlags, cAttributes, aAttributes, pFlags) : E_FAIL;
}
SCODE CURLFilter::GetChunk(STAT_CHUNK* pStat) {
  return m_spIFilter ? m_spIFilter->GetChunk(pStat) : E_FAIL;
}
SCODE CURLFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  return m_spIFilter ? m_spIFilter->GetText(pcwcBuffer, awcBuffer) : E_FAIL;
}
SCODE CURLFilter::GetValue(PROPVARIANT** ppPropValue) {
  return m_spIFilter ? m_spIFilter->GetValue(ppPropValue) : E_FAIL;
}
SCODE CURLFilter::BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) {
  return m_spIFilter ? m_spIFilter->BindRegion(origPos, riid, ppunk) : E_FAIL;
}

}  // namespace qorfilters
