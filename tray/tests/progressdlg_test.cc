// The progress window under Xvfb: shown from a worker while the main
// thread serves it, both forms, the percent bar and the dismissal.
#include "tray/progressdlg.h"

#include "platform/ui/wingdi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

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

}  // namespace
