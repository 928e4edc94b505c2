/*
 * Shows the date caption of the stream view and the popup for jumping to another date. CTimeHeader
 * rebuilds its label for each text and makes it a link when the sort order allows navigation; the
 * link's event opens CTimeNavigator. The navigator pairs drawn buttons with a native month
 * calendar, so showing, hiding and moving must be done to both. A day set while it is hidden waits
 * in pendingDate_ and is sent before the calendar is shown or read.
 */
#include "visualview/views/timeheader.h"

#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewwindow.h"
#include "platform/ui/commctrl.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"

CTimeHeader::CTimeHeader(int x, int y, int zOrder, int width, int height)
    : CContainer(x, y, zOrder, width, height) {}

// The text is kept even without a stream, but the old label is removed and none replaces it.
void CTimeHeader::setText(const std::string& text) {
  text_ = text;
  removeAllChildren();
  link_ = false;
  CDocumentStream* stream = currentStream();
  if (!stream) return;
  const CSkinFont& caption = viewerSkin().stream.navigationCaption;
  CFont* font = caption.font ? caption.font : defaultBoldFont();
  CTextLabel* label;
  // Both conditions are needed for the link; any other field or direction gets a plain label.
  if (stream->sortField == "creation-time" && stream->sortDescending) {
    label = new CLinkLabel("qevent://USER_EVENT_SHOW_TIME_NAVIGATOR", 2, 2, 0, text, font);
    label->setTooltipText("Click here to navigate to a specific date!");
    link_ = true;
  } else {
    label = new CTextLabel(2, 2, 0, text, font);
  }
  for (int i = 0; i < 3; ++i) label->colour[i] = caption.colour.rgb[i];
  label->setHAlign(3);
  label->prepare();
  addChild(label, true);
  label->align(width(), height());
}

std::string formatLongDate(const std::string& isoDateTime) {
  // The long form the locale gives its dates in letters.
  return formatDate(parseIsoDateTime(isoDateTime), "%A, %B %d, %Y");
}

CTimeNavigator::CTimeNavigator(int x, int y, int zOrder, int width, int height)
    : CContainer(x, y, zOrder, width, height) {}

CTimeNavigator::~CTimeNavigator() {
  // The calendar is a native window and not a child widget, so the container would not destroy it.
  if (calendar_) DestroyWindow(calendar_);
}

void CTimeNavigator::hide() {
  if (calendar_) ShowWindow(calendar_, SW_HIDE);
  CContainer::hide();
}

void CTimeNavigator::show() {
  // The waiting day goes out first, so the calendar does not appear with the old one.
  sendPendingDate();
  if (calendar_) ShowWindow(calendar_, SW_SHOW);
  CContainer::show();
}

