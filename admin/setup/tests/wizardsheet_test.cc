// The configuration wizard's sheet in this process on a fresh installation:
// a bus of the test's own with the build tree's indexing service, content
// index and tools library, a user settings server whose program folder
// holds a tray stand-in. The sheet runs modally on this thread; a driver
// thread works it through its windows' messages, as the user's clicks
// would, and checks the page shown at each step by its dialog number.
#include "admin/setup/adminprogram.h"
#include "admin/setup/configwizard.h"
#include "admin/setup/foldertree.h"
#include "admin/setup/wizardpages.h"
#include "admin/settings/tests/scopelist.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/object.h"
#include "platform/com/testing/bustest.h"
#include "platform/ui/menu.h"
#include "platform/ui/shlpropsheet.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/mounts.h"
#include "platform/win/registry.h"
#include "platform/win/window.h"
#include "runtime/files.h"
#include "runtime/registrykey.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

// POSIX leaves it to the program to declare this variable. The test without a display copies the
// environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }
std::string testbin() { return std::string(LUMORA_TEST_BINARY_DIR) + "/testbin"; }

// Unlike a session without a bus, this one can reach servers that run as processes of their own,
// which the sheet needs in order to install. Catalogs, registry keys and settings outlive the test
// that made them, for as long as the session lasts.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsetup-wizardsheet-test", kWithBus) {}

 protected:
  void prepareFolders() override { fs::create_directories(root() + "/data/Brevimark/Lumora/Debug"); }
  void setUpSession() override {
    std::string err;
    // Each server is registered by its program path. The settings server is taken from the test
    // binary folder, so that the programs beside it are used in place of the installed ones.
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       testbin() + "/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "tools/libqortools.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
    // The driver threads do not initialise COM themselves but do read the wizard's documents. That
    // calls for the multithreaded apartment, as objects of a single-threaded one belong to their
    // own thread.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The built-in document is read from this program file, and its folder is the program folder
    // that the tests expect among the excluded scopes.
    setAdminProgramPath(built("admin/setup/qorLmrAdmin"));
  }
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }
std::string state() { return root() + "/state/Brevimark/Lumora"; }
std::string data() { return root() + "/data/Brevimark/Lumora"; }

// Polls every 20 milliseconds and returns false once the time is up; it does not fail the test.
// Callers that ignore the result carry on and leave it to a later check to notice. The steady
// clock keeps the limit independent of changes to the system time.
template <class F>
bool waitFor(F done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Without a value name just the key is made. An empty value name, as opposed to null, sets the
// key's default value. The fatal assertion inside requires the function to return void.
void createKey(const std::string& path, const char* value = nullptr, const char* data = nullptr) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value)
    RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), DWORD(std::strlen(data) + 1));
  RegCloseKey(key);
}

// A mail client and a PIM client as the tools library finds them.
void registerClients() {
  createKey("Software\\Clients\\Mail", "", "Microsoft Outlook");
  createKey("Software\\Clients\\Mail\\Microsoft Outlook", "DLLPath", "/nowhere/mapi.so");
  createKey("Software\\Clients\\Contacts\\Microsoft Outlook");
  createKey("Software\\Clients\\Calendar\\Microsoft Outlook");
}

std::string windowText(HWND window) {
  char text[1024] = {};
  GetWindowTextW(window, text, sizeof text);
  return text;
}

// Works the running sheet from another thread.
class Driver {
 public:
  // Must succeed before any other method is used, since it is what sets sheet_. It also waits for
  // a page with a dialog number, because the window can exist before its first page does.
  bool start() {
    return waitFor([&] { return (sheet_ = CConfigWizard::runningWindow()) && id() != 0; }, 60);
  }
  HWND sheet() const { return sheet_; }
  HWND page() const { return PropSheet_GetCurrentPageHwnd(sheet_); }
  // Goes from the page's window to its index and from there to its dialog number. The result is 0
  // while there is no page, and also for a page built from an in-memory template, which has no
  // number.
  int id() const {
    HWND current = page();
    if (!current) return 0;
    const LRESULT index = SendMessageW(sheet_, PSM_HWNDTOINDEX, WPARAM(current), 0);
    return index < 0 ? 0 : int(SendMessageW(sheet_, PSM_INDEXTOID, WPARAM(index), 0));
  }
  // Presses the button; the page then shown (once it is `expected`, or
  // whatever shows after the bound).
  int press(int button, int expected) {
    // The press is posted, so the old page is usually still showing when this returns. `expected`
    // must differ from the current page, or the wait ends before anything has happened. A wrong
    // page costs the full wait and then appears in the caller's list of pages.
    PropSheet_PressButton(sheet_, button);
    waitFor([&] { return id() == expected; });
    return id();
  }
  // Presses the button expecting a box with `caption`: answers it with
  // `answer`; whether it came.
  bool pressForBox(int button, const char* caption, int answer, std::string* text = nullptr) {
    // Posting matters here: the box is modal, and a call that waited for the button's work to
    // finish would not return until someone had answered it.
    PropSheet_PressButton(sheet_, button);
    HWND box = nullptr;
    // The box's window comes before its text.
    std::string shown;
    // boxText adds a line break for every child, so a box whose texts are not set yet yields
    // nothing but line breaks. Finding some other character shows that the text has arrived.
    if (!waitFor([&] { return (box = FindWindowW(nullptr, caption)) &&
                                (shown = boxText(box)).find_first_not_of("\n") != std::string::npos; }))
      return false;
    if (text) *text = shown;
    PostMessageW(box, WM_COMMAND, answer, 0);
    // Waiting for the box to go keeps the next search by caption from finding this one again, and
    // lets the sheet take messages before the caller goes on.
    return waitFor([&] { return !IsWindow(box); });
  }
  void set(int control, const char* text) { SetDlgItemTextW(page(), control, text); }
  // Sets the state without the notification that a real click sends, so the pages have to read
  // their boxes when they are left.
  void check(int control, bool on) { CheckDlgButton(page(), control, on ? BST_CHECKED : BST_UNCHECKED); }
  bool checked(int control) { return IsDlgButtonChecked(page(), control) == BST_CHECKED; }
  // Checks one radio button of a group and clears the others.
  void choose(int control, std::initializer_list<int> group) {
    // Setting a button's state by message does not clear its neighbours as a click would.
    // `control` must be in the group, otherwise the whole group ends up cleared.
    for (int other : group) check(other, other == control);
  }
  std::string text(int control) { return windowText(GetDlgItem(page(), control)); }

