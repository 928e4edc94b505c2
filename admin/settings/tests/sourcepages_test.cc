// The Folder Selection, Email, PIM and RSS Feeds pages in the settings
// sheet, driven in process from a second thread, over the build tree's
// settings servers, content index, PIM and mail administration objects and
// the mail layer's client keys, on a bus of the test's own.
#include "admin/settings/adminsheet.h"
#include "admin/settings/emailpage.h"
#include "admin/settings/feedspage.h"
#include "admin/settings/folderaccess.h"
#include "admin/settings/folderselectionpage.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/pimpage.h"
#include "admin/settings/secrets.h"

#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/object.h"
#include "admin/settings/tests/scopelist.h"
#include "admin/settings/tests/sheetdriver.h"
#include "admin/settings/tests/treeboxpoint.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/menu.h"
#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "platform/win/registry.h"
#include "runtime/testing/httpserver.h"
#include "thumbservice/qortmonitor.h"

#include "platform/db/ado.h"
#include "platform/index/client.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

const char kStateFolder[] = "/state/Brevimark/Lumora";
// Catalog type in the settings, then catalog name in the index. prepareFolders writes the pairs
// into system.xml and setUpSession creates catalogs by the same names; if the two differed, a page
// would write its scopes to a catalog that the checks do not look at.
const char* const kCatalogs[][2] = {{"local", "SrcLocal"}, {"net", "SrcNet"}, {"email", "SrcEmail"},
                                    {"pim", "SrcPim"},     {"feeds", "SrcFeeds"}};

