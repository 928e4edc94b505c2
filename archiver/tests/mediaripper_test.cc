// The medium walk over disc images and a mounted folder: shadow files at
// their paths, byte for byte, with the entries' times and read-only; links
// and names too long for a shadow name skipped; cancel.
#include "archiver/mediaripper.h"

#include "platform/win/kernel.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/exceptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Must name the same moment as the text given to touch in SetUp; ripAndCheck compares the shadow
// files' modification times with it to the second.
constexpr int64_t kEntryTime = 1087294830;  // 2004-06-15 10:20:30 UTC

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every step and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every log file of `folder`, joined.
std::string logText(const std::string& folder) {
  // The folder gives its files in no fixed order, so callers may search or count in the joined
  // text but not rely on which file's lines come first. A folder that does not exist gives an
  // empty text.
  std::string text;
  if (!fs::exists(folder)) return text;
  for (const auto& entry : fs::directory_iterator(folder)) text += isoimage::readFile(entry.path());
  return text;
}

// The access time (Unix seconds) that the medium's listing gives a file.
int64_t listedAccessTime(const std::string& path) {
  // Splits at the last slash, so the path needs one: "/x/photos.iso/trip/day1.txt" is looked up as
  // "day1.txt" in the listing of "/x/photos.iso/trip".
  const std::string folder = path.substr(0, path.rfind('/')), name = path.substr(path.rfind('/') + 1);
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((folder + "/*").c_str(), &data);
  // Stays -1 when the folder cannot be listed or has no such name, which no real entry of these
  // tests has as its time.
  int64_t found = -1;
  if (h == INVALID_HANDLE_VALUE) return found;
  // FindFirstFileW has already delivered the first entry, so it is looked at before the next is
  // asked for. File times count 100-nanosecond ticks: less the Unix epoch and divided by
  // 10,000,000 they are Unix seconds.
  do
    if (data.cFileName == name) found = int64_t((fileTimeTicks(data.ftLastAccessTime) - kFileTimeUnixEpoch) / 10000000);
  while (FindNextFileW(h, &data));
  FindClose(h);
  return found;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test a temporary folder with a small tree, an image made from it, a logger and a
// cancel event. Of the tree's files four can have a shadow file; the link and the file with the
// long name are there to be skipped.
class MediaRipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ripper-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tree_ = dir_ + "/tree";
    fs::create_directories(tree_ + "/trip");
    fs::create_directories(tree_ + "/A/B");
    fs::create_directories(tree_ + "/empty");
    isoimage::writeFile(tree_ + "/trip/day1.txt", "a walk to the lighthouse\n");
    isoimage::writeFile(tree_ + "/a.b.c", "abc");
    isoimage::writeFile(tree_ + "/README", "read me");
    isoimage::writeFile(tree_ + "/A/B/file.txt", "deep");
    // With ".qzarc" the name would have 250 + 6 = 256 bytes, one more than the 255 that Linux file
    // systems commonly allow.
    longName_ = std::string(250, 'n');  // fits a name, not a shadow name
    isoimage::writeFile(tree_ + "/" + longName_, "long");
    symlink("trip", (tree_ + "/link").c_str());
    // The times are set before the image is made, so that the image records them. The long name
    // needs none, as it gets no shadow file to check.
    for (const char* p : {"/trip/day1.txt", "/a.b.c", "/README", "/A/B/file.txt"})
      ASSERT_TRUE(isoimage::touch(tree_ + p, "2004-06-15 10:20:30 UTC"));
    image_ = dir_ + "/photos.iso";
    std::string complaint;
    ASSERT_TRUE(isoimage::make(tree_, image_, "PHOTOS_2004", isoimage::kRockRidgeAndJoliet, &complaint))
        << complaint;
    logs_ = dir_ + "/logs";
    fs::create_directories(logs_);
    log_ = std::make_unique<CSimpleLogger>("AAP", true, false, logs_);
    // Manual reset: once set, the event stays set however often the walk looks at it, until a test
    // resets it.
    cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    CloseHandle(cancel_);
    // The logger works in a folder below dir_, so it goes before the folder does.
    log_.reset();
    fs::remove_all(dir_);
  }

  // The label and serial number are fixed here and not read from the medium, so the expected texts
  // can be fixed too. The archive's folder is created as well, and it is the same one for each
  // call within a test.
  ArchiveJob jobFor(const std::string& drive) {
    ArchiveJob job;
    job.archiveName = "Photos";
    job.drive = drive;
    job.rootPath = drive + "/";
    job.volumeLabel = "PHOTOS_2004";
    job.volumeSerialNumber = 0x80000001u;  // top bit set: never negative
    job.archiveDirectory = dir_ + "/archives/Photos";
    fs::create_directories(job.archiveDirectory);
    return job;
  }

  // Fills in the golden file's placeholders with the job's values, unescaped. It therefore suits
  // only names that XML writes as they are; ShadowFilesHoldWhatTheDomSavesForAnyName covers the
  // others.
  std::string expectedShadow(const ArchiveJob& job, const std::string& onMedium) {
    std::string text = isoimage::readFile(LUMORA_TEST_SOURCE_DIR "/tests/golden/shadow.qzarc");
    text = replaceAll(text, "@NAME@", job.archiveName);
    text = replaceAll(text, "@RIPPED@", job.rootPath + onMedium);
    text = replaceAll(text, "@LABEL@", job.volumeLabel);
    // The decimal form of jobFor's 0x80000001; taken as a signed 32-bit number it would come out
    // as -2147483647.
    text = replaceAll(text, "@SERIAL@", "2147483649");
    text = replaceAll(text, "@DRIVE@", job.drive);
    return replaceAll(text, "@ROOT@", job.rootPath);
  }

  // Walks the drive and checks the shadow files of the tree.
  void ripAndCheck(const std::string& drive) {
    // Serves the image and the mounted folder alike, since both hold the same tree and must give
    // the same archive.
    ArchiveJob job = jobFor(drive);
    MediaRipper ripper(*log_);
    // The four are trip/day1.txt, a.b.c, README and A/B/file.txt; skipped entries do not count.
    EXPECT_EQ(ripper.rip(job, cancel_), 4u);
    const std::string a = job.archiveDirectory;
    for (const char* onMedium : {"trip/day1.txt", "a.b.c", "README", "A/B/file.txt"}) {
      const std::string shadow = a + "/" + onMedium + ".qzarc";
      // Times first: reading the file moves an access time this old.
      struct stat st{};
      ASSERT_EQ(stat(shadow.c_str(), &st), 0) << shadow;
      EXPECT_EQ(st.st_mode & 07777, 0444u) << onMedium;
      EXPECT_EQ(st.st_mtim.tv_sec, kEntryTime) << onMedium;
      // Compared with the medium's own listing and not with kEntryTime: reading a file can move
      // its access time, on a mounted folder above all.
      EXPECT_EQ(st.st_atim.tv_sec, listedAccessTime(job.rootPath + onMedium)) << onMedium;
      EXPECT_EQ(isoimage::readFile(shadow), expectedShadow(job, onMedium)) << onMedium;
    }
    // A folder without files is still created in the archive.
    EXPECT_TRUE(fs::is_directory(a + "/empty"));
    EXPECT_TRUE(fs::is_empty(a + "/empty"));
    EXPECT_FALSE(fs::exists(a + "/link"));
    EXPECT_FALSE(fs::exists(a + "/link.qzarc"));
    // Counts what is really on disk, so that a file written beyond the four checked above, and
    // beyond the returned number, shows up.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(a)) files += e.is_regular_file();
    EXPECT_EQ(files, 4u);
    const std::string log = logText(logs_);
    EXPECT_NE(log.find("MediaRipper skipped a link: " + job.rootPath + "link"), std::string::npos) << log;
    EXPECT_NE(log.find("MediaRipper skipped " + job.rootPath + longName_ + ": its shadow file name does not fit."),
              std::string::npos)
        << log;
  }

  // All paths lie below dir_, which TearDown removes. tree_ is both the source of image_ and, in
  // one test, the mounted medium itself.
  std::string dir_, tree_, image_, logs_, longName_;
  std::unique_ptr<CSimpleLogger> log_;
  HANDLE cancel_ = nullptr;
};

