// The view thread's input: SDL events turned into calls on the root frame
// (key codes, presses, clicks, double clicks, holds, drags), the host's few
// messages, the hidden key sequence and the loop's own key repeat.
//
// The events come pushed by the host's GTK thread, so SDL's own state
// (pointer, buttons, modifiers, held keys) never sees them: the loop keeps
// it from the events it dispatches and answers for it.
#pragma once

#include "platform/win/msgloop.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/widget.h"

#include <SDL/SDL.h>

#include <cstdint>
#include <functional>
#include <set>

// What the loop calls; the main frame is the one the view builds.
class CRootFrame {
 public:
  virtual ~CRootFrame() = default;
  virtual void handleKey(int code) = 0;
  virtual void handleMouseDown(const CMouseEvent& event) = 0;
  virtual void handleClick(const CMouseEvent& event) = 0;
  virtual void handleDoubleClick(const CMouseEvent& event) = 0;
  virtual void handleMouseHold(const CMouseEvent& event) = 0;
  virtual void handleMouseUp(const CMouseEvent& event) = 0;
  virtual void handleMouseMove(int x, int y) = 0;
  virtual void handleDrag(int x, int y) = 0;
  virtual void handleDragEnd() = 0;
  // The record stays the loop's; the tick's payload is its tick number.
  virtual void handleTick(int* tick) = 0;
  virtual void handleUserEvent(CUserEvent* event) = 0;
  virtual void handleHiddenKeySequence(int value) = 0;
  // After a resize: the new screen surface and its size, then a redraw.
  virtual void setScreen(SDL_Surface* screen) = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void redrawAll() = 0;
};

// The messages the view posts to its host.
constexpr UINT kHostMessagePress = 2025;
constexpr UINT kHostMessageKeywords = 10002;
constexpr UINT kHostMessagePreserve = 10005;
constexpr UINT kHostMessageStopPreserving = 10006;
constexpr UINT kHostMessageAltD = 10007;
constexpr UINT kHostMessageSelectionChanged = 10102;

class CEventTranslator {
 public:
  using Clock = std::function<uint32_t()>;
  using Poster = std::function<void(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)>;
  // Changes the screen on a resize; null when the mode could not be set.
  using Resizer = std::function<SDL_Surface*(int width, int height)>;

  static constexpr uint32_t kDoubleClickMs = 500;
  static constexpr int kDoubleClickPixels = 10;
  static constexpr uint32_t kHoldDelayMs = 250;
  static constexpr uint32_t kHoldIntervalMs = 30;
  static constexpr uint32_t kRepeatDelayMs = 500;
  static constexpr uint32_t kRepeatIntervalMs = 30;

  // `frame` may be null (the view could not start its video): then only
  // the host's requests are served. `host` gets the host messages;
  // `parent`, the pane that holds the view, the press message.
  CEventTranslator(CRootFrame* frame, HWND host, HWND parent, Poster poster, Clock clock, Resizer resizer);

  // One event; false for SDL_QUIT (the loop then ends).
  bool dispatch(const SDL_Event& event);
  // Runs the hold and the key repeat that are due at `now`; then the
  // milliseconds until the next is due, or -1 when none is armed.
  int runDue();

  // SDL's state as the dispatched events left it.
  uint8_t mouseState(int* x, int* y) const;
  SDLMod modState() const { return modifiers_; }
  void resetKeyboard();

  // The hidden key sequence: eleven symbols, then the value handed on.
  static const SDLKey kHiddenSequence[11];
  static constexpr int kHiddenSequenceValue = 100;
  void disarmHiddenSequence() { hiddenArmed_ = false; }

 private:
  void translateKey(const SDL_KeyboardEvent& key);
  void keyCode(int code);
  void pressed(const SDL_MouseButtonEvent& button);
  void released(const SDL_MouseButtonEvent& button);
  void leaveInnerLoop();
  void post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  CRootFrame* frame_;
  HWND host_;
  HWND parent_;
  Poster poster_;
  Clock clock_;
  Resizer resizer_;

  int lastButton_ = -10;
  int lastX_ = -10;
  int lastY_ = -10;
  uint32_t doubleClickDeadline_ = 0;
  uint32_t holdDeadline_ = 0;
  bool holdArmed_ = false;
  bool dragging_ = false;

  int pointerX_ = 0;
  int pointerY_ = 0;
  uint8_t buttons_ = 0;
  SDLMod modifiers_ = KMOD_NONE;
  std::set<int> keysDown_;

  // The key the loop repeats while it is held.
  bool repeatArmed_ = false;
  SDL_KeyboardEvent repeatKey_{};
  uint32_t repeatDeadline_ = 0;

  bool hiddenArmed_ = false;
  int hiddenCount_ = 0;
  SDLKey hiddenKeys_[11]{};
};
