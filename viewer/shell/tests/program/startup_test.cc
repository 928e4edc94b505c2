// The viewer's start decisions that need no window: the switch at the end
// of the command line, the one-user message, the layout rules of the
// status bar and the splash, and the configured check on a product key
// the user may only read.
#include "session.h"

#include "platform/com/testing/sessionenv.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "viewer/shell/program/splashwindow.h"
#include "viewer/shell/program/startup.h"
#include "viewer/shell/program/statusbar.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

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
