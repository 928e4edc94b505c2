// What the channel pane tests share: the search model over the search
// tests' session (settings, broker, indexing service, monitor program and
// three configured catalogs on a private bus), handed to the panes, and a
// top-level window to hold them.
#pragma once

#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/index/client.h"
#include "platform/ui/atlwin.h"
#include "session.h"
#include "settings/qorproperties.h"
#include "uitest.h"
#include "viewer/panes/panebase.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace panestest {

// The message map is empty, so messages get the default window handling.
class Frame : public CWindowImpl<Frame> {
 public:
  DECLARE_WND_CLASS("PanesTestFrame")
  BEGIN_MSG_MAP(Frame)
  END_MSG_MAP()
};

// Records the search events of the model.
struct Searches : CSearchEventReceiver {
  // gtest builds a new fixture for each test, so the counts start at zero without a reset.
  int runs = 0, evaluations = 0;
  void onSearch(int, int, bool, bool, CLumoraStream&) override { ++runs; }
  void onQueryEval(int, std::string) override { ++evaluations; }
};

// A failed ASSERT leaves this helper but not the test that called it; the test goes on with the
// failure recorded.
inline void setUserSetting(const std::string& path, const char* value) {
  IqorPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setXPath(path.c_str(), _variant_t(value)), S_OK);
}

// ASSERT needs a void function, so a failed creation is recorded by EXPECT and the pointer is
// tested again below. "<failed>" tells a failed read from a setting that is empty.
inline std::string userSetting(const std::string& path) {
  IqorPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  VARIANT value;
  if (!settings || FAILED(settings->getXPath(path.c_str(), _variant_t(""), &value))) return "<failed>";
  _variant_t held(std::move(value));
  // bstrVal may be read only from a BSTR variant; a value of another type comes back as an empty
  // string.
  return held.vt == VT_BSTR ? held.bstrVal : std::string();
}

inline void setUserSection(const char* section, const std::string& xml) {
  IPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  ASSERT_EQ(settings->setSectionXML(section, xml.c_str()), S_OK);
}

class PanesTest : public ::testing::Test {
 protected:
  // COM comes first, as setUserSetting creates an object. A thread already initialised would give
  // S_FALSE and fail the assertion.
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    for (const char* name : {searchtest::kLocalCatalog, searchtest::kMailCatalog, searchtest::kFeedsCatalog}) {
      std::filesystem::create_directories(root + "/catalogs/" + name);
      ci::client::createCatalog(name, root + "/catalogs/" + name);
    }
    // The channels' first-time paragraphs are off but where a test asks.
    for (const char* channel : {"catalogs", "feeds", "streams", "contacts"})
      setUserSetting(std::string("/*/view/@show-") + channel + "-channel-info", "false");
    substreams_ = new CSubstreamsModel;
  }
  static void TearDownTestSuite() {
    // The shared model goes while COM is still up.
    delete substreams_;
    CoUninitialize();
  }
  void SetUp() override {
    // The test's name in the path keeps one test's searches out of another's history.
    history_ = std::make_unique<CSearchHistory>(bustest::SessionEnvironment::root() + "/history-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    model_ = std::make_unique<CSearchModel>(substreams_, history_.get());
    searches_.hookEvent(*model_);
    // The source captures a bare pointer, so TearDown must clear it before the model goes.
    CSearchModel* model = model_.get();
    setPanesSearchModelSource([model] { return model; });
    frame_.Create(nullptr, RECT{40, 40, 840, 640}, "Panes Test", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN);
    ASSERT_TRUE(frame_.m_hWnd);
  }
  // The order matters: the frame takes its child windows down while the model they use still
  // stands, and the history outlasts the model that was given its pointer.
  void TearDown() override {
    if (frame_.m_hWnd) frame_.DestroyWindow();
    setPanesSearchModelSource({});
    model_->unhookAll(&searches_);
    model_.reset();
    history_->clear();
  }

  static inline CSubstreamsModel* substreams_ = nullptr;
  std::unique_ptr<CSearchHistory> history_;
  std::unique_ptr<CSearchModel> model_;
  Searches searches_;
  Frame frame_;
};


// The pane's channel bar, recording what the pane asks of it.
struct RecordingBar : CChannelBar {
  int shows = 0, hides = 0;
  std::vector<std::string> settings;
  void showPane() override { ++shows; }
  // Answers true, so the pane under test sees a hide that succeeded.
  bool hidePane() override {
    ++hides;
    return true;
  }
  void openSettings(std::string page) override { settings.push_back(page); }
};

}  // namespace panestest
