/*
 * Fits the general Jet store to archive records: picks the database's folder, adds the archive
 * columns, and moves a record's properties into and out of a recordset row. The extend methods
 * work on the recordset they are handed and touch only the archive columns. A COM error in start
 * or in an extend method goes through fail, which logs it and throws a storage exception instead.
 */
#include "archiver/archivestore.h"

#include "runtime/datetime.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <sstream>

using ADODB::_RecordsetPtr;

CJetArchiveStore::CJetArchiveStore() : archiveLog_("ars", true, true) {}

// An exception leaving a destructor would end the process, so whatever stop throws is dropped
// here.
CJetArchiveStore::~CJetArchiveStore() {
  try {
    stop();
  } catch (...) {
  }
}

std::string CJetArchiveStore::archiveStoreDirectory() {
  return makePath(getUserApplicationDataFolder(true), "archives", "");
}

// Keeps the HRESULT as the exception's code. Being noreturn, it must go on throwing: the catch
// blocks that call it have nothing after it.
void CJetArchiveStore::fail(const char* operation, const _com_error& e) {
  std::ostringstream line;
  line << operation << ": _com_error " << e << "\n";
  archiveLog_.write(line.str());
  throw CLumoraStorageException(std::string("CJetArchiveStore::") + operation + ": _com_error", e.Error());
}

void CJetArchiveStore::start() {
  try {
    const std::string directory = archiveStoreDirectory();
    if (!createDirectories(directory)) {
      const char* message = "CJetArchiveStore::start: Failed to create Archive store directory.\n";
      archiveLog_.write(message);
      throw CLumoraStorageException(message, E_FAIL);
    }
    open(makePath(directory, "archives", "db"));
  } catch (const _com_error& e) {
    fail("start", e);
  }
}

void CJetArchiveStore::extendSchema() {
  try {
    execute("ALTER TABLE Documents ADD COLUMN ArchiveName TEXT");
    execute("ALTER TABLE Documents ADD COLUMN VolumeLabel TEXT");
    execute("ALTER TABLE Documents ADD COLUMN ArchiveDate DATETIME");
    execute("ALTER TABLE Documents ADD COLUMN DocumentCount INTEGER");
    execute("ALTER TABLE Documents ADD COLUMN VolumeSerialNumber TEXT");
  } catch (const _com_error& e) {
    fail("extendSchema", e);
  }
}

void CJetArchiveStore::extendGet(CLumoraDocument& document, _RecordsetPtr& recordset) {
  try {
    auto text = [&](const char* column) {
      // A VT_NULL cannot be converted to a string and would raise a _com_error, so a column
      // without a value is answered before the conversion.
      const _variant_t value = recordset->Fields->GetItem(column)->GetValue();
      if (value.vt == VT_NULL || value.vt == VT_EMPTY) return std::string();
      return _bstr_t(value).str();
    };
    document.setProperty("archive-date", text("ArchiveDate"));
    document.setProperty("volume-label", text("VolumeLabel"));
    document.setProperty("document-count", text("DocumentCount"));
    document.setProperty("volume-serial-number", text("VolumeSerialNumber"));
  } catch (const _com_error& e) {
    fail("extendGet", e);
  }
}

void CJetArchiveStore::extendInsert(CLumoraDocument& document, _RecordsetPtr& recordset) {
  try {
    // A DATE counts days from 1899-12-30 with the time as a fraction, so 2.5 is noon on
    // 1900-01-01. Hence the step through Unix time.
    const DATE date = localVariantTimeFromUnix(parseTimeText(document.getProperty("archive-date")));
    recordset->Fields->GetItem("ArchiveDate")->PutValue(_variant_t(date, VT_DATE));
    recordset->Fields->GetItem("VolumeLabel")->PutValue(_variant_t(document.getProperty("volume-label")));
    _variant_t count(document.getProperty("document-count"));
    // The property is text but the column an integer: "12" becomes 12, and text that is no number
    // raises a _com_error that ends the insert through fail.
    count.ChangeType(VT_I4);
    recordset->Fields->GetItem("DocumentCount")->PutValue(count);
    recordset->Fields->GetItem("VolumeSerialNumber")
        ->PutValue(_variant_t(document.getProperty("volume-serial-number")));
  } catch (const _com_error& e) {
    fail("extendInsert", e);
  }
}

void CJetArchiveStore::extendUpdate(CLumoraDocument&, _RecordsetPtr&) {}

// Calls the inherited overload with two arguments, which this override would hide without the
// using declaration in the class.
MSXML2::IXMLDOMDocument2Ptr CJetArchiveStore::toXML() { return toXML("", 0); }
