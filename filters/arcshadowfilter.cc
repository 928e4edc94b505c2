/*
 * Reads a shadow file, proves that the medium it names is mounted, and lets the archived file's
 * own filter do the reading. Load does the work through load: it checks where the shadow file
 * lies, parses it, compares label and serial number, opens the archived file as m_member and
 * creates the inner filter for its extension. Init then resets three flags that steer the rest:
 * m_nativeActive sends GetChunk and GetValue to the inner filter until it runs out, and the other
 * two let the archive name be given out once.
 */
#include "filters/arcshadowfilter.h"

#include "filters/properties.h"
#include "platform/win/folders.h"
#include "platform/win/volumes/volumes.h"
#include "platform/xml/msxml.h"
#include "runtime/files.h"
#include "runtime/utf16.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qorfilters {

namespace {

constexpr size_t kMaxShadowBytes = size_t(1) << 20;

// The resolved path, or a thrown HRESULT of why there is none.
std::string resolvedPath(const std::string& path) {
  if (path.empty()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) _com_issue_error(HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)));
  std::string out = resolved;
  free(resolved);
  return out;
}

// A shadow file is one small element: only a regular file, at most
// kMaxShadowBytes, and never a read that waits (a FIFO) or never ends.
_bstr_t readShadowFile(const std::string& path) {
  // The caller passes a resolved path, so a symbolic link as its last part is unexpected and
  // O_NOFOLLOW rejects it. O_NONBLOCK lets the open of a FIFO return at once; the fstat below,
  // made on the same descriptor that is read, then turns it away.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) _com_issue_error(HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    _com_issue_errorex(E_FAIL, "shadow file is not a regular file", "QzarcFilter");
  }
  // Room for the size it has now and one byte more, so that a file that
  // grows meanwhile is still caught past the limit.
  std::string bytes(std::min<size_t>(size_t(std::max<off_t>(st.st_size, 0)), kMaxShadowBytes) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int error = errno;
      close(fd);
      _com_issue_error(HRESULT_FROM_WIN32(win32ErrorFromErrno(error)));
    }
    if (n == 0) break;
    got += size_t(n);
    // A 300-byte file gets a 301-byte buffer: the data fills 300, the next read returns 0 and the
    // loop ends. When the buffer does fill, it doubles, up to the limit plus one byte; filling
    // that too means the file is over the limit.
    if (got == bytes.size() && bytes.size() <= kMaxShadowBytes)
      bytes.resize(std::min(bytes.size() * 2, kMaxShadowBytes + 1));
  }
  close(fd);
  if (got > kMaxShadowBytes) _com_issue_errorex(E_FAIL, "shadow file too large", "QzarcFilter");
  bytes.resize(got);
  // A file starting with FF FE is taken as UTF-16, low byte first: after the two mark bytes, 41 00
  // becomes 0x0041. Bytes without the mark, or of odd length, are passed on unconverted.
  if (got >= 2 && got % 2 == 0 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    units.reserve(got / 2 - 1);
    for (size_t i = 2; i < got; i += 2)
      units += char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return _bstr_t(utf16ToUtf8(units));
  }
  return _bstr_t(std::move(bytes));
}

}  // namespace

std::string archiveStoreFolder() { return makePath(getUserApplicationDataFolder(false), "archives", ""); }

CQzarcFilter::CQzarcFilter() : EasyIFilterBase("AAP", CLSID_QzarcFilter) {}

HRESULT CQzarcFilter::FinalConstruct() {
  m_spIFilter.Release();
  m_spPersist.Release();
  return EasyIFilterBase::FinalConstruct();
}

// The inner filter is let go before m_member, since it may still have that file open.
void CQzarcFilter::FinalRelease() {
  log("Final Release");
  m_spIFilter.Release();
  m_spPersist.Release();
  m_member.reset();
}

