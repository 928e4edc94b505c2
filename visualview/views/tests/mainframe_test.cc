// The main frame on SDL's dummy video without a settings server: the
// defaults, the layout, the redraw of marked rectangles and the mode switch.
#include "visualview/views/mainframe.h"
#include "workerwait.h"

#include <algorithm>
#include <vector>

#include "../../toolkit/tests/sdl_fixture.h"
#include "platform/com/com.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/roster.h"
#include "visualview/host/selection.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/modeview.h"
#include "visualview/views/statusbar.h"
#include "visualview/views/streamview.h"
#include "visualview/views/thumbnailview.h"

namespace {

class MainFrameTest : public SdlTest {
 protected:
  static void SetUpTestSuite() {
    SdlTest::SetUpTestSuite();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  static void TearDownTestSuite() {
    CRosterDocument::release();
    CoUninitialize();
    SdlTest::TearDownTestSuite();
  }
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    screen = SDL_SetVideoMode(800, 600, 32, SDL_SWSURFACE);
    frame = std::make_unique<CMainFrame>(screen);
    frame->prepare();
    frame->redrawAll();
  }
  void TearDown() override {
    frame.reset();
    waitForPictureWorkers();
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (CUserEvent* record = userEventOf(event)) {
        if (record->code == USER_EVENT_STREAM_CHANGED) static_cast<CDocumentStream*>(record->payload)->release();
        delete record;
      }
    }
  }
  // A new stream shown by the current view; the view holds the only
  // reference.
  CDocumentStream* showNewStream() {
    CDocumentStream* stream = CXmlResultStream::create();
    CUserEvent changed;
    changed.code = USER_EVENT_STREAM_CHANGED;
    changed.payload = stream;
    frame->handleUserEvent(&changed);
    stream->release();
    return stream;
  }
  // The middle of a mode button, in screen coordinates.
  CMouseEvent onButton(int index) {
    CImageButton* button = frame->modeButtons()[size_t(index)];
    return CMouseEvent{1, button->x() + 5, button->y() + 5};
  }

  std::unique_ptr<CMainFrame> frame;
};

TEST_F(MainFrameTest, WithoutSettingsTheStreamViewShowsWithTheBarsInTheirPlaces) {
  EXPECT_EQ(frame->currentView()->mode(), kSkinStream);
  EXPECT_NE(dynamic_cast<CStreamView*>(frame->currentView()), nullptr);
  ASSERT_EQ(frame->modeButtons().size(), 3u);
  EXPECT_TRUE(frame->modeButtons()[0]->isDisabled());
  EXPECT_FALSE(frame->modeButtons()[1]->isDisabled());
  EXPECT_FALSE(frame->modeButtons()[2]->isDisabled());
  EXPECT_EQ(frame->modeButtons()[1]->tooltipText(), "Switch to Thumbnail View");
  EXPECT_EQ(frame->modeBar()->x(), 5);
  EXPECT_EQ(frame->modeBar()->y(), 600 - 49);
  EXPECT_EQ(frame->modeButtons()[2]->x(), 5 + 92);
  // No roster: one server at most.
  EXPECT_EQ(frame->statusBar()->y(), 10);
  EXPECT_EQ(frame->statusBar()->x(), 800 - 18 + 1);
  // The pictures are on the screen: the stream button's border and face,
  // the tab's face.
  EXPECT_EQ(colourOnScreen(screen, 9, 600 - 45), rgb(30, 40, 60));
  EXPECT_EQ(colourOnScreen(screen, 11, 600 - 43), rgb(224, 228, 236));
  EXPECT_EQ(colourOnScreen(screen, 800 - 17 + 3, 10 + 3), rgb(74, 104, 152));
}

TEST_F(MainFrameTest, AResizeMovesTheModeBarAndDocksTheStatusBar) {
  screen = SDL_SetVideoMode(1024, 768, 32, SDL_SWSURFACE);
  frame->setScreen(screen);
  frame->setSize(1024, 768);
  frame->redrawAll();
  EXPECT_EQ(frame->modeBar()->y(), 719);
  EXPECT_EQ(frame->modeButtons()[0]->y(), 723);
  EXPECT_EQ(frame->statusBar()->x(), 1024 - 18 + 1);
  EXPECT_EQ(frame->currentView()->width(), 1024);
  EXPECT_EQ(colourOnScreen(screen, 9, 768 - 45), rgb(30, 40, 60));
}

