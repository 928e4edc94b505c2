#include "archiver/newarchivedlg.h"

#include "archiver/archivename.h"
#include "platform/ui/commdlg.h"
#include "platform/ui/dialog.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/exceptions.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kCaption[] = "Brevimark Lumora";
constexpr char kErrorCaption[] = "Brevimark Lumora Error";

// The message box and log line of each error code at the end; null for
// none.
struct Ending {
  const char* text;
  const char* caption;
  const char* logLine;
};
const Ending kEndings[] = {
    {"Archive processing complete", kCaption, "Worker completed with NO_ERROR.\n"},
    {"Archive Process Failed", kErrorCaption, "Worker completed with ERROR_PROCESS_FAILED.\n"},
    {"An error occurred processing CD files.", kErrorCaption, "Worker completed with ERROR_RIP.\n"},
    {"Indexing Failed To Start", kErrorCaption, nullptr},
    {nullptr, nullptr, "Worker completed with ERROR_INDEXING_FROZEN.\n"},
    {"Unable to finalize index (Merge failed)", kErrorCaption, "Worker completed with ERROR_MERGE.\n"},
    {"Unable to update archive list", kErrorCaption, "Worker completed with ERROR_STORE.\n"},
    {nullptr, nullptr, nullptr},
    {"Unable to start the Archive Catalog", kErrorCaption, "Worker completed with ERROR_STARTCATALOG.\n"},
    {nullptr, nullptr, "Worker completed with ERROR_CANCELED.\n"},
};

constexpr char kFrozenQuestion[] =
    "There has not been indexing activity for the last minute.  This may be normal, or may be an indication "
    "that Brevimark Lumora is having difficulty indexing this archive.  Click \"OK\" to continue attempting "
    "to index the files.  You can select \"OK\" as many times as you desire if this message reappears.  If "
    "you continue to see no activity, clicking \"Cancel\" will abort the attempt to create this archive.";

std::string text(HWND control) {
  const int length = GetWindowTextLengthW(control);
  std::string value(size_t(length) + 1, '\0');
  GetWindowTextW(control, value.data(), length + 1);
  value.resize(size_t(length));
  return value;
}

std::string chooseImageFile(HWND owner) {
  char path[4096] = "";
  OPENFILENAMEW ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = "Disc Images (*.iso)\0*.iso\0All Files\0*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrTitle = "Disc image file";
  ofn.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  return GetOpenFileNameW(&ofn) ? std::string(path) : std::string();
}

}  // namespace

void CNewArchiveDlg::registerTemplate() {
  static const bool registered = [] {
    DialogTemplate dialog;
    dialog.title = "Create New Lumora Archive";
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    dialog.cx = 262;
    dialog.cy = 146;
    dialog.fontName = "MS Sans Serif";
    dialog.items = {
        {"Static", IDC_STATIC, "&Drive to Archive:", SS_LEFT, 7, 9, 70, 8},
        {"ComboBox", IDC_DRIVE, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 80, 7, 175, 100},
        {"Static", IDC_STATIC, "&Archive Name:", SS_LEFT, 7, 27, 70, 8},
        {"Edit", IDC_NAME, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 80, 25, 175, 14},
        {"Static", IDC_LABEL, "", SS_LEFT | SS_NOPREFIX, 80, 43, 175, 8},
        {"Static", IDC_STATIC, "Processing:", SS_LEFT, 7, 58, 60, 8},
        {"Static", IDC_PROCESSING, "", SS_LEFT | SS_NOPREFIX, 7, 68, 248, 8},
        {"Static", IDC_STATIC, "To Index", SS_LEFT, 7, 84, 50, 8},
        {"Edit", IDC_TO_INDEX, "", ES_READONLY | WS_BORDER, 7, 94, 50, 14},
        {"Static", IDC_STATIC, "Deferred", SS_LEFT, 65, 84, 50, 8},
        {"Edit", IDC_DEFERRED, "", ES_READONLY | WS_BORDER, 65, 94, 50, 14},
        {"Static", IDC_STATIC, "State:", SS_LEFT, 123, 84, 50, 8},
        {"Static", IDC_STATE, "", SS_LEFT | SS_NOPREFIX, 123, 97, 132, 8},
        {"Button", IDC_START, "&Start", BS_DEFPUSHBUTTON | WS_TABSTOP, 145, 124, 50, 14},
        {"Button", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 205, 124, 50, 14},
    };
    RegisterDialogTemplate(nullptr, IDD, dialog);
    return true;
  }();
  (void)registered;
}

CNewArchiveDlg::CNewArchiveDlg(const ArchiverServices& services)
    : services_(services), shared_(std::make_shared<Shared>()) {
  registerTemplate();
}

ArchiveJob CNewArchiveDlg::job() const {
  std::lock_guard<std::recursive_mutex> hold(shared_->lock);
  return shared_->worker || shared_->recorded ? shared_->job : job_;
}

