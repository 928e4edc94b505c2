/*
 * Builds a row of buttons from a skin's XML and later gives them windows. The static loaders
 * narrow the search from component to window description to view to the named set, then construct
 * it; the constructor reads the measures and colour first and the buttons after. Failures inside
 * load and loadFromView come back as null, while create lets the constructor's exception through.
 * The set owns its buttons, and each button owns its control.
 */
#include "viewer/querybar/skinbuttons.h"

#include "skin/components.h"
#include "platform/ui/dialog.h"
#include "skin/elements.h"
#include "viewer/querybar/querybarview.h"

using namespace Kivels::detail;

namespace {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

bool CSkinButton::createWindow(HWND parent, const RECT& rect) {
  // Only a control that really is a push button can get a window; with another kind the cast gives
  // null and no window is made.
  auto* button = dynamic_cast<Kivels::CKivelWTLButton*>(control_.get());
  if (!button) return false;
  window_ = button->Create(parent, rect, label_.c_str(), WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 0,
                           UINT_PTR(commandId_));
  return window_ != nullptr;
}

CSkinButtons* CSkinButtons::load(Kivels::CKivel* skin, const std::string& component, const std::string& window,
                                 const std::string& view, const std::string& set) {
  if (!skin) return nullptr;
  try {
    Kivels::CKivelComponentSet* components = skin->getComponentSet(component);
    if (!components) return nullptr;
    Kivels::CKivelComponent* description = components->getComponent(window);
    if (!description) return nullptr;
    return loadFromView(skin, description->getView(view), set);
  } catch (...) {
    return nullptr;
  }
}

CSkinButtons* CSkinButtons::loadFromView(Kivels::CKivel* skin, const MSXML2::IXMLDOMNodePtr& view,
                                         const std::string& set) {
  if (!view) return nullptr;
  try {
    // Names are compared here, never put into a path expression.
    MSXML2::IXMLDOMNodeListPtr candidates = view->selectNodes("buttons");
    for (long i = 0; i < candidates->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr buttons = candidates->get_item(i);
      std::string name;
      // The first set of that name decides: if building it throws, the search ends with null and
      // no later candidate is tried.
      if (buttons && attribute(buttons, "name", &name) && name == set) return create(skin, buttons);
    }
  } catch (...) {
  }
  return nullptr;
}

CSkinButtons* CSkinButtons::create(Kivels::CKivel* skin, const MSXML2::IXMLDOMElementPtr& buttons) {
  if (!skin || !buttons) return nullptr;
  return new CSkinButtons(skin, buttons);
}

CSkinButtons::CSkinButtons(Kivels::CKivel* skin, MSXML2::IXMLDOMElementPtr buttons)
    : skin_(skin), element_(std::move(buttons)), backgroundColor_(GetSysColor(COLOR_BTNFACE)) {
  try {
    // Attributes come before buttons, because addButton hands each button the background colour
    // found here.
    readAttributes();
    loadButtons();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the buttons made so far have to be
    // deleted here.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) delete *it;
    throw;
  }
}

CSkinButtons::~CSkinButtons() {
  for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) delete *it;
}

void CSkinButtons::readAttributes() {
  const int pad = leadingInt(trimmed(requiredAttribute(element_, "pad")));
  // Values out of range leave the default standing: a pad of 100 or -1 keeps 2.
  if (pad >= 0 && pad < 100) pad_ = pad;
  const int width = leadingInt(trimmed(requiredAttribute(element_, "button-width")));
  if (width >= 1) buttonWidth_ = width;
  const int height = leadingInt(trimmed(requiredAttribute(element_, "button-height")));
  if (height >= 1) buttonHeight_ = height;
  std::string colour;
  RgbColor rgb;
  if (attribute(element_, "background-color", &colour) && rgb.parse(colour)) {
    backgroundColor_ = rgb.value();
    hasBackgroundColor_ = true;
  }
}

void CSkinButtons::loadButtons() {
  MSXML2::IXMLDOMNodeListPtr children = element_->selectNodes("button");
  for (long i = 0; i < children->get_length(); ++i) addButton(children->get_item(i));
}

void CSkinButtons::addButton(const MSXML2::IXMLDOMElementPtr& entry) {
  const std::string control = requiredAttribute(entry, "control");
  const std::string label = requiredAttribute(entry, "label");
  const std::string command = requiredAttribute(entry, "command");
  const std::string tooltip = requiredAttribute(entry, "tooltip");
  Kivels::CKivelElement* made = nullptr;
  try {
    made = skin_->createControl(control);
  } catch (...) {
    made = nullptr;
  }
  // An entry whose control can't be made is left out and the others still load, whereas a missing
  // attribute above ends the whole set.
  if (!made) return;
  auto* button = new CSkinButton(made);
  button->setLabel(label);
  button->setCommand(command);
  button->setCommandId(leadingInt(command));
  button->setTooltip(tooltip);
  if (hasBackgroundColor_) button->setBackgroundColor(backgroundColor_);
  buttons_.push_back(button);
}

bool CSkinButtons::createButtons(HWND parent, int x) {
  for (CSkinButton* button : buttons_) {
    const RECT rect{x, 0, x + buttonWidth_, buttonHeight_};
    button->createWindow(parent, rect);
    // With x 10, width 48 and pad 2 the first button spans 10 to 58 and the next starts at 60.
    x = rect.right + pad_;
  }
  return true;
}
