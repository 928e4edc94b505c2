/*
 * Loads the viewer's pictures from the program's share folder, an id standing for its "<id>.png",
 * singly or as a masked image list.
 */
#include "viewer/panes/viewericons.h"

#include "platform/ui/wingdi.h"
#include "platform/win/folders.h"

std::string viewerBitmapFolder() { return folders::program() + "/share/lumora/viewer"; }

namespace {
std::string iconFile(int id) { return viewerBitmapFolder() + "/" + std::to_string(id) + ".png"; }
}  // namespace

HICON loadViewerIcon(int id, int cx, int cy) {
  return static_cast<HICON>(LoadImageW(nullptr, iconFile(id).c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE));
}

HIMAGELIST loadViewerIconList(std::initializer_list<int> ids) {
  const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  HIMAGELIST list = ImageList_Create(cx, cy, ILC_MASK | ILC_COLOR8, int(ids.size()), 1);
  if (!list) return nullptr;
  // The icons' transparent pixels keep the key colour, so a bitmap read
  // from the same file masks on it.
  constexpr COLORREF kKey = RGB(255, 0, 255);
  for (int id : ids) {
    HBITMAP bitmap =
        static_cast<HBITMAP>(LoadImageW(nullptr, iconFile(id).c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    // A bitmap filled with the key colour stands in for the missing file: it is masked out
    // entirely, and with ids {7, 8, 9} and no 8.png, icon 9 keeps index 2.
    if (!bitmap) {
      HDC screen = GetDC(nullptr);
      bitmap = CreateCompatibleBitmap(screen, cx, cy);
      ReleaseDC(nullptr, screen);
      HDC dc = CreateCompatibleDC(nullptr);
      HGDIOBJ old = SelectObject(dc, bitmap);
      RECT all{0, 0, cx, cy};
      HBRUSH key = CreateSolidBrush(kKey);
      FillRect(dc, &all, key);
      DeleteObject(key);
      // The bitmap must leave the device context before the image list can take it.
      SelectObject(dc, old);
      DeleteDC(dc);
    }
    ImageList_AddMasked(list, bitmap, kKey);
    // The list has copied the picture, so the bitmap is freed here.
    DeleteObject(bitmap);
  }
  return list;
}
