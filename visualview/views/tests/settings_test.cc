// The main frame's mode through the real settings server on a private bus.
#include "visualview/views/mainframe.h"
#include "workerwait.h"

#include "../../toolkit/tests/sdl_fixture.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "visualview/host/roster.h"
#include "visualview/host/viewstart.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/card.h"
#include "visualview/views/layout.h"
#include "visualview/views/modeview.h"
#include "visualview/views/streamview.h"
#include "viewfixtures.h"
#include "visualview/host/selection.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Prepares the settings that the tests below share. What one test writes stays stored for the
// next, so tests write the values they depend on or rely on the files made here.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvsettings-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
    // The layout value is what the layout option test expects to read back, as no test writes it.
    // The mode is written again by the test that needs it.
    bustest::writeFile(data + "/user.xml",
                       "<properties><view><viewer name='x'><view mode='tabular'/>"
                       "<options><option name='layout' value='krclassic'/></options></viewer></view></properties>");
    bustest::writeFile(state + "/system.xml", "<properties><user name='tester'/></properties>");
  }
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/settings/qorProperties", &err)) << err;
  }
};
// Registration happens while globals are initialised, before the tests run. Googletest takes
// ownership of the object and deletes it, so the pointer must not be deleted here.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

class ModeSettingTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
  }
  void TearDown() override {
    // The order matters: workers finish first, then the roster is released, and COM is closed
    // last, so that neither is still in use after it.
    waitForPictureWorkers();
    CRosterDocument::release();
    CoUninitialize();
  }
};

TEST_F(ModeSettingTest, TheStoredModeStartsItsViewAndAClickStoresTheNewOne) {
  ASSERT_TRUE(writeUserAttribute(CMainFrame::kModePath, "mode", "tabular"));
  {
    // The inner block ends this frame before the second one is built on the same screen.
    CMainFrame frame(screen);
    frame.prepare();
    EXPECT_EQ(frame.currentView()->mode(), kSkinTabular);
    EXPECT_FALSE(frame.modeButtons()[0]->isDisabled());
    EXPECT_FALSE(frame.modeButtons()[1]->isDisabled());
    EXPECT_TRUE(frame.modeButtons()[2]->isDisabled());
    CImageButton* thumbnail = frame.modeButtons()[1];
    frame.handleClick(CMouseEvent{1, thumbnail->x() + 5, thumbnail->y() + 5});
    EXPECT_EQ(frame.currentView()->mode(), kSkinThumbnail);
  }
  // The fallback "none" would show up if the attribute were missing, so "thumbnail" can only come
  // from the click.
  EXPECT_EQ(readUserAttribute(CMainFrame::kModePath, "mode", "none"), "thumbnail");

  ASSERT_TRUE(writeUserAttribute(CMainFrame::kModePath, "mode", "list"));
  // This frame is never prepared: the constructor alone picks the mode and disables its button.
  // The unknown value "list" gives the stream view.
  CMainFrame frame(screen);
  EXPECT_EQ(frame.currentView()->mode(), kSkinStream);
  EXPECT_TRUE(frame.modeButtons()[0]->isDisabled());
}

}  // namespace

namespace {

TEST_F(ModeSettingTest, CardTransparencyFollowsTheSetting) {
  ASSERT_TRUE(writeUserAttribute("view/card", "transparent", "false"));
  createSharedSurfaces();
  EXPECT_FALSE(cardTransparency());
  ASSERT_TRUE(writeUserAttribute("view/card", "transparent", "true"));
  // The surfaces are created again after the write, which is when the new value is expected to
  // take effect.
  createSharedSurfaces();
  EXPECT_TRUE(cardTransparency());
  freeSharedSurfaces();
}

TEST_F(ModeSettingTest, TheLayoutOptionAndTheCardsSetting) {
  EXPECT_EQ(readLayoutOption(), "krclassic");
  const struct {
    const char* value;
    int cards;
  } cases[] = {{"3", 3}, {"0", 1}, {"-4", 1}, {"x", 15}};
  // A number below 1 is raised to 1, so "0" and "-4" both give one card, while "x" is no number
  // and gives the default of 15.
  for (const auto& c : cases) {
    ASSERT_TRUE(writeUserAttribute("view", "cards", c.value));
    EXPECT_EQ(readCardsSetting(), c.cards) << c.value;
  }
}

}  // namespace

namespace {

TEST_F(ModeSettingTest, WithoutCardTransparencyNothingFadesAndTheHoveredCardShowsNoTint) {
  ASSERT_TRUE(writeUserAttribute("view/card", "transparent", "false"));
  createSharedSurfaces();
  ASSERT_FALSE(cardTransparency());
  // The selection is shared between views, so it is emptied to make sure the front card starts
  // without the tint of a selected one.
  selection().selected.clear();
  {
    // The view lives in its own block so that it is gone before the shared surfaces are freed
    // below.
    CStreamView view(0, 0, 100, screen->w, screen->h);
    view.prepare();
    CStreamRef stream = CStreamRef::adopt(viewtest::streamOf(100));
    CStatusEntryArray entries(1);
    entries.at(0).status = "In Progress";
    entries.at(0).count = 100;
    CUserEvent status;
    status.code = USER_EVENT_SERVER_STATUS;
    status.payload = stream.get();
    // The entries travel as an address inside an integer, so the array must outlive the
    // onUserEvent call.
    status.value2 = reinterpret_cast<intptr_t>(&entries);
    CDirtyRegion region;
    view.onUserEvent(&status, &region);
    const int pivot = view.layout()->getPivot();
    CCard* front = view.cardAt(pivot);
    // Takes the slot before the pivot if it holds a card, otherwise the one after it.
    CCard* behind = view.cardAt(pivot - 1) ? view.cardAt(pivot - 1) : view.cardAt(pivot + 1);
    ASSERT_NE(front, nullptr);
    ASSERT_NE(behind, nullptr);
    // Without an overlap the fading check would prove nothing, since the front card would not
    // cover the hovered one.
    ASSERT_TRUE(front->intersects(behind->getBounds()));

    view.dispatchMouseEnter(behind, &region);
    EXPECT_EQ(front->alpha(), 255);
    view.dispatchMouseLeave(behind, &region);

    const SDL_Rect bounds = *front->getBounds();
    const int x = bounds.x + bounds.w / 2, y = bounds.y + bounds.h / 2;
    ASSERT_LT(x, screen->w);
    ASSERT_LT(y, screen->h);
    view.draw(screen);
    // The same pixel is read in four states: plain, selected, selected and hovered, then selected
    // again. Hovering must bring back the plain colour and leaving must restore the tint. The view
    // is drawn before each reading because the pixel comes from the screen surface.
    const Rgba plain = pixelAt(screen, x, y);
    front->select();
    view.draw(screen);
    const Rgba tinted = pixelAt(screen, x, y);
    EXPECT_NE(tinted, plain);
    view.dispatchMouseEnter(front, &region);
    view.draw(screen);
    EXPECT_EQ(pixelAt(screen, x, y), plain);
    view.dispatchMouseLeave(front, &region);
    view.draw(screen);
    EXPECT_EQ(pixelAt(screen, x, y), tinted);
  }
  // Workers are waited for before the queue is drained, so an event they post late is removed too.
  waitForPictureWorkers();
  viewtest::drainEvents();
  freeSharedSurfaces();
  // Puts transparency back on, since the stored setting outlasts this test.
  ASSERT_TRUE(writeUserAttribute("view/card", "transparent", "true"));
}

}  // namespace