LRESULT CNewArchiveDlg::onInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  HWND drives = GetDlgItem(IDC_DRIVE);
  std::vector<char> roots(GetLogicalDriveStringsW(0, nullptr) + 1, '\0');
  GetLogicalDriveStringsW(DWORD(roots.size()), roots.data());
  int count = 0;
  for (const char* root = roots.data(); *root; root += strlen(root) + 1) {
    if (GetDriveTypeW(root) != DRIVE_CDROM) continue;
    std::string drive = root;
    if (drive.size() > 1 && drive.back() == '/') drive.pop_back();
    ::SendMessageW(drives, CB_ADDSTRING, 0, LPARAM(drive.c_str()));
    ++count;
  }
  // Always there, so the list is never empty.
  ::SendMessageW(drives, CB_ADDSTRING, 0, LPARAM(kImageEntry));
  if (::SendMessageW(drives, CB_GETCOUNT, 0, 0) == 0) {
    MessageBoxW(m_hWnd, "No CDROM Drives Found.", kErrorCaption, MB_OK);
    EndDialog(IDCANCEL);
    return TRUE;
  }
  if (count == 1) ::SendMessageW(drives, CB_SETCURSEL, 0, 0);
  CenterWindow(GetParent());
  return TRUE;
}

LRESULT CNewArchiveDlg::onCommand(UINT, WPARAM wParam, LPARAM, BOOL&) {
  switch (LOWORD(wParam)) {
    case IDC_START:
      start();
      break;
    case IDCANCEL:
      cancel();
      break;
    case IDC_DRIVE:
      if (HIWORD(wParam) == CBN_SELENDOK || HIWORD(wParam) == CBN_SELCHANGE) onDriveChosen();
      break;
    default:
      break;
  }
  return 0;
}

void CNewArchiveDlg::onDriveChosen() {
  HWND drives = GetDlgItem(IDC_DRIVE);
  const LRESULT selected = ::SendMessageW(drives, CB_GETCURSEL, 0, 0);
  const LRESULT last = ::SendMessageW(drives, CB_GETCOUNT, 0, 0) - 1;
  if (selected != last || selected < 0) return;
  const std::string image = services_.chooseImage ? services_.chooseImage(m_hWnd) : chooseImageFile(m_hWnd);
  if (image.empty()) {
    ::SendMessageW(drives, CB_SETCURSEL, WPARAM(-1), 0);
    return;
  }
  LRESULT at = ::SendMessageW(drives, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(image.c_str()));
  if (at == CB_ERR) at = ::SendMessageW(drives, CB_INSERTSTRING, WPARAM(last), LPARAM(image.c_str()));
  ::SendMessageW(drives, CB_SETCURSEL, WPARAM(at), 0);
}

bool CNewArchiveDlg::refuse(const std::string& message, const char* caption, UINT icon) {
  MessageBoxW(m_hWnd, message.c_str(), caption, MB_OK | icon);
  return false;
}

