// The automation session against the old client's application object that
// mailTestClientApp serves on the private bus, and without one.
#include "session_support.h"

#include "mailsession/eudoracomsession.h"
#include "platform/com/testing/bustest.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using LocalTime = CEudoraCOMSession::LocalTime;

// Drives the automation session through its COM interface against a client object served by a
// separate program, and checks the identifiers, XML texts and message files that come back. The
// fixture makes an unconnected session for each test; a test that wants the client calls
// registerClient first, which registers the program, lays out the attachment files and connects.
// Tear-down drops the session before it unregisters the program and closes COM. The last test
// needs none of this and feeds date texts straight to the static reader.
std::string server() { return mailtest::built("mailsession/mailTestClientApp"); }

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CComObject<CEudoraCOMSession>::CreateInstance(&session_), S_OK);
    // CreateInstance leaves the reference count at zero, so holder_ takes the first reference and
    // owns the session; session_ is valid only as long as holder_ is set.
    holder_ = static_cast<IMailSession*>(session_);
  }
  void TearDown() override {
    holder_ = nullptr;
    // Runs after tests that never registered the program too, so each test starts without a
    // registration.
    mailtest::run({server(), "-UnregServer"});
    CoUninitialize();
  }
  void registerClient() {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(server(), &err)) << err;
    attachments_ = std::string(getenv("HOME")) + "/attachments";
    fs::create_directories(attachments_);
    // The explicit length 6 (four letters, a zero byte and 0xff) keeps the zero byte, at which a
    // plain C string would end.
    mailtest::writeFile(attachments_ + "/report.pdf", std::string("%PDF\x00\xff", 6));
    mailtest::writeFile(attachments_ + "/notes.txt", "Notes.\r\n");
    ASSERT_EQ(holder_->connect("", ""), S_OK);
  }

  CComObject<CEudoraCOMSession>* session_ = nullptr;
  IMailSessionPtr holder_;
  std::string attachments_;
};

TEST_F(AutomationTest, WithoutTheClientItIsNotConnected) {
  EXPECT_EQ(holder_->connect("user", "secret"), E_FAIL);
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr storeHolder = mailtest::newStore(&store);
  // Starts as the opposite of what an incomplete listing reports, so a write by the failing call
  // would show.
  VARIANT_BOOL completed = VARIANT_TRUE;
  EXPECT_EQ(holder_->getMessageIDs(storeHolder, &completed), E_FAIL);
  EXPECT_EQ(completed, VARIANT_TRUE);  // left as it was
  BSTR xml = "unset";
  EXPECT_EQ(holder_->getHeaders("1 1 ", &xml), E_POINTER);
  EXPECT_EQ(xml, "unset");
  BSTR text = "unset";
  EXPECT_EQ(holder_->getClientLibrary(&text), S_OK);
  EXPECT_EQ(text, "");
  EXPECT_EQ(holder_->getClientName(&text), S_OK);
  EXPECT_EQ(text, "Eudora");
}

