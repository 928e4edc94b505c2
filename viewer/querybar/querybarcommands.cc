// The query-bar view's context menu over the selected rows, the targets
// document, and the commands the menu and the view's messages carry out.
#include "viewer/querybar/querybarcommands.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/commdlg.h"
#include "platform/ui/dialog.h"
#include "platform/ui/shell.h"
#include "runtime/files.h"
#include "runtime/zipper.h"
#include "viewer/querybar/lumoraviewdocumentado.h"
#include "viewer/querybar/querybarview.h"
#include "viewer/search/querybuilder.h"
#include "viewer/search/searchmodel.h"
#include "viewer/shell/keywords.h"
#include "runtime/mailto.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace querybar {

namespace {

// The callbacks capture nothing, so the set can be copied freely and does not depend on any view
// being alive.
CommandDialogs desktopDialogs() {
  CommandDialogs dialogs;
  dialogs.askZipPath = [](std::string* path) {
    // The empty first character makes the dialog open without a suggested name; the same buffer
    // then receives the choice.
    char buffer[260] = {};
    OPENFILENAMEW ofn;
    // The literal's own terminator supplies the second NUL that ends the filter list.
    ofn.lpstrFilter = "Zip Archive\0*.zip\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = sizeof buffer;
    ofn.lpstrTitle = "Create Zip File";
    // A cancelled or failed dialog leaves the caller's path as it was.
    if (!GetSaveFileNameW(&ofn)) return false;
    *path = buffer;
    return true;
  };
  dialogs.messageBox = [](const std::string& text, const std::string& caption, UINT type) {
    return MessageBoxW(nullptr, text.c_str(), caption.c_str(), type);
  };
  return dialogs;
}

}  // namespace

CommandDialogs& commandDialogs() {
  // Built on the first call and kept from then on. The reset assigns into this same object, so a
  // reference taken earlier stays valid and sees the new callbacks.
  static CommandDialogs dialogs = desktopDialogs();
  return dialogs;
}

void resetCommandDialogs() { commandDialogs() = desktopDialogs(); }

std::string zipArchivePath(const std::string& chosen) {
  // The lowered extension serves only the comparison: "photos" becomes "photos.zip", "photos.tar"
  // becomes "photos.tar.zip" and "photos.ZIP" is returned as chosen.
  std::string extension = getFileExtension(chosen);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return extension == "zip" ? chosen : chosen + ".zip";
}

}  // namespace querybar

namespace {

constexpr char kErrorCaption[] = "Brevimark Lumora Error";
// Shared by the separators that buildContextMenu adds. hasEntry is asked only about command ids,
// so a separator does not keep a command out.
constexpr char kSeparatorId[] = "4294967295";

int ask(const std::string& text, const std::string& caption, UINT type) {
  const auto& box = querybar::commandDialogs().messageBox;
  // With no box installed the answer is IDCANCEL, which createZipFile takes as a refusal to
  // replace an existing archive.
  return box ? box(text, caption, type) : IDCANCEL;
}

MSXML2::IXMLDOMNodePtr nodeOf(IUnknown* unknown) {
  if (!unknown) return nullptr;
  MSXML2::IXMLDOMNode* node = nullptr;
  if (FAILED(unknown->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node))) || !node)
    return nullptr;
  // The smart pointer takes a reference of its own, so the one QueryInterface returned is given
  // back here. The caller still owns, and must release, the unknown it passed in.
  MSXML2::IXMLDOMNodePtr out(node);
  node->Release();
  return out;
}

bool has(const MSXML2::IXMLDOMNodePtr& node, const char* attribute) {
  // Tests presence, not content: the menu's flags "add", "separator", "checked" and "remove" are
  // written with empty values, which attributeOf could not tell from missing ones.
  return node->selectSingleNode(std::string("@") + attribute) != nullptr;
}

std::string attributeOf(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  MSXML2::IXMLDOMNodePtr attribute = node->selectSingleNode(std::string("@") + name);
  return attribute ? std::string(attribute->get_text()) : std::string();
}