// The image file's own path stands for the drive, and paths below it, such as "photos.iso/README",
// name its entries.
TEST_F(MediaRipperTest, AnImageGivesOneReadOnlyShadowFilePerFile) { ripAndCheck(image_); }

TEST_F(MediaRipperTest, AMountedMediumGivesTheSameShadowFiles) {
  // A link that leads off the medium is not followed either.
  symlink("/etc", (tree_ + "/etc").c_str());
  // The image was made in SetUp, so only this tree has the added link, and the count of four must
  // not change.
  ripAndCheck(tree_);
  EXPECT_FALSE(fs::exists(dir_ + "/archives/Photos/etc"));
}

TEST_F(MediaRipperTest, ACancelledWalkWritesNothingMoreAndThrows) {
  ArchiveJob job = jobFor(image_);
  // Set before the walk starts, so not even a folder may appear in the archive.
  SetEvent(cancel_);
  MediaRipper ripper(*log_);
  EXPECT_THROW(ripper.rip(job, cancel_), CLumoraStopException);
  EXPECT_TRUE(fs::is_empty(job.archiveDirectory));
  const std::string log = logText(logs_);
  // Exactly once each: a message repeated while the exception passes up through the walk would
  // fail here.
  EXPECT_EQ(occurrences(log, "MediaRipper received cancel signal. Canceling"), 1u) << log;
  EXPECT_EQ(occurrences(log, "MediaRipper was canceled. throwing"), 1u) << log;
  // The next run of the same ripper starts afresh.
  ResetEvent(cancel_);
  // All four again also shows that the cancelled run left nothing behind, since a file already
  // standing at a shadow path is skipped and not counted.
  EXPECT_EQ(ripper.rip(job, cancel_), 4u);
}

