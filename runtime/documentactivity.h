// Document activity events: batches of notices that documents were added,
// updated, deleted or thumbnailed, handed to subscribers at most once per
// interval. The indexing service and the thumbnail service each serve them
// through a COM class of their own, built on CDocumentActivitySubscription.
//
// Each subscription runs an activity thread that collects every activity
// raised in the process (`raiseDocumentActivity` or
// `raiseThumbnailedActivity`, from any thread) into a batch
//
//   <document-activity new="">
//     <document-state path="..." reason="0" reason-text="added"/>
//     <document-state path="..." reason="3" reason-text="thumbnailed"
//                     tpath="..." success="true"/> ...
//   </document-activity>
//
// and hands it (the batch's XML text) to its owner:
//  - with an interval of 0, at once for each activity (the root still
//    carries "new");
//  - otherwise one interval after the first activity of a batch (the root
//    loses "new" when that delivery is scheduled), with every activity raised
//    until then, in the order raised.
// A batch holds at most `kMaxBatchActivities` activities: beyond that the
// oldest one goes for each new one. `reset` drops the batch and a pending
// delivery. Changing the interval while a delivery is pending moves it: it
// then comes one new interval after the change (at once for 0). An empty
// batch is never delivered. The interval is 10000 ms for a new
// subscription.
//
// Failures of the owner's delivery are its own. Ending a subscription waits
// for a delivery in progress, then ends its thread (and waits until it has
// ended).
#pragma once

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "runtime/daemon.h"
#include "runtime/logger.h"

#include <atomic>
#include <functional>
#include <string>

constexpr unsigned short kDocumentAdded = 0;
constexpr unsigned short kDocumentUpdated = 1;
constexpr unsigned short kDocumentDeleted = 2;
constexpr unsigned short kDocumentThumbnailed = 3;

// "added", "updated", "deleted", "thumbnailed"; "unknown" for other values.
const char* documentActivityReasonText(unsigned short reason);

// One notice. A thumbnailed one also names the thumbnail and whether the
// maker made it.
struct DocumentActivity {
  std::string path;
  unsigned short reason = kDocumentAdded;
  bool thumbnailed = false;
  std::string thumbnailPath;
  bool success = false;
};

// Adds one activity to the batch of every subscriber of this process.
void raiseDocumentActivity(const std::string& path, unsigned short reason);
// Reason 3 with "tpath" and "success".
void raiseThumbnailedActivity(const std::string& path, const std::string& thumbnailPath,
                              bool success);

class CDocumentActivityDaemon : public CDaemon {
 public:
  using Deliver = std::function<void(const std::string& xml)>;

  // `deliveryMutex` (not owned) orders deliveries against the owner's
  // release; `deliver` hands a batch to the owner; `logger` (not owned)
  // takes this thread's failures.
  CDocumentActivityDaemon(Deliver deliver, HANDLE deliveryMutex, CSimpleLogger& logger);
  ~CDocumentActivityDaemon() override;

  LONG getInterval() const { return interval_; }
  void setInterval(LONG milliseconds);
  void reset();

  static constexpr size_t kMaxBatchActivities = 1000;

  // Appends one "document-state" element and wakes the thread; a failure is
  // logged and the activity lost for this subscriber.
  // REQUIRES: the process's activity lock is held (the raise functions).
  void add(const DocumentActivity& activity);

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
  // The "document-state" elements of the batch, and whether its root still
  // carries "new" (under the activity lock).
  size_t held_ = 0;
  bool fresh_ = true;
  HANDLE activityEvent_ = nullptr;
  HANDLE intervalEvent_ = nullptr;
  HANDLE resetEvent_ = nullptr;
  HANDLE deliveryMutex_ = nullptr;
  HANDLE timer_ = nullptr;
  Deliver deliver_;
  CSimpleLogger& logger_;
  std::atomic<LONG> interval_{10000};
};

// What a COM class of document activity holds: the activity thread, its
// entry in the process's registry and the mutex that keeps a delivery
// apart from the end. `start` and `stop` belong in the object's final
// construction and release; the other members answer its interface.
class CDocumentActivitySubscription {
 public:
  explicit CDocumentActivitySubscription(CSimpleLogger& logger) : logger_(logger) {}
  CDocumentActivitySubscription(const CDocumentActivitySubscription&) = delete;
  CDocumentActivitySubscription& operator=(const CDocumentActivitySubscription&) = delete;
  ~CDocumentActivitySubscription() { stop(); }

  // Starts the thread and enters it into the registry; E_FAIL when the
  // thread cannot start.
  HRESULT start(CDocumentActivityDaemon::Deliver deliver);
  // Waits for a delivery in progress, leaves the registry and ends the
  // thread; the thread object goes only once its thread has ended.
  void stop();

  // E_POINTER for a null argument, E_UNEXPECTED when not started.
  HRESULT getInterval(LONG* value) const;
  HRESULT putInterval(LONG value);
  HRESULT reset();

 private:
  CSimpleLogger& logger_;
  HANDLE deliveryMutex_ = nullptr;
  CDocumentActivityDaemon* daemon_ = nullptr;
  CDaemon::ThreadHandles handles_;
  int registration_ = 0;
};
