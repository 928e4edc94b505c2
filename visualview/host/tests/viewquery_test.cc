// The view's query object and the searches the host hands it, with the
// query runner library registered in folders of the test's own.
#include "visualview/host/viewwindow.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/uitest.h"
#include "platform/xml/msxml.h"
#include "query/qorquery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::string built(const std::string& relativePath) { return std::string(LUMORA_BUILD_DIR) + "/" + relativePath; }

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvquery-test", kWithBus) {}

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(built("query/libqorQuery.so"), false, &err)) << err;
  }
};
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

std::mutex g_lock;
std::string g_request;
bool g_hadQuery = false;
DWORD g_requestThread = 0;

class ViewQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setRequestRunner([](IUnknown* query, const std::string& xml) {
      std::lock_guard<std::mutex> hold(g_lock);
      g_request = xml;
      g_hadQuery = query != nullptr;
      g_requestThread = GetCurrentThreadId();
    });
    WNDCLASSEXW wc;
    if (!GetClassInfoExW(nullptr, "ViewQueryTestHost", &wc)) {
      wc.lpfnWndProc = &DefWindowProcW;
      wc.lpszClassName = "ViewQueryTestHost";
      RegisterClassExW(&wc);
    }
    host_ = CreateWindowExW(0, "ViewQueryTestHost", "View host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300,
                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    view_.destroyView();
    DestroyWindow(host_);
    setRequestRunner(nullptr);
  }

  CLumoraXViewImpl view_{nullptr};
  HWND host_ = nullptr;
};

TEST_F(ViewQueryTest, GetWaitressGivesTheViewsQueryObject) {
  EXPECT_EQ(view_.getWaitress(), nullptr);  // no view yet
  ASSERT_NE(view_.createView(host_), nullptr);
  IUnknown* waitress = view_.getWaitress();
  ASSERT_NE(waitress, nullptr);
  ILumoraQuery* query = nullptr;
  ASSERT_EQ(waitress->QueryInterface(IID_ILumoraQuery, reinterpret_cast<void**>(&query)), S_OK);
  // Called from the host's thread, run in the view's apartment.
  int count = -1;
  EXPECT_EQ(query->get_count(&count), S_OK);
  EXPECT_EQ(count, 0);
  query->Release();
  waitress->Release();
}

TEST_F(ViewQueryTest, ARequestDocumentRunsOnTheViewThreadWithTheQueryObject) {
  ASSERT_NE(view_.createView(host_), nullptr);
  MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
  ASSERT_EQ(request->loadXML("<request><query>lumora</query></request>"), VARIANT_TRUE);
  view_.runQuery(request.GetInterfacePtr());
  ASSERT_TRUE(uitest::pumpUntil([] {
    std::lock_guard<std::mutex> hold(g_lock);
    return !g_request.empty();
  }));
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ(g_request, request->get_xml());
  EXPECT_TRUE(g_hadQuery);
  EXPECT_NE(g_requestThread, GetCurrentThreadId());
}

TEST_F(ViewQueryTest, AnObjectThatIsNeitherOrderNorDocumentDoesNothing) {
  ASSERT_NE(view_.createView(host_), nullptr);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_request.clear();
  }
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  document->loadXML("<a/>");
  // An element is neither an order nor a document.
  view_.runQuery(document->get_documentElement().GetInterfacePtr());
  view_.runQuery(nullptr);
  // The view thread has served everything posted before this request.
  MSXML2::IXMLDOMDocument2Ptr marker = MSXML2::createDOMDocument();
  marker->loadXML("<marker/>");
  view_.runQuery(marker.GetInterfacePtr());
  ASSERT_TRUE(uitest::pumpUntil([] {
    std::lock_guard<std::mutex> hold(g_lock);
    return !g_request.empty();
  }));
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ(g_request, marker->get_xml());
}

}  // namespace
