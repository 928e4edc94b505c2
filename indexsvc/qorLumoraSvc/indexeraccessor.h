// IndexerAccessor: control of the content index for every program of the
// system, served by the indexing service.
//
// Each call works on a CCIUtility of its own (catalog/ciutility.h) over the
// object's one AdminIndexServer, made when the object is made (a failure
// leaves it empty; every index call then fails with E_POINTER).
//
// Catalog kinds (tagCatalogType) become catalog names through the
// installation settings ("/*/CIS/catalogs/catalog[@catalog-type='<kind>']
// /@catalog-name", read on a new SystemProperties object per call); the
// kinds without a name (CATTYPE_ALL where a single catalog is meant,
// CATTYPE_UNKNOWN and values above it) answer E_INVALIDARG. CATTYPE_ALL
// visits local, email, feeds, pim, net in that order. A waitMultiplier is
// the number of one-second polls allowed per catalog (10 when it does not
// convert to a 16-bit number).
//
// State changes (start, stop, pause, continue) answer S_OK whether or not
// the index obeyed; callers ask the state methods. Counts answer the
// index's decimal count; while the indexer does not run there is none, and
// the count methods fail with DISP_E_TYPEMISMATCH. pkQuery lists the path of
// every document of the configured catalogs (those the index has) that the
// system's filter marked with a content type, as
// "<index-primary-keys><primary-key>path..." XML.
//
// Two calls act outside the index:
//  - regWrite(name, value) writes a value below HKEY_LOCAL_MACHINE (the name
//    is "key path\value name"; an empty value name is the key's default
//    value; the missing value deletes the value, or with an empty value name
//    the key and its sub-keys). Only the content index's keys
//    ("System\CurrentControlSet\Control\ContentIndex\...") and the
//    product's ("Software\QOR\Lumora\...") are written, and of the classes
//    only an extension's persistent handler and thumbnailer keys
//    ("Software\Classes\.<ext>\PersistentHandler", "...\QORThumbnail");
//    a root itself is never deleted. Anything else is E_ACCESSDENIED.
//  - stopService(name) stops one of the system's own services (the content
//    index "cisvc", "qorLumoraSvc", "QORTMonitor", "qorMonitor"; names
//    without regard to case): S_OK when it was asked to stop, S_FALSE when
//    it was not running, E_INVALIDARG for any other name, E_FAIL without a
//    session bus. It does not wait for the end.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/index/indexadmin.h"

class CIndexerAccessor : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CIndexerAccessor, &CLSID_IndexerAccessor>,
                         public IDispatchImpl<IIndexerAccessor> {
 public:
  DECLARE_NOT_AGGREGATABLE(CIndexerAccessor)

  BEGIN_COM_MAP(CIndexerAccessor)
  COM_INTERFACE_ENTRY(IIndexerAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT startIndexer(VARIANT waitMultiplier) override;
  HRESULT stopIndexer(VARIANT waitMultiplier) override;
  HRESULT startCatalog(tagCatalogType type, VARIANT waitMultiplier) override;
  HRESULT pauseCatalog(tagCatalogType type, VARIANT waitMultiplier) override;
  HRESULT continueCatalog(tagCatalogType type, VARIANT waitMultiplier) override;
  HRESULT stopCatalog(tagCatalogType type, VARIANT waitMultiplier) override;
  HRESULT getScopes(tagCatalogType type, BSTR* scopeXML) override;
  HRESULT rescanScope(tagCatalogType type, BSTR path, VARIANT_BOOL full) override;
  HRESULT rescanCatalogs(tagCatalogType type, VARIANT_BOOL full) override;
  HRESULT forceMerge(tagCatalogType type) override;
  HRESULT isCatalogRunning(tagCatalogType type, LONG* running) override;
  HRESULT isCatalogPaused(tagCatalogType type, LONG* paused) override;
  HRESULT isIndexerRunning(LONG* running) override;
  HRESULT getCatalogName(tagCatalogType type, BSTR* catalogName) override;
  HRESULT pkQuery(BSTR* xml) override;
  HRESULT get_indexerAdmin(IDispatch** pVal) override;
  HRESULT regWrite(BSTR name, VARIANT value) override;
  HRESULT stopService(BSTR service) override;
  HRESULT getCatalogState(BSTR catalog, BSTR machine, ULONG* state) override;
  HRESULT getCatalogStatus(BSTR catalog, BSTR machine, ULONG* status) override;
  HRESULT getCatalogTotalCount(BSTR catalog, BSTR machine, ULONG* total) override;
  HRESULT getCatalogToIndexCount(BSTR catalog, BSTR machine, ULONG* toIndex) override;
  HRESULT getCatalogDeferredCount(BSTR catalog, BSTR machine, ULONG* deferred) override;

 private:
  _com_ptr_t<IAdminIndexServer> admin_;
};

namespace qorlumorasvc {
// The catalog name of a kind from the installation settings; _com_error
// E_INVALIDARG for CATTYPE_ALL, CATTYPE_UNKNOWN and other values.
std::string catalogNameOf(tagCatalogType type);
// Whether regWrite may touch `keyPath` (below HKEY_LOCAL_MACHINE);
// `deletingKey`: the key itself would be deleted.
bool registryWriteAllowed(const std::string& keyPath, bool deletingKey);
}  // namespace qorlumorasvc
