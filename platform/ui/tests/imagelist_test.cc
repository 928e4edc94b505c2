// Image lists: images cut from a strip, a key colour or a mask bitmap
// made transparent, drawn into a memory DC and read back pixel by pixel.
#include "platform/ui/commctrl.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds 16x16 images from 24-bit strips, adds them to an image list and judges the drawing by
// single pixels. strip() paints the source, the fixture keeps a 40x20 bitmap selected into a
// memory DC, and each test draws there and asks GetPixel. The target is filled with kGreen, a
// colour that no strip uses, so a green pixel means that nothing was painted over it. Each test
// deletes its own bitmaps and destroys its list.
constexpr COLORREF kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255), kMagenta = RGB(255, 0, 255),
                   kGreen = RGB(0, 128, 0);

// A 24-bit strip of `count` 16x16 images, image i filled with colours[i];
// `hole` pixels (x, y < 4) of the first image in `holeColour`.
HBITMAP strip(const std::vector<COLORREF>& colours, COLORREF holeColour) {
  BITMAPINFO bi{};
  bi.bmiHeader.biWidth = LONG(16 * colours.size());
  // A negative height makes the rows run top down, so y = 0 below is the top row and the hole
  // lands in the upper left corner.
  bi.bmiHeader.biHeight = -16;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!b) return nullptr;
  // Rows are padded to four bytes: two images give 32 * 3 = 96, already a multiple, so 96 stays.
  const int stride = ((bi.bmiHeader.biWidth * 3) + 3) & ~3;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < bi.bmiHeader.biWidth; ++x) {
      COLORREF c = colours[size_t(x / 16)];
      // x counts across the whole strip, so only image 0 gets the hole.
      if (x < 4 && y < 4) c = holeColour;
      auto* p = static_cast<uint8_t*>(bits) + y * stride + x * 3;
      // DIB pixels are stored blue, green, red.
      p[0] = GetBValue(c);
      p[1] = GetGValue(c);
      p[2] = GetRValue(c);
    }
  return b;
}

class ImageListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_ = CreateCompatibleDC(nullptr);
    target_ = CreateBitmap(40, 20, 1, 32, nullptr);
    ASSERT_TRUE(dc_ && target_);
    old_ = SelectObject(dc_, target_);
    clear();
  }
  void TearDown() override {
    // A bitmap can't be deleted while a DC holds it, so the old one goes back first.
    SelectObject(dc_, old_);
    DeleteObject(target_);
    DeleteDC(dc_);
  }
  void clear() {
    RECT all{0, 0, 40, 20};
    HBRUSH green = CreateSolidBrush(kGreen);
    FillRect(dc_, &all, green);
    DeleteObject(green);
  }
  HDC dc_ = nullptr;
  HBITMAP target_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

TEST_F(ImageListTest, AKeyColourLeavesWhatIsBelow) {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 2, 2);
  HBITMAP b = strip({kRed, kBlue}, kMagenta);
  EXPECT_EQ(ImageList_AddMasked(list, b, kMagenta), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  int cx = 0, cy = 0;
  EXPECT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
  EXPECT_EQ(cx, 16);
  EXPECT_EQ(cy, 16);
  EXPECT_TRUE(ImageList_Draw(list, 0, dc_, 2, 2, ILD_TRANSPARENT));
  // Drawn at (2, 2), so (3, 3) is pixel (1, 1) of the image, inside the 4x4 corner.
  EXPECT_EQ(GetPixel(dc_, 3, 3), kGreen);    // the key's hole
  EXPECT_EQ(GetPixel(dc_, 10, 10), kRed);    // the image
  EXPECT_EQ(GetPixel(dc_, 19, 19), kGreen);  // outside it
  EXPECT_TRUE(ImageList_Draw(list, 1, dc_, 20, 2, ILD_TRANSPARENT));
  EXPECT_EQ(GetPixel(dc_, 21, 3), kBlue);  // the second image has no hole
  EXPECT_FALSE(ImageList_Draw(list, 2, dc_, 0, 0, ILD_TRANSPARENT));
  DeleteObject(b);
  ImageList_Destroy(list);
}

TEST_F(ImageListTest, AMaskBitmapAndABackgroundColour) {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 1);
  // The hole is filled red like the rest, so any transparency below must come from the mask.
  HBITMAP image = strip({kRed}, kRed);
  HBITMAP mask = strip({RGB(0, 0, 0)}, RGB(255, 255, 255));  // white = transparent
  EXPECT_EQ(ImageList_Add(list, image, mask), 0);
  EXPECT_TRUE(ImageList_Draw(list, 0, dc_, 0, 0, ILD_TRANSPARENT));
  EXPECT_EQ(GetPixel(dc_, 1, 1), kGreen);
  EXPECT_EQ(GetPixel(dc_, 8, 8), kRed);
  clear();
  ImageList_SetBkColor(list, kBlue);
  EXPECT_TRUE(ImageList_Draw(list, 0, dc_, 0, 0, ILD_NORMAL));
  EXPECT_EQ(GetPixel(dc_, 1, 1), kBlue);
  EXPECT_EQ(GetPixel(dc_, 8, 8), kRed);
  DeleteObject(image);
  DeleteObject(mask);
  ImageList_Destroy(list);
}

TEST_F(ImageListTest, RemovingAnImageMovesTheLaterOnesDown) {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR24, 3, 1);
  HBITMAP b = strip({kRed, kBlue, kMagenta}, kRed);
  EXPECT_EQ(ImageList_Add(list, b, nullptr), 0);
  EXPECT_TRUE(ImageList_Remove(list, 1));
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  // Red, blue, magenta without index 1 leaves magenta at index 1.
  EXPECT_TRUE(ImageList_Draw(list, 1, dc_, 0, 0, ILD_NORMAL));
  EXPECT_EQ(GetPixel(dc_, 8, 8), kMagenta);
  // Index -1 empties the list.
  EXPECT_TRUE(ImageList_Remove(list, -1));
  EXPECT_EQ(ImageList_GetImageCount(list), 0);
  // A strip narrower than one image adds nothing.
  HBITMAP narrow = CreateBitmap(8, 16, 1, 32, nullptr);
  EXPECT_EQ(ImageList_Add(list, narrow, nullptr), -1);
  DeleteObject(narrow);
  DeleteObject(b);
  ImageList_Destroy(list);
}

}  // namespace
