// Document objects over "document" fixtures of order responses and over
// query rows: titles, kinds, sizes, pictures, PIM details, preview, opening
// and clean-up, with the tools library's MIME types.
#include "visualview/host/documents.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/com/object.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/document.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/textwidgets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvdocs-test", kWithBus) {}
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(LUMORA_QORTOOLS, false, &err)) << err;
  }
};
const auto* const session = ::testing::AddGlobalTestEnvironment(new Session);

// What the stand-in managers were asked, in order.
std::mutex g_callsLock;
std::vector<std::string> g_calls;

void record(const std::string& call) {
  std::lock_guard<std::mutex> hold(g_callsLock);
  g_calls.push_back(call);
}

std::vector<std::string> takeCalls() {
  std::lock_guard<std::mutex> hold(g_callsLock);
  return std::exchange(g_calls, {});
}

class CRecordingMailManager : public CComObjectRootEx<CComMultiThreadModel>,
                              public IDispatchImpl<IMailManager> {
 public:
  BEGIN_COM_MAP(CRecordingMailManager)
  COM_INTERFACE_ENTRY(IMailManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CRecordingMailManager)
  HRESULT deleteMessage(BSTR path) override {
    record("deleteMessage " + path);
    std::remove(path.c_str());
    return S_OK;
  }
  HRESULT openEnabledSession(IMailSession**) override { return E_NOTIMPL; }
  HRESULT openSession(BSTR, IMailSession**) override { return E_NOTIMPL; }
  HRESULT sendFile(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT key2stub(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT stub2key(BSTR, BSTR*) override { return E_NOTIMPL; }
};

class CRecordingPimManager : public CComObjectRootEx<CComMultiThreadModel>,
                             public IDispatchImpl<IPimManager> {
 public:
  BEGIN_COM_MAP(CRecordingPimManager)
  COM_INTERFACE_ENTRY(IPimManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CRecordingPimManager)
  HRESULT deleteItem(BSTR path) override {
    record("deleteItem " + path);
    return S_OK;  // the stub stays: the item is not gone
  }
  HRESULT openEnabledSession(IPimSession**) override { return E_NOTIMPL; }
  HRESULT openSession(BSTR, IPimSession**) override { return E_NOTIMPL; }
  HRESULT key2stub(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT stub2key(BSTR, BSTR*) override { return E_NOTIMPL; }
};

void registerStandIn(REFCLSID clsid, CComClassFactory::Creator creator) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(creator);
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  factory->Release();
}

class CRecordingShell : public CViewShell {
 public:
  bool openDocument(const std::string& path) override {
    calls.push_back("open " + path);
    return opens;
  }
  void exploreDocument(const std::string& path) override { calls.push_back("explore " + path); }
  void openAddress(const std::string& address) override { calls.push_back("address " + address); }
  void showError(const std::string& text) override { calls.push_back("error " + text); }
  bool opens = true;
  std::vector<std::string> calls;
};

struct Attribute {
  std::string name;
  std::string value;
};

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// A "document" element as the broker merges it, in a response of its own.
MSXML2::IXMLDOMNodePtr documentNode(const std::vector<Attribute>& attributes) {
  std::string xml = "<response><server merged='yes'><document><meta-data><attributes>";
  for (const Attribute& a : attributes) {
    xml += "<attribute><name>" + a.name + "</name><value>" + escaped(a.value) + "</value></attribute>";
  }
  xml += "</attributes></meta-data></document></server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(xml), VARIANT_TRUE) << xml;
  return dom->selectSingleNode("//document");
}

// A query row as the query object hands it out: the row document.
MSXML2::IXMLDOMNodePtr rowNode(const std::vector<Attribute>& attributes) {
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(false);
  dom->loadXML("<row/>");
  MSXML2::IXMLDOMElementPtr row = dom->get_documentElement();
  for (const Attribute& a : attributes) row->setAttribute(a.name, _variant_t(a.value));
  return dom;
}

class DocumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    registerStandIn(CLSID_MailManager, &CRecordingMailManager::_CreateInstance);
    registerStandIn(CLSID_PimManager, &CRecordingPimManager::_CreateInstance);
  }
  static void TearDownTestSuite() {
    setViewMimeTypes(nullptr);
    CoUninitialize();
  }
  void SetUp() override {
    root_ = bustest::SessionEnvironment::root() + "/docs";
    fs::create_directories(root_ + "/mail");
    fs::create_directories(root_ + "/files");
    setUserEmailPath(root_ + "/mail");
    appData_ = root_ + "/appdata";
    setApplicationDataPathResolver([this] { return std::optional<std::string>(appData_); });
    ASSERT_EQ(mime_.CreateInstance("Qortools.MimeTypes"), S_OK);
    setViewMimeTypes(mime_);
    setViewShell(&shell_);
    takeCalls();
  }
  void TearDown() override {
    setViewShell(nullptr);
    setViewMimeTypes(nullptr);
    setApplicationDataPathResolver(nullptr);
    setUserEmailPath("");
    fs::remove_all(root_);
  }
  std::string put(const std::string& name, const std::string& text = "x") {
    const std::string path = root_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::string glyphOr(const std::string& type, const std::string& fallback) {
    const std::string name = glyphName(type);
    return name.empty() ? fallback : name;
  }
  std::string glyphName(const std::string& type) {
    BSTR name;
    EXPECT_EQ(mime_->getGlyphName(type, &name), S_OK);
    return name;
  }

  std::string root_;
  std::string appData_;
  IMimeTypesPtr mime_;
  CRecordingShell shell_;
};

TEST_F(DocumentsTest, AttributesAreReadFromTheFirstNameMatchAtAnyDepth) {
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  ASSERT_EQ(dom->loadXML("<document><meta-data><attributes>"
                         "<attribute><name>title</name><value>First</value></attribute>"
                         "<attribute><name>title</name><value>Second</value></attribute>"
                         "<attribute><name>summary</name></attribute>"
                         "<attribute><name>content-type</name><value/></attribute>"
                         "<attribute><value>Before <b>its</b> name</value><name>author</name><value>Later</value>"
                         "</attribute></attributes><deeper><more><attribute><name>file-path</name>"
                         "<value>/deep/x.txt</value></attribute></more></deeper></meta-data></document>"),
            VARIANT_TRUE);
  CAttributeDocument base(dom->get_documentElement());
  EXPECT_TRUE(base.hasNode());
  EXPECT_EQ(base.getTitle(), "First");
  EXPECT_EQ(base.getSummary(), "");
  EXPECT_EQ(base.getContentType(), "");
  EXPECT_EQ(base.getPath(), "/deep/x.txt");
  EXPECT_EQ(base.getAttribute("author"), "Before its name");
  EXPECT_EQ(base.getAttribute("missing"), "");
  EXPECT_EQ(base.getGlyphPath(), "glance\\document.gif");
  EXPECT_EQ(base.getThumbnail(), "thumbnails\\generic-tn.png");
  EXPECT_EQ(base.getDefaultThumbnailPath(), base.getThumbnail());
  EXPECT_FALSE(base.open());
  EXPECT_FALSE(base.removeIfMissing());
  EXPECT_TRUE(shell_.calls.empty());

  CAttributeDocument none(nullptr);
  EXPECT_FALSE(none.hasNode());
  EXPECT_THROW(none.findAttribute("title"), _com_error);
  EXPECT_EQ(none.getTitle(), "");
  EXPECT_EQ(none.getGlyphPath(), "glance\\document.gif");
  EXPECT_EQ(none.getThumbnail(), "thumbnails\\generic-tn.png");
}

TEST_F(DocumentsTest, Titles) {
  const struct {
    std::vector<Attribute> attributes;
    const char* title;
  } cases[] = {
      {{{"title", "Annual report"}, {"subject", "s"}, {"url", "/a/b.txt"}}, "Annual report"},
      {{{"title", ""}, {"subject", "Lunch"}}, "Lunch"},
      {{{"subject", ""}, {"url", "/a/b.txt"}}, "No Subject"},
      {{{"url", "/home/u/docs/tax 2003.pdf"}}, "tax 2003.pdf"},
      {{{"url", "/home/u/docs/README"}}, "README"},
      {{{"summary", "nothing else"}}, "No Title"},
  };
  for (const auto& c : cases) {
    CResultDocument result(documentNode(c.attributes));
    EXPECT_EQ(result.getTitle(), c.title);
    CQueryRowDocument row(rowNode(c.attributes));
    EXPECT_EQ(row.getTitle(), c.title);
  }
}

TEST_F(DocumentsTest, KindsByPathAndType) {
  const std::string mail = root_ + "/mail/";
  const struct {
    std::string path;
    const char* type;
    bool isMail, stored, sent, contact, event, note, task, feed, scratch, archive;
  } cases[] = {
      {mail + "s0001.qzm", "", true, true, true, false, false, false, false, false, false, false},
      {mail + "S0001.qzm", "", true, true, false, false, false, false, false, false, false, false},
      {mail + "r0001.eml", "", true, true, false, false, false, false, false, false, false, false},
      {"/elsewhere/s1.qzm", "", true, false, false, false, false, false, false, false, false, false},
      {"/x/message", "message/rfc822", true, false, false, false, false, false, false, false, false, false},
      {"a.eml", "message/rfc822", false, false, false, false, false, false, false, false, false, false},
      {"/p/1.qzcontact", "", false, false, false, true, false, false, false, false, false, false},
      {"/p/1.qzevent", "", false, false, false, false, true, false, false, false, false, false},
      {"/p/1.qznote", "", false, false, false, false, false, true, false, false, false, false},
      {"/p/1.qztask", "", false, false, false, false, false, false, true, false, false, false},
      {"/p/item", "application/x-lumora-task", false, false, false, false, false, false, true, false, false, false},
      {"/p/ab", "application/x-lumora-contact", false, false, false, false, false, false, false, false, false, false},
      {"/f/1.qzitem", "application/x-lumora-feed-item", false, false, false, false, false, false, false, true, false, false},
      {"/s/pad.txt", "application/x-lumora-scratchpad", false, false, false, false, false, false, false, false, true, false},
      {"/z/a.zip#x", "application/x-lumora-archive-item", false, false, false, false, false, false, false, false, false, true},
      {"/d/report.pdf", "application/pdf", false, false, false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type);
    CResultDocument d(documentNode({{"url", c.path}, {"content-type", c.type}}));
    EXPECT_EQ(d.isMail(), c.isMail);
    EXPECT_EQ(d.isStoredMail(), c.stored);
    EXPECT_EQ(d.isSentMail(), c.sent);
    EXPECT_EQ(d.isPimItem(), c.contact || c.event || c.note || c.task);
    EXPECT_EQ(d.isContact(), c.contact);
    EXPECT_EQ(d.isEvent(), c.event);
    EXPECT_EQ(d.isNote(), c.note);
    EXPECT_EQ(d.isTask(), c.task);
    EXPECT_EQ(d.isFeedItem(), c.feed);
    EXPECT_EQ(d.isScratchpadNote(), c.scratch);
    EXPECT_EQ(d.isArchiveItem(), c.archive);
    EXPECT_TRUE(d.isDocument());
  }
}

TEST_F(DocumentsTest, SizesAndSummaries) {
  const std::string stored = put("mail/r1.qzm", "stub text");
  const std::string file = put("files/notes.txt", std::string(1536, 'a'));
  // A sparse file of 5 GiB: the size needs more than 32 bits.
  const std::string huge = root_ + "/files/huge.bin";
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
    ::close(fd);
  }
  const struct {
    std::vector<Attribute> attributes;
    const char* size;
    const char* sizeText;
    const char* summary;
  } cases[] = {
      {{{"url", stored}, {"message-size", "2048"}}, "2048", "2.0 KB", ""},
      {{{"url", file}, {"content-length", "1"}}, "1536", "1.5 KB", nullptr},
      {{{"url", huge}}, "5368709120", "5.0 GB", nullptr},
      {{{"url", root_ + "/files/gone.txt"}}, "0", "0 bytes", nullptr},
      {{{"url", file}, {"summary", "A summary"}}, "1536", "1.5 KB", "A summary"},
      {{{"url", "/f/1.qzitem"}, {"content-type", "application/x-lumora-feed-item"}}, "0", "0 bytes", ""},
      {{{"url", "/s/pad"}, {"content-type", "application/x-lumora-scratchpad"}}, "0", "0 bytes", ""},
      // An empty stub whose item the index measured.
      {{{"url", file}, {"message-size", "612"}, {"summary", "Ferrow, Ada"}}, "612", "612 bytes", "Ferrow, Ada"},
  };
  for (const auto& c : cases) {
    CResultDocument d(documentNode(c.attributes));
    SCOPED_TRACE(d.getPath());
    EXPECT_EQ(d.getSize(), c.size);
    EXPECT_EQ(d.getSizeText(), c.sizeText);
    // Other documents are summed up by their path.
    EXPECT_EQ(d.getSummary(), c.summary ? std::string(c.summary) : d.getPath());
  }
}

