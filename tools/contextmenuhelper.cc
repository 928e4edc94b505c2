// The context menu helper and its owner window.
#include "tools/contextmenuhelper.h"

#include "platform/xml/documentdispatch.h"

#include "platform/ui/shell.h"

#include <sys/stat.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <map>

namespace {

// Builds a popup menu for a set of files, lets the caller read and edit it as XML, shows it and
// carries out the chosen entry. put_targetPath comes first: it makes the shell's menu and the
// popup the other methods work on. show returns the chosen item as XML, and the caller hands such
// an item to doCommand, which picks the action by its id. Targets from one folder get the shell's
// full menu; targets from several folders get a mixed menu with entries of the object's own. While
// the menu is open, COwnerWindow intercepts the owner window's messages to fill submenus.
constexpr UINT kDelete = 1, kProperties = 2;
// The id ranges must stay apart, since doCommand tells the entries of the mixed menu by them. Zero
// stays unused because TrackPopupMenu returns it when nothing was chosen.
constexpr UINT kFirstSendTo = 100, kLastSendTo = 200;
constexpr UINT kFirstShell = 1000, kLastShell = 10000;

// Keeps these two exception types from crossing the COM boundary; other exceptions pass through.
HRESULT resultOf(const std::function<HRESULT()>& work) {
  try {
    return work();
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// The owner windows subclassed now, on any thread.
std::mutex gOwnersMutex;
// The map is never deleted, so a window procedure that still runs during process exit finds it
// intact.
std::map<HWND, COwnerWindow*>& owners() {
  static auto* m = new std::map<HWND, COwnerWindow*>;
  return *m;
}

// "/a" gives "/" and "/d/a" gives "/d". The path must contain a slash, which isTarget has checked
// for every target by then.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isTarget(const std::string& path) {
  struct stat st;
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0;
}

// QueryInterface has added a reference of its own; once the smart pointer holds the node, that one
// is released.
MSXML2::IXMLDOMNodePtr nodeOf(IUnknown* unknown) {
  if (!unknown) return nullptr;
  MSXML2::IXMLDOMNode* node = nullptr;
  if (FAILED(unknown->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node))) || !node)
    return nullptr;
  MSXML2::IXMLDOMNodePtr out(node);
  node->Release();
  return out;
}

// The number of "item" elements before this one.
long positionOf(const MSXML2::IXMLDOMNodePtr& item) {
  return item->selectNodes("preceding-sibling::item")->get_length();
}

bool has(const MSXML2::IXMLDOMNodePtr& node, const char* attribute) {
  return node->selectSingleNode(std::string("@") + attribute) != nullptr;
}

// The menu XML and the chosen item as callers get them: the node itself
// to native callers, and to page script, which reaches it by name, its text
// (`xml`) and, for the menu document, `loadXML`, so that a page can write
// its changes back.
IUnknown* scriptable(const MSXML2::IXMLDOMNodePtr& node) { return documentdispatch::nodeDispatch(node); }

}  // namespace

// ---------------------------------------------------------------- owner window
bool COwnerWindow::SubclassWindow(HWND hwnd) {
  std::lock_guard hold(gOwnersMutex);
  // A window has one owner object at a time. A second one would save proc itself as the previous
  // procedure and forward messages in a circle.
  if (owners().count(hwnd)) return false;
  previous_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
  if (!previous_) return false;
  hwnd_ = hwnd;
  owners()[hwnd] = this;
  SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&COwnerWindow::proc));
  return true;
}

// Does nothing when SubclassWindow did not succeed, as hwnd_ is then unset. A window destroyed in
// the meantime only loses its map entry, so that a reused handle is not taken for it.
void COwnerWindow::UnsubclassWindow() {
  if (!hwnd_) return;
  std::lock_guard hold(gOwnersMutex);
  if (IsWindow(hwnd_)) SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
  owners().erase(hwnd_);
  hwnd_ = nullptr;
}

LRESULT COwnerWindow::proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  COwnerWindow* self = nullptr;
  {
    // The lock covers the lookup alone. The handlers below can send further messages to the same
    // window, which re-enter this procedure and would deadlock on a mutex still held.
    std::lock_guard hold(gOwnersMutex);
    auto it = owners().find(hwnd);
    if (it != owners().end()) self = it->second;
  }
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_INITMENUPOPUP) return self->OnInitMenuPopup(wParam, lParam);
  return CallWindowProcW(self->previous_, hwnd, message, wParam, lParam);
}

