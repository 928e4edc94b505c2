// The session base: the message builder driven by a session with scripted
// header maps and part lists, read back with GMime; headers and parts XML;
// address and date texts; the interruption check against the mail monitor
// service.
#include "session_support.h"

#include "mailsession/mailsession.h"
#include "platform/com/module.h"
#include "platform/win/msgloop.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// Tests the code that all mail sessions share by way of a session whose headers, parts and listing
// are set by the test. A test fills those members, calls the session through its COM interface,
// and then looks at the XML text or at the message file, either as raw bytes or parsed again with
// GMime. Hooks let a test throw from inside a call or run a listing of its own. For the
// interruption and type look-up tests, class objects registered in the process stand in for the
// real services and are revoked again before the test ends.
class CScriptedSession : public CComObjectRootEx<CComSingleThreadModel>, public CMailSession {
 public:
  BEGIN_COM_MAP(CScriptedSession)
  COM_INTERFACE_ENTRY(IMailSession)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT connect(BSTR, BSTR) override { return S_OK; }
  HRESULT disconnect() override { return S_OK; }
  // The comma operator sets the out value first and then yields S_OK as the result.
  HRESULT getClientLibrary(BSTR* p) override { return p->clear(), S_OK; }
  HRESULT getClientName(BSTR* p) override { return *p = "Scripted", S_OK; }
  HRESULT online(VARIANT_BOOL* p) override { return *p = VARIANT_TRUE, S_OK; }
  HRESULT sendFile(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT setClient(BSTR, BSTR) override { return S_OK; }

  // Copied out on each call and not used up, so one setting serves several calls until the test
  // changes it.
  MailHeaders headers;
  MailParts parts;
  // The flag the last fillParts call received, which shows how the base turned the caller's
  // VARIANT_BOOL into a bool.
  bool lastComplete = false;
  // Runs before the headers are handed out; a throw from here plays the part of a mail client that
  // fails.
  std::function<void()> headersFail;
  // When unset, the listing inserts nothing and ends normally.
  std::function<void(const IMailStorePtr&)> listing;
  // When unset, look-ups go to the base class and its MIME type table.
  std::function<std::string(const std::string&)> typeOf;

  // Lets a test, or a listing hook in the middle of a listing, run the base's interruption check
  // directly.
  void check() { throwIfInterrupted(); }

 protected:
  std::string mimeTypeOf(const std::string& extension) override {
    return typeOf ? typeOf(extension) : CMailSession::mimeTypeOf(extension);
  }
  void doDeleteMessage(const std::string&) override {}
  void fillHeaders(const std::string&, MailHeaders& out) override {
    if (headersFail) headersFail();
    out = headers;
  }
  void fillMessageIDs(const IMailStorePtr& store) override {
    if (listing) listing(store);
  }
  void fillParts(const std::string&, MailParts& out, bool complete) override {
    lastComplete = complete;
    out = parts;
  }
};

// The mail monitor service, answering what the test says.
int askedInterrupted = 0;
// Both values are globals because the class factory makes the service object and the test has no
// pointer to it; the test sets them before use.
bool answerInterrupted = false;

class CFakeMailService : public CComObjectRootEx<CComMultiThreadModel>,
                         public IDispatchImpl<IMailMonitor, &IID_IMailMonitor, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CFakeMailService)
  COM_INTERFACE_ENTRY(IMailMonitor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CFakeMailService)
  HRESULT get_interrupted(VARIANT_BOOL* p) override {
    ++askedInterrupted;
    *p = answerInterrupted ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT wakeup() override { return S_OK; }
};

// A parsed message file.
class Parsed {
 public:
  explicit Parsed(const std::string& path) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_file_open(path.c_str(), "r", nullptr);
    EXPECT_NE(stream, nullptr) << path;
    // message stays null here, which is why tests assert on it before they use it.
    if (!stream) return;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message = g_mime_parser_construct_message(parser, nullptr);
    // The message holds references of its own to what it needs, so the parser and the stream can
    // be given up here.
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~Parsed() {
    if (message) g_object_unref(message);
  }
  std::string header(GMimeObject* object, const char* name) const {
    const char* value = g_mime_object_get_header(object, name);
    return value ? value : "<none>";
  }
  std::string header(const char* name) const { return header(GMIME_OBJECT(message), name); }
  // The bytes after transfer decoding, so a base64 part compares equal to the bytes that went into
  // its part file. The object must be a plain part, not a multipart.
  static std::string content(GMimeObject* object) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object));
    if (!wrapper) return "<none>";
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // The array belongs to the memory stream, so it is copied before the stream is released;
    // passing the length keeps zero bytes.
    std::string text(reinterpret_cast<char*>(bytes->data), bytes->len);
    g_object_unref(out);
    return text;
  }
  // Owned, and released by the destructor; null when the file could not be opened or parsed.
  GMimeMessage* message = nullptr;
};

