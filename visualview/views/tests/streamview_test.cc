// The stream view over a result stream on SDL's dummy video: the stack
// shown once enough results arrived, stepping by keys, buttons and wheel,
// and the selection by clicks.
#include "visualview/views/streamview.h"
#include "workerwait.h"

#include "../../toolkit/tests/sdl_fixture.h"
#include "platform/com/com.h"
#include "visualview/host/documents.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewtips.h"
#include "visualview/toolkit/cardbackground.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/card.h"
#include "visualview/views/glance.h"
#include "visualview/views/layout.h"
#include "visualview/views/timeheader.h"
#include "platform/ui/commctrl.h"
#include "visualview/toolkit/sprite.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// `count` documents a day apart, the newest first; the present lies after
// them all, so the newest is the current one. Titles "`title` i".
CDocumentStream* streamOf(int count, const std::string& title = "Document") {
  std::string xml = "<response><server name='My Computer' protocol='ci' status='complete'/><server merged=''>";
  xml += "<stream-size>" + std::to_string(count) + "</stream-size>";
  for (int i = 0; i < count; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2020-%02d-%02dT12:00:00", 12 - (i / 28) % 12, 28 - i % 28);
    xml += "<document><meta-data><attributes><attribute><name>server</name><value>My Computer</value></attribute><attribute><name>id</name><value>doc" +
           std::to_string(i) +
           "</value></attribute><attribute><name>title</name><value>" + title + " " + std::to_string(i) +
           "</value></attribute><attribute><name>creation-time</name><value>" + created +
           "</value></attribute></attributes></meta-data></document>";
  }
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(xml), VARIANT_TRUE);
  CXmlResultStream* stream = CXmlResultStream::create();
  stream->setResultDocument(dom, "2100-01-01T00:00:00");
  return stream;
}

class StreamViewTest : public SdlTest {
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
    screen = SDL_SetVideoMode(800, 600, 32, SDL_SWSURFACE);
    createSharedSurfaces();
    selection().selected.clear();
    selection().anchor = 0;
    view = std::make_unique<CStreamView>(0, 0, 100, 800, 600);
    view->prepare();
  }
  void TearDown() override {
    view.reset();
    waitForPictureWorkers();
    freeSharedSurfaces();
    drainEvents();
  }
  static std::vector<CUserEvent> drainEvents() {
    std::vector<CUserEvent> events;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (CUserEvent* record = userEventOf(event)) {
        // The cards' thumbnail workers post theirs whenever they finish.
        if (record->code == USER_EVENT_THUMBNAIL_READY) {
          if (auto* result = static_cast<CThumbnailResult*>(record->payload)) {
            if (result->picture) SDL_FreeSurface(result->picture);
            if (result->scaled && result->scaled != result->picture) SDL_FreeSurface(result->scaled);
            delete result;
          }
          delete record;
          continue;
        }
        events.push_back(*record);
        if (record->code == USER_EVENT_CONTEXT_MENU) delete static_cast<CPoint*>(record->payload);
        if (record->code == USER_EVENT_GLANCE_READY) delete static_cast<CResultDocument*>(record->payload);
        delete record;
      }
    }
    return events;
  }

  int status(CDocumentStream* stream, int count) {
    CStatusEntryArray entries(1);
    entries.at(0).status = "In Progress";
    entries.at(0).count = count;
    CUserEvent event;
    event.code = USER_EVENT_SERVER_STATUS;
    event.payload = stream;
    event.value2 = reinterpret_cast<intptr_t>(&entries);
    CDirtyRegion region;
    view->onUserEvent(&event, &region);
    return region.count();
  }
  void key(int code) {
    CDirtyRegion region;
    view->onKey(&code, &region);
  }
  void wheel(int button) {
    CDirtyRegion region;
    CMouseEvent event{button, 400, 300};
    view->onMouseDown(&event, &region);
  }
  void clickCard(CCard* card, SDLMod modifiers) {
    CUserEvent event;
    event.code = USER_EVENT_DOCUMENT_CLICKED;
    event.value = modifiers;
    event.source = static_cast<CWidget*>(card);
    CDirtyRegion region;
    view->onUserEvent(&event, &region);
  }
  CCard* cardOfIndex(int index) {
    for (int i = 0; i < view->cardCount(); ++i)
      if (view->cardAt(i) && view->cardAt(i)->getDocumentIndex() == index) return view->cardAt(i);
    return nullptr;
  }
  int cards() {
    int n = 0;
    for (int i = 0; i < view->cardCount(); ++i) n += view->cardAt(i) != nullptr;
    return n;
  }

  std::unique_ptr<CStreamView> view;
};

