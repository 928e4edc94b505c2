/*
 * Wraps the filter registered for a common format and appends value chunks made by a subclass.
 * Load creates that filter and lets the subclass's loadProxiedFilter feed it; Init rewinds the
 * counters; GetChunk hands on the proxied filter's chunks until a call fails. From then on
 * m_ownChunkIndex is above zero, and GetChunk and GetValue serve the subclass's properties. The
 * calls must come as Load, Init, GetChunk, then GetValue, which relies on the chunk kept in
 * m_currentChunk. Registry lookups, the object's single temporary file and small file helpers
 * support this.
 */
#include "filters/abstractproxyfilter.h"

#include "filters/easyfilterbase.h"
#include "filters/filterlog.h"
#include "filters/properties.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/ptr.h"
#include "platform/win/registry.h"
#include "runtime/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

namespace qorfilters {

// The members after the extension stand in lookup order. proxiedFilterClsid takes one from the row
// where the registry gives no usable string for that step, so a row must be complete.
const ProxiedFilterDefaults kEmlFilterDefaults = {
    ".eml", "Microsoft Internet Mail Message", "{5645C8C3-E277-11CF-8FDA-00AA00A14F93}",
    "{5645C8C4-E277-11CF-8FDA-00AA00A14F93}", "{5645C8C2-E277-11CF-8FDA-00AA00A14F93}"};
const ProxiedFilterDefaults kXmlFilterDefaults = {
    ".xml", "xmlfile", "{48123BC4-99D9-11D1-A6B3-00C04FD91555}",
    "{32E04D18-5E47-11D7-B40F-00D009EF4932}", "{32E04D16-5E47-11D7-B40F-00D009EF4932}"};
const ProxiedFilterDefaults kHtmFilterDefaults = {
    ".htm", "htmlfile", "{25336920-03F9-11CF-8FD0-00AA00686F13}",
    "{EEC97550-47A9-11CF-B952-00AA0051FE20}", "{E0CA5340-4534-11CF-B952-00AA0051FE20}"};

namespace {

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", unsigned(hr));
  return text;
}

// A non-empty REG_SZ / REG_EXPAND_SZ of at most 255 bytes; throws the
// failure as an HRESULT.
std::string machineString(const std::string& keyPath, const std::string& valueName) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) throw HRESULT(HRESULT_FROM_WIN32(DWORD(rc)));
  char buffer[256];
  DWORD type = 0, size = sizeof buffer;
  // An empty value name is passed as null, which asks for the key's default value. A string longer
  // than 255 bytes does not fit with its terminator, so the query fails and that failure is
  // thrown.
  rc = RegQueryValueExW(key, valueName.empty() ? nullptr : valueName.c_str(), nullptr, &type,
                        reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) throw HRESULT(HRESULT_FROM_WIN32(DWORD(rc)));
  // The size counts the terminator: "abc" arrives as 4 bytes with the zero at buffer[3]. Testing
  // for size 0 first keeps the index from wrapping, and the closing zero is required because the
  // std::string below is built by searching for it.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0 || buffer[size - 1] != '\0')
    throw HRESULT(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  std::string value(buffer);
  if (value.empty()) throw HRESULT(E_FAIL);
  return value;
}

const char* const kTempPrefixes[] = {"qzm", "pim", "htp"};

// Removes the temporary files of objects that are gone: a live object
// holds a shared lock on its file.
void clearDeadTemporaryFiles(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Seven is the shortest match, three prefix letters and the four characters of ".tmp". The
    // test also keeps size() - 4 from wrapping for a name such as ".".
    if (name.size() < 7 || name.substr(name.size() - 4) != ".tmp") continue;
    for (const char* prefix : kTempPrefixes)
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live object's shared lock makes the exclusive request fail, at once because of LOCK_NB,
    // and the file stays. A granted lock is held across the unlink and ends with the close.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
}

std::once_flag g_clearOnce;

}  // namespace

// Follows the registry from extension to filter. The extension's own PersistentHandler wins;
// without it the way leads through the program id, the document class and that class's handler,
// and a step that fails takes the row's value and goes on. With nothing registered for ".eml", the
// row's document class is looked up, then the row's handler, and at last the row's filter is
// returned. A missing key therefore does not reach the caller as an error.
std::string proxiedFilterClsid(const ProxiedFilterDefaults& row) {
  std::string handler;
  try {
    handler = machineString(std::string("SOFTWARE\\Classes\\") + row.extension + "\\PersistentHandler", "");
  } catch (HRESULT) {
    std::string progId, documentClass;
    try {
      progId = machineString(std::string("SOFTWARE\\Classes\\") + row.extension, "");
    } catch (HRESULT) {
      progId = row.progId;
    }
    try {
      documentClass = machineString("SOFTWARE\\Classes\\" + progId + "\\CLSID", "");
    } catch (HRESULT) {
      documentClass = row.documentClass;
    }
    try {
      handler = machineString("SOFTWARE\\Classes\\CLSID\\" + documentClass + "\\PersistentHandler", "");
    } catch (HRESULT) {
      handler = row.handler;
    }
  }
  try {
    return machineString("SOFTWARE\\Classes\\CLSID\\" + handler +
                             "\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}",
                         "QORLumoraSavedFilterKey");
  } catch (HRESULT) {
    return row.filter;
  }
}

