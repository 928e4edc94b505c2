// Components, and the frame, layered and child window skins.
#include "skin/components.h"

#include "platform/ui/nonclient.h"
#include "platform/ui/sysmenu.h"

#include <sstream>
#include <algorithm>

namespace Kivels {

using namespace detail;

namespace {

// Only "false" and "no", in upper or lower case, hide an element; any other text leaves it
// visible.
bool hiddenValue(const std::string& value) { return equalsNoCase(value, "false") || equalsNoCase(value, "no"); }

// An empty result means that the skin names no control for this part, and prepare then creates
// none.
std::string controlOf(const MSXML2::IXMLDOMNodePtr& node, const char* child) {
  std::string value;
  selectedText(node, std::string(child) + "/@control", &value);
  return value;
}

// Each coordinate is packed into 16 bits, the layout that mouse messages use.
LPARAM pointParam(POINT p) { return MAKELPARAM(p.x, p.y); }

}  // namespace

// ---------------------------------------------------------------- the set

CKivelComponentSet::~CKivelComponentSet() = default;

// Builds the models, one for each window name; a later window of the same name replaces the
// earlier one. They still need prepare before use.
void CKivelComponentSet::load(const MSXML2::IXMLDOMNodePtr& node) {
  node_ = node;
  name_ = requiredAttribute(node, "name");
  MSXML2::IXMLDOMNodeListPtr windows = node->selectNodes("window");
  for (long i = 0; i < windows->get_length(); ++i) {
    std::unique_ptr<CKivelComponent> skin = CKivelComponent::make(skin_, windows->get_item(i));
    windowSkins_[skin->getName()] = std::move(skin);
  }
}

void CKivelComponentSet::prepare() {
  for (auto& [name, skin] : windowSkins_)
    if (skin) skin->prepare();
}

// Asking for an unknown name returns null but also leaves an empty entry in the map, which is why
// prepare tests each skin for null.
CKivelComponent* CKivelComponentSet::getComponent(const std::string& name) {
  return windowSkins_[name].get();
}

// Gives each window its own copy of the model, made on the first request and reused afterwards.
// The set owns it, so the pointer is good until releaseWindow is called for that window. An
// unknown name returns null and stores nothing.
CKivelComponent* CKivelComponentSet::getWindowComponent(const std::string& name, HWND hwnd) {
  const auto key = std::make_pair(hwnd, name);
  if (auto it = instances_.find(key); it != instances_.end()) return it->second.get();
  CKivelComponent* model = getComponent(name);
  if (!model) return nullptr;
  return instances_.emplace(key, model->makeInstance()).first->second.get();
}

// Drops all instances of one window, whatever their names. The system can reuse a window handle,
// and a new window would otherwise be given the old one's instance with its state.
void CKivelComponentSet::releaseWindow(HWND hwnd) {
  for (auto it = instances_.begin(); it != instances_.end();) {
    // erase returns the next position; the erased iterator must not be advanced.
    if (it->first.first == hwnd) it = instances_.erase(it);
    else ++it;
  }
}

// ---------------------------------------------------------------- the base

std::unique_ptr<CKivelComponent> CKivelComponent::make(CKivel* skin, const MSXML2::IXMLDOMNodePtr& node) {
  // The type attribute picks the class, which then reads its own node. The result is loaded but
  // not prepared: no controls exist yet.
  const std::string type = requiredAttribute(node, "type");
  std::unique_ptr<CKivelComponent> made;
  if (type == "frame") made = std::make_unique<CKivelFrameComponent>(skin);
  else if (type == "layered") made = std::make_unique<CKivelLayeredComponent>(skin);
  else if (type == "child") made = std::make_unique<CKivelChildComponent>(skin);
  else throw CKivelParseException();
  try {
    made->load(node);
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
  return made;
}

// Parses the same node a second time, so the instance has elements of its own, and hands it the
// model so that prepareAs can take over costly results. The model should be prepared first,
// because its results are what gets copied.
std::unique_ptr<CKivelComponent> CKivelComponent::makeInstance() const {
  std::unique_ptr<CKivelComponent> instance = make(skin_, node_);
  try {
    instance->prepareAs(*this);
  } catch (const _com_error&) {
    throw CKivelException();
  }
  return instance;
}

void CKivelComponent::load(const MSXML2::IXMLDOMNodePtr& node) {
  // Kept after loading, since positions are read from this node again at every layout and
  // makeInstance parses it once more.
  node_ = node;
  name_ = requiredAttribute(node, "name");
  MSXML2::IXMLDOMNodeListPtr views = node->selectNodes("view");
  for (long i = 0; i < views->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr view = views->get_item(i);
    views_[requiredAttribute(view, "name")] = view;
  }
}

// Records just the control name and the initial visibility of each element. The controls
// themselves are created in prepare, so an element has no object until then.
void CKivelComponent::loadElements(bool withVisible) {
  MSXML2::IXMLDOMNodeListPtr list = node_->selectNodes("element");
  for (long i = 0; i < list->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr node = list->get_item(i);
    CKivelElementRef ref;
    ref.controlName = requiredAttribute(node, "control");
    std::string visible;
    // Without the attribute, or for a component that does not use it, the default of the reference
    // stays.
    if (withVisible && attribute(node, "visible", &visible)) ref.visible = !hiddenValue(visible);
    elements_[requiredAttribute(node, "name")] = std::move(ref);
  }
}

void CKivelComponent::readBackgroundColor() {
  std::string text;
  if (!attribute(node_, "background-color", &text)) return;
  const std::vector<int> rgb = colourPieces(text);
  // Fewer than three numbers count as no background colour, and the flag stays unset.
  if (rgb.size() < 3) return;
  hasBackgroundColor_ = true;
  // Each number is cut to its low eight bits, so 255 stays 255 and 300 becomes 44.
  backgroundColor_ = RGB(uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]));
}

