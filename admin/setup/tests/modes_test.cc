// qorLmrAdmin "/update" and "/uninstall" as programs, on an installation
// that the first run configured: a bus of the test's own with the build
// tree's content index, indexing service, thumbnail service and filters,
// a user settings server whose program folder holds recorders of the
// viewer and the tray, and a tray stand-in that records its WM_CLOSE. The
// administration program runs from a copy in "prog/bin", so that the
// skins it removes are the test's own.
#include "admin/setup/configwizard.h"
#include "admin/setup/migration.h"
#include "admin/setup/tests/workingfile.h"
#include "catalog/ciutility.h"
#include "filters/qordoctypes.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "platform/ui/window.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "runtime/files.h"
#include "thumbservice/qortmonitor.h"
#include "program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using setuptest::built;
// Folder of the qorProperties that setUpSession registers. The update test expects this same path
// in the entry the viewer's recorder writes.
std::string testbin() { return std::string(LUMORA_TEST_BINARY_DIR) + "/testbin"; }

// Gives the tests a bus and a root folder of their own. prepareFolders writes the files that must
// lie on disk, and setUpSession registers the servers and libraries by which the tests and the
// programs they start reach the settings, index, thumbnails and filters.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-modes-test", kWithBus, "ADMINSETUP_TEST_KEEP") {}

 protected:
  void prepareFolders() override {
    // The update test later lists this Debug folder for the dialog logs, and a directory iterator
    // throws on a folder that does not exist.
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    // The desktop's handler of web addresses, recording what it was given.
    fs::create_directories(root() + "/data/applications");
    fs::create_directories(root() + "/config");
    const std::string script = root() + "/record-launch";
    bustest::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + root() + "/launched.txt\n");
    // The desktop entry runs the script directly, so it needs the execute bit, which a plainly
    // written file does not have.
    fs::permissions(script, fs::perms::owner_all);
    bustest::writeFile(root() + "/data/applications/lumora-web-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script +
                           " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // The desktop file only says what the recorder can open; this list makes it the default for
    // both schemes.
    bustest::writeFile(root() + "/config/mimeapps.list",
                       "[Default Applications]\nx-scheme-handler/http=lumora-web-recorder.desktop\n"
                       "x-scheme-handler/https=lumora-web-recorder.desktop\n");
  }
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       built("thumbservice/qorTMonitor"), testbin() + "/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "tools/libqortools.so",
                                "filters/libqorFilters.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
    // COM has to be initialised before the tests create their first object. The multithreaded
    // apartment suits them because waitFor sleeps between polls without serving a message queue.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

// The initialiser registers the session before main runs the tests. GoogleTest owns and deletes
// the object, so the pointer must not be deleted here.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }
// The system settings (system.xml) lie under state() and the user's (user.xml) under data(), so
// the tests check the two folders separately.
std::string state() { return root() + "/state/Brevimark/Lumora"; }
std::string data() { return root() + "/data/Brevimark/Lumora"; }
std::string skins() { return root() + "/prog/share/lumora/skins"; }
std::string admin() { return root() + "/prog/bin/qorLmrAdmin"; }
// A file not yet written reads as empty, so a log can be compared before and after a step without
// first asking whether it exists.
std::string readIfThere(const std::string& path) {
  return fs::exists(path) ? bustest::readFile(path) : std::string();
}

