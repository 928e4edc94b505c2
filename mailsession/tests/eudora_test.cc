// The mailbox-file session over mailbox and table-of-contents files written
// here byte by byte: identifiers into a mail store of this process, headers,
// parts and message files, damaged tables of contents.
#include "session_support.h"

#include "mailsession/eudorasession.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/registry.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

constexpr char kClientKey[] = "Software\\Qualcomm\\Eudora";
// 2026-03-08 20:00:00 UTC, 16:00 in New York (daylight-saving time).
constexpr uint32_t kTime = 1773000000;

struct Summary {
  uint32_t offset;
  uint32_t length;
  uint32_t time;
  std::string sender;   // at most 64 bytes
  std::string subject;  // at most 64 bytes
};

void put16(std::string& bytes, size_t at, uint16_t v) {
  bytes[at] = char(v & 0xFF);
  bytes[at + 1] = char(v >> 8);
}

void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xFF);
}

// The table of contents: the header, then one 218-byte summary each.
std::string tocBytes(uint16_t declared, const std::vector<Summary>& summaries) {
  std::string bytes(104 + 218 * summaries.size(), '\0');
  bytes.replace(0, 6, "toc v1");
  bytes.replace(8, 5, "Inbox");
  put16(bytes, 40, 1);
  put16(bytes, 102, declared);
  for (size_t i = 0; i < summaries.size(); ++i) {
    const size_t s = 104 + 218 * i;
    put32(bytes, s, summaries[i].offset);
    put32(bytes, s + 4, summaries[i].length);
    put32(bytes, s + 8, summaries[i].time);
    bytes.replace(s + 50, summaries[i].sender.size(), summaries[i].sender);
    bytes.replace(s + 114, summaries[i].subject.size(), summaries[i].subject);
  }
  return bytes;
}

// A mailbox of messages one after another and its table of contents.
struct Mailbox {
  std::string mbx;
  std::vector<Summary> summaries;
  void add(const std::string& text, const std::string& sender, const std::string& subject,
           uint32_t time = kTime) {
    summaries.push_back({uint32_t(mbx.size()), uint32_t(text.size()), time, sender, subject});
    mbx += text;
  }
};

std::string messageText(int n) {
  return "From: sender" + std::to_string(n) + "@example.org\r\nSubject: message " +
         std::to_string(n) + "\r\n\r\nBody of message " + std::to_string(n) + ".\r\n";
}

const std::string kLongSender(64, 's');

class EudoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    folder_ = bustest::SessionEnvironment::root() + "/mail";
    writeMailboxes(true);
    setFolder(folder_);
  }
  // The first mailbox declares 5, the second 4 (with `damaged`, its second
  // one lies beyond the end of its mailbox file).
  void writeMailboxes(bool damaged) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Mailbox in;
    for (int i = 0; i < 5; ++i) in.add(messageText(i), "sender" + std::to_string(i), "subject");
    Mailbox out;
    out.add(messageText(5), "five", "Caf\xe9 au lait");
    out.add(messageText(6), "six", "damaged");
    out.add(messageText(7), kLongSender, "seven");
    out.add(messageText(8), "eight", "Gr\xc3\xbc\xc3\x9f" "e");
    if (damaged) out.summaries[1].offset = uint32_t(out.mbx.size()) - 3;
    write("In", in, 5);
    write("Out", out, 4);
    // Not a mailbox of the session: no ".mbx" name.
    mailtest::writeFile(folder_ + "/Trash.txt", "x");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kClientKey);
    CoUninitialize();
  }
  void write(const std::string& name, const Mailbox& box, uint16_t declared) {
    mailtest::writeFile(folder_ + "/" + name + ".mbx", box.mbx);
    mailtest::writeFile(folder_ + "/" + name + ".toc", tocBytes(declared, box.summaries));
  }
  // The client's settings: a leaf key whose default value is the folder.
  static void setFolder(const std::string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (std::string(kClientKey) + "\\Settings\\Mail").c_str(),
                              0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             DWORD(folder.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  IMailSessionPtr create() {
    IMailSessionPtr session;
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("QORMailSession.EudoraSession", &clsid), S_OK);
    EXPECT_EQ(session.CreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    return session;
  }
  std::string folder_;
};

TEST_F(EudoraTest, IdentifiersGoIntoTheStoreWithTheSummaryDates) {
  mailtest::TrayMutex tray;
  IMailSessionPtr session = create();
  ASSERT_TRUE(session);
  EXPECT_NE(mailtest::serverPid(session), getpid());
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr holder = mailtest::newStore(&store);
  VARIANT_BOOL completed = VARIANT_TRUE;
  ASSERT_EQ(session->getMessageIDs(holder, &completed), S_OK);
  // The damaged one may still be in the mailbox: the listing is not whole.
  EXPECT_EQ(completed, VARIANT_FALSE);
  std::vector<std::string> ids;
  for (const auto& insert : store->inserts()) {
    ids.push_back(insert.id);
    EXPECT_EQ(mailtest::dateText(insert.date), "2026-03-08 16:00:00");
    EXPECT_EQ(insert.sent, VARIANT_FALSE);
  }
  // The damaged sixth one gets none; the later ones keep their positions.
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "7", "8"}));

  BSTR text;
  ASSERT_EQ(session->getClientName(&text), S_OK);
  EXPECT_EQ(text, "Eudora");
  text = "unset";
  ASSERT_EQ(session->getClientLibrary(&text), S_OK);
  EXPECT_EQ(text, "");
  VARIANT_BOOL on = VARIANT_FALSE;
  ASSERT_EQ(session->online(&on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  EXPECT_EQ(session->connect("", ""), S_OK);
  EXPECT_EQ(session->deleteMessage("1"), S_OK);
}

// A listing ends incomplete, so that the monitor deletes nothing it missed,
// while a folder, a mailbox, a table of contents or a summary cannot be
// read; past a mailbox that cannot be read nothing is listed, since the
// later positions are unknown.
TEST_F(EudoraTest, AListingThatCannotReadEverythingEndsIncomplete) {
  mailtest::TrayMutex tray;
  const std::vector<std::string> all = {"0", "1", "2", "3", "4", "5", "6", "7", "8"};
  const std::vector<std::string> in = {"0", "1", "2", "3", "4"};
  struct Row {
    const char* name;
    std::function<void()> spoil;
    bool needsPermissions;
    VARIANT_BOOL completed;
    std::vector<std::string> ids;
  };
  const Row rows[] = {
      {"everything readable", [] {}, false, VARIANT_TRUE, all},
      {"a mailbox unreadable", [&] { fs::permissions(folder_ + "/Out.mbx", fs::perms::none); }, true,
       VARIANT_FALSE, in},
      {"a table of contents gone", [&] { fs::remove(folder_ + "/Out.toc"); }, false, VARIANT_FALSE, in},
      {"a table of contents without its header",
       [&] { fs::resize_file(folder_ + "/Out.toc", 50); }, false, VARIANT_FALSE, in},
      {"a table of contents shorter than declared",
       [&] { fs::resize_file(folder_ + "/Out.toc", 104 + 218 * 3); }, false, VARIANT_FALSE,
       {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {"the first mailbox unreadable", [&] { fs::permissions(folder_ + "/In.mbx", fs::perms::none); },
       true, VARIANT_FALSE, {}},
      {"the mail folder unreadable", [&] { fs::permissions(folder_, fs::perms::owner_exec); }, true,
       VARIANT_FALSE, {}},
      {"the mail folder gone", [&] { fs::rename(folder_, folder_ + ".away"); }, false, VARIANT_FALSE,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsPermissions && geteuid() == 0) continue;  // root reads everything
    writeMailboxes(false);
    row.spoil();
    IMailSessionPtr session = create();
    ASSERT_TRUE(session);
    CComObject<mailtest::CTestMailStore>* store = nullptr;
    IMailStorePtr holder = mailtest::newStore(&store);
    VARIANT_BOOL completed = 0x1234;
    ASSERT_EQ(session->getMessageIDs(holder, &completed), S_OK);
    EXPECT_EQ(completed, row.completed);
    std::vector<std::string> ids;
    for (const auto& insert : store->inserts()) ids.push_back(insert.id);
    EXPECT_EQ(ids, row.ids);
    session = nullptr;
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(folder_ + ".away", ec);
  }
}

TEST_F(EudoraTest, SevenIsTheThirdSummaryOfTheSecondMailboxAndNineIsNone) {
  mailtest::TrayMutex tray;
  IMailSessionPtr session = create();
  ASSERT_TRUE(session);
  BSTR xml;
  ASSERT_EQ(session->getHeaders("7", &xml), S_OK);
  // A sender field of 64 bytes without a zero byte gives 64 characters.
  EXPECT_NE(xml.find("name=\"From\" value=\"" + kLongSender + "\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"Subject\" value=\"seven\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"Date\" value=\"2026/03/08 20:00:00\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("\"To\""), std::string::npos) << xml;
  ASSERT_EQ(session->getHeaders("5", &xml), S_OK);
  EXPECT_NE(xml.find("value=\"Caf\xc3\xa9 au lait\""), std::string::npos) << xml;
  ASSERT_EQ(session->getHeaders("8", &xml), S_OK);
  EXPECT_NE(xml.find("value=\"Gr\xc3\xbc\xc3\x9f" "e\""), std::string::npos) << xml;

  for (const char* none : {"9", "6", "-1", "x", "99999999999"}) {
    SCOPED_TRACE(none);
    ASSERT_EQ(session->getHeaders(none, &xml), S_OK);
    EXPECT_EQ(xml.find("<header "), std::string::npos) << xml;
    EXPECT_NE(xml.find("headers"), std::string::npos) << xml;
    ASSERT_EQ(session->getParts(none, VARIANT_TRUE, &xml), S_OK);
    EXPECT_EQ(xml.find("<part "), std::string::npos) << xml;
    EXPECT_NE(xml.find("parts"), std::string::npos) << xml;
  }
  const std::string empty = mailtest::repository() + "/none.eml";
  ASSERT_EQ(session->fetchRFC822("9", empty, VARIANT_TRUE), S_OK);
  const std::string text = mailtest::readFile(empty);
  EXPECT_EQ(text.find("From:"), std::string::npos) << text;
  EXPECT_EQ(text.find("Subject:"), std::string::npos) << text;
  EXPECT_EQ(text.find("Date:"), std::string::npos) << text;

  // Parts: one text/plain file of the whole stored message, left in place.
  ASSERT_EQ(session->getParts("7", VARIANT_FALSE, &xml), S_OK);
  const size_t path = xml.find("path=\"");
  ASSERT_NE(path, std::string::npos) << xml;
  const std::string file = xml.substr(path + 6, xml.find('"', path + 6) - path - 6);
  EXPECT_NE(xml.find("content-type=\"text/plain\""), std::string::npos) << xml;
  EXPECT_EQ(mailtest::readFile(file), messageText(7));
  EXPECT_EQ(file.rfind(mailtest::repository() + "/temp/qor", 0), 0u) << file;
}

TEST_F(EudoraTest, TheMessageFileHoldsTheSummaryHeadersAndTheWholeMessage) {
  mailtest::TrayMutex tray;
  IMailSessionPtr session = create();
  ASSERT_TRUE(session);
  const std::string path = mailtest::repository() + "/seven.eml";
  const auto before = mailtest::filesOf(mailtest::repository() + "/temp");
  ASSERT_EQ(session->fetchRFC822("5", path, VARIANT_TRUE), S_OK);

  g_mime_init();
  GMimeStream* stream = g_mime_stream_file_open(path.c_str(), "r", nullptr);
  ASSERT_NE(stream, nullptr);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(std::string(g_mime_object_get_header(GMIME_OBJECT(message), "From")), "five");
  EXPECT_EQ(std::string(g_mime_message_get_subject(message)), "Caf\xc3\xa9 au lait");
  EXPECT_EQ(std::string(g_mime_object_get_header(GMIME_OBJECT(message), "Date")),
            "Sun, 08 Mar 2026 20:00:00 +0000");
  GMimeObject* body = g_mime_message_get_mime_part(message);
  ASSERT_TRUE(GMIME_IS_PART(body));
  EXPECT_EQ(std::string(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(body))),
            "text/plain");
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(body)), out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->data), bytes->len), messageText(5));
  g_object_unref(out);
  g_object_unref(message);
  // The builder took its part file away.
  EXPECT_EQ(mailtest::filesOf(mailtest::repository() + "/temp"), before);
}

