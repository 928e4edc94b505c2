// The mail manager in this process over the real settings servers, the
// mail store of the session and the stand-in MailAdmin and Outlook session
// of mail_support.h; a stand-in of the desktop's notification service on
// the private bus receives what sendFile shows without a mail client.
#include "mail_support.h"
#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailstore.h"
#include "monitors/qorMail/mailstorefactory.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// org.freedesktop.Notifications on the session bus, on a thread of its own;
// keeps the summary and body of each Notify.
class NotificationServer {
 public:
  // Returns only once serve has asked the bus for the name, so a test can trigger a notification
  // right after making the object.
  NotificationServer() {
    // Started in the body, not in the initialiser list: thread_ is declared ahead of the members
    // that serve uses, and they must be constructed before it runs.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [this] { return started_; });
  }
  ~NotificationServer() {
    // loop_ can be read here without the lock: serve wrote it before setting started_ under lock_,
    // and the constructor waited for that.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> hold(lock_);
    return shown_;
  }

 private:
  // Runs on the serve thread, while shown() is called from the test's thread.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // Arguments count from 0 in the signature declared in serve, so 3 and 4 are its third and
      // fourth strings. The format "&s" borrows the text from parameters, so it is copied into
      // shown_ and not freed here.
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard<std::mutex> hold(server->lock_);
        server->shown_.push_back(std::string(summary) + "|" + body);
      }
      // Sent after the text is stored, so a caller that waits for the reply finds its notification
      // already in shown(). The id is 1 for each notification; nothing here tells them apart by
      // it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to an object in the context that was the thread default when it was
    // registered. Without this push before the registration, onCall would not be run by loop_.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own rather than the process-wide one from g_bus_get, so closing it at
    // the end leaves other users of the session bus in this process alone.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
    // Registered before the name is requested, so nobody can reach the name while the object is
    // still absent.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    {
      // Set under the lock, so the change cannot fall between the constructor's check of the
      // predicate and its sleep, which would lose the wake-up.
      std::lock_guard<std::mutex> hold(lock_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    // Closing the connection also gives up the bus name, so a later instance can ask for it again.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  // Guards started_ and shown_.
  std::mutex lock_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<std::string> shown_;
};

class MailManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    mailtest::serviceState() = mailtest::ServiceState::kEnabled;
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(mailtest::useMailSession(mailtest::systemSettings("xml"), true));
    mailtest::mailbox().reset();
    {
      std::lock_guard<std::mutex> hold(mailtest::clients().lock);
      mailtest::clients().supported = {"Microsoft Outlook"};
      mailtest::clients().enabled = "Microsoft Outlook";
      // With no default client, a session that opens in a test can only have come from the enabled
      // client or from a name given outright.
      mailtest::clients().byDefault = "";
    }
    folder_ = mailtest::emailFolder();
    // Both paths are cleared before the factory makes the store, so neither holds files of an
    // earlier test.
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    factory_ = std::make_unique<CMailStoreFactory>();
    store_ = CMailStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
    CComObject<CMailManager>* object = nullptr;
    ASSERT_EQ(CComObject<CMailManager>::CreateInstance(&object), S_OK);
    // CreateInstance hands out an object with a reference count of zero; the smart pointer takes
    // the first reference and later frees it.
    manager_ = IMailManagerPtr(static_cast<IMailManager*>(object));
  }
  void TearDown() override {
    manager_ = nullptr;
    factory_.reset();
  }

  // A record that the store numbers `localId` (fillers take the numbers
  // before it and go again).
  void record(const std::string& key, LONG localId, bool shortStub, const std::string& id = {}) {
    // Relies on the store counting upwards and not giving a removed record's number again. After
    // number 77, asking for 1234 inserts and removes 1156 fillers, then keeps the last record. The
    // number wanted must be higher than any given so far; otherwise ASSERT_LE ends the loop, which
    // would not end by itself.
    for (;;) {
      CLumoraDocument document(key);
      if (shortStub) document.setProperty("short-stub", "true");
      if (!id.empty()) document.setProperty("message-id", id);
      store_->insertDocument(document);
      const LONG given = std::stol(document.getProperty("local-id"));
      ASSERT_LE(given, localId);
      if (given == localId) return;
      store_->removeDocument(key);
    }
  }
  std::string stubOf(const std::string& key) {
    BSTR stub;
    EXPECT_EQ(manager_->key2stub(key, &stub), S_OK);
    return stub;
  }
  std::string keyOf(const std::string& stub, HRESULT expected = S_OK) {
    // Starts empty, so a refused call that leaves the output alone reads as "".
    BSTR key = "";
    EXPECT_EQ(manager_->stub2key(stub, &key), expected);
    return key;
  }
  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    montest::writeFile(path, "");
  }

  std::string folder_;
  std::unique_ptr<CMailStoreFactory> factory_;
  CMailStore* store_ = nullptr;
  IMailManagerPtr manager_;
};