TEST_F(StreamViewTest, TheStackWaitsForTwoScreensOfResultsOrTheStreamsChange) {
  ASSERT_EQ(view->cardCount(), 31);
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  EXPECT_EQ(status(stream.get(), 61), 0);
  EXPECT_FALSE(view->streamShown());
  EXPECT_EQ(cards(), 0);
  EXPECT_EQ(status(stream.get(), 62), 1);
  EXPECT_TRUE(view->streamShown());
  // At the newest document: the pivot and the older ones behind it.
  const int pivot = view->layout()->getPivot();
  ASSERT_NE(view->cardAt(pivot), nullptr);
  EXPECT_EQ(cards(), pivot + 1);
  EXPECT_EQ(view->cardAt(pivot)->homeX(), 272);
  EXPECT_EQ(view->cardAt(pivot)->homeY(), 371);
  EXPECT_EQ(view->cardAt(pivot)->width(), 245);

  // A short stream shows when its run reports a change.
  view = std::make_unique<CStreamView>(0, 0, 100, 800, 600);
  CStreamRef few = CStreamRef::adopt(streamOf(5));
  CUserEvent changed;
  changed.code = USER_EVENT_STREAM_CHANGED;
  changed.payload = few.get();
  CDirtyRegion region;
  view->onUserEvent(&changed, &region);
  EXPECT_TRUE(view->streamShown());
  EXPECT_EQ(cards(), 5);
}

TEST_F(StreamViewTest, TheNewestDocumentHidesOneSideAndAStepShowsIt) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  const bool backHidden = view->backButton()->isHidden(), forwardHidden = view->forwardButton()->isHidden();
  EXPECT_NE(backHidden, forwardHidden);
  // A step toward the side with documents makes one new card and shows
  // the buttons of the side it left.
  const int before = view->cardsMade();
  key(backHidden ? 1 : 0);
  EXPECT_EQ(view->cardsMade(), before + 1);
  EXPECT_FALSE(view->backButton()->isHidden());
  EXPECT_FALSE(view->forwardButton()->isHidden());
  key(backHidden ? 0 : 1);
  EXPECT_EQ(view->backButton()->isHidden(), backHidden);
  EXPECT_EQ(view->forwardButton()->isHidden(), forwardHidden);
}

TEST_F(StreamViewTest, KeysAndTheWheelStepTheStream) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  const int pivot = view->layout()->getPivot();
  const int first = view->cardAt(pivot)->getDocumentIndex();
  // Home at the beginning rebuilds nothing.
  const bool atBack = view->backButton()->isHidden();
  int made = view->cardsMade();
  key(atBack ? 4 : 5);
  EXPECT_EQ(view->cardsMade(), made);
  // The wheel: 5 steps back, 4 forward.
  wheel(atBack ? 4 : 5);
  const int moved = view->cardAt(pivot)->getDocumentIndex();
  EXPECT_NE(moved, first);
  EXPECT_EQ(view->cardsMade(), made + 1);
  wheel(atBack ? 5 : 4);
  EXPECT_EQ(view->cardAt(pivot)->getDocumentIndex(), first);
  // End and home run to the other end and back.
  key(atBack ? 5 : 4);
  EXPECT_NE(view->cardAt(pivot)->getDocumentIndex(), first);
  key(atBack ? 4 : 5);
  EXPECT_EQ(view->cardAt(pivot)->getDocumentIndex(), first);
}

TEST_F(StreamViewTest, ShiftSelectsARangeCtrlTogglesAndAPlainClickOnTheOnlySelectedChangesNothing) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  ASSERT_NE(cardOfIndex(7), nullptr);
  ASSERT_NE(cardOfIndex(3), nullptr);
  clickCard(cardOfIndex(7), KMOD_NONE);
  EXPECT_EQ(selection().selected, std::vector<int>({7}));
  EXPECT_EQ(selection().anchor, 7);
  clickCard(cardOfIndex(3), KMOD_LSHIFT);
  EXPECT_EQ(selection().selected, std::vector<int>({7, 6, 5, 4, 3}));
  EXPECT_EQ(selection().anchor, 7);
  for (int i = 3; i <= 7; ++i) EXPECT_TRUE(cardOfIndex(i)->isSelected()) << i;
  EXPECT_FALSE(cardOfIndex(8)->isSelected());

  clickCard(cardOfIndex(5), KMOD_LCTRL);
  EXPECT_FALSE(cardOfIndex(5)->isSelected());
  EXPECT_EQ(selection().selected, std::vector<int>({7, 6, 4, 3}));
  clickCard(cardOfIndex(5), KMOD_LCTRL);
  EXPECT_TRUE(cardOfIndex(5)->isSelected());

  clickCard(cardOfIndex(9), KMOD_NONE);
  EXPECT_EQ(selection().selected, std::vector<int>({9}));
  EXPECT_FALSE(cardOfIndex(7)->isSelected());
  CDirtyRegion region;
  CUserEvent again;
  again.code = USER_EVENT_DOCUMENT_CLICKED;
  again.source = static_cast<CWidget*>(cardOfIndex(9));
  view->onUserEvent(&again, &region);
  EXPECT_EQ(region.count(), 0);
  EXPECT_EQ(selection().selected, std::vector<int>({9}));
}

