/*
 * Drives a CSearchStatusBar by hand and checks where it stands, which state it is in and what its
 * box contains. User events and tab clicks start a movement, and ticks carry it from closed
 * through sliding out to open, then through rising back to closed. Events go straight to the bar,
 * so what its timer posts to SDL's queue reaches it only if a test passes it on. Box contents are
 * recognised by their x column, because label texts can't be read. The current query stream is
 * shared state that decides whose progress is shown, so it is cleared after each test.
 */
#include "visualview/views/statusbar.h"

#include "../../toolkit/tests/sdl_fixture.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/searchrun.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/heartbeat.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// The built-in pictures: the bar 400 x 22, the tab 18 wide.
constexpr int kTab = 18, kBar = 400, kBarHeight = 22;

class StatusBarTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    // Timers fire only when a test says so.
    widgetTimerSleeper() = [](int) {};
    bar = std::make_unique<CSearchStatusBar>(0, 10, 50);
    bar->dockRight(800, 600);
  }
  // The bar goes first, then the queue is emptied, so records left there are deleted and don't
  // reach the next test. For an event without a record userEventOf gives null, which delete
  // accepts.
  void TearDown() override {
    bar.reset();
    setCurrentQueryStream(nullptr);
    SDL_Event event;
    while (SDL_PollEvent(&event)) delete userEventOf(event);
  }

  // Hands the bar a record on the stack, so the reaction is complete on return. The number of
  // rectangles it marked is kept in regionCount, where 0 means that nothing needs redrawing.
  void event(int code, void* payload = nullptr, intptr_t value2 = 0, void* source = nullptr) {
    CUserEvent e;
    e.code = code;
    e.payload = payload;
    e.value2 = value2;
    e.source = source;
    CDirtyRegion region;
    bar->onUserEvent(&e, &region);
    regionCount = region.count();
  }
  // Ticks until the bar reaches `state`; false after 500 ticks.
  bool tickUntil(CSearchStatusBar::State state) {
    // The state is checked before each tick, so a bar already there gets none. The tick number
    // carries on between calls and never restarts within a test.
    for (int i = 0; i < 500 && bar->state() != state; ++i) {
      CDirtyRegion region;
      int t = ++tick;
      bar->onTick(&t, &region);
    }
    return bar->state() == state;
  }
  // The box's labels' texts are not readable; their widths tell them.
  int labelsAtX(int x) {
    // Counts the box's direct children whose left edge is exactly at x. Each text column holds one
    // label that stays, so the tests expect 1 plus the number of lines.
    int n = 0;
    CContainer* box = bar->statusBox();
    for (int i = 0; i < box->childCount(); ++i)
      if (box->childAt(i)->homeX() == x && dynamic_cast<CTextLabel*>(box->childAt(i))) ++n;
    return n;
  }
  int iconsAt(int x) {
    int n = 0;
    CContainer* box = bar->statusBox();
    for (int i = 0; i < box->childCount(); ++i)
      if (box->childAt(i)->homeX() == x && dynamic_cast<CImageWidget*>(box->childAt(i))) ++n;
    return n;
  }

  std::unique_ptr<CSearchStatusBar> bar;
  int tick = 0;
  int regionCount = 0;
};

TEST_F(StatusBarTest, OnlyTheTabShowsAtFirst) {
  EXPECT_EQ(bar->width(), kTab + kBar);
  EXPECT_EQ(bar->height(), 100);
  // Closed, the bar starts at 800 - 18 + 1 = 783, which leaves 17 columns of the tab in view.
  // Open, it starts at 382, and its 418 pixels end exactly at 800.
  EXPECT_EQ(bar->closedX(), 800 - kTab + 1);
  EXPECT_EQ(bar->openX(), 800 - kTab - kBar);
  EXPECT_EQ(bar->x(), 800 - kTab + 1);
  EXPECT_EQ(bar->y(), 10);
  // The box hides under the bar, waiting for a search.
  EXPECT_EQ(bar->statusBox()->homeY(), kBarHeight - bar->statusBox()->height() - 1);
  // One of the two is the waiting text, which the first search removes.
  EXPECT_EQ(labelsAtX(160), 2);
  EXPECT_EQ(bar->state(), CSearchStatusBar::kClosed);
  // A resize keeps it at the right edge.
  bar->dockRight(1024, 768);
  EXPECT_EQ(bar->x(), 1024 - kTab + 1);
}

