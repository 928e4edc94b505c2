// Documents indexed through the content index (ciservice and its filter
// host on the session's own bus) with the filter library registered: each
// document keeps its own text and gains the system's properties from the
// proxy filter.
#include "filters_env.h"

#include "filters/filekeywords.h"
#include "filters/lumorafilter.h"
#include "filters/proxyfilter.h"
#include "filters/regutil.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "platform/com/testing/bustest.h"
#include "platform/db/ado.h"
#include "platform/index/client.h"
#include "platform/index/filter.h"
#include "platform/index/config.h"
#include "platform/win/registry.h"
#include "runtime/pipeclients.h"
#include "runtime/testing/fetchserver.h"

#include <gsf/gsf-doc-meta-data.h>
#include <gsf/gsf-meta-names.h>
#include <gsf/gsf-msole-utils.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace filterstest;
namespace client = ci::client;

// One name for the catalog in system.xml, in the index and in the SQL of found(). They have to
// agree, or the proxy would not take the documents for the system's own.
constexpr const char kCatalog[] = "FilterTest";
// Written without braces, as the registry value names need it. property() adds the braces that the
// catalog's database uses.
constexpr const char kLumoraSet[] = "AA69B8CB-2620-4097-81F9-1CC3D0E15C2C";
// The standard summary information set, in which id 5 is the keywords.
constexpr const char kSummarySet[] = "F29F85E0-4FF9-1068-AB91-08002B27B3D9";

// The same set as kLumoraSet, as a GUID to compare chunk attributes with. The two must be changed
// together.
GUID qorfiltersSet() { return makeGuid("AA69B8CB-2620-4097-81F9-1CC3D0E15C2C"); }

