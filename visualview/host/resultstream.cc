/*
 * Keeps the results of one search readable while the order that fills them is still running.
 * setResultDocument turns a merged XML response into a list of document nodes with a current
 * position and swaps it in as a snapshot; the count and lookup methods work from the latest one.
 * Steps and removals copy the snapshot, change the copy and go through update, which starts again
 * if another was published meanwhile. The servers' progress is separate state under a lock of its
 * own, so status and documents may be read as of different moments.
 */
#include "visualview/host/resultstream.h"

#include "platform/win/types.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

// ------------------------------------------------------------ status

CStatusEntryArray::CStatusEntryArray(int count) : entries_(count > 0 ? static_cast<size_t>(count) : 0) {}

CStatusEntry& CStatusEntryArray::at(int index) {
  // Tested while still signed: the cast below would turn -1 into a huge index.
  if (index < 0 || index >= count()) throw std::out_of_range("Out of bounds");
  return entries_[static_cast<size_t>(index)];
}

const CStatusEntry& CStatusEntryArray::at(int index) const {
  if (index < 0 || index >= count()) throw std::out_of_range("Out of bounds");
  return entries_[static_cast<size_t>(index)];
}

// ------------------------------------------------------------ base

CDocumentStream::~CDocumentStream() = default;

CStatusEntryArray CDocumentStream::getStatus() {
  // The copy for the caller is made before the guard is destroyed, so it never mixes two states of
  // the array.
  std::lock_guard<std::mutex> hold(statusLock_);
  return status_;
}

void CDocumentStream::setStatus(const CStatusEntryArray& status) {
  std::lock_guard<std::mutex> hold(statusLock_);
  status_ = status;
}

// ------------------------------------------------------------ XML stream

namespace {

// The "value" of the first "attribute" element below `node`, in document
// order, that has a "name" child reading `name` (what the XPath
// "descendant::attribute[name='...']/value" selects), found by walking
// the tree: an XPath per document is compiled anew for every call.
MSXML2::IXMLDOMNodePtr attributeValueNode(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  for (MSXML2::IXMLDOMNodePtr child = node->get_firstChild(); child; child = child->get_nextSibling()) {
    if (child->get_nodeType() != MSXML2::NODE_ELEMENT) continue;
    if (child->get_nodeName() == "attribute") {
      bool named = false;
      MSXML2::IXMLDOMNodePtr value;
      // Both children are looked for in one pass, since "name" and "value" may come in either
      // order. The first "value" counts.
      for (MSXML2::IXMLDOMNodePtr part = child->get_firstChild(); part; part = part->get_nextSibling()) {
        if (part->get_nodeType() != MSXML2::NODE_ELEMENT) continue;
        const std::string partName = part->get_nodeName();
        if (partName == "name" && !named) named = part->get_text() == name;
        else if (partName == "value" && !value) value = part;
      }
      // A match without a "value" child does not end the search; a later attribute of the same
      // name can still supply one.
      if (named && value) return value;
    }
    // Descending only after the element itself was tested, and before its next sibling, is what
    // gives document order.
    if (MSXML2::IXMLDOMNodePtr found = attributeValueNode(child, name)) return found;
  }
  return nullptr;
}

bool isOwnProtocol(const std::string& protocol) { return protocol == "ci" || protocol == "com"; }

std::string entryAttribute(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  // The assignment asks the node for its element interface and leaves null for a node that is no
  // element. An absent attribute comes back as a variant that is not VT_BSTR and reads as empty.
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? std::string(value.bstrVal) : std::string();
}

}  // namespace

// Skips leading white space and stops at the first character that is no digit: " 12 hits" gives
// 12, while "-5" and "abc" give 0.
int saturatedCount(const std::string& text) {
  long long value = 0;
  size_t i = text.find_first_not_of(" \t\r\n");
  for (; i != std::string::npos && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Testing after every digit keeps value far below the 64-bit limit however long the text is.
    // "3000000000" passes the limit at its last digit and gives 2147483647.
    if (value > 2147483647LL) return 2147483647;
  }
  return static_cast<int>(value);
}

// Starting with an empty snapshot means snapshot_ is never null outside the lock, so readers use
// it without a test.
CXmlResultStream::CXmlResultStream() : snapshot_(std::make_shared<Snapshot>()) {}

std::shared_ptr<const CXmlResultStream::Snapshot> CXmlResultStream::snapshot() const {
  // Only the pointer is copied under the lock. The reader's share then keeps that snapshot alive
  // even if a newer one replaces it.
  std::lock_guard<std::mutex> hold(snapshotLock_);
  return snapshot_;
}

void CXmlResultStream::publish(std::shared_ptr<const Snapshot> next) {
  std::shared_ptr<const Snapshot> old;
  {
    std::lock_guard<std::mutex> hold(snapshotLock_);
    // Replaces whatever is there without comparing, so a new response wins over a step made at the
    // same time; update sees the changed pointer and retries.
    old = std::move(snapshot_);
    snapshot_ = std::move(next);
  }
  // `old` goes outside the lock: its last reference frees a whole response.
}