// Prepares what the tests share: the settings file with an empty scopes element for each catalog
// type, the registered servers and libraries, and the running index with its catalogs. The tests
// run against this one state, so each sets the settings and scopes it depends on before it opens a
// page.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("sourcepages-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + kStateFolder);
    std::string catalogs;
    for (const auto& c : kCatalogs)
      catalogs += std::string("<catalog catalog-type='") + c[0] + "' catalog-name='" + c[1] + "'><scopes/></catalog>";
    bustest::writeFile(root() + kStateFolder + "/system.xml",
                       "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
                       "selected='true'/><storage class='feeds' type='jet' name='feeds.qzstore' selected='true' "
                       "provider='Microsoft.Jet.OLEDB.4.0;'/></stores><CIS><catalogs>" + catalogs + "</catalogs></CIS></properties>");
  }
  void setUpSession() override {
    std::string err;
    for (const char* program : {"platform/index/ciservice", "indexsvc/qorLumoraSvc", "settings/qorProperties"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    for (const char* library : {"platform/index/libindexadmin.so", "tools/libqortools.so",
                                "platform/mail/liblumora_mail.so"})
      ASSERT_TRUE(bustest::registerLibrary(built(library), false, &err)) << library << ": " << err;
    // The test's thread joins the multithreaded apartment. The driver threads start without a
    // CoInitializeEx of their own and still read settings through COM, which works while this
    // apartment exists.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CCIUtility utility;
    // The index has to be running before its catalogs can be looked up or created below.
    ASSERT_TRUE(utility.startCI(30));
    for (const auto& c : kCatalogs)
      if (!utility.catalogExists(c[1])) utility.createCatalog(c[1], root() + "/catalogs/" + c[1]);
  }
};

const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

const std::string& root() { return bustest::SessionEnvironment::root(); }

using admintest::waitFor;

// Makes a new settings object for each call, so a read goes through the settings server and not
// through an object a page still holds. It uses EXPECT because ASSERT needs a function that
// returns void.
IqorPropertiesPtr settingsOf(const CLSID& clsid) {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(clsid, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}
// Passes "<missing>" as the default, so a test can tell an absent node from an empty one.
std::string setting(const CLSID& clsid, const std::string& xpath) {
  VARIANT value;
  EXPECT_EQ(settingsOf(clsid)->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}
// Replaces the node at the path: an element path takes XML text, an attribute path a plain value
// such as "TRUE". A failed ASSERT ends this helper but not the test that called it.
void setSetting(const CLSID& clsid, const std::string& xpath, const std::string& xml) {
  ASSERT_EQ(settingsOf(clsid)->setXPath(xpath, _variant_t(xml)), S_OK);
}
// Gives the whole scopes element as XML text, so comparisons also depend on the order of the
// scopes and of their child elements.
std::string scopesOf(const char* type) {
  return setting(CLSID_SystemProperties, std::string("/*/CIS/catalogs/catalog[@catalog-type='") + type + "']/scopes");
}
// The scopes the index itself holds, as opposed to those in the settings: "/a +" for an included
// path, "/a -" for an excluded one. They are sorted, so the expected lists need not know the
// index's own order.
std::vector<std::string> indexScopes(const char* name) {
  std::vector<std::string> out;
  CCIUtility utility;
  for (const CCatalogScope& s : utility.getScopes(name)) out.push_back(s.path + (s.exclude ? " -" : " +"));
  std::sort(out.begin(), out.end());
  return out;
}
std::string repository() {
  BSTR value;
  EXPECT_EQ(settingsOf(CLSID_Properties)->getApplicationDataPath(&value), S_OK);
  return _bstr_t(value).str();
}

// The window of a message box or dialog of that caption, closed with OK.
bool closeBox(const char* caption) {
  // The caption is polled because the box comes up on another thread. OK is posted, not sent, so
  // this thread does not wait inside the box's handler; the second wait returns once the window is
  // gone.
  HWND box = nullptr;
  if (!waitFor([&] { return (box = FindWindowW(nullptr, caption)) != nullptr; })) return false;
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return waitFor([&] { return !IsWindow(box); });
}

// Opens a sheet of the pages on `start`, lets `drive` work on the current
// page, then presses OK (or Cancel).
int runSheet(std::vector<CConfigPage*> pages, std::vector<CConfigPage*> save, const std::string& start,
             const std::function<void(HWND sheet, HWND page)>& drive, bool ok = true) {
  // DoModal runs on the calling thread and this function on the driver thread. The closing button
  // is pressed after `drive` returns, so a `drive` that had its own OK refused passes ok = false
  // to get the sheet cancelled. The result is 1 after OK and 0 after Cancel.
  return admintest::driveSheet(pages, save, start, [&](HWND sheet, HWND page) {
    drive(sheet, page);
    PropSheet_PressButton(sheet, ok ? PSBTN_OK : PSBTN_CANCEL);
  });
}

// Global because the error box hook is a plain function without a context. The mutex is there
// because a sheet has two threads at work.
std::vector<std::string> gErrors;
std::mutex gErrorsMutex;
void recordError(HWND, const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> hold(gErrorsMutex);
  gErrors.push_back(caption + "|" + text);
}

// Replaces the sheet's two ways of showing a message, so no box waits for an answer. Texts of the
// error box go to gErrors, and one left at the end fails the test in TearDown. Texts of the page
// box go to messages_, which each test checks for itself.
class SourcePages : public ::testing::Test {
 protected:
  void SetUp() override {
    AdminSheet::setErrorBox(&recordError);
    // Captures the fixture, so the hook must not outlive it; TearDown takes it out again.
    auto record = [this](const std::string& text) {
      std::lock_guard<std::mutex> hold(lock_);
      messages_.push_back(text);
    };
    setPageBoxHook([record](HWND, const std::string& text, const std::string&, UINT) {
      record(text);
      return IDOK;
    });
  }
  void TearDown() override {
    // The hooks belong to the process, not to the fixture. TearDown also runs after a failed
    // ASSERT, so clearing them here, used or not, keeps one test's choosers and validators out of
    // the next.
    AdminSheet::setErrorBox(nullptr);
    setPageBoxHook(nullptr);
    CFolderSelectionPage::setMenuChooser(nullptr);
    CFeedsPage::setFileChooser(nullptr);
    CFolderAccessDlg::setValidator(nullptr);
    CFolderAccessDlg::setConfirmer(nullptr);
    // Drops the made-up mount table that the network tests put in place.
    mounts::setMountInfoForTesting(std::nullopt);
    std::lock_guard<std::mutex> hold(gErrorsMutex);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(gErrors.empty()) << gErrors.front();
    gErrors.clear();
  }
  // Returns a copy made under the lock, so the driver thread can poll it while the sheet is still
  // adding messages.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  std::mutex lock_;
  std::vector<std::string> messages_;
};

// ---------------------------------------------------------------- Folder Selection

using admintest::boxPoint;

// Finds rows already shown in the tree, so a caller has to expand the parent first. The click is
// sent, not posted: the box has changed by the time this returns, and the next step can read its
// state.
void clickBox(CFolderSelectionPage& page, const std::string& path) {
  HTREEITEM item = page.tree().findShownItem(path);
  ASSERT_TRUE(item) << path;
  SendMessageW(page.tree().window(), WM_LBUTTONDOWN, MK_LBUTTON, boxPoint(page.tree().window(), item));
}

// A scope in the form the Folder Selection page writes. The element order matters, since the tests
// compare text.
std::string fullScope(const std::string& path, const char* include) {
  return "<scope><path>" + path + "</path><include>" + include +
         "</include><scan-at-start>true</scan-at-start><public>false</public></scope>";
}

// The files of `catalog` holding `word`, through the query provider.
std::vector<std::string> wordFound(const std::string& catalog, const std::string& word) {
  using namespace ADODB;
  // A failed query becomes a single entry holding the error. It equals no expected path, so a
  // waitFor goes on polling through a failure that passes, and the text shows up in the output if
  // it does not.
  std::vector<std::string> paths;
  try {
    _ConnectionPtr connection;
    connection.CreateInstance();
    connection->Open("provider=msidxs;", "", "", adConnectUnspecified);
    _RecordsetPtr records;
    records.CreateInstance();
    records->CursorLocation = adUseClient;
    records->Open("SELECT PATH FROM \"" + catalog + "\"..SCOPE() WHERE CONTAINS(ALL, '\"" + word + "\"')",
                  connection, adOpenStatic, adLockReadOnly, adCmdText);
    for (; !records->EndOfFile; records->MoveNext())
      paths.push_back(std::string(_bstr_t(_variant_t(records->Fields->GetItem("PATH")->Value))));
  } catch (const _com_error& e) {
    paths.push_back("<query failed: " + e.ErrorMessage() + ">");
  }
  return paths;
}

TEST_F(SourcePages, FolderSelectionWritesTheLocalScopesOnOkOnly) {
  std::string docs;
  // CSIDL_FLAG_CREATE makes the personal folder if the session has none yet.
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, docs)));
  for (const char* folder : {"Proj/Sub", "Other"}) fs::create_directories(docs + "/" + folder);
  // A different word in each file, so a query tells which of the two folders was indexed.
  bustest::writeFile(docs + "/Proj/kept.txt", "quokka");
  bustest::writeFile(docs + "/Proj/Sub/left.txt", "wombat");
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes", "<scopes/>");
  CCIUtility().setScopes("SrcLocal", {});

  // Cancel: nothing written.
  {
    CFolderSelectionPage page;
    // The click would include Other, but the sheet ends with 0 and the settings keep their empty
    // scopes.
    EXPECT_EQ(runSheet({&page}, {&page}, "", [&](HWND, HWND) { clickBox(page, docs + "/Other"); }, false), 0);
    EXPECT_EQ(scopesOf("local"), "<scopes/>");
  }
  CFolderSelectionPage page;
  EXPECT_EQ(runSheet({&page}, {&page}, "", [&](HWND, HWND) {
              clickBox(page, docs + "/Proj");
              // Sub has no row until Proj is expanded, and clickBox would not find it.
              SendMessageW(page.tree().window(), TVM_EXPAND, TVE_EXPAND,
                           LPARAM(page.tree().findShownItem(docs + "/Proj")));
              // Below an included folder a single click excludes, so this ends as FCS_EXCLUDED and
              // is saved with include "no".
              clickBox(page, docs + "/Proj/Sub");
              clickBox(page, docs + "/Other");
              // The second click undoes the first, so Other appears neither in the settings nor in
              // the index.
              clickBox(page, docs + "/Other");
              EXPECT_EQ(page.tree().getCheckState(page.tree().findShownItem(docs + "/Proj/Sub")), FCS_EXCLUDED);
            }),
            1);
  EXPECT_EQ(scopesOf("local"),
            "<scopes>" + fullScope(docs + "/Proj", "yes") + fullScope(docs + "/Proj/Sub", "no") + "</scopes>");
  EXPECT_EQ(indexScopes("SrcLocal"), (std::vector<std::string>{docs + "/Proj +", docs + "/Proj/Sub -"}));
  // The index follows: the included folder's word is found, the excluded
  // subfolder's is not.
  EXPECT_TRUE(waitFor([&] { return wordFound("SrcLocal", "quokka") == std::vector<std::string>{docs + "/Proj/kept.txt"}; },
                      60))
      << ::testing::PrintToString(wordFound("SrcLocal", "quokka"));
  // That a word is absent proves something only after the index has finished. Finding "quokka"
  // does not show that Sub's file would have been reached by then.
  EXPECT_TRUE(ci::client::waitUntilIdle("SrcLocal", 60000));
  EXPECT_EQ(wordFound("SrcLocal", "wombat"), std::vector<std::string>{});
  EXPECT_TRUE(messages().empty());
}

