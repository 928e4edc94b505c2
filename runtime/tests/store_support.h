// Small helpers of the document store tests.
#pragma once

#include "runtime/document.h"
#include "runtime/exceptions.h"

#include <functional>
#include <string>

// A record with a key and a title.
inline CLumoraDocument makeRecord(const std::string& key, const std::string& title = "title") {
  CLumoraDocument document(key);
  document.setProperty("title", title);
  return document;
}

// What a call throws, as "message|code" of a storage exception,
// "not found: key" of a missing record, or "no exception".
inline std::string storeFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLumoraDocumentNotFoundException& e) {
    return "not found: " + e.getKey();
  } catch (const CLumoraStorageException& e) {
    char code[16];
    snprintf(code, sizeof code, "%08x", unsigned(e.getCode()));
    return e.getMessage() + "|" + code;
  }
  return "no exception";
}

// The same for the storage exception's message alone.
inline std::string storeMessage(const std::function<void()>& call) {
  const std::string failure = storeFailure(call);
  return failure.substr(0, failure.find('|'));
}

#include "runtime/jetstore.h"

// A Jet store with columns of its own, as the system's stores add them:
// ThumbnailFlag, StreamTime and CatalogType, filled from the properties
// "thumbnail-flag", "stream-time" (days, as an OLE date) and
// "catalog-type". Its schema hooks can be made to fail once.
class TaggedStore : public CJetADOStore {
 public:
  int schemaCalls = 0;
  int updateStoreCalls = 0;
  bool failSchemaOnce = false;
  bool failUpdateStoreOnce = false;

  void extendSchema() override {
    ++schemaCalls;
    execute("ALTER TABLE Documents ADD COLUMN ThumbnailFlag TINYINT");
    execute("ALTER TABLE Documents ADD COLUMN StreamTime DATETIME");
    execute("ALTER TABLE Documents ADD COLUMN CatalogType TEXT");
    if (failSchemaOnce) {
      failSchemaOnce = false;
      throw CLumoraStorageException("TaggedStore::extendSchema: failed on purpose");
    }
  }
  void extendUpdateStore() override {
    ++updateStoreCalls;
    if (failUpdateStoreOnce) {
      failUpdateStoreOnce = false;
      _com_issue_errorex(E_FAIL, "failed on purpose");
    }
  }
  void extendInsert(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override {
    fill(document, recordset);
  }
  void extendUpdate(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) override {
    fill(document, recordset);
  }

 private:
  static void fill(CLumoraDocument& document, ADODB::_RecordsetPtr& recordset) {
    const std::string flag = document.getProperty("thumbnail-flag");
    recordset->Fields->GetItem("ThumbnailFlag")
        ->PutValue(_variant_t(int16_t(flag.empty() ? 0 : std::stoi(flag))));
    const std::string time = document.getProperty("stream-time");
    recordset->Fields->GetItem("StreamTime")
        ->PutValue(_variant_t(time.empty() ? 40000.0 : std::stod(time), VT_DATE));
    recordset->Fields->GetItem("CatalogType")
        ->PutValue(_variant_t(document.getProperty("catalog-type")));
  }
};
