// The settings sheet in process, on a bus of the test's own with the build
// tree's user settings server, indexing service and content index. The
// sheet runs modally on this thread; a driver thread works it through its
// window's messages, as the user's clicks would.
#include "admin/settings/adminsheet.h"
#include "admin/settings/tests/sheetdriver.h"

#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/object.h"
#include "platform/com/testing/bustest.h"
#include "platform/ui/shlpropsheet.h"
#include "runtime/registrykey.h"
#include "platform/com/testing/sessionenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

// Names a catalog without scopes, matching the one Session creates in the index, so that any scope
// read later must have been copied from there.
const char kCatalogs[] =
    "<CIS><catalogs><catalog catalog-type='local' catalog-name='SheetLocal'><scopes/></catalog>"
    "</catalogs></CIS>";

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("adminsheet-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    fs::create_directories(root() + "/docs/kept");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       std::string("<properties><stores><storage class='documents' type='jet' "
                                   "name='docs.qzstore' selected='true'/></stores>") +
                           kCatalogs + "</properties>");
  }
  // The servers and the index library are registered before COM is used; the catalog is then
  // created under the name that the settings file already lists.
  void setUpSession() override {
    std::string err;
    for (const std::string& program : {built("platform/index/ciservice"), built("indexsvc/qorLumoraSvc"),
                                       built("settings/qorProperties")})
      ASSERT_TRUE(bustest::registerServer(program, &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(built("platform/index/libindexadmin.so"), false, &err)) << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CCIUtility utility;
    utility.createCatalog("SheetLocal", root() + "/catalog");
  }
};

// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

std::vector<std::string> gErrors;
// Stands in for the sheet's message box, which would wait for a click; the caption and text are
// kept as "caption|text".
void recordError(HWND, const std::string& text, const std::string& caption) {
  gErrors.push_back(caption + "|" + text);
}

// Titles of the pages whose save succeeded, in the order of the calls.
std::vector<std::string> gSaved;

// A page with an edit box, which may refuse to be left and may fail its
// save.
class TestPage : public CConfigPage {
 public:
  // Registers the dialog template under the page's own id, where it is looked up when the page's
  // dialog is made.
  TestPage(int id, const char* title) : CConfigPage(UINT(id), title), title_(title) {
    DialogTemplate t;
    t.title = title;
    t.cx = 200;
    t.cy = 120;
    t.items.push_back({"Edit", 100, "", WS_TABSTOP | WS_BORDER, 10, 10, 100, 14});
    RegisterDialogTemplate(nullptr, id, t);
  }
  bool refuseToLeave = false;
  bool failSave = false;
  bool updateConfiguration(LPARAM parameter) override {
    EXPECT_EQ(parameter, 0);
    // Thrown before the title is recorded, so a failed page is absent from gSaved.
    if (failSave) _com_issue_errorex(E_ACCESSDENIED, "refused");
    gSaved.push_back(title_);
    return true;
  }

 protected:
  LRESULT onSetActive() override {
    visited_ = true;
    return 0;
  }
  LRESULT onKillActive() override { return refuseToLeave ? 1 : 0; }

 private:
  std::string title_;
};

// The two orders differ: Catalogs is second in the tree but fifth in the save pass, so a result
// shows which list the sheet followed. The lists point to the members, so a Pages object must
// outlive its sheet.
struct Pages {
  TestPage general{9213, "General"}, catalogs{9248, "Catalogs"}, fileTypes{9249, "File Types"},
      skins{9309, "Skins"}, performance{9255, "Performance"}, view{9263, "View"};
  std::vector<CConfigPage*> tree() { return {&general, &catalogs, &fileTypes, &skins, &performance, &view}; }
  std::vector<CConfigPage*> save() { return {&general, &fileTypes, &performance, &skins, &catalogs, &view}; }
};

using admintest::waitFor;

// The item argument counts for relative steps such as TVGN_CHILD and TVGN_NEXT; for TVGN_ROOT and
// TVGN_CARET the tests pass null.
HTREEITEM nextItem(HWND tree, UINT how, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, how, LPARAM(item)));
}

std::string textOf(HWND tree, HTREEITEM item) {
  // Zeroed first, so a failed query gives an empty text.
  char buffer[256] = {};
  TVITEMW tvi;
  tvi.mask = TVIF_TEXT | TVIF_HANDLE;
  tvi.hItem = item;
  tvi.pszText = buffer;
  tvi.cchTextMax = sizeof buffer;
  SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&tvi));
  return buffer;
}