TEST_F(MediaRipperTest, AMissingMediumGivesNothing) {
  ArchiveJob job = jobFor(dir_ + "/nothing.iso");
  MediaRipper ripper(*log_);
  // A medium that cannot be found is no exception for the caller, just a count of zero.
  EXPECT_EQ(ripper.rip(job, cancel_), 0u);
  EXPECT_TRUE(fs::is_empty(job.archiveDirectory));
}

TEST_F(MediaRipperTest, ARootFileOfAnUnlabelledMedium) {
  const std::string one = dir_ + "/one";
  fs::create_directories(one);
  isoimage::writeFile(one + "/a.txt", "a");
  const std::string image = dir_ + "/one.iso";
  ASSERT_TRUE(isoimage::make(one, image, ""));
  // Starts with some text, so that the label used below must come from the call and is not merely
  // what the variable held before.
  std::string label = "x";
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(image.c_str(), &label, &serial, nullptr, nullptr, nullptr));
  ArchiveJob job = jobFor(image);
  // Replaces jobFor's fixed values with those read from the image, which the shadow file must then
  // repeat, the serial number in unsigned decimal.
  job.volumeLabel = label;
  job.volumeSerialNumber = serial;
  MediaRipper ripper(*log_);
  EXPECT_EQ(ripper.rip(job, cancel_), 1u);
  const std::string shadow = isoimage::readFile(job.archiveDirectory + "/a.txt.qzarc");
  EXPECT_NE(shadow.find("volume-label=\"\""), std::string::npos) << shadow;
  EXPECT_NE(shadow.find("volume-serial-number=\"" + std::to_string(serial) + "\""), std::string::npos);
}

