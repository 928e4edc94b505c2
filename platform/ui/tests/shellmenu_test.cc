// The files' context menu over a desktop of fixtures: its entries, opening,
// Open With, Send To (filled on WM_INITMENUPOPUP, shown by name and icon),
// deleting to the trash and for good, and properties through the file
// manager on the bus.
#include "platform/ui/shlobj.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include "desktopfixture.h"
#include "shownmenu.h"
#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Registered before main runs. gtest owns both environments and sets them up in this order, the
// desktop's folders before the display.
const auto* const gDesktop = ::testing::AddGlobalTestEnvironment(new uitest::DesktopEnvironment("ui-shellmenu"));
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

using uitest::DesktopEnvironment;

// "id text" per entry, "-" for a separator, a sub-menu's entries in [].
std::string describe(HMENU menu) {
  // Calls itself for sub-menus, so one string shows the whole tree and a test can compare it at
  // once.
  std::string out;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    char text[256] = {};
    MENUITEMINFOW info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    info.dwTypeData = text;
    // Set anew for each entry, because the call overwrites it with the length of the text.
    info.cch = sizeof text;
    GetMenuItemInfoW(menu, UINT(i), TRUE, &info);
    if (i) out += "|";
    if (info.fType & MFT_SEPARATOR) {
      out += "-";
      continue;
    }
    out += std::to_string(info.wID) + " " + text;
    if (info.hSubMenu) out += " [" + describe(info.hSubMenu) + "]";
  }
  return out;
}

class ShellMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts across the tests of one process, so each gets its own folder and files deleted by one
    // are not missed by another.
    static int n = 0;
    dir_ = DesktopEnvironment::root() + "/files" + std::to_string(++n);
    a_ = dir_ + "/a.txt";
    b_ = dir_ + "/b.txt";
    uitest::writeText(a_, "first\n");
    uitest::writeText(b_, "second\n");
  }
  void TearDown() override {
    // A test that builds a second menu must release the first itself; only the last one is cleaned
    // up here.
    if (menu_) menu_->Release();
    if (popup_) DestroyMenu(popup_);
  }
  // The menu object and its entries from 1000.
  HRESULT build(const std::vector<std::string>& paths, UINT flags = CMF_NORMAL) {
    HRESULT hr = CreateFileContextMenu(paths, &menu_);
    if (FAILED(hr)) return hr;
    popup_ = CreatePopupMenu();
    // Ids start at 1000, so an entry's offset, which invoke and GetCommandString take, is its id
    // less 1000.
    return menu_->QueryContextMenu(popup_, 0, 1000, 10000, flags);
  }
  HMENU sendTo() {
    // A sub-menu's entry has no id of its own and reports -1. Positions 0 and 1 are Open and Open
    // With, so the first sub-menu after them is Send To. A menu built with CMF_VERBSONLY has none
    // and gives null.
    for (int i = 0; i < GetMenuItemCount(popup_); ++i)
      if (GetMenuItemID(popup_, i) == UINT(-1) && GetSubMenu(popup_, i) && i > 1) return GetSubMenu(popup_, i);
    return nullptr;
  }
  HRESULT invoke(UINT offset, DWORD mask = 0, HWND owner = nullptr) {
    CMINVOKECOMMANDINFO info;
    // The offset travels in place of a verb's name, as a number in the pointer's low word.
    info.lpVerb = MAKEINTRESOURCE(int(offset));
    info.fMask = mask;
    info.hwnd = owner;
    return menu_->InvokeCommand(&info);
  }

  std::string dir_, a_, b_;
  IContextMenu2* menu_ = nullptr;
  HMENU popup_ = nullptr;
};

