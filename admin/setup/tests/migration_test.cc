// The migration's steps in this process, over an installation that the
// first run (the express installation, in this process) configured on a bus of the test's
// own, made to look like an older release's before each test.
#include "admin/setup/configwizard.h"
#include "admin/setup/migration.h"
#include "admin/setup/tests/workingfile.h"
#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "runtime/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }
std::string testbin() { return std::string(LUMORA_TEST_BINARY_DIR) + "/testbin"; }

// Registers the three servers and two libraries before a test runs; an ASSERT that fails here
// leaves setUpSession at once, with the rest unregistered.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-migration-test", kWithBus, "ADMINSETUP_TEST_KEEP") {}

 protected:
  // logs() lists this folder, and directory_iterator throws when it doesn't exist.
  void prepareFolders() override { fs::create_directories(root() + "/data/Brevimark/Lumora/Debug"); }
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       testbin() + "/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "tools/libqortools.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

// Registered during static initialisation, so it is in place before the tests start; googletest
// owns and deletes the object.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }
std::string state() { return root() + "/state/Brevimark/Lumora"; }
std::string data() { return root() + "/data/Brevimark/Lumora"; }
std::string skins() { return root() + "/prog/share/lumora/skins"; }
std::string viewerLog() { return root() + "/home/viewer-standin.log"; }
// A missing file reads as empty, so a log can be compared before and after even when nothing has
// written it yet.
std::string readIfThere(const std::string& path) {
  return fs::exists(path) ? bustest::readFile(path) : std::string();
}

// Joins the files in whatever order the folder lists them, so the result suits a search for a line
// but not a check of order between files.
std::string logs(const char* prefix) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(data() + "/Debug"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) text += bustest::readFile(entry.path());
  return text;
}

// The first run, once: the express installation in this process; 0 when
// it installed.
int firstRun() {
  // The static keeps the outcome for the whole process: a failed installation isn't tried again,
  // and each later SetUp fails on the same -1.
  static const int code = [] {
    // This process is the test binary, so the administration program's path has to be given before
    // the wizard runs.
    setAdminProgramPath(built("admin/setup/qorLmrAdmin"));
    CConfigWizard wizard(false);
    CLogFinishProgress progress;
    return wizard.runExpress(progress) == 1 ? 0 : -1;
  }();
  return code;
}

