// RSSFeed ("QORMonitor.RSSFeed"): the feed object of the system. Connected
// to a feed description (an element whose attribute url holds the feed's
// address), it hands the feed's items to a feeds store (getFeedItems) or
// writes the whole feed as XML (feed2xml); without connecting, it writes
// the HTML page of one stored item (item2html).
//
// The item XML, the content of every ".qzitem" stub and feeds store item:
//   <item>\n<title/>\n<description/>\n<link/>\n<key/>\n<date/>\n
//   <the feed's own item element less its consumed children>\n
//   \n<feed-name/>\n<feed-link/>\n<feed-url/></item>
// (the feed-* children only from getFeedItems). Texts are stored as text,
// so the usually HTML description is escaped in the markup.
//
// Free-threaded; each call builds its own parser and documents.
#pragma once

#include "monitors/qorFeeds/feed.h"
#include "monitors/qorFeeds/rssparser.h"
#include "platform/xml/msxml.h"

#include <mutex>

class CRSSFeed : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CRSSFeed, &CLSID_RSSFeed>,
                 public CFeed {
 public:
  BEGIN_COM_MAP(CRSSFeed)
  COM_INTERFACE_ENTRY(IFeed)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // The item XML of one parsed item, without the feed-* children.
  static MSXML2::IXMLDOMDocument2Ptr itemDocument(const CRSSItem& item);
  // The stored item XML, feed-* children included: the bytes of
  // itemDocument with the three children appended and saved, written as
  // text because a document per item cost a seventh of a cycle.
  static std::string itemXml(const CRSSItem& item, const std::string& feedName,
                             const std::string& feedLink, const std::string& feedUrl);

 protected:
  bool doConnect(const std::string& feedXML) override;
  void doDeleteItem(const std::string& itemKey) override;
  std::string doFeed2xml() override;
  std::string doFetchItem(const std::string& itemKey) override;
  void doGetFeedItems(const IFeedsStorePtr& store) override;
  std::string doItem2html(const std::string& itemXML) override;

 private:
  // The url of the feed description; E_POINTER without one.
  std::string getAddress();

  std::mutex feedDocumentLock_;
  MSXML2::IXMLDOMDocument2Ptr feedDocument;
};
