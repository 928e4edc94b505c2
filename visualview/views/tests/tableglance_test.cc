// The table glance on SDL's dummy video with an injected clock: rows
// entered and left, the revert to the selection and its share of the
// heartbeat, the list of a large selection, thumbnails that come late,
// and the detail columns by kind.
#include "visualview/views/tableglance.h"
#include "workerwait.h"

#include "platform/com/com.h"
#include "viewfixtures.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/viewerskin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

using namespace viewtest;

namespace {

// The glance under test is 240 wide and reads a stream of 100 plain text documents. Time stands
// still unless a test adds to now, so the 100 ms limit can be checked to the millisecond.
class TableGlanceTest : public SdlTest {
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
    // The lambda holds this fixture's address, so TearDown has to take the clock out again before
    // the fixture is gone.
    CTableGlance::setClock([this] { return now; });
    // The count is shared by the whole process; starting from zero lets the tests expect absolute
    // values.
    animationCount() = 0;
    selection().selected.clear();
    stream = CStreamRef::adopt(streamOf(100, [](int i) {
      return Attributes{{"url", "/docs/d" + std::to_string(i) + ".txt"}, {"content-type", "text/plain"}};
    }));
    setCurrentStream(stream.get());
    glance = std::make_unique<CTableGlance>(5, 5, 50, 240, 600);
  }
  void TearDown() override {
    // The glance goes while its clock and stream are still in place. Events are drained after the
    // wait for the workers, so that nothing posted up to then reaches the next test.
    glance.reset();
    waitForPictureWorkers();
    setCurrentStream(nullptr);
    CTableGlance::setClock(nullptr);
    drainEvents();
    selection().selected.clear();
    animationCount() = 0;
  }
  // Returns how many rectangles the glance marked for redrawing. The argument order differs from
  // the event's: the payload comes last here because few callers need it.
  int send(int code, int value, intptr_t value2 = 0, void* payload = nullptr) {
    CUserEvent event{code, value, nullptr, payload, value2};
    CDirtyRegion region;
    glance->onUserEvent(&event, &region);
    return region.count();
  }
  int tick() {
    // The tick carries the same time as the injected clock, so the two cannot disagree.
    int t = int(now);
    CDirtyRegion region;
    glance->onTick(&t, &region);
    return region.count();
  }

  uint32_t now = 1000;
  CStreamRef stream;
  std::unique_ptr<CTableGlance> glance;
};

// With USER_EVENT_TABLE_GLANCE, value 2 enters the row whose index is in value2, and value 3
// leaves it. Row 3 is left at 1000 and row 4 entered at 1050, which cancels the revert; row 4 is
// left at 1550, so document 40 is due at 1650.
TEST_F(TableGlanceTest, PassingFromRowToRowNeverShowsTheSelectionAndLeavingRevertsAfter100Ms) {
  selection().selected = {40};
  send(USER_EVENT_TABLE_GLANCE, 2, 3);
  EXPECT_EQ(glance->shownIndex(), 3);
  // Leaving row 3 straight onto row 4.
  send(USER_EVENT_TABLE_GLANCE, 3);
  // A pending revert holds one count of the heartbeat, and gives it back when it is cancelled or
  // carried out.
  EXPECT_EQ(animationCount().load(), 1);
  now += 50;
  tick();
  EXPECT_EQ(glance->shownIndex(), 3);
  send(USER_EVENT_TABLE_GLANCE, 2, 4);
  EXPECT_EQ(glance->shownIndex(), 4);
  EXPECT_FALSE(glance->revertPending());
  EXPECT_EQ(animationCount().load(), 0);
  // Far beyond the 100 ms of the first leave: a revert that was merely postponed would show up
  // here.
  now += 500;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(glance->shownIndex(), 4);
  // Leaving for good: the selection 100 ms later.
  send(USER_EVENT_TABLE_GLANCE, 3);
  now += 99;
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(glance->shownIndex(), 4);
  now += 1;
  EXPECT_GT(tick(), 0);
  EXPECT_EQ(glance->shownIndex(), 40);
  EXPECT_TRUE(glance->showingDocument());
  EXPECT_EQ(animationCount().load(), 0);
}

TEST_F(TableGlanceTest, AGlanceGoneOrEmptiedWithARevertPendingGivesTheHeartbeatBack) {
  send(USER_EVENT_TABLE_GLANCE, 2, 3);
  send(USER_EVENT_TABLE_GLANCE, 3);
  send(USER_EVENT_TABLE_GLANCE, 3);  // a second leave counts once
  EXPECT_EQ(animationCount().load(), 1);
  // A new stream empties the glance, so the pending revert has nothing left to show and its count
  // must go with it.
  send(USER_EVENT_NEW_STREAM, 0);
  EXPECT_EQ(animationCount().load(), 0);
  EXPECT_EQ(glance->childCount(), 0);
  send(USER_EVENT_TABLE_GLANCE, 2, 5);
  send(USER_EVENT_TABLE_GLANCE, 3);
  EXPECT_EQ(animationCount().load(), 1);
  // Destruction is the other way out with a revert pending; a count left behind would outlive the
  // glance.
  glance.reset();
  EXPECT_EQ(animationCount().load(), 0);
}

