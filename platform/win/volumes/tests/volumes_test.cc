// Volumes of optical media and disc images: labels and serial numbers from
// the primary volume descriptor, the drive list of a mount table, listings
// of images and of mounted folders, and members read as files.
#include "platform/win/volumes/volumes.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "runtime/testing/peakmemory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Unix seconds of a UTC time text, as touch -d gets it.
int64_t unixOf(const FILETIME& ft) { return int64_t((fileTimeTicks(ft) - kFileTimeUnixEpoch) / 10000000); }

// Gives each test its own temporary folder holding a small tree and an ISO image made of it, so a
// test may add to the tree, remove the image or make it again without touching the next test.
// Expected values come from the tree as written here or from the image's raw bytes, and are
// compared with what the volume functions report. Asserts in SetUp are fatal: when the folder or
// the image cannot be made, the test body does not run.
class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/volumes-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Copies of image members land below this folder instead of the user's own cache, so a test
    // can look for them there and TearDown removes them with the rest.
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    tree_ = dir_ + "/tree";
    fs::create_directories(tree_ + "/trip");
    fs::create_directories(tree_ + "/A/B");
    fs::create_directories(tree_ + "/empty");
    isoimage::writeFile(tree_ + "/trip/day1.txt", "a walk to the lighthouse\n");
    isoimage::writeFile(tree_ + "/a.b.c", "abc");
    isoimage::writeFile(tree_ + "/README", "read me");
    isoimage::writeFile(tree_ + "/A/B/file.txt", "deep");
    symlink("trip/day1.txt", (tree_ + "/link").c_str());
    // The stamping follows all the writes, since a write would renew the time, and precedes the
    // image, which records the times it finds. touch -h stamps the link itself and not day1.txt
    // behind it. The tests expect this instant as 1087294830.
    for (const char* p : {"/trip/day1.txt", "/a.b.c", "/README", "/A/B/file.txt", "/link"})
      ASSERT_TRUE(isoimage::touch(tree_ + p, "2004-06-15 10:20:30 UTC"));
    image_ = dir_ + "/photos.iso";
    std::string complaint;
    ASSERT_TRUE(isoimage::make(tree_, image_, "PHOTOS_2004", isoimage::kRockRidgeAndJoliet, &complaint))
        << complaint;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The CRC-32 of the 2,048 bytes at sector 16 of `file` after `offset`.
  static DWORD descriptorCrc(const std::string& file, uint64_t offset = 0) {
    const std::string bytes = isoimage::readFile(file);
    // Sector 16 must be there in full: sectors 0 to 16 take 17 * 2048 = 34,816 bytes after the
    // offset. A shorter file yields 0, which is why a caller also checks that the serial number is
    // not 0.
    if (bytes.size() < offset + 17 * 2048) return 0;
    return DWORD(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + offset + 16 * 2048), 2048));
  }

  // Collects a folder's entries through the find functions, keyed by name. The map sorts them, so
  // tests can compare names in a fixed order, and its size counts distinct names. A folder that
  // cannot be opened fails the test and comes back as an empty map.
  std::map<std::string, WIN32_FIND_DATAW> list(const std::string& folder) {
    std::map<std::string, WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW((folder + "/*.*").c_str(), &data);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << folder << " " << GetLastError();
    if (h == INVALID_HANDLE_VALUE) return entries;
    // FindFirstFileW has already filled in the first entry, so it is stored before FindNextFileW
    // is asked for another.
    do entries[data.cFileName] = data;
    while (FindNextFileW(h, &data));
    // The end of a listing and an error both make FindNextFileW return false; the code tells them
    // apart. It is read before FindClose, which could set another.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return entries;
  }

  std::string dir_, tree_, image_;
};