TEST_F(MailManagerTest, StubPathsInBothForms) {
  // The numbers must rise from call to call, as record cannot go back.
  record("sdef", 5, true);
  record("rlong", 77, false);
  record("rabc", 1234, true);
  EXPECT_EQ(stubOf("rabc"), folder_ + "/34/rx1234.qzm");
  // The folder is the local id's last two digits, padded with a zero: 5 gives 05 and 1234 gives
  // 34. The file name is the key's first letter, x and the whole id.
  EXPECT_EQ(stubOf("sdef"), folder_ + "/05/sx5.qzm");
  // key2stub makes the folder, though not the stub file.
  EXPECT_TRUE(fs::is_directory(folder_ + "/34"));
  // The long form: 114, 12979, 1466725, 165740024; & 0xFFF is 0xdf8.
  store_->removeDocument("rabc");
  record("rabc", 1235, false);
  // Each step multiplies by 113 and adds the next character: 114 * 113 + 97 is 12979, and 12979 *
  // 113 + 98 is 1466725. The low twelve bits name the folder in three hex digits.
  EXPECT_EQ(stubOf("rabc"), folder_ + "/df8/rabc.qzm");
  BSTR stub = "";
  EXPECT_EQ(manager_->key2stub("rnone", &stub), E_FAIL);
}

TEST_F(MailManagerTest, KeysOfStubs) {
  record("rabc", 1234, true);
  EXPECT_EQ(keyOf(folder_ + "/34/rx1234.qzm"), "rabc");
  // Only a lower-case x is the short form; the name is then the key.
  EXPECT_EQ(keyOf(folder_ + "/34/RX1234.qzm"), "rx1234");
  // The long form never asks the store, which has no such record.
  EXPECT_EQ(keyOf(folder_ + "/df8/RLong@Host.qzm"), "rlong@host");
  // The folder fits the number, 5000 ending in 00, so the failure comes from the store having no
  // record 5000.
  EXPECT_EQ(keyOf(folder_ + "/00/rx5000.qzm", E_FAIL), "");
}

TEST_F(MailManagerTest, ALongFormNameThatWouldLeaveTheFolderIsRefused) {
  LONG localId = 10;
  for (const std::string key : {"r../../x", "ra/b", "r.."}) {
    SCOPED_TRACE(key);
    record(key, localId++, false);
    BSTR stub = "";
    EXPECT_EQ(manager_->key2stub(key, &stub), E_INVALIDARG);
    EXPECT_EQ(std::string(stub), "");
    store_->removeDocument(key);
  }
  // The short form is made of the local id.
  record("r../../x", 21, true);
  EXPECT_EQ(stubOf("r../../x"), folder_ + "/21/rx21.qzm");
}

TEST_F(MailManagerTest, DeleteMessageRemovesStubMessageAndRecord) {
  record("rabc", 1234, true, "ABC");
  // Taken while the record exists, since key2stub fails without one.
  const std::string stub = stubOf("rabc");
  touch(stub);
  ASSERT_EQ(manager_->deleteMessage(stub), S_OK);
  EXPECT_FALSE(fs::exists(stub));
  EXPECT_FALSE(store_->containsKey("rabc"));
  // The client is given the message-id property, not the store's key.
  EXPECT_EQ(mailtest::mailbox().deleted, (std::vector<std::string>{"ABC"}));
  EXPECT_EQ(mailtest::mailbox().logons, (std::vector<std::string>{"user:quorvand"}));
  // Its record gone: nothing more is deleted.
  touch(stub);
  // The number 1234 no longer leads to a key, and the call fails before it reaches the file.
  EXPECT_EQ(manager_->deleteMessage(stub), E_FAIL);
  EXPECT_TRUE(fs::exists(stub));
}

TEST_F(MailManagerTest, DeleteMessageGoesOnWhenTheClientRefuses) {
  record("rabc", 1234, true, "ABC");
  const std::string stub = stubOf("rabc");
  touch(stub);
  mailtest::mailbox().refuseDelete = true;
  // The client's refusal is not passed on: stub and record go all the same.
  EXPECT_EQ(manager_->deleteMessage(stub), S_OK);
  EXPECT_FALSE(fs::exists(stub));
  EXPECT_FALSE(store_->containsKey("rabc"));
}

