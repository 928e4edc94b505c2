// The windows of the peer network around the Jabber connection: the
// "connecting" note, the subscription request, and the two registration
// results, as modeless dialogs without an owner, from templates of the
// window layer (platform/ui/dialog.h).
//
// The templates and what each command of a dialog means are plain
// functions (the *DialogTemplate functions and actionFor), so they can be
// checked without a display. A dialog's window lives on the process's main
// thread (the one that runs GTK's context, whose message loop serves the
// dialogs): another thread's create and destroy run there, the caller
// waiting for them (for at most a few seconds, after which create fails).
// Creating one without a display fails and leaves nothing behind. The
// close box and Escape give the command IDCANCEL, as on Windows.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/win/types.h"

#include <string>

class CConnectionHandler;
class CSubscriptionHandler;

namespace qorp2p {

using ::IDCANCEL;
using ::IDOK;

// Template numbers of the four dialogs.
constexpr int kRegistrationErrorTemplate = 105;
constexpr int kRegistrationConfirmationTemplate = 201;
constexpr int kConnectionTemplate = 202;
constexpr int kSubscriptionRequestTemplate = 203;

// The templates, transcribed; the fields' texts are set when a dialog
// opens (WM_INITDIALOG).
DialogTemplate connectionDialogTemplate();
DialogTemplate subscriptionRequestDialogTemplate();
// The error dialog (template 105) for a non-zero error, else the
// confirmation (template 201).
DialogTemplate registrationDialogTemplate(VARIANT_BOOL error);
// The field of a registration result that shows its number or code.
int registrationField(VARIANT_BOOL error);

enum class DialogAction {
  Ignore,       // the dialog stays as it is
  Cancel,       // the connecting note: fire cancel and close
  Allow,        // the request: answer true and close
  Deny,         // the request: answer false and close
  Acknowledge,  // a registration result: close
};
DialogAction actionFor(int templateId, int command);

// One dialog window. The object deletes itself when its window is
// destroyed; a dialog whose create failed is deleted by its creator.
class CModelessDialog {
 public:
  CModelessDialog(const CModelessDialog&) = delete;
  CModelessDialog& operator=(const CModelessDialog&) = delete;

  // Makes and shows the window, centred; false when none can be made.
  bool create(const DialogTemplate& tmpl);
  // Destroys the window now (which deletes this object).
  void destroyWindow();
  // Destroys the window from a one-shot 1 ms timer.
  void destroyWindowLater();
  HWND window() const { return window_; }

 protected:
  CModelessDialog() = default;
  virtual ~CModelessDialog() = default;
  // WM_INITDIALOG: the dialog's window is made, not yet shown.
  virtual void onInit() {}
  // A command of the dialog (IDOK, IDCANCEL). The object may be deleted
  // when this returns.
  virtual void onCommand(int command) = 0;

 private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
};

class CJabberConnectionDlg final : public CModelessDialog {
 public:
  explicit CJabberConnectionDlg(CConnectionHandler* handler) : handler_(handler) {}
  bool create() { return CModelessDialog::create(connectionDialogTemplate()); }
  // The handler no longer hears of this dialog.
  void detach() { handler_ = nullptr; }

 private:
  void onCommand(int command) override;
  CConnectionHandler* handler_;
};

class CSubscriptionRequestDlg final : public CModelessDialog {
 public:
  CSubscriptionRequestDlg(std::string subscriber, CSubscriptionHandler* handler)
      : subscriber_(std::move(subscriber)), handler_(handler) {}
  bool create() { return CModelessDialog::create(subscriptionRequestDialogTemplate()); }
  void detach() { handler_ = nullptr; }
  const std::string& subscriber() const { return subscriber_; }

 private:
  void onInit() override;
  void onCommand(int command) override;
  std::string subscriber_;
  CSubscriptionHandler* handler_;
};

// The two registration results: independent of any handler once shown.
class CLNPRegistrationConfirmationDlg final : public CModelessDialog {
 public:
  explicit CLNPRegistrationConfirmationDlg(std::string confid) : confid_(std::move(confid)) {}
  bool create() { return CModelessDialog::create(registrationDialogTemplate(VARIANT_FALSE)); }

 private:
  void onInit() override;
  void onCommand(int command) override;
  std::string confid_;
};

class CLNPRegistrationErrorDlg final : public CModelessDialog {
 public:
  explicit CLNPRegistrationErrorDlg(std::string code) : code_(std::move(code)) {}
  bool create() { return CModelessDialog::create(registrationDialogTemplate(VARIANT_TRUE)); }

 private:
  void onInit() override;
  void onCommand(int command) override;
  std::string code_;
};

}  // namespace qorp2p
