/*
 * Gives wizard pages a picture at their left edge. The dialog id selects a picture number,
 * withSidePicture stores that number as the static's text, and showSidePicture later reads the
 * text back to build the file name. The folder is shared state behind a lock. Each page shown
 * needs a matching dropSidePicture to free its bitmap.
 */
#include "admin/setup/sidepictures.h"

#include "admin/setup/configwizard.h"
#include "platform/win/folders.h"

#include <mutex>

namespace {

std::mutex gFolderLock;
std::string gFolder;

}  // namespace

// Returns a copy made under the lock, so a later change of folder doesn't touch it.
std::string adminBitmapFolder() {
  std::lock_guard hold(gFolderLock);
  return gFolder.empty() ? folders::program() + "/share/lumora/admin" : gFolder;
}

void setAdminBitmapFolder(const std::string& folder) {
  std::lock_guard hold(gFolderLock);
  gFolder = folder;
}

int sidePictureOf(int dialogId) {
  switch (dialogId) {
    case 112: case 258: case 251: case 308: return 236;
    // 115 is the folder tree and list, which take the whole page.
    case 113: return 231;
    case 204: case 205: case 259: case 273: case 317: case 275: return 228;
    case 267: case 261: case 128: return 230;
    default: return 0;
  }
}

DialogTemplate withSidePicture(int dialogId, DialogTemplate page) {
  // The static names its picture, as a template names a bitmap resource.
  if (const int picture = sidePictureOf(dialogId))
    page.items.insert(page.items.begin(),
                      {"Static", kSidePictureControl, std::to_string(picture), SS_BITMAP, 7, 7, 100, 129});
  return page;
}

void showSidePicture(HWND page) {
  HWND control = GetDlgItem(page, kSidePictureControl);
  if (!control) return;
  // The text is the number from the template: dialog 112 has "236", so "236.bmp" is loaded.
  const std::string file = adminBitmapFolder() + "/" + GetWindowTextString(control) + ".bmp";
  HANDLE bitmap = LoadImageW(nullptr, file.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
  if (!bitmap) {
    wizLog().write("No picture " + file + "\n");
    return;
  }
  if (HANDLE previous = HANDLE(SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, LPARAM(bitmap))))
    DeleteObject(previous);
}

void dropSidePicture(HWND page) {
  HWND control = GetDlgItem(page, kSidePictureControl);
  if (!control) return;
  // STM_SETIMAGE hands back the bitmap set before, which is the caller's to delete.
  if (HANDLE previous = HANDLE(SendMessageW(control, STM_SETIMAGE, IMAGE_BITMAP, 0))) DeleteObject(previous);
}
