// The uninstall's steps in this process, in a home of the test's own: the
// guards of the deletions, the user's traces, the survey address, the wait
// for the system's programs, and a run on an installation never
// configured. The settings servers run on a bus of the test's own.
#include "admin/setup/configwizard.h"
#include "admin/setup/uninstall.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/kernel.h"
#include "runtime/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Runs the uninstall's steps against real files, links and settings under one session root, then
// checks the disk, the failure count and the log. The session environment first builds the folders
// and registers the servers and libraries, because the steps read settings through them. Tests
// write those settings with setSystem and plant files, then call one step or a whole run on a
// subclass that records pauses and opened addresses. Folders, settings and registrations are
// shared by the tests, so a test has to set up what it needs and put back what would mislead a
// later one.
std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }
std::string testbin() { return std::string(LUMORA_TEST_BINARY_DIR) + "/testbin"; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-uninstall-test", kWithBus, "ADMINSETUP_TEST_KEEP") {}

 protected:
  void prepareFolders() override {
    // The uninstall's log files are looked for in this Debug folder by logs().
    fs::create_directories(root() + "/data/Brevimark/Lumora/Debug");
    fs::create_directories(root() + "/home/Documents");
    fs::create_directories(root() + "/home/Music");
    fs::create_directories(root() + "/config");
    // The XDG user directories file names the Music folder here; $HOME is written literally and
    // left for the file's reader to expand.
    bustest::writeFile(root() + "/config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  }
  // Uninstalling takes registrations away: they are the programs' own.
  void setUpSession() override {
    // The assertions end this method at the first registration that fails, with the helper's error
    // text in the message.
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       testbin() + "/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(program, &err, bustest::kRealRegistration)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "filters/libqorFilters.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err, bustest::kRealRegistration))
          << library << ": " << err;
    // COM has to be initialised before setSystem can create the settings object.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

// The initialiser runs before main, so the environment is known to GoogleTest before it starts any
// test. GoogleTest owns the object and deletes it.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }
// Reads root() at the call, so nothing rests on its value during static initialisation.
std::string data() { return root() + "/data/Brevimark/Lumora"; }
std::string state() { return root() + "/state/Brevimark/Lumora"; }

// Joins the contents of the Debug files whose names start with the prefix. The directory order is
// unspecified, so callers should search the text for a phrase and not rely on which file comes
// first.
std::string logs(const char* prefix) {
  std::string text;
  // A directory iterator throws on a folder that does not exist, and an uninstall run deletes this
  // one with the data folder; the answer is then an empty text.
  if (!fs::is_directory(data() + "/Debug")) return text;
  for (const auto& entry : fs::directory_iterator(data() + "/Debug"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) text += bustest::readFile(entry.path());
  return text;
}

// A folder holding a file, marked as the first run marks its repositories.
std::string folderWithFile(const std::string& path, bool marked) {
  // An existing folder is accepted, so the helper can be called on a path that an earlier call
  // already made. It hands the path back so that a case table can build its folders in place.
  fs::create_directories(path);
  bustest::writeFile(path + "/file.txt", "x");
  // A call without the mark writes no marker but does not take an earlier one away either.
  if (marked) bustest::writeFile(path + "/" + kRepositoryMarker, "marker");
  return path;
}

// Stands in for the progress window: it keeps the texts in the order they were set and the delay
// of the last dismissal, so a test can compare them after the run.
class Recorder : public CSetupProgress {
 public:
  void setText(const std::string& text) override { texts.push_back(text); }
  void nextStep() override {}
  void dismiss(int delayMs) override { dismissed = delayMs; }
  std::vector<std::string> texts;
  // Stays -1 until dismiss is called, which tells "not dismissed" from a delay of 0.
  int dismissed = -1;
};

// Replaces the two steps that reach outside the test, sleeping and opening an address, with lists.
// The rest is the real uninstall, so deletions do happen and the paths given to it must lie in the
// test's own root.
class TestUninstall : public CUninstall {
 public:
  std::vector<std::string> opened;
  std::vector<DWORD> pauses;

 protected:
  void pause(DWORD milliseconds) override { pauses.push_back(milliseconds); }
  void openAddress(const std::string& address) override { opened.push_back(address); }
};

// A fatal assertion leaves just this helper, not the test that called it, so callers wrap the call
// in ASSERT_NO_FATAL_FAILURE. The value may be a plain text for an attribute, XML for a whole
// element, or vtMissing to take a node away.
void setSystem(const std::string& xpath, const _variant_t& value) {
  IqorPropertiesPtr system;
  ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(system->setXPath(xpath, value), S_OK) << xpath;
}

TEST(UninstallGuards, OnlyTheProductsOwnOrMarkedFoldersAreDeleted) {
  const std::string home = root() + "/home";
  fs::create_directories(root() + "/victim");
  bustest::writeFile(root() + "/victim/precious.txt", "mine");
  // The rows are evaluated from top to bottom and create their folders as they go. The flag
  // logFolder says the path is given as a log folder, which is judged by its parent: plain/Debug
  // and marked2/Debug both lack a marker of their own, and differ in whether the folder above has
  // one.
  const struct {
    std::string path;
    bool logFolder;
    bool deleted;
  } cases[] = {
      {home, false, false},
      {"/", false, false},
      {home + "/Documents", false, false},
      {home + "/Music", false, false},
      {"relative/folder", false, false},
      {folderWithFile(root() + "/plain", false), false, false},
      {folderWithFile(home + "/Documents/Lumora", false), false, false},
      // The folder holding the home, marked or not.
      {folderWithFile(root(), false), false, false},
      {folderWithFile(root() + "/marked", true), false, true},
      {folderWithFile(root() + "/plain/Debug", false), true, false},
      {folderWithFile(root() + "/marked2/Debug", false), true, true},
  };
  // Marks the parent of the last row's Debug folder. This has to come before the loop, or that row
  // would look just like plain/Debug and be refused.
  folderWithFile(root() + "/marked2", true);
  // A link to a marked folder is no folder to delete.
  fs::create_directory_symlink(folderWithFile(root() + "/linked", true), root() + "/link");
  // Links planted inside lead nowhere outside.
  fs::create_symlink(root() + "/victim/precious.txt", root() + "/marked/precious.txt");
  // Deleting the marked folder must remove this link itself; if the deletion followed it,
  // precious.txt would be lost, which the check after the loop would show.
  fs::create_directory_symlink(root() + "/victim", root() + "/marked/victim");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty refusal means the folder may be deleted; otherwise the text gives the reason, which
    // also ends up in the log.
    const std::string refusal = CUninstall::refusalOf(c.path, c.logFolder);
    EXPECT_EQ(refusal.empty(), c.deleted) << refusal;
    // Only the cases the guard lets through and the harmless ones are run.
    if (c.path == "/" || c.path == home || c.path == root() || c.path.find("Documents") != std::string::npos)
      continue;
    TestUninstall uninstall;
    // A refused folder is left alone and still answers true, with no failure counted: refusing is
    // a proper outcome of the step, not an error.
    EXPECT_TRUE(uninstall.deleteDataFolder(c.path, c.logFolder));
    // The relative path would be resolved against the working directory, where the test made
    // nothing, so its existence says nothing about the step.
    if (c.path[0] == '/') {
      // symlink_status looks at the name itself, so a link whose target is gone would still count
      // as present.
      EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.deleted);
    }
    EXPECT_EQ(uninstall.failures(), 0);
  }
  // The marker can be reached through this link, yet the path is refused because it is a link, and
  // the file behind it stays.
  EXPECT_FALSE(CUninstall::refusalOf(root() + "/link", false).empty());
  TestUninstall uninstall;
  EXPECT_TRUE(uninstall.deleteDataFolder(root() + "/link"));
  EXPECT_TRUE(fs::exists(root() + "/linked/file.txt"));
  EXPECT_EQ(bustest::readFile(root() + "/victim/precious.txt"), "mine");
  EXPECT_TRUE(fs::exists(home + "/Documents/Lumora/file.txt"));
  // The log must name both the path and the reason, so that a folder left behind can be explained
  // afterwards.
  EXPECT_NE(logs("XIN").find("left alone: " + root() + "/plain (neither a folder"), std::string::npos);
  EXPECT_NE(logs("XIN").find("left alone: relative/folder (not an absolute path)"), std::string::npos);
}

TEST(UninstallGuards, EntriesAreUnlinkedNeverThroughALink) {
  const std::string base = root() + "/entries";
  fs::create_directories(base + "/real/autostart");
  bustest::writeFile(base + "/real/autostart/LumoraUI.desktop", "entry");
  bustest::writeFile(base + "/real/autostart/other.desktop", "other");
  fs::create_directory_symlink(base + "/real", base + "/linked");
  fs::create_directories(base + "/folder/LumoraUI.desktop");
  // The rows share one real file and run in order. Those that expect it to stay come first; the
  // row that passes through the linked folder with followFolders set then removes it. A path with
  // ".." is refused under either setting, as is a folder bearing the entry's name, while an entry
  // that is already missing answers true.
  const struct {
    std::string path;
    bool answer;
    bool goneAfter;
    // The user's own paths may pass through linked folders.
    bool followFolders = false;
  } cases[] = {
      {base + "/linked/autostart/LumoraUI.desktop", false, false},
      {base + "/real/../real/autostart/LumoraUI.desktop", false, false},
      {"relative/LumoraUI.desktop", false, false},
      {base + "/folder/LumoraUI.desktop", false, false},
      {base + "/missing/LumoraUI.desktop", true, true},
      {base + "/real/../real/autostart/LumoraUI.desktop", false, false, true},
      {base + "/folder/LumoraUI.desktop", false, false, true},
      {base + "/linked/autostart/LumoraUI.desktop", true, true, true},
      {base + "/real/autostart/LumoraUI.desktop", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.followFolders ? " (following folders)" : ""));
    EXPECT_EQ(CUninstall::unlinkEntry(c.path, c.followFolders), c.answer);
    // As above, a relative path is judged by the answer alone.
    if (c.path[0] == '/') {
      EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.goneAfter);
    }
  }
  EXPECT_TRUE(fs::exists(base + "/real/autostart/other.desktop"));
  // A link itself is removed, not what it names.
  fs::create_symlink(base + "/real/autostart/other.desktop", base + "/real/Lumora Streams");
  // The last part of the path is a link here, which is allowed: the ban without followFolders
  // concerns the folders on the way to it.
  EXPECT_TRUE(CUninstall::unlinkEntry(base + "/real/Lumora Streams"));
  EXPECT_TRUE(fs::exists(base + "/real/autostart/other.desktop"));
}