// Builds a small OLE compound file: a "WordDocument" stream of 2048 filler bytes, and a summary
// information stream whose one property is the keywords. An empty `keywords` still gives a
// compound file with that stream.
void writeCompoundFile(const std::string& path, const std::string& keywords) {
  gsf_init();
  GsfOutput* out = gsf_output_stdio_new(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  GsfOutfile* ole = gsf_outfile_msole_new(out);
  GsfOutput* body = gsf_outfile_new_child(ole, "WordDocument", FALSE);
  const std::string bytes(2048, 'w');
  gsf_output_write(body, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
  gsf_output_close(body);
  g_object_unref(body);
  GsfDocMetaData* meta = gsf_doc_meta_data_new();
  GValue* value = g_new0(GValue, 1);
  g_value_init(value, G_TYPE_STRING);
  g_value_set_string(value, keywords.c_str());
  // The meta data takes over both the name and the value, so the name is duplicated and neither is
  // freed here.
  gsf_doc_meta_data_insert(meta, g_strdup(GSF_META_NAME_KEYWORDS), value);
  // The standard stream name starts with the byte 5. An octal escape takes at most three digits,
  // so the "S" after it stays a letter.
  GsfOutput* summary = gsf_outfile_new_child(ole, "\005SummaryInformation", FALSE);
  gsf_doc_meta_data_write_to_msole(meta, summary, FALSE);
  gsf_output_close(summary);
  g_object_unref(summary);
  g_object_unref(meta);
  // The children were closed before their container. Closing the container completes the compound
  // file, so it must come before the references are dropped.
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(out);
}

// The suite shares one session, one catalog and one folder of documents, filtered once before the
// first test. Tests look at the result in two ways: through the catalog's database (property,
// match), or by driving a proxy in this process over the same files (ProxyRun).
class IndexingTest : public ::testing::Test {
 protected:
  // The order matters: documents, repository folder, PIM server and property registrations must
  // all be in place before indexFolder sets the indexer to work.
  static void SetUpTestSuite() {
    startServices(kCatalog);
    docs_ = newFolder("docs");
    writeFixtures();
    // The PIM server of the source monitors, as the PIM filter in the filter
    // host fetches a contact behind its empty stub into the repository.
    {
      IqorPropertiesPtr settings;
      ASSERT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
      ASSERT_EQ(settings->setXPath("/*/repository/user/@location", _variant_t(newFolder("repository"))), S_OK);
    }
    // Whatever is asked for, the server saves kContact. The contact file in the documents folder
    // is empty, so any of this text found in the index has come through here.
    pimServer_ = std::make_unique<fetchtest::FetchServer>(
        kPimServerPipe, kPimServerReadyEvent, [](const std::string&, const std::string& save) {
          writeFile(save, kContact);
          return S_OK;
        });
    // The same folder that systemSettings() names as the catalog's location.
    const std::string location = newFolder("catalogs");
    client::createCatalog(kCatalog, location);
    location_ = location;
    registerProperties();
    // A failed ASSERT inside indexFolder returns from that function only. This wrapper makes it
    // end the set-up here too.
    ASSERT_NO_FATAL_FAILURE(indexFolder(kCatalog, docs_));
  }

  // The indexer stops first, as its filter host may still be asking the PIM server for an item.
  static void TearDownTestSuite() {
    filterstest::stopIndexer();
    pimServer_.reset();
  }

  // The logs cover the whole program so far, so they are printed only for a test that failed.
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- filter logs:\n" << filterLogs() << "----\n";
  }

  // Registers the properties that the tests read back from the catalog. Each value name is the
  // set, a blank and the id, such as kLumoraSet followed by " 3".
  static void registerProperties() {
    HKEY key = nullptr;
    const std::string path =
        std::string(ci::kContentIndexKey) + "\\Catalogs\\" + kCatalog + "\\Properties";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto add = [key](const std::string& name, const char* value) {
      RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     DWORD(strlen(value) + 1));
    };
    // These are the text fields that the field map marks index="true". Ids 13 and 16 are marked
    // "false" there, and id 2 is not a text field.
    for (int id : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 19})
      add(std::string(kLumoraSet) + " " + std::to_string(id), "31,4,1,1");
    add(std::string(kSummarySet) + " 5", "31,4,1,1");
    RegCloseKey(key);
  }

  // Each document is there for a particular rule: a plain file with tags, a compound file, a mail
  // with attachments and an upper-case extension, a mail without a subject, a titled page, nested
  // XML, and a contact that has to be fetched.
  static void writeFixtures() {
    writeFile(docs_ + "/notes.txt", "alpha bravo charlie\n");
    // The length, 15, is that of the text without a closing zero. The tags are written before
    // chmod, as setting a user attribute needs write permission on the file.
    ASSERT_EQ(setxattr((docs_ + "/notes.txt").c_str(), "user.xdg.tags", "project, urgent", 15, 0), 0);
    // This is what makes the "read-only" part of the attributes field expected for this file.
    chmod((docs_ + "/notes.txt").c_str(), 0444);
    writeCompoundFile(docs_ + "/report.doc", "budget quarterly");
    // Three parts: the message text, a PDF with a file name and a binary part without one. The
    // last is there for the placeholder name in the attachment list.
    writeFile(docs_ + "/MAIL.EML",
              "From: Alice <alice@example.com>\r\nTo: Bob <bob@example.org>\r\n"
              "Subject: Quarterly invoice\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
              "--b1\r\nContent-Type: text/plain\r\n\r\nfoxtrot golf\r\n"
              "--b1\r\nContent-Type: application/pdf\r\n"
              "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n%PDF-1.4\r\n"
              "--b1\r\nContent-Type: application/octet-stream\r\n\r\nxyz\r\n--b1--\r\n");
    // No Subject line, for the "[No Subject]" title.
    writeFile(docs_ + "/untitled.eml",
              "From: Carol <carol@example.com>\r\nContent-Type: text/plain\r\n\r\nhotel india\r\n");
    writeFile(docs_ + "/page.htm",
              "<html><head><title>Annual Report</title></head><body><p>lima mike</p></body></html>");
    // Text at two depths, so that a filter reading just the root element's own text would miss
    // "kilo".
    writeFile(docs_ + "/data.xml", "<root>juliet<child>kilo</child></root>");
    std::filesystem::create_directories(docs_ + "/pim");
    writeFile(docs_ + "/pim/ada.qzcontact", "");
  }

  static constexpr char kContact[] =
      "<contact><title>Ferrow, Ada</title><status>met</status><email>ada@example.org</email></contact>";
  static std::unique_ptr<fetchtest::FetchServer> pimServer_;

  // The value of property `id` of `set` for `name` in the catalog; "<none>"
  // when the document has none.
  static std::string property(const std::string& name, const char* set, int id) {
    // Needs two queries, because the catalog keeps each property in a column of `documents` and
    // the `properties` table says which. The database is opened read-only, as the indexer owns it.
    sqlite3* db = nullptr;
    sqlite3_open_v2(ci::config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY,
                    nullptr);
    sqlite3_stmt* st = nullptr;
    std::string col, value = "<none>";
    sqlite3_prepare_v2(db, "SELECT col FROM properties WHERE propset = ? AND propid = ?", -1, &st,
                       nullptr);
    const std::string braced = std::string("{") + set + "}";
    sqlite3_bind_text(st, 1, braced.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, id);
    if (sqlite3_step(st) == SQLITE_ROW) col = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (!col.empty()) {
      // A column name cannot be a bound parameter, so it is put into the SQL text. The path is
      // still bound.
      sqlite3_prepare_v2(db, ("SELECT " + col + " FROM documents WHERE path = ?").c_str(), -1, &st,
                         nullptr);
      const std::string path = docs_ + "/" + name;
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
  }

  static std::string lumora(const std::string& name, int id) { return property(name, kLumoraSet, id); }

  // Runs a full-text match on the `content` table, whose row ids are the `docid` values of
  // `documents`. It bypasses the query provider that found() uses, so it tests what was stored and
  // not how it is queried.
  static std::set<std::string> match(const std::string& words) {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(ci::config::databasePath(location_).c_str(), &db, SQLITE_OPEN_READONLY,
                    nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT path FROM documents WHERE docid IN (SELECT rowid FROM content "
                       "WHERE content MATCH ?)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, words.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  static std::string docs_;
  static std::string location_;
};

std::string IndexingTest::docs_;
std::string IndexingTest::location_;
std::unique_ptr<fetchtest::FetchServer> IndexingTest::pimServer_;

// A PIM item's filter gives its title and summary itself; the proxy in front
// of it gives no second copy, nor of any value the native filter gave.
TEST_F(IndexingTest, APimItemsTitleAndSummaryAreIndexedOnce) {
  EXPECT_EQ(match("ada"), std::set<std::string>{docs_ + "/pim/ada.qzcontact"});
  EXPECT_EQ(lumora("pim/ada.qzcontact", 11), "Ferrow, Ada");
  const std::string summary = lumora("pim/ada.qzcontact", 6);
  // Equal first and last positions mean that the element occurs at most once. The check after it
  // makes sure that the summary is there at all.
  EXPECT_EQ(summary.find("<contact>"), summary.rfind("<contact>")) << summary;
  EXPECT_NE(summary.find("<title>Ferrow, Ada</title>"), std::string::npos) << summary;
  // What the proxy alone knows still comes.
  EXPECT_EQ(lumora("pim/ada.qzcontact", 14), "local");
  // A GUID as text without braces: 32 digits and 4 hyphens.
  EXPECT_EQ(lumora("pim/ada.qzcontact", 4).size(), 36u);
}

TEST_F(IndexingTest, EachDocumentKeepsItsTextAndGainsTheSystemProperties) {
  // Their own text, through their own filters behind the proxy.
  EXPECT_EQ(match("bravo"), std::set<std::string>{docs_ + "/notes.txt"});
  // The upper-case extension must still lead to the mail filter.
  EXPECT_EQ(match("foxtrot"), std::set<std::string>{docs_ + "/MAIL.EML"});
  EXPECT_EQ(match("juliet"), std::set<std::string>{docs_ + "/data.xml"});
  EXPECT_EQ(match("kilo"), std::set<std::string>{docs_ + "/data.xml"});
  EXPECT_EQ(match("lima"), std::set<std::string>{docs_ + "/page.htm"});

  // The titles show the fallback: a document whose filter gives no title takes its file name,
  // while a mail without a subject gets a fixed text.
  struct Row {
    const char* name;
    const char* contentType;
    const char* title;
    const char* attributes;
  } rows[] = {
      {"notes.txt", "text/plain", "notes.txt", "read-only; archive"},
      {"report.doc", "application/vnd.ms-word", "report.doc", "archive"},
      {"MAIL.EML", "message/rfc822", "Quarterly invoice", "archive"},
      {"untitled.eml", "message/rfc822", "[No Subject]", "archive"},
      {"page.htm", "text/html", "Annual Report", "archive"},
      {"data.xml", "text/xml", "data.xml", "archive"},
  };
  std::set<std::string> ids;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lumora(r.name, 3), r.contentType);
    EXPECT_EQ(lumora(r.name, 11), r.title);
    EXPECT_EQ(lumora(r.name, 19), r.attributes);
    EXPECT_EQ(lumora(r.name, 14), "local");
    const std::string id = lumora(r.name, 4);
    EXPECT_EQ(id.size(), 36u) << id;  // a GUID text from the filter hook
    ids.insert(id);
  }
  // A set drops duplicates, so equal sizes prove that no two documents share an identifier.
  EXPECT_EQ(ids.size(), std::size(rows));
}

// The message's own text part does not count as an attachment, which leaves two of the three
// parts. Their names are joined with "|". A file that can have no attachments gets "0" and not a
// missing value.
TEST_F(IndexingTest, MailGetsItsAttachmentsAndSenderAndPlainFilesZero) {
  EXPECT_EQ(lumora("MAIL.EML", 9), "2");
  EXPECT_EQ(lumora("MAIL.EML", 10), "a.pdf|Unknown Attachment");
  EXPECT_EQ(lumora("MAIL.EML", 5), "Quarterly invoice");
  EXPECT_EQ(lumora("MAIL.EML", 12), "Alice <alice@example.com>");
  EXPECT_EQ(lumora("untitled.eml", 9), "0");
  EXPECT_EQ(lumora("notes.txt", 9), "0");
  // The summary is the start of the document's text.
  EXPECT_NE(lumora("notes.txt", 6).find("alpha bravo charlie"), std::string::npos);
}

TEST_F(IndexingTest, KeywordsComeFromTagsOrTheCompoundFilesSummaryInPlace) {
  // The tags were written with a comma and a blank, and come back joined with "; ".
  EXPECT_EQ(property("notes.txt", kSummarySet, 5), "project; urgent");
  EXPECT_EQ(property("report.doc", kSummarySet, 5), "budget quarterly");
  // No copy of the file was left in the temporary folder.
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/tmp"))
    EXPECT_NE(entry.path().filename().string().rfind("qzk", 0), 0u) << entry.path();
}

// The paths a query through the index finds by a word of their keywords.
std::set<std::string> found(const std::string& word) {
  using namespace ADODB;
  // Asks through the index's SQL provider, as a client program would. The caller must have
  // initialised COM. The word goes into the quoted phrase as it stands, so it has to be a plain
  // word without quotes.
  std::set<std::string> paths;
  _ConnectionPtr connection;
  connection.CreateInstance();
  connection->Open("provider=msidxs;", "", "", adConnectUnspecified);
  _RecordsetPtr rows;
  rows.CreateInstance();
  rows->CursorLocation = adUseClient;
  rows->Open(std::string("SELECT PATH FROM \"") + kCatalog + "\"..SCOPE() WHERE CONTAINS(DocKeywords, '\"" + word +
                 "\"')",
             connection, adOpenStatic, adLockReadOnly, adCmdText);
  for (; !rows->EndOfFile; rows->MoveNext())
    paths.insert(std::string(_bstr_t(_variant_t(rows->Fields->GetItem("PATH")->Value))));
  return paths;
}

// Tests the condition before the clock, so it runs at least once. The limit is looked at between
// tests, so a slow condition can overrun it. The steady clock keeps changes of the system time out
// of it.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Keywords saved as the keywords dialog saves them, in the file's tags
// attribute alone (neither its size nor its time changes): the index
// filters the file again, so a new keyword finds it and a removed one no
// longer does.
TEST_F(IndexingTest, KeywordsChangedInTheTagsAttributeAloneReachTheIndex) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::string path = docs_ + "/notes.txt";
  const std::set<std::string> notes{path};
  // The old keyword has to find the file beforehand, or its disappearance later would prove
  // nothing.
  ASSERT_EQ(found("urgent"), notes);
  ASSERT_EQ(setxattr(path.c_str(), "user.xdg.tags", "urgent,yankee", 13, 0), 0);
  EXPECT_TRUE(eventually([&] { return found("yankee") == notes; })) << filterLogs();
  EXPECT_EQ(property("notes.txt", kSummarySet, 5), "urgent; yankee");
  ASSERT_EQ(removexattr(path.c_str(), "user.xdg.tags"), 0);
  EXPECT_TRUE(eventually([&] { return found("yankee").empty() && found("urgent").empty(); }));
  CoUninitialize();
}

