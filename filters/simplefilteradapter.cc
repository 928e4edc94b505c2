/*
 * Puts a plug-in's chunks behind IFilter. Load finds the plug-in class for the file's extension in
 * the registry, creates the plug-in and passes it the path, so it has to succeed before GetChunk
 * can deliver. GetChunk lets the plug-in fill m_chunk and turns that record into the caller's
 * chunk description; GetText then copies out the text in pieces, and GetValue gives the value
 * away. Memory in m_chunk belongs to the adapter until it is handed over or freed by releaseChunk.
 */
#include "filters/simplefilteradapter.h"

#include "filters/filterlog.h"
#include "filters/properties.h"
#include "runtime/files.h"
#include "runtime/registrykey.h"

#include <cstring>

namespace qorfilters {

namespace {

// Ends in the dot of the extension, so createSimpleFilter appends the extension alone.
constexpr const char kAdapterKey[] = "Software\\QOR\\Lumora\\Filters\\SimpleFileFilterAdapter\\.";

std::string describe(const FULLPROPSPEC& a) {
  std::ostringstream text;
  text << a.guidPropSet << " ";
  // ulKind tells which member of the union holds: the name pointer or the number. Reading the
  // other one would log nonsense or follow a number as a pointer.
  if (a.psProperty.ulKind == PRSPEC_LPWSTR)
    text << (a.psProperty.lpwstr ? a.psProperty.lpwstr : "");
  else
    text << a.psProperty.propid;
  return text.str();
}

}  // namespace

CSimpleFileFilterAdapter::CSimpleFileFilterAdapter()
    : m_propertySetId(*guidFromString(kLumoraPropertySetText)), m_logger("SFF", true, true) {}

CSimpleFileFilterAdapter::~CSimpleFileFilterAdapter() { releaseChunk(); }

HRESULT CSimpleFileFilterAdapter::FinalConstruct() {
  try {
    m_logger.setDirectory(filterLogDirectory());
    m_logger.write("FinalConstruct\n");
    return S_OK;
  } catch (...) {
    return logCurrentException(m_logger, "FinalConstruct");
  }
}

void CSimpleFileFilterAdapter::FinalRelease() {
  m_logger.write("FinalRelease\n");
  releaseChunk();
  m_filter.Release();
}

void CSimpleFileFilterAdapter::releaseChunk() {
  // PropVariantClear frees what the value points to, CoTaskMemFree the PROPVARIANT itself. The
  // record is zeroed afterwards, so a second call, as from the destructor after FinalRelease,
  // finds only null pointers, which CoTaskMemFree accepts.
  if (m_chunk.value) {
    PropVariantClear(m_chunk.value);
    CoTaskMemFree(m_chunk.value);
  }
  CoTaskMemFree(m_chunk.name);
  CoTaskMemFree(m_chunk.text);
  m_chunk = SIMPLE_CHUNK{};
  m_attribute = FULLPROPSPEC{};
  m_attributeName.clear();
}

SCODE CSimpleFileFilterAdapter::Init(ULONG, ULONG, const FULLPROPSPEC*, ULONG* pFlags) {
  // With the count at 0, GetText and GetValue report no text and no values until the next
  // GetChunk. Chunk ids start again at 1.
  m_chunkCount = 0;
  m_lastChunkId = 0;
  if (pFlags) *pFlags = IFILTER_FLAGS_OLE_PROPERTIES;
  return S_OK;
}

CHUNK_BREAKTYPE CSimpleFileFilterAdapter::getBreakType(ULONG breakType) {
  // The plug-in's numbers 0 to 4 match CHUNK_BREAKTYPE and are cast as they are. A 5 is logged as
  // 0x5 and treated as a sentence break.
  if (breakType <= CHUNK_EOC) return CHUNK_BREAKTYPE(breakType);
  std::ostringstream& line = m_logger.stream();
  line << "getBreakType: invalid break type 0x" << std::hex << breakType << "\n";
  m_logger.write(line, nullptr, -1);
  return CHUNK_EOS;
}

// Chooses the property in three steps: no name means the contents; a name with a property set of
// its own is used with that set; a name without one is looked up among the known properties, and
// if it is unknown it goes under m_propertySetId. It takes the name out of m_chunk, so it can run
// only once per chunk.
FULLPROPSPEC CSimpleFileFilterAdapter::makePropertySpec() {
  FULLPROPSPEC spec;
  if (!m_chunk.name) {
    spec.guidPropSet = PSGUID_STORAGE;
    spec.psProperty.ulKind = PRSPEC_PROPID;
    spec.psProperty.propid = PID_STG_CONTENTS;
    return spec;
  }
  const std::string name = m_chunk.name;
  CoTaskMemFree(m_chunk.name);
  // Without this, releaseChunk would free the name a second time.
  m_chunk.name = nullptr;
  if (m_chunk.propertySet != GUID{}) {
    spec.guidPropSet = m_chunk.propertySet;
  } else {
    try {
      return CNamedProperties::lookup(name);
    } catch (const CNamedPropertyNotFoundException& e) {
      m_logger.write(e);
      spec.guidPropSet = m_propertySetId;
    }
  }
  // The name stays here until the next chunk: the caller holds the
  // description that points at it.
  m_attributeName = name;
  spec.psProperty.ulKind = PRSPEC_LPWSTR;
  spec.psProperty.lpwstr = m_attributeName.data();
  return spec;
}

SCODE CSimpleFileFilterAdapter::GetChunk(STAT_CHUNK* pStat) {
  try {
    if (!pStat) return E_POINTER;
    ++m_chunkCount;
    // Has to come before the presets below, since it zeroes the whole record. It also ends the
    // life of the name that the previous chunk description points at.
    releaseChunk();
    m_text.clear();
    m_textPosition = 0;
    m_chunk.breakType = CHUNK_EOS;
    m_chunk.locale = GetSystemDefaultLCID();
    if (!m_filter) return E_POINTER;
    HRESULT hr = m_filter->GetChunk(&m_chunk);
    if (hr == FILTER_E_END_OF_CHUNKS) {
      m_logger.write("GetChunk: returning FILTER_E_END_OF_CHUNKS\n");
      return hr;
    }
    if (FAILED(hr)) {
      std::ostringstream& line = m_logger.stream();
      line << "GetChunk: ISimpleFileFilter::GetChunk returned 0x" << std::hex << uint32_t(hr)
           << "\n";
      m_logger.write(line, nullptr, -1);
      return hr;
    }
    m_attribute = makePropertySpec();
    // Counted only once the plug-in has delivered and the property is known, so failed calls use
    // up no id.
    ++m_lastChunkId;
    pStat->idChunk = pStat->idChunkSource = m_lastChunkId;
    pStat->breakType = getBreakType(m_chunk.breakType);
    pStat->flags = CHUNK_VALUE;
    pStat->locale = m_chunk.locale;
    pStat->attribute = m_attribute;
    pStat->cwcStartSource = pStat->cwcLenSource = 0;
    // Text wins over a value when the plug-in set both. An empty string still makes a text chunk,
    // for which GetText answers FILTER_E_NO_MORE_TEXT.
    if (m_chunk.text) {
      pStat->flags = CHUNK_TEXT;
      m_text = m_chunk.text;
      m_textPosition = 0;
      CoTaskMemFree(m_chunk.text);
      m_chunk.text = nullptr;
    }
    m_logger.write("GetChunk: " + describe(m_attribute) +
                   (pStat->flags == CHUNK_TEXT ? " (text)\n" : " (value)\n"));
    return S_OK;
  } catch (...) {
    return logCurrentException(m_logger, "GetChunk");
  }
}

SCODE CSimpleFileFilterAdapter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (m_chunkCount == 0) return FILTER_E_NO_TEXT;
  if (m_textPosition >= m_text.size()) return FILTER_E_NO_MORE_TEXT;
  if (!pcwcBuffer || !awcBuffer) return E_POINTER;
  const size_t n = textThatFits(m_text, m_textPosition, *pcwcBuffer);
  std::memcpy(awcBuffer, m_text.data() + m_textPosition, n);
  *pcwcBuffer = ULONG(n);
  // The position counts bytes of m_text, and no terminator is written, so the returned count alone
  // tells the length. Ten bytes taken in pieces of four give S_OK at 4 and 8, and
  // FILTER_S_LAST_TEXT at 10.
  m_textPosition += ULONG(n);
  return m_textPosition < m_text.size() ? S_OK : FILTER_S_LAST_TEXT;
}

