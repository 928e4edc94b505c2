/*
 * Answers questions about one search result by reading its XML node and, where needed, the file
 * system, the MimeTypes object and the mail and PIM stores. Most answers of CLumoraViewDocument go
 * through getProperty, which looks up a named attribute below the node and derives size, title and
 * creation time; the kind flags come from classify and steer size, preview and removal.
 * CResultItemInfo copies a document's display fields once for a result row, and CPimItemInfo does
 * the same for an item's XML. Failed lookups mostly turn into empty or false answers rather than
 * exceptions.
 */
#include "viewer/search/resultdocument.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"
#include "runtime/document.h"
#include "tools/qortools.h"

#include <locale.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace {

// Shared by all documents and null until initMimeTypes succeeds, so each user tests it first and
// answers empty or false without it.
IMimeTypesPtr g_mimeTypes;

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  // The length test must come first: for a text shorter than the suffix the subtraction would wrap
  // around and compare would throw.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string textOf(const _variant_t& value) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL || value.vt == VT_ERROR) return {};
  try {
    return std::string(value);
  } catch (const _com_error&) {
    return {};
  }
}

// "%4d-%2d-%2dT%2d:%2d:%2d.%d" as a date; empty when the text has another form.
_variant_t parseTime(const std::string& text) {
  SYSTEMTIME st{};
  int year, month, day, hour, minute, second, fraction;
  // Six fields are enough, so the fraction is optional and is dropped when present.
  // "2024-03-05T10:20:30" reads six and passes; "2024-03-05" reads three and gives an empty value.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%d", &year, &month, &day, &hour, &minute, &second,
                  &fraction) < 6)
    return {};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  st.wHour = WORD(hour);
  st.wMinute = WORD(minute);
  st.wSecond = WORD(second);
  DATE date = 0;
  // Refuses values that make no date, such as month 13.
  if (!SystemTimeToVariantTime(&st, &date)) return {};
  return _variant_t(date, VT_DATE);
}

}  // namespace

void CLumoraViewDocumentBase::initMimeTypes() {
  if (g_mimeTypes) return;
  IMimeTypesPtr created;
  // Goes through a local pointer so that the shared one is set only on success; after a failure a
  // later call tries again.
  if (SUCCEEDED(created.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL))) g_mimeTypes = created;
}

void CLumoraViewDocumentBase::releaseMimeTypes() { g_mimeTypes = nullptr; }

std::string CLumoraViewDocumentBase::getPropertyText(const std::string& name) { return textOf(getProperty(name)); }

CLumoraViewDocument::CLumoraViewDocument(MSXML2::IXMLDOMNodePtr item) : node_(std::move(item)) {}

bool CLumoraViewDocument::isPimItem() { return isContact() || isEvent() || isNote() || isTask(); }

bool CLumoraViewDocument::isSystemItem() {
  return isStoredMail() || isPimItem() || isScratchpad() || isFeedItem() || isArchiveItem();
}

void CLumoraViewDocument::classify(const std::string& url, const std::string& contentType, bool& contact,
                                   bool& event, bool& note, bool& task, bool& feedItem, bool& scratchpad) {
  contact = event = note = task = false;
  archiveItem_ = false;
  // Comes before the content type is looked at, so even a contact type yields no contact when the
  // url has six characters.
  if (url.size() < 7) return;
  // Suffix and content type each suffice and the kinds do not exclude one another: a ".qznote" url
  // with the contact type sets both note and contact.
  contact = endsWith(url, ".qzcontact") || contentType == "application/x-lumora-contact";
  event = endsWith(url, ".qzevent") || contentType == "application/x-lumora-event";
  note = endsWith(url, ".qznote") || contentType == "application/x-lumora-note";
  task = endsWith(url, ".qztask") || contentType == "application/x-lumora-task";
  archiveItem_ = endsWith(url, ".qzarc");
  feedItem = contentType == "application/x-lumora-feed-item";
  scratchpad = contentType == "application/x-lumora-scratchpad";
}

// Binds the outputs to this document's own flags. The three mail flags are not among them and stay
// as they were.
void CLumoraViewDocument::classify(const std::string& url, const std::string& contentType) {
  classify(url, contentType, contact_, event_, note_, task_, feedItem_, scratchpad_);
}

