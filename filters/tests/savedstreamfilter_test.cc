// The saved-stream filter over stream files written by the stream class.
#include "easydrive.h"
#include "filters/savedstreamfilter.h"
#include "viewer/search/lumorastream.h"

namespace {

using namespace qorfilters;

// Writes a stream file through the stream class, so the filter reads the real format. A null name
// or description leaves its setter uncalled, which differs from setting an empty string.
std::string saveStream(const std::string& name, const char* streamName, const char* description) {
  CLumoraStream stream;
  if (streamName) stream.setName(streamName);
  if (description) stream.setDescription(description);
  const std::string path = filterstest::newFolder("streams") + "/" + name;
  filterstest::writeFile(path, stream.getXML());
  return path;
}

easydrive::Run run(const std::string& path, ULONG flags = IFILTER_INIT_APPLY_INDEX_ATTRIBUTES,
                   ULONG buffer = 7) {
  CComObject<CQzsFilter>* object = nullptr;
  EXPECT_EQ(CComObject<CQzsFilter>::CreateInstance(&object), S_OK);
  // CreateInstance returns the object without a reference; the smart pointer takes the first one
  // and so keeps it alive for the drive and frees it afterwards.
  CComPtr<IFilter> filter(object);
  return easydrive::driveFilter(filter, path, flags, buffer);
}

// The text starts with a blank, then comes the name, and " - " with the description only if there
// is one. An empty and an unset description give the same text, and with neither field just the
// blank is left.
TEST(QzsFilter, NameAndDescriptionAsOneTextChunk) {
  struct Case {
    const char* name;
    const char* description;
    std::string text;
  } cases[] = {{"Projects", "Open work", " Projects - Open work"},
               {"Projects", "", " Projects"},
               {"Projects", nullptr, " Projects"},
               {nullptr, nullptr, " "}};
  for (const Case& c : cases) {
    easydrive::Run r = run(saveStream("s.qzs", c.name, c.description));
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.chunks[0].text, c.text);
    EXPECT_EQ(r.chunks[0].stat.attribute.psProperty.propid, PID_STG_CONTENTS);
    EXPECT_EQ(r.end, FILTER_E_END_OF_CHUNKS);
  }
}

// Truncated XML and a missing file both still give one chunk holding the blank, so the caller sees
// a document without words instead of an error.
TEST(QzsFilter, UnreadableFilesGiveABlank) {
  const std::string broken = filterstest::newFolder("streams") + "/broken.qzs";
  filterstest::writeFile(broken, "<stream><id name='x'");
  for (const std::string& path : {broken, filterstest::root() + "/missing.qzs"}) {
    easydrive::Run r = run(path);
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.chunks[0].text, " ");
  }
}

TEST(QzsFilter, WholeTextInOneBufferEndsWithLastText) {
  CComObject<CQzsFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CQzsFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  CComPtr<IPersistFile> persist;
  filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
  LPOLESTR name = nullptr;
  // Before Load there is no current file to report.
  EXPECT_EQ(persist->GetCurFile(&name), E_FAIL);
  const std::string path = saveStream("w.qzs", "Projects", "Open work");
  ASSERT_EQ(persist->Load(path.c_str(), STGM_READ), S_OK);
  ULONG flags = 0;
  ASSERT_EQ(filter->Init(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, &flags), S_OK);
  EXPECT_EQ(flags, IFILTER_FLAGS_OLE_PROPERTIES);
  STAT_CHUNK chunk;
  ASSERT_EQ(filter->GetChunk(&chunk), S_OK);
  char buffer[64];
  // Goes in as the room in the buffer and comes back as the number of characters written, which is
  // why the string is built with it.
  ULONG n = sizeof buffer;
  // All 21 characters fit into 64, so the first call already reports the last text and no further
  // call is needed.
  EXPECT_EQ(filter->GetText(&n, buffer), FILTER_S_LAST_TEXT);
  EXPECT_EQ(std::string(buffer, n), " Projects - Open work");
  EXPECT_EQ(filter->GetChunk(&chunk), FILTER_E_END_OF_CHUNKS);
}

// With only the other attributes requested, the chunk is a value holding the bare name, without
// the leading blank and without the description.
TEST(QzsFilter, PropertiesWithoutContentGiveTheTitle) {
  easydrive::Run r = run(saveStream("p.qzs", "Projects", "Open work"), IFILTER_INIT_APPLY_OTHER_ATTRIBUTES);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].stat.attribute.guidPropSet, FMTID_SummaryInformation);
  EXPECT_EQ(r.chunks[0].values, std::vector<std::string>{"Projects"});
}

}  // namespace
