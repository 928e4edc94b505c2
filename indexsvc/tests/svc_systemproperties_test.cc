// SystemProperties and the loading of "system.xml", served in this process
// as the program serves them.
#include "indexsvc/qorLumoraSvc/service.h"
#include "runtime/document.h"
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "svc_support.h"

namespace {

std::string state() { return svctest::Session::get().stateFolder(); }

// Goes through the process's class table, so serveInProcess must have run. The check is an EXPECT
// because an ASSERT cannot stand in a function that returns a value.
IqorPropertiesPtr properties() {
  IqorPropertiesPtr object;
  EXPECT_EQ(object.CreateInstance(CLSID_SystemProperties), S_OK);
  return object;
}

// A node that is missing comes back as a variant of another type and gives "<not text>", which no
// test expects, so the comparison fails instead of reading an unset string.
std::string text(IqorPropertiesPtr& object, const std::string& xpath) {
  VARIANT value;
  EXPECT_EQ(object->getXPath(xpath, vtMissing, &value), S_OK);
  return value.vt == VT_BSTR ? value.bstrVal : "<not text>";
}

TEST(SystemSettingsLoad, WhichFileServes) {
  // A readable "system.xml" wins and "config.xml" is left alone. When "system.xml" is missing or
  // cut off in the middle, "config.xml" is converted and serves instead. With neither file the
  // settings are an empty "<properties/>".
  const struct {
    const char* system;  // null: no such file
    const char* config;
    const char* value;   // of /*/@from; null: nothing there
    bool converted;
  } cases[] = {
      {"<properties from='system'/>", "<properties from='config'/>", "system", false},
      {nullptr, "<properties from='config'/>", "config", true},
      {"<properties from='sys", "<properties from='config'/>", "config", true},
      {nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    // Every case starts without files, since what one case saves or renames would otherwise serve
    // the next.
    for (const char* name : {"system.xml", "config.xml", "config_converted.xml", "system.xml.bad"})
      std::remove((state() + "/" + name).c_str());
    if (c.system) svctest::writeFile(state() + "/system.xml", c.system);
    if (c.config) svctest::writeFile(state() + "/config.xml", c.config);
    qorlumorasvc::loadSystemSettings();
    // With vtMissing as the default, a path that matches nothing returns a missing variant and
    // does not throw.
    _variant_t from = qorlumorasvc::systemSettings()->getXPath("/*/@from", vtMissing);
    if (c.value) {
      EXPECT_EQ(std::string(from), c.value);
    } else {
      EXPECT_TRUE(from.isMissing());
      EXPECT_EQ(std::string(qorlumorasvc::systemSettings()->getXPath("/", vtMissing)),
                "<properties/>");
    }
    EXPECT_EQ(svctest::exists(state() + "/config_converted.xml"), c.converted);
    // After a conversion "config.xml" is gone, "config_converted.xml" is there and the settings
    // are in "system.xml". The double quotes show that the file was written anew, as the source
    // had single ones.
    if (c.converted) {
      EXPECT_FALSE(svctest::exists(state() + "/config.xml"));
      EXPECT_NE(svctest::readFile(state() + "/system.xml").find("from=\"config\""),
                std::string::npos);
    }
  }
}

// A "system.xml" that is there but cannot be read now (a folder in its
// place) is not taken for missing: no conversion of "config.xml", nothing
// saved over it, the calls fail until it can be read.
TEST(SystemSettingsLoad, AFileThatCannotBeReadIsLeftAndTheCallsFailUntilRead) {
  for (const char* name : {"system.xml", "config.xml", "config_converted.xml", "system.xml.bad"})
    std::remove((state() + "/" + name).c_str());
  const std::string system = state() + "/system.xml";
  // A folder cannot be read as a file even by root, whom permission bits would not stop.
  ASSERT_EQ(::mkdir(system.c_str(), 0700), 0);
  svctest::writeFile(state() + "/config.xml", "<properties from='config'/>");
  qorlumorasvc::loadSystemSettings();
  EXPECT_TRUE(svctest::exists(state() + "/config.xml"));
  EXPECT_FALSE(svctest::exists(state() + "/config_converted.xml"));
  // Reading and writing both throw. An answer from defaults would hide the user's settings, and a
  // write would save over them.
  EXPECT_THROW(qorlumorasvc::systemSettings()->getXPath("/*/@from", vtMissing), _com_error);
  EXPECT_THROW(qorlumorasvc::writeSystemSettings("/*/@from", "written"), _com_error);
  ASSERT_EQ(::rmdir(system.c_str()), 0);
  svctest::writeFile(system, "<properties from='system'/>");
  // No load was called since the folder went away: the call itself reads the file once that is
  // possible.
  EXPECT_EQ(std::string(qorlumorasvc::systemSettings()->getXPath("/*/@from", vtMissing)), "system");
  for (const char* name : {"system.xml", "config.xml"}) std::remove((state() + "/" + name).c_str());
  // Loads again without the files, so the settings of this test do not stay in the process.
  qorlumorasvc::loadSystemSettings();
}

class SystemPropertiesTest : public ::testing::Test {
 protected:
  // An empty text writes no "system.xml", so these tests begin with the settings of a first run.
  void SetUp() override { svctest::serveInProcess(""); }
};

TEST_F(SystemPropertiesTest, FirstRunReadsDefaultsAndTheFirstWriteCreatesTheFile) {
  ASSERT_FALSE(svctest::exists(state() + "/system.xml"));
  IqorPropertiesPtr object = properties();
  VARIANT value;
  // Nothing is stored at this path, so the caller's own default comes back, still with S_OK.
  // Without a default the result below is a missing variant, also with S_OK.
  ASSERT_EQ(object->getXPath("/*/CIS/housekeeping/@interval", _variant_t("900000"), &value), S_OK);
  EXPECT_EQ(value.bstrVal, "900000");
  ASSERT_EQ(object->getXPath("/*/CIS/catalogs", vtMissing, &value), S_OK);
  EXPECT_TRUE(_variant_t(value).isMissing());
  BSTR path;
  ASSERT_EQ(object->getApplicationDataPath(&path), S_OK);
  EXPECT_EQ(path, state());
  ASSERT_EQ(object->getExecutableDirectoryPath(&path), S_OK);
  EXPECT_EQ(path, LUMORA_TEST_BINARY_DIR);
  // None of the reads above may create the file; only a write does.
  EXPECT_FALSE(svctest::exists(state() + "/system.xml"));

  // The write creates the elements on the path that do not exist yet and saves before it returns,
  // as the file is read right after it.
  ASSERT_EQ(object->setXPath("/*/CIS/housekeeping/@interval", _variant_t("60000")), S_OK);
  EXPECT_EQ(text(object, "/*/CIS/housekeeping/@interval"), "60000");
  EXPECT_NE(svctest::readFile(state() + "/system.xml").find("interval=\"60000\""),
            std::string::npos);
}

TEST_F(SystemPropertiesTest, TheRepositoryLocationMovesTheFolders) {
  IqorPropertiesPtr object = properties();
  BSTR temp;
  ASSERT_EQ(object->getTempPath(&temp), S_OK);
  EXPECT_EQ(temp, state() + "/temp");
  // Asking for the temporary folder also creates it.
  EXPECT_TRUE(svctest::exists(temp));

  const std::string repository = svctest::Session::get().root() + "/elsewhere";
  // The new location counts from the next call on, without a reload, and the object made before
  // the write sees it too.
  ASSERT_EQ(object->setXPath("/*/repository/system/@location", _variant_t(repository)), S_OK);
  BSTR path;
  ASSERT_EQ(object->getApplicationDataPath(&path), S_OK);
  EXPECT_EQ(path, repository);
  ASSERT_EQ(object->getTempPath(&temp), S_OK);
  EXPECT_EQ(temp, repository + "/temp");
  EXPECT_TRUE(svctest::exists(temp));
}

TEST_F(SystemPropertiesTest, FailuresAreResults) {
  IqorPropertiesPtr object = properties();
  VARIANT value;
  // A broken expression comes back as a negative HRESULT; no exception crosses the interface.
  EXPECT_LT(object->getXPath("/*/[", vtMissing, &value), 0);
  // No such element exists, and a write to a path with a condition in it fails instead of creating
  // one.
  EXPECT_LT(object->setXPath("/*/a[@b='c']/d", _variant_t("x")), 0);
  // The failed call also leaves a description in the thread's error information, where a caller
  // can fetch it.
  std::string description;
  EXPECT_TRUE(ComGetErrorInfo(&description));
  EXPECT_FALSE(description.empty());
  // An unwritable repository: the temporary folder cannot be made.
  ASSERT_EQ(object->setXPath("/*/repository/system/@location", _variant_t("/proc/none")), S_OK);
  // The location was accepted as plain text; the failure comes only when the folder is to be made,
  // and /proc takes none, not even from root.
  BSTR temp;
  EXPECT_LT(object->getTempPath(&temp), 0);
}

TEST_F(SystemPropertiesTest, WritersFromManyThreadsAllReachTheFile) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      // Each thread joins the apartment and makes its own object, so the writes meet only in the
      // shared settings.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      IqorPropertiesPtr object = properties();
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(object->setXPath("/*/w" + std::to_string(t) + "/@v" + std::to_string(i),
                                   _variant_t(std::to_string(i))),
                  S_OK);
      CoUninitialize();
    });
  for (std::thread& w : writers) w.join();
  // What the last save wrote holds every value.
  qorlumorasvc::loadSystemSettings();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(std::string(qorlumorasvc::systemSettings()->getXPath(
                    "/*/w" + std::to_string(t) + "/@v" + std::to_string(i), vtMissing)),
                std::to_string(i));
}