TEST_F(StreamViewTest, AClickFromACardThatWentAwayIsIgnored) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  CCard stranger(0, 0, 10, 10, 0, 0, nullptr);
  clickCard(&stranger, KMOD_NONE);
  EXPECT_TRUE(selection().selected.empty());
}

TEST_F(StreamViewTest, ARightClickOnAnUnselectedCardPosts16Then18) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  drainEvents();
  CCard* card = view->cardAt(view->layout()->getPivot());
  CDirtyRegion region;
  CMouseEvent right{3, card->x() + 40, card->y() + 5};
  card->onClick(&right, &region);
  std::vector<CUserEvent> posted = drainEvents();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].code, USER_EVENT_DOCUMENT_CLICKED);
  EXPECT_EQ(posted[1].code, USER_EVENT_CONTEXT_MENU);
  card->select();
  card->onClick(&right, &region);
  posted = drainEvents();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, USER_EVENT_CONTEXT_MENU);
}

TEST_F(StreamViewTest, ThePivotCardShowsItsBackgroundBorderAndCutCorners) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 0, 0, 0));
  view->draw(screen);
  CCard* pivot = view->cardAt(view->layout()->getPivot());
  const int x = pivot->x(), y = pivot->y(), w = pivot->width(), h = pivot->height();
  // The theme's card colours: background (250, 250, 255), border (20, 20, 30).
  EXPECT_EQ(colourOnScreen(screen, x + w / 2, y + h / 2), rgb(250, 250, 255));
  EXPECT_EQ(colourOnScreen(screen, x + w / 2, y), rgb(20, 20, 30));
  EXPECT_EQ(colourOnScreen(screen, x, y + h / 2), rgb(20, 20, 30));
  // The corner pixel is cut: the view's background shows through.
  EXPECT_NE(colourOnScreen(screen, x, y), rgb(20, 20, 30));
  // The title strip holds the title's pixels.
  int lit = 0;
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 20; ++j) lit += colourOnScreen(screen, x + 20 + i, y + 3 + j) == rgb(0, 0, 0);
  EXPECT_GT(lit, 10);
}

TEST_F(StreamViewTest, ANewStreamEventClearsTheStack) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  ASSERT_GT(cards(), 0);
  CUserEvent fresh;
  fresh.code = USER_EVENT_NEW_STREAM;
  CDirtyRegion region;
  view->onUserEvent(&fresh, &region);
  EXPECT_EQ(cards(), 0);
  EXPECT_FALSE(view->streamShown());
  EXPECT_EQ(view->stream(), nullptr);
  EXPECT_TRUE(view->backButton()->isHidden());
  EXPECT_TRUE(view->forwardButton()->isHidden());
}

}  // namespace

namespace {

// The pixels of a card's title strip as drawn on the screen.
std::vector<Uint32> stripPixels(SDL_Surface* screen, CCard* card) {
  std::vector<Uint32> pixels;
  for (int j = 0; j < 24; ++j)
    for (int i = 0; i < card->width() - 5; ++i) {
      const Rgba c = colourOnScreen(screen, card->x() + 2 + i, card->y() + 2 + j);
      pixels.push_back(Uint32(c.r) << 16 | Uint32(c.g) << 8 | c.b);
    }
  return pixels;
}

TEST_F(StreamViewTest, HoveringACardFadesTheOverlappingCardsInFrontAndLeavingRestoresThem) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  const int pivot = view->layout()->getPivot();
  CCard* front = view->cardAt(pivot);
  CCard* behind = view->cardAt(pivot - 1) ? view->cardAt(pivot - 1) : view->cardAt(pivot + 1);
  ASSERT_NE(behind, nullptr);
  CCard* far = view->cardAt(pivot - 5) ? view->cardAt(pivot - 5) : view->cardAt(pivot + 5);
  ASSERT_NE(far, nullptr);
  view->draw(screen);
  const std::vector<Uint32> before = stripPixels(screen, front);

