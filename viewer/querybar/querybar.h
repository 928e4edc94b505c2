// The query-bar mode's application model: it takes the main frame's place,
// owns the search side through its application model (whose view is the
// query-bar window) and shows and hides that window for the launcher.
#pragma once

#include "platform/ui/atlwin.h"
#include "runtime/logger.h"
#include "skin/kivel.h"
#include "viewer/view/applicationmodel.h"

class CQueryBarView;

class CQueryBar : public CApplicationModel {
 public:
  // The skin (may be null) and the thread's loop for the window it makes.
  explicit CQueryBar(Kivels::CKivel* skin = nullptr, CMessageLoop* loop = nullptr);
  ~CQueryBar() override;

  // Makes the search side with a query-bar view and its hidden window,
  // owned by `owner`. Always true.
  bool create(HWND owner);
  // Destroys the window, then the search side.
  void destroy();
  // Asks the window to slide in (sent: returns when it has).
  void showQueryBar();

  HWND getViewWindow() const { return viewWindow; }
  CQueryBarView* getView() const;

 private:
  CSimpleLogger log;
  Kivels::CKivel* skin_;
  CMessageLoop* loop_;
  HWND ownerWindow = nullptr;
  HWND viewWindow = nullptr;
};