// Needs neither the index nor the services, just files. Each name ends in .doc, plain files
// included, so the content and not the extension must decide whether a summary is read.
TEST(FileKeywords, ACompoundFilesSummaryKeywordsAreFollowedByItsTags) {
  const std::string folder = newFolder("filekeywords");
  struct Row {
    const char* summary;  // null: a plain file
    const char* tags;     // null: no attribute
    const char* expected;
  };
  // An empty summary and a null one are different cases: the first still writes a compound file,
  // with empty keywords that must not leave a leading "; ". Tags split at the comma, with or
  // without a blank after it.
  const Row rows[] = {
      {"budget quarterly", "viewer,set", "budget quarterly; viewer; set"},
      {"budget quarterly", nullptr, "budget quarterly"},
      {"", "only,tags", "only; tags"},
      {nullptr, "plain, file", "plain; file"},
      {nullptr, nullptr, ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string path = folder + "/file" + std::to_string(++n) + ".doc";
    if (row.summary) writeCompoundFile(path, row.summary);
    else writeFile(path, "plain text\n");
    if (row.tags) ASSERT_EQ(setxattr(path.c_str(), "user.xdg.tags", row.tags, strlen(row.tags), 0), 0);
    EXPECT_EQ(qorfilters::readFileKeywords(path), row.expected) << path;
  }
}

// The proxy driven directly, in this process, as the filter host drives it.
class ProxyRun {
 public:
  // The library's proxy, or with `own` one of this program's (whose
  // settings proxySettings() gives).
  explicit ProxyRun(const std::string& path, bool own = false) {
    // Paired with the CoUninitialize in the destructor, so a ProxyRun works whether or not its
    // test has initialised COM itself.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (own) {
      CComObject<qorfilters::CLumoraCISProxyFilter>* object = nullptr;
      EXPECT_EQ(CComObject<qorfilters::CLumoraCISProxyFilter>::CreateInstance(&object), S_OK);
      // The assignment takes the reference that keeps the object alive, as CreateInstance returns
      // it without one.
      filter = object;
    } else {
      EXPECT_EQ(CoCreateInstance(kProxyClass, nullptr, CLSCTX_INPROC_SERVER, IID_IFilter,
                                 reinterpret_cast<void**>(&filter.p)),
                S_OK);
    }
    CComPtr<IPersistFile> persist;
    if (filter) filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    EXPECT_TRUE(persist);
    if (persist) {
      EXPECT_EQ(persist->Load(path.c_str(), STGM_READ), S_OK);
    }
  }
  // The filter is released by hand because members are destroyed after the destructor's body, and
  // by then COM may already be shut down for this thread.
  ~ProxyRun() {
    filter.Release();
    CoUninitialize();
  }

  struct Chunk {
    ULONG id;
    GUID set;
    PROPID propid;
    int flags;
    std::string text;
    std::vector<HRESULT> valueResults;
  };

  // Every chunk with its text, and the results of two GetValue calls on
  // each value chunk.
  std::vector<Chunk> run(ULONG flags) {
    // The loop stops after 200 chunks, so a filter that never ends makes a test fail instead of
    // hang. Any result but S_OK or the end of chunks is recorded as a failure.
    std::vector<Chunk> chunks;
    ULONG out = 0;
    EXPECT_EQ(filter->Init(flags, 0, nullptr, &out), S_OK);
    for (int guard = 0; guard < 200; ++guard) {
      STAT_CHUNK stat;
      HRESULT hr = filter->GetChunk(&stat);
      if (hr == FILTER_E_END_OF_CHUNKS) break;
      EXPECT_EQ(hr, S_OK);
      if (FAILED(hr)) break;
      Chunk c{stat.idChunk, stat.attribute.guidPropSet, stat.attribute.psProperty.propid,
              int(stat.flags), {}, {}};
      if (stat.flags & CHUNK_TEXT) {
        char buffer[256];
        // The count goes in as the room and comes out as the length given, so it must be set back
        // to the full size before each call.
        ULONG n = sizeof buffer;
        while (SUCCEEDED(filter->GetText(&n, buffer))) {
          c.text.append(buffer, n);
          n = sizeof buffer;
        }
      } else {
        // The second call shows that a value is not given twice, and which code the proxy answers
        // with then.
        for (int i = 0; i < 2; ++i) {
          PROPVARIANT* value = nullptr;
          HRESULT v = filter->GetValue(&value);
          c.valueResults.push_back(v);
          if (value) {
            // Only text values are kept. A chunk with a number keeps an empty `text`, but its
            // results are still recorded.
            if (value->vt == VT_LPWSTR) c.text = value->pwszVal;
            PropVariantClear(value);
            CoTaskMemFree(value);
          }
        }
      }
      chunks.push_back(c);
    }
    return chunks;
  }

  static constexpr CLSID kProxyClass = makeGuid("A71A5A80-E4CA-46C0-9183-0CBC48108EA7");
  CComPtr<IFilter> filter;
};