// Exceptions end here, because a COM caller expects a result code. load reports its refusals as
// _com_error, which is also written to the log.
HRESULT CQzarcFilter::Load(LPCOLESTR pszFileName, DWORD dwMode) {
  if (!pszFileName) return E_POINTER;
  try {
    return load(pszFileName, dwMode);
  } catch (const _com_error& e) {
    m_logStream << "QzarcFilter: " << e << "\n";
    m_logger.write(m_logStream, nullptr, -1);
    return e.Error();
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

// Goes from the shadow file to the archived file to the inner filter, and throws at the first
// check that fails. The checks come before the inner filter is created, so a refused shadow file
// does not get as far as having its target loaded.
HRESULT CQzarcFilter::load(const std::string& shadowPath, DWORD dwMode) {
  m_shadowPath = shadowPath;
  log("Load: " + shadowPath);
  // Only the archiver writes shadow files, into its own store; one found
  // anywhere else (a scope, an unpacked archive) could name any file.
  const std::string resolvedShadow = resolvedPath(shadowPath);
  std::string store;
  try {
    store = resolvedPath(archiveStoreFolder());
  } catch (const _com_error&) {
  }
  // Both paths have their links and dot segments resolved, so real places are compared. A store
  // that could not be resolved leaves the string empty, and the shadow file is then refused.
  if (store.empty() || !isPathUnder(store, resolvedShadow, true)) {
    log("shadow file outside the archive store: " + resolvedShadow);
    _com_issue_errorex(E_ACCESSDENIED, "shadow file outside the archive store", "QzarcFilter");
  }
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  _bstr_t text = readShadowFile(resolvedShadow);
  if (doc->loadXML(text) != VARIANT_TRUE) {
    MSXML2::IXMLDOMParseErrorPtr error = doc->get_parseError();
    std::ostringstream line;
    line << "XML parse error at line " << error->line << ", character " << error->linepos
         << " (file position " << error->filepos << "): " << error->reason;
    _com_issue_errorex(E_FAIL, line.str(), "QzarcFilter");
  }
  // The root element may have any name, but file must be its direct child.
  MSXML2::IXMLDOMElementPtr file = doc->selectSingleNode("/*/file");
  if (!file) _com_issue_errorex(E_FAIL, "no file element", "QzarcFilter");
  auto attribute = [&](const char* name) { return _bstr_t(file->getAttribute(name)).str(); };
  m_archiveName = attribute("archive-name");
  const std::string rippedPath = attribute("ripped-path");
  m_fileName = rippedPath;
  // The document's markup is composed only for a log that is written.
  if (m_logger.isOn())
    log(shadowPath + " loaded. xml=" + doc->get_xml() + " Actual file name=" + rippedPath);
  const std::string label = attribute("volume-label");
  const std::string serialText = attribute("volume-serial-number");
  const std::string rootPath = attribute("original-root-path");
  uint32_t serial = 0;
  try {
    // Decimal text: "305419896" is 0x12345678. Text that is no number becomes 0 and goes through
    // the comparison below like any other serial.
    serial = uint32_t(std::stoul(serialText));
  } catch (...) {
    serial = 0;
  }
  log("Original Volume  sn: " + std::to_string(serial) + " vol: " + label);

  std::string mountedLabel;
  DWORD mountedSerial = 0;
  DWORD error = ERROR_SUCCESS;
  // The error is fetched right after the failure, because the log call that follows could replace
  // it.
  if (!GetVolumeInformationW(rootPath.c_str(), &mountedLabel, &mountedSerial, nullptr, nullptr, nullptr))
    error = GetLastError();
  log("Mounted Volume  sn: " + std::to_string(mountedSerial) + " vol: " + mountedLabel);
  if (error != 0 || serial != mountedSerial || label != mountedLabel) {
    log("<<<MEDIA ERROR>>> Mismatch or last error: " + std::to_string(error));
    _com_issue_errorex(E_FAIL, "<<<MEDIA ERROR>>>", "QzarcFilter");
  }
  // The document must be a file of that medium, wherever its links lead;
  // the file checked is the file opened (an image's member is read from a
  // private copy).
  m_member.reset();
  DWORD memberError = ERROR_SUCCESS;
  m_member = volumes::openMediumFile(rootPath, rippedPath, &memberError);
  if (!m_member) {
    if (memberError == ERROR_ACCESS_DENIED) {
      log("ripped-path is not below original-root-path: " + rippedPath);
      _com_issue_errorex(E_ACCESSDENIED, "ripped-path outside the medium", "QzarcFilter");
    }
    _com_issue_error(HRESULT_FROM_WIN32(memberError));
  }
  // From here on this path counts and not rippedPath: its extension picks the handler, and it is
  // what the inner filter loads.
  const std::string ripped = m_member->path();

  std::string handler;
  HRESULT hr = easyfilter::persistentHandlerOf("." + getFileExtension(ripped), &handler);
  if (FAILED(hr)) _com_issue_errorex(hr, "no persistent handler", "QzarcFilter");
  const std::string saved = easyfilter::savedFilterOf(handler, 512);
  if (easyfilter::redirectingHandler(handler, saved)) {
    log("ripped-path names another file in turn: " + ripped);
    _com_issue_errorex(E_ACCESSDENIED, "ripped-path of a type that names another file", "QzarcFilter");
  }
  // What fits in 256 bytes reads the same at either size.
  std::string filterText = saved.size() < 256 ? saved : easyfilter::savedFilterOf(handler, 256);
  log("Actual IFilter GUID: " + filterText);
  CComPtr<IUnknown> object;
  ComCheck(object.CoCreateInstance(filterText.c_str(), nullptr, CLSCTX_ALL));
  // The same object must offer both interfaces, IFilter for reading and IPersistFile for loading;
  // without either the load fails.
  hr = object.QueryInterface(&m_spIFilter.p);
  if (FAILED(hr)) return hr;
  hr = object.QueryInterface(&m_spPersist.p);
  if (FAILED(hr)) return hr;
  log("Calling actual filter's IPersistFile::load method.\n");
  hr = m_spPersist->Load(ripped.c_str(), dwMode);
  log("Actual filter's IPersistFile::load method returns: " + easyfilter::filterResultName(hr));
  log("QZArch proxy load returning: " + easyfilter::filterResultName(hr));
  return hr;
}

// The flags go back to the start first, so another Init leads through the inner filter's chunks
// and then the name again. A base result other than S_OK is returned before the inner filter is
// asked.
SCODE CQzarcFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                         ULONG* pFlags) {
  try {
    m_nativeActive = true;
    m_nameChunkDone = m_nameValueDone = false;
    HRESULT hr = EasyIFilterBase::Init(grfFlags, cAttributes, aAttributes, pFlags);
    if (hr != S_OK) return hr;
    if (!m_spIFilter) return E_FAIL;
    return m_spIFilter->Init(grfFlags, cAttributes, aAttributes, pFlags);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    return E_FAIL;
  }
}

// Passes on the inner filter's chunks until a call fails, for whatever reason; that same call then
// returns the chunk for the archive name, and the one after it FILTER_E_END_OF_CHUNKS. When the
// inner filter's last chunk had id 5, the name gets id 6, counted on from m_chunkId.
SCODE CQzarcFilter::GetChunk(STAT_CHUNK* pStat) {
  if (!pStat) return E_POINTER;
  try {
    if ((!m_emitChunks && !m_emitProperties) || !m_spIFilter) return FILTER_E_END_OF_CHUNKS;
    if (m_nativeActive) {
      SCODE sc = m_spIFilter->GetChunk(pStat);
      if (SUCCEEDED(sc)) {
        m_chunkId = pStat->idChunk;
        return sc;
      }
      m_nativeActive = false;
      log("GetChunk: proxied filter returned " + easyfilter::filterResultName(sc) + "\n");
    }
    if (!m_nameChunkDone) {
      *pStat = STAT_CHUNK{};
      pStat->idChunk = pStat->idChunkSource = ++m_chunkId;
      pStat->breakType = CHUNK_EOS;
      pStat->flags = CHUNK_VALUE;
      pStat->locale = easyfilter::kSystemDefaultLocale;
      pStat->attribute.guidPropSet = kLumoraPropertySet;
      pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
      pStat->attribute.psProperty.propid = kPropArchiveName;
      m_nameChunkDone = true;
      log("GetChunk: returning chunk for LUMORA_ARCHIVE_NAME");
      return S_OK;
    }
    return FILTER_E_END_OF_CHUNKS;
  } catch (HRESULT hr) {
    return hr;
  } catch (const _com_error& e) {
    return e.Error();
  } catch (...) {
    log("GetChunk: unknown exception\n");
    return E_FAIL;
  }
}

SCODE CQzarcFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (!m_spIFilter) return FILTER_E_NO_MORE_TEXT;
  return m_spIFilter->GetText(pcwcBuffer, awcBuffer);
}

