// Opening archived documents of a real disc image through the volumes
// layer, from shadow files that the archiver's medium walk wrote: the
// member kept as a read-only copy that outlives the call (and the layer's
// sweep of dead copies), the insert prompt once the image is moved away,
// a mounted medium of a (fixture) mount table searched first, and members
// that are no regular file of the image refused.
#include "archiver/mediaripper.h"
#include "platform/com/com.h"
#include "platform/win/kernel.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/files.h"
#include "shell/openarchive.h"
#include "shell/shellcommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace qorshell {
namespace {

namespace fs = std::filesystem;

const char kText[] = "archived words\n";
const char kUnable[] = "Unable to open the requested file.";

// Each test starts from a shadow file that the real archiver wrote for a small disc image made
// here. openArchive() is then run with the drive list, the message box and the launch call
// replaced, so a test scripts the answers in answers_ and reads what happened from boxes_, types_
// and opened_.
class ArchiveImage : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    dir_ = createTempDirectory({}, std::string("shi"));
    ASSERT_FALSE(dir_.empty());
    tree_ = dir_ + "/tree";
    fs::create_directories(tree_ + "/trip");
    isoimage::writeFile(tree_ + "/trip/day 1.txt", kText);
    isoimage::writeFile(tree_ + "/notes.txt", "other");
    symlink("notes.txt", (tree_ + "/link.txt").c_str());
    image_ = dir_ + "/holidays.iso";
    std::string complaint;
    ASSERT_TRUE(isoimage::make(tree_, image_, "HOLIDAYS", isoimage::kRockRidgeAndJoliet, &complaint))
        << complaint;
    // Label and serial are read back from the finished image, not assumed, because the shadow file
    // carries them and the expected prompt text is built from the same serial.
    ASSERT_TRUE(GetVolumeInformationW((image_ + "/").c_str(), &label_, &serial_, nullptr, nullptr, nullptr));

    // The archiver's walk of the image writes the shadow files.
    fs::create_directories(dir_ + "/logs");
    CSimpleLogger log("AAP", true, false, dir_ + "/logs");
    ArchiveJob job;
    job.archiveName = "Holidays";
    // The image file itself stands as drive and, with a slash added, as root. The ripped paths in
    // the shadow files therefore begin with the image's own path, as in "holidays.iso/trip/day
    // 1.txt", which the last test relies on when it replaces one.
    job.drive = image_;
    job.rootPath = image_ + "/";
    job.volumeLabel = label_;
    job.volumeSerialNumber = serial_;
    job.archiveDirectory = dir_ + "/archives/Holidays";
    fs::create_directories(job.archiveDirectory);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    MediaRipper ripper(log);
    // The two counted members are "trip/day 1.txt" and "notes.txt".
    EXPECT_EQ(ripper.rip(job, cancel), 2u);  // the link is skipped
    CloseHandle(cancel);
    // A shadow file lies at the member's own relative path below the archive directory, with
    // ".qzarc" added to the full file name.
    shadow_ = job.archiveDirectory + "/trip/day 1.txt.qzarc";
    ASSERT_TRUE(fs::exists(shadow_));

    // No optical drive: the image that the shadow file names is the medium.
    volumes().drives = [] { return std::vector<std::string>(); };
    // Answers are handed out in order. Once they run out the box is cancelled, so a prompt that a
    // test did not expect ends the call instead of repeating for ever.
    desktop().messageBox = [this](const std::string& text, const std::string&, UINT type) {
      boxes_.push_back(text);
      types_.push_back(type);
      if (answers_.empty()) return IDCANCEL;
      const int answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    };
    // Nothing is started. Only the path is kept, and reporting success leaves the opened file in
    // place for the test to examine.
    desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      opened_.push_back(info->lpFile);
      return TRUE;
    };
  }
  void TearDown() override {
    // The replacements capture this fixture, so they are taken out before it goes away.
    resetDesktop();
    resetVolumes();
    // A kept copy outlives openArchive() and lies outside dir_, so its folder is removed here. The
    // check on the grandparent limits this to folders directly in the private temporary folder: a
    // file opened from the mounted medium lies in dir_ and goes with it below.
    for (const std::string& path : opened_)
      if (fs::path(path).parent_path().parent_path() == folders::privateTemporary(false))
        fs::remove_all(fs::path(path).parent_path());
    fs::remove_all(dir_);
    CoUninitialize();
  }

  std::string dir_, tree_, image_, shadow_, label_;
  DWORD serial_ = 0;
  std::vector<std::string> boxes_, opened_;
  std::vector<UINT> types_;
  std::vector<int> answers_;
};

TEST_F(ArchiveImage, AMemberOpensAsAReadOnlyCopyThatOutlivesTheCallAndTheLayersSweep) {
  openArchive(shadow_);
  ASSERT_TRUE(boxes_.empty()) << boxes_.front();
  ASSERT_EQ(opened_.size(), 1u);
  const fs::path copy = opened_[0];
  EXPECT_EQ(copy.filename(), "day 1.txt");
  const std::string folder = copy.parent_path().filename();
  EXPECT_EQ(copy.parent_path().parent_path(), fs::path(folders::privateTemporary(false)));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the folder's name begins with "arc".
  EXPECT_EQ(folder.rfind("arc", 0), 0u) << folder;
  EXPECT_EQ(isoimage::readFile(copy), kText);
  struct stat st{};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read permission for the owner and
  // nothing else.
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // Another member copied later sweeps the layer's dead copies: the kept
  // one stays for the handler.
  DWORD error = 0;
  // This copy is released before the next member is opened, so that the second call comes when the
  // layer has a dead copy of its own to sweep.
  auto other = volumes::openMediumFile(image_ + "/", image_ + "/notes.txt", &error);
  ASSERT_NE(other, nullptr) << error;
  other.reset();
  volumes::openMediumFile(image_ + "/", image_ + "/notes.txt", &error).reset();
  EXPECT_EQ(isoimage::readFile(copy), kText);

  // A second opening makes a folder of its own.
  openArchive(shadow_);
  ASSERT_EQ(opened_.size(), 2u);
  // Separate folders let both copies keep the member's plain file name without one replacing the
  // other.
  EXPECT_NE(fs::path(opened_[1]).parent_path(), copy.parent_path());
}

