// The road of a search in the viewer's main frame with the visual view as
// its result view, as the installed system runs it: the user's viewer
// setting chooses the view, a catalog in the content index answers, and a
// query typed into the "Find" box through XTest runs in the view's own
// query object on the view's thread. The frame's status bar tells the
// search's start and its end.
#include "frametest.h"
#include "session.h"
#include "viewtest.h"
#include "xinput.h"

#include "msidxs_fixture.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/commbars.h"
#include "settings/qorproperties.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/shell/program/statusbar.h"
#include "viewer/view/lumoraview.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Every document holds "fixture"; every fourth also "report", every fifth
// also "kestrel".
constexpr int kDocuments = 40;

std::string partText(HWND bar, int part) {
  char text[512] = {};
  SendMessageW(bar, SB_GETTEXT, WPARAM(part), LPARAM(text));
  return text;
}

std::string found(int count) { return " " + std::to_string(count) + " documents found."; }

class XFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/xframe");
    catalog_->cacheSystemProperties();
    const int64_t now = (int64_t(time(nullptr)) + 11644473600LL) * 10000000LL;
    for (int i = 1; i <= kDocuments; ++i) {
      msxtest::Document d;
      d.path = root + "/fixture/doc" + std::to_string(i) + ".txt";
      d.write = now - int64_t(i) * 86400 * 10000000LL;
      d.contents = "fixture document number" + std::to_string(i);
      if (i % 4 == 0) d.contents += " report";
      if (i % 5 == 0) d.contents += " kestrel";
      d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"),
                  msxtest::text(msxtest::kLumoraSet, 11, "Document " + std::to_string(i))};
      catalog_->add(d);
    }
    // The wizard's choice: the visual view.
    IPropertiesPtr settings;
    ASSERT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(settings->setSectionXML("view", "<view><viewer name='x' selected='true'/></view>"), S_OK);
  }
  static void TearDownTestSuite() {
    delete catalog_;
    CoUninitialize();
  }

  void SetUp() override {
    ASSERT_EQ(CComObject<CApplication>::CreateInstance(&app_), S_OK);
    app_->AddRef();
    ASSERT_NE(app_->m_hWnd, nullptr);
    ASSERT_TRUE(app_->getView()->isXView());
    ASSERT_EQ(app_->put_visible(VARIANT_TRUE), S_OK);
    ASSERT_TRUE(loop_.pumpUntil([&] { return app_->startupDone(); }));
  }
  void TearDown() override {
    if (!app_) return;
    if (app_->m_hWnd) app_->quit();
    loop_.pumpUntil([&] { return app_->m_hWnd == nullptr; }, 20);
    app_->Release();
  }
  HWND statusBar() const { return app_->getStatusBar()->m_hWnd; }

  // Types the query into the box and presses Enter.
  void typeSearch(uitest::XInput& input, const std::string& query) {
    HWND edit = app_->getQueryWindow().getEditWindow();
    ASSERT_TRUE(input.pointAt(edit));
    ::SetFocus(edit);
    ASSERT_TRUE(loop_.pumpUntil([&] { return GetFocus() == edit; }, 10));
    input.type(query);
    ASSERT_TRUE(loop_.pumpUntil([&] { return app_->getQueryWindow().getQueryText() == query; }, 10));
    input.key(XK_Return);
  }

  static msxtest::Catalog* catalog_;
  frametest::ProgramLoop loop_;
  CComObject<CApplication>* app_ = nullptr;
};

msxtest::Catalog* XFrameTest::catalog_ = nullptr;

// What the mediator raised, told when a wait fails.
struct Journal : CMediatorEventReceiver {
  std::string lines;
  void onStatus(int code, std::string text, CSearchStatusInfo& status) override {
    lines += std::to_string(code) + " " + text + " '" + status.queryText + "' " +
             std::to_string(status.documentCount) + "\n";
  }
};

}  // namespace

// Mend: the frame's status bar hears the end of a search that the visual
// view's query object runs, for a typed search and for two in quick
// succession on the one query object.
TEST_F(XFrameTest, TheStatusBarTellsTheEndOfASearchInTheVisualView) {
  Journal journal;
  CStreamMediator* mediator = app_->getView()->getMediator();
  mediator->hookStatusEvent(&journal, &CMediatorEventReceiver::onStatus);
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  bool sawSearching = false;
  typeSearch(input, "report");
  EXPECT_TRUE(loop_.pumpUntil([&] {
    sawSearching = sawSearching || partText(statusBar(), 0) == " Searching...";
    return partText(statusBar(), 0) == found(kDocuments / 4);
  })) << partText(statusBar(), 0) << "; the mediator raised:\n" << journal.lines;
  EXPECT_TRUE(sawSearching);
  EXPECT_EQ(partText(statusBar(), 1), " report");

  // Two searches, the second before the first has ended: the bar ends
  // with the second's count.
  CSearchModel* model = app_->getSearchModel();
  model->setQuery("fixture", false);
  model->search();
  model->setQuery("kestrel", false);
  model->search();
  EXPECT_TRUE(loop_.pumpUntil([&] { return partText(statusBar(), 0) == found(kDocuments / 5); }))
      << partText(statusBar(), 0) << "; the mediator raised:\n" << journal.lines;
  EXPECT_EQ(partText(statusBar(), 1), " kestrel");
  mediator->unhookStatusEvent(&journal);
}

// The visual view's window hears of its frame's moves: a child window
// hears nothing of its own when its top-level window moves.
TEST_F(XFrameTest, AMoveOfTheFrameReachesTheViewWindow) {
  static WNDPROC before = nullptr;
  static std::vector<std::pair<WPARAM, LPARAM>> moves;
  moves.clear();
  HWND viewWindow = app_->getView()->getViewWindow();
  ASSERT_NE(viewWindow, nullptr);
  before = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
      viewWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_MOVE) moves.emplace_back(wParam, lParam);
        return CallWindowProcW(before, hwnd, message, wParam, lParam);
      })));
  ASSERT_NE(before, nullptr);
  RECT r;
  GetWindowRect(app_->m_hWnd, &r);
  MoveWindow(app_->m_hWnd, r.left + 40, r.top + 30, r.right - r.left, r.bottom - r.top, TRUE);
  EXPECT_TRUE(loop_.pumpUntil([&] { return !moves.empty(); }, 20));
  SetWindowLongPtrW(viewWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(before));
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.front(), (std::pair<WPARAM, LPARAM>{0, 0}));
}
