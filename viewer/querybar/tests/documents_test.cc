// The result documents over a real catalog: rows of an in-process query
// runner read as documents (kinds, substituted titles and summaries,
// sizes, deletion), the documents of item nodes, the item records and the
// PIM item fields.
#include "viewer/querybar/lumoraviewdocumentado.h"

#include "session.h"

#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/ocidl.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using querybartest::pumpUntil;

namespace {

// Runs as a static initialiser, before main and so before suite setup. The comma expression yields
// true, which gives the call a variable to initialise.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

// The cast matters: toupper is defined for EOF and unsigned char values, and a plain char above
// 127 may be negative.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The folder with its last part in upper case.
std::string shifted(const std::string& folder) {
  // "/home/mail" becomes "/home/MAIL". Without a slash, npos + 1 wraps to 0, so the whole string
  // is taken as the last part.
  const size_t slash = folder.find_last_of('/');
  return folder.substr(0, slash + 1) + upper(folder.substr(slash + 1));
}

void writeFile(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary: it closes at the end of the statement, so the size on disk is final
  // when the function returns.
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A row of the fixture: its url, and its properties (absent ones are null).
struct Row {
  std::string url;
  // An entry with an empty text is not the same as no entry. The title test depends on that
  // difference.
  std::map<int, std::string> texts;  // property id of the system's set
  // A negative value leaves the property out of the row; 0 would be stored.
  int64_t messageSize = -1;
};

// Receives the runner's events for one query. Both fetchComplete and error end the wait in SetUp,
// and failed tells them apart.
class RowSink : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(RowSink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT fetchProgress(LONG, LONG, IDispatch*) override { return S_OK; }
  HRESULT fetchComplete(IDispatch*) override {
    done = true;
    return S_OK;
  }
  HRESULT error(IDispatch*, IDispatch*) override {
    // done is set here too; otherwise a failed query would keep SetUp waiting for its full 30
    // seconds.
    done = failed = true;
    return S_OK;
  }
  HRESULT cancel(IDispatch*) override { return S_OK; }
  bool done = false, failed = false;
};

// The tests of the suite share one catalog, while each test runs its own query over it. rowOf maps
// urls to row numbers as they stood after the fetch, and it is not updated when a document removes
// its row.
class DocumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    root_ = bustest::SessionEnvironment::root();
    mail_ = querybartest::userEmailFolder();
    ASSERT_FALSE(mail_.empty());
    fs::create_directories(root_ + "/catalogs");
    catalog_ = new msxtest::Catalog(querybartest::kLocalCatalog, root_ + "/catalogs/documents");
    catalog_->cacheSystemProperties();
    const std::string f = root_ + "/fixture/";
    // As the tests read them, 3 is the content type, 5 the subject, 6 the summary and 11 the
    // title. The rows differ in one detail at a time, such as a lower-case or upper-case "s"
    // before the number of a mail file.
    const std::vector<Row> rows = {
        {f + "nosubject.txt", {{3, "text/plain"}, {5, ""}, {6, "a summary"}}},
        {f + "bare.txt", {{3, "text/plain"}}},
        {f + "emptytitle.txt", {{3, "text/plain"}, {11, ""}, {5, "Subject"}}},
        {f + "titled.txt", {{3, "text/plain"}, {11, "Quarterly report"}, {6, "Sum"}}},
        {"/.eml", {{3, "message/rfc822"}}},
        {f + "long.eml", {{3, "text/plain"}}},
        {f + "rfc.msg", {{3, "message/rfc822"}}},
        {f + "UPPER.QZM", {{3, "text/plain"}}},
        {f + "UPPER2.QZM", {{3, "message/rfc822"}}},
        {mail_ + "/inbox/s100.qzm", {{3, "message/rfc822"}}, 12345},
        {shifted(mail_) + "/inbox/s101.qzm", {{3, "message/rfc822"}}, 1},
        {mail_ + "/inbox/S200.qzm", {{3, "message/rfc822"}}, 777},
        {mail_ + "/inbox/x300.qzm", {{3, "message/rfc822"}}, 5},
        {f + "person.qzcontact", {{3, "application/x-lumora-contact"}}, 612},
        {f + "item.feed", {{3, "application/x-lumora-feed-item"}}},
        {f + "disc.qzarc", {{3, "text/plain"}}},
        {f + "gone.txt", {{3, "text/plain"}}},
    };
    int64_t when = msxtest::ticks(2006, 3, 1);
    for (const Row& r : rows) {
      msxtest::Document d;
      d.path = r.url;
      // Moves the time on before it is used, so the rows have distinct, rising write times.
      d.write = when += 600000000LL;
      // Holds the word "report" that SetUp searches for, so rows without a title or summary are
      // found as well.
      d.contents = "report fixture";
      for (const auto& [id, value] : r.texts) d.values.push_back(msxtest::text(msxtest::kLumoraSet, id, value));
      if (r.messageSize >= 0) d.values.push_back(msxtest::integer(msxtest::kLumoraSet, 13, r.messageSize));
      catalog_->add(d);
    }
    // Of the rows above, these two get a file on disk. The size and removal tests need the others,
    // gone.txt and bare.txt among them, to have none.
    writeFile(f + "titled.txt", 3000);
    writeFile(mail_ + "/inbox/s100.qzm", 10);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_LumoraQuery, nullptr, CLSCTX_INPROC_SERVER, IID_ILumoraQuery,
                               reinterpret_cast<void**>(&query)),
              S_OK);
    ASSERT_EQ(CComObject<RowSink>::CreateInstance(&sink), S_OK);
    // CreateInstance hands the object out with a count of zero. This reference is the fixture's
    // own, and TearDown gives it back.
    sink->AddRef();
    // The sink is connected before execute, so that no event of the query can be missed.
    ASSERT_EQ(AtlAdvise(query, sink->GetUnknown(), DIID__ILumoraQueryEvents, &cookie), S_OK);
    MSXML2::IXMLDOMDocument2Ptr request = querybartest::makeRequest("report");
    ASSERT_EQ(query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr())), S_OK);
    ASSERT_EQ(query->execute(VARIANT_TRUE), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return sink->done; }, 30000));
    ASSERT_FALSE(sink->failed);
    LONG n = 0;
    query->get_count(&n);
    // The tests look rows up by url through this map, so they do not depend on the order in which
    // the runner returns them.
    for (long i = 0; i < n; ++i) {
      VARIANT url;
      ASSERT_EQ(query->get_row(i, _variant_t("url"), &url), S_OK);
      rowOf[std::string(_variant_t(url))] = i;
    }
  }
  void TearDown() override {
    // Disconnecting comes first, while both the query and the sink are still held.
    AtlUnadvise(query, DIID__ILumoraQueryEvents, cookie);
    sink->Release();
    query->Release();
  }

  CLumoraViewDocumentADO document(const std::string& url) {
    EXPECT_TRUE(rowOf.count(url)) << url;
    // An unknown url fails the expectation above and gives row -1. Plain rowOf[url] would insert a
    // 0 and quietly read the first row instead.
    return CLumoraViewDocumentADO(query, rowOf.count(url) ? rowOf[url] : -1);
  }
  LONG count() {
    // Starts at -1 so that a failed call cannot pass for an empty result.
    LONG n = -1;
    query->get_count(&n);
    return n;
  }

  static std::string root_, mail_;
  static msxtest::Catalog* catalog_;
  ILumoraQuery* query = nullptr;
  CComObject<RowSink>* sink = nullptr;
  DWORD cookie = 0;
  std::map<std::string, long> rowOf;
};