// The heading gives the full count while the titles stop at 60, so 15 of the selected documents
// are counted but not listed.
TEST_F(TableGlanceTest, ASelectionOf75ListsItsCountAnd60Titles) {
  for (int i = 0; i < 75; ++i) selection().selected.push_back(i);
  send(USER_EVENT_TABLE_GLANCE, 0);
  EXPECT_FALSE(glance->showingDocument());
  std::string heading;
  int titles = 0;
  for (int i = 0; i < glance->childCount(); ++i) {
    auto* label = dynamic_cast<CTextLabel*>(glance->childAt(i));
    if (!label) continue;
    // Labels are told apart by their left edge: 4 for the heading, 28 for the titles.
    if (label->homeX() == 4) heading = label->text();
    if (label->homeX() == 28 && label->text().rfind("Document ", 0) == 0) ++titles;
  }
  EXPECT_EQ(heading, "75 documents selected.");
  EXPECT_EQ(titles, 60);
}

TEST_F(TableGlanceTest, AThumbnailForTheShownDocumentMovesTheRestDownAndALateOneIsFreed) {
  send(USER_EVENT_TABLE_GLANCE, 2, 3);
  // Read before the picture arrives, as the place it is expected to take.
  const int thumbnailY = glance->thumbnailY();
  int lowestBefore = 0;
  for (int i = 0; i < glance->childCount(); ++i) lowestBefore = std::max(lowestBefore, glance->childAt(i)->homeY());
  // The glance sets taken and clears both surface pointers, but the result object itself stays
  // with the test, which deletes it.
  auto* result = new CThumbnailResult{filledSurface(100, 80, 200, 10, 10), filledSurface(50, 40, 0, 0, 0), false};
  send(USER_EVENT_THUMBNAIL_READY, 3, 0, result);
  EXPECT_TRUE(result->taken);
  EXPECT_EQ(result->picture, nullptr);
  EXPECT_EQ(result->scaled, nullptr);
  ASSERT_NE(glance->thumbnail(), nullptr);
  const int h = glance->thumbnail()->height();
  EXPECT_EQ(glance->thumbnail()->homeY(), thumbnailY);
  EXPECT_EQ(glance->thumbnail()->homeX(), (240 - glance->thumbnail()->width()) / 2);
  int lowestAfter = 0;
  for (int i = 0; i < glance->childCount(); ++i) lowestAfter = std::max(lowestAfter, glance->childAt(i)->homeY());
  // Compares the tops of the lowest children: they move by exactly the thumbnail's height, with no
  // extra gap.
  EXPECT_EQ(lowestAfter, lowestBefore + h);
  delete result;

  // The pointer moved on to row 4: the picture for row 3 is dropped.
  send(USER_EVENT_TABLE_GLANCE, 2, 4);
  // The event names document 3 while 4 is shown. The result must still be marked taken and its
  // picture cleared, although no thumbnail appears.
  auto* late = new CThumbnailResult{filledSurface(100, 80, 200, 10, 10), nullptr, false};
  send(USER_EVENT_THUMBNAIL_READY, 3, 0, late);
  EXPECT_TRUE(late->taken);
  EXPECT_EQ(late->picture, nullptr);
  EXPECT_EQ(glance->thumbnail(), nullptr);
  delete late;
}

// One glance shows all the cases in turn, so the file's 40 pixels after the contact's 92 prove
// that the column width is set anew for each document.
TEST_F(TableGlanceTest, DetailsByKindAndAFileAfterAContactAt40Pixels) {
  char pattern[] = "/tmp/glance-table-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why the pattern is a writable array.
  const std::string folder = mkdtemp(pattern);
  mkdir((folder + "/mail").c_str(), 0700);
  setUserEmailPath(folder + "/mail/");
  struct Case {
    const char* name;
    Attributes attributes;
    std::vector<std::string> labels;
    // Distance in pixels from a label's left edge to its value's.
    int column;
  } cases[] = {
      {"contact without fields", {{"url", "/p/bob.qzcontact"}, {"summary", "<item><title>Bob</title></item>"}},
       {"Note: "}, 92},
      {"file", {{"url", "/home/u/docs/report.txt"}, {"content-type", "text/plain"}},
       {"Path: ", "Size: ", "Date: ", "Type: "}, 40},
      {"sent mail", {{"url", folder + "/mail/s0001.qzm"}, {"to", "ann@example.org"}},
       {"Size: ", "Date: ", "Type: ", "To: "}, 40},
      {"event without location", {{"url", "/p/e.qzevent"}, {"summary", "<item><type>event</type></item>"}},
       {"Date: "}, 65},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CResultDocument> document(documentOf(c.attributes));
    glance->showDocument(document.get(), 0);
    std::vector<Line> lines = linesOf(*glance);
    EXPECT_EQ(labelsOf(lines), c.labels) << c.name;
    for (const Line& line : lines) EXPECT_EQ(line.valueX - line.labelX, c.column) << c.name << " " << line.label;
  }
  // An empty item leaves no field to show, and a single line with the fallback text takes their
  // place.
  std::unique_ptr<CResultDocument> contact(documentOf({{"url", "/p/bob.qzcontact"}, {"summary", "<item/>"}}));
  glance->showDocument(contact.get(), 0);
  std::vector<Line> note = linesOf(*glance);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].value, "No further information.");
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