  CDirtyRegion entered;
  view->dispatchMouseEnter(behind, &entered);
  EXPECT_EQ(front->alpha(), 21);
  EXPECT_EQ(far->alpha(), 255);  // behind the hovered card
  EXPECT_EQ(entered.count(), 1);
  view->draw(screen);
  EXPECT_NE(stripPixels(screen, front), before);

  CDirtyRegion left;
  view->dispatchMouseLeave(behind, &left);
  EXPECT_EQ(front->alpha(), 255);
  view->draw(screen);
  EXPECT_EQ(stripPixels(screen, front), before);
}

}  // namespace

namespace {

TEST_F(StreamViewTest, TheTimeHeaderShowsThePivotsDateAsALinkOnlyForNewestFirstByCreationTime) {
  const struct {
    const char* field;
    bool descending;
    bool link;
  } cases[] = {{"creation-time", true, true}, {"creation-time", false, false}, {"title", true, false}};
  for (const auto& c : cases) {
    view = std::make_unique<CStreamView>(0, 0, 100, 800, 600);
    CStreamRef stream = CStreamRef::adopt(streamOf(100));
    stream->sortField = c.field;
    stream->sortDescending = c.descending;
    status(stream.get(), 100);
    CTimeHeader* header = view->timeHeader();
    EXPECT_FALSE(header->isHidden());
    EXPECT_EQ(header->isLink(), c.link) << c.field << " " << c.descending;
    ASSERT_EQ(header->childCount(), 1);
    EXPECT_EQ(header->childAt(0)->tooltipText().empty(), !c.link);
  }
  // The newest document's date, and a step shows the next one's.
  CTimeHeader* header = view->timeHeader();
  EXPECT_EQ(header->text(), formatLongDate("2020-12-28T12:00:00"));
  EXPECT_EQ(header->homeX(), 400 - 220 / 2);
  EXPECT_EQ(header->homeY(), 565);
  key(view->backButton()->isHidden() ? 1 : 0);
  EXPECT_EQ(header->text(), formatLongDate("2020-12-27T12:00:00"));
}

}  // namespace

namespace {

class RecordingShell : public CViewShell {
 public:
  bool openDocument(const std::string& path) override {
    opened.push_back(path);
    return succeed;
  }
  void exploreDocument(const std::string&) override {}
  void openAddress(const std::string&) override {}
  void showError(const std::string& text) override { errors.push_back(text); }
  std::vector<std::string> opened, errors;
  bool succeed = true;
};

TEST_F(StreamViewTest, ADoubleClickSelectsAndOpensAndAFailedOpenSaysSoOnce) {
  RecordingShell shell;
  setViewShell(&shell);
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  drainEvents();
  CCard* card = view->cardAt(view->layout()->getPivot());
  CMouseEvent twice{1, card->x() + 10, card->y() + 10};
  CDirtyRegion region;
  card->onDoubleClick(&twice, &region);
  std::vector<CUserEvent> posted = drainEvents();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, USER_EVENT_DOCUMENT_CLICKED);
  EXPECT_EQ(shell.opened.size(), 1u);
  EXPECT_TRUE(shell.errors.empty());

  shell.succeed = false;
  card->select();
  card->onDoubleClick(&twice, &region);
  EXPECT_TRUE(drainEvents().empty());
  EXPECT_EQ(shell.opened.size(), 2u);
  EXPECT_EQ(shell.errors, std::vector<std::string>({"Failed to open document."}));
  setViewShell(nullptr);
}

}  // namespace

namespace {

TEST_F(StreamViewTest, AChangedCardsDocumentLeavesTheStream) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  const int pivot = view->layout()->getPivot();
  CCard* gone = view->cardAt(pivot - 1);
  ASSERT_NE(gone, nullptr);
  const int count = stream->getCount();
  const int nextIndex = view->cardAt(pivot - 2)->getDocumentIndex();
  CUserEvent changed;
  changed.code = USER_EVENT_WIDGET_CHANGED;
  changed.payload = static_cast<CWidget*>(gone);
  CDirtyRegion region;
  view->onUserEvent(&changed, &region);
  EXPECT_EQ(stream->getCount(), count - 1);
  EXPECT_EQ(region.count(), 1);
  // The stack is made anew: the next document moved up into the slot.
  ASSERT_NE(view->cardAt(pivot - 1), nullptr);
  EXPECT_EQ(view->cardAt(pivot - 1)->getDocumentIndex(), nextIndex - 1);
}

