// The archive shadow-file filter: shadow files naming files of a "medium"
// (a folder of the test session), read through the built-in text filter.
#include "easydrive.h"
#include "filters/arcshadowfilter.h"
#include "filters/properties.h"

#include <unistd.h>

#include <filesystem>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

class QzarcFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    easydrive::registerLibraries();
    medium_ = filterstest::newFolder("medium");
    filterstest::writeFile(medium_ + "/trip/notes.txt", "archived words");
    ASSERT_EQ(getVolumeInformation(medium_, &label_, &serial_), 0);
  }
  std::string shadow(const std::string& ripped, const std::string& label, uint32_t serial,
                     bool utf16 = false) {
    std::string xml = "<lumora-archive><file archive-name=\"Photos &amp; more\" ripped-path=\"" +
                      ripped + "\" volume-label=\"" + label + "\" volume-serial-number=\"" +
                      std::to_string(serial) + "\" original-drive-letter=\"\" original-root-path=\"" +
                      medium_ + "/\"/></lumora-archive>";
    if (utf16) {
      std::string wide = "\xFF\xFE";
      for (char c : xml) wide += std::string{c, '\0'};
      xml = wide;
    }
    const std::string path = filterstest::newFolder("archives") + "/notes.txt.qzarc";
    filterstest::writeFile(path, xml);
    return path;
  }
  std::string medium_, label_;
  uint32_t serial_ = 0;
};

TEST_F(QzarcFilter, NativeChunksThenTheArchiveName) {
  for (bool utf16 : {false, true}) {
    easydrive::Run run =
        easydrive::drive(CLSID_QzarcFilter, shadow(medium_ + "/trip/notes.txt", label_, serial_, utf16));
    ASSERT_EQ(run.load, S_OK) << utf16;
    EXPECT_NE(run.text().find("archived words"), std::string::npos);
    ASSERT_FALSE(run.chunks.empty());
    EXPECT_EQ(run.chunks.back().stat.attribute.guidPropSet, kLumoraPropertySet);
    EXPECT_EQ(run.chunks.back().stat.attribute.psProperty.propid, kPropArchiveName);
    EXPECT_EQ(run.chunks.back().values, std::vector<std::string>{"Photos & more"}) << "once";
    EXPECT_EQ(run.end, FILTER_E_END_OF_CHUNKS);
  }
}

TEST_F(QzarcFilter, AnotherMediumIsAMediaError) {
  struct Case {
    std::string label;
    uint32_t serial;
  } cases[] = {{label_ + "X", serial_}, {label_, serial_ + 1}};
  for (const Case& c : cases) {
    easydrive::Run run = easydrive::drive(CLSID_QzarcFilter, shadow(medium_ + "/trip/notes.txt", c.label, c.serial));
    EXPECT_EQ(run.load, E_FAIL) << c.label;
  }
  EXPECT_NE(filterstest::filterLogs().find("<<<MEDIA ERROR>>>"), std::string::npos);
}

TEST_F(QzarcFilter, RippedPathMustStayOnTheMedium) {
  const std::string outside = filterstest::newFolder("elsewhere") + "/secret.txt";
  filterstest::writeFile(outside, "not on the medium");
  fs::create_symlink(outside, medium_ + "/trip/link.txt");
  for (const std::string& ripped : {medium_ + "/../elsewhere/secret.txt", outside, medium_ + "/trip/link.txt"}) {
    easydrive::Run run = easydrive::drive(CLSID_QzarcFilter, shadow(ripped, label_, serial_));
    EXPECT_EQ(run.load, E_ACCESSDENIED) << ripped;
  }
}

TEST_F(QzarcFilter, MissingOrMalformedShadowFiles) {
  easydrive::Run missing = easydrive::drive(CLSID_QzarcFilter, filterstest::root() + "/nothing.qzarc");
  EXPECT_EQ(missing.load, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const std::string bad = filterstest::newFolder("archives") + "/bad.qzarc";
  filterstest::writeFile(bad, "<lumora-archive><file");
  EXPECT_EQ(easydrive::drive(CLSID_QzarcFilter, bad).load, E_FAIL);
}

TEST_F(QzarcFilter, ASecondInitGivesTheNameAgain) {
  CComPtr<IFilter> filter;
  ASSERT_EQ(filter.CoCreateInstance(CLSID_QzarcFilter, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  const std::string path = shadow(medium_ + "/trip/notes.txt", label_, serial_);
  easydrive::Run first = easydrive::driveFilter(filter, path);
  easydrive::Run second = easydrive::driveFilter(filter, path);
  EXPECT_EQ(first.values(kLumoraPropertySet, kPropArchiveName), second.values(kLumoraPropertySet, kPropArchiveName));
  EXPECT_EQ(second.values(kLumoraPropertySet, kPropArchiveName).size(), 1u);
}

TEST(VolumeInformation, UnreachableRoot) {
  std::string label;
  uint32_t serial = 7;
  EXPECT_NE(getVolumeInformation("/no/such/medium", &label, &serial), 0);
  EXPECT_EQ(serial, 0u);
}

}  // namespace
