/*
 * Gives filters their common groundwork: remembering the file name, working out what an Init call
 * asks for, handing text and values to the caller, and finding which filter stands behind a
 * handler. EasyIFilterBase keeps the file name, chunk counter and two emission switches, and
 * leaves the work to the free functions in easyfilter. Those functions take their data as
 * arguments, so they do not depend on the class. FinalConstruct sets the log directory before its
 * first write, and a repeated Init starts the chunk count again.
 */
#include "filters/easyfilterbase.h"

#include "filters/arcshadowfilter.h"
#include "filters/filterlog.h"
#include "filters/zipfilter.h"
#include "platform/win/registry.h"
#include "runtime/files.h"

#include <cstdio>
#include <cstring>

namespace easyfilter {

// Fills the request from the arguments of IFilter::Init and logs each decision if a log is given.
// The request must hold usable values on entry, since the error return leaves it unchanged.
HRESULT readInitRequest(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                        InitRequest* request, CSimpleLogger* log) {
  auto write = [&](const std::string& text) {
    if (log) log->write(text);
  };
  // Without an attribute list the flags decide: 0 asks for chunks alone, and any other value asks
  // for chunks and properties.
  if (cAttributes == 0) {
    if (grfFlags == 0) {
      request->emitProperties = false;
      write("content true, grfFlags = " + std::to_string(grfFlags) + "\n");
    } else {
      request->emitProperties = true;
      write(std::string((grfFlags & IFILTER_INIT_APPLY_INDEX_ATTRIBUTES)
                            ? "content false, apply index attributes, grfFlags = "
                            : "content false, ??????, grfFlags = ") +
            std::to_string(grfFlags) + "\n");
    }
    request->emitChunks = true;
    return S_OK;
  }
  if (!aAttributes) return E_INVALIDARG;
  bool contentsNamed = false;
  for (ULONG i = 0; i < cAttributes; ++i) {
    const FULLPROPSPEC& a = aAttributes[i];
    // ulKind tells which member of the union is valid. Reading the name when a number is stored
    // would use that number as a pointer.
    std::string name = a.psProperty.ulKind == PRSPEC_PROPID
                           ? std::to_string(a.psProperty.propid)
                           : std::string(a.psProperty.lpwstr ? a.psProperty.lpwstr : "");
    write("attribute[" + std::to_string(i) + "] = " + name + "\n");
    if (a.guidPropSet == PSGUID_STORAGE && a.psProperty.ulKind == PRSPEC_PROPID &&
        a.psProperty.propid == PID_STG_CONTENTS) {
      write("storage attribute[" + std::to_string(i) + " = " + name + " is PID_STG_CONTENTS\n");
      contentsNamed = true;
    }
    request->emitChunks = !contentsNamed;
    request->emitProperties = !contentsNamed;
  }
  return S_OK;
}

// Hands out the front of the text and removes it, so repeated calls continue where the last one
// stopped. The count holds the buffer's room on entry and the length copied on return; no
// terminator is added.
void giveText(std::string& text, ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  const size_t n = textThatFits(text, 0, *pcwcBuffer);
  std::memcpy(awcBuffer, text.data(), n);
  text.erase(0, n);
  *pcwcBuffer = ULONG(n);
}

// The copy includes the terminator and belongs to the caller, who frees it with CoTaskMemFree.
// Lack of memory is thrown as an HRESULT, not returned as null.
char* taskCopy(const std::string& text) {
  char* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!p) throw HRESULT(E_OUTOFMEMORY);
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

PROPVARIANT* newPropVariant() {
  auto* pv = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
  // The initial empty type makes the value valid to clear even if nothing is ever stored in it.
  if (pv) PropVariantInit(pv);
  return pv;
}

PROPVARIANT* newStringValue(const std::string& text) {
  PROPVARIANT* pv = newPropVariant();
  if (!pv) return nullptr;
  pv->pwszVal = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!pv->pwszVal) {
    // The outer block has no owner yet, so it must be freed here or it would leak.
    CoTaskMemFree(pv);
    return nullptr;
  }
  std::memcpy(pv->pwszVal, text.c_str(), text.size() + 1);
  // The type is set once the string is complete. PropVariantClear then frees the string, but the
  // PROPVARIANT block itself needs its own CoTaskMemFree.
  pv->vt = VT_LPWSTR;
  return pv;
}

HRESULT copyCurFile(const std::string& name, LPOLESTR* ppszFileName) {
  if (!ppszFileName) return E_POINTER;
  // No name means that nothing has been loaded, or that an empty name was.
  if (name.empty()) return E_FAIL;
  *ppszFileName = CoTaskMemStrdup(name.c_str());
  return *ppszFileName ? S_OK : E_OUTOFMEMORY;
}

