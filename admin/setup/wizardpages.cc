/*
 * Lets a user set up the product page by page and turns the answers into configuration XML. Each
 * page registers the dialog templates, fills its controls when it becomes active and writes the
 * choices to `working_` on the way out. In express mode the custom pages skip themselves by
 * returning -1 from onSetActive, and the defaults go to `typical_` instead. Next and Back handlers
 * return a page id to jump to, 0 for the neighbouring page or -1 to stay. The email and PIM pages
 * share a model each, which must receive its documents before it is asked for a page. Finish
 * applies the sheet first, then hands a progress reporter to the pages and to the sheet.
 */
#include "admin/setup/wizardpages.h"

#include "admin/settings/folderaccess.h"
#include "admin/settings/reservedfolders.h"
#include "admin/settings/secrets.h"
#include "admin/settings/sheetservices.h"
#include "admin/setup/configwizard.h"
#include "admin/setup/finishprogress.h"
#include "admin/setup/sidepictures.h"
#include "catalog/ciutility.h"
#include "platform/com/com.h"
#include "platform/ui/commdlg.h"
#include "platform/ui/menu.h"
#include "platform/ui/shell.h"
#include "platform/win/folders.h"
#include "platform/win/mounts.h"
#include "platform/win/volumes/volumes.h"
#include "runtime/files.h"
#include "tools/qortools.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace {

// Page id that the crawling page jumps to when the user catalogs no folders. It is a variable
// because the email model offers one of two pages, depending on whether a mail client was found.
// The value here holds until setFirstEmailPageId replaces it.
std::atomic<int> gFirstEmailPage{205};

// Dialog units, like all item coordinates in the templates below, so the pixel size follows the
// dialog font. Most text sits in a column at x 115 that is 195 wide: it ends at 310 and leaves 7
// units to the right edge.
constexpr short kPageCx = 317;
constexpr short kPageCy = 143;

// A missing attribute comes back as a variant that is no BSTR and turns into an empty string here.
// Callers that must tell "missing" from "empty" therefore look at `vt` themselves, as the email
// model does for client-name and enabled.
std::string text(const _variant_t& value) {
  return value.vt == VT_BSTR ? _bstr_t(value).str() : std::string();
}

// Gives the first match or throws a _com_error naming the XPath, so the result can be used without
// a null test. Every caller either catches that error or lets it pass on to its own caller.
MSXML2::IXMLDOMElementPtr need(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath) {
  MSXML2::IXMLDOMElementPtr element = document->selectSingleNode(xpath);
  if (!element) _com_issue_errorex(E_POINTER, "The configuration has no " + xpath);
  return element;
}

// A missing element throws, while a missing attribute of an existing element gives an empty
// string.
std::string attributeOf(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath,
                        const char* name) {
  return text(need(document, xpath)->getAttribute(name));
}

// Creates the attribute when the element lacks it, but not the element: a document without the
// element ends in need()'s exception.
void setAttributeOf(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath, const char* name,
                    const std::string& value) {
  need(document, xpath)->setAttribute(name, _variant_t(value));
}

const char* flag(bool on) { return on ? "true" : "false"; }

bool checked(HWND page, int id) { return IsDlgButtonChecked(page, id) == BST_CHECKED; }
// Sets this one button and leaves the rest of its radio group as it is. Pages therefore set each
// radio button of a group when they load, or two could show as chosen.
void check(HWND page, int id, bool on) { CheckDlgButton(page, id, on ? BST_CHECKED : BST_UNCHECKED); }

// The dialog functions of this platform layer take char text, so sizeof is the capacity in
// characters. The zeroed buffer makes a control without text come back as an empty string.
std::string itemText(HWND page, int id) {
  char buffer[512] = {};
  GetDlgItemTextW(page, id, buffer, sizeof buffer);
  return buffer;
}