// The new rectangle must be stored before the elements are placed, because parsePosition measures
// from its edges.
void CKivelComponent::layout(SIZE size) {
  size_ = size;
  rect_ = RECT{0, 0, size.cx, size.cy};
  for (auto& [name, ref] : elements_)
    if (ref.element) ref.element->setRect(getElementPosition(name));
}

void CKivelComponent::paintBackground(HWND hwnd, HDC hdc) {
  RECT client{};
  // Without a window the area is the size given at the last layout.
  if (hwnd) GetClientRect(hwnd, &client);
  else client = RECT{0, 0, size_.cx, size_.cy};
  HBRUSH brush = CreateSolidBrush(backgroundColor_);
  FillRect(hdc, &client, brush);
  DeleteObject(brush);
}

MSXML2::IXMLDOMNodePtr CKivelComponent::getView(const std::string& name) {
  auto it = views_.find(name);
  return it == views_.end() ? nullptr : it->second;
}

void CKivelComponent::setElementVisible(const std::string& name, bool visible) {
  if (CKivelElement* e = findElement(name)) e->setVisible(visible);
}

bool CKivelComponent::isElementVisible(const std::string& name) {
  CKivelElement* e = findElement(name);
  return e && e->isVisible();
}

// Null means either that the name is unknown or that its control has not been created.
CKivelElement* CKivelComponent::findElement(const std::string& name) const {
  auto it = elements_.find(name);
  return it == elements_.end() ? nullptr : it->second.element.get();
}

RECT CKivelComponent::getPosition(const std::string& name) {
  // A missing position and a failed read both end in an empty rectangle, so a fault in one
  // position does not stop the layout of the others.
  try {
    MSXML2::IXMLDOMNodePtr node = node_->selectSingleNode(name + "/position");
    return node ? parsePosition(node) : RECT{};
  } catch (...) {
    return RECT{};
  }
}