// A native filter of this process: one text chunk and its own keywords.
constexpr CLSID CLSID_KeywordsFilter = makeGuid("6B0A6B0A-0000-4000-8000-00000000CD01");

// Gives chunk 1 with the text "papa" and chunk 2 with the keywords "alpha", whatever the file
// holds. It also offers ILumoraFilter, whose answer FALSE shows up in the proxy's log.
class CKeywordsFilter : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CKeywordsFilter, &CLSID_KeywordsFilter>,
                        public IFilter,
                        public IPersistFile,
                        public ILumoraFilter {
 public:
  BEGIN_COM_MAP(CKeywordsFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
    COM_INTERFACE_ENTRY(ILumoraFilter)
  END_COM_MAP()
  SCODE Init(ULONG, ULONG, const FULLPROPSPEC*, ULONG* flags) override {
    // given_ needs no reset here, as GetChunk clears it for each chunk.
    next_ = 0;
    if (flags) *flags = 0;
    return S_OK;
  }
  SCODE GetChunk(STAT_CHUNK* stat) override {
    if (next_ >= 2) return FILTER_E_END_OF_CHUNKS;
    ++next_;
    // next_ has just been raised, so it is both the chunk's id and the mark that GetText and
    // GetValue use to see which chunk is current.
    stat->idChunk = stat->idChunkSource = next_;
    stat->breakType = CHUNK_EOS;
    stat->flags = next_ == 1 ? CHUNK_TEXT : CHUNK_VALUE;
    stat->attribute.guidPropSet = next_ == 1 ? PSGUID_STORAGE : FMTID_SummaryInformation;
    stat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    stat->attribute.psProperty.propid = next_ == 1 ? PID_STG_CONTENTS : PIDSI_KEYWORDS;
    given_ = false;
    return S_OK;
  }
  SCODE GetText(ULONG* n, WCHAR* buffer) override {
    // Text is given once, and only while chunk 1 is current.
    if (next_ != 1 || given_) return FILTER_E_NO_MORE_TEXT;
    given_ = true;
    std::memcpy(buffer, "papa", 4);
    *n = 4;
    return FILTER_S_LAST_TEXT;
  }
  SCODE GetValue(PROPVARIANT** value) override {
    // The counterpart for chunk 2. The value and its string come from the task allocator, because
    // the receiver frees them with PropVariantClear and CoTaskMemFree.
    if (next_ != 2 || given_) return FILTER_E_NO_MORE_VALUES;
    given_ = true;
    *value = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
    PropVariantInit(*value);
    (*value)->vt = VT_LPWSTR;
    (*value)->pwszVal = CoTaskMemStrdup("alpha");
    return S_OK;
  }
  SCODE BindRegion(FILTERREGION, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_KeywordsFilter;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR, DWORD) override { return S_OK; }
  HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT forceThumbnail(BOOL* force) override {
    *force = FALSE;
    return S_OK;
  }

 private:
  // The id of the current chunk; 0 before the first.
  ULONG next_ = 0;
  // Whether the current chunk's text or value has been handed out.
  bool given_ = false;
};

// A native filter of this process that claims more text than the buffer
// it was given holds.
constexpr CLSID CLSID_OverstatingFilter = makeGuid("6B0A6B0A-0000-4000-8000-00000000CD03");

// Stays within the buffer but reports too long a length, so a test can see whether the proxy
// passes the false length on.
class COverstatingFilter : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<COverstatingFilter, &CLSID_OverstatingFilter>,
                           public IFilter,
                           public IPersistFile {
 public:
  BEGIN_COM_MAP(COverstatingFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()
  SCODE Init(ULONG, ULONG, const FULLPROPSPEC*, ULONG* flags) override {
    chunks_ = texts_ = 0;
    if (flags) *flags = 0;
    return S_OK;
  }
  SCODE GetChunk(STAT_CHUNK* stat) override {
    // The counter goes up on every call, so the one chunk comes first and every later call gets
    // the end until Init resets it.
    if (chunks_++ > 0) return FILTER_E_END_OF_CHUNKS;
    *stat = STAT_CHUNK{};
    stat->idChunk = stat->idChunkSource = 1;
    stat->breakType = CHUNK_EOS;
    stat->flags = CHUNK_TEXT;
    stat->attribute.guidPropSet = PSGUID_STORAGE;
    stat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    stat->attribute.psProperty.propid = PID_STG_CONTENTS;
    return S_OK;
  }
  SCODE GetText(ULONG* n, WCHAR* buffer) override {
    if (texts_++ > 0) return FILTER_E_NO_MORE_TEXT;
    // Fills exactly the room offered and then claims 4096 more: offered 16, it writes 16 and
    // reports 4112.
    std::memset(buffer, 'q', *n);
    *n += 4096;
    return S_OK;
  }
  SCODE GetValue(PROPVARIANT**) override { return FILTER_E_NO_VALUES; }
  SCODE BindRegion(FILTERREGION, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT GetClassID(CLSID* id) override {
    *id = CLSID_OverstatingFilter;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR, DWORD) override { return S_OK; }
  HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }

 private:
  int chunks_ = 0;
  int texts_ = 0;
};

// Holds the class objects of the two filters above. A test calls Init and RegisterClassObjects so
// that the proxy library can create them by class id in this process, and revokes them at its end.
CComModule g_testModule;
BEGIN_OBJECT_MAP(g_testObjects)
OBJECT_ENTRY(CLSID_KeywordsFilter, CKeywordsFilter)
OBJECT_ENTRY(CLSID_OverstatingFilter, COverstatingFilter)
END_OBJECT_MAP()

constexpr char kAddinKey[] = "\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}";

// The saved (proxied) filter of a persistent handler: read, and set.
std::string savedFilter(const std::string& handler) {
  // A missing value reads as an empty string, which callers can check before relying on it.
  return qorfilters::reg::readString(HKEY_CLASSES_ROOT, "CLSID\\" + handler + kAddinKey, "QORLumoraSavedFilterKey", 256)
      .value_or("");
}
// The ASSERT ends this helper only; the calling test goes on.
void setSavedFilter(const std::string& handler, const std::string& filter) {
  ASSERT_EQ(qorfilters::reg::writeString(HKEY_CLASSES_ROOT, "CLSID\\" + handler + kAddinKey,
                                         "QORLumoraSavedFilterKey", filter),
            ERROR_SUCCESS);
}

// Files with `dotExtension` go to the handler `handler`, whose saved filter
// is `filter`.
void routeExtension(const std::string& dotExtension, const std::string& handler, const std::string& filter) {
  // Lookup goes from the extension's PersistentHandler key to the handler's class, and from there
  // to the filter saved under it. The null name in the second write stands for the key's default
  // value.
  setSavedFilter(handler, filter);
  ASSERT_EQ(qorfilters::reg::writeString(HKEY_CLASSES_ROOT, dotExtension + "\\PersistentHandler", nullptr, handler),
            ERROR_SUCCESS);
}

// Counts calls of the filter hook by the line that each leaves in the log. The count covers the
// whole program, so a test compares it with one taken before its own run.
size_t hookCalls() {
  const std::string logs = filterLogs();
  size_t n = 0;
  for (size_t at = logs.find("Force Thumbnail was"); at != std::string::npos;
       at = logs.find("Force Thumbnail was", at + 1))
    ++n;
  return n;
}

// With flags 0 the system's fields are left out, so no chunk may carry the system's property set
// and the hook count must stay as it was.
TEST_F(IndexingTest, WithoutIndexAttributesOnlyTheKeywordsChunkFollowsAndNoHookIsCalled) {
  const size_t before = hookCalls();
  ProxyRun proxy(docs_ + "/notes.txt");
  auto chunks = proxy.run(0);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.front().text, "alpha bravo charlie\n");
  const auto& keywords = chunks.back();
  EXPECT_EQ(keywords.set, FMTID_SummaryInformation);
  EXPECT_EQ(keywords.propid, PIDSI_KEYWORDS);
  // The keywords chunk continues the numbering of the chunks before it. The check for at least two
  // chunks above keeps this index in range.
  EXPECT_EQ(keywords.id, chunks[chunks.size() - 2].id + 1);
  EXPECT_EQ(keywords.text, "project; urgent");
  // Once used up, the keywords chunk answers FILTER_E_NO_VALUES, while a field chunk answers
  // FILTER_E_NO_MORE_VALUES (see the next test).
  EXPECT_EQ(keywords.valueResults, (std::vector<HRESULT>{S_OK, FILTER_E_NO_VALUES}));
  for (const auto& c : chunks) EXPECT_NE(c.set, qorfiltersSet()) << c.propid;
  EXPECT_EQ(hookCalls(), before);
}

// The null filter gives no chunks of its own, so everything seen here comes from the proxy: the
// fields first, then the keywords read from the compound file.
TEST_F(IndexingTest, FieldValuesFollowTheNativeChunksInMapOrder) {
  const size_t before = hookCalls();
  ProxyRun proxy(docs_ + "/report.doc");  // its native filter is the null filter
  auto chunks = proxy.run(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES);
  std::vector<PROPID> ids;
  ULONG expectedId = 2;  // the numbering starts at 1 before any chunk
  for (const auto& c : chunks) {
    EXPECT_EQ(c.id, expectedId++);
    if (c.set == qorfiltersSet()) {
      ids.push_back(c.propid);
      EXPECT_EQ(c.valueResults, (std::vector<HRESULT>{S_OK, FILTER_E_NO_MORE_VALUES})) << c.propid;
    }
  }
  // The order of the field map. Ids 13 and 16 are missing because their entries say index="false",
  // and the entries without a property id give no chunk in this set.
  EXPECT_EQ(ids, (std::vector<PROPID>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 19}));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().set, FMTID_SummaryInformation);
  EXPECT_EQ(chunks.back().text, "budget quarterly");
  // One document costs one hook call, however many of its fields need the answer.
  EXPECT_EQ(hookCalls(), before + 1);
}

