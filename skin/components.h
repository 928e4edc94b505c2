// Components of a skin and their window skins.
//
// A component groups the windows of one host window family; each of its
// `window` elements is a window skin of one kind: a frame skin draws the
// border, caption and caption buttons of a top-level window and gives it
// its shape; a layered skin composes a free-shaped, translucent window and
// lets it be dragged from anywhere; a child skin draws a child window's
// client area.
//
// The window skin that `getComponent` gives is the description's; every
// window bound to it gets an instance of its own (`getWindowComponent`),
// so that windows of different sizes keep their own layout, element
// states and press and drag state. Instances share the frame's traced
// shape, which is made once, at the work area's size.
//
// Elements are held by name; the names' order is the painting order
// (later names paint over earlier ones) and the hit-test order (the first
// name hit wins).
#pragma once

#include "skin/elements.h"

#include <map>
#include <cstdint>
#include <memory>
#include <utility>

namespace Kivels {

class CKivelComponent;

class CKivelComponentSet {
 public:
  explicit CKivelComponentSet(CKivel* skin) : skin_(skin) {}
  CKivelComponentSet(const CKivelComponentSet&) = delete;
  CKivelComponentSet& operator=(const CKivelComponentSet&) = delete;
  virtual ~CKivelComponentSet();
  virtual void prepare();
  virtual void load(const MSXML2::IXMLDOMNodePtr& node);

  // The description's window skin of that name; an unknown name enters a
  // null entry.
  CKivelComponent* getComponent(const std::string& name);
  std::string getName() const { return name_; }
  // The window skin of that name for one window, made on first request
  // from the description; null when the component has no such window.
  CKivelComponent* getWindowComponent(const std::string& name, HWND hwnd);
  // Forgets the window's instances (when it is destroyed).
  void releaseWindow(HWND hwnd);

 private:
  CKivel* skin_;
  MSXML2::IXMLDOMNodePtr node_;
  std::string name_;
  std::map<std::string, std::unique_ptr<CKivelComponent>> windowSkins_;
  // Declared after the descriptions' skins: destroyed before them.
  std::map<std::pair<HWND, std::string>, std::unique_ptr<CKivelComponent>> instances_;
};

struct CKivelElementRef {
  bool visible = true;
  std::string controlName;
  std::unique_ptr<CKivelElement> element;
};

class CKivelComponent {
 public:
  explicit CKivelComponent(CKivel* skin) : skin_(skin) {}
  CKivelComponent(const CKivelComponent&) = delete;
  CKivelComponent& operator=(const CKivelComponent&) = delete;
  virtual ~CKivelComponent() = default;

  virtual void prepare() = 0;
  virtual int hitTest(HWND hwnd, POINT point) = 0;
  virtual bool buttonDown(HWND hwnd, POINT point, int hit) = 0;
  virtual bool buttonUp(HWND hwnd, POINT point, int hit) = 0;
  virtual bool rightButtonDown(HWND, POINT, int) { return false; }
  virtual bool rightButtonUp(HWND, POINT, int) { return false; }
  virtual void mouseLeave(HWND hwnd) = 0;
  virtual void beginDrag(HWND) {}
  virtual std::string getName() const { return name_; }
  virtual void layout(SIZE size);
  virtual SIZE getSize() const { return size_; }
  virtual void paint(HWND hwnd, HDC hdc) = 0;
  // Fills the client rectangle with the background colour.
  virtual void paintBackground(HWND hwnd, HDC hdc);
  virtual MSXML2::IXMLDOMNodePtr getView(const std::string& name);
  virtual void setElementVisible(const std::string& name, bool visible);
  virtual bool isElementVisible(const std::string& name);
  virtual void load(const MSXML2::IXMLDOMNodePtr& node);
  // `name` + "/position" of the window node; empty when absent.
  virtual RECT getPosition(const std::string& name);
  // The position of the element entry of that name; empty when absent.
  virtual RECT getElementPosition(const std::string& name);
  // left, right, top, bottom against the current rectangle; a value with
  // a minus sign counts from the far edge.
  virtual RECT parsePosition(const MSXML2::IXMLDOMNodePtr& node);

  // "frame", "layered" or "child".
  virtual const char* getType() const = 0;
  // The element of that name, or null; adds no entry.
  CKivelElement* findElement(const std::string& name) const;
  // The `window` element of the description.
  MSXML2::IXMLDOMNodePtr getXmlElement() const { return node_; }
  bool hasBackgroundColor() const { return hasBackgroundColor_; }
  COLORREF getBackgroundColor() const { return backgroundColor_; }
  RECT getRect() const { return rect_; }

