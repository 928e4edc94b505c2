// The date of the stream view's pivot document, below the cards. For a
// stream ordered newest first by creation time the date is a link that
// asks for the time navigator (user event 20).
#pragma once

#include "visualview/toolkit/container.h"

#include <string>

class CTimeHeader : public CContainer {
 public:
  CTimeHeader(int x, int y, int zOrder, int width, int height);
  // Replaces the label; nothing shows without a current stream.
  virtual void setText(const std::string& text);
  const std::string& text() const { return text_; }
  // Whether the label is the navigator's link (tests).
  bool isLink() const { return link_; }

 private:
  std::string text_;
  bool link_ = false;
};

// A date as the header shows it: the user's long date form.
std::string formatLongDate(const std::string& isoDateTime);
