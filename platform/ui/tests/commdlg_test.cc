// The save dialog and the folder browser under Xvfb, keyed and clicked by
// XTest.
#include "platform/ui/commdlg.h"

#include "uitest.h"
#include "xinput.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

class TempFolder {
 public:
  TempFolder() {
    gchar* p = g_dir_make_tmp("lumora-commdlg-XXXXXX", nullptr);
    path_ = p ? p : "";
    g_free(p);
  }
  ~TempFolder() {
    if (!path_.empty()) {
      GSubprocess* rm = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "rm", "-rf", path_.c_str(), nullptr);
      if (rm) {
        g_subprocess_wait(rm, nullptr, nullptr);
        g_object_unref(rm);
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string make(const std::string& relative) const {
    const std::string p = path_ + "/" + relative;
    g_mkdir_with_parents(p.c_str(), 0700);
    return p;
  }

 private:
  std::string path_;
};

// Keys typed into a window the test cannot name: the pointer rests in the
// middle of the screen, where a dialog without owner is centred.
bool atScreenMiddle(uitest::XInput& x) {
  return x.pointAtWindowAt(GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2);
}

TEST(SaveDialog, EscapeCancelsWithoutAnError) {
  char file[260] = "draft";
  OPENFILENAMEW ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrTitle = "Create Zip File";
  ofn.lpstrFilter = "Zip Archive\0*.zip\0";
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(atScreenMiddle(x));
    x.key(XK_Escape);
  });
  EXPECT_FALSE(GetSaveFileNameW(&ofn));
  driver.join();
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_STREQ(file, "draft");
}

// Enter in the name box accepts it: the path with the default extension,
// where its name and extension start, the name alone, the filter in use.
TEST(SaveDialog, EnterAcceptsTheTypedNameWithTheDefaultExtension) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  char file[260] = "draft";
  char title[64] = "";
  OPENFILENAMEW ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = sizeof title;
  ofn.lpstrInitialDir = folder.path().c_str();
  ofn.lpstrDefExt = "opml";
  ofn.lpstrTitle = "Export Feeds";
  ofn.lpstrFilter = "OPML Files\0*.opml\0All Files\0*.*\0";
  ofn.nFilterIndex = 1;
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(atScreenMiddle(x));
    x.key(XK_Return);
  });
  const BOOL accepted = GetSaveFileNameW(&ofn);
  driver.join();
  ASSERT_TRUE(accepted) << CommDlgExtendedError();
  const std::string want = folder.path() + "/draft.opml";
  EXPECT_EQ(std::string(file), want);
  EXPECT_EQ(ofn.nFileOffset, folder.path().size() + 1);
  EXPECT_STREQ(file + ofn.nFileExtension, "opml");
  EXPECT_STREQ(title, "draft.opml");
  EXPECT_EQ(ofn.nFilterIndex, 1u);
  // A save dialog makes no file itself.
  EXPECT_FALSE(g_file_test(want.c_str(), G_FILE_TEST_EXISTS));
}

// A path longer than the caller's buffer is refused, the buffer untouched.
TEST(SaveDialog, AChosenPathLongerThanTheBufferFails) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string deep = folder.make(std::string(40, 'd'));
  char file[24] = "n";
  OPENFILENAMEW ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = deep.c_str();
  std::thread driver([&] {
    uitest::XInput x;
    ASSERT_TRUE(atScreenMiddle(x));
    x.key(XK_Return);
  });
  EXPECT_FALSE(GetSaveFileNameW(&ofn));
  driver.join();
  EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
  EXPECT_STREQ(file, "n");
}

TEST(FileDialog, AWrongStructureSizeFails) {
  OPENFILENAMEW ofn;
  ofn.lStructSize = 12;
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
}

// The browser's callback refuses folders named "removable".
struct BrowseState {
  std::atomic<HWND> browser{nullptr};
  std::string start;
  std::atomic<int> refused{0};
};

int browseCallback(HWND hwnd, UINT message, LPARAM lParam, LPARAM data) {
  auto* s = reinterpret_cast<BrowseState*>(data);
  if (message == BFFM_INITIALIZED) {
    SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, LPARAM(s->start.c_str()));
    s->browser = hwnd;
  } else if (message == BFFM_SELCHANGED) {
    char path[4096];
    const bool ok = SHGetPathFromIDListW(reinterpret_cast<LPCITEMIDLIST>(lParam), path) &&
                    !g_str_has_suffix(path, "/removable");
    SendMessageW(hwnd, BFFM_ENABLEOK, 0, ok);
    if (!ok) ++s->refused;
  }
  return 0;
}

TEST(FolderBrowser, TheCallbackRefusesAFolderAndOkTakesAnother) {
  TempFolder folder;
  const std::string wanted = folder.make("repository/data");
  const std::string refusedPath = folder.make("removable");
  BrowseState state;
  state.start = refusedPath;
  char name[260] = {0};
  BROWSEINFOW info;
  info.lpszTitle = "Please Choose the Repository Location";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE;
  info.lpfn = &browseCallback;
  info.lParam = LPARAM(&state);
  info.pszDisplayName = name;
  std::thread driver([&] {
    ASSERT_TRUE(uitest::waitFor([&] { return state.browser.load() && IsWindowVisible(state.browser); }));
    HWND browser = state.browser;
    HWND ok = GetDlgItem(browser, IDOK);
    EXPECT_GE(state.refused.load(), 1);
    EXPECT_FALSE(IsWindowEnabled(ok));
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(browser));
    x.clickOn(ok);  // refused: nothing happens
    // Selecting the wanted folder before GTK has seen the click would let the click take it.
    ASSERT_TRUE(x.settled());
    EXPECT_TRUE(IsWindowVisible(browser));
    SendMessageW(browser, BFFM_SETSELECTIONW, TRUE, LPARAM(wanted.c_str()));
    ASSERT_TRUE(uitest::waitFor([&] { return IsWindowEnabled(ok) != FALSE; }));
    x.clickOn(ok);
  });
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  driver.join();
  ASSERT_NE(chosen, nullptr);
  char path[4096];
  ASSERT_TRUE(SHGetPathFromIDListW(chosen, path));
  EXPECT_EQ(std::string(path), wanted);
  EXPECT_STREQ(name, "data");
  ILFree(chosen);
}

}  // namespace