TEST_F(ShellMenu, TheFilesMenuHoldsItsEntriesAndVerbs) {
  // The result is one more than the highest offset taken. It lies far above the 16 of Open With
  // because Send To, still empty here, has its offsets from 64 on reserved before it is filled.
  EXPECT_EQ(build({a_}), HRESULT(165));
  EXPECT_EQ(describe(popup_), "1000 &Open|1003 Open Wit&h [1016 Other Viewer]|-|1004 Se&nd To []|-|1001 &Delete|-|"
                              "1002 P&roperties");
  char verb[256];
  // Offsets 3 and 4 are the sub-menus and 16 is a program under Open With; none of these has a
  // verb's name.
  for (auto [offset, expected] : std::vector<std::pair<UINT, const char*>>{
           {0, "open"}, {1, "delete"}, {2, "properties"}, {3, nullptr}, {4, nullptr}, {16, nullptr}}) {
    const HRESULT hr = menu_->GetCommandString(offset, GCS_VERBA, nullptr, verb, sizeof verb);
    if (expected) {
      EXPECT_EQ(hr, S_OK) << offset;
      EXPECT_STREQ(verb, expected);
    } else {
      EXPECT_EQ(hr, E_INVALIDARG) << offset;
    }
  }
  // "properties" has ten letters and needs eleven bytes with its end.
  EXPECT_EQ(menu_->GetCommandString(2, GCS_VERBA, nullptr, verb, 10), E_INVALIDARG);  // no room for the NUL
}

TEST_F(ShellMenu, VerbsOnlyStopsAfterOpenWith) {
  // The highest offset is 16, the program under Open With, so the result is 17; nothing is
  // reserved for Send To.
  EXPECT_EQ(build({b_, a_}, CMF_VERBSONLY), HRESULT(17));
  EXPECT_EQ(describe(popup_), "1000 &Open|1003 Open Wit&h [1016 Other Viewer]");
}

TEST_F(ShellMenu, OnlyAbsolutePathsOfExistingItemsAreTargets) {
  for (const auto& paths : std::vector<std::vector<std::string>>{
           {}, {"a.txt"}, {dir_ + "/missing.txt"}, {a_, ""}, {a_, "./b.txt"}}) {
    // Starts as a value that is not null, so the check below shows that a failing call clears the
    // pointer itself.
    IContextMenu2* menu = reinterpret_cast<IContextMenu2*>(1);
    EXPECT_EQ(CreateFileContextMenu(paths, &menu), E_INVALIDARG) << paths.size();
    EXPECT_EQ(menu, nullptr);
  }
}

TEST_F(ShellMenu, OpenStartsTheDefaultProgramOnceWithEveryTarget) {
  ASSERT_GE(build({a_, b_}), 0);
  EXPECT_EQ(invoke(0), S_OK);
  // The recorder writes one line per start with each path closed by "|". A single line with both
  // paths means one start for both files.
  EXPECT_EQ(DesktopEnvironment::waitCalls("recorder", 1), std::vector<std::string>{a_ + "|" + b_ + "|"});
  // A folder goes to the folders' program.
  menu_->Release();
  // build overwrites both members, so the first menu is released and destroyed before the second
  // is made.
  menu_ = nullptr;
  DestroyMenu(popup_);
  ASSERT_GE(build({dir_}), 0);
  EXPECT_EQ(invoke(0), S_OK);
  EXPECT_EQ(DesktopEnvironment::waitCalls("folders", 1), std::vector<std::string>{dir_ + "|"});
}

TEST_F(ShellMenu, OpenRefusesWhatRunsCodeAndStartsNothing) {
  const std::string program = dir_ + "/tool.txt";
  // The name says text, but the file is executable and begins as a script, and that decides.
  uitest::writeText(program, "#!/bin/sh\ntouch " + dir_ + "/ran\n", 0755);
  ASSERT_GE(build({a_, program}), 0);
  // The harmless file comes first in the list, and it must not have been opened by the time the
  // second is refused.
  EXPECT_EQ(invoke(0), E_ACCESSDENIED);
  // Every target is checked before anything starts; the other program's
  // start shows that starts of this menu do arrive.
  EXPECT_EQ(invoke(16), S_OK);
  EXPECT_EQ(DesktopEnvironment::waitCalls("other", 1).size(), 1u);
  EXPECT_TRUE(DesktopEnvironment::calls("recorder").empty());
}