TEST_F(IndexingTest, NativeKeywordsAreExtendedByTheFilesOwnAndNoKeywordsChunkFollows) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_testModule.Init(g_testObjects);
  ASSERT_EQ(g_testModule.RegisterClassObjects(CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE), S_OK);
  // Three ids work together here: the extension .kw points to this handler, and the handler's
  // saved filter is CLSID_KeywordsFilter, written out again as text in `saved`.
  const std::string handler = "{6B0A6B0A-0000-4000-8000-00000000CD02}";
  const std::string addin =
      "CLSID\\" + handler + "\\PersistentAddinsRegistered\\{89BCB740-6119-101A-BCB7-00DD010655AF}";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, addin.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string saved = "{6B0A6B0A-0000-4000-8000-00000000CD01}";
  RegSetValueExW(key, "QORLumoraSavedFilterKey", 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(saved.c_str()), DWORD(saved.size() + 1));
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, ".kw\\PersistentHandler", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(handler.c_str()),
                 DWORD(handler.size() + 1));
  RegCloseKey(key);
  const std::string path = docs_ + "/tagged.kw";
  writeFile(path, "x");
  ASSERT_EQ(setxattr(path.c_str(), "user.xdg.tags", "beta", 4, 0), 0);

  ProxyRun proxy(path);
  auto chunks = proxy.run(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES);
  // Two native chunks and at least one field.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "papa");
  EXPECT_EQ(chunks[1].set, FMTID_SummaryInformation);
  // The native value "alpha" and the file's tag "beta" come as one value. They are joined with a
  // blank, not with the "; " used between tags.
  EXPECT_EQ(chunks[1].text, "alpha beta");
  size_t keywordChunks = 0;
  // Adds 0 or 1 per chunk. As the native keywords were already extended, a second chunk from the
  // proxy would index them twice.
  for (const auto& c : chunks) keywordChunks += c.set == FMTID_SummaryInformation;
  EXPECT_EQ(keywordChunks, 1u);
  EXPECT_NE(filterLogs().find("Force Thumbnail was FALSE"), std::string::npos);
  g_testModule.RevokeClassObjects();
  // The proxy above is still alive here. Its own CoInitializeEx keeps COM running until its
  // destructor has released the filter.
  CoUninitialize();
}