TEST_F(ArchiveImage, WithTheImageMovedAwayTheInsertPromptRepeatsOnRetryAndCancelEndsSilently) {
  // The shadow file still names the old path, where there is now no image to find.
  fs::rename(image_, dir_ + "/elsewhere.iso");
  // Every Retry leads to one more search and one more box, so three answers make three boxes.
  answers_ = {IDRETRY, IDRETRY, IDCANCEL};
  openArchive(shadow_);
  ASSERT_EQ(boxes_.size(), 3u);
  for (size_t i = 0; i < boxes_.size(); ++i) {
    EXPECT_EQ(boxes_[i], "Please insert the CD labeled: HOLIDAYS (Serial Number: " + std::to_string(serial_) +
                             ") used to create the Brevimark Lumora Archive: Holidays and press Retry. Press "
                             "Cancel to discontinue this operation.");
    EXPECT_EQ(types_[i], UINT(MB_RETRYCANCEL));
  }
  EXPECT_TRUE(opened_.empty());

  // Put back before Retry, it is found.
  boxes_.clear();
  // This box ignores answers_. Were it shown a second time, the rename would throw because its
  // source is gone, so the test also proves that one Retry is enough.
  desktop().messageBox = [&](const std::string& text, const std::string&, UINT) {
    boxes_.push_back(text);
    fs::rename(dir_ + "/elsewhere.iso", image_);
    return IDRETRY;
  };
  openArchive(shadow_);
  EXPECT_EQ(boxes_.size(), 1u);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(isoimage::readFile(opened_[0]), kText);
}

TEST_F(ArchiveImage, TheSameVolumeMountedInTheMountTableIsSearchedFirst) {
  // The image mounted through loop3 at a folder holding its tree.
  const std::string mount = dir_ + "/media/HOLIDAYS", sys = dir_ + "/sys";
  fs::create_directories(mount);
  // Links are copied as links, so that the mounted folder holds the same kinds of entries as the
  // tree the image was made from.
  fs::copy(tree_, mount, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(sys + "/block/loop3/loop");
  // The loop device's backing file is what ties the mount to the image: 7:3 in the table below is
  // loop3, and this file says that loop3 reads from image_.
  isoimage::writeFile(sys + "/block/loop3/loop/backing_file", image_ + "\n");
  isoimage::writeFile(sys + "/block/loop3/loop/offset", "0\n");
  // Ownership is shared with both lambdas, which stay installed until TearDown(), after this local
  // variable has gone.
  auto system = std::make_shared<volumes_detail::System>();
  system->sysFolder = sys;
  system->devFolder = dir_ + "/dev";
  // The ext4 root is there to be passed over. Only the iso9660 line may come back as an optical
  // drive.
  system->mountInfo = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      "91 22 7:3 / " + mount + " ro,nosuid shared:51 - iso9660 /dev/loop3 ro\n";
  volumes().drives = [system] { return volumes_detail::opticalDrives(*system); };
  volumes().volumeInformation = [system](const std::string& root, std::string* label, uint32_t* serial) {
    DWORD number = 0;
    const DWORD error = volumes_detail::volumeInformation(*system, root, label, &number);
    *serial = number;
    return (unsigned long)error;
  };
  // These checks settle the preconditions first: one drive is listed, and it reports the label and
  // serial that were read from the image directly. A failure further down then concerns
  // openArchive() and not the fixture table.
  ASSERT_EQ(volumes().drives(), std::vector<std::string>{mount + "/"});
  std::string label;
  uint32_t serial = 0;
  ASSERT_EQ(volumes().volumeInformation(mount + "/", &label, &serial), 0u);
  EXPECT_EQ(label, label_);
  EXPECT_EQ(serial, serial_);
  openArchive(shadow_);
  EXPECT_TRUE(boxes_.empty());
  ASSERT_EQ(opened_.size(), 1u);
  // The file on the mount is opened in place, with no private copy, which shows that the drive was
  // used before the image named in the shadow file.
  EXPECT_EQ(opened_[0], fs::canonical(mount + "/trip/day 1.txt").string());
}

TEST_F(ArchiveImage, MembersThatAreNoRegularFileOfTheImageAreRefused) {
  const std::string text = isoimage::readFile(shadow_);
  const std::string ripped = image_ + "/trip/day 1.txt";
  // Without this match the find() below would return npos, and replace() would throw.
  ASSERT_NE(text.find(ripped), std::string::npos);
  // The members are a symbolic link, a folder, a name that does not exist, and a path that would
  // reach the regular file notes.txt but goes through "..".
  for (const std::string& member : {"link.txt", "trip", "missing.txt", "trip/../notes.txt"}) {
    std::string other = text;
    other.replace(other.find(ripped), ripped.size(), image_ + "/" + member);
    const std::string path = dir_ + "/other.qzarc";
    fs::remove(path);
    isoimage::writeFile(path, other);
    boxes_.clear();
    openArchive(path);
    // A single box with this text means that the medium was found and the member refused. A medium
    // not found would have brought the insert prompt instead.
    ASSERT_EQ(boxes_.size(), 1u) << member;
    EXPECT_EQ(boxes_[0], kUnable) << member;
  }
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace qorshell