namespace {
// A REG_SZ value of at most maxBytes that is not empty; empty otherwise.
std::string readValue(HKEY h, const char* value, DWORD maxBytes, bool anyType) {
  // The buffer size is a hard limit: a longer value makes the query fail and gives an empty
  // result, not a cut one.
  std::string buffer(maxBytes, '\0');
  DWORD type = 0;
  DWORD size = maxBytes;
  LSTATUS rc = RegQueryValueExW(h, value, nullptr, &type,
                                reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (rc != ERROR_SUCCESS || size == 0) return {};
  if (!anyType && type != REG_SZ) return {};
  buffer.resize(size);
  // Going through c_str drops the stored terminator and anything behind the first NUL.
  return std::string(buffer.c_str());
}
}  // namespace

// Tries three answers in turn: the saved filter, the default value of the same key, and finally
// the handler itself. The result is therefore empty only if the handler was.
std::string savedFilterOf(const std::string& handler, DWORD maxBytes) {
  const std::string key =
      "CLSID\\" + handler + "\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}";
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return handler;
  std::string saved = readValue(h, "QORLumoraSavedFilterKey", maxBytes, false);
  // Without the proxy in front, the handler's own filter.
  if (saved.empty()) saved = readValue(h, nullptr, maxBytes, false);
  RegCloseKey(h);
  return saved.empty() ? handler : saved;
}

HRESULT persistentHandlerOf(const std::string& dotExtension, std::string* handler) {
  // The document type manager's GetFilter: the default value of
  // HKCR\<extension>\PersistentHandler, 512 bytes at most, any type.
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (dotExtension + "\\PersistentHandler").c_str(), 0, KEY_READ,
                    &h) != ERROR_SUCCESS)
    return E_FAIL;
  char buffer[512];
  DWORD size = sizeof buffer;
  LSTATUS rc = RegQueryValueExW(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(h);
  // Also reached when the value is longer than the buffer. The caller's string is left alone on
  // failure.
  if (rc != ERROR_SUCCESS) return E_FAIL;
  *handler = std::string(buffer, strnlen(buffer, size));
  return S_OK;
}

bool redirectingHandler(const std::string& handler) { return redirectingHandler(handler, savedFilterOf(handler, 512)); }

// True if either text names one of the four listed classes. Text that is not a GUID is passed
// over, and comparing parsed ids makes the case of the letters irrelevant. When savedFilterOf
// falls back to the handler, the same id is merely tested twice.
bool redirectingHandler(const std::string& handler, const std::string& savedFilter) {
  for (const std::string& text : {handler, savedFilter}) {
    const std::optional<GUID> id = guidFromString(text);
    if (!id) continue;
    for (const GUID& redirecting : {qorfilters::CLSID_QzarcPersistentHandler, ::CLSID_QzarcFilter,
                                    qorfilters::CLSID_URLPersistentHandler, ::CLSID_URLFilter})
      if (*id == redirecting) return true;
  }
  return false;
}

std::string filterResultName(HRESULT hr) {
  switch (hr) {
    case FILTER_E_END_OF_CHUNKS: return "FILTER_E_END_OF_CHUNKS";
    case FILTER_E_ACCESS: return "FILTER_E_ACCESS";
    case FILTER_E_EMBEDDING_UNAVAILABLE: return "FILTER_E_EMBEDDING_UNAVAILABLE";
    case FILTER_E_LINK_UNAVAILABLE: return "FILTER_E_LINK_UNAVAILABLE";
    case FILTER_E_PASSWORD: return "FILTER_E_PASSWORD";
    case FILTER_E_NO_MORE_VALUES: return "FILTER_E_NO_MORE_VALUES";
    case FILTER_E_NO_VALUES: return "FILTER_E_NO_VALUES";
    default: {
      char text[16];
      // Other codes appear in hexadecimal, E_FAIL as 0x80004005. That is ten characters and a
      // terminator, within the 16 available.
      std::snprintf(text, sizeof text, "0x%x", unsigned(hr));
      return text;
    }
  }
}

}  // namespace easyfilter

EasyIFilterBase::EasyIFilterBase(const std::string& loggerName, const CLSID& clsid)
    : m_logger(loggerName, true, true), m_clsid(clsid) {}

HRESULT EasyIFilterBase::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = m_clsid;
  return S_OK;
}

// Only remembers the name; the file is not opened and the mode is ignored. A second call replaces
// the first name.
HRESULT EasyIFilterBase::Load(LPCOLESTR pszFileName, DWORD) {
  if (!pszFileName) return E_POINTER;
  m_fileName = pszFileName;
  return S_OK;
}

HRESULT EasyIFilterBase::GetCurFile(LPOLESTR* ppszFileName) {
  return easyfilter::copyCurFile(m_fileName, ppszFileName);
}

// Runs after the constructor, where a failure can be returned as a result code. Both kinds of
// exception are logged and stopped here.
HRESULT EasyIFilterBase::FinalConstruct() {
  try {
    m_logger.setDirectory(qorfilters::filterLogDirectory());
    m_logger.write("FinalConstruct\n");
    return S_OK;
  } catch (const _com_error& e) {
    m_logStream << "EasyIFilterBase: " << e << "\n";
    m_logger.write(m_logStream, nullptr, -1);
    return e.Error();
  } catch (...) {
    m_logger.write("FinalConstruct: unknown exception\n");
    return E_FAIL;
  }
}

HRESULT EasyIFilterBase::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                              ULONG* pFlags) {
  m_logger.write("Init called\n");
  m_chunkId = 0;
  // Starts from the current switches, which are replaced only after the request has been read
  // successfully. A failed call therefore keeps them, though the chunk count has already been
  // reset.
  easyfilter::InitRequest request{m_emitChunks, m_emitProperties};
  HRESULT hr = easyfilter::readInitRequest(grfFlags, cAttributes, aAttributes, &request, &m_logger);
  if (FAILED(hr)) return hr;
  m_emitChunks = request.emitChunks;
  m_emitProperties = request.emitProperties;
  // Tells the caller that further properties are to be read through the OLE property interfaces.
  if (pFlags) *pFlags = IFILTER_FLAGS_OLE_PROPERTIES;
  return S_OK;
}