void CNewArchiveDlg::start() {
  CSimpleLogger& log = *services_.log;
  const std::string name = trimArchiveName(text(GetDlgItem(IDC_NAME)));
  const ArchiveNameCheck check = checkArchiveName(name);
  if (check != ArchiveNameCheck::kGood) {
    refuse(archiveNameMessage(check), "New Archive", MB_ICONEXCLAMATION);
    return;
  }
  try {
    services_.store->getDocument(name);
    refuse("Archive name already exists. Please choose another", kErrorCaption, 0);
    return;
  } catch (const CLumoraDocumentNotFoundException&) {
  } catch (const CLumoraStorageException&) {
    refuse("Storage Error", kErrorCaption, 0);
    return;
  } catch (const _com_error&) {
    refuse("Storage Error", kErrorCaption, 0);
    return;
  }
  HWND drives = GetDlgItem(IDC_DRIVE);
  const LRESULT selected = ::SendMessageW(drives, CB_GETCURSEL, 0, 0);
  if (selected < 0 || selected == ::SendMessageW(drives, CB_GETCOUNT, 0, 0) - 1) {
    refuse("You must select a drive.", kCaption, 0);
    return;
  }
  std::vector<char> entry(size_t(::SendMessageW(drives, CB_GETLBTEXTLEN, WPARAM(selected), 0)) + 1, '\0');
  ::SendMessageW(drives, CB_GETLBTEXT, WPARAM(selected), LPARAM(entry.data()));
  const std::string drive = entry.data();
  const std::string rootPath = drive + "/";
  std::string label;
  DWORD serial = 0;
  if (!GetVolumeInformationW(rootPath.c_str(), &label, &serial, nullptr, nullptr, nullptr)) {
    refuse("The following error occurred accessing the selected drive:\n \"" + win32ErrorMessage(GetLastError()) +
               "\"\nPlease correct the problem and try again.",
           kCaption, 0);
    return;
  }
  SetDlgItemTextW(m_hWnd, IDC_LABEL, ("Label: " + label).c_str());
  try {
    ADODB::_RecordsetPtr rows =
        services_.store->query("select DocumentKey, VolumeLabel, VolumeSerialNumber from Documents");
    for (; !rows->EndOfFile; rows->MoveNext()) {
      auto field = [&](const char* column) {
        const _variant_t value = rows->Fields->GetItem(column)->GetValue();
        return value.vt == VT_NULL || value.vt == VT_EMPTY ? std::string() : _bstr_t(value).str();
      };
      const std::string storedSerial = field("VolumeSerialNumber");
      char* end = nullptr;
      const unsigned long long number = std::strtoull(storedSerial.c_str(), &end, 10);
      if (field("VolumeLabel") == label && !storedSerial.empty() && !*end && number == serial) {
        refuse("You cannot index the same Media more than once. This Medium has already been Archived as: " +
                   field("DocumentKey"),
               kCaption, 0);
        return;
      }
    }
  } catch (const CLumoraStorageException& e) {
    log.write("Storage Exception looking for duplicate Media: " + e.getMessage() + "\n");
  } catch (const _com_error& e) {
    log.write("Storage Exception looking for duplicate Media: " + std::string(e.ErrorMessage()) + "\n");
  }

  for (int id : {IDC_DRIVE, IDC_NAME, IDC_START}) ::EnableWindow(GetDlgItem(id), FALSE);
  job_.dialog = m_hWnd;
  job_.processingField = GetDlgItem(IDC_PROCESSING);
  job_.archiveName = name;
  job_.drive = drive;
  job_.rootPath = rootPath;
  job_.volumeLabel = label;
  job_.volumeSerialNumber = serial;

  std::unique_ptr<ArchiveCatalog> catalog = services_.makeCatalog();
  std::shared_ptr<Shared> shared = shared_;
  const HWND dialog = m_hWnd, processing = job_.processingField, owner = m_hWnd;
  ArchiveWorkerHost host;
  host.publish = [shared](const ArchiveJob& job) {
    std::lock_guard<std::recursive_mutex> hold(shared->lock);
    shared->job = job;
  };
  host.post = [shared, dialog](UINT message, WPARAM wParam) {
    if (message == WM_ARCHIVE_DONE) {
      // The worker deletes itself after this: no call reaches it later.
      std::lock_guard<std::recursive_mutex> hold(shared->lock);
      shared->worker = nullptr;
    }
    PostMessageW(dialog, message, wParam, 0);
  };
  host.keepWaiting = [owner] {
    return MessageBoxW(owner, kFrozenQuestion, kErrorCaption, MB_OKCANCEL) == IDOK;
  };
  host.showProcessing = [processing](const std::string& path) {
    SetWindowTextW(processing, (" " + path).c_str());
  };
  std::lock_guard<std::recursive_mutex> hold(shared_->lock);
  auto* worker = new CNewArchiveWorker(job_, *catalog, *services_.store, log, services_.archivesFolder, host);
  worker->ownCatalog(std::move(catalog));
  worker->setTickInterval(services_.tickInterval);
  shared_->job = worker->job();
  shared_->worker = worker;
  shared_->recorded = true;
  worker->start(nullptr, THREAD_PRIORITY_NORMAL);
}

void CNewArchiveDlg::cancel() {
  std::lock_guard<std::recursive_mutex> hold(shared_->lock);
  if (!shared_->recorded) {
    EndDialog(IDCANCEL);
    return;
  }
  if (MessageBoxW(m_hWnd, "Are you sure you want to cancel?", kCaption, MB_YESNO) != IDYES) return;
  if (shared_->worker) shared_->worker->cancel();
  ::EnableWindow(GetDlgItem(IDCANCEL), FALSE);
}

LRESULT CNewArchiveDlg::onStep(UINT, WPARAM, LPARAM, BOOL&) {
  const ArchiveJob job = this->job();
  if (job.lastToIndex != shownToIndex_) {
    shownToIndex_ = job.lastToIndex;
    SetDlgItemTextW(m_hWnd, IDC_TO_INDEX, std::to_string(job.lastToIndex).c_str());
  }
  if (job.lastDeferred != shownDeferred_) {
    shownDeferred_ = job.lastDeferred;
    SetDlgItemTextW(m_hWnd, IDC_DEFERRED, std::to_string(job.lastDeferred).c_str());
  }
  const std::string state = archiveStateName(job.state);
  if (state != shownState_) {
    shownState_ = state;
    SetDlgItemTextW(m_hWnd, IDC_STATE, (" " + state).c_str());
  }
  return 0;
}

LRESULT CNewArchiveDlg::onDone(UINT, WPARAM, LPARAM, BOOL&) {
  std::lock_guard<std::recursive_mutex> hold(shared_->lock);
  if (!shared_->recorded) return 0;
  const int error = shared_->job.errorCode;
  if (error >= 0 && error < int(std::size(kEndings))) {
    const Ending& ending = kEndings[error];
    if (ending.text) MessageBoxW(m_hWnd, ending.text, ending.caption, MB_OK);
    if (ending.logLine) services_.log->write(ending.logLine);
  }
  shared_->recorded = false;
  job_ = shared_->job;
  EndDialog(IDOK);
  return 0;
}