TEST_F(DocumentsTest, GlyphsOfMailAndOfTypes) {
  const std::string mail = root_ + "/mail/";
  const struct {
    std::string path;
    std::string type;
    const char* attachments;
    std::string glyph;
  } cases[] = {
      {mail + "r1.qzm", "", "0", "glance\\mailIn.png"},
      {mail + "r1.qzm", "", "", "glance\\mailIn.png"},
      {mail + "r1.qzm", "", "many", "glance\\mailIn.png"},
      {mail + "r1.qzm", "", "2", "glance\\mailInAttach.png"},
      {mail + "s1.qzm", "", "1", "glance\\mailOutAttach.png"},
      {mail + "s1.qzm", "", "0", "glance\\mailOut.png"},
      {"/elsewhere/s1.eml", "", "3", "glance\\mailInAttach.png"},
      {"/d/report.pdf", "application/pdf", "", "glance\\" + glyphName("application/pdf")},
      {"/d/thing", "", "", "glance\\document.gif"},
      {"/d/thing", "nothing/known-here", "", "glance\\" + glyphOr("nothing/known-here", "document.gif")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type + " " + c.attachments);
    CResultDocument d(documentNode({{"url", c.path}, {"content-type", c.type}, {"num-attachments", c.attachments}}));
    EXPECT_EQ(d.getGlyphPath(), c.glyph);
  }
  ASSERT_NE(glyphName("application/pdf"), "");
  // Without the MIME types object every type has the plain glyph.
  setViewMimeTypes(nullptr);
  CResultDocument pdf(documentNode({{"url", "/d/report.pdf"}, {"content-type", "application/pdf"}}));
  EXPECT_EQ(pdf.getGlyphPath(), "glance\\document.gif");
}

