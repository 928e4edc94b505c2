// The Simple MAPI session: over the mail layer's inbox ("Outlook Express"),
// and over a client library that fails as the test tells it.
#include "mapi_support.h"

#include "mailsession/simplemapisession.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using mailtest::MailProfile;

// The client name stays the same in these tests; the library decides whether the mail layer, the
// fake client or nothing answers. Null when the object could not be made, so callers assert the
// result.
IMailSessionPtr createSimpleSession(const std::string& library) {
  IMailSessionPtr session;
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID("QORMailSession.SimpleMAPISession", &clsid), S_OK);
  EXPECT_EQ(session.CreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  if (session) {
    EXPECT_EQ(session->setClient("Outlook Express", library), S_OK);
  }
  return session;
}

class SimpleMapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Made after COM is initialised and, in TearDown, destroyed before COM is closed.
    profile_ = std::make_unique<MailProfile>();
  }
  void TearDown() override {
    profile_.reset();
    unsetenv("MAILTEST_FAKE_CLIENT");
    CoUninitialize();
  }
  // Runs one listing and returns what the session inserted, also when the call failed or broke
  // off, so that tests can compare the partial list with hr and completed.
  std::vector<mailtest::CTestMailStore::Insert> walk(const IMailSessionPtr& session, HRESULT* hr,
                                                     VARIANT_BOOL* completed) {
    CComObject<mailtest::CTestMailStore>* store = nullptr;
    // The holder keeps the store alive; the raw pointer is there because inserts() is not part of
    // IMailStore.
    IMailStorePtr holder = mailtest::newStore(&store);
    *hr = session->getMessageIDs(holder, completed);
    return store->inserts();
  }

  std::unique_ptr<MailProfile> profile_;
  mailtest::TrayMutex tray_;
};

