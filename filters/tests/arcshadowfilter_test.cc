// The archive shadow-file filter: shadow files naming files of a medium (a
// disc image made by the test), read through the built-in text filter.
#include "easydrive.h"
#include "filters/arcshadowfilter.h"
#include "filters/properties.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

// Makes a disc image for each test and reads its label and serial number back, since a shadow file
// must carry both to be accepted. Tests then write shadow files that match the image, or differ
// from it in one respect, and check the result of the load.
class QzarcFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    easydrive::registerLibraries();
    const std::string tree = filterstest::newFolder("tree");
    filterstest::writeFile(tree + "/trip/notes.txt", "archived words");
    // A link whose target is also on the medium, for the test that ripped paths through links are
    // refused.
    fs::create_symlink("notes.txt", tree + "/trip/link.txt");
    medium_ = filterstest::newFolder("images") + "/medium.iso";
    std::string complaint;
    ASSERT_TRUE(isoimage::make(tree, medium_, "NOTES", isoimage::kRockRidgeAndJoliet, &complaint)) << complaint;
    // The serial number is asked of the finished image, not assumed, so the shadow files can
    // repeat it exactly.
    ASSERT_TRUE(GetVolumeInformationW(medium_.c_str(), &label_, &serial_, nullptr, nullptr, nullptr));
    ASSERT_EQ(label_, "NOTES");
  }
  // Writes a shadow file into a new archive folder and returns its path. The arguments go into the
  // XML unescaped, so they must not hold quotes, ampersands or angle brackets. The archive name is
  // escaped here, to show that it comes back as "Photos & more".
  std::string shadow(const std::string& ripped, const std::string& label, uint32_t serial,
                     bool utf16 = false) {
    std::string xml = "<lumora-archive><file archive-name=\"Photos &amp; more\" ripped-path=\"" +
                      ripped + "\" volume-label=\"" + label + "\" volume-serial-number=\"" +
                      std::to_string(serial) + "\" original-drive-letter=\"\" original-root-path=\"" +
                      medium_ + "/\"/></lumora-archive>";
    if (utf16) {
      // The byte order mark of little-endian UTF-16, after which each character gets a zero high
      // byte: "<l" becomes 3C 00 6C 00. This holds only while the XML is plain ASCII.
      std::string wide = "\xFF\xFE";
      for (char c : xml) wide += std::string{c, '\0'};
      xml = wide;
    }
    const std::string path = archive() + "/notes.txt.qzarc";
    filterstest::writeFile(path, xml);
    return path;
  }
  // A new archive's folder in the archiver's store.
  static std::string archive() {
    // Counts on over all tests of the process, giving Photos1, Photos2 and so on, so a second
    // shadow file in the same test does not overwrite the first.
    static int n = 0;
    const std::string folder = archiveStoreFolder() + "/Photos" + std::to_string(++n);
    fs::create_directories(folder);
    return folder;
  }
  std::string medium_, label_;
  DWORD serial_ = 0;
};

TEST_F(QzarcFilter, NativeChunksThenTheArchiveName) {
  for (bool utf16 : {false, true}) {
    easydrive::Run run =
        easydrive::drive(CLSID_QzarcFilter, shadow(medium_ + "/trip/notes.txt", label_, serial_, utf16));
    ASSERT_EQ(run.load, S_OK) << utf16;
    EXPECT_NE(run.text().find("archived words"), std::string::npos);
    ASSERT_FALSE(run.chunks.empty());
    // The archive name has to come last, after the chunks of the text filter.
    EXPECT_EQ(run.chunks.back().stat.attribute.guidPropSet, kLumoraPropertySet);
    EXPECT_EQ(run.chunks.back().stat.attribute.psProperty.propid, kPropArchiveName);
    EXPECT_EQ(run.chunks.back().values, std::vector<std::string>{"Photos & more"}) << "once";
    EXPECT_EQ(run.end, FILTER_E_END_OF_CHUNKS);
  }
  // Logging is on: the loaded shadow document is in the log.
  EXPECT_NE(filterstest::filterLogs().find(".qzarc loaded. xml=<lumora-archive><file archive-name="),
            std::string::npos);
}

