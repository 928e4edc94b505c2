// The scrollbar on SDL's dummy video: thumb sizes, arrow steps and holds,
// track pages, thumb drags stopped at both ends, and a thumb with no room.
#include "visualview/toolkit/scrollbar.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Turns each listener callback into a short text, so one comparison checks the kind, value and
// order of the calls.
struct Recorder : CScrollListener {
  void scrolledTo(int position, CDirtyRegion*) override { calls.push_back("to " + std::to_string(position)); }
  void scrolledBy(int delta, CDirtyRegion*) override { calls.push_back("by " + std::to_string(delta)); }
  // Hands over the log and empties it, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

class ScrollbarTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    // A track of 200 pixels between the two 16-pixel arrows.
    bar = std::make_unique<CScrollbar>(100, 50, 5, 16, 232);
    bar->prepare();
    bar->setListener(&recorder);
    bar->setStep(17);
  }
  // Takes screen coordinates. The bar's top is at y 50, which is why callers add 50, while homeY
  // values are relative to the bar.
  void click(int button, int x, int y) {
    CMouseEvent event{button, x, y};
    CDirtyRegion region;
    bar->onClick(&event, &region);
  }
  // A full press, one move and a release. Only the distance moved matters as long as fromY lies on
  // the thumb.
  void drag(int fromY, int toY) {
    CDirtyRegion region;
    CMouseEvent press{1, 105, fromY};
    bar->onMouseDown(&press, &region);
    CMouseEvent move{1, 105, toY};
    bar->onDrag(&move, &region);
    bar->onDragEnd(&region);
  }

  std::unique_ptr<CScrollbar> bar;
  Recorder recorder;
};

TEST_F(ScrollbarTest, TheThumbFollowsTheShareOfTheContentShownAndIsAtLeast20High) {
  ASSERT_EQ(bar->trackLength(), 200);
  struct Case {
    int total, visible, thumb;
  } cases[] = {{1000, 100, 20}, {1000, 500, 100}, {1000, 10, 20}, {400, 300, 150}};
  // The thumb is track times visible over total: 200 * 500 / 1000 = 100 and 200 * 300 / 400 = 150.
  // 200 * 10 / 1000 would be 2, so the minimum of 20 applies.
  for (const Case& c : cases) {
    bar->setRange(c.total, c.visible);
    EXPECT_EQ(bar->thumb()->height(), c.thumb) << c.total << "/" << c.visible;
  }
  // Drawn: the thumb's face below the up arrow, the track below the thumb.
  bar->setRange(1000, 500);
  bar->draw(screen);
  EXPECT_EQ(colourOnScreen(screen, 108, 50 + 16 + 50), rgb(220, 220, 220));
  EXPECT_EQ(colourOnScreen(screen, 108, 50 + 16 + 150), rgb(240, 240, 240));
  EXPECT_EQ(colourOnScreen(screen, 100, 50), rgb(30, 40, 60));
}

TEST_F(ScrollbarTest, ArrowsStepAndEveryHoldStepsOnceMore) {
  bar->setRange(1000, 100);
  click(1, 108, 50 + 8);
  click(1, 108, 50 + 232 - 8);
  EXPECT_EQ(recorder.take(), (Calls{"by -17", "by 17"}));
  CDirtyRegion region;
  CMouseEvent hold{1, 108, 50 + 8};
  // No new click comes between the holds; each call repeats the step by itself.
  bar->onMouseHold(&hold, &region);
  bar->onMouseHold(&hold, &region);
  EXPECT_EQ(recorder.take(), (Calls{"by -17", "by -17"}));
}

TEST_F(ScrollbarTest, TrackClicksPageByTheVisibleAmountOnlyWithTheLeftButton) {
  bar->setRange(1000, 100);
  // The position runs from 0 to 1000 - 100 = 900 and the thumb has 200 - 20 = 180 pixels to
  // travel, so 450 puts it 90 below the arrow.
  bar->setPosition(450);  // the thumb at 16 + 90
  EXPECT_EQ(bar->thumb()->homeY(), 16 + 90);
  click(1, 108, 50 + 16 + 90 + 30);  // below the thumb
  click(1, 108, 50 + 16 + 40);       // above it
  click(1, 108, 50 + 16 + 90 + 5);   // on it
  click(3, 108, 50 + 16 + 90 + 30);  // right button
  click(2, 108, 50 + 16 + 40);
  EXPECT_EQ(recorder.take(), (Calls{"by 100", "by -100"}));
}

TEST_F(ScrollbarTest, DraggingTheThumbStopsAtTheArrowsAndReportsTheEnds) {
  bar->setRange(1000, 100);
  // 90 of the 180 free pixels map to 90 * 900 / 180 = 450.
  drag(50 + 16 + 5, 50 + 16 + 5 + 90);
  EXPECT_EQ(recorder.take(), (Calls{"to 450"}));
  EXPECT_EQ(bar->thumb()->homeY(), 16 + 90);
  // The thumb now starts at 16 + 90, so a press at 16 + 95 still lands on it. The target far above
  // the bar is held at 0.
  drag(50 + 16 + 95, -300);
  EXPECT_EQ(recorder.take(), (Calls{"to 0"}));
  EXPECT_EQ(bar->thumb()->homeY(), 16);
  drag(50 + 16 + 5, 2000);
  EXPECT_EQ(recorder.take(), (Calls{"to 900"}));
  EXPECT_EQ(bar->thumb()->homeY(), 232 - 16 - 20);
  // Without a press the thumb is not dragged.
  CDirtyRegion region;
  CMouseEvent move{1, 105, 100};
  bar->onDrag(&move, &region);
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(ScrollbarTest, AThumbWithoutRoomSitsAtTheTopAndReportsZero) {
  struct Case {
    int total, visible;
  } cases[] = {{100, 100}, {100, 400}, {0, 0}};
  // Nothing can scroll when the visible amount reaches the total. The 0/0 case adds a total of
  // zero, for which no share can be worked out.
  for (const Case& c : cases) {
    bar->setRange(c.total, c.visible);
    bar->setPosition(50);
    EXPECT_EQ(bar->thumb()->homeY(), 16) << c.total << "/" << c.visible;
    drag(50 + 16 + 5, 50 + 16 + 60);
    EXPECT_EQ(bar->thumb()->homeY(), 16) << c.total << "/" << c.visible;
    drag(50 + 16 + 5, -100);
    // The number of reports is left open, but each one made must say 0.
    for (const std::string& call : recorder.take()) EXPECT_EQ(call, "to 0") << c.total << "/" << c.visible;
  }
  // A 20-pixel minimum in a track of 10.
  bar->setSize(16, 42);
  bar->setRange(1000, 100);
  // 42 - 2 * 16 leaves 10 pixels of track, and the down arrow starts at 42 - 16 = 26.
  EXPECT_EQ(bar->downButton()->homeY(), 26);
  bar->setPosition(500);
  EXPECT_EQ(bar->thumb()->homeY(), 16);
}

}  // namespace
