/*
 * Translates one GDK event at a time into the SDL events that translate appends to the caller's
 * list: none, one or, for the wheel, two. Keys pass through the keymap and then sdlKeyOfKeysym;
 * the helpers build modifier and button masks and fill the event records. The state kept between
 * calls is the set of held keycodes, which filters repeats and is emptied when the focus goes. The
 * return value says whether the event was input of the view, not whether anything was appended.
 */
#include "visualview/host/sdlinput.h"

#include <gtk/gtk.h>

#include <utility>

SDLKey sdlKeyOfKeysym(unsigned keysym) {
  // The part above the low byte selects the symbol's character set, and each set needs its own
  // treatment.
  switch (keysym >> 8) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0A:
    case 0x0C:
    case 0x0D:
      // For the character sets above, the low byte alone names the key: 0x0061 gives SDLK_a.
      // Symbols of different sets can share a key, as 0x00C1 and 0x06C1 both give 0xC1.
      return SDLKey(keysym & 0xFF);
    case 0xFE:
      if (keysym == GDK_KEY_ISO_Level3_Shift) return SDLK_MODE;
      if (keysym >= GDK_KEY_dead_grave && keysym <= GDK_KEY_dead_semivoiced_sound) return SDLK_COMPOSE;
      return SDLK_UNKNOWN;
    case 0xFF:
      break;
    // Also takes symbols wider than 16 bits, whose shifted value is above 0xFF.
    default:
      return SDLK_UNKNOWN;
  }
  // Works by offset because both sides number these keys consecutively: KP_7 is 7 past KP_0 and
  // gives SDLK_KP7.
  if (keysym >= GDK_KEY_KP_0 && keysym <= GDK_KEY_KP_9) return SDLKey(SDLK_KP0 + (keysym - GDK_KEY_KP_0));
  if (keysym >= GDK_KEY_F1 && keysym <= GDK_KEY_F15) return SDLKey(SDLK_F1 + (keysym - GDK_KEY_F1));
  // The keypad appears under its navigation names too, because translate looks keys up without
  // modifiers, so Num Lock does not count: the 7 key then usually reads as KP_Home and must still
  // give SDLK_KP7.
  static const std::pair<unsigned, SDLKey> kMisc[] = {
      {GDK_KEY_BackSpace, SDLK_BACKSPACE}, {GDK_KEY_Tab, SDLK_TAB},
      {GDK_KEY_Clear, SDLK_CLEAR},         {GDK_KEY_Return, SDLK_RETURN},
      {GDK_KEY_Pause, SDLK_PAUSE},         {GDK_KEY_Escape, SDLK_ESCAPE},
      {GDK_KEY_Delete, SDLK_DELETE},       {GDK_KEY_KP_Insert, SDLK_KP0},
      {GDK_KEY_KP_End, SDLK_KP1},          {GDK_KEY_KP_Down, SDLK_KP2},
      {GDK_KEY_KP_Page_Down, SDLK_KP3},    {GDK_KEY_KP_Left, SDLK_KP4},
      {GDK_KEY_KP_Begin, SDLK_KP5},        {GDK_KEY_KP_Right, SDLK_KP6},
      {GDK_KEY_KP_Home, SDLK_KP7},         {GDK_KEY_KP_Up, SDLK_KP8},
      {GDK_KEY_KP_Page_Up, SDLK_KP9},      {GDK_KEY_KP_Delete, SDLK_KP_PERIOD},
      {GDK_KEY_KP_Decimal, SDLK_KP_PERIOD}, {GDK_KEY_KP_Divide, SDLK_KP_DIVIDE},
      {GDK_KEY_KP_Multiply, SDLK_KP_MULTIPLY}, {GDK_KEY_KP_Subtract, SDLK_KP_MINUS},
      {GDK_KEY_KP_Add, SDLK_KP_PLUS},      {GDK_KEY_KP_Enter, SDLK_KP_ENTER},
      {GDK_KEY_KP_Equal, SDLK_KP_EQUALS},  {GDK_KEY_Up, SDLK_UP},
      {GDK_KEY_Down, SDLK_DOWN},           {GDK_KEY_Right, SDLK_RIGHT},
      {GDK_KEY_Left, SDLK_LEFT},           {GDK_KEY_Insert, SDLK_INSERT},
      {GDK_KEY_Home, SDLK_HOME},           {GDK_KEY_End, SDLK_END},
      {GDK_KEY_Page_Up, SDLK_PAGEUP},      {GDK_KEY_Page_Down, SDLK_PAGEDOWN},
      {GDK_KEY_Num_Lock, SDLK_NUMLOCK},    {GDK_KEY_Caps_Lock, SDLK_CAPSLOCK},
      {GDK_KEY_Scroll_Lock, SDLK_SCROLLOCK}, {GDK_KEY_Shift_R, SDLK_RSHIFT},
      {GDK_KEY_Shift_L, SDLK_LSHIFT},      {GDK_KEY_Control_R, SDLK_RCTRL},
      {GDK_KEY_Control_L, SDLK_LCTRL},     {GDK_KEY_Alt_R, SDLK_RALT},
      {GDK_KEY_Alt_L, SDLK_LALT},          {GDK_KEY_Meta_R, SDLK_RMETA},
      {GDK_KEY_Meta_L, SDLK_LMETA},        {GDK_KEY_Super_L, SDLK_LSUPER},
      {GDK_KEY_Super_R, SDLK_RSUPER},      {GDK_KEY_Mode_switch, SDLK_MODE},
      {GDK_KEY_Multi_key, SDLK_COMPOSE},   {GDK_KEY_Help, SDLK_HELP},
      {GDK_KEY_Print, SDLK_PRINT},         {GDK_KEY_Sys_Req, SDLK_SYSREQ},
      {GDK_KEY_Break, SDLK_BREAK},         {GDK_KEY_Menu, SDLK_MENU},
      {GDK_KEY_Hyper_R, SDLK_MENU},
  };
  for (const auto& [from, to] : kMisc) {
    if (from == keysym) return to;
  }
  return SDLK_UNKNOWN;
}