RECT CKivelComponent::getElementPosition(const std::string& name) {
  try {
    // Compared here rather than written into the XPath: a name is text.
    MSXML2::IXMLDOMNodeListPtr list = node_->selectNodes("element");
    for (long i = 0; i < list->get_length(); ++i) {
      std::string value;
      // The first element of that name decides. If it has no position, the search still ends there
      // with an empty rectangle.
      if (!attribute(list->get_item(i), "name", &value) || value != name) continue;
      MSXML2::IXMLDOMNodePtr position = list->get_item(i)->selectSingleNode("position");
      return position ? parsePosition(position) : RECT{};
    }
  } catch (...) {
  }
  return RECT{};
}

// Turns the four edge attributes into a rectangle inside rect_. All four must be present; if one
// is missing, the result is empty.
RECT CKivelComponent::parsePosition(const MSXML2::IXMLDOMNodePtr& node) {
  std::string text[4];
  const char* names[4] = {"left", "right", "top", "bottom"};
  try {
    for (int i = 0; i < 4; ++i)
      if (!attribute(node, names[i], &text[i])) return RECT{};
  } catch (const _com_error&) {
    throw CKivelParseException();
  }
  // A leading minus measures from the far edge. In a width from 0 to 200, "10" gives 10 and "-5"
  // gives 195. The sign is read as a character, so "-0" means the far edge itself, 200, which the
  // number alone could not express.
  auto value = [](std::string t, LONG nearEdge, LONG farEdge) {
    const size_t first = t.find_first_not_of(" \t\r\n");
    t = first == std::string::npos ? std::string() : t.substr(first);
    const int n = leadingInt(t);
    return !t.empty() && t[0] == '-' ? farEdge + n : nearEdge + n;
  };
  RECT r;
  r.left = value(text[0], rect_.left, rect_.right);
  r.right = value(text[1], rect_.left, rect_.right);
  r.top = value(text[2], rect_.top, rect_.bottom);
  r.bottom = value(text[3], rect_.top, rect_.bottom);
  return r;
}

// ---------------------------------------------------------------- frame

CKivelFrameComponent::~CKivelFrameComponent() {
  if (region_) DeleteObject(region_);
}

void CKivelFrameComponent::load(const MSXML2::IXMLDOMNodePtr& node) {
  CKivelComponent::load(node);
  // The border is the one part a frame must name; the others may be missing and are then left out.
  if (!selectedText(node, "border/@control", &borderControl_)) throw CKivelParseException();
  closeControl_ = controlOf(node, "close");
  maximizeControl_ = controlOf(node, "maximize");
  minimizeControl_ = controlOf(node, "minimize");
  systemMenuControl_ = controlOf(node, "system-menu");
  captionControl_ = controlOf(node, "caption");
  readBackgroundColor();
  loadElements(true);
}

// Prepares a model: sizes the border to the desktop's work area, takes its outline once and keeps
// that region with its measured box. getRegion later scales it to the size of a window, so no
// outline is traced for each resize.
void CKivelFrameComponent::prepare() {
  border_.reset(dynamic_cast<CKivelBorder*>(skin_->createControl(borderControl_)));
  if (!border_) throw CKivelException();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  border_->setSize(SIZE{work.right - work.left, work.bottom - work.top});
  if (region_) DeleteObject(region_);
  region_ = border_->getOutlineRegion();
  RECT box{};
  if (region_) GetRgnBox(region_, &box);
  regionWidth_ = box.right - box.left;
  regionHeight_ = box.bottom - box.top;
  prepareElements();
}

// Prepares an instance from a prepared model. The border and the elements are created anew, but
// the outline is copied, which saves sizing the border to the whole work area for every window.
void CKivelFrameComponent::prepareAs(const CKivelComponent& model) {
  const auto* frame = dynamic_cast<const CKivelFrameComponent*>(&model);
  // A model of another class has no region to copy, so everything is worked out here.
  if (!frame) return prepare();
  border_.reset(dynamic_cast<CKivelBorder*>(skin_->createControl(borderControl_)));
  if (!border_) throw CKivelException();
  if (region_) DeleteObject(region_);
  region_ = nullptr;
  if (frame->region_) {
    // CombineRgn writes into a region that must already exist, hence the empty one. It has to be a
    // copy and not a shared handle, because each frame deletes its own region.
    region_ = CreateRectRgn(0, 0, 0, 0);
    CombineRgn(region_, frame->region_, nullptr, RGN_COPY);
  }
  regionWidth_ = frame->regionWidth_;
  regionHeight_ = frame->regionHeight_;
  prepareElements();
}