 private:
  // Joins the texts of all child windows, buttons included, so callers should search the result
  // and not compare it whole.
  static std::string boxText(HWND box) {
    std::string all;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
      all += windowText(child) + "\n";
    return all;
  }
  HWND sheet_ = nullptr;
};

// Runs the sheet of `wizard` on this thread while `drive` works it; the
// sheet's result.
int runSheet(CConfigWizard& wizard, const std::function<void(Driver&)>& drive) {
  // Set on the driver thread and checked here after the join, so a sheet that never appeared is
  // reported as such and not just as wrong pages.
  std::atomic<bool> started{false};
  std::thread driver([&] {
    Driver d;
    if (!d.start()) return;
    started = true;
    drive(d);
    // Whatever the driver left open ends as Cancel answered Yes.
    if (HWND sheet = CConfigWizard::runningWindow()) {
      // Keeps the test from hanging: doModal returns only once the sheet is closed, so a driver
      // that gave up early still has to get it closed.
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
      if (HWND box = nullptr; waitFor([&] { return (box = FindWindowW(nullptr, "Brevimark Lumora")) != nullptr; }, 10))
        PostMessageW(box, WM_COMMAND, IDYES, 0);
    }
  });
  // Blocks until the sheet has closed, handling the messages that the driver posts in the
  // meantime. The driver therefore has to be running already.
  const int result = wizard.doModal(nullptr);
  // The callers' lambdas write to local variables by reference. Joining here ends those writes
  // before the locals are read or go out of scope.
  driver.join();
  EXPECT_TRUE(started) << "the sheet never showed a page";
  return result;
}

std::string attributeIn(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath, const char* name) {
  MSXML2::IXMLDOMElementPtr element = document->selectSingleNode(xpath);
  if (!element) return "<none>";
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? _bstr_t(value).str() : "<absent>";
}

MSXML2::IXMLDOMDocument2Ptr loadFile(const std::string& path) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  // Not a fatal check: after a failed load the caller gets an empty document and goes on, with the
  // path shown in the failure.
  EXPECT_EQ(document->load(_variant_t(path)), VARIANT_TRUE) << path;
  return document;
}

// Path and include text of each local scope in document order. Duplicates are kept, since the
// tests check that folders are not added twice.
std::vector<std::pair<std::string, std::string>> localScopes(const MSXML2::IXMLDOMDocument2Ptr& document) {
  std::vector<std::pair<std::string, std::string>> scopes;
  MSXML2::IXMLDOMNodeListPtr list =
      document->selectNodes("/*/CIS/catalogs/catalog[@catalog-type='local']/scopes/scope");
  for (long i = 0; i < list->get_length(); ++i)
    scopes.emplace_back(list->get_item(i)->selectSingleNode("path")->get_text(),
                        list->get_item(i)->selectSingleNode("include")->get_text());
  return scopes;
}

// ---------------------------------------------------------------- custom mode