TEST_F(DocumentsTest, ThumbnailFilesAndDefaults) {
  CResultDocument d(documentNode({{"id", "abcdef12345"}, {"catalog-type", "files"}, {"content-type", "application/pdf"}}));
  const std::string file = appData_ + "/thumbnails/files/345/abcdef12.jpg";
  EXPECT_EQ(d.getThumbnailFile(), file);
  BSTR pdfThumbnail;
  ASSERT_EQ(mime_->getDefaultThumbnailName("application/pdf", &pdfThumbnail), S_OK);
  ASSERT_NE(pdfThumbnail, "");
  EXPECT_EQ(d.getDefaultThumbnailPath(), "thumbnails\\" + pdfThumbnail);
  EXPECT_EQ(d.getThumbnail(), "thumbnails\\" + pdfThumbnail);
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "jpeg";
  EXPECT_EQ(d.getThumbnail(), file);

  const struct {
    const char* type;
    const char* thumbnail;
  } defaults[] = {
      {"application/zip", "thumbnails\\generic-tn.png"},
      {"application/octet-stream", "thumbnails\\generic-tn.png"},
      {"no-slash", "thumbnails\\generic-tn.png"},  // the MIME types object refuses it
  };
  for (const auto& c : defaults) {
    CResultDocument t(documentNode({{"content-type", c.type}}));
    EXPECT_EQ(t.getDefaultThumbnailPath(), c.thumbnail) << c.type;
    EXPECT_EQ(t.getThumbnailFile(), "");
  }
  CResultDocument noCatalog(documentNode({{"id", "abcdef12345"}}));
  EXPECT_EQ(noCatalog.getThumbnailFile(), "");
}

