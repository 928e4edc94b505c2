// Skin elements: the drawable, clickable pieces of a skinned window, made
// from the control definitions of a skin by the tag of the definition.
//
//   "image"         CKivelPicture       one segment through its mask
//   "wtl-button"    CKivelWTLButton     an owner-drawn push-button window
//   "text-area"     CKivelTextStyle     one text in a font of the skin
//   "border"        CKivelBorder        a window frame of twelve segments
//   "image-button"  CKivelImageButton   three states, posts WM_COMMAND
//
// Images: CKivelImage cuts a segment out of a resource bitmap;
// CKivelMaskedImage adds the mask of the pixels that are not the
// transparency colour (compared byte for byte), the run region (exactly the
// drawn pixels) and the outline region (the traced outer edge, holes
// included); CKivelBorderImage composes the frame at a window's size.
//
// Points given to hit tests and clicks are screen points; the element's
// rectangle is in window coordinates, placed at the window's screen
// position (at (0, 0) for a null window).
#pragma once

#include "skin/kivel.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/ownerdraw.h"

#include <array>
#include <vector>

namespace Kivels {

class CKivelElement {
 public:
  explicit CKivelElement(CKivel* skin) : skin_(skin) {}
  CKivelElement(const CKivelElement&) = delete;
  CKivelElement& operator=(const CKivelElement&) = delete;
  virtual ~CKivelElement() = default;

  virtual void prepare() {}
  virtual void paint(HDC) {}
  virtual CKivel* getSkin() const { return skin_; }
  virtual std::string getName() const { return name_; }
  virtual std::string getResourceName() const { return resourceName_; }
  virtual SIZE getSize() const { return size_; }
  virtual void setSize(SIZE) {}
  virtual RECT getRect() const { return rect_; }
  virtual void setRect(RECT) {}
  virtual RECT getScreenRect(HWND hwnd) const;
  // Whether the screen point lies in getScreenRect; the code is left alone.
  virtual bool hitTest(HWND hwnd, POINT point, int* code);
  virtual void onButtonDown(HWND, POINT) {}
  virtual void onButtonUp(HWND, POINT) {}
  virtual void onRightButtonDown(HWND, POINT) {}
  virtual void onRightButtonUp(HWND, POINT) {}
  virtual void onMouseLeave(HWND) {}
  virtual void setVisible(bool visible) { visible_ = visible; }
  virtual bool isVisible() const { return visible_; }
  virtual bool isTextElement() const { return false; }
  // Keeps the node, reads "name" and, when present, "resource".
  virtual void load(const MSXML2::IXMLDOMNodePtr& node);
  // A layered window recomposes itself (WM_NCPAINT 1); another paints this
  // element alone into its window DC.
  virtual void invalidate(HWND hwnd);

  // Stored only; what it means is the host's.
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isEnabled() const { return enabled_; }

 protected:
  CKivel* skin_;
  MSXML2::IXMLDOMNodePtr node_;
  std::string name_, resourceName_;
  RECT rect_{};
  SIZE size_{};
  bool visible_ = true;
  bool enabled_ = true;
};

// The element of the definition's kind, loaded (not prepared); the caller
// owns it. CKivelParseException for a tag outside the five kinds.
CKivelElement* makeElement(CKivel* skin, const MSXML2::IXMLDOMNodePtr& definition);

// The window's top-left corner on the screen; (0, 0) without a window.
POINT windowOrigin(HWND hwnd);

class CKivelImage {
 public:
  CKivelImage(CKivel* skin, HBITMAP source, const RECT& segment)
      : skin_(skin), source_(source), segment_(segment) {}
  CKivelImage(const CKivelImage&) = delete;
  CKivelImage& operator=(const CKivelImage&) = delete;
  virtual ~CKivelImage();
  // Copies the segment out of the source.
  virtual void extractBitmap();
  virtual SIZE getSize() const { return SIZE{width_, height_}; }
  virtual void resize(SIZE) { throw CKivelNotImplementedException(); }
  virtual RECT getRect() const { return rect_; }
  // The current bitmap at the rectangle's top-left corner, never stretched.
  virtual void draw(HDC hdc, RECT rect);
  virtual HRGN makeRunRegion() { throw CKivelNotImplementedException(); }
  virtual HRGN makeOutlineRegion() { throw CKivelNotImplementedException(); }
  virtual RECT getInnerRect() { throw CKivelNotImplementedException(); }
  virtual void paintBitmap(HDC) { throw CKivelNotImplementedException(); }
  virtual void paintMask(HDC) { throw CKivelNotImplementedException(); }
  virtual void paintRegion(HDC) { throw CKivelNotImplementedException(); }

  HBITMAP getCurrentBitmap() const { return current_; }

