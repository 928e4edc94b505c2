// The XML filters.
//
// CXMLFilter is the persistent handler of ".xml" files: it parses the file
// and hands every text node of the document out as a text chunk of the
// contents. A file that does not parse is still filtered: its one text is
// the parse error.
//
// CXMLProxyFilter serves extensions for which an outside converter (an
// installed XML filter, converter.h) is chosen: it runs the converter on
// the file, captures its output in a temporary file and lets a CXMLFilter
// filter that file.
#pragma once

#include "filters/qorfilters.h"
#include "platform/com/object.h"
#include "platform/index/filter.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <string>

namespace qorfilters {

class CXMLFilter : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CXMLFilter, &CLSID_XMLFilter>,
                   public IFilter,
                   public IPersistFile {
 public:
  CXMLFilter();
  BEGIN_COM_MAP(CXMLFilter)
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

  // The property a property element names: its "id" (a number, in the
  // system's property set unless "propset" names another) or its "name"
  // (the named-property table's, or a name in the set "propset" names).
  // E_INVALIDARG, logged, when it names neither. A name's text stays with
  // the filter until the next conversion.
  HRESULT toPropSpec(const MSXML2::IXMLDOMElementPtr& element, FULLPROPSPEC* spec);
  // The typed value of a property element: "value" read as "type" (a name
  // of the type table, VT_LPWSTR by default). E_INVALIDARG, logged, without
  // a value or with a value its type cannot hold. The value is the
  // caller's, as GetValue's is (PropVariantClear, then CoTaskMemFree).
  HRESULT toPropVariant(const MSXML2::IXMLDOMElementPtr& element, PROPVARIANT** result);

 private:
  HRESULT convertValue(const MSXML2::IXMLDOMElementPtr& element, PROPVARIANT* value);

  CSimpleLogger m_logger;
  ULONG m_chunkId = 0;
  // The name of the last property converted by name.
  std::string m_propertyName;
  MSXML2::IXMLDOMDocument2Ptr m_document;
  MSXML2::IXMLDOMNodeListPtr m_textNodes;
  std::string m_filePath;
  std::string m_text;
  ULONG m_textPosition = 0;
};

class CXMLProxyFilter : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CXMLProxyFilter, &CLSID_XMLProxyFilter>,
                        public IFilter,
                        public IPersistFile {
 public:
  CXMLProxyFilter();
  BEGIN_COM_MAP(CXMLProxyFilter)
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
  HRESULT Save(LPCOLESTR, BOOL) override;
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

 private:
  void deleteOutput();
  // Logs a failing result of the inner filter under `prefix`.
  SCODE inner(SCODE result, const char* prefix);

  CSimpleLogger m_logger;
  CComPtr<IFilter> m_xmlFilter;
  std::string m_loadFilePath;
  std::string m_tempPath;
};

}  // namespace qorfilters
