/*
 * Presents the PIM import and monitoring settings, or an explanation when there is no PIM client.
 * The settings page keeps its values in a PimModel: onSetActive copies the model into the
 * controls, and onKillActive validates the numbers and copies the controls back. CSettingsPimModel
 * ties the two together by handing itself to its page and choosing which page to offer. Nothing
 * here writes to the stored settings; the pages only move values to and from the model.
 */
#include "admin/settings/pimpage.h"

namespace {

constexpr char kIntro[] = "Lumora can retrieve PIM items from Microsoft Outlook and make them visible in your stream.";

// Registers both templates in one go, so either page's constructor may run first and the second
// call does nothing.
void registerTemplates() {
  static const bool registered = [] {
    DialogTemplate page;
    page.title = "PIM";
    page.style = WS_CHILD | DS_CONTROL;
    page.cx = 290;
    page.cy = 257;
    page.items = {
        {"Static", IDC_STATIC, kIntro, 0, 7, 7, 276, 18},
        {"Button", IDC_STATIC, "PIM Settings", BS_GROUPBOX, 7, 28, 276, 92},
        {"Button", CPimPage::kCalendar, "Import C&alendar items", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 40, 200, 10},
        {"Button", CPimPage::kContacts, "Import C&ontacts", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 53, 200, 10},
        {"Button", CPimPage::kNotes, "Import &Notes", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 66, 200, 10},
        {"Button", CPimPage::kTasks, "Import &Tasks", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 79, 200, 10},
        {"Button", CPimPage::kRecurring, "&Show recurring items up to", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 96, 110,
         10},
        {"Edit", CPimPage::kDays, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 126, 94, 30, 12},
        {UPDOWN_CLASSW, CPimPage::kDaysUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 156, 94, 10, 12},
        {"Static", IDC_STATIC, "days into the future", 0, 170, 96, 100, 8},
        {"Button", IDC_STATIC, "Monitoring", BS_GROUPBOX, 7, 126, 276, 90},
        {"Button", CPimPage::kPause, "&Pause PIM Monitoring", BS_AUTOCHECKBOX | WS_TABSTOP, 14, 138, 200, 10},
        {"Button", CPimPage::kScheduled, "&Scheduled Processing", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14,
         153, 100, 10},
        {"Static", IDC_STATIC, "Check for new items every", 0, 118, 154, 90, 8},
        {"Edit", CPimPage::kInterval, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 210, 152, 30, 12},
        {UPDOWN_CLASSW, CPimPage::kIntervalUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 240, 152,
         10, 12},
        {"Static", IDC_STATIC, "minutes.", 0, 252, 154, 30, 8},
        {"Button", CPimPage::kIdle, "&Idle Processing", BS_AUTORADIOBUTTON, 14, 170, 100, 10},
        {"Static", IDC_STATIC, "System is idle after", 0, 118, 171, 70, 8},
        {"Edit", CPimPage::kIdleMinutes, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 190, 169, 30, 12},
        {UPDOWN_CLASSW, CPimPage::kIdleUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 220, 169, 10,
         12},
        {"Static", IDC_STATIC, "minutes of user input inactivity.", 0, 118, 184, 150, 8},
        {"Static", IDC_STATIC, "(Please note: Any changes will take effect on the next processing cycle.)", 0, 14,
         200, 262, 8},
    };
    RegisterDialogTemplate(nullptr, CPimPage::IDD, page);
    // The substitute has the same size as the settings page, so either one fills the same space.
    DialogTemplate none;
    none.title = "PIM";
    none.style = WS_CHILD | DS_CONTROL;
    none.cx = 290;
    none.cy = 257;
    none.items = {
        {"Static", IDC_STATIC, kIntro, 0, 7, 7, 276, 18},
        {"Button", IDC_STATIC, "PIM Settings", BS_GROUPBOX, 7, 28, 276, 80},
        {"Static", IDC_STATIC, "It appears that you do not have Microsoft Outlook installed on this computer.", 0,
         14, 40, 262, 18},
        {"Static", IDC_STATIC,
         "We're sorry, but you will not be able to use Lumora with your PIM items at this time. In the event that "
         "you install Microsoft Outlook on this computer, you may use the Settings in Lumora to set up using PIM "
         "items.",
         0, 14, 62, 262, 34},
    };
    RegisterDialogTemplate(nullptr, CPimNoClientPage::IDD, none);
    return true;
  }();
  (void)registered;
}

}  // namespace

CPimPage::CPimPage(PimModel& model) : CConfigPage(IDD, "PIM"), model_(model) { registerTemplates(); }