// The shell entries a kind of document keeps, by the spellings of their
// labels.
bool labelIs(const std::string& label, std::initializer_list<const char*> spellings) {
  // The comparison is exact, so letter case and the place of the ampersand count; that is why the
  // callers list several spellings of one label.
  for (const char* s : spellings)
    if (label == s) return true;
  return false;
}
bool isOpen(const std::string& l) { return labelIs(l, {"open", "Open", "&Open"}); }
bool isDelete(const std::string& l) { return labelIs(l, {"delete", "Delete", "&Delete"}); }
bool isDropped(const std::string& l) {
  return labelIs(l, {"cut", "Cut", "Cu&t", "copy", "Copy", "&Copy", "create shortcut", "Create Shortcut",
                     "Create &Shortcut", "rename", "Rename", "Rena&me", "paste", "Paste", "&Paste"});
}

// Runs once for each selected row on the same menu, and a mark is not taken back: a shell entry
// survives only if the kind of every selected row allows it. With a mail and a plain file
// selected, "Print" goes because of the mail, though the file alone would keep it.
void markShellEntries(const MSXML2::IXMLDOMDocument2Ptr& menu, CLumoraViewDocumentBase* document) {
  MSXML2::IXMLDOMNodeListPtr items = menu->selectNodes("/menu/item");
  const bool mail = document && document->isMail();
  const bool feed = document && document->isFeedItem();
  const bool archive = document && document->isArchiveItem();
  const bool pim = document && document->isPimItem();
  for (long i = 0; i < items->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr item = items->get_item(i);
    // Entries added for an earlier row carry "add"; they are not the shell's, so the label rules
    // must not touch them.
    if (has(item, "add")) continue;
    MSXML2::IXMLDOMNodePtr labelNode = item->selectSingleNode("label");
    const std::string label = labelNode ? std::string(labelNode->get_text()) : std::string();
    bool remove;
    // Mail, feed and PIM items keep only open and delete, and archive members only open. Other
    // documents, and a null one, lose just the entries that isDropped names.
    if (mail || feed || pim) remove = !isOpen(label) && !isDelete(label);
    else if (archive) remove = !isOpen(label);
    else remove = isDropped(label);
    if (remove) item->setAttribute("remove", "");
  }
}

void addEntry(const MSXML2::IXMLDOMDocument2Ptr& menu, const std::string& id, const std::string& label,
              bool separator, bool checked) {
  // The item goes to the end of the menu, so the order of the calls is the order of the entries.
  MSXML2::IXMLDOMElementPtr item = menu->createElement("item");
  item->setAttribute("id", id);
  if (separator) item->setAttribute("separator", "");
  item->setAttribute("add", "");
  if (checked) item->setAttribute("checked", "");
  MSXML2::IXMLDOMElementPtr labelNode = menu->createElement("label");
  labelNode->put_text(label);
  item->appendChild(labelNode);
  menu->get_documentElement()->appendChild(item);
}

bool hasEntry(const MSXML2::IXMLDOMDocument2Ptr& menu, int id) {
  return menu->selectSingleNode("/menu/item[@id='" + std::to_string(id) + "']") != nullptr;
}

void cleanSeparators(const MSXML2::IXMLDOMDocument2Ptr& menu) {
  // Neighbours are judged among the entries that are still to be shown, because a marked entry no
  // longer parts two separators.
  MSXML2::IXMLDOMNodeListPtr list = menu->selectNodes("/menu/item[not(@remove)]");
  std::vector<MSXML2::IXMLDOMElementPtr> items;
  for (long i = 0; i < list->get_length(); ++i) items.push_back(list->get_item(i));
  for (size_t i = 0; i < items.size(); ++i) {
    if (!has(items[i], "separator")) continue;
    const bool edge = i == 0 || i + 1 == items.size();
    // In a run of two separators between entries, the first is marked because another follows; the
    // second then sees a marked neighbour and stays, so one is left.
    const bool afterSeparator = i > 0 && has(items[i - 1], "separator") && !has(items[i - 1], "remove");
    const bool beforeSeparator = i + 1 < items.size() && has(items[i + 1], "separator");
    if (edge || afterSeparator || beforeSeparator) items[i]->setAttribute("remove", "");
  }
}

