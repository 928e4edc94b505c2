// The Extended MAPI session over the mail layer and a profile written here:
// created by ProgID in a process of its own, the walk into a mail store of
// this process, reading, the online test, deletion, log-on serialisation,
// and a log-off that arrives in the middle of a walk.
#include "mapi_support.h"

#include "mailsession/outlooksession.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/entryids.h"
#include "tools/qortools.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using mailtest::MailProfile;

// This has to be the very name the session processes use. With another name, holding the mutex
// here would block nothing and the tests that expect a wait would fail.
constexpr char kLogonMutex[] = "Global\\QOR_Lumora_MAPI_Logon_Mutex";

// The client library that the scriptable tools report for the client.
std::string clientLibrary(const char* client) {
  IMailAdminPtr admin;
  EXPECT_EQ(admin.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL), S_OK);
  BSTR library;
  // `admin` is tested first because the failed EXPECT above does not stop the function. The empty
  // string returned then makes the callers' checks fail without a crash.
  if (!admin || FAILED(admin->getClientLibrary(client, &library))) return {};
  return library;
}

// The class is looked up by ProgID and asked for as a local server, so the session runs in a
// process of its own. It gets its client here, before any call that logs on. The result may be
// null, which callers must check.
IMailSessionPtr createOutlookSession() {
  IMailSessionPtr session;
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID("QORMailSession.OutlookSession", &clsid), S_OK);
  EXPECT_EQ(session.CreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  if (session) {
    EXPECT_EQ(session->setClient("Microsoft Outlook", clientLibrary("Microsoft Outlook")), S_OK);
  }
  return session;
}

// Subject of each identifier, through the session itself.
std::string subjectOf(const IMailSessionPtr& session, const std::string& id) {
  BSTR xml;
  EXPECT_EQ(session->getHeaders(id, &xml), S_OK);
  // A message without a subject gives an empty string, since operator[] adds the missing key to
  // the temporary map.
  return mailtest::headerMap(xml)["Subject"];
}

// Gives each test a fresh mail profile and an initialised COM. Sessions are locals of the test
// bodies, so they are released before TearDown removes the profile and ends COM.
class OutlookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM comes first, because changing a setting already creates a COM object.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Some tests below change this setting and do not put it back, so each test starts by turning
    // public folders off.
    mailtest::setUserSetting("email", "public-folders", "false");
    profile_ = std::make_unique<MailProfile>();
  }
  void TearDown() override {
    // The profile goes while COM is still up; otherwise it would outlive CoUninitialize and be
    // removed with the fixture.
    profile_.reset();
    CoUninitialize();
  }

  // One inserted message as the tests compare it, with the date already turned into text in local
  // time.
  struct Listed {
    std::string id;
    std::string date;
    VARIANT_BOOL sent;
  };
  // Every identifier by subject.
  std::map<std::string, Listed> walk(const IMailSessionPtr& session, VARIANT_BOOL* completed = nullptr) {
    CComObject<mailtest::CTestMailStore>* store = nullptr;
    // `holder` owns the reference that keeps the store alive; `store` is the bare object, needed
    // to read what was inserted.
    IMailStorePtr holder = mailtest::newStore(&store);
    VARIANT_BOOL done = VARIANT_FALSE;
    EXPECT_EQ(session->getMessageIDs(holder, &done), S_OK);
    // Without the out parameter, an incomplete walk is itself a failure, so most callers need no
    // check of their own.
    if (completed) *completed = done;
    else EXPECT_EQ(done, VARIANT_TRUE);
    std::map<std::string, Listed> out;
    // Subjects are read after the walk has ended, with one getHeaders call for each identifier.
    // Messages with equal subjects would fall together in the map, so the profile gives each
    // message its own subject, and the map's size can serve as the message count.
    for (const auto& insert : store->inserts())
      out[subjectOf(session, insert.id)] = {insert.id, mailtest::dateText(insert.date), insert.sent};
    return out;
  }

  // Held by pointer so that SetUp can make it after COM is ready and TearDown can remove it before
  // COM ends.
  std::unique_ptr<MailProfile> profile_;
  // As a member it is built before SetUp and destroyed after TearDown, so it covers the whole
  // test.
  mailtest::TrayMutex tray_;
};