TEST(WizardSheet, CustomModeWalksThePagesInOrderAndInstallsTheChoices) {
  registerClients();
  CCIUtility utility;
  // Another program's active catalog, one in the configured local
  // catalog's name in other case, and an inactive one.
  utility.createCatalog("System", root() + "/foreign/system");
  utility.createCatalog("lumoralocal", root() + "/foreign/local");
  utility.createCatalog("Dormant", root() + "/foreign/dormant");
  CCIUtility::setCatalogInactive("Dormant", true);

  // What the express installation without pages would install.
  std::string express;
  {
    CConfigWizard plain(false);
    // Kept as text because the wizard and its document go at the end of the block. It is later
    // loaded as the starting point for the expected result.
    express = std::string(plain.prepareExpress()->get_documentElement()->get_xml());
  }
  const std::string documents = getMyDocumentsFolder();
  const std::string program = built("admin/setup");

  CConfigWizard wizard(false);
  // These are filled on the driver thread and compared after runSheet has returned. A page that
  // did not come then shows up as a difference in one list, with the whole walk visible.
  std::vector<int> pages;
  std::vector<std::string> foreignRows;
  bool systemChecked = false;
  std::string shownSystem, shownUser;
  std::vector<std::pair<std::string, std::string>> afterNone, afterQuickTwice;
  std::vector<std::string> refusedAt;
  const int result = runSheet(wizard, [&](Driver& d) {
    pages.push_back(d.id());                          // 112
    pages.push_back(d.press(PSBTN_NEXT, 258));
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    pages.push_back(d.press(PSBTN_NEXT, 251));
    HWND list = GetDlgItem(d.page(), CConfigForeignCatalogs::kList);
    foreignRows = admintest::listRows(list);
    // The state image number sits above bit 12, and for check boxes 1 is cleared and 2 is checked.
    // A state of 0x2000 shifted right by 12 gives 2.
    systemChecked = (SendMessageW(list, LVM_GETITEMSTATE, 0, LVIS_STATEIMAGEMASK) >> 12) == 2;
    pages.push_back(d.press(PSBTN_NEXT, 308));
    shownSystem = d.text(CConfigRepositoryLocation::kSystem);
    shownUser = d.text(CConfigRepositoryLocation::kUser);
    pages.push_back(d.press(PSBTN_NEXT, 113));
    // None: every catalog's scopes go, the two excludes stay, and the
    // folder page is passed for the first e-mail page.
    d.choose(CConfigCrawling::kNone, {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
    pages.push_back(d.press(PSBTN_NEXT, 204));
    // Read while the sheet rests on the next page. The folder page has stored its choice by then,
    // because press() waited for page 204.
    afterNone = localScopes(wizard.working());
    if (wizard.working()->selectSingleNode("/*/CIS/catalogs/catalog[@catalog-type!='local']/scopes/scope"))
      afterNone.emplace_back("another catalog", "kept a scope");
    // Quick Start twice adds the documents folder once.
    for (int i = 0; i < 2; ++i) {
      pages.push_back(d.press(PSBTN_BACK, 113));
      d.choose(CConfigCrawling::kQuickStart,
               {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
      pages.push_back(d.press(PSBTN_NEXT, 204));
    }
    afterQuickTwice = localScopes(wizard.working());
    pages.push_back(d.press(PSBTN_BACK, 113));
    d.choose(CConfigCrawling::kCustom, {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
    // With Custom chosen the folder page 115 comes in between. After Quick Start or None the walk
    // went straight to 204.
    pages.push_back(d.press(PSBTN_NEXT, 115));
    pages.push_back(d.press(PSBTN_NEXT, 204));
    d.choose(CConfigEmail::kYes, {CConfigEmail::kYes, CConfigEmail::kNo});
    pages.push_back(d.press(PSBTN_NEXT, 259));
    // Minutes: 0, 1441 and no text are refused, 1440 taken.
    for (const char* minutes : {"0", "1441", ""}) {
      d.set(CConfigEmailSettings::kIdleMinutes, minutes);
      // A refusal takes both parts: the box came, and the page is still the same after OK. Values
      // that got through are collected by name, so one run reports all of them.
      if (!d.pressForBox(PSBTN_NEXT, "Invalid Value: Idle Minutes", IDOK) || d.id() != 259)
        refusedAt.push_back(std::string("259 took ") + minutes);
    }
    d.set(CConfigEmailSettings::kIdleMinutes, "1440");
    pages.push_back(d.press(PSBTN_NEXT, 273));
    // Values on either side of the accepted range; 30 is then taken.
    for (const char* days : {"366", "-1"}) {
      d.set(CConfigPim::kDays, days);
      if (!d.pressForBox(PSBTN_NEXT, "Invalid Value: Recurring Future Days", IDOK) || d.id() != 273)
        refusedAt.push_back(std::string("273 took ") + days);
    }
    d.set(CConfigPim::kDays, "30");
    d.check(CConfigPim::kNotes, false);
    pages.push_back(d.press(PSBTN_NEXT, 275));
    for (const char* minutes : {"0", "1441", ""}) {
      d.set(CConfigPimSettings::kIdleMinutes, minutes);
      if (!d.pressForBox(PSBTN_NEXT, "Invalid Value: Idle Minutes", IDOK) || d.id() != 275)
        refusedAt.push_back(std::string("275 took ") + minutes);
    }
    d.set(CConfigPimSettings::kIdleMinutes, "1440");
    pages.push_back(d.press(PSBTN_NEXT, 267));
    for (const char* minutes : {"0", "1441", ""}) {
      d.set(CConfigPerformanceSettings::kIdleMinutes, minutes);
      if (!d.pressForBox(PSBTN_NEXT, "Invalid Value: Idle Minutes", IDOK) || d.id() != 267)
        refusedAt.push_back(std::string("267 took ") + minutes);
    }
    d.set(CConfigPerformanceSettings::kIdleMinutes, "1440");
    pages.push_back(d.press(PSBTN_NEXT, 261));
    // These two boxes return in the installed document as the streams attribute set to false and
    // start-lumora set to no.
    d.check(CConfigOtherSettings::kShortcut, false);
    d.check(CConfigOtherSettings::kStartNow, false);
    pages.push_back(d.press(PSBTN_NEXT, 128));
    PropSheet_PressButton(d.sheet(), PSBTN_FINISH);
    // Installing happens before the sheet closes, hence the long limit. If the driver returned
    // earlier, runSheet would take the sheet for abandoned and press Cancel.
    waitFor([&] { return CConfigWizard::runningWindow() == nullptr; }, 120);
  });
  // Fatal, because everything below reads what the installation left behind.
  ASSERT_EQ(result, 1);
  EXPECT_EQ(pages, (std::vector<int>{112, 258, 251, 308, 113, 204, 113, 204, 113, 204, 113, 115, 204, 259, 273, 275,
                                     267, 261, 128}));
  // Of the three catalogs only System is offered: lumoralocal equals the configured LumoraLocal
  // apart from case, and Dormant is already inactive.
  EXPECT_EQ(foreignRows, std::vector<std::string>{"System"});
  EXPECT_TRUE(systemChecked);
  EXPECT_EQ(shownSystem, state());
  EXPECT_EQ(shownUser, data());
  const std::string dataAll = getApplicationDataFolder(false, false);
  // None removes the folders to be indexed but keeps the two excluded ones, the program's folder
  // and the application data.
  EXPECT_EQ(afterNone, (std::vector<std::pair<std::string, std::string>>{{program, "no"}, {dataAll, "no"}}));
  EXPECT_EQ(afterQuickTwice, (std::vector<std::pair<std::string, std::string>>{
                                 {program, "no"}, {dataAll, "no"}, {documents, "yes"}}));
  EXPECT_TRUE(refusedAt.empty()) << ::testing::PrintToString(refusedAt);

  // The installed document is the express one but at the keys of the
  // pages whose choices changed.
  MSXML2::IXMLDOMDocument2Ptr installed = loadFile(data() + "/wizard.xml");
  MSXML2::IXMLDOMDocument2Ptr expected = MSXML2::createDOMDocument(true);
  expected->setProperty("SelectionLanguage", "XPath");
  ASSERT_EQ(expected->loadXML(express), VARIANT_TRUE);
  // Each row is checked in the installed document and then written into the express one. When both
  // are compared as a whole afterwards, a change outside this table fails the test, so a page that
  // gets a new setting may need a new row.
  const struct {
    const char* page;
    const char* xpath;
    const char* attribute;
    const char* value;
  } changed[] = {
      {"258", "/*", "install-mode", "custom"},
      {"258", "/*/configwizard", "express-enabled", "false"},
      {"258", "/*/general", "install-mode", "custom"},
      {"258", "/*/general", "typical-email", "false"},
      {"258", "/*/general", "typical-pim", "false"},
      {"115", "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes", "type", "custom"},
      {"115", "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes", "sharing", "none"},
      {"259", "/*/email", "idle-trigger", "1440"},
      {"273", "/*/pim/notes", "enabled", "false"},
      {"273", "/*/pim", "recurring-cutoff", "30"},
      {"275", "/*/pim", "idle-trigger", "1440"},
      {"267", "/*/thumbnail/background", "idleTime", "1440"},
      {"261", "/*/general/shortcuts", "streams", "false"},
  };
  for (const auto& c : changed) {
    SCOPED_TRACE(std::string(c.page) + " " + c.xpath + "/@" + c.attribute);
    EXPECT_EQ(attributeIn(installed, c.xpath, c.attribute), c.value);
    MSXML2::IXMLDOMElementPtr(expected->selectSingleNode(c.xpath))->setAttribute(c.attribute, _variant_t(c.value));
  }
  MSXML2::IXMLDOMNodePtr startNow = installed->selectSingleNode("/*/general/start-lumora");
  ASSERT_TRUE(startNow);
  EXPECT_EQ(startNow->get_text(), "no");
  // This one is element text and not an attribute, so it is applied outside the table.
  expected->selectSingleNode("/*/general/start-lumora")->put_text("no");
  // The custom page wrote "public" into the excluding scopes it showed.
  MSXML2::IXMLDOMNodeListPtr marks = installed->selectNodes("//scope/public");
  // Relies on the list that the query returned keeping its length and order while its nodes are
  // taken out of the tree.
  for (long i = 0; i < marks->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr mark = marks->get_item(i);
    mark->get_parentNode()->removeChild(mark);
  }
  EXPECT_EQ(std::string(installed->get_documentElement()->get_xml()),
            std::string(expected->get_documentElement()->get_xml()));
  // The content index holds the chosen folders, and "System" is inactive.
  std::vector<std::pair<std::string, bool>> scopes;
  // Other scopes, such as the excluded data folder, are ignored here. Just the documents folder
  // and the program folder are compared.
  for (const CCatalogScope& s : utility.getScopes("LumoraLocal"))
    if (s.path == documents || s.path == program) scopes.emplace_back(s.path, s.exclude);
  // Both sides are sorted, so the order in which the index reports its scopes does not matter.
  std::sort(scopes.begin(), scopes.end());
  std::vector<std::pair<std::string, bool>> chosen = {{documents, false}, {program, true}};
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(scopes, chosen);
  // The box for System was checked on page 251 and left alone, and installing carried that out.
  EXPECT_TRUE(CCIUtility::isCatalogInactive("System"));
}

// ---------------------------------------------------------------- without clients

TEST(WizardSheet, WithoutClientsTheNoticePagesShowAndMailAndPimEndOff) {
  {
    // The express run turns mail off although the defaults ask for it.
    CConfigWizard plain(false);
    MSXML2::IXMLDOMDocument2Ptr express = plain.prepareExpress();
    EXPECT_EQ(attributeIn(express, "/*/general", "typical-email"), "false");
    EXPECT_EQ(attributeIn(express, "/*/email", "enabled"), "false");
  }
  CConfigWizard wizard(false);
  std::vector<int> pages;
  // Both start as true, so the checks below also fail when the driver never gets as far as page
  // 258.
  bool emailBoxOn = true, pimBoxOn = true;
  const int result = runSheet(wizard, [&](Driver& d) {
    pages.push_back(d.id());
    pages.push_back(d.press(PSBTN_NEXT, 258));
    // The box has to be cleared and also disabled; either one missing makes this true.
    emailBoxOn = d.checked(CConfigExpress::kEmail) || IsWindowEnabled(GetDlgItem(d.page(), CConfigExpress::kEmail));
    pimBoxOn = d.checked(CConfigExpress::kPim) || IsWindowEnabled(GetDlgItem(d.page(), CConfigExpress::kPim));
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    // No other program's catalog: 251 passes itself.
    pages.push_back(d.press(PSBTN_NEXT, 308));
    pages.push_back(d.press(PSBTN_NEXT, 113));
    d.choose(CConfigCrawling::kNone, {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
    // The notice pages 205 and 317 take the places of 204 and 273. The settings pages 259 and 275
    // are left out, as there is nothing for them to configure.
    for (int next : {205, 317, 267, 261, 128}) pages.push_back(d.press(PSBTN_NEXT, next));
    PropSheet_PressButton(d.sheet(), PSBTN_FINISH);
    waitFor([&] { return CConfigWizard::runningWindow() == nullptr; }, 120);
  });
  ASSERT_EQ(result, 1);
  EXPECT_EQ(pages, (std::vector<int>{112, 258, 308, 113, 205, 317, 267, 261, 128}));
  EXPECT_FALSE(emailBoxOn);
  EXPECT_FALSE(pimBoxOn);
  MSXML2::IXMLDOMDocument2Ptr installed = loadFile(data() + "/wizard.xml");
  EXPECT_EQ(attributeIn(installed, "/*/email", "enabled"), "false");
  for (const char* kind : {"calendar", "contacts", "notes", "tasks"})
    EXPECT_EQ(attributeIn(installed, std::string("/*/pim/") + kind, "enabled"), "false") << kind;
}

// ---------------------------------------------------------------- typical after custom, cancel

TEST(WizardSheet, TypicalChosenAfterCustomChoicesInstallsTheTypicalDocument) {
  registerClients();
  std::string express;
  {
    CConfigWizard plain(false);
    express = std::string(plain.prepareExpress()->get_documentElement()->get_xml());
  }
  CConfigWizard wizard(false);
  std::vector<int> pages;
  bool noneAfterExpressPass = false;
  const int result = runSheet(wizard, [&](Driver& d) {
    pages.push_back(d.id());
    pages.push_back(d.press(PSBTN_NEXT, 258));
    // Typical is chosen when the page first shows, so Next jumps from 258 straight to the last
    // page.
    pages.push_back(d.press(PSBTN_NEXT, 128));
    pages.push_back(d.press(PSBTN_BACK, 258));
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    pages.push_back(d.press(PSBTN_NEXT, 308));
    pages.push_back(d.press(PSBTN_NEXT, 113));
    // Going forward once as typical must not leave a folder choice in the custom walk: the page
    // still comes up with None.
    noneAfterExpressPass = d.checked(CConfigCrawling::kNone) && !d.checked(CConfigCrawling::kQuickStart) &&
                           !d.checked(CConfigCrawling::kCustom);
    // Custom choices: no folders, no mail.
    pages.push_back(d.press(PSBTN_NEXT, 204));
    d.choose(CConfigEmail::kNo, {CConfigEmail::kYes, CConfigEmail::kNo});
    pages.push_back(d.press(PSBTN_NEXT, 273));
    // Back retraces the pages that were shown, so 251 and 115, which were passed over on the way
    // forward, do not appear.
    for (int back : {204, 113, 308, 258}) pages.push_back(d.press(PSBTN_BACK, back));
    d.choose(CConfigExpress::kTypical, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    pages.push_back(d.press(PSBTN_NEXT, 128));
    PropSheet_PressButton(d.sheet(), PSBTN_FINISH);
    waitFor([&] { return CConfigWizard::runningWindow() == nullptr; }, 120);
  });
  ASSERT_EQ(result, 1);
  EXPECT_EQ(pages, (std::vector<int>{112, 258, 128, 258, 308, 113, 204, 273, 204, 113, 308, 258, 128}));
  EXPECT_TRUE(noneAfterExpressPass);
  MSXML2::IXMLDOMDocument2Ptr installed = loadFile(data() + "/wizard.xml");
  // Compared as complete text, so no trace of the custom choices may remain, neither the missing
  // folders nor the mail setting.
  EXPECT_EQ(std::string(installed->get_documentElement()->get_xml()), express);
}

TEST(WizardSheet, CancelAsksAndYesLeavesTheInstallationUnconfiguredWithTheChoicesSoFar) {
  CConfigWizard wizard(false);
  std::vector<int> pages;
  std::string question;
  bool askedTwice = false;
  const int result = runSheet(wizard, [&](Driver& d) {
    pages.push_back(d.id());
    pages.push_back(d.press(PSBTN_NEXT, 258));
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    pages.push_back(d.press(PSBTN_NEXT, 308));
    // The page is recorded again only if the question came. In the expected list the second 308
    // therefore shows both that it was asked and that No stayed on the page.
    if (d.pressForBox(PSBTN_CANCEL, "Brevimark Lumora", IDNO, &question)) pages.push_back(d.id());
    askedTwice = d.pressForBox(PSBTN_CANCEL, "Brevimark Lumora", IDYES);
    waitFor([&] { return CConfigWizard::runningWindow() == nullptr; });
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(askedTwice);
  EXPECT_EQ(pages, (std::vector<int>{112, 258, 308, 308}));
  EXPECT_NE(question.find("You have not completed Brevimark Lumora's configuration process."), std::string::npos)
      << question;
  EXPECT_FALSE(isConfigured());
  MSXML2::IXMLDOMDocument2Ptr saved = loadFile(data() + "/wizard.xml");
  // Cancelling keeps what was chosen so far in the working file, so that a later run can resume
  // it, although nothing has been installed.
  EXPECT_EQ(attributeIn(saved, "/*/configwizard", "express-enabled"), "false");
  EXPECT_EQ(attributeIn(saved, "/*/general", "install-mode"), "custom");
  // The system settings file may be missing, or may exist without a user entry. Only an entry for
  // a user would mean that the installation had been claimed.
  EXPECT_FALSE(fs::exists(state() + "/system.xml") &&
               bustest::readFile(state() + "/system.xml").find("<user ") != std::string::npos);
}

// The shown tree item named `name`, looked for in expanded branches.
HTREEITEM shownItemNamed(HWND tree, const std::string& name) {
  // Each entry of the stack is the first item of a row of siblings. The inner loop walks that row
  // and adds the first child of every expanded item, so a null handle for an empty tree or branch
  // simply ends its loop.
  std::vector<HTREEITEM> pending{HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0))};
  while (!pending.empty()) {
    HTREEITEM item = pending.back();
    pending.pop_back();
    for (; item; item = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(item)))) {
      char text[260] = {};
      TVITEMW entry{};
      entry.mask = TVIF_TEXT;
      entry.hItem = item;
      entry.pszText = text;
      entry.cchTextMax = sizeof text;
      SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&entry));
      if (name == text) return item;
      // Children of collapsed items are skipped, since they are not shown and could not be
      // clicked.
      if (UINT(SendMessageW(tree, TVM_GETITEMSTATE, WPARAM(item), TVIS_EXPANDED)) & TVIS_EXPANDED)
        pending.push_back(HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item))));
    }
  }
  return nullptr;
}

// A click on the item's check box, as the tree takes it.
void clickBox(HWND tree, HTREEITEM item) {
  RECT r{};
  // TVM_GETITEMRECT expects the item's handle at the start of the rectangle that it then fills in.
  // TRUE asks for the rectangle of the text alone and not of the whole row.
  std::memcpy(static_cast<void*>(&r), &item, sizeof item);
  SendMessageW(tree, TVM_GETITEMRECT, TRUE, LPARAM(&r));
  // The box lies left of the text, before the folder's icon.
  const int y = (r.top + r.bottom) / 2;
  // Steps left from the text, one pixel at a time, across the folder's icon until the hit test
  // reports the check box. The loop therefore stops on the box's right edge.
  int x = r.left - 1;
  for (; x >= 0; --x) {
    TVHITTESTINFO hit{};
    hit.pt = POINT{x, y};
    SendMessageW(tree, TVM_HITTEST, 0, LPARAM(&hit));
    if (hit.flags == TVHT_ONITEMSTATEICON) break;
  }
  // Moves inward from that edge: with the edge at x = 40, the click goes to 34.
  SendMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x - 6, y));
}

