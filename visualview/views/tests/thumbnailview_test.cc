// The thumbnail view, its tiles and its navigation bar on SDL's dummy
// video: the grid's geometry, the navigation steps and the caption, the
// selection by clicks, the tiles' pictures and pull-outs, and the bar's
// buttons.
#include "visualview/views/thumbnailview.h"
#include "workerwait.h"

#include "platform/com/com.h"
#include "viewfixtures.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/navigationbar.h"
#include "visualview/views/thumbnailtile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <memory>

using namespace viewtest;

namespace {

// The events the view posts itself: without the timers' and workers'.
std::vector<int> ownCodes() {
  std::vector<int> codes;
  for (int code : codesOf(drainEvents()))
    if (code != USER_EVENT_WIDGET_TIMER && code != USER_EVENT_THUMBNAIL_READY) codes.push_back(code);
  return codes;
}

class ThumbnailTest : public SdlTest {
 protected:
  static void SetUpTestSuite() {
    SdlTest::SetUpTestSuite();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  static void TearDownTestSuite() {
    CoUninitialize();
    SdlTest::TearDownTestSuite();
  }
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    screen = SDL_SetVideoMode(1024, 800, 32, SDL_SWSURFACE);
    selection().selected.clear();
    selection().anchor = 0;
  }
  void TearDown() override {
    view.reset();
    waitForPictureWorkers();
    drainEvents();
    selection().selected.clear();
  }
  CThumbnailView* show(int count, int width = 1000, int height = 800) {
    view = std::make_unique<CThumbnailView>(0, 0, 100, width, height);
    view->prepare();
    CUserEvent changed{USER_EVENT_STREAM_CHANGED, 0, nullptr, streamOf(count), 0};
    CDirtyRegion region;
    view->onUserEvent(&changed, &region);
    static_cast<CDocumentStream*>(changed.payload)->release();
    return view.get();
  }
  std::string caption() { return view->navigationBar()->caption->text(); }
  int click(int tile, int modifiers) {
    CUserEvent event{USER_EVENT_DOCUMENT_CLICKED, modifiers, static_cast<CWidget*>(view->tiles()[size_t(tile)]),
                     nullptr, 0};
    CDirtyRegion region;
    view->onUserEvent(&event, &region);
    return region.count();
  }
  bool step(CThumbnailView::Step which) {
    CDirtyRegion region;
    return view->step(which, &region);
  }

