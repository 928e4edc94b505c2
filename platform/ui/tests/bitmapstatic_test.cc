// Picture statics on an X server of the test's own: the bitmap's pixels
// read back from the screen, and a control whose picture file is missing.
#include "platform/ui/bitmapstatic.h"

#include <glib.h>
#include <gtest/gtest.h>

// After GoogleTest and before the X headers' names are undefined.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "uitest.h"
#include "xinput.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr int kPicture = 300, kLabel = 301;
constexpr WPARAM kImageIcon = 1;

// A 24-bit bottom-up BMP whose left `split` columns are `left`, the rest `right`.
std::string writeBmp(const std::string& path, int width, int height, int split, uint32_t left, uint32_t right) {
  const int stride = (width * 3 + 3) / 4 * 4;
  std::vector<uint8_t> file(54 + size_t(stride) * height);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, uint32_t(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(width));
  put32(22, uint32_t(height));
  file[26] = 1;
  file[28] = 24;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = x < split ? left : right;
      uint8_t* p = &file[54 + size_t(y) * stride + size_t(x) * 3];
      p[0] = uint8_t(rgb);
      p[1] = uint8_t(rgb >> 8);
      p[2] = uint8_t(rgb >> 16);
    }
  FILE* out = fopen(path.c_str(), "wb");
  fwrite(file.data(), 1, file.size(), out);
  fclose(out);
  return path;
}

INT_PTR quietProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

class PictureStatic : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    g_autofree gchar* made = g_dir_make_tmp("bitmapstatic-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    folder_ = made;
    DialogTemplate t;
    t.title = "Pictures";
    t.style = WS_POPUP | WS_CAPTION | WS_VISIBLE;
    t.cx = 160;
    t.cy = 80;
    t.items = {
        {"Static", kPicture, "", SS_BITMAP | WS_VISIBLE, 7, 7, 30, 20},
        {"Static", kLabel, "&Text", SS_LEFT | WS_VISIBLE, 60, 7, 80, 10},
    };
    dialog_ = CreateDialogIndirectParamW(nullptr, &t, nullptr, &quietProc, 0);
    ASSERT_NE(dialog_, nullptr);
    picture_ = GetDlgItem(dialog_, kPicture);
    ASSERT_NE(picture_, nullptr);
  }
  void TearDown() override {
    if (dialog_) DestroyWindow(dialog_);
    for (HBITMAP b : bitmaps_) DeleteObject(b);
    if (x_) XCloseDisplay(x_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  HBITMAP load(const std::string& path) {
    auto b = static_cast<HBITMAP>(LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (b) bitmaps_.push_back(b);
    return b;
  }
  uint32_t pixel(int x, int y) {
    POINT p{x, y};
    ClientToScreen(picture_, &p);
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), p.x, p.y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xFFFFFFFF;
    const uint32_t v = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return v;
  }
  bool waitPixel(int x, int y, uint32_t want) {
    return uitest::pumpUntil([&] { return pixel(x, y) == want; }, 20);
  }
  SIZE size() {
    RECT r;
    GetWindowRect(picture_, &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
  }

  Display* x_ = nullptr;
  std::string folder_;
  HWND dialog_ = nullptr, picture_ = nullptr;
  std::vector<HBITMAP> bitmaps_;
};

TEST_F(PictureStatic, ShowsItsBitmapAtItsTopLeftAndTakesItsSize) {
  HBITMAP halves = load(writeBmp(folder_ + "/halves.bmp", 24, 14, 12, 0xD02020, 0x2040C0));
  ASSERT_NE(halves, nullptr);
  EXPECT_EQ(SendMessageW(picture_, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(halves)), 0);
  EXPECT_EQ(HBITMAP(SendMessageW(picture_, STM_GETIMAGE, IMAGE_BITMAP, 0)), halves);
  EXPECT_EQ(size().cx, 24);
  EXPECT_EQ(size().cy, 14);
  EXPECT_TRUE(waitPixel(2, 2, 0xD02020));
  EXPECT_TRUE(waitPixel(20, 11, 0x2040C0));

  // A second picture replaces the first, which the caller gets back.
  HBITMAP green = load(writeBmp(folder_ + "/green.bmp", 9, 7, 9, 0x10A040, 0));
  ASSERT_NE(green, nullptr);
  EXPECT_EQ(HBITMAP(SendMessageW(picture_, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(green))), halves);
  EXPECT_EQ(size().cx, 9);
  EXPECT_EQ(size().cy, 7);
  EXPECT_TRUE(waitPixel(8, 6, 0x10A040));
  // Only bitmaps: another image type changes nothing.
  EXPECT_EQ(SendMessageW(picture_, STM_SETIMAGE, kImageIcon, LPARAM(halves)), 0);
  EXPECT_EQ(HBITMAP(SendMessageW(picture_, STM_GETIMAGE, IMAGE_BITMAP, 0)), green);

  // A text static beside it is still a label.
  EXPECT_EQ(GetDlgItemTextString(dialog_, kLabel), "&Text");
  EXPECT_EQ(SendDlgItemMessageW(dialog_, kLabel, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
}

TEST_F(PictureStatic, AMissingPictureFileLeavesTheControlUsable) {
  const SIZE before = size();
  HBITMAP missing = load(folder_ + "/absent.bmp");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(SendMessageW(picture_, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(missing)), 0);
  EXPECT_TRUE(IsWindow(picture_));
  EXPECT_EQ(size().cx, before.cx);
  EXPECT_EQ(size().cy, before.cy);
  // Painting without a picture, moving and a text are ordinary.
  UpdateWindow(dialog_);
  EXPECT_TRUE(SetWindowTextW(picture_, "#236"));
  EXPECT_EQ(GetWindowTextString(picture_), "#236");
  EXPECT_TRUE(SetWindowPos(picture_, nullptr, 3, 4, 40, 30, SWP_NOZORDER));
  EXPECT_EQ(size().cx, 40);

  // A file that exists but is no picture loads nothing either.
  const std::string junk = folder_ + "/junk.bmp";
  ASSERT_TRUE(g_file_set_contents(junk.c_str(), "BM not a bitmap", -1, nullptr));
  EXPECT_EQ(load(junk), nullptr);

  // The picture that arrives later shows.
  HBITMAP later = load(writeBmp(folder_ + "/later.bmp", 10, 10, 10, 0xC0A000, 0));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(SendMessageW(picture_, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(later)), 0);
  EXPECT_TRUE(waitPixel(5, 5, 0xC0A000));
  // Taken away again: the control keeps the last size and holds nothing.
  EXPECT_EQ(HBITMAP(SendMessageW(picture_, STM_SETIMAGE, IMAGE_BITMAP, 0)), later);
  EXPECT_EQ(SendMessageW(picture_, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
  EXPECT_EQ(size().cx, 10);
  UpdateWindow(dialog_);
}

}  // namespace
