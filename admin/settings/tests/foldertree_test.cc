// The folder tree and the scope logic of the folder pages, in process on
// the test's display: which folders the tree lists and how it shows their
// scopes, what a click, a double click and the space key hand on, and how
// a click changes the scopes and the list.
#include "admin/settings/folderselection.h"
#include "admin/setup/foldertree.h"

#include "admin/settings/tests/treeboxpoint.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "platform/win/volumes/volumes.h"

#include "platform/ui/shell.h"
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Runs during static initialisation, so the environment is registered before the first test
// starts. gtest takes ownership of it and deletes it, and the pointer is kept only so that the
// call can stand at namespace scope.
const auto* const gSession =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("foldertree-test"));

// The fixture puts its made-up sys folder and both repository paths below this folder.
const std::string& root() { return bustest::SessionEnvironment::root(); }

// hostProc is a plain function and gets no object, so a fixture reaches its tree through this. It
// is empty outside the FolderTree tests, and the host then behaves as an ordinary window.
std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)> gHostHandler;

// The handler returns true when it has dealt with the message, and what it left in result is then
// the answer. Without a handler, or when it returns false, the message gets the default treatment.
LRESULT hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (gHostHandler && gHostHandler(hwnd, message, wParam, lParam, result)) return result;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The window class is registered once for the process, by the initialiser of the static, because
// registering the same name again would fail. The caller owns the window and must destroy it; null
// means that it could not be made.
HWND makeHost() {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &hostProc;
    wc.lpszClassName = "FolderTreeTestHost";
    return RegisterClassExW(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExW(0, "FolderTreeTestHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 600, 800, nullptr, nullptr,
                         nullptr, nullptr);
}

// The control and its listener in one object: it answers the control's questions about the
// repositories from plain fields and notes the clicks the control reports. It hears the clicks
// only after populate() has made it its own listener.
class Tree : public CFolderTreeCtrl, public CFolderTreeListener {
 public:
  // Read through the two getters, so a test that wants another reserved folder must set the field
  // before it calls populate().
  std::string userRepository, systemRepository;
  // The paths handed on so far, in order. Nothing empties it during a test, so the checks compare
  // running totals.
  std::vector<std::string> clicked;
  std::string getUserRepository() override { return userRepository; }
  std::string getSystemRepository() override { return systemRepository; }
  void folderClicked(const std::string& path) override { clicked.push_back(path); }
};

// Parses any XML, not just catalogs: the selection tests pass it bare scopes. The callers go on
// using the element after the local document pointer is gone, so the element has to keep its tree
// alive. XML that does not parse fails the test and prints the text.
MSXML2::IXMLDOMElementPtr catalogs(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  // Queries made from the elements are to be read as XPath and not as the older XSL patterns,
  // which older MSXML documents use unless told otherwise.
  document->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(document->loadXML(xml), VARIANT_TRUE) << xml;
  return document->get_documentElement();
}

// The path goes into the XML unescaped, so it must not hold "&" or "<". Quotes are harmless in
// element text, which the folder with both kinds of quote in its name relies on.
std::string scope(const std::string& path, const char* include) {
  return "<scope><path>" + path + "</path><include>" + include + "</include></scope>";
}

// Labels in the order in which the tree shows them, so a comparison with a list also checks the
// sorting. Nothing is expanded here: a folder not yet expanded gives only what the tree already
// holds for it. TVI_ROOT as the item gives the roots.
std::vector<std::string> childLabels(HWND tree, HTREEITEM item) {
  std::vector<std::string> out;
  for (HTREEITEM c = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, LPARAM(item))); c;
       c = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(c)))) {
    char text[512] = {};
    TVITEMW tvi;
    tvi.mask = TVIF_TEXT | TVIF_HANDLE;
    tvi.hItem = c;
    tvi.pszText = text;
    // The size in bytes is also the number of characters here, because the text is made of char.
    tvi.cchTextMax = sizeof text;
    SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&tvi));
    out.push_back(text);
  }
  return out;
}

// Looks only among the roots and compares the whole label with case. Null when no root has that
// label, so callers assert before they use the handle.
HTREEITEM rootItem(HWND tree, const std::string& label) {
  for (HTREEITEM c = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); c;
       c = HTREEITEM(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, LPARAM(c)))) {
    char text[512] = {};
    TVITEMW tvi;
    tvi.mask = TVIF_TEXT | TVIF_HANDLE;
    tvi.hItem = c;
    tvi.pszText = text;
    tvi.cchTextMax = sizeof text;
    SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&tvi));
    if (label == text) return c;
  }
  return nullptr;
}