// Creates the controls named at load. A part without a name becomes null, and the code that uses
// the parts tests for that.
void CKivelFrameComponent::prepareElements() {
  auto make = [&](const std::string& control) {
    return std::unique_ptr<CKivelElement>(control.empty() ? nullptr : skin_->createControl(control));
  };
  close_ = make(closeControl_);
  maximize_ = make(maximizeControl_);
  minimize_ = make(minimizeControl_);
  systemMenu_ = make(systemMenuControl_);
  caption_ = make(captionControl_);
  for (auto& [name, ref] : elements_) {
    ref.element.reset(skin_->createControl(ref.controlName));
    if (ref.element) ref.element->setVisible(ref.visible);
  }
}

// Sizes the border, then places the fixed parts and the named elements. rect_ is set first, since
// every position is measured from it.
void CKivelFrameComponent::layout(SIZE size) {
  size_ = size;
  rect_ = RECT{0, 0, size.cx, size.cy};
  if (border_) {
    border_->setSize(size);
    border_->setRect(rect_);
  }
  // The names are those of the child nodes that load read the controls from, as getPosition looks
  // below the same nodes.
  const std::pair<CKivelElement*, const char*> parts[] = {{close_.get(), "close"},
                                                           {maximize_.get(), "maximize"},
                                                           {minimize_.get(), "minimize"},
                                                           {systemMenu_.get(), "system-menu"},
                                                           {caption_.get(), "caption"}};
  for (const auto& [element, name] : parts)
    if (element) element->setRect(getPosition(name));
  for (auto& [name, ref] : elements_)
    if (ref.element) ref.element->setRect(getElementPosition(name));
}

// The numbering must match the table of hit codes in hitTest, which walks both with the same
// index.
CKivelElement* CKivelFrameComponent::captionPart(int index) const {
  switch (index) {
    case 0: return close_.get();
    case 1: return maximize_.get();
    case 2: return minimize_.get();
    case 3: return systemMenu_.get();
    default: return nullptr;
  }
}

// The order settles overlaps: buttons come before elements, elements before the caption, and the
// border last. Buttons usually lie inside the caption, and testing that first would turn a click
// on them into a drag.
int CKivelFrameComponent::hitTest(HWND hwnd, POINT point) {
  const int codes[] = {int(HTCLOSE), int(HTMAXBUTTON), int(HTMINBUTTON), int(HTSYSMENU)};
  for (int i = 0; i < 4; ++i)
    if (CKivelElement* e = captionPart(i); e && e->hitTest(hwnd, point, nullptr)) return codes[i];
  int code = int(HTNOWHERE);
  for (const auto& [name, ref] : elements_)
    if (ref.element && ref.element->hitTest(hwnd, point, &code)) return int(HTOBJECT);
  if (caption_ && caption_->hitTest(hwnd, point, nullptr)) return int(HTCAPTION);
  // An element tested above may have written to code, so it is reset before the border gets it.
  code = int(HTNOWHERE);
  if (border_ && border_->hitTest(hwnd, point, &code)) return code;
  return int(HTNOWHERE);
}

// Passes the press to the part that hitTest reported. Just the visual state changes here; the
// window acts on the release, in buttonUp. False means that the hit belongs to no part of this
// skin.
bool CKivelFrameComponent::buttonDown(HWND hwnd, POINT point, int hit) {
  CKivelElement* target = nullptr;
  switch (hit) {
    case HTSYSMENU: target = systemMenu_.get(); break;
    case HTMINBUTTON: target = minimize_.get(); break;
    case HTMAXBUTTON: target = maximize_.get(); break;
    case HTCLOSE: target = close_.get(); break;
    case HTOBJECT:
      for (const auto& [name, ref] : elements_)
        if (ref.element && ref.element->hitTest(hwnd, point, nullptr)) {
          ref.element->onButtonDown(hwnd, point);
          return true;
        }
      return false;
    default: return false;
  }
  if (target) target->onButtonDown(hwnd, point);
  return true;
}