_variant_t CLumoraViewDocument::fileSize() {
  struct stat st;
  const std::string url = getPropertyText("url");
  if (url.empty() || stat(url.c_str(), &st) != 0) return {};
  // Widened to 64 bits so that files of 2 GB and more keep their size.
  return _variant_t(int64_t(st.st_size));
}

// Handles "size" before the lookup, since it is derived from other properties, then reads the
// named attribute and adjusts "title" and "creation-time". A COM error in the lookup counts as an
// absent value.
_variant_t CLumoraViewDocument::getProperty(const std::string& name) {
  if (!node_) return {};
  if (name == "size") {
    if (isStoredMail()) return getProperty("message-size");
    // A PIM item's stub is empty; the index knows the item's own size.
    return getPropertyText("message-size").empty() ? fileSize() : getProperty("message-size");
  }
  std::string value;
  try {
    // The name enters the XPath only as a quoted literal; when no literal can be made, the search
    // is skipped and the value stays empty.
    if (std::optional<std::string> literal = xpathStringLiteral(name))
      if (MSXML2::IXMLDOMNodePtr found = node_->selectSingleNode("descendant::attribute[name=" + *literal + "]/value"))
        value = found->get_text();
  } catch (const _com_error&) {
    value.clear();
  }
  // Falls back to the subject, then to fixed text, so a document with a node has a title to show.
  // One without a node returned empty earlier.
  if (name == "title" && value.empty()) {
    value = getPropertyText("subject");
    if (value.empty()) value = "No Title";
  }
  if (name == "creation-time") return parseTime(value);
  return _variant_t(value);
}

bool CLumoraViewDocument::getThumbnailPath(std::string& path) {
  try {
    // The leading colons pick the free function; without them the name would resolve to this
    // method.
    const std::string candidate = ::getThumbnailPath(getPropertyText("id"), getPropertyText("catalog-type"));
    if (!fileExists(candidate)) return false;
    path = candidate;
    return true;
  } catch (...) {
    return false;
  }
}

std::string CLumoraViewDocument::getDefaultThumbnailName() {
  if (!g_mimeTypes) return {};
  try {
    BSTR name;
    if (FAILED(g_mimeTypes->getDefaultThumbnailName(getPropertyText("content-type"), &name))) return {};
    return name;
  } catch (...) {
    return {};
  }
}

bool CLumoraViewDocument::canPreview() {
  // The kinds that are not previewed are settled here, before MimeTypes is asked about the content
  // type.
  if (isMail() || isPimItem() || isFeedItem() || isArchiveItem()) return false;
  if (!g_mimeTypes) return false;
  try {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (FAILED(g_mimeTypes->isPreviewEnabled(getPropertyText("content-type"), &enabled))) return false;
    return enabled == VARIANT_TRUE;
  } catch (...) {
    return false;
  }
}

bool CLumoraViewDocument::shellOpen() {
  const std::string url = getPropertyText("url");
  const auto result = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, nullptr, url.c_str(), nullptr, nullptr,
                                                               SW_SHOWNORMAL));
  // ShellExecute reports success as a value above 32; smaller values are error codes.
  if (result > 32) return true;
  MessageBoxW(nullptr, "Failed to open document.", "Brevimark Lumora Error", MB_OK);
  return false;
}

bool CLumoraViewDocument::removeDeleted() {
  const std::string url = getPropertyText("url");
  if (fileExists(url)) return false;
  try {
    // Only stored mail and PIM items have a store to tell; for other kinds both branches are
    // skipped and the final file test gives the answer.
    if (isStoredMail()) {
      IMailManagerPtr mail;
      ComCheck(mail.CreateInstance(CLSID_MailManager, nullptr, CLSCTX_ALL));
      ComCheck(mail->deleteMessage(url));
    } else if (isPimItem()) {
      IPimManagerPtr pim;
      ComCheck(pim.CreateInstance(CLSID_PimManager, nullptr, CLSCTX_ALL));
      ComCheck(pim->deleteItem(url));
    }
  } catch (const _com_error&) {
    return false;
  }
  return !fileExists(url);
}