// What the driver saw of a shown sheet.
struct Seen {
  std::string root;
  std::vector<std::string> children;
  std::string startPage;  // the current page's window title
  std::string selected;
};

std::string currentPageTitle(HWND sheet) {
  HWND page = PropSheet_GetCurrentPageHwnd(sheet);
  char title[128] = {};
  GetWindowTextW(page, title, sizeof title);
  return title;
}

std::string selectedText(HWND tree) {
  return textOf(tree, nextItem(tree, TVGN_CARET, nullptr));
}

// Runs the sheet with a driver that waits for the tree's selection, looks,
// then does `act` on the sheet window; the sheet's result.
int runSheet(AdminSheet& sheet, Seen& seen, const std::function<void(HWND, HWND)>& act) {
  std::atomic<bool> driverFailed{false};
  std::thread driver([&] {
    HWND window = nullptr, tree = nullptr;
    // A window alone is not enough: the looks below need a tree with a selected item.
    if (!waitFor([&] {
          window = AdminSheet::runningWindow();
          tree = window ? GetDlgItem(window, kSettingsTreeId) : nullptr;
          return tree && nextItem(tree, TVGN_CARET, nullptr) != nullptr;
        })) {
      driverFailed = true;
      // Closes a window that did appear, so that DoModal can return and the test fails instead of
      // hanging.
      if (window) PostMessageW(window, WM_CLOSE, 0, 0);
      return;
    }
    HTREEITEM root = nextItem(tree, TVGN_ROOT, nullptr);
    seen.root = textOf(tree, root);
    for (HTREEITEM item = nextItem(tree, TVGN_CHILD, root); item; item = nextItem(tree, TVGN_NEXT, item))
      seen.children.push_back(textOf(tree, item));
    seen.startPage = currentPageTitle(window);
    seen.selected = selectedText(tree);
    // act has to end the sheet, by a button or WM_CLOSE, or DoModal below does not return.
    act(window, tree);
  });
  const int result = sheet.DoModal(nullptr);
  // After the join the driver's writes to seen, and to whatever act captured, can be read without
  // a lock.
  driver.join();
  EXPECT_FALSE(driverFailed) << "the sheet's tree never showed a selection";
  return result;
}

class SheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AdminSheet::setErrorBox(&recordError);
    // gErrors and gSaved are globals, cleared here so that no test sees another's entries.
    gErrors.clear();
    gSaved.clear();
  }
  // The start page and the error box are static in AdminSheet and would otherwise carry over into
  // the next test.
  void TearDown() override {
    AdminSheet::setStartPage("");
    AdminSheet::setErrorBox(nullptr);
  }
};

