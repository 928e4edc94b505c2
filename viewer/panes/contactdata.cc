/*
 * Loads the contacts on a background thread and gives the pane a sorted list with an index over
 * it. The loader's run reads the store's text, buildContacts turns it into person and company
 * records and sorts them, and buildAZRef then cuts the sorted list into ranges, so that order
 * matters. The result is placed in ContactsHandOver under its lock, and a posted message tells the
 * pane to collect it. Person records start with little more than their XML node; loadDetails reads
 * the remaining texts on demand.
 */
#include "viewer/panes/contactdata.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/ui/cursor.h"
#include "runtime/logger.h"
#include "runtime/textcase.h"

#include <glib.h>

#include <algorithm>
#include <map>

using namespace MSXML2;

namespace {

CSimpleLogger& log() {
  static CSimpleLogger logger("CRM", true, true);
  return logger;
}

// Replaces one character by one, so the length stays the same and "\r\n" becomes two spaces.
std::string blankControls(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  return text;
}

// A missing child and an empty one both give an empty string; `present` tells them apart.
std::string childText(const IXMLDOMNodePtr& node, const char* name, bool* present = nullptr) {
  IXMLDOMNodePtr child = node->selectSingleNode(name);
  if (present) *present = child != nullptr;
  return child ? child->get_text() : std::string();
}

}  // namespace

void ContactRecord::loadDetails() {
  // Company entries have no node, so they stop here.
  if (detailsLoaded || !node) return;
  struct Field {
    const char* name;
    std::string ContactRecord::*text;
  };
  static const Field fields[] = {
      {"local-id", &ContactRecord::localId},        {"file-as", &ContactRecord::fileAs},
      {"last-name", &ContactRecord::lastName},      {"first-name", &ContactRecord::firstName},
      {"full-name", &ContactRecord::fullName},      {"company-name", &ContactRecord::companyName},
      {"job-title", &ContactRecord::jobTitle},      {"email1", &ContactRecord::email1},
      {"business-phone", &ContactRecord::businessPhone}, {"business-fax", &ContactRecord::businessFax},
      {"home-phone", &ContactRecord::homePhone},    {"mobile-phone", &ContactRecord::mobilePhone},
      {"mailing-address", &ContactRecord::mailingAddress}};
  try {
    for (const Field& f : fields) {
      bool present = false;
      std::string text = childText(node, f.name, &present);
      if (present) this->*f.text = std::move(text);
    }
  } catch (const _com_error&) {
  }
  // The placeholder text becomes empty, so an empty email1 stands for no address.
  if (email1 == "[No email address found]") email1.clear();
  detailsLoaded = true;
}

