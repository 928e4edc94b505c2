#include "visualview/host/selection.h"

#include "monitors/qormonitor.h"
#include "platform/com/com.h"
#include "tools/qortools.h"
#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"

#include <algorithm>
#include <memory>

namespace {

CDocumentStream* g_currentStream = nullptr;
std::mutex g_snapshotLock;
CMenuSnapshot g_snapshot;

// The desktop's labels, compared exactly (case and access key included).
const char* const kOpenLabels[] = {"open", "Open", "&Open"};
const char* const kDeleteLabels[] = {"delete", "Delete", "&Delete"};
const char* const kSendEmailLabels[] = {"send email", "Send Email", "&Send Email"};
const char* const kPlainFileRemoved[] = {"cut",    "Cut",    "Cu&t",    "copy",  "Copy",   "&Copy",
                                         "create shortcut", "Create Shortcut", "Create &Shortcut",
                                         "rename", "Rename", "Rena&me", "paste", "Paste",  "&Paste"};

template <size_t N>
bool among(const std::string& label, const char* const (&labels)[N]) {
  return std::find(std::begin(labels), std::end(labels), label) != std::end(labels);
}

void markRemoved(const MSXML2::IXMLDOMElementPtr& item) { item->setAttribute("remove", _variant_t("")); }

bool hasAttribute(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  MSXML2::IXMLDOMElementPtr element = node;
  return element && element->getAttributeNode(name);
}

MSXML2::IXMLDOMElementPtr newItem(const MSXML2::IXMLDOMDocumentPtr& menu, const std::string& id,
                                  const std::string& label) {
  MSXML2::IXMLDOMElementPtr item = menu->createElement("item");
  item->setAttribute("id", _variant_t(id.c_str()));
  item->setAttribute("add", _variant_t(""));
  MSXML2::IXMLDOMElementPtr text = menu->createElement("label");
  text->put_text(label);
  item->appendChild(text);
  return item;
}

}  // namespace

CMenuTarget CMenuTarget::of(CResultDocument& document) {
  CMenuTarget target;
  target.path = document.getPath();
  target.mail = document.isMail();
  target.feedItem = document.isFeedItem();
  target.scratchpadNote = document.isScratchpadNote();
  target.archiveItem = document.isArchiveItem();
  try {
    target.pimItem = document.isPimItem();
    if (target.pimItem) {
      target.contact = document.isContact();
      target.email1 = document.details.email1;
    }
  } catch (const _com_error&) {
  }
  try {
    // A MIME types object that cannot answer: not previewable.
    target.previewable = document.isPreviewable();
  } catch (const _com_error&) {
  } catch (const std::exception&) {
  }
  return target;
}

bool CSelection::contains(int index) const {
  return std::find(selected.begin(), selected.end(), index) != selected.end();
}

void CSelection::remove(int index) {
  auto found = std::find(selected.begin(), selected.end(), index);
  if (found != selected.end()) selected.erase(found);
}

std::string CSelection::toXml(CDocumentStream* stream, int primaryIndex) const {
  auto pathAt = [stream](int index) {
    std::unique_ptr<CResultDocument> document(stream ? stream->getDocumentAt(index) : nullptr);
    return document ? document->getPath() : std::string();
  };
  if (selected.size() == 1) return pathAt(selected.front());
  MSXML2::IXMLDOMDocument2Ptr targets = MSXML2::createDOMDocument();
  targets->loadXML("<targets/>");
  MSXML2::IXMLDOMElementPtr root = targets->get_documentElement();
  for (int index : selected) {
    MSXML2::IXMLDOMElementPtr target = targets->createElement("target");
    target->put_text(pathAt(index));
    if (index == primaryIndex) target->setAttribute("primary", _variant_t(""));
    root->appendChild(target);
  }
  return targets->get_xml();
}

std::vector<CResultDocument*> CSelection::getDocuments(CDocumentStream* stream) const {
  std::vector<CResultDocument*> documents;
  if (!stream) return documents;
  for (int index : selected) {
    if (CResultDocument* document = stream->getDocumentAt(index)) documents.push_back(document);
  }
  return documents;
}

std::vector<CMenuTarget> CSelection::getTargets(CDocumentStream* stream) const {
  std::vector<CMenuTarget> targets;
  bool remote = false;
  for (CResultDocument* document : getDocuments(stream)) {
    std::unique_ptr<CResultDocument> owned(document);
    remote |= !document->isLocal();
    targets.push_back(CMenuTarget::of(*document));
  }
  // The menu's commands act on the targets' paths: another server's url is
  // whatever that server wrote, so a selection holding one gets none.
  if (remote) targets.clear();
  return targets;
}

CSelection& selection() {
  static CSelection theSelection;
  return theSelection;
}

CDocumentStream* currentStream() { return g_currentStream; }
void setCurrentStream(CDocumentStream* stream) { g_currentStream = stream; }

void publishMenuTargets() {
  CMenuSnapshot snapshot;
  snapshot.targets = selection().getTargets(g_currentStream);
  try {
    snapshot.targetPath = selection().toXml(g_currentStream, -1);
  } catch (const _com_error&) {
  }
  std::lock_guard<std::mutex> hold(g_snapshotLock);
  g_snapshot = std::move(snapshot);
}

CMenuSnapshot menuTargetsSnapshot() {
  std::lock_guard<std::mutex> hold(g_snapshotLock);
  return g_snapshot;
}