// The edit's text as a whole number; nothing for any other text.
bool numberIn(HWND page, int id, long& value) {
  // `value` is written only on success, so a caller's starting value survives a refused text.
  // Spaces, a plus sign and decimals are refused: "15" gives 15, while " 15", "+15" and "1.5" give
  // false.
  const std::string t = itemText(page, id);
  if (t.empty()) return false;
  // One leading minus is let through, and the next test refuses a minus that stands alone.
  size_t start = t[0] == '-' ? 1 : 0;
  if (start == t.size()) return false;
  for (size_t i = start; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  // At most nine characters, sign included, keeps the number inside 32 bits: the largest text,
  // "999999999", is below 2147483647. strtol can then not overflow and needs no errno test.
  if (t.size() > 9) return false;
  value = std::strtol(t.c_str(), nullptr, 10);
  return true;
}

const char kLocalScopes[] = "/*/CIS/catalogs/catalog[@catalog-type='local']/scopes";

// Writes one folder entry. `include` is the word "yes" for a folder to catalog and "no" for one to
// leave out. Whether the path is listed already is not looked at here; callers that want the
// documents folder once ask hasScope first.
void appendScope(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path, const char* include) {
  MSXML2::IXMLDOMElementPtr scope = setChildElementText(scopes, "scope", std::nullopt, true);
  setChildElementText(scope, "path", path, true);
  setChildElementText(scope, "include", std::string(include), true);
  setChildElementText(scope, "scan-at-start", std::string("true"), true);
}

// Compares the text exactly, upper and lower case included, and does not look at the include word.
// "/home/Docs" and "/home/docs" are two folders, and an entry that excludes a path counts as
// present too.
bool hasScope(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path) {
  MSXML2::IXMLDOMNodeListPtr list = scopes->selectNodes("scope/path");
  for (long i = 0; i < list->get_length(); ++i)
    if (list->get_item(i)->get_text() == path) return true;
  return false;
}

// For log output: a null document or an XPath without a match gives an empty string instead of an
// exception, so logging cannot stop the wizard.
std::string xmlOf(const MSXML2::IXMLDOMDocument2Ptr& document, const char* xpath) {
  MSXML2::IXMLDOMNodePtr node = document ? document->selectSingleNode(xpath) : nullptr;
  return node ? std::string(node->get_xml()) : std::string();
}

// Turns a hidden static control of the template into the place for a control created at run time.
// GetWindowRect answers in screen coordinates, so both corners are converted to the page's client
// area. The placeholder is hidden so that it does not lie over the new control. The result is in
// pixels, already scaled from the template's dialog units.
RECT placeholderRect(HWND page, int id) {
  HWND placeholder = GetDlgItem(page, id);
  RECT r{};
  GetWindowRect(placeholder, &r);
  POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
  ScreenToClient(page, &corners[0]);
  ScreenToClient(page, &corners[1]);
  ShowWindow(placeholder, SW_HIDE);
  return RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

void openHelp(HWND owner) { ShellExecuteW(owner, "open", helpStartPage().c_str(), nullptr, nullptr, SW_SHOW); }

// Gives every page the same size and the child style a property sheet needs. DS_CONTROL lets the
// keyboard move between the sheet's buttons and the controls of the page.
DialogTemplate pageTemplate(const char* title, std::vector<DialogItemTemplate> items) {
  DialogTemplate page;
  page.title = title;
  page.style = WS_CHILD | DS_CONTROL;
  page.cx = kPageCx;
  page.cy = kPageCy;
  page.items = std::move(items);
  return page;
}

void registerPage(int id, const DialogTemplate& page) {
  RegisterDialogTemplate(nullptr, id, withSidePicture(id, page));
}

// Each page constructor calls this, so the templates exist before a page can be created, whichever
// page is built first. The work hangs on a function-local static: the language runs its
// initializer once, also when threads meet here, and later calls do nothing.
void registerTemplates() {
  static const bool registered = [] {
    constexpr DWORD tab = WS_TABSTOP;
    constexpr char kWizard[] = "Brevimark Lumora Configuration Wizard";
    registerPage(
        CConfigWelcome::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Brevimark Lumora Configuration Process", 0, 115, 8, 195, 12},
                      {"Static", IDC_STATIC,
                       "This wizard sets up Brevimark Lumora: which of your folders, email and PIM items it "
                       "catalogs, where it keeps its files and how fast it works.",
                       0, 115, 28, 195, 36},
                      {"Static", IDC_STATIC, "You can change every choice later in Settings.", 0, 115, 68, 195, 10},
                      {"Button", CConfigWelcome::kLink, "Brevimark Lumora Help", tab, 115, 86, 100, 14},
                      {"Static", IDC_STATIC, "Press next to continue.", 0, 115, 120, 195, 10}}));
    // WS_GROUP on the Typical button opens the radio group and the Custom button leaves it out.
    // That keeps both in one group across the two check boxes in between, so choosing one clears
    // the other. A WS_GROUP on a control between them would split the pair.
    registerPage(
        CConfigExpress::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Installation Mode", 0, 115, 8, 195, 12},
                      {"Button", CConfigExpress::kTypical, "&Typical (Recomended)",
                       BS_AUTORADIOBUTTON | WS_GROUP | tab, 115, 28, 195, 10},
                      {"Button", CConfigExpress::kEmail, "Also catalog my Outlook or Outlook Express &email",
                       BS_AUTOCHECKBOX | tab, 127, 42, 183, 10},
                      {"Button", CConfigExpress::kPim, "Also catalog my Outlook &PIM items",
                       BS_AUTOCHECKBOX | tab, 127, 56, 183, 10},
                      {"Button", CConfigExpress::kCustom, "&Custom", BS_AUTORADIOBUTTON | tab, 115, 76, 195, 10},
                      {"Static", IDC_STATIC, "Custom lets you choose every setting on the following pages.", 0,
                       127, 90, 183, 18}}));
    // The empty static is just a place holder: onInitPage reads its rectangle, hides it and
    // creates the check list there.
    registerPage(
        CConfigForeignCatalogs::IDD,
        pageTemplate(kWizard, {{"Static", IDC_STATIC,
                                "Other programs' catalogs are active on this computer. Check the catalogs "
                                "that should stop indexing while Brevimark Lumora runs.",
                                0, 115, 8, 195, 26},
                               {"Static", CConfigForeignCatalogs::kPlaceholder, "", 0, 115, 38, 195, 98}}));
    // Both edits are read-only, so a user changes the folders through Browse or Defaults. The
    // drive check can therefore sit in the folder browser instead of in a test of typed text.
    registerPage(
        CConfigRepositoryLocation::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Brevimark Lumora Repository Location", 0, 115, 8, 195, 12},
                      {"Static", IDC_STATIC,
                       "Thumbnail files and other application files are stored in these folders.", 0, 115, 22,
                       195, 18},
                      {"Static", IDC_STATIC, "Brevimark Lumora System File Location:", 0, 115, 44, 195, 8},
                      {"Edit", CConfigRepositoryLocation::kSystem, "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER,
                       115, 54, 195, 14},
                      {"Static", IDC_STATIC, "Brevimark Lumora User Specific File Location:", 0, 115, 74, 195, 8},
                      {"Edit", CConfigRepositoryLocation::kUser, "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER,
                       115, 84, 195, 14},
                      {"Button", CConfigRepositoryLocation::kBrowse, "Browse...", tab, 115, 106, 60, 14},
                      {"Button", CConfigRepositoryLocation::kDefaults, "Defaults", tab, 180, 106, 60, 14}}));
    registerPage(
        CConfigCrawling::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Which folders should Brevimark Lumora catalog?", 0, 115, 8, 195, 12},
                      {"Button", CConfigCrawling::kQuickStart, "&Quick Start (My Documents and its Subdirectories)",
                       BS_AUTORADIOBUTTON | WS_GROUP | tab, 115, 30, 195, 10},
                      {"Button", CConfigCrawling::kCustom, "&Custom (Choose Specific Folders)",
                       BS_AUTORADIOBUTTON | tab, 115, 46, 195, 10},
                      {"Button", CConfigCrawling::kNone, "N&one", BS_AUTORADIOBUTTON | tab, 115, 62, 195, 10}}));
    // This page has no text column and uses the full width: the tree covers x 7 to 157 and the
    // list 162 to 310. Both statics are place holders that onInitPage replaces with real controls.
    registerPage(
        CConfigCrawlingCustomBrowse::IDD,
        pageTemplate(kWizard,
                     {{"Static", CConfigCrawlingCustomBrowse::kTreePlaceholder, "", 0, 7, 7, 150, 129},
                      {"Static", CConfigCrawlingCustomBrowse::kListPlaceholder, "", 0, 162, 7, 148, 129}}));
    // CBS_SORT puts the clients in alphabetical order, which need not be the order in which the
    // model lists them. The page therefore finds and reads the selection by its text, not by an
    // index into the model's list. The height of 60 includes the opened list.
    registerPage(
        CConfigEmail::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Brevimark Lumora Email Configuration", 0, 115, 4, 195, 10},
                      {"Static", IDC_STATIC,
                       "Brevimark Lumora can catalog all your Outlook email or your Outlook Express inbox email.",
                       0, 115, 16, 195, 18},
                      {"Button", IDC_STATIC, "How do you access your Email?", BS_GROUPBOX, 115, 36, 195, 76},
                      {"Static", IDC_STATIC, "Your email client:", 0, 121, 50, 70, 8},
                      {"ComboBox", CConfigEmail::kClient, "", CBS_DROPDOWNLIST | CBS_SORT | tab, 191, 48, 113, 60},
                      {"Button", CConfigEmail::kYes, "&Yes, use email in Brevimark Lumora",
                       BS_AUTORADIOBUTTON | WS_GROUP | tab, 121, 70, 183, 10},
                      {"Button", CConfigEmail::kNo, "N&o, do not include email ", BS_AUTORADIOBUTTON | tab, 121,
                       84, 183, 10},
                      {"Static", IDC_STATIC,
                       "Note: If you use Outlook connected to Exchange, you must be connected to your Exchange "
                       "server in order to configure email with Brevimark Lumora.",
                       0, 115, 116, 195, 24}}));
    registerPage(
        CConfigEmailNoEmail::IDD,
        pageTemplate("Lumora Configuration Wizard",
                     {{"Static", IDC_STATIC, "Brevimark Lumora Email Configuration", 0, 115, 4, 195, 10},
                      {"Button", IDC_STATIC, "No Email", BS_GROUPBOX, 115, 20, 195, 116},
                      {"Static", IDC_STATIC,
                       "You do not appear to have either Microsoft Outlook or Outlook Express installed on this "
                       "computer. ",
                       0, 121, 32, 183, 26},
                      {"Static", IDC_STATIC,
                       "We're sorry, but you will not be able to catalog your email with Lumora at this time. In "
                       "the event that you install Microsoft Outlook or Outlook Express, you may use Settings in "
                       "Lumora to include email in your searches.",
                       0, 121, 60, 183, 50},
                      {"Static", IDC_STATIC, "Click \"Next\" to continue.", 0, 121, 116, 183, 10}}));
    // The up-down writes its position into the interval edit (UDS_SETBUDDYINT) once onInitPage has
    // joined the two. UDS_NOTHOUSANDS keeps 1440 from appearing as "1,440". The idle minutes have
    // no up-down, which is why their text is parsed and range-checked when the page is left.
    registerPage(
        CConfigEmailSettings::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Email Settings", 0, 115, 4, 195, 10},
                      {"Button", CConfigEmailSettings::kIdle, "Process when my system is &idle for",
                       BS_AUTORADIOBUTTON | WS_GROUP | tab, 115, 24, 130, 10},
                      {"Edit", CConfigEmailSettings::kIdleMinutes, "", ES_NUMBER | WS_BORDER | tab, 248, 22, 30, 14},
                      {"Static", IDC_STATIC, "minutes", 0, 282, 24, 28, 8},
                      {"Button", CConfigEmailSettings::kScheduled, "Scheduled: Process &every",
                       BS_AUTORADIOBUTTON | tab, 115, 44, 130, 10},
                      {"Edit", CConfigEmailSettings::kInterval, "", ES_NUMBER | WS_BORDER | tab, 248, 42, 30, 14},
                      {UPDOWN_CLASSW, CConfigEmailSettings::kIntervalUpDown, "",
                       UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 278, 42, 10, 14},
                      {"Static", IDC_STATIC, "minutes", 0, 290, 44, 24, 8},
                      {"Button", IDC_STATIC, "Email Thumbnails", BS_GROUPBOX, 115, 66, 195, 70},
                      {"Static", IDC_STATIC,
                       "Brevimark Lumora can create a Thumbnail image for each of your Email messages. (This is "
                       "not recommended for large Email Accounts.)",
                       0, 121, 78, 183, 28},
                      {"Button", CConfigEmailSettings::kThumbnails, "Create a &Thumbnail Image for Each Email Message",
                       BS_AUTOCHECKBOX | tab, 121, 112, 183, 10}}));
    registerPage(
        CConfigPim::IDD,
        pageTemplate("Lumora Configuration Wizard",
                     {{"Static", IDC_STATIC, "Brevimark Lumora PIM Configuration", 0, 115, 4, 195, 10},
                      {"Button", IDC_STATIC, "Import PIM Items", BS_GROUPBOX, 115, 18, 195, 90},
                      {"Button", CConfigPim::kCalendar, "Import C&alendar items", BS_AUTOCHECKBOX | tab, 121, 30,
                       150, 10},
                      {"Button", CConfigPim::kContacts, "Import C&ontacts", BS_AUTOCHECKBOX | tab, 121, 44, 150, 10},
                      {"Button", CConfigPim::kNotes, "Import &Notes", BS_AUTOCHECKBOX | tab, 121, 58, 150, 10},
                      {"Button", CConfigPim::kTasks, "Import &Tasks", BS_AUTOCHECKBOX | tab, 121, 72, 150, 10},
                      {"Button", CConfigPim::kRecurring, "&Show recurring items up to", BS_AUTOCHECKBOX | tab, 121,
                       90, 100, 10},
                      {"Edit", CConfigPim::kDays, "", ES_NUMBER | WS_BORDER | tab, 222, 88, 30, 14},
                      {UPDOWN_CLASSW, CConfigPim::kDaysUpDown, "",
                       UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 252, 88, 10, 14},
                      {"Static", IDC_STATIC, "days into the future", 0, 264, 90, 44, 16}}));
    registerPage(
        CConfigPimNoClient::IDD,
        pageTemplate("Lumora Configuration Wizard",
                     {{"Static", IDC_STATIC, "Brevimark Lumora PIM Configuration", 0, 115, 4, 195, 10},
                      {"Button", IDC_STATIC, "No PIM", BS_GROUPBOX, 115, 20, 195, 116},
                      {"Static", IDC_STATIC,
                       "You do not appear to have Microsoft Outlook installed on this computer. ", 0, 121, 32,
                       183, 18},
                      {"Static", IDC_STATIC,
                       "We're sorry, but you will not be able to catalog your PIM items with Lumora at this time. "
                       "In the event that you install Microsoft Outlook, you may use Settings in Lumora to include "
                       "PIM items in your searches.",
                       0, 121, 54, 183, 50},
                      {"Static", IDC_STATIC, "Click \"Next\" to continue.", 0, 121, 116, 183, 10}}));
    registerPage(
        CConfigPimSettings::IDD,
        pageTemplate("Lumora Configuration Wizard",
                     {{"Static", IDC_STATIC, "PIM Settings", 0, 115, 4, 195, 10},
                      {"Button", CConfigPimSettings::kIdle, "Process when my system is &idle for",
                       BS_AUTORADIOBUTTON | WS_GROUP | tab, 115, 34, 130, 10},
                      {"Edit", CConfigPimSettings::kIdleMinutes, "", ES_NUMBER | WS_BORDER | tab, 248, 32, 30, 14},
                      {"Static", IDC_STATIC, "minutes", 0, 282, 34, 28, 8},
                      {"Button", CConfigPimSettings::kScheduled, "Scheduled: Process &every",
                       BS_AUTORADIOBUTTON | tab, 115, 56, 130, 10},
                      {"Edit", CConfigPimSettings::kInterval, "", ES_NUMBER | WS_BORDER | tab, 248, 54, 30, 14},
                      {UPDOWN_CLASSW, CConfigPimSettings::kIntervalUpDown, "",
                       UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 278, 54, 10, 14},
                      {"Static", IDC_STATIC, "minutes", 0, 290, 56, 24, 8}}));
    // The upper slider has three stops and the lower one four, matching the labels placed beneath
    // them. The two thumbnail boxes are independent check boxes, not a radio group, so both or
    // neither may be ticked.
    registerPage(
        CConfigPerformanceSettings::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Indexing speed", 0, 115, 4, 195, 10},
                      {TRACKBAR_CLASSW, CConfigPerformanceSettings::kSpeed, "", tab, 115, 16, 195, 16},
                      {"Static", 1166, "La&zy", 0, 115, 34, 40, 8},
                      {"Static", 1167, "&Normal", 0, 195, 34, 40, 8},
                      {"Static", 1168, "Inst&ant", 0, 280, 34, 30, 8},
                      {"Button", CConfigPerformanceSettings::kJit,
                       "Thumbnail files as they are displayed in search results.", BS_AUTOCHECKBOX | tab, 115, 50,
                       195, 10},
                      {"Button", CConfigPerformanceSettings::kBackground, "Thumbnail all files immediately.",
                       BS_AUTOCHECKBOX | tab, 115, 64, 195, 10},
                      {TRACKBAR_CLASSW, CConfigPerformanceSettings::kBackgroundSpeed, "", tab, 115, 78, 195, 16},
                      {"Static", 1144, "&Idle", 0, 115, 96, 30, 8},
                      {"Static", 1145, "S&low", 0, 170, 96, 30, 8},
                      {"Static", 1146, "&Medium", 0, 225, 96, 30, 8},
                      {"Static", 1147, "Fas&t", 0, 285, 96, 25, 8},
                      {"Static", IDC_STATIC, "&System is Idle after:", 0, 115, 114, 70, 8},
                      {"Edit", CConfigPerformanceSettings::kIdleMinutes, "", ES_NUMBER | WS_BORDER | tab, 186, 112,
                       30, 14},
                      {"Static", IDC_STATIC, "minutes of user input inactivity", 0, 220, 114, 90, 16}}));
    registerPage(
        CConfigOtherSettings::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Other Settings", 0, 115, 8, 195, 12},
                      {"Button", CConfigOtherSettings::kAutoStart, "&Start Brevimark Lumora with Windows.",
                       BS_AUTOCHECKBOX | tab, 115, 34, 195, 10},
                      {"Button", CConfigOtherSettings::kShortcut, "&Add a Streams shortcut to my desktop",
                       BS_AUTOCHECKBOX | tab, 115, 52, 195, 10},
                      {"Button", CConfigOtherSettings::kStartNow, "Start Brevimark Lumora &now",
                       BS_AUTOCHECKBOX | tab, 115, 70, 195, 10}}));
    registerPage(
        CConfigFinish::IDD,
        pageTemplate(kWizard,
                     {{"Static", IDC_STATIC, "Brevimark Lumora configuration is complete!", 0, 115, 8, 195, 12},
                      {"Static", IDC_STATIC,
                       "Brevimark Lumora will now catalog your files. The first indexing takes a while; you can "
                       "search as soon as it starts.",
                       0, 115, 28, 195, 28},
                      {"Static", IDC_STATIC, "Press Finish to save your choices.", 0, 115, 60, 195, 10},
                      {"Button", CConfigFinish::kLink, "Brevimark Lumora Help", tab, 115, 80, 100, 14},
                      {"Static", IDC_STATIC, "Press Back to change a choice.", 0, 115, 120, 195, 10}}));
    // The value carries no meaning; it gives the static something to be initialized with so that
    // the lambda runs.
    return true;
  }();
  (void)registered;
}

}  // namespace

int firstEmailPageId() { return gFirstEmailPage; }
void setFirstEmailPageId(int id) { gFirstEmailPage = id; }

// Found relative to the program, not to the working directory: one level above the executable's
// directory, then down into share. An executable directory of "/usr/bin" gives
// "/usr/share/lumora/help/index.html".
std::string helpStartPage() {
  return (std::filesystem::path(getExecutableDirectory()).parent_path() / "share/lumora/help/index.html").string();
}

// ---------------------------------------------------------------- CConfigWelcome

CConfigWelcome::CConfigWelcome() : CConfigPage(IDD, nullptr) { registerTemplates(); }

BOOL CConfigWelcome::onInitPage() {
  trace("CConfigWelcome", "OnInitDialog");
  return TRUE;
}

LRESULT CConfigWelcome::onSetActive() {
  trace("CConfigWelcome", "OnSetActive");
  // This is the first page, so Back is left out.
  setWizardButtons(PSWIZB_NEXT);
  focusDefaultButtonLater();
  return 0;
}

// Returning false for a command that is not the page's own leaves it to the caller to deal with;
// the other pages keep the same rule.
bool CConfigWelcome::onWizardCommand(int id, int code) {
  if (id != kLink || code != BN_CLICKED) return false;
  openHelp(m_hWnd);
  return true;
}

bool CConfigWelcome::updateConfiguration(LPARAM) {
  trace("CConfigWelcome", "updateConfiguration");
  return true;
}

// ---------------------------------------------------------------- CConfigExpress

CConfigExpress::CConfigExpress(CConfigPimModel& pim) : CConfigPage(IDD, nullptr), pim_(pim) {
  registerTemplates();
}

