// The indexing service's document store on a hashtable storage file:
// CLumoraStorage with its place on disk taken from the installation
// settings, durable after every change.
//
// `start` reads, through SystemProperties, the application-data folder (the
// file lives in its "docs" folder, created when missing) and the "storage"
// element of the documents store of type "hashtable" (its "name" is the
// file name), then opens the file with 503 buckets, creating it when
// missing. A start that fails says so: CLumoraStorageException
// ("CBasicDocumentStore::start: _com_error" with the HRESULT when the
// settings cannot be read, the open's own failure otherwise); the store is
// then not open and every document operation fails until a start succeeds.
//
// insertDocument, updateDocument and removeDocument commit when they
// succeed. `clear` deletes the file and starts again with an empty one.
// `stop` closes the file; a COM error there is swallowed. `open` with a
// path is refused: the path is never given from outside.
#pragma once

#include "indexsvc/lumorastorage.h"

#include <string>

class CBasicDocumentStore : public CLumoraStorage {
 public:
  static constexpr int kBucketCount = 503;

  CBasicDocumentStore();
  ~CBasicDocumentStore() override;

  void insertDocument(CLumoraDocument& document) override;
  void updateDocument(CLumoraDocument& document) override;
  void removeDocument(const std::string& key) override;
  // A storage failure of closing the old file passes to the caller.
  void clear() override;
  // Throws the default CLumoraStorageException ("Undefined exception", -1).
  void open(const std::string& path) override;
  void start() override;
  void stop() override;

  const std::string& getDocsFolder() const { return docsFolder_; }
  const std::string& getFilePath() const { return filePath_; }

 private:
  std::string docsFolder_;
  std::string filePath_;
};
