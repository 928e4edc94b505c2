// The console's panes under Xvfb: layout, column widths, check boxes keyed
// by row text, progress cells and the thumbnail strip.
#include "console/panes.h"

#include "platform/ui/customdraw.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

// With a title, the description starts at 22 and gets the ratio's share of 284, cut to whole
// pixels: 0.6 gives 170.4, so 170 and a bottom of 192. The body starts 4 pixels lower, at 196.
// Without a title the share is of 302: 0.25 gives 75.5, so 75.
TEST(LayoutTest, Rectangles) {
  const RECT c{0, 0, 400, 302};
  struct Case {
    bool title;
    double ratio;
    RECT description;
    bool body;
    RECT bodyRect;
  } cases[] = {
      // Height below the title: 302 - 20 + 2 = 284.
      {true, 0.25, {2, 22, 398, 22 + 71}, true, {2, 97, 398, 300}},
      {true, 0.6, {2, 22, 398, 22 + 170}, true, {2, 196, 398, 300}},
      // The whole height: the bottom is kept 2 pixels inside, no body.
      {true, 1.0, {2, 22, 398, 300}, false, {}},
      // Without a title the description starts below y = 2.
      {false, 0.25, {2, 4, 398, 4 + 75}, true, {2, 83, 398, 300}},
      {false, 0.6, {2, 4, 398, 4 + 181}, true, {2, 189, 398, 300}},
      {false, 1.0, {2, 4, 398, 300}, false, {}},
  };
  for (const Case& k : cases) {
    const console::PaneLayout l = console::layoutPane(c, k.title, true, k.ratio);
    const std::string what = std::string(k.title ? "title " : "no title ") + std::to_string(k.ratio);
    EXPECT_EQ(l.hasTitle, k.title) << what;
    if (k.title) {
      EXPECT_EQ(l.title.left, 2) << what;
      EXPECT_EQ(l.title.top, 2) << what;
      EXPECT_EQ(l.title.right, 398) << what;
      EXPECT_EQ(l.title.bottom, 20) << what;
    }
    EXPECT_EQ(l.description.top, k.description.top) << what;
    EXPECT_EQ(l.description.bottom, k.description.bottom) << what;
    EXPECT_EQ(l.description.left, 2) << what;
    EXPECT_EQ(l.description.right, 398) << what;
    EXPECT_EQ(l.hasBody, k.body) << what;
    // bodyRect is compared only when a body is expected, so the empty rectangle of the full-height
    // cases is never read.
    if (k.body) {
      EXPECT_EQ(l.body.top, k.bodyRect.top) << what;
      EXPECT_EQ(l.body.bottom, 300) << what;
      EXPECT_EQ(l.body.left, 2) << what;
      EXPECT_EQ(l.body.right, 398) << what;
    }
  }
  // No description: the body starts below the title.
  const console::PaneLayout bare = console::layoutPane(c, true, false, 0.25);
  EXPECT_FALSE(bare.hasDescription);
  // The title ends at 20, and the body keeps the same 4 pixels from it as it does from a
  // description.
  EXPECT_EQ(bare.body.top, 24);
}

TEST(LayoutTest, ColumnWidths) {
  // The shares are percentages and add up to 100. The second argument is the list's width and the
  // third the least width to compute with, so a list 400 wide is laid out as 600 and 8% is 48.
  const std::vector<int> catalogs{8, 13, 12, 12, 10, 10, 10, 13, 12};
  // Narrower than 600: the widths of a 600-pixel list.
  EXPECT_EQ(console::columnWidths(catalogs, 400, 600),
            (std::vector<int>{48, 78, 72, 72, 60, 60, 60, 78, 72}));
  EXPECT_EQ(console::columnWidths(catalogs, 800, 600),
            (std::vector<int>{64, 104, 96, 96, 80, 80, 80, 104, 96}));
  // Each share is cut down on its own: 18% of 333 is 59.94 and gives 59. The six widths add up to
  // 329, and the 4 pixels left over go to no column.
  EXPECT_EQ(console::columnWidths({10, 20, 22, 18, 15, 15}, 333, 0),
            (std::vector<int>{33, 66, 73, 59, 49, 49}));
  EXPECT_EQ(console::columnWidths({10, 20}, 0, 0), (std::vector<int>{0, 0}));
}

// Collects the notifications of the panes in the order they arrive. The pane pointer is dropped,
// so a test that clicks in more than one pane can tell them apart only by key.
struct Recorder : CCheckListener {
  std::vector<std::pair<std::string, bool>> changes;
  void onCheckChanged(CViewPane*, const std::string& key, bool checked) override {
    changes.emplace_back(key, checked);
  }
};