TEST_F(StreamViewTest, TheMenuKeyRightClicksTheAnchorsCard) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  key(10);
  EXPECT_TRUE(drainEvents().empty());  // nothing selected
  CCard* card = view->cardAt(view->layout()->getPivot() - 2);
  clickCard(card, KMOD_NONE);
  drainEvents();
  key(10);
  std::vector<CUserEvent> posted = drainEvents();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, USER_EVENT_CONTEXT_MENU);
  EXPECT_EQ(posted[0].source, static_cast<void*>(static_cast<CWidget*>(card)));
}

}  // namespace

namespace {

TEST_F(StreamViewTest, TheSelectionsGlanceFollowsTheSelection) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  EXPECT_EQ(view->selectionGlance(), nullptr);
  clickCard(cardOfIndex(4), KMOD_NONE);
  ASSERT_NE(view->selectionGlance(), nullptr);
  EXPECT_NE(dynamic_cast<CDocumentGlance*>(view->selectionGlance()), nullptr);
  EXPECT_EQ(view->selectionGlance()->getTag(), 4);
  // Placed and sized by the layout.
  EXPECT_EQ(view->selectionGlance()->homeX(), 179);
  EXPECT_EQ(view->selectionGlance()->width(), 441);
  clickCard(cardOfIndex(6), KMOD_LSHIFT);
  ASSERT_NE(view->selectionGlance(), nullptr);
  EXPECT_EQ(dynamic_cast<CDocumentGlance*>(view->selectionGlance()), nullptr);
  clickCard(cardOfIndex(6), KMOD_LCTRL);
  clickCard(cardOfIndex(5), KMOD_LCTRL);
  clickCard(cardOfIndex(4), KMOD_LCTRL);
  EXPECT_EQ(view->selectionGlance(), nullptr);

  clickCard(cardOfIndex(4), KMOD_NONE);
  CUserEvent fresh;
  fresh.code = USER_EVENT_NEW_STREAM;
  CDirtyRegion region;
  view->onUserEvent(&fresh, &region);
  EXPECT_EQ(view->selectionGlance(), nullptr);
}

}  // namespace

namespace {

// Waits up to ten seconds for the glance task's event.
CUserEvent* waitForGlance() {
  SDL_Event event;
  for (int i = 0; i < 1000; ++i) {
    while (SDL_PollEvent(&event)) {
      CUserEvent* record = userEventOf(event);
      if (record && record->code == USER_EVENT_GLANCE_READY) return record;
      if (record && record->code == USER_EVENT_CONTEXT_MENU) delete static_cast<CPoint*>(record->payload);
      delete record;
    }
    SDL_Delay(10);
  }
  return nullptr;
}

TEST_F(StreamViewTest, AHoveredCardGetsItsGlanceUnlessThePointerLeftFirst) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  drainEvents();
  CCard* pivot = view->cardAt(view->layout()->getPivot());
  CPoint over{pivot->x() + pivot->width() / 2, pivot->y() + pivot->height() / 2};
  CDirtyRegion region;
  view->onMouseMove(&over, &region);
  ASSERT_EQ(view->hoveredChild(), pivot);
  std::unique_ptr<CUserEvent> ready(waitForGlance());
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->source, static_cast<void*>(static_cast<CWidget*>(pivot)));
  view->onUserEvent(ready.get(), &region);
  ASSERT_NE(view->hoverGlance(), nullptr);
  EXPECT_EQ(view->hoverGlance()->getTag(), pivot->getDocumentIndex());

  // Leaving removes it; a glance that arrives after the pointer left is
  // dropped.
  CPoint away{790, 595};  // over no card
  view->onMouseMove(&away, &region);
  EXPECT_EQ(view->hoverGlance(), nullptr);
  view->onMouseMove(&over, &region);
  std::unique_ptr<CUserEvent> late(waitForGlance());
  ASSERT_NE(late, nullptr);
  view->onMouseMove(&away, &region);
  view->onUserEvent(late.get(), &region);
  EXPECT_EQ(view->hoverGlance(), nullptr);
  EXPECT_EQ(late->payload, nullptr);  // taken and deleted
}

}  // namespace

namespace {

SDL_Surface* filled(int width, int height, Uint8 red, Uint8 green, Uint8 blue) {
  SDL_Surface* surface = createRgbaSurface(width, height);
  SDL_FillRect(surface, nullptr, SDL_MapRGBA(surface->format, red, green, blue, 255));
  return surface;
}


TEST_F(StreamViewTest, AThumbnailReachesOnlyItsCardAndFadesAndComesBackWithIt) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  const int pivot = view->layout()->getPivot();
  CCard* card = view->cardAt(pivot);
  CCard* other = view->cardAt(pivot - 1) ? view->cardAt(pivot - 1) : view->cardAt(pivot + 1);
  ASSERT_TRUE(card && other);