// Whose value is given depends on how far GetChunk has come: until it has seen the inner filter
// fail, calls go to that filter, and afterwards the archive name is handed out once. The caller
// owns the returned value.
SCODE CQzarcFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  try {
    if (m_nativeActive) {
      if (!m_spIFilter) return FILTER_E_NO_VALUES;
      SCODE sc = m_spIFilter->GetValue(ppPropValue);
      if (FAILED(sc)) log("GetValue: proxied filter returned " + easyfilter::filterResultName(sc) + "\n");
      return sc;
    }
    if (m_nameValueDone) {
      log("GetValue: returning FILTER_E_NO_MORE_VALUES\n");
      return FILTER_E_NO_MORE_VALUES;
    }
    PROPVARIANT* pv = easyfilter::newStringValue(m_archiveName);
    if (!pv) {
      log("GetValue: returning E_OUTOFMEMORY\n");
      return E_OUTOFMEMORY;
    }
    *ppPropValue = pv;
    // Set after the value exists, so a call that ran out of memory can be repeated.
    m_nameValueDone = true;
    log("GetValue: returning archive name property: " + m_archiveName);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    log("GetValue: unknown exception\n");
    return E_FAIL;
  }
}

SCODE CQzarcFilter::BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) {
  if (!m_spIFilter) return E_NOTIMPL;
  return m_spIFilter->BindRegion(origPos, riid, ppunk);
}

}  // namespace qorfilters