SCODE CSimpleFileFilterAdapter::GetValue(PROPVARIANT** ppPropValue) {
  try {
    if (m_chunkCount == 0) return FILTER_E_NO_VALUES;
    if (!ppPropValue) return E_POINTER;
    if (m_chunk.value) {
      *ppPropValue = m_chunk.value;
      // The caller owns the value from here on. The null keeps releaseChunk from freeing it and
      // makes the next GetValue report that there are no more.
      m_chunk.value = nullptr;
      m_logger.write("GetValue: " + describe(m_attribute) + ", value = " +
                     ((*ppPropValue)->vt == VT_LPWSTR && (*ppPropValue)->pwszVal
                          ? std::string((*ppPropValue)->pwszVal)
                          : "vt " + std::to_string((*ppPropValue)->vt)) +
                     "\n");
      return S_OK;
    }
    m_logger.write("GetValue: returning FILTER_E_NO_MORE_VALUES\n");
    return FILTER_E_NO_MORE_VALUES;
  } catch (...) {
    return logCurrentException(m_logger, "GetValue");
  }
}

HRESULT CSimpleFileFilterAdapter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_SimpleFileFilterAdapter;
  return S_OK;
}

HRESULT CSimpleFileFilterAdapter::GetCurFile(LPOLESTR* ppszFileName) {
  if (m_filePath.empty()) {
    m_logger.write("GetCurFile: m_filePath.empty()\n");
    return E_FAIL;
  }
  if (!ppszFileName) return E_POINTER;
  *ppszFileName = CoTaskMemStrdup(m_filePath.c_str());
  return *ppszFileName ? S_OK : E_OUTOFMEMORY;
}