TEST_F(ShellMenu, OpenWithStartsTheOtherProgramWithEveryTarget) {
  ASSERT_GE(build({a_, b_}), 0);
  EXPECT_EQ(invoke(16), S_OK);
  EXPECT_EQ(DesktopEnvironment::waitCalls("other", 1), std::vector<std::string>{a_ + "|" + b_ + "|"});
  EXPECT_EQ(invoke(17), E_INVALIDARG);  // no second program
}

TEST_F(ShellMenu, SendToIsFilledOnceAndStartsItsProgramWithTheTargets) {
  ASSERT_GE(build({a_, b_}), 0);
  HMENU sub = sendTo();
  ASSERT_NE(sub, nullptr);
  // The message for the outer menu is not Send To's, so it is passed over with S_FALSE.
  EXPECT_EQ(menu_->HandleMenuMsg(WM_INITMENUPOPUP, WPARAM(popup_), 0), S_FALSE);
  EXPECT_EQ(menu_->HandleMenuMsg(WM_INITMENUPOPUP, WPARAM(sub), 0), S_OK);
  // The entries carry ids but no text, since their names and icons are drawn when the menu is
  // shown.
  EXPECT_EQ(describe(sub), "1064 |1065 |1066 ");
  // A second message for the same sub-menu adds nothing, and the count stays at 3.
  EXPECT_EQ(menu_->HandleMenuMsg(WM_INITMENUPOPUP, WPARAM(sub), 0), S_FALSE);
  EXPECT_EQ(GetMenuItemCount(sub), 3);
  EXPECT_EQ(invoke(65), S_OK);
  EXPECT_EQ(DesktopEnvironment::waitCalls("mail", 1), std::vector<std::string>{a_ + "|" + b_ + "|"});
  EXPECT_EQ(invoke(66), S_FALSE);  // takes no files
  EXPECT_EQ(invoke(67), E_INVALIDARG);
  EXPECT_EQ(invoke(64), S_OK);
  EXPECT_EQ(DesktopEnvironment::waitCalls("archive", 1).size(), 1u);
  EXPECT_TRUE(DesktopEnvironment::calls("nofiles").empty());
}

