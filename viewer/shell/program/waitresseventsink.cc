/*
 * Passes order statuses to a listener and always reports success.
 */
#include "viewer/shell/program/waitresseventsink.h"

#include "platform/com/module.h"

HRESULT CWaitressEventSink::orderStatus(tagOrderStatus status, IDispatch*) {
  if (listener_) listener_->onOrderStatus(status);
  return S_OK;
}