  // A window skin of the node's "type", loaded; CKivelParseException for
  // another type.
  static std::unique_ptr<CKivelComponent> make(CKivel* skin, const MSXML2::IXMLDOMNodePtr& node);
  // A new window skin of the same description, prepared, for one window.
  std::unique_ptr<CKivelComponent> makeInstance() const;

 protected:
  // Preparing an instance of `model` (the frame takes its traced shape).
  virtual void prepareAs(const CKivelComponent&) { prepare(); }
  // Reads the `element` children into entries; `withVisible` reads "visible".
  void loadElements(bool withVisible);
  void readBackgroundColor();
  // The elements in name order, skipping entries without one.
  template <class F>
  void forEachElement(F f) const {
    for (const auto& [name, ref] : elements_)
      if (ref.element) f(ref.element.get());
  }

  CKivel* skin_;
  MSXML2::IXMLDOMNodePtr node_;
  std::string name_;
  SIZE size_{};
  RECT rect_{};
  bool hasBackgroundColor_ = false;
  COLORREF backgroundColor_ = RGB(255, 255, 255);
  std::map<std::string, MSXML2::IXMLDOMNodePtr> views_;
  std::map<std::string, CKivelElementRef> elements_;
};

class CKivelFrameComponent : public CKivelComponent {
 public:
  using CKivelComponent::CKivelComponent;
  ~CKivelFrameComponent() override;
  void prepare() override;
  int hitTest(HWND hwnd, POINT point) override;
  bool buttonDown(HWND hwnd, POINT point, int hit) override;
  bool buttonUp(HWND hwnd, POINT point, int hit) override;
  void mouseLeave(HWND hwnd) override;
  void layout(SIZE size) override;
  void paint(HWND hwnd, HDC hdc) override;
  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  const char* getType() const override { return "frame"; }
  virtual void setCaption(HWND hwnd, const std::string& text);

  // The traced shape scaled to the size; the caller owns it.
  HRGN getRegion(SIZE size);
  // 0 top, 1 left, 2 right, 3 bottom.
  int getBorderWidth(int side);
  void showSystemMenu(HWND hwnd, POINT point);
  // The window menu with what this frame lacks greyed.
  HMENU prepareSystemMenu(HWND hwnd);
  CKivelBorder* getBorder() const { return border_.get(); }
  SIZE getRegionSize() const { return SIZE{regionWidth_, regionHeight_}; }

 protected:
  void prepareAs(const CKivelComponent& model) override;

 private:
  void prepareElements();
  // The caption buttons and caption, in hit-test order.
  CKivelElement* captionPart(int index) const;

  std::string borderControl_, closeControl_, maximizeControl_, minimizeControl_, systemMenuControl_,
      captionControl_;
  std::unique_ptr<CKivelBorder> border_;
  std::unique_ptr<CKivelElement> close_, maximize_, minimize_, systemMenu_, caption_;
  HRGN region_ = nullptr;
  LONG regionWidth_ = 0, regionHeight_ = 0;
};

class CKivelLayeredComponent : public CKivelComponent {
 public:
  using CKivelComponent::CKivelComponent;
  void prepare() override;
  int hitTest(HWND hwnd, POINT point) override;
  bool buttonDown(HWND hwnd, POINT point, int hit) override;
  bool buttonUp(HWND hwnd, POINT point, int hit) override;
  void mouseLeave(HWND hwnd) override;
  void beginDrag(HWND hwnd) override;
  void layout(SIZE size) override;
  void paint(HWND hwnd, HDC hdc) override;
  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  const char* getType() const override { return "layered"; }

  // The composed picture, unlike `paint` without a window: a new bitmap of
  // the skin's size (the caller owns it), and the colour key.
  HBITMAP compose(COLORREF* key);
  int getAlpha() const { return alpha_; }
  bool isPressed() const { return pressed_; }
  bool isDragging() const { return dragging_; }

 private:
  std::string imageControl_, closeControl_;
  std::unique_ptr<CKivelElement> image_, close_;
  bool colorKeyIsBlack_ = false;
  int16_t alpha_ = 175;
  bool pressed_ = false, dragging_ = false;
  POINT pressPoint_{};
};

class CKivelChildComponent : public CKivelComponent {
 public:
  using CKivelComponent::CKivelComponent;
  void prepare() override;
  int hitTest(HWND hwnd, POINT point) override;
  bool buttonDown(HWND hwnd, POINT point, int hit) override;
  bool buttonUp(HWND hwnd, POINT point, int hit) override;
  void mouseLeave(HWND hwnd) override;
  void paint(HWND hwnd, HDC hdc) override;
  void load(const MSXML2::IXMLDOMNodePtr& node) override;
  const char* getType() const override { return "child"; }

 private:
  // The first element hit: not text areas first, then text areas.
  CKivelElement* elementAt(HWND hwnd, POINT screen) const;
};

}  // namespace Kivels
