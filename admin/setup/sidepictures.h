// The configuration wizard's side pictures: a picture static at the left
// edge of each page that has one, its bitmap drawn at build time and
// installed with the administration program's other bitmaps.
#pragma once

#include "platform/ui/bitmapstatic.h"

#include <string>

// The picture static's control id on every page.
constexpr int kSidePictureControl = 1400;

// The folder of the program's bitmaps ("306.bmp", "228.bmp", ...): the
// installed one unless another was set (empty sets the installed one back).
std::string adminBitmapFolder();
void setAdminBitmapFolder(const std::string& folder);
// The picture of a wizard page's dialog, 0 for a page without one.
int sidePictureOf(int dialogId);
// The page's template with the picture static added when it has one.
DialogTemplate withSidePicture(int dialogId, DialogTemplate page);
// Loads the page's picture into its static; a missing file leaves the
// static empty.
void showSidePicture(HWND page);
// Takes the picture out of the static and deletes it.
void dropSidePicture(HWND page);