bool isPreserved(const std::string& url) {
  try {
    IFeedsManagerPtr feeds;
    // When the feeds manager cannot be made or asked, the item counts as not preserved and the
    // menu offers the unchecked entry.
    ComCheck(feeds.CreateInstance(CLSID_FeedsManager, nullptr, CLSCTX_ALL));
    VARIANT_BOOL preserved = VARIANT_FALSE;
    ComCheck(feeds->isPreservedItem(url, &preserved));
    return preserved == VARIANT_TRUE;
  } catch (const _com_error&) {
    return false;
  }
}

// The node a posted message carries; takes over its reference.
MSXML2::IXMLDOMNodePtr takeNode(LPARAM lParam) {
  auto* raw = reinterpret_cast<MSXML2::IXMLDOMNode*>(lParam);
  if (!raw) return nullptr;
  MSXML2::IXMLDOMNodePtr node(raw);
  raw->Release();
  return node;
}

void postNode(HWND window, UINT message, WPARAM wParam, const MSXML2::IXMLDOMNodePtr& node) {
  if (!node) return;
  MSXML2::IXMLDOMNode* raw = node.GetInterfacePtr();
  // This reference travels inside the message and takeNode gives it back on arrival. If the
  // message cannot be queued nobody will receive it, so it is released at once.
  raw->AddRef();
  if (!::PostMessageW(window, message, wParam, LPARAM(raw))) raw->Release();
}

}  // namespace

std::vector<int> CQueryBarView::selectedRows() const {
  std::vector<int> rows;
  if (!list_) return rows;
  // The search starts before the first row and continues from the row found last, ending at -1.
  // The rows therefore come in ascending order, which completeDeletion relies on.
  for (int row = int(::SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); row >= 0;
       row = int(::SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(row), LVNI_SELECTED)))
    rows.push_back(row);
  return rows;
}

// One target element for each selected row, in row order. With rows 2 and 5 selected and 5
// clicked, the second element carries "primary". The menu helper gets this document as text; the
// zip, keyword and feed commands read its nodes.
MSXML2::IXMLDOMDocument2Ptr CQueryBarView::buildTargets(int primary) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML("<targets/>");
  MSXML2::IXMLDOMElementPtr root = doc->get_documentElement();
  for (int row : selectedRows()) {
    MSXML2::IXMLDOMElementPtr target = doc->createElement("target");
    CLumoraViewDocumentADO document(query_, row);
    target->put_text(document.getPropertyText("url"));
    if (row == primary) target->setAttribute("primary", "");
    root->appendChild(target);
  }
  return doc;
}

LRESULT CQueryBarView::OnRClick(int, LPNMHDR header, BOOL&) {
  auto* activate = reinterpret_cast<NMITEMACTIVATE*>(header);
  // The index is -1 when the click lands beside the rows, and then no menu opens.
  if (activate->iItem != -1) onContextMenu(activate->iItem);
  return 0;
}

void CQueryBarView::afterCommand(std::function<void()> then) {
  // With no menu command running the action runs at once. Otherwise it waits for the outermost
  // onContextMenu to end, and a second request made meanwhile replaces the first.
  if (commandDepth_ == 0) {
    if (then) then();
    return;
  }
  afterCommand_ = std::move(then);
}

