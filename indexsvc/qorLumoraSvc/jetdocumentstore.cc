/*
 * Places the Jet document store on disk and fills its extra columns. start works out folder and
 * file name from the settings and passes the path to CJetADOStore::open; the extend methods add
 * the columns and indexes to the database and move values between a document's properties and a
 * recordset row. Insert and update share setColumns, which asks the three getters for values that
 * have a fallback, so a missing property or file does not stop the write. COM errors are logged,
 * then rethrown as CLumoraStorageException, except in extendUpdateStore, which logs and carries
 * on.
 */
#include "indexsvc/qorLumoraSvc/jetdocumentstore.h"

#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/win/folders.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

using namespace ADODB;

namespace {

// The thumbnail service lists the documents of one flag newest first and
// counts them by flag: without this index each of those reads every row.
constexpr char kThumbnailIndex[] = "IX_Documents_ThumbnailFlag";
// ThumbnailFlag comes first so that the rows of one flag lie together, already ordered newest
// first. The index name in this text must stay equal to kThumbnailIndex, which extendUpdateStore
// looks up to decide whether to create it.
constexpr char kCreateThumbnailIndex[] =
    "CREATE INDEX IX_Documents_ThumbnailFlag ON Documents (ThumbnailFlag, StreamTime DESC)";

// "<operation>: _com_error <hex> <message>" and a newline.
std::string comErrorLine(const char* operation, const _com_error& e) {
  // The cast prints the HRESULT as unsigned hex: E_FAIL reads 80004005.
  std::ostringstream line;
  line << operation << ": _com_error " << std::hex << uint32_t(e.Error()) << " " << e.ErrorMessage()
       << "\n";
  return line.str();
}

// Logging comes first because the exception carries the operation and HRESULT but not the COM
// message text.
[[noreturn]] void throwComError(CSimpleLogger& log, const char* operation, const _com_error& e) {
  log.write(comErrorLine(operation, e));
  throw CLumoraStorageException(std::string("CJetDocumentStore::") + operation + ": _com_error",
                                e.Error());
}

// A DATE counts days from 30 December 1899, with the time of day as the fraction: 1.5 is noon on
// the 31st.
DATE dateOf(const SYSTEMTIME& time) {
  DATE date = 0;
  if (!SystemTimeToVariantTime(&time, &date))
    throw CLumoraStorageException(
        "CJetDocumentStore::getStreamTime: SystemTimeToVariantTime failed", E_FAIL);
  return date;
}

// The file's last-write time, a UTC time.
DATE lastWriteTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw CLumoraStorageException("CJetDocumentStore::getStreamTime: FindFirstFile failed",
                                  LONG(win32ErrorFromErrno(errno)));
  // FILETIME counts 100-nanosecond ticks, so seconds are multiplied by 10,000,000 and nanoseconds
  // divided by 100: 1.5 seconds after the Unix epoch adds 10,000,000 + 5,000,000 ticks to the
  // base. Times before 1970 still come out right, since the unsigned sum wraps back.
  const uint64_t ticks = kFileTimeUnixEpoch + uint64_t(info.st_mtim.tv_sec) * 10000000ull +
                         uint64_t(info.st_mtim.tv_nsec) / 100;
  const FILETIME fileTime = fileTimeFromTicks(ticks);
  SYSTEMTIME time;
  if (!FileTimeToSystemTime(&fileTime, &time))
    throw CLumoraStorageException("CJetDocumentStore::getStreamTime: FileTimeToSystemTime failed",
                                  LONG(GetLastError()));
  return dateOf(time);
}

}  // namespace

CJetDocumentStore::CJetDocumentStore() = default;

CJetDocumentStore::~CJetDocumentStore() = default;

void CJetDocumentStore::open(const std::string&) { throw CLumoraStorageException(); }

// Reading the settings happens inside the try, so its COM errors are reported under "start"; the
// open follows outside it, so its exceptions reach the caller unchanged.
void CJetDocumentStore::start() {
  try {
    {
      IqorPropertiesPtr properties = qorlumorasvc::createSystemProperties();
      BSTR folder;
      ComCheck(properties->getApplicationDataPath(&folder));
      docsFolder_ = makePath(folder, "docs", "");
    }
    if (!createDirectories(docsFolder_)) {
      log.write("start: Failed to create docs store directory.\n");
      throw CLumoraStorageException(
          "CJetDocumentStore::start: Failed to create docs store directory", E_FAIL);
    }
    IqorPropertiesPtr properties = qorlumorasvc::createSystemProperties();
    VARIANT element;
    ComCheck(properties->getXPath("/*/stores/storage[@class='documents' and @type='jet']",
                                  vtMissing, &element));
    const std::string text = _bstr_t(element);
    // loadXML reports bad text through its return value, not by throwing; raising the parse error
    // as a _com_error sends it to the same handler as the other failures.
    if (configuration->loadXML(text) != VARIANT_TRUE)
      _com_issue_errorex(configuration->get_parseError()->get_errorCode(),
                         configuration->get_parseError()->get_reason());
    // An absent attribute comes back as a null variant, whose conversion to _bstr_t throws, so
    // filePath_ is not set to the bare folder.
    const std::string name = _bstr_t(configuration->get_documentElement()->getAttribute("name"));
    filePath_ = makePath(docsFolder_, name, "");
  } catch (const _com_error& e) {
    throwComError(log, "start", e);
  }
  // The file's own path; this class's open refuses outside paths.
  CJetADOStore::open(filePath_);
}