void CTimeNavigator::placeCalendar() {
  // Skips the window call when the calendar is already in place, 5 pixels in from the navigator's
  // corner: at 100, 40 it belongs at 105, 45. The far-off start value of placed_ makes the first
  // placement count as a move.
  if (!calendar_ || (placed_.x == x() + 5 && placed_.y == y() + 5)) return;
  placed_ = POINT{x() + 5, y() + 5};
  SetWindowPos(calendar_, nullptr, placed_.x, placed_.y, calendarSize_.right, calendarSize_.bottom,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void CTimeNavigator::moveTo(int x, int y) {
  CContainer::moveTo(x, y);
  placeCalendar();
}

void CTimeNavigator::prepare() {
  if (!calendar_) {
    INITCOMMONCONTROLSEX icc;
    icc.dwICC = ICC_DATE_CLASSES;
    InitCommonControlsEx(&icc);
    // Without a view window (the view's parts alone) the calendar has no
    // place on screen but still keeps its day.
    HWND parent = viewWindow() ? viewWindow() : HWND_MESSAGE;
    // Created without WS_VISIBLE and with no size: it stays unseen until show(), and its size
    // comes from the control's own minimum for one month below.
    calendar_ = CreateWindowExW(0, MONTHCAL_CLASSW, nullptr, WS_CHILD | WS_BORDER, 0, 0, 0, 0, parent, nullptr,
                                nullptr, nullptr);
  }
  if (calendar_) {
    SendMessageW(calendar_, MCM_GETMINREQRECT, 0, reinterpret_cast<LPARAM>(&calendarSize_));
    placed_ = POINT{x() + 5, y() + 5};
    SetWindowPos(calendar_, nullptr, placed_.x, placed_.y, calendarSize_.right, calendarSize_.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Leaves 5 pixels on either side and a strip below for the buttons: a calendar of 225 by 160
  // gives 235 by 210. Without a calendar the size is 10 by 50.
  setSize(calendarSize_.right + 10, calendarSize_.bottom + 50);
  // The buttons are made once, so prepare() can run again and only renews sizes and places.
  if (!okButton_) {
    auto button = [this](const char* normal, const char* hover, const char* pressed) {
      CImageCache& cache = CImageCache::instance();
      auto* b = new CImageButton(0, 0, 0, cache.load(normal));
      if (SDL_Surface* picture = cache.load(hover)) b->setHoverImage(picture);
      if (SDL_Surface* picture = cache.load(pressed)) b->setPressedImage(picture);
      b->setListener(this);
      addChild(b, true);
      return b;
    };
    okButton_ = button("images\\tn_ok.png", "images\\tn_ok_hover.png", "images\\tn_ok_pressed.png");
    cancelButton_ =
        button("images\\tn_cancel.png", "images\\tn_cancel_hover.png", "images\\tn_cancel_pressed.png");
  }
  CContainer::prepare();
  // Must follow setSize(), since both buttons are placed from the bottom edge and Cancel from the
  // right one as well.
  okButton_->moveTo(5, height() - okButton_->height() - 4);
  cancelButton_->moveTo(width() - cancelButton_->width() - 5, height() - cancelButton_->height() - 4);
}

void CTimeNavigator::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  if (event->code == USER_EVENT_SHOW_TIME_NAVIGATOR) {
    show();
    // Remembers the day on opening, for Cancel to restore.
    savedDate_ = getDate();
    region->addCopy(getBounds());
  } else if (event->code == USER_EVENT_NEW_STREAM) {
    SYSTEMTIME now;
    // This is the current day in UTC, not local time.
    GetSystemTime(&now);
    setDate(now);
  }
}

// While hidden only the last day set is kept, so several calls cost one message later. Without a
// calendar the date is dropped.
void CTimeNavigator::setDate(const SYSTEMTIME& date) {
  if (!calendar_) return;
  pendingDate_ = date;
  datePending_ = true;
  if (!isHidden()) sendPendingDate();
}

void CTimeNavigator::sendPendingDate() {
  if (!datePending_ || !calendar_) return;
  datePending_ = false;
  // SendMessageW waits for the calendar's thread to answer, which is why hidden changes are held
  // back.
  SendMessageW(calendar_, MCM_SETCURSEL, 0, reinterpret_cast<LPARAM>(&pendingDate_));
}

SYSTEMTIME CTimeNavigator::getDate() {
  // Without this a day set while hidden would be missed and the old one read. With no calendar
  // every field of the result is zero.
  sendPendingDate();
  SYSTEMTIME date{};
  if (calendar_) SendMessageW(calendar_, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&date));
  date.wHour = date.wMinute = date.wSecond = date.wMilliseconds = 0;
  return date;
}

void CTimeNavigator::clicked(CMouseEvent*, CDirtyRegion* region, CButton* button) {
  if (button == okButton_) {
    hide();
    region->addCopy(getBounds());
    // The event carries no date, only this navigator as its source; the hidden calendar keeps its
    // day, so getDate() still returns the choice.
    pushUserEvent(USER_EVENT_NAVIGATE_TO_DATE, 0, static_cast<CWidget*>(this), nullptr, 0);
  } else if (button == cancelButton_) {
    // The popup is still visible here, so the remembered day reaches the calendar at once.
    setDate(savedDate_);
    hide();
    region->addCopy(getBounds());
  }
}