TEST_F(SystemPropertiesTest, TheFolderResolversAskTheSettings) {
  qorlumorasvc::installFolderResolvers();
  // Nothing set: the defaults of the layers.
  EXPECT_EQ(getDefaultLogDirectory(), svctest::Session::get().dataFolder() + "/Debug");
  EXPECT_EQ(getApplicationDataPath(), state());

  const std::string user = svctest::Session::get().root() + "/user";
  const std::string system = svctest::Session::get().root() + "/system";
  IqorPropertiesPtr object = properties();
  // The two locations are independent: the user one moves the logs, the system one moves the data
  // and the thumbnails.
  ASSERT_EQ(object->setXPath("/*/repository/user/@location", _variant_t(user)), S_OK);
  ASSERT_EQ(object->setXPath("/*/repository/system/@location", _variant_t(system)), S_OK);
  EXPECT_EQ(getDefaultLogDirectory(), user + "/Debug");
  EXPECT_EQ(getApplicationDataPath(), system);
  // The last three characters of the id name the folder and the rest names the file:
  // "0123456789ABC" gives "ABC/0123456789.jpg" below the catalog type.
  EXPECT_EQ(getThumbnailPath("0123456789ABC", "local"),
            system + "/thumbnails/local/ABC/0123456789.jpg");
}