void CSimpleFileFilterAdapter::createSimpleFilter() {
  QOR::CRegistryKey key(HKEY_LOCAL_MACHINE, kAdapterKey + getFileExtension(m_filePath), KEY_READ);
  const std::string name = key.getString("");
  // The plug-in of an earlier Load goes first, so if a step below fails, m_filter is empty and
  // does not hold the plug-in of another file.
  m_filter.Release();
  CLSID clsid{};
  HRESULT hr = CLSIDFromString(name.c_str(), &clsid);
  if (FAILED(hr)) throw hr;
  hr = m_filter.CoCreateInstance(clsid, nullptr, CLSCTX_ALL);
  // A class without the plug-in interface is no exception: m_filter stays null and Load reports
  // that case itself. Other failures are thrown as an HRESULT and end in Load's handler.
  if (FAILED(hr) && hr != E_NOINTERFACE) throw hr;
}

HRESULT CSimpleFileFilterAdapter::Load(LPCOLESTR pszFileName, DWORD) {
  try {
    if (!pszFileName) return E_POINTER;
    // Set before the plug-in is created, because createSimpleFilter takes the extension from it.
    m_filePath = pszFileName;
    createSimpleFilter();
    if (!m_filter) {
      m_logger.write("Load: failed to instanstiate ISimpleFileFilter\n");
      return E_FAIL;
    }
    HRESULT hr = m_filter->Load(m_filePath.c_str());
    if (FAILED(hr)) {
      std::ostringstream& line = m_logger.stream();
      line << "Load: ISimpleFileFilter::Load returned 0x" << std::hex << uint32_t(hr) << "\n";
      m_logger.write(line, nullptr, -1);
    }
    return hr;
  } catch (...) {
    return logCurrentException(m_logger, "Load");
  }
}

}  // namespace qorfilters
