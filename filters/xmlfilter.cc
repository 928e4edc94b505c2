/*
 * Feeds XML to the indexer as plain text chunks, directly or through an outside converter.
 * CXMLFilter parses the file in Load and keeps a list of text nodes; GetChunk moves one node's
 * text into m_text, and GetText hands it out from m_textPosition onwards. CXMLProxyFilter::Load
 * runs the converter into a temporary file, loads that file into an inner CXMLFilter and passes
 * the later IFilter calls to it. The proxy owns the temporary file and deletes it on Save, on the
 * next Load, on a failed Load or at its release. Exceptions in the larger methods are logged and
 * turned into result codes.
 */
#include "filters/xmlfilter.h"

#include "filters/properties.h"

#include "filters/converter.h"
#include "filters/filterlog.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "runtime/files.h"

#include <unistd.h>

#include <cstring>

namespace qorfilters {

namespace {

using namespace MSXML2;

inline constexpr CLSID CLSID_SystemPropertiesClass =
    makeGuid("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE");

// The copy is made with the COM task allocator, so the caller frees it with CoTaskMemFree.
HRESULT taskCopy(const std::string& text, LPOLESTR* out) {
  if (!out) return E_POINTER;
  *out = CoTaskMemStrdup(text.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Three outcomes lead to the fallback: the service cannot be created, it gives no path or an empty
// one, or it throws a _com_error.
std::string temporaryFolder() {
  try {
    IqorPropertiesPtr settings;
    if (SUCCEEDED(settings.CreateInstance(CLSID_SystemPropertiesClass, nullptr, CLSCTX_ALL))) {
      BSTR path;
      if (SUCCEEDED(settings->getTempPath(&path)) && !path.empty()) return path;
    }
  } catch (const _com_error&) {
  }
  // Without the service the user's temporary folder serves.
  return folders::temporary();
}

}  // namespace

// ---------------------------------------------------------------- CXMLFilter

CXMLFilter::CXMLFilter() : m_logger("XML", true, true) {}

HRESULT CXMLFilter::FinalConstruct() {
  // The directory is set before the first write, so that this message already goes to the filter
  // log folder.
  m_logger.setDirectory(filterLogDirectory());
  m_logger.write("FinalConstruct\n");
  return S_OK;
}

void CXMLFilter::FinalRelease() {
  m_logger.write("FinalRelease\n");
  m_textNodes = nullptr;
  m_document = nullptr;
}

SCODE CXMLFilter::Init(ULONG, ULONG, const FULLPROPSPEC*, ULONG* pFlags) {
  m_chunkId = 0;
  m_textPosition = 0;
  if (pFlags) *pFlags = IFILTER_FLAGS_OLE_PROPERTIES;
  return S_OK;
}

// Gives one chunk per text node, in the order of the node list. The fields that are the same for
// every chunk are filled in first; only breakType changes when the chunk continues earlier text.
SCODE CXMLFilter::GetChunk(STAT_CHUNK* pStat) {
  try {
    if (!pStat) return E_POINTER;
    // Counted before anything else, because GetText and GetValue take 0 to mean that no chunk has
    // been asked for yet.
    ++m_chunkId;
    pStat->idChunk = pStat->idChunkSource = m_chunkId;
    pStat->flags = CHUNK_TEXT;
    pStat->breakType = CHUNK_EOS;
    pStat->locale = GetSystemDefaultLCID();
    pStat->attribute.guidPropSet = PSGUID_STORAGE;
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = PID_STG_CONTENTS;
    pStat->cwcStartSource = pStat->cwcLenSource = 0;
    if (m_textPosition < m_text.size()) {
      // The caller left text unread: the rest follows in this chunk.
      pStat->breakType = CHUNK_NO_BREAK;
      m_logger.write("GetChunk: returning text chunk\n");
      return S_OK;
    }
    IXMLDOMNodePtr node = m_textNodes ? m_textNodes->nextNode() : nullptr;
    // Also reached when there is no node list, before a Load or after the end. Dropping the list
    // here makes further calls report the end again.
    if (!node) {
      m_textNodes = nullptr;
      m_text.clear();
      m_textPosition = 0;
      m_logger.write("GetChunk: returning FILTER_E_END_OF_CHUNKS\n");
      return FILTER_E_END_OF_CHUNKS;
    }
    // The text may be empty; the chunk is still reported, and GetText then answers
    // FILTER_E_NO_MORE_TEXT at once.
    m_text = node->get_text();
    m_textPosition = 0;
    m_logger.write("GetChunk: returning text chunk\n");
    return S_OK;
  } catch (...) {
    return logCurrentException(m_logger, "GetChunk");
  }
}

// Copies the next piece without a closing zero and reports its length in *pcwcBuffer. If
// textThatFits grants 6 of 10 units, the position becomes 6 and the result is S_OK; the call that
// takes the other 4 returns FILTER_S_LAST_TEXT, and one after that FILTER_E_NO_MORE_TEXT.
SCODE CXMLFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (m_chunkId == 0) return FILTER_E_NO_TEXT;
  if (m_textPosition >= m_text.size()) return FILTER_E_NO_MORE_TEXT;
  if (!pcwcBuffer || !awcBuffer) return E_POINTER;
  const size_t n = textThatFits(m_text, m_textPosition, *pcwcBuffer);
  std::memcpy(awcBuffer, m_text.data() + m_textPosition, n);
  *pcwcBuffer = ULONG(n);
  m_textPosition += ULONG(n);
  return m_textPosition < m_text.size() ? S_OK : FILTER_S_LAST_TEXT;
}

SCODE CXMLFilter::GetValue(PROPVARIANT**) {
  return m_chunkId == 0 ? FILTER_E_NO_VALUES : FILTER_E_NO_MORE_VALUES;
}

HRESULT CXMLFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_XMLFilter;
  return S_OK;
}

// m_filePath is set early in Load, so a Load that failed later still leaves a name to report here.
HRESULT CXMLFilter::GetCurFile(LPOLESTR* ppszFileName) {
  if (m_filePath.empty()) {
    m_logger.write("GetCurFile: m_filePath.empty()\n");
    return E_FAIL;
  }
  return taskCopy(m_filePath, ppszFileName);
}

// Property elements are converted on request only: Load never asks for
// value chunks, so every chunk of an XML file is text.
HRESULT CXMLFilter::toPropSpec(const MSXML2::IXMLDOMElementPtr& element, FULLPROPSPEC* spec) {
  if (!element || !spec) return E_POINTER;
  try {
    const _variant_t id = element->getAttribute("id");
    const _variant_t name = element->getAttribute("name");
    const _variant_t set = element->getAttribute("propset");
    std::optional<GUID> propset;
    // A missing attribute is told from a present one by the variant's type; only a present one is
    // a VT_BSTR. A malformed "propset" is an error, not a reason to fall back to the default set.
    if (set.vt == VT_BSTR) {
      propset = guidFromString(std::string(_bstr_t(set)));
      if (!propset) {
        m_logger.write("toPropSpec: the property set is no GUID\n");
        return E_INVALIDARG;
      }
    }
    // An "id" is preferred: when it is present, "name" is read but has no effect.
    if (id.vt == VT_BSTR) {
      const std::string text = _bstr_t(id).str();
      char* end = nullptr;
      const unsigned long number = std::strtoul(text.c_str(), &end, 10);
      // "12x" fails because *end is "x", and "4294967296" fails the range test where unsigned long
      // has 64 bits. An empty text needs its own test, since strtoul leaves *end at zero for it.
      if (text.empty() || *end || number > 0xFFFFFFFFul) {
        m_logger.write("toPropSpec: the property id is no number\n");
        return E_INVALIDARG;
      }
      spec->guidPropSet = propset ? *propset : kLumoraPropertySet;
      spec->psProperty.ulKind = PRSPEC_PROPID;
      spec->psProperty.propid = PROPID(number);
      return S_OK;
    }
    if (name.vt == VT_BSTR) {
      if (!propset) {
        *spec = CNamedProperties::lookup(std::string(_bstr_t(name)));
        return S_OK;
      }
      // Kept in a member because lpwstr points into it; a local string would be gone when the
      // caller reads the spec.
      m_propertyName = std::string(_bstr_t(name));
      spec->guidPropSet = *propset;
      spec->psProperty.ulKind = PRSPEC_LPWSTR;
      spec->psProperty.lpwstr = m_propertyName.data();
      return S_OK;
    }
    m_logger.write("toPropSpec: no property id or name specified\n");
    return E_INVALIDARG;
  } catch (const CNamedPropertyNotFoundException& e) {
    m_logger.write(std::string("toPropSpec: ") + e.what() + "\n");
    return E_INVALIDARG;
  } catch (...) {
    return logCurrentException(m_logger, "toPropSpec");
  }
}

HRESULT CXMLFilter::toPropVariant(const MSXML2::IXMLDOMElementPtr& element, PROPVARIANT** result) {
  if (!element || !result) return E_POINTER;
  *result = nullptr;
  auto* value = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
  if (!value) return E_OUTOFMEMORY;
  // Makes the value VT_EMPTY, so that the PropVariantClear after a failed conversion finds nothing
  // to free.
  PropVariantInit(value);
  const HRESULT hr = convertValue(element, value);
  if (FAILED(hr)) {
    PropVariantClear(value);
    CoTaskMemFree(value);
    return hr;
  }
  *result = value;
  return S_OK;
}

// Fills the matching union member and sets value->vt only once the conversion has succeeded. A
// failure therefore leaves the VT_EMPTY that toPropVariant put there. A text without "type" is
// copied as a string, unchecked.
HRESULT CXMLFilter::convertValue(const MSXML2::IXMLDOMElementPtr& element, PROPVARIANT* value) {
  try {
    const _variant_t text = element->getAttribute("value");
    if (text.vt != VT_BSTR) {
      m_logger.write("toPropVariant: no property value specified\n");
      return E_INVALIDARG;
    }
    const _variant_t type = element->getAttribute("type");
    const VARTYPE vt = type.vt == VT_BSTR ? CNamedVarTypes::lookup(std::string(_bstr_t(type))) : VT_LPWSTR;
    const std::string v = _bstr_t(text).str();
    if (vt == VT_LPWSTR) {
      value->pwszVal = CoTaskMemStrdup(v.c_str());
      value->vt = VT_LPWSTR;
      return S_OK;
    }
    char* end = nullptr;
    // The strto functions set errno on a range error but do not clear it, so an old value would
    // make a good number fail.
    errno = 0;
    // Must be called after the conversion, since it looks at the end pointer and errno that the
    // conversion left. Throws for empty text, trailing characters or a range error; the handler
    // below logs the description.
    auto whole = [&](bool ok) {
      if (!ok || v.empty() || *end || errno) _com_issue_errorex(E_INVALIDARG, "the value does not fit its type");
    };
    switch (vt) {
      case VT_BOOL: {
        const std::string lower = toLowerAscii(v);
        if (lower != "true" && lower != "false" && lower != "1" && lower != "0")
          _com_issue_errorex(E_INVALIDARG, "the value is no truth value");
        value->boolVal = lower == "true" || lower == "1" ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      }
      case VT_R4:
      case VT_R8: {
        const double d = std::strtod(v.c_str(), &end);
        whole(true);
        if (vt == VT_R4) value->fltVal = float(d);
        else value->dblVal = d;
        break;
      }
      case VT_I1:
      case VT_I2:
      case VT_I4:
      case VT_INT: {
        const long long n = std::strtoll(v.c_str(), &end, 10);
        const long long low = vt == VT_I1 ? INT8_MIN : vt == VT_I2 ? INT16_MIN : INT32_MIN;
        const long long high = vt == VT_I1 ? INT8_MAX : vt == VT_I2 ? INT16_MAX : INT32_MAX;
        // The number is read as 64 bits and then held against the limits of the target: "200" is
        // refused as VT_I1, whose highest value is 127, but accepted as VT_I2.
        whole(n >= low && n <= high);
        if (vt == VT_I1) value->cVal = int8_t(n);
        else if (vt == VT_I2) value->iVal = int16_t(n);
        else value->lVal = int32_t(n);
        break;
      }
      default: {  // VT_UI1, VT_UI2, VT_UI4, VT_UINT
        // The sign is looked for in the text because strtoull accepts it and negates in unsigned
        // arithmetic: "-18446744073709551615" would come out as 1 and pass the range test. A type
        // newly added to the name table needs a case of its own, or it lands here as a 32-bit
        // unsigned number.
        const bool negative = v.find('-') != std::string::npos;
        const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        const unsigned long long high = vt == VT_UI1 ? UINT8_MAX : vt == VT_UI2 ? UINT16_MAX : UINT32_MAX;
        whole(!negative && n <= high);
        if (vt == VT_UI1) value->bVal = uint8_t(n);
        else if (vt == VT_UI2) value->uiVal = uint16_t(n);
        else value->ulVal = uint32_t(n);
        break;
      }
    }
    value->vt = vt;
    return S_OK;
  } catch (const CNamedVarTypeNotFoundException& e) {
    m_logger.write(std::string("toPropVariant: ") + e.what() + "\n");
    return E_INVALIDARG;
  } catch (const _com_error& e) {
    m_logger.write("toPropVariant: " + e.Description().str() + "\n");
    return E_INVALIDARG;
  } catch (...) {
    return logCurrentException(m_logger, "toPropVariant");
  }
}

// Reads the whole file into the document, so GetChunk and GetText do not touch the file again. A
// file that cannot be read fails the Load if readTextFile throws; a parse failure does not.
HRESULT CXMLFilter::Load(LPCOLESTR pszFileName, DWORD) {
  try {
    if (!pszFileName) return E_POINTER;
    m_logger.write(std::string("Load: ") + pszFileName + "\n");
    m_filePath = pszFileName;
    m_document = createDOMDocument(true);
    m_document->setProperty("SelectionLanguage", "XPath");
    m_document->setProperty("SelectionNamespaces",
                            "xmlns:qorxml='urn:schemas-brevimark-com:lumora:xmlfilter'");
    const std::string text = readTextFile(m_filePath);
    std::string error;
    try {
      if (m_document->loadXML(text) != VARIANT_TRUE) {
        IXMLDOMParseErrorPtr parseError = m_document->get_parseError();
        error = "XML parse error at line " + std::to_string(parseError->get_line()) +
                ", character " + std::to_string(parseError->get_linepos()) + " (file position " +
                std::to_string(parseError->get_filepos()) + "): " + parseError->get_reason() + "\n";
      }
    } catch (const _com_error& e) {
      m_logger.write(e);
      error = "loadXML failed: " + e.ErrorMessage();
    }
    if (!error.empty()) {
      m_logger.write(error);
      // The message becomes the only text node of a small substitute document, so the query below
      // and GetChunk need no special case for it. As a text node it may hold markup characters
      // from the parser's reason.
      m_document->loadXML("<error/>");
      m_document->get_documentElement()->appendChild(m_document->createTextNode(error));
    }
    // Takes the text nodes at any depth, in document order; attribute values and comments are not
    // among them.
    m_textNodes = m_document->selectNodes("//text()");
    return S_OK;
  } catch (...) {
    return logCurrentException(m_logger, "Load");
  }
}

// ---------------------------------------------------------------- CXMLProxyFilter

CXMLProxyFilter::CXMLProxyFilter() : m_logger("XPF", true, true) {}

HRESULT CXMLProxyFilter::FinalConstruct() {
  m_logger.setDirectory(filterLogDirectory());
  m_logger.write("FinalConstruct\n");
  return S_OK;
}

// The inner filter is released before its input file is deleted.
void CXMLProxyFilter::FinalRelease() {
  m_logger.write("FinalRelease\n");
  m_xmlFilter.Release();
  deleteOutput();
}

// Does nothing without a path, so callers need not know whether a converter has run. The path is
// cleared even when the deletion fails, so a failure is logged once and not tried again.
void CXMLProxyFilter::deleteOutput() {
  if (m_tempPath.empty()) return;
  // A file that is already gone counts as deleted.
  if (::unlink(m_tempPath.c_str()) != 0 && errno != ENOENT) {
    SetLastError(ERROR_ACCESS_DENIED);
    m_logger.logLastError("DeleteFile", __FILE__, __LINE__);
  }
  m_tempPath.clear();
}

// Returns its argument unchanged, so it can wrap a call in a return statement. FAILED is also true
// for the FILTER_E_ codes, which means that an ordinary FILTER_E_NO_MORE_TEXT gets a log line as
// well.
SCODE CXMLProxyFilter::inner(SCODE result, const char* prefix) {
  if (FAILED(result)) {
    std::ostringstream& line = m_logger.stream();
    line << prefix << " XML filter returned 0x" << std::hex << uint32_t(result) << "\n";
    m_logger.write(line, nullptr, -1);
  }
  return result;
}

SCODE CXMLProxyFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                            ULONG* pFlags) {
  try {
    if (!m_xmlFilter) {
      m_logger.write("Init: no XML filter\n");
      return E_FAIL;
    }
    return inner(m_xmlFilter->Init(grfFlags, cAttributes, aAttributes, pFlags), "Init:");
  } catch (...) {
    return logCurrentException(m_logger, "Init");
  }
}