TEST_F(Volumes, AnImageGivesTheLabelAndTheCrcOfItsDescriptor) {
  // The root is accepted with and without its trailing slash.
  for (const std::string& root : {image_ + "/", image_}) {
    std::string label, fsName;
    DWORD serial = 0, length = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(root.c_str(), &label, &serial, &length, &flags, &fsName)) << root;
    EXPECT_EQ(label, "PHOTOS_2004");
    EXPECT_EQ(serial, descriptorCrc(image_));
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(fsName, "CDFS");
    EXPECT_EQ(GetDriveTypeW(root.c_str()), DRIVE_CDROM);
  }
  // The same label over another tree is another descriptor.
  isoimage::writeFile(tree_ + "/extra.txt", "more");
  // Label and volume date equal those of the first image, so the serial numbers can differ only
  // through what the extra file changes in the descriptor.
  const std::string other = dir_ + "/other.iso";
  ASSERT_TRUE(isoimage::make(tree_, other, "PHOTOS_2004"));
  std::string label;
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(other.c_str(), &label, &serial, nullptr, nullptr, nullptr));
  EXPECT_EQ(label, "PHOTOS_2004");
  EXPECT_EQ(serial, descriptorCrc(other));
  EXPECT_NE(serial, descriptorCrc(image_));
}