TEST_F(OutlookTest, TheWalkListsMailFoldersWithSubmitDatesAndSentOnlyForSent) {
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  // A different process id shows that the session really is out of process.
  EXPECT_NE(mailtest::serverPid(session), getpid());
  BSTR text;
  ASSERT_EQ(session->getClientName(&text), S_OK);
  EXPECT_EQ(text, "Microsoft Outlook");
  ASSERT_EQ(session->getClientLibrary(&text), S_OK);
  EXPECT_EQ(text, mailtest::mailLibrary());

  const size_t logStart = mailtest::mailLogSize();
  const auto listed = walk(session);
  struct Case {
    const char* subject;
    const char* date;  // local (New York)
    VARIANT_BOOL sent;
  };
  // New York is five hours behind UTC until 8 March 2026 and four hours from that day on. So 12:00
  // UTC is 07:00 for "Note to self" on the 7th, but 08:00 for "Path names" on the 8th. The one row
  // marked as sent lies in the Sent folder.
  const Case cases[] = {
      {"Plain message", "2026-03-02 05:00:00", VARIANT_FALSE},
      {"The report", "2026-03-03 05:30:00", VARIANT_FALSE},
      {"Fwd: Minutes", "2026-03-04 03:00:00", VARIANT_FALSE},
      {"Undelivered Mail Returned to Sender", "2026-03-05 04:00:00", VARIANT_FALSE},
      {"Note to self", "2026-03-07 07:00:00", VARIANT_FALSE},
      // No Date header: the file's time stands for the creation time.
      {"Undated", "2026-01-15 07:00:00", VARIANT_FALSE},
      {"Path names", "2026-03-08 08:00:00", VARIANT_FALSE},
      {"Nested", "2026-03-09 08:00:00", VARIANT_FALSE},
      {"Re: Plain message", "2026-03-02 07:00:00", VARIANT_TRUE},
      {"Project kickoff", "2026-03-09 06:00:00", VARIANT_FALSE},
      {"Archived plan", "2026-01-05 05:00:00", VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    auto it = listed.find(c.subject);
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->second.date, c.date);
    EXPECT_EQ(it->second.sent, c.sent);
    // Entry and store identifiers as upper-case hex around one '|'.
    const std::string& id = it->second.id;
    const size_t bar = id.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(id.find('|', bar + 1), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF|"), std::string::npos) << id;
  }
  // Signed mail, the trash, the outbox and the public store are not listed.
  EXPECT_EQ(listed.size(), std::size(cases));

  // One line per folder as it is entered, one with its counts after its messages.
  const auto lines = mailtest::logLinesSince(logStart);
  // Compares the end of each line, so whatever precedes the text does not matter. A plain search
  // for "Inbox" would also be satisfied by the line with the counts and could not show that both
  // were written.
  auto logged = [&](const std::string& text) {
    for (const auto& line : lines)
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  };
  EXPECT_TRUE(logged("COutlookSession::fillMessageIDs: Inbox"));
  // Eight of the nine inbox files count, as the signed message is passed over. The total equals
  // the delta here, so the inbox is the first folder to add messages.
  EXPECT_TRUE(logged("COutlookSession::fillMessageIDs: Inbox, message count == 8, delta == 8"));
  // The count runs on across folders: 8 from the inbox and one each from Sent, Projects and
  // Archive make 11. No folder is named, so the check holds whichever of them comes last.
  EXPECT_TRUE(mailtest::loggedSince(logStart, ", message count == 11, delta == 1"));
  EXPECT_FALSE(mailtest::loggedSince(logStart, "COutlookSession::fillMessageIDs: Trash"));
  EXPECT_FALSE(mailtest::loggedSince(logStart, "COutlookSession::fillMessageIDs: Outbox"));
  EXPECT_FALSE(mailtest::loggedSince(logStart, "COutlookSession::fillMessageIDs: All Public Folders"));
}

// A store, folder or message that cannot be read ends the listing
// incomplete: the monitor deletes nothing it could not see.
TEST_F(OutlookTest, AListingThatCannotReadAStoreFolderOrMessageEndsIncomplete) {
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  // The count of the intact store is taken first, as the measure for the walk after each restore.
  const size_t whole = walk(session).size();
  for (const auto& row : mailtest::spoiltStores()) {
    SCOPED_TRACE(row.name);
    if (row.needsPermissions && geteuid() == 0) continue;  // root reads everything
    row.spoil(*profile_);
    // Starts as true, so the test passes only if the session itself sets it to false.
    VARIANT_BOOL completed = VARIANT_TRUE;
    CComObject<mailtest::CTestMailStore>* store = nullptr;
    // The session is called directly here and not through walk, which would also read the headers
    // of each listed message while the files are still spoilt.
    IMailStorePtr holder = mailtest::newStore(&store);
    // An incomplete listing is not an error: the call succeeds, and the flag alone tells the
    // caller.
    EXPECT_EQ(session->getMessageIDs(holder, &completed), S_OK);
    EXPECT_EQ(completed, VARIANT_FALSE);
    row.restore(*profile_);
    // The same session must list everything again, so a failed walk may leave nothing behind that
    // spoils the next one.
    EXPECT_EQ(walk(session).size(), whole);
  }
}

TEST_F(OutlookTest, PublicFoldersAreWalkedWhenTheSettingSaysTrueInAnyCase) {
  for (const char* setting : {"TRUE", "True", "yes"}) {
    SCOPED_TRACE(setting);
    mailtest::setUserSetting("email", "public-folders", setting);
    // Each round gets a new session, made after the setting was written, so nothing read under the
    // previous value can carry over.
    IMailSessionPtr session = createOutlookSession();
    ASSERT_TRUE(session);
    const auto listed = walk(session);
    // "yes" stands for the values that are not a form of "true": it must leave the public folders
    // out.
    const bool enabled = std::string(setting) != "yes";
    EXPECT_EQ(listed.count("Welcome"), enabled ? 1u : 0u);
    EXPECT_EQ(listed.count("Holiday"), enabled ? 1u : 0u);
    // The default store is listed whatever the setting says.
    EXPECT_EQ(listed.count("Plain message"), 1u);
  }
}

TEST_F(OutlookTest, ReadingGivesHeadersPartsAndAMessageFileThatParsesBack) {
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  const auto listed = walk(session);
  // at() throws for a subject that was not listed, which ends the test there instead of passing an
  // empty identifier on.
  auto id = [&](const char* subject) { return listed.at(subject).id; };

  BSTR xml;
  ASSERT_EQ(session->getHeaders(id("Plain message"), &xml), S_OK);
  auto headers = mailtest::headerMap(xml);
  EXPECT_EQ(headers["From"], "Alice Example <alice@example.org>");
  EXPECT_EQ(headers["To"], "Bob Example <bob@example.org>, carol@example.org");
  EXPECT_EQ(headers["cc"], "Dan <dan@example.org>");
  EXPECT_EQ(headers["bcc"], "hidden@example.org");
  // The header gives the time in UTC and with slashes, while the listing shows the same message as
  // 05:00 local time.
  EXPECT_EQ(headers["Date"], "2026/03/02 10:00:00");
  EXPECT_FALSE(headers["Received-Date"].empty());

  ASSERT_EQ(session->getHeaders(id("Note to self"), &xml), S_OK);
  headers = mailtest::headerMap(xml);
  EXPECT_EQ(headers["Subject"], "Note to self");
  // Uses count and not operator[], which would add the very keys whose absence is being tested.
  EXPECT_EQ(headers.count("To") + headers.count("cc") + headers.count("bcc"), 0u) << xml;

  // The PDF: a body part and the attachment with its name and type.
  ASSERT_EQ(session->getParts(id("The report"), VARIANT_TRUE, &xml), S_OK);
  auto parts = mailtest::elements(xml, "part");
  ASSERT_EQ(parts.size(), 2u) << xml;
  EXPECT_EQ(parts[0]["content-type"], "text/plain");
  EXPECT_EQ(parts[0].count("name"), 0u);
  // The line break before a MIME delimiter belongs to the delimiter, so the body ends without one.
  EXPECT_EQ(mailtest::readFile(parts[0]["path"]), "Here is the report.");
  EXPECT_EQ(parts[1]["name"], "report.pdf");
  EXPECT_EQ(parts[1]["content-type"], "application/pdf");
  // The file holds the decoded bytes, not the base64 text, and those above 0x7f come through
  // unchanged.
  EXPECT_EQ(mailtest::readFile(parts[1]["path"]), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  // Not complete: the body alone.
  ASSERT_EQ(session->getParts(id("The report"), VARIANT_FALSE, &xml), S_OK);
  EXPECT_EQ(mailtest::elements(xml, "part").size(), 1u) << xml;

  // The attached message gives its body and attachment in its place.
  ASSERT_EQ(session->getParts(id("Fwd: Minutes"), VARIANT_TRUE, &xml), S_OK);
  parts = mailtest::elements(xml, "part");
  // Four parts in reading order: the outer body, the attached message's body and its minutes.txt,
  // then after.csv. The attached message adds no part for itself.
  ASSERT_EQ(parts.size(), 4u) << xml;
  EXPECT_EQ(mailtest::readFile(parts[0]["path"]), "Forwarding the minutes.");
  EXPECT_EQ(mailtest::readFile(parts[1]["path"]), "The minutes are attached.");
  EXPECT_EQ(parts[1].count("name"), 0u);
  EXPECT_EQ(parts[2]["name"], "minutes.txt");
  EXPECT_EQ(parts[3]["name"], "after.csv");

  // Names that are paths keep their last component only.
  ASSERT_EQ(session->getParts(id("Path names"), VARIANT_TRUE, &xml), S_OK);
  parts = mailtest::elements(xml, "part");
  ASSERT_EQ(parts.size(), 3u) << xml;
  // "../../x.pdf" and "dir/x.pdf" both come down to x.pdf. The two attachments stay separate parts
  // although their names are now equal.
  EXPECT_EQ(parts[1]["name"], "x.pdf");
  EXPECT_EQ(parts[2]["name"], "x.pdf");

  // The message file parses back to the same message.
  const std::string path = mailtest::repository() + "/report.eml";
  ASSERT_EQ(session->fetchRFC822(id("The report"), path, VARIANT_TRUE), S_OK);
  // GMime has to be initialised before any other call to it in this process.
  g_mime_init();
  GMimeStream* stream = g_mime_stream_file_open(path.c_str(), "r", nullptr);
  ASSERT_NE(stream, nullptr);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  // The message keeps its own references to the data its parts read from, so the parser and the
  // stream can be let go at once.
  g_object_unref(parser);
  g_object_unref(stream);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(g_mime_message_get_subject(message)), "The report");
  EXPECT_EQ(std::string(g_mime_object_get_header(GMIME_OBJECT(message), "From")), "alice@example.org");
  EXPECT_EQ(std::string(g_mime_object_get_header(GMIME_OBJECT(message), "To")), "bob@example.org");
  // This and the part taken from it below are borrowed from the message. They are not released on
  // their own and are valid until the message is.
  GMimeObject* body = g_mime_message_get_mime_part(message);
  ASSERT_TRUE(GMIME_IS_MULTIPART(body));
  ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(body)), 2);
  GMimeObject* pdf = g_mime_multipart_get_part(GMIME_MULTIPART(body), 1);
  ASSERT_TRUE(GMIME_IS_PART(pdf));
  EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(pdf))), "report.pdf");
  EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(pdf)), GMIME_CONTENT_ENCODING_BASE64);
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing the content out undoes the base64, so the comparison below is between raw bytes.
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(pdf)), out);
  // The array belongs to the memory stream, so it has to be read before `out` is released.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->data), bytes->len), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  g_object_unref(out);
  g_object_unref(message);

  // An identifier without '|' names nothing.
  EXPECT_EQ(session->getHeaders("0011", &xml), E_FAIL);
  EXPECT_EQ(session->getParts("0011", VARIANT_TRUE, &xml), E_FAIL);
}