TEST_F(DocumentsTest, ForeignIdsAndCatalogTypesNameNoThumbnailFile) {
  const struct {
    const char* id;
    const char* catalogType;
  } cases[] = {
      {"../../../etc/passwd", "files"}, {"abc/def", "files"},  {"abc..def", "files"},
      {"C:abcdef", "files"},            {"abc\x7f" "def", "files"},             {"abc\tdef", "files"}, {"abc\\def", "files"},
      {"abcdef", ".."},                  {"abcdef", "a/b"},     {"abcdef", "c:"},
      {"abcdef", "files\n"},             {"ab", "files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " | " + c.catalogType);
    CResultDocument d(documentNode({{"id", c.id}, {"catalog-type", c.catalogType}, {"content-type", "application/zip"}}));
    EXPECT_ANY_THROW(d.getThumbnailFile());
    EXPECT_EQ(d.getThumbnail(), "thumbnails\\generic-tn.png");
  }
  EXPECT_FALSE(fs::exists(appData_ + "/thumbnails"));
}

TEST_F(DocumentsTest, PimDetailsOfEveryField) {
  static const char* const names[] = {
      "title",          "body",          "categories",    "contacts",     "type",           "file-as",
      "full-name",      "first-name",    "last-name",     "job-title",    "company-name",   "business-fax",
      "business-phone", "home-phone",    "mobile-phone",  "email1",       "email2",         "email3",
      "business-address", "home-address", "other-address", "mailing-address", "web-page",   "location",
      "due-date",       "start-date",    "priority",      "status"};
  static_assert(sizeof names / sizeof names[0] == CPimDetails::kFieldCount);
  std::string summary = "<item>";
  for (const char* name : names) {
    summary += std::string("<") + name + ">" + (std::string(name) == "type" ? "calander" : "v-" + std::string(name)) +
               "</" + name + ">";
  }
  summary += "</item>";
  CResultDocument d(documentNode({{"url", "/pim/1.qzevent"}, {"summary", summary}}));
  ASSERT_TRUE(d.isPimItem());
  EXPECT_TRUE(d.details.loaded);
  EXPECT_TRUE(d.details.valid);
  for (int i = 0; i < CPimDetails::kFieldCount; ++i) {
    const std::string expected = std::string(names[i]) == "type" ? "calendar" : "v-" + std::string(names[i]);
    EXPECT_EQ(*d.details.field(i), expected) << names[i];
  }
  EXPECT_EQ(d.getSummary(), "v-body");

  CResultDocument capital(documentNode({{"url", "/pim/2.qztask"}, {"summary", "<item><type>Calander</type></item>"}}));
  ASSERT_TRUE(capital.isPimItem());
  EXPECT_EQ(capital.details.type, "Calander");
  EXPECT_EQ(capital.getSummary(), "");

  CResultDocument notXml(documentNode({{"url", "/pim/3.qznote"}, {"summary", "plain words"}}));
  ASSERT_TRUE(notXml.isPimItem());
  EXPECT_TRUE(notXml.details.loaded);
  EXPECT_FALSE(notXml.details.valid);
  for (int i = 0; i < CPimDetails::kFieldCount; ++i) EXPECT_EQ(*notXml.details.field(i), "");
  EXPECT_EQ(notXml.getSummary(), "");
}

TEST_F(DocumentsTest, PreviewIsForFilesOfPreviewableTypes) {
  VARIANT_BOOL pdf = VARIANT_FALSE;
  ASSERT_EQ(mime_->isPreviewEnabled("application/pdf", &pdf), S_OK);
  const struct {
    std::string path;
    const char* type;
    bool preview;
  } cases[] = {
      {root_ + "/mail/r1.qzm", "application/pdf", false},
      {"/pim/1.qzcontact", "application/pdf", false},
      {"/f/1.qzitem", "application/x-lumora-feed-item", false},
      {"/d/report.pdf", "application/pdf", pdf == VARIANT_TRUE},
      {"/d/thing.xyz", "nothing/known-here", false},
  };
  for (const auto& c : cases) {
    CResultDocument d(documentNode({{"url", c.path}, {"content-type", c.type}}));
    EXPECT_EQ(d.isPreviewable(), c.preview) << c.path;
  }
  setViewMimeTypes(nullptr);
  CResultDocument d(documentNode({{"url", "/d/report.pdf"}, {"content-type", "application/pdf"}}));
  EXPECT_THROW(d.isPreviewable(), _com_error);
}

TEST_F(DocumentsTest, QueryRowsReadTheirAttributesAndDates) {
  CQueryRowDocument row(rowNode({{"url", "/d/report.pdf"},
                                 {"content-type", "application/pdf"},
                                 {"creation-time", "2004-03-05 06:07:08"},
                                 {"id", "abcdef12345"},
                                 {"catalog-type", "files"}}));
  EXPECT_EQ(row.getPath(), "/d/report.pdf");
  EXPECT_EQ(row.getTitle(), "report.pdf");
  EXPECT_EQ(row.getAttribute("missing"), "");
  EXPECT_TRUE(row.findAttribute("url"));
  EXPECT_FALSE(row.findAttribute("missing"));
  EXPECT_EQ(row.getCreationTime(), "2004-03-05T06:07:08.000000000");
  EXPECT_EQ(row.getThumbnailFile(), appData_ + "/thumbnails/files/345/abcdef12.jpg");

  CQueryRowDocument notADate(rowNode({{"creation-time", "next week"}}));
  EXPECT_EQ(notADate.getCreationTime(), "");
  EXPECT_THROW(CQueryRowDocument(nullptr), _com_error);
}

TEST_F(DocumentsTest, OpenGoesThroughTheDesktopAndReportsAFailure) {
  CResultDocument d(documentNode({{"url", "/d/report.pdf"}}));
  EXPECT_TRUE(d.open());
  shell_.opens = false;
  EXPECT_FALSE(d.open());
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"open /d/report.pdf", "open /d/report.pdf",
                                                     "error Failed to open document."}));
}