TEST_F(MainFrameTest, AnInputThatChangesNothingUpdatesNothing) {
  frame->handleKey(99);
  EXPECT_EQ(frame->lastUpdateCount(), 0);
  frame->handleClick(CMouseEvent{1, 400, 300});
  EXPECT_EQ(frame->lastUpdateCount(), 0);
}

TEST_F(MainFrameTest, TheModeSwitchKeepsTheStreamAndDisablesTheChosenButton) {
  CDocumentStream* stream = showNewStream();
  ASSERT_EQ(frame->currentView()->stream(), stream);

  // The current mode's button is disabled: a click changes nothing.
  frame->handleClick(onButton(0));
  EXPECT_EQ(frame->currentView()->mode(), kSkinStream);

  frame->handleClick(onButton(1));
  EXPECT_EQ(frame->currentView()->mode(), kSkinThumbnail);
  EXPECT_NE(dynamic_cast<CThumbnailView*>(frame->currentView()), nullptr);
  EXPECT_FALSE(frame->modeButtons()[0]->isDisabled());
  EXPECT_TRUE(frame->modeButtons()[1]->isDisabled());
  EXPECT_FALSE(frame->modeButtons()[2]->isDisabled());
  EXPECT_EQ(frame->lastUpdateCount(), 1);
  EXPECT_EQ(frame->currentView()->stream(), nullptr);

  // The new view gets the same stream through event 2.
  SDL_Event event;
  CUserEvent* record = nullptr;
  while (!record && SDL_PollEvent(&event)) record = userEventOf(event);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, USER_EVENT_STREAM_CHANGED);
  EXPECT_EQ(record->payload, stream);
  frame->handleUserEvent(record);
  EXPECT_EQ(frame->currentView()->stream(), stream);
  stream->release();
  delete record;
}

// With SDL's queue full the new view cannot be told of the stream, which
// then goes: nothing names it as the current stream any more (a click's
// menu targets read that one).
TEST_F(MainFrameTest, AModeSwitchWhoseEventIsRefusedLeavesNoCurrentStream) {
  CDocumentStream* stream = showNewStream();
  ASSERT_EQ(currentStream(), stream);
  SDL_Event filler{};
  filler.type = SDL_VIDEOEXPOSE;
  int pushed = 0;
  while (SDL_PushEvent(&filler) == 0 && pushed < 10000) ++pushed;
  ASSERT_LT(pushed, 10000);
  frame->handleClick(onButton(1));
  EXPECT_EQ(frame->currentView()->mode(), kSkinThumbnail);
  EXPECT_EQ(currentStream(), nullptr);
}

// redrawAll puts the view's background on the display first and draws the
// rest over it: the picture is the one a whole draw of the tree paints.
TEST_F(MainFrameTest, AFullRedrawShowsWhatAWholeDrawOfTheTreePaints) {
  auto snapshot = [this] {
    std::vector<Uint32> pixels;
    for (int y = 0; y < screen->h; ++y) {
      const auto* row = reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(screen->pixels) + y * screen->pitch);
      pixels.insert(pixels.end(), row, row + screen->w);
    }
    return pixels;
  };
  const Uint32 marker = SDL_MapRGB(screen->format, 255, 0, 255);
  for (int mode = 0; mode < 3; ++mode) {
    if (mode > 0) frame->handleClick(onButton(mode));
    ASSERT_EQ(int(frame->currentView()->mode()), mode);
    ASSERT_NE(frame->currentView()->background(), nullptr);
    SDL_FillRect(screen, nullptr, marker);
    frame->draw(screen);
    const std::vector<Uint32> whole = snapshot();
    SDL_FillRect(screen, nullptr, marker);
    frame->redrawAll();
    const std::vector<Uint32> redrawn = snapshot();
    EXPECT_EQ(std::count(redrawn.begin(), redrawn.end(), marker), 0) << "mode " << mode;
    size_t differing = 0;
    for (size_t i = 0; i < whole.size(); ++i) differing += whole[i] != redrawn[i];
    EXPECT_EQ(differing, 0u) << "mode " << mode;
  }
}

TEST_F(MainFrameTest, ModeValuesAndTheirViews) {
  struct Case {
    const char* value;
    SkinViewMode mode;
  } cases[] = {{"stream", kSkinStream},   {"thumbnail", kSkinThumbnail}, {"tabular", kSkinTabular},
               {"list", kSkinStream},     {"", kSkinStream},             {"Tabular", kSkinStream}};
  for (const Case& c : cases) EXPECT_EQ(modeOfSetting(c.value), c.mode) << c.value;
  EXPECT_STREQ(settingOfMode(kSkinTabular), "tabular");
}

}  // namespace