// The service's name on the session bus, used to watch the calls it gets and to find its process.
constexpr const char kIndexingService[] = "com.brevimark.Lumora.qorLumoraSvc";

// The identifier the proxy gave as the document's field value.
std::string proxyIdentifier(const std::string& path) {
  // The proxy lives for this call only, so calls in a row act like documents filtered one after
  // another. Returning from the loop releases it too.
  ProxyRun proxy(path);
  for (const auto& c : proxy.run(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES))
    if (c.set == qorfiltersSet() && c.propid == 4) return c.text;
  // The same text that property() uses for a missing value.
  return "<none>";
}

TEST_F(IndexingTest, DocumentsFilteredOneAfterAnotherShareOneHookAndOneSettingsObject) {
  // The monitor has to start before the first document, or the creations made for that one would
  // be missed.
  bustest::CallMonitor creations(kIndexingService, "CreateInstance");
  for (const char* name : {"report.doc", "MAIL.EML", "page.htm", "data.xml"})
    EXPECT_EQ(proxyIdentifier(docs_ + "/" + name), lumora(name, 4)) << name;
  std::vector<std::string> seen;
  ASSERT_TRUE(creations.callsUntilNow(&seen));
  // At most one creation of each kind for four documents. None is fine as well, as an earlier test
  // in this process may have had the object made already.
  for (const CLSID& kind : {CLSID_CIFilterHook, CLSID_SystemProperties})
    EXPECT_LE(std::count(seen.begin(), seen.end(), bustest::classPath(guidToString(kind))), 1)
        << guidToString(kind);
}

