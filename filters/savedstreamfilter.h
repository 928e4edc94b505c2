// The saved-stream filter (".qzs"): a saved stream is indexed by its name
// and description, read through the stream class, as one text chunk
// " name - description" (" name" without a description). A file that
// cannot be read gives a single blank.
#pragma once

#include "filters/qorfilters.h"
#include "platform/com/object.h"
#include "platform/index/filter.h"

#include <string>

namespace qorfilters {

inline constexpr CLSID CLSID_QzsPersistentHandler = makeGuid("9904CB72-7FC7-489D-A836-B4109CC4427A");

class CQzsFilter : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CQzsFilter, &CLSID_QzsFilter>,
                   public IDispatchImpl<IQzsFilter>,
                   public IFilter,
                   public IPersistFile {
 public:
  BEGIN_COM_MAP(CQzsFilter)
    COM_INTERFACE_ENTRY(IQzsFilter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

  // IFilter
  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION, REFIID, void**) override { return E_NOTIMPL; }
  // IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return E_FAIL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

 private:
  void readFile();

  std::string m_fileName;
  std::string m_longPath;
  std::string m_streamName;
  std::string m_streamDescription;
  std::string m_text;
  ULONG m_chunkId = 1;
  int m_chunkKind = -1;
  bool m_contentWanted = false, m_contentDone = false;
  bool m_propertiesWanted = false, m_propertiesDone = false;
  bool m_textGiven = false, m_valuesGiven = false;
  bool m_valueGiven = false;
  bool m_parsed = false;
};

}  // namespace qorfilters
