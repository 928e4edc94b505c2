// The context menu helper from C++ programs, over a desktop of fixtures:
// menu XML compared whole, menu XML put, show clicked by XTest, Send To,
// the commands, and owners on other threads.
#include "platform/html/browser.h"
#include "platform/ui/menu.h"
#include "platform/ui/tests/desktopfixture.h"
#include "platform/ui/tests/shownmenu.h"
#include "platform/ui/tests/uitest.h"
#include "platform/ui/tests/xinput.h"
#include "platform/win/folders.h"
#include "platform/xml/msxml.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

// Drives the COM object "qortools.ContextMenuHelper" through its interface and compares what it
// does with fixed XML, recorded program calls and files on disk. A test puts one or more target
// paths, then reads the menu as XML, changes it, shows it or runs a command by id. Showing the
// menu and asking for a deletion hold the calling thread until somebody answers, so a second
// thread does the clicking and is joined before its results are read. The last tests move the
// object to another thread and into a script page.
extern "C" const char* toolsTestPagesModule();

namespace {

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object; the pointer is kept just to give the call a place at
// namespace scope.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

using uitest::DesktopEnvironment;

// Borrows `unknown`: the reference gained by QueryInterface is released here, the caller's own is
// not. A null pointer gives "(null)", which is how a test sees that a menu was left without a
// choice.
std::string xmlOf(IUnknown* unknown) {
  if (!unknown) return "(null)";
  MSXML2::IXMLDOMNode* node = nullptr;
  unknown->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
  if (!node) return "(no node)";
  std::string xml = node->get_xml();
  node->Release();
  // One line, whatever the serialiser's layout.
  xml = std::regex_replace(xml, std::regex(">\\s+<"), "><");
  // Dropping the XML declaration lets a whole document compare with the same literals as a single
  // node. The step before it removes white space between any two tags, so a label holding nothing
  // but blanks would come out empty.
  xml = std::regex_replace(xml, std::regex("^<\\?xml[^>]*\\?>"), "");
  while (!xml.empty() && isspace(static_cast<unsigned char>(xml.back()))) xml.pop_back();
  while (!xml.empty() && isspace(static_cast<unsigned char>(xml.front()))) xml.erase(0, 1);
  return xml;
}

// A text that does not parse fails the test but still returns the document, since an ASSERT cannot
// leave a function that returns a value.
MSXML2::IXMLDOMDocument2Ptr parse(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  EXPECT_EQ(doc->loadXML(xml), VARIANT_TRUE) << xml;
  return doc;
}

// The files' menu of one folder, as XML.
const std::string kFilesMenu =
    "<menu><item id=\"1000\" verb=\"open\"><label>&amp;Open</label></item>"
    "<item id=\"1003\"><label>Open Wit&amp;h</label><menu><item id=\"1016\"><label>Other Viewer</label></item></menu></item>"
    "<item id=\"0\" separator=\"\"><label/></item>"
    "<item id=\"1004\"><label>Se&amp;nd To</label><menu/></item>"
    "<item id=\"0\" separator=\"\"><label/></item>"
    "<item id=\"1001\" verb=\"delete\"><label>&amp;Delete</label></item>"
    "<item id=\"0\" separator=\"\"><label/></item>"
    "<item id=\"1002\" verb=\"properties\"><label>P&amp;roperties</label></item></menu>";

// Gives each test its own folder with three files, a visible owner window and a new helper object.
// `other_` lies inside `dir_`, so `a_` and `b_` share a folder while `c_` is in a different one;
// that difference selects between the two kinds of menu tested here.
class ContextMenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registered before the desktop points XDG_DATA_DIRS into the session:
    // a registration run under such a variable is never taken from the
    // build's record of it, and would start qorregsvr in every test.
    ASSERT_TRUE(toolstest::registerLibrary(toolstest::library()));
    uitest::prepareDesktop(toolstest::root());
  }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    static int n = 0;
    // The counter gives files1, files2 and so on, so a test that deletes or zips its files leaves
    // the next one untouched.
    dir_ = toolstest::root() + "/files" + std::to_string(++n);
    other_ = dir_ + "/other";
    a_ = dir_ + "/a.txt";
    b_ = dir_ + "/b.txt";
    c_ = other_ + "/c.txt";
    for (const auto& p : {a_, b_, c_}) uitest::writeText(p, "text of " + p + "\n");
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "ContextMenuTestOwner";
    // The result is not checked, because the class is not unregistered between tests and later
    // registrations find the name already there.
    RegisterClassExW(&wc);
    // The window is visible and made before the helper, as the object takes the thread's first
    // visible window for its owner when none is put.
    owner_ = CreateWindowExW(0, "ContextMenuTestOwner", "Owner", WS_POPUP | WS_VISIBLE, 0, 0, 20, 20, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_EQ(helper.CreateInstance("qortools.ContextMenuHelper"), S_OK);
  }
  void TearDown() override {
    // Released by hand, before CoUninitialize. Left to the fixture's destructor, the smart pointer
    // would let go of the object after COM had been closed on this thread.
    helper = nullptr;
    DestroyWindow(owner_);
    CoUninitialize();
  }
  // Asks the object anew at each call, so it shows entries added through the menu handle as well
  // as those put as XML. The returned document carries a reference, released here.
  std::string menuXml() {
    IUnknown* doc = nullptr;
    EXPECT_EQ(helper->get_menuXML(&doc), S_OK);
    const std::string xml = xmlOf(doc);
    if (doc) doc->Release();
    return xml;
  }
  // Returns the result unchecked, so that a test can expect a refusal as well as a success.
  HRESULT putMenu(const std::string& xml) {
    MSXML2::IXMLDOMDocument2Ptr doc = parse(xml);
    return helper->put_menuXML(doc.GetInterfacePtr());
  }
  // The handle travels as a 64-bit integer. If the call fails, `h` stays 0 and the result is a
  // null menu.
  HMENU menu() {
    LONGLONG h = 0;
    helper->get_hMenu(&h);
    return reinterpret_cast<HMENU>(intptr_t(h));
  }
  // The primary target is put second on purpose: where results have `c_` first, the order comes
  // from the attribute and not from the place in the list.
  std::string twoFolders() {
    return "<targets><target>" + a_ + "</target><target primary=\"1\">" + c_ + "</target></targets>";
  }
  // The several-folder menu's XML with its Send To handle as "H".
  std::string severalXml() {
    std::string xml = menuXml();
    // Send To is at position 3, after Open, Open With and a separator. Its id in the XML is the
    // submenu handle cut to 32 bits, which differs from run to run and so cannot stand in a
    // literal.
    const std::string handle = std::to_string(UINT(reinterpret_cast<uintptr_t>(GetSubMenu(menu(), 3))));
    return std::regex_replace(xml, std::regex("id=\"" + handle + "\""), "id=\"H\"");
  }
  // The item carries an id and an empty label but no verb, so the object has to find the command
  // by its number alone: command(1) sends an item with id "1".
  HRESULT command(UINT id) {
    MSXML2::IXMLDOMDocument2Ptr doc = parse("<item id=\"" + std::to_string(id) + "\"><label/></item>");
    return helper->doCommand(doc->get_documentElement().GetInterfacePtr());
  }
  // Shows the menu while `driver` runs on a thread of its own; the choice.
  std::string showWith(const std::function<void()>& driver, VARIANT x = vtMissing, VARIANT y = vtMissing,
                       HRESULT expected = S_OK) {
    // Has to start before `show`, which does not return until the menu is closed. The driver waits
    // for the entry itself, so it does not matter which thread gets ahead.
    std::thread t(driver);
    IUnknown* chosen = nullptr;
    // After Escape `chosen` is still null, and the function returns "(null)".
    EXPECT_EQ(helper->show(x, y, &chosen), expected);
    t.join();
    const std::string xml = xmlOf(chosen);
    if (chosen) chosen->Release();
    return xml;
  }

  std::string dir_, other_, a_, b_, c_;
  HWND owner_ = nullptr;
  IContextMenuHelperPtr helper;
};

