// The Internet shortcut filter (".url"): a shortcut holds only an address,
// so an HTML page is indexed in its place: the local copy of the page that
// the system saved (section "Lumora", key "HTMLFILE"), or, while there is
// none, a placeholder page written by the filter and titled with the
// shortcut's name. Every IFilter call then goes to the HTML filter.
//
// A shortcut comes from anywhere: "HTMLFILE" is taken only when it names a
// file inside the folder where the system saves pages (the installation's
// application-data folder + "favorites"); the placeholder's title is
// escaped, and each placeholder has a name of its own in the settings
// server's temporary folder (deleted by Save or at the end of the object).
#pragma once

#include "filters/lumorafilter.h"
#include "filters/qorfilters.h"
#include "platform/com/object.h"
#include "platform/index/filter.h"

#include <string>

namespace qorfilters {

inline constexpr CLSID CLSID_URLFilePersistentHandler =
    makeGuid("7A0A1557-46F8-4687-8512-456CD892A6D0");

// Text with &, <, >, " and ' written as HTML character references.
std::string htmlEscape(const std::string& text);
// The value of `key` in `section` of an INI text ("" when missing).
std::string iniValue(const std::string& text, const std::string& section, const std::string& key);

class CURLFilter : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CURLFilter, &CLSID_URLFilter>,
                   public IDispatchImpl<IURLFilter>,
                   public IFilter,
                   public IPersistFile,
                   public ILumoraFilter {
 public:
  ~CURLFilter();
  BEGIN_COM_MAP(CURLFilter)
    COM_INTERFACE_ENTRY(IURLFilter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
    COM_INTERFACE_ENTRY(ILumoraFilter)
  END_COM_MAP()

  // IFilter: passed to the HTML filter; E_FAIL before a successful Load.
  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) override;
  // IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return E_FAIL; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  // Deletes the placeholder page when this object wrote one.
  HRESULT Save(LPCOLESTR, BOOL) override;
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;
  // ILumoraFilter
  HRESULT forceThumbnail(BOOL* force) override;

  // The page being filtered and whether it is a placeholder (tests).
  const std::string& htmlPath() const { return m_htmlPath; }
  bool htmlWritten() const { return m_htmlWritten; }

 private:
  HRESULT load(const std::string& path, DWORD dwMode);
  void deletePlaceholder();

  std::string m_shortcutPath;
  std::string m_htmlPath;
  bool m_htmlWritten = false;
  CComPtr<IFilter> m_spIFilter;
  CComPtr<IPersistFile> m_spPersist;
  bool m_forceThumbnail = false;
};

}  // namespace qorfilters