  auto* result = new CThumbnailResult{filled(80, 90, 1, 2, 3), filled(40, 50, 200, 0, 0), false};
  CUserEvent ready;
  ready.code = USER_EVENT_THUMBNAIL_READY;
  ready.value = card->getDocumentIndex();
  ready.payload = result;
  CDirtyRegion region;
  view->onUserEvent(&ready, &region);
  ASSERT_NE(card->thumbnail(), nullptr);
  EXPECT_EQ(other->thumbnail(), nullptr);
  EXPECT_EQ(card->thumbnailRect().w, 40);
  EXPECT_EQ(card->thumbnailRect().h, 50);
  EXPECT_GE(region.count(), 1);
  SDL_Surface* strip = card->layerSurface(1);
  EXPECT_EQ(pixelAt(strip, 5, 5), rgb(200, 0, 0));
  // Only the thumbnail's area fades; the texts right of it keep their pixels.
  const Rgba text = pixelAt(strip, 70, 5);
  card->setAlpha(21);
  EXPECT_EQ(pixelAt(strip, 5, 5), (Rgba{200, 0, 0, 21}));
  EXPECT_EQ(pixelAt(strip, 70, 5), text);
  card->setAlpha(255);
  EXPECT_EQ(pixelAt(strip, 5, 5), rgb(200, 0, 0));
}

TEST_F(StreamViewTest, CardsWhoseWorkersStillRunAreDeletedAndNoWorkerOutlivesThem) {
  // Each rebuild deletes 16 cards while their workers may be running.
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  for (int i = 0; i < 6; ++i) key(i % 2 == 0 ? 5 : 4);
  view.reset();
  waitForPictureWorkers();
}

TEST_F(StreamViewTest, TheLogoSitsTenPixelsFromTheLowerRightCornerInFrontOfAll) {
  CImageWidget* logo = view->logo();
  ASSERT_NE(logo, nullptr);
  EXPECT_GT(logo->width(), 0);
  EXPECT_EQ(logo->zOrder(), 5000);
  EXPECT_EQ(logo->tooltipText(), "Brevimark Lumora");
  EXPECT_EQ(logo->homeX(), 800 - logo->width() - 10);
  EXPECT_EQ(logo->homeY(), 600 - logo->height() - 10);
  view->setSize(1000, 700);
  EXPECT_EQ(logo->homeX(), 1000 - logo->width() - 10);
  EXPECT_EQ(logo->homeY(), 700 - logo->height() - 10);
}

TEST_F(StreamViewTest, KeyZeroStepsBackEvenWhileTheBackButtonIsHidden) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  if (view->backButton()->isHidden()) key(1);
  ASSERT_TRUE(stream->hasDocument(-1));
  view->backButton()->hide();
  const int before = view->cardsMade();
  const int current = stream->getPrecedingCount();
  key(0);
  EXPECT_EQ(view->cardsMade(), before + 1);
  EXPECT_NE(stream->getPrecedingCount(), current);
}

bool sameDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

SYSTEMTIME dayOf(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(day);
  return st;
}

TEST_F(StreamViewTest, TheNavigatorOpensOnItsEventCancelRestoresTheDayAndOkPosts21) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  CTimeNavigator* navigator = view->timeNavigator();
  ASSERT_NE(navigator, nullptr);
  ASSERT_NE(navigator->calendar(), nullptr);
  EXPECT_TRUE(navigator->isHidden());
  // The pivot's day, and the popup centred above the header.
  SYSTEMTIME shown = navigator->getDate();
  EXPECT_TRUE(sameDay(shown, dayOf(2020, 12, 28)));
  EXPECT_EQ(shown.wHour + shown.wMinute + shown.wSecond, 0);
  CTimeHeader* header = view->timeHeader();
  EXPECT_EQ(navigator->homeX(), header->homeX() + (header->width() - navigator->width()) / 2);
  EXPECT_EQ(navigator->homeY(), header->homeY() - navigator->height());
  RECT least{};
  SendMessageW(navigator->calendar(), MCM_GETMINREQRECT, 0, reinterpret_cast<LPARAM>(&least));
  EXPECT_EQ(navigator->width(), least.right + 10);
  EXPECT_EQ(navigator->height(), least.bottom + 50);

  auto open = [&] {
    CUserEvent show;
    show.code = USER_EVENT_SHOW_TIME_NAVIGATOR;
    CDirtyRegion region;
    view->onUserEvent(&show, &region);
    EXPECT_FALSE(navigator->isHidden());
    EXPECT_GE(region.count(), 1);
  };
  drainEvents();
  open();
  navigator->setDate(dayOf(2020, 3, 3));
  CMouseEvent press{1, 0, 0};
  CDirtyRegion region;
  navigator->clicked(&press, &region, navigator->cancelButton());
  EXPECT_TRUE(navigator->isHidden());
  EXPECT_TRUE(sameDay(navigator->getDate(), dayOf(2020, 12, 28)));
  EXPECT_TRUE(drainEvents().empty());

  open();
  navigator->clicked(&press, &region, navigator->okButton());
  EXPECT_TRUE(navigator->isHidden());
  std::vector<CUserEvent> posted = drainEvents();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, USER_EVENT_NAVIGATE_TO_DATE);
  EXPECT_EQ(posted[0].source, static_cast<void*>(static_cast<CWidget*>(navigator)));

  // This stream cannot go to a date: it stays where it was, nothing rebuilt.
  const int before = view->cardsMade();
  CUserEvent go = posted[0];
  view->onUserEvent(&go, &region);
  EXPECT_EQ(view->cardsMade(), before);
}

