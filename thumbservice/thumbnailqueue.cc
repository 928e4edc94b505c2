// The thumbnail queue.
#include "thumbservice/thumbnailqueue.h"

#include "indexsvc/qorlumorasvc.h"
#include "runtime/exceptions.h"
#include "runtime/identifiers.h"
#include "thumbservice/comobjects.h"

#include <sstream>

namespace {

// Turns the store's waiting documents into an in-memory batch of request elements and writes flags
// back to the store. In loadRequestList each document of the answer becomes a record, then a
// request, then an element of the batch, and the node list goes to the caller; requestFromNode
// reads such an element back. document_, queue_ and initialized_ are shared by all callers and
// change under lock_. Callers get the object through instance, which also makes sure that the
// batch document exists.
constexpr char kEmptyQueue[] = "<thumbnail-monitor><queue/></thumbnail-monitor>";

// The text goes straight into a store query: flag 2 gives "WHERE ThumbnailFlag = 2".
std::string constraintFor(int16_t flag) {
  return "WHERE ThumbnailFlag = " + std::to_string(flag);
}

// An answer that does not parse is raised as a _com_error, so it lands in the same handlers as a
// failed store call and no caller has to test for an empty document.
MSXML2::IXMLDOMDocument2Ptr loadDocument(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  if (document->loadXML(xml) != VARIANT_TRUE) _com_issue_errorex(E_FAIL, "store answer does not parse");
  return document;
}

// The error code is cast to 32 bits unsigned before it is printed in hex, so a negative HRESULT
// such as E_FAIL reads 80004005.
std::string comErrorText(const _com_error& e) {
  std::ostringstream text;
  text << std::hex << static_cast<unsigned long>(static_cast<uint32_t>(e.Error())) << " "
       << (e.description().empty() ? e.ErrorMessage() : e.description());
  return text.str();
}

// getAttribute answers VT_NULL for a missing attribute, which _bstr_t cannot convert; here it
// becomes an empty string.
std::string text(const _variant_t& value) {
  return value.vt == VT_NULL || value.vt == VT_EMPTY ? std::string() : std::string(_bstr_t(value));
}

}  // namespace

// The static is constructed once, but initialize runs at every call, because releaseDocument may
// have dropped the batch document in between. lock_ is held for it and released on return.
CThumbnailQueue& CThumbnailQueue::instance() {
  static CThumbnailQueue queue;
  std::lock_guard<std::mutex> hold(queue.lock_);
  queue.initialize();
  return queue;
}

CThumbnailQueue::CThumbnailQueue() : logger_("TNQ", true, true) {}

void CThumbnailQueue::initialize() {
  if (initialized_) return;
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  document->loadXML(kEmptyQueue);
  queue_ = document->selectSingleNode("//queue");
  document_ = document;
  initialized_ = true;
}

// initialized_ is cleared together with both pointers under the lock; initialize trusts that flag
// alone, so the three must change together.
void CThumbnailQueue::releaseDocument() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!initialized_) return;
  initialized_ = false;
  queue_ = nullptr;
  document_ = nullptr;
}

CThumbnailRequest CThumbnailQueue::requestFromRecord(const CLumoraDocument& record) {
  CThumbnailRequest request;
  request.source = record.getProperty("key");
  request.destination = record.getThumbnailPath();
  request.id = record.getProperty("id");
  request.type = 0;
  return request;
}

CThumbnailRequest CThumbnailQueue::requestFromNode(const MSXML2::IXMLDOMNodePtr& node) {
  MSXML2::IXMLDOMElementPtr element = node;
  CThumbnailRequest request;
  request.source = text(element->getAttribute("source"));
  request.destination = text(element->getAttribute("destination"));
  request.id = text(element->getAttribute("id"));
  const _variant_t type = element->getAttribute("type");
  VARIANT number;
  // The attribute may hold text or a number; conversion to VT_I2 accepts both, and the result is
  // checked before iVal is read.
  ComCheck(VariantChangeType(&number, &type, 0, VT_I2));
  request.type = number.iVal;
  return request;
}

// Runs in three stages: the store query without the lock, the rebuilding of the batch under it,
// and the log line after it is released. Both kinds of failure are logged and end in the null at
// the bottom.
MSXML2::IXMLDOMNodeListPtr CThumbnailQueue::loadRequestList(long count) {
  try {
    CStopWatch watch;
    watch.start();
    BSTR answer;
    ComCheck(createStorageAccessor()->toXML(constraintFor(2) + " ORDER BY StreamTime DESC", count,
                                            &answer));
    MSXML2::IXMLDOMNodeListPtr documents = loadDocument(answer)
                                               ->selectNodes("/*/document");
    long loaded = 0;
    MSXML2::IXMLDOMNodeListPtr requests;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // releaseDocument can run between instance and this point, so the document is made again if
      // it is gone; without this document_ could be null on the next line.
      initialize();
      // Loading the empty skeleton discards the previous batch, so queue_ has to be looked up
      // again: the old node belongs to the replaced content.
      document_->loadXML(kEmptyQueue);
      queue_ = document_->selectSingleNode("//queue");
      while (MSXML2::IXMLDOMNodePtr node = documents->nextNode()) {
        CLumoraDocument record(_bstr_t(node->get_xml()));
        MSXML2::IXMLDOMNodePtr element = document_->createElement("thumbnail-request");
        // The element already has the name requestToXML looks for, so it is filled directly and no
        // search by id takes place. Two records with the same id therefore give two elements.
        queue_->appendChild(element);
        requestToXML(requestFromRecord(record), element);
      }
      requests = queue_->selectNodes("thumbnail-request");
      loaded = queue_->get_childNodes()->get_length();
    }
    const DWORD elapsed = watch.finish();
    // The counts go only into this line, and cost three reads that grow
    // with the store, at every batch of a first indexing: asked for only
    // when the line is written.
    if (logger_.isOn()) {
      std::string line = "loadRequestList: elapsed: " + std::to_string(elapsed) +
                         " millis loaded: " + std::to_string(loaded);
      // When getCounts meets a COM error it answers "<counts/>", which still parses and has no
      // "count" children, so the line is then written without the bracketed figures.
      MSXML2::IXMLDOMDocument2Ptr counts = loadDocument(getCounts());
      MSXML2::IXMLDOMNodeListPtr perType = counts->selectNodes("/*/count");
      while (MSXML2::IXMLDOMElementPtr c = perType->nextNode())
        line += " [" + text(c->getAttribute("column")) + ": " + text(c->getAttribute("count")) + "]";
      logger_.write(line);
    }
    return requests;
  } catch (const CLumoraStorageException& e) {
    logger_.write("loadRequestList: storage exception " + e.getMessage());
  } catch (const _com_error& e) {
    logger_.write("loadRequestList: com error: " + comErrorText(e));
  }
  return nullptr;
}