bool CXmlResultStream::update(const std::function<std::shared_ptr<Snapshot>(const Snapshot&)>& change) {
  for (;;) {
    std::shared_ptr<const Snapshot> s = snapshot();
    // May run more than once, each time on a newer snapshot, so `change` must build a new object
    // and leave nothing behind from an abandoned attempt.
    std::shared_ptr<const Snapshot> next = change(*s);
    if (!next) return false;
    std::shared_ptr<const Snapshot> old;
    {
      std::lock_guard<std::mutex> hold(snapshotLock_);
      // Comparing addresses is enough because `s` keeps its snapshot alive, so no new one can
      // reuse that address. On a mismatch the lock is freed and the loop starts over.
      if (snapshot_ != s) continue;
      old = std::move(snapshot_);
      snapshot_ = std::move(next);
    }
    return true;
  }
}

std::string CXmlResultStream::presentText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the local struct; gmtime would return a buffer shared by all threads, and this can run
  // on an order's thread.
  gmtime_r(&now, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

void CXmlResultStream::setResultDocument(MSXML2::IXMLDOMDocument2Ptr response, const std::string& present) {
  if (!response) return;
  try {
    // The queries below use axes such as child:: and functions such as not(), which need XPath.
    response->setProperty("SelectionLanguage", "XPath");
    // Only the order's own entries tell whose a document is: a remote
    // server's answer sits whole inside its entry and may hold any element.
    MSXML2::IXMLDOMNodePtr holder = response->selectSingleNode("/*/server[@merged]");
    MSXML2::IXMLDOMNodePtr entry;
    if (!holder) {
      // Without a merged entry, the first server entry that holds a search's documents is used
      // alone, and all its documents share that server's origin.
      entry = response->selectSingleNode("/*/server[not(@merged)][.//command[@name='Search']//documents]");
      if (entry) holder = entry->selectSingleNode(".//command[@name='Search']//documents");
    }
    if (!holder) return;
    std::map<std::string, bool> own;
    MSXML2::IXMLDOMNodeListPtr entries = response->selectNodes("/*/server[not(@merged)]");
    for (long i = 0; i < entries->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr server = entries->get_item(i);
      // emplace keeps the first entry when two servers carry the same name.
      own.emplace(entryAttribute(server, "name"), isOwnProtocol(entryAttribute(server, "protocol")));
    }
    // A name that no entry lists counts as not own, so a document is marked local only on a
    // positive match.
    const auto isOwn = [&](const std::string& name) {
      auto found = own.find(name);
      return found != own.end() && found->second;
    };
    const bool entryOwn = entry && isOwn(entryAttribute(entry, "name"));
    // Built aside and published as the last step, so an error on the way leaves the earlier
    // snapshot in place.
    auto next = std::make_shared<Snapshot>();
    next->response = response;
    MSXML2::IXMLDOMNodeListPtr list = holder->selectNodes("child::document");
    const long length = list->get_length();
    next->documents.reserve(static_cast<size_t>(length));
    next->local.reserve(static_cast<size_t>(length));
    for (long i = 0; i < length; ++i) {
      next->documents.push_back(list->get_item(i));
      if (entry) {
        next->local.push_back(entryOwn);
      } else {
        // The merge names each document's server first among its attributes.
        MSXML2::IXMLDOMNodePtr server =
            next->documents.back()->selectSingleNode("meta-data[1]/attributes[1]/attribute[1][name='server']/value");
        next->local.push_back(server && isOwn(server->get_text()));
      }
    }
    const std::string now = present.empty() ? presentText() : present;
    // Times of this fixed-width form sort as text in time order. The list runs from newest to
    // oldest, so the first one not after now is the newest that is due: with 15:00, 11:00 and
    // 09:00 on one day and now at 12:00, index 1 becomes current. A document without a creation
    // time also qualifies.
    for (size_t i = 0; i < next->documents.size() && next->current < 0; ++i) {
      MSXML2::IXMLDOMNodePtr value = attributeValueNode(next->documents[i], "creation-time");
      if (!(( value ? value->get_text() : std::string()) > now)) next->current = static_cast<int>(i);
    }
    // When every document lies in the future, the last one, the oldest, is taken. A list that is
    // not empty thus always gets a current document.
    if (next->current < 0 && !next->documents.empty()) next->current = static_cast<int>(next->documents.size()) - 1;
    publish(std::move(next));
  } catch (const _com_error&) {
  } catch (const std::exception&) {
  }
}

bool CXmlResultStream::setCurrent(const MSXML2::IXMLDOMNodePtr& node) {
  if (!node) return false;
  return update([&](const Snapshot& s) -> std::shared_ptr<Snapshot> {
    for (size_t i = 0; i < s.documents.size(); ++i) {
      // Matched by node, not by content: a node from an earlier response is not found here even if
      // it describes the same document.
      if (s.documents[i] == node) {
        auto next = std::make_shared<Snapshot>(s);
        next->current = static_cast<int>(i);
        return next;
      }
    }
    return nullptr;
  });
}

int CXmlResultStream::indexOf(const Snapshot& s, int relative) {
  if (s.current < 0) return -1;
  // Positive steps lead to newer documents, which have lower indexes: with current 3, relative 1
  // gives index 2 and -1 gives 4. The wider type keeps an extreme `relative` from overflowing.
  const long long index = static_cast<long long>(s.current) - relative;
  if (index < 0 || index >= static_cast<long long>(s.documents.size())) return -1;
  return static_cast<int>(index);
}

int CXmlResultStream::getStreamSize() {
  std::shared_ptr<const Snapshot> s = snapshot();
  if (!s->response) return 0;
  try {
    // From the most to the least specific: the merged total, one server's own result, then any
    // size at all. The first path that finds a node decides, even if its text reads as 0.
    for (const char* path :
         {"/*/server[@merged]/stream-size", "/*/server/command/results/stream-size", "//stream-size"}) {
      if (MSXML2::IXMLDOMNodePtr size = s->response->selectSingleNode(path)) {
        return saturatedCount(size->get_text());
      }
    }
  } catch (const _com_error&) {
  }
  return 0;
}

int CXmlResultStream::getCount() {
  std::shared_ptr<const Snapshot> s = snapshot();
  return s->current < 0 ? 0 : static_cast<int>(s->documents.size());
}

int CXmlResultStream::getFollowingCount() {
  std::shared_ptr<const Snapshot> s = snapshot();
  // Preceding, current and following add up to the count: with 5 documents and current 1 there are
  // 1 before and 3 after.
  return s->current < 0 ? 0 : static_cast<int>(s->documents.size()) - s->current - 1;
}

int CXmlResultStream::getPrecedingCount() {
  std::shared_ptr<const Snapshot> s = snapshot();
  return s->current < 0 ? 0 : s->current;
}

bool CXmlResultStream::hasDocument(int relative) { return indexOf(*snapshot(), relative) >= 0; }

std::string CXmlResultStream::getProperty(int relative, const std::string& name) {
  // Goes through a temporary document object, which is freed on return.
  std::unique_ptr<CResultDocument> document(getDocument(relative));
  return document ? document->getAttribute(name) : std::string();
}

CResultDocument* CXmlResultStream::getDocument(int relative) {
  std::shared_ptr<const Snapshot> s = snapshot();
  const int index = indexOf(*s, relative);
  if (index < 0) return nullptr;
  // `documents` and `local` run in parallel, so one index serves both.
  return new CResultDocument(s->documents[static_cast<size_t>(index)], s->local[static_cast<size_t>(index)] != 0);
}

CResultDocument* CXmlResultStream::getDocumentAt(int absolute) {
  std::shared_ptr<const Snapshot> s = snapshot();
  if (s->current < 0) return nullptr;
  return getDocument(s->current - absolute);
}

bool CXmlResultStream::moveNext() {
  return update([](const Snapshot& s) -> std::shared_ptr<Snapshot> {
    if (indexOf(s, -1) < 0) return nullptr;
    auto next = std::make_shared<Snapshot>(s);
    ++next->current;
    return next;
  });
}

bool CXmlResultStream::movePrevious() {
  return update([](const Snapshot& s) -> std::shared_ptr<Snapshot> {
    if (indexOf(s, 1) < 0) return nullptr;
    auto next = std::make_shared<Snapshot>(s);
    --next->current;
    return next;
  });
}

bool CXmlResultStream::removeDocument(int index, bool absolute) {
  return update([&](const Snapshot& s) -> std::shared_ptr<Snapshot> {
    if (s.current < 0) return nullptr;
    // An absolute index is turned into a relative one so that indexOf does the range check for
    // both kinds: with current 3, absolute 1 becomes relative 2, which is index 1 again.
    const int at = indexOf(s, absolute ? s.current - index : index);
    if (at < 0) return nullptr;
    // The response stays as published; the snapshot leaves the node out.
    auto next = std::make_shared<Snapshot>(s);
    // Both vectors lose the same position, or the later origins would slide onto the wrong
    // documents.
    next->documents.erase(next->documents.begin() + at);
    next->local.erase(next->local.begin() + at);
    if (next->documents.empty()) {
      next->current = -1;
    } else if (at < s.current) {
      // The current document moved down by one, so its index follows and it stays current. A
      // removal behind it needs no change.
      --next->current;
    } else if (at == s.current) {
      // The newer neighbour, else the older one.
      next->current = at > 0 ? at - 1 : 0;
    }
    return next;
  });
}
