/*
 * Lays out four small dialogs and runs each as a modeless window tied to a heap object. create
 * passes the object's address to dialogProc, which stores it with the window at WM_INITDIALOG and
 * from then on sends commands to the subclass's onCommand. That turns the control id into a
 * DialogAction through actionFor and then either tells the handler or schedules the window's end.
 * Creating and destroying go through runOnMainThread. WM_NCDESTROY deletes the object, so after a
 * successful create its creator must not delete it.
 */
#include "jabber/dialogs.h"

#include "jabber/handlers.h"
#include "platform/ui/atlwin.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qorp2p {

namespace {

constexpr char kProductTitle[] = "Brevimark Lumora";

// On Linux the thread id of the main thread equals the process id, so the main thread need not be
// recorded at start-up.
bool onTheMainThread() { return syscall(SYS_gettid) == getpid(); }

// How long another thread waits for the main loop to take its work: a main
// thread that does not run its loop must not hold the caller for ever.
constexpr std::chrono::seconds kMainLoopWait{10};

// Runs `work` on the main thread and waits for it to end. False, with
// `work` never run, when the main loop does not take it in time.
bool runOnMainThread(const std::function<void()>& work) {
  // Queueing from the main thread would fail: the loop that should take the work is the one this
  // call would block.
  if (onTheMainThread()) {
    work();
    return true;
  }
  // The state goes from Waiting to Running to Done, or from Waiting to Abandoned. Both moves out
  // of Waiting are made under the mutex, so either the callback or the caller wins, not both.
  struct Call {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable changed;
    enum { Waiting, Running, Done, Abandoned } state = Waiting;
  };
  // Shared ownership, because the idle source can outlive this call: after a timeout it may still
  // fire and needs a live mutex and state.
  auto call = std::make_shared<Call>();
  call->work = work;
  // An idle source on the default context itself: g_main_context_invoke
  // would run the work here when no thread holds that context.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        Call& c = **static_cast<std::shared_ptr<Call>*>(data);
        {
          std::lock_guard<std::mutex> hold(c.mutex);
          // The caller has returned, and whatever the work captured by reference went with its
          // stack frame, so the work must not start.
          if (c.state == Call::Abandoned) return G_SOURCE_REMOVE;
          c.state = Call::Running;
        }
        c.work();
        {
          std::lock_guard<std::mutex> hold(c.mutex);
          c.state = Call::Done;
        }
        c.changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call),
      [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach. The shared_ptr copy is freed by the
  // source's destroy callback.
  g_source_unref(source);
  std::unique_lock<std::mutex> hold(call->mutex);
  // Reaching Running is not signalled, so this wakes at Done or tests the state again at the
  // deadline. Work that starts at second 9 and takes 5 seconds is found Running at second 10, and
  // the wait below then keeps the caller until second 14.
  if (!call->changed.wait_for(hold, kMainLoopWait, [&] { return call->state != Call::Waiting; })) {
    call->state = Call::Abandoned;
    return false;
  }
  // Once running, the work uses what the caller lent it: wait for its end.
  call->changed.wait(hold, [&] { return call->state == Call::Done; });
  return true;
}

}  // namespace

// Popup, visible, caption, system menu, modal frame; "MS Sans Serif" 8.
DialogTemplate dialogTemplate(const char* title, short cx, short cy) {
  DialogTemplate t;
  t.title = title;
  t.style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.cx = cx;
  t.cy = cy;
  t.fontName = "MS Sans Serif";
  t.fontSize = 8;
  return t;
}

// The one button has the same id as the close box and Escape, so all three arrive in onCommand as
// one command.
DialogTemplate connectionDialogTemplate() {
  DialogTemplate t = dialogTemplate(kProductTitle, 186, 42);
  t.items = {
      {"Static", IDC_STATIC, "Attempting to connnect to the Lumora LNP network", SS_CENTER, 7, 7, 172, 11},
      {"Button", IDCANCEL, "Cancel", BS_DEFPUSHBUTTON | WS_TABSTOP, 67, 21, 50, 14},
  };
  return t;
}