// A missing key, a value of another type and a zero are treated alike: the result is 30000 ms.
// Otherwise it is half the value, clamped: 20000 gives 10000, 100000 gives 50000 and so 30000, and
// 1500 gives 750 and so 1000.
DWORD pipeServerReadyTimeout() {
  DWORD timeout = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ContentIndex", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, "FilterIdleTimeout", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD)
      timeout = value;
    RegCloseKey(key);
  }
  DWORD bound = timeout ? timeout / 2 : 30000;
  return std::clamp<DWORD>(bound, 1000, 30000);
}

CAbstractProxyFilter::CAbstractProxyFilter(const char* logPrefix)
    : m_logger(logPrefix, true, true) {
  m_logger.setDirectory(filterLogDirectory());
}

CAbstractProxyFilter::~CAbstractProxyFilter() {
  if (m_proxied) m_proxied->Release();
  deleteTempFile();
}

HRESULT CAbstractProxyFilter::FinalConstruct() {
  m_logger.write("FinalConstruct\n");
  return S_OK;
}

void CAbstractProxyFilter::FinalRelease() {
  m_logger.write("FinalRelease\n");
  if (m_proxied) m_proxied->Release();
  m_proxied = nullptr;
  deleteTempFile();
}

HRESULT CAbstractProxyFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = classId();
  return S_OK;
}

HRESULT CAbstractProxyFilter::GetCurFile(LPOLESTR* ppszFileName) {
  if (!ppszFileName) return E_POINTER;
  if (m_loadFilePath.empty()) {
    m_logger.write("GetCurFile: m_loadFilePath.empty()\n");
    return E_FAIL;
  }
  *ppszFileName = CoTaskMemStrdup(m_loadFilePath.c_str());
  return *ppszFileName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAbstractProxyFilter::Load(LPCOLESTR pszFileName, DWORD dwMode) {
  if (!pszFileName) return E_POINTER;
  try {
    m_logger.write(std::string("Load: ") + pszFileName + "\n");
    // The old filter is released before its temporary file is deleted, and both are gone before
    // the new path is recorded, so this load starts without the previous item's content.
    if (m_proxied) m_proxied->Release();
    m_proxied = nullptr;
    deleteTempFile();
    m_loadFilePath = pszFileName;
    CComPtr<IFilter> proxied;
    HRESULT hr = proxied.CoCreateInstance(getProxiedFilterClsid().c_str(), nullptr, CLSCTX_ALL);
    if (FAILED(hr)) {
      m_logger.write("Load: failed to instanstiate proxied filter\n");
      return hr;
    }
    // Detach moves the reference into the raw member; from here the next Load, FinalRelease or the
    // destructor has to release it.
    m_proxied = proxied.Detach();
    CComPtr<IPersistFile> persist;
    hr = m_proxied->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    if (FAILED(hr)) return hr;
    hr = loadProxiedFilter(persist, m_loadFilePath, dwMode);
    // A failed load leaves nothing fetched behind.
    if (FAILED(hr)) deleteTempFile();
    return hr;
  } catch (...) {
    deleteTempFile();
    return logCurrentException(m_logger, "Load");
  }
}

// Needs a Load that got as far as creating the proxied filter, else E_FAIL. Zeroing the counters
// sends GetChunk back to the proxied filter and restarts the numbering. A failure of the proxied
// filter's own Init is logged while the caller gets S_OK, and so can still ask for the subclass's
// chunks.
SCODE CAbstractProxyFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                                 ULONG* pFlags) {
  try {
    if (!m_proxied) {
      m_logger.write("Init: no proxied filter\n");
      return E_FAIL;
    }
    m_ownChunkIndex = m_valueCount = m_lastChunkId = 0;
    HRESULT hr = m_proxied->Init(grfFlags, cAttributes, aAttributes, pFlags);
    if (FAILED(hr)) m_logger.write("Init: proxied filter returned 0x" + hex(hr) + "\n");
    return S_OK;
  } catch (...) {
    return logCurrentException(m_logger, "Init");
  }
}

