// Components and window skins without a display: parsing, layout, hit
// tests, painting order, presses, the frame's shape and the layered drag.
#include "skintest.h"

#include "platform/ui/nonclient.h"
#include "platform/ui/sysmenu.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace Kivels;
using namespace skintest;

namespace {

// f.bmp: a 60 x 60 frame (20-pixel corners and edges); b.bmp: button faces
// red, green, blue of 4 x 3; a picture "pic" of 10 x 10 yellow.
Picture framePicture(bool notch) {
  Picture p(80, 60, Rgb{30, 30, 90});
  if (notch) {
    // The bottom 20 rows of the bottom pieces are holes but for a 2-pixel
    // strip at the left: the shape's lowest band is that thin strip.
    p.fill(0, 40, 60, 60, kMagenta);
    // This fill has to come after the magenta one, which would otherwise wipe the strip out. It
    // falls in the lower half of the 40-row bottom-left piece.
    p.fill(0, 40, 2, 60, Rgb{30, 30, 90});
  }
  return p;
}

// The bottom pieces are 40 high and start at row 20, so they share rows 20 to 39 of the sheet with
// the side pieces and also take in rows 40 to 59, which `framePicture` can cut away.
std::string frameResource() {
  return "<resource name='f' location='f.bmp' transparency-color='255,0,255'>"
         "<segment name='tl'><area left='0' top='0' right='20' bottom='20'/></segment>"
         "<segment name='t'><area left='20' top='0' right='40' bottom='20'/></segment>"
         "<segment name='tr'><area left='40' top='0' right='60' bottom='20'/></segment>"
         "<segment name='l'><area left='0' top='20' right='20' bottom='40'/></segment>"
         "<segment name='r'><area left='40' top='20' right='60' bottom='40'/></segment>"
         "<segment name='bl'><area left='0' top='20' right='20' bottom='60'/></segment>"
         "<segment name='b'><area left='20' top='20' right='40' bottom='60'/></segment>"
         "<segment name='br'><area left='40' top='20' right='60' bottom='60'/></segment>"
         "</resource>"
         "<resource name='b' location='b.bmp' transparency-color='255,0,255'>"
         "<segment name='n'><area left='0' top='0' right='4' bottom='3'/></segment>"
         "<segment name='p'><area left='4' top='0' right='8' bottom='3'/></segment>"
         "<segment name='s'><area left='8' top='0' right='12' bottom='3'/></segment>"
         "<segment name='pic'><area left='12' top='0' right='22' bottom='10'/></segment>"
         "</resource>";
}

// "red" and "green" are plain images cut from the button's normal and pressed faces, so a pixel's
// colour tells which element was painted, without a button state being involved.
std::string controls() {
  return "<border name='border' resource='f' sizeable='true'><segments><top-left segment='tl'/><top segment='t'/>"
         "<top-right segment='tr'/><left segment='l'/><right segment='r'/><bottom-left segment='bl'/>"
         "<bottom segment='b'/><bottom-right segment='br'/></segments></border>"
         "<image-button name='button' resource='b' command-id='32772'><states><normal segment='n'/>"
         "<pressed segment='p'/><selected segment='s'/></states></image-button>"
         "<image name='pic' resource='b' segment='pic'/>"
         "<image name='red' resource='b' segment='n'/><image name='green' resource='b' segment='p'/>"
         "<text-area name='text'><font transparent='true'/></text-area>";
}

Picture buttonPicture() {
  Picture p(22, 10);
  p.fill(0, 0, 4, 3, Rgb{255, 0, 0});
  p.fill(4, 0, 8, 3, Rgb{0, 255, 0});
  p.fill(8, 0, 12, 3, Rgb{0, 0, 255});
  p.fill(12, 0, 22, 10, Rgb{255, 255, 0});
  return p;
}

// Negative values go into the text as they are and count from the far edge. An int cannot carry
// "-0", the far edge itself, so tests that need it write the position out by hand.
std::string pos(int l, int t, int r, int b) {
  return "<position left='" + std::to_string(l) + "' top='" + std::to_string(t) + "' right='" + std::to_string(r) +
         "' bottom='" + std::to_string(b) + "'/>";
}

class ComponentTest : public ::testing::Test {
 protected:
  // Makes a new `CKivel`, which ends the pointers taken from the one before. The check is an
  // EXPECT because an ASSERT cannot stand in a function that returns a value.
  CKivel& load(const std::string& components, bool notch = false) {
    skins_.picture("s/f.bmp", framePicture(notch));
    skins_.picture("s/b.bmp", buttonPicture());
    skins_.write("s/skin.xml", description(components, controls(), frameResource()));
    skin_ = std::make_unique<CKivel>(skins_.root());
    EXPECT_TRUE(skin_->load("s"));
    return *skin_;
  }
  // Answers with the set's own window skin, with no window behind it; tests about real windows ask
  // `getWindowComponent` instead. The skin keeps ownership, so callers do not delete the result.
  CKivelComponent* window(const char* component, const char* name) {
    CKivelComponentSet* set = skin_->getComponentSet(component);
    return set ? set->getComponent(name) : nullptr;
  }
  SkinsFolder skins_;
  std::unique_ptr<CKivel> skin_;
};

TEST_F(ComponentTest, UnknownTypeAndFrameWithoutBorderAreParseErrors) {
  // "Frame" with a capital is no known type, so case matters in type names. The load succeeds with
  // both broken components present, because a component is built when it is first asked for.
  load("<component name='odd'><window name='w' type='Frame'/></component>"
       "<component name='bare'><window name='w' type='frame'/></component>"
       "<component name='fine'><window name='w' type='child'/></component>");
  EXPECT_THROW(skin_->getComponentSet("odd"), CKivelParseException);
  EXPECT_THROW(skin_->getComponentSet("bare"), CKivelParseException);
  ASSERT_NE(skin_->getComponentSet("fine"), nullptr);
  EXPECT_EQ(skin_->getComponentSet("fine")->getComponent("nothing"), nullptr);
  EXPECT_EQ(skin_->getComponentSet("missing"), nullptr);
}

TEST_F(ComponentTest, PositionsCountMinusValuesFromTheFarEdge) {
  load("<component name='c'><window name='w' type='child'>"
       "<element name='a' control='pic'><position left='10' top='-0' right='-10' bottom=' -0 '/></element>"
       "<element name='b' control='pic'><position left='x' top='2' right='3'/></element>"
       "<element name='c' control='pic'><position left='-200' top='1' right='0' bottom='1'/></element>"
       "<element name='d' control='pic'><position left='-10' top='0' right='-0' bottom='10'/></element>"
       "</window></component>");
  CKivelComponent* w = window("c", "w");
  ASSERT_NE(w, nullptr);
  // In this 200 x 50 window "a" gets right 200 - 10 = 190, and "-0" gives the bottom edge, 50,
  // even with blanks around it. The minus has to come from the text, since the number zero would
  // lose it.
  w->layout(SIZE{200, 50});
  const RECT a = w->getElementPosition("a");
  EXPECT_EQ(a.left, 10);
  EXPECT_EQ(a.top, 50);
  EXPECT_EQ(a.right, 190);
  EXPECT_EQ(a.bottom, 50);
  const RECT b = w->getElementPosition("b");  // lacks bottom: empty
  EXPECT_EQ(b.left + b.top + b.right + b.bottom, 0);
  EXPECT_EQ(w->getElementPosition("c").left, 0);
  EXPECT_EQ(w->getElementPosition("d").left, 190);
  EXPECT_EQ(w->getElementPosition("d").right, 200);
  EXPECT_EQ(w->findElement("a")->getRect().right, 190);
  EXPECT_EQ(w->findElement("zz"), nullptr);
  EXPECT_NE(w->getXmlElement(), nullptr);
}

TEST_F(ComponentTest, FrameHitTestOrderAndFirstNameWinsLastPaintsOnTop) {
  load("<component name='c'><window name='w' type='frame'><border control='border'/>"
       "<close control='button'>" + pos(-30, 5, -20, 15) + "</close>"
       "<caption control='text'><position left='0' top='0' right='-0' bottom='20'/></caption>"
       "<element name='a-red' control='red'>" + pos(40, 5, 44, 8) + "</element>"
       "<element name='b-green' control='green'>" + pos(42, 5, 46, 8) + "</element>"
       "<element name='c-button' control='button'>" + pos(60, 5, 64, 8) + "</element>"
       "</window></component>");
  CKivelComponent* w = window("c", "w");
  ASSERT_NE(w, nullptr);
  // At width 200 the close button spans 170 to 180, inside the caption, and the caption covers the
  // border's top 20 rows. The first three probes thus fall on several parts at once and show which
  // one answers.
  w->layout(SIZE{200, 100});
  EXPECT_EQ(w->hitTest(nullptr, POINT{175, 10}), int(HTCLOSE));   // close over caption
  EXPECT_EQ(w->hitTest(nullptr, POINT{43, 6}), int(HTOBJECT));    // element over caption
  EXPECT_EQ(w->hitTest(nullptr, POINT{100, 10}), int(HTCAPTION)); // caption over border
  EXPECT_EQ(w->hitTest(nullptr, POINT{5, 50}), int(HTLEFT));
  EXPECT_EQ(w->hitTest(nullptr, POINT{100, 50}), int(HTNOWHERE));
  // Overlap at x 42, 43: green (the later name) is painted on top.
  Surface s(200, 100);
  w->paint(nullptr, s.dc());
  EXPECT_EQ(s.at(41, 6), RGB(255, 0, 0));
  EXPECT_EQ(s.at(43, 6), RGB(0, 255, 0));
  // The press goes to the first name hit: a press on c-button presses it.
  EXPECT_TRUE(w->buttonDown(nullptr, POINT{61, 6}, int(HTOBJECT)));
  auto* button = static_cast<CKivelImageButton*>(w->findElement("c-button"));
  EXPECT_EQ(button->getCurrentStateName(), "pressed");
  EXPECT_FALSE(w->buttonDown(nullptr, POINT{100, 50}, int(HTOBJECT)));
  // A press on the border is not taken, so the mix-in leaves the message to the window's default
  // handling.
  EXPECT_FALSE(w->buttonDown(nullptr, POINT{5, 50}, int(HTLEFT)));
}

TEST_F(ComponentTest, ChildGivesTheClickToThePictureUnderATextArea) {
  load("<component name='c'><window name='w' type='child'>"
       "<element name='a-text' control='text'>" + pos(0, 0, 50, 50) + "</element>"
       "<element name='z-button' control='button'>" + pos(10, 10, 14, 13) + "</element>"
       "</window></component>");
  CKivelComponent* w = window("c", "w");
  ASSERT_NE(w, nullptr);
  // The text area covers the whole window and its name sorts before the button's. A search that
  // stopped at the first element hit would give the press to the text; it has to go on to the
  // button.
  w->layout(SIZE{50, 50});
  EXPECT_EQ(w->hitTest(nullptr, POINT{11, 11}), int(HTCLIENT));
  EXPECT_EQ(w->hitTest(nullptr, POINT{30, 30}), int(HTCLIENT));  // the text area
  EXPECT_EQ(w->hitTest(nullptr, POINT{60, 60}), int(HTNOWHERE));
  EXPECT_TRUE(w->buttonDown(nullptr, POINT{11, 11}, 0));
  EXPECT_EQ(static_cast<CKivelImageButton*>(w->findElement("z-button"))->getCurrentStateName(), "pressed");
}

TEST_F(ComponentTest, LayeredHitTestsAndAlpha) {
  load("<component name='c'>"
       "<window name='plain' type='layered'><image control='pic'/><close control='button'>" + pos(0, 0, 4, 3) +
       "</close><element name='e' control='red'>" + pos(10, 0, 14, 3) + "</element></window>"
       "<window name='bad' type='layered' transparency='abc'/>"
       "<window name='wide' type='layered' transparency='300' black-transparent-color-key='TRUE'/>"
       "</component>");
  auto* plain = dynamic_cast<CKivelLayeredComponent*>(window("c", "plain"));
  ASSERT_NE(plain, nullptr);
  // 175 is the alpha without a `transparency` attribute, and text that is no number gives the
  // same. 300 is not capped: its low byte is what the test looks at, 300 - 256 = 44.
  EXPECT_EQ(plain->getAlpha(), 175);
  EXPECT_EQ(dynamic_cast<CKivelLayeredComponent*>(window("c", "bad"))->getAlpha(), 175);
  EXPECT_EQ(dynamic_cast<CKivelLayeredComponent*>(window("c", "wide"))->getAlpha() & 0xFF, 44);
  plain->layout(SIZE{40, 20});
  EXPECT_EQ(plain->hitTest(nullptr, POINT{1, 1}), int(HTCLOSE));
  EXPECT_EQ(plain->hitTest(nullptr, POINT{11, 1}), int(HTOBJECT));
  // This point is on no button or element and also outside the 10 x 10 background picture; a
  // layered skin still answers HTCAPTION there.
  EXPECT_EQ(plain->hitTest(nullptr, POINT{30, 15}), int(HTCAPTION));
  // The composed picture: background at the origin, key from its resource.
  COLORREF key = 0;
  // The caller owns the composed bitmap. It is taken out of the memory DC before it is deleted,
  // because GDI does not delete a bitmap that is still selected.
  HBITMAP composed = plain->compose(&key);
  EXPECT_EQ(key, RGB(255, 0, 255));
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, composed);
  EXPECT_EQ(GetPixel(mem, 5, 5), RGB(255, 255, 0));
  EXPECT_EQ(GetPixel(mem, 11, 1), RGB(255, 0, 0));
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(composed);
}