// "Smith, Ann" gives "SMITH". Without a comma, find returns npos and the whole text is used.
std::string indexKey(const std::string& fileAs) {
  std::string key = fileAs.substr(0, fileAs.find(','));
  // The GLib calls below expect valid UTF-8, so damaged text is repaired first.
  if (!g_utf8_validate(key.c_str(), gssize(key.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(key.c_str(), gssize(key.size()));
    key = valid;
    g_free(valid);
  }
  // Counts characters rather than bytes, so a multi-byte character is not cut in half. The cut
  // comes before the upper-casing, which can lengthen text: "ß" becomes "SS".
  const char* end = g_utf8_offset_to_pointer(key.c_str(), std::min<glong>(10, g_utf8_strlen(key.c_str(), -1)));
  key.resize(size_t(end - key.c_str()));
  gchar* upper = g_utf8_strup(key.c_str(), -1);
  std::string result(upper);
  g_free(upper);
  return result;
}

// Expects contacts already sorted by file-as. Each index entry covers a run of neighbouring
// contacts given by its first and last position.
std::vector<ContactIndexEntry> buildAZRef(const std::vector<ContactRecord>& contacts) {
  std::vector<ContactIndexEntry> index;
  const size_t n = contacts.size();
  if (n == 0) return index;
  const double f = n < 200 ? 0.1 : n < 400 ? 1.0 / 15 : n < 600 ? 0.05 : n < 800 ? 0.04 : n < 1000 ? 1.0 / 30
                   : n < 1200 ? 1.0 / 35 : 0.025;
  // g is the count at which a range may close: 100 contacts give 10, and 1000 give 28. Below ten
  // contacts it is 0, so every change of key starts a new range.
  const size_t g = size_t(double(n) * f);
  size_t c = 0;
  ContactIndexEntry open;
  std::string previous;
  for (size_t i = 0; i < n; ++i) {
    ++c;
    const std::string key = indexKey(contacts[i].fileAs);
    if (i == 0) {
      open.first = 0;
      open.firstKey = key;
    } else if (c >= g && !QOR::equalsIgnoringCase(key, previous)) {
      open.last = int(i) - 1;
      open.lastKey = previous;
      index.push_back(open);
      // Contact i itself is the first of the new range.
      c = 1;
      open = ContactIndexEntry{int(i), 0, key, {}};
    }
    previous = key;
  }
  // No later key closes the last range, so it is closed here.
  open.last = int(n) - 1;
  open.lastKey = previous;
  index.push_back(open);
  return index;
}

// The contacts are cleared, but card lines and the total, loaded and skipped counts are added to
// what `out` holds, so callers pass a fresh ContactsLoad.
void buildContacts(const ContactsText& text, ContactsLoad& out) {
  out.contacts.clear();
  out.companyCount = 0;
  out.modifiedCount = text.modifiedCount;
  if (!text.error.empty()) {
    out.cardLines.push_back("Load error - " + text.error);
    return;
  }
  IXMLDOMDocument2Ptr document = createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  if (document->loadXML(text.xml) != VARIANT_TRUE) {
    out.cardLines.push_back("Failed to load Contact items.");
    return;
  }
  IXMLDOMNodeListPtr items = document->selectNodes("/contacts/item");
  const long count = items->get_length();
  out.cardLines.push_back(std::to_string(count) + " Contacts found. Retrieving...");
  out.contacts.reserve(size_t(count));
  for (long i = 0; i < count; ++i) {
    IXMLDOMNodePtr item = items->get_item(i);
    ++out.total;
    bool present = false;
    const std::string fileAs = childText(item, "file-as", &present);
    // An item without a file-as element is skipped, while one whose element is empty is kept.
    // Total is therefore loaded plus skipped.
    if (!present) {
      ++out.skipped;
      continue;
    }
    ContactRecord record;
    record.node = item;
    record.fileAs = blankControls(fileAs);
    out.contacts.push_back(std::move(record));
    ++out.loaded;
  }
  log().write("Total: " + std::to_string(out.total) + ", loaded :" + std::to_string(out.loaded) +
              ", skipped: " + std::to_string(out.skipped) + "\n");
  if (out.total == 0) {
    out.cardLines.push_back("Contact items not found.");
    return;
  }
  // One entry per company, spelt as first met, in the order of the keys.
  std::map<std::string, std::string> companies;
  // Company records are appended after this loop, so it sees persons alone. Those without a
  // company name add nothing.
  for (const ContactRecord& r : out.contacts) {
    const std::string name = childText(r.node, "company-name");
    if (name.empty()) continue;
    companies.emplace(QOR::foldCase(name), name);
  }
  for (const auto& [key, name] : companies) {
    ContactRecord company;
    company.isPerson = false;
    // There is no node to read from, so the record is complete from the start.
    company.detailsLoaded = true;
    company.fileAs = blankControls(name);
    company.companyName = name;
    out.contacts.push_back(std::move(company));
  }
  out.companyCount = int(companies.size());
  out.cardLines.push_back(std::to_string(out.companyCount) + " company names found.");
  // The sort is stable and companies were appended last, so a person whose file-as equals a
  // company's name comes before it.
  std::stable_sort(out.contacts.begin(), out.contacts.end(), [](const ContactRecord& a, const ContactRecord& b) {
    return QOR::compareIgnoringCase(a.fileAs, b.fileAs) < 0;
  });
}

ContactsText readStoredContacts() {
  ContactsText text;
  // COM has to be initialised on the loader's own thread. Each successful call, S_FALSE included,
  // needs one CoUninitialize, and a failed call must have none, hence the test at the end.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    // Declared inside the try block so that it is released before CoUninitialize.
    IPimStoreAccessorPtr accessor;
    ComCheck(accessor.CreateInstance(CLSID_PimStoreAccessor, nullptr, CLSCTX_ALL));
    BSTR xml;
    ComCheck(accessor->getContactsXML(&xml));
    text.xml = xml;
    LONG count = -1;
    ComCheck(accessor->getContactsModifiedCount(&count));
    text.modifiedCount = count;
  } catch (const _com_error& e) {
    text.error = e.Description().length() ? e.Description().str() : e.ErrorMessage();
    // buildContacts recognises a failed read by a non-empty error, so the text must not stay
    // empty.
    if (text.error.empty()) text.error = "error";
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return text;
}

// Unlike readStoredContacts, this does not initialise COM: on a thread without it, creating the
// accessor fails and the answer is -1.
long readContactsModifiedCount() {
  try {
    IPimStoreAccessorPtr accessor;
    ComCheck(accessor.CreateInstance(CLSID_PimStoreAccessor, nullptr, CLSCTX_ALL));
    LONG count = -1;
    ComCheck(accessor->getContactsModifiedCount(&count));
    return count;
  } catch (const _com_error&) {
    return -1;
  }
}

CContactLoaderDaemon::CContactLoaderDaemon(std::shared_ptr<ContactsHandOver> handOver, ContactsReader reader)
    : CDaemon("unnamed", true, false, false), handOver_(std::move(handOver)), reader_(std::move(reader)) {}

DWORD CContactLoaderDaemon::run() {
  CWaitCursor wait;
  auto load = std::make_unique<ContactsLoad>();
  try {
    // A supplied reader takes the place of the store. The lock is not held during this read, so
    // the pane can cancel meanwhile.
    ContactsText text = reader_ ? reader_() : readStoredContacts();
    {
      std::lock_guard<std::mutex> hold(handOver_->lock);
      // Saves the parsing when the pane has gone during the read.
      if (handOver_->cancelled) return 0;
    }
    buildContacts(text, *load);
    load->index = buildAZRef(load->contacts);
    load->cardLines.push_back(std::to_string(load->contacts.size()) + " total items.");
  } catch (const std::exception& e) {
    // An exception does not end the run: whatever `load` holds so far is still handed over, so the
    // pane gets its message.
    log().write(std::string("CContactLoaderDaemon: ") + e.what() + "\n");
  } catch (const _com_error& e) {
    log().write("CContactLoaderDaemon: a COM error\n");
  }
  // The lock covers the check, the storing and the post, so a cancellation cannot slip in between
  // them. The result is stored before the message is posted, so the pane finds it there on
  // arrival.
  std::lock_guard<std::mutex> hold(handOver_->lock);
  if (handOver_->cancelled) return 0;
  handOver_->result = std::move(load);
  ::PostMessageW(handOver_->pane, handOver_->doneMessage, 0, 0);
  return 0;
}