bool expanded(HWND tree, HTREEITEM item) {
  // The tree may return other state bits than those asked for, so the answer is masked once more.
  return SendMessageW(tree, TVM_GETITEMSTATE, WPARAM(item), TVIS_EXPANDED) & TVIS_EXPANDED;
}

using admintest::boxPoint;

// Gives each test a fresh Documents folder and a made-up mount table, so that which folders are
// local, removable or on the network does not depend on the machine. A test first adds its own
// folders or moves a repository, then calls populate(), and only then has a tree to ask.
class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string documents;
    // The flag makes the folder if it is not there yet; without it the call could fail in a new
    // session.
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, documents)));
    docs_ = documents;
    // The tests compare complete child lists, so anything an earlier test left in Documents would
    // make them fail.
    fs::remove_all(docs_);
    // "Alpha" and "alpha2" differ in the case of their first letter to test the sorting, the dot
    // and the quotes test the naming, and the last three become mount points in the table below.
    for (const char* folder : {"Alpha/inner", "alpha2", ".dot", "Q\"uote's", "stick", "share/x", "disk/y"})
      fs::create_directories(docs_ + "/" + folder);
    fs::create_directory_symlink(docs_ + "/Alpha", docs_ + "/link");
    // Neither a file, a link to one, nor a link leading nowhere is a folder.
    bustest::writeFile(docs_ + "/notes.txt", "notes");
    fs::create_symlink(docs_ + "/notes.txt", docs_ + "/filelink");
    fs::create_symlink(docs_ + "/gone", docs_ + "/broken");
    sys_ = root() + "/sys";
    fs::create_directories(sys_ + "/class/block/sdz");
    // The "1" marks the block device sdz as removable; the mount table below puts that device on
    // "stick".
    bustest::writeFile(sys_ + "/class/block/sdz/removable", "1\n");
    volumes_detail::setSysFolderForTesting(sys_);
    // Each line holds the mount's id, its parent, the device numbers, the root, the mount point
    // and the options, then after the dash the file system type and the source. So "stick" is a
    // removable disk, "share" a network mount and "disk" a second local disk.
    mounts::setMountInfoForTesting("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                   "30 20 8:16 / " + docs_ + "/stick rw - vfat /dev/sdz rw\n"
                                   "31 20 0:50 / " + docs_ + "/share rw - cifs //127.0.0.1/share rw\n"
                                   "32 20 8:2 / " + docs_ + "/disk rw - ext4 /dev/sda2 rw\n");
    host_ = makeHost();
    ASSERT_TRUE(host_);
    // Messages the tree sends to its parent come back to it through the host. The handler holds
    // this fixture, so TearDown must clear it before the fixture goes.
    gHostHandler = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
      return tree_.ProcessWindowMessage(hwnd, message, wParam, lParam, result);
    };
    // Neither path touches the folders made above, so none of those is reserved until a test
    // points a repository at one.
    tree_.userRepository = root() + "/data/Brevimark/Lumora";
    tree_.systemRepository = root() + "/state/Brevimark/Lumora";
  }
  // gtest calls this even when an assertion in SetUp failed, so the host may be null. The mount
  // table and the sys folder are settings of the whole process and must be put back for the tests
  // that follow.
  void TearDown() override {
    // Cleared before the window is destroyed, so that the messages sent during destruction get the
    // default treatment and do not reach the tree.
    gHostHandler = nullptr;
    if (host_) DestroyWindow(host_);
    mounts::setMountInfoForTesting(std::nullopt);
    volumes_detail::setSysFolderForTesting("");
  }
  // Listener, catalogs and the network switch are all set before the tree is filled, because they
  // decide which items it lists and what their boxes show. By default there are no scopes. The
  // checks are EXPECTs because gtest's ASSERTs cannot stand in a function that returns a value.
  HWND populate(bool network, const std::string& xml = "<catalogs/>") {
    HWND window = tree_.Create(host_, RECT{0, 0, 580, 760});
    EXPECT_TRUE(window);
    tree_.setListener(&tree_);
    tree_.setCatalogs(catalogs(xml));
    tree_.setShowNetwork(network);
    EXPECT_TRUE(tree_.populate());
    return window;
  }
  std::string docs_, sys_;
  HWND host_ = nullptr;
  Tree tree_;
};

