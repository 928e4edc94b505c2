// The tabular view on SDL's dummy video: row windowing by scroll offset,
// the scrollbar's presence, keys and wheel, taking the stream, selection
// by clicks, row colours by pixel, column grips, opening and deleting.
#include "visualview/views/tabularview.h"
#include "workerwait.h"

#include "platform/com/com.h"
#include "viewfixtures.h"
#include "visualview/host/selection.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/tableglance.h"

#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>

using namespace viewtest;

namespace {

// Lets the test run the Delete follow-up that a host command starts.
class DeletingView : public CTabularView {
 public:
  using CTabularView::CTabularView;
  void removeDeleted(CDirtyRegion* region) { removeDeletedDocuments(nullptr, region); }
};

class TabularViewTest : public SdlTest {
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
    // The pixel tests read colours back from this surface.
    screen = SDL_SetVideoMode(1024, 768, 32, SDL_SWSURFACE);
    selection().selected.clear();
    // A shift click ranges from the anchor, so a value left by an earlier test would change the
    // first range.
    selection().anchor = 0;
    setViewShell(&shell);
  }
  void TearDown() override {
    // The view goes first, while the shell and the selection it works with are still there.
    view.reset();
    waitForPictureWorkers();
    setViewShell(nullptr);
    drainEvents();
    selection().selected.clear();
  }
  // A view whose list is `listHeight` high, showing `stream` (taken by the
  // stream's change).
  CTableList* show(CDocumentStream* stream, int listHeight = 400) {
    // The view is made 10 higher than the list so that the list gets exactly the height asked for.
    // An earlier view is replaced.
    view = std::make_unique<DeletingView>(0, 0, 100, 900, listHeight + 10);
    view->prepare();
    if (stream) {
      CUserEvent changed{USER_EVENT_STREAM_CHANGED, 0, nullptr, stream, 0};
      CDirtyRegion region;
      view->onUserEvent(&changed, &region);
      // Gives up the caller's reference; from here on the stream lives by the reference the view
      // took while handling the event.
      stream->release();
    }
    return view->list();
  }
  // Sends a key code straight to the list and returns the number of rectangles marked. The codes
  // used here are 2 page up, 3 page down, 4 home, 5 end, 7 enter, 8 arrow up, 9 arrow down and 10
  // the menu key.
  int key(int code) {
    CDirtyRegion region;
    view->list()->onKey(&code, &region);
    return region.count();
  }
  // Button 4 is wheel up and 5 wheel down. The event goes to the view, at a point within the list,
  // so the way from the view to the list is tested too.
  void wheel(int button) {
    CDirtyRegion region;
    CMouseEvent event{button, view->list()->x() + 100, view->list()->y() + 100};
    view->onMouseDown(&event, &region);
  }
  // Sends the view a row's click event with the given SDL key modifiers. A result of 0 means that
  // nothing was marked for redrawing.
  int clickRow(int index, int modifiers) {
    CUserEvent event{USER_EVENT_DOCUMENT_CLICKED, modifiers, view->list()->rowOfIndex(index), nullptr, index};
    CDirtyRegion region;
    view->onUserEvent(&event, &region);
    return region.count();
  }
  std::vector<int> rowIndexes() {
    std::vector<int> indexes;
    for (CTableRow* row : view->list()->rows()) indexes.push_back(row->index());
    return indexes;
  }

  std::unique_ptr<DeletingView> view;
  RecordingShell shell;
};