namespace {

std::string defaultMailClient() {
  IMailAdminPtr mail;
  ComCheck(mail.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
  BSTR name;
  ComCheck(mail->getDefaultClientName(&name));
  return _bstr_t(name).str();
}

}  // namespace

// Judges the default mail client alone. The email model asks for the list of supported clients
// instead, so the two answers can differ: a supported client that is installed but is not the
// default does not count here.
bool CConfigExpress::emailSupported() {
  IMailAdminPtr mail;
  ComCheck(mail.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
  BSTR name;
  ComCheck(mail->getDefaultClientName(&name));
  VARIANT_BOOL supported = VARIANT_FALSE;
  ComCheck(mail->isClientSupported(name, &supported));
  return supported == VARIANT_TRUE;
}

// Needs both a PIM client and Outlook as the default mail client, compared by its exact name.
// Without a PIM client the mail component is not asked at all.
bool CConfigExpress::pimSupported(const PimModel& pim) {
  return pim.hasPimClient() && defaultMailClient() == "Microsoft Outlook";
}

// Read from the typical document, where saveMode also writes it. Anything other than the exact
// text "true", a missing attribute included, counts as no.
bool CConfigExpress::typicalChoice(const MSXML2::IXMLDOMDocument2Ptr& typical, const char* attribute) {
  return attributeOf(typical, "/*/general", attribute) == "true";
}

// Records the mode and the two express choices. The mode switch goes to the working document; the
// general attributes go to both, since the email and PIM models later read their choice from the
// typical one.
void CConfigExpress::saveMode(const MSXML2::IXMLDOMDocument2Ptr& working,
                              const MSXML2::IXMLDOMDocument2Ptr& typical, bool typicalMode, bool typicalEmail,
                              bool typicalPim) {
  setAttributeOf(working, "/*/configwizard", "express-enabled", flag(typicalMode));
  for (const auto& document : {working, typical}) {
    setAttributeOf(document, "/*/general", "install-mode", typicalMode ? "typical" : "custom");
    // The extra choices count in typical mode only. With Custom selected and the email box still
    // ticked, typicalMode is false and "false" is written.
    setAttributeOf(document, "/*/general", "typical-email", flag(typicalMode && typicalEmail));
    setAttributeOf(document, "/*/general", "typical-pim", flag(typicalMode && typicalPim));
  }
}

BOOL CConfigExpress::onInitPage() {
  trace("CConfigExpress", "OnInitDialog");
  // Support is looked up once, when the page is created, and kept. A client installed while the
  // wizard is open is not noticed by this page.
  emailSupported_ = emailSupported();
  wizLog().write(std::string("CConfigExpress:: OnInitDialog Has Email Support? ") +
                 (emailSupported_ ? "Yes" : " ** No ** (email will be disabled)") + "\n");
  pimSupported_ = pimSupported(pim_);
  wizLog().write(std::string("CConfigExpress:: OnInitDialog Has PIM Support? ") +
                 (pimSupported_ ? "Yes" : " ** No ** (PIM will be disabled)") + "\n");
  const bool express = isExpressMode();
  check(m_hWnd, kTypical, express);
  check(m_hWnd, kCustom, !express);
  // A stored choice is shown only when the machine can honour it: "true" without a supported
  // client leaves the box unticked, and save() then writes "false".
  check(m_hWnd, kEmail, typicalChoice(typical_, "typical-email") && emailSupported_);
  check(m_hWnd, kPim, typicalChoice(typical_, "typical-pim") && pimSupported_);
  enableBoxes();
  return TRUE;
}

// Custom greys the two boxes but does not clear them, so a user who goes back to Typical finds the
// ticks as they were. saveMode drops the ticks of a greyed box because it looks at the mode as
// well.
void CConfigExpress::enableBoxes() {
  const bool custom = checked(m_hWnd, kCustom);
  ::EnableWindow(GetDlgItem(kEmail), emailSupported_ && !custom);
  ::EnableWindow(GetDlgItem(kPim), pimSupported_ && !custom);
}

LRESULT CConfigExpress::onSetActive() {
  trace("CConfigExpress", "OnSetActive");
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

bool CConfigExpress::onWizardCommand(int id, int code) {
  if ((id != kTypical && id != kCustom) || code != BN_CLICKED) return false;
  enableBoxes();
  return true;
}

void CConfigExpress::save() {
  saveMode(working_, typical_, checked(m_hWnd, kTypical), emailSupported_ && checked(m_hWnd, kEmail),
           pimSupported_ && checked(m_hWnd, kPim));
}

LRESULT CConfigExpress::onWizardBack() {
  trace("CConfigExpress", "OnWizardBack");
  save();
  return CConfigWelcome::IDD;
}

LRESULT CConfigExpress::onWizardNext() {
  trace("CConfigExpress", "OnWizardNext");
  // Saved on Next as well as on Back, so the choice is in the documents whichever way the page is
  // left.
  save();
  const bool express = isExpressMode();
  wizLog().write(std::string("CConfigExpress:: Install mode is ") + (express ? "Express" : "Advanced") +
                 " IncludeTypicalEmail: " + (checked(m_hWnd, kEmail) && emailSupported_ ? "Yes" : "No") +
                 " IncludeTypicalPim: " + (checked(m_hWnd, kPim) && pimSupported_ ? "Yes" : "No") + "\n");
  // The same target in both modes. In express mode the chain runs by itself: the foreign catalogs
  // and repository pages answer -1, the crawling page jumps to the folder browser, that answers -1
  // too, and so do the email, PIM, performance and other settings pages. The finish page is the
  // next one to stay on screen.
  return CConfigForeignCatalogs::IDD;
}

bool CConfigExpress::updateConfiguration(LPARAM) {
  trace("CConfigExpress", "updateConfiguration");
  return isExpressMode() ? setTypicalDefaults() : true;
}

// ---------------------------------------------------------------- CConfigForeignCatalogs

CConfigForeignCatalogs::CConfigForeignCatalogs() : CConfigPage(IDD, nullptr) { registerTemplates(); }

// Keeps one entry per catalog name: an existing one is found by exact name and overwritten,
// otherwise a new one is added. The uninstall makes the catalogs marked here as deactivated active
// again, so the record has to outlast the wizard.
void CConfigForeignCatalogs::markCatalog(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& name,
                                         bool deactivated) {
  MSXML2::IXMLDOMElementPtr parent = need(document, "/*/CIS/deactivated-catalogs");
  MSXML2::IXMLDOMElementPtr node;
  MSXML2::IXMLDOMNodeListPtr entries = parent->selectNodes("deactivated-catalog");
  for (long i = 0; i < entries->get_length() && !node; ++i) {
    MSXML2::IXMLDOMElementPtr entry = entries->get_item(i);
    if (text(entry->getAttribute("catalog-name")) == name) node = entry;
  }
  if (!node) node = setChildElementText(parent, "deactivated-catalog", std::nullopt, true);
  node->setAttribute("catalog-name", _variant_t(name));
  node->setAttribute("deactivated", _variant_t(flag(deactivated)));
}

namespace {

std::string lower(std::string s) {
  // The cast matters for bytes above 127: tolower is undefined for negative values other than EOF,
  // and char may be signed.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

BOOL CConfigForeignCatalogs::onInitPage() {
  trace("CConfigForeignCatalogs", "OnInitDialog");
  // Both results are reset first, since the rest of the function only sets the flag and adds rows.
  hasForeign_ = false;
  checkStates_.clear();
  RECT r = placeholderRect(m_hWnd, kPlaceholder);
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Catalog Selection",
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER, r.left, r.top,
                          r.right - r.left, r.bottom - r.top, m_hWnd, reinterpret_cast<HMENU>(intptr_t(kList)), nullptr,
                          nullptr);
  // The check boxes are the list's state images, so this style has to be on before a row's image
  // index can stand for ticked or unticked.
  SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
  RECT client{};
  ::GetClientRect(list_, &client);
  LVCOLUMNW column;
  column.mask = LVCF_WIDTH | LVCF_TEXT;
  // Leaves room for the vertical scroll bar. A column of the full client width would bring up a
  // horizontal bar as soon as the rows overflow.
  column.cx = client.right - GetSystemMetrics(SM_CXVSCROLL);
  column.pszText = const_cast<char*>("");
  SendMessageW(list_, LVM_INSERTCOLUMNW, 0, LPARAM(&column));
  // The catalogs named in the working document belong to this product and must not be offered as
  // foreign. Names are lower-cased on both sides of the comparison, so "Web" in the index matches
  // "web" in the document.
  std::vector<std::string> configured;
  MSXML2::IXMLDOMNodeListPtr catalogs = working_->selectNodes("/*/CIS/catalogs/catalog");
  for (long i = 0; i < catalogs->get_length(); ++i)
    configured.push_back(lower(text(MSXML2::IXMLDOMElementPtr(catalogs->get_item(i))->getAttribute("catalog-name"))));
  CCIUtility utility;
  const std::vector<std::string> names = utility.getCatalogNames();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A catalog that is already inactive needs no decision and does not make the page appear.
    if (CCIUtility::isCatalogInactive(name)) continue;
    if (std::find(configured.begin(), configured.end(), lower(name)) != configured.end()) continue;
    hasForeign_ = true;
    const bool system = lower(name) == "system";
    const int rows = int(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    LVITEMW item;
    item.mask = LVIF_TEXT;
    // The "system" catalog goes to the top and the others to the end. Each name before this one
    // adds at most one row, so `rows` does not exceed `i` and the minimum equals `rows`. For own,
    // web, system: web goes to row 0, then system takes row 0 and pushes web to 1.
    item.iItem = system ? 0 : std::min(int(i), rows);
    item.pszText = const_cast<char*>(name.c_str());
    const int row = int(SendMessageW(list_, LVM_INSERTITEMW, 0, LPARAM(&item)));
    LVITEMW state;
    state.stateMask = LVIS_STATEIMAGEMASK;
    // State image 1 is an empty box and 2 a ticked one. "system" starts ticked, the others
    // unticked. The row comes from the insert call's result, because that is where the item really
    // landed.
    state.state = INDEXTOSTATEIMAGEMASK(system ? 2 : 1);
    SendMessageW(list_, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
  }
  // Snapshots the starting ticks, so that onSetActive and updateConfiguration have values even
  // when the user has not left the page yet.
  takeCheckStates();
  return TRUE;
}

// Copies the ticks from the list in row order, so index k of checkStates_ belongs to row k. The
// state image index sits in bits 12 and up: a ticked row gives 0x2000, shifted right by 12 is 2.
// Without a list the result is empty.
void CConfigForeignCatalogs::takeCheckStates() {
  checkStates_.clear();
  const int rows = list_ ? int(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0)) : 0;
  for (int i = 0; i < rows; ++i)
    checkStates_.push_back((SendMessageW(list_, LVM_GETITEMSTATE, WPARAM(i), LVIS_STATEIMAGEMASK) >> 12) == 2);
}

LRESULT CConfigForeignCatalogs::onSetActive() {
  trace("CConfigForeignCatalogs", "OnSetActive");
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  if (isExpressMode()) return -1;
  // Puts the ticks back as they were when the page was last left; row order has not changed since,
  // because rows are inserted in onInitPage only.
  for (size_t i = 0; i < checkStates_.size(); ++i) {
    LVITEMW state;
    state.stateMask = LVIS_STATEIMAGEMASK;
    state.state = INDEXTOSTATEIMAGEMASK(checkStates_[i] ? 2 : 1);
    SendMessageW(list_, LVM_SETITEMSTATE, WPARAM(i), LPARAM(&state));
  }
  // Without foreign catalogs there is nothing to ask, so the page steps aside in custom mode too.
  return hasForeign_ ? 0 : -1;
}

LRESULT CConfigForeignCatalogs::onWizardNext() {
  trace("CConfigForeignCatalogs", "OnWizardNext");
  takeCheckStates();
  return CConfigRepositoryLocation::IDD;
}

LRESULT CConfigForeignCatalogs::onWizardBack() {
  trace("CConfigForeignCatalogs", "OnWizardBack");
  takeCheckStates();
  return CConfigExpress::IDD;
}

bool CConfigForeignCatalogs::updateConfiguration(LPARAM) {
  trace("CConfigForeignCatalogs", "updateConfiguration");
  if (isExpressMode()) return setTypicalDefaults();
  try {
    // The row's text is the catalog name, read back from the list so that name and tick stay
    // together. Unticked rows are written as well: an entry marked "true" by an earlier run
    // becomes "false" when the user clears it.
    for (size_t k = 0; k < checkStates_.size(); ++k) {
      char name[256] = {};
      LVITEMW item;
      item.mask = LVIF_TEXT;
      item.iItem = int(k);
      item.pszText = name;
      item.cchTextMax = sizeof name;
      SendMessageW(list_, LVM_GETITEMW, 0, LPARAM(&item));
      markCatalog(working_, name, checkStates_[k] != 0);
    }
  } catch (const _com_error& e) {
    // An error is logged and the function still returns true, so one failed page does not hold up
    // the rest of the configuration. The other pages follow the same pattern.
    wizLog().write("CConfigForeignCatalogs Update configuration failed: " + e.Description().str() + "\n");
  }
  return true;
}

// Express deactivates the same catalog that the custom page ticks by default: an active "system".
// Other foreign catalogs get no entry and keep running.
bool CConfigForeignCatalogs::setTypicalDefaults() {
  try {
    CCIUtility utility;
    for (const std::string& name : utility.getCatalogNames())
      if (!CCIUtility::isCatalogInactive(name) && lower(name) == "system") markCatalog(typical_, name, true);
  } catch (const _com_error& e) {
    wizLog().write("CConfigForeignCatalogs setTypicalDefaults failed: " + e.Description().str() + "\n");
  }
  return true;
}

// ---------------------------------------------------------------- CConfigRepositoryLocation

CConfigRepositoryLocation::CConfigRepositoryLocation() : CConfigPage(IDD, nullptr) { registerTemplates(); }

namespace {

// Throws when the platform cannot name the base folder, so a caller does not get a path built from
// an empty base.
std::string productFolderBelow(int csidl) {
  std::string base;
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, base)))
    _com_issue_errorex(E_FAIL, "The data folder cannot be found");
  return makePath(base, kProductFolder, "");
}

// Cuts white space at both ends and keeps it inside. For "  /a b " the first kept index is 2 and
// the last is 5, so 5 - 2 + 1 = 4 characters, "/a b". Text of blanks alone gives an empty string,
// which onInitPage takes as "no location".
std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Asks the account database for the real user id instead of trusting an environment variable. The
// result is empty when the id has no entry. The text is copied at once, because getpwuid returns
// storage that a later call may overwrite.
std::string loginName() {
  struct passwd* entry = getpwuid(getuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

// The mount point holding `folder`: its topmost ancestor on the same device.
std::string mountPointOf(const std::string& folder) {
  std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
  struct stat at {};
  // A folder that does not exist or cannot be reached has no mount point; the empty result makes
  // refusal() turn it down.
  if (stat(path.c_str(), &at) != 0) return {};
  // The mount table names network mounts that a walk by device would pass.
  const std::vector<mounts::MountEntry> table = mounts::parseMountInfo(mounts::readMountInfo());
  // lexically_normal keeps a trailing slash, which would keep "/mnt/data/" from matching the
  // table's "/mnt/data". The root itself is one slash and must stay.
  std::string normal = path.string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  if (const mounts::MountEntry* mount = mounts::mountOf(table, normal)) return mount->mountPoint;
  // Used when the mount table has no answer. Climbs while the parent is on the same device: for
  // /srv/data/docs with a disk mounted on /srv/data, the step to /srv changes the device, so
  // /srv/data is returned. At the root the parent equals the path, which ends the loop.
  for (;;) {
    const std::filesystem::path parent = path.parent_path();
    struct stat above {};
    if (parent == path || stat(parent.c_str(), &above) != 0 || above.st_dev != at.st_dev) return path.string();
    path = parent;
  }
}

}  // namespace

std::string CConfigRepositoryLocation::defaultSystemLocation() { return productFolderBelow(CSIDL_COMMON_APPDATA); }

std::string CConfigRepositoryLocation::defaultUserLocation() { return productFolderBelow(CSIDL_APPDATA); }

// Returns the text to show the user, or an empty string when the folder is acceptable. The drive
// type is asked for the mount point, not the folder, and just a fixed drive passes: network and
// removable drives are refused, as is a folder that cannot be found.
std::string CConfigRepositoryLocation::refusal(const std::string& folder) {
  const std::string mount = mountPointOf(folder);
  if (mount.empty() || GetDriveTypeW(mount.c_str()) != DRIVE_FIXED) return "Please select a fixed local drive.";
  return {};
}

BOOL CConfigRepositoryLocation::onInitPage() {
  trace("CConfigRepositoryLocation", "OnInitDialog");
  try {
    system_ = trimmed(attributeOf(working_, "/*/repository/system", "location"));
    user_ = trimmed(attributeOf(working_, "/*/repository/user", "location"));
    // The two locations are replaced as a pair: if one is blank, defaults() sets both and writes
    // them to the document. That keeps a stored location from being mixed with a built-in one.
    if (system_.empty() || user_.empty()) defaults();
  } catch (const _com_error&) {
    defaults();
  }
  return FALSE;
}

LRESULT CConfigRepositoryLocation::onSetActive() {
  trace("CConfigRepositoryLocation", "OnSetActive");
  // Filled before the express test, since save() takes both locations from the edits whenever the
  // page has a window; edits left empty would be read back as empty locations.
  SetDlgItemTextW(m_hWnd, kSystem, system_.c_str());
  SetDlgItemTextW(m_hWnd, kUser, user_.c_str());
  if (isExpressMode()) return -1;
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

// With a window the edits are the source and the fields follow; without one the fields are written
// as they stand. A document that lacks the repository elements is passed over without a message.
void CConfigRepositoryLocation::save() {
  if (m_hWnd) {
    system_ = itemText(m_hWnd, kSystem);
    user_ = itemText(m_hWnd, kUser);
  }
  try {
    setAttributeOf(working_, "/*/repository/system", "location", system_);
    setAttributeOf(working_, "/*/repository/user", "location", user_);
  } catch (const _com_error&) {
  }
}

void CConfigRepositoryLocation::defaults() {
  try {
    system_ = defaultSystemLocation();
    user_ = defaultUserLocation();
  } catch (const _com_error&) {
  }
  // The edits must change before save() runs. It reads them back into the fields, so old text left
  // there would undo the defaults just set.
  if (m_hWnd) {
    SetDlgItemTextW(m_hWnd, kSystem, system_.c_str());
    SetDlgItemTextW(m_hWnd, kUser, user_.c_str());
  }
  save();
}

// Puts the shared and the personal files side by side below the chosen folder: for "/data" and the
// login "user1" these are "All Users" and "user1" inside "/data". As in defaults(), the edits are
// set before save() reads them.
void CConfigRepositoryLocation::chooseParent(const std::string& folder) {
  system_ = makePath(folder, "All Users", "");
  user_ = makePath(folder, loginName(), "");
  SetDlgItemTextW(m_hWnd, kSystem, system_.c_str());
  SetDlgItemTextW(m_hWnd, kUser, user_.c_str());
  save();
}

namespace {

// Called by the folder browser on each change of selection. A refused folder disables OK and shows
// the reason while the browser stays open, so the user can pick another. The item list in lParam
// belongs to the browser and is not freed here.
int browseCheck(HWND browser, UINT message, LPARAM lParam, LPARAM) {
  if (message != BFFM_SELCHANGED || !lParam) return 0;
  char path[4096] = {};
  // An entry that is no file system folder has no path, and there is nothing to check.
  if (!SHGetPathFromIDListW(reinterpret_cast<LPCITEMIDLIST>(lParam), path)) return 0;
  const std::string why = CConfigRepositoryLocation::refusal(path);
  if (why.empty()) return 0;
  SendMessageW(browser, BFFM_ENABLEOK, 0, FALSE);
  MessageBoxW(browser, why.c_str(), "Lumora Repository Location", MB_OK);
  return 0;
}

}  // namespace

void CConfigRepositoryLocation::browse() {
  BROWSEINFOW info;
  info.hwndOwner = m_hWnd;
  info.lpszTitle = "Please Choose Brevimark Lumora's Repository Location";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE;
  info.lpfn = &browseCheck;
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  // A cancelled browser returns null, and both locations stay as they were.
  if (!chosen) return;
  char folder[4096] = {};
  if (SHGetPathFromIDListW(chosen, folder)) chooseParent(folder);
  // The item list returned by the browser belongs to the caller, so it is freed whether or not it
  // could be turned into a path.
  ILFree(chosen);
}

bool CConfigRepositoryLocation::onWizardCommand(int id, int code) {
  if (code != BN_CLICKED) return false;
  if (id == kBrowse) browse();
  else if (id == kDefaults) defaults();
  else return false;
  return true;
}

LRESULT CConfigRepositoryLocation::onWizardNext() {
  trace("CConfigRepositoryLocation", "OnWizardNext");
  save();
  return CConfigCrawling::IDD;
}

LRESULT CConfigRepositoryLocation::onWizardBack() {
  trace("CConfigRepositoryLocation", "OnWizardBack");
  save();
  return CConfigForeignCatalogs::IDD;
}

bool CConfigRepositoryLocation::updateConfiguration(LPARAM) {
  trace("CConfigRepositoryLocation", "updateConfiguration");
  if (isExpressMode()) return setTypicalDefaults();
  // Picks up the edits once more at the end. A page without a window has none to read, and the
  // document keeps the locations it holds.
  if (m_hWnd) save();
  return true;
}

// Express takes the built-in locations and does not look at those in the working document.
bool CConfigRepositoryLocation::setTypicalDefaults() {
  try {
    setAttributeOf(typical_, "/*/repository/system", "location", defaultSystemLocation());
    setAttributeOf(typical_, "/*/repository/user", "location", defaultUserLocation());
  } catch (const _com_error& e) {
    wizLog().write("CConfigRepositoryLocation setTypicalDefaults failed: " + e.Description().str() + "\n");
  }
  return true;
}

// ---------------------------------------------------------------- CConfigCrawling

CConfigCrawling::CConfigCrawling() : CConfigPage(IDD, nullptr) { registerTemplates(); }

BOOL CConfigCrawling::onInitPage() {
  trace("CConfigCrawling", "OnInitDialog");
  return TRUE;
}

void CConfigCrawling::saveState() {
  const bool quickStart = checked(m_hWnd, kQuickStart), custom = checked(m_hWnd, kCustom);
  // Throws when the local catalog has no scopes element, so neither the type nor a folder is
  // written to a document of another shape.
  MSXML2::IXMLDOMElementPtr scopes = need(working_, kLocalScopes);
  // The type word tells the folder browser page whether it is needed: it steps aside for
  // "mydocuments" and "none" and comes up for "custom".
  scopes->setAttribute("type", _variant_t(quickStart ? "mydocuments" : custom ? "custom" : "none"));
  if (!isExpressMode() && quickStart) {
    // The folder as the system names it: a lower-cased path is another
    // folder on this file system.
    const std::string documents = getMyDocumentsFolder();
    // The test keeps a user who moves back and forth between the pages from adding the documents
    // folder each time.
    if (!hasScope(scopes, documents)) appendScope(scopes, documents, "yes");
    scopes->setAttribute("type", _variant_t("mydocuments"));
  }
}

LRESULT CConfigCrawling::onSetActive() {
  wizLog().write("CConfigCrawling::OnSetActive enter \n");
  MSXML2::IXMLDOMElementPtr scopes = working_->selectSingleNode(kLocalScopes);
  // A missing element is only logged at this point, because the express path below does not use
  // the pointer. The custom path throws further down.
  if (!scopes)
    wizLog().write(std::string("CConfigCrawling::onSetActive spScopes(1) is NULL for xpath ") + kLocalScopes + "\n");
  if (isExpressMode()) {
    wizLog().write("CConfigCrawling::onSetActive mode = Express\n");
    // Clearing all three matters because onWizardNext reads them: a ticked None would remove every
    // scope from the working document. With nothing ticked, the express branch alone picks the
    // next page.
    for (int id : {kQuickStart, kCustom, kNone}) check(m_hWnd, id, false);
    // A page id returned from the activation makes the sheet go there at once, so this page is not
    // shown.
    return onWizardNext();
  }
  wizLog().write("CConfigCrawling::onSetActive mode = Advanced\n");
  if (!scopes) _com_issue_errorex(E_POINTER, "The configuration has no local scopes");
  std::string type = text(scopes->getAttribute("type"));
  // A document without a type is treated as custom, and the word is stored, so the folder browser
  // page reads the same answer.
  if (type.empty()) {
    type = "custom";
    scopes->setAttribute("type", _variant_t(type));
  }
  check(m_hWnd, kQuickStart, type == "mydocuments");
  check(m_hWnd, kCustom, type == "custom");
  // None also stands for any type this page has no button for, such as "standard", so one of the
  // three is ticked whatever the document says.
  check(m_hWnd, kNone, type != "mydocuments" && type != "custom");
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

LRESULT CConfigCrawling::onWizardNext() {
  trace("CConfigCrawling", "OnWizardNext");
  saveState();
  const bool express = isExpressMode();
  const bool none = checked(m_hWnd, kNone), custom = checked(m_hWnd, kCustom),
             quickStart = checked(m_hWnd, kQuickStart);
  // Express and Custom go to the folder browser, None skips it and lands on the first email page.
  // Quick Start returns 0, the sheet's own next page; should that be the folder browser, it steps
  // aside because saveState has just stored "mydocuments".
  LRESULT next = express ? CConfigCrawlingCustomBrowse::IDD
                 : none  ? firstEmailPageId()
                 : custom ? CConfigCrawlingCustomBrowse::IDD
                          : 0;
  // None clears the scopes of all catalogs, not just the local one. The index runs upward while
  // nodes are taken out of the tree, which relies on the list staying as it was selected. Each
  // node is removed through its own parent, since the nodes come from different catalogs.
  if (none) {
    MSXML2::IXMLDOMNodeListPtr all = working_->selectNodes("/*/CIS/catalogs/catalog/scopes/scope");
    for (long i = 0; i < all->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr scope = all->get_item(i);
      scope->get_parentNode()->removeChild(scope);
    }
    MSXML2::IXMLDOMElementPtr scopes = need(working_, kLocalScopes);
    // The product's own folders go back in as exclusions after the clearing, so they stay out of
    // the catalog even if a folder above them is added later.
    appendScope(scopes, folders::program(), "no");
    appendScope(scopes, getApplicationDataFolder(false, true), "no");
  }
  wizLog().write(std::string("CConfigCrawling:: m_specific= ") + flag(custom) + " m_mydocuments=" + flag(quickStart) +
                 " m_none=" + flag(none) + " nextPage=" + std::to_string(next) + "\n");
  return next;
}

LRESULT CConfigCrawling::onWizardBack() {
  trace("CConfigCrawling", "OnWizardBack");
  saveState();
  return CConfigRepositoryLocation::IDD;
}

bool CConfigCrawling::updateConfiguration(LPARAM) {
  trace("CConfigCrawling", "updateConfiguration");
  return isExpressMode() ? setTypicalDefaults() : true;
}

bool CConfigCrawling::setTypicalDefaults() {
  try {
    // The express counterpart of Quick Start: the program folder and the application data are
    // excluded, the documents folder is included unless it is listed, and the type is set to
    // match.
    MSXML2::IXMLDOMElementPtr scopes = need(typical_, kLocalScopes);
    appendScope(scopes, folders::program(), "no");
    appendScope(scopes, getApplicationDataFolder(false, true), "no");
    const std::string documents = getMyDocumentsFolder();
    if (!hasScope(scopes, documents)) appendScope(scopes, documents, "yes");
    scopes->setAttribute("type", _variant_t("mydocuments"));
  } catch (const _com_error& e) {
    wizLog().write("CConfigCrawling setTypicalDefaults failed: " + e.Description().str() + "\n");
  }
  return true;
}

// ---------------------------------------------------------------- CConfigCrawlingCustomBrowse

class CConfigCrawlingCustomBrowse::Tree : public CFolderTreeCtrl {
 public:
  // Keeps a reference to the page that owns it, so the tree must not outlive the page; the page
  // holds it in a unique_ptr.
  explicit Tree(CConfigCrawlingCustomBrowse& page) : page_(page) {}
  // The tree asks the page each time, and the page reads the working document. Locations changed
  // on the repository page thus take effect here without being passed along.
  std::string getUserRepository() override { return page_.userDataFolder(); }
  std::string getSystemRepository() override { return page_.systemDataFolder(); }

 private:
  CConfigCrawlingCustomBrowse& page_;
};

CConfigCrawlingCustomBrowse::CConfigCrawlingCustomBrowse()
    : CConfigPage(IDD, nullptr), tree_(std::make_unique<Tree>(*this)) {
  registerTemplates();
}

// Defined here and not in the header because destroying the unique_ptr needs the complete Tree
// class, which is declared in this source alone.
CConfigCrawlingCustomBrowse::~CConfigCrawlingCustomBrowse() = default;

// A document without the repository element gives an empty string instead of an exception, since
// this is called from within the tree control and the menu code.
std::string CConfigCrawlingCustomBrowse::userDataFolder() {
  try {
    return attributeOf(working_, "/*/repository/user", "location");
  } catch (const _com_error&) {
    return {};
  }
}

std::string CConfigCrawlingCustomBrowse::systemDataFolder() {
  try {
    return attributeOf(working_, "/*/repository/system", "location");
  } catch (const _com_error&) {
    return {};
  }
}

// `kind` goes into the XPath as it is, between quotes. The callers pass "local" or "net", chosen
// by whether the folder is a UNC path.
MSXML2::IXMLDOMElementPtr CConfigCrawlingCustomBrowse::scopesOf(const char* kind) {
  return need(working_, std::string("/*/CIS/catalogs/catalog[@catalog-type='") + kind + "']/scopes");
}

BOOL CConfigCrawlingCustomBrowse::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                                       LRESULT& result, DWORD mapId) {
  // Order decides who gets a notification: the folder list's own cases first, then the tree, then
  // the base class. The tree is a child of this page, so its notifications arrive here and have to
  // be handed on to it. The list's column clicks are answered without doing anything.
  if (mapId == 0 && message == WM_NOTIFY) try {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->idFrom == UINT_PTR(kListId)) {
      if (header->code == LVN_COLUMNCLICK) {
        result = 0;
        return TRUE;
      }
      if (header->code == NM_RCLICK) {
        openMenu(reinterpret_cast<const NMITEMACTIVATE*>(header)->iItem);
        result = 0;
        return TRUE;
      }
    }
    if (tree_->ProcessWindowMessage(hwnd, message, wParam, lParam, result)) return TRUE;
  } catch (const _com_error& e) {
    endRunWith(e);
    result = 0;
    return TRUE;
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

BOOL CConfigCrawlingCustomBrowse::onInitPage() {
  trace("CConfigCrawlingCustomBrowse", "OnInitDialog");
  tree_->Create(m_hWnd, placeholderRect(m_hWnd, kTreePlaceholder));
  tree_->setListener(this);
  createList(m_hWnd, placeholderRect(m_hWnd, kListPlaceholder));
  MSXML2::IXMLDOMElementPtr local = working_->selectSingleNode(kLocalScopes);
  try {
    MSXML2::IXMLDOMElementPtr scopes = need(working_, kLocalScopes);
    // A missing sharing attribute is filled in as "none" before the page works with the scopes; an
    // existing value, even an empty one, is kept.
    if (scopes->getAttribute("sharing").vt != VT_BSTR) scopes->setAttribute("sharing", _variant_t("none"));
  } catch (const _com_error& e) {
    showPageError(e, 880);
  }
  wizLog().write(local ? "CConfigCrawlingCustomBrowse::OnInitDialog scopes:\n" + std::string(local->get_xml()) + "\n"
                       : std::string("CConfigCrawlingCustomBrowse::OnInitDialog <scopes> not found.\n"));
  tree_->setShowNetwork(true);
  tree_->setCatalogs(working_->selectSingleNode("/*/CIS/catalogs"));
  try {
    // The program folder and the application data are entered as excluded folders up front, each
    // in the catalog that fits its path: UNC paths under "net", others under "local".
    for (const std::string& folder : {folders::program(), getApplicationDataFolder(false, true)})
      setScope(folder, scopesOf(isUncPath(folder) ? "net" : "local"), false);
  } catch (const _com_error& e) {
    showPageError(e, 920);
  }
  // Comes last, after the network setting, the catalogs and the excluded folders, so the tree is
  // built from the finished state.
  tree_->populate();
  return TRUE;
}

LRESULT CConfigCrawlingCustomBrowse::onSetActive() {
  if (isExpressMode()) return -1;
  trace("CConfigCrawlingCustomBrowse", "OnSetActive");
  MSXML2::IXMLDOMElementPtr local = need(working_, kLocalScopes);
  const std::string type = text(local->getAttribute("type"));
  // Only the custom track needs this page. A type outside these four, an empty one included, lets
  // it appear.
  if (type == "standard" || type == "mydocuments" || type == "none" || type == "asis") {
    wizLog().write("CConfigCrawlingCustomBrowse::OnSetActive Scope type=" + type + "\n");
    wizLog().write("CConfigCrawlingCustomBrowse::OnSetActive return -1: user did not specify custom track.\n");
    return -1;
  }
  // The list is rebuilt from the document on each visit, because the crawling page may have added
  // or removed scopes in the meantime.
  SendMessageW(list(), LVM_DELETEALLITEMS, 0, 0);
  MSXML2::IXMLDOMNodeListPtr scopes = working_->selectNodes(
      "/*/CIS/catalogs/catalog[@catalog-type='local' or @catalog-type='net']/scopes/scope");
  for (long i = 0; i < scopes->get_length(); ++i) showScope(MSXML2::IXMLDOMElementPtr(scopes->get_item(i)));
  tree_->updateCheckStates("");
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  wizLog().write("CConfigCrawlingCustomBrowse::OnSetActive scopes:\n" + std::string(local->get_xml()) + "\n");
  return 0;
}

// Reached from a click in the tree and from Remove in the list's menu. Both go through the same
// toggle, so the document changes in one way, and the tree's check marks are refreshed after it.
void CConfigCrawlingCustomBrowse::folderClicked(const std::string& path) {
  if (path.empty()) return;
  toggleFolder(path, scopesOf(isUncPath(path) ? "net" : "local"));
  tree_->updateCheckStates(path);
}

void CConfigCrawlingCustomBrowse::openMenu(int row) {
  // A right click beside the rows reports a negative row, for which there is no folder.
  if (row < 0) return;
  const std::string path = getItemPath(row);
  // The repository folders and others that count as reserved get no menu, so they cannot be
  // removed from here.
  if (isReservedFolder(path, userDataFolder(), systemDataFolder())) return;
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kRemoveCommand, "&Remove");
  // Account data makes sense for a network folder only, so a local path gets the Remove entry
  // alone.
  if (isUncPath(path)) AppendMenuW(menu, MF_STRING, kAccountCommand, "Set Account Information...");
  POINT at{};
  GetCursorPos(&at);
  const UINT command = chooseMenuCommand(menu, m_hWnd, at);
  // The choice is already held in `command`, so the menu can go before the command opens a dialog
  // of its own.
  DestroyMenu(menu);
  if (command == kRemoveCommand) {
    folderClicked(path);
  } else if (command == kAccountCommand) {
    std::string logon, password;
    // An account stored earlier for this folder is offered for editing, with domain and user
    // joined into one logon name. Without one the dialog starts with empty fields.
    if (MSXML2::IXMLDOMElementPtr account = findSecretsScope(path)) {
      logon = joinDomainUser(text(account->getAttribute("domain")), text(account->getAttribute("user")));
      password = text(account->getAttribute("password"));
    }
    askFolderAccount(m_hWnd, path, logon, password);
  }
}

LRESULT CConfigCrawlingCustomBrowse::onWizardNext() {
  MSXML2::IXMLDOMNodePtr local = working_->selectSingleNode(kLocalScopes);
  wizLog().write(local ? "CConfigCrawlingCustomBrowse::OnWizardNext scopes:\n" + std::string(local->get_xml()) + "\n"
                       : std::string("CConfigCrawlingCustomBrowse::OnWizardNext <scopes> not found.\n"));
  // Nothing to save: folderClicked has already changed the working document on each click, and the
  // scopes are just logged.
  return 0;
}

LRESULT CConfigCrawlingCustomBrowse::onWizardBack() {
  trace("CConfigCrawlingCustomBrowse", "OnWizardBack");
  return isExpressMode() ? LRESULT(CConfigExpress::IDD) : LRESULT(CConfigCrawling::IDD);
}

bool CConfigCrawlingCustomBrowse::updateConfiguration(LPARAM) {
  trace("CConfigCrawlingCustomBrowse", "updateConfiguration");
  return isExpressMode() ? setTypicalDefaults() : true;
}

// ---------------------------------------------------------------- CConfigEmailModel

CConfigEmailModel::CConfigEmailModel() : email_(*this), noEmail_(*this) {}

// Must run before anything else is asked of the model, since load() reads `working_`. The model
// and both pages are given the same documents, so a change made through one is seen by the others.
void CConfigEmailModel::setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                                         const MSXML2::IXMLDOMDocument2Ptr& typical) {
  working_ = working;
  typical_ = typical;
  email_.setConfiguration(working, typical);
  noEmail_.setConfiguration(working, typical);
}

// Chooses between the two email pages. This is often the first call that triggers load(), because
// hasEmailClient needs the client list.
CConfigPage& CConfigEmailModel::getPage() {
  if (hasEmailClient()) return email_;
  return noEmail_;
}

void CConfigEmailModel::showError(const _com_error& error, int line) {
  MessageBoxW(nullptr, (formatSourceLocation(__FILE__, line) + formatComError(error)).c_str(), "", MB_OK);
}

void CConfigEmailModel::load() {
  if (loaded_) return;
  // Set before the work starts, so a load that fails is not tried again and its error box does not
  // come up with each later call.
  loaded_ = true;
  try {
    MSXML2::IXMLDOMElementPtr email = working_->selectSingleNode("/*/email");
    if (!email) email = setChildElementText(working_->get_documentElement(), "email", std::nullopt, true);
    // Accepts a whole number and nothing else: "30" gives 30, while "30 min", an empty text or a
    // missing attribute throw. The exception ends the load before the client list is read, and the
    // model then reports no email client.
    const auto number = [&](const char* name) {
      const std::string value = text(email->getAttribute(name));
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end) _com_issue_errorex(DISP_E_TYPEMISMATCH, std::string("No number in ") + name);
      return n;
    };
    idleMode = text(email->getAttribute("idle-mode")) == "true";
    idleTrigger = uint32_t(number("idle-trigger"));
    checkInterval = int16_t(number("check-interval"));
    // Missing values are filled in here, so the document holds a client name and an enabled state
    // afterwards. An attribute that exists but is empty is kept.
    if (email->getAttribute("client-name").vt != VT_BSTR) getDefaultClientName();
    if (email->getAttribute("enabled").vt != VT_BSTR) setEmailEnabled(true);
    // Lower-cased before the comparison, so "True" counts here, while idle-mode above must be
    // exactly "true".
    thumbnails = lower(attributeOf(working_, "/*/thumbnail", "email")) == "true";
    IMailAdminPtr mail;
    ComCheck(mail.CreateInstance(CLSID_MailAdmin, nullptr, CLSCTX_ALL));
    BSTR xml;
    ComCheck(mail->getSupportedClients(&xml));
    MSXML2::IXMLDOMDocument2Ptr list = MSXML2::createDOMDocument(true);
    // Set before the query so that the expression is read as XPath; older MSXML versions start
    // with a different pattern language.
    list->setProperty("SelectionLanguage", "XPath");
    if (list->loadXML(_bstr_t(xml).str()) != VARIANT_TRUE) {
      MSXML2::IXMLDOMParseErrorPtr parse = list->get_parseError();
      char code[16];
      std::snprintf(code, sizeof code, "%x", unsigned(parse->get_errorCode()));
      MessageBoxW(nullptr,
                  (formatSourceLocation(__FILE__, __LINE__) + "failed to parse specified XML, errorCode = " + code +
                   ", reason = " + std::string(parse->get_reason()))
                      .c_str(),
                  "", MB_OK);
      return;
    }
    MSXML2::IXMLDOMNodeListPtr names = list->selectNodes("/*/client/@client-name");
    for (long i = 0; i < names->get_length(); ++i) clients_.push_back(names->get_item(i)->get_text());
  } catch (const _com_error& e) {
    showError(e, __LINE__);
  }
}

const std::vector<std::string>& CConfigEmailModel::getClients() {
  load();
  return clients_;
}

bool CConfigEmailModel::hasEmailClient() { return !getClients().empty(); }

// A missing attribute means enabled, and that answer is written to the document at once, so later
// readers find the same state. A document without the email element makes this throw.
bool CConfigEmailModel::isEmailEnabled() {
  load();
  MSXML2::IXMLDOMElementPtr email = need(working_, "/*/email");
  const _variant_t enabled = email->getAttribute("enabled");
  if (enabled.vt != VT_BSTR) {
    email->setAttribute("enabled", _variant_t("true"));
    return true;
  }
  return text(enabled) == "true";
}

void CConfigEmailModel::setEmailEnabled(bool enabled) {
  try {
    setAttributeOf(working_, "/*/email", "enabled", flag(enabled));
  } catch (const _com_error& e) {
    showError(e, __LINE__);
  }
}

// A stored name is returned even when it is empty; just a missing attribute leads to the default
// client, whose name is then stored as well. An error gives an empty name.
std::string CConfigEmailModel::getClientName() {
  load();
  try {
    const _variant_t name = need(working_, "/*/email")->getAttribute("client-name");
    return name.vt == VT_BSTR ? text(name) : getDefaultClientName();
  } catch (const _com_error&) {
    return {};
  }
}

void CConfigEmailModel::setClientName(const std::string& name) {
  try {
    setAttributeOf(working_, "/*/email", "client-name", name);
  } catch (const _com_error&) {
  }
}

// Despite its name this also writes: the default client becomes the configured one in the working
// document.
std::string CConfigEmailModel::getDefaultClientName() {
  const std::string name = defaultMailClient();
  setClientName(name);
  return name;
}

// The pages pass 0 when they save in between; at the end it is the address of a CFinishProgress.
// The value is cast back without adjustment, so the sender must have converted to exactly that
// base class first.
bool CConfigEmailModel::updateWorkingDocument(LPARAM reporter) {
  if (reporter) reinterpret_cast<CFinishProgress*>(reporter)->setText("Updating email information...");
  try {
    MSXML2::IXMLDOMElementPtr email = need(working_, "/*/email");
    // The getters fill in missing values, so writing back what they return leaves both attributes
    // present in the document.
    email->setAttribute("client-name", _variant_t(getClientName()));
    email->setAttribute("enabled", _variant_t(flag(isEmailEnabled())));
    setAttributeOf(working_, "/*/thumbnail", "email", flag(thumbnails));
    email->setAttribute("idle-mode", _variant_t(flag(idleMode)));
    email->setAttribute("idle-trigger", _variant_t(std::to_string(idleTrigger)));
    email->setAttribute("check-interval", _variant_t(std::to_string(checkInterval)));
  } catch (const _com_error& e) {
    showError(e, __LINE__);
  }
  return true;
}

bool CConfigEmailModel::updateTypicalDocument() {
  try {
    // Email is switched on for express only when the user ticked it and a client is still found.
    // The timing values come from the model and thus from the working document, while thumbnails
    // of messages are off whatever the model says.
    const bool enabled = attributeOf(typical_, "/*/general", "typical-email") == "true" && hasEmailClient();
    MSXML2::IXMLDOMElementPtr email = need(typical_, "/*/email");
    email->setAttribute("client-name", _variant_t(getClientName()));
    email->setAttribute("enabled", _variant_t(flag(enabled)));
    email->setAttribute("idle-mode", _variant_t(flag(idleMode)));
    email->setAttribute("idle-trigger", _variant_t(std::to_string(idleTrigger)));
    email->setAttribute("check-interval", _variant_t(std::to_string(checkInterval)));
    setAttributeOf(typical_, "/*/thumbnail", "email", "false");
  } catch (const _com_error&) {
  }
  return true;
}

// ---------------------------------------------------------------- the e-mail pages

CConfigEmail::CConfigEmail(CConfigEmailModel& model) : CConfigPage(IDD, nullptr), model_(model) {
  registerTemplates();
}

BOOL CConfigEmail::onInitPage() {
  trace("CConfigEmail", "OnInitDialog");
  for (const std::string& client : model_.getClients())
    SendDlgItemMessageW(m_hWnd, kClient, CB_ADDSTRING, 0, LPARAM(client.c_str()));
  return TRUE;
}

LRESULT CConfigEmail::onSetActive() {
  trace("CConfigEmail", "OnSetActive");
  if (isExpressMode()) return -1;
  const std::string name = model_.getClientName();
  // The -1 starts the search at the top of the list. A configured client that is not offered any
  // more gives CB_ERR, and the first entry is selected instead.
  LRESULT found = SendDlgItemMessageW(m_hWnd, kClient, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(name.c_str()));
  SendDlgItemMessageW(m_hWnd, kClient, CB_SETCURSEL, found == CB_ERR ? 0 : WPARAM(found), 0);
  const bool enabled = model_.isEmailEnabled();
  check(m_hWnd, kYes, enabled);
  check(m_hWnd, kNo, !enabled);
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

// Moves the controls into the model and from there into the document, for Back and Next alike.
// Without a selection the client name is stored as empty.
void CConfigEmail::apply() {
  std::string name;
  const LRESULT selected = SendDlgItemMessageW(m_hWnd, kClient, CB_GETCURSEL, 0, 0);
  if (selected != CB_ERR) {
    char buffer[256] = {};
    SendDlgItemMessageW(m_hWnd, kClient, CB_GETLBTEXT, WPARAM(selected), LPARAM(buffer));
    name = buffer;
  }
  model_.setClientName(name);
  model_.setEmailEnabled(checked(m_hWnd, kYes));
  model_.updateWorkingDocument(0);
}

LRESULT CConfigEmail::onWizardBack() {
  trace("CConfigEmail", "OnWizardBack");
  apply();
  return 0;
}

LRESULT CConfigEmail::onWizardNext() {
  trace("CConfigEmail", "OnWizardNext");
  apply();
  // Goes to the settings page in any case; that page steps aside by itself when email was just
  // switched off.
  return CConfigEmailSettings::IDD;
}

bool CConfigEmail::updateConfiguration(LPARAM reporter) {
  trace("CConfigEmail", "updateConfiguration");
  // This page writes for the whole email model, including what the settings page collected, which
  // is why that page's own updateConfiguration leaves the document alone.
  return isExpressMode() ? model_.updateTypicalDocument() : model_.updateWorkingDocument(reporter);
}

CConfigEmailNoEmail::CConfigEmailNoEmail(CConfigEmailModel& model) : CConfigPage(IDD, nullptr), model_(model) {
  registerTemplates();
}

LRESULT CConfigEmailNoEmail::onSetActive() {
  trace("CConfigEmailNoEmail", "OnSetActive");
  if (isExpressMode()) return -1;
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

bool CConfigEmailNoEmail::updateConfiguration(LPARAM reporter) {
  trace("CConfigEmailNoEmail", "updateConfiguration");
  if (isExpressMode()) return model_.updateTypicalDocument();
  // Without a client, email is switched off before the model writes its values, so an "enabled"
  // left in the document or filled in by load() does not remain.
  model_.setEmailEnabled(false);
  return model_.updateWorkingDocument(reporter);
}

namespace {

// Scheduled checks use the interval's edit, idle processing the minutes'.
void enableSchedule(HWND page, int scheduled, int idleMinutes, int interval) {
  const bool isScheduled = checked(page, scheduled);
  ::EnableWindow(GetDlgItem(page, idleMinutes), !isScheduled);
  ::EnableWindow(GetDlgItem(page, interval), isScheduled);
}

// Minutes within 1 to 1440, else the box and false.
bool idleMinutesIn(HWND page, int id, long& minutes) {
  if (numberIn(page, id, minutes) && minutes >= 1 && minutes <= 1440) return true;
  MessageBoxW(nullptr, "Please enter a value between 1 and 1440.", "Invalid Value: Idle Minutes", MB_OK);
  return false;
}

}  // namespace

CConfigEmailSettings::CConfigEmailSettings(CConfigEmailModel& model) : CConfigPage(IDD, nullptr), model_(model) {
  registerTemplates();
}

BOOL CConfigEmailSettings::onInitPage() {
  trace("CConfigEmailSettings", "OnInitDialog");
  // The template does not tie the up-down to an edit, so the buddy has to be named before the
  // first position is set, or the number would not show.
  SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_SETBUDDY, WPARAM(GetDlgItem(kInterval)), 0);
  // UDM_SETRANGE takes the upper limit in the low word and the lower in the high word, so this is
  // 1 to 1440 minutes, one day.
  SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_SETRANGE, 0, MAKELONG(1440, 1));
  return TRUE;
}

LRESULT CConfigEmailSettings::onSetActive() {
  trace("CConfigEmailSettings", "OnSetActive");
  if (isExpressMode()) return -1;
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  // Asked on each visit, so switching email on or off on the page before takes effect at once.
  if (!model_.isEmailEnabled()) return -1;
  check(m_hWnd, kIdle, model_.idleMode);
  SetDlgItemTextW(m_hWnd, kIdleMinutes, std::to_string(model_.idleTrigger).c_str());
  check(m_hWnd, kScheduled, !model_.idleMode);
  // The position goes in the low word, and the up-down then writes the number into its edit. The
  // page does not set that edit's text itself.
  SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_SETPOS, 0, MAKELONG(model_.checkInterval, 0));
  check(m_hWnd, kThumbnails, model_.thumbnails);
  enableSchedule(m_hWnd, kScheduled, kIdleMinutes, kInterval);
  return 0;
}

bool CConfigEmailSettings::onWizardCommand(int id, int code) {
  if ((id != kIdle && id != kScheduled) || code != BN_CLICKED) return false;
  enableSchedule(m_hWnd, kScheduled, kIdleMinutes, kInterval);
  return true;
}

LRESULT CConfigEmailSettings::validateAndSave() {
  long minutes = 0;
  // The idle minutes are checked in scheduled mode too, although their edit is greyed then. -1
  // keeps the user on the page, and nothing has been stored at that point.
  if (!idleMinutesIn(m_hWnd, kIdleMinutes, minutes)) return -1;
  model_.idleMode = checked(m_hWnd, kIdle);
  model_.idleTrigger = uint32_t(minutes);
  // The low word holds the position and the high word an error flag, so the flag is cut off.
  // Positions of 1 to 1440 fit 16 bits.
  model_.checkInterval = int16_t(LOWORD(SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_GETPOS, 0, 0)));
  model_.thumbnails = checked(m_hWnd, kThumbnails);
  model_.updateWorkingDocument(0);
  return 0;
}