// A sheet closed with OK before its Folder Selection page was shown leaves
// the local scopes as they were, in the settings and in the index.
TEST_F(SourcePages, FolderSelectionNeverShownWritesNothing) {
  std::string docs;
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, docs)));
  fs::create_directories(docs + "/Kept");
  const std::string scopes = "<scopes>" + fullScope(docs + "/Kept", "yes") + "</scopes>";
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes", scopes);
  // Settings and index start with the same scope, so a change to either one shows.
  CCIUtility().setScopes("SrcLocal", {CCatalogScope(docs + "/Kept", false)});
  CFolderSelectionPage page;
  // Called directly on a page that never had a window. It has to report success and must not take
  // its empty tree for a choice of no folders.
  EXPECT_TRUE(page.updateConfiguration(0));
  EXPECT_EQ(scopesOf("local"), scopes);
  EXPECT_EQ(indexScopes("SrcLocal"), (std::vector<std::string>{docs + "/Kept +"}));
  EXPECT_TRUE(messages().empty());
}

// The Network root's folder of the share, clicked in the page.
void clickShare(CFolderSelectionPage& page, const std::string& share) {
  // The network root is the last of the tree's top-level items, so the walk goes through the
  // siblings and keeps the last one. Expanding it makes the share's row, which clickBox needs.
  HWND tree = page.tree().window();
  HTREEITEM last = nullptr;
  for (HTREEITEM item = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); item;
       item = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(item))))
    last = item;
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(last));
  clickBox(page, share);
}

TEST_F(SourcePages, NetworkFoldersNeedAnAccount) {
  const std::string share = root() + "/mnt/share";
  fs::create_directories(share + "/docs");
  // Two lines in the format of Linux's mountinfo. The second makes the plain directory mnt/share a
  // cifs mount, so the page treats it as a network folder although no server stands behind it.
  mounts::setMountInfoForTesting("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                 "40 20 0:50 / " + share + " rw - cifs //127.0.0.1/share rw\n");
  // An account left from before would keep the dialog from coming up.
  removeScopeSecrets(share);
  // Answers for the logon check, so the account typed below is accepted without a file server.
  CFolderAccessDlg::setValidator([](const std::string&, const std::string&, const std::string&,
                                    const std::string&) { return 1; });
  // OK without a stored account asks for one; Cancel leaves the folder out
  // of the index and in the settings.
  std::thread asker([] {
    // Started before the sheet, because DoModal holds the test's thread and the dialog comes up
    // while OK is being handled. Finding the caption is not enough: the checked Validate box shows
    // that the dialog has set up its controls.
    HWND dialog = nullptr;
    if (waitFor([&] {
          dialog = FindWindowW(nullptr, "Folder Access");
          return dialog && IsDlgButtonChecked(dialog, CFolderAccessDlg::kValidate) == BST_CHECKED;
        }, 60))
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  });
  CFolderSelectionPage cancelled;
  EXPECT_EQ(runSheet({&cancelled}, {&cancelled}, "", [&](HWND, HWND) { clickShare(cancelled, share); }), 1);
  asker.join();
  // The settings record what the user ticked, while the index takes in the folder only with an
  // account. After Cancel the two differ on purpose.
  EXPECT_TRUE(indexScopes("SrcNet").empty());
  EXPECT_EQ(scopesOf("net"), "<scopes>" + fullScope(share, "yes") + "</scopes>");
  EXPECT_FALSE(findSecretsScope(share));

  // A right account is stored; the index keeps the logon, no password.
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='net']/scopes", "<scopes/>");
  std::thread typer([] {
    HWND dialog = nullptr;
    if (!waitFor([&] {
          dialog = FindWindowW(nullptr, "Folder Access");
          return dialog && IsDlgButtonChecked(dialog, CFolderAccessDlg::kValidate) == BST_CHECKED;
        }, 60))
      return;
    // One field holds both parts. "corp\ann" is stored as domain "corp" and user "ann", while the
    // index scope keeps the joined form.
    SetDlgItemTextW(dialog, CFolderAccessDlg::kUser, "corp\\ann");
    SetDlgItemTextW(dialog, CFolderAccessDlg::kPassword, "pw");
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  });
  CFolderSelectionPage stored;
  EXPECT_EQ(runSheet({&stored}, {&stored}, "", [&](HWND, HWND) { clickShare(stored, share); }), 1);
  typer.join();
  // The account lies with the secrets under the share's path; a null result would make the
  // attribute reads below fail, hence the ASSERT.
  MSXML2::IXMLDOMElementPtr account = findSecretsScope(share);
  ASSERT_TRUE(account);
  EXPECT_EQ(_bstr_t(account->getAttribute("domain")).str(), "corp");
  EXPECT_EQ(_bstr_t(account->getAttribute("user")).str(), "ann");
  EXPECT_EQ(indexScopes("SrcNet"), std::vector<std::string>{share + " +"});
  CCIUtility utility;
  for (const CCatalogScope& s : utility.getScopes("SrcNet")) EXPECT_EQ(s.domain.str(), "corp\\ann");
  // Searches the settings file on disk for the typed password at the end of a quoted value.
  EXPECT_EQ(bustest::readFile(root() + kStateFolder + "/system.xml").find("pw\""), std::string::npos);
}

using admintest::rightClickRow;
using admintest::scopeRows;