TEST_F(QzarcFilter, AnotherMediumIsAMediaError) {
  struct Case {
    std::string label;
    // In each case just one of the two differs from the real medium, so either mismatch alone must
    // stop the load.
    uint32_t serial;
  } cases[] = {{label_ + "X", serial_}, {label_, serial_ + 1}};
  for (const Case& c : cases) {
    easydrive::Run run = easydrive::drive(CLSID_QzarcFilter, shadow(medium_ + "/trip/notes.txt", c.label, c.serial));
    EXPECT_EQ(run.load, E_FAIL) << c.label;
  }
  EXPECT_NE(filterstest::filterLogs().find("<<<MEDIA ERROR>>>"), std::string::npos);
}

// Two of the refused paths begin with the image's own path, so comparing the beginning of the path
// would not be enough to refuse them. The label and serial number are right throughout, which
// leaves the path as the only reason.
TEST_F(QzarcFilter, RippedPathMustStayOnTheMedium) {
  const std::string outside = filterstest::newFolder("elsewhere") + "/secret.txt";
  filterstest::writeFile(outside, "not on the medium");
  // A path that climbs out, a file beside the image, and a link inside it.
  for (const std::string& ripped : {medium_ + "/../elsewhere/secret.txt", outside, medium_ + "/trip/link.txt"}) {
    easydrive::Run run = easydrive::drive(CLSID_QzarcFilter, shadow(ripped, label_, serial_));
    EXPECT_EQ(run.load, E_ACCESSDENIED) << ripped;
  }
  // A file that is simply absent from the medium gets an error of its own, distinct from the
  // refusals above.
  easydrive::Run missing = easydrive::drive(CLSID_QzarcFilter, shadow(medium_ + "/trip/gone.txt", label_, serial_));
  EXPECT_EQ(missing.load, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(QzarcFilter, TheMemberIsReadFromACopyThatGoesWithTheFilter) {
  const std::string copies = filterstest::root() + "/cache/Brevimark/Lumora/temp";
  // Counts the copies of the member at any depth. The folder need not exist before the first copy
  // is made, and iterating over a missing folder would throw.
  auto copiesHeld = [&] {
    size_t n = 0;
    if (fs::exists(copies))
      for (const auto& e : fs::recursive_directory_iterator(copies)) n += e.path().filename() == "notes.txt";
    return n;
  };
  // Later counts are compared with this one, so copies that were already there do not matter.
  const size_t before = copiesHeld();
  {
    // The test creates the filter itself to keep it alive while the copy is counted. The pointer
    // releases it at the end of the block, and the copy has to be gone after that.
    CComPtr<IFilter> filter;
    ASSERT_EQ(filter.CoCreateInstance(CLSID_QzarcFilter, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    easydrive::Run run = easydrive::driveFilter(filter, shadow(medium_ + "/trip/notes.txt", label_, serial_));
    ASSERT_EQ(run.load, S_OK);
    EXPECT_NE(run.text().find("archived words"), std::string::npos);
    EXPECT_EQ(copiesHeld(), before + 1);
  }
  EXPECT_EQ(copiesHeld(), before);
  // The image moved away: the medium is not there.
  fs::rename(medium_, medium_ + ".moved");
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, shadow(medium_ + "/trip/notes.txt", label_, serial_)).load, E_FAIL);
}

TEST_F(QzarcFilter, MissingOrMalformedShadowFiles) {
  easydrive::Run missing = easydrive::drive(CLSID_QzarcFilter, filterstest::root() + "/nothing.qzarc");
  EXPECT_EQ(missing.load, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const std::string bad = archive() + "/bad.qzarc";
  // Cut off inside a tag. The file lies in the archive store, so it is the XML that makes the load
  // fail and not the place.
  filterstest::writeFile(bad, "<lumora-archive><file");
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, bad).load, E_FAIL);
}

TEST_F(QzarcFilter, ASecondInitGivesTheNameAgain) {
  CComPtr<IFilter> filter;
  ASSERT_EQ(filter.CoCreateInstance(CLSID_QzarcFilter, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  const std::string path = shadow(medium_ + "/trip/notes.txt", label_, serial_);
  easydrive::Run first = easydrive::driveFilter(filter, path);
  // Runs the same object again on the same file. Whatever marks the name as given must be reset,
  // or this run would have no name; the size check below rules out that the two runs agree by both
  // being empty.
  easydrive::Run second = easydrive::driveFilter(filter, path);
  EXPECT_EQ(first.values(kLumoraPropertySet, kPropArchiveName), second.values(kLumoraPropertySet, kPropArchiveName));
  EXPECT_EQ(second.values(kLumoraPropertySet, kPropArchiveName).size(), 1u);
}

TEST_F(QzarcFilter, ShadowFilesOutsideTheArchiveStoreAreRefused) {
  const std::string good = shadow(medium_ + "/trip/notes.txt", label_, serial_);
  // The same shadow file in a scope, unpacked from an archive, or reached
  // through a link from inside the store.
  const std::string inScope = filterstest::newFolder("scope") + "/notes.txt.qzarc";
  // An exact copy, so only its place differs from the file that loads. The link is the reverse
  // case: it lies in the store but leads out of it.
  fs::copy_file(good, inScope, fs::copy_options::overwrite_existing);
  const std::string linked = archive() + "/linked.txt.qzarc";
  fs::create_symlink(inScope, linked);
  for (const std::string& path : {inScope, linked}) {
    easydrive::Run run = easydrive::drive(CLSID_QzarcFilter, path);
    EXPECT_EQ(run.load, E_ACCESSDENIED) << path;
    EXPECT_TRUE(run.chunks.empty()) << path;
  }
  EXPECT_NE(filterstest::filterLogs().find("shadow file outside the archive store"), std::string::npos);
  // The original still loads, which shows that the refusals were not about the content.
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, good).load, S_OK);
}

TEST_F(QzarcFilter, OnlyASmallRegularFileIsRead) {
  const std::string fifo = archive() + "/pipe.txt.qzarc";
  // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
  // here, so a filter that opened it that way would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, fifo).load, E_FAIL) << "and no wait for a writer";
  const std::string folder = archive() + "/folder.qzarc";
  fs::create_directories(folder);
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, folder).load, E_FAIL);
  // A valid shadow file padded past 1 MiB with a comment.
  const std::string large = archive() + "/large.txt.qzarc";
  std::string xml = filterstest::readFile(shadow(medium_ + "/trip/notes.txt", label_, serial_));
  // 1 << 20 is 1,048,576 characters, so the file is over 1 MiB whatever the rest adds. A comment
  // after the root element is still well-formed XML, which leaves the size as the reason for the
  // failure.
  xml += "<!--" + std::string(1 << 20, 'x') + "-->";
  filterstest::writeFile(large, xml);
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, large).load, E_FAIL);
}

