// Document pictures made just in time: a worker per picture owner shows
// the document's thumbnail file when it exists, else the picture of its
// kind while it asks the thumbnail service to make the thumbnail, and the
// made thumbnail once the service's activity says so. One monitor per
// process listens to that activity (on the view thread, which started it)
// and wakes the workers waiting for the thumbnailed path.
//
// Waiting: every worker waiting for a path is woken, whatever the case of
// its letters A to Z. A wait ends after `waitBound` as a cancel does (the
// kind's picture already shown), and stopping the monitor ends every
// waiting worker the same way, so that no worker thread outlives the view.
#pragma once

#include "platform/com/object.h"
#include "platform/xml/msxml.h"
#include "thumbservice/qortmonitor.h"
#include "visualview/host/thumbnailworker.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>

class CDocumentStateWorker : public CThumbnailWorker {
 public:
  // Reads the document here, on the creating thread; the creator sets the
  // listener and starts the worker.
  CDocumentStateWorker(CResultDocument& document, int documentIndex, int width, int height);
  ~CDocumentStateWorker() override;

  void cancel() override;

  // The lower-cased key of a path: only the letters A to Z change.
  static std::string keyOf(const std::string& path);
  // Workers not yet deleted, for the view's shutdown and the tests.
  static int liveCount() { return live_.load(); }
  // How long a worker waits for its thumbnail: 60 s unless set.
  static void setWaitBound(std::chrono::milliseconds bound);

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;
  void fetch() override;

 private:
  friend class CDocumentStateMonitor;

  IThumbnailMonitorAccessor* getAccessor();
  bool isThumbnailServiceUsable();
  // True when the made thumbnail is to be shown; false when the worker is
  // to end (cancelled, stopped or waited too long).
  bool waitForThumbnail();
  void dequeue();

  std::string documentPath_;
  std::string thumbnailToShow_;
  std::string thumbnailFile_;
  std::string id_;
  std::string catalogType_;
  HANDLE madeEvent_ = nullptr;
  HANDLE cancelEvent_ = nullptr;
  IThumbnailMonitorAccessor* accessor_ = nullptr;

  static std::atomic<int> live_;
};

class CThumbnailActivitySink;

class CDocumentStateMonitor {
 public:
  CDocumentStateMonitor();
  virtual ~CDocumentStateMonitor();
  CDocumentStateMonitor(const CDocumentStateMonitor&) = delete;
  CDocumentStateMonitor& operator=(const CDocumentStateMonitor&) = delete;

  // Listens to the thumbnail service's activity; without the service the
  // monitor stays silent. Raises _com_error for a failure past the service's
  // creation.
  void connect();
  void disconnect();
  // The activity XML: reason 3 for a path wakes its waiting workers.
  virtual void onDocumentActivity(const std::string& xml);

  // Under the process-wide lock; false when no monitor runs.
  static bool registerWorker(CDocumentStateWorker* worker);
  static void unregisterWorker(CDocumentStateWorker* worker);
  // The workers waiting now (for the tests).
  static int waitingCount();

 private:
  // Wakes every waiting worker to end; under the lock.
  void endWaiters();

  IDocumentActivity* activity_ = nullptr;
  CComObject<CThumbnailActivitySink>* sink_ = nullptr;
  DWORD cookie_ = 0;
  std::multimap<std::string, CDocumentStateWorker*> waiting_;
  MSXML2::IXMLDOMDocument2Ptr dom_;

  friend bool startDocumentStateMonitor();
  friend void stopDocumentStateMonitor();
};

// On the view thread: true when the monitor runs (made now or before).
bool startDocumentStateMonitor();
// Disconnects and deletes the monitor; its waiting workers end.
void stopDocumentStateMonitor();

// Advised on the view thread, whose apartment its events then reach.
class CThumbnailActivitySink : public CComObjectRootEx<CComSingleThreadModel>,
                               public IDispatchImpl<_IDocumentActivityEvents> {
 public:
  BEGIN_COM_MAP(CThumbnailActivitySink)
  COM_INTERFACE_ENTRY(_IDocumentActivityEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT documentActivity(BSTR xml) override;

  CDocumentStateMonitor* owner = nullptr;
};
