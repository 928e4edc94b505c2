// The XML-file document store: the records in memory, read from one XML
// file at start and written back whole at stop and flush.
//
// The file is "<documents>" with one "document" element per record (the
// record's own root) carrying an added attribute "key". It is replaced
// atomically: the new content goes to a new file that is renamed over the
// old one, so a failed or interrupted write leaves the previous file whole.
//
// Where this store differs from the interface (runtime/store.h):
//  - insertDocument and updateDocument both store the record under its key,
//    replacing any earlier one; a record without "local-id" gets the next
//    number of the store's own counter.
//  - removeDocument and getDocument of a key that is not stored throw
//    CLumoraDocumentNotFoundException; a removed record's local id stays
//    known, so getDocument (local id) of it throws with its key.
//  - getDocumentCount takes only the empty constraint.
//  - commit does nothing; stop writes the file (the records stay in memory);
//    flush is stop, reporting failure as false (logged).
//  - start of a missing file starts empty; a file that does not parse is
//    kept aside as "<path>.bad" (".bad.1"... when taken) and the store starts
//    empty; a file that cannot be read now stays where it is, start throws,
//    and stop and flush refuse to write until a start has read it.
// The store takes no lock: its owner serialises the calls.
#pragma once

#include "runtime/logger.h"
#include "runtime/store.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class CXMLStore : public CStore {
 public:
  CXMLStore();
  ~CXMLStore() override;

  using CStore::getDocument;
  using CStore::getKeys;
  using CStore::toXML;

  void insertDocument(CLumoraDocument& document) override;
  void updateDocument(CLumoraDocument& document) override;
  void removeDocument(const std::string& key) override;
  bool containsKey(const std::string& key) override;
  CLumoraDocument getDocument(const std::string& key) override;
  CLumoraDocument getDocument(LONG localId) override;
  void commit() override;
  void clear() override;
  LONG getDocumentCount(const std::string& constraint) override;
  void getKeys(std::vector<std::string>& keys) override;
  MSXML2::IXMLDOMDocument2Ptr toXML() override;
  void open(const std::string& path) override;
  void start() override;
  void stop() override;
  bool flush() override;

 private:
  void keepUnreadFile(const MSXML2::IXMLDOMParseErrorPtr& error);

  CSimpleLogger logger_;
  std::unordered_map<std::string, _bstr_t> records_;
  std::string path_;
  std::map<LONG, std::string> localIds_;
  LONG counter_ = 0;
  // The file is there but was not read: it must not be saved over.
  bool unread_ = false;
};