LRESULT CConfigEmailSettings::onWizardBack() {
  trace("CConfigEmailSettings", "OnWizardBack");
  return validateAndSave();
}

LRESULT CConfigEmailSettings::onWizardNext() {
  trace("CConfigEmailSettings", "OnWizardNext");
  return validateAndSave();
}

bool CConfigEmailSettings::updateConfiguration(LPARAM) {
  wizLog().write("CConfigEmailSettings::updateConfiguration. does nothing handled in main email dialog\n");
  return true;
}

// ---------------------------------------------------------------- the PIM pages

CConfigPimModel::CConfigPimModel() : pim_(*this), noClient_(*this) {}

CConfigPimModel::~CConfigPimModel() = default;

void CConfigPimModel::setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                                       const MSXML2::IXMLDOMDocument2Ptr& typical) {
  // The PIM model reads its values at once, unlike the email model, which waits for the first
  // question. The pages are given the documents afterwards.
  loadFromDocument(working);
  typical_ = typical;
  pim_.setConfiguration(working, typical);
  noClient_.setConfiguration(working, typical);
}

CConfigPage& CConfigPimModel::getPage() {
  if (hasPimClient()) return pim_;
  return noClient_;
}

bool CConfigPimModel::updateTypicalDocument() {
  try {
    // One express choice covers all four kinds of item: they are all enabled when the box was
    // ticked and a PIM client exists, and all disabled otherwise.
    const bool enabled = attributeOf(typical_, "/*/general", "typical-pim") == "true" && hasPimClient();
    for (const char* kind : {"calendar", "contacts", "notes", "tasks"})
      setAttributeOf(typical_, std::string("/*/pim/") + kind, "enabled", flag(enabled));
    setAttributeOf(typical_, "/*/pim", "idle-mode", flag(isIdleMode()));
    setAttributeOf(typical_, "/*/pim", "idle-trigger", std::to_string(getIdleTrigger()));
    setAttributeOf(typical_, "/*/pim", "check-interval", std::to_string(getCheckInterval()));
  } catch (const _com_error&) {
  }
  return true;
}