// Waits for the entry and clicks it.
void click(const std::string& label) {
  std::map<std::string, uitest::ShownEntry> items;
  // The menu appears some time after the driver thread starts, hence the wait. A failed ASSERT
  // leaves this function but not the calling test.
  ASSERT_TRUE(uitest::waitFor([&] {
    items = uitest::shownEntries();
    return items.count(label) > 0;
  })) << label;
  uitest::XInput x;
  // Taken from the same snapshot that satisfied the wait, so the entry is certain to be in the
  // map. Labels are looked up as shown, with an underscore for the mnemonic: "P&roperties" is
  // "P_roperties".
  const POINT at = uitest::centreOf(items.at(label).rect);
  x.click(at.x, at.y);
}

// Waiting first matters: a key sent before the menu is up would go elsewhere and leave the menu
// open.
void pressEscapeOnceShown(const std::string& label) {
  ASSERT_TRUE(uitest::waitFor([&] { return uitest::shownEntries().count(label) > 0; }));
  uitest::XInput x;
  x.key(XK_Escape);
}

// Without targets the menu is empty. A plain path and a target list both work, and two files of
// one folder give the same entries and ids as one file.
TEST_F(ContextMenuTest, MenuXmlOfOneFileAndOfTwoFilesOfOneFolder) {
  EXPECT_EQ(menuXml(), "<menu/>");
  ASSERT_EQ(helper->put_targetPath(a_), S_OK);
  EXPECT_EQ(menuXml(), kFilesMenu);
  ASSERT_EQ(helper->put_targetPath("<targets><target>" + a_ + "</target><target>" + b_ + "</target></targets>"),
            S_OK);
  EXPECT_EQ(menuXml(), kFilesMenu);
}