LRESULT COwnerWindow::OnInitMenuPopup(WPARAM wParam, LPARAM lParam) {
  HMENU popup = reinterpret_cast<HMENU>(wParam);
  // Send To is filled when it first opens, and the count test keeps a later opening from adding
  // the entries twice. Other popups go to the shell's menu, which fills its own submenus on this
  // message.
  if (helper_->sendTo_ && popup == helper_->sendTo_ && GetMenuItemCount(popup) == 0)
    helper_->fillSendTo();
  else if (helper_->shellMenu_)
    helper_->shellMenu_->HandleMenuMsg(WM_INITMENUPOPUP, wParam, lParam);
  return 0;
}

// ---------------------------------------------------------------- object
HRESULT CContextMenuHelper::FinalConstruct() {
  // The default owner is the first visible top-level window of the creating thread; returning
  // FALSE ends the search. If there is none, owner_ keeps its value and the caller can set one
  // through put_hwndOwner.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM self) -> BOOL {
        if (!IsWindowVisible(hwnd)) return TRUE;
        reinterpret_cast<CContextMenuHelper*>(self)->owner_ = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(this));
  return S_OK;
}

void CContextMenuHelper::FinalRelease() {
  destroyMenu();
  if (shellMenu_) shellMenu_->Release();
  shellMenu_ = nullptr;
}

// Each Send To item owns a heap string with its program's path, and Windows does not free item
// data, so the strings go first. sendTo_ itself is not destroyed here: it hangs in menu_, and
// DestroyMenu takes submenus along.
void CContextMenuHelper::destroyMenu() {
  if (sendTo_) {
    for (int i = 0; i < GetMenuItemCount(sendTo_); ++i) {
      MENUITEMINFOW info;
      info.fMask = MIIM_DATA;
      if (GetMenuItemInfoW(sendTo_, UINT(i), TRUE, &info)) delete reinterpret_cast<std::string*>(info.dwItemData);
    }
  }
  sendTo_ = nullptr;
  if (menu_) DestroyMenu(menu_);
  menu_ = nullptr;
}

MSXML2::IXMLDOMDocument2Ptr CContextMenuHelper::loadTargets(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  doc->setProperty("SelectionLanguage", "XPath");
  if (doc->loadXML(text) == VARIANT_TRUE) return doc;
  if (doc->loadXML("<targets><target>?</target></targets>") != VARIANT_TRUE) return nullptr;
  // Text that is not XML is taken as a single path. It replaces the placeholder through the DOM,
  // so a path such as "/d/a & b" needs no escaping; the "?" is there so that a text node exists to
  // be replaced.
  doc->selectSingleNode("/*/*/text()")->put_nodeValue(text);
  return doc;
}

HRESULT CContextMenuHelper::get_targetPath(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = targetText_.value_or("");
  return S_OK;
}

// Checks everything and creates the new shell menu before it touches the old one, so up to that
// point a refused value leaves the current menu and targets as they were.
HRESULT CContextMenuHelper::put_targetPath(BSTR newVal) {
  return resultOf([&]() -> HRESULT {
    MSXML2::IXMLDOMDocument2Ptr doc = loadTargets(newVal);
    if (!doc) return E_INVALIDARG;
    MSXML2::IXMLDOMNodeListPtr texts = doc->selectNodes("/*/target/text()");
    if (texts->get_length() == 0) return E_INVALIDARG;
    std::vector<std::string> targets;
    for (long i = 0; i < texts->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr text = texts->get_item(i);
      const _variant_t value = text->get_nodeValue();
      targets.push_back(value.bstrVal);
      // A target the desktop cannot take would leave an empty entry.
      if (!isTarget(targets.back())) return E_INVALIDARG;
      // A target marked primary changes places with the first: with c marked, a, b, c becomes c,
      // b, a. With several marked, the last one ends up in front.
      if (text->selectSingleNode("parent::*/@primary")) std::swap(targets.front(), targets.back());
    }
    // Comparing neighbours is enough, since equal parents all along the list mean one common
    // folder. "/d/a" and "/d/b" pass, "/d/a" and "/e/b" do not.
    bool oneFolder = true;
    for (size_t i = 1; i < targets.size(); ++i)
      if (parentOf(targets[i - 1]) != parentOf(targets[i])) oneFolder = false;
    IContextMenu2* shell = nullptr;
    // With several folders the shell's menu stands for the first target alone; doCommand later
    // applies the chosen verb to the others.
    HRESULT hr = CreateFileContextMenu(oneFolder ? targets : std::vector<std::string>{targets.front()}, &shell);
    if (FAILED(hr)) return E_INVALIDARG;
    destroyMenu();
    if (shellMenu_) shellMenu_->Release();
    shellMenu_ = shell;
    menu_ = CreatePopupMenu();
    if (oneFolder) {
      shellMenu_->QueryContextMenu(menu_, 0, kFirstShell, kLastShell, CMF_NORMAL);
    } else {
      // Left empty here; OnInitMenuPopup fills it when the user opens it.
      sendTo_ = CreatePopupMenu();
      shellMenu_->QueryContextMenu(menu_, 0, kFirstShell, kLastShell, CMF_VERBSONLY);
      AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu_, MF_POPUP, UINT_PTR(sendTo_), "Send To");
      AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu_, MF_STRING, kDelete, "Delete");
      AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu_, MF_STRING, kProperties, "Properties");
    }
    severalFolders_ = !oneFolder;
    // The caller's text is kept as given: get_targetPath returns it, and the delete and verb
    // commands parse it again.
    targetText_ = newVal;
    targets_ = std::move(targets);
    return S_OK;
  });
}