TEST_F(StreamViewTest, TheDayOfStepsTakenWhileTheNavigatorIsHiddenIsTheCalendarsWhenItOpens) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  CTimeNavigator* navigator = view->timeNavigator();
  ASSERT_TRUE(navigator->isHidden());
  auto calendarDay = [&] {
    SYSTEMTIME day{};
    SendMessageW(navigator->calendar(), MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&day));
    return day;
  };
  for (int steps : {3, 30}) {
    SCOPED_TRACE(steps);
    for (int i = 0; i < steps; ++i) key(0);
    CCard* pivot = view->cardAt(view->layout()->getPivot());
    ASSERT_NE(pivot, nullptr);
    std::unique_ptr<CResultDocument> document(stream->getDocumentAt(pivot->getDocumentIndex()));
    SYSTEMTIME expected{};
    ASSERT_TRUE(VariantTimeToSystemTime(parseIsoDateTime(document->getCreationTime()).date, &expected));
    CUserEvent show;
    show.code = USER_EVENT_SHOW_TIME_NAVIGATOR;
    CDirtyRegion region;
    view->onUserEvent(&show, &region);
    ASSERT_FALSE(navigator->isHidden());
    EXPECT_TRUE(sameDay(calendarDay(), expected));
    // While it shows, a step reaches the calendar at once.
    key(0);
    pivot = view->cardAt(view->layout()->getPivot());
    document.reset(stream->getDocumentAt(pivot->getDocumentIndex()));
    ASSERT_TRUE(VariantTimeToSystemTime(parseIsoDateTime(document->getCreationTime()).date, &expected));
    EXPECT_TRUE(sameDay(calendarDay(), expected));
    navigator->clicked(nullptr, &region, navigator->cancelButton());
    ASSERT_TRUE(navigator->isHidden());
  }
}

TEST_F(StreamViewTest, ANewStreamSetsTheNavigatorToToday) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  CTimeNavigator* navigator = view->timeNavigator();
  ASSERT_FALSE(sameDay(navigator->getDate(), [] { SYSTEMTIME t; GetSystemTime(&t); return t; }()));
  SYSTEMTIME before;
  GetSystemTime(&before);
  CUserEvent fresh;
  fresh.code = USER_EVENT_NEW_STREAM;
  CDirtyRegion region;
  view->onUserEvent(&fresh, &region);
  SYSTEMTIME after;
  GetSystemTime(&after);
  const SYSTEMTIME shown = navigator->getDate();
  EXPECT_TRUE(sameDay(shown, before) || sameDay(shown, after));
}

}  // namespace

namespace {

TEST_F(StreamViewTest, TheCardsOwnWorkerBringsItsThumbnail) {
  CStreamRef stream = CStreamRef::adopt(streamOf(100));
  status(stream.get(), 100);
  CCard* card = view->cardAt(view->layout()->getPivot());
  ASSERT_NE(card, nullptr);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!card->thumbnail() && std::chrono::steady_clock::now() < bound) {
    SDL_Event event;
    if (!SDL_PollEvent(&event)) {
      SDL_Delay(5);
      continue;
    }
    CUserEvent* record = userEventOf(event);
    if (!record) continue;
    if (record->code == USER_EVENT_THUMBNAIL_READY) {
      CDirtyRegion region;
      view->onUserEvent(record, &region);
    } else if (record->code == USER_EVENT_GLANCE_READY) {
      delete static_cast<CResultDocument*>(record->payload);
    }
    delete record;
  }
  ASSERT_NE(card->thumbnail(), nullptr);
  EXPECT_GT(card->thumbnailRect().w, 0);
  EXPECT_LE(card->thumbnailRect().w, 58);
  EXPECT_LE(card->thumbnailRect().h, 75);
}

}  // namespace

