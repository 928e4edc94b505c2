// The progress window on an X server of the test's own: shown from a worker
// while the main thread serves it, both forms, the percent bar, the
// checklist's images read back from the screen, and the dismissal.
#include "tray/progressdlg.h"

#include "platform/ui/wingdi.h"

#include <gtest/gtest.h>
// After GoogleTest and before the X headers' names are undefined.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/ui/tests/xinput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

bool pumpUntil(const std::function<bool()>& done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// Runs `work` on a worker while this (the main) thread serves windows.
void onWorker(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
  worker.join();
}

TEST(ProgressBar, FillsItsPercentOfTheInnerWidth) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 220, 20);
  HGDIOBJ old = SelectObject(dc, bitmap);
  const COLORREF hot = GetSysColor(COLOR_HOTLIGHT);
  // The inner area: 2 pixels in on each side of 200.
  for (int percent : {0, 20, 55, 100}) {
    drawProgressBar(dc, RECT{0, 0, 200, 16}, percent);
    int filled = 0;
    for (int x = 0; x < 200; ++x)
      if (GetPixel(dc, x, 3) == hot) ++filled;
    EXPECT_EQ(filled, MulDiv(percent, 196, 100)) << percent;
    EXPECT_EQ(GetPixel(dc, 2, 3) == hot, percent > 0) << percent;
  }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
}

TEST(ProgressChecklist, PercentAndHeight) {
  const struct {
    int step;
    size_t steps;
    int percent;
  } cases[] = {{-1, 5, 0}, {0, 5, 0}, {1, 5, 20}, {4, 5, 80}, {5, 5, 100}, {2, 3, 66}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(CProgressDlg::percentOf(c.step, c.steps), c.percent) << c.step;
  EXPECT_EQ(CProgressDlg::checklistHeight(0), 77);
  EXPECT_EQ(CProgressDlg::checklistHeight(5), 177);
}

TEST(ProgressChecklist, ShownFromAWorkerAndGoneAfterTheDismissal) {
  CProgressDlg* progress = nullptr;
  HWND window = nullptr;
  onWorker([&] {
    progress = new CProgressDlg("Lumora is starting ...", 5);
    for (const char* step : {"Start Thumbnailer", "Start Indexer", "Start Catalogs",
                             "Start Document Monitor", "Finished"})
      progress->addStep(step);
    progress->setChecklist(true);
    progress->show(nullptr);
    // The window exists once show returns.
    window = progress->window();
  });
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.right - client.left, 250);
  EXPECT_EQ(client.bottom - client.top, 177);
  EXPECT_EQ(GetWindowTextString(window), "Lumora Progress");
  // The bar form's controls are hidden.
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, CProgressDlg::kProgressBar)));

  onWorker([&] {
    progress->setText("Starting Thumbnailer ...", 0);
    progress->setText("Starting the Indexer ...", 1);
    progress->setText("Lumora startup complete.", 4);
    progress->dismiss(500);
  });
  const auto dismissed = std::chrono::steady_clock::now();
  ASSERT_TRUE(pumpUntil([&] { return !IsWindow(window); }));
  // Not before the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - dismissed, std::chrono::milliseconds(450));
}

TEST(ProgressBarForm, EachTextAdvancesTheBarAndTheDismissalFillsIt) {
  auto* progress = new CProgressDlg("Working", 4);
  progress->show(nullptr);
  HWND window = progress->window();
  ASSERT_NE(window, nullptr);
  HWND bar = GetDlgItem(window, CProgressDlg::kProgressBar);
  EXPECT_TRUE(IsWindowVisible(bar));
  progress->setText("one", 0);
  progress->setText("two", 1);
  ASSERT_TRUE(pumpUntil([&] { return SendMessageW(bar, PBM_GETPOS, 0, 0) == 2; }));
  EXPECT_EQ(GetDlgItemTextString(window, CProgressDlg::kMessageControl), "two");
  EXPECT_EQ(GetDlgItemTextString(window, CProgressDlg::kTitleControl), "Working");
  progress->dismiss(60000);
  ASSERT_TRUE(pumpUntil([&] { return SendMessageW(bar, PBM_GETPOS, 0, 0) == 4; }));
  // The long delay has not run out: the window is still there.
  EXPECT_TRUE(IsWindow(window));
  DestroyWindow(window);
}