class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CComObject<CScriptedSession>::CreateInstance(&session_), S_OK);
    holder_ = static_cast<IMailSession*>(session_);
    // A writable array, because mkdtemp puts the name it chose over the X characters.
    char folder[] = "/tmp/mailbuild-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    // The session must be gone before CoUninitialize closes COM for this thread.
    holder_ = nullptr;
    std::filesystem::remove_all(folder_);
    CoUninitialize();
  }
  // A part file holding `bytes`.
  std::string partFile(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + "/" + name;
    mailtest::writeFile(path, bytes);
    return path;
  }
  // Writes the same file on each call, so a result has to be read before the next fetch. The
  // identifier "1" has no meaning, as the scripted session ignores it.
  std::string fetch() {
    const std::string path = folder_ + "/message.eml";
    EXPECT_EQ(holder_->fetchRFC822("1", path, VARIANT_TRUE), S_OK);
    return path;
  }

  CComObject<CScriptedSession>* session_ = nullptr;
  IMailSessionPtr holder_;
  std::string folder_;
};

TEST_F(BuilderTest, OnePartGivesNoMultipartWrapper) {
  session_->headers = {{"From", "a@example.org"}, {"Subject", "Hello"}};
  session_->parts = {{partFile("p0", "Hello there.\r\n"), "", "text/plain"}};
  Parsed parsed(fetch());
  ASSERT_TRUE(parsed.message);
  GMimeObject* body = g_mime_message_get_mime_part(parsed.message);
  ASSERT_TRUE(GMIME_IS_PART(body));
  EXPECT_EQ(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(body)),
            std::string("text/plain"));
  // Short lines of plain ASCII travel as they are, so no transfer encoding is declared.
  EXPECT_EQ(parsed.header(body, "Content-Transfer-Encoding"), "<none>");
  EXPECT_EQ(Parsed::content(body), "Hello there.\r\n");
  EXPECT_EQ(parsed.header("Subject"), "Hello");
}

