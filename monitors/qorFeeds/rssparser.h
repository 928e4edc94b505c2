// The RSS parser: one RSS document, from a web address or a file, read into
// a channel record (title, link, date) and item records, each with a key
// that names the item across fetches and a version that changes with its
// visible content.
//
// Accepted: documents whose root is `rss` (0.91, 0.92, 2.0, with or without
// a namespace) and `rdf:RDF` documents (RSS 0.90 and 1.0). Addresses that
// begin with "file://" (followed by an absolute path) or with "/" are files;
// anything else is fetched over HTTP. The bytes go to the XML parser as they
// are, so a byte-order mark, the XML declaration or the HTTP charset decide
// the encoding.
//
// A parser serves one loadURL. Failures: CRSSException (not RSS, bad XML,
// HTTP status other than 200) and _com_error (the file or the transfer).
#pragma once

#include "monitors/qorFeeds/rssdatetime.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <exception>
#include <string>
#include <vector>

class CRSSException : public std::exception {
 public:
  CRSSException(std::string message, std::string file, int line)
      : message_(std::move(message)), file_(std::move(file)), line_(line) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& getMessage() const { return message_; }
  const std::string& getFile() const { return file_; }
  int getLine() const { return line_; }

 private:
  std::string message_;
  std::string file_;
  int line_;
};

class CRSSItem : public CFeedsLog {
 public:
  CRSSItem() = default;
  // Reads an item element of the parsed document, whose RSS namespace is
  // `rssNamespace`, and removes the children it consumed from it. Throws
  // CRSSException "No content in item" for an item without title, link and
  // description.
  CRSSItem(const MSXML2::IXMLDOMElementPtr& item, const std::string& rssNamespace);

  // 32 lower-case hex digits of the MD5 of description, key, link and
  // title (UTF-16LE); computed once.
  const std::string& getVersion();

  CRSSDateTime date;  // UTC; null when missing or unreadable
  std::string dateText;
  std::string description;
  std::string version;
  std::string key;
  std::string link;
  std::string remainderXml;  // the item element without its consumed children
  std::string title;
};

class CRSSParser : public CFeedsLog {
 public:
  CRSSParser() = default;
  virtual ~CRSSParser() = default;

  void loadURL(const std::string& address);

  // Ends every HTTP fetch of the process that is in flight, at once, and
  // refuses new ones (E_ABORT) until allowTransfers: what a stopping
  // monitor calls so that it never waits for a stalled server.
  static void stopTransfers();
  static void allowTransfers();
  // Starts fetching an HTTP address on a thread of its own, so that its
  // download runs while the caller works on the feed before it; the next
  // loadURL of the same address in this process takes the answer (or its
  // failure). One at a time: a new prefetch, or dropPrefetch, aborts and
  // waits for an unused one. stopTransfers ends it as any fetch.
  static void prefetch(const std::string& address);
  static void dropPrefetch();
  // The limits of every fetch in milliseconds: connecting, a receive that
  // brings no byte, the whole exchange. Tests shorten them.
  static void setTransferTimeouts(long connectMs, long receiveMs, long totalMs);

  // A feed's address as the logs show it: without the user name, password,
  // query and fragment, where tokens and passwords travel.
  static std::string loggedAddress(const std::string& address);
  // Response headers as the logs show them: without the cookies set.
  static std::string loggedHeaders(const std::string& headers);

  MSXML2::IXMLDOMDocument2Ptr document;
  CRSSDateTime date;  // the channel's; null when missing or unreadable
  std::string title;
  std::string link;
  std::vector<CRSSItem> items;

 private:
  // Each loads `document` from its source.
  void getFileText(const std::string& path);
  void getHTTPText(const std::string& address);
  // A new document as the parser reads it.
  static MSXML2::IXMLDOMDocument2Ptr prepare(MSXML2::IXMLDOMDocument2Ptr document);
  // Logs and throws a parse error; throws "Empty document" without a root.
  void checkLoaded(VARIANT_BOOL loaded);
  std::string getNamespace();
  void parse();
};