// The screen's pixels over a client rectangle of `window`, as 0xRRGGBB,
// row by row; empty when they cannot be read.
std::vector<uint32_t> screenPixels(HWND window, const RECT& r) {
  std::vector<uint32_t> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return pixels;
  POINT p{r.left, r.top};
  ClientToScreen(window, &p);
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), p.x, p.y, unsigned(width),
                                unsigned(height), AllPlanes, ZPixmap)) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

uint32_t screenPixel(HWND window, int x, int y) {
  const auto pixels = screenPixels(window, RECT{x, y, x + 1, y + 1});
  return pixels.empty() ? 0xFFFFFFFF : pixels[0];
}

// A checklist of four steps, the first done and the second running.
HWND showSecondStepRunning(const std::string& bitmap, CProgressDlg** made) {
  auto* progress = new CProgressDlg("Lumora is starting ...", 4);
  for (const char* step : {"Start Thumbnailer", "Start Indexer", "Start Catalogs", "Finished"})
    progress->addStep(step);
  progress->setChecklist(true);
  if (!bitmap.empty()) progress->setChecklistBitmap(bitmap);
  progress->show(nullptr);
  progress->setText("Starting the Indexer ...", 1);
  *made = progress;
  return progress->window();
}

TEST(ProgressChecklist, DoneStepsShowTheRedCheckAndTheRunningStepTheGreenArrow) {
  ASSERT_TRUE(std::filesystem::exists(CProgressDlg::installedChecklistBitmap()))
      << CProgressDlg::installedChecklistBitmap();
  CProgressDlg* progress = nullptr;
  HWND window = showSecondStepRunning({}, &progress);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(progress->checklistImages(), nullptr);
  EXPECT_EQ(ImageList_GetImageCount(progress->checklistImages()), 5);
  // Rows start 46 pixels down (inside the sunken edge), 16 apart; images
  // sit 21 pixels in. The check's stroke crosses (4, 9) of its cell, the
  // arrow's shaft (5, 8); the cells' corners are the key colour.
  const int cellX = 21, firstRow = 46, rowStep = 16;
  const struct {
    int x, y;
    uint32_t colour;
  } expected[] = {
      {cellX + 4, firstRow + 9, 0xC81E1E},                // step 0 done: red check
      {cellX + 5, firstRow + rowStep + 8, 0x148C28},      // step 1 running: green arrow
      {cellX, firstRow + rowStep, 0xFFFFFF},              // its key colour shows the white below
      {cellX + 5, firstRow + 2 * rowStep + 8, 0xFFFFFF},  // step 2 not reached: no image
  };
  for (const auto& e : expected)
    EXPECT_TRUE(pumpUntil([&] { return screenPixel(window, e.x, e.y) == e.colour; }, 20))
        << e.x << "," << e.y << " is " << std::hex << screenPixel(window, e.x, e.y);
  // The dismissal marks every step done: the last row gets the check.
  progress->dismiss(60000);
  EXPECT_TRUE(pumpUntil([&] { return screenPixel(window, cellX + 4, firstRow + 3 * rowStep + 9) == 0xC81E1E; }, 20));
  DestroyWindow(window);
}

TEST(ProgressChecklist, WithoutItsBitmapTheChecklistStillWorks) {
  const std::string missing = std::filesystem::temp_directory_path() / "no-such-folder-306" / "306.bmp";
  CProgressDlg* progress = nullptr;
  HWND window = showSecondStepRunning(missing, &progress);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(progress->checklistImages(), nullptr);
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.bottom - client.top, CProgressDlg::checklistHeight(4));
  // The running step's label is painted in green bold, and no image.
  EXPECT_TRUE(pumpUntil(
      [&] {
        const auto label = screenPixels(window, RECT{41, 46 + 16, 140, 46 + 16 + 14});
        return std::count(label.begin(), label.end(), 0x008000u) > 0;
      },
      20));
  const auto cells = screenPixels(window, RECT{21, 46, 37, 46 + 32});
  ASSERT_EQ(cells.size(), 16u * 32u);
  EXPECT_EQ(size_t(std::count(cells.begin(), cells.end(), 0xFFFFFFu)), cells.size());
  progress->dismiss(0);
  EXPECT_TRUE(pumpUntil([&] { return !IsWindow(window); }));
}

}  // namespace