// In this process: the index of damaged and missing files.
class EudoraIndexTest : public EudoraTest {
 protected:
  void SetUp() override {
    EudoraTest::SetUp();
    ASSERT_EQ(CComObject<CEudoraSession>::CreateInstance(&session_), S_OK);
    holder_ = static_cast<IMailSession*>(session_);
  }
  void TearDown() override {
    holder_ = nullptr;
    EudoraTest::TearDown();
  }
  CComObject<CEudoraSession>* session_ = nullptr;
  IMailSessionPtr holder_;
};

TEST_F(EudoraIndexTest, DamagedAndMissingFilesContributeNothingOrPlaceholders) {
  // A table without its mailbox, a table that declares none, a table
  // shorter than it declares, a huge declared length.
  mailtest::writeFile(folder_ + "/Lost.toc", tocBytes(2, {{0, 1, kTime, "a", "b"}}));
  Mailbox zero;
  zero.add(messageText(0), "a", "b");
  mailtest::writeFile(folder_ + "/Zero.mbx", zero.mbx);
  mailtest::writeFile(folder_ + "/Zero.toc", tocBytes(0, zero.summaries));
  Mailbox shortToc;
  shortToc.add(messageText(0), "first", "b");
  shortToc.add(messageText(1), "second", "b");
  shortToc.summaries[1].length = 0xFFFFFFF0u;
  mailtest::writeFile(folder_ + "/Short.mbx", shortToc.mbx);
  mailtest::writeFile(folder_ + "/Short.toc", tocBytes(3, shortToc.summaries));

  EXPECT_FALSE(session_->addMailbox(folder_ + "/Lost.mbx"));
  EXPECT_FALSE(session_->addMailbox(folder_ + "/Zero.mbx"));
  ASSERT_TRUE(session_->addMailbox(folder_ + "/Short.mbx"));
  // In, Out (made with the object), then Short: positions 9, 10, 11.
  const EudoraMessage* first = session_->resolve("9");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->sender, "first");
  EXPECT_EQ(session_->resolve("10"), nullptr);
  EXPECT_EQ(session_->resolve("11"), nullptr);
  EXPECT_EQ(session_->resolve("12"), nullptr);
}

