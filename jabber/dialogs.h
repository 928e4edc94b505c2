// The windows of the peer network around the Jabber connection: the
// "connecting" note, the subscription request, and the two registration
// results, as modeless GTK 3 dialogs without an owner.
//
// What each dialog shows and what each of its commands means are plain
// functions (the *DialogSpec functions and actionFor), so they can be
// checked without a display. A dialog's window lives on the process's main thread (the one
// that runs GTK's context, which is that thread's message loop): another
// thread's create and destroy run there, the caller waiting for them (for
// at most a few seconds, after which create fails). Creating one without a
// display fails and leaves nothing behind.
// The close box and Escape give the command IDCANCEL, as on Windows.
#pragma once

#include "platform/win/types.h"

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

class CConnectionHandler;
class CSubscriptionHandler;

namespace qorp2p {

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Template numbers of the four dialogs.
constexpr int kRegistrationErrorTemplate = 105;
constexpr int kRegistrationConfirmationTemplate = 201;
constexpr int kConnectionTemplate = 202;
constexpr int kSubscriptionRequestTemplate = 203;

struct DialogControl {
  enum Kind { Static, Edit, Button } kind;
  int id;            // -1 for statics without an id
  std::string text;
  int row;           // controls of one row stand side by side
  enum Align { Left, Centre, Right } align = Left;
  bool isDefault = false;  // the default push button
  bool enabled = true;
  bool readOnly = false;
};

struct DialogSpec {
  int templateId;
  std::string title;
  std::vector<DialogControl> controls;
};

DialogSpec connectionDialogSpec();
DialogSpec subscriptionRequestDialogSpec(const std::string& subscriber);
// The error dialog (template 105) for a non-zero error, else the
// confirmation (template 201), each showing confid in its disabled field.
DialogSpec registrationDialogSpec(const std::string& confid, VARIANT_BOOL error);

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
  bool create(const DialogSpec& spec);
  // Destroys the window now (which deletes this object).
  void destroyWindow();
  // Destroys the window from a one-shot 1 ms timer.
  void destroyWindowLater();
  GtkWidget* window() const { return window_; }

 protected:
  CModelessDialog() = default;
  virtual ~CModelessDialog() = default;
  // A command of the dialog (IDOK, IDCANCEL). The object may be deleted
  // when this returns.
  virtual void onCommand(int command) = 0;

 private:
  bool createHere(const DialogSpec& spec);
  static void responded(GtkWidget* dialog, int response, void* self);
  static void destroyed(GtkWidget* window, void* self);

  GtkWidget* window_ = nullptr;
};

class CJabberConnectionDlg final : public CModelessDialog {
 public:
  explicit CJabberConnectionDlg(CConnectionHandler* handler) : handler_(handler) {}
  bool create() { return CModelessDialog::create(connectionDialogSpec()); }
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
  bool create() { return CModelessDialog::create(subscriptionRequestDialogSpec(subscriber_)); }
  void detach() { handler_ = nullptr; }
  const std::string& subscriber() const { return subscriber_; }

 private:
  void onCommand(int command) override;
  std::string subscriber_;
  CSubscriptionHandler* handler_;
};

// The two registration results: independent of any handler once shown.
class CLNPRegistrationConfirmationDlg final : public CModelessDialog {
 public:
  explicit CLNPRegistrationConfirmationDlg(std::string confid) : confid_(std::move(confid)) {}
  bool create() { return CModelessDialog::create(registrationDialogSpec(confid_, VARIANT_FALSE)); }

 private:
  void onCommand(int command) override;
  std::string confid_;
};

class CLNPRegistrationErrorDlg final : public CModelessDialog {
 public:
  explicit CLNPRegistrationErrorDlg(std::string code) : code_(std::move(code)) {}
  bool create() { return CModelessDialog::create(registrationDialogSpec(code_, VARIANT_TRUE)); }

 private:
  void onCommand(int command) override;
  std::string code_;
};

}  // namespace qorp2p