std::string DocumentsTest::root_, DocumentsTest::mail_;
msxtest::Catalog* DocumentsTest::catalog_ = nullptr;

}  // namespace

// An empty column and an absent one lead to different titles. An empty subject with no title gives
// "No Subject", and with neither column the url stands in. An empty title stays empty even though
// the row has the subject "Subject". A missing summary becomes the url.
TEST_F(DocumentsTest, TitlesAndSummariesFallBackAsTheRowsAllow) {
  const std::string f = root_ + "/fixture/";
  struct Case {
    std::string url, title, summary;
  } cases[] = {
      {f + "nosubject.txt", "No Subject", "a summary"},
      {f + "bare.txt", f + "bare.txt", f + "bare.txt"},
      {f + "emptytitle.txt", "", f + "emptytitle.txt"},
      {f + "titled.txt", "Quarterly report", "Sum"},
  };
  for (const Case& c : cases) {
    CLumoraViewDocumentADO doc = document(c.url);
    EXPECT_EQ(doc.getPropertyText("title"), c.title) << c.url;
    EXPECT_EQ(doc.getPropertyText("summary"), c.summary) << c.url;
    EXPECT_EQ(doc.getPropertyText("url"), c.url);
  }
  // A column the runner lacks reads as empty.
  EXPECT_EQ(document(f + "titled.txt").getProperty("no-such-column").vt, VT_EMPTY);
}

