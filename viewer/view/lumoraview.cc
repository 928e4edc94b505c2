/*
 * Makes the process's one result view on demand and keeps it until it is released. A factory, if
 * set, takes precedence over the user setting, which is then not read at all. Both the factory and
 * the skin are consulted only while a view is being made.
 */
#include "viewer/view/lumoraview.h"

#include "runtime/logger.h"
#include "settings/qorproperties.h"
#include "viewer/search/streammediator.h"
#include "viewer/view/browserview.h"
#include "viewer/view/xview.h"

#include <memory>

namespace {

std::unique_ptr<CLumoraView> g_view;
std::function<CLumoraView*()> g_factory;
Kivels::CKivel* g_skin = nullptr;

// An empty or null setting counts as "classic", the same name that is passed as the default.
std::string selectedViewer() {
  IqorPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) _com_issue_error(hr);
  VARIANT value;
  hr = properties->getXPath("/*/view/viewer[@selected='true']/@name", _variant_t("classic"), &value);
  if (FAILED(hr)) _com_issue_error(hr);
  _variant_t held(value);
  if (held.vt == VT_EMPTY || held.vt == VT_NULL) return "classic";
  return _bstr_t(held).str();
}

}  // namespace

CLumoraView::~CLumoraView() { delete mediator; }

CLumoraView* getResultView() {
  // A factory, skin or setting changed after this point takes effect only after releaseResultView.
  if (g_view) return g_view.get();
  if (g_factory) {
    // g_view takes ownership of the factory's pointer. If that is null, the next call asks the
    // factory again.
    g_view.reset(g_factory());
    return g_view.get();
  }
  const std::string name = selectedViewer();
  if (name == "x") {
    g_view = std::make_unique<CLumoraXView>(g_skin);
    return g_view.get();
  }
  // Any other unknown name would leave the viewer without a view at all:
  // it gets the browser view.
  if (name != "classic") viewLogger().write("unknown viewer \"" + name + "\"; showing the browser view\n");
  g_view = std::make_unique<CLumoraBrowserView>();
  return g_view.get();
}

void releaseResultView() { g_view.reset(); }

void setResultViewFactory(std::function<CLumoraView*()> factory) { g_factory = std::move(factory); }

void setResultViewSkin(Kivels::CKivel* skin) { g_skin = skin; }