TEST_F(DocumentsTest, RemoveIfMissingAsksTheManagersOnlyForMissingStubs) {
  const std::string storedHere = put("mail/r1.qzm");
  const std::string storedGone = root_ + "/mail/r2.qzm";
  const std::string pimHere = put("pim/1.qzcontact");
  const std::string pimGone = root_ + "/pim/2.qzcontact";
  const std::string fileGone = root_ + "/files/gone.txt";
  const struct {
    std::string path;
    bool result;
    std::vector<std::string> calls;
  } cases[] = {
      {storedHere, false, {}},
      {storedGone, true, {"deleteMessage " + storedGone}},
      {pimHere, false, {}},
      {pimGone, true, {"deleteItem " + pimGone}},
      {fileGone, true, {}},
  };
  for (const auto& c : cases) {
    CResultDocument d(documentNode({{"url", c.path}}));
    EXPECT_EQ(d.removeIfMissing(), c.result) << c.path;
    EXPECT_EQ(takeCalls(), c.calls) << c.path;
  }
}

TEST_F(DocumentsTest, FeedItemLinksComeOnlyFromLocalStubsAndWebAddresses) {
  const struct {
    const char* stub;
    const char* link;
  } cases[] = {
      {"<item><link>http://example.org/a?b=1</link></item>", "http://example.org/a?b=1"},
      {"<item><link>  HTTPS://example.org/x\n</link></item>", "HTTPS://example.org/x"},
      {"<item><link>javascript:alert(1)</link></item>", ""},
      {"<item><link>file:///etc/passwd</link></item>", ""},
      {"<item><link>ftp://example.org/</link></item>", ""},
      {"<item><title>no link</title></item>", ""},
      {"<item><other><link>http://nested.example/</link></other></item>", ""},
      {"<!DOCTYPE item [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><item><link>http://a/&e;</link></item>", ""},
      {"not xml", ""},
  };
  for (const auto& c : cases) {
    const std::string stub = put("feeds/1.qzitem", c.stub);
    EXPECT_EQ(readFeedItemLink(stub), c.link) << c.stub;
  }
  EXPECT_EQ(readFeedItemLink(root_ + "/feeds/missing.qzitem"), "");
  EXPECT_EQ(readFeedItemLink("file://" + put("feeds/2.qzitem", "<item><link>http://a/</link></item>")), "");
  EXPECT_EQ(readFeedItemLink("http://example.org/stub.xml"), "");
  EXPECT_EQ(readFeedItemLink(root_ + "/feeds/2.qzitem"), "http://a/");
}

// The stub's path comes with the result: what is no stub-sized regular
// file is not read (a device would fill the memory, a pipe never end).
TEST_F(DocumentsTest, FeedItemLinksAreReadOnlyFromRegularFilesOfAStubsSize) {
  const std::string link = "<item><link>http://example.org/big</link><description>";
  ASSERT_EQ(readFeedItemLink(put("feeds/large.qzitem", link + std::string(600 * 1024, 'x') + "</description></item>")), "");
  EXPECT_EQ(readFeedItemLink(put("feeds/small.qzitem", link + std::string(100 * 1024, 'x') + "</description></item>")),
            "http://example.org/big");
  const std::string fifo = root_ + "/feeds/pipe.qzitem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = root_ + "/feeds/folder.qzitem";
  fs::create_directories(folder);
  for (const std::string& path : {fifo, std::string("/dev/zero"), folder}) EXPECT_EQ(readFeedItemLink(path), "") << path;
}

}  // namespace