// The first row is the offset divided by 17, the last one (offset + 379) / 17, held to 99. Offset
// 40 gives 2 and 419 / 17 = 24. Rows that stay in the window are kept, which the running total of
// rows made brings to light.
TEST_F(TabularViewTest, RowsAreMadeAndDroppedAsTheOffsetMoves) {
  CTableList* list = show(streamOf(100));
  ASSERT_EQ(list->rowHeight(), 17);
  // The header takes one row height and the borders 4 pixels, so 379 of the 400 are left for rows.
  ASSERT_EQ(list->visibleHeight(), 400 - 17 - 4);
  ASSERT_EQ(list->contentHeight(), 1700);
  ASSERT_NE(list->scrollbar(), nullptr);
  struct Case {
    // firstRowY is 21, the border of 2 plus the header's 17 and 2 more, less the part of the first
    // row scrolled away: 6 at offset 40. made counts from the list's creation, so a jump to a
    // window with no common rows adds all 23.
    int offset, first, last, firstRowY, made;
  } cases[] = {
      {0, 0, 22, 21, 23},       // 379 / 17 = 22
      {40, 2, 24, 21 - 6, 25},  // two rows made at the end, two dropped at the front
      {17, 1, 23, 21, 26},      // one made at the front, one dropped at the end
      {1321, 77, 99, 21 - 12, 49},
      {5000, 77, 99, 21 - 12, 49},  // clamped: nothing moves
      {0, 0, 22, 21, 72},
  };
  for (const Case& c : cases) {
    CDirtyRegion region;
    list->scrolledTo(c.offset, &region);
    // The largest offset is 1700 - 379 = 1321, and 5000 ends up there.
    const int expected = std::min(c.offset, 1700 - 379);
    EXPECT_EQ(list->scrollOffset(), expected) << c.offset;
    EXPECT_EQ(list->firstRow(), c.first) << c.offset;
    EXPECT_EQ(list->lastRow(), c.last) << c.offset;
    ASSERT_FALSE(list->rows().empty());
    EXPECT_EQ(list->rows().front()->index(), c.first) << c.offset;
    EXPECT_EQ(list->rows().back()->index(), c.last) << c.offset;
    EXPECT_EQ(int(list->rows().size()), c.last - c.first + 1) << c.offset;
    EXPECT_EQ(list->rows().front()->homeY(), c.firstRowY) << c.offset;
    EXPECT_EQ(list->rows()[1]->homeY(), c.firstRowY + 17) << c.offset;
    EXPECT_EQ(list->rowsMade(), c.made) << c.offset;
  }
}

// 361 - 17 - 4 leaves 340, which is 20 rows of 17; the twenty-first is the first that needs a
// scrollbar.
TEST_F(TabularViewTest, NoScrollbarWhileTheRowsFitOrFitExactly) {
  // 361 high: 340 visible, exactly 20 rows.
  struct Case {
    int count;
    bool scrollbar;
  } cases[] = {{5, false}, {20, false}, {21, true}};
  for (const Case& c : cases) {
    CTableList* list = show(streamOf(c.count), 361);
    ASSERT_EQ(list->visibleHeight(), 340);
    EXPECT_EQ(list->scrollbar() != nullptr, c.scrollbar) << c.count;
  }
  // Five rows: neither wheel nor keys move anything.
  CTableList* list = show(streamOf(5), 361);
  // Page down, end and arrow down, the keys that would move a longer list.
  for (int code : {3, 5, 9}) key(code);
  wheel(5);
  EXPECT_EQ(list->scrollOffset(), 0);
  EXPECT_EQ(list->rows().front()->homeY(), 21);
}

// The wheel moves by 40, an arrow by one row of 17 and a page by 400; both ends stop the movement.
TEST_F(TabularViewTest, KeysAndWheelScrollByTheirSteps) {
  CTableList* list = show(streamOf(100));
  const int end = 1700 - 379;
  struct Step {
    const char* what;
    std::function<void()> act;
    // Expected after the step. The steps build on each other: 40, then 40 + 17 = 57, then 57 - 40
    // = 17, then 0.
    int offset;
  } steps[] = {
      {"wheel down", [&] { wheel(5); }, 40},
      {"arrow down", [&] { key(9); }, 57},
      {"wheel up", [&] { wheel(4); }, 17},
      {"arrow up", [&] { key(8); }, 0},
      {"arrow up at the top", [&] { key(8); }, 0},
      {"page down", [&] { key(3); }, 400},
      {"end", [&] { key(5); }, end},
      {"arrow down at the end", [&] { key(9); }, end},
      {"page up", [&] { key(2); }, end - 400},
      {"home", [&] { key(4); }, 0},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(list->scrollOffset(), s.offset) << s.what;
  }
  // The thumb follows: at the end its bottom meets the down arrow.
  key(5);
  CScrollbar* bar = list->scrollbar();
  EXPECT_EQ(bar->thumb()->homeY() + bar->thumb()->height(), bar->height() - 16);
}

