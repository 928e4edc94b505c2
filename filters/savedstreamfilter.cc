/*
 * Offers a saved stream file to an indexer as one text chunk or as one title value. Load only
 * keeps the path, Init decides from the attributes or flags what is wanted, and the first GetChunk
 * with something to give reads the document through readFile. GetChunk records the kind of chunk
 * in m_chunkKind, 1 for text and 2 for the title, and GetText and GetValue answer only for their
 * own kind. They also set the done flags that end the run, so a chunk that was not fetched is
 * offered again under a new id.
 */
#include "filters/savedstreamfilter.h"

#include "filters/easyfilterbase.h"
#include "runtime/files.h"
#include "viewer/search/lumorastream.h"

namespace qorfilters {

HRESULT CQzsFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_QzsFilter;
  return S_OK;
}

HRESULT CQzsFilter::Load(LPCOLESTR pszFileName, DWORD) {
  if (!pszFileName) return E_POINTER;
  m_fileName = pszFileName;
  return S_OK;
}

HRESULT CQzsFilter::GetCurFile(LPOLESTR* ppszFileName) {
  return easyfilter::copyCurFile(m_fileName, ppszFileName);
}

SCODE CQzsFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                       ULONG* pFlags) {
  m_chunkKind = -1;
  m_chunkId = 1;
  m_contentWanted = m_contentDone = m_propertiesWanted = m_propertiesDone = false;
  // A list of attributes takes precedence over the flags. Only the contents attribute is looked
  // for: a list without it leaves both wanted flags false, and GetChunk then reports the end at
  // once.
  if (cAttributes > 0) {
    if (!aAttributes) return E_INVALIDARG;
    for (ULONG i = 0; i < cAttributes; ++i) {
      const FULLPROPSPEC& a = aAttributes[i];
      if (a.guidPropSet == PSGUID_STORAGE && a.psProperty.ulKind == PRSPEC_PROPID &&
          a.psProperty.propid == PID_STG_CONTENTS)
        m_contentWanted = true;
    }
  } else if (grfFlags == 0) {
    m_contentWanted = true;
  } else {
    m_propertiesWanted = true;
    m_contentWanted = (grfFlags & IFILTER_INIT_APPLY_INDEX_ATTRIBUTES) != 0;
  }
  m_longPath = getLongPath(m_fileName);
  // Drops the four-character long-path prefix, so "\\?\C:\a.qzs" is loaded as "C:\a.qzs".
  if (m_longPath.rfind("\\\\?\\", 0) == 0) m_longPath.erase(0, 4);
  if (pFlags) *pFlags = IFILTER_FLAGS_OLE_PROPERTIES;
  m_text.clear();
  m_textGiven = m_valuesGiven = false;
  return S_OK;
}

void CQzsFilter::readFile() {
  m_streamName.clear();
  m_streamDescription.clear();
  try {
    CLumoraStream stream;
    MSXML2::IXMLDOMDocument2Ptr doc = stream.getDocument();
    if (doc && doc->load(_variant_t(m_longPath)) == VARIANT_TRUE) {
      m_streamName = stream.getName();
      m_streamDescription = stream.getDescription();
    }
  } catch (...) {
    // What was taken before the failure stays.
  }
  // Set after a failure too, so that an unreadable file is not tried again at each GetChunk.
  m_parsed = true;
}

SCODE CQzsFilter::GetChunk(STAT_CHUNK* pStat) {
  if (!pStat) return E_POINTER;
  if ((m_contentWanted && m_contentDone) || (m_propertiesWanted && m_propertiesDone) ||
      (!m_contentWanted && !m_propertiesWanted))
    return FILTER_E_END_OF_CHUNKS;
  if (!m_parsed) readFile();
  m_chunkKind = -1;
  *pStat = STAT_CHUNK{};
  if (!m_textGiven && m_contentWanted && !m_contentDone) {
    // The leading blank keeps m_text from being empty even when nothing could be read, so GetText
    // still has one character to give and ends with FILTER_S_LAST_TEXT.
    m_text = " " + m_streamName;
    if (!m_streamDescription.empty()) m_text += " - " + m_streamDescription;
    pStat->attribute.guidPropSet = PSGUID_STORAGE;
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = PID_STG_CONTENTS;
    pStat->flags = CHUNK_TEXT;
    m_chunkKind = 1;
  } else if (!m_valuesGiven && m_propertiesWanted && !m_propertiesDone) {
    // One title value: the stream's name.
    pStat->attribute.guidPropSet = FMTID_SummaryInformation;
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = PIDSI_TITLE;
    pStat->flags = CHUNK_VALUE;
    m_chunkKind = 2;
    m_valueGiven = false;
  } else {
    return FILTER_E_END_OF_CHUNKS;
  }
  pStat->idChunk = pStat->idChunkSource = m_chunkId++;
  pStat->breakType = CHUNK_NO_BREAK;
  pStat->locale = easyfilter::kSystemDefaultLocale;
  return S_OK;
}

SCODE CQzsFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (!pcwcBuffer || !awcBuffer) return E_POINTER;
  if (!m_contentWanted || m_chunkKind != 1) return FILTER_E_NO_MORE_TEXT;
  if (m_text.empty()) {
    m_contentDone = m_textGiven = true;
    return FILTER_E_NO_TEXT;
  }
  easyfilter::giveText(m_text, pcwcBuffer, awcBuffer);
  // What is still in m_text waits for the next GetText; S_OK tells the caller to come back for it.
  if (m_text.empty()) {
    m_contentDone = m_textGiven = true;
    return FILTER_S_LAST_TEXT;
  }
  return S_OK;
}

SCODE CQzsFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  if (!m_propertiesWanted || m_valuesGiven || m_chunkKind != 2) return FILTER_E_NO_VALUES;
  if (m_propertiesDone || m_valueGiven) return FILTER_E_NO_MORE_VALUES;
  PROPVARIANT* pv = easyfilter::newStringValue(m_streamName);
  if (!pv) return E_OUTOFMEMORY;
  *ppPropValue = pv;
  m_valueGiven = true;
  m_propertiesDone = true;
  return S_OK;
}

}  // namespace qorfilters