 protected:
  CKivel* skin_;
  HBITMAP source_;
  RECT segment_;
  HBITMAP extracted_ = nullptr;
  HBITMAP current_ = nullptr;
  LONG width_ = 0, height_ = 0;
  RECT rect_{};
};

class CKivelMaskedImage : public CKivelImage {
 public:
  CKivelMaskedImage(CKivel* skin, HBITMAP source, CKivelColor transparency)
      : CKivelImage(skin, source, RECT{}), transparency_(transparency) {}
  CKivelMaskedImage(CKivel* skin, HBITMAP source, CKivelColor transparency, const RECT& segment)
      : CKivelImage(skin, source, segment), transparency_(transparency) {}
  ~CKivelMaskedImage() override;
  void extractBitmap() override;
  // Through the mask: holes leave the target as it was.
  void draw(HDC hdc, RECT rect) override;
  // Exactly the drawn pixels; the caller owns it; null without a mask.
  HRGN makeRunRegion() override;
  // The traced outer edge of the drawn pixels, holes inside included;
  // null when nothing is drawn.
  HRGN makeOutlineRegion() override;
  // Diagnostics, at (0, 0).
  void paintBitmap(HDC hdc) override;
  void paintMask(HDC hdc) override;
  void paintRegion(HDC hdc) override;
  // The rows of drawn pixels, top row first; false without a mask.
  virtual bool collectRuns(std::vector<RECT>& list, RECT& bounds);
  // A monochrome bitmap of (W + 2b) x (H + 2b): 1 where a pixel is drawn,
  // 0 for holes and the border; the caller owns it.
  virtual HBITMAP makeMask(int border);

  HBITMAP getMask() const { return mask_; }
  CKivelColor getTransparencyColor() const { return transparency_; }

 protected:
  CKivelColor transparency_;
  HBITMAP mask_ = nullptr;
};

class CKivelPicture : public CKivelElement {
 public:
  using CKivelElement::CKivelElement;
  void prepare() override;
  void paint(HDC hdc) override;
  void setSize(SIZE size) override { size_ = size; }
  void setRect(RECT rect) override { rect_ = rect; }
  CKivelMaskedImage* getImage() const { return image_.get(); }

 private:
  std::unique_ptr<CKivelMaskedImage> image_;
};

// An owner-drawn push button: a child window of class "CKivelWTLButton"
// and an element. A click posts WM_COMMAND (its control id, BN_CLICKED)
// to the parent.
class CKivelWTLButton : public CWindowImpl<CKivelWTLButton>, public CKivelElement {
 public:
  DECLARE_WND_CLASS("CKivelWTLButton")
  explicit CKivelWTLButton(CKivel* skin);
  ~CKivelWTLButton() override;

  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  void prepare() override;
  int getCommandId() const { return commandId_; }
  // Fills the item rectangle and centres the state's image in it.
  void drawItem(HDC hdc, const RECT& item, UINT itemState);
  bool isHover() const { return hover_; }

  BEGIN_MSG_MAP(CKivelWTLButton)
    MESSAGE_HANDLER(OCM_DRAWITEM, OnDrawItem)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_PAINT, OnPaint)
    MESSAGE_HANDLER(WM_MOUSEMOVE, OnMouseMove)
    MESSAGE_HANDLER(WM_MOUSELEAVE, OnMouseLeave)
    MESSAGE_HANDLER(WM_LBUTTONDOWN, OnButtonDown)
    MESSAGE_HANDLER(WM_LBUTTONUP, OnButtonUp)
  END_MSG_MAP()