LRESULT ownerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITMENUPOPUP) {
    // The window's user data holds the menu object. It is set before the menu is tracked, and the
    // window is destroyed before TearDown releases the object.
    auto* menu = reinterpret_cast<IContextMenu2*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    menu->HandleMenuMsg(message, wParam, lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(ShellMenu, TheTrackedSendToShowsNamesAndIconsFilledThroughItsOwner) {
  ASSERT_GE(build({a_}), 0);
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &ownerProc;
  wc.lpszClassName = "ShellMenuOwner";
  RegisterClassExW(&wc);
  HWND owner = CreateWindowExW(0, "ShellMenuOwner", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(owner, GWLP_USERDATA, LONG_PTR(menu_));
  // TrackPopupMenu does not return until the menu closes, so a second thread has to do the
  // clicking through the X server.
  std::thread driver([] {
    std::map<std::string, uitest::ShownEntry> items;
    ASSERT_TRUE(uitest::waitFor([&] {
      items = uitest::shownEntries();
      // The label on screen has "_" where the menu's text has "&" before the underlined letter.
      return items.count("Se_nd To");
    }));
    uitest::XInput x;
    const POINT at = uitest::centreOf(items.at("Se_nd To").rect);
    x.click(at.x, at.y);
    ASSERT_TRUE(uitest::waitFor([&] {
      items = uitest::shownEntries();
      return items.count("Archive") && items.count("Mail Recipient") && items.count("No Files");
    }));
    const uitest::ShownEntry mail = items.at("Mail Recipient");
    EXPECT_EQ(mail.right, "Ctrl+M");
    EXPECT_GT(mail.rightX, (mail.rect.left + mail.rect.right) / 2);
    EXPECT_TRUE(mail.icon);
    EXPECT_TRUE(items.at("Archive").icon);
    const POINT archive = uitest::centreOf(items.at("Archive").rect);
    x.click(archive.x, archive.y);
  });
  // With TPM_RETURNCMD the chosen id is returned and no command is sent to the owner. Archive is
  // the first Send To entry, so its id is 1000 + 64.
  const BOOL chosen = TrackPopupMenu(popup_, TPM_RETURNCMD, 100, 100, 0, owner, nullptr);
  driver.join();
  EXPECT_EQ(chosen, 1064);
  DestroyWindow(owner);
}

// What the compressed folder was given to write.
std::string gArchive;
std::vector<std::string> gArchived;
// Stands in for a zip writer: it only notes the archive's name and the files, so the test can
// check both without an archive being written.
HRESULT recordArchive(const std::string& archive, const std::vector<std::string>& files) {
  gArchive = archive;
  gArchived = files;
  return S_OK;
}

// A new account has no Send To folder: the menu makes it with a compressed
// folder, the desktop, the documents folder and a mail recipient; the
// folders take copies of the targets (a folder with what it holds), the
// mail recipient hands each to the "SendFile" verb registered for every
// file, the compressed folder names an archive beside the first target.
TEST_F(ShellMenu, ANewAccountsSendToCopiesIntoItsFoldersMailsAndCompresses) {
  std::string sendToFolder, documents, desktop;
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_SENDTO, nullptr, 0, sendToFolder), S_OK);
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, documents), S_OK);
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY | CSIDL_FLAG_CREATE, nullptr, 0, desktop), S_OK);
  // The fixtures' folder is put back for the other tests.
  const std::string kept = sendToFolder + ".kept";
  // With the folder moved away the menu finds none, as on a new account.
  ASSERT_EQ(rename(sendToFolder.c_str(), kept.c_str()), 0);
  // Its destructor also runs when an ASSERT leaves the test early, so the fixtures' folder comes
  // back in any case. The four entries go first because rmdir removes only an empty folder, and
  // the kept one can then take its name again.
  struct Restore {
    std::string folder, kept;
    ~Restore() {
      for (const char* name : {"Compressed (zipped) Folder.desktop", "Desktop.desktop", "Documents.desktop",
                               "Mail Recipient.desktop"})
        unlink((folder + "/" + name).c_str());
      rmdir(folder.c_str());
      rename(kept.c_str(), folder.c_str());
    }
  } restore{sendToFolder, kept};
  HKEY verb = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, "Software\\Classes\\*\\shell\\SendFile\\command", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &verb, nullptr),
            ERROR_SUCCESS);
  const std::string command = DesktopEnvironment::root() + "/apps/record " + DesktopEnvironment::root() +
                              "/sendfile.log %f";
  // The size counts the closing NUL, as a REG_SZ value requires.
  RegSetValueExW(verb, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()), DWORD(command.size() + 1));
  RegCloseKey(verb);
  const std::string pictures = dir_ + "/pictures";
  uitest::writeText(pictures + "/one.txt", "one\n");
  ASSERT_GE(build({a_, pictures}), 0);

  WNDCLASSEXW wc;
  wc.lpfnWndProc = &ownerProc;
  wc.lpszClassName = "ShellMenuNewAccountOwner";
  RegisterClassExW(&wc);
  HWND owner =
      CreateWindowExW(0, "ShellMenuNewAccountOwner", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(owner, GWLP_USERDATA, LONG_PTR(menu_));
  std::thread driver([] {
    std::map<std::string, uitest::ShownEntry> items;
    ASSERT_TRUE(uitest::waitFor([&] {
      items = uitest::shownEntries();
      return items.count("Se_nd To");
    }));
    uitest::XInput x;
    const POINT at = uitest::centreOf(items.at("Se_nd To").rect);
    x.click(at.x, at.y);
    // An EXPECT rather than an ASSERT: if the entries never show, the thread must go on to close
    // the menu below, or TrackPopupMenu would keep the test waiting. The message lists the labels
    // that did show.
    EXPECT_TRUE(uitest::waitFor([&] {
      items = uitest::shownEntries();
      return items.count("Compressed (zipped) Folder") && items.count("Desktop") && items.count("Documents") &&
             items.count("Mail Recipient");
    })) << [&] {
      std::string shown;
      for (const auto& [label, entry] : items) shown += "[" + label + "]";
      return shown;
    }();
    if (items.count("Documents")) {
      const POINT documents = uitest::centreOf(items.at("Documents").rect);
      x.click(documents.x, documents.y);
    } else {
      // One Escape for the sub-menu and one for the menu itself.
      x.key(XK_Escape);
      x.key(XK_Escape);
    }
  });
  const BOOL chosen = TrackPopupMenu(popup_, TPM_RETURNCMD, 100, 100, 0, owner, nullptr);
  driver.join();
  DestroyWindow(owner);
  ASSERT_GE(chosen, 1064);
  EXPECT_EQ(describe(sendTo()), "1064 |1065 |1066 |1067 ");

  // The documents folder is reached through the id just chosen on screen, the desktop through its
  // fixed place, offset 65.
  const struct {
    UINT offset;
    std::string folder;
  } copies[] = {{UINT(chosen) - 1000, documents}, {65, desktop}};
  for (const auto& row : copies) {
    EXPECT_EQ(invoke(row.offset), S_OK) << row.folder;
    EXPECT_EQ(uitest::readText(row.folder + "/a.txt"), "first\n") << row.folder;
    EXPECT_EQ(uitest::readText(row.folder + "/pictures/one.txt"), "one\n") << row.folder;
  }
  EXPECT_EQ(invoke(67), S_OK);
  std::vector<std::string> mailed = DesktopEnvironment::waitCalls("sendfile", 2);
  // The verb starts one program per target, and the two may record themselves in either order.
  std::sort(mailed.begin(), mailed.end());
  EXPECT_EQ(mailed, (std::vector<std::string>{a_ + "|", pictures + "|"}));

  EXPECT_EQ(invoke(64), E_NOTIMPL);  // no zip writer in this program
  SetSendToCompressor(&recordArchive);
  // The archive would be named after the first target, a.txt, so a.zip is taken beforehand to
  // force the next free name, "a (2).zip".
  uitest::writeText(dir_ + "/a.zip", "taken");
  EXPECT_EQ(invoke(64), S_OK);
  // The compressor is shared by the whole process, so it is cleared for the tests that follow.
  SetSendToCompressor(nullptr);
  EXPECT_EQ(gArchive, dir_ + "/a (2).zip");
  EXPECT_EQ(gArchived, (std::vector<std::string>{a_, pictures}));
}

