// An SDL read stream over an archive entry, so that SDL_image can read a
// picture from the resource archive.
#pragma once

#include <SDL/SDL_rwops.h>

namespace QDAT {
class Stream;
}

// Takes the stream: closing the SDL stream deletes it. Writes fail.
SDL_RWops* archivePictureStream(QDAT::Stream* stream);