// Documents is already expanded after populate(), so its children can be read at once, whereas the
// test has to expand Computer itself.
TEST_F(FolderTree, RootsAndWhatTheyList) {
  HWND tree = populate(false);
  const std::vector<std::string> roots = childLabels(tree, TVI_ROOT);
  EXPECT_EQ(roots, (std::vector<std::string>{"Desktop", "Documents", "Computer"}));
  HTREEITEM documents = rootItem(tree, "Documents");
  ASSERT_TRUE(documents);
  EXPECT_TRUE(expanded(tree, documents));
  // Dot folders and quotes listed, sorted without case; the removable and
  // the network mounts are not; a link to a folder shows its target.
  EXPECT_EQ(childLabels(tree, documents),
            (std::vector<std::string>{".dot", "Alpha", "alpha2", "disk", "link", "Q\"uote's"}));
  // Path to item and item to path must agree, as the other tests find their items by path.
  EXPECT_TRUE(tree_.findShownItem(docs_ + "/Alpha"));
  EXPECT_EQ(tree_.getItemPath(tree_.findShownItem(docs_ + "/Alpha")), docs_ + "/Alpha");
  // The local disk's mount point has no box; a folder on it has one.
  HTREEITEM disk = tree_.findShownItem(docs_ + "/disk");
  ASSERT_TRUE(disk);
  EXPECT_EQ(tree_.getCheckState(disk), FCS_NONE);
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/alpha2")), FCS_UNCHECKED);
  // Computer: "/" and the local disks, no box on either.
  HTREEITEM computer = rootItem(tree, "Computer");
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(computer));
  // Below Computer a disk is labelled with its whole mount point and not with its last folder
  // name, as it is below Documents.
  EXPECT_EQ(childLabels(tree, computer), (std::vector<std::string>{"/", docs_ + "/disk"}));
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem("/")), FCS_NONE);
  // Each item shows the desktop's small icon of its folder.
  SHFILEINFOW info;
  // With the system icon flag the call returns the handle of the shell's own image list. An icon
  // index means something only together with its list, so the tree has to use this very list.
  const auto icons = HIMAGELIST(SHGetFileInfoW("", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  ASSERT_NE(icons, nullptr);
  EXPECT_EQ(HIMAGELIST(SendMessageW(tree, TVM_GETIMAGELIST, TVSIL_NORMAL, 0)), icons);
  for (const std::string& path : {docs_ + "/Alpha", docs_ + "/disk", docs_}) {
    TVITEMW item;
    item.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    item.hItem = tree_.findShownItem(path);
    ASSERT_TRUE(item.hItem) << path;
    // Set to an impossible index first, so that a field the tree did not fill cannot pass for the
    // right icon.
    item.iImage = item.iSelectedImage = -1;
    ASSERT_TRUE(SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&item))) << path;
    ASSERT_NE(SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON), 0u);
    EXPECT_EQ(item.iImage, info.iIcon) << path;
    EXPECT_EQ(item.iSelectedImage, info.iIcon) << path;
    EXPECT_LT(item.iImage, ImageList_GetImageCount(icons)) << path;
  }
}

// With the network switched on, the share appears in its place among the Documents folders and
// again, by its whole path, below Network. The removable disk stays out of the list either way.
TEST_F(FolderTree, NetworkFoldersOnlyWithShowNetwork) {
  HWND tree = populate(true);
  EXPECT_EQ(childLabels(tree, TVI_ROOT), (std::vector<std::string>{"Desktop", "Documents", "Computer", "Network"}));
  HTREEITEM documents = rootItem(tree, "Documents");
  const auto labels = childLabels(tree, documents);
  EXPECT_NE(std::find(labels.begin(), labels.end(), "share"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "stick"), labels.end());
  HTREEITEM network = rootItem(tree, "Network");
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(network));
  EXPECT_EQ(childLabels(tree, network), (std::vector<std::string>{docs_ + "/share"}));
}