// Deny has the id IDCANCEL, so closing the window counts as a refusal. onInit writes the
// subscriber into field 201.
DialogTemplate subscriptionRequestDialogTemplate() {
  DialogTemplate t = dialogTemplate("Subscription Request", 266, 73);
  t.items = {
      {"Static", IDC_STATIC, "from:", SS_RIGHT, 51, 12, 16, 8},
      {"Edit", 201, "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 71, 9, 142, 14},
      {"Static", IDC_STATIC,
       "This Lumora user is requesting access to your shared Lumora documents.\n"
       "Click Allow to grant access to your files or Deny to prevent access to your files.",
       SS_LEFT, 8, 29, 249, 18},
      {"Button", IDOK, "Allow", BS_DEFPUSHBUTTON | WS_TABSTOP, 78, 52, 50, 14},
      {"Button", IDCANCEL, "Deny", BS_PUSHBUTTON | WS_TABSTOP, 137, 52, 50, 14},
  };
  return t;
}

// Must agree with the Edit ids in registrationDialogTemplate, since onInit finds the field by this
// number.
int registrationField(VARIANT_BOOL error) { return error ? 202 : 201; }

DialogTemplate registrationDialogTemplate(VARIANT_BOOL error) {
  if (error) {
    DialogTemplate t = dialogTemplate("LNP Network Registration Error", 290, 79);
    t.items = {
        {"Static", IDC_STATIC,
         "An error has occured while attempting to register you with the Lumora LNP Network.", SS_LEFT, 16, 14,
         257, 8},
        {"Static", IDC_STATIC, "The error code is:", SS_LEFT, 93, 35, 56, 8},
        {"Edit", 202, "", ES_AUTOHSCROLL | WS_BORDER, 156, 32, 40, 14},
        {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 120, 56, 50, 14},
    };
    return t;
  }
  DialogTemplate t = dialogTemplate("LNP-Net Registration Confirmation", 260, 101);
  t.items = {
      {"Static", IDC_STATIC,
       "Welcome to the Lumora LNP-Network! Your registration has been confirmed by email. "
       "You are now able to add LNPs to your LNP list and share information from anywhere!",
       SS_LEFT, 19, 9, 222, 27},
      {"Static", IDC_STATIC, "Your LNP-Net Confirmation number is: ", SS_LEFT, 34, 39, 119, 8},
      {"Edit", 201, "", ES_AUTOHSCROLL | WS_BORDER, 158, 35, 40, 14},
      {"Static", IDC_STATIC, "Please record this number and do not share it with anyone.", SS_LEFT, 19, 57, 185,
       8},
      {"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 105, 80, 50, 14},
  };
  return t;
}

// The same command differs by template: IDCANCEL is Cancel for the connecting note, Deny for a
// request and Ignore for a registration result.
DialogAction actionFor(int templateId, int command) {
  switch (templateId) {
    case kConnectionTemplate:
      return command == IDCANCEL ? DialogAction::Cancel : DialogAction::Ignore;
    case kSubscriptionRequestTemplate:
      if (command == IDOK) return DialogAction::Allow;
      if (command == IDCANCEL) return DialogAction::Deny;
      return DialogAction::Ignore;
    case kRegistrationConfirmationTemplate:
    case kRegistrationErrorTemplate:
      // Only OK closes a registration result; Escape and the close box do not.
      return command == IDOK ? DialogAction::Acknowledge : DialogAction::Ignore;
    default:
      return DialogAction::Ignore;
  }
}

// An object that already has a window keeps it and gets false. When runOnMainThread gives up, the
// lambda never runs, so its references to made and tmpl are not used after this returns.
bool CModelessDialog::create(const DialogTemplate& tmpl) {
  bool made = false;
  return runOnMainThread([&] {
    if (window_) return;
    made = CreateDialogIndirectParamW(nullptr, &tmpl, nullptr, &CModelessDialog::dialogProc, LPARAM(this)) != nullptr;
  }) && made;
}

INT_PTR CModelessDialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CModelessDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      self = reinterpret_cast<CModelessDialog*>(lParam);
      // Stored before onInit, so that window() works there and messages sent while the fields are
      // filled find the object.
      SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
      self->window_ = hwnd;
      self->onInit();
      CWindow(hwnd).CenterWindow();
      return TRUE;
    case WM_COMMAND:
      // The object may be deleted when this returns.
      if (self) self->onCommand(LOWORD(wParam));
      return TRUE;
    case WM_TIMER:
      // The one-shot timer of destroyWindowLater.
      KillTimer(hwnd, wParam);
      // WM_NCDESTROY arrives inside this call and deletes the object, so self must not be used
      // afterwards.
      DestroyWindow(hwnd);
      return TRUE;
    case WM_NCDESTROY:
      if (self) {
        // Cleared before the delete, so the window keeps no pointer to a freed object.
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->window_ = nullptr;
        delete self;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// On the main thread the object is gone when this returns, unless it had no window.
void CModelessDialog::destroyWindow() {
  runOnMainThread([this] {
    if (window_) DestroyWindow(window_);
  });
}

// For use inside onCommand: the button's command can finish before window and object go. Calling
// it twice restarts timer 1 instead of adding a second one.
void CModelessDialog::destroyWindowLater() {
  runOnMainThread([this] {
    if (window_) SetTimer(window_, 1, 1, nullptr);
  });
}

void CSubscriptionRequestDlg::onInit() { SetDlgItemTextW(window(), 201, subscriber_.c_str()); }

// The template's field is editable, so it is disabled once it holds the number.
void CLNPRegistrationConfirmationDlg::onInit() {
  const int field = registrationField(VARIANT_FALSE);
  SetDlgItemTextW(window(), field, confid_.c_str());
  EnableWindow(GetDlgItem(window(), field), FALSE);
}

void CLNPRegistrationErrorDlg::onInit() {
  const int field = registrationField(VARIANT_TRUE);
  SetDlgItemTextW(window(), field, code_.c_str());
  EnableWindow(GetDlgItem(window(), field), FALSE);
}

// A handler that is still attached takes over the closing: dialogCancelled detaches the dialog and
// schedules its end. Without one the dialog closes itself.
void CJabberConnectionDlg::onCommand(int command) {
  if (actionFor(kConnectionTemplate, command) != DialogAction::Cancel) return;
  if (handler_) {
    handler_->dialogCancelled(this);
  } else {
    destroyWindowLater();
  }
}

void CSubscriptionRequestDlg::onCommand(int command) {
  const DialogAction action = actionFor(kSubscriptionRequestTemplate, command);
  if (action != DialogAction::Allow && action != DialogAction::Deny) return;
  if (handler_) {
    handler_->dialogAnswered(this, action == DialogAction::Allow);
  } else {
    destroyWindowLater();
  }
}

void CLNPRegistrationConfirmationDlg::onCommand(int command) {
  if (actionFor(kRegistrationConfirmationTemplate, command) == DialogAction::Acknowledge)
    destroyWindowLater();
}

void CLNPRegistrationErrorDlg::onCommand(int command) {
  if (actionFor(kRegistrationErrorTemplate, command) == DialogAction::Acknowledge)
    destroyWindowLater();
}

}  // namespace qorp2p
