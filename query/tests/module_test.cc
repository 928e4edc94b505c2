// The library as an in-process server: its registration, creation by ProgID,
// and the ADO timing test object against a real catalog.
#include "db_test_support.h"
#include "runner_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/wire.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace querytest;

namespace {

std::string library() { return std::string(LUMORA_TEST_BINARY_DIR) + "/libqorQuery.so"; }

// The library is registered once for the suite; COM is entered and left again around each test.
// The pointers a test body declares are released when it returns, before TearDown calls
// CoUninitialize.
class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before registerLibrary, so that the entries are written to this private registry
    // and the tests look up the classes there.
    msxtest::usePrivateRegistry();  // the registry of this program alone
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(library(), false, &err, bustest::kRealRegistration)) << err;
  }
  // S_OK and not just success: S_FALSE would mean that the thread was already initialised, thus
  // that an earlier CoUninitialize is missing.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

}  // namespace

TEST_F(ModuleTest, RegistrationNamesBothClasses) {
  char real[PATH_MAX];
  // The path is compared as text, so symbolic links in it are resolved first; if realpath fails,
  // the plain path is used.
  const std::string path = realpath(library().c_str(), real) ? real : library();
  const struct {
    const CLSID* clsid;
    const char* progId;
    const char* name;
  } rows[] = {{&CLSID_LumoraQuery, "qorQuery.LumoraQuery", "LumoraQuery Class"},
              {&CLSID_CADOTest, "qorQuery.CADOTest", "CADOTest Class"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.progId);
    const std::string clsid = guidToString(*row.clsid);
    EXPECT_EQ(bustest::classesValue("CLSID\\" + clsid, nullptr), row.name);
    EXPECT_EQ(bustest::classesValue("CLSID\\" + clsid + "\\InprocServer32", nullptr), path);
    EXPECT_EQ(bustest::classesValue("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(bustest::classesValue(std::string(row.progId) + "\\CLSID", nullptr), clsid);
    // CurVer leads from the version-independent ProgID to the versioned one,
    // qorQuery.LumoraQuery.1 for the first row.
    EXPECT_EQ(bustest::classesValue(std::string(row.progId) + "\\CurVer", nullptr), std::string(row.progId) + ".1");
  }
  EXPECT_EQ(bustest::classesValue("TypeLib\\{DBAAD695-9997-44E2-9A65-5AD4D4014D6A}\\1.0", nullptr),
            "qorQuery 1.0 Type Library");
}

TEST_F(ModuleTest, TheRunnerTellsItsClassAndItsDefaultEvents) {
  CComPtr<IDispatch> query;
  ASSERT_EQ(query.CoCreateInstance("qorQuery.LumoraQuery"), S_OK);
  CComPtr<IProvideClassInfo2> info;
  ASSERT_EQ(query->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info.p)), S_OK);
  GUID source = GUID_NULL;
  ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, DIID__ILumoraQueryEvents);
  EXPECT_EQ(info->GetGUID(0, &source), E_INVALIDARG);
  const com::CoClassInfo* coclass = nullptr;
  ASSERT_EQ(info->GetClassInfo(&coclass), S_OK);
  EXPECT_EQ(*coclass->clsid, CLSID_LumoraQuery);
}