// Cancel on each page of a custom walk asks; No keeps the page. A folder
// clicked in the custom folder page's tree is among the choices that Yes
// saves at the end.
TEST(WizardSheet, CancelOnEveryPageAsksAndNoKeepsThePage) {
  registerClients();
  const std::string documents = getMyDocumentsFolder();
  const std::string picked = documents + "/Wizard Picked";
  // Made before the sheet runs, so that the folder is on disk when the tree reads its branches.
  fs::create_directories(picked);
  CConfigWizard wizard(false);
  std::vector<int> kept, unasked;
  bool treeClicked = false;
  const int result = runSheet(wizard, [&](Driver& d) {
    // Puts the page in `kept` if the question came and No left the page as it was, otherwise in
    // `unasked`. The page number is taken first, since a failed attempt could already have changed
    // it.
    auto cancelNo = [&] {
      const int page = d.id();
      if (d.pressForBox(PSBTN_CANCEL, "Brevimark Lumora", IDNO) && d.id() == page)
        kept.push_back(page);
      else
        unasked.push_back(page);
    };
    cancelNo();  // 112
    d.press(PSBTN_NEXT, 258);
    cancelNo();
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    // Either page may follow, depending on whether another program's catalog is active. press()
    // would wait its full limit for the wrong one, so both are awaited here. Page 251 is not put
    // to the question, which keeps the expected list the same in both cases.
    PropSheet_PressButton(d.sheet(), PSBTN_NEXT);
    waitFor([&] { return d.id() == 251 || d.id() == 308; });
    if (d.id() == 251) d.press(PSBTN_NEXT, 308);
    cancelNo();  // 308
    d.press(PSBTN_NEXT, 113);
    cancelNo();
    d.choose(CConfigCrawling::kCustom, {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
    d.press(PSBTN_NEXT, 115);
    cancelNo();
    HWND tree = GetDlgItem(d.page(), CFolderTreeCtrl::kTreeId);
    HTREEITEM item = nullptr;
    // Waits for the item to appear, as the tree's branches may not be filled when the page first
    // shows.
    if (waitFor([&] { return (item = shownItemNamed(tree, "Wizard Picked")) != nullptr; })) {
      clickBox(tree, item);
      treeClicked = true;
    }
    d.press(PSBTN_NEXT, 204);
    cancelNo();
    d.choose(CConfigEmail::kYes, {CConfigEmail::kYes, CConfigEmail::kNo});
    for (int next : {259, 273, 275, 267, 261, 128}) {
      d.press(PSBTN_NEXT, next);
      cancelNo();
    }
    // Answering Yes on the last page saves the walk's choices, the clicked folder among them,
    // without installing anything.
    d.pressForBox(PSBTN_CANCEL, "Brevimark Lumora", IDYES);
    waitFor([&] { return CConfigWizard::runningWindow() == nullptr; });
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kept, (std::vector<int>{112, 258, 308, 113, 115, 204, 259, 273, 275, 267, 261, 128}));
  EXPECT_TRUE(unasked.empty()) << ::testing::PrintToString(unasked);
  EXPECT_FALSE(isConfigured());
  ASSERT_TRUE(treeClicked);
  MSXML2::IXMLDOMDocument2Ptr saved = loadFile(data() + "/wizard.xml");
  const auto scopes = localScopes(saved);
  EXPECT_NE(std::find(scopes.begin(), scopes.end(), std::make_pair(picked, std::string("yes"))), scopes.end())
      << ::testing::PrintToString(scopes);
}

// The custom folder page's scope list menu: a local row offers Remove alone,
// which drops its scope and row; a network row offers the account too; a
// reserved folder's row gets no menu.
TEST(WizardSheet, TheCustomFolderPagesMenuOffersWhatTheRowAllows) {
  registerClients();
  const std::string local = getMyDocumentsFolder() + "/Menu Local";
  const std::string share = root() + "/mnt/wizshare";
  fs::create_directories(local);
  fs::create_directories(share);
  // Declares the share a cifs mount in the test's mount table. A plain folder on the local disk is
  // thus treated as a network folder, with no server involved.
  mounts::setMountInfoForTesting(mounts::readMountInfo() + "91 20 0:78 / " + share +
                                 " rw - cifs //127.0.0.1/wizshare rw\n");
  CConfigWizard wizard(false);
  // Writes a complete scope straight into the working document, before the sheet reads it. The
  // assertion inside leaves just this lambda, so the test itself goes on after a missing catalog.
  const auto addScope = [&](const char* type, const std::string& path, const char* include) {
    MSXML2::IXMLDOMNodePtr scopes =
        wizard.working()->selectSingleNode(std::string("/*/CIS/catalogs/catalog[@catalog-type='") + type + "']/scopes");
    ASSERT_TRUE(scopes) << type;
    MSXML2::IXMLDOMElementPtr scope = wizard.working()->createElement("scope");
    for (const auto& [name, text] : {std::pair<const char*, std::string>{"path", path}, {"include", include},
                                     {"scan-at-start", "true"}, {"public", "false"}}) {
      MSXML2::IXMLDOMElementPtr child = wizard.working()->createElement(name);
      child->put_text(text);
      scope->appendChild(child);
    }
    scopes->appendChild(scope);
  };
  addScope("local", local, "yes");
  // The data folder is the reserved one: its row is listed but must offer no menu.
  addScope("local", data(), "no");
  addScope("net", share, "yes");
  std::mutex seenMutex;
  std::vector<std::vector<std::string>> menus;
  // Called in place of showing the menu, which would wait for a user. It records the item texts
  // and returns the command to carry out, or 0 for none.
  CFolderSelection::setMenuChooser([&](HMENU menu) {
    std::vector<std::string> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      char text[128] = {};
      GetMenuStringW(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
      items.push_back(text);
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    menus.push_back(items);
    // Remove on the local row; the network row's menu is dismissed.
    return items.size() == 1 ? UINT(CFolderSelection::kRemoveCommand) : 0u;
  });
  std::vector<std::string> before, after;
  bool reached = false;
  runSheet(wizard, [&](Driver& d) {
    d.press(PSBTN_NEXT, 258);
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    PropSheet_PressButton(d.sheet(), PSBTN_NEXT);
    waitFor([&] { return d.id() == 251 || d.id() == 308; });
    if (d.id() == 251) d.press(PSBTN_NEXT, 308);
    d.press(PSBTN_NEXT, 113);
    d.choose(CConfigCrawling::kCustom, {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
    // Leaves early without closing the sheet, which runSheet then does. `reached` stays false and
    // is reported after the overrides are undone.
    if (d.press(PSBTN_NEXT, 115) != 115) return;
    reached = true;
    before = admintest::scopeRows(d.page());
    // Clicked in the order reserved, network, local. The expected list has two menus in that
    // order, network then local, so a menu on the reserved row would show up as an extra first
    // entry.
    admintest::rightClickRow(d.page(), data());
    admintest::rightClickRow(d.page(), share);
    admintest::rightClickRow(d.page(), local);
    after = admintest::scopeRows(d.page());
  });
  // Both overrides are undone before the fatal assertion below. The chooser refers to locals of
  // this test and must not stay set after it returns.
  CFolderSelection::setMenuChooser(nullptr);
  mounts::setMountInfoForTesting(std::nullopt);
  ASSERT_TRUE(reached) << "page 115 never showed";
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(menus, (std::vector<std::vector<std::string>>{{"&Remove", "Set Account Information..."}, {"&Remove"}}));
  }
  auto has = [](const std::vector<std::string>& rows, const std::string& path) {
    return std::find(rows.begin(), rows.end(), path) != rows.end();
  };
  EXPECT_TRUE(has(before, local) && has(before, share) && has(before, data())) << ::testing::PrintToString(before);
  EXPECT_FALSE(has(after, local)) << ::testing::PrintToString(after);
  EXPECT_TRUE(has(after, share) && has(after, data())) << ::testing::PrintToString(after);
  // Removing the row has to remove the scope from the document as well, not just from the list on
  // the page.
  const auto scopes = localScopes(wizard.working());
  EXPECT_EQ(std::find(scopes.begin(), scopes.end(), std::make_pair(local, std::string("yes"))), scopes.end())
      << ::testing::PrintToString(scopes);
}

// ---------------------------------------------------------------- peer-to-peer only

std::string setting(const CLSID& clsid, const std::string& xpath) {
  // Asks the settings server, not the file, so the result is what other programs would read. The
  // default text makes a missing entry visible in a failed comparison.
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
  VARIANT value;
  EXPECT_EQ(settings->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

// "/p2pOnly" in this process, its sheet passed with Next, Next, Finish.
int peerOnly() {
  // runSheet cannot be used, because the wizard is created inside adminprogram::run. The driver
  // has to be started first, as run returns only after the sheet has closed.
  std::thread driver([] {
    Driver d;
    if (!d.start()) return;
    d.press(PSBTN_NEXT, 258);
    d.press(PSBTN_NEXT, 128);
    PropSheet_PressButton(d.sheet(), PSBTN_FINISH);
  });
  const int code = adminprogram::run("/p2pOnly", built("admin/setup/qorLmrAdmin"));
  driver.join();
  return code;
}

TEST(PeerOnly, SavesTheSettingsOnlyAndOnAConfiguredInstallationOnlyThePeerSection) {
  {
    CConfigWizard wizard(true);
    EXPECT_EQ(attributeIn(wizard.working(), "/*/p2p", "setup-p2p"), "yes");
    EXPECT_EQ(attributeIn(wizard.typical(), "/*/p2p", "setup-p2p"), "yes");
  }
  // Unconfigured: both settings documents, and nothing else.
  ASSERT_EQ(peerOnly(), 0);
  EXPECT_EQ(setting(CLSID_SystemProperties, "/*/p2p/@setup-p2p"), "yes");
  EXPECT_EQ(setting(CLSID_Properties, "/*/p2p/@setup-p2p"), "yes");
  EXPECT_FALSE(isConfigured());
  CCIUtility utility;
  const std::vector<std::string> names = utility.getCatalogNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), "LumoraLocal"), names.end());
  // Shows by its missing log that the tray program was not started either.
  EXPECT_FALSE(fs::exists(root() + "/home/tray-standin.log"));

  // Configured, with a choice of the user's own since: only the peer
  // section is written.
  {
    CConfigWizard wizard(false);
    CLogFinishProgress progress;
    ASSERT_EQ(wizard.runExpress(progress), 1);
  }
  ASSERT_TRUE(isConfigured());
  for (const CLSID& clsid : {CLSID_SystemProperties, CLSID_Properties}) {
    IqorPropertiesPtr settings;
    ASSERT_EQ(settings.CreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
    // The value 77 stands for a choice made after installing, and the peer flag is set back to no.
    // The second run must change the flag alone, so 77 has to survive in both the system and the
    // user settings.
    ASSERT_EQ(settings->setXPath("/*/email/@check-interval", _variant_t("77")), S_OK);
    ASSERT_EQ(settings->setXPath("/*/p2p/@setup-p2p", _variant_t("no")), S_OK);
  }
  ASSERT_EQ(peerOnly(), 0);
  for (const CLSID& clsid : {CLSID_SystemProperties, CLSID_Properties}) {
    EXPECT_EQ(setting(clsid, "/*/p2p/@setup-p2p"), "yes");
    EXPECT_EQ(setting(clsid, "/*/email/@check-interval"), "77");
  }
}

// ---------------------------------------------------------------- extension pages

// Offers one page of its own; `fail` answers with an error after offering.
template <bool fail>
class COfferingHandler : public CComObjectRootEx<CComMultiThreadModel>, public IShellPropSheetExt {
 public:
  // The handler answers for this one interface besides IUnknown, which is all the sheet needs in
  // order to ask it for pages.
  BEGIN_COM_MAP(COfferingHandler)
  COM_INTERFACE_ENTRY(IShellPropSheetExt)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(COfferingHandler)
  static inline int asked = 0;
  HRESULT AddPages(LPFNSVADDPROPSHEETPAGE addPage, LPARAM sheet) override {
    // The two instances of the template are separate classes, so each has a counter of its own.
    ++asked;
    DialogTemplate t;
    t.title = fail ? "Failing" : "Offered";
    t.style = WS_CHILD | DS_CONTROL;
    t.cx = 100;
    t.cy = 50;
    // The control's number identifies the page: 4242 for the working handler, 4243 for the failing
    // one. The page has no dialog number by which it could be found.
    t.items = {{"Static", fail ? 4243 : 4242, t.title, 0, 5, 5, 90, 10}};
    PROPSHEETPAGEW psp;
    psp.dwFlags = PSP_DLGINDIRECT;
    psp.pResource = &t;
    addPage(CreatePropertySheetPageW(&psp), sheet);
    // The failing handler has already handed over its page at this point. Its error must still
    // keep that page out of the walk.
    return fail ? E_FAIL : S_OK;
  }
  HRESULT ReplacePage(UINT, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }
};

template <class Handler>
DWORD registerHandler(const char* clsidText, const char* name) {
  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(clsidText, &clsid), S_OK);
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&Handler::_CreateInstance);
  // Registered in this process, so the handler can be created from its class id without a library
  // of its own.
  EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // The registration holds its own reference until it is revoked, so the one from create can be
  // given up.
  factory->Release();
  createKey(getProductRegistryPath() + "\\config\\PropertySheetHandlers\\" + name, "", clsidText);
  return cookie;
}

TEST(WizardSheet, AHandlersPageShowsBeforeThePerformancePageAndAFailingHandlerIsPassedOver) {
  const DWORD offering =
      registerHandler<COfferingHandler<false>>("{5B0E3A71-2C4D-4F8E-9A16-7D3E2B1C0F42}", "offering");
  const DWORD failing = registerHandler<COfferingHandler<true>>("{5B0E3A71-2C4D-4F8E-9A16-7D3E2B1C0F43}", "failing");
  // An entry that leads to no class at all. The walk must get past it as it does past the failing
  // handler.
  createKey(getProductRegistryPath() + "\\config\\PropertySheetHandlers\\missing", "", "No.Such.Handler");
  CConfigWizard wizard(false);
  std::vector<int> pages;
  bool offeredShown = false;
  runSheet(wizard, [&](Driver& d) {
    pages.push_back(d.id());
    pages.push_back(d.press(PSBTN_NEXT, 258));
    d.choose(CConfigExpress::kCustom, {CConfigExpress::kTypical, CConfigExpress::kCustom});
    pages.push_back(d.press(PSBTN_NEXT, 308));
    pages.push_back(d.press(PSBTN_NEXT, 113));
    d.choose(CConfigCrawling::kNone, {CConfigCrawling::kQuickStart, CConfigCrawling::kCustom, CConfigCrawling::kNone});
    pages.push_back(d.press(PSBTN_NEXT, 205));
    pages.push_back(d.press(PSBTN_NEXT, 317));
    PropSheet_PressButton(d.sheet(), PSBTN_NEXT);
    // id() gives 0 both for this page and for no page, so the wait looks for the page's own
    // control.
    offeredShown = waitFor([&] { return GetDlgItem(d.page(), 4242) != nullptr; });
    pages.push_back(d.id());
    pages.push_back(d.press(PSBTN_NEXT, 267));
  });
  CoRevokeClassObject(offering);
  CoRevokeClassObject(failing);
  EXPECT_TRUE(offeredShown);
  // The 0 is the offered page, right before 267. A page from the failing handler would have added
  // another step there.
  EXPECT_EQ(pages, (std::vector<int>{112, 258, 308, 113, 205, 317, 0, 267}));
  EXPECT_EQ(COfferingHandler<false>::asked, 1);
  EXPECT_EQ(COfferingHandler<true>::asked, 1);
}

TEST(WizardProgram, WithoutADisplayTheWizardEndsAndLeavesTheInstallationUnconfigured) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
      environment.push_back(*e);
  std::vector<char*> envp;
  // The pointers are taken after the list is complete. Adding strings could move the earlier ones
  // and leave pointers to their old places.
  for (std::string& e : environment) envp.push_back(e.data());
  // posix_spawn finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  std::string program = built("admin/setup/qorLmrAdmin"), argument = "/wizard";
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  // Polls without blocking, so a wizard that waits for input fails the test after 60 seconds and
  // does not hang it.
  ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60)) << "the wizard did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(isConfigured());
}

