// The interfaces between the channel bar, the container that shows its
// current pane and the four channel panes.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/ui/wingdi.h"
#include "viewer/panes/availablesources.h"

#include <string>

// What the panes and the container ask of the channel bar.
class CChannelBar {
 public:
  virtual void showPane() = 0;
  // False when the shown pane refuses to close.
  virtual bool hidePane() = 0;
  // Starts the administration program, on `page` when one is named.
  virtual void openSettings(std::string page) = 0;

 protected:
  ~CChannelBar() = default;
};

// One pane of the channel bar. A pane is made with new and deletes itself
// on its window's final message.
class CChannelPane {
 public:
  virtual ~CChannelPane() = default;
  virtual bool create(HWND container, COLORREF background) = 0;
  virtual std::string getTitle() = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual bool isEnabled() = 0;
  virtual void terminate() = 0;
  virtual void setAvailableSources(const AvailableSources& sources) = 0;
  virtual void setFocus() = 0;
  // Kept for the slot order; nothing calls it.
  virtual void reserved(int, int) {}
  virtual void adjustRect(RECT&) {}
  virtual bool canHide() { return true; }
  virtual HWND getPaneWindow() = 0;
};

// Fills the clip box of `dc` with `colour`; the panes' erase handling.
void fillClipBox(HDC dc, COLORREF colour);