// Both files are really on the medium, and the shadow file carries that medium's own label and
// serial number, so only the kind of file named can cause the refusal.
TEST_F(QzarcFilter, ARippedPathThatNamesAnotherFileIsRefused) {
  // A medium holding a shadow file and a ".url" file.
  const std::string tree = filterstest::newFolder("othertree");
  filterstest::writeFile(tree + "/page.url", "[InternetShortcut]\nURL=http://127.0.0.1/\n");
  filterstest::writeFile(tree + "/inner.qzarc", "<lumora-archive><file/></lumora-archive>");
  const std::string image = filterstest::newFolder("otherimages") + "/other.iso";
  ASSERT_TRUE(isoimage::make(tree, image, "OTHER"));
  std::string label;
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(image.c_str(), &label, &serial, nullptr, nullptr, nullptr));
  const std::string folder = archive();
  for (const std::string name : {"inner.qzarc", "page.url"}) {
    const std::string path = folder + "/self.qzarc";
    // Written out here because shadow() always gives the fixture's own image as the root path.
    // Each pass overwrites the same file.
    filterstest::writeFile(path, "<lumora-archive><file archive-name=\"a\" ripped-path=\"" + image + "/" + name +
                                     "\" volume-label=\"" + label + "\" volume-serial-number=\"" +
                                     std::to_string(serial) + "\" original-root-path=\"" + image +
                                     "/\"/></lumora-archive>");
    EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, path).load, E_ACCESSDENIED) << name;
  }
}

TEST(VolumeInformation, AFolderIsNoMedium) {
  // Starting values that a failed call should leave alone; the serial number is checked after both
  // calls.
  std::string label = "left";
  DWORD serial = 7;
  EXPECT_FALSE(GetVolumeInformationW("/no/such/medium", &label, &serial, nullptr, nullptr, nullptr));
  EXPECT_FALSE(GetVolumeInformationW(filterstest::root().c_str(), &label, &serial, nullptr, nullptr, nullptr));
  // Belongs to the second call, on a folder that exists but is not the root of a volume. It must
  // be read before another call can change it.
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_ROOT);
  EXPECT_EQ(serial, 7u);
}

}  // namespace