void CContextMenuHelper::appendMenuXML(MSXML2::IXMLDOMDocument2Ptr& doc, const MSXML2::IXMLDOMNodePtr& parent,
                                       HMENU menu) const {
  MSXML2::IXMLDOMElementPtr level = doc->createElement("menu");
  parent->appendChild(level);
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    MENUITEMINFOW info;
    info.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_FTYPE | MIIM_STRING;
    GetMenuItemInfoW(menu, UINT(i), TRUE, &info);  // the text's length first
    // One character more than the reported length leaves room for the terminating zero, which the
    // resize after the second call removes again.
    std::string text(info.cch + 1, '\0');
    info.dwTypeData = text.data();
    info.cch = UINT(text.size());
    GetMenuItemInfoW(menu, UINT(i), TRUE, &info);
    text.resize(info.cch);
    MSXML2::IXMLDOMElementPtr item = doc->createElement("item");
    level->appendChild(item);
    MSXML2::IXMLDOMElementPtr label = doc->createElement("label");
    label->put_text(text);
    item->appendChild(label);
    item->setAttribute("id", std::to_string(info.wID));
    if (info.wID >= kFirstShell && info.wID <= kLastShell && shellMenu_) {
      char verb[256] = {};
      // The shell counts its commands from zero, so id 1005 is asked for as 5. An entry without a
      // verb simply gets no attribute.
      if (SUCCEEDED(shellMenu_->GetCommandString(info.wID - kFirstShell, GCS_VERBA, nullptr, verb, sizeof verb)))
        item->setAttribute("verb", verb);
    }
    // The object's own entries name their verbs as the files' menu does.
    if (severalFolders_ && info.wID == kDelete) item->setAttribute("verb", "delete");
    if (severalFolders_ && info.wID == kProperties) item->setAttribute("verb", "properties");
    if (info.fType & MFT_SEPARATOR) item->setAttribute("separator", "");
    // A submenu becomes a "menu" inside its "item". A Send To that has not been opened yet appears
    // as an empty one.
    if (info.hSubMenu) appendMenuXML(doc, item, info.hSubMenu);
  }
}

MSXML2::IXMLDOMDocument2Ptr CContextMenuHelper::buildMenuXML() const {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  doc->setProperty("SelectionLanguage", "XPath");
  if (menu_) appendMenuXML(doc, doc, menu_);
  else doc->appendChild(doc->createElement("menu"));
  return doc;
}

HRESULT CContextMenuHelper::get_menuXML(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  return resultOf([&] {
    *pVal = scriptable(buildMenuXML());
    return S_OK;
  });
}

