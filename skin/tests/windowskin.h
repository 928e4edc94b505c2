// The skin of the window tests: a frame with caption and caption buttons,
// a layered window and a child window, with their bitmaps.
#pragma once

#include "skin/kivelwindow.h"
#include "skintest.h"

#include <string>
#include <vector>

namespace skintest {

// A window bound to a window skin, recording its commands and closing.
class Host : public CWindowImpl<Host>, public Kivels::CKivelWindow<Host> {
 public:
  DECLARE_WND_CLASS("SkinTestHost")
  Host(const std::string& component, const std::string& window, Kivels::CKivel* skin)
      : Kivels::CKivelWindow<Host>(component, window, skin) {}
  // A window still open goes here, before the members and both bases, so messages sent during its
  // destruction still find `commands` and `closed` alive.
  ~Host() override {
    if (m_hWnd) DestroyWindow();
  }
  std::vector<WPARAM> commands;
  bool closed = false;

  BEGIN_MSG_MAP(Host)
    MESSAGE_HANDLER(WM_COMMAND, OnCommand)
    MESSAGE_HANDLER(WM_CLOSE, OnClose)
    CHAIN_MSG_MAP(Kivels::CKivelWindow<Host>)
  END_MSG_MAP()

 private:
  // The handled flag stays as the message map set it, which in ATL means handled, so WM_COMMAND
  // stops here and the chained skin map does not see it. The whole WPARAM is kept: the identifier
  // sits in the low word, a notification code would show in the high word.
  LRESULT OnCommand(UINT, WPARAM w, LPARAM, BOOL&) {
    commands.push_back(w);
    return 0;
  }
  // `closed` is set before the destruction, so it already holds for whatever that sends. Only the
  // window goes; the Host object stays for the test to ask.
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&) {
    closed = true;
    DestroyWindow();
    return 0;
  }
};

// wm_test waits for kClose on the screen before it clicks, so it has to differ from the frame
// around the buttons. kCaption has to equal the caption's back-color, which skinText() spells out
// as '200,40,40'.
constexpr Rgb kFrame{30, 60, 120}, kCaption{200, 40, 40}, kClose{250, 250, 0};

// The frame: 12-pixel sides, a 30-pixel top; the top-left corner's first
// pixel is a hole, so the shape is no plain rectangle.
inline Picture framePicture() {
  Picture p(60, 60, kFrame);
  p.at(0, 0) = kMagenta;
  p.fill(0, 0, 60, 2, Rgb{10, 10, 10});
  // The dark strip above covers rows 0 and 1, corner included, so the hole is put in after it.
  p.at(0, 0) = kMagenta;
  return p;
}

inline Picture buttonPicture() {
  Picture p(48, 40);
  // Three cells of 16 x 14 side by side, in the order of the segments n, p and s in skinText(): a
  // button is yellow when normal, green when pressed and blue when selected.
  p.fill(0, 0, 16, 14, kClose);
  p.fill(16, 0, 32, 14, Rgb{0, 250, 0});
  p.fill(32, 0, 48, 14, Rgb{0, 0, 250});
  // The launcher's background: a 100 x 26 bar with its right end a hole.
  return p;
}

inline Picture layeredPicture() {
  Picture p(100, 40);
  p.fill(0, 0, 80, 40, Rgb{0, 120, 0});
  return p;
}

// Negative left and right edges count from the window's right side: in a window 300 wide, -90 to
// -74 becomes 210 to 226.
inline std::string pos(int l, int t, int r, int b) {
  return "<position left='" + std::to_string(l) + "' top='" + std::to_string(t) + "' right='" + std::to_string(r) +
         "' bottom='" + std::to_string(b) + "'/>";
}

// Parts are linked by name: a window names its controls, a picture control names a resource and
// its segments, so a renamed item has to change at both ends. The three caption buttons share the
// control 'close' and differ by place only.
inline std::string skinText() {
  const std::string states = "<states><normal segment='n'/><pressed segment='p'/><selected segment='s'/></states>";
  return description(
      "<component name='app'>"
      "<window name='main' type='frame' background-color='240,240,240'><border control='border'/>"
      "<caption control='caption'>" + pos(16, 6, -100, 26) + "</caption>"
      "<close control='close'>" + pos(-30, 8, -14, 22) + "</close>"
      "<maximize control='close'>" + pos(-70, 8, -54, 22) + "</maximize>"
      "<minimize control='close'>" + pos(-90, 8, -74, 22) + "</minimize></window>"
      "<window name='float' type='layered' transparency='255'><image control='back'/></window>"
      "<window name='pane' type='child' background-color='0,0,80'>"
      "<element name='go' control='command'>" + pos(10, 10, 26, 24) + "</element></window>"
      "</component>",
      "<border name='border' resource='f' sizeable='true'><segments><top-left segment='tl'/><top segment='t'/>"
      "<top-right segment='tr'/><left segment='l'/><right segment='r'/><bottom-left segment='bl'/>"
      "<bottom segment='b'/><bottom-right segment='br'/></segments></border>"
      "<image-button name='close' resource='k'>" + states + "</image-button>"
      "<image-button name='command' resource='k' command-id='32772'>" + states + "</image-button>"
      "<image name='back' resource='g' segment='all'/>"
      "<text-area name='caption'><font text-color='255,255,255' back-color='200,40,40' back-fill='true' "
      "point-size='10'/><default-text>start</default-text></text-area>",
      "<resource name='f' location='f.bmp' transparency-color='255,0,255'>"
      "<segment name='tl'><area left='0' top='0' right='20' bottom='30'/></segment>"
      "<segment name='t'><area left='20' top='0' right='40' bottom='30'/></segment>"
      "<segment name='tr'><area left='40' top='0' right='60' bottom='30'/></segment>"
      "<segment name='l'><area left='0' top='30' right='12' bottom='40'/></segment>"
      "<segment name='r'><area left='48' top='30' right='60' bottom='40'/></segment>"
      "<segment name='bl'><area left='0' top='48' right='20' bottom='60'/></segment>"
      "<segment name='b'><area left='20' top='48' right='40' bottom='60'/></segment>"
      "<segment name='br'><area left='40' top='48' right='60' bottom='60'/></segment></resource>"
      "<resource name='k' location='k.bmp' transparency-color='255,0,255'>"
      "<segment name='n'><area left='0' top='0' right='16' bottom='14'/></segment>"
      "<segment name='p'><area left='16' top='0' right='32' bottom='14'/></segment>"
      "<segment name='s'><area left='32' top='0' right='48' bottom='14'/></segment></resource>"
      "<resource name='g' location='g.bmp' transparency-color='255,0,255'>"
      "<segment name='all'><area left='0' top='0' right='100' bottom='40'/></segment></resource>");
}

// Writes the skin "s" into `skins`.
inline void writeWindowSkin(SkinsFolder& skins) {
  // The file names are those in the location attributes of skinText(), and the folder name is what
  // CKivel::load() is given.
  skins.picture("s/f.bmp", framePicture());
  skins.picture("s/k.bmp", buttonPicture());
  skins.picture("s/g.bmp", layeredPicture());
  skins.write("s/skin.xml", skinText());
}

}  // namespace skintest