TEST_F(SheetTest, RootOverThePagesInTreeOrderAndTheStartPageChosen) {
  // "file types" and "VIEW" show that case is ignored; "Nothing" matches no page and "Settings" is
  // the root's title, and both fall back to the first page.
  const struct {
    const char* start;
    const char* page;
  } cases[] = {{"", "General"},           {"File Types", "File Types"}, {"file types", "File Types"},
               {"Nothing", "General"},    {"Settings", "General"},      {"VIEW", "View"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    AdminSheet::setStartPage(c.start);
    Pages pages;
    AdminSheet sheet(pages.tree(), pages.save());
    Seen seen;
    EXPECT_EQ(runSheet(sheet, seen, [](HWND window, HWND) { PostMessageW(window, WM_CLOSE, 0, 0); }), 0);
    EXPECT_EQ(seen.root, "Settings");
    EXPECT_EQ(seen.children, (std::vector<std::string>{"General", "Catalogs", "File Types", "Skins",
                                                       "Performance", "View"}));
    EXPECT_EQ(seen.selected, c.page);
    EXPECT_EQ(seen.startPage, c.page);
  }
  EXPECT_TRUE(gErrors.empty()) << gErrors.front();
}

// Result 1 stands for OK. File Types is saved second though it is third in the tree, which shows
// that the save list decides.
TEST_F(SheetTest, OkSavesEveryPageInSaveOrder) {
  Pages pages;
  AdminSheet sheet(pages.tree(), pages.save());
  Seen seen;
  EXPECT_EQ(runSheet(sheet, seen, [](HWND window, HWND) { PropSheet_PressButton(window, PSBTN_OK); }), 1);
  EXPECT_EQ(gSaved, (std::vector<std::string>{"General", "File Types", "Performance", "Skins", "Catalogs",
                                              "View"}));
  EXPECT_TRUE(gErrors.empty());
}

// Both ways of leaving give 0; gSaved is checked once after the loop and covers both runs.
TEST_F(SheetTest, CancelAndCloseSaveNothing) {
  for (bool close : {false, true}) {
    Pages pages;
    AdminSheet sheet(pages.tree(), pages.save());
    Seen seen;
    EXPECT_EQ(runSheet(sheet, seen,
                       [close](HWND window, HWND) {
                         if (close) PostMessageW(window, WM_CLOSE, 0, 0);
                         else PropSheet_PressButton(window, PSBTN_CANCEL);
                       }),
              0);
  }
  EXPECT_TRUE(gSaved.empty());
}

// Performance is third in the save order, so General and File Types are saved before it and Skins,
// Catalogs and View are not reached. The result is then -1.
TEST_F(SheetTest, AComErrorStopsTheSavePassThere) {
  Pages pages;
  pages.performance.failSave = true;
  AdminSheet sheet(pages.tree(), pages.save());
  Seen seen;
  EXPECT_EQ(runSheet(sheet, seen, [](HWND window, HWND) { PropSheet_PressButton(window, PSBTN_OK); }), -1);
  EXPECT_EQ(gSaved, (std::vector<std::string>{"General", "File Types"}));
  ASSERT_EQ(gErrors.size(), 1u);
  // Compares the beginning alone, as the system's error text follows.
  EXPECT_EQ(gErrors[0].rfind("Brevimark Lumora|COM exception occured in DoModal: ", 0), 0u) << gErrors[0];
}

// Tries three selections from the General page: the root, which has no page; Catalogs while
// General refuses; Catalogs once General agrees.
TEST_F(SheetTest, TheRootAndARefusingPageKeepPageAndSelection) {
  Pages pages;
  AdminSheet sheet(pages.tree(), pages.save());
  Seen seen;
  std::string afterRoot, afterRootSelected, afterRefusal, afterRefusalSelected, afterMove;
  runSheet(sheet, seen, [&](HWND window, HWND tree) {
    HTREEITEM root = nextItem(tree, TVGN_ROOT, nullptr);
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(root));
    afterRoot = currentPageTitle(window);
    afterRootSelected = selectedText(tree);
    // The root's first child is General, so the next one is Catalogs.
    HTREEITEM catalogs = nextItem(tree, TVGN_NEXT, nextItem(tree, TVGN_CHILD, root));
    // Written on the driver thread but read while SendMessageW below waits for the sheet's thread,
    // so the two do not overlap.
    pages.general.refuseToLeave = true;
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(catalogs));
    afterRefusal = currentPageTitle(window);
    afterRefusalSelected = selectedText(tree);
    pages.general.refuseToLeave = false;
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(catalogs));
    afterMove = currentPageTitle(window);
    PropSheet_PressButton(window, PSBTN_CANCEL);
  });
  EXPECT_EQ(afterRoot, "General");
  EXPECT_EQ(afterRootSelected, "General");
  EXPECT_EQ(afterRefusal, "General");
  EXPECT_EQ(afterRefusalSelected, "General");
  EXPECT_EQ(afterMove, "Catalogs");
  EXPECT_TRUE(pages.catalogs.visited());
  // Skins was never selected, so its onSetActive must not have run.
  EXPECT_FALSE(pages.skins.visited());
}

// The indexer is started by making the AdminSheet; DoModal is not called here.
TEST_F(SheetTest, OpeningStartsAStoppedIndexer) {
  IIndexerAccessorPtr indexer;
  ASSERT_EQ(indexer.CreateInstance(CLSID_IndexerAccessor, nullptr, CLSCTX_ALL), S_OK);
  indexer->stopIndexer(vtMissing);
  // Starts as 1, so that the later check for 0 shows that the call wrote it.
  LONG running = 1;
  ASSERT_EQ(indexer->isIndexerRunning(&running), S_OK);
  ASSERT_EQ(running, 0);
  Pages pages;
  AdminSheet sheet(pages.tree(), pages.save());
  ASSERT_EQ(indexer->isIndexerRunning(&running), S_OK);
  EXPECT_NE(running, 0);
  EXPECT_TRUE(gErrors.empty()) << gErrors.front();
}

IqorPropertiesPtr systemSettings() {
  IqorPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  return properties;
}

std::string systemSetting(const std::string& xpath) {
  VARIANT value;
  // The default text tells an absent node from one that is there but empty.
  EXPECT_EQ(systemSettings()->getXPath(xpath, _variant_t("<missing>"), &value), S_OK);
  return _bstr_t(_variant_t(value)).str();
}

