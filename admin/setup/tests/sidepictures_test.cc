// The wizard's welcome page on an X server of the test's own: a page of a
// modeless wizard sheet shows its installed picture (pixels read back from
// the screen against the file's), a page whose picture file is missing
// still works, and Enter there goes on rather than cancelling.
#include "admin/setup/sidepictures.h"
#include "admin/setup/wizardpages.h"
#include "platform/com/com.h"
#include "platform/xml/msxml.h"

#include <glib.h>
#include <gtest/gtest.h>
// After GoogleTest and before the X headers' names are undefined.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/ui/tests/uitest.h"
#include "platform/ui/tests/xinput.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// The screen under a window's client rectangle, as 0xRRGGBB row by row.
std::vector<uint32_t> screenPixels(HWND window, int width, int height) {
  std::vector<uint32_t> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return pixels;
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), origin.x, origin.y, unsigned(width),
                                unsigned(height), AllPlanes, ZPixmap)) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// A bitmap file's pixels, as 0xRRGGBB row by row.
std::vector<uint32_t> filePixels(const std::string& file, int* width, int* height) {
  std::vector<uint32_t> pixels;
  auto bitmap = static_cast<HBITMAP>(LoadImageW(nullptr, file.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
  if (!bitmap) return pixels;
  BITMAP info{};
  GetObjectW(bitmap, sizeof info, &info);
  *width = info.bmWidth;
  *height = info.bmHeight;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, bitmap);
  for (int y = 0; y < info.bmHeight; ++y)
    for (int x = 0; x < info.bmWidth; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      pixels.push_back(uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c));
    }
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(bitmap);
  return pixels;
}

// A modeless wizard sheet holding `count` welcome pages.
class WelcomeSheet {
 public:
  explicit WelcomeSheet(int count = 1) {
    working_ = MSXML2::createDOMDocument(true);
    working_->loadXML("<configuration><configwizard express-enabled=\"true\"/></configuration>");
    typical_ = MSXML2::createDOMDocument(true);
    typical_->loadXML("<configuration/>");
    std::vector<HPROPSHEETPAGE> handles;
    for (int i = 0; i < count; ++i) {
      pages_.push_back(std::make_unique<CConfigWelcome>());
      pages_.back()->setConfiguration(working_, typical_);
      handles.push_back(pages_.back()->Create());
    }
    PROPSHEETHEADERW header;
    header.dwFlags = PSH_WIZARD97 | PSH_MODELESS;
    header.pszCaption = "Side Pictures";
    header.nPages = UINT(handles.size());
    header.phpage = handles.data();
    sheet_ = HWND(PropertySheetW(&header));
  }
  ~WelcomeSheet() {
    if (sheet_ && IsWindow(sheet_)) DestroyWindow(sheet_);
  }
  HWND sheet() const { return sheet_; }
  HWND page() const { return sheet_ ? PropSheet_GetCurrentPageHwnd(sheet_) : nullptr; }
  HWND picture() const { return GetDlgItem(page(), kSidePictureControl); }

 private:
  MSXML2::IXMLDOMDocument2Ptr working_, typical_;
  std::vector<std::unique_ptr<CConfigWelcome>> pages_;
  HWND sheet_ = nullptr;
};

class SidePictures : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override {
    setAdminBitmapFolder({});
    CoUninitialize();
  }
};

TEST_F(SidePictures, TheWelcomePageShowsItsInstalledPicture) {
  const std::string file = adminBitmapFolder() + "/236.bmp";
  int width = 0, height = 0;
  const std::vector<uint32_t> expected = filePixels(file, &width, &height);
  ASSERT_FALSE(expected.empty()) << file;

  WelcomeSheet sheet;
  ASSERT_NE(sheet.page(), nullptr);
  HWND picture = sheet.picture();
  ASSERT_NE(picture, nullptr);
  EXPECT_NE(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  RECT rect;
  GetWindowRect(picture, &rect);
  EXPECT_EQ(rect.right - rect.left, width);
  EXPECT_EQ(rect.bottom - rect.top, height);
  // The picture sits left of the page's texts.
  RECT text;
  GetWindowRect(GetDlgItem(sheet.page(), CConfigWelcome::kLink), &text);
  EXPECT_LT(rect.right, text.left);

  std::vector<uint32_t> shown;
  EXPECT_TRUE(uitest::pumpUntil([&] { return (shown = screenPixels(picture, width, height)) == expected; }, 20));
  size_t differing = 0;
  for (size_t i = 0; i < shown.size() && i < expected.size(); ++i) differing += shown[i] != expected[i];
  EXPECT_EQ(differing, 0u) << "of " << expected.size();
}

TEST_F(SidePictures, AMissingPictureFileLeavesThePageWorking) {
  g_autofree gchar* empty = g_dir_make_tmp("sidepictures-XXXXXX", nullptr);
  ASSERT_NE(empty, nullptr);
  setAdminBitmapFolder(empty);

  WelcomeSheet sheet;
  ASSERT_NE(sheet.page(), nullptr);
  HWND picture = sheet.picture();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  // The page's controls and the sheet's buttons are as ever.
  HWND link = GetDlgItem(sheet.page(), CConfigWelcome::kLink);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(IsWindowVisible(link));
  EXPECT_TRUE(IsWindowEnabled(link));
  EXPECT_EQ(GetWindowTextString(link), "Brevimark Lumora Help");
  EXPECT_TRUE(uitest::pumpUntil([&] { return IsWindowVisible(sheet.sheet()); }));
  std::filesystem::remove(empty);
}

// The welcome page has no field: Enter is the sheet's default button, Next,
// and never Cancel (whose question would come up).
TEST_F(SidePictures, EnterOnTheWelcomePageGoesToTheNextPage) {
  WelcomeSheet sheet(2);
  HWND first = sheet.page();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(uitest::pumpUntil([&] { return IsWindowVisible(sheet.sheet()); }));
  // A cancel question is answered No, and noted.
  std::atomic<bool> stop{false}, asked{false};
  std::thread answerer([&] {
    while (!stop) {
      if (HWND box = FindWindowW(nullptr, "Brevimark Lumora")) {
        asked = true;
        PostMessageW(box, WM_COMMAND, IDNO, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  uitest::XInput input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.pointAt(sheet.sheet()));
  EXPECT_TRUE(uitest::pumpUntil([&] { return GetFocus() == GetDlgItem(sheet.sheet(), ID_WIZNEXT); }, 20));
  input.key(XK_Return);
  EXPECT_TRUE(uitest::pumpUntil([&] { return sheet.page() && sheet.page() != first; }, 20));
  stop = true;
  answerer.join();
  EXPECT_FALSE(asked);
  EXPECT_TRUE(IsWindow(sheet.sheet()));
}

}  // namespace
