/*
 * Drives labels, links and text boxes with made-up mouse events and watches what they cause. A
 * click on a link ends in a call to the view shell, in a user event on SDL's queue or in nothing,
 * so the tests read both the recorded calls and the queue. The shell and the tooltip host are set
 * globally, so each must be taken out again before the object behind it goes away. Sizes and
 * colours are read straight from the widgets.
 */
#include "visualview/toolkit/textwidgets.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/dirtyregion.h"

#include <string>
#include <vector>

namespace {

class RecordingShell : public CViewShell {
 public:
  // The path is recorded even when openSucceeds makes the call fail, so a test can see the attempt
  // and the error that follows.
  bool openDocument(const std::string& path) override {
    calls.push_back("open " + path);
    return openSucceeds;
  }
  void exploreDocument(const std::string& path) override { calls.push_back("explore " + path); }
  void openAddress(const std::string& address) override { calls.push_back("address " + address); }
  void showError(const std::string& text) override { calls.push_back("error " + text); }
  std::vector<std::string> calls;
  bool openSucceeds = true;
};

class RecordingTooltips : public CTooltipHost {
 public:
  void* showTooltip(const std::string& text, const SDL_Rect&) override {
    texts.push_back(text);
    // Serves only as a handle that is not null; destroyTooltip counts its calls and ignores which
    // handle comes back.
    return this;
  }
  void destroyTooltip(void*) override { ++destroyed; }
  std::vector<std::string> texts;
  int destroyed = 0;
};

class LinkTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    setViewShell(&shell);
  }
  void TearDown() override {
    // The shell is a member of this fixture, so the global pointer must be cleared before the
    // fixture is destroyed.
    setViewShell(nullptr);
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) delete userEventOf(event);
    freeFonts();
  }
  // Empties the queue and returns the codes in posting order. Whoever takes an event owns its
  // record and must delete it; events without a record are dropped.
  static std::vector<int> postedCodes() {
    std::vector<int> codes;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0) {
      if (CUserEvent* record = userEventOf(event)) {
        codes.push_back(record->code);
        delete record;
      }
    }
    return codes;
  }
  RecordingShell shell;
};

