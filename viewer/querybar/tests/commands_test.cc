// The query bar's context menu and commands in process, under Xvfb, over
// real files listed by a real catalog search: the menu the tools library's
// context-menu object builds, adjusted per kind of document; the targets
// document; Explore through the file manager on the bus; Keywords; Preview
// with a stand-in preview program; Create Zip File read back with libzip;
// Preserve through the real feeds manager; the deletion's follow-up; the
// contact search.
#include "viewer/querybar/querybar.h"
#include "viewer/querybar/querybarcommands.h"
#include "viewer/querybar/querybarview.h"
#include "viewer/querybar/lumoraviewdocumentado.h"

#include "session.h"

#include "desktopfixture.h"
#include "msidxs_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/ui/internal.h"
#include "platform/ui/menu.h"
#include "viewer/search/searchmodel.h"
#include "viewer/shell/keywords.h"
#include "runtime/mailto.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using querybartest::pumpUntil;

namespace {

// A namespace-scope initialiser runs before main, so the call is made before any test starts. The
// comma expression yields true merely to have a value to store.
const bool g_registryPlaced [[maybe_unused]] = (msxtest::usePrivateRegistry(), true);

// Serves twice: as the summary property of the contact file in the catalog, and as the text sent
// straight to the view in the contact search test.
constexpr char kContact[] =
    "<item><title>Ann Archer</title><type>contact</type><file-as>Archer, Ann</file-as><full-name>Ann Archer"
    "</full-name><first-name>Ann</first-name><last-name>Archer</last-name><email1>ann@example.com</email1>"
    "<company-name>Acme</company-name></item>";

// A file that does not exist reads as an empty string, which the waits below take as "not written
// yet".
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string statusText(HWND bar) {
  char text[512] = {};
  ::SendMessageW(bar, SB_GETTEXTW, 0, LPARAM(text));
  return text;
}

int itemCount(HWND list) { return int(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// The archive's entries as "name:method=content;", in name order.
std::string entries(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return "not an archive";
  std::vector<std::string> all;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, zip_uint64_t(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    all.push_back(std::string(st.name) + (st.comp_method == ZIP_CM_DEFLATE ? ":deflate=" : ":stored=") + content +
                  ";");
  }
  zip_close(archive);
  // Sorting makes the result independent of the order in which targets were added. A blank sorts
  // before a dot, so "r (2).txt" comes ahead of "r.txt".
  std::sort(all.begin(), all.end());
  std::string joined;
  for (const std::string& e : all) joined += e;
  return joined;
}

// The tray program's window: counts what it is posted.
class Tray : public CWindowImpl<Tray> {
 public:
  BEGIN_MSG_MAP(Tray)
  MESSAGE_HANDLER(CQueryBarView::kDocumentsDeleted, OnDeleted)
  END_MSG_MAP()
  LRESULT OnDeleted(UINT, WPARAM, LPARAM lParam, BOOL&) {
    deleted.push_back(lParam);
    return 0;
  }
  // One element per message in order of arrival, so a test can check both how often the tray was
  // told and which window the message named.
  std::vector<LPARAM> deleted;
};

// A context-menu object whose shell entries delete some of the files, as
// a user who keeps some of them would.
class DeletingMenu : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IContextMenuHelper> {
 public:
  BEGIN_COM_MAP(DeletingMenu)
  COM_INTERFACE_ENTRY(IContextMenuHelper)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get_targetPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_targetPath(BSTR) override { return E_NOTIMPL; }
  HRESULT get_menuXML(IUnknown**) override { return E_NOTIMPL; }
  HRESULT put_menuXML(IUnknown*) override { return E_NOTIMPL; }
  HRESULT get_hwndOwner(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT put_hwndOwner(LONGLONG) override { return E_NOTIMPL; }
  HRESULT get_hMenu(LONGLONG*) override { return E_NOTIMPL; }
  HRESULT show(VARIANT, VARIANT, IUnknown**) override { return E_NOTIMPL; }
  // Pays no heed to the entry it is given and reports success whatever it removed. The view
  // therefore can't learn from the result which files went and has to find that out itself.
  HRESULT doCommand(IUnknown*) override {
    ++commands;
    for (const std::string& path : doomed) fs::remove(path);
    return S_OK;
  }
  std::vector<std::string> doomed;
  int commands = 0;
};

// The catalog and its files are made once for the suite, while the owner window, the bar and its
// search are new for each test. Files on disk thus carry over from one test to the next, and a
// test that changes one the others rely on has to put it back. Message boxes and the zip path
// prompt are replaced by hooks, whose answers a test sets through `answer` and `zipPath`.
class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // S_OK, not just success: S_FALSE would mean that COM was already initialised on this thread.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    files_ = root + "/fixture";
    // The empty entry makes the fixture folder itself. The folders x and y each get a file named
    // r.txt, which the zip test needs for its name clash.
    for (const char* sub : {"", "/x", "/y", "/gone", "/with blanks"}) fs::create_directories(files_ + sub);
    mailFolder_ = querybartest::userEmailFolder();
    fs::create_directories(mailFolder_);
    // Feed items where the feeds monitor writes their stubs.
    const std::string feeds = querybartest::userFeedsFolder();
    item_ = feeds + "/05/5.qzitem";
    kept_ = feeds + "/06/6.qzitem";
    for (const std::string* stub : {&item_, &kept_}) fs::create_directories(fs::path(*stub).parent_path());
    // The catalog bears the name that writeSettings puts into the session's settings files.
    catalog_ = new msxtest::Catalog(querybartest::kLocalCatalog, root + "/catalogs/commands");
    catalog_->cacheSystemProperties();
    struct Fixture {
      std::string path, contentType, summary;
    } fixtures[] = {
        {files_ + "/plain.txt", "text/plain", ""},
        {mailFolder_ + "/r0001.qzm", "message/rfc822", ""},
        {files_ + "/outside.eml", "message/rfc822", ""},
        {files_ + "/ann.qzcontact", "application/x-lumora-contact", kContact},
        {item_, "application/x-lumora-feed-item", ""},
        {kept_, "application/x-lumora-feed-item", ""},
        {files_ + "/x/r.txt", "text/plain", ""},
        {files_ + "/y/r.txt", "text/plain", ""},
        {files_ + "/odd & <name>.txt", "text/plain", ""},
        {files_ + "/with blanks/a b.txt", "text/plain", ""},
        {files_ + "/gone/d1.txt", "text/plain", ""},
        {files_ + "/gone/d2.txt", "text/plain", ""},
        {files_ + "/gone/d3.txt", "text/plain", ""},
    };
    // One transaction around the inserts spares a commit for each row, and other connections see
    // the whole set at once.
    sqlite3_exec(catalog_->db(), "BEGIN", nullptr, nullptr, nullptr);
    int i = 0;
    for (const Fixture& f : fixtures) {
      // The files are written while all of them are still writable; the feed item to be preserved
      // loses its write permission only after the loop.
      std::ofstream(f.path) << "fixture text of " << fs::path(f.path).filename().string() << "\n";
      msxtest::Document d;
      d.path = f.path;
      // Write times rise by 600000000 ticks from file to file, so no two are equal and the order
      // by date is fixed. The contact, at index 3, is newer than outside.eml at 2 and plain.txt at
      // 0, which the menu check on several rows depends on.
      d.write = msxtest::ticks(2004, 1, 1) + int64_t(i++) * 600000000LL;
      d.contents = "fixture";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, f.contentType),
                  msxtest::text(msxtest::kLumoraSet, 11, fs::path(f.path).filename().string())};
      // Only the contact has a summary; the other files go in without that property rather than
      // with an empty one.
      if (!f.summary.empty()) d.values.push_back(msxtest::text(msxtest::kLumoraSet, 6, f.summary));
      catalog_->add(d);
      paths_.push_back(f.path);
    }
    sqlite3_exec(catalog_->db(), "COMMIT", nullptr, nullptr, nullptr);
    // A preserved feed item is read-only.
    chmod(kept_.c_str(), 0444);
    // The desktop's mail program writes down the address it is given.
    const std::string data = getenv("XDG_DATA_HOME"), config = getenv("XDG_CONFIG_HOME");
    fs::create_directories(data + "/applications");
    fs::create_directories(config);
    mailed_ = root + "/mailed";
    // The script writes to a ".part" file and renames it at the end, so a test polling for the
    // result finds either nothing or the complete text. Each argument goes on its own line, hence
    // the line break at the end of the expected addresses.
    std::ofstream(root + "/mailer") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << mailed_ << ".part\nmv " << mailed_
                                    << ".part " << mailed_ << "\n";
    chmod((root + "/mailer").c_str(), 0755);
    std::ofstream(data + "/applications/lumora-test-mailer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Mailer\nExec=" << root
        << "/mailer %u\nMimeType=x-scheme-handler/mailto;\n";
    // Appended, so that associations already in the file stay.
    std::ofstream(config + "/mimeapps.list", std::ios::app)
        << "[Default Applications]\nx-scheme-handler/mailto=lumora-test-mailer.desktop\n";
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  // Leaves each test with a bar whose list is filled from the catalog. The hooks are set last,
  // after the search has finished.
  void SetUp() override {
    owner = ownerWindow.Create(nullptr, RECT{0, 0, 10, 10}, "owner", WS_POPUP);
    bar = new CQueryBar(nullptr, nullptr);
    ASSERT_TRUE(bar->create(owner));
    view = bar->getView();
    ASSERT_NE(view, nullptr);
    CSearchModel* model = bar->getSearchModel();
    model->setMode(0);
    // Every catalogued file has the word "fixture" as its contents, so this query lists them all.
    model->setQuery("fixture", true);
    model->search();
    // The search goes on after search() returns; the status text ending in "found." is the sign
    // that the list is complete.
    ASSERT_TRUE(pumpUntil([&] { return statusText(view->getStatusBar()).find("found.") != std::string::npos; },
                          30000));
    // Thirteen files are catalogued. A floor of 10 leaves room for the three under /gone, which
    // the deletion test works on: 13 - 3 = 10.
    ASSERT_GE(itemCount(view->getList()), 10);
    boxes.clear();
    // A real box would wait for a user. The hook records caption and text and returns `answer` as
    // it stands at that moment, so a test can change its reply between two commands.
    querybar::commandDialogs().messageBox = [this](const std::string& text, const std::string& caption, UINT) {
      boxes.push_back(caption + ": " + text);
      return answer;
    };
    querybar::commandDialogs().askZipPath = [this](std::string* path) {
      *path = zipPath;
      // An empty path plays the user who cancels the prompt.
      return !zipPath.empty();
    };
  }
  void TearDown() override {
    // The hooks hold a pointer to this test object and must be gone before it is. The bar goes
    // before the window that owns it.
    querybar::resetCommandDialogs();
    bar->destroy();
    delete bar;
    ownerWindow.DestroyWindow();
  }

  // Finds the row by the document's path, since the position depends on the sort order and on what
  // earlier tests left. A path without a row is recorded as a failure, but the test runs on with
  // -1.
  int rowOf(const std::string& path) {
    for (int row = 0; row < itemCount(view->getList()); ++row)
      if (CLumoraViewDocumentADO(view->getQuery(), row).getPropertyText("url") == path) return row;
    ADD_FAILURE() << "no row for " << path;
    return -1;
  }
  // Replaces the selection rather than adding to it: item -1 addresses all rows, so the first
  // message clears them and the loop then marks the wanted ones.
  void select(const std::vector<std::string>& paths) {
    LVITEMW none;
    none.stateMask = LVIS_SELECTED;
    none.state = 0;
    ::SendMessageW(view->getList(), LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
    for (const std::string& p : paths) {
      LVITEMW item;
      item.stateMask = LVIS_SELECTED;
      item.state = LVIS_SELECTED;
      ::SendMessageW(view->getList(), LVM_SETITEMSTATE, WPARAM(rowOf(p)), LPARAM(&item));
    }
  }
  // The menu of the selection clicked on `primary`, as the user sees it:
  // labels, "-" for a separator, "[x]" before a checked entry.
  std::string menuOf(const std::vector<std::string>& paths, const std::string& primary) {
    select(paths);
    // Goes through the menu object in the order it needs: owner and targets first, then the view's
    // adjustments, and only then the XML is read back.
    IContextMenuHelperPtr helper;
    EXPECT_EQ(helper.CreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL), S_OK);
    helper->put_hwndOwner(int64_t(intptr_t(view->m_hWnd)));
    EXPECT_EQ(helper->put_targetPath(view->buildTargets(rowOf(primary))->get_xml()), S_OK);
    view->buildContextMenu(helper.GetInterfacePtr());
    // get_menuXML hands out a reference and QueryInterface adds one of its own. Both are released
    // here, the second only once the smart pointer holds the node itself.
    IUnknown* unknown = nullptr;
    helper->get_menuXML(&unknown);
    MSXML2::IXMLDOMNode* node = nullptr;
    unknown->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
    unknown->Release();
    MSXML2::IXMLDOMNodePtr doc(node);
    node->Release();
    MSXML2::IXMLDOMNodeListPtr items = doc->selectNodes("/menu/item");
    std::string shown;
    for (long i = 0; i < items->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr item = items->get_item(i);
      if (!shown.empty()) shown += "|";
      // Separators are told by their attribute and skip the label lookup.
      if (item->selectSingleNode("@separator")) {
        shown += "-";
        continue;
      }
      std::string label = item->selectSingleNode("label")->get_text();
      // The shell's own "Open With" depends on the programs installed.
      if (label == "Open Wit&h") label = "OpenWith";
      shown += label;
    }
    return shown;
  }
  // Carries out an entry of the menu for the selection clicked on `row`.
  void choose(const std::string& entryXml, int row, IContextMenuHelper* menu = nullptr) {
    // Calls the view's handler directly, with no menu on screen. Entries the view carries out
    // itself work with a null `menu`; a shell entry such as delete needs the object whose
    // doCommand is to run. The targets are rebuilt from the current selection, so select has to
    // come first.
    MSXML2::IXMLDOMDocument2Ptr entry = MSXML2::createDOMDocument(false);
    ASSERT_EQ(entry->loadXML(entryXml), VARIANT_TRUE);
    view->runMenuEntry(row, menu, view->buildTargets(row), entry->get_documentElement());
  }
  // The condition is never true, so this runs the loop for the full 200 ms and its false result
  // means nothing.
  void pump() {
    // What the command posted runs.
    pumpUntil([] { return false; }, 200);
  }

  static msxtest::Catalog* catalog_;
  static std::string files_, mailFolder_, mailed_, item_, kept_;
  static std::vector<std::string> paths_;
  // Handles no messages itself. It exists to own the bar, and the deletion test expects its handle
  // in the message to the tray.
  struct Owner : CWindowImpl<Owner> {
    BEGIN_MSG_MAP(Owner)
    END_MSG_MAP()
  } ownerWindow;
  HWND owner = nullptr;
  CQueryBar* bar = nullptr;
  CQueryBarView* view = nullptr;
  std::vector<std::string> boxes;
  int answer = IDOK;
  std::string zipPath;
};

msxtest::Catalog* CommandsTest::catalog_ = nullptr;
std::string CommandsTest::files_, CommandsTest::mailFolder_, CommandsTest::mailed_, CommandsTest::item_,
    CommandsTest::kept_;
std::vector<std::string> CommandsTest::paths_;

TEST_F(CommandsTest, TheMenuKeepsTheShellEntriesThatSuitTheDocumentAndAddsTheViewsOwn) {
  const std::string plain = files_ + "/plain.txt";
  // The text between the fixed pieces can vary with the installed programs, so for a plain file
  // just the start, a middle run and the end are compared. The other kinds of document are
  // compared whole.
  const std::string plainMenu = menuOf({plain}, plain);
  EXPECT_EQ(plainMenu.substr(0, 6), "&Open|") << plainMenu;
  EXPECT_NE(plainMenu.find("|-|&Delete|-|P&roperties|-|E&xplore Here|&Keywords|"), std::string::npos) << plainMenu;
  // The expected ending is 17 characters long, counting its leading bar.
  EXPECT_EQ(plainMenu.substr(plainMenu.size() - 17), "|Create &Zip File") << plainMenu;
  // Stored mail inside and outside the e-mail folder, a contact with an
  // address, a feed item the feeds manager keeps.
  EXPECT_EQ(menuOf({mailFolder_ + "/r0001.qzm"}, mailFolder_ + "/r0001.qzm"), "&Open|&Delete|-|Create &Zip File");
  // The two mail files differ in Explore: the one inside the e-mail folder lacks it, the one
  // outside has it.
  EXPECT_EQ(menuOf({files_ + "/outside.eml"}, files_ + "/outside.eml"),
            "&Open|&Delete|-|E&xplore Here|Create &Zip File");
  EXPECT_EQ(menuOf({files_ + "/ann.qzcontact"}, files_ + "/ann.qzcontact"),
            "&Open|&Delete|-|Create &Zip File|Send Email");
  EXPECT_EQ(menuOf({item_}, item_), "&Open|&Delete|-|Create &Zip File|&Preserve");
  // Label and position are the same whether or not the item is preserved. The check mark that
  // tells them apart is the next test's subject.
  EXPECT_EQ(menuOf({kept_}, kept_), "&Open|&Delete|-|Create &Zip File|&Preserve");
  // Several rows: no entry for one document only; a separator before the
  // entries each row adds (the list shows the newest first).
  const std::string several = menuOf({plain, files_ + "/ann.qzcontact", files_ + "/outside.eml"}, plain);
  // Send Email is absent although the contact is among the rows, and so is Explore. Keywords comes
  // from the plain file, the oldest of the three and therefore last in the list.
  EXPECT_EQ(several, "&Open|&Delete|-|Create &Zip File|-|&Keywords");
  const std::string twoPlain = menuOf({plain, files_ + "/x/r.txt"}, plain);
  EXPECT_EQ(twoPlain.find("Explore"), std::string::npos) << twoPlain;
  EXPECT_EQ(twoPlain.find("Pre&view"), std::string::npos) << twoPlain;
  // Entries taken out of the menu must not leave two separators together or one at either end.
  EXPECT_EQ(twoPlain.find("-|-"), std::string::npos) << twoPlain;
  EXPECT_NE(twoPlain.front(), '-');
  EXPECT_NE(twoPlain.back(), '-');
}

TEST_F(CommandsTest, ThePreservedFeedItemIsCheckedAndChoosingItUnpreserves) {
  const std::string kept = kept_;
  select({kept});
  IContextMenuHelperPtr helper;
  ASSERT_EQ(helper.CreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(helper->put_targetPath(view->buildTargets(rowOf(kept))->get_xml()), S_OK);
  view->buildContextMenu(helper.GetInterfacePtr());
  IUnknown* unknown = nullptr;
  helper->get_menuXML(&unknown);
  MSXML2::IXMLDOMNode* node = nullptr;
  unknown->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
  unknown->Release();
  MSXML2::IXMLDOMNodePtr doc(node);
  node->Release();
  // The menu carries the mark as a checked entry of the object's menu.
  LONGLONG handle = 0;
  helper->get_hMenu(&handle);
  MENUITEMINFOW info;
  info.fMask = MIIM_STATE;
  // FALSE asks for the entry by its command id rather than by its position.
  ASSERT_TRUE(GetMenuItemInfoW(reinterpret_cast<HMENU>(intptr_t(handle)), CQueryBarView::kUnpreserve, FALSE, &info));
  EXPECT_TRUE(info.fState & MFS_CHECKED);
  EXPECT_TRUE(doc->selectSingleNode("/menu/item[@id='10006']"));

  // Both entries carry the same label, so the id alone decides: 10006 takes the preservation away
  // and 10005 sets it.
  choose("<item id='10006'><label>&amp;Preserve</label></item>", rowOf(kept));
  // The change is made in another process, so the test has to wait for it. For the root user
  // access() reports a read-only file as writable, which is why the owner's write bit is checked
  // as well.
  EXPECT_TRUE(pumpUntil([&] { return access(kept.c_str(), W_OK) == 0 && (fs::status(kept).permissions() & fs::perms::owner_write) != fs::perms::none; }, 20000));
  const std::string item = item_;
  select({item});
  choose("<item id='10005'><label>&amp;Preserve</label></item>", rowOf(item));
  EXPECT_TRUE(pumpUntil([&] { return (fs::status(item).permissions() & fs::perms::owner_write) == fs::perms::none; }, 20000));
  // Back as the fixture has them, and no file was written for the way back.
  chmod(item.c_str(), 0644);
  chmod(kept.c_str(), 0444);
}

TEST_F(CommandsTest, TheTargetsAreTheSelectedRowsInOrderWithThePrimaryMarked) {
  // Contains an ampersand and angle brackets, which have to be escaped in the targets document.
  const std::string odd = files_ + "/odd & <name>.txt";
  const std::vector<std::string> chosen = {files_ + "/plain.txt", odd, files_ + "/x/r.txt"};
  select(chosen);
  std::vector<int> rows;
  for (const auto& p : chosen) rows.push_back(rowOf(p));
  // Targets are expected in list order, not in the order of selection, so the rows are sorted
  // before they are compared.
  std::sort(rows.begin(), rows.end());
  // The middle one of the three is the clicked row, so neither the first nor the last target can
  // pass as primary by accident.
  MSXML2::IXMLDOMDocument2Ptr targets = view->buildTargets(rows[1]);
  MSXML2::IXMLDOMDocument2Ptr copy = MSXML2::createDOMDocument(false);
  // Parsing the text anew shows that the document survives as a string, which is the form the menu
  // object receives.
  ASSERT_EQ(copy->loadXML(targets->get_xml()), VARIANT_TRUE);
  MSXML2::IXMLDOMNodeListPtr nodes = copy->selectNodes("/targets/target");
  ASSERT_EQ(nodes->get_length(), 3);
  for (long i = 0; i < 3; ++i) {
    MSXML2::IXMLDOMNodePtr target = nodes->get_item(i);
    EXPECT_EQ(std::string(target->get_text()), CLumoraViewDocumentADO(view->getQuery(), rows[size_t(i)]).getPropertyText("url"));
    EXPECT_EQ(target->selectSingleNode("@primary") != nullptr, i == 1);
  }
  // The mark on the primary target is the only attribute in the whole document.
  EXPECT_EQ(copy->selectNodes("//@*")->get_length(), 1);
  EXPECT_TRUE(copy->selectSingleNode("/targets/target[text()='" + files_ + "/odd & <name>.txt']"));
}

TEST_F(CommandsTest, ExploreHasTheFileManagerShowTheFile) {
  uitest::RecordingFileManager manager;
  // The recorded calls mean something only when the recorder really holds its place, so the test
  // ends here otherwise.
  ASSERT_TRUE(manager.owned());
  const std::string spaced = files_ + "/with blanks/a b.txt";
  select({spaced});
  choose("<item id='10001'><label>E&amp;xplore Here</label></item>", rowOf(spaced));
  EXPECT_EQ(manager.methods(), std::vector<std::string>{"ShowItems"});
  // Exactly one call with one file, and the blanks in its path have to arrive in URI form.
  EXPECT_EQ(manager.calls(), std::vector<std::vector<std::string>>{{uitest::fileUri(spaced)}});
  EXPECT_TRUE(boxes.empty());
}

TEST_F(CommandsTest, PreviewWritesTheRequestAndStartsThePreviewProgramWithItsPath) {
  const std::string log = bustest::SessionEnvironment::root() + "/preview.log";
  // Set before the command, because a started program takes over the environment as it is at that
  // moment.
  setenv("LUMORA_TRAY_STANDIN_LOG", log.c_str(), 1);
  const std::string plain = files_ + "/plain.txt";
  select({plain});
  choose("<item id='10003'><label>Pre&amp;view</label></item>", rowOf(plain));
  // The line break is written last, so waiting for it avoids reading half a line.
  ASSERT_TRUE(pumpUntil([&] { return read(log).find('\n') != std::string::npos; }, 20000));
  const std::string line = read(log);
  // The match results point into `line`, so the string has to live outside the lambda and stay
  // unchanged while `m` is used. The captured group is the request's full path, its name being
  // "prv", four hex digits and ".xml".
  const std::smatch m = [&] {
    std::smatch r;
    std::regex_match(line, r, std::regex("qorPreview\\|(/.*/prv[0-9a-f]{4}\\.xml)\n"));
    return r;
  }();
  ASSERT_EQ(m.size(), 2u) << line;
  const std::string request = m[1];
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  ASSERT_EQ(doc->load(_variant_t(request)), VARIANT_TRUE);
  // The term is the query that SetUp searched for.
  EXPECT_EQ(std::string(doc->get_documentElement()->get_xml()),
            "<preview><file>" + plain + "</file><terms><term>fixture</term></terms></preview>");
  fs::remove(request);
  fs::remove(log);

  // No preview program: the user is told, and the request is not left behind.
  const std::string empty = bustest::SessionEnvironment::root() + "/no-programs";
  fs::create_directories(empty);
  // In an empty folder there is no program to start, which forces the failure.
  view->setProgramFolder(empty);
  const std::string folder = fs::path(request).parent_path();
  auto requests = [&] {
    int n = 0;
    // rfind with position 0 looks only at the start of the name, so this counts names beginning
    // with "prv".
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().rfind("prv", 0) == 0;
    return n;
  };
  // Compared as a difference, since the folder may hold requests from elsewhere.
  const int before = requests();
  choose("<item id='10003'><label>Pre&amp;view</label></item>", rowOf(plain));
  EXPECT_EQ(boxes, std::vector<std::string>{"Brevimark Lumora Error: Failed to preview the document."});
  EXPECT_EQ(requests(), before);
  // Keeps programs started by later tests from writing to this log.
  unsetenv("LUMORA_TRAY_STANDIN_LOG");
}

TEST_F(CommandsTest, CreateZipFileHoldsEveryTargetAndAsksBeforeReplacing) {
  const std::string out = bustest::SessionEnvironment::root() + "/zips";
  fs::create_directories(out);
  const std::vector<std::string> chosen = {files_ + "/plain.txt", files_ + "/x/r.txt", files_ + "/y/r.txt"};
  select(chosen);
  const int row = rowOf(files_ + "/x/r.txt");
  const std::string item = "<item id='10007'><label>Create &amp;Zip File</label></item>";
  zipPath = out + "/bundle";
  choose(item, row);
  // Two targets are both named r.txt, so the second one added becomes "r (2).txt". Their contents
  // are identical, so the check doesn't say which file got which name.
  const std::string expected = "plain.txt:deflate=fixture text of plain.txt\n;r (2).txt:deflate=fixture text of "
                               "r.txt\n;r.txt:deflate=fixture text of r.txt\n;";
  // The path was given without an extension and ".zip" was added.
  EXPECT_EQ(entries(out + "/bundle.zip"), expected);
  EXPECT_TRUE(boxes.empty());
  // Typed with the extension in capitals: used as typed, and the existing
  // file brings the question; No keeps it.
  fs::copy_file(out + "/bundle.zip", out + "/OLD.ZIP");
  // Three plain letters replace the copied archive, so that any write to the file shows.
  std::ofstream(out + "/OLD.ZIP", std::ios::trunc) << "old";
  zipPath = out + "/OLD.ZIP";
  answer = IDNO;
  choose(item, row);
  EXPECT_EQ(boxes, std::vector<std::string>{"Create Zip File: " + out + "/OLD.ZIP already exists.  Do you want to replace it?"});
  EXPECT_EQ(read(out + "/OLD.ZIP"), "old");
  answer = IDYES;
  boxes.clear();
  choose(item, row);
  EXPECT_EQ(entries(out + "/OLD.ZIP"), expected);
  // A target that cannot be read: one message, the old archive kept, no
  // file left beside it.
  std::ofstream(out + "/OLD.ZIP", std::ios::trunc) << "old";
  const std::string gone = files_ + "/y/r.txt";
  // Moving the file away makes it unreadable even for root, whom a change of permissions would not
  // stop.
  fs::rename(gone, gone + ".away");
  boxes.clear();
  choose(item, row);
  // Put back before the checks, since a failing ASSERT leaves the test at once and later tests
  // need the file.
  fs::rename(gone + ".away", gone);
  // The answer is still Yes, so the question about replacing comes first and the failure second.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].rfind("Brevimark Lumora Error: Failed to create zip file " + out + "/OLD.ZIP.", 0), 0u) << boxes[1];
  EXPECT_NE(boxes[1].find(gone), std::string::npos) << boxes[1];
  EXPECT_EQ(read(out + "/OLD.ZIP"), "old");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
  // A temporary file left behind by the failed attempt would make this 3.
  EXPECT_EQ(files, 2);  // bundle.zip and OLD.ZIP
  // Cancelled: nothing.
  zipPath.clear();
  boxes.clear();
  choose(item, row);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(CommandsTest, KeywordsOpensTheDialogForTheTargets) {
  const std::vector<std::string> chosen = {files_ + "/plain.txt", files_ + "/x/r.txt"};
  select(chosen);
  std::atomic<bool> done{false};
  std::string summary;
  // The dialog is modal and choose doesn't return before it closes, so a second thread has to find
  // it, read it and cancel it.
  std::thread driver([&] {
    HWND dialog = nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      dialog = FindWindowW(nullptr, CKeywordsDialog::kTitle);
      if (dialog && IsWindowVisible(dialog)) {
        char text[256] = {};
        GetWindowTextW(GetDlgItem(dialog, CKeywordsDialog::kSummary), text, sizeof text);
        summary = text;
        // The summary may be filled in after the dialog shows, so the search goes on until there
        // is text. When the 20 seconds run out the dialog, if found, is still cancelled, which
        // keeps the main thread from hanging.
        if (!summary.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Posted rather than sent, so this thread doesn't wait for the dialog to handle it.
    if (dialog) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    done = true;
  });
  choose("<item id='10002'><label>&amp;Keywords</label></item>", rowOf(chosen[0]));
  // Messages are handled until the driver is through, because reading a window's text from another
  // thread needs this thread's loop. After the join `summary` can be read without a lock.
  EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 30000));
  driver.join();
  EXPECT_EQ(summary, "2 total files. ");
}

TEST_F(CommandsTest, DeletingThreeRowsOfWhichOneIsKeptRemovesTwoAndTellsTheTrayOnce) {
  Tray tray;
  ASSERT_TRUE(tray.Create(nullptr, RECT{0, 0, 10, 10}, "Lumora TrayUI", WS_POPUP));
  const std::vector<std::string> chosen = {files_ + "/gone/d1.txt", files_ + "/gone/d2.txt", files_ + "/gone/d3.txt"};
  select(chosen);
  const int rows = itemCount(view->getList());
  CComObject<DeletingMenu>* menu = nullptr;
  ASSERT_EQ(CComObject<DeletingMenu>::CreateInstance(&menu), S_OK);
  // CreateInstance returns an object with a reference count of zero. This reference keeps it alive
  // across both commands until the Release at the end.
  menu->AddRef();
  // The file in the middle survives, and it is also the clicked row. The view therefore has to
  // drop rows by what is really gone, not by selection or by primary target.
  menu->doomed = {chosen[0], chosen[2]};
  // The entry is known by its verb: its label is in another language.
  choose("<item id='1001' verb='delete'><label>L\xc3\xb6schen</label></item>", rowOf(chosen[1]), menu);
  EXPECT_EQ(menu->commands, 1);
  EXPECT_EQ(itemCount(view->getList()), rows - 2);
  EXPECT_TRUE(pumpUntil([&] { return !tray.deleted.empty(); }, 20000));
  // Gives a second message time to arrive before the list is compared, so that one message for two
  // deleted files is proved and not just seen first.
  pump();
  EXPECT_EQ(tray.deleted, std::vector<LPARAM>{LPARAM(owner)});
  int still = 0;
  for (int row = 0; row < itemCount(view->getList()); ++row) {
    const std::string url = CLumoraViewDocumentADO(view->getQuery(), row).getPropertyText("url");
    EXPECT_TRUE(url != chosen[0] && url != chosen[2]) << url;
    still += url == chosen[1];
  }
  // The surviving file is listed exactly once.
  EXPECT_EQ(still, 1);
  // An entry without the verb completes nothing.
  std::ofstream(chosen[0]) << "again";
  select({chosen[1]});
  menu->doomed = {chosen[1]};
  // The reverse of the case above: the label says Delete but the verb does not. The menu object
  // does remove the file, yet the list keeps its row.
  choose("<item id='1002' verb='properties'><label>Delete</label></item>", rowOf(chosen[1]), menu);
  EXPECT_EQ(itemCount(view->getList()), rows - 2);
  menu->Release();
  tray.DestroyWindow();
}

TEST_F(CommandsTest, SendEmailOpensTheMailProgramWithTheContactsAddressEncoded) {
  const std::string contact = files_ + "/ann.qzcontact";
  select({contact});
  choose("<item id='10004'><label>Send Email</label></item>", rowOf(contact));
  std::string mailed;
  // Each round reads the file anew and keeps the text, so `mailed` holds the address once the wait
  // ends.
  EXPECT_TRUE(pumpUntil([&] { return !(mailed = read(mailed_)).empty(); }, 20000));
  EXPECT_EQ(mailed, "mailto:ann@example.com\n");
  EXPECT_TRUE(boxes.empty());
  // Removed so that the next wait can't be satisfied by the first address.
  fs::remove(mailed_);
  // An address that would add headers reaches the program encoded.
  const std::string odd = "<item><title>Eve</title><email1>eve@x.org?bcc=all@x.org</email1></item>";
  ::SendMessageW(view->m_hWnd, CQueryBarView::kSendEmailMessage, WPARAM(odd.c_str()), 10004);
  EXPECT_TRUE(pumpUntil([&] { return !(mailed = read(mailed_)).empty(); }, 20000));
  // The question mark becomes %3F and the equals sign %3D, which leaves everything part of the
  // address and no bcc header. The @ signs stay as they are.
  EXPECT_EQ(mailed, "mailto:eve@x.org%3Fbcc%3Dall@x.org\n");
  fs::remove(mailed_);
}

TEST_F(CommandsTest, TheContactSearchRunsTheContactsQueryUnderItsTitle) {
  ::SendMessageW(view->m_hWnd, CQueryBarView::kContactSearchMessage, WPARAM(kContact), 0);
  CSearchModel* model = bar->getSearchModel();
  // The message is sent, not posted, so the flag is already set here while the search may still be
  // running.
  EXPECT_TRUE(model->isCrmEnabled());
  EXPECT_TRUE(pumpUntil([&] {
    const std::string text = statusText(view->getStatusBar());
    // The title at the front tells the contact search's result from that of SetUp's search, which
    // also ends in "found.".
    return text.rfind("Ann Archer - ", 0) == 0 && text.find(" documents found.") != std::string::npos;
  }, 30000)) << statusText(view->getStatusBar());
  MSXML2::IXMLDOMDocument2Ptr filter = model->getCrmFilter();
  ASSERT_TRUE(filter);
  if (MSXML2::IXMLDOMElementPtr contact = filter->selectSingleNode("/crm/contact")) {
    EXPECT_EQ(std::string(_bstr_t(contact->getAttribute("email"))), "ann@example.com");
    EXPECT_EQ(std::string(_bstr_t(contact->getAttribute("file-as"))), "Archer, Ann");
  }
  // Too short a text does nothing.
  model->setCrmEnabled(false);
  ::SendMessageW(view->m_hWnd, CQueryBarView::kContactSearchMessage, WPARAM("<item/>"), 0);
  EXPECT_FALSE(model->isCrmEnabled());
}

// Activates the shown menu's entry of that GTK label, on GTK's thread;
// false when no such entry showed within 20 s.
bool activateShownEntry(const std::string& label) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    bool done = false;
    // GTK may be touched on its own thread only. The lambda reports through `done`, which is read
    // as soon as the call returns.
    ui_detail::runOnMain([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l && !done; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        // A popup menu sits in a top-level window of its own. Windows without a menu inside, and
        // menus not on screen at the moment, are passed over.
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
        GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* k = kids; k && !done; k = k->next) {
          if (!GTK_IS_MENU_ITEM(k->data)) continue;
          const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(k->data));
          // GTK marks the access key with an underscore, so "Create &Zip File" is looked for as
          // "Create _Zip File".
          if (text && label == text) {
            gtk_menu_item_activate(GTK_MENU_ITEM(k->data));
            // Activating an item doesn't close the menu by itself; deactivating the shell takes it
            // down so that the waiting caller can go on.
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
            done = true;
          }
        }
        // Frees the list alone; the widgets in it belong to GTK.
        g_list_free(kids);
      }
      g_list_free(tops);
    });
    if (done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(CommandsTest, ARightClickShowsTheMenuAndCarriesOutTheChosenEntry) {
  const std::string out = bustest::SessionEnvironment::root() + "/clicked";
  fs::create_directories(out);
  zipPath = out + "/picked";
  const std::string plain = files_ + "/plain.txt";
  select({plain});
  std::atomic<bool> chosen{false};
  // The right-click below doesn't return while the menu is open, so the user's choice has to come
  // from another thread started beforehand.
  std::thread user([&] { chosen = activateShownEntry("Create _Zip File"); });
  // Filled in like the list's own notification, so the view takes its usual path from click to
  // menu to command.
  NMITEMACTIVATE click{};
  click.hdr.hwndFrom = view->getList();
  click.hdr.idFrom = CQueryBarView::kListId;
  click.hdr.code = NM_RCLICK;
  click.iItem = rowOf(plain);
  ::SendMessageW(view->m_hWnd, WM_NOTIFY, WPARAM(CQueryBarView::kListId), LPARAM(&click));
  user.join();
  EXPECT_TRUE(chosen.load());
  // The path was picked without an extension, and the archive holds the clicked file alone.
  EXPECT_EQ(entries(out + "/picked.zip"), "plain.txt:deflate=fixture text of plain.txt\n;");
}

// Characters that could start a header are percent-encoded, and so are blanks, angle brackets and
// bytes beyond ASCII: the letter in "J\xc3\xb6rg" is two bytes in UTF-8 and becomes %C3%B6. The @
// is left alone.
TEST(MailtoUrl, TheAddressCannotAddHeaders) {
  const struct {
    const char* address;
    const char* url;
  } rows[] = {
      {"ann@example.com", "mailto:ann@example.com"},
      {"a?cc=eve@x.org", "mailto:a%3Fcc%3Deve@x.org"},
      {"a&body=hi@x.org", "mailto:a%26body%3Dhi@x.org"},
      {"J\xc3\xb6rg <j@x.org>", "mailto:J%C3%B6rg%20%3Cj@x.org%3E"},
  };
  for (const auto& row : rows) EXPECT_EQ(QOR::mailtoUrl(row.address), row.url);
}

// Another extension is kept and ".zip" added after it. Only the last part of the path counts: in
// "/a.zip/b" the folder's ending doesn't make the file a zip.
TEST(ZipArchivePath, ZipIsAppendedUnlessTheExtensionIsZipInAnyCase) {
  EXPECT_EQ(querybar::zipArchivePath("/a/b"), "/a/b.zip");
  EXPECT_EQ(querybar::zipArchivePath("/a/b.ZiP"), "/a/b.ZiP");
  EXPECT_EQ(querybar::zipArchivePath("/a/b.tar"), "/a/b.tar.zip");
  EXPECT_EQ(querybar::zipArchivePath("/a.zip/b"), "/a.zip/b.zip");
}

}  // namespace
