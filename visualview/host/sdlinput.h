// The view window's input, read by GTK (SDL in a foreign window takes none
// itself) and turned into the SDL events SDL's own X11 input would give.
#pragma once

#include <SDL/SDL.h>

#include <set>
#include <vector>

typedef union _GdkEvent GdkEvent;

// The SDL key of an X key symbol as SDL's X11 input maps it (the
// unshifted symbol of the key), SDLK_UNKNOWN for one it does not know.
SDLKey sdlKeyOfKeysym(unsigned keysym);

class CSdlInputBridge {
 public:
  // The SDL events of one GDK event, appended to `out`; false when the
  // event is none of the view's input. On the GTK thread.
  bool translate(const GdkEvent* event, std::vector<SDL_Event>* out);

 private:
  // The server's own repeat of a held key is dropped: the view repeats.
  std::set<unsigned> keysDown_;
};
