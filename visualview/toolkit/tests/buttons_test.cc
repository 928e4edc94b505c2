/*
 * Drives image buttons through mouse events and checks which picture shows, then measures the
 * frame and shadow that a framed image builds around its picture. Button states are read back from
 * drawn pixels, since each state's picture has a colour of its own. Clicks and holds arrive in a
 * Recorder.
 */
#include "visualview/toolkit/buttons.h"

#include "sdl_fixture.h"
#include "visualview/toolkit/dirtyregion.h"

#include <functional>
#include <string>
#include <vector>

namespace {

class Recorder : public CButtonListener {
 public:
  void clicked(CMouseEvent* event, CDirtyRegion*, CButton* button) override {
    clicks.push_back(event->button);
    last = button;
  }
  void held(CMouseEvent*, CDirtyRegion*, CButton*) override { ++holds; }
  std::vector<int> clicks;
  int holds = 0;
  CButton* last = nullptr;
};

class ButtonTest : public SdlTest {};

// The layer that shows is the only one drawn: each picture has its own colour.
std::string showing(CImageButton& button, SDL_Surface* screen) {
  // Black matches none of the pictures, so a button that draws nothing reads as "none" and not as
  // the state drawn before.
  SDL_FillRect(screen, nullptr, 0);
  SDL_Rect all{0, 0, 640, 480};
  button.drawRect(screen, &all);
  Rgba c = colourOnScreen(screen, button.x(), button.y());
  if (c == rgb(10, 0, 0)) return "normal";
  if (c == rgb(0, 10, 0)) return "hover";
  if (c == rgb(0, 0, 10)) return "pressed";
  return "none";
}

TEST_F(ButtonTest, ImageButtonStates) {
  Recorder recorder;
  CImageButton button(5, 5, 0, filledSurface(40, 24, 10, 0, 0));
  EXPECT_EQ(button.width(), 40);
  EXPECT_EQ(button.height(), 24);
  button.setHoverImage(filledSurface(40, 24, 0, 10, 0));
  button.setPressedImage(filledSurface(40, 24, 0, 0, 10));
  button.setListener(&recorder);
  button.prepare();
  // A second prepare must not add the layers again.
  button.prepare();
  EXPECT_EQ(button.layerCount(), 3u);
  CDirtyRegion region;
  CMouseEvent press{1, 10, 10};
  // The steps run on one button, each from the state the one before left. Entering while disabled
  // leaves no hover behind: after enable the picture is still normal, and a press works without a
  // new enter.
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* shows;
  } steps[] = {
      {"start", [] {}, "normal"},
      {"enter", [&] { button.onMouseEnter(&region); }, "hover"},
      {"press", [&] { button.onMouseDown(&press, &region); }, "pressed"},
      {"release", [&] { button.onMouseUp(&press, &region); }, "hover"},
      {"leave", [&] { button.onMouseLeave(&region); }, "normal"},
      {"disable", [&] { button.disable(); }, "normal"},
      {"enter disabled", [&] { button.onMouseEnter(&region); }, "normal"},
      {"press disabled", [&] { button.onMouseDown(&press, &region); }, "normal"},
      {"enable", [&] { button.enable(); }, "normal"},
      {"press again", [&] { button.onMouseDown(&press, &region); }, "pressed"},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(showing(button, screen), step.shows) << step.what;
  }
  CMouseEvent right{3, 10, 10};
  button.disable();
  button.onClick(&right, &region);
  EXPECT_TRUE(recorder.clicks.empty());
  button.enable();
  button.onClick(&right, &region);
  button.onMouseHold(&press, &region);
  // The click made while disabled is not kept for later, so one entry remains.
  EXPECT_EQ(recorder.clicks, (std::vector<int>{3}));
  EXPECT_EQ(recorder.last, &button);
  EXPECT_EQ(recorder.holds, 1);
}

// Without a hover picture the button falls back on the normal one, both on enter and after
// release.
TEST_F(ButtonTest, OnlyAPressedPicture) {
  CImageButton button(0, 0, 0, filledSurface(10, 10, 10, 0, 0));
  button.setPressedImage(filledSurface(10, 10, 0, 0, 10));
  button.prepare();
  CDirtyRegion region;
  CMouseEvent press{1, 1, 1};
  button.onMouseEnter(&region);
  EXPECT_EQ(showing(button, screen), "normal");
  button.onMouseDown(&press, &region);
  EXPECT_EQ(showing(button, screen), "pressed");
  button.onMouseUp(&press, &region);
  EXPECT_EQ(showing(button, screen), "normal");
  button.onMouseLeave(&region);
  EXPECT_EQ(showing(button, screen), "normal");
}

TEST_F(ButtonTest, FramingWithAndWithoutShadow) {
  // The frame adds 2 pixels on each side: 100 by 80 becomes 104 by 84. The shadow then adds 2 at
  // the left and top and 6 at the right and bottom, giving 112 by 92. The picture 16 pixels wide
  // gets no shadow, so its layer ends at the frame, 20 by 84.
  struct Case {
    int w, h, width, height;
    SDL_Rect frame;
    int pictureAt;
  } cases[] = {
      {100, 80, 112, 92, {2, 2, 104, 84}, 4},
      {16, 80, 20, 84, {0, 0, 20, 84}, 2},
  };
  for (const Case& c : cases) {
    CFramedImage framed(2, 0, 0, 0);
    framed.setFrameColour(0, 0, 200);
    framed.setImage(filledSurface(c.w, c.h, 200, 0, 0));
    ASSERT_EQ(framed.layerCount(), 1u);
    SDL_Surface* s = framed.layerSurface(0);
    EXPECT_EQ(s->w, c.width);
    EXPECT_EQ(s->h, c.height);
    EXPECT_EQ(framed.width(), c.width);
    EXPECT_EQ(pixelAt(s, c.frame.x, c.frame.y), rgb(0, 0, 200));
    EXPECT_EQ(pixelAt(s, c.frame.x + c.frame.w - 1, c.frame.y + c.frame.h - 1), rgb(0, 0, 200));
    EXPECT_EQ(pixelAt(s, c.pictureAt, c.pictureAt), rgb(200, 0, 0));
    EXPECT_EQ(pixelAt(s, c.pictureAt + c.w - 1, c.pictureAt + c.h - 1), rgb(200, 0, 0));
    EXPECT_EQ(pixelAt(s, c.pictureAt - 1, c.pictureAt), rgb(0, 0, 200));
  }
  // The shadow: strongest beside the frame at the right, a faint halo at the top left.
  CFramedImage framed(2, 0, 0, 0);
  framed.setImage(filledSurface(100, 80, 200, 0, 0));
  SDL_Surface* s = framed.layerSurface(0);
  EXPECT_EQ(pixelAt(s, 0, 0).a, 0);
  EXPECT_EQ(pixelAt(s, 1, 7).a, 20);
  // The frame ends at column 105 and row 85, so column 106 and row 86 are the first of the shadow,
  // which has faded to 6 at column 111, the last.
  EXPECT_EQ(pixelAt(s, 106, 40).a, 202);
  EXPECT_EQ(pixelAt(s, 111, 40).a, 6);
  EXPECT_EQ(pixelAt(s, 50, 86).a, 204);
  EXPECT_EQ(opaque(pixelAt(s, 106, 40)), rgb(0, 0, 0));
}

}  // namespace