TEST_F(SimpleMapiTest, TheInboxIsListedWithReceivedDatesAndAFinalCount) {
  IMailSessionPtr session = createSimpleSession(mailtest::mailLibrary());
  ASSERT_TRUE(session);
  // The session runs in another process, so the inserts come back to the test's store across the
  // process boundary.
  EXPECT_NE(mailtest::serverPid(session), getpid());
  const size_t logStart = mailtest::mailLogSize();
  HRESULT hr = E_FAIL;
  VARIANT_BOOL completed = VARIANT_FALSE;
  const auto inserts = walk(session, &hr, &completed);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
  // Every message of the inbox, whatever its kind; nothing of the folders.
  ASSERT_EQ(inserts.size(), 9u);
  // Keyed by subject, as the ids are the client's own and not known beforehand.
  std::map<std::string, std::string> dates;
  for (const auto& insert : inserts) {
    EXPECT_EQ(insert.sent, VARIANT_FALSE);
    BSTR xml;
    ASSERT_EQ(session->getHeaders(insert.id, &xml), S_OK);
    dates[mailtest::headerMap(xml)["Subject"]] = mailtest::dateText(insert.date);
  }
  // The store gets local time: the message is dated 10:00 UTC, and New York is five hours behind
  // on 2 March, before summer time begins, which gives 05:00.
  EXPECT_EQ(dates["Plain message"], "2026-03-02 05:00:00");
  EXPECT_EQ(dates["Undated"], "2026-01-15 07:00:00");
  // count() rather than [], which would add the missing subject to the map.
  EXPECT_EQ(dates.count("Re: Plain message"), 0u);
  EXPECT_TRUE(mailtest::loggedSince(logStart, "CSimpleMAPISession::fillMessageIDs: final message count == 9"));
  // The text stops before the number, so a progress line with whatever count would be found. The
  // final line does not match, as it reads "final message count".
  EXPECT_FALSE(mailtest::loggedSince(logStart, "CSimpleMAPISession::fillMessageIDs: message count =="));

  VARIANT_BOOL on = VARIANT_FALSE;
  ASSERT_EQ(session->online(&on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  EXPECT_EQ(session->connect("x", "y"), S_OK);
  EXPECT_EQ(session->disconnect(), S_OK);
  // A second disconnect succeeds as well, so callers need not keep track of the state.
  EXPECT_EQ(session->disconnect(), S_OK);
}

TEST_F(SimpleMapiTest, TheProgressLineComesAtTheFiveHundredthMessage) {
  // One message below the limit and the limit itself: 499 must leave no progress line, 500 exactly
  // the one that names 500.
  for (int count : {499, 500}) {
    SCOPED_TRACE(count);
    const std::string inbox = bustest::SessionEnvironment::root() + "/inbox-" + std::to_string(count);
    for (int i = 0; i < count; ++i)
      MailProfile::write(inbox + "/new/" + std::to_string(100000 + i) + ".m",
                         "From: a@example.org\r\nSubject: " + std::to_string(i) +
                             "\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\n\r\nx\r\n");
    // A maildir consists of new, cur and tmp; the messages above went into new alone.
    for (const char* sub : {"/cur", "/tmp"}) fs::create_directories(inbox + sub);
    profile_->profile().maildirs = {inbox};
    profile_->save();
    IMailSessionPtr session = createSimpleSession(mailtest::mailLibrary());
    ASSERT_TRUE(session);
    const size_t logStart = mailtest::mailLogSize();
    HRESULT hr = E_FAIL;
    VARIANT_BOOL completed = VARIANT_FALSE;
    EXPECT_EQ(walk(session, &hr, &completed).size(), size_t(count));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(mailtest::loggedSince(logStart, "CSimpleMAPISession::fillMessageIDs: message count == 500"),
              count == 500);
    EXPECT_TRUE(mailtest::loggedSince(
        logStart, "CSimpleMAPISession::fillMessageIDs: final message count == " + std::to_string(count)));
    fs::remove_all(inbox);
  }
}

TEST_F(SimpleMapiTest, EnvelopesPartsAndDeletion) {
  IMailSessionPtr session = createSimpleSession(mailtest::mailLibrary());
  ASSERT_TRUE(session);
  HRESULT hr = E_FAIL;
  VARIANT_BOOL completed = VARIANT_FALSE;
  std::map<std::string, std::string> ids;
  for (const auto& insert : walk(session, &hr, &completed)) {
    BSTR xml;
    ASSERT_EQ(session->getHeaders(insert.id, &xml), S_OK);
    // Later steps use ids.at(), which throws for a subject that was not listed, instead of passing
    // an empty id to the session.
    ids[mailtest::headerMap(xml)["Subject"]] = insert.id;
  }
  BSTR xml;
  ASSERT_EQ(session->getHeaders(ids.at("Plain message"), &xml), S_OK);
  auto headers = mailtest::headerMap(xml);
  EXPECT_EQ(headers["From"], "Alice Example <alice@example.org>");
  EXPECT_EQ(headers["To"], "Bob Example <bob@example.org>, carol@example.org");
  EXPECT_EQ(headers["cc"], "Dan <dan@example.org>");
  EXPECT_EQ(headers["bcc"], "hidden@example.org");
  // The headers keep 10:00 in UTC, while the same message is inserted in the store with the local
  // 05:00.
  EXPECT_EQ(headers["Date"], "2026/03/02 10:00:00");
  EXPECT_EQ(headers["Received-Date"], "2026/03/02 10:00:00");
  ASSERT_EQ(session->getHeaders(ids.at("Note to self"), &xml), S_OK);
  headers = mailtest::headerMap(xml);
  EXPECT_EQ(headers["Subject"], "Note to self");
  // Without recipients the header is left out altogether, not given with an empty value.
  EXPECT_EQ(headers.count("To"), 0u);

  // Not complete: one part without a type.
  ASSERT_EQ(session->getParts(ids.at("The report"), VARIANT_FALSE, &xml), S_OK);
  auto parts = mailtest::elements(xml, "part");
  ASSERT_EQ(parts.size(), 1u) << xml;
  // The attribute is absent, not empty; the text itself lies in the file that path names.
  EXPECT_EQ(parts[0].count("content-type"), 0u);
  EXPECT_EQ(mailtest::readFile(parts[0]["path"]), "Here is the report.");

  // Complete: the client's file is copied to a file of ours and deleted.
  const std::string clientFolder = folders::temporary() + "/lumora-mapi-" + std::to_string(getuid());
  ASSERT_EQ(session->getParts(ids.at("The report"), VARIANT_TRUE, &xml), S_OK);
  parts = mailtest::elements(xml, "part");
  // Part 0 is the message text and part 1 the attachment, which appears only when the complete
  // message is asked for.
  ASSERT_EQ(parts.size(), 2u) << xml;
  EXPECT_EQ(parts[1]["name"], "report.pdf");
  EXPECT_EQ(parts[1].count("content-type"), 0u);
  // rfind with position 0 tests for a prefix: the path must lie in the temp folder of the
  // repository.
  EXPECT_EQ(parts[1]["path"].rfind(mailtest::repository() + "/temp/", 0), 0u) << parts[1]["path"];
  EXPECT_EQ(mailtest::readFile(parts[1]["path"]), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  EXPECT_FALSE(fs::exists(clientFolder + "/report.pdf"));

  ASSERT_EQ(session->getParts(ids.at("Path names"), VARIANT_TRUE, &xml), S_OK);
  // The part names must come out as plain file names, without a slash and not "..", even where the
  // message gives a path.
  for (auto& part : mailtest::elements(xml, "part")) {
    EXPECT_EQ(part["name"].find('/'), std::string::npos) << part["name"];
    EXPECT_NE(part["name"], "..");
  }

  ASSERT_EQ(session->deleteMessage(ids.at("Plain message")), S_OK);
  EXPECT_FALSE(fs::exists(profile_->mail() + "/new/1000.plain"));
  // Deleting moves the message to the trash folder's cur, where maildir names carry the suffix
  // ":2," followed by flags, here none.
  EXPECT_TRUE(fs::exists(profile_->mail() + "/.Trash/cur/1000.plain:2,"));
  // The id no longer leads to a message in the inbox, so a second deletion is an error and not a
  // silent success.
  EXPECT_EQ(session->deleteMessage(ids.at("Plain message")), E_FAIL);
}

TEST_F(SimpleMapiTest, OnlineWithoutAnyClient) {
  // Setting a library that does not exist succeeds, and so does online() below; the failure comes
  // with the first listing, which needs the library.
  IMailSessionPtr session = createSimpleSession("/nonexistent/libmapi.so");
  ASSERT_TRUE(session);
  VARIANT_BOOL on = VARIANT_FALSE;
  ASSERT_EQ(session->online(&on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  HRESULT hr = S_OK;
  VARIANT_BOOL completed = VARIANT_TRUE;
  walk(session, &hr, &completed);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
}

// A listing that breaks off after some messages is incomplete, so that the
// monitor takes none of the messages not yet listed for deleted.
TEST_F(SimpleMapiTest, AFindNextFailureEndsTheWalkIncomplete) {
  const std::string control = bustest::SessionEnvironment::root() + "/fake-client";
  setenv("MAILTEST_FAKE_CLIENT", control.c_str(), 1);
  struct Case {
    int failAt;
    HRESULT hr;
    VARIANT_BOOL completed;
    size_t inserted;
  };
  // The number is the FindNext call that fails, 0 for none. Failing at the fourth leaves three
  // messages inserted and S_OK, but not completed. Failing at the first leaves nothing to report,
  // so the call itself fails.
  const Case cases[] = {
      {0, S_OK, VARIANT_TRUE, 5},
      {4, S_OK, VARIANT_FALSE, 3},
      {1, E_FAIL, VARIANT_FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    mailtest::writeFile(control, "messages 5\nfindnext-fail " + std::to_string(c.failAt) + "\n");
    IMailSessionPtr session = createSimpleSession(mailtest::fakeClientLibrary());
    ASSERT_TRUE(session);
    HRESULT hr = E_UNEXPECTED;
    VARIANT_BOOL completed = VARIANT_FALSE;
    const auto inserts = walk(session, &hr, &completed);
    EXPECT_EQ(hr, c.hr);
    // The completed value is compared only when the call succeeded; after a failure the result
    // code says enough.
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(completed, c.completed);
    }
    EXPECT_EQ(inserts.size(), c.inserted);
  }
}

// An inbox or message that cannot be read never passes for a complete list.
TEST_F(SimpleMapiTest, AListingThatCannotReadTheInboxOrAMessageIsNotComplete) {
  IMailSessionPtr session = createSimpleSession(mailtest::mailLibrary());
  ASSERT_TRUE(session);
  for (const auto& row : mailtest::spoiltStores()) {
    SCOPED_TRACE(row.name);
    // Rows that leave the inbox alone do not concern this session. Root reads files whatever their
    // permissions, so rows that rely on permissions would spoil nothing there.
    if (!row.inbox || (row.needsPermissions && geteuid() == 0)) continue;
    row.spoil(*profile_);
    HRESULT hr = E_UNEXPECTED;
    // Starts as true, so a session that returns success without setting it fails the check below.
    VARIANT_BOOL completed = VARIANT_TRUE;
    walk(session, &hr, &completed);
    // Either a failed call or an incomplete list is accepted; what must not happen is success
    // together with completed.
    EXPECT_FALSE(SUCCEEDED(hr) && completed == VARIANT_TRUE) << std::hex << hr;
    row.restore(*profile_);
  }
  // With the stores restored, the same session lists completely again, so an earlier failure must
  // not stick to it.
  HRESULT hr = E_UNEXPECTED;
  VARIANT_BOOL completed = VARIANT_FALSE;
  walk(session, &hr, &completed);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
}

// formatRecipient is called directly, so neither COM nor a session process is needed.
TEST(SimpleMapiFormsTest, RecipientAddresses) {
  struct Case {
    const char* name;
    const char* address;
    const char* text;
  };
  // The prefix "SMTP:" is cut off in capitals only. With another prefix, "smtp:" included, or
  // without an address, just the quoted name remains. An address without a prefix is used as it
  // stands, and without a name the address appears bare.
  const Case cases[] = {
      {"Bob", "SMTP:bob@example.org", "Bob <bob@example.org>"},
      {"Fax", "FAX:+49 30 1234", "\"Fax\""},
      {"Lower", "smtp:lower@example.org", "\"Lower\""},
      {"Plain", "plain@example.org", "Plain <plain@example.org>"},
      {nullptr, "SMTP:anon@example.org", "anon@example.org"},
      {"Nobody", nullptr, "\"Nobody\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MapiRecipDesc recipient{};
    // MapiRecipDesc has plain char pointers, hence the casts from the constant texts.
    recipient.lpszName = const_cast<char*>(c.name);
    recipient.lpszAddress = const_cast<char*>(c.address);
    EXPECT_EQ(CSimpleMAPISession::formatRecipient(&recipient), c.text);
  }
  EXPECT_EQ(CSimpleMAPISession::formatRecipient(nullptr), "");
}

}  // namespace