TEST_F(IndexingTest, AServiceKilledBetweenDocumentsStillAnswersTheNextOne) {
  // Makes sure that the service is running and in use before it is killed, so the next document
  // meets references that have just gone dead.
  ASSERT_EQ(proxyIdentifier(docs_ + "/report.doc"), lumora("report.doc", 4));
  const pid_t service = bustest::ownerPid(kIndexingService);
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  // Waits for the process to be really gone. Otherwise the next call could still reach the dying
  // service and the test would show nothing.
  ASSERT_TRUE(bustest::processEnds(service, 30000));
  // The bus starts the service again for the next document's calls.
  EXPECT_EQ(proxyIdentifier(docs_ + "/page.htm"), lumora("page.htm", 4));
  EXPECT_EQ(proxyIdentifier(docs_ + "/data.xml"), lumora("data.xml", 4));
}

// Logging is switched by its folders, looked for once per document: when
// they come back after a document filtered without them, the next document
// is logged whole, its timing line too.
TEST_F(IndexingTest, LogFoldersMadeBetweenDocumentsLogTheNextDocumentWhole) {
  namespace fs = std::filesystem;
  const std::string data = root() + "/data/Brevimark/Lumora";
  const fs::path filterFolder = data + "/Debug.Filter", sharedFolder = data + "/Debug";
  fs::rename(filterFolder, data + "/Debug.Filter.kept");
  fs::rename(sharedFolder, data + "/Debug.kept");
  // Puts the folders back on every way out of the test. The new folder has to be deleted first,
  // because a rename cannot replace a folder that has files in it. Errors are ignored, as a
  // destructor must not throw.
  struct Restore {
    std::string data;
    ~Restore() {
      std::error_code ignored;
      for (const char* name : {"/Debug.Filter", "/Debug"}) {
        fs::remove_all(data + name, ignored);
        fs::rename(data + name + ".kept", data + name, ignored);
      }
    }
  } restore{data};

  const std::string unlogged = docs_ + "/page.htm", logged = docs_ + "/data.xml";
  EXPECT_EQ(proxyIdentifier(unlogged), lumora("page.htm", 4));
  // The proxy must not make the folders itself, since their absence is what switches logging off.
  EXPECT_FALSE(fs::exists(filterFolder));
  EXPECT_FALSE(fs::exists(sharedFolder));

  fs::create_directory(filterFolder);
  fs::create_directory(sharedFolder);
  const std::string id = lumora("data.xml", 4);
  EXPECT_EQ(proxyIdentifier(logged), id);
  // The folder was made a moment ago, so what it holds was logged since then and does not come
  // from earlier tests.
  const std::string logs = filterLogs();
  // These lines span the proxy's life from construction to release. The last one is there because
  // proxyIdentifier has let go of its proxy by the time it returns.
  const std::vector<std::string> lines = {
      "proxy filter final construct\n", "Filtering: " + logged + "\n", "Proxy Init called\n",
      "Force Thumbnail was ", "emit value for property id: " + id + "\n",
      "proxy filter final release\n"};
  for (const std::string& line : lines)
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  // The row is recognised by the document's path followed by its content type, both with their
  // commas.
  const std::string timing = readFile(sharedFolder / "indexer-performance.csv");
  EXPECT_NE(timing.find("," + logged + "," + lumora("data.xml", 3) + ","), std::string::npos)
      << timing;
}

// The proxy keeps the system's catalogs a while; a catalog named there after
// the proxy last read them is typed at its next document all the same.
TEST_F(IndexingTest, ACatalogNamedInTheSettingsAfterTheyWereReadIsTypedAtOnce) {
  const std::string later = newFolder("later");
  writeFile(later + "/one.txt", "sierra tango\n");
  writeFile(later + "/two.txt", "uniform victor\n");
  // The index knows this catalog, but the system settings do not, so its documents are passed
  // through without an identifier at first.
  client::createCatalog("Later", newFolder("later-catalog"));
  client::addScope("Later", {later, false, ""});
  // Filtering a document of a known catalog makes sure that the proxy has read the settings before
  // they are changed.
  ASSERT_EQ(proxyIdentifier(docs_ + "/report.doc"), lumora("report.doc", 4));
  EXPECT_EQ(proxyIdentifier(later + "/one.txt"), "<none>");  // passed through

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    IqorPropertiesPtr settings;
    ASSERT_EQ(settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
    _variant_t catalogs;
    ASSERT_EQ(settings->getXPath("/*/CIS/catalogs", _variant_t(""), &catalogs), S_OK);
    std::string named = _bstr_t(catalogs).str();
    // The new entry goes in just before the last closing tag, so the entries already there stay as
    // they are. `catalogs` keeps the original text for putting back.
    const size_t end = named.rfind("</catalogs>");
    ASSERT_NE(end, std::string::npos) << named;
    named.insert(end, "<catalog catalog-type='net' catalog-name='Later' catalog-location='" + later +
                          "-catalog'><scopes/></catalog>");
    ASSERT_EQ(settings->setXPath("/*/CIS/catalogs", _variant_t(named)), S_OK);
    // Uses the second file, which no proxy has seen, so an answer remembered for the first cannot
    // decide the result.
    const std::string id = proxyIdentifier(later + "/two.txt");
    EXPECT_NE(id, "<none>");
    EXPECT_FALSE(id.empty());
    // Puts the original list back for the tests that follow. The settings pointer goes out of
    // scope before CoUninitialize.
    ASSERT_EQ(settings->setXPath("/*/CIS/catalogs", catalogs), S_OK);
  }
  CoUninitialize();
}

// The index attributes are asked for, yet exactly one chunk may come: the file's own text, with
// neither fields nor a keywords chunk.
TEST_F(IndexingTest, AFileInNoCatalogIsPassedThrough) {
  const std::string outside = newFolder("outside");
  writeFile(outside + "/loose.txt", "november oscar\n");
  ProxyRun proxy(outside + "/loose.txt");
  auto chunks = proxy.run(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].set, PSGUID_STORAGE);
  EXPECT_EQ(chunks[0].text, "november oscar\n");
}

