/*
 * Collecting changed rectangles in a region and passing user events through SDL's queue are both
 * exercised here. A region holds rectangles by pointer or as copies and derives bounds and an SDL
 * rectangle array from them. An event carries a heap-allocated record, which whoever takes the
 * event off the queue must delete. The threaded test fills and drains the queue at the same time.
 */
#include "visualview/toolkit/dirtyregion.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/container.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

SDL_Rect R(int x, int y, int w, int h) {
  return SDL_Rect{static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w), static_cast<Uint16>(h)};
}

bool same(const SDL_Rect& a, const SDL_Rect& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

class RegionTest : public SdlTest {
 protected:
  // Tests may leave events queued, so they are drained here. Each record has to be deleted along
  // with its event, or it would leak, and a leftover event would be the first one a later test
  // reads.
  void TearDown() override {
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) {
      delete userEventOf(event);
    }
  }
};

TEST_F(RegionTest, ThePointerIsAddedOnceButCopiesAreNotMerged) {
  CDirtyRegion region;
  SDL_Rect bounds = R(1, 2, 3, 4);
  auto* node = region.add(&bounds, false);
  // The address decides, not the flag: adding the same pointer again returns the existing node and
  // leaves the count at 1.
  EXPECT_EQ(region.add(&bounds, true), node);
  EXPECT_EQ(region.add(&bounds, false), node);
  EXPECT_EQ(region.count(), 1);
  // The rectangle is a local variable, so the region must not come to own it.
  EXPECT_FALSE(node->owned);
  region.addCopy(&bounds);
  region.addCopy(&bounds);
  region.addCopy(&bounds);
  EXPECT_EQ(region.count(), 4);
  EXPECT_EQ(region.rectAt(0), &bounds);
  EXPECT_NE(region.rectAt(1), region.rectAt(2));
  EXPECT_TRUE(same(*region.rectAt(3), bounds));
  EXPECT_EQ(region.rectAt(4), nullptr);
  EXPECT_EQ(region.rectAt(-1), nullptr);
}

TEST_F(RegionTest, EdgesOffTheScreen) {
  // The first rectangle spans x -10 to 20 and y -20 to 20, and the results treat it differently:
  // bounds cuts x at 0 but keeps y at -20, clippedBounds moves y to 0 and keeps the height of 40,
  // and the SDL rectangle is cut to 20 by 20. In the second case the union ends at 700 and 570,
  // which gives 690 by 560, and clipping to 640 by 480 leaves 630 by 470.
  struct Case {
    std::vector<SDL_Rect> rects;
    SDL_Rect bounds;
    SDL_Rect clipped;
    std::vector<SDL_Rect> sdl;
  } cases[] = {
      {{R(-10, -20, 30, 40)}, R(0, -20, 20, 40), R(0, 0, 20, 40), {R(0, 0, 20, 20)}},
      {{R(10, 10, 5, 5), R(600, 470, 100, 100)}, R(10, 10, 690, 560), R(10, 10, 630, 470),
       {R(10, 10, 5, 5), R(600, 470, 40, 10)}},
      {{R(5, 5, 10, 10), R(0, 0, 1, 1)}, R(0, 0, 15, 15), R(0, 0, 15, 15), {R(5, 5, 10, 10), R(0, 0, 1, 1)}},
  };
  for (const Case& c : cases) {
    CDirtyRegion region;
    for (const SDL_Rect& r : c.rects) region.addCopy(&r);
    SDL_Rect* bounds = region.bounds();
    ASSERT_NE(bounds, nullptr);
    EXPECT_TRUE(same(*bounds, c.bounds)) << bounds->x << "," << bounds->y << "," << bounds->w << "," << bounds->h;
    SDL_Rect* sdl = region.sdlRects();
    for (size_t i = 0; i < c.sdl.size(); ++i) {
      EXPECT_TRUE(same(sdl[i], c.sdl[i])) << i << ": " << sdl[i].x << "," << sdl[i].y << "," << sdl[i].w << ","
                                          << sdl[i].h;
    }
    SDL_Rect* clipped = region.clippedBounds(0, 0, 640, 480);
    EXPECT_TRUE(same(*clipped, c.clipped)) << clipped->x << "," << clipped->y << "," << clipped->w << ","
                                           << clipped->h;
    // clippedBounds writes into the same rectangle that bounds returns, so the unclipped values
    // had to be checked before it was called.
    EXPECT_EQ(region.bounds(), clipped);
  }
}