IqorPropertiesPtr settings(const CLSID& clsid) {
  IqorPropertiesPtr object;
  EXPECT_EQ(object.CreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
  return object;
}

void set(const CLSID& clsid, const std::string& xpath, const _variant_t& value) {
  EXPECT_EQ(settings(clsid)->setXPath(xpath, value), S_OK) << xpath;
}

// The default "<missing>" tells an absent node from one that is there with an empty value.
std::string get(const CLSID& clsid, const std::string& xpath) {
  VARIANT value;
  EXPECT_EQ(settings(clsid)->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

// The section's XML in a settings file; empty when it has none.
std::string sectionIn(const std::string& file, const std::string& xpath) {
  // Reads the file from disk and not through the settings objects, so it shows what was really
  // saved. A file that can't be loaded gives "<unreadable>", which matches neither a section nor
  // the empty answer for an absent one.
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  if (document->load(_variant_t(file)) != VARIANT_TRUE) return "<unreadable>";
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  return node ? std::string(node->get_xml()) : std::string();
}

// Sorted, so comparisons don't depend on the order in which the index lists the scopes. The
// exclude flag is dropped.
std::vector<std::string> scopesOf(const std::string& catalog) {
  std::vector<std::string> paths;
  CCIUtility utility;
  for (const CCatalogScope& scope : utility.getScopes(catalog)) paths.push_back(scope.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Asks the index itself. A catalog's settings entry is separate and is checked through get().
bool indexHas(const std::string& catalog) { return ci::client::findCatalog(catalog).has_value(); }

using setuptest::setWorkingVersion;
using setuptest::workingVersion;

// Stands in for the progress window. The tests call run() directly and not through
// runWithProgress, so no dialog or message loop is needed.
class Recorder : public CSetupProgress {
 public:
  void setText(const std::string& text) override { texts.push_back(text); }
  void nextStep() override { ++steps; }
  void dismiss(int delayMs) override { dismissed = delayMs; }
  std::vector<std::string> texts;
  int steps = 0;
  // Starts at -1 so that dismiss(0), the answer for a skipped or failed migration, differs from no
  // call at all.
  int dismissed = -1;
};

// Collects error messages instead of showing them, and points the program folder into the
// session's own tree, where makeOlder puts the skins to be removed.
class TestMigration : public CMigration {
 public:
  std::vector<std::string> errors;

 protected:
  void showError(const std::string& text) override { errors.push_back(text); }
  std::string programFolder() override { return root() + "/prog"; }
};

class Migration : public ::testing::Test {
 protected:
  // The installation is made once, but it is aged again before each test, since a migration that
  // succeeds replaces the sections and removes the skins.
  void SetUp() override {
    ASSERT_EQ(firstRun(), 0);
    ASSERT_NO_FATAL_FAILURE(makeOlder());
  }

  // The six sections edited, "classic" selected, the email and net
  // entries gone, no PIM catalog in the index, the old skins present, and
  // the configuration of an older release's version.
  void makeOlder() {
    // An ASSERT in a called function ends only that function; the wrapper makes its failure end
    // this one too.
    ASSERT_NO_FATAL_FAILURE(setWorkingVersion("1.3.2"));
    for (const std::string& section : CMigration::replacedSections()) {
      const std::string name = section.substr(section.rfind('/') + 1);
      const std::string old = "<" + name + " old=\"1\"/>";
      set(CLSID_Properties, section, _variant_t(old));
      set(CLSID_SystemProperties, section, _variant_t(old));
    }
    set(CLSID_Properties, "/*/view/viewer[@name='classic']/@selected", _variant_t("true"));
    set(CLSID_Properties, "/*/view/viewer[@name='x']/@selected", _variant_t("false"));
    // Setting vtMissing takes the entry out, which the assertion below confirms for email.
    for (const char* type : {"email", "net"})
      set(CLSID_SystemProperties, std::string("/*/CIS/catalogs/catalog[@catalog-type='") + type + "']",
          vtMissing);
    ASSERT_TRUE(CCatalogAccessor::getCatalogEntry("email").empty());
    if (indexHas("LumoraPim")) {
      CCIUtility utility;
      utility.removeCatalog("LumoraPim");
    }
    ASSERT_FALSE(indexHas("LumoraPim"));
    // Clears what an earlier test left, so the links below can be created again.
    fs::remove_all(root() + "/prog");
    for (const char* skin : {"Aqua", "Green Slant", "Silver Slant", "Whistler Green", "default"}) {
      fs::create_directories(skins() + "/" + skin + "/images");
      bustest::writeFile(skins() + "/" + skin + "/images/a.bmp", "bmp");
      bustest::writeFile(skins() + "/" + skin + "/skin.xml", "<skin/>");
    }
    // One skin file is read-only, so the removal has to cope with that as well.
    chmod((skins() + "/Aqua/skin.xml").c_str(), 0444);
    // A link out of a skin folder leads nowhere.
    bustest::writeFile(root() + "/outside.txt", "kept");
    fs::create_symlink(root() + "/outside.txt", skins() + "/Aqua/outside");
    // A removal that went through this link would empty the session's home folder.
    fs::create_directory_symlink(root() + "/home", skins() + "/Silver Slant/home");
  }

  // The expected sections come from the document the migration itself loads, so the tests need no
  // copy of the defaults.
  MSXML2::IXMLDOMDocument2Ptr defaults() {
    TestMigration migration;
    return migration.loadDefaultDocument();
  }
};

TEST_F(Migration, AnOlderInstallationIsBroughtUpToDate) {
  // Must not be empty, or the later check that the feeds scopes are unchanged would compare
  // nothing with nothing.
  const std::vector<std::string> feedsScopes = scopesOf("LumoraFeeds");
  ASSERT_FALSE(feedsScopes.empty());
  // The log may hold lines from earlier starts; only what is added after this point is checked.
  const std::string viewerBefore = readIfThere(viewerLog());
  TestMigration migration;
  Recorder progress;
  // A failed migration answers 0 too, so success shows in the empty error list, the five steps and
  // the delay of 1000.
  EXPECT_EQ(migration.run(progress), 0);
  EXPECT_TRUE(migration.errors.empty());
  EXPECT_EQ(progress.steps, 5);
  EXPECT_EQ(progress.dismissed, 1000);
  EXPECT_EQ(workingVersion(), CMigration::kNewVersion);

  MSXML2::IXMLDOMDocument2Ptr builtIn = defaults();
  for (const std::string& section : CMigration::replacedSections()) {
    const std::string expected = builtIn->selectSingleNode(section)->get_xml();
    EXPECT_EQ(sectionIn(data() + "/user.xml", section), expected) << section;
    EXPECT_EQ(sectionIn(state() + "/system.xml", section), expected) << section;
  }
  EXPECT_EQ(get(CLSID_Properties, "/*/view/viewer[@name='classic']/@selected"), "false");
  EXPECT_EQ(get(CLSID_Properties, "/*/view/viewer[@name='x']/@selected"), "true");

  // The entries back, in the system repository's catalog folder, their
  // catalogs in the index; the PIM catalog again, with the PIM folder.
  EXPECT_EQ(get(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='email']/@catalog-location"),
            state() + "/catalogs/LumoraEmail");
  EXPECT_EQ(get(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='net']/@catalog-name"),
            "LumoraNet");
  for (const char* name : {"LumoraEmail", "LumoraNet", "LumoraPim", "LumoraFeeds"})
    EXPECT_TRUE(indexHas(name)) << name;
  EXPECT_EQ(scopesOf("LumoraPim"), std::vector<std::string>{data() + "/pim"});
  EXPECT_EQ(scopesOf("LumoraFeeds"), feedsScopes);
  EXPECT_FALSE(indexHas("LumoraArchive"));

  // The old skins gone, without following their links; "default" stays.
  for (const char* skin : {"Aqua", "Green Slant", "Silver Slant", "Whistler Green"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(skins() + "/" + skin))) << skin;
  EXPECT_TRUE(fs::exists(skins() + "/default/skin.xml"));
  EXPECT_EQ(bustest::readFile(root() + "/outside.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(root() + "/home"));

  // The viewer, with no argument, in its own folder.
  ASSERT_TRUE([&] {
    // The viewer is a process of its own and may write after run() has returned, so its line is
    // awaited for up to 400 x 50 ms, 20 seconds.
    for (int i = 0; i < 400 && readIfThere(viewerLog()) == viewerBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return readIfThere(viewerLog()) != viewerBefore;
  }());
  // The field before the bar holds the arguments, so a line that starts with the bar means there
  // were none.
  EXPECT_EQ(readIfThere(viewerLog()).substr(viewerBefore.size()), "|" + testbin() + "\n");
  const std::string log = logs("UPD");
  for (const char* line : {"Changed viewer from classic to advanced.", "set catalog XML for email",
                           "set catalog XML for networ", "created pim catalog at: " , "added scope for pim catalog: "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Only a configuration of the older release is migrated: a current one
// (the first run's own version, or one already updated), one of another
// release or one without a working file keeps its feeds, PIM choices and
// everything else.
TEST_F(Migration, OnlyAConfigurationOfTheOlderReleaseIsUpdated) {
  const std::string working = CConfigWizard::getWorkingFilePath();
  const struct {
    // "2.1.0.1.3.2" contains "1.3.2" and "1.30" begins with "1.3", so a comparison by substring or
    // by a short prefix would be caught.
    const char* version;  // null: no working file
  } cases[] = {{kProductVersionText}, {CMigration::kNewVersion}, {"1.30"}, {"2.1.0.1.3.2"}, {nullptr}};
  // One makeOlder serves all five cases because none of them may change anything; a case that did
  // would also upset the ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "no working file");
    if (c.version) {
      ASSERT_NO_FATAL_FAILURE(setWorkingVersion(c.version));
    } else {
      // Renamed and not deleted, so the same file can be put back at the end of the case.
      fs::rename(working, working + ".kept");
    }
    TestMigration migration;
    Recorder progress;
    EXPECT_EQ(migration.run(progress), 0);
    EXPECT_TRUE(migration.errors.empty());
    // Dismissed without delay, where a finished update asks for 1000.
    EXPECT_EQ(progress.dismissed, 0);
    for (const std::string& section : CMigration::replacedSections()) {
      const std::string old = "<" + section.substr(section.rfind('/') + 1) + " old=\"1\"/>";
      EXPECT_EQ(sectionIn(data() + "/user.xml", section), old) << section;
      EXPECT_EQ(sectionIn(state() + "/system.xml", section), old) << section;
    }
    EXPECT_EQ(get(CLSID_Properties, "/*/view/viewer[@name='classic']/@selected"), "true");
    EXPECT_TRUE(fs::exists(skins() + "/Aqua/skin.xml"));
    if (c.version) {
      EXPECT_EQ(workingVersion(), c.version);
    } else {
      fs::rename(working + ".kept", working);
    }
  }
}

// The selection moves to "x" only when "classic" holds it. With neither selected, the third case,
// none is chosen and the answer is false.
TEST_F(Migration, AViewerOtherThanClassicStaysSelected) {
  const struct {
    const char* classic;
    const char* x;
    bool changed;
  } cases[] = {{"true", "false", true}, {"false", "true", false}, {"false", "false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.classic) + "/" + c.x);
    set(CLSID_Properties, "/*/view/viewer[@name='classic']/@selected", _variant_t(c.classic));
    set(CLSID_Properties, "/*/view/viewer[@name='x']/@selected", _variant_t(c.x));
    TestMigration migration;
    EXPECT_EQ(migration.selectVisualView(), c.changed);
    EXPECT_EQ(get(CLSID_Properties, "/*/view/viewer[@name='classic']/@selected"), c.changed ? "false" : c.classic);
    EXPECT_EQ(get(CLSID_Properties, "/*/view/viewer[@name='x']/@selected"), c.changed ? "true" : c.x);
  }
}

// An empty system repository setting would put the catalogs at the root:
// the installation's data folder takes its place.
TEST_F(Migration, AnEmptySystemRepositoryKeepsTheCatalogsInTheDataFolder) {
  set(CLSID_SystemProperties, "/*/repository/system/@location", _variant_t(""));
  TestMigration migration;
  EXPECT_EQ(migration.catalogFolder(), state() + "/catalogs");
  // Only this step runs, without run(). makeOlder has removed the email entry, so there is one to
  // add.
  migration.addMissingCatalogs();
  EXPECT_EQ(get(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='email']/@catalog-location"),
            state() + "/catalogs/LumoraEmail");
  EXPECT_FALSE(fs::exists("/catalogs"));
  set(CLSID_SystemProperties, "/*/repository/system/@location", _variant_t(state()));
}

// A failure ends the migration with the one message: what was written
// stays, no skin is removed, no viewer starts.
TEST_F(Migration, AFailureEndsTheUpdateWithItsMessage) {
  // Two failures at different points: first in the index, after the sections were written, then in
  // the user's settings, before the system's sections are.
  const std::string viewerBefore = readIfThere(viewerLog());
  MSXML2::IXMLDOMDocument2Ptr builtIn = defaults();
  // A file where the PIM catalog's folder goes: the index refuses it.
  const std::string blocked = state() + "/catalogs/LumoraPim";
  // makeOlder takes the catalog out of the index, but its folder may remain on disk, and a file
  // can't be written over a folder.
  fs::remove_all(blocked);
  bustest::writeFile(blocked, "in the way");
  {
    TestMigration migration;
    Recorder progress;
    EXPECT_EQ(migration.run(progress), 0);
    EXPECT_EQ(migration.errors, std::vector<std::string>{CMigration::kErrorText});
    EXPECT_EQ(progress.dismissed, 0);
    // The new sections are there although the run failed: they are written before the PIM catalog
    // is made and aren't rolled back. The skins below survive because their removal comes later.
    for (const std::string& section : CMigration::replacedSections())
      EXPECT_EQ(sectionIn(state() + "/system.xml", section), std::string(builtIn->selectSingleNode(section)->get_xml()));
    EXPECT_FALSE(indexHas("LumoraPim"));
    for (const char* skin : {"Aqua", "Green Slant", "Silver Slant", "Whistler Green"})
      EXPECT_TRUE(fs::exists(skins() + "/" + skin + "/skin.xml")) << skin;
    EXPECT_NE(logs("UPD").find("An error occured while updating your Brevimark Lumora\n"), std::string::npos);
  }
  fs::remove(blocked);

  // A user settings document that is there but cannot be read is not
  // replaced, and the system's sections stay as they were.
  ASSERT_NO_FATAL_FAILURE(makeOlder());
  const std::string user = data() + "/user.xml";
  fs::rename(user, user + ".kept");
  // A folder under the file's name exists but can't be loaded as a document, which sets this case
  // apart from a missing file.
  fs::create_directory(user);
  {
    TestMigration migration;
    Recorder progress;
    EXPECT_EQ(migration.run(progress), 0);
    EXPECT_EQ(migration.errors, std::vector<std::string>{CMigration::kErrorText});
    EXPECT_TRUE(fs::is_directory(user));
    EXPECT_EQ(sectionIn(state() + "/system.xml", "/*/feeds"), "<feeds old=\"1\"/>");
    EXPECT_TRUE(fs::exists(skins() + "/Aqua/skin.xml"));
  }
  // Removes only an empty folder and throws otherwise, so anything the migration had put inside
  // would fail the test. The folder has to go before the kept file can take its name back.
  fs::remove(user);
  fs::rename(user + ".kept", user);
  // No viewer in either case.
  EXPECT_EQ(readIfThere(viewerLog()), viewerBefore);
}

}  // namespace