void CQueryBarView::onContextMenu(int row) {
  // Counts the onContextMenu calls in progress, since messages handled while the menu is up can
  // start another. The guard is declared before the try block, so the menu and the targets are
  // released before a waiting action runs, on early returns and errors too.
  struct Running {
    CQueryBarView* view;
    explicit Running(CQueryBarView* v) : view(v) { ++view->commandDepth_; }
    ~Running() {
      if (--view->commandDepth_ > 0 || !view->afterCommand_) return;
      // The action is moved out of the view first and the view is not touched after the call, so
      // the action may destroy the view.
      std::function<void()> then = std::move(view->afterCommand_);
      view->afterCommand_ = nullptr;
      then();
    }
  } running(this);
  try {
    MSXML2::IXMLDOMDocument2Ptr targets = buildTargets(row);
    IContextMenuHelperPtr menu;
    ComCheck(menu.CreateInstance(CLSID_ContextMenuHelper, nullptr, CLSCTX_ALL));
    menu->put_hwndOwner(int64_t(intptr_t(m_hWnd)));
    ComCheck(menu->put_targetPath(targets->get_xml()));
    buildContextMenu(menu.GetInterfacePtr());
    IUnknown* chosen = nullptr;
    ComCheck(menu->show(vtMissing, vtMissing, &chosen));
    MSXML2::IXMLDOMNodePtr entry = nodeOf(chosen);
    // nodeOf holds its own reference by now, so the one that show handed out is given back before
    // the early return below.
    if (chosen) chosen->Release();
    if (!entry) return;
    runMenuEntry(row, menu.GetInterfacePtr(), targets, entry);
  } catch (const _com_error&) {
  }
}

void CQueryBarView::buildContextMenu(IContextMenuHelper* menu) {
  if (!menu) return;
  try {
    IUnknown* unknown = nullptr;
    ComCheck(menu->get_menuXML(&unknown));
    MSXML2::IXMLDOMNodePtr node = nodeOf(unknown);
    if (unknown) unknown->Release();
    // The assignment asks the node for the document interface. If it has none, or the document is
    // empty, the helper's menu stays as it was.
    MSXML2::IXMLDOMDocument2Ptr doc = node;
    if (!doc || !doc->get_documentElement()) return;
    doc->setProperty("SelectionLanguage", "XPath");
    const std::vector<int> rows = selectedRows();
    const bool one = rows.size() == 1;
    for (int row : rows) {
      CLumoraViewDocumentADO document(query_, row);
      markShellEntries(doc, &document);
      bool separated = false;
      // Adds an entry once for the whole selection, with a separator before the first new one of a
      // row. For two mail rows the first brings the separator and Create Zip File; the second
      // finds the zip entry present and adds nothing.
      auto add = [&](int id, const char* label, bool checked = false) {
        if (hasEntry(doc, id)) return;
        if (!separated) addEntry(doc, kSeparatorId, "", true, false);
        separated = true;
        addEntry(doc, std::to_string(id), label, false, checked);
      };
      const bool stored = document.isSystemItem();
      if (one && !stored) add(kExplore, "E&xplore Here");
      if (!document.isMail() && !document.isFeedItem() && !document.isPimItem() && !document.isArchiveItem())
        add(kKeywords, "&Keywords");
      if (one && document.canPreview()) add(kPreview, "Pre&view");
      add(kCreateZip, "Create &Zip File");
      if (one && document.isContact()) {
        CPimItemInfo pim;
        pim.load(document.getPropertyText("summary"));
        // A contact without a first e-mail address gets no Send Email entry.
        if (!pim.email1.empty()) add(kSendEmail, "Send Email");
      }
      if (one && document.isFeedItem()) {
        // Both entries carry the same label; the id and the check mark tell them apart, so
        // choosing the entry switches the state.
        if (isPreserved(document.getPropertyText("url"))) add(kUnpreserve, "&Preserve", true);
        else add(kPreserve, "&Preserve");
      }
    }
    // Has to wait until every row has been handled, as a later row can still mark entries on
    // either side of a separator.
    cleanSeparators(doc);
    menu->put_menuXML(static_cast<IUnknown*>(doc.GetInterfacePtr()));
  } catch (const _com_error&) {
  }
}

