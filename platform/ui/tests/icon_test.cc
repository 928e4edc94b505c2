// Icons among a module's resources, put into image lists, and the shell's
// icons of a file's type.
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "platform/ui/icon.h"
#include "platform/ui/shell.h"

#include <gtest/gtest.h>

#include "uitest.h"

#include <glib.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr COLORREF kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255), kGreen = RGB(0, 255, 0),
                   kWhite = RGB(255, 255, 255);

// A memory DC over a bitmap filled with one colour.
class Canvas {
 public:
  Canvas(int width, int height, COLORREF fill) {
    HDC screen = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    bitmap_ = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    old_ = SelectObject(dc_, bitmap_);
    RECT all{0, 0, width, height};
    HBRUSH brush = CreateSolidBrush(fill);
    FillRect(dc_, &all, brush);
    DeleteObject(brush);
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF at(int x, int y) const { return GetPixel(dc_, x, y); }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

// This program's resources (tests/icons): 253.ico is 16 x 16, its left
// half red, its right half transparent; LOGO.PNG is blue; 255.ico is text.
TEST(ModuleIcons, NumbersAndNamesFindTheModulesPicturesAndNothingElse) {
  struct Case {
    const char* what;
    HINSTANCE module;
    const char* name;
    bool loads;
  };
  // Any address inside a module names it; libc has no resources of ours.
  auto* libc = reinterpret_cast<HINSTANCE>(reinterpret_cast<void*>(&fopen));
  const std::vector<Case> cases = {
      {"a number names <n>.ico", nullptr, MAKEINTRESOURCEW(253), true},
      {"a name is matched without case", nullptr, "logo.PNG", true},
      {"a number without a picture", nullptr, MAKEINTRESOURCEW(254), false},
      {"a resource that is no picture", nullptr, MAKEINTRESOURCEW(255), false},
      {"another module's resources", libc, MAKEINTRESOURCEW(253), false},
      {"no name", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    HICON icon = LoadIconW(c.module, c.name);
    EXPECT_EQ(icon != nullptr, c.loads);
    if (icon) {
      EXPECT_TRUE(DestroyIcon(icon));
    } else {
      EXPECT_EQ(GetLastError(), 1814u);
    }
  }
  // LoadIconW loads at the system's icon size (32): the red half is 16
  // wide. LoadImageW loads at the size asked. (Scaling blends the pixels
  // at the halves' border.)
  Canvas canvas(40, 40, kBlue);
  HICON big = LoadIconW(nullptr, MAKEINTRESOURCEW(253));
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(DrawIconEx(canvas.dc(), 0, 0, big, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(canvas.at(13, 20), kRed);
  EXPECT_EQ(canvas.at(18, 20), kBlue);
  EXPECT_EQ(canvas.at(13, 31), kRed);
  EXPECT_EQ(canvas.at(13, 32), kBlue);
  DestroyIcon(big);
  Canvas small(40, 40, kBlue);
  HICON sized = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(253), IMAGE_ICON, 8, 8, 0));
  ASSERT_NE(sized, nullptr);
  EXPECT_TRUE(DrawIconEx(small.dc(), 0, 0, sized, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(small.at(2, 3), kRed);
  EXPECT_EQ(small.at(5, 3), kBlue);
  EXPECT_EQ(small.at(2, 7), kRed);
  EXPECT_EQ(small.at(2, 8), kBlue);
  DestroyIcon(sized);
}

TEST(ModuleIcons, ImageListsTakeIconsAtTheirSizeAppendedOrInPlace) {
  HICON halves = LoadIconW(nullptr, MAKEINTRESOURCEW(253));
  HICON blue = LoadIconW(nullptr, "LOGO.PNG");
  ASSERT_TRUE(halves && blue);
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR8 | ILC_MASK, 1, 1);
  EXPECT_EQ(ImageList_ReplaceIcon(list, -1, halves), 0);
  EXPECT_EQ(ImageList_AddIcon(list, blue), 1);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  auto drawn = [&](int index, int x) {
    Canvas canvas(16, 16, kGreen);
    EXPECT_TRUE(ImageList_Draw(list, index, canvas.dc(), 0, 0, ILD_TRANSPARENT));
    return canvas.at(x, 8);
  };
  // The 32-pixel icon scaled to 16: red left, the earlier pixels right.
  EXPECT_EQ(drawn(0, 5), kRed);
  EXPECT_EQ(drawn(0, 10), kGreen);
  EXPECT_EQ(drawn(1, 8), kBlue);
  // In place: the count stays.
  EXPECT_EQ(ImageList_ReplaceIcon(list, 0, blue), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  EXPECT_EQ(drawn(0, 8), kBlue);
  // What is not an image, list or icon changes nothing.
  EXPECT_EQ(ImageList_ReplaceIcon(list, 2, halves), -1);
  EXPECT_EQ(ImageList_ReplaceIcon(list, -2, halves), -1);
  EXPECT_EQ(ImageList_ReplaceIcon(nullptr, -1, halves), -1);
  DestroyIcon(blue);
  EXPECT_EQ(ImageList_ReplaceIcon(list, -1, blue), -1);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  ImageList_Destroy(list);
  // A list without a mask shows its background colour where the icon is clear.
  HIMAGELIST plain = ImageList_Create(16, 16, ILC_COLOR24, 1, 1);
  ImageList_SetBkColor(plain, kWhite);
  EXPECT_EQ(ImageList_AddIcon(plain, halves), 0);
  Canvas canvas(16, 16, kGreen);
  EXPECT_TRUE(ImageList_Draw(plain, 0, canvas.dc(), 0, 0, ILD_TRANSPARENT));
  EXPECT_EQ(canvas.at(5, 8), kRed);
  EXPECT_EQ(canvas.at(10, 8), kWhite);
  ImageList_Destroy(plain);
  DestroyIcon(halves);
}

// The theme's small icon of a text file: drawn inside its 16 x 16, from
// the main thread and from a worker while the main thread serves its loop.
TEST(ShellIcons, ASmallIconOfAFilesTypeIsANewIconFromAnyThread) {
  const std::string path = std::string(g_get_tmp_dir()) + "/icon-test-" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << "some text\n";
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = "LumoraIconTest";
  RegisterClassExW(&wc);
  HWND window = CreateWindowExW(0, "LumoraIconTest", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);  // GTK up
  auto check = [&](HICON icon) {
    ASSERT_NE(icon, nullptr);
    Canvas canvas(24, 24, kGreen);
    EXPECT_TRUE(DrawIconEx(canvas.dc(), 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL));
    int changed = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x)
        if (canvas.at(x, y) != kGreen) {
          ++changed;
          EXPECT_TRUE(x < 16 && y < 16) << x << "," << y;
        }
    EXPECT_GT(changed, 0);
    EXPECT_TRUE(DestroyIcon(icon));
  };
  SHFILEINFOW info;
  EXPECT_NE(SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_ICON | SHGFI_SMALLICON), 0u);
  check(info.hIcon);
  SHFILEINFOW fromWorker;
  std::atomic<bool> done{false};
  uintptr_t answer = 0;
  std::thread worker([&] {
    answer = SHGetFileInfoW(path.c_str(), 0, &fromWorker, sizeof fromWorker, SHGFI_ICON | SHGFI_SMALLICON);
    done = true;
  });
  EXPECT_TRUE(uitest::pumpUntil([&] { return done.load(); }, 30));
  worker.join();
  EXPECT_NE(answer, 0u);
  check(fromWorker.hIcon);
  // Without the flag no icon is made.
  SHFILEINFOW none;
  SHGetFileInfoW(path.c_str(), 0, &none, sizeof none, SHGFI_SYSICONINDEX | SHGFI_SMALLICON);
  EXPECT_EQ(none.hIcon, nullptr);
  DestroyWindow(window);
  remove(path.c_str());
}

}  // namespace