  std::unique_ptr<CThumbnailView> view;
};

TEST_F(ThumbnailTest, AThousandByEightHundredViewHasFourColumnsAndThreeRows) {
  show(30);
  EXPECT_EQ(view->columns(), 4);
  EXPECT_EQ(view->rows(), 3);
  ASSERT_EQ(view->tiles().size(), 12u);
  EXPECT_EQ(view->tiles().front()->homeX(), 27);
  EXPECT_EQ(view->tiles().front()->homeY(), 18);
  EXPECT_EQ(view->tiles().back()->homeX(), 768);
  EXPECT_EQ(view->tiles().back()->homeY(), 526);
  EXPECT_EQ(view->tiles()[5]->getTag(), 5);
  ASSERT_NE(view->navigationBar(), nullptr);
  EXPECT_EQ(view->navigationBar()->homeY(), 763);
  EXPECT_EQ(view->navigationBar()->homeX(), 250);
  EXPECT_EQ(caption(), "Showing documents 1 to 12 of 30.");
}

TEST_F(ThumbnailTest, AViewTooSmallForOneTileHasAnEmptyPageAndStepsDoNothing) {
  for (auto [w, h] : {std::pair{219, 800}, std::pair{1000, 267}}) {
    show(30, w, h);
    EXPECT_TRUE(view->tiles().empty()) << w << "x" << h;
    for (int s = 0; s < 6; ++s) EXPECT_FALSE(step(CThumbnailView::Step(s))) << w << "x" << h << " step " << s;
    EXPECT_EQ(view->firstIndex(), 0);
  }
}

TEST_F(ThumbnailTest, FiveDocumentsHideBothButtonGroups) {
  show(5);
  EXPECT_EQ(caption(), "Showing documents 1 to 5 of 5.");
  CNavigationBar* bar = view->navigationBar();
  for (CImageButton* b : {bar->homeButton, bar->backPageButton, bar->backButton, bar->endButton,
                          bar->forwardPageButton, bar->forwardButton})
    EXPECT_TRUE(b->isHidden());
}

TEST_F(ThumbnailTest, StepsThroughThirtyDocumentsOnPagesOfTwelve) {
  show(30);
  struct Case {
    CThumbnailView::Step step;
    bool moves;
    const char* caption;
  } cases[] = {
      {CThumbnailView::kBackAll, true, "Showing documents 19 to 30 of 30."},
      {CThumbnailView::kOneBack, false, "Showing documents 19 to 30 of 30."},
      {CThumbnailView::kPageBack, false, "Showing documents 19 to 30 of 30."},
      {CThumbnailView::kOneForward, true, "Showing documents 18 to 29 of 30."},
      {CThumbnailView::kForwardAll, true, "Showing documents 1 to 12 of 30."},
      {CThumbnailView::kOneForward, false, "Showing documents 1 to 12 of 30."},
      {CThumbnailView::kPageBack, true, "Showing documents 13 to 24 of 30."},
      {CThumbnailView::kPageBack, true, "Showing documents 19 to 30 of 30."},
      {CThumbnailView::kPageForward, true, "Showing documents 7 to 18 of 30."},
      {CThumbnailView::kOneBack, true, "Showing documents 8 to 19 of 30."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step(c.step), c.moves) << c.caption;
    EXPECT_EQ(caption(), c.caption);
    EXPECT_EQ(view->firstIndex(), view->tiles().front()->getTag());
    EXPECT_EQ(view->firstIndex(), view->stream()->getPrecedingCount());
  }
  // Keys take the same steps; tiles that stay on the page are kept.
  const int made = view->tilesMade();
  int key = 0;  // one back
  CDirtyRegion region;
  view->onKey(&key, &region);
  EXPECT_EQ(caption(), "Showing documents 9 to 20 of 30.");
  EXPECT_EQ(view->tilesMade(), made + 1);
  // At the last page the back buttons hide; the forward ones show.
  step(CThumbnailView::kBackAll);
  EXPECT_TRUE(view->navigationBar()->backButton->isHidden());
  EXPECT_FALSE(view->navigationBar()->forwardButton->isHidden());
}

TEST_F(ThumbnailTest, ClicksBuildTheSelection) {
  show(30);
  click(7, 0);
  EXPECT_EQ(selection().anchor, 7);
  click(3, KMOD_LSHIFT);
  std::vector<int> selected = selection().selected;
  std::sort(selected.begin(), selected.end());
  EXPECT_EQ(selected, (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(selection().anchor, 7);
  for (CThumbnailTile* tile : view->tiles())
    EXPECT_EQ(tile->isSelected(), tile->getTag() >= 3 && tile->getTag() <= 7) << tile->getTag();
  click(5, KMOD_LCTRL);
  EXPECT_FALSE(view->tiles()[5]->isSelected());
  click(9, 0);
  EXPECT_EQ(selection().selected, std::vector<int>{9});
  EXPECT_EQ(click(9, 0), 0);
  // Paging keeps the selection on the tiles made again.
  step(CThumbnailView::kPageBack);
  step(CThumbnailView::kForwardAll);
  EXPECT_TRUE(view->tiles()[9]->isSelected());
}

TEST_F(ThumbnailTest, APictureForADocumentNoTileShowsIsFreedAndOneForATileIsTaken) {
  show(30);
  CDirtyRegion region;
  auto* untaken = new CThumbnailResult{filledSurface(40, 40, 1, 2, 3), filledSurface(20, 20, 1, 2, 3), false};
  CUserEvent other{USER_EVENT_THUMBNAIL_READY, 25, nullptr, untaken, 0};
  view->onUserEvent(&other, &region);
  EXPECT_EQ(other.payload, nullptr);  // freed with both pictures
  auto* shown = new CThumbnailResult{filledSurface(100, 75, 200, 0, 0), filledSurface(20, 20, 1, 2, 3), false};
  CUserEvent mine{USER_EVENT_THUMBNAIL_READY, 2, nullptr, shown, 0};
  view->onUserEvent(&mine, &region);
  EXPECT_EQ(mine.payload, nullptr);
  CFramedImage* picture = view->tiles()[2]->pictureWidget();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->homeX(), (216 - picture->width()) / 2);
  EXPECT_EQ(picture->homeY(), (232 - picture->height()) / 2);
}

class TileTest : public ThumbnailTest {
 protected:
  std::unique_ptr<CThumbnailTile> tileOf(const Attributes& attributes) {
    auto tile = std::make_unique<CThumbnailTile>(100, 50, 100, 216, 232, documentOf(attributes));
    tile->setTag(4);
    tile->prepare();
    return tile;
  }
  void tickUntilStill(CWidget* widget) {
    CDirtyRegion region;
    for (int t = 0; t < 40 * 33 && widget->animation(); t += 33) {
      int tick = 100000 + t;
      widget->onTick(&tick, &region);
    }
  }
};

TEST_F(TileTest, TitlePullOutAndPicturesHaveTheirPlaces) {
  auto tile = tileOf({{"title", "Report"}, {"url", "/home/u/report.txt"}});
  EXPECT_EQ(tile->titleLabel()->homeY(), 212);
  EXPECT_EQ(tile->titleLabel()->homeX(), (216 - tile->titleLabel()->width()) / 2);
  CDirtyRegion region;
  tile->onMouseEnter(&region);
  ASSERT_NE(tile->pullout(), nullptr);
  EXPECT_EQ(tile->pullout()->homeX(), -215);
  EXPECT_EQ(tile->pulloutPanel()->homeX(), 1);
  EXPECT_EQ(tile->pulloutPanel()->homeY(), 1);
  EXPECT_EQ(tile->pulloutPanel()->width(), 213);
  EXPECT_EQ(tile->pulloutPanel()->height(), 229);
  EXPECT_TRUE(tile->pulloutButton()->isHidden());

  struct Case {
    int w, h;
    bool centredVertically;
  } cases[] = {{200, 200, false}, {100, 75, true}};
  for (const Case& c : cases) {
    std::unique_ptr<CFramedImage> picture(tile->createPictureWidget(filledSurface(c.w, c.h, 9, 9, 9)));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->homeX(), (216 - picture->width()) / 2) << c.w;
    EXPECT_EQ(picture->homeY(), c.centredVertically ? (232 - picture->height()) / 2 : 5) << c.w;
  }
  EXPECT_EQ(tile->createPictureWidget(nullptr), nullptr);
}

TEST_F(TileTest, ThePullOutSlidesInOnTheTimerOnlyWhileThePointerIsInside) {
  auto tile = tileOf({{"title", "Report"}, {"url", "/home/u/report.txt"}});
  CDirtyRegion region;
  tile->onMouseEnter(&region);
  CUserEvent timer{USER_EVENT_WIDGET_TIMER, 0, tile.get(), nullptr, 0};
  tile->onUserEvent(&timer, &region);
  tickUntilStill(tile->pullout());
  EXPECT_EQ(tile->pullout()->homeX(), 0);
  tile->onMouseLeave(&region);
  tickUntilStill(tile->pullout());
  EXPECT_EQ(tile->pullout()->homeX(), -215);

  // Left before the timer: it stays out of sight.
  tile->onMouseEnter(&region);
  tile->onMouseLeave(&region);
  tickUntilStill(tile->pullout());
  tile->onUserEvent(&timer, &region);
  EXPECT_EQ(tile->pullout()->animation(), nullptr);
  EXPECT_EQ(tile->pullout()->homeX(), -215);
  // Another tile's timer does nothing either.
  tile->onMouseEnter(&region);
  CUserEvent otherTimer{USER_EVENT_WIDGET_TIMER, 0, this, nullptr, 0};
  tile->onUserEvent(&otherTimer, &region);
  EXPECT_EQ(tile->pullout()->animation(), nullptr);
}

TEST_F(TileTest, PullOutDetailsByKind) {
  char pattern[] = "/tmp/tile-test-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  mkdir((folder + "/mail").c_str(), 0700);
  setUserEmailPath(folder + "/mail/");
  struct Case {
    const char* name;
    Attributes attributes;
    std::vector<std::string> labels;
    int column;
  } cases[] = {
      {"contact without fields", {{"url", "/p/bob.qzcontact"}, {"summary", "<item/>"}}, {"Note: "}, 92},
      {"contact with a two-line address",
       {{"url", "/p/ann.qzcontact"}, {"summary", "<item><mailing-address>1 Road\nTown</mailing-address></item>"}},
       {"Address: "}, 92},
      {"sent mail", {{"url", folder + "/mail/s0001.qzm"}, {"to", "ann@example.org"}, {"from", "me@example.org"}},
       {"Size: ", "Date: ", "Type: ", "To: "}, 40},
      {"event without location", {{"url", "/p/e.qzevent"}, {"summary", "<item/>"}}, {"Date: "}, 65},
      {"file", {{"url", "/home/u/report.txt"}}, {"Path: ", "Size: ", "Date: ", "Type: "}, 40},
  };
  for (const Case& c : cases) {
    auto tile = tileOf(c.attributes);
    CDirtyRegion region;
    tile->onMouseEnter(&region);
    std::vector<Line> lines = linesOf(*tile->pulloutPanel());
    EXPECT_EQ(labelsOf(lines), c.labels) << c.name;
    for (const Line& line : lines) EXPECT_EQ(line.valueX - line.labelX, c.column) << c.name;
    if (std::string(c.name) == "contact without fields") {
      EXPECT_EQ(lines[0].value, "No further information.");
    }
    if (std::string(c.name) == "contact with a two-line address") {
      EXPECT_EQ(lines[0].boxHeight, 2 * defaultFont()->height());
    }
  }
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST_F(TileTest, ARightClickOnAnUnselectedTilePostsTheClickThenTheMenu) {
  auto tile = tileOf({{"title", "Report"}, {"url", "/home/u/report.txt"}});
  drainEvents();
  CDirtyRegion region;
  CMouseEvent right{3, tile->x() + 10, tile->y() + 10};
  tile->onClick(&right, &region);
  EXPECT_EQ(ownCodes(), (std::vector<int>{USER_EVENT_DOCUMENT_CLICKED, USER_EVENT_CONTEXT_MENU}));
  tile->select();
  tile->onClick(&right, &region);
  EXPECT_EQ(ownCodes(), std::vector<int>{USER_EVENT_CONTEXT_MENU});
  CMouseEvent left{1, tile->x() + 10, tile->y() + 10};
  tile->onMouseDown(&left, &region);
  EXPECT_EQ(ownCodes(), std::vector<int>{USER_EVENT_DOCUMENT_CLICKED});
}

TEST_F(TileTest, AWorkerCancelledBeforeItsThreadStartsPostsNothingAndTellsNobody) {
  drainEvents();
  const int live = CDocumentStateWorker::liveCount();
  std::unique_ptr<CResultDocument> document(documentOf({{"url", "/home/u/report.txt"}}));
  struct Listener : CThumbnailWorkerListener {
    void workerFinished() override { ++calls; }
    std::atomic<int> calls{0};
  } listener;
  auto* worker = new CDocumentStateWorker(*document, 77, 200, 200);
  worker->setListener(&listener);
  worker->cancel();
  ASSERT_NE(worker->start(nullptr, THREAD_PRIORITY_NORMAL), 0u);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CDocumentStateWorker::liveCount() > live && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(CDocumentStateWorker::liveCount(), live);
  EXPECT_EQ(listener.calls.load(), 0);
  for (const CUserEvent& event : drainEvents())
    EXPECT_FALSE(event.code == USER_EVENT_THUMBNAIL_READY && event.value == 77);
}

TEST_F(ThumbnailTest, TheBarPlacesItsButtonsAndCentresItsCaption) {
  // A skin whose navigation pictures are 24 pixels wide.
  char pattern[] = "/tmp/bar-skin-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  mkdir((folder + "/images").c_str(), 0700);
  for (const char* name : {"left-home", "left-page", "left-nav", "right-end", "right-page", "right-nav"}) {
    SDL_Surface* picture = filledSurface(24, 20, 40, 40, 200);
    SDL_SaveBMP(picture, (folder + "/images/" + name + ".png").c_str());
    SDL_FreeSurface(picture);
  }
  viewerSkin().skinFolder = folder;
  CNavigationBar bar(0, 0, 50, 500, 28);
  bar.prepare();
  viewerSkin().skinFolder.clear();
  std::system(("rm -rf '" + folder + "'").c_str());
  struct Case {
    CImageButton* button;
    int x;
  } cases[] = {{bar.homeButton, 2},   {bar.backPageButton, 26},     {bar.backButton, 50},
               {bar.endButton, 476}, {bar.forwardPageButton, 452}, {bar.forwardButton, 428}};
  for (const Case& c : cases) EXPECT_EQ(c.button->homeX(), c.x) << c.button->tooltipText();
  EXPECT_EQ(bar.caption->text(), "Text goes here.");
  EXPECT_EQ(bar.caption->homeX(), (500 - bar.caption->width()) / 2);
  bar.setCaption(std::string(200, 'W'));
  EXPECT_LT(bar.caption->homeX(), 0);
  EXPECT_EQ(bar.caption->homeX(), (500 - bar.caption->width()) / 2);
  // Drawn clipped to the bar.
  SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 9, 9, 9));
  bar.draw(screen);
  EXPECT_EQ(colourOnScreen(screen, 600, 10), rgb(9, 9, 9));

  // A hidden button is not hit.
  struct Listener : CButtonListener {
    void clicked(CMouseEvent*, CDirtyRegion*, CButton*) override { ++clicks; }
    void held(CMouseEvent*, CDirtyRegion*, CButton*) override {}
    int clicks = 0;
  } listener;
  bar.backButton->setListener(&listener);
  CDirtyRegion region;
  CMouseEvent press{1, bar.backButton->x() + 5, bar.backButton->y() + 5};
  bar.onClick(&press, &region);
  EXPECT_EQ(listener.clicks, 1);
  bar.backButton->hide();
  bar.onClick(&press, &region);
  EXPECT_EQ(listener.clicks, 1);
}

}  // namespace
