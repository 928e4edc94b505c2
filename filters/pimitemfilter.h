// The PIM item filter (".qzcontact", ".qzevent", ".qznote", ".qztask"
// stubs): the PIM server writes the item as an XML document into a private
// temporary file, the ".xml" filter reads it, and the filter adds the file
// size (15), the item's status (18), the whole item XML as summary (6), its
// title (11) and the size again as the item's message size (13).
#pragma once

#include "filters/abstractproxyfilter.h"
#include "filters/qorfilters.h"
#include "platform/com/object.h"

namespace qorfilters {

inline constexpr CLSID CLSID_PimPersistentHandler = makeGuid("EBEDC252-296C-11D7-B3F4-00D009EF4932");

class CPimFilter : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CPimFilter, &CLSID_PimFilter>,
                   public CAbstractProxyFilter {
 public:
  CPimFilter() : CAbstractProxyFilter("PIM") {}
  BEGIN_COM_MAP(CPimFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  using CAbstractProxyFilter::FinalConstruct;
  using CAbstractProxyFilter::FinalRelease;

 protected:
  const CLSID& classId() const override { return CLSID_PimFilter; }
  HRESULT getPropertyChunk(ULONG index, STAT_CHUNK* chunk) override;
  HRESULT getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) override;
  HRESULT loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) override;
  std::string getProxiedFilterClsid() override { return proxiedFilterClsid(kXmlFilterDefaults); }

 private:
  void readItemProperties(const std::string& path);

  uint32_t m_fileSize = 0;
  std::string m_status, m_summary, m_title;
};

}  // namespace qorfilters