// Attached messages are read sixteen levels deep: a deeper chain is cut
// there, logged, and what was read is listed.
TEST_F(OutlookTest, AttachedMessagesStopAtSixteenLevels) {
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  const auto listed = walk(session);
  // Taken after the walk, so that the message about the depth must come from getParts.
  const size_t logStart = mailtest::mailLogSize();
  BSTR xml;
  ASSERT_EQ(session->getParts(listed.at("Nested").id, VARIANT_TRUE, &xml), S_OK);
  const auto parts = mailtest::elements(xml, "part");
  // The message itself is level 0 and sixteen attached levels follow, which makes 17 bodies. The
  // profile's chain goes on to level 20, so levels 17 to 20 are cut off.
  ASSERT_EQ(parts.size(), 17u) << xml;
  for (size_t level = 0; level < parts.size(); ++level)
    EXPECT_EQ(mailtest::readFile(parts[level].at("path")), "Level " + std::to_string(level) + ".");
  EXPECT_TRUE(mailtest::loggedSince(logStart, "deeper than 16 levels"));
}

TEST_F(OutlookTest, OnlineConnectDisconnectAndBadIdentifiers) {
  // The offline round comes first, so the profile is left online for the checks after the loop.
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    profile_->profile().offline = offline;
    // Saved before the session is created, so that its process finds the new value when it logs
    // on.
    profile_->save();
    IMailSessionPtr session = createOutlookSession();
    ASSERT_TRUE(session);
    const size_t logStart = mailtest::mailLogSize();
    // Starts as the opposite of the expected answer, so a call that leaves it untouched fails the
    // test.
    VARIANT_BOOL on = offline ? VARIANT_TRUE : VARIANT_FALSE;
    ASSERT_EQ(session->online(&on), S_OK);
    EXPECT_EQ(on, offline ? VARIANT_FALSE : VARIANT_TRUE);
    // Compared with `offline` rather than with true: the line must appear when offline and must be
    // absent when online.
    EXPECT_EQ(mailtest::loggedSince(logStart, "COutlookSession::online: *** no online transport ***"), offline);
    EXPECT_TRUE(mailtest::loggedSince(logStart, "resourceType == 36"));
  }
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  // Any name and password are accepted, so a caller need not know that they play no part here.
  EXPECT_EQ(session->connect("anyone", "anything"), S_OK);
  EXPECT_EQ(session->disconnect(), S_OK);
  VARIANT_BOOL on = VARIANT_FALSE;
  ASSERT_EQ(session->online(&on), S_OK);
  // The first of these ends a log-on and the second finds none to end; both must succeed.
  EXPECT_EQ(session->disconnect(), S_OK);
  EXPECT_EQ(session->disconnect(), S_OK);
  EXPECT_EQ(session->deleteMessage("no bar here"), E_FAIL);
  EXPECT_EQ(session->fetchRFC822("no bar here", mailtest::repository() + "/none.eml", VARIANT_TRUE), E_FAIL);
  // A fetch that fails must not leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(mailtest::repository() + "/none.eml"));
}