// Runs in two phases chosen by m_ownChunkIndex. At 0 the proxied filter is asked, and any failure,
// not just the end of its chunks, moves on to the subclass's chunks within the same call. If the
// proxied filter delivers chunks 1 to 3 and then fails, this call makes chunk 4 with own index 1
// and the next makes chunk 5 with own index 2. The proxied filter is not asked for a chunk again
// before Init.
SCODE CAbstractProxyFilter::GetChunk(STAT_CHUNK* pStat) {
  if (!pStat) return E_POINTER;
  try {
    if (!m_proxied) {
      m_logger.write("GetChunk: no proxied filter\n");
      return E_FAIL;
    }
    if (m_ownChunkIndex == 0) {
      HRESULT hr = m_proxied->GetChunk(pStat);
      if (SUCCEEDED(hr)) {
        m_lastChunkId = pStat->idChunk;
        return hr;
      }
      m_logger.write("GetChunk: proxied filter returned " + easyfilter::filterResultName(hr) + "\n");
    }
    *pStat = STAT_CHUNK{};
    ++m_lastChunkId;
    pStat->idChunk = pStat->idChunkSource = m_lastChunkId;
    pStat->breakType = CHUNK_EOS;
    pStat->flags = CHUNK_VALUE;
    pStat->locale = easyfilter::kSystemDefaultLocale;
    pStat->attribute.guidPropSet = kLumoraPropertySet;
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = 0;
    m_valueCount = 0;
    ++m_ownChunkIndex;
    HRESULT hr = getPropertyChunk(m_ownChunkIndex, pStat);
    if (SUCCEEDED(hr)) {
      m_currentChunk = *pStat;
      m_logger.write("GetChunk: returning chunk for propid 0x" + hex(HRESULT(pStat->attribute.psProperty.propid)) + "\n");
    } else {
      m_logger.write("GetChunk: returning FILTER_E_END_OF_CHUNKS\n");
    }
    return hr;
  } catch (...) {
    return logCurrentException(m_logger, "GetChunk");
  }
}

SCODE CAbstractProxyFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  try {
    if (!m_proxied) {
      m_logger.write("GetText: no proxied filter\n");
      return E_FAIL;
    }
    HRESULT hr = m_proxied->GetText(pcwcBuffer, awcBuffer);
    if (hr == FILTER_E_NO_MORE_TEXT)
      m_logger.write("GetText: proxied filter returned FILTER_E_NO_MORE_TEXT\n");
    else if (hr == FILTER_E_NO_TEXT)
      m_logger.write("GetText: proxied filter returned FILTER_E_NO_TEXT\n");
    else if (hr == FILTER_S_LAST_TEXT)
      m_logger.write("GetText: proxied filter returned FILTER_S_LAST_TEXT\n");
    else if (FAILED(hr))
      m_logger.write("GetText: proxied filter returned 0x" + hex(hr) + "\n");
    return hr;
  } catch (...) {
    return logCurrentException(m_logger, "GetText");
  }
}

SCODE CAbstractProxyFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  try {
    if (!m_proxied) {
      m_logger.write("GetValue: no proxied filter\n");
      return E_FAIL;
    }
    if (m_ownChunkIndex == 0) {
      HRESULT hr = m_proxied->GetValue(ppPropValue);
      if (FAILED(hr))
        m_logger.write("GetValue: proxied filter returned " + easyfilter::filterResultName(hr) + "\n");
      return hr;
    }
    // Counted before the value is made, so a failed attempt also uses up the chunk's single value
    // and the next call gets FILTER_E_NO_MORE_VALUES.
    if (++m_valueCount > 1) {
      m_logger.write("GetValue: returning FILTER_E_NO_MORE_VALUES\n");
      return FILTER_E_NO_MORE_VALUES;
    }
    PROPVARIANT* value = easyfilter::newPropVariant();
    if (!value) {
      m_logger.write("GetValue: returning E_OUTOFMEMORY\n");
      return E_OUTOFMEMORY;
    }
    HRESULT hr = getPropertyValue(&m_currentChunk, value);
    if (FAILED(hr)) {
      // PropVariantClear frees what the value holds; the structure itself is a separate allocation
      // and must be freed after it.
      PropVariantClear(value);
      CoTaskMemFree(value);
      return hr;
    }
    *ppPropValue = value;
    std::string shown = value->vt == VT_LPWSTR ? std::string(value->pwszVal)
                        : value->vt == VT_UI4  ? std::to_string(value->ulVal)
                                               : std::string();
    m_logger.write("GetValue: returning value for propid 0x" +
                   hex(HRESULT(m_currentChunk.attribute.psProperty.propid)) + ", value = " + shown + "\n");
    return hr;
  } catch (...) {
    return logCurrentException(m_logger, "GetValue");
  }
}