TEST_F(RegionTest, CachesAnswerUntilTheCountChanges) {
  CDirtyRegion region;
  EXPECT_EQ(region.bounds(), nullptr);
  EXPECT_EQ(region.clippedBounds(0, 0, 10, 10), nullptr);
  EXPECT_EQ(region.sdlRects(), nullptr);
  SDL_Rect a = R(0, 0, 10, 10);
  region.addCopy(&a);
  SDL_Rect* first = region.sdlRects();
  EXPECT_EQ(region.sdlRects(), first);
  SDL_Rect* bounds = region.bounds();
  SDL_Rect b = R(50, 50, 10, 10);
  region.addCopy(&b);
  // Once computed, bounds keeps its answer although a rectangle was added: the width stays 10,
  // where the union would be 60 wide. Only the SDL array is rebuilt for the new count.
  EXPECT_EQ(region.bounds(), bounds);
  EXPECT_EQ(bounds->w, 10);
  SDL_Rect* second = region.sdlRects();
  EXPECT_TRUE(same(second[1], b));
}

// An event posted while another is handled comes after it, and a code that
// no widget knows passes through the tree.
TEST_F(RegionTest, UserEventsCarryTheirRecordInOrder) {
  int payload = 7;
  ASSERT_TRUE(pushUserEvent(USER_EVENT_WIDGET_TIMER, 3, this, &payload, 9));
  ASSERT_TRUE(pushUserEvent(99, 0, nullptr, nullptr, 0));
  SDL_Event event;
  ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS), 1);
  EXPECT_EQ(event.type, SDL_USEREVENT);
  EXPECT_EQ(event.user.code, USER_EVENT_WIDGET_TIMER);
  EXPECT_EQ(event.user.data2, nullptr);
  CUserEvent* record = userEventOf(event);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, 10);
  EXPECT_EQ(record->value, 3);
  EXPECT_EQ(record->source, this);
  EXPECT_EQ(record->payload, &payload);
  EXPECT_EQ(record->value2, 9);
  delete record;
  ASSERT_EQ(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS), 1);
  record = userEventOf(event);
  CContainer tree(0, 0, 0, 10, 10);
  tree.addChild(new CContainer(0, 0, 0, 5, 5));
  CDirtyRegion region;
  // The tree reads the record without taking it over, so the test still deletes it afterwards.
  tree.onUserEvent(record, &region);
  EXPECT_EQ(region.count(), 0);
  delete record;
}

TEST_F(RegionTest, NamesAndCodesMatch) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {{0, "USER_EVENT_NEW_STREAM"}, {12, "USER_EVENT_TICK"}, {20, "USER_EVENT_SHOW_TIME_NAVIGATOR"},
               {21, "USER_EVENT_NAVIGATE_TO_DATE"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(userEventName(c.code), c.name);
    EXPECT_EQ(userEventCode(c.name), c.code);
  }
  EXPECT_EQ(userEventName(4), nullptr);
  // An unknown name gives -1 because 0 is a real code.
  EXPECT_EQ(userEventCode("USER_EVENT_NOTHING"), -1);
}

TEST_F(RegionTest, EightThreadsKeepTheirOwnOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 63;  // 504 events through a queue of 128
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A refused push means the queue is full, so the thread yields and tries the same number
        // again. Moving on would leave a gap in its sequence.
        while (!pushUserEvent(USER_EVENT_WIDGET_TIMER, i, nullptr, nullptr, t)) {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  auto deadline = SDL_GetTicks() + 30000;
  // Draining has to run while the threads push, since 504 events cannot all fit. The 30 second
  // limit ends the loop if events go missing.
  while (received < kThreads * kPerThread && SDL_GetTicks() < deadline) {
    SDL_Event event;
    if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) <= 0) {
      std::this_thread::yield();
      continue;
    }
    CUserEvent* record = userEventOf(event);
    ASSERT_NE(record, nullptr);
    // Events of different threads may interleave freely; value2 names the thread, and only the
    // order within that thread is checked.
    EXPECT_EQ(record->value, next[record->value2]) << "thread " << record->value2;
    next[record->value2] = record->value + 1;
    ++received;
    delete record;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(received, kThreads * kPerThread);
}

// The refused record is freed (a leak checker sees the rest); the caller
// keeps its payload.
TEST_F(RegionTest, AFullQueueRefusesAndTheCallerKeepsThePayload) {
  int accepted = 0;
  while (pushUserEvent(USER_EVENT_TICK, 0, nullptr, nullptr, 0)) {
    // The cap ends the test if the queue never refuses a push.
    ASSERT_LT(++accepted, 1000);
  }
  EXPECT_GT(accepted, 100);
  auto* payload = new int(5);
  EXPECT_FALSE(pushUserEvent(USER_EVENT_THUMBNAIL_READY, 0, nullptr, payload, 0));
  EXPECT_EQ(*payload, 5);
  delete payload;
}

}  // namespace