// The message files, byte for byte: each case's file, its random boundary
// read as "BOUNDARY", equals its copy in tests/data/builder.
TEST_F(BuilderTest, MessageFilesKeepTheirBytes) {
  std::string binary(3000, '\0');
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same 3000 bytes on
  // each run, as the comparison with stored files requires. Each byte is bits 16 to 23 of the
  // state.
  unsigned x = 12345;
  for (char& c : binary) c = char((x = x * 1103515245 + 12345) >> 16);
  std::string text;
  for (int line = 0; line < 30; ++line)
    text += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog.\r\n";
  // One line of 2290 characters before its line end (60 + 630 + 1600 for one-, two- and
  // three-digit words), well over the 998 that a mail line may have, so it cannot be written
  // unencoded.
  std::string longLine;
  for (int word = 0; word < 300; ++word) longLine += "word" + std::to_string(word) + " ";
  longLine += "\r\n";
  std::string longSubject, manyAddresses;
  // 390 characters (10 words of 9 and 30 of 10, spaces included), too long for one header line of
  // the usual width, so the stored file also fixes where the header is folded.
  for (int word = 0; word < 40; ++word) longSubject += "Subject" + std::to_string(word) + " ";
  for (int n = 0; n < 12; ++n)
    manyAddresses += (n ? ", Person " : "Person ") + std::to_string(n) + " <person" +
                     std::to_string(n) + "@example.org>";
  const MailHeaders usual = {{"From", "Ann Smith <ann@example.org>"},
                             {"To", "bob@example.org"},
                             {"Subject", "Message 1"},
                             {"Date", "2026/03/08 12:34:56"}};
  struct Part {
    std::string bytes;
    const char* name;
    const char* type;
    // False gives the part an empty path, as for an attachment whose file could not be had.
    bool hasFile = true;
  };
  struct Case {
    const char* file;
    MailHeaders headers;
    std::vector<Part> parts;
  };
  // Header values are UTF-8, while the 0xe9 in the bodies is a single byte that is not valid UTF-8
  // there. The subject literal is split before "e aus" because the letter e would otherwise be
  // read as another digit of the hex escape.
  const Case cases[] = {
      {"plain.eml", usual, {{text, "", "text/plain"}}},
      {"attachments.eml",
       usual,
       {{text, "", "text/plain"},
        {binary, "data.bin", "application/octet-stream"},
        {binary, "report.pdf", ""},
        {"", "lost.txt", "text/plain", false}}},
      {"html.eml",
       usual,
       {{text, "", "text/plain"},
        {"<html><body><p>Caf\xe9 number 1</p></body></html>\r\n", "", "text/html"}}},
      {"nonascii-headers.eml",
       {{"From", "Zo\xc3\xab Smith <zoe@example.org>"},
        {"To", "J\xc3\xbcrgen <j@example.org>, bob@example.org"},
        {"cc", "\xc3\x89mile <e@example.org>"},
        {"bcc", "d@example.org"},
        {"Subject", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac"},
        {"Date", "2026/12/31 23:59:59"}},
       {{text, "", "text/plain"}}},
      {"long-lines.eml",
       {{"From", "ann@example.org"}, {"To", manyAddresses}, {"Subject", longSubject}},
       {{longLine, "", "text/plain"},
        {"caf\xe9 " + longLine + "trailing space \r\n", "notes.txt", "text/plain"}}},
      {"untyped.eml", {}, {{text, "", ""}, {binary, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    session_->headers = c.headers;
    session_->parts.clear();
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const Part& part = c.parts[i];
      // The part files are written anew for each case, since the fetch of the case before has
      // removed its own.
      session_->parts.push_back({part.hasFile ? partFile("p" + std::to_string(i), part.bytes) : "",
                                 part.name, part.type});
    }
    std::string built = mailtest::readFile(fetch());
    // Only a multipart message has a boundary; a message with one part is compared as it stands.
    const size_t at = built.find("boundary=\"");
    if (at != std::string::npos) {
      // 10 is the length of the text boundary=" with its opening quote, so start is the first
      // character of the value.
      const size_t start = at + 10;
      const std::string boundary = built.substr(start, built.find('"', start) - start);
      // An empty boundary would match at every position, and the loop below would never end.
      ASSERT_FALSE(boundary.empty());
      for (size_t pos = 0; (pos = built.find(boundary, pos)) != std::string::npos;)
        built.replace(pos, boundary.size(), "BOUNDARY");
    }
    EXPECT_EQ(built, mailtest::readFile(std::string(LUMORA_TEST_SOURCE_DIR) +
                                        "/tests/data/builder/" + c.file));
  }
}

TEST_F(BuilderTest, AnEmptyListGivesHeadersOnly) {
  session_->headers = {{"From", "a@example.org"}, {"To", "b@example.org"}};
  const std::string path = fetch();
  const std::string text = mailtest::readFile(path);
  EXPECT_EQ(text.find("Content-Type"), std::string::npos) << text;
  EXPECT_EQ(text.find("MIME-Version"), std::string::npos) << text;
  // The blank line that closes the headers; end + 4 equal to the size means that nothing follows
  // it.
  const size_t end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << text;
  EXPECT_EQ(end + 4, text.size()) << text;
  EXPECT_NE(text.find("From: a@example.org\r\n"), std::string::npos) << text;
}

TEST_F(BuilderTest, LaterPartsAreAttachmentsTypedByNameUnlessTheyHaveTheirOwn) {
  // The length 8 counts the four letters and the four bytes after them, and keeps the zero byte.
  const std::string binary("%PDF\x00\x01\x02\xff", 8);
  session_->parts = {
      {partFile("p0", "The body.\r\n"), "", "text/plain"},
      {partFile("p1", binary), "report.pdf", ""},
      {partFile("p2", "caf\xe9 <b>bold</b>\r\n"), "", "text/html"},
      {partFile("p3", binary), "picture.pdf", "image/png"},
      {partFile("p4", binary), "", ""},
      {"", "nothing.txt", "text/plain"},
  };
  const std::string path = fetch();
  Parsed parsed(path);
  ASSERT_TRUE(parsed.message);
  GMimeObject* top = g_mime_message_get_mime_part(parsed.message);
  ASSERT_TRUE(GMIME_IS_MULTIPART(top));
  GMimeMultipart* multipart = GMIME_MULTIPART(top);
  EXPECT_EQ(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(top)),
            std::string("multipart/mixed"));
  EXPECT_NE(g_mime_multipart_get_boundary(multipart), nullptr);
  // The part without a path still counts: it becomes an empty attachment that keeps its name, so
  // the reader can see that something was there.
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 6);

  struct Expected {
    const char* type;         // null: no Content-Type header
    const char* disposition;  // null: none
    const char* filename;     // null: none
    const char* encoding;
    std::string content;
  };
  // The first part is the body and gets no disposition. A missing type is taken from the name, so
  // report.pdf becomes application/pdf, but a type of the part's own wins, so picture.pdf stays
  // image/png. With neither name nor type there is no Content-Type at all. The encoding follows
  // the bytes: quoted-printable for the HTML text with one 8-bit character, base64 for the data
  // with a zero byte.
  const Expected expected[] = {
      {"text/plain", nullptr, nullptr, "<none>", "The body.\r\n"},
      {"application/pdf", "attachment", "report.pdf", "base64", binary},
      {"text/html", "attachment", nullptr, "quoted-printable", "caf\xe9 <b>bold</b>\r\n"},
      {"image/png", "attachment", "picture.pdf", "base64", binary},
      {nullptr, "attachment", nullptr, "base64", binary},
      {"text/plain", "attachment", "nothing.txt", "<none>", ""},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    GMimeObject* part = g_mime_multipart_get_part(multipart, i);
    const Expected& e = expected[i];
    if (e.type) {
      // Compares only the start of the value, because parameters such as a name or character set
      // may follow the type.
      EXPECT_EQ(parsed.header(part, "Content-Type").substr(0, strlen(e.type)), e.type);
    } else {
      EXPECT_EQ(parsed.header(part, "Content-Type"), "<none>");
    }
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (e.disposition) {
      ASSERT_NE(disposition, nullptr);
      EXPECT_EQ(g_mime_content_disposition_get_disposition(disposition),
                std::string(e.disposition));
      const char* filename = g_mime_content_disposition_get_parameter(disposition, "filename");
      EXPECT_EQ(filename ? std::string(filename) : "<none>", e.filename ? e.filename : "<none>");
    } else {
      EXPECT_EQ(disposition, nullptr);
    }
    EXPECT_EQ(parsed.header(part, "Content-Transfer-Encoding"), e.encoding);
    EXPECT_EQ(Parsed::content(part), e.content);
  }
  // The part files are gone once read.
  EXPECT_EQ(mailtest::filesOf(folder_), std::vector<std::string>{"message.eml"});
}

// A part with a type of its own needs no look-up by name, so a failing one
// loses only the part that needed it.
TEST_F(BuilderTest, OnlyAnUntypedAttachmentLooksUpItsName) {
  std::vector<std::string> asked;
  // Records each extension asked for and then fails the look-up, so any part that depends on it
  // cannot be typed.
  session_->typeOf = [&](const std::string& extension) -> std::string {
    asked.push_back(extension);
    throw HRESULT(REGDB_E_CLASSNOTREG);
  };
  session_->parts = {{partFile("p0", "The body.\r\n"), "", "text/plain"},
                     {partFile("p1", "%PDF"), "typed.pdf", "application/pdf"},
                     {partFile("p2", "%PDF"), "untyped.pdf", ""}};
  Parsed parsed(fetch());
  ASSERT_TRUE(parsed.message);
  // One question for three parts, and the extension comes without its dot.
  EXPECT_EQ(asked, std::vector<std::string>{"pdf"});
  GMimeMultipart* multipart = GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.message));
  // The body and typed.pdf remain; untyped.pdf is dropped, yet the fetch as a whole still returns
  // S_OK, which fetch() checks.
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 2);
  GMimeObject* typed = g_mime_multipart_get_part(multipart, 1);
  EXPECT_EQ(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(typed)),
            std::string("application/pdf"));
  EXPECT_EQ(Parsed::content(typed), "%PDF");
}