TEST(UninstallSurvey, OnlyWebAddressesOpen) {
  const struct {
    const char* address;
    bool opened;
  } cases[] = {
      {"https://survey.example.org/why", true}, {"HTTP://survey.example.org/", true},
      {"file:///bin/sh", false},                {"javascript:alert(1)", false},
      {"/bin/sh", false},                       {"https://", false},
      {"https:///etc/passwd", false},           {"https://a.example.org/ --new", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CUninstall::isSurveyAddress(c.address), c.opened);
    TestUninstall uninstall;
    // An unfit address is skipped and the step still answers true, so a bad setting does not make
    // the uninstall fail.
    EXPECT_TRUE(uninstall.openSurvey(c.address));
    EXPECT_EQ(uninstall.opened.size(), c.opened ? 1u : 0u);
  }
}

// The wait for the system's programs: seven one-second rounds at most,
// none when nothing runs.
TEST(UninstallWait, SevenRoundsAtMost) {
  // The registration of the filters library starts servers of the system;
  // they end once idle.
  const auto idle = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // A named event lives as long as some process holds a handle to it, so failing to open it
    // means that no program of the system is left.
    HANDLE open = OpenEventW(SYNCHRONIZE, FALSE, "Global\\QOR_Lumora_Running");
    if (!open) break;
    // Closed at once, since a handle kept here would itself hold the event alive and the loop
    // would not end before its limit.
    CloseHandle(open);
    ASSERT_LT(std::chrono::steady_clock::now(), idle) << "a program of the system stays";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    // With no event there is nothing to wait for: the answer is true and no pause is recorded.
    TestUninstall uninstall;
    EXPECT_TRUE(uninstall.waitForSystemPrograms());
    EXPECT_TRUE(uninstall.pauses.empty());
  }
  // Holding this event makes the test look like a running program of the system. It is created
  // unsignalled and stays so, as its existence is what counts.
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  ASSERT_NE(running, nullptr);
  {
    TestUninstall uninstall;
    // Giving up answers false but counts no failure. The seven pauses of 1000 ms are recorded
    // rather than slept, so the test does not take seven seconds.
    EXPECT_FALSE(uninstall.waitForSystemPrograms());
    EXPECT_EQ(uninstall.pauses, std::vector<DWORD>(7, 1000));
    EXPECT_EQ(uninstall.failures(), 0);
  }
  // Ends the pretence; with the event still there, a later run would wait too, and the last test
  // expects no pauses.
  CloseHandle(running);
}