// "/.eml" is not mail despite its message/rfc822 type, while long.eml is mail by suffix and
// rfc.msg by type. Stored mail must lie in the mail folder, whose last part matches in upper case
// too. Sent mail also needs a lower-case "s" in front: s100 counts, S200 and x300 do not.
TEST_F(DocumentsTest, KindsComeFromTheUrlTheContentTypeAndTheMailFolder) {
  const std::string f = root_ + "/fixture/";
  struct Case {
    std::string url;
    bool mail, stored, sent, contact, pim, system, feed, archive;
  } cases[] = {
      {"/.eml", false, false, false, false, false, false, false, false},
      {f + "long.eml", true, false, false, false, false, false, false, false},
      {f + "rfc.msg", true, false, false, false, false, false, false, false},
      {f + "UPPER.QZM", false, false, false, false, false, false, false, false},
      {f + "UPPER2.QZM", true, false, false, false, false, false, false, false},
      {mail_ + "/inbox/s100.qzm", true, true, true, false, false, true, false, false},
      {shifted(mail_) + "/inbox/s101.qzm", true, true, true, false, false, true, false, false},
      {mail_ + "/inbox/S200.qzm", true, true, false, false, false, true, false, false},
      {mail_ + "/inbox/x300.qzm", true, true, false, false, false, true, false, false},
      {f + "person.qzcontact", false, false, false, true, true, true, false, false},
      {f + "item.feed", false, false, false, false, false, true, true, false},
      {f + "disc.qzarc", false, false, false, false, false, true, false, true},
      {f + "titled.txt", false, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    CLumoraViewDocumentADO doc = document(c.url);
    EXPECT_EQ(doc.isMail(), c.mail) << c.url;
    EXPECT_EQ(doc.isStoredMail(), c.stored) << c.url;
    EXPECT_EQ(doc.isSentMail(), c.sent) << c.url;
    EXPECT_EQ(doc.isContact(), c.contact) << c.url;
    EXPECT_EQ(doc.isPimItem(), c.pim) << c.url;
    EXPECT_EQ(doc.isSystemItem(), c.system) << c.url;
    EXPECT_EQ(doc.isFeedItem(), c.feed) << c.url;
    EXPECT_EQ(doc.isArchiveItem(), c.archive) << c.url;
  }
  // The preview questions are asked between initMimeTypes and releaseMimeTypes; the kinds above
  // need neither call.
  CLumoraViewDocument::initMimeTypes();
  EXPECT_FALSE(document(f + "person.qzcontact").canPreview());
  EXPECT_FALSE(document(f + "long.eml").canPreview());
  CLumoraViewDocument::releaseMimeTypes();
}

TEST_F(DocumentsTest, SizesComeFromTheMessageSizeOrTheFileWithSixtyFourBits) {
  const std::string f = root_ + "/fixture/";
  // Stored mail: the column, though its stub has 10 bytes.
  EXPECT_EQ(int64_t(document(mail_ + "/inbox/s100.qzm").getProperty("size")), 12345);
  _variant_t file = document(f + "titled.txt").getProperty("size");
  // The type is checked as well as the value: 3000 would fit a 32-bit variant, but a file of
  // several gigabytes would not.
  EXPECT_EQ(file.vt, VT_I8);
  EXPECT_EQ(file.llVal, 3000);
  // A PIM item: the size of the item, not of its empty stub.
  EXPECT_EQ(int64_t(document(f + "person.qzcontact").getProperty("size")), 612);
  // No file: no size, rather than a number no file supplied.
  EXPECT_EQ(document(f + "bare.txt").getProperty("size").vt, VT_EMPTY);
}

TEST_F(DocumentsTest, RemoveDeletedActsOnlyOnceTheFileIsGone) {
  const std::string f = root_ + "/fixture/";
  const LONG before = count();
  // Still there: nothing happens, the row stays.
  CLumoraViewDocumentADO present = document(f + "titled.txt");
  EXPECT_FALSE(present.removeDeleted());
  CLumoraViewDocumentADO stub = document(mail_ + "/inbox/s100.qzm");
  EXPECT_FALSE(stub.removeDeleted());
  EXPECT_EQ(count(), before);
  // A plain file that is gone: its row leaves the results.
  CLumoraViewDocumentADO gone = document(f + "gone.txt");
  // gone.txt has a row but was never written to disk, which is how the document finds it deleted.
  EXPECT_TRUE(gone.removeDeleted());
  EXPECT_EQ(count(), before - 1);
  VARIANT url;
  // The removed document's row number is read again. It must now name another row, which shows
  // that the following rows moved up.
  ASSERT_EQ(query->get_row(gone.getRow(), _variant_t("url"), &url), S_OK);
  EXPECT_NE(std::string(_variant_t(url)), f + "gone.txt");
}

TEST_F(DocumentsTest, ItemRecordsLoadOnceAndDeleteTheirDocumentsWithTheLastReference) {
  const std::string f = root_ + "/fixture/";
  // Static because the member functions of a local class cannot use the automatic variables of the
  // function around it.
  static int destroyed = 0;
  struct Counted : CLumoraViewDocumentADO {
    using CLumoraViewDocumentADO::CLumoraViewDocumentADO;
    ~Counted() override { ++destroyed; }
  };
  // The record takes over the document, so the test deletes neither of them itself.
  auto* item = new CResultItemInfo(new Counted(query, rowOf[f + "titled.txt"]), true);
  item->load();
  EXPECT_EQ(item->url, f + "titled.txt");
  EXPECT_EQ(item->title, "Quarterly report");
  EXPECT_FALSE(item->dateText.empty());
  EXPECT_GE(item->iconIndex, 0);
  // A marker: if the second load read the row again, "Quarterly report" would replace it.
  item->title = "kept";
  item->load();
  EXPECT_EQ(item->title, "kept");
  // The record starts with one reference. The count goes 1, 2, 1 and then 0, and the document must
  // go at 0 and not before. The record must not be used after that.
  item->addRef();
  item->release();
  EXPECT_EQ(destroyed, 0);
  item->release();
  EXPECT_EQ(destroyed, 1);
}

// Here a subject stands in for a missing title, and an empty title reads "No Title". A row
// document keeps an empty title as it is.
TEST(ResultDocumentTest, NodeDocumentsReadTheirAttributes) {
  struct Case {
    std::string xml, title;
  } cases[] = {
      {"<item><attribute><name>title</name><value>T</value></attribute></item>", "T"},
      {"<item><attribute><name>subject</name><value>S</value></attribute></item>", "S"},
      {"<item><attribute><name>title</name><value/></attribute></item>", "No Title"},
  };
  for (const Case& c : cases) {
    MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(false);
    dom->setProperty("SelectionLanguage", "XPath");
    ASSERT_EQ(dom->loadXML(c.xml), VARIANT_TRUE);
    CLumoraViewDocument doc(dom->get_documentElement());
    EXPECT_EQ(doc.getPropertyText("title"), c.title) << c.xml;
  }
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(false);
  dom->setProperty("SelectionLanguage", "XPath");
  dom->loadXML("<i><attribute><name>creation-time</name><value>2005-06-07T08:09:10.5</value></attribute></i>");
  _variant_t time = CLumoraViewDocument(dom->get_documentElement()).getProperty("creation-time");
  ASSERT_EQ(time.vt, VT_DATE);
  // The half second of 08:09:10.5 is dropped, so the expected time is 08:09:10.
  EXPECT_DOUBLE_EQ(time.date, msxtest::oleDate(2005, 6, 7, 8, 9, 10));
  EXPECT_EQ(CLumoraViewDocument().getProperty("title").vt, VT_EMPTY);

  // Kinds by suffix need 7 characters; feed and scratch-pad outputs then stay.
  CLumoraViewDocument doc;
  // feed and pad start as true so that an untouched output can be told from one set to false.
  // "/a.qzm" has 6 characters: contact is written as false despite the content type, and these two
  // keep their value.
  bool contact, event, note, task, feed = true, pad = true;
  doc.classify("/a.qzm", "application/x-lumora-contact", contact, event, note, task, feed, pad);
  EXPECT_FALSE(contact);
  EXPECT_TRUE(feed && pad);
  doc.classify("/p/x.qzcontact", "", contact, event, note, task, feed, pad);
  EXPECT_TRUE(contact);
  EXPECT_FALSE(feed || pad);
  // This form stores the kinds in the document. The next call must replace them, so the archive
  // kind is gone once the event is classified.
  doc.classify("/p/x.qzarc", "");
  EXPECT_TRUE(doc.isArchiveItem() && doc.isSystemItem());
  doc.classify("/p/x.qzevent", "");
  EXPECT_TRUE(doc.isEvent() && doc.isPimItem() && !doc.isArchiveItem());
}

// A failed load does not use up the one parse: the next text is still read. After a success
// further texts are ignored, so three calls leave parses at 1 and the title at "Lunch".
TEST(PimItemInfoTest, ParsesOnceAndReadsTheMisspelledType) {
  CPimItemInfo pim;
  pim.load("not xml");
  EXPECT_TRUE(pim.attempted);
  EXPECT_FALSE(pim.parsed);
  const std::string xml =
      "<item><title>Lunch</title><type>calander</type><email1>a@example.org</email1>"
      "<file-as>Doe, Ann</file-as></item>";
  pim.load(xml);
  pim.load("<item><title>Other</title></item>");
  EXPECT_TRUE(pim.parsed);
  EXPECT_EQ(pim.parses, 1);
  EXPECT_EQ(pim.title, "Lunch");
  EXPECT_EQ(pim.type, "calendar");
  EXPECT_EQ(pim.email1, "a@example.org");
  EXPECT_EQ(pim.fileAs, "Doe, Ann");
  EXPECT_EQ(pim.email2, "");
}
