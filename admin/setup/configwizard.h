// CConfigWizard: the first-run configuration wizard of the administration
// program. It holds two configuration documents made from the built-in
// default configuration (the resource "WIZARD.XML"): the working document,
// which the pages edit and which is kept as the working file "wizard.xml"
// in the user's data folder, and the typical document, the same defaults
// marked "typical", into which the pages write their typical choices. The
// finish turns the chosen document into an installation: the repository
// folders, the system and user settings, the content index's catalogs with
// their scopes and tuning values, the streams link on the desktop, the
// start-up entry, the configured user and the start of the tray program.
//
// The sheet (`doModal`) shows the pages; `runExpress` performs the express
// (typical) installation without showing a page, through the same page
// functions, and its progress texts go to the "cfg" log.
#pragma once

#include "admin/setup/configpage.h"
#include "platform/ui/window.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <memory>
#include <string>
#include <vector>

// The administration program's logs: "cfg" for the wizard, the default
// document's load and the finish; "wiz" for the pages.
CSimpleLogger& cfgLog();
CSimpleLogger& wizLog();

// Where the finish reports each step's text.
class CFinishProgress {
 public:
  virtual ~CFinishProgress();
  virtual void setText(const std::string& text) = 0;
};

// Every text an entry of the "cfg" log (the express run without pages).
class CLogFinishProgress : public CFinishProgress {
 public:
  void setText(const std::string& text) override;
};

// The program's own file, whose resources hold "WIZARD.XML": the
// administration program beside the running program unless set.
void setAdminProgramPath(const std::string& path);
std::string getAdminProgramPath();

// The customisation area that sees the working document, and its code.
inline constexpr const char kWizardCustomizationArea[] = "{6C9C933A-7917-4f1d-8981-8C2E855B0257}";
constexpr int kWizardCustomizationCode = 7;

// The file the finish writes into each repository folder it creates: the
// uninstall deletes a repository folder named by the settings only when it
// is the product's own folder or holds it.
inline constexpr const char kRepositoryMarker[] = ".lumora-repository";

// The start-up entry: "autostart/LumoraUI.desktop" in the user's
// configuration folder, running "<folder>/qorLmrUI /quiet".
std::string getStartupEntryPath();
std::string startupEntryText(const std::string& executableFolder);
// Writes the entry (CLumoraRegistryException when it cannot), or removes
// it when it is there.
void writeStartupEntry(const std::string& executableFolder);
void removeStartupEntry();
// One argument of a desktop entry's Exec line, quoted when it must be.
std::string quoteExecArgument(const std::string& argument);

// The sheet message the finish page sends with its reporter in lParam.
constexpr UINT kFinishConfigurationMessage = WM_USER + 102;
// The sheet message that centres the sheet over its owner.
constexpr UINT kCenterMessage = WM_USER + 1000;

class CConfigPage;
struct CConfigWizardPages;

class CConfigWizard {
 public:
  // Makes the pages and the documents (`createDocuments`).
  explicit CConfigWizard(bool peerOnly);
  CConfigWizard(const CConfigWizard&) = delete;
  CConfigWizard& operator=(const CConfigWizard&) = delete;
  virtual ~CConfigWizard();

  // The content index's preparation of the modal run (manual start; the
  // indexer stopped), then the pages' choices as the finish asks for them
  // and the finish. 1 as a finished sheet answers.
  int runExpress(CFinishProgress& progress);
  // What the express run does before the finish: the mode page's typical
  // choice and every page's typical defaults. The document it installs.
  MSXML2::IXMLDOMDocument2Ptr prepareExpress();

  // The sheet, modally over `owner`: 1 when finished; after a cancel the
  // working file holds the choices so far; -1 without a display.
  int doModal(HWND owner);
  // The sheet's window while it is shown (for tests).
  static HWND runningWindow();

  // ---- the documents
  // Both documents; a COM error (a built-in document that does not load)
  // stops the set-up there without a message.
  void createDocuments();
  // The working file when it is of this release, else the built-in
  // document; then the customisation hooks; then the working file is
  // written. A COM error is logged and passed on.
  void loadDefaultConfiguration(const MSXML2::IXMLDOMDocument2Ptr& document);
  static std::string getWorkingFilePath();
  void saveWorkingDocument();
  const MSXML2::IXMLDOMDocument2Ptr& working() const { return working_; }
  const MSXML2::IXMLDOMDocument2Ptr& typical() const { return typical_; }

  // ---- the finish
  // The typical document becomes the working one when the typical
  // installation was chosen; the working file is saved; the finish runs.
  void OnFinishConfiguration(CFinishProgress& progress);
  void OnCenter();
  void finishWizard(CFinishProgress& progress);
  // Every top-level section of the working document replaces the section
  // of the same name in the system and in the user settings.
  void saveConfigurationFiles();
  // On a configured installation the peer-only finish writes "/*/p2p" of
  // both settings documents and nothing else.
  void savePeerSection();
  void recordConfiguredUser();
  void createStreamsShortcut();
  void startTrayProgram();

 private:
  // The wizard's message box ("Brevimark Lumora", no owner), also logged.
  void report(const std::string& text);

  void addPages();
  void swapToTypical();
  static int PropSheetCallback(HWND sheet, UINT message, LPARAM);
  static LRESULT sheetProc(HWND sheet, UINT message, WPARAM wParam, LPARAM lParam);

  bool peerOnly_;
  MSXML2::IXMLDOMDocument2Ptr working_;
  MSXML2::IXMLDOMDocument2Ptr typical_;
  std::unique_ptr<CConfigWizardPages> pageObjects_;
  // The pages in the sheet's order; extension pages go in at
  // `extensionsAt`.
  std::vector<CConfigPage*> pages_;
  size_t extensionsAt_ = 0;
  HWND owner_ = nullptr;
  HWND sheet_ = nullptr;
  WNDPROC sheetBaseProc_ = nullptr;
};
