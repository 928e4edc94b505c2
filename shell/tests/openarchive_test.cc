// Opening an archived document: shadow files read in both encodings, the
// two invalid-file messages, the insert prompt with Retry and Cancel, the
// drives searched in their order and then the original root, and members
// that would leave the medium refused.
#include "runtime/files.h"
#include "shell/openarchive.h"
#include "shell/shellcommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qorshell {
namespace {

namespace fs = std::filesystem;

const char kInvalid[] =
    "Brevimark Lumora's Archive Shadow File is Invalid. Archive Media File Cannot Be Opened.";
const char kInvalidXml[] =
    "Brevimark Lumora's Archive Shadow File is Invalid (XML Error). Archive Media File Cannot Be "
    "Opened.";
const char kUnable[] = "Unable to open the requested file.";

struct Box {
  std::string text, caption;
  UINT type;
};

// Binary mode and the string's own length let zero bytes through, which the UTF-16 shadow files
// are full of.
void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes FF FE mark little-endian UTF-16, and each character is then followed by a zero byte,
// so "<" becomes 3C 00. This is right for ASCII only, since it widens bytes and does not decode
// UTF-8.
std::string utf16WithMark(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Here the medium is a plain folder, and the volume calls are answered from tables that a test can
// change: drives_ gives the search order, media_ the label and serial of each root, and imageRoot_
// the one root that counts as an optical drive. Boxes and launches are recorded instead of shown
// or run.
class OpenArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = createTempDirectory({}, std::string("shl"));
    ASSERT_FALSE(folder_.empty());
    medium_ = folder_ + "/media/PHOTOS 1";
    writeBytes(medium_ + "/trip/day 1.txt", "archived words");
    // The medium's label and serial as the volume call reports them.
    media_[medium_] = {"PHOTOS", 3000000000u};
    volumes().drives = [this] { return drives_; };
    // 5 is DRIVE_CDROM and 1 is DRIVE_NO_ROOT_DIR. As imageRoot_ starts out empty, the original
    // root named in the shadow files is no medium unless a test sets it.
    volumes().driveType = [this](const std::string& root) { return root == imageRoot_ ? 5u : 1u; };
    volumes().volumeInformation = [this](const std::string& root, std::string* label,
                                         uint32_t* serial) -> unsigned long {
      ++volumeCalls_;
      // Roots arrive with a slash at the end, which is cut off to match the keys of the table.
      auto it = media_.find(root.substr(0, root.size() - 1));
      // A root without an entry acts like an empty drive: it reports an error and leaves label and
      // serial untouched.
      if (it == media_.end()) return 21;  // not ready
      *label = it->second.first;
      *serial = it->second.second;
      return 0;
    };
    drives_ = {medium_ + "/"};
    desktop().messageBox = [this](const std::string& text, const std::string& caption, UINT type) {
      boxes_.push_back({text, caption, type});
      // With no answers left the box is cancelled, so an unexpected prompt cannot repeat without
      // end.
      return answers_.empty() ? IDCANCEL : nextAnswer();
    };
    desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      opened_.push_back(info->lpFile);
      // The launch request is checked on every opening, whichever test makes it: no owner window,
      // the default verb and a normal window.
      EXPECT_EQ(info->fMask, SEE_MASK_FLAG_DDEWAIT);
      EXPECT_EQ(info->hwnd, nullptr);
      EXPECT_EQ(info->lpVerb, nullptr);
      EXPECT_EQ(info->nShow, SW_SHOWNORMAL);
      return TRUE;
    };
  }
  void TearDown() override {
    resetDesktop();
    resetVolumes();
    fs::remove_all(folder_);
  }

  // answers_ must not be empty, as front() on an empty vector is undefined. The message box
  // replacement checks this first.
  int nextAnswer() {
    const int a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }

  std::string shadowXml(const std::string& ripped, const std::string& label = "PHOTOS",
                        const std::string& serial = "3000000000") {
    // The values go into the attributes as they are, without XML escaping, so paths and labels
    // passed in must be free of quotes, "&" and "<". The original root is medium_ whatever ripped
    // path is given, which lets a test name a path outside it.
    return "<lumora-archive><file archive-name=\"Holidays\" ripped-path=\"" + ripped +
           "\" volume-label=\"" + label + "\" volume-serial-number=\"" + serial +
           "\" original-drive-letter=\"\" original-root-path=\"" + medium_ +
           "/\"/></lumora-archive>";
  }

  // The path is the same on every call, and the new bytes replace the old ones.
  std::string shadow(const std::string& bytes) {
    const std::string path = folder_ + "/archives/Holidays/trip/day 1.txt.qzarc";
    writeBytes(path, bytes);
    return path;
  }

  std::string folder_, medium_, imageRoot_;
  std::vector<std::string> drives_;
  std::map<std::string, std::pair<std::string, uint32_t>> media_;
  std::vector<Box> boxes_;
  std::vector<int> answers_;
  std::vector<std::string> opened_;
  int volumeCalls_ = 0;
};