TEST_F(Volumes, WhatIsNoMediumFailsWithItsCode) {
  // 40,000 bytes reach past the 34,816 needed for sector 16, so this file is refused for its
  // contents; README, with 7 bytes, is refused for its length.
  isoimage::writeFile(dir_ + "/text.txt", std::string(40000, 'x'));
  struct Case {
    std::string root;
    DWORD error;
  } cases[] = {
      {dir_ + "/text.txt/", ERROR_UNRECOGNIZED_VOLUME},  // long enough, but no descriptor
      {tree_ + "/README", ERROR_UNRECOGNIZED_VOLUME},   // too short
      {tree_ + "/", ERROR_DIR_NOT_ROOT},
      {dir_ + "/missing.iso", ERROR_FILE_NOT_FOUND},
      {"relative/", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    // The marker shows that a failing call leaves the caller's label as it was. Clearing the last
    // error beforehand keeps the previous case's code from passing for this one's.
    std::string label = "left";
    SetLastError(0);
    EXPECT_FALSE(GetVolumeInformationW(c.root.c_str(), &label, nullptr, nullptr, nullptr, nullptr)) << c.root;
    EXPECT_EQ(GetLastError(), c.error) << c.root;
    EXPECT_EQ(label, "left");
    EXPECT_EQ(GetDriveTypeW(c.root.c_str()), DRIVE_NO_ROOT_DIR) << c.root;
  }
  // rfind with position 0 matches only at the start, so this message may go on after the quoted
  // sentence, while the next one must match in full.
  EXPECT_EQ(win32ErrorMessage(ERROR_UNRECOGNIZED_VOLUME).rfind("The volume does not contain a recognized file system.", 0), 0u);
  EXPECT_EQ(win32ErrorMessage(ERROR_DIR_NOT_ROOT), "The directory is not a subdirectory of the root directory.");
}

TEST_F(Volumes, MountsOfATableGiveTheirImagesVolumes) {
  // A disc in /dev/sr0, an image mounted through loop3 at an offset inside
  // its file, a disc without an ISO 9660 descriptor, and a hard disk.
  const std::string dev = dir_ + "/dev", sys = dir_ + "/sys";
  fs::create_directories(dev);
  fs::create_directories(sys + "/block/loop3/loop");
  fs::copy_file(image_, dev + "/sr0");
  // Twenty sectors of zeros are long enough to hold sector 16, so the failure expected below comes
  // from the missing descriptor and not from a short read.
  isoimage::writeFile(dev + "/sr1", std::string(20 * 2048, '\0'));
  const std::string shifted = dir_ + "/shifted.img";
  // The image starts 8,192 bytes into the file, the same number the offset file below gives. Its
  // descriptor is therefore at 8192 + 16 * 2048 = 40,960; reading at 32,768 would miss it.
  isoimage::writeFile(shifted, std::string(8192, 'j') + isoimage::readFile(image_));
  isoimage::writeFile(sys + "/block/loop3/loop/backing_file", shifted + "\n");
  isoimage::writeFile(sys + "/block/loop3/loop/offset", "8192\n");
  // The System object carries the mount table as text and the folders standing for /dev and /sys,
  // so the results do not depend on what is mounted on the machine running the test.
  volumes_detail::System system;
  system.devFolder = dev;
  system.sysFolder = sys;
  system.mountInfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "90 22 11:0 / /media/u/PHOTOS\\0402004 ro,nosuid shared:50 - iso9660 /dev/sr0 ro,uid=1000\n"
      "91 22 7:3 / /media/u/IMG ro,nosuid shared:51 - iso9660 /dev/loop3 ro\n"
      "92 22 11:1 / /media/u/EMPTY ro shared:52 - udf /dev/sr1 ro\n"
      "broken line\n";
  // Both iso9660 and udf mounts count as optical drives, in table order and with a trailing slash.
  // The ext4 line and the broken line are passed over, and the table's \040 is decoded to a space.
  EXPECT_EQ(volumes_detail::opticalDrives(system),
            (std::vector<std::string>{"/media/u/PHOTOS 2004/", "/media/u/IMG/", "/media/u/EMPTY/"}));
  const DWORD crc = descriptorCrc(image_);
  for (const std::string root : {"/media/u/PHOTOS 2004/", "/media/u/IMG/", "/media/u/IMG"}) {
    std::string label;
    DWORD serial = 0;
    EXPECT_EQ(volumes_detail::volumeInformation(system, root, &label, &serial), ERROR_SUCCESS) << root;
    EXPECT_EQ(label, "PHOTOS_2004") << root;
    EXPECT_EQ(serial, crc) << root;
  }
  std::string label;
  DWORD serial = 0;
  // Being listed as a drive does not promise a readable volume: the udf disc has no ISO 9660
  // descriptor. The root folder on the hard disk gets the same code.
  EXPECT_EQ(volumes_detail::volumeInformation(system, "/media/u/EMPTY/", &label, &serial),
            ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(volumes_detail::volumeInformation(system, "/", &label, &serial), ERROR_UNRECOGNIZED_VOLUME);
  // The fake /dev has no loop3, so the volume can be read only through the backing file named in
  // the fake /sys. With that file gone, the lookup reports it as not found.
  fs::remove(shifted);
  EXPECT_EQ(volumes_detail::volumeInformation(system, "/media/u/IMG/", &label, &serial), ERROR_FILE_NOT_FOUND);
}

TEST_F(Volumes, AnImageListsItsRockRidgeNamesAndTimes) {
  auto root = list(image_);
  for (const char* name : {".", "..", "trip", "a.b.c", "README", "A", "empty", "link"})
    EXPECT_TRUE(root.count(name)) << name;
  // Six entries of the tree's root plus "." and "..".
  EXPECT_EQ(root.size(), 8u);
  EXPECT_TRUE(root["trip"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(root["README"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(root["README"].dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(root["README"].nFileSize, 7u);
  EXPECT_TRUE(root["link"].isLink);
  EXPECT_FALSE(root["README"].isLink);
  EXPECT_EQ(unixOf(root["README"].ftLastWriteTime), 1087294830);  // 2004-06-15 10:20:30 UTC
  EXPECT_EQ(unixOf(root["README"].ftLastAccessTime), 1087294830);
  auto trip = list(image_ + "/trip");
  EXPECT_TRUE(trip.count("day1.txt"));
  EXPECT_EQ(unixOf(trip["day1.txt"].ftLastWriteTime), 1087294830);
  EXPECT_EQ(list(image_ + "/A/B").count("file.txt"), 1u);
  EXPECT_EQ(list(image_ + "/empty").size(), 2u);  // "." and ".."

  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW((image_ + "/nowhere/*").c_str(), &data), INVALID_HANDLE_VALUE);
  // The folder does hold a .txt file, yet the pattern is refused: a mask that selects by extension
  // is an invalid parameter here and does not give a filtered listing.
  EXPECT_EQ(FindFirstFileW((image_ + "/trip/*.txt").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The address of a local variable was never handed out by FindFirstFileW, so closing it must
  // fail with a code and leave the variable alone.
  EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(&data)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Rock Ridge names that are no single file name ("..", one holding "/" or
// a NUL) or that hold control characters are left out of the listing, and
// so cannot be opened either; the other names of the folder are listed.
TEST_F(Volumes, AnImageListsNoNameThatLeadsElsewhere) {
  const std::string tree = dir_ + "/hostile";
  fs::create_directories(tree);
  // Both names of a pair have the same length because the patch overwrites bytes in place and
  // refuses any other length. The explicit 13 keeps the NUL inside its string: 6 letters, the NUL
  // and 6 more characters. The literal with \x9b is split so that the digits 31 are not read as
  // part of the hex escape.
  const struct {
    std::string made;     // the name the image is made with
    std::string patched;  // the name its record then holds, of the same length
  } names[] = {
      {"escape-one-up", "../../victimx"},
      {"slashed-namex", "tmp/victim.xy"},
      {"nul-in-namexy", std::string("victim\0.qzarc", 13)},
      {"dd", ".."},
      {"e", "."},
      // Control characters would forge lines of shadow files and logs.
      {"newline-name", "new\nline.txt"},
      {"escape-namexy", "\x1b[2Jwiped.txt"},
      {"csi-namex", "c\xc2\x9b" "31mred"},
      {"del-name", "del\x7fname"},
  };
  // The files get harmless names first, since a folder on disk could not hold files named "..",
  // "." or with a slash or NUL in them.
  for (const auto& n : names) isoimage::writeFile(tree + "/" + n.made, "x");
  isoimage::writeFile(tree + "/kept.txt", "kept");
  // A tab is allowed in a Linux file name, so this one needs no patch. It is a control character
  // all the same, and the expected listing leaves it out.
  isoimage::writeFile(tree + "/tab\tname", "kept");
  const std::string image = dir_ + "/hostile.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "HOSTILE"));
  for (const auto& n : names) ASSERT_TRUE(isoimage::patchRockRidgeName(image, n.made, n.patched)) << n.made;
  std::vector<std::string> listed;
  for (const auto& [name, data] : list(image)) listed.push_back(name);
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "kept.txt"}));
  DWORD error = 0;
  EXPECT_FALSE(volumes::openMediumFile(image, image + "/tmp/victim.xy", &error));
}

// The length of a directory record is a single byte, at most 255, and 33 bytes of it come before
// the name. With 33 + 250 = 283, the long file name cannot fit in the record itself.
TEST_F(Volumes, LongRockRidgeNamesAreListedWhole) {
  // Names this long go on in a continuation area of their record.
  const std::string longFile(250, 'f'), longFolder(200, 'd');
  const std::string tree = dir_ + "/long";
  fs::create_directories(tree + "/" + longFolder);
  isoimage::writeFile(tree + "/" + longFile, "long file");
  isoimage::writeFile(tree + "/" + longFolder + "/inner.txt", "inner");
  const std::string image = dir_ + "/long.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "LONG"));
  auto root = list(image);
  EXPECT_TRUE(root.count(longFile));
  EXPECT_TRUE(root.count(longFolder));
  // The long folder name must also work as part of a path, both for listing and for opening a
  // member, and not just appear in its parent's listing.
  EXPECT_EQ(list(image + "/" + longFolder).count("inner.txt"), 1u);
  DWORD error = 0;
  auto member = volumes::openMediumFile(image, image + "/" + longFolder + "/inner.txt", &error);
  ASSERT_TRUE(member) << error;
  EXPECT_EQ(isoimage::readFile(member->path()), "inner");
  member = volumes::openMediumFile(image, image + "/" + longFile, &error);
  ASSERT_TRUE(member) << error;
  EXPECT_EQ(isoimage::readFile(member->path()), "long file");
}

// Continuation areas that name themselves again, each as long as 4,096
// sectors: the folder is listed in a bounded memory, its records under the
// names the image's other tables give them.
TEST_F(Volumes, ContinuationsThatLoopCostABoundedAmount) {
  const std::string tree = dir_ + "/loop";
  fs::create_directories(tree);
  // The number in front keeps the names distinct, and at 241 or 242 characters each is too long
  // for its record, so each needs a continuation entry to patch.
  for (int i = 0; i < 40; ++i) isoimage::writeFile(tree + "/" + std::to_string(i) + std::string(240, 'n'), "x");
  // Room for the long areas to be read inside the image.
  isoimage::writeFile(tree + "/padding.bin", std::string(9 << 20, '\0'));
  const std::string image = dir_ + "/loop.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "LOOP"));
  // Each area is made 4096 * 2048 bytes long, 8 MiB, which fits in the 9 MiB of padding. Without a
  // patched entry the memory check below would prove nothing, hence the assert.
  ASSERT_GT(isoimage::loopContinuations(image, 4096 * 2048), 0);
  // The peak is reset after the image has been made and patched, because that work holds the whole
  // image in memory and would hide what the listing takes.
  memtest::resetPeak();
  const long before = memtest::peakKb();
  const auto root = list(image);
  // Keeping one 8 MiB area for each of the 40 long names would take 320 MiB, far above the 64 MiB
  // allowed here.
  EXPECT_LT(memtest::peakKb() - before, 64 * 1024) << "kB";
  // "." and "..", the 40 long names and the padding file.
  EXPECT_EQ(root.size(), 2u + 40u + 1u);
  for (const auto& [name, data] : root) EXPECT_LE(name.size(), 255u) << name.substr(0, 40);
}

TEST_F(Volumes, WithoutRockRidgeTheJolietOrThePlainNamesAreListed) {
  const std::string joliet = dir_ + "/joliet.iso", plain = dir_ + "/plain.iso";
  // Neither Joliet nor plain ISO 9660 can store a symbolic link, so it is taken out before these
  // images are made.
  fs::remove(tree_ + "/link");
  ASSERT_TRUE(isoimage::make(tree_, joliet, "J", isoimage::kJolietOnly));
  ASSERT_TRUE(isoimage::make(tree_, plain, "P", isoimage::kPlain));
  auto j = list(joliet);
  EXPECT_TRUE(j.count("README") && j.count("a.b.c") && j.count("trip")) << j.size();
  EXPECT_EQ(list(joliet + "/trip").count("day1.txt"), 1u);
  auto p = list(plain);
  // Plain ISO 9660 names have one dot at most, so the first dot of a.b.c turns into an underscore.
  // The names are expected in lower case, README included.
  EXPECT_TRUE(p.count("readme") && p.count("a_b.c") && p.count("trip")) << p.size();
  EXPECT_EQ(list(plain + "/trip").count("day1.txt"), 1u);
}

TEST_F(Volumes, RecordTimesAreTheSameInstantInEveryTimeZone) {
  // Without Rock Ridge the directory record's own time is the only one.
  const std::string joliet = dir_ + "/joliet.iso";
  fs::remove(tree_ + "/link");
  ASSERT_TRUE(isoimage::make(tree_, joliet, "J", isoimage::kJolietOnly));
  // The value is copied at once because setenv may invalidate the pointer getenv returned. The
  // pointer is afterwards used only to tell whether TZ was set at all, which decides between
  // restoring and unsetting it.
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  // The zones lie on both sides of UTC, and Adelaide is off by a half hour, so an error in whole
  // hours and one in the sign would both show. The image is made once, before the loop, so only
  // the reading side sees the change.
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York", "Australia/Adelaide"}) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value before the image is listed.
    tzset();
    auto root = list(joliet);
    EXPECT_EQ(unixOf(root["README"].ftLastWriteTime), 1087294830) << zone;
    EXPECT_EQ(unixOf(list(joliet + "/trip")["day1.txt"].ftLastWriteTime), 1087294830) << zone;
  }
  // The checks in the loop are EXPECTs, so a failing zone does not return early and the process
  // gets its own time zone back for later tests.
  if (before) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The same tree read straight from disk must give the same eight entries as its image, with the
// link reported as a link and the stamped times unchanged.
TEST_F(Volumes, AMountedFolderIsListedWithoutFollowingLinks) {
  auto root = list(tree_);
  EXPECT_EQ(root.size(), 8u);
  EXPECT_TRUE(root["link"].isLink);
  EXPECT_FALSE(root["link"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(root["A"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(unixOf(root["a.b.c"].ftLastWriteTime), 1087294830);
}

TEST_F(Volumes, AnImageMemberIsAPrivateCopyWhileItIsHeld) {
  // A copy folder that no process holds is swept away on the first copy.
  const std::string temp = dir_ + "/cache/Brevimark/Lumora/temp";
  fs::create_directories(temp + "/arcDEAD");
  isoimage::writeFile(temp + "/arcDEAD/left.txt", "stale");
  std::string copyPath, samePath;
  {
    DWORD error = 0;
    auto member = volumes::openMediumFile(image_ + "/", image_ + "/trip/day1.txt", &error);
    ASSERT_TRUE(member) << error;
    copyPath = member->path();
    // The copy lies in a folder whose name starts with "arc" below temp, under the member's own
    // file name, so a program opening it sees the name it had on the disc.
    EXPECT_EQ(copyPath.rfind(temp + "/arc", 0), 0u) << copyPath;
    EXPECT_EQ(fs::path(copyPath).filename(), "day1.txt");
    EXPECT_EQ(isoimage::readFile(copyPath), "a walk to the lighthouse\n");
    struct stat st{};
    ASSERT_EQ(stat(copyPath.c_str(), &st), 0);
    // The copy can be read by its owner alone and written by nobody.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_FALSE(fs::exists(temp + "/arcDEAD"));
    auto deep = volumes::openMediumFile(image_, image_ + "/A/B/file.txt", &error);
    ASSERT_TRUE(deep) << error;
    EXPECT_EQ(isoimage::readFile(deep->path()), "deep");
    // The same member held twice: two copies under its name.
    auto same = volumes::openMediumFile(image_, image_ + "/trip/day1.txt", &error);
    ASSERT_TRUE(same) << error;
    samePath = same->path();
    EXPECT_NE(samePath, copyPath);
    EXPECT_EQ(fs::path(samePath).filename(), "day1.txt");
    EXPECT_EQ(isoimage::readFile(samePath), "a walk to the lighthouse\n");
    // Releasing one holder deletes its copy together with the folder around it; the other holder's
    // copy of the same member must stay readable.
    same.reset();
    EXPECT_FALSE(fs::exists(fs::path(samePath).parent_path())) << samePath;
    EXPECT_EQ(isoimage::readFile(copyPath), "a walk to the lighthouse\n");
  }
  // Leaving the block destroyed the last holder of this copy, and the file went with it.
  EXPECT_FALSE(fs::exists(copyPath));

  // The image made again at its path: its new contents, not the kept ones.
  isoimage::writeFile(tree_ + "/trip/day1.txt", "a sail to the island\n");
  fs::remove(image_);
  std::string complaint;
  ASSERT_TRUE(isoimage::make(tree_, image_, "PHOTOS_2004", isoimage::kRockRidgeAndJoliet, &complaint)) << complaint;
  // The process's folder removed from outside (the tray's start-up sweep):
  // the next copy is made in a new one.
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().rfind("arc", 0) == 0) fs::remove_all(entry.path());
  {
    DWORD error = 0;
    auto member = volumes::openMediumFile(image_ + "/", image_ + "/trip/day1.txt", &error);
    ASSERT_TRUE(member) << error;
    EXPECT_EQ(isoimage::readFile(member->path()), "a sail to the island\n");
  }

  // The first two paths would lead to a real member if they were normalised, but ".." and an empty
  // part are refused as written. A path outside the image and a link inside it are denied too,
  // while a folder or a missing name counts as not found.
  struct Case {
    std::string path;
    DWORD error;
  } refused[] = {
      {image_ + "/trip/../README", ERROR_ACCESS_DENIED},
      {image_ + "//README", ERROR_ACCESS_DENIED},
      {tree_ + "/README", ERROR_ACCESS_DENIED},
      {image_ + "/link", ERROR_ACCESS_DENIED},
      {image_ + "/trip", ERROR_FILE_NOT_FOUND},
      {image_ + "/trip/day2.txt", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : refused) {
    DWORD error = 0;
    EXPECT_FALSE(volumes::openMediumFile(image_ + "/", c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

// For a mounted folder no copy is made: the member is the file itself, given by its canonical path
// with links resolved. That is why releasing it must not delete anything.
TEST_F(Volumes, AMountedMemberIsItsCheckedPath) {
  DWORD error = 0;
  auto member = volumes::openMediumFile(tree_ + "/", tree_ + "/trip/day1.txt", &error);
  ASSERT_TRUE(member) << error;
  EXPECT_EQ(member->path(), fs::canonical(tree_ + "/trip/day1.txt").string());
  // A link inside the medium is followed; one that leaves it is refused.
  auto linked = volumes::openMediumFile(tree_ + "/", tree_ + "/link", &error);
  ASSERT_TRUE(linked) << error;
  EXPECT_EQ(linked->path(), fs::canonical(tree_ + "/trip/day1.txt").string());
  symlink("/etc/hostname", (tree_ + "/out").c_str());
  EXPECT_FALSE(volumes::openMediumFile(tree_ + "/", tree_ + "/out", &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  // A folder is denied here, unlike in an image, where asking for one gives ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(volumes::openMediumFile(tree_ + "/", tree_ + "/trip", &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  // The member of a mount stays in place when released.
  member.reset();
  EXPECT_TRUE(fs::exists(tree_ + "/trip/day1.txt"));
}

}  // namespace

namespace {

TEST_F(Volumes, DriveTypesOfTheMountPoints) {
  const std::string sys = dir_ + "/sys";
  fs::create_directories(sys + "/class/block/sdb");
  // A partition's entry is a link into its disk's folder, as in sysfs.
  fs::create_directories(sys + "/class/block/sdb/sdb1");
  fs::create_directory_symlink("sdb/sdb1", sys + "/class/block/sdb1");
  // The flag exists only in the disk's folder. For the stick mounted from sdb1 it is reached by
  // following the partition's link to sdb/sdb1 and going up one level to sdb.
  isoimage::writeFile(sys + "/class/block/sdb/removable", "1\n");
  // The partitions sda1, sda2 and sda3 of the table have no entry in this fake /sys, and their
  // mounts are still expected to be fixed drives.
  fs::create_directories(sys + "/class/block/sda");
  isoimage::writeFile(sys + "/class/block/sda/removable", "0\n");
  volumes_detail::System system;
  system.sysFolder = sys;
  system.mountInfo =
      "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "21 20 8:2 / /data rw - ext4 /dev/sda2 rw\n"
      "22 20 8:17 / /media/ann/STICK rw - vfat /dev/sdb1 rw\n"
      "23 20 11:0 / /media/ann/DISC ro - iso9660 /dev/sr0 ro\n"
      "24 20 0:50 / /mnt/share rw - cifs //127.0.0.1/share rw\n"
      "25 20 0:51 / /mnt/nfs rw - nfs4 srv:/x rw\n"
      "26 20 0:52 / /run/user rw - tmpfs tmpfs rw\n"
      "27 20 8:3 / /mnt/a\\040b rw - ext4 /dev/sda3 rw\n";
  // Only a mount point itself has a type, with or without a trailing slash: /data/sub lies inside
  // a mount and /mnt merely above some, so both give DRIVE_NO_ROOT_DIR. A tmpfs is a mount but
  // neither disk nor network share, hence DRIVE_UNKNOWN, and "/mnt/a b" is found by the decoded
  // form of the table's \040.
  const struct {
    const char* root;
    UINT type;
  } cases[] = {
      {"/", DRIVE_FIXED},
      {"/data", DRIVE_FIXED},
      {"/data/", DRIVE_FIXED},
      {"/data/sub", DRIVE_NO_ROOT_DIR},
      {"/media/ann/STICK", DRIVE_REMOVABLE},
      {"/media/ann/DISC/", DRIVE_CDROM},
      {"/mnt/share", DRIVE_REMOTE},
      {"/mnt/share/docs", DRIVE_NO_ROOT_DIR},
      {"/mnt/nfs/", DRIVE_REMOTE},
      {"/run/user", DRIVE_UNKNOWN},
      {"/mnt/a b", DRIVE_FIXED},
      {"/mnt", DRIVE_NO_ROOT_DIR},
      {"", DRIVE_NO_ROOT_DIR},
  };
  for (const auto& c : cases) EXPECT_EQ(volumes_detail::driveType(system, c.root), c.type) << c.root;
}

}  // namespace
