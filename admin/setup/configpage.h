// The wizard's pages as far as the express installation uses them: the
// page base and the typical defaults of the folder page and the repository
// page. The pages' dialogs are not built yet; the express installation
// asks each page for its choices as the finish would, and in express mode
// each page writes its typical defaults into the typical document.
#pragma once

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

class CConfigPage {
 public:
  virtual ~CConfigPage();
  // Keeps both documents.
  virtual void setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                                const MSXML2::IXMLDOMDocument2Ptr& typical);
  // Writes the page's choices: in express mode its typical defaults.
  virtual bool updateConfiguration(LPARAM parameter);
  // Writes the page's typical defaults into the typical document.
  virtual bool setTypicalDefaults();

 protected:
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