TEST_F(OpenArchive, AMemberOfTheMountedMediumOpensInBothEncodings) {
  const std::string xml = shadowXml(medium_ + "/trip/day 1.txt");
  // The fixture adds up openings, so the list is cleared for each encoding. Both must lead to the
  // same file.
  for (const std::string& bytes : {xml, utf16WithMark(xml)}) {
    opened_.clear();
    openArchive(shadow(bytes));
    EXPECT_TRUE(boxes_.empty()) << boxes_.front().text;
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], fs::canonical(medium_ + "/trip/day 1.txt").string());
  }
}

TEST_F(OpenArchive, EightBitShadowFilesAreReadAsUtf8) {
  // C3 A9 is one accented letter in UTF-8. Read byte by byte as Latin-1 it would become two
  // characters, the label would not match the medium's, and a prompt would appear.
  media_[medium_].first = "F\xc3\xa9rias";
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt", "F\xc3\xa9rias")));
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(OpenArchive, TextThatIsNotXmlAndAMissingFileElementHaveTheirOwnMessages) {
  // The first two texts cannot be parsed, one being plain words and the other cut off inside a
  // tag. The last two are well-formed but have no file element, and so get the XML message.
  const std::pair<std::string, const char*> cases[] = {
      {"this is not xml", kInvalid},
      {"<lumora-archive><file", kInvalid},
      {"<lumora-archive><other/></lumora-archive>", kInvalidXml},
      {"<lumora-archive>text</lumora-archive>", kInvalidXml},
  };
  for (const auto& [bytes, message] : cases) {
    boxes_.clear();
    openArchive(shadow(bytes));
    ASSERT_EQ(boxes_.size(), 1u) << bytes;
    EXPECT_EQ(boxes_[0].text, message) << bytes;
    EXPECT_EQ(boxes_[0].caption, "Brevimark Lumora Error");
    EXPECT_EQ(boxes_[0].type, MB_OK);
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenArchive, RippedPathsThatLeaveTheMediumAreRefused) {
  writeBytes(folder_ + "/secret.txt", "not on the medium");
  // By its name the link is on the medium, but its target is not, so comparing path prefixes alone
  // would let it through.
  fs::create_symlink(folder_ + "/secret.txt", medium_ + "/trip/link.txt");
  fs::create_directories(medium_ + "/folder");
  // In order: a path that climbs out through "..", one that never was on the medium, the link, the
  // root itself with no member name left, a folder, and a name that does not exist. The first two
  // reach a real file, so they are not refused merely for being missing.
  for (const std::string& ripped :
       {medium_ + "/../secret.txt", folder_ + "/secret.txt", medium_ + "/trip/link.txt",
        medium_ + "/", medium_ + "/folder", medium_ + "/trip/missing.txt"}) {
    boxes_.clear();
    openArchive(shadow(shadowXml(ripped)));
    // One box means that the refusal ends the call. It is not treated like an absent medium, which
    // could be retried.
    ASSERT_EQ(boxes_.size(), 1u) << ripped;
    EXPECT_EQ(boxes_[0].text, kUnable) << ripped;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenArchive, UnreadableFilesAndBadAttributesCannotBeOpened) {
  const std::string unreadable = shadow(shadowXml(medium_ + "/trip/day 1.txt"));
  chmod(unreadable.c_str(), 0);
  // Root can read a file whatever its permission bits say, so the attempt itself shows whether
  // taking them away had an effect.
  const bool root = access(unreadable.c_str(), R_OK) == 0;
  std::vector<std::string> paths = {folder_ + "/no such shadow.qzarc",
                                    shadow(shadowXml(medium_ + "/trip/day 1.txt", "PHOTOS", "-1")),
                                    shadow(shadowXml(medium_ + "/trip/day 1.txt", "PHOTOS", "4294967296")),
                                    shadow("<lumora-archive><file ripped-path=\"" + medium_ +
                                           "/trip/day 1.txt\"/></lumora-archive>")};
  if (!root) paths.insert(paths.begin(), unreadable);
  for (const std::string& path : paths) {
    boxes_.clear();
    openArchive(path);
    ASSERT_EQ(boxes_.size(), 1u) << path;
    EXPECT_EQ(boxes_[0].text, kUnable) << path;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenArchive, TheInsertPromptRepeatsOnRetryAndCancelEndsSilently) {
  // The member's file is still on disk, but with no drive listed and the original root not an
  // optical drive there is nowhere to search, so the prompt must come.
  drives_.clear();
  answers_ = {IDRETRY, IDRETRY, IDCANCEL};
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  ASSERT_EQ(boxes_.size(), 3u);
  for (const Box& b : boxes_) {
    // The serial is printed unsigned. As a signed 32-bit number it would read -1294967296.
    EXPECT_EQ(b.text,
              "Please insert the CD labeled: PHOTOS (Serial Number: 3000000000) used to create the "
              "Brevimark Lumora Archive: Holidays and press Retry. Press Cancel to discontinue this "
              "operation.");
    EXPECT_EQ(b.caption, "Brevimark Lumora");
    EXPECT_EQ(b.type, MB_RETRYCANCEL);
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenArchive, AMediumInsertedBeforeRetryIsFound) {
  const std::vector<std::string> inserted = drives_;
  drives_.clear();
  // This box answers Retry every time, so the loop can end only because the second search finds
  // the medium. The count of one box below confirms that.
  desktop().messageBox = [&](const std::string& text, const std::string&, UINT) {
    boxes_.push_back({text, "", 0});
    drives_ = inserted;
    return IDRETRY;
  };
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(OpenArchive, ABoxThatCannotBeShownEndsThePrompt) {
  drives_.clear();
  desktop().messageBox = [&](const std::string& text, const std::string&, UINT) {
    boxes_.push_back({text, "", 0});
    // MessageBox returns 0 when it fails, which is neither Retry nor Cancel. The prompt may
    // therefore go on only for IDRETRY; repeating on everything but Cancel would never end here.
    return 0;
  };
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(OpenArchive, OnlyTheExactLabelAndSerialMatchAndTheFirstMatchingMediumIsUsed) {
  const std::string other = folder_ + "/media/other", wrongSerial = folder_ + "/media/serial",
                    second = folder_ + "/media/second";
  // All of the media hold a file at the member's path, so a wrong choice would open something and
  // show up in the compared path.
  for (const std::string& m : {other, wrongSerial, second}) writeBytes(m + "/trip/day 1.txt", "x");
  // This label differs only in case and the next medium's serial only by one, so neither may
  // match. The last two drives both match, and the earlier one has to win.
  media_[other] = {"photos", 3000000000u};
  media_[wrongSerial] = {"PHOTOS", 3000000001u};
  media_[second] = {"PHOTOS", 3000000000u};
  drives_ = {other + "/", wrongSerial + "/", second + "/", medium_ + "/"};
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  ASSERT_EQ(opened_.size(), 1u);
  // The member's place relative to the original root is carried over to the medium that was found,
  // so "trip/day 1.txt" is opened below second although the shadow file names medium_.
  EXPECT_EQ(opened_[0], fs::canonical(second + "/trip/day 1.txt").string());
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(OpenArchive, TheOriginalRootIsSearchedAfterTheDrivesWhenItIsAMedium) {
  drives_.clear();
  // This makes driveType answer 5 for the original root, which is what allows it to be searched
  // although no drive is listed.
  imageRoot_ = medium_ + "/";
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  EXPECT_TRUE(boxes_.empty());
  ASSERT_EQ(opened_.size(), 1u);

  // A drive with the same volume comes first.
  const std::string drive = folder_ + "/media/drive";
  writeBytes(drive + "/trip/day 1.txt", "x");
  // With label and serial equal, only the search order can decide between the drive and the
  // original root.
  media_[drive] = media_[medium_];
  drives_ = {drive + "/"};
  opened_.clear();
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], fs::canonical(drive + "/trip/day 1.txt").string());
}

TEST_F(OpenArchive, AFailedOpenIsReported) {
  // The member is found and accepted here, and only the launch fails. The user must still get a
  // message, the same one as for a member that cannot be opened.
  desktop().shellExecuteEx = [](SHELLEXECUTEINFOW*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  };
  openArchive(shadow(shadowXml(medium_ + "/trip/day 1.txt")));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, kUnable);
}

}  // namespace
}  // namespace qorshell