namespace {

TEST(CardTitle, IsCutWhenItRunsPastTheRightBorder) {
  const struct {
    int stripX, titleWidth, cardX, cardWidth;
    bool cut;
  } cases[] = {
      {2, 190, 0, 200, true},   // 2 + 18 + 190 > 197
      {2, 170, 0, 200, false},
      {2, 177, 0, 200, false},  // ends on the border's inner edge
      {2, 178, 0, 200, true},
      {52, 178, 50, 200, true},  // anywhere on the view
      {52, 67, 50, 90, false},
      {52, 68, 50, 90, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cardTitleIsCut(c.stripX, c.titleWidth, c.cardX, c.cardWidth), c.cut)
        << c.stripX << " " << c.titleWidth << " " << c.cardX << " " << c.cardWidth;
}

class CardTooltipOwnerTest : public StreamViewTest {
 protected:
  CCard* pivotOf(const std::string& title) {
    CUserEvent fresh;
    fresh.code = USER_EVENT_NEW_STREAM;
    CDirtyRegion region;
    view->onUserEvent(&fresh, &region);
    stream_ = CStreamRef::adopt(streamOf(100, title));
    status(stream_.get(), 100);
    return view->cardAt(view->layout()->getPivot());
  }
  void TearDown() override {
    StreamViewTest::TearDown();
    EXPECT_EQ(cardTooltipOwner(), nullptr);  // no card is left to own one
  }
  CStreamRef stream_;
};

TEST_F(CardTooltipOwnerTest, OnlyACardWhoseTitleIsCutMakesOneAndLeavingEndsIt) {
  CCard* card = pivotOf("Budget");
  ASSERT_NE(card, nullptr);
  CDirtyRegion region;
  view->dispatchMouseEnter(card, &region);
  EXPECT_EQ(cardTooltipOwner(), nullptr);
  view->dispatchMouseLeave(card, &region);

  card = pivotOf(std::string(120, 'W'));
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(cardTitleIsCut(card->layerRect(0)->x, card->titleWidth(), card->x(), card->width()));
  view->dispatchMouseEnter(card, &region);
  EXPECT_EQ(cardTooltipOwner(), card);
  view->dispatchMouseLeave(card, &region);
  EXPECT_EQ(cardTooltipOwner(), nullptr);
}

TEST_F(CardTooltipOwnerTest, PressesOtherThanTheFirstButtonAndStreamEventsEndIt) {
  const std::string title(120, 'W');
  enum Action { kPress1, kPress2, kPress3, kClick1, kClick3, kChanged, kDone, kNew };
  const struct {
    Action action;
    bool ends;
  } cases[] = {{kPress1, false}, {kPress2, true}, {kPress3, true}, {kClick1, false},
               {kClick3, true},  {kChanged, true}, {kDone, true},  {kNew, true}};
  for (const auto& c : cases) {
    CCard* card = pivotOf(title);
    ASSERT_NE(card, nullptr);
    CDirtyRegion region;
    view->dispatchMouseEnter(card, &region);
    ASSERT_EQ(cardTooltipOwner(), card);
    CMouseEvent mouse{1, card->x() + 5, card->y() + 5};
    CUserEvent event;
    event.payload = stream_.get();
    switch (c.action) {
      case kPress1: card->onMouseDown(&mouse, &region); break;
      case kPress2: mouse.button = 2; card->onMouseDown(&mouse, &region); break;
      case kPress3: mouse.button = 3; card->onMouseDown(&mouse, &region); break;
      case kClick1: card->onClick(&mouse, &region); break;
      case kClick3: mouse.button = 3; card->onClick(&mouse, &region); break;
      case kChanged: event.code = USER_EVENT_STREAM_CHANGED; view->onUserEvent(&event, &region); break;
      case kDone: event.code = USER_EVENT_SEARCH_DONE; view->onUserEvent(&event, &region); break;
      case kNew: event.code = USER_EVENT_NEW_STREAM; event.payload = nullptr; view->onUserEvent(&event, &region); break;
    }
    EXPECT_EQ(cardTooltipOwner() == nullptr, c.ends) << int(c.action);
    if (c.action != kNew) view->dispatchMouseLeave(card, &region);  // else gone
    drainEvents();
  }
}

}  // namespace
