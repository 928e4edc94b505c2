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

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("vvsettings-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    const std::string data = root() + "/data/Brevimark/Lumora";
    const std::string state = root() + "/state/Brevimark/Lumora";
    fs::create_directories(data);
    fs::create_directories(state);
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
    waitForPictureWorkers();
    CRosterDocument::release();
    CoUninitialize();
  }
};

TEST_F(ModeSettingTest, TheStoredModeStartsItsViewAndAClickStoresTheNewOne) {
  ASSERT_TRUE(writeUserAttribute(CMainFrame::kModePath, "mode", "tabular"));
  {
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
  EXPECT_EQ(readUserAttribute(CMainFrame::kModePath, "mode", "none"), "thumbnail");

  ASSERT_TRUE(writeUserAttribute(CMainFrame::kModePath, "mode", "list"));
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
  for (const auto& c : cases) {
    ASSERT_TRUE(writeUserAttribute("view", "cards", c.value));
    EXPECT_EQ(readCardsSetting(), c.cards) << c.value;
  }
}

}  // namespace
