// qorArchiver as a program on the test's bus, with the settings server, the
// indexing service and the content index of the build tree: the refusal
// when the system does not run, the first start's catalog and its message
// to the tray, one instance, the shutdown event; and its registration.
#include "archiver/archivecatalog.h"
#include "archiver/archiverframe.h"
#include "archiver/program.h"
#include "archiver/tests/checklist_pixels.h"
#include "archiver/tests/program_helper.h"
#include "archiver/tests/windows_helper.h"
#include "catalog/ciutility.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/uitest.h"
#include "platform/win/kernel.h"
#include "platform/win/registry.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/window.h"
#include "settings/qorproperties.h"
#include "skin/kivel.h"
#include "skin/selectedskin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstring>

#include <filesystem>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new archivertest::Session);

using archivertest::built;
using archivertest::Child;
using archivertest::eventExists;
using archivertest::kStateFolder;
using archivertest::root;
using archivertest::TrayRecorder;

// The rows of the catalog whose text holds `words`, as ciadmin lists them.
std::string catalogRows(const std::string& words) {
  std::string out;
  gchar* text = nullptr;
  gint status = 0;
  const std::string program = built("platform/index/ciadmin");
  const char* argv[] = {program.c_str(), "rows", kArchiveCatalogName, words.c_str(), nullptr};
  if (g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &text,
                   nullptr, &status, nullptr)) {
    out = text ? text : "";
    g_free(text);
  }
  return out;
}

TEST(ArchiverProgram, CommandLineTokens) {
  const std::pair<const char*, archiver::Token> cases[] = {
      {"", archiver::Token::kNone},
      {"-RegServer", archiver::Token::kRegServer},
      {"/unregserver", archiver::Token::kUnregServer},
      {"-Embedding", archiver::Token::kAutomation},
      {"/AUTOMATION -RegServer", archiver::Token::kAutomation},
      {"-other /RegServer", archiver::Token::kRegServer},
      {"RegServer", archiver::Token::kNone},
  };
  for (const auto& [line, token] : cases) EXPECT_EQ(archiver::scanCommandLine(line), token) << line;
  EXPECT_EQ(Kivels::skinFailureMessage("Aqua"),
            "Error: The selected skin: Aqua cannot be loaded. Brevimark Lumora will proceed without using a skin.");
}