TEST_F(TabularViewTest, TheStreamIsTakenOnceTheFirstServerFillsTheRowsOrWhenItChanges) {
  show(nullptr);
  CTableList* list = view->list();
  // The test keeps its own reference, so the stream survives being dropped by the view and can be
  // taken a second time.
  CStreamRef stream = CStreamRef::adopt(streamOf(30));
  // The status array travels as an address in value2 and lives on this lambda's stack, so it is
  // valid only during the call.
  auto progress = [&](int count, bool withEntry) {
    CStatusEntryArray status(withEntry ? 1 : 0);
    if (withEntry) status.at(0).count = count;
    CUserEvent event{USER_EVENT_SERVER_STATUS, 0, nullptr, stream.get(), reinterpret_cast<intptr_t>(&status)};
    CDirtyRegion region;
    view->onUserEvent(&event, &region);
  };
  progress(10, true);  // fewer than the 22 rows shown
  EXPECT_EQ(list->stream(), nullptr);
  progress(0, false);  // no server to compare
  EXPECT_EQ(list->stream(), nullptr);
  EXPECT_TRUE(list->rows().empty());
  // The stream's change makes the view take it without any server status.
  CUserEvent changed{USER_EVENT_STREAM_CHANGED, 0, nullptr, stream.get(), 0};
  CDirtyRegion region;
  view->onUserEvent(&changed, &region);
  EXPECT_EQ(list->stream(), stream.get());
  EXPECT_EQ(view->stream(), stream.get());
  // Rows 0 to 22: 22 whole ones and the one cut off at the bottom edge.
  EXPECT_EQ(rowIndexes().size(), 23u);
  // A new search empties it again.
  CUserEvent fresh{USER_EVENT_NEW_STREAM, 0, nullptr, nullptr, 0};
  view->onUserEvent(&fresh, &region);
  EXPECT_EQ(list->stream(), nullptr);
  EXPECT_EQ(view->stream(), nullptr);
  EXPECT_TRUE(list->rows().empty());
  // 25 documents from the first server are more than the 22 rows, so this time progress alone is
  // enough.
  progress(25, true);
  EXPECT_EQ(list->stream(), stream.get());
}