void CQueryBarView::runMenuEntry(int row, IContextMenuHelper* menu, const MSXML2::IXMLDOMDocument2Ptr& targets,
                                 const MSXML2::IXMLDOMNodePtr& entry) {
  std::string verb;
  try {
    const int id = std::atoi(attributeOf(entry, "id").c_str());
    verb = attributeOf(entry, "verb");
    std::unique_ptr<CLumoraViewDocumentADO> document;
    // Stays null unless exactly one row is selected. Preview, Send Email and the feed commands
    // then do nothing, while Explore always uses the clicked row.
    if (::SendMessageW(list_, LVM_GETSELECTEDCOUNT, 0, 0) == 1)
      document = std::make_unique<CLumoraViewDocumentADO>(query_, row);
    switch (id) {
      case kExplore:
        explore(CLumoraViewDocumentADO(query_, row).getPropertyText("url"));
        break;
      case kKeywords:
        postNode(m_hWnd, kKeywordsMessage, 0, targets->selectSingleNode("//targets"));
        break;
      case kPreview:
        if (document) preview(document->getPropertyText("url"));
        break;
      case kSendEmail:
        if (document) {
          const std::string summary = document->getPropertyText("summary");
          // Sent rather than posted because wParam points into the local string, which must live
          // until OnSendEmail has returned.
          if (summary.size() > 10) ::SendMessageW(m_hWnd, kSendEmailMessage, WPARAM(summary.c_str()), 10004);
        }
        break;
      case kPreserve:
      case kUnpreserve:
        if (document)
          postNode(m_hWnd, id == kPreserve ? kPreserveMessage : kUnpreserveMessage, WPARAM(row),
                   targets->selectSingleNode("//targets"));
        break;
      case kCreateZip:
        createZipFile(targets);
        break;
      default:
        // Entries that are not the query bar's own go back to the helper that made them.
        if (menu) menu->doCommand(static_cast<IUnknown*>(entry.GetInterfacePtr()));
        break;
    }
  } catch (const _com_error&) {
  }
  // Keyed on the verb, which stays "delete" whatever the label's language.
  if (verb == "delete") completeDeletion();
  if (glance_ && glance_->m_hWnd) ::PostMessageW(glance_->m_hWnd, CQueryBarGlance::kSlideOut, 0, 0);
}

void CQueryBarView::completeDeletion() {
  std::vector<int> rows = selectedRows();
  std::vector<int> gone;
  // From the highest row down, so that taking one out does not renumber those still to be checked:
  // with rows 2 and 5, removing 2 first would turn 5 into 4.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    CLumoraViewDocumentADO document(query_, *it);
    if (document.removeDeleted()) gone.push_back(*it);
  }
  // The collected rows are still in descending order, so the same holds for the cache and the
  // list. The cache is corrected first because the list fetches its texts through it.
  for (int row : gone) {
    removeCachedRow(row);
    ::SendMessageW(list_, LVM_DELETEITEM, WPARAM(row), 0);
  }
  if (gone.empty()) return;
  if (HWND tray = FindWindowW(nullptr, "Lumora TrayUI"))
    ::PostMessageW(tray, kDocumentsDeleted, 0, LPARAM(owner_));
}

void CQueryBarView::explore(const std::string& url) {
  // The desktop's file manager shows the file selected; without one the
  // folder opens.
  const std::string shortPath = getShortPath(url);
  const std::string parameters = "/e,/select,\"" + (shortPath.empty() ? url : shortPath) + "\"";
  // ShellExecute reports success with a value above 32.
  if (intptr_t(ShellExecuteW(nullptr, nullptr, "explorer", parameters.c_str(), nullptr, SW_SHOWNORMAL)) <= 32)
    ask("Failed to explore document.", kErrorCaption, MB_OK);
}