SCODE CXMLProxyFilter::GetChunk(STAT_CHUNK* pStat) {
  try {
    if (!m_xmlFilter) {
      m_logger.write("GetChunk: no XML filter\n");
      return E_FAIL;
    }
    SCODE result = m_xmlFilter->GetChunk(pStat);
    // The end of the chunks is a failure code by its value but the normal end of a pass, so it is
    // taken out before inner would log it as an error.
    if (result == FILTER_E_END_OF_CHUNKS) {
      m_logger.write("GetChunk: returning FILTER_E_END_OF_CHUNKS\n");
      return result;
    }
    return inner(result, "GetChunk:");
  } catch (...) {
    return logCurrentException(m_logger, "GetChunk");
  }
}

SCODE CXMLProxyFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  try {
    if (!m_xmlFilter) {
      m_logger.write("GetText: no XML filter\n");
      return E_FAIL;
    }
    return inner(m_xmlFilter->GetText(pcwcBuffer, awcBuffer), "GetText:");
  } catch (...) {
    return logCurrentException(m_logger, "GetText");
  }
}

SCODE CXMLProxyFilter::GetValue(PROPVARIANT** ppPropValue) {
  try {
    if (!m_xmlFilter) {
      m_logger.write("GetValue: no XML filter\n");
      return E_FAIL;
    }
    return inner(m_xmlFilter->GetValue(ppPropValue), "GetValue:");
  } catch (...) {
    return logCurrentException(m_logger, "GetValue");
  }
}