// Passes the release to the part under the pointer, then carries out what the button stands for.
// Elements get the release alone, with no window action added.
bool CKivelFrameComponent::buttonUp(HWND hwnd, POINT point, int hit) {
  CKivelElement* target = nullptr;
  switch (hit) {
    case HTSYSMENU: target = systemMenu_.get(); break;
    case HTMINBUTTON: target = minimize_.get(); break;
    case HTMAXBUTTON: target = maximize_.get(); break;
    case HTCLOSE: target = close_.get(); break;
    case HTOBJECT:
      for (const auto& [name, ref] : elements_)
        if (ref.element && ref.element->hitTest(hwnd, point, nullptr)) {
          ref.element->onButtonUp(hwnd, point);
          return true;
        }
      return false;
    default: return false;
  }
  // The code names a button that this skin does not have: the release counts as handled, but
  // nothing happens.
  if (!target) return true;
  target->onButtonUp(hwnd, point);
  switch (hit) {
    case HTSYSMENU: showSystemMenu(hwnd, point); break;
    case HTMINBUTTON: ShowWindow(hwnd, SW_MINIMIZE); break;
    case HTMAXBUTTON: ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE); break;
    // Posted and not sent, so this handler returns before the window deals with the close.
    case HTCLOSE: PostMessageW(hwnd, WM_CLOSE, 0, 0); break;
    default: break;
  }
  return true;
}

// Offers minimize and maximize only if the skin has a control for them, so the menu agrees with
// the visible buttons. With FALSE, GetSystemMenu returns the window's own copy, and other windows
// keep theirs.
HMENU CKivelFrameComponent::prepareSystemMenu(HWND hwnd) {
  HMENU menu = GetSystemMenu(hwnd, FALSE);
  if (!menu) return nullptr;
  EnableMenuItem(menu, SC_MINIMIZE, MF_BYCOMMAND | (minimize_ ? MF_ENABLED : MF_GRAYED));
  EnableMenuItem(menu, SC_MAXIMIZE, MF_BYCOMMAND | (maximize_ ? MF_ENABLED : MF_GRAYED));
  return menu;
}

void CKivelFrameComponent::showSystemMenu(HWND hwnd, POINT point) {
  HMENU menu = prepareSystemMenu(hwnd);
  if (!menu) return;
  // With TPM_RETURNCMD the choice comes back as the result and is not sent to the window. Zero
  // means that nothing was chosen, and then no command is posted.
  const UINT command = UINT(TrackPopupMenu(menu, TPM_RETURNCMD, point.x, point.y, 0, hwnd, nullptr));
  if (command) PostMessageW(hwnd, WM_SYSCOMMAND, command, 0);
}

// No record is kept of the part the pointer was over, so all of them are told.
void CKivelFrameComponent::mouseLeave(HWND hwnd) {
  for (CKivelElement* e : {close_.get(), maximize_.get(), minimize_.get(), systemMenu_.get()})
    if (e) e->onMouseLeave(hwnd);
  forEachElement([&](CKivelElement* e) { e->onMouseLeave(hwnd); });
  if (caption_) caption_->onMouseLeave(hwnd);
  if (border_) border_->onMouseLeave(hwnd);
}

// Later parts paint over earlier ones: the border lies at the bottom, then the buttons and the
// caption, and the named elements on top.
void CKivelFrameComponent::paint(HWND, HDC hdc) {
  for (CKivelElement* e : {static_cast<CKivelElement*>(border_.get()), close_.get(), maximize_.get(),
                           minimize_.get(), systemMenu_.get(), caption_.get()})
    if (e) e->paint(hdc);
  forEachElement([&](CKivelElement* e) { e->paint(hdc); });
}

