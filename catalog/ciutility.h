// CCIUtility: the system's one way into the content index's administration
// objects (AdminIndexServer / ICatAdm / IScopeAdm of libindexadmin.so,
// platform/index/indexadmin.idl), standing in for the Windows Indexing
// Service's administration. It starts and stops the indexer; creates,
// removes, starts, stops, pauses, continues, empties, re-indexes, rescans
// and merges catalogs; reads their counts; reconciles their scopes; and
// writes the index's registry settings through the indexing service's
// IndexerAccessor::regWrite. Every control operation that changes a state
// polls for the state once per poll interval (one second; `setSleeper`
// replaces the sleep, for tests) until it holds or `maxSeconds` tests were
// made, always sleeping and testing at least once; running out of time is
// silent. Errors of the index are logged to the "CIU" log (entries
// "Exception caught. msg: <op> <hresult hex> <message>") and then, per
// operation as listed below, swallowed or thrown on as _com_error. An
// object is used by one thread at a time and holds no lock; a
// default-constructed one whose administration object cannot be created
// fails every call with E_POINTER. Catalog names are UTF-8 texts.
#pragma once

#include "catalog/catalogscope.h"
#include "platform/index/indexadmin.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <functional>
#include <string>
#include <vector>

class CCIUtility {
 public:
  // Creates its own AdminIndexServer; a failure is logged ("Constructor").
  CCIUtility();
  // Shares `admin` (one more reference).
  explicit CCIUtility(IAdminIndexServer* admin);
  CCIUtility(const CCIUtility&) = delete;
  CCIUtility& operator=(const CCIUtility&) = delete;
  virtual ~CCIUtility();

  // ---- the indexer. Errors are logged; startCI/stopCI/enableCI swallow
  // them, isIndexerRunning answers false.
  bool isIndexerRunning();
  // True when the indexer runs at the end.
  bool startCI(int maxSeconds);
  // True when the indexer still runs at the end.
  bool stopCI(int maxSeconds);
  void enableCI(bool autoStart);

  // ---- catalog state. False (logged) on errors; catalogExists logs
  // nothing. isCatalogStopped is false while the indexer does not run.
  bool catalogExists(const std::string& name);
  bool isCatalogRunning(const std::string& name);
  bool isCatalogPaused(const std::string& name);
  bool isCatalogStopped(const std::string& name);
  bool isCatalogRunningOrPaused(const std::string& name);
  // The registry value "CatalogInactive" of the catalog is 1.
  static bool isCatalogInactive(const std::string& name);
  // In the index's enumeration order; errors logged and thrown.
  std::vector<std::string> getCatalogNames();

  // ---- catalog control: nothing unless the indexer runs and the catalog
  // is not yet in the wanted state; then the request and the wait. Errors
  // are logged and swallowed.
  void startCatalog(const std::string& name, int maxSeconds);
  void stopCatalog(const std::string& name, int maxSeconds);
  void pauseCatalog(const std::string& name, int maxSeconds);
  // Waits until the catalog answers running or paused.
  void continueCatalog(const std::string& name, int maxSeconds);

  // ---- catalog maintenance: errors logged and thrown (_com_error).
  void createCatalog(const std::string& name, const std::string& location);
  // The catalog's "catalog.wci" folder goes too.
  void removeCatalog(const std::string& name);
  // Stops the catalog, deletes the files directly in "catalog.wci" (never
  // its sub-folders), starts it again. Refused (nothing deleted) when the
  // running indexer still holds the catalog open.
  void emptyCatalog(const std::string& name);
  // emptyCatalog, then a full rescan.
  void reindexCatalog(const std::string& name);
  // Every scope that is not excluded, while the indexer and the catalog run.
  void rescanCatalog(const std::string& name, bool full);
  void forceMerge(const std::string& name);

  // ---- counts, as decimal text; "stopped" while the indexer does not run,
  // "0" (logged) on an error.
  std::string getTotalDocumentCount(const std::string& name);
  std::string getDocumentsToFilter(const std::string& name);
  std::string getDeferredCount(const std::string& name);

  // ---- scopes. Errors logged and thrown.
  // In the index's order: path, exclude, domain = the index's logon text.
  std::vector<CCatalogScope> getScopes(const std::string& name);
  // Logon and password are passed only when the scope has them.
  void addScope(const std::string& name, const CCatalogScope& scope);
  // Then drops the folder's stored credentials (removeScopeSecrets).
  void removeScope(const std::string& name, const CCatalogScope& scope);
  // Makes the catalog's scopes equal to `scopes` (paths compared exactly):
  // kept scopes get their exclude flag and account updated in place,
  // scopes not listed are removed (removeScope), then the new ones added.
  // The first error is logged and thrown to the caller; changes made
  // before it stay.
  void setScopes(const std::string& name, const std::vector<CCatalogScope>& scopes);
  // Rescans the scope unless it is excluded.
  void rescanScope(const std::string& name, const std::string& path, bool full);

  // ---- registry settings, written through IndexerAccessor::regWrite.
  // `registryKeys` is the "registry-keys" element of the installation
  // settings; speed 0 lazy, 1 normal, 2 instant. Performance keys for the
  // running system, then the indexer keys; a failure is logged and thrown,
  // the keys written before it stay.
  void setRegistryKeys(const MSXML2::IXMLDOMElementPtr& registryKeys, int speed);
  // The catalog keys of catalog `name` (the speed is not used).
  void setCatalogRegistryKeys(const MSXML2::IXMLDOMElementPtr& registryKeys,
                              const std::string& name, int speed);
  // Writes "CatalogInactive" 1 or 0; failures are swallowed.
  static void setCatalogInactive(const std::string& name, bool inactive);

  // ---- logging ("CIU" log)
  void logComError(const char* op, const _com_error& e);
  void logUnspecifiedError(const char* op);

  // Replaces the one-second sleep of the waits (called with 1000 each
  // time). For tests.
  using Sleeper = std::function<void(DWORD milliseconds)>;
  void setSleeper(Sleeper sleeper);

 private:
  IAdminIndexServer* admin();
  _com_ptr_t<ICatAdm> catalog(const std::string& name);
  bool indexerRunsExactly();
  void wait(int maxSeconds, const std::function<bool()>& condition);
  bool catalogState(const char* op, const std::string& name,
                    HRESULT (ICatAdm::*query)(VARIANT_BOOL*));
  void control(const char* op, const std::string& name, int maxSeconds,
               HRESULT (ICatAdm::*there)(VARIANT_BOOL*), HRESULT (ICatAdm::*request)(),
               bool (CCIUtility::*arrived)(const std::string&));
  // Runs body; a _com_error is logged under op and thrown again as a copy.
  void logAndRethrow(const char* op, const std::function<void()>& body);
  std::string count(const char* op, const std::string& name,
                    HRESULT (ICatAdm::*get)(LONG*));

  _com_ptr_t<IAdminIndexServer> admin_;
  CSimpleLogger logger_;
  Sleeper sleeper_;
};
