// The stream view's hidden mode: the cross cursor, shots where the left
// button is pressed with a sound from the view's archive (SDL's dummy audio
// driver), silence without it, and any other button to leave.
#include "visualview/views/streamview.h"
#include "workerwait.h"

#include "../../toolkit/tests/sdl_fixture.h"
#include "platform/com/com.h"
#include "visualview/host/qdat.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/hiddensound.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace {

// A tenth of a second of 8-bit silence at 8 kHz.
std::string wav() {
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string samples(800, char(128));
  return "RIFF" + u32(36 + uint32_t(samples.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) +
         u32(8000) + u16(1) + u16(8) + "data" + u32(uint32_t(samples.size())) + samples;
}

class HiddenModeTest : public SdlTest {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    SdlTest::SetUpTestSuite();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  static void TearDownTestSuite() {
    freeHiddenSound();
    CoUninitialize();
    SdlTest::TearDownTestSuite();
  }
  void SetUp() override {
    SdlTest::SetUp();
    char pattern[] = "/tmp/hiddenmode-test-XXXXXX";
    folder = mkdtemp(pattern);
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    createCursors();
    view = std::make_unique<CStreamView>(0, 0, 100, 640, 480);
    view->prepare();
  }
  void TearDown() override {
    view.reset();
    waitForPictureWorkers();
    // The sound is kept once read: each case starts without it.
    freeHiddenSound();
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  void press(int button, int x, int y) {
    CMouseEvent event{button, x, y};
    CDirtyRegion region;
    view->onMouseDown(&event, &region);
  }
  void sequence() {
    int code = 100;
    CDirtyRegion region;
    view->onHiddenKeySequence(&code, &region);
  }

  std::string folder;
  std::unique_ptr<CStreamView> view;
};

TEST_F(HiddenModeTest, ShotsLandNearThePressAndAnotherButtonLeaves) {
  sequence();
  EXPECT_TRUE(view->hiddenMode());
  EXPECT_EQ(SDL_GetCursor(), crossCursor);
  EXPECT_FALSE(view->hiddenOverlay()->isHidden());
  const int before = hiddenSoundPlays();
  press(1, 300, 200);
  // The built view's own archive holds the sound.
  EXPECT_EQ(hiddenSoundPlays(), before + 1) << SDL_GetError();
  ASSERT_EQ(view->hiddenOverlay()->layerCount(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    SDL_Rect* at = view->hiddenOverlay()->layerRect(i);
    EXPECT_GE(at->x, 280);
    EXPECT_LT(at->x, 320);
    EXPECT_GE(at->y, 180);
    EXPECT_LT(at->y, 220);
  }
  press(3, 300, 200);
  EXPECT_FALSE(view->hiddenMode());
  EXPECT_EQ(SDL_GetCursor(), arrowCursor);
  EXPECT_EQ(view->hiddenOverlay()->layerCount(), 0u);
  EXPECT_TRUE(view->hiddenOverlay()->isHidden());
}

TEST_F(HiddenModeTest, TheSoundPlaysFromTheArchiveAndItsAbsenceIsSilent) {
  setViewDataFolder(folder);
  sequence();
  const int before = hiddenSoundPlays();
  // No archive: silent, and the view goes on.
  press(1, 100, 100);
  EXPECT_EQ(hiddenSoundPlays(), before);
  // An archive without the sound: silent too.
  QDAT::writeArchive(folder + "/qorLumoraQ.dat", "qorLumoraQ", {{"images/other.wav", wav()}}, true);
  press(1, 100, 100);
  EXPECT_EQ(hiddenSoundPlays(), before);
  QDAT::writeArchive(folder + "/qorLumoraQ.dat", "qorLumoraQ", {{"images/qnugtohs.wav", wav()}}, true);
  press(1, 100, 100);
  EXPECT_EQ(hiddenSoundPlays(), before + 1) << SDL_GetError();
  EXPECT_TRUE(view->hiddenMode());
}

TEST_F(HiddenModeTest, WithoutTheSequenceAPressIsAnOrdinaryPress) {
  press(1, 300, 200);
  EXPECT_FALSE(view->hiddenMode());
  EXPECT_EQ(view->hiddenOverlay()->layerCount(), 0u);
}

}  // namespace