// The scope list's menu: a local row offers Remove alone, which drops its
// scope and row; a network row offers the account too; a data folder's row
// gets no menu. Cancel then writes nothing.
TEST_F(SourcePages, TheScopeListsMenuOffersWhatTheRowAllows) {
  std::string docs;
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, docs)));
  const std::string local = docs + "/Menu Local";
  const std::string share = root() + "/mnt/menushare";
  fs::create_directories(local);
  fs::create_directories(share);
  mounts::setMountInfoForTesting("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                 "41 20 0:51 / " + share + " rw - cifs //127.0.0.1/menushare rw\n");
  // The application's own data folder is put in as an excluded scope: it gets a row in the list,
  // but that row has no menu.
  const std::string dataFolder = repository();
  const std::string localScopes = "<scopes>" + fullScope(local, "yes") + fullScope(dataFolder, "no") + "</scopes>";
  const std::string netScopes = "<scopes>" + fullScope(share, "yes") + "</scopes>";
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes", localScopes);
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='net']/scopes", netScopes);
  // Opening the sheet copies the index's scopes into the settings.
  CCIUtility utility;
  // These have to match the scopes set above; otherwise the copy made on opening would replace the
  // rows the test is about to click.
  utility.setScopes("SrcLocal", {CCatalogScope(local, false), CCatalogScope(dataFolder, true)});
  utility.setScopes("SrcNet", {CCatalogScope(share, false)});
  std::vector<std::vector<std::string>> menus;
  // Takes the place of the popup and runs each time a menu would be shown. It notes the item texts
  // and returns the chosen command, or 0 for a menu closed without a choice.
  CFolderSelectionPage::setMenuChooser([&](HMENU menu) {
    std::vector<std::string> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      char text[128] = {};
      GetMenuStringW(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
      items.push_back(text);
    }
    menus.push_back(items);
    // Remove on the local row; the network row's menu is dismissed.
    return items.size() == 1 ? UINT(CFolderSelectionPage::kRemoveCommand) : 0u;
  });
  CFolderSelectionPage page;
  std::vector<std::string> before, after;
  std::string openedLocal, openedNet;
  EXPECT_EQ(runSheet({&page}, {&page}, "",
                     [&](HWND, HWND current) {
                       // Read once the sheet is up, because opening it rewrites the settings.
                       // Comparing with this text instead of localScopes shows what Cancel itself
                       // leaves alone.
                       openedLocal = scopesOf("local");
                       openedNet = scopesOf("net");
                       before = scopeRows(current);
                       // The data folder is clicked first and must add nothing to `menus`. The
                       // share then adds two items and gets 0; the local row adds one item and
                       // gets Remove. That is why two menus are expected, the share's first.
                       rightClickRow(current, dataFolder);
                       rightClickRow(current, share);
                       rightClickRow(current, local);
                       after = scopeRows(current);
                     },
                     false),
            0);
  EXPECT_EQ(menus, (std::vector<std::vector<std::string>>{{"&Remove", "Set Account Information..."}, {"&Remove"}}));
  auto has = [](const std::vector<std::string>& rows, const std::string& path) {
    return std::find(rows.begin(), rows.end(), path) != rows.end();
  };
  EXPECT_TRUE(has(before, local) && has(before, share) && has(before, dataFolder)) << ::testing::PrintToString(before);
  // The row goes as soon as Remove is chosen, before the sheet ends; the settings checks below
  // show that the removal was not saved.
  EXPECT_FALSE(has(after, local)) << ::testing::PrintToString(after);
  EXPECT_TRUE(has(after, share) && has(after, dataFolder)) << ::testing::PrintToString(after);
  EXPECT_NE(openedLocal.find("<path>" + local + "</path>"), std::string::npos) << openedLocal;
  EXPECT_EQ(scopesOf("local"), openedLocal);
  EXPECT_EQ(scopesOf("net"), openedNet);
  EXPECT_TRUE(messages().empty()) << messages().front();
}

// ---------------------------------------------------------------- Email

void setEmail(const std::string& xml) { setSetting(CLSID_Properties, "/*/email", xml); }

