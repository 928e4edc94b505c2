// The mail item filter (".qzm" stubs): the message server of the source
// monitors writes the whole message into a private temporary file, the
// ".eml" filter reads it, and the filter adds the attachment count (9),
// the attachment names joined by "|" (10) and the message size (13).
#pragma once

#include "filters/abstractproxyfilter.h"
#include "filters/qorfilters.h"
#include "platform/com/object.h"

namespace qorfilters {

inline constexpr CLSID CLSID_MessagePersistentHandler =
    makeGuid("8AED2655-017E-11D7-B3E2-00D009EF4932");

class CEmailFilter : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CEmailFilter, &CLSID_EmailFilter>,
                     public CAbstractProxyFilter {
 public:
  CEmailFilter() : CAbstractProxyFilter("EML") {}
  BEGIN_COM_MAP(CEmailFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  using CAbstractProxyFilter::FinalConstruct;
  using CAbstractProxyFilter::FinalRelease;

 protected:
  const CLSID& classId() const override { return CLSID_EmailFilter; }
  HRESULT getPropertyChunk(ULONG index, STAT_CHUNK* chunk) override;
  HRESULT getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) override;
  HRESULT loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) override;
  std::string getProxiedFilterClsid() override { return proxiedFilterClsid(kEmlFilterDefaults); }

 private:
  uint32_t m_messageSize = 0;
  std::string m_attachmentCount = "0";
  std::string m_attachmentNames;
};

}  // namespace qorfilters