namespace {

// GDK's state does not tell left from right, so the left bit stands for either side. Mod1 is taken
// as Alt and Mod2 as Num Lock, the usual X assignment.
SDLMod modifiersOf(guint state) {
  int mod = KMOD_NONE;
  if (state & GDK_SHIFT_MASK) mod |= KMOD_LSHIFT;
  if (state & GDK_CONTROL_MASK) mod |= KMOD_LCTRL;
  if (state & GDK_MOD1_MASK) mod |= KMOD_LALT;
  if (state & GDK_LOCK_MASK) mod |= KMOD_CAPS;
  if (state & GDK_MOD2_MASK) mod |= KMOD_NUM;
  return SDLMod(mod);
}

// A modifier key's own bit, as SDL sets it while the key is down.
int modifierOf(SDLKey sym) {
  switch (sym) {
    case SDLK_LSHIFT: return KMOD_LSHIFT;
    case SDLK_RSHIFT: return KMOD_RSHIFT;
    case SDLK_LCTRL: return KMOD_LCTRL;
    case SDLK_RCTRL: return KMOD_RCTRL;
    case SDLK_LALT: return KMOD_LALT;
    case SDLK_RALT: return KMOD_RALT;
    case SDLK_LMETA: return KMOD_LMETA;
    case SDLK_RMETA: return KMOD_RMETA;
    case SDLK_MODE: return KMOD_MODE;
    default: return 0;
  }
}

// Widens one side's bit to both sides. A modifier without sides, such as KMOD_MODE, is returned as
// it is.
int familyOf(int modifier) {
  for (int family : {KMOD_SHIFT, KMOD_CTRL, KMOD_ALT, KMOD_META}) {
    if (modifier & family) return family;
  }
  return modifier;
}

uint8_t buttonsOf(guint state) {
  uint8_t buttons = 0;
  // SDL_BUTTON(n) is bit n - 1, so buttons 1 and 3 held together give 1 + 4 = 5.
  if (state & GDK_BUTTON1_MASK) buttons |= SDL_BUTTON(1);
  if (state & GDK_BUTTON2_MASK) buttons |= SDL_BUTTON(2);
  if (state & GDK_BUTTON3_MASK) buttons |= SDL_BUTTON(3);
  return buttons;
}

// Clamped before the conversion, since a double out of the target's range has no defined result:
// 40000 becomes 32767. A pointer left of the window at -3 is stored by the callers as 65533, which
// reads as -3 again when taken as signed 16 bits.
Sint16 coordinate(double v) { return Sint16(v < -32768 ? -32768 : v > 32767 ? 32767 : int(v)); }

SDL_Event buttonEvent(Uint8 type, int button, double x, double y) {
  SDL_Event e{};
  e.button.type = type;
  e.button.which = 0;
  e.button.button = Uint8(button);
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = Uint16(coordinate(x));
  e.button.y = Uint16(coordinate(y));
  return e;
}

SDL_Event activeEvent(bool gain, Uint8 state) {
  SDL_Event e{};
  e.active.type = SDL_ACTIVEEVENT;
  e.active.gain = gain ? 1 : 0;
  e.active.state = state;
  return e;
}

}  // namespace