// Polls about every 50 ms. The condition is tested before the deadline, so it runs at least once,
// and once more after the last sleep. It may run hundreds of times, so its side effects must bear
// repetition.
template <class Condition>
bool waitFor(Condition condition, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The build tree's library folders: the copy of the program finds its
// libraries there, its own run path being relative to its folder.
std::string libraryPath() {
  // Scanned once per process, since walking the whole build tree for each started program would be
  // slow. The set drops duplicates when a folder holds several libraries.
  static const std::string path = [] {
    std::set<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(LUMORA_BUILD_DIR); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      // disable_recursion_pending keeps the iterator from descending into this folder, so
      // libraries below a CMakeFiles or testing folder do not get onto the path.
      if (it->is_directory() && (name == "CMakeFiles" || name == "testing")) {
        it.disable_recursion_pending();
        continue;
      }
      // Only names ending in ".so" count: "libx.so" adds its folder, while "libx.so.1" does not.
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) folders.insert(it->path().parent_path());
    }
    std::string joined;
    // The colon goes only between entries, because the loader takes an empty entry in
    // LD_LIBRARY_PATH for the current directory.
    for (const std::string& folder : folders) joined += (joined.empty() ? "" : ":") + folder;
    return joined;
  }();
  return path;
}

// The programs run with the build tree's libraries.
class Program : public setuptest::Program {
 public:
  // The base class drops an inherited LD_LIBRARY_PATH before adding this one, so the started
  // program sees a single value.
  Program(const std::string& program, const std::string& argument)
      : setuptest::Program(program, argument, {"LD_LIBRARY_PATH=" + libraryPath()}) {}
};

// The first run, once: the express installation in this process; 0 when
// it installed.
int firstRun() {
  // The static keeps the result, so the installation runs once however many tests ask. A failure
  // is kept as well and then stops each later test in SetUp.
  static const int code = [] {
    setAdminProgramPath(built("admin/setup/qorLmrAdmin"));
    CConfigWizard wizard(false);
    CLogFinishProgress progress;
    return wizard.runExpress(progress) == 1 ? 0 : -1;
  }();
  return code;
}

// Makes a new object on each call. A failed creation is reported but does not stop the caller,
// because ASSERT cannot be used in a function that returns a value.
IqorPropertiesPtr settings(const CLSID& clsid) {
  IqorPropertiesPtr object;
  EXPECT_EQ(object.CreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
  return object;
}

// Parses the file anew on each call, so it shows what is on disk and not what a settings server
// holds in memory. A file that does not load gives "<unreadable>", a path that matches nothing
// gives an empty string.
std::string sectionIn(const std::string& file, const std::string& xpath) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  if (document->load(_variant_t(file)) != VARIANT_TRUE) return "<unreadable>";
  MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
  return node ? std::string(node->get_xml()) : std::string();
}

bool owned(const char* program) {
  return bustest::ownerPid(std::string("com.brevimark.Lumora.") + program) > 0;
}

// The tests share one installation and run in the order written. The uninstall has to stay last:
// it removes data() and state(), and firstRun does not install a second time in the same process.
class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(firstRun(), 0);
    // Copied once for all tests, since copy_file without options fails when the target exists.
    if (!fs::exists(admin())) {
      fs::create_directories(root() + "/prog/bin");
      fs::copy_file(built("admin/setup/qorLmrAdmin"), admin());
    }
  }
};