// The entries up to Open With keep the ids of the files' menu. Send To, Delete and Properties are
// the object's own, with labels that lack a mnemonic and with ids 1 and 2 in place of 1001 and
// 1002.
TEST_F(ContextMenuTest, FilesOfTwoFoldersGiveThePrimarysVerbsThenTheObjectsOwnEntries) {
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  EXPECT_EQ(severalXml(),
            "<menu><item id=\"1000\" verb=\"open\"><label>&amp;Open</label></item>"
            "<item id=\"1003\"><label>Open Wit&amp;h</label><menu><item id=\"1016\"><label>Other Viewer</label></item>"
            "</menu></item><item id=\"0\" separator=\"\"><label/></item>"
            "<item id=\"H\"><label>Send To</label><menu/></item><item id=\"0\" separator=\"\"><label/></item>"
            "<item id=\"1\" verb=\"delete\"><label>Delete</label></item><item id=\"0\" separator=\"\"><label/></item>"
            "<item id=\"2\" verb=\"properties\"><label>Properties</label></item></menu>");
}

TEST_F(ContextMenuTest, ATextThatIsNotXmlIsOnePathAndBadPathsKeepTheMenu) {
  // The "<" and "&" in the name keep the text from parsing as XML, so it has to be taken as a
  // path.
  const std::string odd = dir_ + "/a<b&c.txt";
  uitest::writeText(odd, "odd\n");
  ASSERT_EQ(helper->put_targetPath(odd), S_OK);
  BSTR text;
  ASSERT_EQ(helper->get_targetPath(&text), S_OK);
  EXPECT_EQ(text, odd);
  EXPECT_EQ(menuXml(), kFilesMenu);
  HMENU before = menu();
  // In turn a relative path, a missing file, a list without targets, and a list whose first target
  // is good. The last one shows that a single bad target refuses the whole list.
  for (const std::string& bad : {std::string("a.txt"), dir_ + "/missing.txt", std::string("<targets/>"),
                                 "<targets><target>" + a_ + "</target><target>rel.txt</target></targets>"}) {
    EXPECT_EQ(helper->put_targetPath(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(menu(), before);
    ASSERT_EQ(helper->get_targetPath(&text), S_OK);
    EXPECT_EQ(text, odd);
  }
  // The handle read before the refusals must still be a live menu, not merely an equal number.
  EXPECT_TRUE(IsMenu(before));
}

TEST_F(ContextMenuTest, MenuXmlPutAddsChecksAndRemoves) {
  // The put XML has to list the existing top-level items in order, with `add` and `remove` marking
  // the changes between them.
  ASSERT_EQ(helper->put_targetPath(a_), S_OK);
  // One item fewer than the menu: refused, menu unchanged.
  EXPECT_EQ(putMenu("<menu><item id='1000'/><item id='1003'/><item id='0' separator=''/><item id='1004'/>"
                    "<item id='0' separator=''/><item id='1001'/><item id='0' separator=''/></menu>"),
            E_INVALIDARG);
  EXPECT_EQ(menuXml(), kFilesMenu);
  // Added third lands at position 2; a checked one, a separator, one
  // without a label, a label that looks like markup; removals after the
  // additions, last first; a nested menu is not read.
  EXPECT_EQ(putMenu("<menu><item id='1000'/><item id='1003' remove=''><menu><item id='5' add=''/></menu></item>"
                    "<item id='10001' add='' checked=''><label>&amp;Keywords</label></item>"
                    "<item id='4294967295' add='' separator=''/>"
                    "<item id='0' separator=''/><item id='1004'/><item id='0' separator=''/><item id='1001'/>"
                    "<item id='0' separator=''/><item id='1002' remove=''/>"
                    "<item id='10002' add=''/><item id='10003' add=''><label>&lt;b&gt;x&lt;/b&gt;</label></item></menu>"),
            S_OK);
  HMENU m = menu();
  // Eight items, plus four added, less two removed. Open is at 0, Keywords at 1 and the new
  // separator at 2; the last two additions end at 8 and 9.
  ASSERT_EQ(GetMenuItemCount(m), 10);
  EXPECT_EQ(GetMenuItemID(m, 1), 10001u);
  EXPECT_TRUE(GetMenuState(m, 10001, MF_BYCOMMAND) & MF_CHECKED);
  EXPECT_TRUE(GetMenuState(m, 2, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(GetMenuItemID(m, 8), 10002u);
  char text[64];
  // A length of 0 shows that the item added without a label has no text.
  EXPECT_EQ(GetMenuStringW(m, 10002, text, sizeof text, MF_BYCOMMAND), 0);
  EXPECT_EQ(GetMenuItemID(m, 9), 10003u);
  const std::string xml = menuXml();
  // The check mark is set in the menu, as tested above, but is not written to the XML that comes
  // back.
  EXPECT_NE(xml.find("<item id=\"10001\"><label>&amp;Keywords</label></item>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("Open Wit"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("P&amp;roperties"), std::string::npos) << xml;
  // Item 5 was marked `add` inside the nested menu of an item being removed, and must not turn up
  // anywhere.
  EXPECT_EQ(xml.find("id=\"5\""), std::string::npos) << xml;
  // The markup-like label is shown as its text.
  const std::string shown = showWith([] {
    click("<b>x</b>");
  });
  EXPECT_EQ(shown, "<item id=\"10003\"><label>&lt;b&gt;x&lt;/b&gt;</label></item>");
}

// The choice comes back as the item's own XML, with id, verb and label. Escape still returns S_OK,
// so a caller has to test the returned pointer.
TEST_F(ContextMenuTest, ShowReturnsTheClickedItemAndNullForEscape) {
  ASSERT_EQ(helper->put_targetPath(a_), S_OK);
  EXPECT_EQ(showWith([] { click("P_roperties"); }, _variant_t(100L), _variant_t(100L)),
            "<item id=\"1002\" verb=\"properties\"><label>P&amp;roperties</label></item>");
  EXPECT_EQ(showWith([] { pressEscapeOnceShown("_Open"); }, _variant_t(100L), _variant_t(100L)), "(null)");
}

TEST_F(ContextMenuTest, XAndYLeftOutNullOrNotNumbersTakeThePointersPosition) {
  ASSERT_EQ(helper->put_targetPath(a_), S_OK);
  _variant_t null;
  null.vt = VT_NULL;
  const std::vector<std::pair<_variant_t, _variant_t>> cases = {
      {vtMissing, vtMissing}, {null, null}, {_variant_t("abc"), _variant_t("abc")}};
  int i = 0;
  for (const auto& [x, y] : cases) {
    // The position moves for each case, to (300, 200), (340, 230) and (380, 260), so a menu left
    // at an earlier place would fail.
    const int px = 300 + 40 * i, py = 200 + 30 * i;
    ++i;
    uitest::XInput input;
    input.moveTo(px, py);
    // The pointer is moved through the X server, so the test waits until the position that the
    // program reads has caught up before it opens the menu.
    ASSERT_TRUE(uitest::waitFor([&] {
      POINT p{};
      GetCursorPos(&p);
      return p.x == px && p.y == py;
    }));
    // Written by the driver thread and read after `showWith` has joined it, so it needs no lock.
    RECT open{};
    showWith([&] {
      std::map<std::string, uitest::ShownEntry> items;
      ASSERT_TRUE(uitest::waitFor([&] {
        items = uitest::shownEntries();
        return items.count("_Open") > 0;
      }));
      open = items.at("_Open").rect;
      uitest::XInput keys;
      keys.key(XK_Escape);
    }, x, y);
    // The rectangle is that of the first entry and not of the menu, so the menu's border and
    // padding need some tolerance.
    EXPECT_NEAR(open.left, px, 12) << i;
    EXPECT_NEAR(open.top, py, 12) << i;
  }
}

// The Send To entries are made when the submenu first opens and get ids from 100 up: Archive 100,
// Mail Recipient 101, No Files 102. In the XML their labels are empty although text is shown.
TEST_F(ContextMenuTest, SendToOfTheSeveralFolderMenu) {
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  EXPECT_EQ(showWith([] {
              click("Send To");
              std::map<std::string, uitest::ShownEntry> items;
              // The submenu opens after the click, so the driver waits for all three entries
              // before it looks at any of them.
              ASSERT_TRUE(uitest::waitFor([&] {
                items = uitest::shownEntries();
                return items.count("Archive") && items.count("Mail Recipient") && items.count("No Files");
              }));
              EXPECT_EQ(items.at("Mail Recipient").right, "Ctrl+M");
              EXPECT_TRUE(items.at("Archive").icon);
              click("Mail Recipient");
            }),
            "<item id=\"101\"><label/></item>");
  EXPECT_NE(severalXml().find("<item id=\"H\"><label>Send To</label><menu><item id=\"100\"><label/></item>"
                              "<item id=\"101\"><label/></item><item id=\"102\"><label/></item></menu></item>"),
            std::string::npos)
      << severalXml();
  // A second opening adds nothing.
  showWith([] {
    click("Send To");
    ASSERT_TRUE(uitest::waitFor([&] { return uitest::shownEntries().count("No Files") > 0; }));
    uitest::XInput x;
    // One Escape closes the submenu, the second the menu itself; until then `show` would not
    // return.
    x.key(XK_Escape);
    x.key(XK_Escape);
  });
  EXPECT_EQ(GetMenuItemCount(GetSubMenu(menu(), 3)), 3);
  EXPECT_EQ(command(101), S_OK);
  // One call receives both files, the primary first although it was put second.
  EXPECT_EQ(DesktopEnvironment::waitCalls("mail", 1), std::vector<std::string>{c_ + "|" + a_ + "|"});
  // S_FALSE means the entry exists but did nothing, and the check below finds no call to its
  // program. Id 150 belongs to no entry and is refused as an invalid argument instead.
  EXPECT_EQ(command(102), S_FALSE);
  EXPECT_EQ(command(150), E_INVALIDARG);
  EXPECT_EQ(command(100), S_OK);
  EXPECT_EQ(DesktopEnvironment::waitCalls("archive", 1).size(), 1u);
  EXPECT_TRUE(DesktopEnvironment::calls("nofiles").empty());
}

// A compressed folder in Send To, chosen in the shown menu: a zip archive
// beside the primary target, holding every target under its name.
TEST_F(ContextMenuTest, SendToACompressedFolderZipsTheTargetsBesideThePrimary) {
  std::string folder;
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_SENDTO, nullptr, 0, folder), S_OK);
  const std::string entry = folder + "/d-zip.desktop";
  uitest::writeText(entry, "[Desktop Entry]\nType=Link\nName=Zip It\nX-Lumora-SendTo=CompressedFolder\n");
  // The other tests' Send To has three entries.
  struct Remove {
    std::string path;
    // Runs as well when an ASSERT leaves the test early, so the extra entry cannot stay behind and
    // upset the count in another test.
    ~Remove() { unlink(path.c_str()); }
  } remove{entry};
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  const std::string chosen = showWith([] {
    click("Send To");
    click("Zip It");
  });
  // The fourth entry, following the desktop's own 100 to 102.
  EXPECT_EQ(chosen, "<item id=\"103\"><label/></item>");
  EXPECT_EQ(command(103), S_OK);
  // The archive takes its folder and base name from the primary target: other/c.txt gives
  // other/c.zip.
  const std::string zip = uitest::readText(other_ + "/c.zip");
  // The signature of a zip local file header. File names are stored uncompressed in an archive, so
  // a plain text search is enough to find them.
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // The central directory names both.
  EXPECT_NE(zip.find("c.txt"), std::string::npos);
  EXPECT_NE(zip.find("a.txt"), std::string::npos);
}

// Id 100 works once the submenu has been opened; on a menu that has not been shown there is no
// such entry yet.
TEST_F(ContextMenuTest, SendToNeverOpenedHasNoEntries) {
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  EXPECT_EQ(command(100), E_INVALIDARG);
}

TEST_F(ContextMenuTest, OpenStartsTheDefaultProgramAndRefusesWhatRunsCode) {
  ASSERT_EQ(helper->put_targetPath("<targets><target>" + a_ + "</target><target>" + b_ + "</target></targets>"),
            S_OK);
  EXPECT_EQ(command(1000), S_OK);
  // Both files share a folder, so the program is started once with the two paths together.
  EXPECT_EQ(DesktopEnvironment::waitCalls("recorder", 1), std::vector<std::string>{a_ + "|" + b_ + "|"});
  const std::string tool = dir_ + "/tool";
  // The execute permission makes this script a program and not a document. Open must return a
  // failure for it; the exact code is left free.
  uitest::writeText(tool, "#!/bin/sh\n", 0755);
  ASSERT_EQ(helper->put_targetPath(tool), S_OK);
  EXPECT_FALSE(SUCCEEDED(command(1000)));
}

// Targets from different folders are opened one by one, in contrast to the single call for two
// files of one folder.
TEST_F(ContextMenuTest, OpenOfTheSeveralFolderMenuRunsPerTarget) {
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  EXPECT_EQ(command(1000), S_OK);
  auto calls = DesktopEnvironment::waitCalls("recorder", 2);
  // The two programs run independently and may record in either order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{a_ + "|", c_ + "|"}));
  // An id that belongs to no entry of this menu gives E_NOTIMPL, unlike the unused Send To id 150,
  // which gives E_INVALIDARG.
  EXPECT_EQ(command(57), E_NOTIMPL);
  EXPECT_EQ(command(1016), S_OK);  // Open With: the primary target
  EXPECT_EQ(DesktopEnvironment::waitCalls("other", 1), std::vector<std::string>{c_ + "|"});
}

// Meant for a second thread, because the command waits in its message box. Returns the question,
// or "(no box)" if no visible window titled "Delete" appears in time.
std::string answerDelete(int button) {
  HWND box = nullptr;
  if (!uitest::waitFor([&] {
        box = FindWindowW(nullptr, "Delete");
        return box && IsWindowVisible(box);
      }))
    return "(no box)";
  std::string question;
  // The text is read before the button is clicked, since the answer closes the box and its child
  // windows go with it.
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (GetWindowTextString(c).find("Are you sure") != std::string::npos) question = GetWindowTextString(c);
  uitest::XInput x;
  x.clickOn(GetDlgItem(box, button));
  return question;
}

TEST_F(ContextMenuTest, DeleteOfTheSeveralFolderMenuAsksThenTrashes) {
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  std::string asked;
  std::thread no([&] { asked = answerDelete(IDNO); });
  // Answering No also returns S_OK, so the result does not tell whether anything was deleted; the
  // files do.
  EXPECT_EQ(command(1), S_OK);
  no.join();
  // `asked` is written by the answering thread, so it may be read after the join and not before.
  EXPECT_EQ(asked, "Are you sure you want to send these 2 items to the Trash?");
  EXPECT_TRUE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
  std::thread yes([&] { asked = answerDelete(IDYES); });
  EXPECT_EQ(command(1), S_OK);
  yes.join();
  EXPECT_FALSE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(c_.c_str(), G_FILE_TEST_EXISTS));
  // The Trash keeps one .trashinfo record for each item, named after the file. Finding both shows
  // that the files were moved there and not simply removed.
  const std::string info = std::string(getenv("XDG_DATA_HOME")) + "/Trash/info/";
  EXPECT_TRUE(g_file_test((info + "a.txt.trashinfo").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test((info + "c.txt.trashinfo").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(ContextMenuTest, ShiftHeldDeletesForGood) {
  const std::string folder = other_ + "/folder", outside = dir_ + "/outside.txt";
  uitest::writeText(folder + "/inner.txt", "inner\n");
  uitest::writeText(outside, "kept\n");
  // A link inside the folder that leads out of it. Deleting the folder has to remove the link
  // itself and leave the file it points to, which is checked at the end.
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  // `a_` and `folder` have different parents, so this is the several-folder menu, where Delete has
  // id 1.
  ASSERT_EQ(helper->put_targetPath("<targets><target>" + a_ + "</target><target>" + folder + "</target></targets>"),
            S_OK);
  // Shift stays down while the command runs.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), 1, 0);
  XSync(d, 0);
  // A negative value is the high bit of the key state, meaning the key is down. Without this wait
  // the command could start before the key press had arrived and ask about the Trash instead.
  ASSERT_TRUE(uitest::waitFor([] { return GetAsyncKeyState(VK_SHIFT) < 0; }));
  std::string asked;
  std::thread yes([&] { asked = answerDelete(IDYES); });
  EXPECT_EQ(command(1), S_OK);
  yes.join();
  // The release comes before the checks, so a failed expectation does not leave Shift down for the
  // tests that follow.
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), 0, 0);
  XSync(d, 0);
  XCloseDisplay(d);
  EXPECT_EQ(asked, "Are you sure you want to permanently delete these 2 items?");
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(uitest::readText(outside), "kept\n");
  EXPECT_FALSE(g_file_test((std::string(getenv("XDG_DATA_HOME")) + "/Trash/files/inner.txt").c_str(),
                           G_FILE_TEST_EXISTS));
}

TEST_F(ContextMenuTest, PropertiesGoToTheFileManagerPrimaryFirst) {
  ASSERT_EQ(helper->put_targetPath(twoFolders()), S_OK);
  // With no file manager to take the request, the command has to report a failure.
  EXPECT_FALSE(SUCCEEDED(command(2)));
  uitest::RecordingFileManager manager;
  ASSERT_TRUE(manager.owned());
  EXPECT_EQ(command(2), S_OK);
  // One call carrying both files as URIs, the primary first.
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{uitest::fileUri(c_), uitest::fileUri(a_)}}));
}

TEST_F(ContextMenuTest, TheOwnerMustBeALiveWindowOfTheCallingThread) {
  LONGLONG h = 0;
  ASSERT_EQ(helper->get_hwndOwner(&h), S_OK);
  EXPECT_EQ(reinterpret_cast<HWND>(intptr_t(h)), owner_);  // the thread's first visible window
  // Shared between two running threads, hence the atomics: the window goes one way, the permission
  // to end goes the other.
  std::atomic<HWND> foreign{nullptr};
  std::atomic<bool> release{false}, ended{false};
  std::thread other([&] {
    foreign = CreateWindowExW(0, "ContextMenuTestOwner", "", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr,
                              nullptr);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    DestroyWindow(foreign);
    ended = true;
  });
  // This thread runs GTK, which the other thread's windows need.
  ASSERT_TRUE(uitest::pumpUntil([&] { return foreign.load() != nullptr; }));
  EXPECT_EQ(helper->put_hwndOwner(LONGLONG(reinterpret_cast<intptr_t>(foreign.load()))), E_INVALIDARG);
  // The other thread keeps its window until this point, so the refusal above concerns a live
  // window of the wrong thread. The 12345 below is the other case, a number that is no window.
  release = true;
  EXPECT_TRUE(uitest::pumpUntil([&] { return ended.load(); }));
  other.join();
  EXPECT_EQ(helper->put_hwndOwner(12345), E_INVALIDARG);
  // Neither refusal may have changed the owner.
  ASSERT_EQ(helper->get_hwndOwner(&h), S_OK);
  EXPECT_EQ(reinterpret_cast<HWND>(intptr_t(h)), owner_);
}

TEST_F(ContextMenuTest, AnObjectOfAnotherThreadShowsItsMenu) {
  std::atomic<bool> done{false};
  std::string chosen;
  const std::string target = a_;
  std::thread view([&] {
    // Each thread has to enter COM for itself before it creates objects.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HWND window = CreateWindowExW(0, "ContextMenuTestOwner", "View", WS_POPUP | WS_VISIBLE, 50, 50, 20, 20, nullptr,
                                  nullptr, nullptr, nullptr);
    {
      // The inner scope releases this object before CoUninitialize closes COM on the thread.
      IContextMenuHelperPtr own;
      if (own.CreateInstance("qortools.ContextMenuHelper") == S_OK && own->put_targetPath(target) == S_OK) {
        // A third thread does the clicking, as the view thread is held in `show` and the main
        // thread must go on pumping.
        std::thread driver([] { click("_Delete"); });
        IUnknown* item = nullptr;
        own->show(_variant_t(120L), _variant_t(120L), &item);
        driver.join();
        chosen = xmlOf(item);
        if (item) item->Release();
      }
    }
    DestroyWindow(window);
    CoUninitialize();
    // Set last, so that the main thread keeps pumping until the window is gone as well.
    done = true;
  });
  ASSERT_TRUE(uitest::pumpUntil([&] { return done.load(); }, 30));
  view.join();
  EXPECT_EQ(chosen, "<item id=\"1001\" verb=\"delete\"><label>&amp;Delete</label></item>");
}

TEST_F(ContextMenuTest, TheFileMenuOfAProgramAppendsToTheMenu) {
  ASSERT_EQ(helper->put_targetPath(a_), S_OK);
  ASSERT_EQ(helper->put_hwndOwner(LONGLONG(reinterpret_cast<intptr_t>(owner_))), S_OK);
  // Appended through the raw handle and not as XML. The object shows the same menu, so it offers
  // the entry and returns it like its own, here without a verb.
  AppendMenuW(menu(), MF_STRING, 57665, "E&xit");
  EXPECT_EQ(showWith([] { click("E_xit"); }, _variant_t(80L), _variant_t(80L)),
            "<item id=\"57665\"><label>E&amp;xit</label></item>");
}

// The stream page's menu: the page's object, made in this program, takes
// the page's entries, offers them, hands the page its choice and carries
// out a files' command; the program reaches the same object through the
// page and adds to its menu (the File menu's way).
TEST_F(ContextMenuTest, APagesMenuTakesItsEntriesAndTheProgramReachesItThroughThePage) {
  HWND host = CreateWindowExW(0, "ContextMenuTestOwner", "page", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  {
    // The block ends the browser before its host window is destroyed.
    html::WebBrowser browser(host, RECT{0, 0, 400, 300}, 1);
    struct Loaded : html::WebBrowserEvents {
      int completes = 0;
      void DocumentComplete(const std::string&) override { ++completes; }
    } loaded;
    browser.Advise(&loaded);
    ASSERT_EQ(browser.Navigate(std::string("res://") + toolsTestPagesModule() + "/contextmenu.htm"), S_OK);
    ASSERT_TRUE(uitest::pumpUntil([&] { return loaded.completes > 0; }, 60));
    // Calls a function of the page by name. On failure it adds the COM error text to the message,
    // so that a script error can be read in the test's output.
    auto call = [&](const char* name, std::vector<VARIANT> args = {}) {
      VARIANT result;
      const HRESULT hr = browser.CallScriptFunction("", name, args, &result);
      std::string why;
      if (FAILED(hr)) ComGetErrorInfo(&why);
      EXPECT_EQ(hr, S_OK) << name << ": " << why;
      return _variant_t(result);
    };
    // The page returns XML as a string, with the layout between tags removed as in `xmlOf`. A
    // result of another type gives "(not text)" and so fails the comparison.
    auto text = [](const _variant_t& v) {
      return v.vt == VT_BSTR ? std::regex_replace(std::string(v.bstrVal), std::regex(">\\s+<"), "><")
                             : std::string("(not text)");
    };
    VARIANT targets;
    targets.vt = VT_BSTR;
    targets.bstrVal = "<targets><target>" + a_ + "</target><target>" + b_ + "</target></targets>";
    // The page has removed Open With and put Keywords and a separator in its place. The added
    // separator keeps the id it was given, 4294967295, while the menu's own have 0.
    EXPECT_EQ(text(call("build", {targets})),
              "<menu><item id=\"1000\" verb=\"open\"><label>&amp;Open</label></item>"
              "<item id=\"10001\"><label>&amp;Keywords</label></item>"
              "<item id=\"4294967295\" separator=\"\"><label/></item>"
              "<item id=\"0\" separator=\"\"><label/></item>"
              "<item id=\"1004\"><label>Se&amp;nd To</label><menu/></item>"
              "<item id=\"0\" separator=\"\"><label/></item>"
              "<item id=\"1001\" verb=\"delete\"><label>&amp;Delete</label></item>"
              "<item id=\"0\" separator=\"\"><label/></item>"
              "<item id=\"1002\" verb=\"properties\"><label>P&amp;roperties</label></item></menu>");
    std::thread keywords([] { click("_Keywords"); });
    const std::string first = text(call("choose"));
    keywords.join();
    EXPECT_EQ(first, "<item id=\"10001\"><label>&amp;Keywords</label></item>");
    std::thread remove([] { click("_Delete"); });
    const std::string second = text(call("choose"));
    remove.join();
    EXPECT_EQ(second, "<item id=\"1001\" verb=\"delete\"><label>&amp;Delete</label></item>");
    std::string asked;
    std::thread yes([&] { asked = answerDelete(IDYES); });
    // Acts on the page's latest choice, which was Delete and not Keywords: the question for the
    // Trash appears and both files go.
    EXPECT_EQ(text(call("carryOut")), "done");
    yes.join();
    EXPECT_EQ(asked, "Are you sure you want to send these 2 items to the Trash?");
    EXPECT_FALSE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(b_.c_str(), G_FILE_TEST_EXISTS));
    // The program's side: the page's own object.
    _variant_t object = call("helper");
    ASSERT_EQ(object.vt, VT_DISPATCH);
    CComPtr<IContextMenuHelper> own;
    ASSERT_EQ(object.pdispVal->QueryInterface(IID_IContextMenuHelper, reinterpret_cast<void**>(&own.p)), S_OK);
    // This thread now has two visible windows, so the owner is named explicitly.
    ASSERT_EQ(own->put_hwndOwner(LONGLONG(reinterpret_cast<intptr_t>(host))), S_OK);
    LONGLONG handle = 0;
    ASSERT_EQ(own->get_hMenu(&handle), S_OK);
    ASSERT_TRUE(AppendMenuW(reinterpret_cast<HMENU>(intptr_t(handle)), MF_STRING, 57665, "E&xit"));
    std::thread exitClick([] { click("E_xit"); });
    IUnknown* chosen = nullptr;
    EXPECT_EQ(own->show(_variant_t(90L), _variant_t(90L), &chosen), S_OK);
    exitClick.join();
    EXPECT_EQ(xmlOf(chosen), "<item id=\"57665\"><label>E&amp;xit</label></item>");
    if (chosen) chosen->Release();
    // Both references to the page's object are dropped while the browser still exists.
    own.Release();
    object.Clear();
    // `loaded` was declared after the browser and is destroyed before it, so the browser must let
    // go of its event receiver first.
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

}  // namespace