// A part file that cannot be written whole (a full disk) fails the reading
// and leaves nothing behind: a cut message never passes for the whole one.
TEST_F(EudoraIndexTest, APartThatCannotBeWrittenFailsTheReading) {
  const auto before = mailtest::filesOf(mailtest::repository() + "/temp");
  BSTR xml;
  {
    // Every file of this process is full from its first byte on.
    struct FullDisk {
      rlimit old{};
      void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
      FullDisk() {
        getrlimit(RLIMIT_FSIZE, &old);
        const rlimit one{1, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &one);
      }
      ~FullDisk() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
      }
    } full;
    EXPECT_TRUE(FAILED(holder_->getParts("5", VARIANT_TRUE, &xml)));
  }
  EXPECT_EQ(mailtest::filesOf(mailtest::repository() + "/temp"), before);
  ASSERT_EQ(holder_->getParts("5", VARIANT_TRUE, &xml), S_OK);
}

TEST_F(EudoraIndexTest, WithoutTheClientKeyTheObjectIsNotMade) {
  // The tree's own key goes too.
  RegDeleteTreeW(HKEY_CURRENT_USER, kClientKey);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, kClientKey), ERROR_SUCCESS);
  CComObject<CEudoraSession>* session = nullptr;
  EXPECT_EQ(CComObject<CEudoraSession>::CreateInstance(&session), E_FAIL);
  // Without any mail folder it lists nothing.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kClientKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(CComObject<CEudoraSession>::CreateInstance(&session), S_OK);
  IMailSessionPtr holder(static_cast<IMailSession*>(session));
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr storeHolder = mailtest::newStore(&store);
  VARIANT_BOOL completed = VARIANT_FALSE;
  EXPECT_EQ(holder->getMessageIDs(storeHolder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);
  EXPECT_TRUE(store->inserts().empty());
}

TEST(FieldTextTest, Utf8WhenValidElseWindows1252) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {std::string("abc\0def", 7), "abc"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"\x80 \x9f", "\xe2\x82\xac \xc5\xb8"},
      {std::string(64, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(CEudoraSession::fieldText(c.bytes.data(), c.bytes.size()), c.text);
  }
}

}  // namespace
