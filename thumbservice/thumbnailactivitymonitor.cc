/*
 * Passes reports of finished thumbnails to a COM subscriber: the subscription's thread calls back
 * with XML, which is fired as an event, and the interface methods forward to the same
 * subscription.
 */
#include "thumbservice/thumbnailactivitymonitor.h"

namespace {

// The log of every activity thread of the process.
CSimpleLogger& activityLogger() {
  // Allocated once and never deleted, so threads can still log during process exit.
  static CSimpleLogger* logger = new CSimpleLogger("TAG", true, true);
  return *logger;
}

}  // namespace

CThumbnailActivityMonitor::CThumbnailActivityMonitor() : subscription_(activityLogger()) {}

HRESULT CThumbnailActivityMonitor::FinalConstruct() {
  return subscription_.start([this](const std::string& xml) { Fire_documentActivity(xml); });
}

void CThumbnailActivityMonitor::FinalRelease() { subscription_.stop(); }

HRESULT CThumbnailActivityMonitor::get_interval(LONG* value) {
  return subscription_.getInterval(value);
}

HRESULT CThumbnailActivityMonitor::put_interval(LONG value) {
  return subscription_.putInterval(value);
}

HRESULT CThumbnailActivityMonitor::reset() { return subscription_.reset(); }
