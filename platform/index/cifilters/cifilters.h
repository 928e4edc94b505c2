// The filters that come with the content index (libcifilters.so): plain
// text, HTML, Internet mail (".eml") and the null filter, registered under
// the persistent handlers that the system's own filters look up.
#pragma once

#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/index/chunkfilter.h"

namespace cifilters {

// Plain text: the file's text as contents. UTF-8, or UTF-16 / UTF-8 with a
// byte-order mark; any other bytes are read as Windows-1252.
inline constexpr CLSID CLSID_TextFilter = makeGuid("44D13364-3F83-4403-A9C4-F4D37850625A");
inline constexpr CLSID CLSID_TextPersistentHandler =
    makeGuid("37FD0333-9707-4E59-B451-FF682511C64A");
// HTML: the body's visible text as contents, the title as the summary
// information title (DOCTITLE).
inline constexpr CLSID CLSID_HtmlFilter = makeGuid("E0CA5340-4534-11CF-B952-00AA0051FE20");
inline constexpr CLSID CLSID_HtmlPersistentHandler =
    makeGuid("EEC97550-47A9-11CF-B952-00AA0051FE20");
// Internet mail: the message's text parts as contents; subject and from as
// properties 5 and 6 of the mail header set, "To" and "Cc" as its named
// properties.
inline constexpr CLSID CLSID_MailFilter = makeGuid("5645C8C2-E277-11CF-8FDA-00AA00A14F93");
inline constexpr CLSID CLSID_MailPersistentHandler =
    makeGuid("5645C8C4-E277-11CF-8FDA-00AA00A14F93");
// Null: no text and no values; the file's own properties alone.
inline constexpr CLSID CLSID_NullFilter = makeGuid("0FD559F2-4673-4FDA-8CB1-C6CE0FF764CE");

template <class T, const CLSID* clsid>
class FilterObject : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<T, clsid>,
                     public ci::ChunkFilter {
 public:
  DECLARE_NOT_AGGREGATABLE(T)
  BEGIN_COM_MAP(FilterObject)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  HRESULT GetClassID(CLSID* pClassID) override {
    if (!pClassID) return E_POINTER;
    *pClassID = *clsid;
    return S_OK;
  }
};

class CTextFilter : public FilterObject<CTextFilter, &CLSID_TextFilter> {
 protected:
  HRESULT prepare(const std::string& path) override;
};

class CHtmlFilter : public FilterObject<CHtmlFilter, &CLSID_HtmlFilter> {
 protected:
  HRESULT prepare(const std::string& path) override;
};

class CMailFilter : public FilterObject<CMailFilter, &CLSID_MailFilter> {
 protected:
  HRESULT prepare(const std::string& path) override;
};

class CNullFilter : public FilterObject<CNullFilter, &CLSID_NullFilter> {
 protected:
  HRESULT prepare(const std::string&) override { return S_OK; }
};

// Reads a whole file (at most `limit` bytes; *truncated says whether it
// holds more). HRESULT of the failure.
HRESULT readFile(const std::string& path, size_t limit, std::string* bytes, bool* truncated = nullptr);
// Text of unknown encoding as UTF-8 (see CTextFilter).
std::string decodeText(const std::string& bytes);
// The visible text of an HTML document and its title.
// *cut says whether nesting too deep was left out.
void htmlText(const std::string& html, const char* encoding, std::string* text, std::string* title,
              bool* cut = nullptr);

}  // namespace cifilters
