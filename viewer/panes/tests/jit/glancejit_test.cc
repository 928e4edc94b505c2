// The glance card's just-in-time thumbnail with the real thumbnail service:
// qorTMonitor started by the bus over the indexing service's store and the
// build's thumbnail maker (the thumbnail service tests' session). The card
// shows a waiting picture's record, asks for its thumbnail through its
// daemon, and paints the thumbnail once the service reports it made.
#include "viewer/panes/querybaractivity.h"
#include "viewer/panes/querybarglance.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/win/msgloop.h"
#include "runtime/document.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

bool pumpUntil(const std::function<bool()>& done, unsigned ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

bool makePng(const std::string& path, int width, int height) {
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.2, 0.3, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

// A result row's record over an item of the given properties.
CResultItemInfo* recordOf(const std::vector<std::pair<std::string, std::string>>& properties) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
  document->loadXML("<item/>");
  MSXML2::IXMLDOMElementPtr item = document->get_documentElement();
  for (const auto& [name, value] : properties) {
    MSXML2::IXMLDOMElementPtr attribute = document->createElement("attribute");
    MSXML2::IXMLDOMElementPtr n = document->createElement("name");
    n->put_text(name);
    MSXML2::IXMLDOMElementPtr v = document->createElement("value");
    v->put_text(value);
    attribute->appendChild(n);
    attribute->appendChild(v);
    item->appendChild(attribute);
  }
  return new CResultItemInfo(new CLumoraViewDocument(item), true);
}

class GlanceJitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thumbtest::registerStoreServers(); }

  void SetUp() override {
    // Just-in-time pictures only: the background makes none.
    std::ofstream(thumbtest::stateFolder() + "/system.xml")
        << "<properties><stores>"
           "<storage class='documents' type='hashtable' name='docs.stg' selected='false'/>"
           "<storage class='documents' type='jet' name='docs.qzstore' selected='true' "
           "provider='Microsoft.Jet.OLEDB.4.0;'/>"
           "</stores><thumbnail enabled='true' turbo='false'><jit enabled='true'/>"
           "<background enabled='false' speed='fast' threads='1'/></thumbnail></properties>";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(store->clearStorage(), S_OK);
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    ASSERT_EQ(accessor->start(), S_OK);
    folder = thumbtest::stateFolder() + "/files/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (accessor) accessor->stop();
    accessor = nullptr;
    store = nullptr;
    CoUninitialize();
  }

  ILumoraStorageAccessorPtr store;
  IThumbnailMonitorAccessorPtr accessor;
  std::string folder;
};

}  // namespace

TEST_F(GlanceJitTest, TheCardAsksTheServiceOnceAndPaintsTheThumbnailItReports) {
  const std::string path = folder + "/photo.png";
  ASSERT_TRUE(makePng(path, 300, 150));
  ASSERT_EQ(store->insertDocument(thumbtest::recordXml(path, 2, "local", "image/png")), S_OK);
  const std::string id = thumbtest::storedProperty(path, "id");
  const std::string thumbnail = getThumbnailPath(id, "local");
  ASSERT_TRUE(pumpUntil([] { return CQueryBarGlance::isJitAvailable(); }, 20000));

  CLumoraViewDocumentBase::initMimeTypes();
  CQueryBarActivity activity;
  activity.connect();
  ASSERT_TRUE(activity.isConnected());
  auto* glance = new CQueryBarGlance(nullptr, &activity);
  HWND card = glance->create(nullptr);
  ASSERT_NE(card, nullptr);
  ::SetWindowPos(card, nullptr, 0, 0, 400, 400, SWP_NOZORDER | SWP_NOACTIVATE);
  CResultItemInfo* record = recordOf({{"url", path}, {"id", id}, {"catalog-type", "local"},
                                      {"content-type", "image/png"}, {"title", "Photo"}});
  ::SendMessageW(card, CQueryBarGlance::kSetRecord, 0, LPARAM(record));
  ASSERT_TRUE(IsWindowVisible(card));
  EXPECT_FALSE(fs::exists(thumbnail));
  ::UpdateWindow(card);
  EXPECT_EQ(glance->lastPicture(), "stock");
  EXPECT_TRUE(glance->isThumbnailRequested());

  // The service makes the picture and reports it; the card repaints.
  ASSERT_TRUE(pumpUntil([&] { return glance->lastPicture() == "thumbnail"; }, 60000))
      << glance->lastPicture() << " " << thumbtest::storedProperty(path, "thumbnail-flag");
  EXPECT_TRUE(fs::exists(thumbnail));
  // (The service may mark the record done after it reported.)
  EXPECT_TRUE(pumpUntil([&] { return thumbtest::storedProperty(path, "thumbnail-flag") == "1"; }, 20000));
  // The daemon hands its reference back: only the card's is left.
  ASSERT_TRUE(pumpUntil([&] { return record->references.load() == 1; }, 20000));

  ::DestroyWindow(card);  // deletes the card, which releases the record
  activity.disconnect();
  CLumoraViewDocumentBase::releaseMimeTypes();
}
