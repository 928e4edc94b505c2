/*
 * Forwards the COM object's calls to its activity subscription, whose callback fires the event to
 * the connected sinks.
 */
#include "indexsvc/qorLumoraSvc/documentactivity.h"

using qorlumorasvc::_Module;

CDocumentActivityMonitor::CDocumentActivityMonitor() : subscription_(_Module.logger) {}

HRESULT CDocumentActivityMonitor::FinalConstruct() {
  return subscription_.start([this](const std::string& xml) { Fire_documentActivity(xml); });
}

// The callback captures this, so the subscription has to stop before the object is destroyed.
void CDocumentActivityMonitor::FinalRelease() { subscription_.stop(); }

HRESULT CDocumentActivityMonitor::get_interval(LONG* value) {
  return subscription_.getInterval(value);
}

HRESULT CDocumentActivityMonitor::put_interval(LONG value) {
  return subscription_.putInterval(value);
}

HRESULT CDocumentActivityMonitor::reset() { return subscription_.reset(); }