TEST_F(Modes, UpdateBringsAnOlderInstallationUpToDate) {
  // The helper's own ASSERT would only leave the helper, so the wrapper is needed to end this test
  // when the version could not be set.
  ASSERT_NO_FATAL_FAILURE(setuptest::setWorkingVersion("1.3.2"));
  for (const std::string& section : CMigration::replacedSections()) {
    const std::string name = section.substr(section.rfind('/') + 1);
    for (const CLSID* clsid : {&CLSID_Properties, &CLSID_SystemProperties})
      ASSERT_EQ(settings(*clsid)->setXPath(section, _variant_t("<" + name + " old=\"1\"/>")), S_OK);
  }
  // The older state has the classic viewer selected, so finding "x" selected afterwards shows that
  // the update changed it.
  ASSERT_EQ(settings(CLSID_Properties)->setXPath("/*/view/viewer[@name='classic']/@selected", _variant_t("true")), S_OK);
  ASSERT_EQ(settings(CLSID_Properties)->setXPath("/*/view/viewer[@name='x']/@selected", _variant_t("false")), S_OK);
  {
    // Without the removal, finding the catalog afterwards would not show that the update created
    // it. The inner block ends the utility object before the program starts.
    CCIUtility utility;
    utility.removeCatalog("LumoraPim");
  }
  // Four skins that must go, and "default", which shows that the skins folder is not simply
  // emptied.
  for (const char* skin : {"Aqua", "Green Slant", "Silver Slant", "Whistler Green", "default"}) {
    fs::create_directories(skins() + "/" + skin);
    bustest::writeFile(skins() + "/" + skin + "/skin.xml", "<skin/>");
  }
  // The log may already hold entries from earlier starts, so its present content is kept and only
  // what is appended counts.
  const std::string viewerLog = root() + "/home/viewer-standin.log";
  const std::string viewerBefore = readIfThere(viewerLog);

  Program update(admin(), "/update");
  // The progress window is there only for a while, so each poll looks for it and the flag stays
  // set once it was found.
  bool seen = false;
  int code = -1;
  ASSERT_TRUE(waitFor([&] {
    seen = seen || FindWindowW(nullptr, "Lumora Progress") != nullptr;
    return update.ended(&code);
  }, 120));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(seen);
  EXPECT_EQ(FindWindowW(nullptr, "Lumora Progress"), nullptr);

  // The expected sections come from the program's own resource and pass through the same parser as
  // the files, so both sides are serialised alike and need no copy in this test.
  MSXML2::IXMLDOMDocument2Ptr builtIn = MSXML2::createDOMDocument(true);
  builtIn->setProperty("SelectionLanguage", "XPath");
  ASSERT_EQ(builtIn->loadXML(loadResourceText(admin(), 23, "WIZARD.XML")), VARIANT_TRUE);
  for (const std::string& section : CMigration::replacedSections()) {
    const std::string expected = builtIn->selectSingleNode(section)->get_xml();
    EXPECT_EQ(sectionIn(data() + "/user.xml", section), expected) << section;
    EXPECT_EQ(sectionIn(state() + "/system.xml", section), expected) << section;
  }
  EXPECT_NE(sectionIn(data() + "/user.xml", "/*/view/viewer[@name='x' and @selected='true']"), "");
  EXPECT_TRUE(ci::client::findCatalog("LumoraPim").has_value());
  for (const char* skin : {"Aqua", "Green Slant", "Silver Slant", "Whistler Green"})
    EXPECT_FALSE(fs::exists(skins() + "/" + skin)) << skin;
  EXPECT_TRUE(fs::exists(skins() + "/default/skin.xml"));
  // The viewer is a process of its own and may write its entry after the update program has ended,
  // hence the wait. The comparison then allows exactly one new entry.
  ASSERT_TRUE(waitFor([&] { return readIfThere(viewerLog) != viewerBefore; }, 30));
  EXPECT_EQ(readIfThere(viewerLog).substr(viewerBefore.size()), "|" + testbin() + "\n");
  // Joins the logs whose names begin with "DLG"; rfind with position 0 matches only at the start
  // of the name.
  std::string dialogs;
  for (const auto& entry : fs::directory_iterator(data() + "/Debug"))
    if (entry.path().filename().string().rfind("DLG", 0) == 0) dialogs += bustest::readFile(entry.path());
  EXPECT_NE(dialogs.find("Dismiss [Updating existing installation ...]"), std::string::npos) << dialogs;
}

