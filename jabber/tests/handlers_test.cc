// The connection and subscription handlers: what each dialog shows and
// what its commands mean (without a display), then the real dialogs under
// the test display, driven as a user would drive them.
#include "jabber/dialogs.h"
#include "jabber_test_support.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using jabbertest::pumpFor;
using jabbertest::pumpUntil;
using qorp2p::DialogAction;

// The result points into the template passed in, which must outlive it; an unknown id gives null.
const DialogItemTemplate* item(const DialogTemplate& t, int id) {
  for (const DialogItemTemplate& c : t.items)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(DialogDecisionTest, EachDialogShowsItsTemplate) {
  const DialogTemplate connecting = qorp2p::connectionDialogTemplate();
  EXPECT_EQ(connecting.title, "Brevimark Lumora");
  EXPECT_EQ(connecting.cx, 186);
  EXPECT_EQ(connecting.cy, 42);
  EXPECT_EQ(connecting.fontName, "MS Sans Serif");
  EXPECT_TRUE(connecting.style & WS_VISIBLE);
  EXPECT_EQ(connecting.items[0].text, "Attempting to connnect to the Lumora LNP network");
  // The static and button types are numbers in the low bits of the style, not separate flags, so
  // the mask has to isolate them before the comparison.
  EXPECT_EQ(connecting.items[0].style & SS_TYPEMASK, SS_CENTER);
  // An ASSERT, because the lines below dereference the result.
  ASSERT_NE(item(connecting, qorp2p::IDCANCEL), nullptr);
  EXPECT_EQ(item(connecting, qorp2p::IDCANCEL)->text, "Cancel");
  EXPECT_EQ(item(connecting, qorp2p::IDCANCEL)->style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(item(connecting, qorp2p::IDCANCEL)->x, 67);
  EXPECT_EQ(item(connecting, qorp2p::IDCANCEL)->y, 21);

  const DialogTemplate request = qorp2p::subscriptionRequestDialogTemplate();
  EXPECT_EQ(request.title, "Subscription Request");
  ASSERT_NE(item(request, 201), nullptr);
  EXPECT_EQ(item(request, 201)->className, "Edit");
  EXPECT_TRUE(item(request, 201)->style & ES_READONLY);
  // Read-only but not disabled: the user can still select and copy the name.
  EXPECT_FALSE(item(request, 201)->style & WS_DISABLED);
  EXPECT_EQ(item(request, qorp2p::IDOK)->text, "Allow");
  EXPECT_EQ(item(request, qorp2p::IDOK)->style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(item(request, qorp2p::IDCANCEL)->text, "Deny");

  // The error flag selects both the title and the control that holds the text. VARIANT_TRUE is -1,
  // so the row with 1 catches a comparison against VARIANT_TRUE alone.
  const struct {
    VARIANT_BOOL error;
    const char* title;
    int field;
  } results[] = {
      {VARIANT_FALSE, "LNP-Net Registration Confirmation", 201},
      {VARIANT_TRUE, "LNP Network Registration Error", 202},
      {1, "LNP Network Registration Error", 202},  // any non-zero value is an error
  };
  for (const auto& r : results) {
    const DialogTemplate t = qorp2p::registrationDialogTemplate(r.error);
    EXPECT_EQ(t.title, r.title);
    EXPECT_EQ(qorp2p::registrationField(r.error), r.field);
    ASSERT_NE(item(t, r.field), nullptr);
    EXPECT_EQ(item(t, r.field)->className, "Edit");
    EXPECT_EQ(item(t, qorp2p::IDOK)->text, "OK");
    // There is no Cancel button to press, in line with the rows of the next test where IDCANCEL is
    // ignored.
    EXPECT_EQ(item(t, qorp2p::IDCANCEL), nullptr);
  }
}

TEST(DialogDecisionTest, CommandsMeanWhatEachDialogSays) {
  // The first number is a dialog template, not a control: 201 and 202 also occur as ids of edit
  // fields elsewhere in these tests. Command 7 stands for an id that the dialog gives no meaning.
  const struct {
    int templateId;
    int command;  // IDCANCEL also stands for Escape and the close box
    DialogAction action;
  } rows[] = {
      {202, qorp2p::IDCANCEL, DialogAction::Cancel},
      {202, qorp2p::IDOK, DialogAction::Ignore},
      {203, qorp2p::IDOK, DialogAction::Allow},
      {203, qorp2p::IDCANCEL, DialogAction::Deny},
      {203, 7, DialogAction::Ignore},
      {201, qorp2p::IDOK, DialogAction::Acknowledge},
      {201, qorp2p::IDCANCEL, DialogAction::Ignore},
      {105, qorp2p::IDOK, DialogAction::Acknowledge},
      {105, qorp2p::IDCANCEL, DialogAction::Ignore},
  };
  for (const auto& row : rows)
    EXPECT_EQ(qorp2p::actionFor(row.templateId, row.command), row.action)
        << row.templateId << "/" << row.command;
}

// ---------------------------------------------------------------- real dialogs

class SubscriptionEvents : public CComObjectRootEx<CComSingleThreadModel>,
                           public IDispatchImpl<_ISubscriptionHandlerEvents> {
 public:
  // The connection point asks the sink for the event interface, so that interface must be listed
  // here.
  BEGIN_COM_MAP(SubscriptionEvents)
  COM_INTERFACE_ENTRY(_ISubscriptionHandlerEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT response(BSTR subscriber, VARIANT_BOOL subscribed) override {
    // Records one string per answer, such as "bob@localhost:allow". Only VARIANT_TRUE counts as
    // allowed; another non-zero value would be recorded as a denial and show up in the comparison.
    responses.push_back(subscriber + (subscribed == VARIANT_TRUE ? ":allow" : ":deny"));
    return S_OK;
  }
  std::vector<std::string> responses;
};

class ConnectionEvents : public CComObjectRootEx<CComSingleThreadModel>,
                         public IDispatchImpl<_IConnectionHandlerEvents> {
 public:
  BEGIN_COM_MAP(ConnectionEvents)
  COM_INTERFACE_ENTRY(_IConnectionHandlerEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT cancel() override {
    // Counted rather than flagged, so that an event reported twice is noticed.
    ++cancels;
    return S_OK;
  }
  int cancels = 0;
};

// Creates a sink and connects it to the object's connection point for iid. The returned pointer
// owns nothing: holder keeps the sink alive, so the tests can read what it recorded even after
// they have released the handler.
template <class Sink>
Sink* advise(IUnknown* object, REFIID iid, CComPtr<IUnknown>& holder) {
  CComObject<Sink>* sink = nullptr;
  EXPECT_EQ(CComObject<Sink>::CreateInstance(&sink), S_OK);
  holder = sink->GetUnknown();
  CComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(object->QueryInterface(IID_IConnectionPointContainer,
                                   reinterpret_cast<void**>(&container.p)),
            S_OK);
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(iid, &point.p), S_OK);
  // The cookie is not kept, because no test disconnects its sink by hand.
  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(holder, &cookie), S_OK);
  return sink;
}

// The shown dialogs of this title.
std::vector<GtkWidget*> dialogs(const std::string& title) {
  // Hidden windows are left out, so a dialog counts as gone once it is no longer visible. The
  // pointers hold no reference and must not be used after their dialog has been destroyed.
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(window);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(window)))
      found.push_back(GTK_WIDGET(window));
  }
  // Frees only the list; the windows in it belong to GTK.
  g_list_free(all);
  return found;
}

