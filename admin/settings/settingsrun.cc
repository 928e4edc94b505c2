/*
 * Runs the modal settings sheet on the calling thread while a second thread waits for the system's
 * shutdown event. The tray window gets one message before the sheet is built and another after it
 * has ended. The watcher leaves its wait either on shutdown, when it posts WM_CLOSE to the sheet,
 * or on its stop event, which runSettingsSheet raises once DoModal returns. Pages, models and
 * savers are locals declared ahead of the sheet that points to them.
 */
#include "admin/settings/settingsrun.h"

#include "admin/settings/adminsheet.h"
#include "admin/settings/catalogspage.h"
#include "admin/settings/emailpage.h"
#include "admin/settings/feedspage.h"
#include "admin/settings/filterspage.h"
#include "admin/settings/folderselectionpage.h"
#include "admin/settings/generalpage.h"
#include "admin/settings/performancepage.h"
#include "admin/settings/pimpage.h"
#include "admin/settings/viewpages.h"
#include "platform/com/com.h"
#include "platform/win/window.h"

#include <functional>

namespace {

constexpr UINT WM_TRAY_SETTINGS_OPEN = WM_USER + 300;
constexpr UINT WM_TRAY_SETTINGS_CLOSED = WM_USER + 301;

// Posted, not sent, so a tray that hangs or is absent does not hold up the sheet.
void tellTray(UINT message) {
  if (HWND tray = FindWindowW(nullptr, "Lumora TrayUI")) PostMessageW(tray, message, 0, 0);
}

}  // namespace

DWORD CAdminDaemon::run() {
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora shutdown event");
  if (!shutdown) return 0;
  const HANDLE events[] = {shutdown, getStopEvent()};
  // With both events set the lower index wins, so shutdown goes before stop.
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
    // A shutdown while the sheet is still being made waits for its window;
    // the stop event comes once the sheet has ended.
    for (;;) {
      HWND sheet = AdminSheet::runningWindow();
      if (sheet && IsWindow(sheet)) {
        PostMessageW(sheet, WM_CLOSE, 0, 0);
        break;
      }
      // Doubles as the 100 ms pause between looks and ends the loop when no sheet will come.
      if (WaitForSingleObject(getStopEvent(), 100) == WAIT_OBJECT_0) break;
    }
  }
  CloseHandle(shutdown);
  return 0;
}

int runSettingsSheet(const std::string& startPage) {
  AdminSheet::setStartPage(startPage);
  tellTray(WM_TRAY_SETTINGS_OPEN);
  CAdminDaemon watcher;
  CDaemon::ThreadHandles handles;
  watcher.start(&handles);
  {
    // The pages the sheet has so far, in tree and in save order; the two
    // models read their settings first, to choose their pages.
    CGeneralPage general;
    CFolderSelectionPage folders;
    CDocumentFiltersPage fileTypes;
    EmailModel email;
    CSettingsPimModel pim;
    CFeedsPage feeds;
    CCatalogsPage catalogs;
    CPerformancePage performance;
    CViewPage view;
    CSkinsPage skins(&view);
    // A failure here is shown and the sheet still opens, with whatever the models hold by then.
    try {
      IPropertiesPtr settings;
      ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
      email.setUserSettings(settings);
      pim.load(IqorPropertiesPtr(settings));
    } catch (const _com_error& e) {
      MessageBoxW(nullptr, ("COM Exception: " + e.ErrorMessage()).c_str(), "Brevimark Lumora", MB_OK);
    }
    CModelSaver emailSave(email);
    CModelSaver pimSave(pim);
    AdminSheet sheet({&general, &catalogs, &folders, &fileTypes, &skins, &email.getPage(), &performance, &view,
                      &pim.getPage(), &feeds},
                     {&general, &folders, &fileTypes, &emailSave, &performance, &skins, &catalogs, &view, &pimSave,
                      &feeds});
    sheet.DoModal(GetActiveWindow());
    CDaemon::stop(&handles, 5000, false);
    CDaemon::closeHandles(&handles);
    tellTray(WM_TRAY_SETTINGS_CLOSED);
  }
  return 0;
}