// Deletion goes through the object model, and only while the session holds
// the log-on mutex.
TEST_F(OutlookTest, DeletionMovesToTheTrashUnderTheLogonMutex) {
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  // The identifier is fetched before the mutex is taken, since a first walk logs on and would wait
  // for the same mutex.
  const std::string id = walk(session).at("Plain message").id;
  const std::string file = profile_->mail() + "/new/1000.plain";
  ASSERT_TRUE(fs::exists(file));

  // TRUE asks for the mutex to be owned by this thread at once. Ownership goes by thread, so the
  // release has to happen on this thread too.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kLogonMutex);
  ASSERT_NE(mutex, nullptr);
  // The call blocks until the mutex is free, so it needs a thread of its own, and that thread its
  // own COM initialisation. With launch::async it really starts now; a deferred call would never
  // report a timeout.
  auto deleting = std::async(std::launch::async, [&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HRESULT hr = session->deleteMessage(id);
    CoUninitialize();
    return hr;
  });
  // Three seconds without an end show that the deletion is waiting, and the file still in place
  // shows that it waits before touching anything.
  EXPECT_EQ(deleting.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(file));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  ASSERT_EQ(deleting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(deleting.get(), S_OK);
  EXPECT_FALSE(fs::exists(file));
  // The message came from new, where it had no flags, so in the trash's cur it gets the bare
  // ":2,".
  EXPECT_TRUE(fs::exists(profile_->mail() + "/.Trash/cur/1000.plain:2,"));
  EXPECT_EQ(walk(session).count("Plain message"), 0u);
}

// Log-ons of two session processes at once wait for one another's mutex:
// while this process holds it, neither logs on.
TEST_F(OutlookTest, TwoProcessesLoggingOnWaitForTheLogonMutex) {
  IMailSessionPtr first = createOutlookSession();
  IMailSessionPtr second = createOutlookSession();
  ASSERT_TRUE(first && second);
  // The test says something about two processes only if there really are two.
  ASSERT_NE(mailtest::serverPid(first), mailtest::serverPid(second));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, kLogonMutex);
  ASSERT_NE(mutex, nullptr);
  auto logOn = [](IMailSessionPtr session) {
    // The lambda captures a copy of the pointer, so the session stays referenced for as long as
    // the thread uses it.
    return std::async(std::launch::async, [session] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      VARIANT_BOOL on = VARIANT_FALSE;
      // online serves as the probe because it has to log on before it can answer.
      HRESULT hr = session->online(&on);
      CoUninitialize();
      return SUCCEEDED(hr) && on == VARIANT_TRUE;
    });
  };
  auto a = logOn(first);
  auto b = logOn(second);
  EXPECT_EQ(a.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  // No further wait is needed: the second log-on has been running alongside the first for the same
  // three seconds.
  EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Both must succeed in the end, so waiting for the other process delays a log-on but does not
  // make it fail.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

// A store that asks the session to log off while it is being filled.
class CDisconnectingStore : public mailtest::CTestMailStore {
 public:
  HRESULT insert(BSTR messageID, DATE date, VARIANT_BOOL sent) override {
    const HRESULT hr = CTestMailStore::insert(messageID, date, sent);
    // The counter makes this happen once, at the second message, when the walk is under way and
    // more messages are to come. The message is recorded first, so the log-off costs no entry.
    if (++calls_ == 2 && session_) disconnectResult_ = session_->disconnect();
    return hr;
  }
  IMailSessionPtr session_;
  int calls_ = 0;
  // Starts as an error, so S_OK at the end proves that disconnect was called and returned.
  HRESULT disconnectResult_ = E_UNEXPECTED;
};

TEST_F(OutlookTest, ALogoffDuringTheWalkWaitsForItsEnd) {
  // With the public store, whose opening comes after the log-off.
  mailtest::setUserSetting("email", "public-folders", "true");
  IMailSessionPtr session = createOutlookSession();
  ASSERT_TRUE(session);
  // With the public store this is 13: the usual 11 and the two public messages.
  const size_t expected = walk(session).size();
  // Logs off after the counting walk, so the walk under test begins with a log-on of its own.
  ASSERT_EQ(session->disconnect(), S_OK);

  CComObject<CDisconnectingStore>* store = nullptr;
  ASSERT_EQ(CComObject<CDisconnectingStore>::CreateInstance(&store), S_OK);
  // CreateInstance hands out the object with no references, so this pointer takes the first one
  // and the store lives as long as it does.
  IMailStorePtr holder(static_cast<IMailStore*>(store));
  store->session_ = session;
  VARIANT_BOOL completed = VARIANT_FALSE;
  ASSERT_EQ(session->getMessageIDs(holder, &completed), S_OK);
  // Taken after the walk, so a log-on found in the log later belongs to the calls made from here
  // on.
  const size_t before = mailtest::mailLogSize();
  // Drops the store's reference to the session, so the two do not keep each other alive.
  store->session_ = nullptr;
  EXPECT_EQ(store->disconnectResult_, S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
  const auto inserts = store->inserts();
  EXPECT_EQ(inserts.size(), expected);
  // "Holiday" lies in a subfolder of the public store, so finding it shows that the walk went to
  // its end after the log-off was asked for. Reading the subjects is also what makes the session
  // log on again.
  EXPECT_TRUE(std::any_of(inserts.begin(), inserts.end(),
                          [&](const auto& insert) { return subjectOf(session, insert.id) == "Holiday"; }));

  // It logged off afterwards: the next call logged on again.
  EXPECT_TRUE(mailtest::loggedSince(before, "COutlookSession::logon"));
}

// ---------------------------------------------------------------- in this process
// A store that lets go of the last reference to the session filling it.
class CReleasingStore : public mailtest::CTestMailStore {
 public:
  HRESULT insert(BSTR messageID, DATE date, VARIANT_BOOL sent) override {
    const HRESULT hr = CTestMailStore::insert(messageID, date, sent);
    // Runs inside the session's own getMessageIDs, so the reference is given up while that call is
    // still on the stack.
    if (++calls_ == 2) session_ = nullptr;
    return hr;
  }
  IMailSessionPtr session_;
  int calls_ = 0;
};

TEST_F(OutlookTest, TheLastReleaseDuringTheWalkWaitsForItsEnd) {
  CComObject<COutlookSession>* session = nullptr;
  ASSERT_EQ(CComObject<COutlookSession>::CreateInstance(&session), S_OK);
  CComObject<CReleasingStore>* store = nullptr;
  ASSERT_EQ(CComObject<CReleasingStore>::CreateInstance(&store), S_OK);
  IMailStorePtr holder(static_cast<IMailStore*>(store));
  // This is the one counted reference to the session. `raw` below is not counted and merely allows
  // the calls to be made.
  store->session_ = static_cast<IMailSession*>(session);
  IMailSession* raw = store->session_;
  ASSERT_EQ(raw->setClient("Microsoft Outlook", mailtest::mailLibrary()), S_OK);
  VARIANT_BOOL completed = VARIANT_FALSE;
  // The last reference goes during this call, so the session must keep itself alive until the walk
  // has finished. `raw` must not be used afterwards.
  EXPECT_EQ(raw->getMessageIDs(holder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
  // Public folders are off, so these are the 11 messages of the default store, with none lost
  // after the release.
  EXPECT_EQ(store->inserts().size(), 11u);
  EXPECT_FALSE(store->session_);
}

TEST(OutlookFormsTest, AddressesIdentifiersAndAttachmentNames) {
  struct Address {
    const char* name;
    const char* address;
    const char* type;
    const char* text;
  };
  // The address is shown only if the type is exactly "SMTP": with "smtp" in lower case, or any
  // other type, the quoted name stands alone. With no name, the address is given without brackets.
  const Address addresses[] = {
      {"Alice", "alice@example.org", "SMTP", "Alice <alice@example.org>"},
      {"Exchange User", "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=EXUSER", "EX", "\"Exchange User\""},
      {"Lower", "lower@example.org", "smtp", "\"Lower\""},
      {"", "bare@example.org", "SMTP", "bare@example.org"},
      {"Fax", "+49 30 1234", "FAX", "\"Fax\""},
  };
  for (const Address& a : addresses) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(COutlookSession::formatMapiAddress(a.name, a.address, a.type), a.text);
  }

  struct Split {
    const char* id;
    const char* entry;
    const char* store;
  };
  // The entry ends at the first '|' and the store begins after the last, so "AB|middle|CD" gives
  // AB and CD and the middle is dropped. Either half may be empty.
  const Split splits[] = {{"AB|CD", "AB", "CD"}, {"AB|middle|CD", "AB", "CD"}, {"|CD", "", "CD"}, {"AB|", "AB", ""}};
  for (const Split& s : splits) {
    SCOPED_TRACE(s.id);
    std::string entry, store;
    COutlookSession::splitMessageID(s.id, entry, store);
    EXPECT_EQ(entry, s.entry);
    EXPECT_EQ(store, s.store);
  }
  std::string entry, store;
  try {
    COutlookSession::splitMessageID("ABCD", entry, store);
    // Reached only if no exception came. Without it, a split that accepted the identifier would
    // pass unnoticed.
    ADD_FAILURE() << "split without '|'";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "COutlookSession::splitMessageID: invalid message ID");
  }
}

// A value of more than 511 bytes is written whole: a cut one opens nothing.
TEST(OutlookFormsTest, LongBinaryValuesAreWrittenWhole) {
  std::vector<BYTE> bytes(600);
  // Seven shares no factor with 256, so the values run through all 256 bytes before repeating;
  // index 37, for example, gives 259, stored as 3. Lost or shifted bytes would therefore show in
  // the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE(i * 7);
  SPropValue value{};
  value.ulPropTag = PR_ENTRYID;
  // The property points into `bytes` and holds no copy, so the vector must stay alive and
  // unchanged until the value has been read.
  value.Value.bin = {ULONG(bytes.size()), bytes.data()};
  CComObject<COutlookSession>* session = nullptr;
  // This test does not use the fixture, so it has to start and end COM itself.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(CComObject<COutlookSession>::CreateInstance(&session), S_OK);
  IMailSessionPtr holder(static_cast<IMailSession*>(session));
  // getProperty is called on the class itself, so the session is made in this process and needs no
  // client or log-on.
  const std::string hex = session->getProperty(value);
  EXPECT_EQ(hex.size(), 1200u);
  // The length alone, two digits for each of the 600 bytes, would not show wrong digits, so the
  // text is also turned back and compared.
  EXPECT_EQ(QOR::binaryFromHex(hex), bytes);
  // The session has to be released before COM is shut down, not at the end of the scope.
  holder = nullptr;
  CoUninitialize();
}

}  // namespace
