/*
 * Builds the search side with a query-bar view behind it and keeps the calls in order: the view's
 * window is made after initialize and destroyed before terminate.
 */
#include "viewer/querybar/querybar.h"

#include "viewer/querybar/querybarview.h"
#include "viewer/view/lumoraview.h"

CQueryBar::CQueryBar(Kivels::CKivel* skin, CMessageLoop* loop)
    : log("QBR", true, true, ""), skin_(skin), loop_(loop) {}

CQueryBar::~CQueryBar() = default;

bool CQueryBar::create(HWND owner) {
  ownerWindow = owner;
  Kivels::CKivel* skin = skin_;
  CMessageLoop* loop = loop_;
  // The factory keeps copies of the two pointers, so it does not depend on this object.
  setResultViewFactory([skin, loop]() -> CLumoraView* { return new CQueryBarView(skin, loop); });
  initialize();
  viewWindow = view ? view->createView(ownerWindow) : nullptr;
  return true;
}

void CQueryBar::destroy() {
  if (view) view->destroyView();
  viewWindow = nullptr;
  terminate();
  setResultViewFactory(nullptr);
}

void CQueryBar::showQueryBar() { ::SendMessageW(viewWindow, CQueryBarView::kSlideIn, 0, 0); }

CQueryBarView* CQueryBar::getView() const { return dynamic_cast<CQueryBarView*>(view); }