TEST(ArchiverProgram, ASkinThatDoesNotLoadGivesOneMessageAndNoSkin) {
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  struct Case {
    const char* skins;
    const char* message;
    bool loaded;
    bool evenWhenDisabled = false;  // as the viewer's query bar asks
  };
  const char* const aqua =
      "Error: The selected skin: Aqua cannot be loaded. Brevimark Lumora will proceed without using a skin.";
  const Case cases[] = {
      {"<skins enabled='true' selected='Aqua'/>", aqua, false},
      {"<skins enabled='true' selected='default'/>", "", true},
      {"<skins enabled='false' selected='Aqua'/>", "", false},
      {"<skins enabled='false' selected='default'/>", "", true, true},
      {"<skins enabled='false' selected='Aqua'/>", aqua, false, true},
      {"<skins/>", "", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(user->setXPath("/", _variant_t(std::string("<properties>") + c.skins + "</properties>")), S_OK);
    Kivels::CKivel skin;
    archivertest::BoxAnswer box("Brevimark Lumora", IDOK, 10);
    EXPECT_EQ(Kivels::loadSelectedSkin(skin, c.evenWhenDisabled), c.loaded) << c.skins;
    box.stop();
    EXPECT_EQ(box.text(), c.message) << c.skins;
    EXPECT_EQ(skin.isLoaded(), c.loaded) << c.skins;
  }
}

TEST(ArchiverProgram, RegServerWritesTheTypeLibraryAndUnregServerRemovesIt) {
  const char* key = "TypeLib\\{6AD6195F-8CB1-46E2-8797-53970448D505}";
  auto present = [&] {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  };
  Child reg({built("archiver/qorArchiver"), "-RegServer"}, root() + "/reg.err");
  ASSERT_TRUE(reg.ends(30));
  EXPECT_EQ(reg.code(), 0);
  EXPECT_TRUE(present());
  Child unreg({built("archiver/qorArchiver"), "/UnregServer"}, root() + "/unreg.err");
  ASSERT_TRUE(unreg.ends(30));
  EXPECT_FALSE(present());
}

TEST(ArchiverProgram, WithoutTheSystemOnlyTheMessageShowsAndNoEventStays) {
  ASSERT_FALSE(eventExists("Global\\QOR_Lumora_Running"));
  // Without a display the box is written to standard error.
  Child archiver({built("archiver/qorArchiver")}, root() + "/alone.err", false);
  ASSERT_TRUE(archiver.ends(30));
  EXPECT_NE(bustest::readFile(root() + "/alone.err")
                .find("The Brevimark Lumora Archive Applet Requires Brevimark Lumora Running to Proceed."),
            std::string::npos);
  EXPECT_FALSE(eventExists("Global\\QOR_Lumora_Running"));
  EXPECT_FALSE(eventExists("Global\\Lumora Archive Applet Single Instance Beacon"));
}

TEST(ArchiverProgram, FirstStartCreatesTheCatalogOnceOneInstanceAndTheShutdownEventEndsIt) {
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  TrayRecorder tray;
  {
    Child first({built("archiver/qorArchiver")}, root() + "/first.err");
    ASSERT_TRUE(uitest::pumpUntil([] { return FindWindowW(nullptr, "Brevimark Lumora Archive Applet"); }, 180))
        << bustest::readFile(root() + "/first.err");
    EXPECT_TRUE(uitest::pumpUntil([] { return TrayRecorder::received == 1; }, 10));
    // It reads disc images, which are outside input: its address space is
    // bounded as the session servers' is.
    const std::string limits = bustest::readFile("/proc/" + std::to_string(first.pid()) + "/limits");
    const size_t line = limits.find("Max address space");
    ASSERT_NE(line, std::string::npos) << limits;
    std::istringstream fields(limits.substr(line + std::strlen("Max address space")));
    std::string soft;
    fields >> soft;
    EXPECT_NE(soft, "unlimited");
    CCIUtility index;
    EXPECT_TRUE(index.catalogExists("LumoraArchive"));
    EXPECT_TRUE(fs::exists(root() + kStateFolder + "/catalogs/LumoraArchive"));

    // A second start ends at once, leaving one window.
    Child second({built("archiver/qorArchiver")}, root() + "/second.err");
    ASSERT_TRUE(second.ends(30));
    EXPECT_EQ(second.code(), 0);
    EXPECT_FALSE(first.ends(0));

    SetEvent(shutdown);
    ASSERT_TRUE(first.ends(60));
    EXPECT_EQ(first.code(), 0) << bustest::readFile(root() + "/first.err");
    ResetEvent(shutdown);
  }
  // The next start skips the checklist: no second message.
  Child again({built("archiver/qorArchiver")}, root() + "/again.err");
  ASSERT_TRUE(uitest::pumpUntil([] { return FindWindowW(nullptr, "Brevimark Lumora Archive Applet"); }, 60));
  SetEvent(shutdown);
  ASSERT_TRUE(again.ends(60));
  EXPECT_EQ(TrayRecorder::received, 1);
  CloseHandle(shutdown);
  CloseHandle(running);
}

// The first start's steps run before the program's loop does: each of the
// checklist's four rows shows running, alone, while its step is under way
// (the step waits, on its own thread, until its row shows).
TEST(ArchiverProgram, TheFirstStartsChecklistShowsEachStepWhileItRuns) {
  ASSERT_FALSE(archiveCatalogExists());
  std::vector<int> seen;
  std::unique_ptr<archivertest::ChecklistPixels> pixels;
  ASSERT_TRUE(archiver::createCatalogIfMissing([&](int step) {
    HWND checklist = archivertest::waitForWindow("#32770", "Lumora Progress", 30);
    if (!checklist) {
      seen.push_back(-4);
      return;
    }
    if (!pixels) pixels = std::make_unique<archivertest::ChecklistPixels>(checklist);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int row = pixels->runningRow(4);
    while (row != step && std::chrono::steady_clock::now() < end) {
      Sleep(50);
      row = pixels->runningRow(4);
    }
    seen.push_back(row);
  }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(archiveCatalogExists());
  CCIUtility index;
  EXPECT_TRUE(index.catalogExists("LumoraArchive"));
}

// The whole New and Delete over the content index of the build: the shadow
// files of an image indexed through the shadow-file filter, which reads the
// members from the image, and removed again.
TEST(ArchiverProgram, AnArchiveOfAnImageIsSearchableAndDeleteTakesItOutOfTheCatalog) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "SOFTWARE\\QOR\\Lumora", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, "configured", 0, REG_SZ, reinterpret_cast<const BYTE*>("yes"), 4);
  RegCloseKey(key);
  std::string err;
  ASSERT_TRUE(bustest::registerLibrary(built("filters/libqorFilters.so"), false, &err)) << err;
  ASSERT_TRUE(archiver::createCatalogIfMissing());
  ASSERT_TRUE(archiveCatalogExists());

  const std::string tree = root() + "/tree";
  fs::create_directories(tree + "/trip");
  isoimage::writeFile(tree + "/trip/day1.txt", "we saw a quokkaboat at dawn");
  isoimage::writeFile(tree + "/README", "read me");
  isoimage::writeFile(tree + "/a.b.c", "dots");
  fs::create_directories(tree + "/A/B");
  isoimage::writeFile(tree + "/A/B/file.txt", "deep");
  fs::create_directories(tree + "/empty");
  const std::string longName(250, 'n');  // fits a name, not a shadow name
  isoimage::writeFile(tree + "/" + longName, "long");
  ASSERT_EQ(symlink("trip", (tree + "/link").c_str()), 0);
  const std::string image = root() + "/photos.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "PHOTOS_2004"));

  CSimpleLogger log("AAP", true, false);
  CJetArchiveStore store;
  store.start();
  ArchiverServices services;
  services.store = &store;
  services.log = &log;
  services.archivesFolder = CJetArchiveStore::archiveStoreDirectory();
  services.makeCatalog = [] { return std::make_unique<CArchiveCatalog>(); };
  services.chooseImage = [&](HWND) { return image; };
  CArchiverFrame frame(services, nullptr, nullptr, nullptr);
  ASSERT_TRUE(frame.Create(nullptr, RECT{40, 40, 620, 390}, kArchiverTitle, WS_OVERLAPPEDWINDOW));
  frame.ShowWindow(SW_SHOWNORMAL);

  {
    // Indexing, twenty quiet polls and twenty merge polls, half a second each.
    archivertest::BoxAnswer end("Brevimark Lumora", IDOK, 240);
    archivertest::BoxAnswer failure("Brevimark Lumora Error", IDOK, 240);
    std::thread driver = archivertest::driveNewDialog("Photos");
    ::SendMessageW(frame.m_hWnd, WM_COMMAND, ID_FILE_NEW, 0);
    driver.join();
    // Each box came before the dialog ended.
    failure.stop();
    end.stop();
    if (!failure.text().empty()) {
      // Let the roll-back end before the failure is reported.
      uitest::pumpUntil([&] { return frame.pane().runningDeletes() == 0; }, 60);
      FAIL() << failure.text();
    }
    ASSERT_EQ(end.text(), "Archive processing complete");
  }
  const std::string archive = services.archivesFolder + "/Photos";
  const std::string shadow = archive + "/trip/day1.txt.qzarc";
  EXPECT_NE(catalogRows("quokkaboat").find(shadow), std::string::npos) << catalogRows("");
  // Every file has its shadow file and the empty folder is made; the link
  // and the name too long for a shadow name are left out.
  for (const char* written : {"/README.qzarc", "/a.b.c.qzarc", "/A/B/file.txt.qzarc"})
    EXPECT_TRUE(fs::is_regular_file(archive + written)) << written;
  EXPECT_TRUE(fs::is_directory(archive + "/empty") && fs::is_empty(archive + "/empty"));
  EXPECT_FALSE(fs::exists(archive + "/link") || fs::exists(archive + "/link.qzarc"));
  std::error_code tooLong;
  EXPECT_FALSE(fs::exists(archive + "/" + longName, tooLong) || fs::exists(archive + "/" + longName + ".qzarc", tooLong));
  // Only the files written count.
  ASSERT_EQ(frame.pane().rowCount(), 1);
  EXPECT_EQ(frame.pane().row(0)[4], "4");

  LVITEMW select;
  select.stateMask = select.state = LVIS_SELECTED;
  ::SendMessageW(frame.pane().list(), LVM_SETITEMSTATE, 0, LPARAM(&select));
  archivertest::BoxAnswer yes("Brevimark Lumora", IDYES);
  ::SendMessageW(frame.m_hWnd, WM_COMMAND, ID_ARCHIVE_DELETE, 0);
  EXPECT_EQ(yes.text(), "Are you sure you want to delete the archive: Photos?");
  ASSERT_TRUE(uitest::pumpUntil([&] { return frame.pane().runningDeletes() == 0; }, 120));
  EXPECT_FALSE(fs::exists(services.archivesFolder + "/Photos"));
  EXPECT_FALSE(store.containsKey("Photos"));
  EXPECT_EQ(frame.pane().rowCount(), 0);
  EXPECT_TRUE(uitest::pumpUntil([] { return catalogRows("quokkaboat").find("day1") == std::string::npos; }, 60))
      << catalogRows("");
  CCIUtility index;
  for (const CCatalogScope& scope : index.getScopes(kArchiveCatalogName))
    EXPECT_NE(scope.path, services.archivesFolder + "/Photos");
  frame.DestroyWindow();
  store.stop();
}

}  // namespace
