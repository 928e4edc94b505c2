/*
 * Builds the models of the search side, joins them to the view's mediator by event hooks and takes
 * them down again. Creation follows dependency: the search model is given the other two, and
 * hooking waits until the view has supplied the mediator. Teardown unhooks first, while both ends
 * of each hook still exist.
 */
#include "viewer/view/applicationmodel.h"

#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/streammediator.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/view/lumoraview.h"

namespace {

CApplicationModel* g_current = nullptr;

}  // namespace

CApplicationModel* getCurrentApplicationModel() { return g_current; }

CApplicationModel::CApplicationModel() { g_current = this; }

CApplicationModel::~CApplicationModel() {
  // A model constructed later may have taken the place; its entry must survive this destructor.
  if (g_current == this) g_current = nullptr;
}

void CApplicationModel::initialize() {
  history = new CSearchHistory;
  substreams = new CSubstreamsModel;
  searchModel = new CSearchModel(substreams, history);
  substreams->createDefaultStreams();
  view = getResultView();
  mediator = view->getMediator();
  hookEvents();
}

void CApplicationModel::hookEvents() {
  mediator->hookEvent(*searchModel);
  CSearchEventReceiver::hookEvent(*searchModel);
  mediator->hookStatusEvent(this, &CMediatorEventReceiver::onStatus);
  CSubstreamsEventReceiver::hookEvent(*substreams);
}

void CApplicationModel::unhookEvents() {
  // The null checks let terminate run after an initialize that threw halfway, or a second time.
  if (searchModel && mediator) searchModel->unhookAll(mediator);
  if (substreams) substreams->unhookAll(this);
  if (searchModel) searchModel->unhookAll(this);
  if (mediator) mediator->unhookStatusEvent(this);
}

void CApplicationModel::terminate() {
  unhookEvents();
  delete substreams;
  substreams = nullptr;
  delete searchModel;
  searchModel = nullptr;
  delete history;
  history = nullptr;
  // Only forgotten here: the view owns the mediator and deletes it when releaseResultView destroys
  // the view.
  mediator = nullptr;
  view = nullptr;
  releaseResultView();
}
