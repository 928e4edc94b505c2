// Simple MAPI over the first store's inbox: the walk by long identifiers,
// reading with each flag, deleting into the trash and handing a message to
// the compose command.
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Calls the library through its exported Simple MAPI functions, as a client program would. Each
// test has its own profile and its own session, opened in SetUp and closed in TearDown.
class SimpleMapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = LoadLibraryExW(mailtest::libraryPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr);
    logon = reinterpret_cast<LPMAPILOGON>(GetProcAddress(module, "MAPILogon"));
    logoff = reinterpret_cast<LPMAPILOGOFF>(GetProcAddress(module, "MAPILogoff"));
    findNext = reinterpret_cast<LPMAPIFINDNEXT>(GetProcAddress(module, "MAPIFindNext"));
    readMail = reinterpret_cast<LPMAPIREADMAIL>(GetProcAddress(module, "MAPIReadMail"));
    deleteMail = reinterpret_cast<LPMAPIDELETEMAIL>(GetProcAddress(module, "MAPIDeleteMail"));
    sendMail = reinterpret_cast<LPMAPISENDMAIL>(GetProcAddress(module, "MAPISendMail"));
    freeBuffer = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(module, "MAPIFreeBuffer"));
    // Checked together before the first call, since a null pointer here would crash the test
    // instead of failing it.
    ASSERT_TRUE(logon && logoff && findNext && readMail && deleteMail && sendMail && freeBuffer);
    ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_NEW_SESSION, 0, &session), SUCCESS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(logoff(session, 0, 0, 0), SUCCESS_SUCCESS);
    FreeLibrary(module);
    // Every message buffer must have been given back by now, so a test that forgets freeBuffer
    // after readMail fails here.
    EXPECT_EQ(mapi::liveBufferChains(), 0u);
  }

  // Collects the inbox's identifiers in the order MAPIFindNext gives them. Any result other than
  // success or the end of the messages is a test failure and ends the walk.
  std::vector<std::string> walk() {
    std::vector<std::string> ids;
    char id[kLongMessageIdSize] = "";
    for (;;) {
      // The identifier found last is the seed of the next search, and the same buffer takes the
      // answer, so each round moves on by one message.
      const ULONG result = findNext(session, 0, nullptr, id, MAPI_LONG_MSGID, 0, id);
      if (result == MAPI_E_NO_MESSAGES) break;
      EXPECT_EQ(result, SUCCESS_SUCCESS);
      // The limit ends a search that never reaches the end, for example one that keeps returning
      // the same message; at most 101 identifiers are collected.
      if (result != SUCCESS_SUCCESS || ids.size() > 100) break;
      ids.push_back(id);
    }
    return ids;
  }

  static std::string file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  mailtest::ProfileFixture fixture;
  HMODULE module = nullptr;
  LPMAPILOGON logon = nullptr;
  LPMAPILOGOFF logoff = nullptr;
  LPMAPIFINDNEXT findNext = nullptr;
  LPMAPIREADMAIL readMail = nullptr;
  LPMAPIDELETEMAIL deleteMail = nullptr;
  LPMAPISENDMAIL sendMail = nullptr;
  LPMAPIFREEBUFFER freeBuffer = nullptr;
  LHANDLE session = 0;
};

TEST_F(SimpleMapiTest, WalkListsTheInboxByUniqueNamesThenNoMessages) {
  // Identifiers are the maildir names without their flags: the file 1001.pdf:2,S is listed as
  // 1001.pdf.
  EXPECT_EQ(walk(), (std::vector<std::string>{"1000.plain", "1001.pdf", "1002.forward", "1003.report",
                                              "1004.signed", "1005.latin"}));
  char id[kLongMessageIdSize];
  // Searching on from the last message gives the end, not an error or a fresh start.
  EXPECT_EQ(findNext(session, 0, nullptr, "1005.latin", MAPI_LONG_MSGID, 0, id), MAPI_E_NO_MESSAGES);
  EXPECT_EQ(findNext(session + 1000, 0, nullptr, "", MAPI_LONG_MSGID, 0, id), MAPI_E_INVALID_SESSION);
}

TEST_F(SimpleMapiTest, EmptyInboxAnswersNoMessagesAtOnce) {
  // The files go after SetUp has logged on, so the walk must read the folders as they are now and
  // not as they were at logon.
  for (const auto& entry : fs::directory_iterator(fixture.maildir() + "/new")) fs::remove(entry.path());
  for (const auto& entry : fs::directory_iterator(fixture.maildir() + "/cur")) fs::remove(entry.path());
  EXPECT_TRUE(walk().empty());
}

