/*
 * Edits the indexing and thumbnail settings held by the system properties object. onInitDialog
 * loads them into fields, onSetActive shows them, onKillActive validates and collects the
 * controls, and updateConfiguration stores the result. A changed indexing speed can also stop the
 * indexer, apply new registry values and start it again. The thumbnail service is told to reload
 * last, after its settings are written.
 */
#include "admin/settings/performancepage.h"

#include "admin/settings/pagebox.h"
#include "catalog/ciutility.h"
#include "platform/ui/cursor.h"
#include "platform/com/com.h"
#include "runtime/files.h"
#include "thumbservice/qortmonitor.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr char kProduct[] = "Brevimark Lumora";
// The order is the slider order: an entry's index is its trackbar position. The ranges set in
// onInitDialog and the two position functions below have to change together with these arrays.
constexpr const char* kIndexingSpeeds[] = {"lazy", "normal", "instant"};
constexpr const char* kThumbnailSpeeds[] = {"idle", "slow", "medium", "fast"};

// Registers the template once, at the first construction of a page, so that it exists before the
// dialog is created.
void registerTemplate() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "Performance";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 280;
    page.cy = 230;
    page.items = {
        {"Button", IDC_STATIC, "Indexing Performance", BS_GROUPBOX, 7, 7, 266, 66},
        {"Static", IDC_STATIC,
         "Instant indexing keeps the catalogs current at once but uses more of the computer; lazy indexing "
         "waits and uses less.",
         0, 14, 18, 252, 18},
        {TRACKBAR_CLASSW, CPerformancePage::kIndexingSpeed, "", TBS_HORZ | TBS_NOTICKS | WS_TABSTOP, 14, 38,
         252, 14},
        {"Static", 1166, "Lazy", 0, 14, 56, 40, 8},
        {"Static", 1167, "Normal", SS_CENTER, 120, 56, 40, 8},
        {"Static", 1168, "Instant", SS_RIGHT, 226, 56, 40, 8},
        {"Button", IDC_STATIC, "Thumbnailing Performance", BS_GROUPBOX, 7, 78, 266, 146},
        {"Button", CPerformancePage::kThumbnails, "&Enable Thumbnailing", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 90,
         200, 10},
        {"Button", CPerformancePage::kJustInTime, "Enable &Just-in-Time processing of thumbnail images.",
         BS_AUTOCHECKBOX | WS_TABSTOP, 14, 104, 252, 10},
        {"Static", IDC_STATIC, "Just-in-time processing makes a picture when a document is shown without one.",
         0, 26, 115, 240, 8},
        {"Button", CPerformancePage::kBackground, "Enable &Background processing of thumbnail images.",
         BS_AUTOCHECKBOX | WS_TABSTOP, 14, 128, 252, 10},
        {"Static", IDC_STATIC, "Background processing makes pictures for new documents as they are indexed.", 0,
         26, 139, 240, 8},
        {TRACKBAR_CLASSW, CPerformancePage::kThumbnailSpeed, "", TBS_HORZ | TBS_NOTICKS | WS_TABSTOP, 14, 152,
         252, 14},
        {"Static", 1144, "&Idle", 0, 14, 170, 40, 8},
        {"Static", 1145, "S&low", SS_CENTER, 86, 170, 40, 8},
        {"Static", 1146, "&Medium", SS_CENTER, 154, 170, 40, 8},
        {"Static", 1147, "Fas&t", SS_RIGHT, 226, 170, 40, 8},
        {"Static", IDC_STATIC, "&System is idle after:", 0, 14, 190, 72, 8},
        {"Edit", CPerformancePage::kIdleMinutes, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 88, 188, 30, 12},
        {"Static", IDC_STATIC, "minutes of user input inactivity.", 0, 122, 190, 140, 8},
    };
    RegisterDialogTemplate(nullptr, CPerformancePage::IDD, page);
    return true;
  }();
  (void)registered;
}

// Converts whatever type comes back to text, so a numeric fallback such as 1L reads as "1".
// Failures of the call or the conversion reach the caller as _com_error.
std::string setting(const IqorPropertiesPtr& system, const char* xpath, const _variant_t& fallback) {
  VARIANT value;
  ComCheck(system->getXPath(xpath, fallback, &value));
  _variant_t held(value);
  held.ChangeType(VT_BSTR);
  return _bstr_t(held).str();
}

