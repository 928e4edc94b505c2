// CLumoraCISProxyFilter: the filter that registration puts in front of the
// filter of every persistent handler. The content index creates it for
// every document; it creates the extension's own ("native") filter, whose
// class id the registration saved beside it, passes the native chunk
// stream through unchanged (noting a few properties on the way), asks the
// indexing service's filter hook for the document's identifier, and then
// appends one value chunk per indexed field of the field-property map (the
// system property set) and a chunk with the file's own keywords.
//
// A file that lies in no catalog of the system is passed through: every
// IFilter call goes straight to the native filter.
//
// Process-wide, made by the first object and then only read: the "CIS"
// section of the installation settings (from the indexing service's
// SystemProperties), the MIME type table object (scriptable tools'
// MimeTypes) and the attribute word table.
#pragma once

#include "filters/qorfilters.h"
#include "platform/com/object.h"
#include "platform/index/filter.h"
#include "platform/xml/msxml.h"
#include "runtime/identifiers.h"
#include "runtime/logger.h"

#include <bitset>
#include <map>
#include <sstream>
#include <string>

namespace qorfilters {

// The attribute words of `attributes` ("read-only; archive"), "normal"
// when none of the table's bits is set.
std::string attributeWords(DWORD attributes);
// The attribute words of a file; a ".qzarc" file never counts as read-only.
std::string fileAttributeWords(const std::string& path);
// Control characters other than tab, CR and LF become spaces.
std::string cleanseXMLText(const std::string& text);
// The title rules of the system property 11.
std::string lumoraTitle(const std::string& title, const std::string& contentType,
                        const std::string& subject, const std::string& docTitle,
                        const std::string& path);
// The address terms ("local domain ... ;;") put in front of an address text
// where the system's address expansion applies; the text unchanged when it
// holds no address in angle brackets.
std::string expandEmailAddresses(const std::string& text);
// Attachments of an Internet mail file: the count of its top-level parts
// after the first, and their names joined by "|" ("Unknown Attachment"
// for a part without a content-disposition). False when it cannot be read.
bool mailAttachments(const std::string& path, std::string* count, std::string* names);
// The "CIS" section of the installation settings, as the first proxy object
// of the process loaded it; null before that.
MSXML2::IXMLDOMNodePtr proxySettings();

class CLumoraCISProxyFilter : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CLumoraCISProxyFilter, &CLSID_LumoraCISProxyFilter>,
                              public IDispatchImpl<ILumoraCISProxyFilter>,
                              public IFilter,
                              public IPersistFile {
 public:
  CLumoraCISProxyFilter();
  ~CLumoraCISProxyFilter();

  BEGIN_COM_MAP(CLumoraCISProxyFilter)
    COM_INTERFACE_ENTRY(ILumoraCISProxyFilter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IFilter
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
  HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) override;
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

 private:
  // Watched native properties, in the order they are examined.
  enum Seen {
    kSeenSubject, kSeenPath, kSeenCharacterization, kSeenDocTitle, kSeenTo, kSeenMailFrom,
    kSeenFrom, kSeenCc, kSeenNumAttachments, kSeenAttachmentInfo, kSeenContentType,
    kSeenSummary, kSeenTitle, kSeenFeedName, kSeenFeedUrl, kSeenStatus, kSeenFileAttributes,
    kSeenIntendedTime, kSeenArchiveName, kSeenCount
  };

  void log(const std::string& text);
  void findCatalogType(const std::string& path);
  void createNativeFilter(const std::string& handler);
  void noteNativeChunk(const STAT_CHUNK& chunk);
  void takeSeenValue(const PROPVARIANT& value);
  HRESULT ownChunk(STAT_CHUNK* pStat);
  HRESULT fieldValue(PROPVARIANT** ppPropValue);
  // The text of a field of the system property set and its log prefix;
  // false for an id that has no text value.
  bool systemFieldText(int propid, std::string* value, const char** prefix);
  std::string fileKeywords();
  void finishChunk(STAT_CHUNK* pStat);

  GUID m_propertySetId;
  GUID m_currentSetId{};
  std::string m_currentSetText;
  int m_chunkKind = -1;
  ULONG m_chunkId = 1;
  bool m_applyIndexAttributes = false;
  bool m_valuesDone = false;
  std::bitset<kSeenCount> m_seen;
  std::string m_subject, m_characterization, m_docTitle, m_path, m_to, m_from, m_cc;
  std::string m_id;
  std::string m_numAttachments, m_attachmentInfo;
  std::string m_catalogType;
  std::string m_summary, m_title, m_fileAttributes;
  std::string m_summaryText;
  // The texts the native filter gave for properties of the system set: a
  // field whose value is the same is not given to the index again.
  std::map<PROPID, std::string> m_nativeTexts;
  int m_summaryLength = 0;
  bool m_nativeDone = false;
  int m_propid = -1;
  std::string m_filterPath;
  std::string m_fileName;
  std::string m_contentType;
  bool m_supported = false;
  bool m_passThrough = true;
  ULONG m_nativeFlags = 0;
  bool m_keywordsDone = false;
  STAT_CHUNK m_lastChunk;
  MSXML2::IXMLDOMNodeListPtr m_fields;
  CComPtr<IFilter> m_nativeFilter;
  CComPtr<IPersistFile> m_nativePersistFile;
  CSimpleLogger m_logger;
  // Whether the log folder was there when this object began its document:
  // a folder's presence costs a system call, and a document writes dozens
  // of entries, so a folder made while one is filtered logs from the next
  // one on (a folder removed stops the entries at once).
  bool m_logOn = true;
  // The shared log folder as this object resolved it, for the timing file.
  std::string m_logDirectory;
  CStopWatch m_stopWatch;
};

}  // namespace qorfilters