TEST_F(ModuleTest, TheRunnerByProgIdRunsARequest) {
  dbtest::TempDir dir;
  msxtest::Catalog catalog("ModuleLocal", dir.file("local"));
  catalog.cacheSystemProperties();
  for (int i = 0; i < 3; ++i) catalog.add(document("/m/" + std::to_string(i), msxtest::ticks(2004, 1, 1) + i, "alpha", "S"));

  ILumoraQueryPtr query;
  ASSERT_EQ(query.CreateInstance("qorQuery.LumoraQuery"), S_OK);
  Advised events = advise(query);
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
  request->loadXML("<request><command name='Search'><order version='2'><fields><field name='url'/></fields>"
                   "<catalogs enable='yes'><catalog name='ModuleLocal' type='local' enable='yes'/></catalogs>"
                   "<query type='term' term='alpha' field=''/></order></command></request>");
  ASSERT_EQ(query->put_request(static_cast<IUnknown*>(request.GetInterfacePtr())), S_OK);
  ASSERT_EQ(query->execute(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(pumpUntil([&] { return events.sink->ended(); }, 10000));
  // Progress is reported per hundred rows and at the end, as the 250-row runs of the runner's
  // tests show, so three rows give a single line.
  EXPECT_EQ(events.sink->log, (std::vector<std::string>{"progress 3/3", "complete"}));
  LONG count = 0;
  EXPECT_EQ(query->get_count(&count), S_OK);
  EXPECT_EQ(count, 3);
  unadvise(query, events);
}

TEST_F(ModuleTest, TheTimingTestObjectTimesItsFixedQuery) {
  dbtest::TempDir dir;
  // The fixed query declares nothing: the catalog knows the names itself.
  msxtest::Catalog catalog("LumoraNet", dir.file("net"));
  const struct {
    uint32_t id;
    const char* name;
    VARTYPE vt;
  } properties[] = {{3, "LUMORA_CONTENT_TYPE", VT_LPWSTR}, {4, "LUMORA_ID", VT_LPWSTR},
                    {5, "LUMORA_SUBJECT", VT_LPWSTR},      {6, "LUMORA_SUMMARY", VT_LPWSTR},
                    {7, "LUMORA_TO", VT_LPWSTR},           {12, "LUMORA_FROM", VT_LPWSTR},
                    {9, "LUMORA_NUM_ATTACHMENTS", VT_UI4}, {10, "LUMORA_ATTACHMENT_INFO", VT_LPWSTR},
                    {11, "LUMORA_TITLE", VT_LPWSTR},       {13, "LUMORA_MESSAGE_SIZE", VT_UI4},
                    {14, "LUMORA_CATALOG_TYPE", VT_LPWSTR}};
  for (const auto& p : properties) catalog.cache(msxtest::kLumoraSet, p.id, "", p.vt, p.name);
  for (int i = 0; i < 60; ++i) catalog.add(document("/n/" + std::to_string(i), msxtest::ticks(2004, 1, 1) + i, "net", "S"));
  // doIt writes ADOTest.txt to the current folder, so the test moves into its temporary one. The
  // current folder belongs to the whole process and is kept here to go back to.
  char before[PATH_MAX];
  ASSERT_TRUE(getcwd(before, sizeof before));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  ICADOTestPtr test;
  ASSERT_EQ(test.CreateInstance("qorQuery.CADOTest"), S_OK);
  // The connection opens on the loop: too early, E_FAIL and nothing written.
  EXPECT_EQ(test->doIt(), E_FAIL);
  EXPECT_NE(access("ADOTest.txt", F_OK), 0);
  // The loop has to run for the connection to open; without this the next call would come too
  // early as well.
  pumpFor(100);
  EXPECT_EQ(test->doIt(), S_OK);
  // The second call must append: two lines a call make four in the end, where an overwritten file
  // would hold two.
  EXPECT_EQ(test->doIt(), S_OK);
  std::ifstream in("ADOTest.txt");
  std::ostringstream text;
  text << in.rdbuf();
  // Back before a check on the text can end the test, and before the temporary folder goes out of
  // scope.
  ASSERT_EQ(chdir(before), 0);
  std::vector<std::string> lines;
  std::istringstream split(text.str());
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << text.str();
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(lines[size_t(run * 2)].rfind("Starting at ", 0), 0u);
    EXPECT_EQ(lines[size_t(run * 2 + 1)].rfind("Finishing at ", 0), 0u);
    EXPECT_NE(lines[size_t(run * 2 + 1)].find("Operation took "), std::string::npos);
    // " milliseconds" with its leading space is 13 characters, so this compares the end of the
    // line.
    EXPECT_EQ(lines[size_t(run * 2 + 1)].substr(lines[size_t(run * 2 + 1)].size() - 13), " milliseconds");
  }
}