TEST_F(SheetTest, OpeningCopiesTheIndexScopesIntoTheSettings) {
  const std::string folder = bustest::SessionEnvironment::root() + "/docs/kept";
  // Adds the scope to the index alone; the check after it shows that the settings do not have it
  // yet.
  CCIUtility().addScope("SheetLocal", CCatalogScope(folder, false));
  EXPECT_EQ(systemSetting("/*/CIS/catalogs/catalog[@catalog-name='SheetLocal']/scopes/scope/path"),
            "<missing>");
  Pages pages;
  AdminSheet sheet(pages.tree(), pages.save());
  EXPECT_EQ(systemSetting("/*/CIS/catalogs/catalog[@catalog-name='SheetLocal']/scopes/scope/path/text()"), folder);
  // A scope made with false as its second argument arrives with include "yes".
  EXPECT_EQ(systemSetting("/*/CIS/catalogs/catalog[@catalog-name='SheetLocal']/scopes/scope/include/text()"),
            "yes");
  EXPECT_TRUE(gErrors.empty()) << gErrors.front();
}

TEST_F(SheetTest, ACatalogTheIndexLacksIsPassedOverAndTheOthersRefreshed) {
  const std::string folder = bustest::SessionEnvironment::root() + "/docs/kept";
  CCIUtility().addScope("SheetLocal", CCatalogScope(folder, false));
  // NoSuchCatalog stands before SheetLocal, so a refresh that stopped at the first failure would
  // leave SheetLocal without its scope.
  ASSERT_EQ(systemSettings()->setXPath(
                "/*/CIS",
                _variant_t("<CIS><catalogs><catalog catalog-type='archive' catalog-name='NoSuchCatalog'>"
                           "<scopes/></catalog><catalog catalog-type='local' catalog-name='SheetLocal'>"
                           "<scopes/></catalog></catalogs></CIS>")),
            S_OK);
  Pages pages;
  AdminSheet sheet(pages.tree(), pages.save());
  EXPECT_EQ(systemSetting("/*/CIS/catalogs/catalog[@catalog-name='SheetLocal']/scopes/scope/path/text()"), folder);
  // Puts back the catalogs of the settings file for the tests that follow; the copied scope has
  // been checked by then.
  ASSERT_EQ(systemSettings()->setXPath("/*/CIS", _variant_t(kCatalogs)), S_OK);
  EXPECT_TRUE(gErrors.empty()) << gErrors.front();
  Seen seen;
  EXPECT_EQ(runSheet(sheet, seen, [](HWND window, HWND) { PostMessageW(window, WM_CLOSE, 0, 0); }), 0);
  EXPECT_EQ(seen.selected, "General");
}

// A page whose number box takes 1 to 10, read as the General page reads
// it (32-bit) or as the PIM and Feeds pages do (16-bit with its error word).
class RangePage : public CConfigPage {
 public:
  // position32 picks how checkRange reads the up-down control, so both ways can be tested with one
  // page.
  RangePage(int id, const char* title, bool position32)
      : CConfigPage(UINT(id), title), position32_(position32) {
    DialogTemplate t;
    t.title = title;
    t.cx = 200;
    t.cy = 120;
    t.items.push_back({"Edit", 100, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 10, 10, 40, 14});
    t.items.push_back({UPDOWN_CLASSW, 101, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT, 50, 10, 10, 14});
    RegisterDialogTemplate(nullptr, id, t);
  }

 protected:
  // The control itself allows 0 to 100, wider than the 1 to 10 of the check, so a typed 50 reaches
  // checkRange as a number out of its range.
  LRESULT onSetActive() override {
    ::SendMessageW(GetDlgItem(101), UDM_SETBUDDY, WPARAM(GetDlgItem(100)), 0);
    ::SendMessageW(GetDlgItem(101), UDM_SETRANGE32, 0, 100);
    ::SendMessageW(GetDlgItem(101), UDM_SETPOS32, 0, 5);
    return 0;
  }
  LRESULT onKillActive() override {
    // checkRange shows its box and returns false when the value is out of range; the 1 then keeps
    // the page.
    return checkRange(GetDlgItem(101), GetDlgItem(100), 1, 10, "Range Settings", "The count", position32_) ? 0 : 1;
  }

 private:
  bool position32_;
};

