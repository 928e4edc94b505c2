// The reserved folders, over a home of the test's own and a mount table
// given in process.
#include "admin/settings/reservedfolders.h"

#include "platform/win/mounts.h"
#include "runtime/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class ReservedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("reserved-" + std::to_string(getpid()));
    home_ = (base_ / "homes" / "ann").string();
    fs::create_directories(home_ + "/Documents");
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ + "/.local/state").c_str(), 1);
    userRepository_ = home_ + "/.local/share/Brevimark/Lumora";
    systemRepository_ = home_ + "/.local/state/Brevimark/Lumora";
    net_ = (base_ / "net" / "share").string();
    fs::create_directories(net_ + "/docs");
    mounts::setMountInfoForTesting(
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 20 8:17 / " + base_.string() + "/disk rw - ext4 /dev/sdb1 rw\n"
        "40 20 0:50 / " + net_ + " rw - cifs //127.0.0.1/share rw\n");
  }
  void TearDown() override {
    mounts::setMountInfoForTesting(std::nullopt);
    fs::remove_all(base_);
  }
  bool reserved(const std::string& path) { return isReservedFolder(path, userRepository_, systemRepository_); }

  fs::path base_;
  std::string home_, userRepository_, systemRepository_, net_;
};

TEST_F(ReservedFolders, OneTable) {
  const std::string disk = base_.string() + "/disk";
  const std::string program = getExecutableDirectory();
  const struct {
    std::string path;
    bool reserved;
  } cases[] = {
      // The folders that hold the repositories, and the home and its parents.
      {"/", true},
      {"/opt", false},
      // Holding the home, it holds the repositories.
      {base_.parent_path().string(), true},
      {base_.string() + "/homes", true},
      {home_, true},
      {home_ + "/", true},
      {home_ + "/Documents", false},
      {home_ + "/Documents/", false},
      {home_ + "/.config", false},
      {home_ + "/.local", true},
      {home_ + "/.local/share", true},
      {home_ + "/.local/state", true},
      // The repositories and everything below them; their parents hold them.
      {userRepository_, true},
      {userRepository_ + "/", true},
      {userRepository_ + "/mail/x", true},
      {home_ + "/.local/share/Brevimark", true},
      {home_ + "/.local/share/BrevimarkOther", true},
      {home_ + "/.local/state/Brevimark/Lumora/catalogs", true},
      {home_ + "/.local/share/Favorites", false},
      // Trash, and the lost+found and .Trash folders of the path's mount.
      {home_ + "/.local/share/Trash", true},
      {home_ + "/.local/share/Trash/files", true},
      {home_ + "/.local/share/Trash2", true},
      {disk + "/lost+found", true},
      {disk + "/.Trash-1000", true},
      {disk + "/.Trash/1000", true},
      {disk + "/data", false},
      {"/lost+found", true},
      {disk + "/sub/lost+found", false},
      // The operating system's folders (plain prefixes).
      {"/proc/1", true},
      {"/proc", true},
      {"/etc/", true},
      {"/usr/share/doc", true},
      {"/lib64", true},
      {"/srv", false},
      // The program's folder and below.
      {program, true},
      {program + "/sub", true},
      // A network folder only when a repository lies there or below.
      {net_, false},
      {net_ + "/docs", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reserved(c.path), c.reserved) << "'" << c.path << "'";
  EXPECT_TRUE(isReservedFolder(net_, net_ + "/docs/repository", systemRepository_));
  EXPECT_TRUE(isReservedFolder(net_ + "/docs", userRepository_, net_ + "/docs"));
  EXPECT_FALSE(isReservedFolder(net_ + "/docs2", userRepository_, net_ + "/docs/r"));
  // Without repositories only the fixed entries are left.
  EXPECT_FALSE(isReservedFolder("/", "", ""));
  EXPECT_TRUE(isReservedFolder(home_, "", ""));
}

}  // namespace