TEST_F(MailManagerTest, DeleteMessageDeletesOnlyForTheVeryPathOfItsStub) {
  const std::string home = fs::path(folder_).parent_path();
  struct Case {
    std::string path;  // empty: the record's own stub
    bool deleted;
  };
  // The desktop has taken the record's own stub each time. A path that is
  // not that stub names no message, though its base name is the stub's: it
  // is refused before the message, its record or any file is touched.
  const Case cases[] = {
      {home + "/rx12.odt", false},
      {folder_ + "/12/rx12.odt", false},
      {folder_ + "/../rx12.qzm", false},
      {folder_ + "/elsewhere/rx12.qzm", false},
      {folder_ + "/99/rx12.qzm", false},
      {"", true},
  };
  LONG localId = 12;
  for (Case c : cases) {
    // Each round needs a new number, so the third case, for example, is tried as rx14.qzm. Only
    // the last rx12 in the path is replaced; a folder named 12 stays.
    const std::string name = "rx" + std::to_string(localId);
    record("rk", localId++, true, "K");
    const std::string stub = stubOf("rk");
    if (c.path.empty()) {
      // No file is made here, so this round also shows that a stub already gone does not stop the
      // deletion.
      c.path = stub;
    } else {
      c.path.replace(c.path.rfind("rx12"), 4, name);
      touch(c.path);
    }
    SCOPED_TRACE(c.path);
    mailtest::mailbox().deleted.clear();
    EXPECT_EQ(manager_->deleteMessage(c.path), c.deleted ? S_OK : E_INVALIDARG);
    EXPECT_EQ(!fs::exists(c.path), c.deleted);
    EXPECT_EQ(store_->containsKey("rk"), !c.deleted);
    EXPECT_EQ(mailtest::mailbox().deleted,
              c.deleted ? std::vector<std::string>{"K"} : std::vector<std::string>{});
    // A refused round leaves the record, and the next round inserts the same key.
    if (store_->containsKey("rk")) store_->removeDocument("rk");
    fs::remove(c.path);
  }
}

TEST_F(MailManagerTest, SessionsOfTheEnabledClient) {
  IMailSessionPtr session;
  ASSERT_EQ(manager_->openEnabledSession(&session), S_OK);
  ASSERT_NE(session, nullptr);
  BSTR name;
  ASSERT_EQ(session->getClientName(&name), S_OK);
  EXPECT_EQ(std::string(name), "Microsoft Outlook");
  session = nullptr;
  for (const std::string enabled : {"", "Unknown Mail"}) {
    SCOPED_TRACE(enabled);
    {
      std::lock_guard<std::mutex> hold(mailtest::clients().lock);
      mailtest::clients().enabled = enabled;
      // The default client is no stand-in for the enabled one.
      mailtest::clients().byDefault = "Microsoft Outlook";
    }
    IMailSession* none = nullptr;
    EXPECT_EQ(manager_->openEnabledSession(&none), E_FAIL);
    EXPECT_EQ(none, nullptr);
  }
  IMailSession* other = nullptr;
  // A client asked for by name opens although the enabled name is still the unknown one.
  EXPECT_EQ(manager_->openSession("Microsoft Outlook", &other), S_OK);
  ASSERT_NE(other, nullptr);
  // A raw pointer owns its reference, so it is released by hand.
  other->Release();
}

TEST_F(MailManagerTest, SendFileThroughTheEnabledOrTheDefaultClient) {
  ASSERT_EQ(manager_->sendFile("/tmp/a.txt", "x@example.org", "Hello"), S_OK);
  {
    std::lock_guard<std::mutex> hold(mailtest::clients().lock);
    mailtest::clients().enabled = "";
    mailtest::clients().byDefault = "Microsoft Outlook";
  }
  ASSERT_EQ(manager_->sendFile("/tmp/b.txt", "y@example.org", "Again"), S_OK);
  EXPECT_EQ(mailtest::mailbox().sent,
            (std::vector<std::string>{"/tmp/a.txt|x@example.org|Hello",
                                      "/tmp/b.txt|y@example.org|Again"}));
}

TEST_F(MailManagerTest, SendFileWithoutAnyClientTellsTheUser) {
  // Made before sendFile, so the name is on the bus when the notification goes out.
  NotificationServer desktop;
  {
    std::lock_guard<std::mutex> hold(mailtest::clients().lock);
    mailtest::clients().enabled = "";
    mailtest::clients().byDefault = "";
  }
  // Telling the user counts as success, though nothing was sent.
  EXPECT_EQ(manager_->sendFile("/tmp/a.txt", "x@example.org", "Hello"), S_OK);
  EXPECT_EQ(desktop.shown(),
            (std::vector<std::string>{"Brevimark Lumora|An email client compatible with Lumora "
                                      "does not appear to be installed."}));
  EXPECT_TRUE(mailtest::mailbox().sent.empty());
}

}  // namespace