HRESULT CContextMenuHelper::put_menuXML(IUnknown* newVal) {
  return resultOf([&]() -> HRESULT {
    MSXML2::IXMLDOMNodePtr node = nodeOf(newVal);
    if (!node || !menu_) return E_INVALIDARG;
    MSXML2::IXMLDOMDocumentPtr doc = node->get_nodeType() == MSXML2::NODE_DOCUMENT
                                         ? MSXML2::IXMLDOMDocumentPtr(node)
                                         : node->get_ownerDocument();
    MSXML2::IXMLDOMDocument2Ptr doc2 = doc;
    if (doc2) doc2->setProperty("SelectionLanguage", "XPath");
    MSXML2::IXMLDOMNodeListPtr added = doc->selectNodes("/menu/item[@add]");
    MSXML2::IXMLDOMNodeListPtr all = doc->selectNodes("/menu/item");
    // Items not marked "add" must match the menu's present entries in number, otherwise the
    // positions used below would point at the wrong entries. A menu of 5 with one addition needs 6
    // items: 6 - 1 = 5.
    if (all->get_length() - added->get_length() != GetMenuItemCount(menu_)) return E_INVALIDARG;
    for (long i = 0; i < added->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr item = added->get_item(i);
      MENUITEMINFOW info;
      info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE;
      const _variant_t id = MSXML2::IXMLDOMElementPtr(item)->getAttribute("id");
      info.wID = id.vt == VT_BSTR ? UINT(strtoul(id.bstrVal.c_str(), nullptr, 10)) : 0;
      std::string text;
      if (MSXML2::IXMLDOMNodePtr label = item->selectSingleNode("label")) {
        text = label->get_text();
        info.fMask |= MIIM_STRING;
        info.dwTypeData = text.data();
      }
      info.fType = has(item, "separator") ? MFT_SEPARATOR : MFT_STRING;
      info.fState = has(item, "checked") ? MFS_CHECKED : 0;
      // Additions run in document order, so everything that precedes an item is already in the
      // menu and its place in the XML is its position there. Removals wait until all additions are
      // in, for the same reason.
      InsertMenuItemW(menu_, UINT(positionOf(item)), TRUE, &info);
    }
    MSXML2::IXMLDOMNodeListPtr removed = doc->selectNodes("/menu/item[@remove]");
    // Runs from the end, because deleting an entry moves the later ones up: with 1 and 3 marked, 3
    // goes first and 1 still fits.
    for (long i = removed->get_length() - 1; i >= 0; --i)
      DeleteMenu(menu_, UINT(positionOf(removed->get_item(i))), MF_BYPOSITION);
    return S_OK;
  });
}

HRESULT CContextMenuHelper::get_hwndOwner(LONGLONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = LONGLONG(reinterpret_cast<intptr_t>(owner_));
  return S_OK;
}

HRESULT CContextMenuHelper::put_hwndOwner(LONGLONG newVal) {
  HWND hwnd = reinterpret_cast<HWND>(intptr_t(newVal));
  // The window must belong to the calling thread, the same condition FinalConstruct gets by
  // searching that thread's windows.
  if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return E_INVALIDARG;
  owner_ = hwnd;
  return S_OK;
}

HRESULT CContextMenuHelper::get_hMenu(LONGLONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = LONGLONG(reinterpret_cast<intptr_t>(menu_));
  return S_OK;
}

void CContextMenuHelper::fillSendTo() {
  UINT id = kFirstSendTo;
  for (const SendToEntry& e : ListSendTo()) {
    // Ids 100 to 200 leave room for 101 entries; further ones are dropped so that they do not
    // leave the range doCommand recognises.
    if (id > kLastSendTo) break;
    MENUITEMINFOW info;
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_DATA;
    info.wID = id++;
    info.dwTypeData = const_cast<char*>("");
    // The item owns this string until destroyMenu deletes it; doCommand reads the program's path
    // from it.
    info.dwItemData = reinterpret_cast<uintptr_t>(new std::string(e.path));
    const UINT position = UINT(GetMenuItemCount(sendTo_));
    InsertMenuItemW(sendTo_, position, TRUE, &info);
    SetMenuItemLook(sendTo_, position, TRUE, e.name.c_str(), e.icon.c_str());
  }
}

HRESULT CContextMenuHelper::show(VARIANT x, VARIANT y, IUnknown** retVal) {
  if (!retVal) return E_POINTER;
  *retVal = nullptr;
  if (!IsWindow(owner_) || !menu_) return E_FAIL;
  return resultOf([&]() -> HRESULT {
    POINT at{0, 0};
    GetCursorPos(&at);
    VARIANT n;
    // Each coordinate falls back to the cursor's separately when its argument does not convert to
    // a number, such as an omitted one.
    if (SUCCEEDED(VariantChangeType(&n, &x, 0, VT_I4))) at.x = n.lVal;
    if (SUCCEEDED(VariantChangeType(&n, &y, 0, VT_I4))) at.y = n.lVal;
    UINT chosen = 0;
    {
      // Lives in a block of its own, so the interception lasts just as long as the menu is open.
      COwnerWindow window(this);
      window.SubclassWindow(owner_);
      chosen = UINT(TrackPopupMenu(menu_, TPM_RETURNCMD, at.x, at.y, 0, owner_, nullptr));
    }
    // Closing the menu without a choice is a success with a null result.
    if (!chosen) return S_OK;
    // Built after the menu has closed, so that Send To entries added while it was open are in the
    // XML and can be found by id.
    MSXML2::IXMLDOMDocument2Ptr doc = buildMenuXML();
    MSXML2::IXMLDOMNodePtr item = doc->selectSingleNode("//item[@id=" + std::to_string(chosen) + "]");
    if (item) *retVal = scriptable(item);
    return S_OK;
  });
}

