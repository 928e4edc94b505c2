// The query bar's stream mediator: it uses no waitress and hands the
// request document of each order to the query-bar view, which runs it
// through its own query runner.
#pragma once

#include "viewer/search/streammediator.h"

class CQueryBarView;

class CQueryBarStreamMediator : public CStreamMediator {
 public:
  explicit CQueryBarStreamMediator(CQueryBarView* view);
  ~CQueryBarStreamMediator() override;

  IUnknown* getWaitress() override;
  // The order's request document, or null when it offers no DOM document
  // interface, goes to the view's runQuery.
  void loadView(IOrder* order) override;
  bool usesWaitress() override { return false; }
  void cancelSearch(IUnknown*) override {}

 private:
  IUnknown* waitress = nullptr;
  CQueryBarView* view;
};
