// Document activity events: batches of notices that documents were added,
// updated, deleted or thumbnailed, handed to subscribers at most once per
// interval.
//
// Each subscriber creates its own DocumentActivityMonitor object; the object
// runs an activity thread that collects every activity raised in the
// process (`raiseDocumentActivity`, from any thread) into a batch
//
//   <document-activity new="">
//     <document-state path="..." reason="0" reason-text="added"/> ...
//   </document-activity>
//
// and fires `documentActivity` (the batch's XML text) to the object's sinks:
//  - with an interval of 0, at once for each activity (the root still
//    carries "new");
//  - otherwise one interval after the first activity of a batch (the root
//    loses "new" when that delivery is scheduled), with every activity raised
//    until then, in the order raised.
// A batch holds at most `kMaxBatchActivities` activities: beyond that the
// oldest one goes for each new one. `reset` drops the batch and a pending
// delivery. Changing the interval
// while a delivery is pending moves it: it then comes one new interval
// after the change (at once for 0). An empty batch is never delivered. The
// interval is 10000 ms for a new object.
//
// Failures of sinks are ignored. Releasing the object waits for a delivery
// in progress, then ends its thread (and waits until it has ended).
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"
#include "runtime/daemon.h"

#include <atomic>
#include <functional>
#include <string>

constexpr unsigned short kDocumentAdded = 0;
constexpr unsigned short kDocumentUpdated = 1;
constexpr unsigned short kDocumentDeleted = 2;
constexpr unsigned short kDocumentThumbnailed = 3;

// "added", "updated", "deleted", "thumbnailed"; "unknown" for other values.
const char* documentActivityReasonText(unsigned short reason);

// Adds one activity to the batch of every subscriber of this process.
void raiseDocumentActivity(const std::string& path, unsigned short reason);

class CDocumentActivityDaemon : public CDaemon {
 public:
  using Deliver = std::function<void(const std::string& xml)>;

  // `deliveryMutex` (not owned) orders deliveries against the owner's
  // release; `deliver` hands a batch to the owner's sinks.
  CDocumentActivityDaemon(Deliver deliver, HANDLE deliveryMutex);
  ~CDocumentActivityDaemon() override;

  LONG getInterval() const { return interval_; }
  void setInterval(LONG milliseconds);
  void reset();

  static constexpr size_t kMaxBatchActivities = 1000;

  // Appends one "document-state" element and wakes the thread.
  // REQUIRES: the process's activity lock is held (raiseDocumentActivity).
  void add(const std::string& path, unsigned short reason);

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  static void timerDue(void* self, DWORD, DWORD);
  void loadEmptyBatch();
  // Sets the timer to deliver after `interval` ms, or delivers now for 0.
  void schedule(LONG interval);
  void deliver();

  MSXML2::IXMLDOMDocument2Ptr batch_;
  // The "document-state" elements of the batch (under the activity lock).
  size_t held_ = 0;
  HANDLE activityEvent_ = nullptr;
  HANDLE intervalEvent_ = nullptr;
  HANDLE resetEvent_ = nullptr;
  HANDLE deliveryMutex_ = nullptr;
  HANDLE timer_ = nullptr;
  Deliver deliver_;
  std::atomic<LONG> interval_{10000};
};

class CDocumentActivityMonitor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CDocumentActivityMonitor, &CLSID_DocumentActivityMonitor>,
      public IConnectionPointContainerImpl<CDocumentActivityMonitor>,
      public CProxy_IDocumentActivityEvents<CDocumentActivityMonitor>,
      public IDispatchImpl<IDocumentActivity> {
 public:
  DECLARE_NOT_AGGREGATABLE(CDocumentActivityMonitor)

  BEGIN_COM_MAP(CDocumentActivityMonitor)
  COM_INTERFACE_ENTRY(IDocumentActivity)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CDocumentActivityMonitor)
  CONNECTION_POINT_ENTRY(DIID__IDocumentActivityEvents)
  END_CONNECTION_POINT_MAP()

  // Starts the activity thread and enters it into the process's registry;
  // E_FAIL when the thread cannot start.
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_interval(LONG* value) override;
  HRESULT put_interval(LONG value) override;
  HRESULT reset() override;

 private:
  HANDLE deliveryMutex_ = nullptr;
  CDocumentActivityDaemon* daemon_ = nullptr;
  CDaemon::ThreadHandles handles_;
  int registration_ = 0;
};