// The clicks build on each other: the shift click makes 0 to 3, ctrl takes out 2, and the plain
// click on 5 replaces what is left.
TEST_F(TabularViewTest, ClicksBuildTheSelection) {
  show(streamOf(30));
  // Shift before any other click ranges from the first document.
  clickRow(3, KMOD_LSHIFT);
  EXPECT_EQ(selection().selected, (std::vector<int>{0, 1, 2, 3}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(view->list()->rowOfIndex(i)->isSelected(), i <= 3) << i;
  // Ctrl on a selected row unselects it.
  clickRow(2, KMOD_LCTRL);
  EXPECT_EQ(selection().selected, (std::vector<int>{0, 1, 3}));
  EXPECT_FALSE(view->list()->rowOfIndex(2)->isSelected());
  // A ctrl click moves the anchor even when it unselects the row.
  EXPECT_EQ(selection().anchor, 2);
  // A plain click selects only that row; clicking it again changes nothing.
  clickRow(5, 0);
  EXPECT_EQ(selection().selected, std::vector<int>{5});
  EXPECT_FALSE(view->list()->rowOfIndex(0)->isSelected());
  // Clears the events of the clicks so far, so that the check below sees those of the repeated
  // click alone.
  drainEvents();
  EXPECT_EQ(clickRow(5, 0), 0);
  EXPECT_TRUE(drainEvents().empty());
  // A change tells the glance.
  clickRow(6, 0);
  EXPECT_EQ(codesOf(drainEvents()), std::vector<int>{USER_EVENT_TABLE_GLANCE});
}

// The first document, index 0, takes the odd colour and index 1 the even one.
TEST_F(TabularViewTest, RowsTakeTheOddAndEvenColoursFromTheFirstDocument) {
  CTableList* list = show(streamOf(10));
  view->draw(screen);
  const CTabularTheme& t = viewerSkin().tabular;
  // Inside the Size column, where these documents have no text.
  const int x = list->x() + 2 + 220 + 30;
  CTableRow* first = list->rowOfIndex(0);
  CTableRow* second = list->rowOfIndex(1);
  EXPECT_EQ(colourOnScreen(screen, x, first->y() + 1), rgb(t.rowOdd.r(), t.rowOdd.g(), t.rowOdd.b()));
  EXPECT_EQ(colourOnScreen(screen, x, second->y() + 1), rgb(t.rowEven.r(), t.rowEven.g(), t.rowEven.b()));
  // If the skin gave both colours alike, the two checks above could not tell the rows apart.
  EXPECT_NE(t.rowOdd.rgb[0] + t.rowOdd.rgb[1] + t.rowOdd.rgb[2], t.rowEven.rgb[0] + t.rowEven.rgb[1] + t.rowEven.rgb[2]);
}

TEST_F(TabularViewTest, GripsResizeColumnsAndFitThemToTheirTexts) {
  // Sizes whose texts are known: "512 bytes" and longer ones.
  CTableList* list = show(streamOf(10, [](int i) {
    return Attributes{{"size", i == 4 ? "123456789" : "512"}, {"content-type", "text/plain"}};
  }));
  CTableHeader* header = list->header();
  // Runs a whole drag on a column's grip, from press to release; toX is a screen position, not a
  // distance.
  auto drag = [&](int column, int toX) {
    CColumnHeader* grip = header->grip(column);
    CDirtyRegion region;
    CMouseEvent press{1, grip->x() + 8, grip->y() + 3};
    grip->onMouseDown(&press, &region);
    CMouseEvent move{1, toX, grip->y() + 3};
    grip->onDrag(&move, &region);
    grip->onDragEnd(&region);
  };
  // Far to the left of the list, which would make the width negative; it stops at 48.
  drag(1, -500);
  EXPECT_EQ(list->columnWidth(1), 48);
  EXPECT_EQ(header->cell(1)->width(), 48);
  // The next column starts where the narrowed one ends, in the header and, 2 pixels further in, in
  // the rows.
  EXPECT_EQ(header->cell(2)->homeX(), 48);
  EXPECT_EQ(list->rowOfIndex(0)->cellLabel(2)->homeX(), 48 + 2);
  // There is no such limit to the right: a column may reach beyond the list's edge.
  drag(4, list->x() + list->width() + 300);
  EXPECT_GT(header->cell(4)->homeX() + list->columnWidth(4), list->width());

  // Double clicks fit the Size and Title columns to their widest texts.
  CFont* font = viewerSkin().tabular.row.font ? viewerSkin().tabular.row.font : defaultFont();
  int widestSize = 0, widestTitle = 0;
  // The ten documents all fit into the list, so its rows cover every text of the stream. Document
  // 4 has the longer size.
  for (CTableRow* row : list->rows()) {
    widestSize = std::max(widestSize, font->textWidth(row->text(2)));
    widestTitle = std::max(widestTitle, font->textWidth(row->text(1)));
  }
  CDirtyRegion region;
  CMouseEvent twice{1, 0, 0};
  header->grip(2)->onDoubleClick(&twice, &region);
  // The fitted width is the widest text plus 6 pixels for Size and plus 26 for Title.
  EXPECT_EQ(list->columnWidth(2), widestSize + 6);
  EXPECT_EQ(header->cell(2)->width(), widestSize + 6);
  header->grip(1)->onDoubleClick(&twice, &region);
  EXPECT_EQ(list->columnWidth(1), widestTitle + 26);
  // Fitting Title moves Size along, although Size keeps its width.
  EXPECT_EQ(header->cell(2)->homeX(), widestTitle + 26);
}

TEST_F(TabularViewTest, EnterOpensTheSelectionAndTheMenuKeyWithoutVisibleRowsUsesThePointer) {
  show(streamOf(100, [](int i) { return Attributes{{"url", "/docs/d" + std::to_string(i) + ".txt"}}; }));
  clickRow(1, 0);
  // Adds document 3 to the selection and makes it the anchor, on which the menu key relies below.
  clickRow(3, KMOD_LCTRL);
  key(7);
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"/docs/d1.txt", "/docs/d3.txt"}));
  drainEvents();
  // With the selected rows in view the anchor's row gets the right click.
  key(10);
  std::vector<CUserEvent> events = drainEvents();
  ASSERT_EQ(codesOf(events), std::vector<int>{USER_EVENT_CONTEXT_MENU});
  EXPECT_EQ(events[0].source, view->list()->rowOfIndex(3));
  // End leaves rows 77 to 99 in the list, so neither selected document has a row and the menu
  // event comes without a source.
  key(5);
  key(10);
  events = drainEvents();
  ASSERT_EQ(codesOf(events), std::vector<int>{USER_EVENT_CONTEXT_MENU});
  EXPECT_EQ(events[0].source, nullptr);
}