TEST_F(MediaRipperTest, ShadowFilesHoldWhatTheDomSavesForAnyName) {
  const std::string odd = dir_ + "/odd";
  fs::create_directories(odd + "/d\xc3\xa9j\xc3\xa0");
  // The last name holds a byte that is not valid UTF-8. Its literal is in two parts because the
  // "b" of "byte" is a hex digit and would otherwise be read as part of the \xff escape.
  const std::vector<std::string> names = {"plain.txt", "a&b.txt", "q\"uote.txt", "lt<gt>.txt",
                                          "\xc3\xa9t\xc3\xa9.txt", "d\xc3\xa9j\xc3\xa0/inner.txt",
                                          "bad\xff" "byte.txt"};
  // Control characters would forge lines wherever the name is written out:
  // such entries are left out, with no shadow file.
  const std::vector<std::string> refused = {"tab\tname.txt", "line\nbreak.txt"};
  for (const std::string& name : names) isoimage::writeFile(odd + "/" + name, "x");
  for (const std::string& name : refused) isoimage::writeFile(odd + "/" + name, "x");
  const std::string image = dir_ + "/odd.iso";
  ASSERT_TRUE(isoimage::make(odd, image, "ODD"));
  // The archive's name goes into the file as well, so it is tried plain and with characters that
  // need care. Each name has its own folder; in a shared one the second walk would find the first
  // one's files and skip them.
  for (const std::string archiveName : {"Odd", "Odd & \xc3\xa9ven"}) {
    SCOPED_TRACE(archiveName);
    ArchiveJob job = jobFor(image);
    job.archiveName = archiveName;
    job.archiveDirectory = dir_ + "/archives/" + archiveName;
    fs::create_directories(job.archiveDirectory);
    MediaRipper ripper(*log_);
    // The image has nine files; the seven of `names` count and the two refused ones do not.
    EXPECT_EQ(ripper.rip(job, cancel_), names.size());
    for (const std::string& name : refused)
      EXPECT_FALSE(fs::exists(job.archiveDirectory + "/" + name + ".qzarc")) << name;
    MSXML2::IXMLDOMDocumentPtr dom = MSXML2::createDOMDocument(true);
    for (const std::string& name : names) {
      // Loading the skeleton anew drops the attributes of the name before. As the files are
      // compared byte for byte, the check covers the attributes' order and the layout as well as
      // the escaping.
      ASSERT_EQ(dom->loadXML("<lumora-archive><file/></lumora-archive>"), VARIANT_TRUE);
      MSXML2::IXMLDOMElementPtr file = dom->get_documentElement()->get_firstChild();
      file->setAttribute("archive-name", _variant_t(job.archiveName));
      file->setAttribute("ripped-path", _variant_t(job.rootPath + name));
      file->setAttribute("volume-label", _variant_t(job.volumeLabel));
      file->setAttribute("volume-serial-number", _variant_t("2147483649"));
      file->setAttribute("original-drive-letter", _variant_t(job.drive));
      file->setAttribute("original-root-path", _variant_t(job.rootPath));
      const std::string reference = dir_ + "/reference.xml";
      dom->save(_variant_t(reference));
      EXPECT_EQ(isoimage::readFile(job.archiveDirectory + "/" + name + ".qzarc"), isoimage::readFile(reference))
          << name;
    }
  }
}

// What already stands at a shadow path is nobody's to replace: the walk
// leaves it, follows no link there, and says so.
TEST_F(MediaRipperTest, AFileStandingAtAShadowPathIsKeptAndALinkThereNotFollowed) {
  // Two of the four shadow paths are taken beforehand: one by a link to a file outside the
  // archive, one by a read-only file like those the walk makes itself.
  ArchiveJob job = jobFor(image_);
  const std::string outside = dir_ + "/outside.txt";
  isoimage::writeFile(outside, "keep");
  fs::create_directories(job.archiveDirectory + "/trip");
  symlink(outside.c_str(), (job.archiveDirectory + "/trip/day1.txt.qzarc").c_str());
  isoimage::writeFile(job.archiveDirectory + "/README.qzarc", "old");
  chmod((job.archiveDirectory + "/README.qzarc").c_str(), 0444);
  MediaRipper ripper(*log_);
  // Left to write are a.b.c and A/B/file.txt; a taken path costs its own file and does not stop
  // the walk.
  EXPECT_EQ(ripper.rip(job, cancel_), 2u);
  // Still "keep", so nothing was written through the link; the next check shows that the link
  // itself was not replaced either.
  EXPECT_EQ(isoimage::readFile(outside), "keep");
  EXPECT_TRUE(fs::is_symlink(job.archiveDirectory + "/trip/day1.txt.qzarc"));
  EXPECT_EQ(isoimage::readFile(job.archiveDirectory + "/README.qzarc"), "old");
  EXPECT_EQ(isoimage::readFile(job.archiveDirectory + "/a.b.c.qzarc"), expectedShadow(job, "a.b.c"));
  const std::string log = logText(logs_);
  for (const std::string line : {"README: a file stands at its shadow path already.",
                                 "trip/day1.txt: its shadow file is outside the archive."})
    EXPECT_NE(log.find("MediaRipper skipped " + job.rootPath + line), std::string::npos) << log;
}