bool CSdlInputBridge::translate(const GdkEvent* event, std::vector<SDL_Event>* out) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: {
      const GdkEventKey& key = event->key;
      const bool down = event->type == GDK_KEY_PRESS;
      // SDL names a key by its unshifted symbol.
      guint plain = key.keyval;
      GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(key.window));
      // Asks again with no modifiers but in the event's own group, so the active layout still
      // counts: Shift+a arrives as "A" and becomes "a" here.
      gdk_keymap_translate_keyboard_state(keymap, key.hardware_keycode, GdkModifierType(0), key.group, &plain,
                                          nullptr, nullptr, nullptr);
      // The set holds hardware keycodes, not symbols, so a release finds its press even if the
      // symbol changed in between. A press already in the set is taken as handled but adds no
      // event.
      if (down && !keysDown_.insert(key.hardware_keycode).second) return true;
      if (!down) keysDown_.erase(key.hardware_keycode);
      const SDLKey sym = sdlKeyOfKeysym(plain);
      int mod = modifiersOf(key.state);
      const int own = modifierOf(sym);
      // GDK gives the state before the event; SDL's includes the change.
      if (own && down) mod |= own;
      // Both sides must go: releasing the right Shift arrives with the shift state set, which
      // modifiersOf turned into the left bit, so clearing the right bit alone would leave Shift
      // reported as down.
      if (own && !down) mod &= ~familyOf(own);
      SDL_Event e{};
      e.key.type = down ? SDL_KEYDOWN : SDL_KEYUP;
      e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
      e.key.keysym.scancode = Uint8(key.hardware_keycode);
      e.key.keysym.sym = sym;
      e.key.keysym.mod = SDLMod(mod);
      // Uses the symbol as typed, not the plain one: Shift+a gives sym SDLK_a with unicode 65. A
      // release carries 0.
      e.key.keysym.unicode = down ? Uint16(gdk_keyval_to_unicode(key.keyval) & 0xFFFF) : 0;
      out->push_back(e);
      return true;
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const GdkEventButton& button = event->button;
      if (button.button < 1 || button.button > 5) return false;
      out->push_back(buttonEvent(event->type == GDK_BUTTON_PRESS ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP,
                                 int(button.button), button.x, button.y));
      return true;
    }
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      return true;  // GDK's own pairing; the view pairs presses itself
    case GDK_SCROLL: {
      // The wheel is buttons 4 and 5 to SDL: a press and a release.
      const GdkEventScroll& scroll = event->scroll;
      int button;
      if (scroll.direction == GDK_SCROLL_UP) {
        button = SDL_BUTTON_WHEELUP;
      } else if (scroll.direction == GDK_SCROLL_DOWN) {
        button = SDL_BUTTON_WHEELDOWN;
      } else {
        // Sideways and smooth scrolling have no button here; the event is taken without an effect.
        return true;
      }
      out->push_back(buttonEvent(SDL_MOUSEBUTTONDOWN, button, scroll.x, scroll.y));
      out->push_back(buttonEvent(SDL_MOUSEBUTTONUP, button, scroll.x, scroll.y));
      return true;
    }
    case GDK_MOTION_NOTIFY: {
      const GdkEventMotion& motion = event->motion;
      SDL_Event e{};
      e.motion.type = SDL_MOUSEMOTION;
      e.motion.state = buttonsOf(motion.state);
      e.motion.x = Uint16(coordinate(motion.x));
      e.motion.y = Uint16(coordinate(motion.y));
      out->push_back(e);
      return true;
    }
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY: {
      const GdkEventCrossing& crossing = event->crossing;
      // As SDL's own input: grabs and moves into child windows are no
      // crossing of the view.
      if (crossing.mode == GDK_CROSSING_GRAB || crossing.mode == GDK_CROSSING_UNGRAB ||
          crossing.detail == GDK_NOTIFY_INFERIOR)
        return true;
      out->push_back(activeEvent(event->type == GDK_ENTER_NOTIFY, SDL_APPMOUSEFOCUS));
      return true;
    }
    case GDK_FOCUS_CHANGE:
      // Keys let go while another window has the focus send no release here. Left in the set, they
      // would make the next real press look like a repeat and be lost.
      if (!event->focus_change.in) keysDown_.clear();
      out->push_back(activeEvent(event->focus_change.in, SDL_APPINPUTFOCUS));
      return true;
    case GDK_EXPOSE: {
      SDL_Event e{};
      e.expose.type = SDL_VIDEOEXPOSE;
      out->push_back(e);
      return true;
    }
    default:
      return false;
  }
}
