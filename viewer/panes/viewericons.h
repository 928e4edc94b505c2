// The viewer's pictures drawn at build time: the folder they are read
// from, and its 16 x 16 icons ("<id>.png") as icons or as image lists.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/ui/icon.h"

#include <initializer_list>
#include <string>

// The folder of the viewer's pictures ("344.bmp", "297.bmp", "<id>.png").
std::string viewerBitmapFolder();
// Icon `id` at cx x cy, or null when its file is missing or unreadable; the
// caller destroys it.
HICON loadViewerIcon(int id, int cx = 16, int cy = 16);
// A small-icon image list holding the icons `ids` in that order, a missing
// icon leaving an empty image in its place so that later indexes hold; the
// caller destroys it.
HIMAGELIST loadViewerIconList(std::initializer_list<int> ids);
