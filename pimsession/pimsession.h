// The client-independent half of the PIM session object: IPimSession over
// operations that the client's class fills in, every failure turned into an
// HRESULT with one entry in "qorPim.log":
//
//   an HRESULT thrown as a value   "COM Error" and its text        that HRESULT
//   _com_error                     "COM Error" and its text        its HRESULT
//   std::exception                 its what()                      E_FAIL
//   anything else                  "<method>: unknown exception"   E_FAIL
//
// Out arguments are written only on success.
#pragma once

#include "monitors/qormonitor.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <string>

class CPimSession : public IDispatchImpl<IPimSession, &IID_IPimSession, &LIBID_QORMonitor>,
                    public CPimLog {
 public:
  CPimSession();
  virtual ~CPimSession() = default;

  HRESULT deleteItem(BSTR itemID, LONG itemType) override;
  HRESULT fetchItem(BSTR itemID, LONG itemType, BSTR savePath) override;
  HRESULT getClientName(BSTR* pClientName) override;
  HRESULT getItemIDs(IPimStore* pPimStore, LONG itemTypeMask, VARIANT_BOOL* pCompleted) override;
  HRESULT setClientName(BSTR clientName) override;

  bool isTracingOn() const { return tracing_; }

  // A new empty file in the repository's "temp" folder (the repository
  // folder itself when that cannot be made), for the client classes; throws
  // the HRESULT of a failure.
  virtual std::string getTempFile();

  // Whether the PIM monitor wants the walk to stop: every fourth call of
  // the process asks its service; anything that fails there answers false.
  virtual bool interrupted();

 protected:
  // (The internal operations carry names of their own: a BSTR is a
  // std::string here, so the interface's names would be ambiguous.)
  virtual void doDeleteItem(const std::string& itemID, LONG itemType) = 0;
  // Writes the item's XML file; the save's HRESULT when it cannot.
  virtual void doFetchItem(const std::string& itemID, LONG itemType, const std::string& savePath);
  virtual MSXML2::IXMLDOMDocument2Ptr fetchItemDocument(const std::string& itemID,
                                                        LONG itemType) = 0;
  // True when the walk ran to its end and missed nothing, false when it was
  // interrupted or could not read a store, folder, table or item.
  virtual bool doGetItemIDs(const IPimStorePtr& store, LONG itemTypeMask) = 0;


 private:
  bool isTracing();
  template <class Operation>
  HRESULT guard(const char* method, Operation&& operation);

  bool tracing_ = false;
  std::string clientName_;
};

// The lower-cased text of a user setting of the "pim" section, read from the
// user settings server; throws what the server throws.
std::string readPimSetting(const char* attribute);