// Takes the per-type answer as the base document and adds the totals to its root. With 5 documents
// at flag 2 and 12 at flag 1 the root gets 5, 12 and 17; documents with flag 0 are in none of the
// three.
std::string CThumbnailQueue::getCounts() {
  try {
    ILumoraStorageAccessorPtr store = createStorageAccessor();
    BSTR answer;
    ComCheck(store->getAggregateCounts("CatalogType", constraintFor(2), &answer));
    MSXML2::IXMLDOMDocument2Ptr counts = loadDocument(answer);
    LONG pending = 0, complete = 0;
    ComCheck(store->getDocumentCount(constraintFor(2), &pending));
    ComCheck(store->getDocumentCount(constraintFor(1), &complete));
    MSXML2::IXMLDOMElementPtr root = counts->get_documentElement();
    root->setAttribute("total-pending", _variant_t(pending));
    root->setAttribute("total-complete", _variant_t(complete));
    root->setAttribute("total", _variant_t(LONG(pending + complete)));
    return counts->get_xml();
  } catch (const _com_error& e) {
    logger_.write("getCounts: com error: " + comErrorText(e));
  }
  return "<counts/>";
}

// Reads the whole record, changes two properties and writes the whole record back. It must not
// take lock_: removeEmailFromQueue calls it with that lock held, and a std::mutex cannot be locked
// twice by one thread.
void CThumbnailQueue::updateThumbnailFlag(const CThumbnailRequest& request, int16_t flag) {
  try {
    ILumoraStorageAccessorPtr store = createStorageAccessor();
    BSTR answer;
    ComCheck(store->getDocument(request.source, &answer));
    CLumoraDocument record{_bstr_t(answer)};
    record.setProperty("thumbnail-flag", std::to_string(flag));
    record.setProperty("force-thumbnail", "true");
    ComCheck(store->updateDocument(record.getXML()));
  } catch (const CLumoraStorageException& e) {
    logger_.write("CThumbnailQueue::updateThumbnailFlag: storage exception: " + e.getMessage() +
                  " key: " + request.source);
  }
}

// Fetches the waiting documents, then filters by content type here, not in the query. The lock is
// held during all the updates, so loadRequestList cannot rebuild the batch until they are
// finished.
void CThumbnailQueue::removeEmailFromQueue() {
  try {
    CStopWatch watch;
    watch.start();
    BSTR answer;
    ComCheck(createStorageAccessor()->toXML(constraintFor(2), 0, &answer));
    MSXML2::IXMLDOMNodeListPtr documents = loadDocument(answer)
                                               ->selectNodes("/*/document");
    int processed = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      while (MSXML2::IXMLDOMNodePtr node = documents->nextNode()) {
        CLumoraDocument record(_bstr_t(node->get_xml()));
        if (record.getProperty("content-type") != "message/rfc822") continue;
        // Counted before the update, so a message whose storage exception was logged and swallowed
        // in updateThumbnailFlag is included in the figure.
        ++processed;
        updateThumbnailFlag(requestFromRecord(record), 0);
      }
    }
    const DWORD elapsed = watch.finish();
    logger_.write("removeEmailFromQueue: elapsed: " + std::to_string(elapsed) +
                  " millis processed: " + std::to_string(processed));
  } catch (const CLumoraStorageException& e) {
    logger_.write("removeEmailFromQueue: storage exception " + e.getMessage());
    throw;
  } catch (const _com_error& e) {
    logger_.write("removeEmailFromQueue: com error: " + comErrorText(e));
    throw;
  }
}

void CThumbnailQueue::requestToXML(const CThumbnailRequest& request,
                                   const MSXML2::IXMLDOMNodePtr& node) {
  MSXML2::IXMLDOMElementPtr element;
  if (node->get_nodeName() == "thumbnail-request") {
    element = node;
  } else {
    // The id is compared here, never pasted into a path expression: an id
    // may hold a quote.
    MSXML2::IXMLDOMNodeListPtr children = node->selectNodes("thumbnail-request");
    // The first child with the id is reused and its attributes are overwritten, so repeating a
    // request through a parent node adds no second element.
    while (MSXML2::IXMLDOMElementPtr child = children->nextNode()) {
      if (text(child->getAttribute("id")) == request.id) {
        element = child;
        break;
      }
    }
    if (!element) {
      element = node->get_ownerDocument()->createElement("thumbnail-request");
      node->appendChild(element);
    }
  }
  element->setAttribute("source", _variant_t(request.source.c_str()));
  element->setAttribute("destination", _variant_t(request.destination.c_str()));
  element->setAttribute("id", _variant_t(request.id.c_str()));
  element->setAttribute("type", _variant_t(LONG(request.type)));
}