// Stores the text and, given a window, repaints the caption at once. A caption control that is not
// a text style has no text to set, and the call does nothing.
void CKivelFrameComponent::setCaption(HWND hwnd, const std::string& text) {
  auto* caption = dynamic_cast<CKivelTextStyle*>(caption_.get());
  if (!caption) return;
  caption->setText(text);
  if (!hwnd) return;
  HDC hdc = GetWindowDC(hwnd);
  if (!hdc) return;
  const RECT r = caption->getRect();
  // The clip keeps the repaint inside the caption. Within it the border goes first, to cover the
  // old text, and the new text is drawn over it.
  IntersectClipRect(hdc, r.left, r.top, r.right, r.bottom);
  if (border_) border_->paint(hdc);
  caption->paint(hdc);
  ReleaseDC(hwnd, hdc);
}

// Scales the stored outline to the wanted size and returns a new region that belongs to the
// caller. For an outline of 1000 by 800 and a window of 500 by 400, both factors are 0.5. Null
// means that there is no outline to scale.
HRGN CKivelFrameComponent::getRegion(SIZE size) {
  if (!region_ || regionWidth_ <= 0 || regionHeight_ <= 0) return nullptr;
  // The first call only asks how many bytes the region needs; the second fills the buffer.
  const DWORD bytes = GetRegionData(region_, 0, nullptr);
  std::vector<uint8_t> data(bytes);
  GetRegionData(region_, bytes, reinterpret_cast<RGNDATA*>(data.data()));
  XFORM scale;
  scale.eM11 = float(double(size.cx) / regionWidth_);
  scale.eM22 = float(double(size.cy) / regionHeight_);
  HRGN scaled = ExtCreateRegion(&scale, bytes, reinterpret_cast<const RGNDATA*>(data.data()));
  RECT box{};
  if (scaled) GetRgnBox(scaled, &box);
  // Scaling can round to a box slightly off the wanted size. That is logged, and the region is
  // returned all the same. If none could be created, the box stays zero and is logged as a
  // mismatch too.
  if (box.right - box.left != size.cx || box.bottom - box.top != size.cy) {
    std::ostringstream line;
    line << "(" << name_ << ") size: cx=" << size.cx << " cy=" << size.cy << " destSize: cx=" << box.right - box.left
         << " cy=" << box.bottom - box.top << " Sizes DO NOT MATCH!!\n";
    skin_->getLogger()->write(line.str());
  }
  return scaled;
}

// Thickness of one side: 0 is the top, 1 the left, 2 the right and 3 the bottom. For a border 300
// wide whose inner rectangle ends at 292, the right side is 300 - 292 = 8.
int CKivelFrameComponent::getBorderWidth(int side) {
  if (!border_) return 0;
  const RECT inner = border_->getInnerRect();
  const SIZE s = border_->getSize();
  switch (side) {
    case 0: return inner.top;
    case 1: return inner.left;
    case 2: return s.cx - inner.right;
    case 3: return s.cy - inner.bottom;
    default: return 0;
  }
}

// ---------------------------------------------------------------- layered

void CKivelLayeredComponent::load(const MSXML2::IXMLDOMNodePtr& node) {
  CKivelComponent::load(node);
  imageControl_ = controlOf(node, "image");
  closeControl_ = controlOf(node, "close");
  std::string text;
  if (attribute(node, "transparency", &text)) {
    _variant_t in(text), out;
    try {
      // The text must convert to a 16-bit integer; if it does not, the value becomes 175. Without
      // the attribute the default stays.
      out.ChangeType(VT_I2, &in);
      alpha_ = out.iVal;
    } catch (const _com_error&) {
      alpha_ = 175;
    }
  }
  if (attribute(node, "black-transparent-color-key", &text)) colorKeyIsBlack_ = equalsNoCase(text, "true");
  loadElements(false);
}

void CKivelLayeredComponent::prepare() {
  if (!imageControl_.empty()) image_.reset(skin_->createControl(imageControl_));
  if (!closeControl_.empty()) close_.reset(skin_->createControl(closeControl_));
  for (auto& [name, ref] : elements_) ref.element.reset(skin_->createControl(ref.controlName));
}