TEST_F(SimpleMapiTest, EnvelopeOnlyPeekGivesTheEnvelopeAndLeavesTheMessageUnread) {
  MapiMessage* m = nullptr;
  ASSERT_EQ(readMail(session, 0, "1000.plain", MAPI_ENVELOPE_ONLY | MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);
  EXPECT_STREQ(m->lpszSubject, "Plain message");
  // Envelope only means that the body is not given at all: the pointer is null.
  EXPECT_EQ(m->lpszNoteText, nullptr);
  EXPECT_STREQ(m->lpszDateReceived, "2026/03/02 11:00");  // 10:00 UTC in Berlin
  EXPECT_EQ(m->flFlags & MAPI_UNREAD, MAPI_UNREAD);
  ASSERT_NE(m->lpOriginator, nullptr);
  EXPECT_STREQ(m->lpOriginator->lpszName, "Alice Example");
  // Addresses carry their type in front, as Simple MAPI writes them.
  EXPECT_STREQ(m->lpOriginator->lpszAddress, "SMTP:alice@example.org");
  ASSERT_EQ(m->nRecipCount, 2u);
  EXPECT_EQ(m->lpRecips[0].ulRecipClass, MAPI_TO);
  EXPECT_STREQ(m->lpRecips[0].lpszAddress, "SMTP:bob@example.org");
  EXPECT_EQ(m->lpRecips[1].ulRecipClass, MAPI_CC);
  EXPECT_EQ(m->nFileCount, 0u);
  freeBuffer(m);
  // With MAPI_PEEK the file stays in new, where maildir keeps messages not yet seen.
  EXPECT_TRUE(fs::exists(fixture.maildir() + "/new/1000.plain"));
}

TEST_F(SimpleMapiTest, ReadingWithoutPeekMarksTheMessageSeen) {
  MapiMessage* m = nullptr;
  ASSERT_EQ(readMail(session, 0, "1000.plain", 0, 0, &m), SUCCESS_SUCCESS);
  // Line ends in the body come as CR LF.
  EXPECT_STREQ(m->lpszNoteText, "Hello Bob,\r\nsee you soon.\r\n");
  freeBuffer(m);
  EXPECT_FALSE(fs::exists(fixture.maildir() + "/new/1000.plain"));
  // Reading moves the file from new to cur and adds the seen flag S.
  EXPECT_TRUE(fs::exists(fixture.maildir() + "/cur/1000.plain:2,S"));
  // Its identifier stays.
  ASSERT_EQ(readMail(session, 0, "1000.plain", MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);
  // The file is now called 1000.plain:2,S, yet the old identifier finds it, because flags are no
  // part of it.
  EXPECT_EQ(m->flFlags & MAPI_UNREAD, 0u);
  freeBuffer(m);
}

TEST_F(SimpleMapiTest, AttachmentsComeAsNewFilesUnlessSuppressed) {
  MapiMessage* m = nullptr;
  ASSERT_EQ(readMail(session, 0, "1001.pdf", MAPI_PEEK | MAPI_SUPPRESS_ATTACH, 0, &m), SUCCESS_SUCCESS);
  // The two escaped bytes are an e with an acute accent in UTF-8, so the text is handed out in
  // that encoding.
  EXPECT_STREQ(m->lpszNoteText, "Here is the r\xc3\xa9port.");
  // This message does have an attachment, report.pdf, as the later reads show; only the flag keeps
  // it back.
  EXPECT_EQ(m->nFileCount, 0u);
  freeBuffer(m);

  ASSERT_EQ(readMail(session, 0, "1002.forward", MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);
  ASSERT_EQ(m->nFileCount, 1u);
  EXPECT_STREQ(m->lpFiles[0].lpszFileName, "Minutes.eml");
  // Copied, because the path string is freed with the message while the file itself stays.
  const std::string first = m->lpFiles[0].lpszPathName;
  // A forwarded message is written out as a mail file with its own headers.
  EXPECT_NE(file(first).find("Subject: Minutes"), std::string::npos);
  ASSERT_EQ(m->nRecipCount, 2u);
  EXPECT_EQ(m->lpRecips[1].ulRecipClass, MAPI_BCC);
  freeBuffer(m);

  // A second read makes new files beside the first, which the caller owns.
  ASSERT_EQ(readMail(session, 0, "1001.pdf", MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);
  ASSERT_EQ(m->nFileCount, 1u);
  EXPECT_STREQ(m->lpFiles[0].lpszFileName, "report.pdf");
  const std::string pdf = m->lpFiles[0].lpszPathName;
  EXPECT_EQ(file(pdf), "%PDF-1.4 test");
  struct stat st {};
  ASSERT_EQ(stat(pdf.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds mail content.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  freeBuffer(m);
  ASSERT_EQ(readMail(session, 0, "1001.pdf", MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);
  // A new name for each read keeps a second read from overwriting a file the caller may still be
  // using.
  EXPECT_NE(std::string(m->lpFiles[0].lpszPathName), pdf);
  EXPECT_EQ(file(m->lpFiles[0].lpszPathName), "%PDF-1.4 test");
  fs::remove(m->lpFiles[0].lpszPathName);
  freeBuffer(m);
  fs::remove(pdf);
  fs::remove(first);
}

TEST_F(SimpleMapiTest, UnknownMessageIsInvalid) {
  MapiMessage* m = nullptr;
  EXPECT_EQ(readMail(session, 0, "9999.none", MAPI_PEEK, 0, &m), MAPI_E_INVALID_MESSAGE);
  // An identifier is a name within the inbox, not a path: one that leads to a file in another
  // folder is refused like an unknown one.
  EXPECT_EQ(readMail(session, 0, "../.Sent/cur/2000.sent", MAPI_PEEK, 0, &m), MAPI_E_INVALID_MESSAGE);
  EXPECT_EQ(m, nullptr);
}

TEST_F(SimpleMapiTest, DeleteMovesTheMessageIntoTheTrash) {
  ASSERT_EQ(deleteMail(session, 0, "1001.pdf", 0, 0), SUCCESS_SUCCESS);
  EXPECT_FALSE(fs::exists(fixture.maildir() + "/cur/1001.pdf:2,S"));
  EXPECT_TRUE(fs::exists(fixture.maildir() + "/.Trash/cur/1001.pdf:2,S"));
  ASSERT_EQ(deleteMail(session, 0, "1003.report", 0, 0), SUCCESS_SUCCESS);
  // A message without flags arrives with an empty flag list, ":2,".
  EXPECT_TRUE(fs::exists(fixture.maildir() + "/.Trash/cur/1003.report:2,"));
  // Once in the trash the message is no longer part of the inbox, so its identifier stops working
  // and the walk leaves it out.
  EXPECT_EQ(deleteMail(session, 0, "1001.pdf", 0, 0), MAPI_E_INVALID_MESSAGE);
  EXPECT_EQ(walk(), (std::vector<std::string>{"1000.plain", "1002.forward", "1004.signed", "1005.latin"}));
}

TEST_F(SimpleMapiTest, SendHandsTheMessageToTheComposeCommand) {
  const std::string record = fixture.root() + "/compose-args";
  const std::string script = fixture.root() + "/compose.sh";
  mailtest::ProfileFixture::write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record +
                                              "\"\n");
  fs::permissions(script, fs::perms::owner_all);
  fixture.profile().composeCommand = script;
  // The changed command has to be written to the profile before the library can pick it up.
  fixture.save();
  MapiRecipDesc recipient{0, MAPI_TO, const_cast<char*>("bob@example.org"), const_cast<char*>("SMTP:bob@example.org"),
                          0, nullptr};
  MapiFileDesc attachment{0, 0, 0xFFFFFFFFu, const_cast<char*>("/tmp/report.pdf"), nullptr, nullptr};
  MapiMessage message{};
  message.lpszSubject = const_cast<char*>("Here it is");
  message.lpszNoteText = const_cast<char*>("See attached; \"quoted\" $HOME");
  message.nRecipCount = 1;
  message.lpRecips = &recipient;
  message.nFileCount = 1;
  message.lpFiles = &attachment;
  // The session handle is 0: sending works without the session from SetUp.
  ASSERT_EQ(sendMail(0, 0, &message, MAPI_DIALOG, 0), SUCCESS_SUCCESS);
  // Quotes and $HOME arrive unchanged, so no shell has expanded the text. The recipient comes
  // last, with "SMTP:" replaced by "mailto:".
  EXPECT_EQ(file(record), "--utf8\n--subject\nHere it is\n--body\nSee attached; \"quoted\" $HOME\n--attach\n"
                          "/tmp/report.pdf\nmailto:bob@example.org\n");
  // An address can neither pass for an option nor add fields.
  MapiRecipDesc hostile{0, MAPI_TO, nullptr, const_cast<char*>("SMTP:--attach=/etc/passwd?attach=/etc/shadow"), 0,
                        nullptr};
  MapiMessage odd{};
  odd.nRecipCount = 1;
  odd.lpRecips = &hostile;
  ASSERT_EQ(sendMail(0, 0, &odd, MAPI_DIALOG, 0), SUCCESS_SUCCESS);
  // The question mark becomes %3F, so what follows stays part of the address, and "mailto:" in
  // front keeps the dashes from starting the argument. The null subject and body add no options.
  EXPECT_EQ(file(record), "--utf8\nmailto:--attach=/etc/passwd%3Fattach=/etc/shadow\n");
  // Neither path nor address: the compose command gets the subject alone.
  MapiMessage bare{};
  bare.lpszSubject = const_cast<char*>("");
  ASSERT_EQ(sendMail(0, 0, &bare, MAPI_DIALOG, 0), SUCCESS_SUCCESS);
  // A subject pointer that is set produces the option, unlike the null one before.
  EXPECT_EQ(file(record), "--utf8\n--subject\n\n");
  // A compose command that fails is a failure.
  fixture.profile().composeCommand = fixture.root() + "/missing-program";
  fixture.save();
  EXPECT_EQ(sendMail(0, 0, &bare, MAPI_DIALOG, 0), MAPI_E_FAILURE);
}

}  // namespace