// Documents 3, 5 and 7 are selected, but the files of 3 and 7 alone are gone. Taking out 3 first
// would move Document 7 to index 6, and removing index 7 would then hit Document 8.
TEST_F(TabularViewTest, DeletedDocumentsLeaveFromTheHighestIndexAndTheOffsetStays) {
  char pattern[] = "/tmp/table-test-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  // The other documents share this one real file, so they count as still present.
  const std::string present = folder + "/present.txt";
  std::ofstream(present) << "here";
  CTableList* list = show(streamOf(40, [&](int i) {
    return Attributes{{"url", i == 3 || i == 7 ? folder + "/gone" + std::to_string(i) : present}};
  }));
  CDocumentStream* stream = list->stream();
  clickRow(3, 0);
  clickRow(7, KMOD_LCTRL);
  clickRow(5, KMOD_LCTRL);
  key(5);
  // 680 - 379 = 301 with 40 documents. Two fewer take off 34 pixels, so the offset has to come
  // down to 267.
  const int end = 40 * 17 - 379;
  ASSERT_EQ(list->scrollOffset(), end);
  CDirtyRegion region;
  view->removeDeleted(&region);
  // The stream is changed in place, not replaced.
  EXPECT_EQ(list->stream(), stream);
  EXPECT_EQ(view->stream(), stream);
  ASSERT_EQ(stream->getCount(), 38);
  std::unique_ptr<CResultDocument> third(stream->getDocumentAt(3));
  // Document 8 has moved up by two, one for each removed document before it.
  std::unique_ptr<CResultDocument> sixth(stream->getDocumentAt(6));
  EXPECT_EQ(third->getTitle(), "Document 4");
  EXPECT_EQ(sixth->getTitle(), "Document 8");
  // Document 5 was not removed, yet it leaves the selection too: the indexes held there no longer
  // fit the stream.
  EXPECT_TRUE(selection().selected.empty());
  // Clamped to the shorter content.
  EXPECT_EQ(list->scrollOffset(), 38 * 17 - 379);
  EXPECT_EQ(list->lastRow(), 37);
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST_F(TabularViewTest, TheModeSwitchStartsWhereTheTableWas) {
  CTableList* list = show(streamOf(100));
  CDirtyRegion region;
  // 515 lies 5 pixels into row 30.
  list->scrolledTo(17 * 30 + 5, &region);
  // The reference passes to the test, and show gives it up once the new view has taken the stream.
  CDocumentStream* stream = view->releaseStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->getPrecedingCount(), 30);
  // A new table shows that document at its top.
  CTableList* again = show(stream);
  EXPECT_EQ(again->firstRow(), 30);
  // The new table starts at the row's top edge, so the 5 pixels are not carried over.
  EXPECT_EQ(again->scrollOffset(), 17 * 30);
}

}  // namespace

namespace {

// renderCount goes up when a row draws its own picture, not when that picture is copied to the
// screen.
TEST_F(TabularViewTest, ARowIsDrawnOnceUntilItsLookChangesAndCopiesWhatItWouldDraw) {
  CTableList* list = show(streamOf(3));
  view->draw(screen);
  CTableRow* row = list->rowOfIndex(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->renderCount(), 1);
  view->draw(screen);
  EXPECT_EQ(row->renderCount(), 1);
  // The copied picture equals the row's own drawing.
  auto samePixelsAsDrawn = [&] {
    // Made with the screen's size and colour masks, so that positions and pixel values can be
    // compared directly.
    SDL_Surface* other = SDL_CreateRGBSurface(SDL_SWSURFACE, screen->w, screen->h, 32, screen->format->Rmask,
                                              screen->format->Gmask, screen->format->Bmask, 0);
    // The qualified call runs the container's drawing itself and passes by any override in the
    // row, which gives a fresh drawing to hold against the copy.
    row->CContainer::drawRect(other, row->getBounds());
    bool same = true;
    for (int y = row->y(); same && y < row->y() + row->height(); ++y)
      for (int x = row->x(); same && x < row->x() + row->width(); ++x)
        same = colourOnScreen(screen, x, y) == colourOnScreen(other, x, y);
    SDL_FreeSurface(other);
    return same;
  };
  EXPECT_TRUE(samePixelsAsDrawn());
  const CTabularTheme& t = viewerSkin().tabular;
  const int x = list->x() + 2 + 220 + 30;
  struct Change {
    const char* name;
    std::function<void()> apply;
    CSkinColour colour;
  };
  CDirtyRegion region;
  // The order matters: unselecting and leaving bring the row back to the odd colour, from which
  // the next change starts.
  const Change changes[] = {
      {"selected", [&] { row->select(); }, t.rowSelected},
      {"unselected", [&] { row->unselect(); }, t.rowOdd},
      {"hovered", [&] { row->onMouseEnter(&region); }, t.rowHover},
      {"left", [&] { row->onMouseLeave(&region); }, t.rowOdd},
      {"column widened", [&] { row->setColumnWidth(1, 240); }, t.rowOdd},
  };
  int renders = row->renderCount();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    view->draw(screen);
    // Exactly one more rendering for each change. The comparison drawing at the end of a pass must
    // not count, or the next pass would fail here.
    EXPECT_EQ(row->renderCount(), ++renders);
    // 30 pixels further right than x, so the point stays within Size after Title has grown from
    // 220 to 240.
    EXPECT_EQ(colourOnScreen(screen, x + 30, row->y() + 1), rgb(change.colour.r(), change.colour.g(), change.colour.b()));
    EXPECT_TRUE(samePixelsAsDrawn());
  }
  // Below the last row the table's own colour still shows.
  CTableRow* last = list->rowOfIndex(2);
  EXPECT_EQ(colourOnScreen(screen, x, last->y() + last->height() + 5),
            rgb(t.tableBackground.r(), t.tableBackground.g(), t.tableBackground.b()));
  drainEvents();
}

}  // namespace