TEST_F(FolderTree, StatesFollowTheScopes) {
  const std::string alpha = docs_ + "/Alpha";
  HWND tree = populate(false, "<catalogs><catalog catalog-type='local'><scopes>" + scope(alpha, "yes") +
                                  scope(docs_ + "/alpha2", "Yes") + scope(docs_ + "/Q\"uote's", "yes") +
                                  scope(docs_ + "/.DOT", "yes") +
                                  "</scopes></catalog></catalogs>");
  HTREEITEM a = tree_.findShownItem(alpha);
  ASSERT_TRUE(a);
  EXPECT_EQ(tree_.getCheckState(a), FCS_INCLUDED);
  // Anything but "yes" excludes; a quote in a name is a name.
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/alpha2")), FCS_EXCLUDED);
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/Q\"uote's")), FCS_INCLUDED);
  // The stored scope says "/.DOT", which differs only in case. Paths are compared with case, so it
  // has no effect on this folder.
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/.dot")), FCS_UNCHECKED);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(a));
  HTREEITEM inner = tree_.findShownItem(alpha + "/inner");
  ASSERT_TRUE(inner);
  // "inner" has no scope of its own and takes its state from Alpha above it, shown as inherited.
  EXPECT_EQ(tree_.getCheckState(inner), FCS_INHERITED_INCLUDED);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(tree_.findShownItem(docs_ + "/alpha2")));

  // The scopes change; the tree recomputes that path and below.
  tree_.setCatalogs(catalogs("<catalogs><catalog><scopes>" + scope(alpha + "/inner", "no") +
                             "</scopes></catalog></catalogs>"));
  // setCatalogs alone leaves the shown boxes as they were. This call recomputes Alpha, which now
  // has no scope, and "inner", which now has an excluding one of its own. alpha2 goes on showing
  // its old state until the call further down.
  tree_.updateCheckStates(alpha);
  EXPECT_EQ(tree_.getCheckState(a), FCS_UNCHECKED);
  EXPECT_EQ(tree_.getCheckState(inner), FCS_EXCLUDED);
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/alpha2")), FCS_EXCLUDED) << "not on the path";
  tree_.updateCheckStates("");
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/alpha2")), FCS_UNCHECKED);
}

TEST_F(FolderTree, ReservedFoldersAreGrey) {
  fs::create_directories(tree_.userRepository);
  // Must come before populate(). The folder already exists, because SetUp made it inside Alpha.
  tree_.userRepository = docs_ + "/Alpha/inner";
  HWND tree = populate(false, "<catalogs><catalog><scopes>" + scope(docs_ + "/Alpha/inner", "yes") +
                                  "</scopes></catalog></catalogs>");
  HTREEITEM a = tree_.findShownItem(docs_ + "/Alpha");
  // It holds the repository.
  EXPECT_EQ(tree_.getCheckState(a), FCS_LOCKED_UNCHECKED);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(a));
  // Its own scope says "yes", so the box still shows it as included, but locked.
  EXPECT_EQ(tree_.getCheckState(tree_.findShownItem(docs_ + "/Alpha/inner")), FCS_LOCKED_INCLUDED);
}

