// A skin's row of push buttons for a window: a "buttons" element of a view
// names its buttons, each a "wtl-button" control of the skin with a label,
// a command and a tooltip. The set is read whole by its constructor.
#pragma once

#include "platform/xml/msxml.h"
#include "skin/kivel.h"

#include <memory>
#include <string>
#include <vector>

// One button: the skin's control, and what the set adds to it.
class CSkinButton {
 public:
  explicit CSkinButton(Kivels::CKivelElement* control) : control_(control) {}
  virtual ~CSkinButton() = default;

  std::string getCommand() const { return command_; }
  std::string getLabel() const { return label_; }
  std::string getTooltip() const { return tooltip_; }
  int getCommandId() const { return commandId_; }
  void setCommandId(int id) { commandId_ = id; }
  void setLabel(const std::string& label) { label_ = label; }
  void setCommand(const std::string& command) { command_ = command; }
  void setTooltip(const std::string& tooltip) { tooltip_ = tooltip; }
  void setBackgroundColor(COLORREF colour) { backgroundColor_ = colour; }
  COLORREF getBackgroundColor() const { return backgroundColor_; }
  Kivels::CKivelElement* getControl() const { return control_.get(); }
  HWND getWindow() const { return window_; }
  // The button's window, a child of `parent` with the command id as its id.
  bool createWindow(HWND parent, const RECT& rect);

 private:
  std::unique_ptr<Kivels::CKivelElement> control_;
  int commandId_ = 0;
  std::string command_, label_, tooltip_;
  COLORREF backgroundColor_ = 0;
  HWND window_ = nullptr;
};

class CSkinButtons {
 public:
  // Null when the component, window description, view or set is missing,
  // or when a required attribute of the set or of a button is absent.
  static CSkinButtons* load(Kivels::CKivel* skin, const std::string& component, const std::string& window,
                            const std::string& view, const std::string& set);
  static CSkinButtons* loadFromView(Kivels::CKivel* skin, const MSXML2::IXMLDOMNodePtr& view,
                                    const std::string& set);
  static CSkinButtons* create(Kivels::CKivel* skin, const MSXML2::IXMLDOMElementPtr& buttons);

  CSkinButtons(Kivels::CKivel* skin, MSXML2::IXMLDOMElementPtr buttons);
  ~CSkinButtons();
  CSkinButtons(const CSkinButtons&) = delete;
  CSkinButtons& operator=(const CSkinButtons&) = delete;

  int getCount() const { return int(buttons_.size()); }
  CSkinButton* getButton(int i) const { return i < 0 || i >= getCount() ? nullptr : buttons_[size_t(i)]; }
  int getButtonWidth() const { return buttonWidth_; }
  int getButtonHeight() const { return buttonHeight_; }
  int getPad() const { return pad_; }
  bool hasBackgroundColor() const { return hasBackgroundColor_; }
  COLORREF getBackgroundColor() const { return backgroundColor_; }
  // The buttons' windows side by side from x, each button width wide and
  // button height tall, pad apart. Always true.
  bool createButtons(HWND parent, int x);

 private:
  void readAttributes();
  void loadButtons();
  void addButton(const MSXML2::IXMLDOMElementPtr& button);

  Kivels::CKivel* skin_;
  MSXML2::IXMLDOMElementPtr element_;
  COLORREF backgroundColor_ = 0;
  bool hasBackgroundColor_ = false;
  int pad_ = 2;
  int buttonWidth_ = 48;
  int buttonHeight_ = 18;
  std::vector<CSkinButton*> buttons_;
};