CConfigPim::CConfigPim(CConfigPimModel& model) : CConfigPage(IDD, nullptr), model_(model) { registerTemplates(); }

BOOL CConfigPim::onInitPage() {
  trace("CConfigPim", "OnInitDialog");
  SendDlgItemMessageW(m_hWnd, kDaysUpDown, UDM_SETBUDDY, WPARAM(GetDlgItem(kDays)), 0);
  // Upper limit first, as with the other up-downs: 0 to 365 days, so here zero is a legal value.
  SendDlgItemMessageW(m_hWnd, kDaysUpDown, UDM_SETRANGE, 0, MAKELONG(365, 0));
  return TRUE;
}

void CConfigPim::enableDays() {
  const bool on = checked(m_hWnd, kRecurring);
  ::EnableWindow(GetDlgItem(kDays), on);
  ::EnableWindow(GetDlgItem(kDaysUpDown), on);
}

LRESULT CConfigPim::onSetActive() {
  trace("CConfigPim", "OnSetActive");
  if (isExpressMode()) return -1;
  check(m_hWnd, kCalendar, model_.isCalendarEnabled());
  check(m_hWnd, kContacts, model_.isContactsEnabled());
  check(m_hWnd, kNotes, model_.isNotesEnabled());
  check(m_hWnd, kTasks, model_.isTasksEnabled());
  check(m_hWnd, kRecurring, model_.isRecurringEventsEnabled());
  // Set even when recurring items are off, so that the edit holds a number and validateAndSave can
  // accept the page.
  SendDlgItemMessageW(m_hWnd, kDaysUpDown, UDM_SETPOS, 0, MAKELONG(model_.getRecurringCutoff(), 0));
  enableDays();
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

bool CConfigPim::onWizardCommand(int id, int code) {
  if (id != kRecurring || code != BN_CLICKED) return false;
  enableDays();
  return true;
}

bool CConfigPim::validateAndSave() {
  long days = 0;
  // Checked whether or not the recurring box is ticked. All model setters come after it, so a
  // refused number leaves the model untouched.
  if (!numberIn(m_hWnd, kDays, days) || days < 0 || days > 365) {
    MessageBoxW(nullptr, "Please enter a value between 0 and 365.", "Invalid Value: Recurring Future Days", MB_OK);
    return false;
  }
  model_.setCalendarEnabled(checked(m_hWnd, kCalendar));
  model_.setContactsEnabled(checked(m_hWnd, kContacts));
  model_.setNotesEnabled(checked(m_hWnd, kNotes));
  model_.setTasksEnabled(checked(m_hWnd, kTasks));
  model_.setRecurringEventsEnabled(checked(m_hWnd, kRecurring));
  model_.setRecurringCutoff(int32_t(days));
  try {
    // The setters change the model; this call writes it out. An error is shown, but the page can
    // still be left, since true is returned.
    model_.save();
  } catch (const _com_error& e) {
    showPageError(e, __LINE__);
  }
  return true;
}

LRESULT CConfigPim::onWizardBack() {
  trace("CConfigPim", "OnWizardBack");
  return validateAndSave() ? 0 : -1;
}

LRESULT CConfigPim::onWizardNext() {
  trace("CConfigPim", "OnWizardNext");
  return validateAndSave() ? CConfigPimSettings::IDD : -1;
}

bool CConfigPim::updateConfiguration(LPARAM) {
  trace("CConfigPim", "updateConfiguration");
  // In custom mode there is nothing left to do: validateAndSave stored the values each time the
  // page was left.
  return isExpressMode() ? model_.updateTypicalDocument() : true;
}

CConfigPimNoClient::CConfigPimNoClient(CConfigPimModel& model) : CConfigPage(IDD, nullptr), model_(model) {
  registerTemplates();
}

LRESULT CConfigPimNoClient::onSetActive() {
  trace("CConfigPimNoClient", "OnSetActive");
  if (isExpressMode()) return -1;
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

bool CConfigPimNoClient::updateConfiguration(LPARAM reporter) {
  trace("CConfigPimNoClient", "updateConfiguration");
  if (isExpressMode()) return model_.updateTypicalDocument();
  // All four kinds are switched off, so items enabled in an earlier configuration do not stay on
  // without a client. The recurring and timing values are left as they are.
  model_.setCalendarEnabled(false);
  model_.setContactsEnabled(false);
  model_.setNotesEnabled(false);
  model_.setTasksEnabled(false);
  if (reporter) reinterpret_cast<CFinishProgress*>(reporter)->setText("Updating PIM information...");
  try {
    model_.save();
  } catch (const _com_error& e) {
    wizLog().write("CConfigPimNoClient::updateConfiguration failed: " + e.Description().str() + "\n");
  }
  return true;
}

CConfigPimSettings::CConfigPimSettings(CConfigPimModel& model) : CConfigPage(IDD, nullptr), model_(model) {
  registerTemplates();
}

BOOL CConfigPimSettings::onInitPage() {
  trace("CConfigPimSettings", "OnInitDialog");
  SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_SETBUDDY, WPARAM(GetDlgItem(kInterval)), 0);
  SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_SETRANGE, 0, MAKELONG(1440, 1));
  return TRUE;
}

