// The feed item filter (".qzitem") and the web page filter (".qzhttp").
//
// A feed item is an XML document: the ".xml" filter reads the file itself,
// and the filter adds the feed's name (16) and address (17), the file size
// (15), the feed name again as sender (12), a plain-text summary of the
// description (6) and a title (11). A saved web page is copied to a private
// temporary file that the ".htm" filter reads; the filter adds its size
// (15).
#pragma once

#include "filters/abstractproxyfilter.h"
#include "filters/qorfilters.h"
#include "platform/com/object.h"

namespace qorfilters {

inline constexpr CLSID CLSID_FeedItemPersistentHandler =
    makeGuid("32E04D1D-5E47-11D7-B40F-00D009EF4932");
inline constexpr CLSID CLSID_HttpPersistentHandler = makeGuid("32E04D1B-5E47-11D7-B40F-00D009EF4932");

// The text unchanged when it has at most `limit` characters; else cut
// after the last blank within the first `limit` characters, or to
// limit - 3 characters, followed by "...". Characters, not bytes, count.
std::string shortenText(const std::string& text, size_t limit);
// A description as plain text: line breaks dropped, runs of blanks made
// one, tags removed; the walk stops once the text exceeds 320 characters,
// and the result is shortened to 320.
std::string summaryOfDescription(const std::string& description);

class CFeedItemFilter : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CFeedItemFilter, &CLSID_FeedItemFilter>,
                        public CAbstractProxyFilter {
 public:
  CFeedItemFilter() : CAbstractProxyFilter("ITM") {}
  BEGIN_COM_MAP(CFeedItemFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  using CAbstractProxyFilter::FinalConstruct;
  using CAbstractProxyFilter::FinalRelease;

 protected:
  const CLSID& classId() const override { return CLSID_FeedItemFilter; }
  HRESULT getPropertyChunk(ULONG index, STAT_CHUNK* chunk) override;
  HRESULT getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) override;
  HRESULT loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) override;
  std::string getProxiedFilterClsid() override { return proxiedFilterClsid(kXmlFilterDefaults); }

 private:
  void readItemProperties(const std::string& path);

  uint32_t m_fileSize = 0;
  std::string m_feedName, m_feedUrl, m_summary, m_title;
};

class CHttpItemFilter : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHttpItemFilter, &CLSID_HttpItemFilter>,
                        public CAbstractProxyFilter {
 public:
  CHttpItemFilter() : CAbstractProxyFilter("HTP") {}
  BEGIN_COM_MAP(CHttpItemFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  using CAbstractProxyFilter::FinalConstruct;
  using CAbstractProxyFilter::FinalRelease;

 protected:
  const CLSID& classId() const override { return CLSID_HttpItemFilter; }
  HRESULT getPropertyChunk(ULONG index, STAT_CHUNK* chunk) override;
  HRESULT getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) override;
  HRESULT loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) override;
  std::string getProxiedFilterClsid() override { return proxiedFilterClsid(kHtmFilterDefaults); }

 private:
  uint32_t m_fileSize = 0;
};

}  // namespace qorfilters
