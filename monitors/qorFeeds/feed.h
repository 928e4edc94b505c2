// The base of the feed objects: the six IFeed entry points, each turning
// its arguments into owned strings, calling the feed-specific operation and
// turning every failure into an HRESULT with one entry in "qorFeeds.log":
//
//   an HRESULT thrown as a value     "COM Error" + its text   that HRESULT
//   InterruptedException (getFeedItems)  its what()           S_OK, *pCompleted false
//   _com_error                        "COM Error" + its text   its HRESULT
//   std::exception (CRSSException)    its what()               E_FAIL
//   anything else                     "<method>: unknown exception"  E_FAIL
//
// Out arguments are written only on success (and *pCompleted on an
// interruption). The services for derived classes: the tracing flag, a
// temporary file in the user's repository folder and a cooperative check
// against the feeds monitor service.
#pragma once

#include "monitors/qormonitor.h"
#include "runtime/logger.h"

#include <exception>
#include <string>

class CFeed : public IDispatchImpl<IFeed, &IID_IFeed, &LIBID_QORMonitor>, public CFeedsLog {
 public:
  class InterruptedException : public std::exception {
   public:
    const char* what() const noexcept override { return "InterruptedException"; }
  };

  CFeed();
  virtual ~CFeed() = default;

  HRESULT connect(BSTR feedXML) override;
  HRESULT deleteItem(BSTR itemKey) override;
  HRESULT feed2xml(BSTR* pXML) override;
  HRESULT fetchItem(BSTR itemKey, BSTR* pSavePath) override;
  HRESULT getFeedItems(IFeedsStore* pFeedsStore, VARIANT_BOOL* pCompleted) override;
  HRESULT item2html(BSTR itemXML, BSTR* pHTML) override;

 protected:
  virtual bool doConnect(const std::string& feedXML) = 0;
  virtual void doDeleteItem(const std::string& itemKey) = 0;
  virtual std::string doFeed2xml() = 0;
  virtual std::string doFetchItem(const std::string& itemKey) = 0;
  virtual void doGetFeedItems(const IFeedsStorePtr& store) = 0;
  virtual std::string doItem2html(const std::string& itemXML) = 0;

  // A new empty file "qor<hex>.TMP" in the repository's "temp" folder (in
  // the repository folder itself when that cannot be made); throws the
  // HRESULT of the failure.
  std::string getTempFile();
  // Dispatches the messages waiting in the calling thread's queue; a
  // WM_QUIT among them is posted again for the thread's own loop.
  void pumpMessages();
  // Throws InterruptedException when the pumping met a WM_QUIT or, every
  // fourth call, when the feeds monitor service says to give up.
  void throwIfInterrupted();

  bool tracing = false;

 private:
  bool isTracing();
  template <class Operation>
  HRESULT guard(const char* method, Operation&& operation, VARIANT_BOOL* pCompleted = nullptr);
};
