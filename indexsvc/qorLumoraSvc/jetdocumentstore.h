// The indexing service's document store on a Jet database: CJetADOStore
// with its place on disk taken from the installation settings and three
// extra columns of "Documents" that other programs list documents by:
//
//   ThumbnailFlag  TINYINT   "thumbnail-flag" (0 when missing or not a number)
//   StreamTime     DATETIME  the document's time in the stream (getStreamTime)
//   CatalogType    TEXT      "catalog-type" (empty when missing)
//
// and the index "StreamTime" on StreamTime, descending, and the index
// "IX_Documents_ThumbnailFlag" on ThumbnailFlag and StreamTime descending
// (the thumbnail service's listing and counts by flag). A file made before
// that index gets it when opened; a failure to make it is logged and the
// store works on without it.
//
// `start` reads, through SystemProperties, the application-data folder
// (the file lives in its "docs" folder, created when missing) and the
// "storage" element of the documents store of type "jet" (its "name" is the
// file name), then opens the file. `open` with a path is refused: the path
// is never given from outside.
//
// Errors: CLumoraStorageException "CJetDocumentStore::<operation>: ..." (see
// the operations); a COM error of a hook or of start is logged as
// "<operation>: _com_error <hex> <message>" and thrown with its HRESULT.
#pragma once

#include "runtime/jetstore.h"

#include <string>

class CJetDocumentStore : public CJetADOStore {
 public:
  CJetDocumentStore();
  ~CJetDocumentStore() override;

  // Throws the default CLumoraStorageException ("Undefined exception", -1).
  void open(const std::string& path) override;
  // "CJetDocumentStore::start: Failed to create docs store directory"
  // (E_FAIL) when the folder cannot be made; "CJetDocumentStore::start:
  // _com_error" when the settings cannot be read (no storage element, no
  // name); the open's own exceptions otherwise.
  void start() override;

  void extendSchema() override;
  void extendUpdateStore() override;
  // Sets "thumbnail-flag", "stream-time" and "catalog-type" from the row, as
  // text. A NULL column fails the read ("CJetDocumentStore::extendGet:
  // _com_error").
  void extendGet(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  void extendInsert(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  // As extendInsert, but ThumbnailFlag only when "force-thumbnail" is not
  // exactly "false".
  void extendUpdate(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;

  // The last-write time (UTC) of the file named by the document's key; for
  // a key that names no reachable file, the current time (UTC), with a log
  // line naming the key unless the key lies on a network share.
  virtual DATE getStreamTime(CLumoraDocument& document);
  virtual int16_t getThumbnailFlag(CLumoraDocument& document);
  virtual _bstr_t getCatalogType(CLumoraDocument& document);

  const std::string& getDocsFolder() const { return docsFolder_; }
  const std::string& getFilePath() const { return filePath_; }

 private:
  void setColumns(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset, bool thumbnail);

  std::string docsFolder_;
  std::string filePath_;
};
