#include "jabber/handlers.h"

using qorp2p::CJabberConnectionDlg;
using qorp2p::CLNPRegistrationConfirmationDlg;
using qorp2p::CLNPRegistrationErrorDlg;
using qorp2p::CSubscriptionRequestDlg;

// ---------------------------------------------------------------- ConnectionHandler

void CConnectionHandler::FinalRelease() {
  if (CJabberConnectionDlg* dialog = dialog_) {
    dialog_ = nullptr;
    dialog->detach();
    dialog->destroyWindow();
  }
}

HRESULT CConnectionHandler::get_connectionNotification(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = dialog_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CConnectionHandler::put_connectionNotification(VARIANT_BOOL value) {
  if (value) {
    if (dialog_) return S_OK;
    auto* dialog = new CJabberConnectionDlg(this);
    if (dialog->create()) {
      dialog_ = dialog;
    } else {
      delete dialog;
    }
    return S_OK;
  }
  if (CJabberConnectionDlg* dialog = dialog_) {
    dialog_ = nullptr;
    dialog->detach();
    dialog->destroyWindow();
  }
  return S_OK;
}

void CConnectionHandler::dialogCancelled(CJabberConnectionDlg* dialog) {
  // A sink may release the last reference while it hears the event.
  CComPtr<IUnknown> self(GetUnknown());
  Fire_cancel();
  // A sink may also have closed the dialog already.
  if (dialog_ != dialog) return;
  dialog_ = nullptr;
  dialog->detach();
  dialog->destroyWindowLater();
}

// ---------------------------------------------------------------- SubscriptionHandler

void CSubscriptionHandler::FinalRelease() {
  auto pending = std::move(pendingSubscribers_);
  pendingSubscribers_.clear();
  for (auto& [subscriber, dialog] : pending) {
    if (!dialog) continue;
    dialog->detach();
    dialog->destroyWindow();
  }
}

HRESULT CSubscriptionHandler::addRequest(BSTR subscriber) {
  CSubscriptionRequestDlg*& slot = pendingSubscribers_[subscriber];
  if (slot) return S_OK;
  auto* dialog = new CSubscriptionRequestDlg(subscriber, this);
  if (dialog->create()) {
    slot = dialog;
  } else {
    // The entry keeps no window, so a later request tries again.
    delete dialog;
  }
  return S_OK;
}

HRESULT CSubscriptionHandler::addLNPConfirmation(BSTR confid, VARIANT_BOOL error) {
  if (error) {
    auto* dialog = new CLNPRegistrationErrorDlg(confid);
    if (!dialog->create()) delete dialog;
  } else {
    auto* dialog = new CLNPRegistrationConfirmationDlg(confid);
    if (!dialog->create()) delete dialog;
  }
  return S_OK;
}

void CSubscriptionHandler::dialogAnswered(CSubscriptionRequestDlg* dialog, bool allow) {
  CComPtr<IUnknown> self(GetUnknown());
  const std::string subscriber = dialog->subscriber();
  auto it = pendingSubscribers_.find(subscriber);
  if (it != pendingSubscribers_.end() && it->second == dialog) pendingSubscribers_.erase(it);
  dialog->detach();
  // Scheduled before the event: a sink may release this handler meanwhile,
  // and the dialog is no longer one of its pending requests.
  dialog->destroyWindowLater();
  Fire_response(subscriber, allow ? VARIANT_TRUE : VARIANT_FALSE);
}
