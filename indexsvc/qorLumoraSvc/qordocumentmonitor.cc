/*
 * Passes calls from other programs to the one document monitor, skipping the work when
 * `getInstance` yields none.
 */
#include "indexsvc/qorLumoraSvc/qordocumentmonitor.h"

#include "indexsvc/qorLumoraSvc/documentmonitor.h"

namespace {
constexpr DWORD kAcknowledgementTimeout = 5000;
}  // namespace

HRESULT CQORDocumentMonitor::pause() {
  HANDLE acknowledged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!acknowledged) return E_FAIL;
  HRESULT hr = E_FAIL;
  {
    // The inner scope lets go of the monitor before the wait. Without a monitor nothing signals
    // the event, so the wait runs its full 5000 ms and gives E_ABORT.
    CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
    if (monitor) monitor->togglePause(acknowledged);
  }
  if (WaitForSingleObject(acknowledged, kAcknowledgementTimeout) == WAIT_OBJECT_0)
    hr = S_OK;
  else
    hr = E_ABORT;
  CloseHandle(acknowledged);
  return hr;
}

HRESULT CQORDocumentMonitor::clearDocuments(BSTR xml) {
  CDocumentMonitor::Use monitor = CDocumentMonitor::getInstance();
  if (monitor) monitor->clearDocuments(xml);
  return S_OK;
}

HRESULT CQORDocumentMonitor::start() {
  CDocumentMonitor::getInstance();
  return S_OK;
}