void write(const IqorPropertiesPtr& system, const char* xpath, const std::string& value) {
  ComCheck(system->setXPath(xpath, _variant_t(value.c_str())));
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

// Any text other than "lazy" or "instant" lands on 1, the middle position.
int indexingPosition(const std::string& speed) { return speed == "lazy" ? 0 : speed == "instant" ? 2 : 1; }

// Unknown text lands on 0, the "idle" position.
int thumbnailPosition(const std::string& speed) {
  return speed == "slow" ? 1 : speed == "medium" ? 2 : speed == "fast" ? 3 : 0;
}

// The inverse of thumbnailPosition: 2 gives "medium". A position outside 0 to 3 gives an empty
// string instead of reading past the array.
std::string thumbnailSpeedAt(LRESULT position) {
  return position >= 0 && position < 4 ? kThumbnailSpeeds[position] : "";
}

void waitMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

CPerformancePage::CPerformancePage() : CConfigPage(IDD, "Performance") { registerTemplate(); }

BOOL CPerformancePage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                            LRESULT& result, DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  // Both sliders send this message, and the sender is not looked at. Rereading the thumbnail
  // slider is harmless when the other one moved, and the indexing slider is read only in
  // onKillActive.
  if (mapId == 0 && message == WM_HSCROLL) {
    thumbnailSpeed_ = thumbnailSpeedAt(SendDlgItemMessageW(m_hWnd, kThumbnailSpeed, TBM_GETPOS, 0, 0));
    applyEnablingRule();
    result = 0;
    return TRUE;
  }
  // A high word of 0 is BN_CLICKED. The field is updated first because applyEnablingRule reads
  // fields, not controls.
  if (mapId == 0 && message == WM_COMMAND && LOWORD(wParam) == kThumbnails && HIWORD(wParam) == 0) {
    thumbnails_ = IsDlgButtonChecked(m_hWnd, kThumbnails) == BST_CHECKED;
    applyEnablingRule();
    result = 0;
    return TRUE;
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CPerformancePage::onInitDialog() {
  // Positions 0 to 2 and 0 to 3 match the three indexing and four thumbnail speeds.
  SendDlgItemMessageW(m_hWnd, kIndexingSpeed, TBM_SETRANGE, TRUE, MAKELONG(0, 2));
  SendDlgItemMessageW(m_hWnd, kThumbnailSpeed, TBM_SETRANGE, TRUE, MAKELONG(0, 3));
  try {
    // One failure skips all later reads, which leaves those fields at their initial values. If the
    // creation itself fails, system_ stays null and updateConfiguration tries again.
    ComCheck(system_.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    indexingSpeed_ = setting(system_, "/*/CIS/@indexing-speed", _variant_t("normal"));
    // Kept to tell later whether the speed was changed, since only a change calls for restarting
    // the indexer.
    openingIndexingSpeed_ = indexingSpeed_;
    thumbnails_ = toLowerAscii(setting(system_, "/*/thumbnail/@enabled", _variant_t("true"))) == "true";
    background_ =
        toLowerAscii(setting(system_, "/*/thumbnail/background/@enabled", _variant_t("true"))) == "true";
    justInTime_ = toLowerAscii(setting(system_, "/*/thumbnail/jit/@enabled", _variant_t("false"))) == "true";
    thumbnailSpeed_ = toLowerAscii(setting(system_, "/*/thumbnail/background/@speed", _variant_t("medium")));
    const std::string minutes = setting(system_, "/*/thumbnail/background/@idleTime", _variant_t(1L));
    // Text that is no number becomes 0, which onKillActive refuses until the user enters a valid
    // value.
    idleMinutes_ = std::atoi(minutes.c_str());
  } catch (const _com_error&) {
    // The page shows its defaults; the save reports what still fails.
  }
}

// The minutes matter only at the "idle" speed, so their box needs both conditions. With thumbnails
// on and the speed "medium", the sliders and check boxes are enabled but the minutes are not.
void CPerformancePage::applyEnablingRule() {
  for (int id : {int(kThumbnailSpeed), 1144, 1145, 1146, 1147, int(kBackground), int(kJustInTime)})
    ::EnableWindow(GetDlgItem(id), thumbnails_);
  ::EnableWindow(GetDlgItem(kIdleMinutes), thumbnails_ && thumbnailSpeed_ == "idle");
}

// Fills the controls from the fields, so earlier edits survive a change of page. It leaves
// visited_ alone: merely showing this page does not make it save.
LRESULT CPerformancePage::onSetActive() {
  CheckDlgButton(m_hWnd, kThumbnails, thumbnails_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kBackground, background_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kJustInTime, justInTime_ ? BST_CHECKED : BST_UNCHECKED);
  SendDlgItemMessageW(m_hWnd, kThumbnailSpeed, TBM_SETPOS, TRUE, thumbnailPosition(thumbnailSpeed_));
  SetDlgItemTextW(m_hWnd, kIdleMinutes, std::to_string(idleMinutes_).c_str());
  applyEnablingRule();
  SendDlgItemMessageW(m_hWnd, kIndexingSpeed, TBM_SETPOS, TRUE, indexingPosition(indexingSpeed_));
  return 0;
}

LRESULT CPerformancePage::onKillActive() {
  const LRESULT position = SendDlgItemMessageW(m_hWnd, kIndexingSpeed, TBM_GETPOS, 0, 0);
  // An unexpected position falls back to index 1, "normal", so the array is not read out of
  // bounds.
  indexingSpeed_ = kIndexingSpeeds[position >= 0 && position < 3 ? position : 1];
  char text[32] = {};
  GetDlgItemTextW(m_hWnd, kIdleMinutes, text, sizeof text);
  char* end = nullptr;
  long minutes = std::strtol(text, &end, 10);
  // Empty text and trailing characters are turned into -1 so that the range test below rejects
  // them too. "90" passes, while "12a" stops at the "a" and is refused. The check applies even
  // while the box is disabled.
  if (text[0] == '\0' || *end != '\0') minutes = -1;
  if (minutes < 1 || minutes > 1440) {
    pageMessageBox(m_hWnd, "Please enter a value between 1 and 1440.", "Invalid Value: Idle Minutes", MB_OK);
    return 1;
  }
  idleMinutes_ = int(minutes);
  thumbnails_ = IsDlgButtonChecked(m_hWnd, kThumbnails) == BST_CHECKED;
  background_ = IsDlgButtonChecked(m_hWnd, kBackground) == BST_CHECKED;
  justInTime_ = IsDlgButtonChecked(m_hWnd, kJustInTime) == BST_CHECKED;
  thumbnailSpeed_ = thumbnailSpeedAt(SendDlgItemMessageW(m_hWnd, kThumbnailSpeed, TBM_GETPOS, 0, 0));
  // Set only after the minutes passed, so the save is not enabled by a first attempt to leave that
  // was refused.
  visited_ = true;
  return 0;
}

// Runs the writes in order inside one try, and returns true even when an error was shown.
bool CPerformancePage::updateConfiguration(LPARAM) {
  if (!visited_) return true;
  try {
    // Covers the case where the creation in onInitDialog failed.
    if (!system_) ComCheck(system_.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL));
    write(system_, "/*/CIS/@indexing-speed", indexingSpeed_);
    // Compares with the speed loaded at the dialog's start, so saving the same speed asks nothing
    // and leaves the indexer running.
    if (indexingSpeed_ != openingIndexingSpeed_) {
      // The registry keys are stored as an XML fragment. It is parsed into a document of its own
      // because setRegistryKeys takes an element, here the root.
      MSXML2::IXMLDOMDocument2Ptr keys = MSXML2::createDOMDocument(true);
      keys->setProperty("SelectionLanguage", "XPath");
      VARIANT element;
      ComCheck(system_->getXPath("/*/CIS/registry-keys", _variant_t(""), &element));
      keys->loadXML(_bstr_t(_variant_t(element)).str());
      // The speed goes on as its slider index, so "instant" is passed as 2.
      const int speed = indexingPosition(indexingSpeed_);
      const int answer = pageMessageBox(
          nullptr,
          "The Indexing Service must be restarted for performance changes to take effect.\n"
          "Is it OK to restart the Indexing Service now?\n"
          "(If you decide to cancel, the changes will take effect the next time you start Lumora.)",
          kProduct, MB_YESNO | MB_ICONQUESTION);
      // The new speed has already been stored above. Answering No skips only the registry values
      // and the restart.
      if (answer == IDYES) {
        CWaitCursor wait;
        CCIUtility utility;
        // The indexer is stopped before its registry values change and started afterwards, so that
        // it comes up with the new ones.
        utility.stopCI(10);
        waitMs(250);
        try {
          utility.setRegistryKeys(keys->get_documentElement(), speed);
        } catch (const _com_error&) {
          // A stopped indexer would stay stopped.
          utility.startCI(100);
          // The rethrow reaches the outer catch, which shows the error and skips the thumbnail
          // settings below.
          throw;
        }
        utility.startCI(100);
        waitMs(500);
      }
    }
    write(system_, "/*/thumbnail/@enabled", flagText(thumbnails_));
    write(system_, "/*/thumbnail/background/@speed", thumbnailSpeed_);
    write(system_, "/*/thumbnail/background/@idleTime", std::to_string(idleMinutes_));
    write(system_, "/*/thumbnail/background/@enabled", flagText(background_));
    write(system_, "/*/thumbnail/jit/@enabled", flagText(justInTime_));
    // This comes after the writes so that the service reloads the new values. If the accessor
    // cannot be created, the notification is skipped without a message, and the settings stay
    // stored.
    IThumbnailMonitorAccessorPtr thumbnails;
    if (SUCCEEDED(thumbnails.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_ALL)))
      thumbnails->syncSettings();
  } catch (const _com_error& e) {
    pageMessageBox(m_hWnd, "COM Exception: " + e.Description().str(), "", MB_OK);
  }
  return true;
}
