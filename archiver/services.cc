/*
 * Starts a Delete Archive worker and ties it to a checklist window through two callbacks that the
 * worker's host carries. One shows the window at its first call and posts it a step message at
 * each call; the other dismisses a window that was shown once the worker is done, and passes every
 * message on to the caller's window. Both share one flag, held by shared pointer because they
 * outlive this function.
 */
#include "archiver/services.h"

#include "tray/progressdlg.h"

#include <atomic>

namespace {

const char* const kDeleteSteps[] = {"Remove Archive Scope",        "Merge Archive Index",
                                    "Remove Archive Shadow Files", "Sychronize Archive Index",
                                    "Update Archive Database",     "Finished"};

}  // namespace

void startDeleteArchive(const ArchiverServices& services, HWND notify, const std::string& name) {
  ArchiveJob job;
  job.dialog = notify;
  job.archiveName = name;
  // The window shows itself at the first step and closes itself a second
  // after the dismissal; it deletes itself then.
  auto* progress = new CProgressDlg("Removing Archive ...", int(std::size(kDeleteSteps)));
  for (const char* step : kDeleteSteps) progress->addStep(step);
  progress->setChecklist(true);
  auto shown = std::make_shared<std::atomic<bool>>(false);
  ArchiveWorkerHost host;
  host.advance = [progress, shown] {
    if (!shown->exchange(true)) progress->show(nullptr);
    if (HWND window = progress->window()) PostMessageW(window, CProgressDlg::WM_PROGRESS_STEP, 0, -1);
  };
  host.post = [progress, shown, notify](UINT message, WPARAM wParam) {
    if (message == WM_ARCHIVE_DONE && shown->load()) progress->dismiss(1000);
    if (notify) PostMessageW(notify, message, wParam, 0);
  };
  std::unique_ptr<ArchiveCatalog> catalog = services.makeCatalog();
  auto* worker = new CDeleteArchiveWorker(job, *catalog, *services.store, *services.log,
                                          services.archivesFolder, host);
  // The worker was built on a reference to the catalog. Moving the pointer hands over ownership
  // but leaves the object where it is, so that reference stays good.
  worker->ownCatalog(std::move(catalog));
  worker->setTickInterval(services.tickInterval);
  worker->start(nullptr, THREAD_PRIORITY_NORMAL);
}