// Records what the layered skin sends its window.
std::vector<UINT> gSeen;
// The window procedure is a plain function and reaches the skin under test through this pointer.
// While it is null, presses go to the default handling.
CKivelComponent* gLayered = nullptr;
POINT gDragPoint{};
// Notes the message first, then offers a non-client press to the skin; one that is taken skips the
// default handling. The POINT sent with WM_USER + 50 is copied at once, as its memory belongs to
// the sender.
LRESULT recordingProc(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
  gSeen.push_back(m);
  if (m == WM_USER + 50 && l) gDragPoint = *reinterpret_cast<POINT*>(l);
  if (m == WM_NCLBUTTONDOWN && gLayered &&
      gLayered->buttonDown(hwnd, POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)}, int(w)))
    return 0;
  return DefWindowProcW(hwnd, m, w, l);
}

TEST_F(ComponentTest, PressThenMoveOnALayeredSkinSends1074AndStartsTheMove) {
  load("<component name='c'><window name='w' type='layered'>"
       "<element name='e' control='button'>" + pos(10, 0, 14, 3) + "</element></window></component>");
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &recordingProc;
  wc.lpszClassName = "SkinTestRecording";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_LAYERED, "SkinTestRecording", "", WS_POPUP, 0, 0, 40, 20, HWND_MESSAGE,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  CKivelComponent* w = skin_->getComponentSet("c")->getWindowComponent("w", hwnd);
  ASSERT_NE(w, nullptr);
  gLayered = w;
  w->layout(SIZE{40, 20});
  const POINT origin = windowOrigin(hwnd);
  // Presses on a top-level window come in screen coordinates, so the window's origin is added to
  // the element's point 11, 1.
  const POINT onElement{origin.x + 11, origin.y + 1};
  EXPECT_TRUE(w->buttonDown(hwnd, onElement, int(HTOBJECT)));
  EXPECT_TRUE(static_cast<CKivelLayeredComponent*>(w)->isPressed());
  // Clears what creation and the press left, so the checks see what `beginDrag` itself causes.
  // WM_USER + 50 is 1024 + 50 = 1074.
  gSeen.clear();
  w->beginDrag(hwnd);
  // Reset as soon as the drag is over: the pointer is global and would outlive the skin, which the
  // fixture frees.
  gLayered = nullptr;
  EXPECT_NE(std::find(gSeen.begin(), gSeen.end(), WM_USER + 50), gSeen.end());
  EXPECT_NE(std::find(gSeen.begin(), gSeen.end(), WM_ENTERSIZEMOVE), gSeen.end());
  EXPECT_FALSE(static_cast<CKivelLayeredComponent*>(w)->isDragging());
  // The element got the press and no release.
  EXPECT_EQ(static_cast<CKivelImageButton*>(w->findElement("e"))->getCurrentStateName(), "pressed");
  // A second move while still pressed starts no second drag.
  gSeen.clear();
  // The release comes first; neither it nor the `beginDrag` after it sends the window a message.
  w->buttonUp(hwnd, POINT{0, 0}, int(HTCAPTION));
  w->beginDrag(hwnd);
  EXPECT_TRUE(gSeen.empty());
  DestroyWindow(hwnd);
}