// The configured user's traces: the two fixed names in the recorded
// desktop and, for another account, under its recorded profile (the menu
// entry only for this account, which installed it); nothing
// else there, and nothing through a link.
TEST(UninstallTraces, TheTwoFixedNamesOnly) {
  const std::string desktop = root() + "/elsewhere/Desktop";
  fs::create_directories(desktop);
  // The link points at the home folder, so following it instead of unlinking it would hit the
  // home, which is checked at the end.
  fs::create_directory_symlink(root() + "/home", desktop + "/Lumora Streams");
  bustest::writeFile(desktop + "/notes.txt", "kept");
  const std::string ownEntry = root() + "/config/autostart/LumoraUI.desktop";
  const std::string menuEntry = std::string(getenv("XDG_DATA_HOME")) + "/applications/lumora-viewer.desktop";
  const std::string profile = root() + "/other";
  fs::create_directories(profile + "/.config/autostart");
  bustest::writeFile(profile + "/.config/autostart/LumoraUI.desktop", "entry");
  bustest::writeFile(profile + "/.config/autostart/mail.desktop", "kept");
  const std::string linkedProfile = root() + "/linkedprofile";
  fs::create_directories(root() + "/victimconfig/autostart");
  bustest::writeFile(root() + "/victimconfig/autostart/LumoraUI.desktop", "kept");
  fs::create_directories(linkedProfile);
  // The profile's .config leads elsewhere. The start-up entry is thus reachable under the profile
  // but through a link, and must survive.
  fs::create_directory_symlink(root() + "/victimconfig", linkedProfile + "/.config");

  // With this account's own id, its own entry goes and the recorded profile is left untouched.
  // With 4242, a foreign id, the entry under the profile goes. With 4243 the profile holds a
  // linked folder, so nothing there goes. An empty gone or kept means there is nothing to check.
  const struct {
    std::string sid;
    std::string profile;
    std::string gone;
    std::string kept;
  } cases[] = {
      {std::to_string(getuid()), profile, ownEntry, profile + "/.config/autostart/LumoraUI.desktop"},
      {"4242", profile, profile + "/.config/autostart/LumoraUI.desktop", ""},
      {"4243", linkedProfile, "", root() + "/victimconfig/autostart/LumoraUI.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + " " + c.profile);
    // An earlier round may have removed these entries, so they are written anew for each row.
    fs::create_directories(root() + "/config/autostart");
    bustest::writeFile(ownEntry, "own");
    fs::create_directories(fs::path(menuEntry).parent_path());
    bustest::writeFile(menuEntry, "menu");
    // Creating a link over an existing name throws, so it is made again just when the previous
    // round has removed it.
    if (!fs::exists(fs::symlink_status(desktop + "/Lumora Streams")))
      fs::create_directory_symlink(root() + "/home", desktop + "/Lumora Streams");
    ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@desktop", _variant_t(desktop)));
    ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@SID", _variant_t(c.sid)));
    ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@profile", _variant_t(c.profile)));
    TestUninstall uninstall;
    // True for the linked profile as well: an entry left alone behind a link is not reported as a
    // failed step.
    EXPECT_TRUE(uninstall.removeUserTraces());
    EXPECT_FALSE(fs::exists(fs::symlink_status(desktop + "/Lumora Streams")));
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(c.gone));
    }
    if (!c.kept.empty()) {
      EXPECT_TRUE(fs::exists(c.kept));
    }
    // For another account, this account's start-up and menu entries have to remain; for this one
    // the menu entry goes too.
    if (c.sid != std::to_string(getuid())) {
      EXPECT_TRUE(fs::exists(ownEntry));
      EXPECT_TRUE(fs::exists(menuEntry));
    } else {
      EXPECT_FALSE(fs::exists(menuEntry));
    }
  }
  EXPECT_EQ(bustest::readFile(desktop + "/notes.txt"), "kept");
  EXPECT_TRUE(fs::exists(profile + "/.config/autostart/mail.desktop"));
  EXPECT_TRUE(fs::is_directory(root() + "/home"));
  // Back to an installation never configured.
  ASSERT_NO_FATAL_FAILURE(setSystem("/*/user", vtMissing));
}

