// A toolbar that the skin describes: cell size, picture size, the normal
// and hot strip bitmaps with a transparency colour, the button texts and
// where the texts stand. The record makes no window: its owner configures
// its own toolbar control from it, or uses its built-in pictures when the
// skin has no such toolbar.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/xml/msxml.h"

#include <string>

namespace Kivels {
class CKivel;
}

class CSkinToolbar {
 public:
  // A new record the caller deletes, or null when the skin has no such
  // toolbar or its description lacks a required attribute.
  static CSkinToolbar* load(Kivels::CKivel* skin, const std::string& component, const std::string& window,
                            const std::string& view, const std::string& toolbar);
  static CSkinToolbar* loadFromWindow(Kivels::CKivel* skin, const std::string& component,
                                      const std::string& window, const std::string& toolbar);
  static CSkinToolbar* create(Kivels::CKivel* skin, const MSXML2::IXMLDOMElementPtr& element);

  // COM errors (a required attribute absent) reach the caller.
  CSkinToolbar(Kivels::CKivel* skin, const MSXML2::IXMLDOMElementPtr& element);
  ~CSkinToolbar();

  int getCellWidth() const { return cellWidth_; }
  int getCellHeight() const { return cellHeight_; }
  int getButtonWidth() const { return bitmapWidth_; }
  int getButtonHeight() const { return bitmapHeight_; }
  bool hasNormalBitmap() const { return normalLoaded_; }
  bool hasHotBitmap() const { return hotLoaded_; }
  HIMAGELIST getNormalImageList() const { return normal_; }
  HIMAGELIST getHotImageList() const { return hot_; }
  bool isShowText() const { return showText_; }
  bool isTextRight() const { return textRight_; }
  bool hasTransparency() const { return hasTransparency_; }
  COLORREF getTransparencyColor() const { return transparency_; }
  // NUL-separated, ended by an extra NUL: what TB_ADDSTRING takes.
  std::string getButtonStrings() const { return strings_; }

  // Splits at commas (a run counts as one, leading ones skipped); a text
  // of commas only is one piece.
  static std::vector<std::string> splitText(const std::string& text);
  // A decimal number as far as it goes; 0 without digits.
  static int toInt(const std::string& text);

 private:
  void readToolbarAttributes();
  void readBitmapAttributes(const MSXML2::IXMLDOMElementPtr& bitmap);
  HIMAGELIST loadImageList(const std::string& file, COLORREF colour, bool useColour, bool* loaded) const;

  Kivels::CKivel* skin_;
  MSXML2::IXMLDOMElementPtr element_;
  int cellWidth_ = 24, cellHeight_ = 24, bitmapWidth_ = 24, bitmapHeight_ = 24;
  bool hasTransparency_ = false;
  COLORREF transparency_ = 0;
  bool normalLoaded_ = false, hotLoaded_ = false;
  HIMAGELIST normal_ = nullptr, hot_ = nullptr;
  bool showText_ = true, textRight_ = false;
  std::string strings_;
};