TEST_F(ComponentTest, FrameWithoutMinimizeGreysItInTheWindowMenu) {
  load("<component name='c'><window name='w' type='frame'><border control='border'/>"
       "<maximize control='button'>" + pos(0, 0, 4, 3) + "</maximize></window></component>");
  auto* frame = dynamic_cast<CKivelFrameComponent*>(window("c", "w"));
  ASSERT_NE(frame, nullptr);
  HWND hwnd = plainWindow();
  HMENU menu = frame->prepareSystemMenu(hwnd);
  ASSERT_NE(menu, nullptr);
  // The frame has a maximize button and no minimize button, so minimize is greyed. It has no close
  // button either, yet close stays enabled.
  EXPECT_TRUE(GetMenuState(menu, SC_MINIMIZE, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_FALSE(GetMenuState(menu, SC_MAXIMIZE, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_FALSE(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
  DestroyWindow(hwnd);
}

// What the "SKN" logs gained since the mark was taken: earlier runs (a
// repeated test, an earlier process) leave their lines behind.
class SkinLogs {
 public:
  // The mark is taken at construction, so make the object before the work whose lines are wanted.
  SkinLogs() { read(&sizes_); }
  std::string added() {
    std::string all;
    read(nullptr, &all);
    return all;
  }

 private:
  // One pass with two uses: `sizes` records how long the logs are, `text` collects what lies
  // beyond the recorded lengths. A folder that cannot be opened gives no names and so no text.
  void read(std::map<std::string, size_t>* sizes, std::string* text = nullptr) {
    const std::string folder = getDefaultLogDirectory();
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("SKN", 0) == 0) names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::ifstream in(folder + "/" + name);
      std::string content(std::istreambuf_iterator<char>(in), {});
      if (sizes) (*sizes)[name] = content.size();
      if (!text) continue;
      auto seen = sizes_.find(name);
      // A log unknown at the mark counts from 0. The `min` keeps the start inside a file that has
      // shrunk, as `substr` throws past the end: 500 seen and 120 now starts at 120 and adds
      // nothing.
      const size_t from = seen == sizes_.end() ? 0 : std::min(seen->second, content.size());
      *text += content.substr(from);
    }
  }
  std::map<std::string, size_t> sizes_;
};

TEST_F(ComponentTest, ScaledFrameWritesTheMismatchLineWhenTheBoxDiffers) {
  ASSERT_TRUE(createDirectories(getDefaultLogDirectory()));
  SkinLogs logs;
  load("<component name='c'><window name='viewer' type='frame'><border control='border'/></window></component>",
       true);
  auto* frame = dynamic_cast<CKivelFrameComponent*>(window("c", "viewer"));
  ASSERT_NE(frame, nullptr);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The frame's region is made for the work area, so asking for that very size must give a
  // matching box and write no mismatch line.
  const SIZE full{work.right - work.left, work.bottom - work.top};
  EXPECT_EQ(frame->getRegionSize().cx, full.cx);
  EXPECT_EQ(frame->getRegionSize().cy, full.cy);
  HRGN same = frame->getRegion(full);
  ASSERT_NE(same, nullptr);
  DeleteObject(same);
  EXPECT_EQ(logs.added().find("Sizes DO NOT MATCH!!"), std::string::npos);
  // Scaled down, the thin bottom strip vanishes and the box is lower.
  HRGN scaled = frame->getRegion(SIZE{200, 100});
  ASSERT_NE(scaled, nullptr);
  RECT box;
  GetRgnBox(scaled, &box);
  DeleteObject(scaled);
  // Guards the premise: if the thin strip survived the scaling, the box would be 100 high and
  // there would be no line to look for.
  ASSERT_LT(box.bottom, 100);
  // The box is measured and not written as fixed numbers, because the scaling starts from the work
  // area, which differs between displays.
  const std::string line = "(viewer) size: cx=200 cy=100 destSize: cx=" + std::to_string(box.right - box.left) +
                           " cy=" + std::to_string(box.bottom - box.top) + " Sizes DO NOT MATCH!!\n";
  EXPECT_NE(logs.added().find(line), std::string::npos) << logs.added();
}

// Mend: windows bound to one window skin keep their own layout and state.
TEST_F(ComponentTest, EachWindowHasItsOwnLayoutAndPressState) {
  // Left -10 and right -6 put the button at 90 to 94 in the 100-pixel window and at 30 to 34 in
  // the 40-pixel one. With a shared layout the second `layout` would move the first window's
  // button too.
  load("<component name='c'><window name='w' type='child'>"
       "<element name='e' control='button'>" + pos(-10, 0, -6, 3) + "</element></window></component>");
  CKivelComponentSet* set = skin_->getComponentSet("c");
  HWND one = plainWindow(), two = plainWindow();
  CKivelComponent* a = set->getWindowComponent("w", one);
  CKivelComponent* b = set->getWindowComponent("w", two);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(set->getWindowComponent("w", one), a);
  a->layout(SIZE{100, 50});
  b->layout(SIZE{40, 20});
  EXPECT_EQ(a->findElement("e")->getRect().left, 90);
  EXPECT_EQ(b->findElement("e")->getRect().left, 30);
  EXPECT_EQ(a->hitTest(one, POINT{91, 1}), int(HTCLIENT));
  EXPECT_EQ(b->hitTest(two, POINT{91, 1}), int(HTNOWHERE));
  EXPECT_EQ(b->hitTest(two, POINT{31, 1}), int(HTCLIENT));
  EXPECT_TRUE(a->buttonDown(one, POINT{91, 1}, 0));
  EXPECT_EQ(static_cast<CKivelImageButton*>(a->findElement("e"))->getCurrentStateName(), "pressed");
  EXPECT_NE(static_cast<CKivelImageButton*>(b->findElement("e"))->getCurrentStateName(), "pressed");
  set->releaseWindow(one);
  EXPECT_NE(set->getWindowComponent("w", two), nullptr);
  DestroyWindow(one);
  DestroyWindow(two);
}

}  // namespace