class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommonControls();
    ASSERT_TRUE(container_.Create(nullptr, RECT{50, 50, 50 + 640, 50 + 360}, "panes",
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN));
    for (CViewPane* pane : {static_cast<CViewPane*>(&catalogs_), static_cast<CViewPane*>(&thumbnails_),
                            static_cast<CViewPane*>(&activity_)}) {
      ASSERT_TRUE(pane->create(&container_));
      pane->setCheckListener(&recorder_);
      pane->setTitle("Title");
      pane->setDescription("Description");
    }
  }
  void TearDown() override {
    if (container_.m_hWnd) container_.DestroyWindow();
  }
  // Dispatches what is queued and returns when the queue is empty, so posted work has been done
  // before a test looks at the result.
  void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  // A click on the row's check box, as the user gives it.
  void click(CViewPane& pane, const std::string& key) {
    const int row = pane.findRow(key);
    ASSERT_GE(row, 0);
    RECT r{};
    // LVM_GETITEMRECT reads from the left field which rectangle is wanted, then overwrites the
    // RECT; LVIR_BOUNDS asks for the entire row.
    r.left = LVIR_BOUNDS;
    pane.list().SendMessage(LVM_GETITEMRECT, WPARAM(row), LPARAM(&r));
    // Ten pixels in from the row's left edge lies on the check box; taking the middle of the
    // height works for any row height.
    const LPARAM at = MAKELPARAM(r.left + 10, (r.top + r.bottom) / 2);
    pane.list().SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, at);
    pane.list().SendMessage(WM_LBUTTONUP, 0, at);
    pump();
  }
  // A picture file of one colour.
  std::string picture(int n, guint32 rgba) {
    // The process id keeps test programs running at the same time from overwriting each other's
    // files.
    const std::string path = fs::temp_directory_path() / ("console-strip-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(n) + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 20, 30);
    // The colour is 0xRRGGBBAA; the pixbuf has no alpha channel, so the last byte has no effect.
    gdk_pixbuf_fill(pixbuf, rgba);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    files_.push_back(path);
    return path;
  }
  ~PaneTest() override {
    for (const auto& f : files_) fs::remove(f);
  }
  static COLORREF colourOf(HBITMAP bitmap) {
    HDC dc = CreateCompatibleDC(nullptr);
    // A bitmap's pixels can be read here only through a DC it is selected into. The old object
    // goes back before DeleteDC, so the caller's bitmap is free again and stays valid. One point
    // is enough, as the pictures have a single colour.
    HGDIOBJ old = SelectObject(dc, bitmap);
    const COLORREF c = GetPixel(dc, 5, 5);
    SelectObject(dc, old);
    DeleteDC(dc);
    return c;
  }

  CPaneContainer container_;
  CCatalogViewPane catalogs_;
  CThumbnailViewPane thumbnails_;
  CActivityViewPane activity_;
  Recorder recorder_;
  std::vector<std::string> files_;
};

TEST_F(PaneTest, ListsAndRows) {
  EXPECT_EQ(activity_.list().GetDlgCtrlID(), 1037);
  EXPECT_EQ(catalogs_.list().GetDlgCtrlID(), 1000);
  EXPECT_EQ(thumbnails_.list().GetDlgCtrlID(), 1038);
  EXPECT_EQ(activity_.findRow("Indexing"), 0);
  EXPECT_EQ(thumbnails_.findRow("Thumbnailing"), 0);
  EXPECT_EQ(catalogs_.list().GetItemCount(), 0);
  catalogs_.setRows({"Overall", "LumoraLocal", "LumoraArchive"});
  EXPECT_EQ(catalogs_.findRow("LumoraArchive"), 2);
  EXPECT_EQ(catalogs_.findRow("lumoralocal"), -1);
  // Text number i, counted from 0, goes to column i + 1 plus the last argument. Here that argument
  // is 0, so "Running", number 1, is in column 2; for the thumbnails it is 1, so "JIT mode",
  // number 0, is in column 2 as well.
  catalogs_.updateRow("LumoraLocal", {"LumoraLocal", "Running", "50%"}, 0);
  EXPECT_EQ(catalogs_.list().GetItemText(1, 2), "Running");
  EXPECT_EQ(catalogs_.list().GetItemText(1, 3), "50%");
  thumbnails_.updateRow("Thumbnailing", {"JIT mode", "10%"}, 1);
  EXPECT_EQ(thumbnails_.list().GetItemText(0, 2), "JIT mode");
  EXPECT_EQ(thumbnails_.list().GetItemText(0, 3), "10%");
  // A key without a row changes nothing and is not checked.
  catalogs_.updateRow("Missing", {"x", "y"}, 0);
  EXPECT_FALSE(catalogs_.isChecked("Missing"));
  catalogs_.setChecked("Missing", true);
  EXPECT_EQ(catalogs_.list().GetItemCount(), 3);
}

