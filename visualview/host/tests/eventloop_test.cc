#include "visualview/host/eventloop.h"

#include "platform/ui/window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// Logs every call of the loop as one line.
class RecordingFrame : public CRootFrame {
 public:
  std::vector<std::string> calls;

  void handleKey(int code) override { calls.push_back("key " + std::to_string(code)); }
  void handleMouseDown(const CMouseEvent& e) override { calls.push_back("down " + text(e)); }
  void handleClick(const CMouseEvent& e) override { calls.push_back("click " + text(e)); }
  void handleDoubleClick(const CMouseEvent& e) override { calls.push_back("double " + text(e)); }
  void handleMouseHold(const CMouseEvent& e) override { calls.push_back("hold " + text(e)); }
  void handleMouseUp(const CMouseEvent& e) override { calls.push_back("up " + text(e)); }
  void handleMouseMove(int x, int y) override { calls.push_back("move " + xy(x, y)); }
  void handleDrag(int x, int y) override { calls.push_back("drag " + xy(x, y)); }
  void handleDragEnd() override { calls.push_back("dragend"); }
  void handleTick(int* tick) override { calls.push_back("tick " + std::to_string(tick ? *tick : -1)); }
  void handleUserEvent(CUserEvent* e) override { calls.push_back("user " + std::to_string(e->code)); }
  void handleHiddenKeySequence(int value) override { calls.push_back("hidden " + std::to_string(value)); }
  void setScreen(SDL_Surface*) override { calls.push_back("screen"); }
  void setSize(int w, int h) override { calls.push_back("size " + xy(w, h)); }
  void redrawAll() override { calls.push_back("redraw"); }

 private:
  static std::string xy(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
  static std::string text(const CMouseEvent& e) { return std::to_string(e.button) + "@" + xy(e.x, e.y); }
};

struct Posted {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

HWND const kHost = reinterpret_cast<HWND>(intptr_t(0x1001));

class EventLoopTest : public ::testing::Test {
 protected:
  EventLoopTest()
      : translator(&frame, kHost, kHost,
                   [this](HWND h, UINT m, WPARAM w, LPARAM l) { posted.push_back({h, m, w, l}); },
                   [this] { return now; }, nullptr) {}

  void press(int button, int x, int y) { translator.dispatch(buttonEvent(SDL_MOUSEBUTTONDOWN, button, x, y)); }
  void release(int button, int x, int y) { translator.dispatch(buttonEvent(SDL_MOUSEBUTTONUP, button, x, y)); }
  void motion(int x, int y) {
    SDL_Event e{};
    e.motion.type = SDL_MOUSEMOTION;
    e.motion.x = Uint16(x);
    e.motion.y = Uint16(y);
    translator.dispatch(e);
  }
  void key(Uint8 type, SDLKey sym, int mod = KMOD_NONE) {
    SDL_Event e{};
    e.key.type = type;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = SDLMod(mod);
    translator.dispatch(e);
  }
  void type(SDLKey sym, int mod = KMOD_NONE) {
    key(SDL_KEYDOWN, sym, mod);
    key(SDL_KEYUP, sym, mod);
  }
  static SDL_Event buttonEvent(Uint8 type, int button, int x, int y) {
    SDL_Event e{};
    e.button.type = type;
    e.button.button = Uint8(button);
    e.button.x = Uint16(x);
    e.button.y = Uint16(y);
    return e;
  }
  void activate(bool gain, Uint8 state) {
    SDL_Event e{};
    e.active.type = SDL_ACTIVEEVENT;
    e.active.gain = gain;
    e.active.state = state;
    translator.dispatch(e);
  }