// Covers both ways of asking, with and without index attributes, as each must limit the text.
TEST_F(IndexingTest, TextIsNeverLongerThanTheBufferGiven) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_testModule.Init(g_testObjects);
  ASSERT_EQ(g_testModule.RegisterClassObjects(CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE), S_OK);
  routeExtension(".over", "{6B0A6B0A-0000-4000-8000-00000000CD04}", "{6B0A6B0A-0000-4000-8000-00000000CD03}");
  const std::string path = docs_ + "/long.over";
  writeFile(path, "x");
  for (bool indexAttributes : {true, false}) {
    ProxyRun proxy(path);
    ULONG flags = 0;
    ASSERT_EQ(proxy.filter->Init(indexAttributes ? IFILTER_INIT_APPLY_INDEX_ATTRIBUTES : 0, 0, nullptr, &flags), S_OK);
    STAT_CHUNK stat;
    ASSERT_EQ(proxy.filter->GetChunk(&stat), S_OK);
    ASSERT_TRUE(stat.flags & CHUNK_TEXT);
    char buffer[64];
    // Offers 16 of the buffer's 64 characters. The native filter then claims 16 + 4096 = 4112, and
    // the proxy has to bring that down to 16 and log it.
    ULONG n = 16;
    EXPECT_EQ(proxy.filter->GetText(&n, buffer), S_OK);
    EXPECT_EQ(n, 16u) << indexAttributes;
  }
  EXPECT_NE(filterLogs().find("native filter overstated its text"), std::string::npos);
  g_testModule.RevokeClassObjects();
  CoUninitialize();
}

// Uses a proxy made from this program's own code, because the settings document changed below is
// the one that proxySettings() returns here.
TEST_F(IndexingTest, AFieldOfItsOwnPropertySetGivesOneValue) {
  {
    // Runs in a block of its own, so this proxy is gone before the settings are edited.
    ProxyRun first(docs_ + "/notes.txt", true);  // loads this program's settings
  }
  MSXML2::IXMLDOMNodePtr settings = qorfilters::proxySettings();
  ASSERT_TRUE(settings);
  MSXML2::IXMLDOMNodePtr fields = settings->selectSingleNode("field-property-map/fields");
  ASSERT_TRUE(fields) << settings->get_xml();
  MSXML2::IXMLDOMElementPtr custom;
  try {
    custom = fields->get_ownerDocument()->createElement("field");
    custom->setAttribute("attribute", "colour");
    // A set other than the system's, so the field's chunk can be picked out by its set alone. The
    // value is a fixed text in the entry.
    custom->setAttribute("property-set", "{6B0A6B0A-0000-4000-8000-00000000CD05}");
    custom->setAttribute("property-id", "7");
    custom->setAttribute("index", "true");
    custom->setAttribute("value", "blue");
    fields->appendChild(custom);
  } catch (const _com_error& e) {
    // The DOM wrappers report errors by throwing _com_error. Caught here, the failure shows its
    // code and description.
    FAIL() << std::hex << e.Error() << " " << e.Description();
  }
  ProxyRun proxy(docs_ + "/notes.txt", true);
  auto chunks = proxy.run(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES);
  // Taken out again before the checks, so the shared settings are clean whatever the checks say.
  fields->removeChild(custom);
  size_t seen = 0;
  for (const auto& c : chunks) {
    if (c.set != makeGuid("6B0A6B0A-0000-4000-8000-00000000CD05")) continue;
    ++seen;
    EXPECT_EQ(c.text, "blue");
    EXPECT_EQ(c.valueResults, (std::vector<HRESULT>{S_OK, FILTER_E_NO_MORE_VALUES}));
  }
  EXPECT_EQ(seen, 1u);
}

// Filters are saved under class ids that no class is registered for, both for the extension's
// handler and for the null handler that serves as the fallback. With nothing to pass calls on to,
// each later call must still answer with an error code.
TEST_F(IndexingTest, AFailedLoadGivesNothingAndNeverCallsAMissingFilter) {
  // Neither the handler's filter nor the null filter can be made.
  const std::string nullHandler = guidToString(CLSID_NullPersistentHandler);
  // Kept for putting back at the end. An empty value would mean that there is nothing to restore,
  // hence the check.
  const std::string nullFilter = savedFilter(nullHandler);
  ASSERT_FALSE(nullFilter.empty());
  routeExtension(".gone", "{6B0A6B0A-0000-4000-8000-00000000CD06}", "{6B0A6B0A-0000-4000-8000-00000000CD07}");
  setSavedFilter(nullHandler, "{6B0A6B0A-0000-4000-8000-00000000CD07}");
  const std::string path = docs_ + "/lost.gone";
  writeFile(path, "x");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    CComPtr<IFilter> filter;
    ASSERT_EQ(CoCreateInstance(ProxyRun::kProxyClass, nullptr, CLSCTX_INPROC_SERVER, IID_IFilter,
                               reinterpret_cast<void**>(&filter.p)),
              S_OK);
    CComPtr<IPersistFile> persist;
    filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    ASSERT_TRUE(persist);
    EXPECT_TRUE(FAILED(persist->Load(path.c_str(), STGM_READ)));
    // A host that goes on regardless.
    ULONG flags = 0;
    EXPECT_TRUE(FAILED(filter->Init(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, &flags)));
    // Asked before any chunk and again after the end of chunks, as a host may call GetValue at
    // either point.
    PROPVARIANT* value = nullptr;
    EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_VALUES);
    STAT_CHUNK stat;
    EXPECT_EQ(filter->GetChunk(&stat), FILTER_E_END_OF_CHUNKS);
    EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_VALUES);
    char buffer[16];
    ULONG n = sizeof buffer;
    EXPECT_EQ(filter->GetText(&n, buffer), FILTER_E_NO_TEXT);
  }
  // Without this, documents that depend on the null filter, such as report.doc, could no longer be
  // filtered by later tests.
  setSavedFilter(nullHandler, nullFilter);
  CoUninitialize();
}

}  // namespace