BOOL CPimPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                    DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  if (mapId == 0 && message == WM_COMMAND) {
    const int id = LOWORD(wParam);
    // The pause box shares this branch, but updateMode looks only at the scheduled button, so
    // pausing leaves the edit boxes as they are.
    if (id == kPause || id == kScheduled || id == kIdle) {
      // The opposite radio button is cleared explicitly so that just one is checked when
      // updateMode reads them. Clicking idle, for example, clears scheduled, and updateMode then
      // enables the idle minutes.
      if (id != kPause && IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED)
        CheckDlgButton(m_hWnd, id == kIdle ? kScheduled : kIdle, BST_UNCHECKED);
      updateMode();
      result = 0;
      return TRUE;
    }
    if (id == kRecurring) {
      updateRecurring();
      result = 0;
      return TRUE;
    }
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CPimPage::onInitDialog() {
  // Each row pairs a spin control with its edit box and limits. onKillActive repeats the same
  // limits in its own table, so change both together. 1440 minutes are one day.
  const struct {
    int upDown, buddy, low, high;
  } pairs[] = {{kDaysUpDown, kDays, 0, 365}, {kIntervalUpDown, kInterval, 1, 1440}, {kIdleUpDown, kIdleMinutes, 1, 1440}};
  // UDM_SETRANGE takes the upper limit in the low word and the lower limit in the high word, hence
  // MAKELONG(high, low). The buddy is set explicitly because the template does not use
  // UDS_AUTOBUDDY.
  for (const auto& p : pairs) {
    ::SendMessageW(GetDlgItem(p.upDown), UDM_SETBUDDY, WPARAM(GetDlgItem(p.buddy)), 0);
    ::SendMessageW(GetDlgItem(p.upDown), UDM_SETRANGE, 0, MAKELONG(p.high, p.low));
  }
}

// Exactly one of the two minute boxes is enabled. Anything other than a checked scheduled button
// counts as idle mode.
void CPimPage::updateMode() {
  const bool scheduled = IsDlgButtonChecked(m_hWnd, kScheduled) == BST_CHECKED;
  ::EnableWindow(GetDlgItem(kInterval), scheduled);
  ::EnableWindow(GetDlgItem(kIdleMinutes), !scheduled);
}

// The spin control is switched along with its edit box; otherwise its arrows could still change
// the disabled number.
void CPimPage::updateRecurring() {
  const bool on = IsDlgButtonChecked(m_hWnd, kRecurring) == BST_CHECKED;
  ::EnableWindow(GetDlgItem(kDays), on);
  ::EnableWindow(GetDlgItem(kDaysUpDown), on);
}

// Reads the model anew at each activation, so the controls show what the model holds at that
// moment.
LRESULT CPimPage::onSetActive() {
  valid_ = true;
  visited_ = true;
  auto check = [&](int id, bool on) { CheckDlgButton(m_hWnd, id, on ? BST_CHECKED : BST_UNCHECKED); };
  check(kCalendar, model_.isCalendarEnabled());
  check(kContacts, model_.isContactsEnabled());
  check(kNotes, model_.isNotesEnabled());
  check(kTasks, model_.isTasksEnabled());
  check(kRecurring, model_.isRecurringEventsEnabled());
  check(kPause, model_.isPaused());
  check(kIdle, model_.isIdleMode());
  // Derived from the same flag as the idle button, so the two radio buttons cannot start out both
  // checked or both clear.
  check(kScheduled, !model_.isIdleMode());
  ::SendMessageW(GetDlgItem(kDaysUpDown), UDM_SETPOS, 0, MAKELONG(model_.getRecurringCutoff(), 0));
  ::SendMessageW(GetDlgItem(kIntervalUpDown), UDM_SETPOS, 0, MAKELONG(model_.getCheckInterval(), 0));
  ::SendMessageW(GetDlgItem(kIdleUpDown), UDM_SETPOS, 0, MAKELONG(model_.getIdleTrigger(), 0));
  // Setting a check from code sends no click message, so the enabling has to be brought into line
  // by hand once the checks are set.
  updateMode();
  updateRecurring();
  return 0;
}

// All three ranges are checked before the first setter runs, so a refusal leaves the model
// untouched. The checks do not ask whether a box is enabled: a bad idle time also blocks leaving
// in scheduled mode.
LRESULT CPimPage::onKillActive() {
  const struct {
    int upDown, buddy, low, high;
    const char* field;
  } checks[] = {{kDaysUpDown, kDays, 0, 365, "Recurring events cutoff"},
                {kIntervalUpDown, kInterval, 1, 1440, "Check for new PIM documents interval minutes"},
                {kIdleUpDown, kIdleMinutes, 1, 1440, "Idle time minutes"}};
  for (const auto& c : checks)
    if (!checkRange(GetDlgItem(c.upDown), GetDlgItem(c.buddy), c.low, c.high, "PIM Settings", c.field, false))
      return TRUE;
  auto checked = [&](int id) { return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED; };
  // UDM_GETPOS returns the position in the low word and an error flag in the high word, so the
  // high word has to be cut off.
  auto position = [&](int id) { return LOWORD(::SendMessageW(GetDlgItem(id), UDM_GETPOS, 0, 0)); };
  model_.setCalendarEnabled(checked(kCalendar));
  model_.setContactsEnabled(checked(kContacts));
  model_.setNotesEnabled(checked(kNotes));
  model_.setTasksEnabled(checked(kTasks));
  // Only the idle button is read; scheduled mode is simply its opposite.
  model_.setIdleMode(checked(kIdle));
  model_.setPaused(checked(kPause));
  model_.setIdleTrigger(position(kIdleUpDown));
  // The narrowing loses nothing, because checkRange has limited the value to 1440, well below
  // 32767.
  model_.setCheckInterval(int16_t(position(kIntervalUpDown)));
  model_.setRecurringEventsEnabled(checked(kRecurring));
  model_.setRecurringCutoff(position(kDaysUpDown));
  visited_ = true;
  return FALSE;
}

CPimNoClientPage::CPimNoClientPage() : CConfigPage(IDD, "PIM") { registerTemplates(); }

// The page receives a model that is still under construction. That works because the page's
// constructor calls none of the model's methods; keep it so.
CSettingsPimModel::CSettingsPimModel() : page_(*this) {}
CSettingsPimModel::~CSettingsPimModel() = default;

// The client is looked for at each call, so the answer can change between calls. The reference
// points into this object and must not outlive it.
CConfigPage& CSettingsPimModel::getPage() {
  if (hasPimClient()) return page_;
  return noClientPage_;
}