bool isViewCommandId(const std::string& id) {
  static const char* const kIds[] = {"10001", "10002", "10003", "10004", "10005", "10006", "10007"};
  return among(id, kIds);
}

void filterShellMenuItems(const MSXML2::IXMLDOMDocumentPtr& menu, const CMenuTarget& target, size_t count) {
  try {
    MSXML2::IXMLDOMNodeListPtr items = menu->selectNodes("/menu/item");
    for (long i = 0; i < items->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr item = items->get_item(i);
      MSXML2::IXMLDOMNodePtr labelNode = item->selectSingleNode("label");
      const std::string label = labelNode ? labelNode->get_text() : std::string();
      bool keep;
      if (target.mail || target.feedItem) {
        keep = among(label, kOpenLabels) || among(label, kDeleteLabels);
      } else if (target.pimItem) {
        keep = among(label, kOpenLabels) || among(label, kDeleteLabels) ||
               (among(label, kSendEmailLabels) && count <= 1 && !target.email1.empty());
      } else if (target.archiveItem) {
        keep = among(label, kOpenLabels);
      } else {
        keep = !among(label, kPlainFileRemoved);
      }
      if (!keep) markRemoved(item);
    }
  } catch (const _com_error&) {
    // The items marked so far stay marked.
  }
}

PreservedTest feedsManagerPreservedTest() {
  auto manager = std::make_shared<IFeedsManager*>(nullptr);
  auto tried = std::make_shared<bool>(false);
  return [manager, tried](const std::string& path) {
    if (!*tried) {
      *tried = true;
      IFeedsManager* made = nullptr;
      HRESULT hr = CoCreateInstance(CLSID_FeedsManager, nullptr, CLSCTX_ALL, IID_IFeedsManager,
                                    reinterpret_cast<void**>(&made));
      if (FAILED(hr)) ComThrow(hr);
      OleRun(made);
      *manager = made;
    }
    if (!*manager) ComThrow(E_POINTER);
    VARIANT_BOOL preserved = VARIANT_FALSE;
    HRESULT hr = (*manager)->isPreservedItem(path, &preserved);
    if (FAILED(hr)) ComThrow(hr);
    return preserved != VARIANT_FALSE;
  };
}

void buildContextMenu(IContextMenuHelper* menuObject, const std::vector<CMenuTarget>& targets,
                      const PreservedTest& preserved) {
  if (!menuObject || targets.empty()) return;
  try {
    IUnknown* menuUnknown = nullptr;
    HRESULT hr = menuObject->get_menuXML(&menuUnknown);
    if (FAILED(hr) || !menuUnknown) return;
    MSXML2::IXMLDOMDocument* raw = nullptr;
    menuUnknown->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&raw));
    menuUnknown->Release();
    if (!raw) return;
    MSXML2::IXMLDOMDocumentPtr menu(raw);
    raw->Release();

    const size_t n = targets.size();
    bool somePlain = false, allPlain = true, allFeeds = true;
    for (const CMenuTarget& target : targets) {
      filterShellMenuItems(menu, target, n);
      somePlain = somePlain || target.plainFile();
      allPlain = allPlain && target.plainFile();
      allFeeds = allFeeds && target.feedItem;
    }
    const CMenuTarget& first = targets.front();

    MSXML2::IXMLDOMElementPtr separator = newItem(menu, "4294967295", "");
    separator->setAttribute("separator", _variant_t(""));
    MSXML2::IXMLDOMElementPtr root = menu->get_documentElement();
    bool separatorAdded = false;
    auto add = [&](const std::string& id, const std::string& label, bool shown, bool checked = false) {
      if (!shown || menu->selectSingleNode("/menu/item[@id='" + id + "']")) return;
      if (!separatorAdded) {
        root->appendChild(separator);
        separatorAdded = true;
      }
      MSXML2::IXMLDOMElementPtr item = newItem(menu, id, label);
      if (checked) item->setAttribute("checked", _variant_t(""));
      root->appendChild(item);
    };
    add("10001", "E&xplore Here", n == 1 && first.plainFile() && !first.scratchpadNote);
    add("10002", "&Keywords", somePlain);
    add("10003", "Pre&view", n == 1 && first.previewable);
    add("10007", "Create &Zip File", allPlain);
    add("10004", "Send E&mail", n == 1 && first.pimItem && first.contact && !first.email1.empty());
    if (allFeeds) {
      size_t preservedCount = 0;
      for (const CMenuTarget& target : targets) {
        bool isPreserved = false;
        try {
          isPreserved = preserved && preserved(target.path);
        } catch (const _com_error&) {
        }
        if (isPreserved) ++preservedCount;
      }
      if (preservedCount == n) {
        add("10006", "&Preserve", true, true);
      } else {
        add("10005", "&Preserve", true);
      }
    }

    // Separators at either end go, and a run keeps only its last.
    MSXML2::IXMLDOMNodeListPtr shown = menu->selectNodes("/menu/item[not(@remove)]");
    const long count = shown->get_length();
    for (long i = 0; i < count; ++i) {
      MSXML2::IXMLDOMElementPtr item = shown->get_item(i);
      if (!hasAttribute(item, "separator")) continue;
      if (i == 0 || i == count - 1 || shown->get_item(i - 1)->selectSingleNode("self::*[@separator and not(@remove)]") ||
          hasAttribute(shown->get_item(i + 1), "separator"))
        markRemoved(item);
    }
    menuObject->put_menuXML(menu.GetInterfacePtr());
  } catch (const _com_error&) {
    // Nothing is stored; the caller still has its menu object.
  }
}
