// The archive database "archives.db" in "<data folder>/archives": one row
// per archive, keyed by the archive's name, with five columns of its own
// (ArchiveName, never written; VolumeLabel; ArchiveDate; DocumentCount;
// VolumeSerialNumber) filled from the record's properties "volume-label",
// "archive-date", "document-count" and "volume-serial-number" on insert
// and read back into them as the text of each column's value. An update
// touches none of them. Diagnostics go to the log "ars".
#pragma once

#include "runtime/jetstore.h"

#include <string>

class CJetArchiveStore : public CJetADOStore {
 public:
  CJetArchiveStore();
  ~CJetArchiveStore() override;

  // "<data folder>/archives", the folder of the database and of every
  // archive's own folder.
  static std::string archiveStoreDirectory();

  // Creates the archive store folder (with its parents) and opens or
  // creates archives.db there.
  void start() override;
  void extendSchema() override;
  void extendGet(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  void extendInsert(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  void extendUpdate(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override;
  using CJetADOStore::toXML;
  MSXML2::IXMLDOMDocument2Ptr toXML() override;

 private:
  [[noreturn]] void fail(const char* operation, const _com_error& e);
  CSimpleLogger archiveLog_;
};