// The columns must exist before the indexes that name them. The first failing statement ends the
// sequence, and the statements before it are not undone here.
void CJetDocumentStore::extendSchema() {
  try {
    execute("ALTER TABLE Documents ADD COLUMN ThumbnailFlag TINYINT");
    execute("ALTER TABLE Documents ADD COLUMN StreamTime DATETIME");
    execute("ALTER TABLE Documents ADD COLUMN CatalogType TEXT");
    execute("CREATE INDEX StreamTime ON Documents (StreamTime DESC)");
    execute(kCreateThumbnailIndex);
  } catch (const _com_error& e) {
    throwComError(log, "extendSchema", e);
  }
}

void CJetDocumentStore::extendUpdateStore() {
  try {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    catalog->PutActiveConnection(connection);
    // GetItem throws when the name is not found, so reaching the return means the index exists.
    // Any other lookup error also leads to the CREATE INDEX below; should the index exist after
    // all, that statement fails and is merely logged.
    try {
      catalog->Tables->GetItem("Documents")->Indexes->GetItem(kThumbnailIndex);
      return;
    } catch (const _com_error&) {
      // A file made before the index: it gets it now, its rows as they are.
    }
    execute(kCreateThumbnailIndex);
  } catch (const _com_error& e) {
    // The store works without it, only slower.
    log.write(comErrorLine("extendUpdateStore", e));
  }
}

void CJetDocumentStore::extendGet(CLumoraDocument& document, _RecordsetPtr& recordset) {
  try {
    static const std::pair<const char*, const char*> kColumns[] = {
        {"ThumbnailFlag", "thumbnail-flag"},
        {"StreamTime", "stream-time"},
        {"CatalogType", "catalog-type"}};
    // Properties are set one at a time: if StreamTime is NULL, the conversion fails after
    // "thumbnail-flag" has already been set on the document.
    for (const auto& [column, property] : kColumns) {
      const _variant_t value = recordset->Fields->GetItem(column)->GetValue();
      VARIANT text;
      HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
      if (FAILED(hr)) _com_issue_error(hr);
      document.setProperty(property, text.bstrVal);
    }
  } catch (const _com_error& e) {
    throwComError(log, "extendGet", e);
  }
}

void CJetDocumentStore::setColumns(CLumoraDocument& document, _RecordsetPtr& recordset,
                                   bool thumbnail) {
  FieldsPtr fields = recordset->Fields;
  if (thumbnail) fields->GetItem("ThumbnailFlag")->PutValue(_variant_t(getThumbnailFlag(document)));
  // DATE is a plain double, so without VT_DATE the variant would be typed as a floating-point
  // number instead of a date.
  fields->GetItem("StreamTime")->PutValue(_variant_t(getStreamTime(document), VT_DATE));
  fields->GetItem("CatalogType")->PutValue(_variant_t(getCatalogType(document)));
}

void CJetDocumentStore::extendInsert(CLumoraDocument& document, _RecordsetPtr& recordset) {
  try {
    setColumns(document, recordset, true);
  } catch (const _com_error& e) {
    throwComError(log, "extendInsert", e);
  }
}

void CJetDocumentStore::extendUpdate(CLumoraDocument& document, _RecordsetPtr& recordset) {
  try {
    // With "false" the row keeps the flag it has; otherwise a document without "thumbnail-flag"
    // would reset it to 0.
    setColumns(document, recordset, document.getProperty("force-thumbnail") != "false");
  } catch (const _com_error& e) {
    throwComError(log, "extendUpdate", e);
  }
}

// A failed file lookup is caught here and falls through to the current time. As setColumns also
// runs on updates, a document whose key names no reachable file gets a new time with each update.
DATE CJetDocumentStore::getStreamTime(CLumoraDocument& document) {
  const std::string path = document.getKey();
  try {
    return lastWriteTime(path);
  } catch (const CLumoraStorageException& e) {
    // Files on network shares come and go; their absence is no news.
    if (!isUncPath(path)) {
      std::ostringstream line;
      line << e.getMessage() << ", code = " << e.getCodeText() << ", file = " << path << "\n";
      log.write(line.str());
    }
  }
  // The moment of storing, in UTC like the file times beside it.
  SYSTEMTIME now;
  GetSystemTime(&now);
  return dateOf(now);
}

// Text outside the 16-bit range counts as no number: "5" gives 5, "70000" overflows VT_I2 and
// gives 0.
int16_t CJetDocumentStore::getThumbnailFlag(CLumoraDocument& document) {
  try {
    const _variant_t text(document.readPropertyValue("thumbnail-flag"));
    VARIANT number;
    if (FAILED(VariantChangeType(&number, &text, 0, VT_I2))) return 0;
    return number.iVal;
  } catch (...) {
    return 0;
  }
}

// Falling back to empty text keeps the column from being NULL, which extendGet could not read
// back.
_bstr_t CJetDocumentStore::getCatalogType(CLumoraDocument& document) {
  try {
    return _bstr_t(document.readPropertyValue("catalog-type"));
  } catch (...) {
    return _bstr_t("");
  }
}
