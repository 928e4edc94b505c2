// The document store on a Jet database file, and its compaction.
#include "runtime/jetstore.h"

#include "platform/db/integrity.h"
#include "platform/win/folders.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

using namespace ADODB;

namespace {

constexpr char kDefaultProvider[] = "Microsoft.JET.OLEDB.4.0;";

// "<operation>: _com_error 0x<hresult> <message>", the engine's own form.
std::string comErrorLine(const char* operation, const _com_error& e) {
  std::ostringstream line;
  line << operation << ": _com_error 0x" << std::hex << uint32_t(e.Error()) << " " << e.ErrorMessage()
       << "\n";
  return line.str();
}

// A connection-string value that a ";" or a quote would otherwise cut.
std::string connectionValue(const std::string& value) {
  const bool plain = value.find_first_of(";\"'") == std::string::npos && value.front() != ' ' &&
                     value.back() != ' ';
  if (plain) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

CJetADOStore::CJetADOStore() = default;

CJetADOStore::~CJetADOStore() = default;

std::string CJetADOStore::getConnectString(const std::string& storePath) {
  if (storePath.empty())
    throw CLumoraStorageException("CJetADOStore::getConnectString: Missing or empty store path");
  try {
    std::string provider;
    try {
      provider = _bstr_t(configuration->get_documentElement()->getAttribute("provider")).str();
    } catch (const _com_error& e) {
      log.write(e, __FILE__, __LINE__);
    }
    if (provider.empty()) provider = kDefaultProvider;
    return "Provider=" + provider + "Data Source=" + connectionValue(storePath);
  } catch (const _com_error& e) {
    log.write(comErrorLine("getConnectString", e));
    throw CLumoraStorageException("CJetADOStore::getConnectString: _com_error", e.Error());
  }
}

void CJetADOStore::createStore(const std::string& storePath) {
  const std::string connectString = getConnectString(storePath);
  try {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    catalog->Create(connectString);
  } catch (const _com_error& e) {
    log.write(comErrorLine("createStore", e));
    throw CLumoraStorageException("CJetADOStore::createStore: _com_error", e.Error());
  }
}

_ConnectionPtr CJetADOStore::openStore(const std::string& storePath) {
  const std::string connectString = getConnectString(storePath);
  try {
    _ConnectionPtr opened;
    opened.CreateInstance();
    opened->Open(connectString, _bstr_t(), _bstr_t(), adConnectUnspecified);
    opened->Properties->GetItem("Jet OLEDB:Lock Delay")->PutValue(_variant_t(int32_t(1000)));
    opened->Properties->GetItem("Jet OLEDB:Lock Retry")->PutValue(_variant_t(int32_t(5)));
    opened->Properties->GetItem("Jet OLEDB:Recycle Long-Valued Pages")
        ->PutValue(_variant_t(int16_t(-1)));
    // Once per store: damage in the middle of the file is otherwise found
    // only by the write that meets it, after others went into it.
    if (!checked_) {
      const std::string complaint = JRO::checkDatabase(opened);
      if (!complaint.empty()) {
        damage = complaint;
        opened->Close();
        log.write("openStore: " + storePath + " fails the engine's check: " + complaint + "\n");
        throw CLumoraStorageException("CJetADOStore::openStore: damaged", HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
      }
      checked_ = true;
    }
    return opened;
  } catch (const _com_error& e) {
    log.write(comErrorLine("openStore", e));
    if (isDamagedStoreFailure(e.Error())) damage = e.Description().str();
    throw CLumoraStorageException("CJetADOStore::openStore: _com_error", e.Error());
  }
}

template <class F>
void CJetADOStore::inTransaction(F&& body) {
  connection->BeginTrans();
  try {
    body();
    connection->CommitTrans();
  } catch (...) {
    try {
      connection->RollbackTrans();
    } catch (...) {
    }
    throw;
  }
}

void CJetADOStore::initStore() {
  try {
    inTransaction([this] {
      try {
        execute("DROP TABLE Documents");
      } catch (const _com_error&) {
        // A new file has no table yet.
      }
      buildSchema();
    });
  } catch (const _com_error& e) {
    log.write(comErrorLine("initStore", e));
    throw CLumoraStorageException("CJetADOStore::initStore: _com_error", e.Error());
  }
}

void CJetADOStore::updateStore() {
  try {
    // Judged inside the write transaction: another program may be building
    // the schema of the same new file right now.
    inTransaction([this] {
      if (!hasDocumentsTable()) {
        log.write("updateStore: no table Documents, building the schema\n");
        buildSchema();
        return;
      }
      addLocalId();
      extendUpdateStore();
    });
  } catch (const _com_error& e) {
    log.write(comErrorLine("updateStore", e));
    if (isDamagedStoreFailure(e.Error())) damage = e.Description().str();
    throw CLumoraStorageException("CJetADOStore::updateStore: _com_error", e.Error());
  }
}

void CJetADOStore::buildSchema() {
  execute(
      "CREATE TABLE Documents (DocumentKey VARCHAR(255) CONSTRAINT PK_Documents PRIMARY "
      "KEY,DocumentXML MEMO WITH COMPRESSION)");
  addLocalId();
  extendSchema();
}

bool CJetADOStore::hasDocumentsTable() {
  ADOX::_CatalogPtr catalog;
  catalog.CreateInstance();
  catalog->PutActiveConnection(connection);
  try {
    catalog->Tables->GetItem("Documents");
    return true;
  } catch (const _com_error& e) {
    if (e.Error() == adErrItemNotFound) return false;
    throw;
  }
}

void CJetADOStore::addLocalId() {
  try {
    ADOX::_CatalogPtr catalog;
    catalog.CreateInstance();
    catalog->PutActiveConnection(connection);
    bool missing = false;
    try {
      catalog->Tables->GetItem("Documents")->Columns->GetItem("LocalId");
    } catch (const _com_error&) {
      missing = true;
    }
    if (!missing) return;
    execute("ALTER TABLE Documents ADD COLUMN LocalId IDENTITY");
    try {
      execute("DROP INDEX IX_Documents_LocalId");
    } catch (const _com_error&) {
      // Usually there is none.
    }
    execute("CREATE INDEX IX_Documents_LocalId ON Documents(LocalId)");
  } catch (const _com_error& e) {
    log.write(e, __FILE__, __LINE__);
  }
}

bool CJetADOStore::beginBatch() { return beginBatch(GetCurrentThreadId()); }

bool CJetADOStore::beginBatch(DWORD owner) {
  if (!openBatch(owner)) {
    log.write("beginBatch: a batch is already open for this thread\n");
    return false;
  }
  CSharedLock lock(*this);
  try {
    if (!connection) {
      closeBatch();
      return false;
    }
    connection->BeginTrans();
    return true;
  } catch (const _com_error& e) {
    closeBatch();
    log.write(comErrorLine("beginBatch", e));
    return false;
  }
}

bool CJetADOStore::endBatch() {
  // The writes that waited go on only once the batch's own are committed
  // or rolled back: never into a transaction that may yet be rolled back.
  struct Close {
    CJetADOStore& store;
    ~Close() { store.closeBatch(); }
  } close{*this};
  CSharedLock lock(*this);
  if (!connection) return false;
  try {
    connection->CommitTrans();
    return true;
  } catch (const _com_error& e) {
    log.write(comErrorLine("endBatch", e));
    try {
      connection->RollbackTrans();
    } catch (const _com_error&) {
      // No transaction is left open.
    }
    return false;
  }
}

void CJetADOStore::compact(int percentage) {
  try {
    CStoreTrace trace(*this, "compact");
    const LONG weight = percentage == 0 ? 1 : LONG(percentage) * kCompactionThreshold / 100;
    if (compactionCounter_.fetch_add(weight) + weight < kCompactionThreshold) return;
    // Not inside a transaction, where it can only fail: the count is kept,
    // and a write after the batch compacts. (A batch's own writes may not
    // wait for exclusive access: it is not given while their batch is open.)
    if (batchOpen()) return;
    // One compaction at a time: its thread may hold shared access, and two
    // such threads that both asked for exclusive access would wait for each
    // other for ever. A thread that crosses the threshold meanwhile leaves it
    // to the one already at work.
    bool idle = false;
    if (!compacting_.compare_exchange_strong(idle, true)) return;
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{compacting_};
    compactionCounter_ = 0;

    CExclusiveLock lock(*this);
    if (!connection) return;
    CStopWatch watch;
    watch.start();
    log.write("compact: " + path + "\n");
    const std::string folder = getDirectoryPath(path);
    const std::string base = getFileBaseName(path);
    const std::string stale = makePath(folder, base, "new");
    if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
      log.write("compact: DeleteFile failed: " + stale + " error: " +
                std::to_string(win32ErrorFromErrno(errno)) + "\n");
    }
    try {
      // Copies the file to the backup, then compacts it in place: the file
      // stays where other programs' connections hold it.
      JRO::compactDatabase(connection, makePath(folder, base, "bak"));
      log.write("compact: " + path + " elapsed: " + std::to_string(watch.finish()) + " millis\n");
    } catch (const _com_error& e) {
      log.write(comErrorLine("compact", e));
    }
  } catch (...) {
    log.write("compact: unknown error\n");
  }
}