TEST_F(LinkTest, TargetsGoWhereTheirSchemeSays) {
  struct Case {
    const char* target;
    std::vector<std::string> calls;
    std::vector<int> events;
  } cases[] = {
      {"file:///home/u/report.odt", {"open /home/u/report.odt"}, {}},
      {"explore:///home/u/report.odt", {"explore /home/u/report.odt"}, {}},
      {"qevent://USER_EVENT_SHOW_TIME_NAVIGATOR", {}, {USER_EVENT_SHOW_TIME_NAVIGATOR}},
      {"qevent://USER_EVENT_NEW_STREAM", {}, {}},
      {"mailto:someone@example.org", {"address mailto:someone@example.org"}, {}},
      {"https://example.org/a?b=c", {"address https://example.org/a?b=c"}, {}},
      {"http://example.org", {"address http://example.org"}, {}},
      {"www.example.org", {"address http://www.example.org"}, {}},
      {"smb://server/share/run.exe", {}, {}},
      {"javascript:alert(1)", {}, {}},
      {"ftp://example.org/x", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    shell.calls.clear();
    CLinkLabel link(c.target, 0, 0, 0, "link", defaultFont());
    CMouseEvent left{1, 0, 0};
    CDirtyRegion region;
    link.onClick(&left, &region);
    EXPECT_EQ(shell.calls, c.calls) << c.target;
    // Reading the codes also empties the queue, so one case's event cannot count for the next.
    EXPECT_EQ(postedCodes(), c.events) << c.target;
  }
}

TEST_F(LinkTest, AFailedOpenSaysSoAndARightClickOpensNothing) {
  shell.openSucceeds = false;
  CLinkLabel link("file:///nowhere/x.odt", 0, 0, 0, "x", defaultFont());
  CMouseEvent right{3, 0, 0};
  CDirtyRegion region;
  link.onClick(&right, &region);
  EXPECT_TRUE(shell.calls.empty());
  CMouseEvent left{1, 0, 0};
  link.onClick(&left, &region);
  // The failed open comes first and the message second, both from a single click.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"open /nowhere/x.odt", "error Failed to open document."}));
  CLinkBox box("file:///nowhere/y.odt", 0, 0, 0, 50, 20, "box");
  // Drops the label's two calls, so the checks below count only the box's.
  shell.calls.clear();
  box.onClick(&right, &region);
  EXPECT_TRUE(shell.calls.empty());
  box.onClick(&left, &region);
  EXPECT_EQ(shell.calls.size(), 2u);
}

TEST_F(LinkTest, AMaximumWidthCutsTheLabelAndRaisingItShowsItAll) {
  const std::string text = "Everything the user keeps, ordered by time, in one long title";
  const int whole = defaultFont()->textWidth(text);
  // Makes sure the text is long enough for a third of its width to be a real cut.
  ASSERT_GT(whole, 200);
  CTextLabel label(0, 0, 0, text, defaultFont(), whole / 3);
  label.prepare();
  // The surface is 2 pixels wider than the text it holds, here the maximum width plus 2.
  EXPECT_EQ(label.width(), whole / 3 + 2);
  label.setMaxWidth(whole + 100);
  // A maximum beyond the text does not stretch the label: it takes the text's own width plus 2.
  EXPECT_EQ(label.width(), whole + 2);
  EXPECT_EQ(label.layerSurface(0)->w, whole + 2);
  label.setMaxWidth(whole + 2);  // equal to what is shown: nothing renders again
  EXPECT_EQ(label.width(), whole + 2);
}

TEST_F(LinkTest, HoverChangesOnlyTheColourAndLeavingRestoresIt) {
  CLinkLabel link("http://example.org", 10, 10, 0, "Lumora", defaultFont());
  link.colour[0] = 1;
  link.colour[1] = 2;
  link.colour[2] = 3;
  link.prepare();
  const int width = link.width();
  CDirtyRegion region;
  link.onMouseEnter(&region);
  EXPECT_EQ(link.colour[2], 225);
  EXPECT_EQ(link.width(), width);
  ASSERT_EQ(region.count(), 1);
  // Compares pointers: the region refers to the link's own bounds rectangle.
  EXPECT_EQ(region.rectAt(0), link.getBounds());
  // Leaving puts back the colour saved on entering, so a change made during the hover is lost: 99
  // becomes 1 again.
  link.colour[0] = 99;  // the owner changes it meanwhile
  link.onMouseLeave(&region);
  EXPECT_EQ(link.colour[0], 1);
  EXPECT_EQ(link.colour[1], 2);
  EXPECT_EQ(link.colour[2], 3);
}

TEST_F(LinkTest, ATooltipShowsTabsAndLineFeedsAsSpaces) {
  RecordingTooltips tooltips;
  setTooltipHost(&tooltips);
  {
    CTextLabel label(0, 0, 0, "x", defaultFont());
    label.setTooltipText("first\tsecond\nthird");
    CDirtyRegion region;
    label.onMouseEnter(&region);
    label.onMouseLeave(&region);
    CTextLabel quiet(0, 0, 0, "y", defaultFont());
    // This label has no tooltip text, so entering it must not reach the host.
    quiet.onMouseEnter(&region);
  }
  // The labels are gone by now and the host is about to go, so the global pointer is cleared
  // between the two.
  setTooltipHost(nullptr);
  EXPECT_EQ(tooltips.texts, (std::vector<std::string>{"first second third"}));
  EXPECT_EQ(tooltips.destroyed, 1);
}

TEST_F(LinkTest, ATextBoxRendersItsBlockAtItsOwnSize) {
  CTextBox box(5, 5, 0, 120, 40, "A block of words that wraps inside its box");
  box.prepare();
  ASSERT_EQ(box.layerCount(), 1u);
  EXPECT_EQ(box.layerSurface(0)->w, 120);
  EXPECT_EQ(box.layerSurface(0)->h, 40);
  // An empty text yields no layer at all, rather than a blank one of 10 x 10.
  CTextBox empty(0, 0, 0, 10, 10, "");
  empty.prepare();
  EXPECT_EQ(empty.layerCount(), 0u);
}

}  // namespace