TEST_F(AutomationTest, FoldersAndSubFoldersGiveIdentifiersWithDatesAndTheSentFlag) {
  registerClient();
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr storeHolder = mailtest::newStore(&store);
  VARIANT_BOOL completed = VARIANT_FALSE;
  ASSERT_EQ(holder_->getMessageIDs(storeHolder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
  const auto inserts = store->inserts();
  ASSERT_EQ(inserts.size(), 21u);
  // Keyed by identifier because only some positions in the listing are fixed below; an identifier
  // is a path of numbers, each followed by a space, so "3 1 1 " lies one folder deeper than "3 17
  // ".
  std::map<std::string, mailtest::CTestMailStore::Insert> byId;
  for (const auto& insert : inserts) byId[insert.id] = insert;
  EXPECT_EQ(inserts[0].id, "1 1 ");
  EXPECT_EQ(inserts[3].id, "3 1 1 ");  // sub-folders before the folder's own messages
  EXPECT_EQ(inserts[20].id, "3 17 ");
  // The three forms give the same local time; the zone is ignored.
  for (const char* id : {"1 1 ", "1 2 ", "2 1 "})
    EXPECT_EQ(mailtest::dateText(byId[id].date), "2026-03-08 15:30:00") << id;
  EXPECT_EQ(byId["2 1 "].sent, VARIANT_TRUE);
  EXPECT_EQ(byId["1 1 "].sent, VARIANT_FALSE);
  // Hour 25: midnight of the day.
  EXPECT_EQ(mailtest::dateText(byId["3 1 1 "].date), "2026-03-08 00:00:00");
  // A date that cannot be read.
  EXPECT_EQ(mailtest::dateText(byId["3 16 "].date), "1980-04-02 03:00:00");
  // A first token of two characters: the current time.
  const LocalTime now = CEudoraCOMSession::currentTime();
  char today[16];
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", now.year, now.month, now.day);
  // Only the ten characters of the date are compared, since the clock moves on between the listing
  // and the reading of now.
  EXPECT_EQ(mailtest::dateText(byId["3 17 "].date).substr(0, 10), today);
}

// A folder tree without end (a folder that holds itself) is walked to a
// depth and the listing ends incomplete, the session alive.
TEST_F(AutomationTest, ACyclicFolderTreeEndsTheListingIncomplete) {
  // The marker file is all that sets this test's client apart from the ordinary one, and it is in
  // place before the client is registered.
  mailtest::writeFile(std::string(getenv("HOME")) + "/cyclic", "");
  // The destructor removes the marker even when a failed assertion leaves the test early;
  // otherwise later tests would find it still there.
  struct Remove {
    ~Remove() { std::remove((std::string(getenv("HOME")) + "/cyclic").c_str()); }
  } remove;
  registerClient();
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr storeHolder = mailtest::newStore(&store);
  VARIANT_BOOL completed = VARIANT_TRUE;
  ASSERT_EQ(holder_->getMessageIDs(storeHolder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_FALSE);
  // The same count as for the tree without a cycle: cutting the walk short loses no message and
  // lists none twice.
  EXPECT_EQ(store->inserts().size(), 21u);
  BSTR xml;
  EXPECT_EQ(holder_->getHeaders("1 1 ", &xml), S_OK);
}

TEST_F(AutomationTest, HeadersCarryTheDateInUtc) {
  registerClient();
  BSTR xml;
  ASSERT_EQ(holder_->getHeaders("1 1 ", &xml), S_OK);
  // 15:30 in New York on 8 March 2026 (daylight-saving time) is 19:30 UTC.
  EXPECT_NE(xml.find("name=\"Date\" value=\"2026/3/8 19:30:0\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"Received-Date\" value=\"2026/3/8 19:30:0\""), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("name=\"From\" value=\"ann@example.org\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"To\" value=\"bob@example.org\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"cc\" value=\"carl@example.org\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"Subject\" value=\"Subject 1 1 \""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("\"bcc\""), std::string::npos) << xml;
}

TEST_F(AutomationTest, AttachmentsAreCopiesAndTheClientsFilesStay) {
  registerClient();
  const std::string path = mailtest::repository() + "/nested.eml";
  ASSERT_EQ(holder_->fetchRFC822("3 1 1 ", path, VARIANT_TRUE), S_OK);
  // The message builder deletes part files once it has read them, so the session has to hand it
  // copies; handing over the client's own paths would empty this folder.
  EXPECT_EQ(mailtest::filesOf(attachments_), (std::vector<std::string>{"notes.txt", "report.pdf"}));
  const std::string text = mailtest::readFile(path);
  EXPECT_NE(text.find("multipart/mixed"), std::string::npos) << text;
  EXPECT_NE(text.find("Body of 3 1 1 "), std::string::npos) << text;
  EXPECT_NE(text.find("filename=report.pdf"), std::string::npos) << text;
  EXPECT_NE(text.find("application/pdf"), std::string::npos) << text;
  EXPECT_NE(text.find("filename=notes.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("Notes."), std::string::npos) << text;
  // Midnight in New York, still standard time on that day.
  EXPECT_NE(text.find("Date: Sun, 08 Mar 2026 05:00:00 +0000"), std::string::npos) << text;
}

TEST_F(AutomationTest, AnUnresolvableIdentifierIsAPointerError) {
  registerClient();
  BSTR xml;
  // In turn: no such folder, no such message, an empty identifier, a folder without a message
  // number, and text that is no number.
  for (const char* id : {"9 9 ", "1 99 ", "", "1 ", "x y "}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(holder_->getHeaders(id, &xml), E_POINTER);
    EXPECT_EQ(holder_->getParts(id, VARIANT_FALSE, &xml), E_POINTER);
    const std::string path = mailtest::repository() + "/none.eml";
    EXPECT_EQ(holder_->fetchRFC822(id, path, VARIANT_FALSE), E_POINTER);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
  // A good identifier still works after all the failures, so the errors above come from the
  // identifiers and not from a broken connection.
  ASSERT_EQ(holder_->getParts("2 1 ", VARIANT_FALSE, &xml), S_OK);
  EXPECT_NE(xml.find("content-type=\"text/plain\""), std::string::npos) << xml;
  EXPECT_EQ(holder_->disconnect(), S_OK);
  EXPECT_EQ(holder_->getParts("2 1 ", VARIANT_FALSE, &xml), E_POINTER);
}

TEST(CTimeTest, Readings) {
  // A fallback unlike every other expected value, so a case that yields it can only have taken the
  // current time.
  const LocalTime now{2030, 1, 2, 3, 4, 5};
  struct Case {
    const char* text;
    LocalTime expected;
  };
  // The first token picks the form: "Sun," has four characters, "Sun" three, and "08" or nothing
  // gives now. Bad fields are replaced one by one: in "Sun, 32 Foo 1969 10:20:30" the day and
  // month become 1 and the year 1970, while the time stays. A bad hour or minute resets the whole
  // time to midnight, as 10:60:00 shows.
  const Case cases[] = {
      {"Sun, 8 Mar 2026 15:30:00 -0400", {2026, 3, 8, 15, 30, 0}},
      {"Sun Mar 8 15:30:00 EDT 2026", {2026, 3, 8, 15, 30, 0}},
      {"Sun Mar 8 15:30:00 2026", {2026, 3, 8, 15, 30, 0}},
      {"08 Mar 2026 15:30:00", now},
      {"", now},
      {"Sun, 8 Mar 2026 25:30:00", {2026, 3, 8, 0, 0, 0}},
      {"Sun, 8 Mar 2026 10:60:00", {2026, 3, 8, 0, 0, 0}},
      {"Sun, 32 Foo 1969 10:20:30", {1970, 1, 1, 10, 20, 30}},
      {"Sun, 8 DEC 3000 1:2:3", {1970, 12, 8, 1, 2, 3}},
      {"Sun Mar 0 15:30:00", {1970, 3, 1, 15, 30, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(CEudoraCOMSession::readCTime(c.text, now) == c.expected);
  }
}

}  // namespace
