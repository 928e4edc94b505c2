/*
 * Turns SDL events into calls on the root frame and into messages posted to the host's windows.
 * dispatch takes one event, updates the pointer, button and modifier state that mouseState and
 * modState answer from, and hands keys to translateKey and buttons to pressed and released. Holds
 * and key repeats are merely armed there with a deadline; the loop has to call runDue between
 * events for them to fire, and wait no longer than the time it returns. With a null frame both
 * entry points return early, which is why the private methods use frame_ unchecked.
 */
#include "visualview/host/eventloop.h"

#include "platform/ui/window.h"

#include <cmath>

// The implementer's choice: "lumora" typed between two slashes, "2004".
const SDLKey CEventTranslator::kHiddenSequence[11] = {SDLK_SLASH, SDLK_l, SDLK_u, SDLK_m, SDLK_o, SDLK_r,
                                                      SDLK_a,     SDLK_2, SDLK_0, SDLK_0, SDLK_4};

namespace {

bool isModifierKey(SDLKey sym) { return sym >= SDLK_NUMLOCK && sym <= SDLK_COMPOSE; }

}  // namespace

CEventTranslator::CEventTranslator(CRootFrame* frame, HWND host, HWND parent, Poster poster, Clock clock,
                                   Resizer resizer)
    : frame_(frame),
      host_(host),
      parent_(parent),
      poster_(std::move(poster)),
      clock_(std::move(clock)),
      resizer_(std::move(resizer)) {}

void CEventTranslator::post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (poster_) poster_(hwnd, message, wParam, lParam);
}

uint8_t CEventTranslator::mouseState(int* x, int* y) const {
  if (x) *x = pointerX_;
  if (y) *y = pointerY_;
  return buttons_;
}

void CEventTranslator::resetKeyboard() {
  keysDown_.clear();
  modifiers_ = KMOD_NONE;
  repeatArmed_ = false;
}

void CEventTranslator::leaveInnerLoop() {
  holdArmed_ = false;
  dragging_ = false;
}