TEST_F(FolderTree, EachExpansionListsTheFolderAgain) {
  const std::string sorting = docs_ + "/sorting";
  // "_" lies between the capitals and the small letters: folded to small
  // letters it goes first; names equal but for case go capital first.
  for (const char* name : {"b", "B", "a1/deep", "A10", "_x", "Zed"}) fs::create_directories(sorting + "/" + name);
  HWND tree = populate(false);
  // Counts the items of the whole tree, those below collapsed folders too, so old children that
  // were not removed would show up here.
  const auto count = [&] { return SendMessageW(tree, TVM_GETCOUNT, 0, 0); };
  HTREEITEM folder = tree_.findShownItem(sorting);
  ASSERT_TRUE(folder);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(folder));
  // "a1" comes before "A10" because, with case ignored, it is the beginning of the longer name.
  EXPECT_EQ(childLabels(tree, folder), (std::vector<std::string>{"_x", "a1", "A10", "B", "b", "Zed"}));
  HTREEITEM a1 = tree_.findShownItem(sorting + "/a1");
  ASSERT_TRUE(a1);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(a1));
  ASSERT_TRUE(tree_.findShownItem(sorting + "/a1/deep"));
  const LRESULT before = count();

  // Collapsed and expanded again: the folder as it is now, the old children
  // and their own expanded children gone (their handles may be reused).
  fs::remove(sorting + "/b");
  fs::create_directory(sorting + "/new");
  // The folder is read when it is expanded, so it has to be collapsed first for the next expansion
  // to read it again.
  SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, LPARAM(folder));
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(folder));
  EXPECT_EQ(childLabels(tree, folder), (std::vector<std::string>{"_x", "a1", "A10", "B", "new", "Zed"}));
  EXPECT_EQ(count(), before - 1) << "b and a1/deep gone, new added";
  EXPECT_EQ(tree_.findShownItem(sorting + "/a1/deep"), nullptr);
  HTREEITEM fresh = tree_.findShownItem(sorting + "/new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(tree_.getItemPath(fresh), sorting + "/new");
  // "a1" is a new item since the second listing and knows nothing of its earlier expansion, so
  // "deep" appears only now. That brings the count back to what it was before.
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(tree_.findShownItem(sorting + "/a1")));
  EXPECT_EQ(tree_.getItemPath(tree_.findShownItem(sorting + "/a1/deep")), sorting + "/a1/deep");

  // A folder gone since: no children and no button; the tree carries on.
  fs::remove_all(sorting);
  SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, LPARAM(folder));
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(folder));
  EXPECT_TRUE(childLabels(tree, folder).empty());
  TVITEMW item;
  item.mask = TVIF_HANDLE | TVIF_CHILDREN;
  item.hItem = folder;
  // Not a value the tree would give, so the zero below must have come from the tree.
  item.cChildren = -1;
  ASSERT_TRUE(SendMessageW(tree, TVM_GETITEMW, 0, LPARAM(&item)));
  EXPECT_EQ(item.cChildren, 0);
  // After "a1" was expanded again the count equalled "before". The six children of the folder and
  // "deep" are gone now, which makes seven.
  EXPECT_EQ(count(), before - 7);
  EXPECT_EQ(tree_.getItemPath(tree_.findShownItem(docs_ + "/Alpha")), docs_ + "/Alpha");
}

TEST_F(FolderTree, ClicksDoubleClicksAndSpaceGoToTheListener) {
  HWND tree = populate(false);
  HTREEITEM a = tree_.findShownItem(docs_ + "/Alpha");
  ASSERT_TRUE(a);
  // Press and release together must report the folder once and not twice.
  SendMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, boxPoint(tree, a));
  SendMessageW(tree, WM_LBUTTONUP, 0, boxPoint(tree, a));
  EXPECT_EQ(tree_.clicked, std::vector<std::string>{docs_ + "/Alpha"});
  // A double click on the box toggles and never expands.
  SendMessageW(tree, WM_LBUTTONDBLCLK, MK_LBUTTON, boxPoint(tree, a));
  // This message is the second press of a double click and counts as a click of its own, so two
  // quick clicks switch the box twice.
  EXPECT_EQ(tree_.clicked.size(), 2u);
  EXPECT_FALSE(expanded(tree, a));
  // Space on the selected item; none on an item without a box.
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(a));
  SendMessageW(tree, WM_CHAR, ' ', 0);
  EXPECT_EQ(tree_.clicked.size(), 3u);
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, LPARAM(tree_.findShownItem(docs_ + "/disk")));
  SendMessageW(tree, WM_CHAR, ' ', 0);
  // A click where the box would be, on an item that has none, must not be reported either, so the
  // total stays at three.
  SendMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, boxPoint(tree, tree_.findShownItem(docs_ + "/disk")));
  EXPECT_EQ(tree_.clicked.size(), 3u);
}

// ---------------------------------------------------------------- the scope logic

class Selection : public CFolderSelection {
 public:
  // Fixed reserved folders for the scope logic. They need not exist on disk, as the tests only
  // click paths that lie in them or hold them.
  std::string userDataFolder() override { return "/repo/user"; }
  std::string systemDataFolder() override { return "/repo/system"; }
};

