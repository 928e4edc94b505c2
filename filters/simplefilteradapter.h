// CSimpleFileFilterAdapter: the IFilter in front of simple filter
// plug-ins (simplefilter.h). It creates the plug-in chosen for the file's
// extension (HKEY_LOCAL_MACHINE
// "Software\QOR\Lumora\Filters\SimpleFileFilterAdapter\.<ext>", a braced
// class id or a ProgID), loads it with the file and hands its chunks out.
//
// A property name a chunk carries stays valid until the next GetChunk (or
// the object's release), since the caller may still hold the chunk
// description; a value the caller did not fetch is freed at the next
// GetChunk.
#pragma once

#include "filters/qorfilters.h"
#include "filters/simplefilter.h"
#include "platform/com/object.h"
#include "runtime/logger.h"

#include <string>

namespace qorfilters {

class CSimpleFileFilterAdapter : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CSimpleFileFilterAdapter,
                                                    &CLSID_SimpleFileFilterAdapter>,
                                 public IFilter,
                                 public IPersistFile {
 public:
  CSimpleFileFilterAdapter();
  ~CSimpleFileFilterAdapter();

  BEGIN_COM_MAP(CSimpleFileFilterAdapter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION, REFIID, void**) override { return E_NOTIMPL; }

  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return S_OK; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

 private:
  void createSimpleFilter();
  FULLPROPSPEC makePropertySpec();
  CHUNK_BREAKTYPE getBreakType(ULONG breakType);
  // Frees what the last chunk left: its name and an unfetched value.
  void releaseChunk();

  GUID m_propertySetId;
  CSimpleLogger m_logger;
  LONG m_chunkCount = 0;
  ULONG m_lastChunkId = 0;
  SIMPLE_CHUNK m_chunk{};
  FULLPROPSPEC m_attribute;
  std::string m_attributeName;  // keeps a named attribute's name for the caller
  CComPtr<ISimpleFileFilter> m_filter;
  std::string m_filePath;
  std::string m_text;
  ULONG m_textPosition = 0;
};

}  // namespace qorfilters
