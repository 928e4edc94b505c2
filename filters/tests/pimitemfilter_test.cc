// The PIM item filter: a PIM server of the tests' own, the library's XML
// filter behind the filter.
#include "easydrive.h"
#include "filters/pimitemfilter.h"
#include "filters/properties.h"
#include "runtime/testing/fetchserver.h"
#include "runtime/pipeclients.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

// Runs the PIM item filter on stub files while a server in the test writes the item's XML to the
// path named in each request. What comes out should be the XML filter's chunks followed by the
// filter's own values, taken from the item and not from the stub. The tests cover a good item for
// four stub extensions, an item that is not well-formed and a server that refuses. Each test
// starts its own server, which has to be in place before the filter loads a stub.
class PimItemFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    repository_ = easydrive::startItemServices();
    easydrive::setFilterIdleTimeout(2000);
  }
  // The date is set after the write, which would otherwise replace it, and must reappear on the
  // temporary file.
  std::string stub(const std::string& extension) {
    std::string path = filterstest::newFolder("pim") + "/item" + extension;
    filterstest::writeFile(path, "stub");
    struct utimbuf times{1100000000, 1100000000};
    utime(path.c_str(), &times);
    return path;
  }
  std::string repository_;
};

TEST_F(PimItemFilter, EachStubKindGivesTheItemsValues) {
  const std::string item = "<contact><title>Ann Smith</title><email>ann@example.org</email></contact>";
  // One server serves the whole loop, one request for each extension. It answers with the same
  // contact each time, so the extension alone does not decide what values come out.
  fetchtest::FetchServer server(kPimServerPipe, kPimServerReadyEvent,
                            [&](const std::string&, const std::string& save) {
                              filterstest::writeFile(save, item);
                              return S_OK;
                            });
  for (const char* extension : {".qzcontact", ".qzevent", ".qznote", ".qztask"}) {
    CComObject<CPimFilter>* object = nullptr;
    ASSERT_EQ(CComObject<CPimFilter>::CreateInstance(&object), S_OK);
    CComPtr<IFilter> filter(object);
    easydrive::Run run = easydrive::driveFilter(filter, stub(extension));
    ASSERT_EQ(run.load, S_OK) << extension;
    struct stat st{};
    // The temporary file is checked while the CComPtr still holds the filter, since object is a
    // bare pointer with no reference of its own.
    ASSERT_EQ(stat(object->temporaryFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(run.text().find("ann@example.org"), std::string::npos) << run.text();
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropTitle), std::vector<std::string>{"Ann Smith"});
    // The item has no status element. The property is still given, as one empty text, so its chunk
    // is present for every item.
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropStatus), std::vector<std::string>{""});
    // Both sizes are the item's 73 bytes, "u:73" with the prefix of unsigned values.
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropFileSize),
              std::vector<std::string>{"u:" + std::to_string(item.size())});
    // The stub is empty: the item's size is what its card shows.
    EXPECT_EQ(run.values(kLumoraPropertySet, kPropMessageSize),
              std::vector<std::string>{"u:" + std::to_string(item.size())});
    std::vector<std::string> summary = run.values(kLumoraPropertySet, kPropSummary);
    ASSERT_EQ(summary.size(), 1u);
    // The summary keeps the markup of the item, not just its text.
    EXPECT_NE(summary[0].find("<title>Ann Smith</title>"), std::string::npos);
    // Own chunks in their order after the XML filter's.
    std::vector<PROPID> own;
    for (const auto& c : run.chunks)
      if (c.stat.attribute.guidPropSet == kLumoraPropertySet) own.push_back(c.stat.attribute.psProperty.propid);
    // The comparison covers order and number, so a new property of the filter's own has to be
    // added here at its place.
    EXPECT_EQ(own, (std::vector<PROPID>{kPropFileSize, kPropStatus, kPropSummary, kPropTitle, kPropMessageSize}));
  }
}

TEST_F(PimItemFilter, AnItemThatIsNotXmlGivesEmptyTexts) {
  fetchtest::FetchServer server(kPimServerPipe, kPimServerReadyEvent,
                            [&](const std::string&, const std::string& save) {
                              // Neither element is closed, so the XML can't be parsed as a whole.
                              filterstest::writeFile(save, "<task><title>unclosed");
                              return S_OK;
                            });
  CComObject<CPimFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CPimFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  easydrive::Run run = easydrive::driveFilter(filter, stub(".qztask"));
  // The title is empty even though "unclosed" stands in the item: nothing is taken from the part
  // before the error. Each property still gives one empty value instead of being left out.
  EXPECT_EQ(run.values(kLumoraPropertySet, kPropTitle), std::vector<std::string>{""});
  EXPECT_EQ(run.values(kLumoraPropertySet, kPropStatus), std::vector<std::string>{""});
  EXPECT_EQ(run.values(kLumoraPropertySet, kPropSummary), std::vector<std::string>{""});
}

TEST_F(PimItemFilter, FailuresLeaveNoFile) {
  fetchtest::FetchServer server(kPimServerPipe, kPimServerReadyEvent,
                            [](const std::string&, const std::string&) { return E_ACCESSDENIED; });
  std::string temp;
  {
    easydrive::Run run = easydrive::drive(CLSID_PimFilter, stub(".qznote"));
    // The server's refusal comes back from load as it is, not replaced by a general error.
    EXPECT_EQ(run.load, E_ACCESSDENIED);
  }
  size_t files = 0;
  // The count starts after the block above has ended, when the run is gone. The iterator throws if
  // the folder is missing, so the folder itself has to exist even after a failed load.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(repository_ + "/temp")) ++files;
  EXPECT_EQ(files, 0u);
}

}  // namespace
