// Text on the view: one line (cut with an ellipsis at a maximum width) or
// a word-wrapped block in a fixed box, each with a link variant that shows
// the hand cursor and a hover colour and opens its target on a left click.
#pragma once

#include "visualview/toolkit/container.h"
#include "visualview/toolkit/fonts.h"

#include <string>

// Where links go: the desktop's shell behind the view. Tests put a
// recording one in its place.
class CViewShell {
 public:
  virtual ~CViewShell() = default;
  // A document opened with its default handler; false on failure.
  virtual bool openDocument(const std::string& path) = 0;
  // The file manager showing the document.
  virtual void exploreDocument(const std::string& path) = 0;
  // A web or mail address.
  virtual void openAddress(const std::string& address) = 0;
  virtual void showError(const std::string& text) = 0;
};
CViewShell& viewShell();
// Null puts the desktop's shell back.
void setViewShell(CViewShell* shell);

// Opens a link target "scheme://rest": "file", "explore", "qevent" (only
// "USER_EVENT_SHOW_TIME_NAVIGATOR"); web and mail addresses ("http",
// "https", "mailto") whole, a target without a colon as a web address;
// any other scheme is logged and ignored, since targets come from search
// results.
void openLinkTarget(const std::string& target);
// The target of a link to an address that comes with a result (a contact's
// web page, perhaps from another server): web and mail addresses as they
// are, a web address typed without its scheme; empty, meaning no link, for
// anything else, local files and folders above all.
std::string dataLinkTarget(const std::string& address);

class CTextLabel : public CWidget {
 public:
  CTextLabel(int x, int y, int zOrder, const std::string& text, CFont* font, int maxWidth = -1);
  ~CTextLabel() override;
  int width() override;
  int height() override;
  void prepare() override;
  virtual void setMaxWidth(int width);
  const std::string& text() const { return text_; }
  // Both take effect with the next `prepare`.
  void setText(const std::string& text) { text_ = text; }
  void setFont(CFont* font) { font_ = font; }
  CFont* font() const { return font_; }
  int maxWidth() const { return maxWidth_; }

  Uint8 colour[3] = {0, 0, 0};
  bool pathEllipsis = false;

 protected:
  std::string text_;
  CFont* font_;
  int maxWidth_;
  int renderedWidth_ = 0;
  int renderedHeight_ = 0;
};

class CLinkLabel : public CTextLabel {
 public:
  CLinkLabel(const std::string& target, int x, int y, int zOrder, const std::string& text, CFont* font,
             int maxWidth = -1);
  ~CLinkLabel() override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  virtual void setHoverColour(Uint8 red, Uint8 green, Uint8 blue);
  virtual CFont* hoverFont() const;
  virtual void setHoverFont(CFont* font);
  virtual void setTarget(const std::string& target);
  const std::string& target() const { return target_; }
  virtual void open();

 private:
  std::string target_;
  Uint8 savedColour_[3] = {0, 0, 0};
  CFont* savedFont_ = nullptr;
  Uint8 hoverColour_[3] = {25, 25, 225};
  CFont* hoverFont_ = nullptr;
};

class CTextBox : public CContainer {
 public:
  CTextBox(int x, int y, int zOrder, int width, int height, const std::string& text);
  ~CTextBox() override;
  void prepare() override;
  void setColour(Uint8 red, Uint8 green, Uint8 blue);
  void setFont(CFont* font) { font_ = font; }
  void setMargins(int left, int top, int right, int bottom) {
    leftMargin_ = left, topMargin_ = top, rightMargin_ = right, bottomMargin_ = bottom;
  }
  const std::string& text() const { return text_; }

 protected:
  std::string text_;
  CFont* font_;
  Uint8 colour_[3] = {0, 0, 0};
  int topMargin_ = 2;
  int bottomMargin_ = 2;
  int leftMargin_ = 2;
  int rightMargin_ = 2;
};

class CLinkBox : public CTextBox {
 public:
  CLinkBox(const std::string& target, int x, int y, int zOrder, int width, int height, const std::string& text);
  ~CLinkBox() override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  virtual void setHoverColour(Uint8 red, Uint8 green, Uint8 blue);
  virtual CFont* hoverFont() const;
  virtual void setHoverFont(CFont* font);
  virtual void setTarget(const std::string& target);
  const std::string& target() const { return target_; }
  virtual void open();

 private:
  std::string target_;
  Uint8 savedColour_[3] = {0, 0, 0};
  CFont* savedFont_ = nullptr;
  Uint8 hoverColour_[3] = {25, 25, 225};
  CFont* hoverFont_ = nullptr;
};
