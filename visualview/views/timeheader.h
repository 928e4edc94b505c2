// The date of the stream view's pivot document, below the cards. For a
// stream ordered newest first by creation time the date is a link that
// asks for the time navigator (user event 20).
#pragma once

#include "platform/ui/window.h"
#include "visualview/toolkit/buttons.h"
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

// The popup for jumping to a date: a month calendar (a window of its own
// over the view's drawing, a child of the view window) with OK and
// Cancel. User event 20 opens it remembering the day; OK posts 21 for the
// stream view, Cancel puts the remembered day back.
class CTimeNavigator : public CContainer, public CButtonListener {
 public:
  CTimeNavigator(int x, int y, int zOrder, int width, int height);
  ~CTimeNavigator() override;

  void hide() override;
  void show() override;
  void moveTo(int x, int y) override;
  void prepare() override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  virtual void setDate(const SYSTEMTIME& date);
  // The chosen day at midnight.
  virtual SYSTEMTIME getDate();

  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent*, CDirtyRegion*, CButton*) override {}

  HWND calendar() const { return calendar_; }
  CImageButton* okButton() const { return okButton_; }
  CImageButton* cancelButton() const { return cancelButton_; }

 private:
  // The calendar is another thread's window: while it is hidden, the day
  // and place of each step wait here until it shows or is read.
  void sendPendingDate();
  void placeCalendar();

  HWND calendar_ = nullptr;
  RECT calendarSize_{0, 0, 0, 0};
  SYSTEMTIME pendingDate_{};
  bool datePending_ = false;
  POINT placed_{-100000, -100000};
  SYSTEMTIME savedDate_{};
  CImageButton* okButton_ = nullptr;
  CImageButton* cancelButton_ = nullptr;
};
