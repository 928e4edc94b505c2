/*
 * Runs the first-run setup: it builds a working and a typical XML configuration document, lets
 * wizard pages edit them, then turns the chosen one into folders, settings, catalogs, a start-up
 * entry and a desktop link. The constructor loads the documents and adds pages only when that
 * worked; then either doModal shows the sheet or runExpress goes through without one. Both paths
 * stop the indexer, swap in the typical document when that mode was chosen, save the working file
 * and end in finishWizard. The static sheet callbacks find the wizard through a mutex-guarded
 * global that is set only while the sheet runs. Finish steps largely report their own failures, so
 * later steps can still run.
 */
#include "admin/setup/configwizard.h"

#include "admin/settings/catalogscopes.h"
#include "admin/settings/sheetservices.h"
#include "admin/setup/setupprogress.h"
#include "admin/setup/wizardpages.h"
#include "catalog/catalogaccessor.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"
#include "platform/ui/shlpropsheet.h"
#include "platform/win/folders.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/registrykey.h"
#include "tools/qortools.h"
#include "viewer/shell/customizations.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

constexpr char kCaption[] = "Brevimark Lumora";

std::string& adminProgramPath() {
  static std::string path;
  return path;
}

// The cast to unsigned makes a failing, negative HRESULT print as eight hex digits: E_FAIL gives
// "80004005". The buffer has room for that and the terminator.
std::string hex(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", unsigned(code));
  return text;
}

std::string describe(const _com_error& e) {
  const std::string description = e.Description().str();
  return description.empty() ? e.ErrorMessage() : description;
}

template <class I>
_com_ptr_t<I> create(const CLSID& clsid) {
  _com_ptr_t<I> object;
  ComCheck(object.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  return object;
}

// Anything but a string, such as the VT_NULL that MSXML returns for a missing attribute, becomes
// "". Callers can therefore compare the result directly, but cannot tell a missing attribute from
// an empty one.
std::string text(const _variant_t& value) {
  return value.vt == VT_BSTR ? _bstr_t(value).str() : std::string();
}

std::string setting(const IqorPropertiesPtr& settings, const std::string& xpath) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(""), &value));
  return text(_variant_t(value));
}

// Raises E_POINTER when the element is missing, but a missing attribute on an existing element
// comes back as "".
std::string attributeOf(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& xpath,
                        const char* name) {
  MSXML2::IXMLDOMElementPtr element = document->selectSingleNode(xpath);
  if (!element) _com_issue_errorex(E_POINTER, "The configuration has no " + xpath);
  return text(element->getAttribute(name));
}

// The third field of the viewer's product version ("2,1,0,439" gives 0),
// the release a saved working file must carry to be resumed.
int viewerRelease() {
  IFileVersionPtr version = create<IFileVersion>(CLSID_FileVersion);
  ComCheck(version->put_path(makePath(getExecutableDirectory(), "qorView", "")));
  BSTR product;
  ComCheck(version->getStringValue("ProductVersion", &product));
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = product.find(',', start);
    // The piece after the last comma is stored before the loop ends, so "3,2" gives the parts "3"
    // and "2", and a text without a comma gives one part.
    parts.push_back(product.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Fewer than three fields, or a third field that is not a number, counts as release 0.
  return parts.size() > 2 ? std::atoi(parts[2].c_str()) : 0;
}

// The login's name and home, from the account database.
struct Account {
  std::string name;
  std::string home;
};

Account currentAccount() {
  Account account;
  // The strings in the passwd entry point into this buffer, so they have to be copied into the
  // Account before the function returns.
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    account.name = found->pw_name ? found->pw_name : "";
    account.home = found->pw_dir ? found->pw_dir : "";
  }
  // An absolute HOME takes precedence over the account database; an unset or relative one is
  // ignored.
  if (const char* home = getenv("HOME"); home && *home == '/') account.home = home;
  return account;
}

}  // namespace

// The logger is a function-local static, built on first use, so it can be called from any start-up
// code without depending on initialisation order across source files. wizLog works the same way.
CSimpleLogger& cfgLog() {
  static CSimpleLogger logger("cfg", true, true);
  return logger;
}

CSimpleLogger& wizLog() {
  static CSimpleLogger logger("wiz", true, true);
  return logger;
}

CFinishProgress::~CFinishProgress() = default;

void CLogFinishProgress::setText(const std::string& text) { cfgLog().write(text + "\n"); }

// Setting an empty path brings the default back, because the getter treats empty as not set.
void setAdminProgramPath(const std::string& path) { adminProgramPath() = path; }

std::string getAdminProgramPath() {
  return adminProgramPath().empty() ? makePath(getExecutableDirectory(), "qorLmrAdmin", "")
                                    : adminProgramPath();
}

// ---------------------------------------------------------------- the start-up entry

