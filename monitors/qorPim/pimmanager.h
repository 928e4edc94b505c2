// PimManager ("QORMonitor.PimManager"): opens the PIM sessions (the one
// PIM client, "Microsoft Outlook", served by "QORPimSession.OutlookSession"),
// turns an item's key into its stub and back, and deletes an item
// everywhere at once.
//
// The stub of an item is <PIM folder>/<local id % 100, two digits>/
// <local id>.<extension>, the local id being that of the item's record and
// the extension that of its "item-type" (".qzcontact", ".qzevent",
// ".qznote", ".qztask"; any other type has none and fails). Its base name
// alone leads back to the key.
//
// deleteItem removes the stub, has the session delete the item (a refusal
// is logged only) and removes the record; a stub path given from outside is
// deleted in place of the computed one only when it lies in the PIM folder
// and has the extension of its record's type. Failures: a thrown HRESULT as
// itself, _com_error as its HRESULT, a store failure, a missing store or an
// unknown type as E_FAIL, each logged to "qorPim.log".
#pragma once

#include "monitors/qormonitor.h"
#include "runtime/logger.h"
#include "runtime/store.h"

#include <string>

class CPimManager : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CPimManager, &CLSID_PimManager>,
                    public IDispatchImpl<IPimManager, &IID_IPimManager, &LIBID_QORMonitor>,
                    public CPimLog {
 public:
  DECLARE_AGGREGATABLE(CPimManager)

  BEGIN_COM_MAP(CPimManager)
  COM_INTERFACE_ENTRY(IPimManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT deleteItem(BSTR path) override;
  HRESULT openEnabledSession(IPimSession** ppSession) override;
  HRESULT openSession(BSTR clientName, IPimSession** ppSession) override;
  HRESULT key2stub(BSTR key, BSTR* pStub) override;
  HRESULT stub2key(BSTR stub, BSTR* pKey) override;

  // ---- the same, for the store, the monitor and the server in this process.
  // The user's PIM folder; throws _com_error.
  static std::string getPimFolder();
  // The stub extension of an item type; std::runtime_error "CPimManager::
  // key2stub: unrecognized item type" for any other.
  static const char* extensionOf(LONG itemType);
  // The stub of the key's record; makes its folder. Throws the store's
  // exceptions, _com_error (a local id or type that is no number) and
  // std::runtime_error (an unknown type).
  static std::string stubPath(CStore& store, const std::string& pimFolder,
                              const std::string& key);
  // The key of the record whose local id is the stub's base name.
  static std::string keyOf(CStore& store, const std::string& stub);
  // A new session of the client, or null (logged) when it is not the PIM
  // client or its session cannot be made.
  static IPimSessionPtr createSession(const std::string& clientName);
  // The log-on that qorMonitor gives every session it opens, from the
  // installation settings ("/*/pim/@session-user" and "@session-password",
  // "user" and "quorvand" when absent); never logged.
  static void connect(IPimSession* session);

  static constexpr const char kClientName[] = "Microsoft Outlook";
};