void CKivelLayeredComponent::layout(SIZE size) {
  size_ = size;
  rect_ = RECT{0, 0, size.cx, size.cy};
  if (close_) close_->setRect(getPosition("close"));
  for (auto& [name, ref] : elements_)
    if (ref.element) ref.element->setRect(getElementPosition(name));
}

// Whatever is neither the close button nor an element counts as caption, so the window can be
// dragged by any other point.
int CKivelLayeredComponent::hitTest(HWND hwnd, POINT point) {
  if (close_ && close_->hitTest(hwnd, point, nullptr)) return int(HTCLOSE);
  int code = 0;
  for (const auto& [name, ref] : elements_)
    if (ref.element && ref.element->hitTest(hwnd, point, &code)) return int(HTOBJECT);
  return int(HTCAPTION);
}

bool CKivelLayeredComponent::buttonDown(HWND hwnd, POINT point, int hit) {
  if (dragging_) {
    // The press that beginDrag sent: the system moves the window.
    SendMessageW(hwnd, WM_USER + 50, 0, LPARAM(&point));
    dragging_ = false;
    return false;
  }
  // Remembered for beginDrag, which starts a move only after a press and reports this position.
  // GetCursorPos gives it in screen coordinates, independent of the point passed in.
  pressed_ = true;
  GetCursorPos(&pressPoint_);
  if (hit == HTOBJECT) {
    for (const auto& [name, ref] : elements_)
      if (ref.element && ref.element->hitTest(hwnd, point, nullptr)) {
        ref.element->onButtonDown(hwnd, point);
        return true;
      }
    return false;
  }
  if (hit == HTCLOSE && close_) {
    close_->onButtonDown(hwnd, point);
    return true;
  }
  return false;
}

bool CKivelLayeredComponent::buttonUp(HWND hwnd, POINT point, int hit) {
  // A release ends the press and the drag together, so a later beginDrag does nothing until the
  // next press.
  pressed_ = dragging_ = false;
  if (hit == HTCLOSE && close_) {
    close_->onButtonUp(hwnd, point);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return true;
  }
  if (hit == HTOBJECT)
    for (const auto& [name, ref] : elements_)
      if (ref.element && ref.element->hitTest(hwnd, point, nullptr)) {
        ref.element->onButtonUp(hwnd, point);
        return true;
      }
  return false;
}

// Turns a press into a move of the window by sending it a caption press. It does nothing without a
// press or when a drag has already begun.
void CKivelLayeredComponent::beginDrag(HWND hwnd) {
  if (!pressed_ || dragging_) return;
  // Must be set before the message: SendMessage returns only after the window has handled it, and
  // buttonDown recognises the press by this flag.
  dragging_ = true;
  SendMessageW(hwnd, WM_NCLBUTTONDOWN, WPARAM(HTCAPTION), pointParam(pressPoint_));
}

void CKivelLayeredComponent::mouseLeave(HWND hwnd) {
  if (close_) close_->onMouseLeave(hwnd);
  forEachElement([&](CKivelElement* e) { e->onMouseLeave(hwnd); });
}

// Draws the whole window into a new bitmap and reports the colour that stands for transparent. The
// caller owns the bitmap. The key is black unless the skin turns that off and the image's resource
// supplies its own colour.
HBITMAP CKivelLayeredComponent::compose(COLORREF* key) {
  *key = RGB(0, 0, 0);
  if (!colorKeyIsBlack_ && image_) {
    if (CKivelResource* resource = skin_->getResource(image_->getResourceName()))
      *key = resource->getTransparencyColor().ref();
  }
  HDC screen = GetDC(nullptr);
  // At least one pixel each way, so a valid bitmap exists even before the first layout.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, std::max<LONG>(size_.cx, 1), std::max<LONG>(size_.cy, 1));
  HDC mem = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(mem, bitmap);
  // What no element covers, the holes of the pictures included, is the key:
  // outside the window's shape.
  HBRUSH brush = CreateSolidBrush(*key);
  const RECT all{0, 0, std::max<LONG>(size_.cx, 1), std::max<LONG>(size_.cy, 1)};
  FillRect(mem, &all, brush);
  DeleteObject(brush);
  // The picture goes first, as the close button and the elements lie on top of it.
  if (image_) image_->paint(mem);
  if (close_) close_->paint(mem);
  forEachElement([&](CKivelElement* e) { e->paint(mem); });
  // The bitmap has to leave this context here, because paint selects it into another one.
  SelectObject(mem, old);
  DeleteDC(mem);
  return bitmap;
}