// Names a disc makes up ("../..", a "/", a NUL) put no file outside the
// archive's folder, and an existing shadow file there is not replaced.
TEST_F(MediaRipperTest, NamesOfAHostileImageStayInsideTheArchive) {
  const std::string tree = dir_ + "/hostile";
  fs::create_directories(tree + "/sub");
  // Each patched name is exactly as long as the one it overwrites: 23, 30 and 12 bytes. From
  // archives/Photos/sub, three steps up reach dir_ and so the victim folder; one step up stays in
  // the archive but leaves the entry's own folder. The second string is given its length because
  // it would otherwise end at the NUL.
  const struct {
    std::string made, patched;
  } names[] = {
      {std::string(23, 'a'), "../../../victim/escaped"},
      {std::string(30, 'b'), std::string("../../../victim/nul\0yyyyyyyyyy", 30)},
      {"cccccccccccc", "../outside.x"},
  };
  for (const auto& n : names) isoimage::writeFile(tree + "/sub/" + n.made, "x");
  isoimage::writeFile(tree + "/sub/kept.txt", "kept");
  const std::string image = dir_ + "/hostile.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "HOSTILE"));
  // Patched into the finished image because no real folder could hold names with a slash or a NUL.
  for (const auto& n : names) ASSERT_TRUE(isoimage::patchRockRidgeName(image, n.made, n.patched)) << n.made;
  ArchiveJob job = jobFor(image);
  // The victim folder where the names lead, from the archive's folder.
  fs::create_directories(dir_ + "/victim");
  MediaRipper ripper(*log_);
  EXPECT_EQ(ripper.rip(job, cancel_), 1u);
  // The folder exists beforehand, so it is empty because nothing was written there and not because
  // a write failed for want of it.
  EXPECT_TRUE(fs::is_empty(dir_ + "/victim"));
  EXPECT_FALSE(fs::exists(dir_ + "/archives/Photos/outside.x.qzarc"));
  // Searches all of dir_ and not only the archive, to find a shadow file wherever a name may have
  // led it.
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    if (e.path().extension() == ".qzarc") written.push_back(e.path().string());
  EXPECT_EQ(written, std::vector<std::string>{job.archiveDirectory + "/sub/kept.txt.qzarc"});
}

// Folder records that lead back up the image (to the root, to their own
// parent) end the walk with a message: each folder is walked once.
TEST_F(MediaRipperTest, AFolderThatLeadsBackUpIsWalkedOnce) {
  const std::string tree = dir_ + "/loops";
  for (const char* folder : {"/A", "/B", "/C/DEEP"}) fs::create_directories(tree + folder);
  isoimage::writeFile(tree + "/top.txt", "top");
  isoimage::writeFile(tree + "/A/in-a.txt", "a");
  isoimage::writeFile(tree + "/B/in-b.txt", "b");
  isoimage::writeFile(tree + "/C/in-c.txt", "c");
  isoimage::writeFile(tree + "/C/DEEP/in-deep.txt", "deep");
  const std::string image = dir_ + "/loops.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "LOOPS"));
  // A and B now lead to the root, and DEEP to its parent C. Their own files can no longer be
  // reached from any folder record.
  ASSERT_TRUE(isoimage::pointFolderAt(image, {}, "A", {}));
  ASSERT_TRUE(isoimage::pointFolderAt(image, {}, "B", {}));
  ASSERT_TRUE(isoimage::pointFolderAt(image, {"C"}, "DEEP", {"C"}));
  ArchiveJob job = jobFor(image);
  MediaRipper ripper(*log_);
  // The walk runs on its own so that one that never ends fails the test.
  auto walk = std::async(std::launch::async, [&] { return ripper.rip(job, cancel_); });
  // On a timeout the walk must be cancelled and waited for before the test returns: it uses this
  // function's locals, and the future's destructor would block until it ends. wait() is used
  // because get() would throw the walk's stop exception here.
  if (walk.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    SetEvent(cancel_);
    walk.wait();
    FAIL() << "the walk did not end";
  }
  // Only top.txt and C/in-c.txt remain; walking a folder a second time through A, B or DEEP would
  // raise the count.
  EXPECT_EQ(walk.get(), 2u);
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(job.archiveDirectory))
    if (e.is_regular_file()) written.push_back(e.path().string().substr(job.archiveDirectory.size()));
  // Directory iteration has no fixed order, so the paths, cut to start behind the archive's
  // folder, are sorted before they are compared.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"/C/in-c.txt.qzarc", "/top.txt.qzarc"}));
  const std::string log = logText(logs_);
  for (const char* folder : {"A", "B", "C/DEEP"})
    EXPECT_NE(log.find("MediaRipper skipped " + job.rootPath + folder +
                       ": the folder was walked already (a loop on the medium)."),
              std::string::npos)
        << folder << "\n" << log;
}

}  // namespace
