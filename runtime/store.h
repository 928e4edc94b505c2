// The document store interface: a keyed collection of document records
// (runtime/document.h) that every store of the system implements, so that
// its owners work the same on any of them.
//
// A store is opened on a path, used, and stopped. Records are held under
// their "key" property; stores that number their records also give each a
// local id ("local-id"), by which it can be fetched too.
//
// Contract of the operations (each implementation lists where it differs):
//  insertDocument  the key must not be empty; a record without "id" gets a
//                  new GUID text first, which the caller's record sees; a
//                  numbering store writes the new "local-id" into it.
//  updateDocument  replaces the stored record of the key; "id" as above.
//  removeDocument  removes the record of the key.
//  containsKey     whether a record of the key exists.
//  getDocument     a copy of the stored record (by key or local id);
//                  CLumoraDocumentNotFoundException with the key, or the
//                  local id in decimal, when there is none.
//  findDocument    as getDocument (key), with no record as an empty answer.
//  commit          makes pending changes durable (for stores that keep any).
//  clear           removes every record.
//  getDocumentCount, getAggregateCounts, toXML (constraint, maximum)
//                  records that satisfy a constraint in the store's own
//                  language; an empty constraint takes them all.
//                  Aggregate counts are "<counts><count column="value"
//                  count="n"/>...</counts>"; a document list is
//                  "<documents>" holding the records' "document" elements.
//  getKeys         every key, in the store's order.
//  open (path)     remembers the path and starts the store.
//  start / stop    begin and end the use of the store's file.
//  flush           makes the content durable now; whether it did.
// Failures other than "not found" are CLumoraStorageException.
#pragma once

#include "platform/win/types.h"
#include "platform/xml/msxml.h"
#include "runtime/document.h"

#include <optional>
#include <string>
#include <vector>

class CStore {
 public:
  CStore();
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;
  virtual ~CStore();

  virtual void insertDocument(CLumoraDocument& document) = 0;
  virtual void updateDocument(CLumoraDocument& document) = 0;
  virtual void removeDocument(const std::string& key) = 0;
  // Default: whether getDocument (key) returns; any exception reads as
  // absent (a store that is not started included).
  virtual bool containsKey(const std::string& key);
  virtual CLumoraDocument getDocument(const std::string& key) = 0;
  virtual CLumoraDocument getDocument(LONG localId) = 0;
  // Default: getDocument (key), its "not found" as nullopt. A store whose
  // callers often ask for keys it lacks answers without the exception.
  virtual std::optional<CLumoraDocument> findDocument(const std::string& key);
  // Inserts the record when the store holds none of its key; false, the
  // store unchanged, when it holds one. Default: containsKey, then
  // insertDocument.
  virtual bool insertNewDocument(CLumoraDocument& document);
  virtual void commit() = 0;
  virtual void clear() = 0;
  // Default: 0.
  virtual LONG getDocumentCount(const std::string& constraint);
  // Default: "<counts/>".
  virtual _bstr_t getAggregateCounts(const std::string& column, const std::string& constraint);
  // Empties `keys`, then fills it.
  virtual void getKeys(std::vector<std::string>& keys) = 0;
  virtual std::vector<std::string> getKeys();
  // At most `maximum` records when it is greater than 0. Default: null.
  virtual MSXML2::IXMLDOMDocument2Ptr toXML(const std::string& constraint, LONG maximum);
  virtual MSXML2::IXMLDOMDocument2Ptr toXML() = 0;
  virtual void open(const std::string& path) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool flush() = 0;

  // The store's settings: the owner loads its settings element (a
  // "storage" element of the system settings) before opening the store.
  // Stores read attributes of its document element ("tracing",
  // "provider"). An empty free-threaded DOM with XPath selection.
  MSXML2::IXMLDOMDocument2Ptr configuration;
};