// Nothing is drawn into hdc directly: the composed bitmap is handed to the system, which keeps it
// as the content of the layered window. The position is the window's present one, so painting does
// not move it.
void CKivelLayeredComponent::paint(HWND hwnd, HDC hdc) {
  COLORREF key;
  HBITMAP bitmap = compose(&key);
  HDC mem = CreateCompatibleDC(hdc);
  HGDIOBJ old = SelectObject(mem, bitmap);
  RECT window{};
  GetWindowRect(hwnd, &window);
  POINT position{window.left, window.top};
  POINT source{0, 0};
  SIZE size = size_;
  BLENDFUNCTION blend;
  blend.BlendOp = AC_SRC_OVER;
  blend.BlendFlags = 0;
  // Only the low byte is used: 175 stays as it is, while 256 would become 0, fully transparent.
  blend.SourceConstantAlpha = BYTE(alpha_ & 0xFF);
  blend.AlphaFormat = 0;
  // The two flags work together: pixels of the key colour vanish, and the rest are blended with
  // the constant alpha.
  UpdateLayeredWindow(hwnd, hdc, &position, &size, mem, &source, key, &blend, ULW_COLORKEY | ULW_ALPHA);
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bitmap);
}

// ---------------------------------------------------------------- child

void CKivelChildComponent::load(const MSXML2::IXMLDOMNodePtr& node) {
  CKivelComponent::load(node);
  readBackgroundColor();
  loadElements(true);
}

void CKivelChildComponent::prepare() {
  for (auto& [name, ref] : elements_) {
    ref.element.reset(skin_->createControl(ref.controlName));
    if (!ref.element) break;
    ref.element->setVisible(ref.visible);
  }
}

// Goes through the elements twice, first those without text and then the text ones, so a button
// wins over a label that overlaps it.
CKivelElement* CKivelChildComponent::elementAt(HWND hwnd, POINT screen) const {
  for (bool text : {false, true})
    for (const auto& [name, ref] : elements_)
      if (ref.element && ref.element->isTextElement() == text && ref.element->hitTest(hwnd, screen, nullptr))
        return ref.element.get();
  return nullptr;
}

int CKivelChildComponent::hitTest(HWND hwnd, POINT point) {
  // The point arrives in client coordinates, but the elements test screen ones. It is passed by
  // value, so the caller's point is unchanged.
  if (hwnd) ClientToScreen(hwnd, &point);
  return elementAt(hwnd, point) ? int(HTCLIENT) : int(HTNOWHERE);
}

bool CKivelChildComponent::buttonDown(HWND hwnd, POINT point, int) {
  if (hwnd) ClientToScreen(hwnd, &point);
  CKivelElement* e = elementAt(hwnd, point);
  if (!e) return false;
  e->onButtonDown(hwnd, point);
  return true;
}

bool CKivelChildComponent::buttonUp(HWND hwnd, POINT point, int) {
  if (hwnd) ClientToScreen(hwnd, &point);
  // Looked up afresh, so the release goes to the element under the pointer now, which may differ
  // from the one that was pressed.
  CKivelElement* e = elementAt(hwnd, point);
  if (!e) return false;
  e->onButtonUp(hwnd, point);
  return true;
}

void CKivelChildComponent::mouseLeave(HWND hwnd) {
  forEachElement([&](CKivelElement* e) { e->onMouseLeave(hwnd); });
}

void CKivelChildComponent::paint(HWND, HDC hdc) {
  forEachElement([&](CKivelElement* e) { e->paint(hdc); });
}

}  // namespace Kivels