// Two pictures are kept: the screen, where a step redraws just the marked rectangles, and a second
// surface drawn in full. A place that changed without being marked keeps its old pixels on the
// screen and shows up as a difference.
TEST_F(TabularViewTest, AScrollRedrawsOnlyItsRowsAndScrollbarAndTheScreenIsAsIfAllWereDrawn) {
  CTableList* list = show(streamOf(100));
  // The first step needs a complete picture to start from, since it redraws parts of it.
  view->draw(screen);
  CScrollbar* bar = list->scrollbar();
  ASSERT_NE(bar, nullptr);
  // The border of 2 and the header, which is as high as a row.
  const int headerBottom = list->y() + 2 + list->rowHeight();
  struct Step {
    const char* what;
    std::function<void(CDirtyRegion*)> act;
  } steps[] = {
      {"wheel down", [&](CDirtyRegion* r) {
         CMouseEvent e{5, list->x() + 100, list->y() + 100};
         view->onMouseDown(&e, r);
       }},
      {"arrow down", [&](CDirtyRegion* r) {
         int code = 9;
         list->onKey(&code, r);
       }},
      {"wheel up", [&](CDirtyRegion* r) {
         CMouseEvent e{4, list->x() + 100, list->y() + 100};
         view->onMouseDown(&e, r);
       }},
      {"track below the thumb", [&](CDirtyRegion* r) { list->scrolledBy(list->visibleHeight(), r); }},
      {"thumb dragged", [&](CDirtyRegion* r) { list->scrolledTo(700, r); }},
      {"end", [&](CDirtyRegion* r) {
         int code = 5;
         list->onKey(&code, r);
       }},
  };
  SDL_Surface* whole = SDL_CreateRGBSurface(SDL_SWSURFACE, screen->w, screen->h, 32, screen->format->Rmask,
                                            screen->format->Gmask, screen->format->Bmask, 0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int before = list->scrollOffset();
    CDirtyRegion region;
    step.act(&region);
    // A step that moved nothing would pass the comparison without proving anything.
    ASSERT_NE(list->scrollOffset(), before);
    ASSERT_GT(region.count(), 0);
    // Nothing of the header left of the scrollbar is marked.
    for (int i = 0; i < region.count(); ++i) {
      const SDL_Rect* r = region.rectAt(i);
      // The scrollbar may be marked at the header's height; a rectangle starting there further
      // left would redraw the header for nothing.
      if (r->y < headerBottom) EXPECT_GE(r->x, bar->x()) << "rect " << i << " at y " << r->y;
    }
    // Drawn before the full picture and from the same state of the view, so a difference can come
    // only from the marking or from drawing in parts.
    for (int i = 0; i < region.count(); ++i) view->drawRect(screen, region.rectAt(i));
    view->draw(whole);
    int differing = 0;
    for (int y = list->y(); y < list->y() + list->height(); ++y)
      for (int x = list->x(); x < list->x() + list->width(); ++x)
        if (!(colourOnScreen(screen, x, y) == colourOnScreen(whole, x, y))) ++differing;
    EXPECT_EQ(differing, 0);
  }
  SDL_FreeSurface(whole);
}