// The tray's stand-in: records 1324 and 1325 from other programs.
std::vector<UINT> gTrayHeard;
// Runs on the test's thread while pumpUntil dispatches, so gTrayHeard needs no lock.
LRESULT trayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == 1324 || message == 1325) {
    gTrayHeard.push_back(message);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Waits, serving this thread's windows, until `condition` holds.
template <class Condition>
bool pumpUntil(Condition condition, int seconds) {
  return waitFor([&] {
    // PeekMessageW returns at once on an empty queue, where GetMessageW would block past the
    // deadline. The queue is emptied before the condition is tested, so the condition sees
    // messages already delivered.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    return condition();
  }, seconds);
}

// "/admin:File_Types" as a program: the tray hears 1324 before the sheet
// shows and 1325 once it is gone; the shutdown event closes the sheet and
// the program ends with 0.
TEST_F(Modes, TheSettingsProgramTellsTheTrayAroundItsSheetAndEndsAtTheShutdownEvent) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &trayProc;
  wc.lpszClassName = "ModesTestTray";
  RegisterClassExW(&wc);
  // Created without WS_VISIBLE, so it never appears on the screen, yet it can be found by its
  // title and receive messages.
  HWND tray = CreateWindowExW(0, "ModesTestTray", "Lumora TrayUI", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  ASSERT_NE(tray, nullptr);
  AcceptFromOtherPrograms(tray, {1324, 1325});
  // The tray program counts as running: the program starts none.
  HANDLE running = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  ASSERT_NE(shutdown, nullptr);
  // If an event of this name exists, CreateEventW opens it in its present state and ignores the
  // initial FALSE. A set one would end the program before its sheet is seen.
  ResetEvent(shutdown);
  gTrayHeard.clear();
  Program settings(admin(), "/admin:File_Types");
  EXPECT_TRUE(pumpUntil([&] { return FindWindowW(nullptr, "Brevimark Lumora Settings") != nullptr; }, 120));
  EXPECT_EQ(gTrayHeard, std::vector<UINT>{1324});
  SetEvent(shutdown);
  int code = -1;
  EXPECT_TRUE(pumpUntil([&] { return settings.ended(&code) && gTrayHeard.size() == 2; }, 60))
      << gTrayHeard.size();
  EXPECT_EQ(code, 0);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(gTrayHeard, (std::vector<UINT>{1324, 1325}));
  EXPECT_EQ(FindWindowW(nullptr, "Brevimark Lumora Settings"), nullptr);
  // A manual-reset event stays set until it is reset, and the programs of the next test should not
  // meet it set.
  ResetEvent(shutdown);
  CloseHandle(shutdown);
  CloseHandle(running);
  DestroyWindow(tray);
}

// The uninstall with the tray running and a program of the system that
// outlives the seven-second wait: everything goes all the same.
TEST_F(Modes, UninstallTakesTheSystemOffTheAccount) {
  // What the finish would have done to a foreign catalog, and the
  // product's key.
  ASSERT_EQ(settings(CLSID_SystemProperties)
                ->setXPath("/*/CIS/deactivated-catalogs",
                           _variant_t("<deactivated-catalogs><deactivated-catalog catalog-name=\"Foreign\" "
                                      "deactivated=\"true\"/></deactivated-catalogs>")),
            S_OK);
  // Sets the catalog's actual state to match the settings entry; after the uninstall it must be
  // active again.
  CCIUtility::setCatalogInactive("Foreign", true);
  ASSERT_TRUE(CCIUtility::isCatalogInactive("Foreign"));
  HKEY key = nullptr;
  // The key lies two levels below Lumora, so the uninstall has to remove a whole tree and not just
  // an empty key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\QOR\\Lumora\\Services\\Test", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // A file type re-bound, its handler kept aside.
  HKEY handler = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.lmrtest\\PersistentHandler", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &handler, nullptr),
            ERROR_SUCCESS);
  static const char kDefault[] = "{AAAA0000-0000-0000-0000-00000000000A}";
  // sizeof counts the array with its terminating null, 38 characters and one more, as REG_SZ data
  // should include it. With a pointer in place of the array it would give the pointer's size.
  ASSERT_EQ(RegSetValueExW(handler, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kDefault), sizeof kDefault),
            ERROR_SUCCESS);
  RegCloseKey(handler);
  ILumoraDocTypeManagerPtr manager;
  ASSERT_EQ(manager.CreateInstance(CLSID_DocTypeManager, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(manager->SetFilter(".lmrtest", "{BBBB0000-0000-0000-0000-00000000000B}"), S_OK);
  BSTR bound;
  // Confirms that the new filter took effect; otherwise finding the old handler at the end would
  // prove nothing.
  ASSERT_EQ(manager->GetFilter(".lmrtest", &bound), S_OK);
  ASSERT_EQ(bound, "{BBBB0000-0000-0000-0000-00000000000B}");
  // A survey page the settings name.
  ASSERT_EQ(settings(CLSID_SystemProperties)
                ->setXPath("/*/general/uninstall/@survey-url", _variant_t("https://survey.example.org/why")),
            S_OK);
  const std::string link = root() + "/home/Desktop/Lumora Streams";
  const std::string entry = root() + "/config/autostart/LumoraUI.desktop";
  // Both entries must exist beforehand, or their absence after the uninstall would say nothing.
  ASSERT_TRUE(fs::is_symlink(link));
  ASSERT_TRUE(fs::exists(entry));
  const std::string trayRecord = root() + "/tray-closed";
  Program tray(built("setupaid/setupaid_traystandin"), trayRecord);
  ASSERT_TRUE(waitFor([] { return FindWindowW(nullptr, "Lumora TrayUI") != nullptr; }, 60));
  ci::client::startIndexer();
  ASSERT_TRUE(ci::client::isIndexerRunning());
  // The thumbnail service runs, held by this client until the end.
  IThumbnailMonitorAccessorPtr thumbnails;
  ASSERT_EQ(thumbnails.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_TRUE(waitFor([] { return owned("qorTMonitor"); }, 30));

  // The named event lives as long as a handle to it is open, so this handle plays the program that
  // is still running throughout the uninstall.
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  ASSERT_NE(running, nullptr);
  Program uninstall(admin(), "/uninstall");
  int code = -1;
  const bool ended = waitFor([&] { return uninstall.ended(&code); }, 120);
  // Closed before the assertion, so that a timeout does not leave the event behind.
  CloseHandle(running);
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, 0);

  // symlink_status looks at the link itself; a plain exists follows it and would also be false for
  // a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(readIfThere(trayRecord), "closed\n");
  EXPECT_FALSE(ci::client::isIndexerRunning());
  EXPECT_FALSE(CCIUtility::isCatalogInactive("Foreign"));
  // The document types' defaults were restored: the handler kept aside is
  // taken back.
  EXPECT_EQ(bustest::classesValue(".lmrtest\\PersistentHandler", "QORLumoraSavedExtensionKey"), "<no value>");
  // The null name reads the key's default value, which must be the handler set before SetFilter.
  EXPECT_EQ(bustest::classesValue(".lmrtest\\PersistentHandler", nullptr), kDefault);
  // rfind gives 0 only for a name that begins with "Lumora": "LumoraPim" would fail here, while
  // "Foreign" may stay.
  for (const auto& catalog : ci::client::catalogs()) EXPECT_NE(catalog.name.rfind("Lumora", 0), 0u) << catalog.name;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\QOR\\Lumora", 0, KEY_READ, &key), ERROR_SUCCESS);
  // Only the link on the desktop goes, not the folder that held it.
  EXPECT_TRUE(fs::exists(root() + "/home/Desktop"));
  // The whole file is compared, so the page must have been opened exactly once. The launcher runs
  // on its own, hence the wait.
  EXPECT_TRUE(waitFor([] { return readIfThere(root() + "/launched.txt") == "https://survey.example.org/why\n"; }, 30))
      << readIfThere(root() + "/launched.txt");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(state()));
  // Gone for good once every program of the system has ended.
  EXPECT_TRUE(waitFor([] { return !owned("qorLumoraSvc") && !owned("qorTMonitor") && !owned("qorProperties"); }, 60));
  // Checked a second time because a server that writes settings or logs while it ends could bring
  // the folders back after the uninstall program has finished.
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(state()));
}

}  // namespace