TEST_F(PaneTest, SettingABoxTellsNoOneAndAClickTellsOnce) {
  container_.showPane(&catalogs_);
  catalogs_.MoveWindow(0, 0, 600, 200);
  catalogs_.setRows({"Overall", "LumoraLocal"});
  catalogs_.setChecked("LumoraLocal", true);
  EXPECT_TRUE(catalogs_.isChecked("LumoraLocal"));
  catalogs_.setChecked("LumoraLocal", false);
  EXPECT_FALSE(catalogs_.isChecked("LumoraLocal"));
  pump();
  EXPECT_TRUE(recorder_.changes.empty());
  click(catalogs_, "LumoraLocal");
  ASSERT_EQ(recorder_.changes.size(), 1u);
  EXPECT_EQ(recorder_.changes[0], std::make_pair(std::string("LumoraLocal"), true));
  click(catalogs_, "LumoraLocal");
  ASSERT_EQ(recorder_.changes.size(), 2u);
  EXPECT_EQ(recorder_.changes[1], std::make_pair(std::string("LumoraLocal"), false));
}

TEST_F(PaneTest, RatioOutsideItsRangeIsIgnored) {
  activity_.setDescriptionRatio(1.0);
  // The upper end, 1.0, is valid and was taken above; zero is already outside the range.
  for (double bad : {0.0, -0.5, 1.01, 7.0}) {
    activity_.setDescriptionRatio(bad);
    EXPECT_EQ(activity_.descriptionRatio(), 1.0) << bad;
  }
  activity_.setDescriptionRatio(0.6);
  EXPECT_EQ(activity_.descriptionRatio(), 0.6);
}

TEST_F(PaneTest, ColumnsFollowThePaneAndKeepTheMinimum) {
  container_.showPane(&catalogs_);
  catalogs_.MoveWindow(0, 0, 400, 200);
  pump();
  EXPECT_EQ(int(catalogs_.list().SendMessage(LVM_GETCOLUMNWIDTH, 0)), 48);
  EXPECT_EQ(int(catalogs_.list().SendMessage(LVM_GETCOLUMNWIDTH, 8)), 72);
  // Wider than the minimum, so the real width counts: 13% of 1000 is 130. The 400 above was below
  // it, and its columns are those of a 600-pixel list.
  catalogs_.MoveWindow(0, 0, 1000, 200);
  pump();
  EXPECT_EQ(int(catalogs_.list().SendMessage(LVM_GETCOLUMNWIDTH, 1)), 130);
}

TEST_F(PaneTest, ContainerPlacesTheShownPane) {
  container_.showPane(&activity_);
  activity_.setDescriptionRatio(1.0);
  container_.layout();
  RECT r;
  activity_.GetClientRect(&r);
  // The window system keeps a window at least a pixel wide.
  EXPECT_LE(r.right - r.left, 1);
  activity_.setDescriptionRatio(0.6);
  container_.layout();
  activity_.GetClientRect(&r);
  EXPECT_GT(r.right - r.left, 0);
  EXPECT_TRUE(activity_.IsWindowVisible());
  container_.showPane(&catalogs_);
  EXPECT_FALSE(activity_.IsWindowVisible());
  EXPECT_EQ(container_.currentPane(), &catalogs_);
}