TEST_F(SourcePages, EmailLoadsItsEdgeCases) {
  // The first case gives an interval of 0 and a trigger of -5, and both come out as 1. Case
  // matters for enabled but not for idle-mode: enabled='TRUE' reads as off in the second case,
  // idle-mode='TRUE' as on in the first.
  const struct {
    const char* email;
    const char* client;
    bool enabled;
    int16_t interval;
    bool idle;
    int32_t trigger;
  } cases[] = {
      {"<email client-name='Microsoft Outlook' enabled='true' paused='false' check-interval='0' "
       "idle-mode='TRUE' idle-trigger='-5'/>",
       "Microsoft Outlook", true, 1, true, 1},
      {"<email client-name='Microsoft Outlook' enabled='TRUE' paused='false' check-interval='20' "
       "idle-mode='false' idle-trigger='30'/>",
       "Microsoft Outlook", false, 20, false, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    setEmail(c.email);
    EmailModel model;
    model.setUserSettings(IPropertiesPtr(settingsOf(CLSID_Properties)));
    EXPECT_EQ(model.getClientName(), c.client);
    EXPECT_EQ(model.isEnabled(), c.enabled);
    EXPECT_EQ(model.checkInterval(), c.interval);
    EXPECT_EQ(model.idleMode(), c.idle);
    EXPECT_EQ(model.idleTrigger(), c.trigger);
    EXPECT_FALSE(model.getClientNames().empty());
  }
  // A client the mail administration object does not know gives way to the
  // default, mail off.
  setEmail("<email client-name='No Such Mail' enabled='true' paused='false' check-interval='5' idle-mode='false' "
           "idle-trigger='3'/>");
  EmailModel model;
  model.setUserSettings(IPropertiesPtr(settingsOf(CLSID_Properties)));
  // The name of the default client depends on the system, so the test checks only that the unknown
  // one is gone.
  EXPECT_NE(model.getClientName(), "No Such Mail");
  EXPECT_FALSE(model.isEnabled());
  EXPECT_TRUE(messages().empty());
}

// Stands in for the thumbnail service under its class id while it lives,
// recording the e-mail thumbnail flag it would read at each syncSettings.
class ThumbnailServiceRecorder {
 public:
  // Registers Monitor in this process under the service's class id, so creating that class here
  // yields the recorder instead of starting a service.
  ThumbnailServiceRecorder() {
    IClassFactory* factory = CComClassFactory::create(&Monitor::_CreateInstance);
    EXPECT_EQ(CoRegisterClassObject(CLSID_ThumbnailMonitorAccessor, factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    factory->Release();
    // The list is static and may still hold flags from an earlier recorder.
    std::lock_guard<std::mutex> hold(lock());
    synced().clear();
  }
  ~ThumbnailServiceRecorder() {
    // The cookie stays 0 when the registration failed, and then there is nothing to revoke.
    if (cookie_) CoRevokeClassObject(cookie_);
  }
  // Hands over the flags noted so far and leaves the list empty, in one step under the lock.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock());
    return std::exchange(synced(), {});
  }

 private:
  // Static, like the list below, because the class factory makes the Monitor objects and they have
  // no pointer to the recorder.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& synced() {
    static std::vector<std::string> v;
    return v;
  }
  // Only syncSettings does any work. The other methods return E_NOTIMPL, so a caller that came to
  // depend on one of them would get an error.
  class Monitor : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IThumbnailMonitorAccessor> {
   public:
    BEGIN_COM_MAP(Monitor)
    COM_INTERFACE_ENTRY(IThumbnailMonitorAccessor)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    DECLARE_NOT_AGGREGATABLE(Monitor)
    HRESULT get_numInQueue(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_enabled(LONG*) override { return E_NOTIMPL; }
    HRESULT get_paused(LONG*) override { return E_NOTIMPL; }
    HRESULT get_running(LONG*) override { return E_NOTIMPL; }
    HRESULT get_jitEnabled(LONG*) override { return E_NOTIMPL; }
    HRESULT get_backgroundEnabled(LONG*) override { return E_NOTIMPL; }
    HRESULT clearThumbnails(BSTR) override { return E_NOTIMPL; }
    HRESULT pause(LONG) override { return E_NOTIMPL; }
    HRESULT start() override { return E_NOTIMPL; }
    HRESULT stop() override { return E_NOTIMPL; }
    HRESULT syncSettings() override {
      // Reads the stored flag at the moment of the call: a save that called the service before
      // writing would leave the old value here. The read is a COM call and is made before the lock
      // is taken.
      const std::string flag = setting(CLSID_SystemProperties, "/*/thumbnail/@email");
      std::lock_guard<std::mutex> hold(lock());
      synced().push_back(flag);
      return S_OK;
    }
    HRESULT queueJITRequest(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT dequeueJITRequest(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT startBatch() override { return E_NOTIMPL; }
    HRESULT stopBatch() override { return E_NOTIMPL; }
    HRESULT isThumbnailable(BSTR, LONG*) override { return E_NOTIMPL; }
  };
  DWORD cookie_ = 0;
};

TEST_F(SourcePages, EmailOnAndOffMoveTheScopeAndTheStubs) {
  const std::string mail = repository() + "/email";
  fs::create_directories(mail);
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='email']/scopes", "<scopes/>");
  setEmail("<email client-name='Microsoft Outlook' enabled='false' paused='false' check-interval='15' "
           "idle-mode='false' idle-trigger='3'/>");
  // Upper case on purpose. The page writes "true", so a lower-case flag proves that the save wrote
  // it.
  setSetting(CLSID_SystemProperties, "/*/thumbnail/@email", "TRUE");
  ThumbnailServiceRecorder thumbnails;
  // Each run loads a new model and so starts from what the run before it saved. A radio of 0
  // changes nothing on the page and tests a plain OK.
  auto run = [&](int radio, const char* idleMinutes) {
    EmailModel model;
    model.setUserSettings(IPropertiesPtr(settingsOf(CLSID_Properties)));
    CModelSaver saver(model);
    return runSheet({&model.getPage()}, {&saver}, "Email", [&](HWND, HWND page) {
      // BM_CLICK also notifies the page, as a user's click does; setting the check state alone
      // would not.
      if (radio) SendMessageW(GetDlgItem(page, radio), BM_CLICK, 0, 0);
      if (idleMinutes) SetDlgItemTextW(page, CEmailPage::kIdleMinutes, idleMinutes);
    });
  };
  // On: an included, non-public scope.
  EXPECT_EQ(run(CEmailPage::kYes, nullptr), 1);
  EXPECT_EQ(setting(CLSID_Properties, "/*/email/@enabled"), "true");
  // The mail scope has no scan-at-start, and public comes before include, so fullScope cannot
  // supply the expected text.
  EXPECT_EQ(scopesOf("email"), "<scopes><scope><path>" + mail +
                                   "</path><public>false</public><include>yes</include></scope></scopes>");
  EXPECT_EQ(indexScopes("SrcEmail"), std::vector<std::string>{mail + " +"});
  EXPECT_EQ(setting(CLSID_SystemProperties, "/*/thumbnail/@email"), "true");
  // Unchanged: neither the scope nor the stubs.
  bustest::writeFile(mail + "/a.qzm", "stub");
  // The mail setting stays on, so the stub written just before has to survive: the cleanup belongs
  // to the change from on to off, not to each save.
  EXPECT_EQ(run(0, nullptr), 1);
  EXPECT_TRUE(fs::exists(mail + "/a.qzm"));
  EXPECT_EQ(indexScopes("SrcEmail"), std::vector<std::string>{mail + " +"});
  // Off: the scope goes, the stubs go, other files stay.
  bustest::writeFile(mail + "/keep.txt", "kept");
  EXPECT_EQ(run(CEmailPage::kNo, nullptr), 1);
  EXPECT_EQ(scopesOf("email"), "<scopes/>");
  EXPECT_TRUE(indexScopes("SrcEmail").empty());
  // The cleanup goes by the kind of file: the .qzm stub is deleted and keep.txt in the same folder
  // is not.
  EXPECT_FALSE(fs::exists(mail + "/a.qzm"));
  EXPECT_TRUE(fs::exists(mail + "/keep.txt"));
  // Every save wrote the thumbnail flag before telling the service.
  EXPECT_EQ(thumbnails.take(), (std::vector<std::string>{"true", "true", "true"}));
  EXPECT_TRUE(messages().empty()) << messages().front();
}

TEST_F(SourcePages, EmailRefusesIdleMinutesOutOfRange) {
  setEmail("<email client-name='Microsoft Outlook' enabled='false' paused='false' check-interval='15' "
           "idle-mode='true' idle-trigger='3'/>");
  // One below the range, one above its end of 1440, and a text that is no number.
  for (const char* typed : {"0", "1441", "soon"}) {
    SCOPED_TRACE(typed);
    EmailModel model;
    model.setUserSettings(IPropertiesPtr(settingsOf(CLSID_Properties)));
    CModelSaver saver(model);
    // This refusal shows a real window instead of going through the page box hook, so a third
    // thread has to find it by its caption and close it.
    std::thread boxes([] { EXPECT_TRUE(closeBox("Invalid Value: Idle Minutes")); });
    // OK is refused by the page; the sheet is then cancelled.
    runSheet({&model.getPage()}, {&saver}, "Email", [&](HWND window, HWND page) {
      SetDlgItemTextW(page, CEmailPage::kIdleMinutes, typed);
      PropSheet_PressButton(window, PSBTN_OK);
      // PropSheet_PressButton only posts the press. Without this join runSheet would post Cancel
      // while the message box may still be up or not yet shown.
      boxes.join();
    }, false);
    EXPECT_EQ(setting(CLSID_Properties, "/*/email/@idle-trigger"), "3");
  }
}

// The check interval's box takes 1 to 1440 minutes: text, 0 and 1441 are
// refused with the page's message and store nothing; 1440 is stored.
TEST_F(SourcePages, EmailRefusesACheckIntervalOutOfRangeOrNotANumber) {
  const struct {
    const char* typed;
    bool taken;
  } cases[] = {{"soon", false}, {"0", false}, {"1441", false}, {"1440", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    setEmail("<email client-name='Microsoft Outlook' enabled='false' paused='false' check-interval='15' "
             "idle-mode='false' idle-trigger='3'/>");
    // The cases share one fixture and its message list grows, so the position before each case
    // marks where its own messages start.
    const size_t before = messages().size();
    EmailModel model;
    model.setUserSettings(IPropertiesPtr(settingsOf(CLSID_Properties)));
    CModelSaver saver(model);
    const int result = runSheet({&model.getPage()}, {&saver}, "Email", [&](HWND window, HWND page) {
      SetDlgItemTextW(page, CEmailPage::kInterval, c.typed);
      // An accepted value needs nothing more here: runSheet presses OK itself when c.taken is
      // true.
      if (c.taken) return;
      // OK is refused by the page; the sheet is then cancelled.
      PropSheet_PressButton(window, PSBTN_OK);
      // The press is only posted, so this waits for the refusal to be noted before runSheet goes
      // on to Cancel.
      waitFor([&] { return messages().size() > before; });
    }, c.taken);
    EXPECT_EQ(result, c.taken ? 1 : 0);
    const std::vector<std::string> shown = messages();
    // The messages of this case alone: with two refusals before it, the third looks at the list
    // from index 2 on.
    EXPECT_EQ(std::vector<std::string>(shown.begin() + long(before), shown.end()),
              c.taken ? std::vector<std::string>{}
                      : std::vector<std::string>{"Check for new mail interval minutes must be between 1 and 1440."});
    EXPECT_EQ(setting(CLSID_Properties, "/*/email/@check-interval"), c.taken ? "1440" : "15");
  }
}

// ---------------------------------------------------------------- PIM

TEST_F(SourcePages, PimWithoutClientsShowsItsNoticeAndWritesTheLoadedValues) {
  // No attributes are given, so the values checked at the end are the defaults the model loaded:
  // 10, 1 and "false".
  setSetting(CLSID_Properties, "/*/pim", "<pim><calendar/><contacts/><notes/><tasks/></pim>");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Calendar\\Microsoft Outlook");
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Contacts\\Microsoft Outlook");
  CSettingsPimModel model;
  // The two deleted keys may not be the only source of a client. If one is still found, the page
  // has no notice to show and the test has no subject.
  if (model.hasPimClient()) GTEST_SKIP() << "the mail layer registered a PIM client";
  model.load(settingsOf(CLSID_Properties));
  CModelSaver saver(model);
  EXPECT_EQ(runSheet({&model.getPage()}, {&saver}, "PIM", [](HWND, HWND page) {
              // With the notice up, the page has no calendar control at all, not merely a disabled
              // one.
              EXPECT_FALSE(GetDlgItem(page, CPimPage::kCalendar));
            }),
            1);
  EXPECT_EQ(setting(CLSID_Properties, "/*/pim/@check-interval"), "10");
  EXPECT_EQ(setting(CLSID_Properties, "/*/pim/@idle-trigger"), "1");
  EXPECT_EQ(setting(CLSID_Properties, "/*/pim/calendar/@enabled"), "false");
}

TEST_F(SourcePages, PimDaysAreCheckedEvenWhenDisabled) {
  HKEY key = nullptr;
  // The bare key, without values, is enough for hasPimClient to report a client.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Calendar\\Microsoft Outlook", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const struct {
    const char* days;
    bool taken;
  } cases[] = {{"0", true}, {"365", true}, {"366", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // recurring-events='false' is what disables the days box. The cutoff of 7 differs from all
    // typed values, so a refused one can be told from a stored one.
    setSetting(CLSID_Properties, "/*/pim",
               "<pim recurring-events='false' recurring-cutoff='7'><calendar enabled='true'/><contacts/><notes/>"
               "<tasks/></pim>");
    CSettingsPimModel model;
    ASSERT_TRUE(model.hasPimClient());
    model.load(settingsOf(CLSID_Properties));
    CModelSaver saver(model);
    const std::string refused = "Recurring events cutoff must be between 0 and 365.";
    runSheet({&model.getPage()}, {&saver}, "PIM", [&](HWND window, HWND page) {
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, CPimPage::kDays)));
      // The text is set although the box is disabled. 0 and 365 are the ends of the range and are
      // stored; 366 is refused all the same.
      SetDlgItemTextW(page, CPimPage::kDays, c.days);
      if (c.taken) return;
      PropSheet_PressButton(window, PSBTN_OK);
      // The press is only posted, so the refusal has to be awaited before the sheet is cancelled.
      // Only the last case is refused, so searching the whole list cannot find an older message.
      EXPECT_TRUE(waitFor([&] {
        const std::vector<std::string> seen = messages();
        return std::find(seen.begin(), seen.end(), refused) != seen.end();
      }));
    }, c.taken);
    EXPECT_EQ(setting(CLSID_Properties, "/*/pim/@recurring-cutoff"), c.taken ? c.days : "7");
  }
  // Takes the client away again, so that later tests do not find a calendar they did not register.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, "Software\\Clients\\Calendar\\Microsoft Outlook");
}

// ---------------------------------------------------------------- RSS Feeds

std::string cell(HWND list, int row, int column) {
  // The list copies the text into this buffer, cut to 255 characters and the terminating zero.
  // Passing its address works because list and test share one process.
  char text[256] = {};
  LVITEMW item;
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
  return text;
}

// A list's check boxes are state images: 1 is the empty box, 2 the ticked one. The mask limits the
// change to the image, so selection and focus stay as they are.
void check(HWND list, int row, bool on) {
  LVITEMW item;
  item.stateMask = LVIS_STATEIMAGEMASK;
  item.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1);
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
}