void CPimItemInfo::load(const std::string& xml) {
  if (attempted && parsed) return;
  attempted = true;
  parsed = false;
  try {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
    document->setProperty("SelectionLanguage", "XPath");
    if (document->loadXML(xml) != VARIANT_TRUE) return;
    ++parses;
    // Pairs each element name with its member. A new field needs an entry here or it stays empty
    // after load.
    const std::pair<const char*, std::string*> fields[] = {
        {"title", &title},
        {"body", &body},
        {"categories", &categories},
        {"contacts", &contacts},
        {"type", &type},
        {"file-as", &fileAs},
        {"full-name", &fullName},
        {"first-name", &firstName},
        {"last-name", &lastName},
        {"job-title", &jobTitle},
        {"company-name", &companyName},
        {"business-fax", &businessFax},
        {"business-phone", &businessPhone},
        {"home-phone", &homePhone},
        {"mobile-phone", &mobilePhone},
        {"email1", &email1},
        {"email2", &email2},
        {"email3", &email3},
        {"business-address", &businessAddress},
        {"home-address", &homeAddress},
        {"other-address", &otherAddress},
        {"mailing-address", &mailingAddress},
        {"web-page", &webPage},
        {"location", &location},
        {"due-date", &dueDate},
        {"start-date", &startDate},
        {"priority", &priority},
        {"status", &status},
    };
    for (const auto& [name, field] : fields) {
      // A missing element clears its field, unlike a failed parse, which leaves the fields alone.
      MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(std::string("/item/") + name);
      *field = node ? node->get_text() : std::string();
    }
    if (type == "calander") type = "calendar";
    // Set after the last field, so a COM error midway leaves it false and the next call reads
    // everything again.
    parsed = true;
  } catch (const _com_error&) {
  }
}

CResultItemInfo::CResultItemInfo(CLumoraViewDocumentBase* doc, bool owns) : document(doc), ownsDocument(owns) {}

CResultItemInfo::~CResultItemInfo() {
  if (ownsDocument) delete document;
}

void CResultItemInfo::release() {
  // The item may be gone after this call, so the caller must not touch it again. The private
  // destructor makes this the way to end an item's life.
  if (--references == 0) delete this;
}

void CResultItemInfo::load() {
  if (loaded) return;
  // Set before the work, so an item without a document is not tried again either.
  loaded = true;
  if (!document) return;
  url = document->getPropertyText("url");
  SHFILEINFOW info;
  SHGetFileInfoW(url.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
  iconIndex = info.iIcon;
  title = document->getPropertyText("title");
  _variant_t time = document->getProperty("creation-time");
  // Other document classes may deliver the time in another type, such as text; what cannot be
  // converted leaves the date text empty.
  if (time.vt != VT_DATE && time.vt != VT_EMPTY && time.vt != VT_NULL) {
    try {
      time.ChangeType(VT_DATE);
    } catch (const _com_error&) {
      time = _variant_t();
    }
  }
  if (time.vt == VT_DATE) dateText = formatLocalTime(time.date);
}

std::string formatLocalTime(DATE utc) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(utc, &st)) return {};
  std::tm when{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  when.tm_year = st.wYear - 1900;
  when.tm_mon = st.wMonth - 1;
  when.tm_mday = st.wDay;
  when.tm_hour = st.wHour;
  when.tm_min = st.wMinute;
  when.tm_sec = st.wSecond;
  std::tm shown = when;
  // timegm reads the fields as UTC, where mktime would take them as local time and shift them
  // twice.
  const time_t seconds = timegm(&when);
  if (seconds == time_t(-1) || !localtime_r(&seconds, &shown)) shown = when;
  char text[128] = {};
  // A locale object of its own gives the user's format without changing the process-wide locale;
  // "C" is the fallback.
  locale_t user = newlocale(LC_TIME_MASK, "", nullptr);
  if (!user) user = newlocale(LC_TIME_MASK, "C", nullptr);
  const size_t n = user ? strftime_l(text, sizeof text, "%c", &shown, user) : strftime(text, sizeof text, "%c", &shown);
  if (user) freelocale(user);
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified, so the
  // length decides and the result is empty.
  return std::string(text, n);
}