bool CEventTranslator::dispatch(const SDL_Event& event) {
  if (event.type == SDL_QUIT) return false;
  if (!frame_) return true;
  switch (event.type) {
    case SDL_ACTIVEEVENT:
      // The window lost or gained focus or the pointer: hold and drag end
      // without a drag end, and a held key stops repeating.
      if ((event.active.state & SDL_APPINPUTFOCUS) && !event.active.gain) resetKeyboard();
      leaveInnerLoop();
      break;
    case SDL_KEYDOWN: {
      const SDL_KeyboardEvent& key = event.key;
      modifiers_ = key.keysym.mod;
      keysDown_.insert(key.keysym.sym);
      if (!isModifierKey(key.keysym.sym)) {
        // Armed before translateKey runs, because Alt+D calls resetKeyboard there and must leave
        // the repeat off. The copied event keeps the modifiers of the press, so a later change of
        // modifiers does not alter the repeated key.
        repeatArmed_ = true;
        repeatKey_ = key;
        repeatDeadline_ = clock_() + kRepeatDelayMs;
      }
      translateKey(key);
      break;
    }
    case SDL_KEYUP:
      modifiers_ = event.key.keysym.mod;
      keysDown_.erase(event.key.keysym.sym);
      if (repeatArmed_ && repeatKey_.keysym.sym == event.key.keysym.sym) repeatArmed_ = false;
      if (event.key.keysym.sym == SDLK_MENU) keyCode(10);
      break;
    case SDL_MOUSEMOTION:
      pointerX_ = event.motion.x;
      pointerY_ = event.motion.y;
      // Any move with the left button down is a drag, however small, and marks dragging_ so that
      // the release sends a drag end.
      if (buttons_ & SDL_BUTTON(SDL_BUTTON_LEFT)) {
        frame_->handleDrag(event.motion.x, event.motion.y);
        dragging_ = true;
      } else {
        frame_->handleMouseMove(event.motion.x, event.motion.y);
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
      pressed(event.button);
      break;
    case SDL_MOUSEBUTTONUP:
      released(event.button);
      break;
    case SDL_VIDEORESIZE: {
      SDL_Surface* screen = resizer_ ? resizer_(event.resize.w, event.resize.h) : nullptr;
      if (!screen) break;
      frame_->setScreen(screen);
      frame_->setSize(event.resize.w, event.resize.h);
      frame_->redrawAll();
      SDL_Flip(screen);
      break;
    }
    case SDL_VIDEOEXPOSE:
      // The host's window lost pixels: the screen surface still has them.
      if (SDL_Surface* screen = SDL_GetVideoSurface()) SDL_UpdateRect(screen, 0, 0, 0, 0);
      break;
    case SDL_USEREVENT:
      if (CUserEvent* record = userEventOf(event)) {
        if (record->code == USER_EVENT_TICK) {
          frame_->handleTick(static_cast<int*>(record->payload));
        } else {
          frame_->handleUserEvent(record);
        }
      }
      break;
    default:
      break;
  }
  return true;
}

void CEventTranslator::pressed(const SDL_MouseButtonEvent& button) {
  if (button.button >= 1 && button.button <= 8) buttons_ |= SDL_BUTTON(button.button);
  pointerX_ = button.x;
  pointerY_ = button.y;
  post(parent_, kHostMessagePress, 0, 0);
  const uint32_t now = clock_();
  const double dx = double(button.x) - lastX_, dy = double(button.y) - lastY_;
  // Example: after a left press at 1000 ms at (20, 20), a left press at 1400 at (23, 24) is 5
  // pixels away and before 1500, so it is a double click; at (26, 28) the distance is 10 and it is
  // a plain press.
  const bool isDouble = now < doubleClickDeadline_ && button.button == lastButton_ &&
                        int(std::sqrt(dx * dx + dy * dy)) < kDoubleClickPixels;
  const CMouseEvent mouse{button.button, button.x, button.y};
  if (isDouble) {
    frame_->handleDoubleClick(mouse);
  } else {
    frame_->handleMouseDown(mouse);
  }
  lastButton_ = button.button;
  lastX_ = button.x;
  lastY_ = button.y;
  // Each press overwrites the arming, so another button pressed during a left hold ends it, and
  // runDue can rely on lastButton_ being the left button.
  holdArmed_ = button.button == SDL_BUTTON_LEFT;
  holdDeadline_ = now + kHoldDelayMs;
  doubleClickDeadline_ = now + kDoubleClickMs;
  // Wheel presses never pair into double clicks.
  if (button.button == SDL_BUTTON_WHEELUP || button.button == SDL_BUTTON_WHEELDOWN) lastButton_ = -10;
}

void CEventTranslator::released(const SDL_MouseButtonEvent& button) {
  if (button.button >= 1 && button.button <= 8) buttons_ &= uint8_t(~SDL_BUTTON(button.button));
  pointerX_ = button.x;
  pointerY_ = button.y;
  if (dragging_) {
    frame_->handleDragEnd();
    dragging_ = false;
  }
  holdArmed_ = false;
  const CMouseEvent mouse{button.button, button.x, button.y};
  const double dx = double(button.x) - lastX_, dy = double(button.y) - lastY_;
  // A click needs the release to lie within 10 pixels of the last press; the mouse up follows in
  // either case. A drag that comes back close to its start thus gives a drag end, a click and a
  // mouse up.
  if (std::sqrt(dx * dx + dy * dy) < kDoubleClickPixels) frame_->handleClick(mouse);
  frame_->handleMouseUp(mouse);
}

int CEventTranslator::runDue() {
  if (!frame_) return -1;
  uint32_t now = clock_();
  if (holdArmed_ && now > holdDeadline_) {
    frame_->handleMouseHold({lastButton_, lastX_, lastY_});
    // Counted from now, not from the old deadline, so a late loop does not send a burst of holds
    // to catch up.
    holdDeadline_ = now + kHoldIntervalMs;
  }
  // The signed difference keeps the comparison right when the 32-bit clock wraps: a deadline of 5
  // against a clock of 0xFFFFFFFB gives -10, not yet due.
  if (repeatArmed_ && int32_t(now - repeatDeadline_) >= 0) {
    translateKey(repeatKey_);
    repeatDeadline_ = now + kRepeatIntervalMs;
  }
  now = clock_();
  int next = -1;
  // The hold is due once the clock is past its deadline.
  if (holdArmed_) next = int32_t(holdDeadline_ - now) >= 0 ? int(holdDeadline_ - now) + 1 : 0;
  if (repeatArmed_) {
    const int repeat = int32_t(repeatDeadline_ - now) > 0 ? int(repeatDeadline_ - now) : 0;
    next = next < 0 ? repeat : std::min(next, repeat);
  }
  return next;
}

void CEventTranslator::keyCode(int code) { frame_->handleKey(code); }

void CEventTranslator::translateKey(const SDL_KeyboardEvent& key) {
  const SDLKey sym = key.keysym.sym;
  const bool ctrl = key.keysym.mod & KMOD_CTRL;
  const bool alt = key.keysym.mod & KMOD_ALT;
  // Once a backquote has armed it, the sequence takes the next eleven keys, modifiers and repeats
  // included, and compares them only when all are in. A wrong key therefore shows no effect until
  // then, and a new backquote starts over. The keys still go through the switch below.
  if (hiddenArmed_) {
    if (sym == SDLK_BACKQUOTE) {
      hiddenCount_ = 0;
    } else {
      hiddenKeys_[hiddenCount_++] = sym;
      if (hiddenCount_ == 11) {
        hiddenArmed_ = false;
        bool match = true;
        for (int i = 0; i < 11; ++i) match = match && hiddenKeys_[i] == kHiddenSequence[i];
        if (match) frame_->handleHiddenKeySequence(kHiddenSequenceValue);
      }
    }
  }
  switch (sym) {
    case SDLK_RETURN: keyCode(7); break;
    case SDLK_SPACE: keyCode(6); break;
    case SDLK_BACKQUOTE:
      hiddenCount_ = 0;
      hiddenArmed_ = true;
      break;
    case SDLK_d:
      if (alt) {
        resetKeyboard();
        post(host_, kHostMessageAltD, 0, 0);
      }
      break;
    case SDLK_DELETE: keyCode(11); break;
    case SDLK_KP1:
    case SDLK_END: keyCode(5); break;
    case SDLK_KP2:
    case SDLK_DOWN: keyCode(9); break;
    case SDLK_KP3:
    case SDLK_PAGEDOWN: keyCode(3); break;
    case SDLK_KP4:
    // With Ctrl the arrows share the codes of Page Up and Page Down (2 and 3), with Ctrl+Alt those
    // of Home and End (4 and 5).
    case SDLK_LEFT: keyCode(ctrl && alt ? 4 : ctrl ? 2 : 0); break;
    case SDLK_KP6:
    case SDLK_RIGHT: keyCode(ctrl && alt ? 5 : ctrl ? 3 : 1); break;
    case SDLK_KP7:
    case SDLK_HOME: keyCode(4); break;
    case SDLK_KP8:
    case SDLK_UP: keyCode(8); break;
    case SDLK_KP9:
    case SDLK_PAGEUP: keyCode(2); break;
    case SDLK_F1: post(host_, WM_KEYDOWN, VK_F1, 0x003B0001); break;
    case SDLK_F4:
      if (alt) post(host_, WM_DESTROY, 0, 0);
      break;
    default:
      break;
  }
}