// A write nesting deeper than a load takes is refused and creates nothing;
// the file saved by the next write loads at the next start.
TEST_F(SystemPropertiesTest, AWriteTheLoaderWouldRefuseIsRefused) {
  IqorPropertiesPtr object = properties();
  // An accepted value from before the refusals; it must still be there after the reload at the
  // end.
  ASSERT_EQ(object->setXPath("/*/CIS/catalogs/@n", _variant_t("3")), S_OK);
  std::string deep = "/*";
  // 4500 steps that do not exist yet, so the write would have to create an element for each.
  for (int i = 0; i < 4500; ++i) deep += "/a";
  EXPECT_EQ(object->setXPath(deep + "/text()", _variant_t("x")), E_INVALIDARG);
  std::string nested;
  // The text alone nests 4095 levels, and the elements above it in the document add to that. The
  // depth has to be judged for the place where the text goes.
  for (int i = 0; i < 4095; ++i) nested += "<d>";
  for (int i = 0; i < 4095; ++i) nested += "</d>";
  EXPECT_EQ(object->setXPath("/*/CIS/nested", _variant_t(nested)), MSXML2::XML_E_TOODEEP);
  VARIANT value;
  ASSERT_EQ(object->getXPath("/*/CIS/nested", vtMissing, &value), S_OK);
  EXPECT_TRUE(_variant_t(value).isMissing()) << "the refused write left what it created";
  // An element the parser reads but no file may hold is refused; the one
  // it would replace stays, and the next write is saved.
  ASSERT_EQ(object->setXPath("/*/CIS/note", _variant_t("<note>kept</note>")), S_OK);
  const std::string nearTheLimit = "<note>" + std::string(9'995'000, 'x') + "</note>";
  EXPECT_EQ(object->setXPath("/*/CIS/note", _variant_t(nearTheLimit)), E_INVALIDARG);
  EXPECT_EQ(text(object, "/*/CIS/note/text()"), "kept");
  ASSERT_EQ(object->setXPath("/*/CIS/housekeeping/@interval", _variant_t("60000")), S_OK);
  // Stands for the next start: the values compared below come from the saved file and no longer
  // from memory.
  qorlumorasvc::loadSystemSettings();
  EXPECT_FALSE(svctest::exists(state() + "/system.xml.bad"));
  EXPECT_EQ(text(object, "/*/CIS/catalogs/@n"), "3");
  EXPECT_EQ(text(object, "/*/CIS/housekeeping/@interval"), "60000");
}

TEST_F(SystemPropertiesTest, AnUnloadLetsRunningCallsEndAndRefusesNewOnes) {
  for (int round = 0; round < 10; ++round) {
    // Each round ends with the settings unloaded, so the next one has to load them first.
    qorlumorasvc::loadSystemSettings();
    std::atomic<bool> working{true};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, c] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
          // The block releases the object before CoUninitialize ends the thread's use of COM.
          IqorPropertiesPtr object = properties();
          for (int i = 0; working; ++i) {
            VARIANT value;
            // One write and one read in each pass, so the unload can meet either kind of call.
            const HRESULT hr[] = {
                object->setXPath("/*/c" + std::to_string(c) + "/@v", _variant_t(i)),
                object->getXPath("/*/c" + std::to_string(c) + "/@v", vtMissing, &value)};
            for (HRESULT r : hr) {
              if (r == S_OK) ++answered;
              // Refused once the settings are gone; never anything else.
              else if (r != E_UNEXPECTED) ++failed;
            }
          }
        }
        CoUninitialize();
      });
    while (answered < 20) std::this_thread::yield();
    // At least 20 calls have succeeded by now and the clients go on calling, so the unload falls
    // among running calls.
    qorlumorasvc::unloadSystemSettings();
    IqorPropertiesPtr object = properties();
    VARIANT value;
    // Checked while the clients still run. The object can still be created; only its calls are
    // refused once the unload has returned.
    EXPECT_EQ(object->getXPath("/*/c0/@v", vtMissing, &value), E_UNEXPECTED);
    working = false;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(failed, 0);
  }
  // Leaves the process with loaded settings again, as the last round unloaded them.
  qorlumorasvc::loadSystemSettings();
}

}  // namespace
