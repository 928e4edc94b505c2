#include "jabber/dialogs.h"

#include "jabber/handlers.h"

#include <gtk/gtk.h>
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

bool onTheMainThread() { return syscall(SYS_gettid) == getpid(); }

// GTK is used from the main thread only, and once it has a display.
bool gtkReady() {
  if (!onTheMainThread()) return false;
  static bool ready = false;
  if (!ready) ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// How long another thread waits for the main loop to take its work: a main
// thread that does not run its loop must not hold the caller for ever.
constexpr std::chrono::seconds kMainLoopWait{10};

// Runs `work` on the main thread and waits for it to end. False, with
// `work` never run, when the main loop does not take it in time.
bool runOnMainThread(const std::function<void()>& work) {
  if (onTheMainThread()) {
    work();
    return true;
  }
  struct Call {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable changed;
    enum { Waiting, Running, Done, Abandoned } state = Waiting;
  };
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
  g_source_unref(source);
  std::unique_lock<std::mutex> hold(call->mutex);
  if (!call->changed.wait_for(hold, kMainLoopWait, [&] { return call->state != Call::Waiting; })) {
    call->state = Call::Abandoned;
    return false;
  }
  // Once running, the work uses what the caller lent it: wait for its end.
  call->changed.wait(hold, [&] { return call->state == Call::Done; });
  return true;
}

gboolean destroyTimer(gpointer widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  g_object_unref(widget);
  return G_SOURCE_REMOVE;
}

gboolean keepOpen(GtkWidget*, GdkEvent*, gpointer) {
  // The command decides; the close box never destroys by itself.
  return TRUE;
}

}  // namespace

DialogSpec connectionDialogSpec() {
  return DialogSpec{
      kConnectionTemplate,
      kProductTitle,
      {
          {DialogControl::Static, -1, "Attempting to connnect to the Lumora LNP network", 0,
           DialogControl::Centre},
          {DialogControl::Button, IDCANCEL, "Cancel", 1, DialogControl::Left, true},
      }};
}

DialogSpec subscriptionRequestDialogSpec(const std::string& subscriber) {
  DialogControl edit{DialogControl::Edit, 201, subscriber, 0};
  edit.readOnly = true;
  return DialogSpec{
      kSubscriptionRequestTemplate,
      "Subscription Request",
      {
          {DialogControl::Static, -1, "from:", 0, DialogControl::Right},
          edit,
          {DialogControl::Static, -1,
           "This Lumora user is requesting access to your shared Lumora documents.\n"
           "Click Allow to grant access to your files or Deny to prevent access to your files.",
           1},
          {DialogControl::Button, IDOK, "Allow", 2, DialogControl::Left, true},
          {DialogControl::Button, IDCANCEL, "Deny", 2},
      }};
}

DialogSpec registrationDialogSpec(const std::string& confid, VARIANT_BOOL error) {
  if (error) {
    DialogControl edit{DialogControl::Edit, 202, confid, 1};
    edit.enabled = false;
    return DialogSpec{
        kRegistrationErrorTemplate,
        "LNP Network Registration Error",
        {
            {DialogControl::Static, -1,
             "An error has occured while attempting to register you with the Lumora LNP Network.",
             0},
            {DialogControl::Static, -1, "The error code is:", 1},
            edit,
            {DialogControl::Button, IDOK, "OK", 2, DialogControl::Left, true},
        }};
  }
  DialogControl edit{DialogControl::Edit, 201, confid, 1};
  edit.enabled = false;
  return DialogSpec{
      kRegistrationConfirmationTemplate,
      "LNP-Net Registration Confirmation",
      {
          {DialogControl::Static, -1,
           "Welcome to the Lumora LNP-Network! Your registration has been confirmed by email. "
           "You are now able to add LNPs to your LNP list and share information from anywhere!",
           0},
          {DialogControl::Static, -1, "Your LNP-Net Confirmation number is: ", 1},
          edit,
          {DialogControl::Static, -1, "Please record this number and do not share it with anyone.",
           2},
          {DialogControl::Button, IDOK, "OK", 3, DialogControl::Left, true},
      }};
}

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

bool CModelessDialog::create(const DialogSpec& spec) {
  bool made = false;
  return runOnMainThread([&] { made = createHere(spec); }) && made;
}

bool CModelessDialog::createHere(const DialogSpec& spec) {
  if (window_ || !gtkReady()) return false;
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_widget_set_name(dialog, ("template-" + std::to_string(spec.templateId)).c_str());

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(content), 8);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 10);
  std::map<int, GtkWidget*> rows;
  for (const DialogControl& control : spec.controls) {
    if (control.kind == DialogControl::Button) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), control.text.c_str(), control.id);
      if (control.isDefault) {
        gtk_widget_set_can_default(button, TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), control.id);
        gtk_widget_grab_focus(button);
      }
      continue;
    }
    GtkWidget*& row = rows[control.row];
    if (!row) {
      row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
    }
    GtkWidget* widget = nullptr;
    if (control.kind == DialogControl::Static) {
      widget = gtk_label_new(control.text.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
      const float x = control.align == DialogControl::Centre  ? 0.5f
                      : control.align == DialogControl::Right ? 1.0f
                                                              : 0.0f;
      gtk_label_set_xalign(GTK_LABEL(widget), x);
      gtk_label_set_justify(GTK_LABEL(widget), control.align == DialogControl::Centre
                                                   ? GTK_JUSTIFY_CENTER
                                                   : GTK_JUSTIFY_LEFT);
    } else {
      widget = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(widget), control.text.c_str());
      gtk_editable_set_editable(GTK_EDITABLE(widget), !control.readOnly);
      gtk_widget_set_sensitive(widget, control.enabled);
      gtk_widget_set_can_focus(widget, control.enabled);
    }
    gtk_widget_set_name(widget, ("control-" + std::to_string(control.id)).c_str());
    gtk_box_pack_start(GTK_BOX(row), widget, control.kind == DialogControl::Static &&
                                                 control.align != DialogControl::Right,
                       TRUE, 0);
  }

  window_ = dialog;
  g_signal_connect(dialog, "response", G_CALLBACK(&CModelessDialog::responded), this);
  g_signal_connect(dialog, "delete-event", G_CALLBACK(&keepOpen), nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&CModelessDialog::destroyed), this);
  gtk_widget_show_all(dialog);
  return true;
}

void CModelessDialog::destroyWindow() {
  runOnMainThread([this] {
    if (window_) gtk_widget_destroy(window_);
  });
}

void CModelessDialog::destroyWindowLater() {
  runOnMainThread([this] {
    if (!window_) return;
    // The timer holds the widget: it may be destroyed before it fires.
    g_timeout_add(1, &destroyTimer, g_object_ref(window_));
  });
}

void CModelessDialog::responded(GtkWidget*, int response, void* self) {
  // The close box and Escape arrive as GTK's delete response.
  const int command = response == GTK_RESPONSE_DELETE_EVENT ? IDCANCEL : response;
  static_cast<CModelessDialog*>(self)->onCommand(command);
}

void CModelessDialog::destroyed(GtkWidget*, void* self) {
  auto* dialog = static_cast<CModelessDialog*>(self);
  dialog->window_ = nullptr;
  delete dialog;
}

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