std::string getStartupEntryPath() {
  // GLib gives XDG_CONFIG_HOME here, or ~/.config when that is not set. Desktop environments look
  // in its autostart folder for .desktop files at login, so both the folder name and the extension
  // matter.
  return std::string(g_get_user_config_dir()) + "/autostart/LumoraUI.desktop";
}

// Returns the argument bare when it holds no reserved character and in double quotes otherwise. An
// empty argument is quoted too, since it would vanish from the command line if written bare.
std::string quoteExecArgument(const std::string& argument) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) {
    std::string plain;
    // A percent sign starts a field code in an Exec line, so a literal one is doubled even without
    // quotes: "a%b" becomes "a%%b".
    for (char c : argument) plain += c == '%' ? std::string("%%") : std::string(1, c);
    return plain;
  }
  // Inside the quotes '"', '`', '$' and '\' take a backslash; the value's
  // own escaping then doubles every backslash.
  std::string quoted = "\"";
  for (char c : argument) {
    // For "a$b" this writes two backslashes before the dollar sign. Reading the value as a string
    // reduces them to one, and removing the quotes then takes that one away, leaving "a$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// Only the program path goes through the quoting; the switch stays outside as an argument of its
// own. A folder with a space, such as "/opt/My App", therefore yields a quoted path followed by
// /quiet.
std::string startupEntryText(const std::string& executableFolder) {
  return "[Desktop Entry]\nType=Application\nName=Brevimark Lumora\nExec=" +
         quoteExecArgument(makePath(executableFolder, "qorLmrUI", "")) +
         " /quiet\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// ---------------------------------------------------------------- the wizard

struct CConfigWizardPages {
  // Members are constructed in declaration order and destroyed in reverse. The two models must
  // stay above the pages that are initialised from them (express, emailSettings and pimSettings),
  // so that they exist first and go last.
  CConfigPimModel pim;
  CConfigEmailModel email;
  CConfigWelcome welcome;
  CConfigExpress express{pim};
  CConfigForeignCatalogs foreign;
  CConfigRepositoryLocation repository;
  CConfigCrawling crawling;
  CConfigCrawlingCustomBrowse custom;
  CConfigEmailSettings emailSettings{email};
  CConfigPimSettings pimSettings{pim};
  CConfigPerformanceSettings performance;
  CConfigOtherSettings other;
  CConfigFinish finish;
};

CConfigWizard::CConfigWizard(bool peerOnly)
    : peerOnly_(peerOnly), pageObjects_(std::make_unique<CConfigWizardPages>()) {
  // COM errors are swallowed inside this call, so success shows only in the state of the
  // documents. If no pages are added, doModal answers -1.
  createDocuments();
  // Pages over documents that did not load would only show errors.
  if (working_ && working_->get_documentElement()) addPages();
}

// pages_ holds plain pointers into pageObjects_, so it is emptied before the objects are
// destroyed.
CConfigWizard::~CConfigWizard() {
  // The pages go before the documents they hold.
  pages_.clear();
  pageObjects_.reset();
}

// The order of the calls is the order in the sheet. Every page gets both documents before its
// handle is created in doModal.
void CConfigWizard::addPages() {
  CConfigWizardPages& p = *pageObjects_;
  const auto add = [&](CConfigPage& page) {
    page.setConfiguration(working_, typical_);
    pages_.push_back(&page);
  };
  add(p.welcome);
  add(p.express);
  add(p.foreign);
  add(p.repository);
  add(p.crawling);
  add(p.custom);
  // The model needs the documents before it is asked whether there is a mail client. That answer
  // decides both the id announced as the first e-mail page and whether the settings page is added.
  p.email.setConfiguration(working_, typical_);
  const bool mail = p.email.hasEmailClient();
  pages_.push_back(&p.email.getPage());
  setFirstEmailPageId(mail ? int(CConfigEmail::IDD) : int(CConfigEmailNoEmail::IDD));
  if (mail) add(p.emailSettings);
  p.pim.setConfiguration(working_, typical_);
  pages_.push_back(&p.pim.getPage());
  if (p.pim.hasPimClient()) add(p.pimSettings);
  // Marks the place after the PIM pages as an index into pages_. With both a mail and a PIM client
  // it is 10; with neither it is 8. A page added above this line moves it along automatically.
  extensionsAt_ = pages_.size();
  add(p.performance);
  add(p.other);
  add(p.finish);
}

void CConfigWizard::createDocuments() {
  try {
    working_ = MSXML2::createDOMDocument(true);
    typical_ = MSXML2::createDOMDocument(true);
    // Makes selectSingleNode and selectNodes take XPath; older MSXML documents otherwise default
    // to the XSLPattern syntax. It is set before the first query below.
    working_->setProperty("SelectionLanguage", "XPath");
    typical_->setProperty("SelectionLanguage", "XPath");
    loadDefaultConfiguration(working_);
    // Written before the root is cloned, so that both documents carry the same peer-to-peer mark.
    if (MSXML2::IXMLDOMElementPtr p2p = working_->selectSingleNode("/*/p2p"))
      p2p->setAttribute("setup-p2p", _variant_t(peerOnly_ ? "yes" : "no"));
    // The deep clone gives the typical document its own tree, so edits to one document do not show
    // in the other until swapToTypical joins them.
    typical_->appendChild(working_->get_documentElement()->cloneNode(VARIANT_TRUE));
    // These marks sit on the root element. The install-mode that swapToTypical tests is a
    // different attribute, on the general section below the root.
    working_->get_documentElement()->setAttribute("install-mode", _variant_t("custom"));
    typical_->get_documentElement()->setAttribute("install-mode", _variant_t("typical"));
  } catch (const _com_error&) {
  }
}

std::string CConfigWizard::getWorkingFilePath() {
  return makePath(getUserApplicationDataFolder(true), "wizard", "xml");
}

void CConfigWizard::loadDefaultConfiguration(const MSXML2::IXMLDOMDocument2Ptr& document) {
  try {
    // With asynchronous loading off, load returns only after parsing, so its result can be tested
    // at once.
    document->put_async(VARIANT_FALSE);
    const std::string workingFile = getWorkingFilePath();
    // The built-in document is used unless the working file loads and carries the viewer's
    // release. A missing or unreadable working file is logged and falls back the same way.
    bool builtIn = true;
    if (document->load(_variant_t(workingFile)) == VARIANT_TRUE) {
      const _variant_t release = document->get_documentElement()->getAttribute("release");
      // A file without a release attribute counts as release 0. With a viewer version "2,1,3,5", a
      // file saved with release "3" is resumed, while one with "2" is replaced by the defaults.
      const int saved = release.vt == VT_BSTR ? std::atoi(_bstr_t(release).str().c_str()) : 0;
      builtIn = saved != viewerRelease();
    } else {
      MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
      cfgLog().write("Error " + hex(error->get_errorCode()) + " loading external WIZARD.XML. " +
                     error->get_reason() + "\n");
    }
    if (builtIn) {
      const std::string resource = loadResourceText(getAdminProgramPath(), 23, "WIZARD.XML");
      // loadXML replaces the whole content, so nothing of an outdated working file survives. A
      // failure here is raised, logged by the handler below and passed on to createDocuments.
      if (document->loadXML(resource) != VARIANT_TRUE) {
        MSXML2::IXMLDOMParseErrorPtr error = document->get_parseError();
        cfgLog().write("Error " + hex(error->get_errorCode()) + " loading internal WIZARD.XML. " +
                       error->get_reason() + "\n");
        _com_issue_errorex(E_FAIL, "The built-in configuration does not load");
      }
      // Only a fresh built-in document is stamped; a resumed file keeps the version it was saved
      // with.
      document->get_documentElement()->setAttribute("version", _variant_t(kProductVersionText));
    }
    // This runs on resumed files as well as on built-in ones, and comes before the save so that
    // any changes made to the document also reach the working file.
    readCustomizations(kWizardCustomizationArea, kWizardCustomizationCode, document.GetInterfacePtr());
    document->save(_variant_t(workingFile));
  } catch (const _com_error& e) {
    cfgLog().write("loadConfig: Error " + hex(e.Error()) + " " + describe(e) + "\n");
    throw;
  }
}

// Writes whichever document working_ refers to at that moment; after swapToTypical that is the
// typical one.
void CConfigWizard::saveWorkingDocument() { working_->save(_variant_t(getWorkingFilePath())); }

MSXML2::IXMLDOMDocument2Ptr CConfigWizard::prepareExpress() {
  // The mode page left on Next with what it offers: typical, and e-mail and
  // PIM as far as the typical document asks for them and they are supported.
  CConfigPimModel& pim = pageObjects_->pim;
  // E-mail and PIM are each switched on only when supported and also chosen in the typical
  // document; if support is lacking, the choice is not even read.
  CConfigExpress::saveMode(working_, typical_, true,
                           CConfigExpress::emailSupported() && CConfigExpress::typicalChoice(typical_, "typical-email"),
                           CConfigExpress::pimSupported(pim) && CConfigExpress::typicalChoice(typical_, "typical-pim"));
  // What the finish page's query of its siblings makes every page do.
  for (CConfigPage* page : pages_) page->updateConfiguration(0);
  return typical_;
}

// Returns 1 once finishWizard has come back and 0 when there was no configuration or an exception
// arrived here. finishWizard reports its errors itself, so 1 does not mean that each of its steps
// succeeded.
int CConfigWizard::runExpress(CFinishProgress& progress) {
  // Documents that did not load would install nothing, and the finish
  // would save the empty working document over the user's working file.
  if (!working_ || !working_->get_documentElement() || !typical_ ||
      !typical_->get_documentElement()) {
    cfgLog().write("Wizard has no configuration to install.\n");
    return 0;
  }
  try {
    CCIUtility utility;
    cfgLog().write("Wizard enabling CI\n");
    utility.enableCI(false);
    if (utility.isIndexerRunning()) {
      cfgLog().write("Wizard stopping CI\n");
      utility.stopCI(10);
    }
    cfgLog().write("Wizard running the express installation.\n");
    // The order matters: the mode must be recorded before swapToTypical reads it, and the save
    // must follow the swap so that the working file holds the document being installed.
    prepareExpress();
    swapToTypical();
    saveWorkingDocument();
    finishWizard(progress);
    return 1;
  } catch (const _com_error& e) {
    MessageBoxW(nullptr, ("A COM exception occurred: " + describe(e)).c_str(), kCaption, MB_OK);
  } catch (...) {
    MessageBoxW(nullptr, "An unspecified exception occurred\n", kCaption, MB_OK);
  }
  return 0;
}

namespace {

// Guards the two pointers below, which are read from static callbacks and from runningWindow.
// There is one slot, so one wizard sheet at a time is assumed.
std::mutex gRunningMutex;
CConfigWizard* gRunning = nullptr;
HWND gRunningWindow = nullptr;

CConfigWizard* running() {
  std::lock_guard<std::mutex> lock(gRunningMutex);
  return gRunning;
}

// Collects the pages a handler offers. doModal passes 0 as the callback's LPARAM, so offerPage
// reaches the vector through this pointer, which is set only for the length of an AddPages call.
std::vector<HPROPSHEETPAGE>* gOffered = nullptr;

BOOL offerPage(HPROPSHEETPAGE page, LPARAM) {
  if (gOffered && page) gOffered->push_back(page);
  return TRUE;
}

}  // namespace

HWND CConfigWizard::runningWindow() {
  std::lock_guard<std::mutex> lock(gRunningMutex);
  return gRunningWindow;
}

// Subclasses the sheet once it is initialised; other notifications are ignored. The sheet handle
// and the old procedure are stored before the new one is installed, because sheetProc needs both
// from its first message on.
int CConfigWizard::PropSheetCallback(HWND sheet, UINT message, LPARAM) {
  if (message != PSCB_INITIALIZED) return 0;
  CConfigWizard* self = running();
  if (!self) return 0;
  self->sheet_ = sheet;
  self->sheetBaseProc_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(sheet, GWLP_WNDPROC));
  SetWindowLongPtrW(sheet, GWLP_WNDPROC, LONG_PTR(&CConfigWizard::sheetProc));
  {
    std::lock_guard<std::mutex> lock(gRunningMutex);
    gRunningWindow = sheet;
  }
  // Posted rather than sent, so the centring waits until the sheet's message loop is running.
  PostMessageW(sheet, kCenterMessage, 0, 0);
  return 0;
}

LRESULT CConfigWizard::sheetProc(HWND sheet, UINT message, WPARAM wParam, LPARAM lParam) {
  CConfigWizard* self = running();
  // Once doModal has cleared the running wizard, messages that still arrive go to the default
  // procedure instead of a wizard that may be gone.
  if (!self || self->sheet_ != sheet) return DefWindowProcW(sheet, message, wParam, lParam);
  if (message == kFinishConfigurationMessage) {
    // The sheet's own meaning of this number (removing a page) never
    // applies to the wizard.
    CFinishProgress* reporter = reinterpret_cast<CFinishProgress*>(lParam);
    // Stands in when the sender passed no reporter, so the finish can always call setText.
    CLogFinishProgress logOnly;
    try {
      // Exceptions are caught on the spot because they must not leave a window procedure and
      // unwind through the windowing code that called it.
      self->OnFinishConfiguration(reporter ? *reporter : logOnly);
    } catch (const _com_error& e) {
      self->report("A COM exception occured in finishWizard:" + describe(e));
    } catch (...) {
      self->report("An unknown exception occured in finishWizard\n");
    }
    return 0;
  }
  const LRESULT result = CallWindowProcW(self->sheetBaseProc_, sheet, message, wParam, lParam);
  // Centring comes after the sheet's own procedure has handled the message.
  if (message == kCenterMessage) self->OnCenter();
  return result;
}

void CConfigWizard::OnCenter() {
  // Without a live owner window the sheet stays where it was first placed.
  if (!sheet_ || !owner_ || !IsWindow(owner_)) return;
  RECT mine{}, over{};
  GetWindowRect(sheet_, &mine);
  GetWindowRect(owner_, &over);
  // With an owner from 100 to 900 and a sheet 300 wide, x is 100 + (800 - 300) / 2 = 350. A sheet
  // wider than its owner gets a negative offset and sticks out equally on both sides.
  const int x = over.left + ((over.right - over.left) - (mine.right - mine.left)) / 2;
  const int y = over.top + ((over.bottom - over.top) - (mine.bottom - mine.top)) / 2;
  SetWindowPos(sheet_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Answers 1 when finished, -1 when there are no pages or no sheet could be shown, and 0 when the
// finish run failed or an exception was caught. Any other outcome counts as a cancel: the choices
// are saved and the sheet's result is passed back.
int CConfigWizard::doModal(HWND owner) {
  if (pages_.empty()) {
    cfgLog().write("Wizard has no configuration to show.\n");
    return -1;
  }
  try {
    CCIUtility utility;
    cfgLog().write("Wizard enabling CI\n");
    // The content index is prepared before any page handle is created; the indexer is asked to
    // stop only if it is running.
    utility.enableCI(false);
    if (utility.isIndexerRunning()) {
      cfgLog().write("Wizard stopping CI\n");
      utility.stopCI(10);
    }
    std::vector<HPROPSHEETPAGE> handles;
    for (CConfigPage* page : pages_) handles.push_back(page->Create());
    // The registered extension pages, between the PIM pages and the
    // performance page; a handler that fails is passed over.
    std::vector<HPROPSHEETPAGE> offered;
    for (const std::string& text : getPropertySheetHandlers("config")) {
      try {
        _com_ptr_t<IShellPropSheetExt> handler;
        if (FAILED(handler.CreateInstance(handlerClassId(text), nullptr, CLSCTX_ALL))) continue;
        std::vector<HPROPSHEETPAGE> mine;
        gOffered = &mine;
        const HRESULT added = handler->AddPages(&offerPage, 0);
        gOffered = nullptr;
        if (FAILED(added)) {
          // No sheet will take over the pages of a handler that failed, so they are destroyed
          // here.
          for (HPROPSHEETPAGE page : mine) DestroyPropertySheetPage(page);
          continue;
        }
        offered.insert(offered.end(), mine.begin(), mine.end());
      } catch (const _com_error&) {
        // An exception skips the reset after AddPages, and the local vector is already gone, so
        // the pointer must not be left aimed at it.
        gOffered = nullptr;
      }
    }
    handles.insert(handles.begin() + long(extensionsAt_), offered.begin(), offered.end());
    // Null handles are dropped only after the insertion. Removing them earlier would shift the
    // positions that extensionsAt_ counts, and the extension pages would land in the wrong place.
    handles.erase(std::remove(handles.begin(), handles.end(), nullptr), handles.end());

    PROPSHEETHEADERW header;
    header.dwFlags = PSH_WIZARD97 | PSH_USECALLBACK;
    header.hwndParent = owner;
    header.pszCaption = "Brevimark Lumora Configuration Wizard";
    header.nPages = UINT(handles.size());
    header.phpage = handles.data();
    header.pfnCallback = &CConfigWizard::PropSheetCallback;
    // OnCenter reads this, so it has to be set before the sheet appears.
    owner_ = owner;
    {
      std::lock_guard<std::mutex> lock(gRunningMutex);
      // Must be set before PropertySheetW, which calls PropSheetCallback while it is still
      // creating the sheet; without it the sheet would not be subclassed and the finish message
      // would never reach the wizard.
      gRunning = this;
    }
    cfgLog().write("Wizard calling doModal.\n");
    const INT_PTR result = PropertySheetW(&header);
    cfgLog().write("Wizard return from doModal.\n");
    {
      std::lock_guard<std::mutex> lock(gRunningMutex);
      gRunning = nullptr;
      gRunningWindow = nullptr;
    }
    sheet_ = nullptr;
    if (result == -1) {
      // No sheet could be shown (no display): nothing was chosen, nothing
      // is saved, the installation stays as it was.
      for (HPROPSHEETPAGE page : handles) DestroyPropertySheetPage(page);
      cfgLog().write("Wizard could not show its sheet.\n");
      return -1;
    }
    if (result == kWizardRunFailed) return 0;
    if (result == 1) {
      // The progress window closes itself two seconds after the finish;
      // this thread serves it until then.
      const DWORD until = GetTickCount() + 10000;
      MSG msg;
      while (HWND progress = pageObjects_->finish.progressWindow()) {
        // The signed view of the unsigned difference survives the tick counter's wrap. If the
        // deadline is 5000 just after the wrap and the counter stands 4096 before it, 9096
        // milliseconds remain. After ten seconds the window is destroyed instead of waited for.
        if (int(until - GetTickCount()) <= 0) {
          DestroyWindow(progress);
          break;
        }
        // The 100 millisecond limit makes the loop look at the progress window and the deadline
        // again even when no message arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      }
      return 1;
    }
    cfgLog().write("Wizard Cancelled - saving current data.\n");
    // Lets the next run resume these choices, provided the release still matches in
    // loadDefaultConfiguration.
    saveWorkingDocument();
    return int(result);
  } catch (const _com_error& e) {
    std::lock_guard<std::mutex> lock(gRunningMutex);
    gRunning = nullptr;
    gRunningWindow = nullptr;
    MessageBoxW(nullptr, ("A COM exception occurred: " + describe(e)).c_str(), kCaption, MB_OK);
  } catch (...) {
    std::lock_guard<std::mutex> lock(gRunningMutex);
    gRunning = nullptr;
    gRunningWindow = nullptr;
    MessageBoxW(nullptr, "An unspecified exception occurred\n", kCaption, MB_OK);
  }
  return 0;
}

// Only the pointer is reassigned, so afterwards working_ and typical_ are the same document and a
// change through one shows in the other. A second call changes nothing more, and a COM error
// leaves the working document in place.
void CConfigWizard::swapToTypical() {
  try {
    MSXML2::IXMLDOMElementPtr general = working_->selectSingleNode("/*/general");
    if (general && text(general->getAttribute("install-mode")) == "typical") working_ = typical_;
  } catch (const _com_error&) {
  }
}

void CConfigWizard::OnFinishConfiguration(CFinishProgress& progress) {
  swapToTypical();
  saveWorkingDocument();
  // The finish runs on a worker while this thread serves the windows, as a
  // sender waits: the progress window moves, and the finish's boxes reach
  // this thread.
  const bool wasEnabled = sheet_ && IsWindowEnabled(sheet_);
  // Messages keep being served during the finish, so the sheet is disabled to keep the user from
  // pressing its buttons meanwhile. It is enabled again only if it was enabled before.
  if (wasEnabled) EnableWindow(sheet_, FALSE);
  runWithProgress(nullptr, [&] {
    // Runs on the worker thread, so the reporter's setText is called from there and not from the
    // thread that owns the sheet.
    finishWizard(progress);
    return 0;
  });
  if (wasEnabled) EnableWindow(sheet_, TRUE);
}

void CConfigWizard::report(const std::string& message) {
  cfgLog().write(message + "\n");
  MessageBoxW(nullptr, message.c_str(), kCaption, MB_OK);
}

void CConfigWizard::saveConfigurationFiles() {
  try {
    saveWorkingDocument();
    IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
    IqorPropertiesPtr user = create<IqorProperties>(CLSID_Properties);
    MSXML2::IXMLDOMNodeListPtr sections = working_->selectNodes("/*/child::node()");
    for (long i = 0; i < sections->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr section = sections->get_item(i);
      const std::string key = "/*/" + section->get_nodeName();
      const _variant_t value(section->get_xml());
      ComCheck(system->setXPath(key, value));
      ComCheck(user->setXPath(key, value));
    }
  } catch (const _com_error& e) {
    report("A COM exception occured copying the system properties: " + describe(e));
    // The user has been told by now; finishWizard swallows the rethrown exception and goes on with
    // its next step.
    throw;
  } catch (...) {
    report("An unknown exception occured copying the system properties");
    throw;
  }
}

void CConfigWizard::savePeerSection() {
  try {
    saveWorkingDocument();
    MSXML2::IXMLDOMNodePtr section = working_->selectSingleNode("/*/p2p");
    if (!section) _com_issue_errorex(E_POINTER, "The configuration has no p2p section");
    const _variant_t value(section->get_xml());
    ComCheck(create<IqorProperties>(CLSID_SystemProperties)->setXPath("/*/p2p", value));
    ComCheck(create<IqorProperties>(CLSID_Properties)->setXPath("/*/p2p", value));
  } catch (const _com_error& e) {
    report("A COM exception occured copying the system properties: " + describe(e));
    throw;
  }
}

// Works through the installation in nested try blocks, so a failure in the folders, the settings
// or the index is reported and the following steps still run. The peer-only wizard ends after
// saving its settings and touches neither folders nor catalogs.
void CConfigWizard::finishWizard(CFinishProgress& progress) {
  try {
    progress.setText("Finishing up Lumora's configuration...");
    if (peerOnly_) {
      CWaitCursor wait;
      progress.setText("Saving configuration files...");
      try {
        // A configured installation keeps its folders, mail, PIM and view
        // settings: only the peer-to-peer section is the wizard's.
        if (isConfigured())
          savePeerSection();
        else
          saveConfigurationFiles();
      } catch (...) {
      }
      return;
    }
    progress.setText("Creating System and User Repository Directories...");
    try {
      for (const char* which : {"/*/repository/system", "/*/repository/user"}) {
        const std::string location = attributeOf(working_, which, "location");
        // Has to be asked before the folder is created. The marker goes only into folders made
        // here, so a folder the user already had is not marked as the product's.
        const bool existed = isDirectory(location);
        if (!createDirectories(location))
          _com_issue_errorex(E_FAIL, "The folder " + location + " cannot be created");
        if (!existed) {
          static const char kMarkerText[] = "Brevimark Lumora repository\n";
          // The length leaves out the string's terminating zero.
          if (!g_file_set_contents(makePath(location, kRepositoryMarker, "").c_str(), kMarkerText,
                                   gssize(sizeof kMarkerText - 1), nullptr))
            _com_issue_errorex(E_FAIL, "The folder " + location + " cannot be marked");
        }
      }
    } catch (...) {
      report("An exception occured creating the Repository.");
    }
    {
      CWaitCursor wait;
      progress.setText("Saving configuration files...");
      try {
        saveConfigurationFiles();
      } catch (...) {
      }
    }
    IPropertiesPtr user = create<IProperties>(CLSID_Properties);
    IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);

    CWaitCursor configuring;
    progress.setText("Configuring the Indexing Service...");
    try {
      CCIUtility utility;
      MSXML2::IXMLDOMNodeListPtr inactive = working_->selectNodes(
          "/*/CIS/deactivated-catalogs/deactivated-catalog[@deactivated='true']");
      for (long i = 0; i < inactive->get_length(); ++i) {
        MSXML2::IXMLDOMElementPtr catalog = inactive->get_item(i);
        CCIUtility::setCatalogInactive(text(catalog->getAttribute("catalog-name")), true);
      }
      BSTR data;
      ComCheck(system->getApplicationDataPath(&data));
      const std::string catalogFolder = makePath(data, "catalogs", "");
      CCatalogEnumerator catalogs;
      try {
        // The enumerator signals its end by throwing CEOFException, which is the normal way out of
        // this loop; the handler for it is empty for that reason.
        for (;;) {
          CCatalogAccessor catalog;
          catalogs.next(catalog);
          try {
            // A failed removal is ignored, so the catalog is still created or given its location
            // below.
            catalog.remove();
          } catch (const _com_error&) {
          }
          const std::string name = catalog.getCatalogName();
          progress.setText("Creating indexer catalog " + name + " ...");
          const std::string location = makePath(catalogFolder, name, "");
          if (catalog.isConfigCreate())
            catalog.createCatalog(location);
          else
            catalog.setCatalogLocation(location);
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }

      progress.setText("Setting Indexer Performance ...");
      // Read from the system settings, not from the working document, so it reflects what is
      // actually stored there.
      const std::string speedText = setting(system, "/*/CIS/@indexing-speed");
      // "lazy" gives 0 and "instant" gives 2; any other value, including a missing one, gives the
      // middle speed 1.
      const int speed = speedText == "lazy" ? 0 : speedText == "instant" ? 2 : 1;
      MSXML2::IXMLDOMElementPtr keys = working_->selectSingleNode("/*/CIS/registry-keys");
      if (!keys) _com_issue_errorex(E_POINTER, "The configuration has no registry keys");
      utility.setRegistryKeys(keys, speed);

      progress.setText("Adding Folders to the Catalog ...");
      cfgLog().write("Wizard finishWizard begin adding scopes CUI\n");
      BSTR folder;
      // The kind selects the catalog and the path becomes a scope in it; "local" is used twice and
      // so receives both the streams and the scratchpad folder.
      const auto addUserFolder = [&](const char* kind, const std::string& path) {
        addCatalogScope(CCatalogAccessor(kind).getCatalogName(), path, false, false);
      };
      ComCheck(user->getUserStreamsPath(&folder));
      addUserFolder("local", folder);
      ComCheck(user->getUserScratchpadPath(VARIANT_TRUE, &folder));
      addUserFolder("local", folder);
      ComCheck(user->getUserEmailPath(&folder));
      addUserFolder("email", folder);
      ComCheck(user->getUserFeedsPath(&folder));
      addUserFolder("feeds", folder);
      ComCheck(user->getUserPimPath(&folder));
      addUserFolder("pim", folder);
      // Only the catalogs the index has: one whose creation the settings
      // leave out (the archive's) has no scopes to set, and trying would
      // end the step with an error message on every first run.
      CActiveCatalogEnumerator active;
      try {
        for (;;) {
          CCatalogAccessor catalog;
          active.next(catalog);
          applyCatalogScopes(catalog, nullptr);
        }
      } catch (const CCatalogEnumerator::CEOFException&) {
      }
      cfgLog().write("Wizard finishWizard done adding scopes CUI\n");
    } catch (const _com_error& e) {
      // Restored before the message box, so the box does not appear under a wait cursor. The call
      // after the handlers then runs a second time on this path.
      configuring.Restore();
      report("A COM exception occured configuring the Indexing Service: " + describe(e));
    } catch (...) {
      configuring.Restore();
      report("An unknown exception occured configuring the Indexing Service");
    }
    configuring.Restore();

    // A step that throws here skips the ones after it: if the start-up entry cannot be written,
    // the user is not recorded and the tray program is not started. Only registry exceptions are
    // handled at this level; COM errors, such as a failed desktop link, go to the outer handler.
    try {
      BSTR executableFolder;
      ComCheck(user->getExecutableDirectoryPath(&executableFolder));
      MSXML2::IXMLDOMElementPtr shortcuts = working_->selectSingleNode("/*/general/shortcuts");
      if (shortcuts && text(shortcuts->getAttribute("streams")) == "true") createStreamsShortcut();
      MSXML2::IXMLDOMElementPtr startup = working_->selectSingleNode("/*/general/start-up");
      if (startup && text(startup->getAttribute("auto-start")) == "true")
        writeStartupEntry(executableFolder);
      recordConfiguredUser();
      user = nullptr;
      system = nullptr;
      MSXML2::IXMLDOMNodePtr start = working_->selectSingleNode("/*/general/start-lumora");
      // This switch is the element's text "yes", unlike the two above, which are attributes with
      // the value "true".
      if (start && start->get_text() == "yes") startTrayProgram();
    } catch (const CLumoraRegistryException& e) {
      report("Error [" + e.getCodeText() + " " + e.getMessage() +
             "] Updating Lumora registry setting.");
    }
  } catch (const _com_error& e) {
    report("A COM exception occured in finishWizard:" + describe(e));
  } catch (...) {
    report("An unknown exception occured in finishWizard\n");
  }
}

void writeStartupEntry(const std::string& executableFolder) {
  const std::string path = getStartupEntryPath();
  const std::string entry = startupEntryText(executableFolder);
  GError* error = nullptr;
  // g_file_set_contents writes a temporary file and renames it, so a reader does not meet a
  // half-written entry. If the folder cannot be created, the write is not tried and error stays
  // null, which is why ENOENT and a fixed text are used below.
  if (!createDirectories(getDirectoryPath(path)) ||
      !g_file_set_contents(path.c_str(), entry.data(), gssize(entry.size()), &error)) {
    const int code = error ? error->code : ENOENT;
    const std::string why = error ? error->message : "its folder cannot be created";
    // Freed only after the code and the message have been copied out of it.
    g_clear_error(&error);
    throw CLumoraRegistryException(code, "Cannot write " + path + ": " + why);
  }
}

// The result is ignored, so removing an entry that does not exist is no error.
void removeStartupEntry() { g_unlink(getStartupEntryPath().c_str()); }

void CConfigWizard::recordConfiguredUser() {
  IqorPropertiesPtr system = create<IqorProperties>(CLSID_SystemProperties);
  const Account account = currentAccount();
  // Fills Windows-style fields from the Unix account: the domain is empty and the SID holds the
  // decimal user id, such as "1000". The values are written in this order, and the first failure
  // ends the writing.
  const struct {
    const char* key;
    std::string value;
  } values[] = {
      {"/*/user/@domain", ""},
      {"/*/user/@name", account.name},
      {"/*/user/@SID", std::to_string(getuid())},
      {"/*/user/@profile", account.home},
      {"/*/user/@desktop", getDesktopFolder()},
      {"/*/user/@appData", getUserApplicationDataFolder(true)},
  };
  for (const auto& v : values) ComCheck(system->setXPath(v.key, _variant_t(v.value)));
}

void CConfigWizard::createStreamsShortcut() {
  IPropertiesPtr user = create<IProperties>(CLSID_Properties);
  BSTR streams;
  ComCheck(user->getUserStreamsPath(&streams));
  // Creates the target first so that the link does not point to nothing.
  createDirectories(streams);
  const std::string desktop = getDesktopFolder();
  if (desktop.empty()) _com_issue_errorex(E_FAIL, "There is no desktop folder");
  const std::string link = makePath(desktop, "Lumora Streams", "");
  std::error_code ignored;
  // symlink fails when the name is taken, so an earlier link goes first. remove deletes the link
  // and not the folder behind it. A non-empty real folder of that name stays, and symlink then
  // fails with EEXIST, which is raised below.
  std::filesystem::remove(link, ignored);
  if (symlink(streams.c_str(), link.c_str()) != 0)
    _com_issue_errorex(HRESULT_FROM_WIN32(win32ErrorFromErrno(errno)),
                       "The link " + link + " cannot be made");
}

void CConfigWizard::startTrayProgram() {
  IPropertiesPtr user = create<IProperties>(CLSID_Properties);
  BSTR executableFolder;
  ComCheck(user->getExecutableDirectoryPath(&executableFolder));
  // This first start passes /install, while the start-up entry runs the same program with /quiet.
  runProgram(makePath(executableFolder, "qorLmrUI", ""), "/install", false);
}