// One MIME type table serves the session's look-ups: a later message needs
// no new one, even when none could be made any more.
int mimeTypesMade = 0;

TEST_F(BuilderTest, OneMimeTypeTableServesEveryLookUp) {
  session_->parts = {{partFile("p0", "The body.\r\n"), "", "text/plain"},
                     {partFile("p1", "%PDF"), "first.pdf", ""}};
  // This first look-up has to come before the failing factory is registered, since it is the one
  // that creates the table.
  fetch();
  DWORD cookie = 0;
  // From its registration on, an attempt to create another table is counted and fails.
  IClassFactory* failing = CComClassFactory::create([](IUnknown*, REFIID, void** object) {
    ++mimeTypesMade;
    *object = nullptr;
    return E_OUTOFMEMORY;
  });
  ASSERT_EQ(CoRegisterClassObject(CLSID_MimeTypes, failing, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The registration keeps its own reference, so the test gives up the one it got from create.
  failing->Release();
  session_->parts = {{partFile("p0", "The body.\r\n"), "", "text/plain"},
                     {partFile("p1", "%PDF"), "second.pdf", ""}};
  Parsed parsed(fetch());
  // Revoked before the assertions that follow can leave the test, so the failing factory does not
  // reach later tests.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(mimeTypesMade, 0);
  ASSERT_TRUE(parsed.message);
  GMimeMultipart* multipart = GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.message));
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 2);
  EXPECT_EQ(parsed.header(g_mime_multipart_get_part(multipart, 1), "Content-Type"),
            "application/pdf");
}