TEST_F(PaneTest, StripKeepsTheSixteenNewest) {
  // The pane has to be shown first: a strip on a hidden pane takes no pictures, as the next test
  // checks.
  container_.showPane(&thumbnails_);
  thumbnails_.MoveWindow(0, 0, 600, 260);
  pump();
  CThumbnailStrip* strip = thumbnails_.strip();
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(strip->created());
  ASSERT_TRUE(strip->IsWindowVisible());
  RECT r;
  strip->GetWindowRect(&r);
  EXPECT_EQ(r.bottom - r.top, 83);
  // Picture i has red i * 10 in the top byte. Of the numbers 0 to 19 the first four drop out,
  // leaving 19 down to 4.
  for (int i = 0; i < 20; ++i) strip->addPicture(picture(i, 0x000000FF | (guint32(i * 10) << 24)));
  ASSERT_EQ(strip->pictures().size(), 16u);
  // Newest first: red 190 down to red 40.
  EXPECT_EQ(GetRValue(colourOf(strip->pictures().front())), 190);
  EXPECT_EQ(GetRValue(colourOf(strip->pictures().back())), 40);
  // Files that do not load are skipped.
  strip->addPicture(fs::temp_directory_path() / "console-no-such-picture.png");
  EXPECT_EQ(GetRValue(colourOf(strip->pictures().front())), 190);
  // Drawn: the newest rightmost, the next to its left, as many as fit.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP canvas = CreateCompatibleBitmap(screen, 200, 83);
  HGDIOBJ old = SelectObject(dc, canvas);
  strip->paint(dc, RECT{0, 0, 200, 83});
  // The centre of the newest cell lies the border and half a cell in from the right edge, and the
  // next centre is one cell and one gap farther left. Red 190 is picture 19, red 180 is picture
  // 18.
  const int right = 200 - CThumbnailStrip::kBorder;
  const int middle = CThumbnailStrip::kBorder + CThumbnailStrip::kCellHeight / 2;
  EXPECT_EQ(GetRValue(GetPixel(dc, right - CThumbnailStrip::kCellWidth / 2, middle)), 190);
  EXPECT_EQ(GetRValue(GetPixel(dc, right - CThumbnailStrip::kCellWidth - CThumbnailStrip::kGap -
                                       CThumbnailStrip::kCellWidth / 2,
                               middle)),
            180);
  // Three cells fit; left of the third the strip is white.
  EXPECT_EQ(GetPixel(dc, 10, middle), RGB(255, 255, 255));
  // The frame line.
  EXPECT_EQ(GetPixel(dc, 0, 40), console::kFrameColour);
  // The canvas is deselected before it is deleted, because a bitmap still selected into a DC
  // cannot be deleted.
  SelectObject(dc, old);
  DeleteObject(canvas);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(CThumbnailStrip::cellsThatFit(600), 9);
  EXPECT_EQ(CThumbnailStrip::cellsThatFit(60), 0);
}

TEST_F(PaneTest, StripOfAHiddenPaneTakesNothing) {
  container_.showPane(&thumbnails_);
  thumbnails_.MoveWindow(0, 0, 600, 260);
  container_.showPane(&catalogs_);
  pump();
  // The file is a valid picture, so an empty strip can come only from the pane being hidden.
  thumbnails_.strip()->addPicture(picture(1, 0xFF0000FF));
  EXPECT_TRUE(thumbnails_.strip()->pictures().empty());
}

class ProgressCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen_);
    // Made from the screen DC: a bitmap compatible with a new memory DC would be monochrome and
    // lose the colours.
    bitmap_ = CreateCompatibleBitmap(screen_, 100, 20);
    old_ = SelectObject(dc_, bitmap_);
    RECT all{0, 0, 100, 20};
    // An unusual colour, so that pixels drawProgressCell leaves alone can be told from those it
    // paints.
    HBRUSH grey = CreateSolidBrush(RGB(1, 2, 3));
    FillRect(dc_, &all, grey);
    DeleteObject(grey);
  }
  void TearDown() override {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
    ReleaseDC(nullptr, screen_);
  }
  HDC screen_ = nullptr, dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

TEST_F(ProgressCellTest, FullBarAndPlainText) {
  const RECT cell{0, 0, 100, 20};
  ASSERT_TRUE(drawProgressCell(dc_, cell, "100%", false));
  // Inside the bar, left and right of the centred text: the bar's colour.
  EXPECT_EQ(GetPixel(dc_, 6, 10), GetSysColor(COLOR_HOTLIGHT));
  EXPECT_EQ(GetPixel(dc_, 93, 10), GetSysColor(COLOR_HOTLIGHT));
  // The cell's margin: the window colour.
  EXPECT_EQ(GetPixel(dc_, 1, 10), GetSysColor(COLOR_WINDOW));

  ASSERT_TRUE(drawProgressCell(dc_, cell, "25%", false));
  EXPECT_EQ(GetPixel(dc_, 6, 10), GetSysColor(COLOR_HOTLIGHT));
  // This point had the bar's colour after the first call, so the unfilled part is painted too, not
  // just left out.
  EXPECT_EQ(GetPixel(dc_, 93, 10), GetSysColor(COLOR_WINDOW));

  // Selected: no filled part.
  ASSERT_TRUE(drawProgressCell(dc_, cell, "100%", true));
  EXPECT_EQ(GetPixel(dc_, 6, 10), GetSysColor(COLOR_WINDOW));
  EXPECT_EQ(GetPixel(dc_, 1, 10), GetSysColor(COLOR_HIGHLIGHT));
}

TEST_F(ProgressCellTest, TextsWithoutPercentAreTheListsToDraw) {
  for (const char* text : {"Paused", "", "100", "Running"}) {
    // False means nothing was painted and the caller has to draw the text itself; even "100" needs
    // its percent sign.
    EXPECT_FALSE(drawProgressCell(dc_, RECT{0, 0, 100, 20}, text, false)) << text;
    EXPECT_EQ(GetPixel(dc_, 6, 10), RGB(1, 2, 3)) << text;
  }
}

}  // namespace