// Writes a preview element holding the file and a terms element, which stays empty when the query
// had no hit terms. Returns the temporary file's path, or an empty string on failure; the file is
// then the caller's to pass on or delete.
std::string CQueryBarView::writePreviewRequest(const std::string& url) {
  try {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(true);
    request->loadXML("<preview />");
    MSXML2::IXMLDOMElementPtr root = request->get_documentElement();
    MSXML2::IXMLDOMElementPtr file = request->createElement("file");
    file->put_text(url);
    root->appendChild(file);
    MSXML2::IXMLDOMElementPtr terms = request->createElement("terms");
    root->appendChild(terms);
    for (const std::string& term : hitListTerms_) {
      MSXML2::IXMLDOMElementPtr element = request->createElement("term");
      element->put_text(term);
      terms->appendChild(element);
    }
    const std::string path = createUniqueTempPath({}, std::string("prv"), std::string("xml"));
    if (path.empty()) return {};
    request->save(_variant_t(path));
    return path;
  } catch (const _com_error&) {
    return {};
  }
}

void CQueryBarView::preview(const std::string& url) {
  const std::string request = writePreviewRequest(url);
  // An empty programFolder_ means the viewer's own folder.
  const std::string folder = programFolder_.empty() ? getExecutableDirectory() : programFolder_;
  const std::string program = makePath(folder, "qorPreview", "");
  const std::string parameters = "\"" + request + "\"";
  if (request.empty() ||
      intptr_t(ShellExecuteW(nullptr, nullptr, program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL)) <= 32) {
    // Nobody else would ever delete it.
    if (!request.empty()) unlink(request.c_str());
    ask("Failed to preview the document.", kErrorCaption, MB_OK);
  }
}

void CQueryBarView::createZipFile(const MSXML2::IXMLDOMDocument2Ptr& targets) {
  std::string chosen;
  const auto& askPath = querybar::commandDialogs().askZipPath;
  if (!askPath || !askPath(&chosen) || chosen.empty()) return;
  const std::string path = querybar::zipArchivePath(chosen);
  // Asked here, on the final name: ".zip" may just have been added, so the dialog may never have
  // seen this path.
  if (access(path.c_str(), F_OK) == 0 &&
      ask(path + " already exists.  Do you want to replace it?", "Create Zip File", MB_YESNO | MB_ICONWARNING) !=
          IDYES)
    return;
  std::unique_ptr<Zipper> zipper(createZipper());
  // The writer replaces the file only once the archive is complete: a
  // failure leaves what was there.
  bool ok = zipper && zipper->createArchive(path);
  std::vector<std::string> failed;
  if (ok) {
    MSXML2::IXMLDOMNodeListPtr nodes = targets->selectNodes("//target");
    for (long i = 0; i < nodes->get_length(); ++i) {
      const std::string file = nodes->get_item(i)->get_text();
      // Goes on after a failure so that the message can name each unreadable file; a single one is
      // enough to leave the archive uncompleted.
      if (!zipper->addFile(file)) failed.push_back(file);
    }
    ok = failed.empty() && zipper->completeArchive();
  }
  // The writer is destroyed before the message box, so it is not kept alive while the box waits
  // for an answer.
  zipper.reset();
  if (ok) return;
  std::string text = "Failed to create zip file " + path + ".";
  // Empty when the archive could not be started or completed; the message then gives only the
  // archive's path.
  if (!failed.empty()) {
    text += "\n\nThese files could not be read:";
    for (const std::string& f : failed) text += "\n" + f;
  }
  ask(text, kErrorCaption, MB_OK | MB_ICONHAND);
}

LRESULT CQueryBarView::OnKeywords(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // Taken before anything else so that the reference posted with the message is released on every
  // way out.
  MSXML2::IXMLDOMNodePtr node = takeNode(lParam);
  if (!node) return 0;
  try {
    CKeywordTargets targets;
    targets.load(node);
    targets.showDialog();
  } catch (const _com_error&) {
  }
  return 0;
}