TEST_F(BuilderTest, HeadersInTheirOrderAndTheDateInUtc) {
  // Given in nearly the reverse of the order expected in the file, so the order found there must
  // come from the builder.
  session_->headers = {{"Subject", "S"},          {"bcc", "d@example.org"},
                       {"cc", "c@example.org"},   {"To", "b@example.org"},
                       {"From", "a@example.org"}, {"Date", "2026/03/08 02:30:00"},
                       {"Received-Date", "x"}};
  const std::string text = mailtest::readFile(fetch());
  size_t last = 0;
  for (const char* name : {"From: ", "To: ", "Cc: ", "Bcc: ", "Subject: ", "Date: "}) {
    const size_t at = text.find(std::string("\n") + name);
    // The very first header has no line break before it, so the search for "\n" plus the name
    // misses it. rfind with position 0 matches only at the start of the text and gives 0 for that
    // header.
    const size_t pos = text.rfind(name, 0) == 0 ? 0 : at;
    ASSERT_NE(pos, std::string::npos) << name << "\n" << text;
    EXPECT_GE(pos, last) << name << "\n" << text;
    last = pos;
  }
  // A time inside New York's daylight-saving gap stays as it is.
  EXPECT_NE(text.find("Date: Sun, 08 Mar 2026 02:30:00 +0000\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Received-Date"), std::string::npos);
}

TEST_F(BuilderTest, AnUnreadableDateIsLeftOut) {
  // A day that February lacks, month 13, hour 24, text without a date, and a good date with
  // something after it. The message is still written each time, only without the header.
  for (const char* date : {"2026/02/30 10:00:00", "2026/13/01 10:00:00", "2026/01/01 24:00:00",
                           "yesterday", "2026/01/01 10:00:00 extra"}) {
    SCOPED_TRACE(date);
    session_->headers = {{"From", "a@example.org"}, {"Date", date}};
    const std::string text = mailtest::readFile(fetch());
    EXPECT_EQ(text.find("Date:"), std::string::npos) << text;
  }
}