TEST_F(StatusBarTest, ASearchCycleOpensAndClosesThePanel) {
  event(USER_EVENT_NEW_STREAM);
  EXPECT_EQ(bar->state(), CSearchStatusBar::kSlidingOut);
  ASSERT_TRUE(tickUntil(CSearchStatusBar::kOpen));
  EXPECT_EQ(bar->x(), bar->openX());
  // The open box starts at 21, so its top row lies under the last row of the 22 pixel bar.
  EXPECT_EQ(bar->statusBox()->homeY(), kBarHeight - 1);
  // "Waiting for a search..." is gone for good.
  EXPECT_EQ(labelsAtX(160), 1);

  // The end of a search doesn't close the panel at once: it starts a timer, and the panel rises
  // when that timer's event arrives.
  event(USER_EVENT_SEARCH_DONE);
  EXPECT_TRUE(bar->timerPending());
  // Another panel's timer changes nothing.
  int other;
  event(USER_EVENT_WIDGET_TIMER, nullptr, 0, &other);
  EXPECT_EQ(bar->state(), CSearchStatusBar::kOpen);
  event(USER_EVENT_WIDGET_TIMER, nullptr, 0, bar.get());
  EXPECT_FALSE(bar->timerPending());
  EXPECT_EQ(bar->state(), CSearchStatusBar::kRising);
  ASSERT_TRUE(tickUntil(CSearchStatusBar::kClosed));
  EXPECT_EQ(bar->x(), bar->closedX());
}

TEST_F(StatusBarTest, TheTimerOfTheSearchDoneEventPostsToThisPanel) {
  event(USER_EVENT_SEARCH_DONE);
  CUserEvent* posted = nullptr;
  SDL_Event e;
  // The timer posts from outside this loop, so the test polls for up to 500 x 10 ms, about five
  // seconds. Events without a record are dropped on the way.
  for (int i = 0; i < 500 && !posted; ++i) {
    if (SDL_PollEvent(&e)) posted = userEventOf(e);
    else SDL_Delay(10);
  }
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->code, USER_EVENT_WIDGET_TIMER);
  EXPECT_EQ(posted->source, bar.get());
  // Whoever takes a record off the queue has to delete it.
  delete posted;
}

TEST_F(StatusBarTest, ANewSearchCancelsThePendingTimerAndSlidesOutAgain) {
  event(USER_EVENT_NEW_STREAM);
  ASSERT_TRUE(tickUntil(CSearchStatusBar::kOpen));
  // The timer now sleeps long enough to be still pending when the new search arrives. SetUp puts
  // the sleeper without delay back for the next test.
  widgetTimerSleeper() = [](int) { SDL_Delay(200); };
  event(USER_EVENT_SEARCH_DONE);
  event(USER_EVENT_NEW_STREAM);
  EXPECT_FALSE(bar->timerPending());
  EXPECT_EQ(bar->state(), CSearchStatusBar::kSlidingOut);
  // Twice the timer's 200 ms, so a timer that was not cancelled would have posted by now. The peek
  // below accepts every event type and leaves the queue as it is.
  SDL_Delay(400);
  SDL_Event e;
  EXPECT_EQ(SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_ALLEVENTS), 0) << "a cancelled timer posted";
}

TEST_F(StatusBarTest, TheTabOpensAndClosesButNotWhileMoving) {
  CDirtyRegion region;
  bar->clicked(nullptr, &region, bar->tabButton());
  EXPECT_EQ(bar->state(), CSearchStatusBar::kSlidingOut);
  // A click during the movement is ignored: it neither turns the bar round nor stops it.
  bar->clicked(nullptr, &region, bar->tabButton());
  EXPECT_EQ(bar->state(), CSearchStatusBar::kSlidingOut);
  ASSERT_TRUE(tickUntil(CSearchStatusBar::kOpen));
  bar->clicked(nullptr, &region, bar->tabButton());
  EXPECT_EQ(bar->state(), CSearchStatusBar::kRising);
  ASSERT_TRUE(tickUntil(CSearchStatusBar::kClosed));
}