  RecordingFrame frame;
  std::vector<Posted> posted;
  uint32_t now = 1000;
  CEventTranslator translator;
};

TEST_F(EventLoopTest, DoubleClicksPairByTimeDistanceAndButton) {
  struct Case {
    const char* name;
    int secondButton;
    int dx;
    uint32_t after;
    const char* second;
  } cases[] = {
      {"9 pixels, 400 ms", 1, 9, 400, "double 1@109,100"},
      {"10 pixels", 1, 10, 400, "down 1@110,100"},
      {"600 ms", 1, 0, 600, "down 1@100,100"},
      {"left then right", 3, 0, 100, "down 3@100,100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame.calls.clear();
    now += 5000;
    press(1, 100, 100);
    release(1, 100, 100);
    now += c.after;
    press(c.secondButton, 100 + c.dx, 100);
    release(c.secondButton, 100 + c.dx, 100);
    ASSERT_EQ(frame.calls.size(), 6u);
    EXPECT_EQ(frame.calls[0], "down 1@100,100");
    EXPECT_EQ(frame.calls[3], c.second);
  }
}

TEST_F(EventLoopTest, WheelPressesNeverPair) {
  for (int i = 0; i < 3; ++i) {
    press(SDL_BUTTON_WHEELDOWN, 50, 50);
    release(SDL_BUTTON_WHEELDOWN, 50, 50);
    now += 20;
  }
  EXPECT_EQ(std::count(frame.calls.begin(), frame.calls.end(), "down 5@50,50"), 3);
  EXPECT_EQ(std::count(frame.calls.begin(), frame.calls.end(), "double 5@50,50"), 0);
}

TEST_F(EventLoopTest, AClickComesBeforeTheReleaseAndOnlyWithinTenPixels) {
  press(1, 10, 10);
  release(1, 19, 10);
  press(3, 100, 100);
  release(3, 110, 100);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"down 1@10,10", "click 1@19,10", "up 1@19,10", "down 3@100,100",
                                                   "up 3@110,100"}));
  // Every press told the pane first.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message, kHostMessagePress);
  EXPECT_EQ(posted[0].hwnd, kHost);
}

TEST_F(EventLoopTest, ADragEndsBeforeTheReleaseAndFocusLossEndsItSilently) {
  press(1, 10, 10);
  motion(40, 10);
  release(1, 40, 10);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"down 1@10,10", "drag 40,10", "dragend", "up 1@40,10"}));
  frame.calls.clear();
  now += 1000;
  press(1, 10, 10);
  motion(40, 10);
  activate(false, SDL_APPINPUTFOCUS);
  release(1, 40, 10);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"down 1@10,10", "drag 40,10", "up 1@40,10"}));
  // Without the button a motion is a move.
  frame.calls.clear();
  motion(5, 6);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"move 5,6"}));
}

TEST_F(EventLoopTest, AHeldLeftPressRepeatsItsHoldAfter250MsEvery30Ms) {
  press(1, 30, 40);
  EXPECT_EQ(translator.runDue(), 251);  // not yet: the next is due past 250 ms
  now += 250;
  EXPECT_EQ(translator.runDue(), 1);
  EXPECT_EQ(std::count(frame.calls.begin(), frame.calls.end(), "hold 1@30,40"), 0);
  now += 1;
  int next = translator.runDue();
  EXPECT_EQ(std::count(frame.calls.begin(), frame.calls.end(), "hold 1@30,40"), 1);
  // The loop sleeps between holds: the next is 30 ms away.
  EXPECT_EQ(next, 31);
  now += 31;
  translator.runDue();
  EXPECT_EQ(std::count(frame.calls.begin(), frame.calls.end(), "hold 1@30,40"), 2);
  release(1, 30, 40);
  EXPECT_EQ(translator.runDue(), -1);
  // A right press arms no hold.
  press(3, 30, 40);
  now += 1000;
  EXPECT_EQ(translator.runDue(), -1);
  EXPECT_EQ(std::count(frame.calls.begin(), frame.calls.end(), "hold 3@30,40"), 0);
}

TEST_F(EventLoopTest, AHeldKeyRepeatsAfter500MsEvery30MsUntilReleased) {
  key(SDL_KEYDOWN, SDLK_RIGHT);
  EXPECT_EQ(translator.runDue(), 500);
  now += 499;
  translator.runDue();
  EXPECT_EQ(frame.calls.size(), 1u);
  now += 1;
  EXPECT_EQ(translator.runDue(), 30);
  now += 30;
  translator.runDue();
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"key 1", "key 1", "key 1"}));
  key(SDL_KEYUP, SDLK_RIGHT);
  EXPECT_EQ(translator.runDue(), -1);
  // A modifier alone does not repeat.
  key(SDL_KEYDOWN, SDLK_LCTRL, KMOD_LCTRL);
  EXPECT_EQ(translator.runDue(), -1);
}

