// The page base of the settings sheet and of the configuration wizard, and
// the element writer both use.
#pragma once

#include "indexsvc/qorlumorasvc.h"
#include "platform/ui/atlprsht.h"
#include "platform/win/types.h"
#include "platform/xml/msxml.h"

#include <optional>
#include <string>

// The child element `name` of `parent`: appended when missing, or always
// with `alwaysAdd`; its text set when one is given. COM errors pass on.
MSXML2::IXMLDOMElementPtr setChildElementText(const MSXML2::IXMLDOMNodePtr& parent,
                                              const std::string& name,
                                              const std::optional<std::string>& text,
                                              bool alwaysAdd);

// The sheet's result when a page's error ended the wizard's run.
constexpr int kWizardRunFailed = 3;

// The base of every page of the settings sheet and of the wizard. On the
// settings side a page edits the user settings the sheet hands it, sits at
// the sheet's right edge beside the page tree, and answers the sheet's
// notifications through onSetActive, onKillActive (non-zero keeps the
// page) and onApply.
class CConfigPage : public CPropertyPageWindow {
 public:
  CConfigPage() = default;
  CConfigPage(UINT dialogId, const char* title) : CPropertyPageWindow(dialogId, title) {}
  ~CConfigPage() override;

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result, DWORD mapId) override;

  void setUserSettings(const IPropertiesPtr& settings) { userSettings_ = settings; }
  bool visited() const { return visited_; }
  bool valid() const { return valid_; }

  // The up-down control's position within [minimum, maximum] sets the
  // valid flag; else the flag is cleared, a box owned by the page says
  // "<field> must be between <minimum> and <maximum>." under `caption`,
  // and the buddy's text is selected. `position32`: read UDM_GETPOS32,
  // whose last valid position stands for a bad text; else UDM_GETPOS,
  // whose error word makes a bad text larger than any maximum.
  bool checkRange(HWND upDown, HWND buddy, long minimum, long maximum,
                  const std::string& caption, const std::string& field, bool position32);

  // Keeps both documents; the page is then a wizard page.
  virtual void setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                                const MSXML2::IXMLDOMDocument2Ptr& typical);
  // Writes the page's choices: in express mode its typical defaults.
  virtual bool updateConfiguration(LPARAM parameter);
  // Writes the page's typical defaults into the typical document.
  virtual bool setTypicalDefaults();

 protected:
  virtual LRESULT onSetActive() { return 0; }
  virtual LRESULT onKillActive() { return 0; }
  virtual LRESULT onApply() { return 0; }
  // The wizard's side: what the sheet's buttons ask (0 the neighbour, -1
  // stay, a dialog number goes there), the dialog's start and commands.
  virtual BOOL onInitPage() { return TRUE; }
  virtual LRESULT onWizardNext() { return 0; }
  virtual LRESULT onWizardBack() { return 0; }
  virtual LRESULT onWizardFinish() { return 0; }
  virtual bool onWizardCommand(int, int) { return false; }
  // Yes/No: the wizard's cancel question; true stops the wizard.
  bool askCancel();
  void setWizardButtons(DWORD buttons);
  // Once the sheet has settled, puts the focus on its default button
  // (Next or Finish), so that Enter goes on on a page with no field.
  void focusDefaultButtonLater();
  static constexpr UINT kFocusDefaultButton = WM_APP + 0x2A1;
  // A line "<class>::<handler>" of the wizard log.
  void trace(const char* cls, const char* handler);
  // The page's error box: the source place and the COM error.
  void showPageError(const _com_error& error, int line);
  bool wizardPage_ = false;
  BOOL routeWizardMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
  // A COM error escaping a wizard page: the box, and the sheet ends.
  void endRunWith(const _com_error& error);

  IPropertiesPtr userSettings_;
  bool visited_ = false;
  bool valid_ = true;

  // The working document's "/*/configwizard" says "express-enabled"; a
  // missing attribute is set to "true".
  bool isExpressMode();

  MSXML2::IXMLDOMDocument2Ptr working_;
  MSXML2::IXMLDOMDocument2Ptr typical_;
};
