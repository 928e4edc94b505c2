// The wizard's pages as far as the express installation uses them: the
// page base and the typical defaults of the folder page and the repository
// page. The pages' dialogs are not built yet; the express installation
// asks each page for its choices as the finish would, and in express mode
// each page writes its typical defaults into the typical document.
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

  // Keeps both documents.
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

  IPropertiesPtr userSettings_;
  bool visited_ = false;
  bool valid_ = true;

  // The working document's "/*/configwizard" says "express-enabled"; a
  // missing attribute is set to "true".
  bool isExpressMode();

  MSXML2::IXMLDOMDocument2Ptr working_;
  MSXML2::IXMLDOMDocument2Ptr typical_;
};

// The folder page: which folders the local catalog indexes.
class CConfigCrawling : public CConfigPage {
 public:
  bool updateConfiguration(LPARAM parameter) override;
  // The program folder and the all-users data folder excluded, the
  // documents folder included (once), the choice "mydocuments".
  bool setTypicalDefaults() override;
};

// The repository page: where the two data folders lie.
class CConfigRepositoryLocation : public CConfigPage {
 public:
  bool updateConfiguration(LPARAM parameter) override;
  // Both default locations.
  bool setTypicalDefaults() override;

  // The product folder below the machine's and the user's data folders.
  static std::string defaultSystemLocation();
  static std::string defaultUserLocation();
};