// Searches depth first, the root itself included, and returns the first match or null. The loop
// ends at the first hit, but the list of children is freed in either case.
GtkWidget* find(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find(GTK_WIDGET(l->data), match);
  g_list_free(children);
  return found;
}

GtkWidget* button(GtkWidget* dialog, const std::string& label) {
  return find(dialog, [&](GtkWidget* w) {
    // A button without a text label returns null here, which must not reach the string comparison.
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
           label == gtk_button_get_label(GTK_BUTTON(w));
  });
}

GtkWidget* field(GtkWidget* dialog, int id) {
  // Control 201 is looked up as the widget named "control-201"; the entry check passes over other
  // kinds of widget.
  const std::string name = "control-" + std::to_string(id);
  return find(dialog, [&](GtkWidget* w) { return GTK_IS_ENTRY(w) && name == gtk_widget_get_name(w); });
}

std::string fieldText(GtkWidget* dialog, int id) {
  GtkWidget* entry = field(dialog, id);
  // A missing field gives a text that no test expects, so the comparison fails with a readable
  // message instead of a crash.
  return entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "<no field>";
}

bool shows(const std::string& title, size_t count) {
  // Runs the message loop until exactly this many dialogs are visible or the time is up. A count
  // of 0 waits for the last one to go.
  return pumpUntil([&] { return dialogs(title).size() == count; }, 3000);
}