TEST(WizardSheet, AnErrorOnAPageEndsTheRunWithItsBoxAndSavesNothing) {
  // A working file of this release without the "general" section: the
  // mode page cannot read its choices.
  {
    // Constructing the wizard is enough to write the working file, which is then edited below.
    CConfigWizard first(false);
  }
  MSXML2::IXMLDOMDocument2Ptr working = loadFile(data() + "/wizard.xml");
  MSXML2::IXMLDOMNodePtr general = working->selectSingleNode("/*/general");
  ASSERT_TRUE(general);
  working->get_documentElement()->removeChild(general);
  // Resumed: of the viewer stand-in's release ("2,1,0,...").
  working->get_documentElement()->setAttribute("release", _variant_t("0"));
  working->save(_variant_t(data() + "/wizard.xml"));
  // Taken after the edit, so the last comparison shows whether the failed run wrote anything.
  const std::string before = bustest::readFile(data() + "/wizard.xml");
  CConfigWizard wizard(false);
  std::string box;
  int after = -1;
  const int result = runSheet(wizard, [&](Driver& d) {
    // The error comes when Next moves on to the mode page, and the sheet then closes by itself
    // after OK.
    d.pressForBox(PSBTN_NEXT, "Brevimark Lumora", IDOK, &box);
    waitFor([&] { return CConfigWizard::runningWindow() == nullptr; });
    after = CConfigWizard::runningWindow() ? d.id() : 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(after, 0);
  EXPECT_NE(box.find("A COM exception occurred: "), std::string::npos) << box;
  // Unlike Cancel, which saves the choices made so far, an error leaves the working file byte for
  // byte as it was.
  EXPECT_EQ(bustest::readFile(data() + "/wizard.xml"), before);
  EXPECT_FALSE(isConfigured());
}

}  // namespace
