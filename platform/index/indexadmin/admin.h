// The administration objects of libindexadmin.so: stand in for the Windows
// Indexing Service's AdminIndexServer class and the ICatAdm and IScopeAdm
// objects it hands out (interfaces in indexadmin.idl). Thin layers over
// the daemon's client (platform/index/client.h) and the content index's
// registry settings (config.h): each call reads or changes the catalogs
// as they are now, so objects in several processes never disagree.
//
// All three are free-threaded: they hold a name and an enumeration cursor
// (guarded by the object's lock) and nothing else. Every method returns an
// HRESULT, with its description in the thread's error info on failure;
// nothing is thrown across them.
#pragma once

#include "platform/index/config.h"
#include "platform/index/indexadmin.h"

#include <string>
#include <vector>

namespace indexadmin {

class CScopeAdm : public CComObjectRootEx<CComMultiThreadModel>,
                  public IDispatchImpl<IScopeAdm> {
 public:
  DECLARE_NOT_AGGREGATABLE(CScopeAdm)
  BEGIN_COM_MAP(CScopeAdm)
  COM_INTERFACE_ENTRY(IScopeAdm)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // A new object for the scope `path` of `catalog`, as IDispatch.
  static HRESULT create(const std::string& catalog, const std::string& path, IDispatch** object);

  HRESULT get_Path(BSTR* path) override;
  HRESULT get_ExcludeScope(VARIANT_BOOL* exclude) override;
  HRESULT put_ExcludeScope(VARIANT_BOOL exclude) override;
  HRESULT get_Logon(BSTR* logon) override;
  HRESULT SetLogonInfo(BSTR logon, BSTR password) override;
  HRESULT Rescan(VARIANT_BOOL full) override;

 private:
  // The scope as the registry holds it now; CI_E_SCOPE_NOT_FOUND once gone.
  ci::config::ScopeInfo current();

  std::string catalog_;
  std::string path_;
};

class CCatAdm : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<ICatAdm> {
 public:
  DECLARE_NOT_AGGREGATABLE(CCatAdm)
  BEGIN_COM_MAP(CCatAdm)
  COM_INTERFACE_ENTRY(ICatAdm)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  static HRESULT create(const std::string& name, IDispatch** object);

  HRESULT get_CatalogName(BSTR* name) override;
  HRESULT get_CatalogLocation(BSTR* location) override;
  HRESULT AddScope(BSTR path, VARIANT_BOOL exclude, VARIANT logon, VARIANT password,
                   IDispatch** scope) override;
  HRESULT RemoveScope(BSTR path) override;
  HRESULT GetScopeByPath(BSTR path, IDispatch** scope) override;
  HRESULT FindFirstScope(VARIANT_BOOL* found) override;
  HRESULT FindNextScope(VARIANT_BOOL* found) override;
  HRESULT GetScope(IDispatch** scope) override;
  HRESULT StartCatalog() override;
  HRESULT StopCatalog() override;
  HRESULT PauseCatalog() override;
  HRESULT ContinueCatalog() override;
  HRESULT IsCatalogRunning(VARIANT_BOOL* running) override;
  HRESULT IsCatalogPaused(VARIANT_BOOL* paused) override;
  HRESULT IsCatalogStopped(VARIANT_BOOL* stopped) override;
  HRESULT ForceMasterMerge() override;
  HRESULT get_TotalDocumentCount(LONG* count) override;
  HRESULT get_DocumentsToFilter(LONG* count) override;
  HRESULT get_DelayedFilterCount(LONG* count) override;

 private:
  // "running", "paused" or "stopped" ("stopped" while the indexer is not
  // running); CI_E_CATALOG_NOT_FOUND once the catalog is gone.
  std::string state();
  HRESULT isState(const char* wanted, VARIANT_BOOL* answer);

  std::string name_;
  std::vector<std::string> scopes_;  // the enumeration's snapshot
  size_t scopeAt_ = 0;
};

class CAdminIndexServer : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CAdminIndexServer, &CLSID_AdminIndexServer>,
                          public IDispatchImpl<IAdminIndexServer> {
 public:
  BEGIN_COM_MAP(CAdminIndexServer)
  COM_INTERFACE_ENTRY(IAdminIndexServer)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT IsRunning(VARIANT_BOOL* running) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT EnableCI(VARIANT_BOOL autoStart) override;
  HRESULT AddCatalog(BSTR name, BSTR location, IDispatch** catalog) override;
  HRESULT RemoveCatalog(BSTR name, VARIANT_BOOL deleteDirectory) override;
  HRESULT GetCatalogByName(BSTR name, IDispatch** catalog) override;
  HRESULT FindFirstCatalog(VARIANT_BOOL* found) override;
  HRESULT FindNextCatalog(VARIANT_BOOL* found) override;
  HRESULT GetCatalog(IDispatch** catalog) override;

 private:
  std::vector<std::string> catalogs_;  // the enumeration's snapshot
  size_t catalogAt_ = 0;
};

// The desktop autostart entry through which EnableCI(VARIANT_TRUE) starts
// the indexer at login: $XDG_CONFIG_HOME/autostart/<bus name>.desktop,
// running what the bus activation file of ciservice runs.
std::string autostartFilePath();

}  // namespace indexadmin