LRESULT CQueryBarView::OnSendEmail(UINT, WPARAM wParam, LPARAM, BOOL&) {
  const char* text = reinterpret_cast<const char*>(wParam);
  // wParam is only borrowed: runMenuEntry sends this message, and its string lives until the
  // handler returns. Null or very short text is turned away before parsing.
  if (!text || std::char_traits<char>::length(text) < 10) return 0;
  CPimItemInfo pim;
  pim.load(text);
  if (!pim.parsed) return 0;
  const std::string url = QOR::mailtoUrl(pim.email1);
  if (intptr_t(ShellExecuteW(nullptr, "open", url.c_str(), "", "", SW_SHOWNORMAL)) <= 32)
    ask("Unable to open email client.", "Brevimark Lumora - Send Email", MB_ICONHAND);
  return 0;
}

LRESULT CQueryBarView::OnPreserve(UINT, WPARAM, LPARAM lParam, BOOL&) {
  MSXML2::IXMLDOMNodePtr node = takeNode(lParam);
  if (!node) return 0;
  try {
    // Only the first target is used, which is enough because the menu offers this command for a
    // single row.
    MSXML2::IXMLDOMNodePtr target = node->selectSingleNode("/targets/target");
    if (!target) return 0;
    IFeedsManagerPtr feeds;
    ComCheck(feeds.CreateInstance(CLSID_FeedsManager, nullptr, CLSCTX_ALL));
    feeds->preserveItem(target->get_text());
  } catch (const _com_error&) {
  }
  return 0;
}

LRESULT CQueryBarView::OnUnpreserve(UINT, WPARAM, LPARAM lParam, BOOL&) {
  // No copy of the targets goes to a fixed file first: nothing reads it.
  MSXML2::IXMLDOMNodePtr node = takeNode(lParam);
  if (!node) return 0;
  try {
    // As in OnPreserve, the single row's target is the first one.
    MSXML2::IXMLDOMNodePtr target = node->selectSingleNode("/targets/target");
    if (!target) return 0;
    IFeedsManagerPtr feeds;
    ComCheck(feeds.CreateInstance(CLSID_FeedsManager, nullptr, CLSCTX_ALL));
    feeds->unpreserveItem(target->get_text());
  } catch (const _com_error&) {
  }
  return 0;
}

// Turns a contact's summary text into a search: the contact's names, address and company build the
// query, and the same details fill the contact filter. A nonzero lParam is passed on as the query
// builder's last argument.
LRESULT CQueryBarView::OnContactSearch(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  const char* text = reinterpret_cast<const char*>(wParam);
  if (!text || std::char_traits<char>::length(text) < 10) return 0;
  CPimItemInfo pim;
  pim.load(text);
  if (!pim.parsed) return 0;
  CSearchModel* model = searchModel();
  if (!model) return 0;
  const std::string query = buildContactQuery(pim.fileAs, pim.firstName, pim.lastName, pim.fullName, pim.email1,
                                              pim.companyName, lParam != 0);
  // onFetchProgress puts this before the document count while the contact filter is on.
  statusPrefix_ = pim.title;
  model->setQuery(query, true);
  model->setMode(0);
  model->resetCrmFilter();
  try {
    // Filled in after the reset, on the filter the model returns then. A filter without a contact
    // element, or an error here, does not stop the search below.
    if (MSXML2::IXMLDOMDocument2Ptr filter = model->getCrmFilter()) {
      if (MSXML2::IXMLDOMElementPtr contact = filter->selectSingleNode("/crm/contact")) {
        contact->setAttribute("type", "person");
        contact->setAttribute("file-as", pim.fileAs);
        contact->setAttribute("full-name", pim.fullName);
        contact->setAttribute("email", pim.email1);
        contact->setAttribute("company", pim.companyName);
        contact->setAttribute("job-title", pim.jobTitle);
      }
    }
  } catch (const _com_error&) {
  }
  model->setCrmEnabled(true);
  model->search();
  return 0;
}