// This account's desktop reached through a link (a synced folder, a home
// below a linked /home) loses its streams link; and a trace that cannot
// be removed is reported without keeping the others, above all the
// start-up entry.
TEST(UninstallTraces, ALinkedDesktopOrOneTraceThatStaysKeepsNoOther) {
  // The streams link is created and checked under the real path, while the settings record the
  // linked one, so its removal has to pass through the link.
  const std::string real = root() + "/synced/Desktop";
  const std::string linked = root() + "/linkedhome/Desktop";
  fs::create_directories(real);
  fs::create_directories(root() + "/linkedhome");
  fs::create_directory_symlink(real, linked);
  const std::string ownEntry = root() + "/config/autostart/LumoraUI.desktop";
  const std::string menuEntry = std::string(getenv("XDG_DATA_HOME")) + "/applications/lumora-viewer.desktop";
  // In the second row a folder with a file in it holds the streams name. It cannot be unlinked, so
  // the step answers false with one failure, yet the start-up and menu entries must still go.
  const struct {
    const char* what;
    bool streamsIsAFullFolder;
    bool removed;
  } cases[] = {{"a linked desktop", false, true}, {"a streams name that cannot go", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous round left. On a link, remove_all takes the link and not its
    // target, so the home folder is unharmed.
    fs::remove_all(real + "/Lumora Streams");
    if (c.streamsIsAFullFolder) {
      fs::create_directories(real + "/Lumora Streams");
      bustest::writeFile(real + "/Lumora Streams/inside.txt", "not ours to remove");
    } else {
      fs::create_directory_symlink(root() + "/home", real + "/Lumora Streams");
    }
    fs::create_directories(fs::path(ownEntry).parent_path());
    bustest::writeFile(ownEntry, "own");
    fs::create_directories(fs::path(menuEntry).parent_path());
    bustest::writeFile(menuEntry, "menu");
    ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@desktop", _variant_t(linked)));
    ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@SID", _variant_t(std::to_string(getuid()))));
    TestUninstall uninstall;
    EXPECT_EQ(uninstall.removeUserTraces(), c.removed);
    EXPECT_EQ(uninstall.failures(), c.removed ? 0 : 1);
    EXPECT_EQ(fs::exists(fs::symlink_status(real + "/Lumora Streams")), !c.removed);
    EXPECT_FALSE(fs::exists(ownEntry));
    EXPECT_FALSE(fs::exists(menuEntry));
  }
  EXPECT_TRUE(fs::is_directory(root() + "/home"));
  // Takes the recorded user away, so that later tests do not inherit this desktop and account.
  ASSERT_NO_FATAL_FAILURE(setSystem("/*/user", vtMissing));
}

// The survey page of a configured installation: only when the settings
// say "true" and name a web address; the built-in configuration names none.
TEST(UninstallRun, TheSurveyOpensOnlyWhenTheSettingsAskForAWebPage) {
  const struct {
    const char* survey;
    const char* address;
    bool opened;
  } cases[] = {
      {"true", "https://survey.example.org/why", true},
      {"false", "https://survey.example.org/why", false},
      {"yes", "https://survey.example.org/why", false},
      {"true", "file:///bin/sh", false},
      {"true", "javascript:alert(1)", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.survey ? std::string(c.survey) + " " + c.address : "the built-in configuration");
    // The recorded user makes this a configured installation. It is set again in each round
    // because the run before deleted the state folder.
    ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@name", _variant_t("someone")));
    if (c.survey) {
      ASSERT_NO_FATAL_FAILURE(setSystem("/*/general/uninstall/@survey", _variant_t(c.survey)));
      ASSERT_NO_FATAL_FAILURE(setSystem("/*/general/uninstall/@survey-url", _variant_t(c.address)));
    } else {
      // Replaces the whole element, so the survey is asked for but the address is empty and no
      // page opens.
      ASSERT_NO_FATAL_FAILURE(setSystem("/*/general/uninstall", _variant_t("<uninstall survey=\"true\" survey-url=\"\"/>")));
    }
    TestUninstall uninstall;
    Recorder progress;
    // A survey that is not opened is no failure, so the run answers 0 for every row.
    EXPECT_EQ(uninstall.run(progress), 0);
    EXPECT_EQ(uninstall.opened, c.opened ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(state()));
  }
}

// A step that fails is reported, and the run's answer says so; the rest
// runs.
TEST(UninstallRun, AFailedStepIsReportedNotTakenForSuccess) {
  std::string err;
  // Alters the filters library's registration beforehand so that one step of the run fails.
  ASSERT_TRUE(bustest::registerLibrary(built("filters/libqorFilters.so"), true, &err)) << err;
  ASSERT_NO_FATAL_FAILURE(setSystem("/*/user/@name", _variant_t("someone")));
  TestUninstall uninstall;
  Recorder progress;
  // The answer is nonzero for the one failure, and the checks below show that the data and state
  // folders were deleted all the same.
  EXPECT_EQ(uninstall.run(progress), 1);
  EXPECT_EQ(uninstall.failures(), 1);
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(data()));
  // Puts the real registration back, as the next test expects a run without failures.
  ASSERT_TRUE(bustest::registerLibrary(built("filters/libqorFilters.so"), false, &err,
                                       bustest::kRealRegistration))
      << err;
}