// Escape as the keyboard gives it to the dialog's window.
void pressEscape(GtkWidget* dialog) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  e->key.keyval = GDK_KEY_Escape;
  e->key.time = GDK_CURRENT_TIME;
  // GTK expects key events to name their device and warns about those that do not.
  gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  // Handed directly to the widget, so the test does not depend on which window has the keyboard
  // focus.
  gtk_widget_event(dialog, e);
  gdk_event_free(e);
}

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/test.sh (Xvfb)";
    // No accessibility bus runs on the test display; GTK would wait for it.
    setenv("NO_AT_BRIDGE", "1", 1);
    // Must follow the setenv above, since GTK reads its environment while starting. The check
    // variant returns false without a usable display, where gtk_init would end the process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The tests create their objects by ProgID, which needs the classes registered first.
    ASSERT_TRUE(jabbertest::registerLibrary());
  }
  // S_OK exactly: S_FALSE would mean that COM was already initialized on this thread, so an
  // earlier test had left it open.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  // The smart pointers in a test body are gone by now, so the objects are released before COM
  // shuts down.
  void TearDown() override { CoUninitialize(); }
};

TEST_F(DialogTest, OneRequestDialogPerSubscriberUntilAnswered) {
  _com_ptr_t<ISubscriptionHandler> handler;
  ASSERT_EQ(handler.CreateInstance("Qorp2p.SubscriptionHandler"), S_OK);
  CComPtr<IUnknown> holder;
  auto* events = advise<SubscriptionEvents>(handler, DIID__ISubscriptionHandlerEvents, holder);

  ASSERT_EQ(handler->addRequest("bob@localhost"), S_OK);
  // The same subscriber again, still unanswered: the count below must stay at 1.
  ASSERT_EQ(handler->addRequest("bob@localhost"), S_OK);
  ASSERT_TRUE(shows("Subscription Request", 1));
  GtkWidget* bob = dialogs("Subscription Request")[0];
  EXPECT_EQ(fieldText(bob, 201), "bob@localhost");
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(field(bob, 201))));
  ASSERT_EQ(handler->addRequest("carol@localhost"), S_OK);
  ASSERT_TRUE(shows("Subscription Request", 2));

  gtk_button_clicked(GTK_BUTTON(button(bob, "Allow")));
  // Compared without running the loop first, so the event has to fire during the click itself; the
  // window may take a little longer to go.
  EXPECT_EQ(events->responses, std::vector<std::string>{"bob@localhost:allow"});
  ASSERT_TRUE(shows("Subscription Request", 1));
  GtkWidget* carol = dialogs("Subscription Request")[0];
  EXPECT_EQ(fieldText(carol, 201), "carol@localhost");

  // Answered: a new request shows a new dialog.
  ASSERT_EQ(handler->addRequest("bob@localhost"), S_OK);
  ASSERT_TRUE(shows("Subscription Request", 2));

  // The close box and Escape deny.
  gtk_window_close(GTK_WINDOW(carol));
  ASSERT_TRUE(shows("Subscription Request", 1));
  // Carol's dialog has just gone, so the one left is the second request from bob.
  pressEscape(dialogs("Subscription Request")[0]);
  ASSERT_TRUE(shows("Subscription Request", 0));
  // The order is that of the answers, not of the requests: carol was asked before bob's second
  // request and is also answered before it.
  const std::vector<std::string> expected = {"bob@localhost:allow", "carol@localhost:deny",
                                             "bob@localhost:deny"};
  EXPECT_EQ(events->responses, expected);
}

