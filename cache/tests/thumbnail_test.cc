// Thumbnails fetched by retrievers of the qorCache server: inline and
// out-of-band answers, the version check of the cache and stock
// thumbnails.
#include "cache_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using cachetest::Retrieval;
using httptest::HttpAnswer;
using httptest::HttpRequest;

std::string inlineThumbnail(const std::string& picture, const std::string& ext,
                            const std::string& version) {
  const std::string qs = cachetest::qElements(picture, 2);
  return cachetest::shuttleAnswer("<tn-attributes ext='" + ext + "' id='" + version +
                                  "'/><tn-data checksum='" +
                                  std::to_string(cachetest::checksumOf(qs)) + "'>" + qs +
                                  "</tn-data>");
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    cachetest::clearShuttleRequests();
    folder = cachetest::serverFolder();
    ASSERT_FALSE(folder.empty());
  }
  void TearDown() override {
    cachetest::setShuttle(nullptr);
    cachetest::setFiles(nullptr);
    CoUninitialize();
  }
  static void prepare(Retrieval& r, const std::string& docId, const std::string& version,
                      bool stock = false) {
    ASSERT_TRUE(r.retriever);
    ASSERT_EQ(r.retriever->put_server("Remote"), S_OK);
    ASSERT_EQ(r.retriever->put_docId(docId), S_OK);
    ASSERT_EQ(r.retriever->put_thumbnail(VARIANT_TRUE), S_OK);
    ASSERT_EQ(r.retriever->put_thumbnailVersion(version), S_OK);
    ASSERT_EQ(r.retriever->put_stockThumbnail(stock ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
  }
  std::string folder;
};

TEST_F(ThumbnailTest, AnInlineThumbnailIsCachedAndAnsweredFromTheCacheForItsVersion) {
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml", inlineThumbnail("JPEGDATA-1", "jpg", "v1")};
  });
  Retrieval r;
  prepare(r, "pic", "v1");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.state(), RS_COMPLETE);
  EXPECT_EQ(r.path(), folder + "/thumbnails/pic.tn.jpg");
  EXPECT_EQ(cachetest::readFile(r.path()), "JPEGDATA-1");
  const std::string meta = cachetest::readFile(folder + "/meta-info/pic.tn.xml");
  EXPECT_NE(meta.find("ext=\"jpg\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("id=\"v1\""), std::string::npos) << meta;
  const auto requests = cachetest::shuttleRequests();
  ASSERT_EQ(requests.size(), 1u);
  MSXML2::IXMLDOMNodePtr docId =
      requests[0]->selectSingleNode("//command[@name='GetThumbnail']/parameters/@doc-id");
  ASSERT_TRUE(docId);
  EXPECT_EQ(docId->get_text(), "pic");

  // The same version again: complete inside fetch, without an order.
  Retrieval again;
  prepare(again, "pic", "v1");
  ASSERT_EQ(again.retriever->fetch(), S_OK);
  EXPECT_EQ(again.state(), RS_COMPLETE);
  EXPECT_EQ(again.path(), folder + "/thumbnails/pic.tn.jpg");
  ASSERT_TRUE(again.waitForEvents());
  EXPECT_EQ(cachetest::shuttleRequests().size(), 1u);

  // Another version is fetched again.
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml", inlineThumbnail("JPEGDATA-2", "png", "v2")};
  });
  Retrieval other;
  prepare(other, "pic", "v2");
  ASSERT_EQ(other.retriever->fetch(), S_OK);
  ASSERT_TRUE(other.waitForEvents());
  EXPECT_EQ(cachetest::shuttleRequests().size(), 2u);
  EXPECT_EQ(other.path(), folder + "/thumbnails/pic.tn.png");
  EXPECT_EQ(cachetest::readFile(other.path()), "JPEGDATA-2");
}

TEST_F(ThumbnailTest, AnOutOfBandThumbnailIsDownloaded) {
  cachetest::setFiles([](const HttpRequest& r) {
    if (r.path == "/tn.gif") return HttpAnswer{200, "OK", "image/gif", "GIF89a-data"};
    return HttpAnswer{404, "Not Found", "text/plain", ""};
  });
  const std::string url = cachetest::http().url("/tn.gif");
  cachetest::setShuttle([url](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml",
                      cachetest::shuttleAnswer("<tn-attributes ext='gif' id='o1'/>"
                                               "<out-of-band url='" + url + "'/>")};
  });
  Retrieval r;
  prepare(r, "far", "o1");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.path(), folder + "/thumbnails/far.tn.gif");
  EXPECT_EQ(cachetest::readFile(r.path()), "GIF89a-data");
  EXPECT_TRUE(cachetest::exists(folder + "/meta-info/far.tn.xml"));
  // Thumbnails raise no progress.
  EXPECT_TRUE(r.sink->progress.empty());
}

TEST_F(ThumbnailTest, AStockThumbnailIsAnsweredWheneverItsFileExists) {
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml", inlineThumbnail("STOCK", "jpg", "any")};
  });
  Retrieval r;
  prepare(r, "stock", "s1", true);
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.path(), folder + "/thumbnails/stock");
  EXPECT_EQ(cachetest::readFile(r.path()), "STOCK");
  EXPECT_FALSE(cachetest::exists(folder + "/meta-info/stock.tn.xml"));
  Retrieval again;
  prepare(again, "stock", "another", true);
  ASSERT_EQ(again.retriever->fetch(), S_OK);
  EXPECT_EQ(again.state(), RS_COMPLETE);
  EXPECT_EQ(again.path(), folder + "/thumbnails/stock");
  EXPECT_EQ(cachetest::shuttleRequests().size(), 1u);
}

TEST_F(ThumbnailTest, ABadExtensionFromTheServerCountsAsNone) {
  cachetest::setShuttle([](const HttpRequest&) {
    return HttpAnswer{200, "OK", "text/xml", inlineThumbnail("EXT", "../../x", "e1")};
  });
  Retrieval r;
  prepare(r, "ext", "e1");
  ASSERT_EQ(r.retriever->fetch(), S_OK);
  ASSERT_TRUE(r.waitForEvents());
  EXPECT_EQ(r.path(), folder + "/thumbnails/ext.tn");
  EXPECT_EQ(cachetest::readFile(r.path()), "EXT");
}

}  // namespace