TEST_F(SourcePages, FeedsFollowTheEnabledFeeds) {
  const std::string folder = repository() + "/feeds";
  fs::create_directories(folder + "/site");
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='feeds']/scopes", "<scopes/>");
  setSetting(CLSID_Properties, "/*/feeds",
             "<feeds paused='true'><feeds-list><feed name='news' url='http://127.0.0.1:1/a' enabled='true'/>"
             "</feeds-list></feeds>");
  bustest::writeFile(folder + "/site/a.qzf", "stub");
  // An item the user preserved is a read-only stub, as the viewer's
  // preserve command leaves it.
  bustest::writeFile(folder + "/site/kept.qzitem", "preserved");
  // The read-only attribute is what marks the item as preserved, so the cleanup has to spare it by
  // that.
  ASSERT_TRUE(SetFileAttributesW((folder + "/site/kept.qzitem").c_str(), FILE_ATTRIBUTE_READONLY));
  // The default form shows its defaults; disabling the last enabled feed
  // empties the folder but for the preserved item and, paused, wakes nothing.
  CFeedsPage off;
  EXPECT_EQ(runSheet({&off}, {&off}, "RSS Feeds", [](HWND, HWND page) {
              HWND list = GetDlgItem(page, CFeedsPage::kList);
              // The feed was written without an interval or a form, so both columns show what the
              // page falls back on.
              EXPECT_EQ(cell(list, 0, 3), "Every 7 days");
              EXPECT_EQ(cell(list, 0, 4), "Summary");
              check(list, 0, false);
            }),
            1);
  EXPECT_FALSE(off.feeds().front().enabled);
  // The cleanup empties the folder but must leave the folder itself in place.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder + "/site/a.qzf"));
  EXPECT_EQ(bustest::readFile(folder + "/site/kept.qzitem"), "preserved");
  EXPECT_NE(setting(CLSID_Properties, "/*/feeds/feeds-list").find("enabled=\"false\""), std::string::npos);
  // The feeds are paused, so no service was called. An attempt would have left a message, as the
  // second half of the test shows.
  EXPECT_TRUE(messages().empty());

  // Enabling one adds the scope and wakes the service (not registered
  // here, so the attempt is what shows).
  setSetting(CLSID_Properties, "/*/feeds/@paused", "false");
  CFeedsPage on;
  EXPECT_EQ(runSheet({&on}, {&on}, "RSS Feeds", [](HWND, HWND page) {
              check(GetDlgItem(page, CFeedsPage::kList), 0, true);
            }),
            1);
  EXPECT_EQ(scopesOf("feeds"), "<scopes><scope><path>" + folder +
                                   "</path><public>false</public><include>yes</include></scope></scopes>");
  EXPECT_EQ(indexScopes("SrcFeeds"), std::vector<std::string>{folder + " +"});
  const auto shown = messages();
  // The list covers the whole test and was empty after the first sheet, so this one message
  // belongs to the second. The ASSERT also keeps shown[0] within the list.
  ASSERT_EQ(shown.size(), 1u);
  // Searching backwards from position 0 can match only at the start. The rest of the text is the
  // COM error, which the test does not pin down.
  EXPECT_EQ(shown[0].rfind("A COM exception occured configuring the Indexing Service: ", 0), 0u) << shown[0];
}

