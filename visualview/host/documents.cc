/*
 * Answers what the views ask about one search result: its texts, size, pictures, kind and link.
 * The base class looks every property up by name through a virtual getAttribute, filled from the
 * XML below its node, and CResultDocument builds its rules for mail, PIM items and other servers'
 * documents on top of that. CQueryRowDocument replaces only the lookup and the creation time, so
 * the same rules work on a row's XML attributes. The picture and preview rules share one MIME
 * types object, which has to be set before isPreviewable gets as far as asking it. PIM details are
 * filled as a side effect of isPimItem, so that question comes before any reading of them.
 */
#include "visualview/host/documents.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "runtime/document.h"
#include "runtime/files.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// Held only while the pointer is copied or replaced; calls on the object itself run outside the
// lock.
std::mutex g_mimeLock;
IMimeTypesPtr g_mimeTypes;

constexpr const char* kGenericThumbnail = "thumbnails\\generic-tn.png";
constexpr const char* kDefaultGlyph = "glance\\document.gif";
// A feed item's stub holds one item: far below this.
constexpr off_t kFeedStubLimit = 512 * 1024;

// Compares bytes, so case matters. The size test comes first because the subtraction is unsigned:
// "a.qznote" has 8 bytes and the suffix 7, so the comparison starts at 1, while a shorter text
// would wrap round to a huge position.
bool endsWith(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. The bytes C3
// A9 make one character: C3 is counted, A9 masked with C0 gives 80 and is not.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// True for a folder as well as a file. A path that cannot be reached, for lack of rights on a
// parent folder for instance, counts as absent.
bool fileExists(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// Values that come with results of other servers name one folder level
// each: nothing that could climb out of the thumbnails folder or name
// another drive, and nothing the service would read differently.
bool isSafeThumbnailPart(const std::string& value) {
  // Refuses two dots anywhere, so "a..b" fails too. An empty value would pass; getThumbnailFile
  // has sorted those out before it asks.
  if (value.find("..") != std::string::npos) return false;
  // Unsigned, so that the bytes of UTF-8 letters (0x80 and up) pass; as signed values they would
  // be below 0x20 and be refused.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

struct PimKind {
  const char* suffix;
  const char* type;
};
constexpr PimKind kContact{".qzcontact", "application/x-lumora-contact"};
constexpr PimKind kEvent{".qzevent", "application/x-lumora-event"};
constexpr PimKind kNote{".qznote", "application/x-lumora-note"};
constexpr PimKind kTask{".qztask", "application/x-lumora-task"};

// Either sign is enough: a path ending in ".qznote" is a note whatever its type says, and a note's
// type makes one of any path that loadPimDetails lets through.
bool isKind(const std::string& path, const std::string& type, const PimKind& kind) {
  return endsWith(path, kind.suffix) || type == kind.type;
}

}  // namespace

void setViewMimeTypes(IMimeTypesPtr mimeTypes) {
  std::lock_guard<std::mutex> hold(g_mimeLock);
  g_mimeTypes = std::move(mimeTypes);
}

// Hands out a reference of the caller's own, which stays valid if another object is set meanwhile.
IMimeTypesPtr viewMimeTypes() {
  std::lock_guard<std::mutex> hold(g_mimeLock);
  return g_mimeTypes;
}

// ------------------------------------------------------------ base

CAttributeDocument::CAttributeDocument(MSXML2::IXMLDOMNodePtr node) : node_(std::move(node)) {}

CAttributeDocument::~CAttributeDocument() = default;

bool CAttributeDocument::hasNode() const { return bool(node_); }

// The name is put between single quotes in the XPath, so it must not contain one. Unlike
// getAttribute, this tells a property that is there but empty from one that is missing, which
// getTitle relies on.
MSXML2::IXMLDOMNodePtr CAttributeDocument::findAttribute(const std::string& name) const {
  if (!node_) throw _com_error(E_POINTER);
  return node_->selectSingleNode("descendant::attribute[name='" + name + "']");
}

void CAttributeDocument::readValues() const {
  // Set before the walk, so a missing node or a failed read is not tried again: the document then
  // answers empty for good.
  valuesRead_ = true;
  if (!node_) return;
  // As "descendant::attribute[name='n']/value" reads: the first attribute
  // (in document order) with a "name" child of that text, its first
  // "value" child's text.
  auto isPlain = [](const MSXML2::IXMLDOMNodePtr& node, const char* name) {
    // An unprefixed name in XPath matches only elements without a namespace; the walk keeps to the
    // same rule.
    return node->get_nodeType() == MSXML2::NODE_ELEMENT && node->get_nodeName() == name &&
           node->get_namespaceURI().empty();
  };
  try {
    MSXML2::IXMLDOMNodeListPtr attributes = node_->selectNodes("descendant::attribute");
    for (long i = 0; i < attributes->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr attribute = attributes->get_item(i);
      if (!isPlain(attribute, "attribute")) continue;
      std::string value;
      bool valueFound = false;
      std::vector<std::string> names;
      for (MSXML2::IXMLDOMNodePtr child = attribute->get_firstChild(); child; child = child->get_nextSibling()) {
        if (isPlain(child, "name")) {
          // An attribute element with several "name" children answers to each of them, with the
          // same value.
          names.push_back(child->get_text());
        } else if (!valueFound && isPlain(child, "value")) {
          // Later "value" children are ignored. With none at all the name is still entered, with
          // an empty text.
          value = child->get_text();
          valueFound = true;
        }
      }
      // emplace leaves an existing key alone, which keeps the first in document order: "title"
      // with "A" and later "title" with "B" answers "A".
      for (const std::string& name : names) values_.emplace(name, value);
    }
  } catch (...) {
    // All or nothing: a walk that broke off half way must not leave some properties readable and
    // others silently missing.
    values_.clear();
  }
}

// Missing and empty look the same to the caller; findAttribute is there for telling them apart.
std::string CAttributeDocument::getAttribute(const std::string& name) const {
  if (!valuesRead_) readValues();
  auto found = values_.find(name);
  return found == values_.end() ? std::string() : found->second;
}

std::string CAttributeDocument::getTitle() { return getAttribute("title"); }
std::string CAttributeDocument::getSummary() { return getAttribute("summary"); }
std::string CAttributeDocument::getCreationTime() const { return getAttribute("creation-time"); }
std::string CAttributeDocument::getContentType() const { return getAttribute("content-type"); }
// getSize is virtual, so a derived class changes the shown text by overriding the number alone.
std::string CAttributeDocument::getSizeText() { return formatSizeText(getSize()); }
std::string CAttributeDocument::getSize() { return getAttribute("content-length"); }
std::string CAttributeDocument::getPath() const { return getAttribute("file-path"); }

std::string CAttributeDocument::getGlyphPath() {
  try {
    const std::string type = getContentType();
    if (type.empty()) return kDefaultGlyph;
    IMimeTypesPtr mime = viewMimeTypes();
    if (!mime) return kDefaultGlyph;
    BSTR name;
    ComCheck(mime->getGlyphName(type, &name));
    // An empty name from the MIME object ends at the same picture as kDefaultGlyph.
    return "glance\\" + (name.empty() ? std::string("document.gif") : name);
  } catch (...) {
    return kDefaultGlyph;
  }
}

SDL_Surface* CAttributeDocument::getIcon() {
  try {
    // Goes through the virtual getGlyphPath, so a result document that is mail gets its mail
    // picture here without an override of its own.
    return CImageCache::instance().load(getGlyphPath());
  } catch (...) {
    return nullptr;
  }
}

std::string CAttributeDocument::getThumbnailFile() { return {}; }
std::string CAttributeDocument::getThumbnail() { return kGenericThumbnail; }
// Calls the virtual getThumbnail, while CResultDocument's getThumbnail calls this method. A class
// that overrides only one of the two in that way would recurse without end.
std::string CAttributeDocument::getDefaultThumbnailPath() { return getThumbnail(); }
bool CAttributeDocument::isDocument() const { return true; }
bool CAttributeDocument::isPreviewable() { return false; }
bool CAttributeDocument::isFeedItem() const { return false; }
bool CAttributeDocument::isPimItem() { return false; }
bool CAttributeDocument::isMail() const { return false; }
bool CAttributeDocument::isStoredMail() const { return false; }
bool CAttributeDocument::isSentMail() const { return false; }
bool CAttributeDocument::isScratchpadNote() const { return false; }
bool CAttributeDocument::isArchiveItem() const { return false; }
bool CAttributeDocument::open() { return false; }
bool CAttributeDocument::removeIfMissing() { return false; }

// ------------------------------------------------------------ PIM details

std::string* CPimDetails::field(int index) {
  // The position in this array is the contract with kPaths in load: entry 4 is type here and
  // "/item/type" there. A new field goes into both at the same place, and kFieldCount grows with
  // them.
  std::string* fields[kFieldCount] = {
      &title,       &body,         &categories,      &contacts,     &type,         &fileAs,
      &fullName,    &firstName,    &lastName,        &jobTitle,     &companyName,  &businessFax,
      &businessPhone, &homePhone,  &mobilePhone,     &email1,       &email2,       &email3,
      &businessAddress, &homeAddress, &otherAddress, &mailingAddress, &webPage,    &location,
      &dueDate,     &startDate,    &priority,        &status};
  return index >= 0 && index < kFieldCount ? fields[index] : nullptr;
}

void CPimDetails::load(const std::string& summaryXml) {
  static const char* const kPaths[kFieldCount] = {
      "/item/title",         "/item/body",          "/item/categories",     "/item/contacts",
      "/item/type",          "/item/file-as",       "/item/full-name",      "/item/first-name",
      "/item/last-name",     "/item/job-title",     "/item/company-name",   "/item/business-fax",
      "/item/business-phone", "/item/home-phone",   "/item/mobile-phone",   "/item/email1",
      "/item/email2",        "/item/email3",        "/item/business-address", "/item/home-address",
      "/item/other-address", "/item/mailing-address", "/item/web-page",     "/item/location",
      "/item/due-date",      "/item/start-date",    "/item/priority",       "/item/status"};
  if (loaded && valid) return;
  loaded = true;
  // Stays false until every field is filled, so a summary that fails to parse leaves the fields as
  // they were but marked not valid.
  valid = false;
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(false);
  if (!dom) throw _com_error(E_POINTER);
  if (dom->loadXML(summaryXml) != VARIANT_TRUE) return;
  for (int i = 0; i < kFieldCount; ++i) {
    // A missing element empties its field, so nothing is left from an earlier load.
    MSXML2::IXMLDOMNodePtr node = dom->selectSingleNode(kPaths[i]);
    *field(i) = node ? node->get_text() : std::string();
  }
  // Items carry this spelling in their XML; mapping it here lets readers compare with "calendar"
  // alone.
  if (type == "calander") type = "calendar";
  valid = true;
}

// ------------------------------------------------------------ result documents

CResultDocument::CResultDocument(MSXML2::IXMLDOMNodePtr node, bool local)
    : CAttributeDocument(std::move(node)), local_(local) {}

// Tries title, then subject, then the url's file name. Each step has its own try, so a failure in
// one only moves on to the next. A subject that exists but is empty ends the search with "No
// Subject"; the file name is used only when there is no subject at all.
std::string CResultDocument::getTitle() {
  try {
    std::string title = getAttribute("title");
    if (!title.empty()) return title;
  } catch (...) {
  }
  try {
    if (findAttribute("subject")) {
      std::string subject = getAttribute("subject");
      return subject.empty() ? "No Subject" : subject;
    }
  } catch (...) {
  }
  try {
    if (findAttribute("url")) return getFileName(getAttribute("url"));
  } catch (...) {
  }
  return "No Title";
}

std::string CResultDocument::getSummary() {
  std::string summary = getAttribute("summary");
  // A PIM item's summary attribute is the XML that isPimItem has just parsed into details, so its
  // body is shown in place of the markup.
  if (isPimItem()) summary = details.body;
  if (summary.empty()) {
    // For these kinds the path is a stub or message file that means nothing to a reader, so an
    // empty summary stays empty; other documents show their path.
    if (isMail() || isPimItem() || isFeedItem() || isScratchpadNote()) return {};
    return getPath();
  }
  return summary;
}

std::string CResultDocument::getSize() {
  try {
    // The order matters: stored mail and PIM items take the index's figure, another server's
    // document must not be looked up on this disk, and only what remains is measured. A local 5
    // GiB file without "message-size" answers "5368709120".
    if (isStoredMail()) return getAttribute("message-size");
    if (!local_) return CAttributeDocument::getSize();
    // A PIM item's stub is empty; the index knows the item's own size.
    const std::string itemSize = getAttribute("message-size");
    if (!itemSize.empty()) return itemSize;
    // The whole 64-bit size: files of 4 GiB and more are common.
    struct stat info {};
    const std::string path = getPath();
    // A file that cannot be measured is "0", whereas an exception on the way gives an empty text.
    if (path.empty() || stat(path.c_str(), &info) != 0) return "0";
    return std::to_string(static_cast<unsigned long long>(info.st_size));
  } catch (...) {
    return {};
  }
}

std::string CResultDocument::getPath() const {
  try {
    // Results keep their location in "url", not in the base's "file-path". The kind tests, the
    // links, open and removeIfMissing all go through this method.
    return getAttribute("url");
  } catch (...) {
    return {};
  }
}

std::string CResultDocument::getGlyphPath() {
  try {
    const MailClass mail = classifyMail(getPath(), getContentType());
    if (!mail.isMail) return CAttributeDocument::getGlyphPath();
    bool attached = false;
    try {
      // atoi gives 0 for an empty text, so a missing count means no attachment.
      attached = std::atoi(getAttribute("num-attachments").c_str()) >= 1;
    } catch (...) {
    }
    if (mail.isSent) return attached ? "glance\\mailOutAttach.png" : "glance\\mailOut.png";
    return attached ? "glance\\mailInAttach.png" : "glance\\mailIn.png";
  } catch (...) {
    return CAttributeDocument::getGlyphPath();
  }
}

SDL_Surface* CResultDocument::getIcon() {
  try {
    if (local_ && !classifyMail(getPath(), getContentType()).isMail) {
      // A null icon falls through to the glyph below, as does an exception. Mail is kept out so
      // that it shows its sent, received and attachment pictures.
      if (SDL_Surface* icon = getFileIconSurface(getPath())) return icon;
    }
  } catch (...) {
  }
  return CAttributeDocument::getIcon();
}

std::string CResultDocument::getThumbnailFile() {
  // This computer's thumbnails are of its own files: none is made or shown
  // for a path another server wrote.
  if (!local_) return {};
  const std::string id = getAttribute("id");
  if (id.empty()) return {};
  const std::string catalogType = getAttribute("catalog-type");
  if (catalogType.empty()) return {};
  // Raises instead of answering empty, so a refused name differs from one that is not given.
  // getThumbnail catches this and shows the kind's default picture.
  if (!isSafeThumbnailPart(id) || !isSafeThumbnailPart(catalogType)) {
    throw std::invalid_argument("Not a thumbnail name: " + catalogType + " " + id);
  }
  return getThumbnailPath(id, catalogType);
}

std::string CResultDocument::getThumbnail() {
  try {
    const std::string file = getThumbnailFile();
    // Returned only when the file is already there; this method starts no thumbnail.
    if (fileExists(file)) return file;
  } catch (...) {
  }
  return getDefaultThumbnailPath();
}

std::string CResultDocument::getDefaultThumbnailPath() {
  try {
    const std::string type = getContentType();
    // These two types say too little about the content for a picture of their own, so the MIME
    // object is not asked.
    if (type == "application/octet-stream" || type == "application/zip") return kGenericThumbnail;
    IMimeTypesPtr mime = viewMimeTypes();
    if (!mime) return kGenericThumbnail;
    BSTR name;
    ComCheck(mime->getDefaultThumbnailName(type, &name));
    return "thumbnails\\" + name;
  } catch (...) {
    return kGenericThumbnail;
  }
}

bool CResultDocument::isDocument() const { return true; }

bool CResultDocument::isPreviewable() {
  // Decided before the MIME object is needed: these kinds answer false even when none is set,
  // while other documents raise E_POINTER below.
  if (isMail() || isPimItem() || isFeedItem()) return false;
  IMimeTypesPtr mime = viewMimeTypes();
  if (!mime) throw _com_error(E_POINTER);
  VARIANT_BOOL enabled = VARIANT_FALSE;
  ComCheck(mime->isPreviewEnabled(getContentType(), &enabled));
  return enabled == VARIANT_TRUE;
}

bool CResultDocument::isFeedItem() const { return getContentType() == "application/x-lumora-feed-item"; }

bool CResultDocument::isPimItem() {
  if (!pimKindsComputed_) {
    // Set first, so the kinds are worked out once even if loading raises; later calls answer from
    // the flags already stored. isContact, isEvent, isNote and isTask are false until this has
    // run.
    pimKindsComputed_ = true;
    loadPimDetails();
  }
  return isContact_ || isEvent_ || isNote_ || isTask_;
}

bool CResultDocument::isMail() const { return classifyMail(getPath(), getContentType()).isMail; }
// Another server's message is not kept in this computer's mail folder,
// whatever its url says.
bool CResultDocument::isStoredMail() const { return local_ && classifyMail(getPath(), getContentType()).isStored; }
bool CResultDocument::isSentMail() const { return classifyMail(getPath(), getContentType()).isSent; }

bool CResultDocument::isScratchpadNote() const {
  return getContentType() == "application/x-lumora-scratchpad";
}

bool CResultDocument::isArchiveItem() const {
  return getContentType() == "application/x-lumora-archive-item";
}

std::string CResultDocument::fileLink(const char* scheme) const {
  return local_ ? std::string(scheme) + "://" + getPath() : std::string();
}

std::string CResultDocument::feedItemLink() const { return local_ ? readFeedItemLink(getPath()) : std::string(); }

bool CResultDocument::open() {
  // No copy of another server's document is kept here to open.
  if (!local_) return false;
  if (viewShell().openDocument(getPath())) return true;
  viewShell().showError("Failed to open document.");
  return false;
}

bool CResultDocument::removeIfMissing() {
  if (!local_) return false;
  const std::string path = getPath();
  // A stub that still exists is left alone, with its item, and the answer is false.
  if (fileExists(path)) return false;
  try {
    if (isStoredMail()) {
      IMailManagerPtr manager;
      ComCheck(manager.CreateInstance(CLSID_MailManager, nullptr, CLSCTX_ALL));
      ComCheck(OleRun(manager.GetInterfacePtr()));
      if (!manager) return false;
      ComCheck(manager->deleteMessage(path));
    } else if (isPimItem()) {
      IPimManagerPtr manager;
      ComCheck(manager.CreateInstance(CLSID_PimManager, nullptr, CLSCTX_ALL));
      ComCheck(OleRun(manager.GetInterfacePtr()));
      if (!manager) return false;
      ComCheck(manager->deleteItem(path));
    }
  } catch (...) {
    return false;
  }
  // True means that nothing is at the path now. A missing local file that is neither stored mail
  // nor a PIM item gets here without any manager call and answers true.
  return !fileExists(path);
}

void CResultDocument::loadPimDetails() {
  isContact_ = isEvent_ = isNote_ = isTask_ = false;
  const std::string path = getPath();
  // The shortest suffixes, ".qznote" and ".qztask", have 7 characters, so a shorter path cannot
  // end in one. The test also comes before the type: "a.txt" is no PIM item even with a note's
  // type.
  if (characterCount(path) < 7) return;
  const std::string type = getContentType();
  // The four tests are independent: a ".qzevent" path with a note's type sets both isEvent_ and
  // isNote_.
  isContact_ = isKind(path, type, kContact);
  isEvent_ = isKind(path, type, kEvent);
  isNote_ = isKind(path, type, kNote);
  isTask_ = isKind(path, type, kTask);
  if (isContact_ || isEvent_ || isNote_ || isTask_) details.load(getAttribute("summary"));
}

// ------------------------------------------------------------ query rows

CQueryRowDocument::CQueryRowDocument(MSXML2::IXMLDOMNodePtr row) : CResultDocument(row) {
  if (!row) throw _com_error(E_POINTER);
  MSXML2::IXMLDOMNodePtr root = row->selectSingleNode("/*");
  element_ = root;  // null when the node is no element
}

MSXML2::IXMLDOMNodePtr CQueryRowDocument::findAttribute(const std::string& name) const {
  if (!element_) throw _com_error(E_POINTER);
  // Looks up an XML attribute of the root, so the inherited getTitle can ask for "subject" and
  // "url" unchanged.
  return element_->selectSingleNode("@" + name);
}

std::string CQueryRowDocument::getAttribute(const std::string& name) const {
  try {
    if (!element_) return {};
    _variant_t value = element_->getAttribute(name);
    // A missing attribute comes back as a null variant, not as text, and so answers empty. The
    // base's cached walk is never used for rows.
    if (value.vt != VT_BSTR) return {};
    return value.bstrVal;
  } catch (...) {
    return {};
  }
}

std::string CQueryRowDocument::getCreationTime() const {
  try {
    if (!element_) return {};
    _variant_t value = element_->getAttribute("creation-time");
    _variant_t date;
    if (value.vt == VT_DATE) {
      // A typed date is taken as it is; anything else, such as text, has to convert, and a missing
      // attribute fails there and answers empty.
      date = value;
    } else if (FAILED(VariantChangeType(&date, &value, 0, VT_DATE))) {
      return {};
    }
    SYSTEMTIME time{};
    if (!VariantTimeToSystemTime(date.date, &time)) return {};
    char text[48];
    // Whole seconds only, so the nine decimals are fixed zeros. Fields are padded (second 9 prints
    // as "09"), which makes 29 characters for a four-digit year.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.000000000", unsigned(time.wYear),
                  unsigned(time.wMonth), unsigned(time.wDay), unsigned(time.wHour), unsigned(time.wMinute),
                  unsigned(time.wSecond));
    return text;
  } catch (...) {
    return {};
  }
}

// ------------------------------------------------------------ feed links

std::string readFeedItemLink(const std::string& stubPath) {
  // A local file only, never an address.
  if (stubPath.empty() || stubPath.find("://") != std::string::npos || stubPath.rfind("file:", 0) == 0) {
    return {};
  }
  try {
    // The path comes with the result: only a regular file of a stub's size
    // is read, never a device, a pipe or a folder, and never without end.
    const int fd = open(stubPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    struct stat info {};
    // Asks the open descriptor, not the path, so the file that was checked is the one read even if
    // the path is replaced meanwhile. More than 524288 bytes leaves the text empty, which ends in
    // an empty link.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kFeedStubLimit) {
      text.resize(size_t(info.st_size));
      size_t done = 0;
      // read may deliver less than asked for, so it is repeated until the measured size is
      // reached. A file that grows meanwhile is still read only up to that size.
      while (done < text.size()) {
        const ssize_t got = read(fd, text.data() + done, text.size() - done);
        if (got <= 0) break;
        done += size_t(got);
      }
      // Cuts the unread tail of zero bytes when the file turned out shorter or a read failed.
      text.resize(done);
    }
    close(fd);
    if (text.empty()) return {};
    MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(false);
    if (dom->loadXML(text) != VARIANT_TRUE) return {};
    MSXML2::IXMLDOMNodePtr link = dom->selectSingleNode("/*/link");
    if (!link) return {};
    std::string address = link->get_text();
    const size_t start = address.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    // Trims blanks at both ends: in "  abc " the first other character is at 2 and the last at 4,
    // so 4 - 2 + 1 = 3 characters are kept.
    address = address.substr(start, address.find_last_not_of(" \t\r\n") - start + 1);
    const size_t colon = address.find("://");
    if (colon == std::string::npos) return {};
    std::string scheme = address.substr(0, colon);
    // Lowers only the copy used for the comparison; the address is returned in its own spelling.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return {};
    for (unsigned char c : address) {
      // Outer line breaks are gone by now, so a control character here sits inside the address and
      // the whole link is dropped.
      if (c < 0x20 || c == 0x7F) return {};
    }
    return address;
  } catch (...) {
    return {};
  }
}
