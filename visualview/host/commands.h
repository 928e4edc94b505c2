// The view's own commands of the context menu, 10001 to 10007, on the
// selected documents; and user event 19, a menu item the host's menu
// chose, carried out the same way.
#pragma once

#include <string>
#include <vector>

class CResultDocument;
struct CUserEvent;
struct IContextMenuHelper;
namespace MSXML2 {
class IXMLDOMNode;
}

// The dialogs of the zip command (the desktop's by default).
class CCommandDialogs {
 public:
  virtual ~CCommandDialogs() = default;
  // The name chosen in a save dialog; false on Cancel.
  virtual bool askArchiveName(std::string* name) = 0;
  // Whether an existing file may be replaced.
  virtual bool askReplace(const std::string& name) = 0;
  virtual void showError(const std::string& text) = 0;
};
CCommandDialogs& commandDialogs();
// Null puts the desktop's dialogs back.
void setCommandDialogs(CCommandDialogs* dialogs);

// The folder of the system's programs, ending in "/" (the preview program
// starts from there).
std::string viewExecutableFolder();
void setViewExecutableFolder(const std::string& folder);

// "Photos" becomes "Photos.zip"; a name whose extension is "zip" in any
// case stays.
std::string zipArchiveName(const std::string& chosen);
// The preview request file for `path` and the search's terms, a new file
// "prv*.xml" in the temporary folder; empty when it cannot be written.
std::string writePreviewRequest(const std::string& path, const std::vector<std::string>& terms);

// Carries out command `id` ("10001" to "10007") on the documents (the
// caller's), the first one for the commands of one document.
void executeViewCommand(const std::string& id, IContextMenuHelper* menu, MSXML2::IXMLDOMNode* item,
                        const std::vector<CResultDocument*>& documents);

// User event 19: the view's own commands on the current selection, any
// other item through the menu object. Releases both references. The label
// of a desktop item carried out, else empty.
std::string handleHostCommand(const CUserEvent& event);
// Whether a menu label is the desktop's "Delete".
bool isDeleteLabel(const std::string& label);
