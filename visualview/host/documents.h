// The document objects that result streams hand out: one document of a
// search (an order response's "document" element, or one row of the view's
// query object), with its kind and what the views ask about it. The caller
// owns each object; one thread uses it at a time.
#pragma once

#include "platform/xml/msxml.h"
#include "tools/qortools.h"

#include <map>
#include <string>

struct SDL_Surface;

// The view's MIME types object, set at view start-up and used on the view
// thread (null until then: the rules that need it fall back).
void setViewMimeTypes(IMimeTypesPtr mimeTypes);
IMimeTypesPtr viewMimeTypes();

// Reads properties from "attribute" elements (a "name" and a "value" child)
// anywhere below the node, and answers plainly for every kind.
class CAttributeDocument {
 public:
  explicit CAttributeDocument(MSXML2::IXMLDOMNodePtr node);
  CAttributeDocument(const CAttributeDocument&) = delete;
  CAttributeDocument& operator=(const CAttributeDocument&) = delete;
  virtual ~CAttributeDocument();

  virtual bool hasNode() const;
  // Raises _com_error(E_POINTER) without a node, and the selection's errors.
  virtual MSXML2::IXMLDOMNodePtr findAttribute(const std::string& name) const;
  // Empty when missing or on any failure.
  virtual std::string getAttribute(const std::string& name) const;
  virtual std::string getTitle();
  virtual std::string getSummary();
  virtual std::string getCreationTime() const;
  virtual std::string getContentType() const;
  virtual std::string getSizeText();
  virtual std::string getSize();
  virtual std::string getPath() const;
  // Picture paths are relative to the view's pictures, with "\".
  virtual std::string getGlyphPath();
  // A new surface, the caller's; null when the picture cannot be read.
  virtual SDL_Surface* getIcon();
  virtual std::string getThumbnailFile();
  virtual std::string getThumbnail();
  virtual std::string getDefaultThumbnailPath();
  virtual bool isDocument() const;
  virtual bool isPreviewable();
  virtual bool isFeedItem() const;
  virtual bool isPimItem();
  virtual bool isMail() const;
  virtual bool isStoredMail() const;
  virtual bool isSentMail() const;
  virtual bool isScratchpadNote() const;
  virtual bool isArchiveItem() const;
  virtual bool open();
  virtual bool removeIfMissing();

 protected:
  MSXML2::IXMLDOMNodePtr node_;

 private:
  // Every "attribute" below the node, read in one walk at the first
  // question: a row or card asks a document for ten of them.
  void readValues() const;

  mutable std::map<std::string, std::string> values_;
  mutable bool valuesRead_ = false;
};

// A PIM item's details, read from its summary XML.
struct CPimDetails {
  std::string title, body, categories, contacts, type, fileAs, fullName, firstName, lastName,
      jobTitle, companyName, businessFax, businessPhone, homePhone, mobilePhone, email1, email2,
      email3, businessAddress, homeAddress, otherAddress, mailingAddress, webPage, location,
      dueDate, startDate, priority, status;
  bool loaded = false;
  bool valid = false;

  // Once it loaded; a summary that is not XML is tried again next time.
  void load(const std::string& summaryXml);
  // The 28 fields in their order, for readers that walk them.
  static constexpr int kFieldCount = 28;
  std::string* field(int index);
};

class CResultDocument : public CAttributeDocument {
 public:
  // `local`: the document came from one of this computer's own servers.
  // Another server's url names no file here: such a document is never
  // opened, deleted or looked up at that path.
  explicit CResultDocument(MSXML2::IXMLDOMNodePtr node, bool local = true);

  bool isLocal() const { return local_; }
  // The views' link to the file ("file") or its folder ("explore"), and a
  // feed item's link read from its stub: empty for another server's
  // document.
  std::string fileLink(const char* scheme) const;
  std::string feedItemLink() const;

  std::string getTitle() override;
  std::string getSummary() override;
  std::string getSize() override;
  std::string getPath() const override;
  std::string getGlyphPath() override;
  SDL_Surface* getIcon() override;
  // Raises std::exception or _com_error when it cannot be named: no "id" or
  // "catalog-type" gives an empty path, but an id shorter than three
  // characters, or either value holding a separator, "..", ":" or a control
  // character raises (such values come from other servers). Another
  // server's document has none here.
  std::string getThumbnailFile() override;
  std::string getThumbnail() override;
  std::string getDefaultThumbnailPath() override;
  bool isDocument() const override;
  bool isPreviewable() override;
  bool isFeedItem() const override;
  bool isPimItem() override;
  bool isMail() const override;
  bool isStoredMail() const override;
  bool isSentMail() const override;
  bool isScratchpadNote() const override;
  bool isArchiveItem() const override;
  // Through the desktop, which never runs a program or script; a failure
  // is shown in a message box.
  bool open() override;
  // For a missing stub of stored mail or a PIM item, the mail or PIM
  // manager deletes what stands behind it.
  bool removeIfMissing() override;

  virtual void loadPimDetails();
  virtual bool isContact() const { return isContact_; }
  virtual bool isEvent() const { return isEvent_; }
  virtual bool isNote() const { return isNote_; }
  virtual bool isTask() const { return isTask_; }

  // Read by the PIM detail views once isPimItem answered true.
  CPimDetails details;

 private:
  bool isContact_ = false;
  bool isEvent_ = false;
  bool isNote_ = false;
  bool isTask_ = false;
  bool pimKindsComputed_ = false;
  bool local_ = true;
};

// One row of the query object: the row document's root element carries the
// properties as XML attributes.
class CQueryRowDocument : public CResultDocument {
 public:
  // Raises _com_error(E_POINTER) for a null row, and the selection's
  // errors; a root that is not an element leaves the row empty.
  explicit CQueryRowDocument(MSXML2::IXMLDOMNodePtr row);

  MSXML2::IXMLDOMNodePtr findAttribute(const std::string& name) const override;
  std::string getAttribute(const std::string& name) const override;
  // "YYYY-MM-DDThh:mm:ss.000000000" of the row's date; empty when it is no
  // date.
  std::string getCreationTime() const override;

 private:
  MSXML2::IXMLDOMElementPtr element_;
};

// The link of a feed item's stub ("/*/link"): the stub is read from a local
// file only, without network or entities, and only an "http" or "https"
// address is answered; empty otherwise.
std::string readFeedItemLink(const std::string& stubPath);
