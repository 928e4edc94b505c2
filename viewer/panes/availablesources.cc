/*
 * Fills the viewer's record of source kinds. The kinds themselves get fixed values, while the
 * mail, PIM and feeds switches come from a COM object created afresh for each service. A failing
 * HRESULT is turned into a _com_error and caught per service, so one failure leaves the other two
 * answers intact.
 */
#include "viewer/panes/availablesources.h"

#include "monitors/qormonitor.h"
#include "runtime/logger.h"

#include <cstdio>

namespace {

bool serviceEnabled(const CLSID& service, const char* name) {
  try {
    ILumoraServicePtr object;
    HRESULT hr = object.CreateInstance(service, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) _com_issue_error(hr);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    hr = object->get_enabled(&enabled);
    if (FAILED(hr)) _com_issue_error(hr);
    // Only VARIANT_TRUE, which is -1, counts as on; a service answering 1 would read as off.
    return enabled == VARIANT_TRUE;
  } catch (const _com_error& e) {
    static CSimpleLogger log("SRC", true, true);
    char code[16];
    std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(e.Error()));
    log.write(std::string("getAvailableSources: ") + name + ": " + code +
              ", counted as switched off\n");
    return false;
  }
}

}  // namespace

void getAvailableSources(AvailableSources& out) {
  out.email = out.pim = out.network = out.feeds = out.archive = true;
  out.crm = out.pim;
  out.mailServiceEnabled = out.pimServiceEnabled = out.feedsServiceEnabled = false;
  out.local = true;
  if (out.email) out.mailServiceEnabled = serviceEnabled(CLSID_MailService, "MailService");
  if (out.pim) out.pimServiceEnabled = serviceEnabled(CLSID_PimService, "PimService");
  if (out.feeds) out.feedsServiceEnabled = serviceEnabled(CLSID_FeedsService, "FeedsService");
}