TEST_F(DialogTest, ReleasingTheSubscriptionHandlerClosesItsDialogsSilently) {
  _com_ptr_t<ISubscriptionHandler> handler;
  ASSERT_EQ(handler.CreateInstance("Qorp2p.SubscriptionHandler"), S_OK);
  CComPtr<IUnknown> holder;
  auto* events = advise<SubscriptionEvents>(handler, DIID__ISubscriptionHandlerEvents, holder);
  handler->addRequest("bob@localhost");
  handler->addRequest("carol@localhost");
  ASSERT_TRUE(shows("Subscription Request", 2));
  handler = nullptr;
  // No loop runs between the release and this check, so the dialogs must be gone by the time the
  // release returns.
  EXPECT_TRUE(dialogs("Subscription Request").empty());
  // Gives an event that was queued by mistake the time to arrive before the list is checked.
  pumpFor(50);
  EXPECT_TRUE(events->responses.empty());
}

TEST_F(DialogTest, TheConnectingNoteShowsOnceAndReportsCancel) {
  _com_ptr_t<IConnectionHandler> handler;
  ASSERT_EQ(handler.CreateInstance("Qorp2p.ConnectionHandler"), S_OK);
  CComPtr<IUnknown> holder;
  auto* events = advise<ConnectionEvents>(handler, DIID__IConnectionHandlerEvents, holder);
  // Preset to the opposite of the expected value, so the check fails if the call writes nothing.
  VARIANT_BOOL shown = VARIANT_TRUE;
  handler->get_connectionNotification(&shown);
  EXPECT_EQ(shown, VARIANT_FALSE);

  ASSERT_EQ(handler->put_connectionNotification(VARIANT_TRUE), S_OK);
  // Turning the note on while it is shown must not open a second one; the value 1 also shows that
  // any non-zero value means on.
  ASSERT_EQ(handler->put_connectionNotification(1), S_OK);
  ASSERT_TRUE(shows("Brevimark Lumora", 1));
  handler->get_connectionNotification(&shown);
  EXPECT_EQ(shown, VARIANT_TRUE);

  gtk_button_clicked(GTK_BUTTON(button(dialogs("Brevimark Lumora")[0], "Cancel")));
  EXPECT_EQ(events->cancels, 1);
  handler->get_connectionNotification(&shown);
  EXPECT_EQ(shown, VARIANT_FALSE);  // at once, before the window goes
  ASSERT_TRUE(shows("Brevimark Lumora", 0));
  // Checked again once the window has gone, because its destruction must not report a second
  // cancel.
  EXPECT_EQ(events->cancels, 1);

  // Shown again and taken down by the caller: no cancel.
  ASSERT_EQ(handler->put_connectionNotification(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(shows("Brevimark Lumora", 1));
  ASSERT_EQ(handler->put_connectionNotification(VARIANT_FALSE), S_OK);
  // Taken down at once, without running the loop; the final count of 2 shows that this way of
  // closing reported nothing.
  EXPECT_TRUE(dialogs("Brevimark Lumora").empty());
  // Escape cancels too; the release of the handler takes a shown note down.
  ASSERT_EQ(handler->put_connectionNotification(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(shows("Brevimark Lumora", 1));
  pressEscape(dialogs("Brevimark Lumora")[0]);
  ASSERT_TRUE(pumpUntil([&] { return events->cancels == 2; }, 3000));
  ASSERT_EQ(handler->put_connectionNotification(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(shows("Brevimark Lumora", 1));
  handler = nullptr;
  EXPECT_TRUE(dialogs("Brevimark Lumora").empty());
  // Two cancels in all, one from the button and one from Escape; neither the caller's own closing
  // nor the release added one.
  EXPECT_EQ(events->cancels, 2);
}

TEST_F(DialogTest, RegistrationResultsCloseOnlyOnOk) {
  _com_ptr_t<ISubscriptionHandler> handler;
  ASSERT_EQ(handler.CreateInstance("Qorp2p.SubscriptionHandler"), S_OK);
  const struct {
    const char* text;
    VARIANT_BOOL error;
    const char* title;
    int field;
  } rows[] = {
      {"4711", VARIANT_FALSE, "LNP-Net Registration Confirmation", 201},
      {"E-42", VARIANT_TRUE, "LNP Network Registration Error", 202},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    ASSERT_EQ(handler->addLNPConfirmation(row.text, row.error), S_OK);
    ASSERT_TRUE(shows(row.title, 1));
    GtkWidget* dialog = dialogs(row.title)[0];
    EXPECT_EQ(fieldText(dialog, row.field), row.text);
    // Unlike the field of a subscription request, this one is disabled and not merely read-only.
    EXPECT_FALSE(gtk_widget_is_sensitive(field(dialog, row.field)));
    // Neither Escape nor the close box may end this dialog. The loop then runs for a while, so
    // that a wrong closing would have taken effect before the count.
    pressEscape(dialog);
    gtk_window_close(GTK_WINDOW(dialog));
    pumpFor(100);
    ASSERT_EQ(dialogs(row.title).size(), 1u);
    gtk_button_clicked(GTK_BUTTON(button(dialog, "OK")));
    ASSERT_TRUE(shows(row.title, 0));
  }
  // Registration results do not belong to the handler.
  handler->addLNPConfirmation("4712", VARIANT_FALSE);
  ASSERT_TRUE(shows("LNP-Net Registration Confirmation", 1));
  // The opposite of subscription requests, which close with their handler: this dialog stays until
  // the user presses OK.
  handler = nullptr;
  EXPECT_EQ(dialogs("LNP-Net Registration Confirmation").size(), 1u);
  gtk_button_clicked(
      GTK_BUTTON(button(dialogs("LNP-Net Registration Confirmation")[0], "OK")));
  EXPECT_TRUE(shows("LNP-Net Registration Confirmation", 0));
}

TEST_F(DialogTest, DialogsShowAndCloseWhenAskedFromAnotherThread) {
  _com_ptr_t<ISubscriptionHandler> subscriptions;
  ASSERT_EQ(subscriptions.CreateInstance("Qorp2p.SubscriptionHandler"), S_OK);
  _com_ptr_t<IConnectionHandler> connection;
  ASSERT_EQ(connection.CreateInstance("Qorp2p.ConnectionHandler"), S_OK);
  // Each step runs on a thread of its own while this (main) thread runs
  // its loop, as a program's main thread does.
  auto fromAnotherThread = [](const std::function<void()>& step) {
    // Written by the worker and read by this thread, hence atomic. The worker refers to it and to
    // step, so it is joined before the lambda returns.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      step();
      done = true;
    });
    // This thread must keep its loop running while the worker calls, because the dialogs are shown
    // here; blocking in join straight away would leave the call waiting.
    const bool ended = pumpUntil([&] { return done.load(); }, 15000);
    worker.join();
    return ended;
  };
  ASSERT_TRUE(fromAnotherThread([&] { subscriptions->addRequest("dave@localhost"); }));
  EXPECT_EQ(dialogs("Subscription Request").size(), 1u);  // shown when the call returns
  ASSERT_TRUE(fromAnotherThread([&] { connection->put_connectionNotification(VARIANT_TRUE); }));
  EXPECT_EQ(dialogs("Brevimark Lumora").size(), 1u);
  VARIANT_BOOL shown = VARIANT_FALSE;
  connection->get_connectionNotification(&shown);
  EXPECT_EQ(shown, VARIANT_TRUE);
  ASSERT_TRUE(fromAnotherThread([&] { subscriptions->addLNPConfirmation("4713", VARIANT_FALSE); }));
  EXPECT_EQ(dialogs("LNP-Net Registration Confirmation").size(), 1u);

  // Taken down from another thread as well.
  ASSERT_TRUE(fromAnotherThread([&] { connection->put_connectionNotification(VARIANT_FALSE); }));
  EXPECT_TRUE(dialogs("Brevimark Lumora").empty());
  // The worker drops the last reference, and the open request must still be taken down by the time
  // that release ends.
  ASSERT_TRUE(fromAnotherThread([&] { subscriptions = nullptr; }));
  EXPECT_TRUE(dialogs("Subscription Request").empty());
  // The confirmation has outlived the handler released above, so it has to be closed by hand to
  // leave no window behind for other tests.
  gtk_button_clicked(
      GTK_BUTTON(button(dialogs("LNP-Net Registration Confirmation")[0], "OK")));
  EXPECT_TRUE(shows("LNP-Net Registration Confirmation", 0));
}

}  // namespace