// Never configured: only the folders go; the tray and the survey see
// nothing.
TEST(UninstallRun, AnInstallationNeverConfiguredLosesOnlyItsFolders) {
  // The data folder carries no marker and is deleted nevertheless, being the product's own.
  folderWithFile(data() + "/streams", false);
  // Earlier runs have deleted this folder, so it is made again to give the run something to
  // remove.
  fs::create_directories(state());
  fs::create_directories(root() + "/config/autostart");
  // With no user recorded, the user's traces are not touched, so this entry must outlive the run.
  bustest::writeFile(root() + "/config/autostart/LumoraUI.desktop", "kept");
  TestUninstall uninstall;
  Recorder progress;
  EXPECT_EQ(uninstall.run(progress), 0);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_TRUE(uninstall.opened.empty());
  EXPECT_TRUE(uninstall.pauses.empty());
  EXPECT_TRUE(fs::exists(root() + "/config/autostart/LumoraUI.desktop"));
  // The progress is dismissed with a delay of 1000 ms, as recorded by the override.
  EXPECT_EQ(progress.dismissed, 1000);
  ASSERT_FALSE(progress.texts.empty());
  EXPECT_EQ(progress.texts.front(), "Removing user specific Lumora data from " + data() + "...");
  // The survey's text is shown even here, where no address is opened: the step announces itself
  // before it finds nothing to do.
  EXPECT_EQ(progress.texts.back(),
            "Starting your Browser so you can let us know why you are uninstalling Brevimark Lumora...");
  EXPECT_EQ(progress.texts.size(), 4u);
}

}  // namespace