TEST_F(BuilderTest, AFailingHeaderMapWritesNoFile) {
  // A thrown HRESULT comes back to the caller as the return value.
  session_->headersFail = [] { throw HRESULT(E_ACCESSDENIED); };
  const std::string path = folder_ + "/message.eml";
  EXPECT_EQ(holder_->fetchRFC822("1", path, VARIANT_FALSE), E_ACCESSDENIED);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // A type local to this test, which other code cannot name in a catch clause, so only a catch-all
  // handler can turn it into E_FAIL.
  struct Odd {};
  session_->headersFail = [] { throw Odd{}; };
  EXPECT_EQ(holder_->fetchRFC822("1", path, VARIANT_FALSE), E_FAIL);
  // The headers are gathered before the file is created, so a failure leaves no empty or partial
  // file behind.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(BuilderTest, HeadersXmlInCodeUnitOrder) {
  // Capitals sort before small letters: F (0x46), S (0x53), b (0x62), c (0x63). An order that
  // ignored case would put bcc and cc before From.
  session_->headers = {{"cc", "c"}, {"bcc", "b"}, {"Subject", "S & <T>"}, {"From", "f"}};
  BSTR xml;
  ASSERT_EQ(holder_->getHeaders("1", &xml), S_OK);
  const size_t from = xml.find("name=\"From\" value=\"f\"");
  const size_t subject = xml.find("name=\"Subject\" value=\"S &amp; &lt;T&gt;\"");
  const size_t bcc = xml.find("name=\"bcc\"");
  const size_t cc = xml.find("name=\"cc\"");
  ASSERT_NE(from, std::string::npos) << xml;
  ASSERT_NE(subject, std::string::npos) << xml;
  EXPECT_LT(from, subject);
  EXPECT_LT(subject, bcc);
  EXPECT_LT(bcc, cc);
  EXPECT_NE(xml.find("<headers>"), std::string::npos) << xml;
}

