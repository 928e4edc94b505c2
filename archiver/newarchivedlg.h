// CNewArchiveDlg: "Create New Lumora Archive" (dialog 204). The user picks
// a medium and types a name; Start checks both and runs the New Archive
// worker, whose progress the dialog shows until it ends.
//
// The medium list holds the mounted discs and, last, "Disc image file...",
// which opens a file chooser and puts the chosen image before it.
//
// The worker reaches the dialog only by posted messages and through a
// record shared with it (the job as the last step left it, and the lock
// over the worker's pointer), so neither outlives what it uses.
#pragma once

#include "archiver/services.h"
#include "platform/ui/atldlg.h"

#include <memory>
#include <mutex>
#include <string>

class CNewArchiveDlg : public CDialogImpl<CNewArchiveDlg> {
 public:
  enum { IDD = 204 };
  static constexpr int IDC_DRIVE = 201;
  static constexpr int IDC_NAME = 202;
  static constexpr int IDC_START = 203;
  static constexpr int IDC_PROCESSING = 204;
  static constexpr int IDC_TO_INDEX = 206;
  static constexpr int IDC_DEFERRED = 207;
  static constexpr int IDC_STATE = 209;
  static constexpr int IDC_LABEL = 210;
  static constexpr char kImageEntry[] = "Disc image file...";

  explicit CNewArchiveDlg(const ArchiverServices& services);

  // The job as the worker last reported it (the name and error code after
  // the dialog ended).
  ArchiveJob job() const;

  static void registerTemplate();

  BEGIN_MSG_MAP(CNewArchiveDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  MESSAGE_HANDLER(WM_COMMAND, onCommand)
  MESSAGE_HANDLER(WM_ARCHIVE_STEP, onStep)
  MESSAGE_HANDLER(WM_ARCHIVE_DONE, onDone)
  END_MSG_MAP()

 private:
  struct Shared {
    std::recursive_mutex lock;
    CArchiveWorker* worker = nullptr;  // callable while set
    bool recorded = false;             // until the dialog read the end
    ArchiveJob job;
  };

  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onCommand(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onStep(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onDone(UINT, WPARAM, LPARAM, BOOL&);
  void onDriveChosen();
  void start();
  void cancel();
  bool refuse(const std::string& text, const char* caption, UINT icon);

  ArchiverServices services_;
  std::shared_ptr<Shared> shared_;
  ArchiveJob job_;
  LONG shownToIndex_ = -1, shownDeferred_ = -1;
  std::string shownState_;
};