// The feeds service wakes when a feed is enabled on the page: its monitor,
// started with one feed and waiting out a day's interval after its first
// cycle, fetches the newly enabled loopback feed at once. (A monitor that
// does not run has nothing to wake: the tray starts it on the sheet's end.)
TEST_F(SourcePages, EnablingAFeedWakesTheWaitingMonitorWhichStubsItsItem) {
  // The title also goes into the item's link and guid, so the two feeds deliver items that cannot
  // pass for the same one.
  const auto rss = [](const std::string& title) {
    return "<?xml version='1.0'?><rss version='2.0'><channel><title>" + title +
           "</title><link>http://127.0.0.1/</link><description>d</description><item><title>" + title +
           " one</title><link>http://127.0.0.1/" + title + "</link><guid>" + title +
           "-one</guid><pubDate>Mon, 01 Mar 2004 13:05:00 GMT</pubDate><description>first</description>"
           "</item></channel></rss>";
  };
  // A path with "loop" in it gets the Loop feed, other paths get Alpha. The handler uses `rss` by
  // reference, so `rss` is declared before the server and outlives it.
  httptest::HttpServer server([&](const httptest::HttpRequest& request) {
    httptest::HttpAnswer answer;
    answer.body = rss(request.path.find("loop") != std::string::npos ? "Loop" : "Alpha");
    return answer;
  });
  std::string err;
  // Registered here and not in the session, because the test before this one relies on the feeds
  // service being absent.
  ASSERT_TRUE(bustest::registerServer(built("monitors/qorMonitor"), &err)) << err;
  // The source monitors serve only beside the tray program.
  HANDLE tray = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
  const std::string folder = repository() + "/feeds";
  // Stubs of earlier tests have to go, the preserved .qzitem among them, since the waits below
  // count the files with that extension.
  fs::remove_all(folder);
  fs::create_directories(folder);
  setSetting(CLSID_SystemProperties, "/*/CIS/catalogs/catalog[@catalog-type='feeds']/scopes", "<scopes/>");
  // 1440 minutes are one day, so a second fetch within the 60 seconds the test waits can only come
  // from the wake-up.
  setSetting(CLSID_Properties, "/*/feeds",
             "<feeds paused='false' check-interval='1440'><feeds-list><feed name='alpha' url='" +
                 server.url("/alpha.xml") + "' enabled='true'/><feed name='loop' url='" + server.url("/loop.xml") +
                 "' enabled='false'/></feeds-list></feeds>");
  const auto stubs = [&] {
    std::vector<std::string> found;
    // The monitor writes into the folder while it is being walked. With the error code a folder
    // that changes or is missing ends the walk instead of throwing, and the next poll tries again.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
      if (it->path().extension() == ".qzitem") found.push_back(bustest::readFile(it->path()));
    std::sort(found.begin(), found.end());
    return found;
  };
  // The monitor's log, shown when a stub does not come.
  fs::create_directories(repository() + "/Debug");
  // A lambda, so the logs are read only when a failed check streams them, with what the monitor
  // has written by then.
  const auto monitorLogs = [&] {
    std::string logs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(repository() + "/Debug", error))
      logs += "\n" + entry.path().filename().string() + ":\n" + bustest::readFile(entry.path());
    return logs;
  };
  ILumoraControlPtr control;
  // Asks for the server in a process of its own, so the page reaches the monitor across processes.
  ASSERT_EQ(control.CreateInstance(CLSID_FeedsService, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  ASSERT_EQ(control->start(), S_OK);
  // The first cycle has read the list (alpha alone) and made alpha's stub.
  ASSERT_TRUE(waitFor([&] { return stubs().size() == 1; }, 60)) << stubs().size() << monitorLogs();
  EXPECT_NE(stubs()[0].find("Alpha one"), std::string::npos) << stubs()[0];

  CFeedsPage page;
  EXPECT_EQ(runSheet({&page}, {&page}, "RSS Feeds", [](HWND, HWND current) {
              HWND list = GetDlgItem(current, CFeedsPage::kList);
              // Makes sure row 1 is the disabled feed before ticking it. A failure here leaves
              // this lambda only; runSheet still presses OK and the sheet ends.
              ASSERT_EQ(cell(list, 1, 1), "loop");
              check(list, 1, true);
            }),
            1);
  EXPECT_TRUE(waitFor([&] { return stubs().size() == 2; }, 60)) << stubs().size() << monitorLogs();
  // Read again because the folder may have changed since the wait. The size check comes first, and
  // the search covers both stubs because their sorted order depends on their text.
  const std::vector<std::string> made = stubs();
  EXPECT_TRUE(made.size() == 2 && std::any_of(made.begin(), made.end(), [](const std::string& stub) {
                return stub.find("Loop one") != std::string::npos;
              }));
  EXPECT_TRUE(messages().empty()) << messages().front();
  // The monitor is stopped and released before the mutex is closed, since it serves only while
  // that exists.
  EXPECT_EQ(control->stop(), S_OK);
  control = nullptr;
  CloseHandle(tray);
}

// The feed dialog refuses an address another feed of the page has, with
// its message, and takes nothing; a feed keeps its own address.
TEST_F(SourcePages, TheFeedDialogRefusesADuplicateAddress) {
  const FeedEntry a{"A", "http://127.0.0.1/a.xml"}, b{"B", "http://127.0.0.1/b.xml"};
  const std::vector<FeedEntry> page{a, b};
  // A null `edited` stands for a new feed. The fourth case gives A the address of B and is
  // refused; the fifth differs from B's only in a capital letter and is accepted, so the
  // comparison minds case.
  const struct {
    const FeedEntry* edited;
    const char* url;
    bool taken;
  } cases[] = {{nullptr, "http://127.0.0.1/a.xml", false},
               {nullptr, "http://127.0.0.1/c.xml", true},
               {&a, "http://127.0.0.1/a.xml", true},
               {&a, "http://127.0.0.1/b.xml", false},
               {&a, "http://127.0.0.1/B.xml", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.edited ? c.edited->name : "new") + " " + c.url);
    const size_t before = messages().size();
    CFeedPropertiesDialog dialog(c.edited, page);
    // Created without a modal loop, so the test can fill the fields, send OK and read the result
    // on its own thread, with no driver.
    ASSERT_TRUE(dialog.Create(nullptr));
    SetWindowTextW(dialog.GetDlgItem(CFeedPropertiesDialog::kName), "Named");
    SetWindowTextW(dialog.GetDlgItem(CFeedPropertiesDialog::kUrl), c.url);
    dialog.SendMessage(WM_COMMAND, IDOK, 0);
    // OK was sent, not posted, so a refusal is already in the list when it is read here.
    const std::vector<std::string> shown = messages();
    if (c.taken) {
      EXPECT_EQ(shown.size(), before);
      EXPECT_EQ(dialog.feed.url, c.url);
    } else {
      ASSERT_EQ(shown.size(), before + 1);
      EXPECT_EQ(shown.back(), CFeedPropertiesDialog::kDuplicate);
      // The dialog's feed must not have picked up the refused address.
      EXPECT_NE(dialog.feed.url, c.url);
    }
    // Whether the window is still there depends on how OK ended, so it is destroyed only if it
    // exists, before the dialog object goes.
    if (IsWindow(dialog.m_hWnd)) dialog.DestroyWindow();
  }
}

TEST_F(SourcePages, FeedsNeverShownWriteNothing) {
  // 45 is an explicit value, so a save from the page's unloaded state would show as a change.
  setSetting(CLSID_Properties, "/*/feeds", "<feeds check-interval='45'><feeds-list/></feeds>");
  CFeedsPage page;
  EXPECT_TRUE(page.updateConfiguration(0));
  EXPECT_EQ(setting(CLSID_Properties, "/*/feeds/@check-interval"), "45");
  // The attribute was absent before and has to stay so; "<missing>" is the default that `setting`
  // passes.
  EXPECT_EQ(setting(CLSID_Properties, "/*/feeds/@paused"), "<missing>");
}

}  // namespace