SCODE CAbstractProxyFilter::BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) {
  try {
    if (!m_proxied) {
      m_logger.write("BindRegion: no proxied filter\n");
      return E_FAIL;
    }
    HRESULT hr = m_proxied->BindRegion(origPos, riid, ppunk);
    if (FAILED(hr)) m_logger.write("BindRegion: proxied filter returned 0x" + hex(hr) + "\n");
    return hr;
  } catch (...) {
    return logCurrentException(m_logger, "BindRegion");
  }
}

std::string CAbstractProxyFilter::getTempFile(const std::string& prefix) {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
  VARIANT location;
  ComCheck(settings->getXPath("/*/repository/user/@location", vtMissing, &location));
  // Without the attribute the default (missing) comes back and does not
  // convert: that error ends the load.
  const std::string repository = _bstr_t(_variant_t(location)).str();
  std::string folder = makePath(repository, "temp", "");
  if (!createDirectories(folder)) {
    m_logger.write("getTempFile: Could not create temp directory.\n");
    folder = repository;
  }
  // Runs before this object's file is created, so the clean-up of this process cannot meet that
  // file while it is still without its lock.
  std::call_once(g_clearOnce, [&] { clearDeadTemporaryFiles(folder); });
  std::string pre = prefix.empty() ? "qor" : prefix.substr(0, 3);
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04x", unsigned(random()) & 0xFFFF);
    const std::string path = folder + "/" + pre + digits + ".tmp";
    // O_EXCL makes the open fail on a name that is taken, so an existing file is not reused. Such
    // a clash leads to another draw, up to 64 in all; other errors end the search at once.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw HRESULT(HRESULT_FROM_WIN32(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND));
    }
    deleteTempFile();
    // The lock lasts as long as this descriptor is open, which is why the descriptor is kept in
    // m_tempLock. It also ends when the process dies, and a later process can then remove the
    // file.
    flock(fd, LOCK_SH);
    m_tempLock = fd;
    m_tempFile = path;
    return path;
  }
  throw HRESULT(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
}

// The name is removed before the lock is dropped, and a file that is already gone (ENOENT) is not
// logged. The members are reset even when unlink fails, so a second call does nothing. -1 marks
// "no lock" because 0 is a valid descriptor.
void CAbstractProxyFilter::deleteTempFile() {
  if (!m_tempFile.empty() && unlink(m_tempFile.c_str()) != 0 && errno != ENOENT)
    m_logger.write("DeleteFile failed, error = " + std::to_string(errno) + "\n");
  m_tempFile.clear();
  if (m_tempLock >= 0) close(m_tempLock);
  m_tempLock = -1;
}

void CAbstractProxyFilter::copyFileTimes(const std::string& source, const std::string& target) {
  struct stat st{};
  if (stat(source.c_str(), &st) != 0) {
    m_logger.write("GetFileTime failed, error = " + std::to_string(errno) + "\n");
    throw HRESULT(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    m_logger.write("SetFileTime failed, error = " + std::to_string(errno) + "\n");
    throw HRESULT(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  }
}

// A 5 GiB file comes back as 1073741824 (5368709120 minus 4294967296). An empty file and an
// unreadable one both give 0, but the second is logged.
uint32_t CAbstractProxyFilter::getFileSize(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    m_logger.write("FindFirstFile failed, error = " + std::to_string(errno) + "\n");
    return 0;
  }
  return uint32_t(uint64_t(st.st_size) & 0xFFFFFFFFu);
}

std::string CAbstractProxyFilter::readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HRESULT(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      close(fd);
      throw HRESULT(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    }
    if (n == 0) break;
    bytes.append(buffer, size_t(n));
  }
  close(fd);
  return bytes;
}

std::string CAbstractProxyFilter::readRegistryString(const std::string& keyPath,
                                                     const std::string& valueName) {
  return machineString(keyPath, valueName);
}

// The type is set after the copy has succeeded, so on E_OUTOFMEMORY a zeroed value stays empty and
// GetValue can clear it.
HRESULT CAbstractProxyFilter::setString(PROPVARIANT* value, const std::string& text) {
  value->pwszVal = CoTaskMemStrdup(text.c_str());
  if (!value->pwszVal) return E_OUTOFMEMORY;
  value->vt = VT_LPWSTR;
  return S_OK;
}

}  // namespace qorfilters