TEST_F(EventLoopTest, KeysBecomeKeyCodes) {
  struct Case {
    SDLKey sym;
    int mod;
    int code;
  } cases[] = {
      {SDLK_RETURN, 0, 7},       {SDLK_SPACE, 0, 6},       {SDLK_DELETE, 0, 11},
      {SDLK_KP1, 0, 5},          {SDLK_END, 0, 5},         {SDLK_KP2, 0, 9},
      {SDLK_DOWN, 0, 9},         {SDLK_KP3, 0, 3},         {SDLK_PAGEDOWN, 0, 3},
      {SDLK_LEFT, 0, 0},         {SDLK_LEFT, KMOD_LCTRL, 2}, {SDLK_KP4, KMOD_RCTRL | KMOD_LALT, 4},
      {SDLK_RIGHT, 0, 1},        {SDLK_KP6, KMOD_LCTRL, 3}, {SDLK_RIGHT, KMOD_LCTRL | KMOD_RALT, 5},
      {SDLK_KP7, 0, 4},          {SDLK_HOME, 0, 4},        {SDLK_KP8, 0, 8},
      {SDLK_UP, 0, 8},           {SDLK_KP9, 0, 2},         {SDLK_PAGEUP, 0, 2},
  };
  for (const Case& c : cases) {
    frame.calls.clear();
    type(c.sym, c.mod);
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"key " + std::to_string(c.code)})) << c.sym << " " << c.mod;
  }
  frame.calls.clear();
  type(SDLK_d);
  type(SDLK_x);
  key(SDL_KEYDOWN, SDLK_MENU);
  EXPECT_TRUE(frame.calls.empty());
  key(SDL_KEYUP, SDLK_MENU);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"key 10"}));
  EXPECT_TRUE(posted.empty());
}

TEST_F(EventLoopTest, HostKeysPostTheirMessages) {
  key(SDL_KEYDOWN, SDLK_LALT, KMOD_LALT);
  key(SDL_KEYDOWN, SDLK_d, KMOD_LALT);
  // SDL's keyboard was reset: no modifier, no repeat.
  EXPECT_EQ(translator.modState(), KMOD_NONE);
  EXPECT_EQ(translator.runDue(), -1);
  type(SDLK_F1);
  type(SDLK_F4);
  type(SDLK_F4, KMOD_LALT);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].message, kHostMessageAltD);
  EXPECT_EQ(posted[1].message, UINT(WM_KEYDOWN));
  EXPECT_EQ(posted[1].wParam, WPARAM(VK_F1));
  EXPECT_EQ(posted[1].lParam, LPARAM(0x003B0001));
  EXPECT_EQ(posted[2].message, UINT(WM_DESTROY));
  for (const Posted& p : posted) EXPECT_EQ(p.hwnd, kHost);
}

TEST_F(EventLoopTest, TheHiddenSequenceMatchesOnlyWhole) {
  type(SDLK_BACKQUOTE);
  for (SDLKey sym : CEventTranslator::kHiddenSequence) type(sym);
  EXPECT_EQ(frame.calls.back(), "hidden 100");
  // Eleven wrong keys disarm it; arrow keys typed meanwhile still move.
  frame.calls.clear();
  type(SDLK_BACKQUOTE);
  for (int i = 0; i < 10; ++i) type(SDLK_q);
  type(SDLK_LEFT);
  for (SDLKey sym : CEventTranslator::kHiddenSequence) type(sym);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"key 0"}));
  // A backquote in the middle starts it again.
  frame.calls.clear();
  type(SDLK_BACKQUOTE);
  type(SDLK_q);
  type(SDLK_BACKQUOTE);
  for (SDLKey sym : CEventTranslator::kHiddenSequence) type(sym);
  EXPECT_EQ(frame.calls, (std::vector<std::string>{"hidden 100"}));
}

TEST_F(EventLoopTest, TheLoopKeepsPointerButtonsAndModifiers) {
  press(1, 12, 34);
  int x = 0, y = 0;
  EXPECT_EQ(translator.mouseState(&x, &y), SDL_BUTTON(1));
  EXPECT_EQ(x, 12);
  EXPECT_EQ(y, 34);
  release(1, 13, 35);
  EXPECT_EQ(translator.mouseState(&x, &y), 0);
  EXPECT_EQ(x, 13);
  key(SDL_KEYDOWN, SDLK_LSHIFT, KMOD_LSHIFT);
  EXPECT_EQ(translator.modState(), KMOD_LSHIFT);
  translator.resetKeyboard();
  EXPECT_EQ(translator.modState(), KMOD_NONE);
}

TEST_F(EventLoopTest, WithoutAFrameOnlyTheQuitCounts) {
  CEventTranslator bare(nullptr, kHost, kHost, nullptr, [this] { return now; }, nullptr);
  SDL_Event e = buttonEvent(SDL_MOUSEBUTTONDOWN, 1, 1, 1);
  EXPECT_TRUE(bare.dispatch(e));
  EXPECT_EQ(bare.runDue(), -1);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  EXPECT_FALSE(bare.dispatch(quit));
  EXPECT_FALSE(translator.dispatch(quit));
}

}  // namespace
