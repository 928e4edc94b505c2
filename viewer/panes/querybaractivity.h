// The query bar's activity list: connects to the thumbnail service's
// document-activity events and hands the "document-state" element of a
// "thumbnailed" event (reason 3) to the one listener waiting under that
// document's path (paths compared lower-cased).
//
// Events arrive on the thread that connected (the viewer's main thread);
// listeners register from the glance card's daemon thread. The list's lock
// guards only the map: a listener found under it is called after the lock
// is released, so a listener may hold its own lock while it registers.
// Listeners are deleted only on the event thread, so the one found is
// still alive when it is called.
#pragma once

#include "platform/xml/msxml.h"
#include "runtime/locks.h"
#include "viewer/shell/documentactivitysink.h"

#include <map>
#include <string>

class CQueryBarActivityListener {
 public:
  // The path waited for; empty when waiting for nothing.
  virtual std::string getPath() = 0;
  virtual void onDocumentState(const MSXML2::IXMLDOMElementPtr& element) = 0;

 protected:
  ~CQueryBarActivityListener() = default;
};

class CQueryBarActivity : public CDocumentActivityListener {
 public:
  CQueryBarActivity();
  CQueryBarActivity(const CQueryBarActivity&) = delete;
  CQueryBarActivity& operator=(const CQueryBarActivity&) = delete;
  virtual ~CQueryBarActivity();

  // Creates the service's activity monitor and advises the sink with the
  // interval 0; any failure leaves the list unconnected.
  void connect();
  void disconnect();
  bool isConnected() const { return sink_ != nullptr; }

  // The first listener of a path stays. Both ask the listener's path
  // outside the list's lock.
  void registerListener(CQueryBarActivityListener* listener);
  void unregisterListener(CQueryBarActivityListener* listener);

  void onDocumentActivity(const std::string& xml) override;

  static std::string lowerCased(const std::string& path);

 private:
  IUnknown* source_ = nullptr;
  CDocumentActivitySink* sink_ = nullptr;
  QOR::CriticalSection lock_;
  std::map<std::string, CQueryBarActivityListener*> listeners_;
  MSXML2::IXMLDOMDocument2Ptr document_;
};