TEST_F(SheetTest, ARangeCheckKeepsThePageWithItsBox) {
  // "10" is the upper bound and must be accepted; "50" is refused in both ways of reading.
  const struct {
    bool position32;
    const char* typed;
    bool refused;
  } cases[] = {{true, "7", false}, {true, "50", true}, {false, "50", true}, {false, "10", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.position32 ? " 32-bit" : " 16-bit"));
    RangePage range(9400, "Range", c.position32);
    TestPage other(9401, "Other");
    AdminSheet sheet({&range, &other}, {&range, &other});
    Seen seen;
    std::string after;
    std::atomic<bool> boxShown{false};
    runSheet(sheet, seen, [&](HWND window, HWND tree) {
      SetWindowTextW(GetDlgItem(PropSheet_GetCurrentPageHwnd(window), 100), c.typed);
      // The box is modal, so the SendMessageW below does not return while it is open; a third
      // thread has to press its button.
      std::thread presser([&] {
        HWND box = nullptr;
        // Waits long for a box that must come and shortly where none is expected.
        if (!waitFor([&] { return (box = FindWindowW(nullptr, "Range Settings")) != nullptr; }, c.refused ? 20 : 2))
          return;
        boxShown = true;
        // Until it is gone: a click before the box is ready is not taken.
        waitFor([&] {
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return !IsWindow(box);
        });
      });
      HTREEITEM second = nextItem(tree, TVGN_NEXT, nextItem(tree, TVGN_CHILD, nextItem(tree, TVGN_ROOT, nullptr)));
      SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(second));
      presser.join();
      after = currentPageTitle(window);
      PropSheet_PressButton(window, PSBTN_CANCEL);
    });
    EXPECT_EQ(after, c.refused ? "Range" : "Other");
    EXPECT_EQ(range.valid(), !c.refused);
    EXPECT_EQ(boxShown, c.refused);
  }
}

// Offers one page of its own whenever asked.
class COfferingHandler : public CComObjectRootEx<CComMultiThreadModel>, public IShellPropSheetExt {
 public:
  BEGIN_COM_MAP(COfferingHandler)
  COM_INTERFACE_ENTRY(IShellPropSheetExt)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(COfferingHandler)
  static inline int asked = 0;
  static inline BOOL answer = FALSE;
  HRESULT AddPages(LPFNSVADDPROPSHEETPAGE addPage, LPARAM sheet) override {
    ++asked;
    DialogTemplate t;
    t.title = "Offered";
    t.cx = 100;
    t.cy = 50;
    PROPSHEETPAGEW psp;
    psp.dwFlags = PSP_DLGINDIRECT;
    psp.pResource = &t;
    answer = addPage(CreatePropertySheetPageW(&psp), sheet);
    return S_OK;
  }
  HRESULT ReplacePage(UINT, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }
};

// Two handlers are registered: one offers a page, the other's text names no class. The first must
// be asked once and told TRUE although the tree keeps its six pages; the second must cause no
// error box.
TEST_F(SheetTest, AHandlersPageOfferedWhileTheSheetIsBuiltIsNotAdded) {
  constexpr char kHandler[] = "{8E2F4B61-3C7D-4A9E-B105-6D2C9F8A7E13}";
  CLSID clsid;
  ASSERT_EQ(CLSIDFromString(kHandler, &clsid), S_OK);
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&COfferingHandler::_CreateInstance);
  // Registered in process, so the class is found without a server entry in the registry.
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // COM keeps its own reference until the class object is revoked.
  factory->Release();
  const std::string keys = getProductRegistryPath() + "\\admin\\PropertySheetHandlers";
  HKEY key = nullptr;
  for (const char* name : {"\\offering", "\\missing"}) {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (keys + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string value = std::string(name) == "\\offering" ? kHandler : "No.Such.Handler";
    RegSetValueExW(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(key);
  }
  COfferingHandler::asked = 0;
  {
    Pages pages;
    AdminSheet sheet(pages.tree(), pages.save());
    Seen seen;
    EXPECT_EQ(runSheet(sheet, seen, [](HWND window, HWND) { PostMessageW(window, WM_CLOSE, 0, 0); }), 0);
    EXPECT_EQ(seen.children.size(), 6u);
  }
  // Removes the whole admin key, so sheets made by later tests find no handlers.
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\admin").c_str());
  CoRevokeClassObject(cookie);
  EXPECT_EQ(COfferingHandler::asked, 1);
  EXPECT_EQ(COfferingHandler::answer, TRUE);
  EXPECT_TRUE(gErrors.empty()) << gErrors.front();
}

}  // namespace
