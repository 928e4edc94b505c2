// Result documents and item records: one search result seen as a document
// (its kind, its properties, its thumbnail, opening and previewing it,
// forgetting it once deleted), the display fields of one result row, and
// the fields of one PIM item read from its item XML.
//
// The kind tests compare exactly (case included): a ".QZM" file is no mail
// message by its name. Used on the viewer's user-interface thread.
#pragma once

#include "platform/win/types.h"
#include "platform/xml/msxml.h"

#include <atomic>
#include <string>

class CLumoraViewDocumentBase {
 public:
  CLumoraViewDocumentBase() = default;
  CLumoraViewDocumentBase(const CLumoraViewDocumentBase&) = delete;
  CLumoraViewDocumentBase& operator=(const CLumoraViewDocumentBase&) = delete;

  // True only when the thumbnail file exists.
  virtual bool getThumbnailPath(std::string& path) = 0;
  virtual std::string getDefaultThumbnailName() = 0;
  virtual _variant_t getProperty(const std::string& name) = 0;
  virtual bool isMail() = 0;
  virtual bool isSentMail() = 0;
  virtual bool isStoredMail() = 0;
  // Stored mail, a PIM item, a scratch-pad note, a feed item or an archive
  // item: something the system keeps rather than a plain file.
  virtual bool isSystemItem() = 0;
  virtual bool isPimItem() = 0;
  virtual bool isContact() = 0;
  virtual bool isEvent() = 0;
  virtual bool isNote() = 0;
  virtual bool isTask() = 0;
  virtual bool isScratchpad() = 0;
  virtual bool isFeedItem() = 0;
  virtual bool isArchiveItem() = 0;
  virtual bool canPreview() = 0;
  // Hands the url to the desktop; "Failed to open document." on failure.
  virtual bool shellOpen() = 0;
  // After a delete command: false while the file still exists; else the
  // stores forget a stored mail message or PIM item and the answer is true.
  virtual bool removeDeleted() = 0;
  virtual ~CLumoraViewDocumentBase() = default;

  // The process's one MimeTypes object of the tools library.
  static void initMimeTypes();
  static void releaseMimeTypes();

  // The property as text: empty for empty, null and unreadable values.
  std::string getPropertyText(const std::string& name);
};

class CLumoraViewDocument : public CLumoraViewDocumentBase {
 public:
  // A document over an item node ("attribute" elements with "name" and
  // "value" children below it); null reads every property as empty.
  explicit CLumoraViewDocument(MSXML2::IXMLDOMNodePtr item = nullptr);

  bool getThumbnailPath(std::string& path) override;
  std::string getDefaultThumbnailName() override;
  _variant_t getProperty(const std::string& name) override;
  bool isMail() override { return mail_; }
  bool isSentMail() override { return sentMail_; }
  bool isStoredMail() override { return storedMail_; }
  bool isSystemItem() override;
  bool isPimItem() override;
  bool isContact() override { return contact_; }
  bool isEvent() override { return event_; }
  bool isNote() override { return note_; }
  bool isTask() override { return task_; }
  bool isScratchpad() override { return scratchpad_; }
  bool isFeedItem() override { return feedItem_; }
  bool isArchiveItem() override { return archiveItem_; }
  bool canPreview() override;
  bool shellOpen() override;
  bool removeDeleted() override;

  // Sets the six outputs and this document's archive flag from the url's
  // suffix and the content type. With a url under 7 characters the
  // feed-item and scratch-pad outputs keep what the caller put there.
  void classify(const std::string& url, const std::string& contentType, bool& contact, bool& event,
                bool& note, bool& task, bool& feedItem, bool& scratchpad);
  // classify into this document's own flags.
  void classify(const std::string& url, const std::string& contentType);

 protected:
  // The size of the file named by the "url" property; empty when there is
  // no such file.
  _variant_t fileSize();

  bool mail_ = false;
  bool sentMail_ = false;
  bool storedMail_ = false;
  bool contact_ = false;
  bool event_ = false;
  bool note_ = false;
  bool task_ = false;
  bool feedItem_ = false;
  bool scratchpad_ = false;
  bool archiveItem_ = false;
  MSXML2::IXMLDOMNodePtr node_;
};

// The fields of one PIM item, each the text of the element "/item/<name>".
class CPimItemInfo {
 public:
  // Parses once: a later call after a parse does nothing; text that does
  // not parse leaves every field as it was and is tried again next time.
  void load(const std::string& xml);

  std::string title, body, categories, contacts, type, fileAs, fullName, firstName, lastName,
      jobTitle, companyName, businessFax, businessPhone, homePhone, mobilePhone, email1, email2,
      email3, businessAddress, homeAddress, otherAddress, mailingAddress, webPage, location,
      dueDate, startDate, priority, status;
  bool attempted = false;
  bool parsed = false;
  // How many times text was parsed (each one a DOM load).
  int parses = 0;
};

// One result row of the query bar: its display fields (filled once by
// load), the glance card's detail fields, and a reference count that
// starts at 1; the last release deletes the item and, when it owns it, its
// document.
class CResultItemInfo {
 public:
  CResultItemInfo(CLumoraViewDocumentBase* document, bool ownsDocument);
  CResultItemInfo(const CResultItemInfo&) = delete;
  CResultItemInfo& operator=(const CResultItemInfo&) = delete;

  // url, icon index, title and time text from the document, once.
  void load();
  void addRef() { ++references; }
  void release();

  bool loaded = false;
  int iconIndex = 0;
  std::string url, title, dateText;
  CLumoraViewDocumentBase* document;
  bool ownsDocument;

  bool glanceLoaded = false;
  std::string contentType, sizeText, summary, to, from, id, catalogType;
  CPimItemInfo pim;
  std::atomic<int> references{1};

 private:
  ~CResultItemInfo();
};

// "%c" in the user's locale of the local time of a UTC date; the UTC time
// itself when it has no local form.
std::string formatLocalTime(DATE utc);