HRESULT CXMLProxyFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_XMLProxyFilter;
  return S_OK;
}

HRESULT CXMLProxyFilter::Save(LPCOLESTR, BOOL) {
  deleteOutput();
  return S_OK;
}

// Names the file given to Load, not the converter's output.
HRESULT CXMLProxyFilter::GetCurFile(LPOLESTR* ppszFileName) {
  if (m_loadFilePath.empty()) {
    m_logger.write("GetCurFile: m_loadFilePath.empty()\n");
    return E_FAIL;
  }
  return taskCopy(m_loadFilePath, ppszFileName);
}

// Steps in order: drop the previous filter and output, create the inner filter, choose the
// converter by extension, run it into a fresh temporary file, load that file into the inner
// filter. The output stays on disk after success and is removed by deleteOutput.
HRESULT CXMLProxyFilter::Load(LPCOLESTR pszFileName, DWORD dwMode) {
  try {
    if (!pszFileName) return E_POINTER;
    m_xmlFilter.Release();
    // Has to come before m_tempPath is assigned again, or the earlier output would be left behind
    // with nothing pointing to it.
    deleteOutput();
    m_loadFilePath = pszFileName;
    HRESULT hr = m_xmlFilter.CoCreateInstance(CLSID_XMLFilter, nullptr, CLSCTX_ALL);
    if (FAILED(hr) || !m_xmlFilter) {
      m_logger.write("Load: failed to instanstiate XML filter\n");
      return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    // The converter is looked up with the leading dot; a name without an extension is looked up as
    // ".".
    const std::string extension = "." + getFileExtension(m_loadFilePath);
    const auto command = converterCommand(extension);
    if (!command) {
      m_logger.write("Load: no XML filter is installed for " + extension + "\n");
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::string temp;
    // With 0 as the number, GetTempFileName picks an unused name and creates the file, so from
    // here on there is something to delete.
    if (GetTempFileNameW(temporaryFolder().c_str(), "XML", 0, temp) == 0)
      _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
    // Recorded before the converter starts, so that the error returns and the exception handler
    // below can remove the file.
    m_tempPath = temp;
    const std::vector<std::string> argv = converterArguments(*command, m_loadFilePath);
    hr = runConverter(argv, m_tempPath, converterTimeoutMs());
    if (FAILED(hr)) {
      std::ostringstream& line = m_logger.stream();
      line << "Load: converter " << (argv.empty() ? "" : argv[0]) << " failed 0x" << std::hex
           << uint32_t(hr) << "\n";
      m_logger.write(line, nullptr, -1);
      deleteOutput();
      return hr;
    }
    CComPtr<IPersistFile> persist;
    m_xmlFilter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    // The query's result code is not looked at; a null pointer stands for a filter without
    // IPersistFile.
    hr = persist ? persist->Load(m_tempPath.c_str(), dwMode) : E_NOINTERFACE;
    if (FAILED(hr)) {
      std::ostringstream& line = m_logger.stream();
      line << "Load: XML filter returned 0x" << std::hex << uint32_t(hr) << "\n";
      m_logger.write(line, nullptr, -1);
      deleteOutput();
      return hr;
    }
    return S_OK;
  } catch (...) {
    deleteOutput();
    return logCurrentException(m_logger, "Load");
  }
}

}  // namespace qorfilters
