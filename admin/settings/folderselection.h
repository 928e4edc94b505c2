// The scope logic of the folder pages (the settings sheet's Folder
// Selection page and the wizard's folder page): the chosen folders of the
// catalogs element's "scope" entries, edited by clicks on the folder tree,
// and the list view that shows them (columns "Folder to Monitor" and
// "Include").
//
// Paths keep their case and are compared as values, never pasted into
// XPath: a folder named with a quote is a folder like any other.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/xml/msxml.h"

#include <functional>
#include <string>

class CFolderSelection {
 public:
  enum { kListId = 1211 };
  // Which scopes below a folder removeScopesBelow takes.
  enum RemoveMode { kExcluding = 0, kIncluding = 1, kAll = 2 };

  virtual ~CFolderSelection() = default;
  // The user's and the installation's data folders (reserved, with all
  // they hold and all that holds them).
  virtual std::string userDataFolder() = 0;
  virtual std::string systemDataFolder() = 0;

  // Creates the list "Folder Selections" (1211) with its two columns in
  // `rect` of `parent`; the list is the page's to destroy.
  HWND createList(HWND parent, const RECT& rect);
  void setList(HWND list) { list_ = list; }
  HWND list() const { return list_; }

  // Adds or updates the row of the scope's path (column 1 its include
  // text), selects it and shows it; its index.
  int showScope(const MSXML2::IXMLDOMElementPtr& scope);
  void removeRow(const MSXML2::IXMLDOMElementPtr& scope);
  void removeScope(const MSXML2::IXMLDOMElementPtr& scope);
  static bool isIncluded(const MSXML2::IXMLDOMElementPtr& scope);
  std::string getItemPath(int row) const;
  // The first "scope" of `scopes` whose "path" is `path`.
  static MSXML2::IXMLDOMElementPtr findScope(const std::string& path,
                                             const MSXML2::IXMLDOMElementPtr& scopes);
  // The scope of the innermost folder strictly holding `path`.
  static MSXML2::IXMLDOMElementPtr findCoveringScope(const std::string& path,
                                                     const MSXML2::IXMLDOMElementPtr& scopes);
  // Removes the scopes strictly below `path` that `mode` takes; those of
  // reserved folders stay.
  void removeScopesBelow(const std::string& path, const MSXML2::IXMLDOMElementPtr& scopes,
                         RemoveMode mode);
  // Sets the "include" of the path's scope, appending a new scope (path,
  // include, scan-at-start "true", public "false") when there is none.
  MSXML2::IXMLDOMElementPtr setScope(const std::string& path, const MSXML2::IXMLDOMElementPtr& scopes,
                                     bool include);
  // A click on the folder's check box: a reserved folder is left alone; a
  // folder with its own scope loses it and all scopes below; below an
  // excluded folder nothing changes; below an included one the folder is
  // excluded; elsewhere it is included.
  void toggleFolder(const std::string& path, const MSXML2::IXMLDOMElementPtr& scopes);

  bool isReserved(const std::string& path);

  // The scope list's context menu: the chosen command (0 for none), the
  // menu tracked at `at` (screen) unless a chooser replaces it.
  using MenuChooser = std::function<UINT(HMENU)>;
  static void setMenuChooser(MenuChooser chooser);
  static UINT chooseMenuCommand(HMENU menu, HWND owner, POINT at);
  enum { kRemoveCommand = 274, kAccountCommand = 272 };

 private:
  int findRow(const std::string& path) const;
  HWND list_ = nullptr;
};

// The "path" and "include" texts of a scope; empty when missing.
std::string scopeChildText(const MSXML2::IXMLDOMNodePtr& scope, const char* name);
