// The thumbnail queue: the service's view of the documents of the document
// store that wait for a thumbnail (store property "thumbnail-flag" 2). It
// reads them in small batches, newest stream time first, and keeps the
// current batch as a "thumbnail-request" list in memory; an agent marks a
// document done by writing its flag (1), and e-mail messages leave the
// waiting set with flag 0. Nothing is written to a file: the store holds
// the lasting state, so a document whose request never reached an agent is
// simply selected again.
//
// One object per process. Every operation asks the store through an
// accessor of its own; the lock guards only the batch document.
#pragma once

#include "platform/xml/msxml.h"
#include "runtime/document.h"
#include "runtime/logger.h"

#include <cstdint>
#include <mutex>
#include <string>

// What travels from the queue (or a just-in-time caller) to an agent.
class CThumbnailRequest {
 public:
  virtual ~CThumbnailRequest() = default;

  std::string source;       // the document's key in the store
  std::string destination;  // the thumbnail file to write
  std::string id;
  int32_t type = -1;        // 0 background, 1 just in time
};

class CThumbnailQueue {
 public:
  static CThumbnailQueue& instance();

  // Forgets the batch document; the next `instance` call builds it anew.
  void releaseDocument();

  // The "thumbnail-request" elements of a new batch of at most `count`
  // waiting documents, newest first; null when the store cannot be read.
  // The list stays valid until the next call.
  MSXML2::IXMLDOMNodeListPtr loadRequestList(long count);
  // The waiting documents' counts per catalog type with "total-pending",
  // "total-complete" and "total" on the root; "<counts/>" when the store
  // cannot be asked.
  std::string getCounts();
  // Writes the flag (and "force-thumbnail" "true") into the request's
  // record. A store failure is logged; a COM failure (the store is not
  // there, or does not know the key) passes to the caller.
  void updateThumbnailFlag(const CThumbnailRequest& request, int16_t flag);
  // Flag 0 on every waiting "message/rfc822" document. Failures are logged
  // and passed on.
  void removeEmailFromQueue();
  // Writes the request into `node` when it is a "thumbnail-request"
  // element, else into its "thumbnail-request" child of the same id (made
  // when missing).
  void requestToXML(const CThumbnailRequest& request, const MSXML2::IXMLDOMNodePtr& node);

  // The request of a stored record: its key, thumbnail path and id, type 0.
  static CThumbnailRequest requestFromRecord(const CLumoraDocument& record);
  // The request of a "thumbnail-request" element.
  static CThumbnailRequest requestFromNode(const MSXML2::IXMLDOMNodePtr& node);

 private:
  CThumbnailQueue();
  // Under lock_.
  void initialize();

  std::mutex lock_;
  MSXML2::IXMLDOMDocument2Ptr document_;
  MSXML2::IXMLDOMNodePtr queue_;
  CSimpleLogger logger_;
  bool initialized_ = false;
};