TEST_F(BuilderTest, PartsXmlLeavesOutPartsWithoutAPath) {
  session_->parts = {{"/p/one", "", "text/plain"}, {"", "lost.txt", "text/plain"},
                     {"/p/two", "two.pdf", ""}};
  BSTR xml;
  // VARIANT_TRUE is -1; the value 1 is not equal to it and counts as not complete.
  ASSERT_EQ(holder_->getParts("1", 1, &xml), S_OK);
  EXPECT_FALSE(session_->lastComplete);
  EXPECT_NE(xml.find("<part path=\"/p/one\" content-type=\"text/plain\"/>"), std::string::npos)
      << xml;
  // An empty name or type leaves its attribute out instead of writing it empty: this part has no
  // content-type, and the one above no name.
  EXPECT_NE(xml.find("<part path=\"/p/two\" name=\"two.pdf\"/>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("lost.txt"), std::string::npos) << xml;
  ASSERT_EQ(holder_->getParts("1", VARIANT_TRUE, &xml), S_OK);
  EXPECT_TRUE(session_->lastComplete);
  session_->parts.clear();
  ASSERT_EQ(holder_->getParts("1", VARIANT_FALSE, &xml), S_OK);
  EXPECT_EQ(xml.find("<part "), std::string::npos) << xml;
}

TEST(AddressTest, FormatAddress) {
  struct Case {
    const char* name;
    const char* address;
    const char* expected;
  };
  // Outer quotes come off first, even doubled ones, and are put back only where needed: ""Smith,
  // Ann"" becomes Smith, Ann, whose comma then calls for one pair. A dot calls for quotes as well,
  // while letters and spaces do not. A name equal to the address is not repeated. Without an
  // address the name stands alone in quotes, unless it is an address itself; "@host" is not one.
  const Case cases[] = {
      {"", "a@example.org", "a@example.org"},
      {"Ann Smith", "a@example.org", "Ann Smith <a@example.org>"},
      {"Smith, Ann", "a@example.org", "\"Smith, Ann\" <a@example.org>"},
      {"Ann A. Smith", "a@example.org", "\"Ann A. Smith\" <a@example.org>"},
      {"a@example.org", "a@example.org", "a@example.org"},
      {"Ann", "", "\"Ann\""},
      {"@host", "", "\"@host\""},
      {"\"Ann Smith\"", "a@example.org", "Ann Smith <a@example.org>"},
      {"\"\"Smith, Ann\"\"", "a@example.org", "\"Smith, Ann\" <a@example.org>"},
      {"\"a@example.org\"", "", "a@example.org"},
      // Quotes and backslashes inside a quoted display name are escaped.
      {"Ann \"the\" Smith", "a@example.org", "\"Ann \\\"the\\\" Smith\" <a@example.org>"},
      {"C:\\Users", "a@example.org", "\"C:\\\\Users\" <a@example.org>"},
      {"back\\slash", "", "\"back\\\\slash\""},
      {"", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " | " + c.address);
    EXPECT_EQ(CMailSession::formatAddress(c.name, c.address), c.expected);
  }
}

TEST(DateTextTest, FormatDateTextIsUtc) {
  EXPECT_EQ(CMailSession::formatDateText(0), "1970/01/01 00:00:00");
  // 1773000000 is 1772928000, the start of 8 March 2026 in UTC, plus 72000 seconds, which is 20
  // hours.
  EXPECT_EQ(CMailSession::formatDateText(1773000000), "2026/03/08 20:00:00");
  // A time too far off for a calendar date gives an empty text.
  EXPECT_EQ(CMailSession::formatDateText(INT64_MAX), "");
}

// The first three checks never ask the service; every fourth does; an
// interrupted listing ends successfully, incomplete, with what it inserted.
TEST_F(BuilderTest, EveryFourthCheckAsksTheMailMonitor) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&CFakeMailService::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(CLSID_MailService, factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The registration holds its own reference to the factory.
  factory->Release();
  askedInterrupted = 0;
  answerInterrupted = false;
  for (int i = 1; i <= 3; ++i) EXPECT_NO_THROW(session_->check());
  EXPECT_EQ(askedInterrupted, 0);
  // The fourth check is the first to reach the service; the count then starts again, so the
  // listing below has three free checks before its own fourth.
  EXPECT_NO_THROW(session_->check());
  EXPECT_EQ(askedInterrupted, 1);

  answerInterrupted = true;
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr storeHolder = mailtest::newStore(&store);
  int made = 0;
  session_->listing = [&](const IMailStorePtr& s) {
    // Has no end of its own: only the exception thrown by check() leaves the loop, and
    // getMessageIDs turns it into an incomplete listing.
    for (;;) {
      s->insert(std::to_string(made++), 0, VARIANT_FALSE);
      session_->check();
    }
  };
  VARIANT_BOOL completed = VARIANT_TRUE;
  EXPECT_EQ(holder_->getMessageIDs(storeHolder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_FALSE);
  EXPECT_EQ(askedInterrupted, 2);
  // One insert before each check: "0" to "3" are in the store when the fourth check asks and is
  // told to stop.
  EXPECT_EQ(store->inserts().size(), 4u);

  // A listing that ends completes.
  session_->listing = [](const IMailStorePtr&) {};
  EXPECT_EQ(holder_->getMessageIDs(storeHolder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_TRUE);

  // A service that cannot be had counts as not interrupted.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // answerInterrupted is still true, so a check that still reached the fake service would throw.
  // Eight checks come to the service's turn twice.
  for (int i = 1; i <= 8; ++i) EXPECT_NO_THROW(session_->check());
}

// A program asked to end (its quit taken by the reading's own pumping) stops
// the listing, and the quit, with its code, is left for the thread's loop.
TEST_F(BuilderTest, AQuitStopsTheListingAndReachesTheOuterLoop) {
  CComObject<mailtest::CTestMailStore>* store = nullptr;
  IMailStorePtr storeHolder = mailtest::newStore(&store);
  int made = 0;
  session_->listing = [&](const IMailStorePtr& s) {
    // The limit of 1000 makes a quit that goes unnoticed fail the test instead of hanging it.
    for (; made < 1000; ++made) {
      // Posted before the third insert, so that message is still stored and the check after it
      // stops the listing, which gives three inserts. The third check does not ask the service, so
      // the quit is noticed without it.
      if (made == 2) PostQuitMessage(4);
      s->insert(std::to_string(made), 0, VARIANT_FALSE);
      session_->check();
    }
  };
  VARIANT_BOOL completed = VARIANT_TRUE;
  EXPECT_EQ(holder_->getMessageIDs(storeHolder, &completed), S_OK);
  EXPECT_EQ(completed, VARIANT_FALSE);
  EXPECT_EQ(store->inserts().size(), 3u);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // no wait: a lost quit fails
  EXPECT_EQ(msg.message, WM_QUIT);
  // The exit code given to PostQuitMessage travels in wParam, so the outer loop ends with the same
  // code as if the listing had never taken the message.
  EXPECT_EQ(msg.wParam, WPARAM(4));
}

}  // namespace