// The paths behind the rows in list order. The list must have been made with createList before
// this is called.
std::vector<std::string> rows(const CFolderSelection& selection) {
  std::vector<std::string> out;
  const int count = int(SendMessageW(selection.list(), LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) out.push_back(selection.getItemPath(i));
  return out;
}

// A scope exactly as toggleFolder is expected to write it. The test compares the serialised XML as
// text, so the order of the child elements counts as much as their values.
std::string fullScope(const std::string& path, const char* include) {
  return "<scope><path>" + path + "</path><include>" + include +
         "</include><scan-at-start>true</scan-at-start><public>false</public></scope>";
}

TEST(FolderSelectionTest, ClicksMoveTheScopesAndTheRows) {
  HWND host = makeHost();
  ASSERT_TRUE(host);
  Selection selection;
  ASSERT_TRUE(selection.createList(host, RECT{0, 0, 400, 200}));
  MSXML2::IXMLDOMElementPtr scopes = catalogs("<scopes/>");
  // The second name holds both kinds of quote, which no single XPath 1.0 literal can hold, so a
  // lookup that put the path between quotes in a query would break on it.
  const std::string docs = "/data/My Docs", sub = docs + "/Sub \"q\" 'x'";
  // The steps work on one scopes element and one list, each starting from what the step before
  // left, so neither their order nor their number can be changed freely. For example, "sub" gets a
  // "no" only because the first step included the folder around it.
  const struct {
    const char* what;
    std::string click;
    std::string scopes;
    std::vector<std::string> rows;
  } steps[] = {
      {"an unchecked folder is included", docs, "<scopes>" + fullScope(docs, "yes") + "</scopes>", {docs}},
      {"inside it, excluded", sub,
       "<scopes>" + fullScope(docs, "yes") + fullScope(sub, "no") + "</scopes>", {docs, sub}},
      {"inside the excluded one, nothing", sub + "/deeper",
       "<scopes>" + fullScope(docs, "yes") + fullScope(sub, "no") + "</scopes>", {docs, sub}},
      {"a second click removes it", sub, "<scopes>" + fullScope(docs, "yes") + "</scopes>", {docs}},
      {"excluded again", sub, "<scopes>" + fullScope(docs, "yes") + fullScope(sub, "no") + "</scopes>",
       {docs, sub}},
      {"the folder goes with all inside it", docs, "<scopes/>", {}},
      {"reserved folders are inert", "/repo/user/mail", "<scopes/>", {}},
      {"and so is what holds them", "/repo", "<scopes/>", {}},
      {"case is kept", "/data/my docs", "<scopes>" + fullScope("/data/my docs", "yes") + "</scopes>",
       {"/data/my docs"}},
      {"an including folder takes the includes below", "/data",
       "<scopes>" + fullScope("/data", "yes") + "</scopes>", {"/data"}},
  };
  for (const auto& step : steps) {
    // One call changes both the scopes and the rows, so both are checked after each click.
    selection.toggleFolder(step.click, scopes);
    EXPECT_EQ(scopes->get_xml(), step.scopes) << step.what;
    EXPECT_EQ(rows(selection), step.rows) << step.what;
  }
  DestroyWindow(host);
}

// Of several scopes above a path the nearest one counts: "/a/b/c/d" lies in both "/a/b" and
// "/a/b/c" and gets the latter. "/a/bc" does not cover "/a/bcd", although the text begins the
// same, and a scope does not cover its own path.
TEST(FolderSelectionTest, CoveringAndBelowCompareWholeFolders) {
  MSXML2::IXMLDOMElementPtr scopes = catalogs("<scopes>" + fullScope("/a/b", "yes") + fullScope("/a/b/c", "no") +
                                              fullScope("/a/bc", "yes") + "</scopes>");
  // Turns a null result into a text, so that "no scope found" can be compared like any path.
  auto path = [](const MSXML2::IXMLDOMElementPtr& s) { return s ? scopeChildText(s, "path") : "<none>"; };
  EXPECT_EQ(path(CFolderSelection::findCoveringScope("/a/b/c/d", scopes)), "/a/b/c");
  EXPECT_EQ(path(CFolderSelection::findCoveringScope("/a/b/x", scopes)), "/a/b");
  EXPECT_EQ(path(CFolderSelection::findCoveringScope("/a/bcd", scopes)), "<none>");
  EXPECT_EQ(path(CFolderSelection::findCoveringScope("/a/b", scopes)), "<none>");
  EXPECT_EQ(path(CFolderSelection::findScope("/a/bc", scopes)), "/a/bc");
  EXPECT_EQ(path(CFolderSelection::findScope("/A/bc", scopes)), "<none>");
}

}  // namespace
