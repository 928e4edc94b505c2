// The viewer's start decisions that need no window: the switch at the end
// of the command line, the one-user message, the layout rules of the
// status bar and the splash, and the configured check on a product key
// the user may only read.
#include "session.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"
#include "platform/ui/dialog.h"
#include "platform/win/window.h"
#include "settings/qorproperties.h"
#include "skin/selectedskin.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "viewer/shell/program/splashwindow.h"
#include "viewer/shell/program/startup.h"
#include "viewer/shell/program/statusbar.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

using viewerstartup::Switch;

TEST(SwitchScan, OnlyTheLastThingOnTheLineCounts) {
  const struct {
    const char* line;
    Switch expected;
  } rows[] = {
      {"/querybar", Switch::QueryBar},
      {"/querybar /x", Switch::None},
      {"-QUERYBAR", Switch::QueryBar},
      {"-querybar", Switch::QueryBar},
      {"-Embedding", Switch::Embedding},
      {"/Automation", Switch::Automation},
      {"/viewer", Switch::None},
      {"/RegServer", Switch::RegServer},
      {"-unregserver", Switch::UnregServer},
      {"/home/me/streams/Work.qzs", Switch::None},
      {"\"/home/me/my-streams/Work.qzs\"", Switch::None},
      {"/home/me/Work.qzs /querybar", Switch::QueryBar},
      {"", Switch::None},
      {"/", Switch::None},
  };
  for (const auto& row : rows) EXPECT_EQ(viewerstartup::scanCommandLine(row.line), row.expected) << row.line;
}

TEST(OneUserMessage, NamesTheConfiguringUser) {
  const std::string head = "Currently Brevimark Lumora can only be used by one user on this computer.\n";
  EXPECT_EQ(viewerstartup::oneUserMessage("ann", "OFFICE"), head + "OFFICE\\ann has already configured Lumora.");
  EXPECT_EQ(viewerstartup::oneUserMessage("ann", ""), head + "ann has already configured Lumora.");
  EXPECT_EQ(viewerstartup::oneUserMessage("", "OFFICE"), head + "Another user has already configured Lumora.");
}

TEST(SkinMessage, NamesTheSkin) {
  EXPECT_EQ(viewerstartup::skinMessage("Plum"),
            "Error: The selected skin: Plum cannot be loaded. Brevimark Lumora will proceed without using a skin.");
}

TEST(StatusBarLayout, PartEdgesFollowTheParentsWidth) {
  int edges[3];
  CStatusBar::partEdges(835, edges);
  EXPECT_EQ(edges[0], 320);
  EXPECT_EQ(edges[1], 800);
  EXPECT_EQ(edges[2], 820);
  CStatusBar::partEdges(36, edges);
  EXPECT_EQ(edges[0], 0);
  EXPECT_EQ(edges[1], 1);
  EXPECT_EQ(edges[2], 21);
}

TEST(SplashLayout, ThePictureAndTitleOfA314By103Picture) {
  const CSplashWindow::Layout l = CSplashWindow::layout(400, 240, 314, 103);
  EXPECT_EQ(l.picture.x, 43);
  EXPECT_EQ(l.picture.y, 18);
  EXPECT_EQ(l.title.top, 135);
  EXPECT_EQ(l.title.bottom, 153);
  EXPECT_EQ(l.title.left, 2);
  EXPECT_EQ(l.title.right, 398);
  // Without a picture height the title moves up.
  EXPECT_EQ(CSplashWindow::layout(400, 240, 314, 0).title.top, 32);
}

// The user may read the product key but not write it: the installation
// still counts as configured, as the key says.
TEST(Configured, AProductKeyTheUserMayOnlyReadStillSaysConfigured) {
  // The session's system settings name a user; this row is about the key.
  ASSERT_TRUE(registrykey_detail::productKeySaysConfigured());
  const std::string hive = folders::registry() + "/machine.db";
  ASSERT_TRUE(std::filesystem::exists(hive)) << hive;
  struct stat before {};
  ASSERT_EQ(stat(hive.c_str(), &before), 0);
  ASSERT_EQ(chmod(hive.c_str(), before.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)), 0);
  HKEY key = nullptr;
  const LSTATUS readWrite =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, getProductRegistryPath().c_str(), 0, KEY_READ | KEY_WRITE, &key);
  if (readWrite == ERROR_SUCCESS) RegCloseKey(key);
  const bool configured = registrykey_detail::productKeySaysConfigured();
  chmod(hive.c_str(), before.st_mode);
  // Opening it for writing as well fails, which sent such a user to the
  // wizard at every start.
  EXPECT_EQ(readWrite, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(configured);
}

// Mend: a selected skin whose description reads but is damaged ends no
// program at its start: none loads, and no box is shown, as for any
// exception while the skin loads; a missing skin still tells the user.
TEST(SelectedSkin, ADamagedDescriptionLoadsNoneAndShowsNothing) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) >= 0, true);
  const std::string skins = bustest::SessionEnvironment::root() + "/damaged-skins";
  struct Case {
    const char* name;
    const char* description;
    const char* box;
  };
  const std::string missing = Kivels::skinFailureMessage("Absent");
  const Case cases[] = {
      {"Nameless", "<skin><controls><image resource='r' segment='a'/></controls></skin>", ""},
      {"Colourless", "<skin><resources><resource name='r' location='x.bmp'/></resources></skin>", ""},
      {"Placeless", "<skin><resources><resource name='r' transparency-color='0,0,0'/></resources></skin>", ""},
      {"Absent", nullptr, missing.c_str()},
  };
  IqorPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  for (const Case& c : cases) {
    if (c.description) {
      std::filesystem::create_directories(skins + "/" + c.name);
      bustest::writeFile(skins + "/" + c.name + "/skin.xml", c.description);
    }
    ASSERT_EQ(user->setXPath("/", _variant_t("<properties><skins enabled='true' selected='" + std::string(c.name) +
                                             "'/></properties>")),
              S_OK);
    // A box the load shows is answered here and its text kept: the load
    // returns only once it is gone, so its end says whether one came.
    std::atomic<bool> done{false};
    std::string box;
    const DWORD thread = GetCurrentThreadId();
    std::thread answer([&] {
      while (!done) {
        struct Found {
          HWND box = nullptr;
        } found;
        EnumThreadWindows(
            thread,
            [](HWND w, LPARAM p) -> BOOL {
              char title[128] = {};
              GetWindowTextW(w, title, sizeof title);
              if (std::string(title) != "Brevimark Lumora" || !GetDlgItem(w, 0xFFFF)) return TRUE;
              reinterpret_cast<Found*>(p)->box = w;
              return FALSE;
            },
            LPARAM(&found));
        if (found.box) {
          box = GetDlgItemTextString(found.box, 0xFFFF);
          PostMessageW(found.box, WM_COMMAND, IDOK, 0);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Kivels::CKivel skin(skins);
    bool loaded = true;
    try {
      loaded = Kivels::loadSelectedSkin(skin);
    } catch (...) {
      ADD_FAILURE() << c.name << ": the load let an exception out";
    }
    done = true;
    answer.join();
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_FALSE(skin.isLoaded()) << c.name;
    EXPECT_EQ(box, c.box) << c.name;
  }
  CoUninitialize();
}
