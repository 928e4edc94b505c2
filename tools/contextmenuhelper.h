// ContextMenuHelper: the desktop's context menu of files and folders as a
// popup menu that the caller reads, extends and trims as menu XML, shows at
// a screen point, and whose chosen entry it carries out (class
// CContextMenuHelper, ProgID "qortools.ContextMenuHelper").
//
// Targets are absolute paths of existing files or folders, given as one
// path or as a targets document; the primary target comes first. Targets of
// one folder get the files' menu of platform/ui (ids 1000 and up); targets
// of several folders get the primary target's verbs, then the object's own
// "Send To" (100 and up, filled when it first opens), "Delete" (1) and
// "Properties" (2). A target text that yields a target that is not such a
// path answers E_INVALIDARG and keeps the previous menu. Documents and the
// chosen "item" element travel as IUnknown; `doCommand` reads only "id".
// The data object and the menu font of the Windows form are not built: Send
// To and Properties take the paths, and GTK draws each entry.
#pragma once

#include "platform/ui/shlobj.h"
#include "platform/xml/msxml.h"
#include "tools/qortools.h"

#include <optional>
#include <string>
#include <vector>

class CContextMenuHelper;

// Subclasses the owner window while the menu is tracked: the object's own
// Send To is filled when it opens, every other popup goes to the files'
// menu.
class COwnerWindow {
 public:
  explicit COwnerWindow(CContextMenuHelper* helper) : helper_(helper) {}
  ~COwnerWindow() { UnsubclassWindow(); }
  bool SubclassWindow(HWND hwnd);
  void UnsubclassWindow();

 private:
  static LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnInitMenuPopup(WPARAM wParam, LPARAM lParam);

  CContextMenuHelper* helper_;
  HWND hwnd_ = nullptr;
  WNDPROC previous_ = nullptr;
};

class CContextMenuHelper : public CComObjectRootEx<CComSingleThreadModel>,
                           public CComCoClass<CContextMenuHelper, &CLSID_ContextMenuHelper>,
                           public IDispatchImpl<IContextMenuHelper, &IID_IContextMenuHelper, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CContextMenuHelper)
  COM_INTERFACE_ENTRY(IContextMenuHelper)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_targetPath(BSTR* pVal) override;
  HRESULT put_targetPath(BSTR newVal) override;
  HRESULT get_menuXML(IUnknown** pVal) override;
  HRESULT put_menuXML(IUnknown* newVal) override;
  HRESULT get_hwndOwner(LONGLONG* pVal) override;
  HRESULT put_hwndOwner(LONGLONG newVal) override;
  HRESULT get_hMenu(LONGLONG* pVal) override;
  HRESULT show(VARIANT x, VARIANT y, IUnknown** retVal) override;
  HRESULT doCommand(IUnknown* command) override;

 private:
  friend class COwnerWindow;

  static MSXML2::IXMLDOMDocument2Ptr loadTargets(const std::string& text);
  MSXML2::IXMLDOMDocument2Ptr buildMenuXML() const;
  void appendMenuXML(MSXML2::IXMLDOMDocument2Ptr& doc, const MSXML2::IXMLDOMNodePtr& parent, HMENU menu) const;
  void fillSendTo();
  HRESULT deleteTargets();
  HRESULT invokeShell(UINT id);
  void destroyMenu();

  std::optional<std::string> targetText_;
  std::vector<std::string> targets_;  // primary first
  bool severalFolders_ = false;
  IContextMenu2* shellMenu_ = nullptr;
  HMENU menu_ = nullptr;
  HMENU sendTo_ = nullptr;
  HWND owner_ = nullptr;
};