LRESULT CConfigPimSettings::onSetActive() {
  trace("CConfigPimSettings", "OnSetActive");
  if (isExpressMode()) return -1;
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  // No enabled item kind means nothing to schedule. CConfigPim stores its boxes before it moves on
  // here, so this sees the choices just made.
  if (!model_.isAnyItemTypeEnabled()) return -1;
  check(m_hWnd, kIdle, model_.isIdleMode());
  SetDlgItemTextW(m_hWnd, kIdleMinutes, std::to_string(model_.getIdleTrigger()).c_str());
  check(m_hWnd, kScheduled, model_.isScheduledMode());
  SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_SETPOS, 0, MAKELONG(model_.getCheckInterval(), 0));
  enableSchedule(m_hWnd, kScheduled, kIdleMinutes, kInterval);
  return 0;
}

bool CConfigPimSettings::onWizardCommand(int id, int code) {
  if ((id != kIdle && id != kScheduled) || code != BN_CLICKED) return false;
  enableSchedule(m_hWnd, kScheduled, kIdleMinutes, kInterval);
  return true;
}

LRESULT CConfigPimSettings::validateAndSave() {
  long minutes = 0;
  // The same rule as for email: the minutes are checked in either mode, and a refusal returns
  // before the model is touched.
  if (!idleMinutesIn(m_hWnd, kIdleMinutes, minutes)) return -1;
  model_.setIdleMode(checked(m_hWnd, kIdle));
  model_.setIdleTrigger(uint32_t(minutes));
  model_.setCheckInterval(int16_t(LOWORD(SendDlgItemMessageW(m_hWnd, kIntervalUpDown, UDM_GETPOS, 0, 0))));
  try {
    model_.save();
  } catch (const _com_error& e) {
    showPageError(e, __LINE__);
  }
  return 0;
}