// Answers the box "Delete" with the button; the box's question.
std::string answerDelete(int button) {
  HWND box = nullptr;
  // Runs on a thread of its own, since the call that opens the box waits for its answer. If no box
  // shows in time, the text returned fails the caller's comparison.
  if (!uitest::waitFor([&] {
        box = FindWindowW(nullptr, "Delete");
        return box && IsWindowVisible(box);
      }))
    return "(no box)";
  std::string question;
  // The question is a child window of the box, found by its text because its id is not relied on.
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    const std::string t = GetWindowTextString(c);
    if (t.find("Are you sure") != std::string::npos) question = t;
  }
  uitest::XInput x;
  x.clickOn(GetDlgItem(box, button));
  return question;
}

TEST_F(ShellMenu, DeleteAsksOnceAndSendsBothToTheTrash) {
  ASSERT_GE(build({a_, b_}), 0);
  std::string asked;
  std::thread no([&] { asked = answerDelete(IDNO); });
  // Answering no is not an error: the command returns S_OK and both files stay.
  EXPECT_EQ(invoke(1), S_OK);
  // The join comes before asked is read, since the other thread writes it.
  no.join();
  EXPECT_EQ(asked, "Are you sure you want to send these 2 items to the Trash?");
  EXPECT_TRUE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test(b_.c_str(), G_FILE_TEST_EXISTS));

  std::thread yes([&] { asked = answerDelete(IDYES); });
  EXPECT_EQ(invoke(1), S_OK);
  yes.join();
  EXPECT_FALSE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(b_.c_str(), G_FILE_TEST_EXISTS));
  const std::string trash = std::string(getenv("XDG_DATA_HOME")) + "/Trash";
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_TRUE(g_file_test((trash + "/files/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
    // The trash keeps a record beside each file, whose Path line tells where the file is to be
    // restored.
    const std::string info = uitest::readText(trash + "/info/" + name + ".trashinfo");
    EXPECT_NE(info.find("Path=" + dir_ + "/" + name), std::string::npos) << info;
  }
}

TEST_F(ShellMenu, ShiftDeletesForGoodAndAFolderLosesItsLinkNotTheLinkedFile) {
  const std::string folder = dir_ + "/folder", outside = dir_ + "/outside.txt";
  uitest::writeText(folder + "/inner.txt", "inner\n");
  uitest::writeText(outside, "kept\n");
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  // This link leads back to the folder's own parent. A delete that followed it would also take
  // b.txt and the linked file, which the checks below expect to find.
  ASSERT_EQ(symlink(dir_.c_str(), (folder + "/up").c_str()), 0);
  ASSERT_GE(build({folder, a_}), 0);
  std::string asked;
  std::thread yes([&] { asked = answerDelete(IDYES); });
  EXPECT_EQ(invoke(1, CMIC_MASK_SHIFT_DOWN), S_OK);
  yes.join();
  EXPECT_EQ(asked, "Are you sure you want to permanently delete these 2 items?");
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(a_.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(uitest::readText(outside), "kept\n");
  EXPECT_TRUE(g_file_test(b_.c_str(), G_FILE_TEST_EXISTS));
  // Shift must bypass the trash, so no copy may turn up there.
  EXPECT_FALSE(g_file_test((std::string(getenv("XDG_DATA_HOME")) + "/Trash/files/a.txt").c_str(),
                           G_FILE_TEST_EXISTS));
}

TEST(FileOperation, OnlyDeleteIsDoneAndNoConfirmationAsksNothing) {
  const std::string file = DesktopEnvironment::root() + "/quiet.txt";
  uitest::writeText(file, "x");
  // The operation takes a list of paths, each ended by a NUL and the whole by one more, so a
  // single path needs two.
  const std::string from = file + std::string(2, '\0');
  SHFILEOPSTRUCTW op;
  op.wFunc = FO_COPY;
  op.pFrom = from.c_str();
  EXPECT_NE(SHFileOperationW(&op), 0);
  op.wFunc = FO_DELETE;
  // No thread answers a box here, so one that appeared would leave the call waiting.
  op.fFlags = FOF_NOCONFIRMATION;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(ShellMenu, PropertiesGoToTheFileManagerPrimaryFirst) {
  ASSERT_GE(build({b_, a_}), 0);
  // Nothing on the bus can show the properties yet, so the command must report a failure instead
  // of seeming to work.
  EXPECT_FALSE(SUCCEEDED(invoke(2)));  // no file manager yet
  uitest::RecordingFileManager manager;
  ASSERT_TRUE(manager.owned());
  EXPECT_EQ(invoke(2), S_OK);
  // One call carries both files, in the order they were given: b.txt was the first target and
  // stays first although a.txt sorts before it.
  EXPECT_EQ(manager.calls(),
            (std::vector<std::vector<std::string>>{{uitest::fileUri(b_), uitest::fileUri(a_)}}));
}

}  // namespace
