// Which row of a checklist window (the progress window in checklist form)
// is painted running, read from the window's own pixels: tests run beside
// each other on one display, and another test's window in front would hide
// this one's rows from a read of the screen.
#pragma once

#include "platform/ui/window.h"

typedef struct _XDisplay Display;

namespace archivertest {

class ChecklistPixels {
 public:
  // From now on the server keeps `window`'s top level in a picture of its
  // own, for as long as this object lives. Any thread whose process's main
  // thread serves its messages may make and read it.
  explicit ChecklistPixels(HWND window);
  ~ChecklistPixels();
  ChecklistPixels(const ChecklistPixels&) = delete;
  ChecklistPixels& operator=(const ChecklistPixels&) = delete;

  bool ready() const { return display_ && top_; }

  // The running row among the first `rows` (its label in green bold, 46
  // pixels down and 16 apart, 41 pixels in); -1 when none, -3 when more
  // than one, -2 when the window cannot be read.
  int runningRow(int rows) const;

 private:
  Display* display_ = nullptr;
  unsigned long top_ = 0;
  // The client area's place in the top level.
  int clientX_ = 0, clientY_ = 0;
};

}  // namespace archivertest