HRESULT CContextMenuHelper::invokeShell(UINT id) {
  CMINVOKECOMMANDINFO info;
  info.hwnd = owner_;
  // A command is passed as its offset in the low word where a verb string could stand: id 1005
  // becomes 5. shellMenu_ must exist, which doCommand checks.
  info.lpVerb = MAKEINTRESOURCE(int((id - kFirstShell) & 0xFFFF));
  info.nShow = 5;
  if (GetAsyncKeyState(VK_SHIFT) < 0) info.fMask |= CMIC_MASK_SHIFT_DOWN;
  return shellMenu_->InvokeCommand(&info);
}

HRESULT CContextMenuHelper::deleteTargets() {
  MSXML2::IXMLDOMDocument2Ptr doc = loadTargets(targetText_.value_or(""));
  if (!doc) return E_FAIL;
  MSXML2::IXMLDOMNodeListPtr texts = doc->selectNodes("/*/target/text()");
  if (texts->get_length() == 0) return E_INVALIDARG;
  std::string from;
  for (long i = 0; i < texts->get_length(); ++i) from.append(texts->get_item(i)->get_nodeValue().bstrVal).push_back('\0');
  // The shell wants a list of zero-terminated paths with one more zero at the end: "/d/a", 0,
  // "/e/b", 0, 0.
  from.push_back('\0');
  SHFILEOPSTRUCTW op;
  op.hwnd = owner_;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  // With Shift held the undo flag is missing, so the files are deleted for good and do not go to
  // the recycle bin.
  op.fFlags = GetAsyncKeyState(VK_SHIFT) < 0 ? 0 : FOF_ALLOWUNDO;
  const int r = SHFileOperationW(&op);
  return r ? HRESULT_FROM_WIN32(DWORD(r)) : S_OK;
}

HRESULT CContextMenuHelper::doCommand(IUnknown* command) {
  return resultOf([&]() -> HRESULT {
    MSXML2::IXMLDOMNodePtr node = nodeOf(command);
    if (!node || !shellMenu_) return E_INVALIDARG;
    // An item that arrived by value is a document of its own.
    MSXML2::IXMLDOMElementPtr item = node->get_nodeType() == MSXML2::NODE_DOCUMENT
                                         ? MSXML2::IXMLDOMDocumentPtr(node)->get_documentElement()
                                         : MSXML2::IXMLDOMElementPtr(node);
    if (!item) return E_INVALIDARG;
    const _variant_t idText = item->getAttribute("id");
    const UINT id = UINT(int32_t(strtol(idText.vt == VT_BSTR ? idText.bstrVal.c_str() : "0", nullptr, 10)));
    // In a one-folder menu the shell's menu covers all targets, so it carries out the command
    // itself; the ranges below apply to the mixed menu.
    if (!severalFolders_) return invokeShell(id);
    if (id == kDelete) return deleteTargets();
    if (id == kProperties) return ShowItemProperties(targets_);
    if (id >= kFirstSendTo && id <= kLastSendTo) {
      // Only an entry of the object's own Send To holds its program.
      MENUITEMINFOW info;
      info.fMask = MIIM_DATA;
      if (!sendTo_ || !GetMenuItemInfoW(sendTo_, id, FALSE, &info) || !info.dwItemData) return E_INVALIDARG;
      return SendToLaunch(*reinterpret_cast<std::string*>(info.dwItemData), targets_);
    }
    if (id >= kFirstShell && id <= kLastShell) {
      char verb[256] = {};
      if (SUCCEEDED(shellMenu_->GetCommandString(id - kFirstShell, GCS_VERBA, nullptr, verb, sizeof verb)) &&
          verb[0]) {
        MSXML2::IXMLDOMDocument2Ptr doc = loadTargets(targetText_.value_or(""));
        if (!doc) return E_FAIL;
        MSXML2::IXMLDOMNodeListPtr texts = doc->selectNodes("/*/target/text()");
        bool done = false;
        for (long i = 0; i < texts->get_length(); ++i) {
          const std::string path = texts->get_item(i)->get_nodeValue().bstrVal;
          // Runs the verb on each target in turn. One target with a result other than "no
          // association" is enough to count as done; if none has one, the shell's own menu gets
          // the command below.
          if (intptr_t(ShellExecuteW(owner_, verb, path.c_str(), nullptr, nullptr, 10)) != SE_ERR_NOASSOC)
            done = true;
        }
        if (done) return S_OK;
      }
      return invokeShell(id);
    }
    return E_NOTIMPL;
  });
}