LRESULT CConfigPimSettings::onWizardBack() {
  trace("CConfigPimSettings", "OnWizardBack");
  return validateAndSave();
}

LRESULT CConfigPimSettings::onWizardNext() {
  trace("CConfigPimSettings", "OnWizardNext");
  return validateAndSave();
}

bool CConfigPimSettings::updateConfiguration(LPARAM) {
  wizLog().write("CConfigPimSettings::updateConfiguration. Does nothing -  handled in main CConfigPim dialog\n");
  return true;
}

// ---------------------------------------------------------------- CConfigPerformanceSettings

CConfigPerformanceSettings::CConfigPerformanceSettings() : CConfigPage(IDD, nullptr) { registerTemplates(); }

BOOL CConfigPerformanceSettings::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                                      LRESULT& result, DWORD mapId) {
  // Reacts to either slider but reads just the background one; the indexing speed is fetched in
  // saveState. Position 2, for example, becomes "medium". enable() follows because moving to or
  // away from "idle" switches the minutes edit.
  if (mapId == 0 && message == WM_HSCROLL && wizardPage_) {
    static const char* const kSpeeds[] = {"idle", "slow", "medium", "fast"};
    const LRESULT at = SendDlgItemMessageW(m_hWnd, kBackgroundSpeed, TBM_GETPOS, 0, 0);
    backgroundSpeed_ = at >= 0 && at <= 3 ? kSpeeds[at] : "";
    enable();
    result = 0;
    return TRUE;
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

BOOL CConfigPerformanceSettings::onInitPage() {
  trace("CConfigPerformanceSettings", "OnInitDialog");
  // For a trackbar the lower limit is in the low word, the other way round than for the up-downs:
  // 0 to 2 here and 0 to 3 for the background speed.
  SendDlgItemMessageW(m_hWnd, kSpeed, TBM_SETRANGE, TRUE, MAKELONG(0, 2));
  SendDlgItemMessageW(m_hWnd, kBackgroundSpeed, TBM_SETRANGE, TRUE, MAKELONG(0, 3));
  try {
    // Read in this order into the fields; the first missing element or bad number throws, is
    // reported once, and the fields after it keep the values they had.
    indexingSpeed_ = attributeOf(working_, "/*/CIS", "indexing-speed");
    jitEnabled_ = attributeOf(working_, "/*/thumbnail/jit", "enabled") == "true";
    backgroundEnabled_ = attributeOf(working_, "/*/thumbnail/background", "enabled") == "true";
    backgroundSpeed_ = attributeOf(working_, "/*/thumbnail/background", "speed");
    const std::string idle = attributeOf(working_, "/*/thumbnail/background", "idleTime");
    char* end = nullptr;
    const long minutes = std::strtol(idle.c_str(), &end, 10);
    if (idle.empty() || *end) _com_issue_errorex(DISP_E_TYPEMISMATCH, "The idle time is no number: " + idle);
    idleMinutes_ = int(minutes);
  } catch (const _com_error& e) {
    showPageError(e, 1288);
  }
  check(m_hWnd, kJit, jitEnabled_);
  check(m_hWnd, kBackground, backgroundEnabled_);
  return TRUE;
}

// The minutes matter only when thumbnails are made in the background and wait for an idle system.
// With the box ticked and the speed at "slow", the slider is on and the edit is off.
void CConfigPerformanceSettings::enable() {
  ::EnableWindow(GetDlgItem(kBackgroundSpeed), backgroundEnabled_);
  ::EnableWindow(GetDlgItem(kIdleMinutes), backgroundEnabled_ && backgroundSpeed_ == "idle");
}

LRESULT CConfigPerformanceSettings::onSetActive() {
  trace("CConfigPerformanceSettings", "OnSetActive");
  if (isExpressMode()) return -1;
  SendDlgItemMessageW(m_hWnd, kSpeed, TBM_SETPOS, TRUE,
                      indexingSpeed_ == "lazy" ? 0 : indexingSpeed_ == "instant" ? 2 : 1);
  check(m_hWnd, kJit, jitEnabled_);
  check(m_hWnd, kBackground, backgroundEnabled_);
  SendDlgItemMessageW(m_hWnd, kBackgroundSpeed, TBM_SETPOS, TRUE,
                      backgroundSpeed_ == "slow" ? 1 : backgroundSpeed_ == "medium" ? 2 : backgroundSpeed_ == "fast" ? 3 : 0);
  SetDlgItemTextW(m_hWnd, kIdleMinutes, std::to_string(idleMinutes_).c_str());
  enable();
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

bool CConfigPerformanceSettings::onWizardCommand(int id, int code) {
  if (code != BN_CLICKED) return false;
  // The fields follow each click, because enable() decides by the fields and not by the controls.
  if (id == kJit) jitEnabled_ = checked(m_hWnd, kJit);
  else if (id == kBackground) backgroundEnabled_ = checked(m_hWnd, kBackground);
  else return false;
  enable();
  return true;
}

LRESULT CConfigPerformanceSettings::onKillActive() {
  trace("CConfigPerformanceSettings", "OnKillActive");
  // From now on the controls hold real values, since onSetActive has filled them; saveState
  // depends on this mark. TRUE as the result keeps the user on the page when the minutes are
  // refused.
  left_ = true;
  return saveState() ? FALSE : TRUE;
}

bool CConfigPerformanceSettings::saveState() {
  wizLog().write("CConfigPerformanceSettings::saveState\n");
  // Before the page has been left once, the sliders and the edit may still be empty, and saving
  // them would replace the configured values. True means there is nothing to object to.
  if (!left_) return true;
  const LRESULT speed = SendDlgItemMessageW(m_hWnd, kSpeed, TBM_GETPOS, 0, 0);
  indexingSpeed_ = speed == 0 ? "lazy" : speed == 2 ? "instant" : "normal";
  long minutes = -1;
  // A text that is no number becomes -1, so one range test covers both cases. The minutes are
  // checked even when their edit is greyed. Everything written to the document comes after this
  // test, so a refusal leaves the document as it was.
  if (!numberIn(m_hWnd, kIdleMinutes, minutes)) minutes = -1;
  if (minutes < 1 || minutes > 1440) {
    MessageBoxW(nullptr, "Please enter a value between 1 and 1440.", "Invalid Value: Idle Minutes", MB_OK);
    return false;
  }
  idleMinutes_ = int(minutes);
  jitEnabled_ = checked(m_hWnd, kJit);
  backgroundEnabled_ = checked(m_hWnd, kBackground);
  setAttributeOf(working_, "/*/thumbnail/jit", "enabled", flag(jitEnabled_));
  setAttributeOf(working_, "/*/thumbnail/background", "enabled", flag(backgroundEnabled_));
  setAttributeOf(working_, "/*/thumbnail/background", "speed", backgroundSpeed_);
  setAttributeOf(working_, "/*/thumbnail/background", "idleTime", std::to_string(idleMinutes_));
  setAttributeOf(working_, "/*/CIS", "indexing-speed", indexingSpeed_);
  return true;
}

bool CConfigPerformanceSettings::updateConfiguration(LPARAM) {
  trace("CConfigPerformanceSettings", "updateConfiguration");
  if (isExpressMode()) return setTypicalDefaults();
  try {
    saveState();
  } catch (const _com_error& e) {
    wizLog().write("CConfigPerformanceSettings::updateConfiguration failed: " + e.Description().str() + "\n");
  }
  return true;
}

// Express makes thumbnails as results are shown and none in the background. Speeds and idle time
// keep what the typical document holds.
bool CConfigPerformanceSettings::setTypicalDefaults() {
  try {
    setAttributeOf(typical_, "/*/thumbnail/jit", "enabled", "true");
    setAttributeOf(typical_, "/*/thumbnail/background", "enabled", "false");
  } catch (const _com_error& e) {
    wizLog().write("CConfigPerformanceSettings setTypicalDefaults failed: " + e.Description().str() + "\n");
  }
  return true;
}

// ---------------------------------------------------------------- CConfigOtherSettings

CConfigOtherSettings::CConfigOtherSettings() : CConfigPage(IDD, nullptr) { registerTemplates(); }

BOOL CConfigOtherSettings::onInitPage() {
  trace("CConfigOtherSettings", "OnInitDialog");
  try {
    MSXML2::IXMLDOMElementPtr general = need(working_, "/*/general");
    MSXML2::IXMLDOMNodePtr start = general->selectSingleNode("start-lumora");
    // A missing start-lumora element is created as "yes", so starting at once is the default.
    // Missing shortcuts or start-up entries are errors instead; they end the reading, and the
    // remaining fields keep their values.
    if (!start) start = setChildElementText(general, "start-lumora", std::string("yes"), true);
    startNow_ = start->get_text() == "yes";
    MSXML2::IXMLDOMElementPtr shortcuts = general->selectSingleNode("shortcuts");
    if (!shortcuts) _com_issue_errorex(E_POINTER, "The configuration has no shortcuts");
    streamsShortcut_ = text(shortcuts->getAttribute("streams")) == "true";
    MSXML2::IXMLDOMNodePtr autoStart = general->selectSingleNode("start-up/@auto-start");
    if (!autoStart) _com_issue_errorex(E_POINTER, "The configuration has no start-up entry");
    autoStart_ = lower(autoStart->get_text()) == "true";
  } catch (const _com_error& e) {
    showPageError(e, 1169);
  }
  return TRUE;
}

LRESULT CConfigOtherSettings::onSetActive() {
  trace("CConfigOtherSettings", "OnSetActive");
  setWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
  if (isExpressMode()) return -1;
  check(m_hWnd, kStartNow, startNow_);
  ::EnableWindow(GetDlgItem(kStartNow), TRUE);
  check(m_hWnd, kShortcut, streamsShortcut_);
  check(m_hWnd, kAutoStart, autoStart_);
  // Marks that the boxes carry real values. It stays false in express mode, since the function
  // returns before it.
  shown_ = true;
  return 0;
}

bool CConfigOtherSettings::saveState() {
  // A page that was not shown has unticked boxes, and saving them would switch off all three
  // options. So nothing is written until onSetActive has filled them.
  if (!shown_) return true;
  startNow_ = checked(m_hWnd, kStartNow);
  streamsShortcut_ = checked(m_hWnd, kShortcut);
  autoStart_ = checked(m_hWnd, kAutoStart);
  try {
    MSXML2::IXMLDOMElementPtr general = need(working_, "/*/general");
    // This option is an element holding "yes" or "no", while the two after it are attributes
    // holding "true" or "false". Readers compare with exactly these words.
    setChildElementText(general, "start-lumora", std::string(startNow_ ? "yes" : "no"), false);
    setAttributeOf(working_, "/*/general/shortcuts", "streams", flag(streamsShortcut_));
    setAttributeOf(working_, "/*/general/start-up", "auto-start", flag(autoStart_));
  } catch (const _com_error& e) {
    wizLog().write("CConfigOtherSettings::saveState failed: " + e.Description().str() + "\n");
  }
  wizLog().write(std::string("CConfigOtherSettings::saveState ctrlcode=") +
                 std::to_string(IsDlgButtonChecked(m_hWnd, kStartNow)) + " startLumora=" +
                 (startNow_ ? "Yes" : "No") + "\n");
  return true;
}

LRESULT CConfigOtherSettings::onWizardBack() {
  trace("CConfigOtherSettings", "OnWizardBack");
  saveState();
  return 0;
}

LRESULT CConfigOtherSettings::onKillActive() {
  trace("CConfigOtherSettings", "OnKillActive");
  // Leaving the page saves whichever way it is left, so the finish page finds the document up to
  // date. After Back the save runs a second time with the same values.
  saveState();
  return 0;
}

bool CConfigOtherSettings::updateConfiguration(LPARAM) {
  trace("CConfigOtherSettings", "updateConfiguration");
  return isExpressMode() ? setTypicalDefaults() : saveState();
}

bool CConfigOtherSettings::setTypicalDefaults() {
  try {
    // Express turns on all three: start now, the streams shortcut and the start with the system.
    setChildElementText(need(typical_, "/*/general"), "start-lumora", std::string("yes"), false);
    setAttributeOf(typical_, "/*/general/shortcuts", "streams", "true");
    setAttributeOf(typical_, "/*/general/start-up", "auto-start", "true");
  } catch (const _com_error& e) {
    wizLog().write("CConfigOtherSettings setTypicalDefaults failed: " + e.Description().str() + "\n");
  }
  return true;
}

// ---------------------------------------------------------------- CConfigFinish

CConfigFinish::CConfigFinish() : CConfigPage(IDD, nullptr) {
  registerTemplates();
  wizLog().write("CConfigFinish::constructor\n");
}

BOOL CConfigFinish::onInitPage() {
  trace("CConfigFinish", "OnInitDialog");
  return TRUE;
}

bool CConfigFinish::onWizardCommand(int id, int code) {
  if (id != kLink || code != BN_CLICKED) return false;
  openHelp(m_hWnd);
  return true;
}

LRESULT CConfigFinish::onSetActive() {
  trace("CConfigFinish", "OnSetActive");
  // Finish takes the place of Next, since no page follows.
  setWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
  focusDefaultButtonLater();
  return 0;
}

LRESULT CConfigFinish::onWizardBack() {
  trace("CConfigFinish", "OnWizardBack");
  // In express mode the pages in between would all step aside, so Back goes straight to the page
  // where the mode was chosen.
  return isExpressMode() ? CConfigExpress::IDD : 0;
}

LRESULT CConfigFinish::onWizardFinish() {
  wizLog().write("CConfigFinish::onWizardFinish saving state\n");
  const std::string scopes = xmlOf(working_, kLocalScopes);
  wizLog().write(scopes.empty() ? std::string("CConfigFinish::onWizardFinish <scopes> not found.\n")
                                : "CConfigFinish::onWizardFinish scopes:\n" + scopes + "\n");
  // The dialog lives on the heap because it stays on screen after this handler has returned;
  // complete() below is given a time for that.
  auto* progress = new CFinishProgressDlg("Lumora is finalizing your configuration settings. Please wait ...");
  HWND window = progress->create(m_hWnd);
  progress_ = window;
  // The conversion to the base class is needed before the pointer travels as an LPARAM: the
  // receivers cast it straight back to CFinishProgress*, which works only if exactly that address
  // was sent.
  CFinishProgress* reporter = window ? static_cast<CFinishProgress*>(progress) : nullptr;
  // Declared outside the branch so that it is still alive while the messages below carry its
  // address.
  CLogFinishProgress logOnly;
  // When the window cannot be created, the unused dialog object is freed and the steps report to
  // the log. The configuration is finished either way.
  if (!reporter) {
    delete progress;
    progress = nullptr;
    reporter = &logOnly;
  }
  // The order counts. The sheet is applied first, then the pages are reached through
  // PSM_QUERYSIBLINGS with the reporter, and the finish message comes last, after the pages have
  // had their turn. SendMessage returns once the receiver is done, so the reporter's address is
  // not used after this function by these calls.
  HWND sheet = ::GetParent(m_hWnd);
  ::SendMessageW(sheet, PSM_APPLY, 0, 0);
  ::SendMessageW(sheet, PSM_QUERYSIBLINGS, 0, LPARAM(reporter));
  ::SendMessageW(sheet, kFinishConfigurationMessage, 0, LPARAM(reporter));
  // The window may have been closed while the messages were handled, so its handle is tested
  // before the dialog is used again.
  if (progress && ::IsWindow(window)) {
    progress->setText("Configuration Complete.");
    progress->complete(2000);
  }
  return 0;
}

bool CConfigFinish::updateConfiguration(LPARAM) {
  trace("CConfigFinish", "updateConfiguration");
  return isExpressMode() ? setTypicalDefaults() : true;
}