 private:
  LRESULT OnDrawItem(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMouseMove(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMouseLeave(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnButtonDown(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnButtonUp(UINT, WPARAM, LPARAM, BOOL&);

  bool prepared_ = false;
  bool hover_ = false;
  bool held_ = false;
  int commandId_ = 0;
  COLORREF backgroundColor_;
  std::unique_ptr<CKivelMaskedImage> normal_, pressed_, selected_;
};

class CKivelTextStyle : public CKivelElement {
 public:
  using CKivelElement::CKivelElement;
  ~CKivelTextStyle() override;
  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  // Makes the font once.
  void prepare() override;
  void paint(HDC hdc) override;
  void setRect(RECT rect) override;
  bool isTextElement() const override { return true; }
  // Shown at the next paint.
  virtual void setText(const std::string& text) { text_ = text; }
  virtual std::string getText() const { return text_; }

  COLORREF getTextColor() const { return textColor_; }
  COLORREF getBackColor() const { return backColor_; }
  std::string getFaceName() const { return faceName_; }
  int getPointSize() const { return pointSize_; }
  int getWeight() const { return weight_; }
  bool isTransparent() const { return transparent_; }
  bool hasBackFill() const { return backFill_; }
  RECT getMargins() const { return RECT{leftMargin_, topMargin_, rightMargin_, bottomMargin_}; }
  HFONT getFont() const { return font_; }

 private:
  HFONT font_ = nullptr;
  COLORREF textColor_ = RGB(0, 0, 0);
  COLORREF backColor_ = RGB(255, 255, 255);
  std::string faceName_ = "Arial";
  int pointSize_ = 10;
  int weight_ = 400;
  bool transparent_ = false;
  bool backFill_ = false;
  int leftMargin_ = 0, topMargin_ = 0, rightMargin_ = 0, bottomMargin_ = 0;
  std::string text_ = "No Text";
};

// Segment indexes of a border.
enum BorderSegment {
  kTop = 0, kTopLeft, kTopRight, kLeft, kLeftTop, kLeftBottom, kRight, kRightTop, kRightBottom,
  kBottom, kBottomLeft, kBottomRight, kSegmentCount
};

class CKivelBorderImage : public CKivelMaskedImage {
 public:
  CKivelBorderImage(CKivel* skin, HBITMAP source,
                    const std::array<CKivelBitmapSegment, kSegmentCount>& segments,
                    CKivelColor transparency);
  ~CKivelBorderImage() override;
  // The bitmap is composed by resize.
  void extractBitmap() override {}
  // Composes the frame at that size and its mask; nothing at the same size.
  void resize(SIZE size) override;
  RECT getInnerRect() override { return inner_; }
  // The first segment (in index order) whose rectangle holds the point
  // (window coordinates); -1 for none.
  int hitSegment(POINT point, RECT* rect = nullptr) const;
  RECT getSegmentRect(int index) const { return drawn_[index]; }
  // How many times the frame was composed (a resize to the same size does
  // not count).
  int composeCount() const { return composeCount_; }

 private:
  HBITMAP compose(SIZE size, HBITMAP source);
  RECT tile(HDC dest, HDC src, const CKivelBitmapSegment& segment, const RECT& start,
            const RECT& end, bool horizontal, bool leftSide);

  std::array<CKivelBitmapSegment, kSegmentCount> segments_;
  HBITMAP composed_ = nullptr;
  std::array<RECT, kSegmentCount> drawn_{};
  RECT inner_{};
  int composeCount_ = 0;
};

class CKivelBorder : public CKivelElement {
 public:
  using CKivelElement::CKivelElement;
  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  void prepare() override;
  void paint(HDC hdc) override;
  void setSize(SIZE size) override;
  void setRect(RECT rect) override { rect_ = rect; }
  // Sizing codes from the segments; HTBORDER anywhere when not sizeable.
  bool hitTest(HWND hwnd, POINT point, int* code) override;
  // The caller owns it.
  virtual HRGN getOutlineRegion();
  virtual RECT getInnerRect();

  bool isSizeable() const { return sizeable_; }
  std::string getSegmentName(int index) const { return names_[index]; }
  CKivelMaskedImage* getImage() const { return image_.get(); }

 private:
  bool sizeable_ = false;
  CKivelResource* resource_ = nullptr;
  std::unique_ptr<CKivelMaskedImage> image_;
  std::array<std::string, kSegmentCount> names_;
};

class CKivelImageButton;

// One picture of an image button.
class CKivelButtonState {
 public:
  CKivelButtonState(CKivelImageButton* button, const char* stateName)
      : button_(button), stateName_(stateName) {}
  CKivelButtonState(const CKivelButtonState&) = delete;
  CKivelButtonState& operator=(const CKivelButtonState&) = delete;
  virtual ~CKivelButtonState() = default;
  virtual void setNode(const MSXML2::IXMLDOMNodePtr& node) { node_ = node; }
  virtual void prepare();
  virtual void paint(HDC hdc);
  virtual SIZE getSize() const { return SIZE{width_, height_}; }
  virtual RECT getRect() const { return rect_; }
  virtual void setRect(RECT rect) { rect_ = rect; }
  std::string getStateName() const { return stateName_; }

 private:
  CKivelImageButton* button_;
  MSXML2::IXMLDOMNodePtr node_;
  std::unique_ptr<CKivelMaskedImage> image_;
  std::string stateName_;
  LONG width_ = 0, height_ = 0;
  RECT rect_{};
};

class CKivelNormalState : public CKivelButtonState {
 public:
  explicit CKivelNormalState(CKivelImageButton* b) : CKivelButtonState(b, "normal") {}
};
class CKivelPressedState : public CKivelButtonState {
 public:
  explicit CKivelPressedState(CKivelImageButton* b) : CKivelButtonState(b, "pressed") {}
};
class CKivelSelectedState : public CKivelButtonState {
 public:
  explicit CKivelSelectedState(CKivelImageButton* b) : CKivelButtonState(b, "selected") {}
};

class CKivelImageButton : public CKivelElement {
 public:
  explicit CKivelImageButton(CKivel* skin)
      : CKivelElement(skin), normal_(this), pressed_(this), selected_(this) {}
  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  void prepare() override;
  void paint(HDC hdc) override;
  void setRect(RECT rect) override;
  bool hitTest(HWND hwnd, POINT point, int* code) override;
  void onButtonDown(HWND hwnd, POINT point) override;
  void onButtonUp(HWND hwnd, POINT point) override;
  void onMouseLeave(HWND hwnd) override;

  int getCommandId() const { return commandId_; }
  // "normal", "pressed", "selected", or "" before the first event.
  std::string getCurrentStateName() const { return current_ ? current_->getStateName() : ""; }

 private:
  bool inside(HWND hwnd, POINT point) const;
  void become(HWND hwnd, CKivelButtonState* state, bool repaintAlways);

  CKivelNormalState normal_;
  CKivelPressedState pressed_;
  CKivelSelectedState selected_;
  CKivelButtonState* current_ = nullptr;
  int commandId_ = 0;
};

}  // namespace Kivels
