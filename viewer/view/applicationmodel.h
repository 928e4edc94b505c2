// The hub of the viewer's search side: it owns the search history, the
// saved-streams model and the search model, takes the result view and its
// stream mediator from the view factory and wires them by their events.
// The search model's events reach the model before the mediator (hooked
// later, so called first); the mediator's status reaches the model.
//
// The main frame and the query bar derive from it and extend the wiring
// through the virtual hookEvents and unhookEvents. One model is the
// process's current one from its construction to its destruction. Used on
// the viewer's user-interface thread only.
#pragma once

#include "viewer/search/events.h"

class CLumoraView;
class CSearchHistory;
class CSearchModel;
class CStreamMediator;
class CSubstreamsModel;

class CApplicationModel : public CSearchEventReceiver,
                          public CSubstreamsEventReceiver,
                          public CMediatorEventReceiver {
 public:
  CApplicationModel();
  ~CApplicationModel() override;
  CApplicationModel(const CApplicationModel&) = delete;
  CApplicationModel& operator=(const CApplicationModel&) = delete;

  // Makes the models, takes the view and its mediator and wires them; the
  // errors of the models and of the view factory reach the caller, with
  // what was made so far left for terminate.
  virtual void initialize();
  // Unwires and destroys everything and releases the view.
  virtual void terminate();
  virtual void hookEvents();
  virtual void unhookEvents();

  CSearchModel* getSearchModel() const { return searchModel; }

 protected:
  CLumoraView* view = nullptr;
  CSearchHistory* history = nullptr;
  CSubstreamsModel* substreams = nullptr;
  CSearchModel* searchModel = nullptr;
  CStreamMediator* mediator = nullptr;
};

// The process's current model, or null.
CApplicationModel* getCurrentApplicationModel();
