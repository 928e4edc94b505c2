// FeedsManager ("QORMonitor.FeedsManager"): where a feed item's stub lives
// and the operations on single items.
//
// The stub of an item is <feeds folder>/<local id % 100, two digits>/
// <local id>.qzitem, the local id being that of the item's document in the
// feeds store; its base name alone leads back to the key. A stub is
// "preserved" (kept from deletion and expiry) while it exists and is
// read-only, that is without its owner's write permission.
//
// deleteItem takes only a stub path: a ".qzitem" file inside the feeds
// folder (E_INVALIDARG for any other path); it removes the item's stub
// and document. Every call that needs the store holds the shared store for its
// own length. Failures: _com_error as its HRESULT, a store failure or a
// missing store as E_FAIL, each logged to "qorFeeds.log".
#pragma once

#include "monitors/qormonitor.h"
#include "runtime/logger.h"
#include "runtime/store.h"

#include <string>

class CFeedsManager : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CFeedsManager, &CLSID_FeedsManager>,
                      public IDispatchImpl<IFeedsManager, &IID_IFeedsManager, &LIBID_QORMonitor>,
                      public CFeedsLog {
 public:
  DECLARE_AGGREGATABLE(CFeedsManager)

  BEGIN_COM_MAP(CFeedsManager)
  COM_INTERFACE_ENTRY(IFeedsManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT deleteItem(BSTR path) override;
  HRESULT openFeed(BSTR feedXML, IFeed** ppFeed) override;
  HRESULT key2stub(BSTR key, BSTR* pStub) override;
  HRESULT stub2key(BSTR stub, BSTR* pKey) override;
  HRESULT preserveItem(BSTR path) override;
  HRESULT unpreserveItem(BSTR path) override;
  HRESULT isPreservedItem(BSTR path, VARIANT_BOOL* preserved) override;

  // ---- the same, for the store and the monitor in this process.
  // The user's feeds folder; throws _com_error.
  static std::string getFeedsFolder();
  // The stub of the key's document; makes its two-digit folder. Throws
  // the store's exceptions and _com_error (a local id that is no number).
  static std::string stubPath(CStore& store, const std::string& feedsFolder,
                              const std::string& key);
  // The key of the document whose local id is the stub's base name.
  static std::string keyOf(CStore& store, const std::string& stub);
  static bool isPreserved(const std::string& path);
  // Whether `path` names a stub: a ".qzitem" file inside the feeds folder.
  static bool isStubPath(const std::string& feedsFolder, const std::string& path);
};