TEST_F(StatusBarTest, ServerLinesAndCatalogLinesOfTheCurrentQueryStream) {
  CStreamRef stream = CStreamRef::adopt(CXmlResultStream::create());
  for (int i = 0; i < 3; ++i) {
    auto* catalog = new CCatalogInfo;
    catalog->displayName = "Catalog " + std::to_string(i);
    catalog->description = "About " + std::to_string(i);
    // The second catalog is disabled, which is why three catalog lines show just two icons at x
    // 12.
    catalog->enabled = i != 1;
    stream->catalogs.add(catalog);
  }
  CStatusEntryArray status(3);
  status.at(0).status = "Complete";
  status.at(0).count = 12;
  status.at(1).status = "In Progress";
  status.at(2).status = "Search Error";
  status.at(2).message = "Broken";

  // Another stream's progress is ignored.
  event(USER_EVENT_SERVER_STATUS, stream.get(), reinterpret_cast<intptr_t>(&status));
  // Just the column's permanent label is there, and no rectangle was marked. The same event counts
  // once the stream is made the current one.
  EXPECT_EQ(labelsAtX(330), 1);
  EXPECT_EQ(regionCount, 0);

  setCurrentQueryStream(stream.get());
  event(USER_EVENT_SERVER_STATUS, stream.get(), reinterpret_cast<intptr_t>(&status));
  EXPECT_EQ(regionCount, 1);
  EXPECT_EQ(labelsAtX(160), 1 + 3);
  EXPECT_EQ(labelsAtX(330), 1 + 3);
  EXPECT_EQ(iconsAt(140), 2);  // a check and an alert; none in progress
  EXPECT_EQ(labelsAtX(32), 1 + 3);
  EXPECT_EQ(iconsAt(12), 2);
  // The box grows with its lines but never makes the bar lower than 100: a font height of 15 gives
  // 25 + 45 + 30 = 100, and 16 gives 103.
  EXPECT_EQ(bar->height(), std::max(100, 25 + 3 * defaultFont()->height() + 30));
  EXPECT_EQ(bar->statusBox()->height(), bar->height() - kBarHeight - 1);
  std::vector<std::string> tooltips;
  for (int i = 0; i < bar->statusBox()->childCount(); ++i)
    if (!bar->statusBox()->childAt(i)->tooltipText().empty())
      tooltips.push_back(bar->statusBox()->childAt(i)->tooltipText());
  // One of the four is the message set on the failed server's entry.
  EXPECT_EQ(tooltips.size(), 4u);
  EXPECT_NE(std::find(tooltips.begin(), tooltips.end(), "Broken"), tooltips.end());
}

TEST_F(StatusBarTest, ACountOfMinusOneShowsABlank) {
  CStatusEntryArray status(2);
  status.at(0).status = "Complete";
  status.at(0).count = -1;
  status.at(1).status = "Complete";
  status.at(1).count = 4711;
  // The box is emptied and filled directly, without an event, so no current query stream is
  // needed.
  bar->resetBox();
  bar->showStatus(&status, nullptr);
  std::vector<int> widths;
  for (int i = 0; i < bar->statusBox()->childCount(); ++i) {
    CWidget* w = bar->statusBox()->childAt(i);
    // The limit on y leaves out the label at the top of the column, so the two counts remain.
    if (w->homeX() == 330 && w->homeY() > 5) widths.push_back(w->width());
  }
  ASSERT_EQ(widths.size(), 2u);
  const Uint8 black[3] = {0, 0, 0};
  auto renderedWidth = [&](const char* text) {
    SDL_Surface* s = defaultFont()->renderTextEllipsis(text, black, -1);
    // A failed rendering gives -1, which matches no label's width and so fails the comparison.
    const int w = s ? s->w : -1;
    if (s) SDL_FreeSurface(s);
    return w;
  };
  // Compared as smallest and largest, so the order of the labels in the box doesn't matter. A
  // count of -1 must be as wide as a single space, not as wide as "-1".
  EXPECT_EQ(std::min(widths[0], widths[1]), renderedWidth(" "));
  EXPECT_EQ(std::max(widths[0], widths[1]), renderedWidth("4711"));
}

}  // namespace
