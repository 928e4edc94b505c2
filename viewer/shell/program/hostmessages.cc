// The main frame's host messages: the result view's requests about its
// selection (keywords, preserving feed items, a contact search) and its
// word to the tray program that documents changed.
#include "viewer/shell/program/hostmessages.h"

#include "viewer/search/querybuilder.h"
#include "viewer/search/resultdocument.h"
#include "viewer/search/searchmodel.h"
#include "viewer/shell/program/application.h"
#include "viewer/view/lumoraview.h"

#include <memory>

namespace {

constexpr char kTrayWindowTitle[] = "Lumora TrayUI";

// UTF-8 continuation bytes have the form 10xxxxxx, so they are skipped and a character counts
// once: "é", bytes C3 A9, adds 1 and not 2.
size_t characterCount(const std::string& utf8) {
  size_t count = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

bool postContactSearch(HWND window, const std::string& pimItemXml, bool emailOnly) {
  auto copy = std::make_unique<std::string>(pimItemXml);
  if (!PostMessageW(window, kContactSearchMessage, WPARAM(copy.get()), emailOnly ? 1 : 0)) return false;
  // The string belongs to the receiver from here, and may already be handled and deleted, so
  // nothing after this line may use it. On a failed post the early return leaves copy as the
  // owner.
  copy.release();
  return true;
}

MSXML2::IXMLDOMDocument2Ptr loadTargetsDocument(const std::string& text) {
  try {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
    document->setProperty("SelectionLanguage", "XPath");
    if (document->loadXML(text) == VARIANT_TRUE) return document;
    MSXML2::IXMLDOMElementPtr targets = document->createElement("targets");
    document->put_documentElement(targets);
    MSXML2::IXMLDOMElementPtr target = document->createElement("target");
    targets->appendChild(target);
    target->appendChild(document->createTextNode(text));
    return document;
  } catch (const _com_error&) {
    return nullptr;
  }
}

IContextMenuHelperPtr CApplication::selectionMenu() {
  // The message returns a raw interface pointer. The false makes the smart pointer take over that
  // reference without adding one, and release it when it goes out of scope.
  return IContextMenuHelperPtr(reinterpret_cast<IContextMenuHelper*>(SendMessage(kGetContextMenu)), false);
}

MSXML2::IXMLDOMDocument2Ptr CApplication::selectionTargets(IContextMenuHelper* menu) {
  BSTR text;
  if (!menu || FAILED(menu->get_targetPath(&text))) return nullptr;
  return loadTargetsDocument(text);
}

LRESULT CApplication::OnViewChanged(UINT, WPARAM, LPARAM, BOOL&) {
  // Posted and not sent, so a busy tray program can't hold up the frame.
  if (HWND tray = FindWindowW(nullptr, kTrayWindowTitle)) PostMessageW(tray, kViewChanged, 0, LPARAM(m_hWnd));
  return 0;
}

LRESULT CApplication::OnKeywords(UINT, WPARAM, LPARAM, BOOL&) {
  IContextMenuHelperPtr menu = selectionMenu();
  if (!menu) return 0;
  SetFocus();
  try {
    MSXML2::IXMLDOMDocument2Ptr document = selectionTargets(menu);
    if (!document) return 0;
    MSXML2::IXMLDOMNodePtr targets = document->selectSingleNode("//targets");
    if (targets && keywordsDialog) keywordsDialog(m_hWnd, targets);
  } catch (const _com_error&) {
  }
  return 0;
}

LRESULT CApplication::OnPreserve(UINT message, WPARAM, LPARAM, BOOL&) {
  // A failure ends the loop; the items before it stay as they were made.
  try {
    IContextMenuHelperPtr menu = selectionMenu();
    MSXML2::IXMLDOMDocument2Ptr document = selectionTargets(menu);
    if (!document) return 0;
    IFeedsManagerPtr feeds;
    if (feedsManagerSource) {
      feeds = feedsManagerSource();
    } else {
      ComCheck(feeds.CreateInstance(CLSID_FeedsManager, nullptr, CLSCTX_ALL));
    }
    if (!feeds) return 0;
    MSXML2::IXMLDOMNodeListPtr items = document->selectNodes("/*/target");
    for (long i = 0; i < items->get_length(); ++i) {
      const std::string path = items->get_item(i)->get_text();
      // Any message other than kPreserve takes the unpreserve branch, so a further message mapped
      // to this handler would need a case of its own.
      ComCheck(message == kPreserve ? feeds->preserveItem(path) : feeds->unpreserveItem(path));
    }
  } catch (const _com_error&) {
  } catch (const std::exception&) {
  }
  return 0;
}

LRESULT CApplication::OnContactSearch(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // Takes ownership before the first check, so the early returns below also free the string that
  // postContactSearch() released.
  std::unique_ptr<std::string> xml(reinterpret_cast<std::string*>(wParam));
  if (!xml || !searchModel || characterCount(*xml) < 10) return 0;
  CPimItemInfo item;
  item.load(*xml);
  if (!item.parsed) return 0;
  searchModel->setQuery(buildContactQuery(item.fileAs, item.firstName, item.lastName, item.fullName,
                                          item.email1, item.companyName, lParam != 0),
                        true);
  searchModel->setMode(0);
  searchModel->resetCrmFilter();
  // The try covers just the filter's attributes, so a COM error there still lets the search below
  // run. They are written after resetCrmFilter(), not before it.
  try {
    if (MSXML2::IXMLDOMDocument2Ptr filter = searchModel->getCrmFilter())
      if (MSXML2::IXMLDOMElementPtr contact = filter->selectSingleNode("/crm/contact")) {
        contact->setAttribute("type", _variant_t("person"));
        contact->setAttribute("file-as", _variant_t(item.fileAs.c_str()));
        contact->setAttribute("full-name", _variant_t(item.fullName.c_str()));
        contact->setAttribute("email", _variant_t(item.email1.c_str()));
        contact->setAttribute("company", _variant_t(item.companyName.c_str()));
        contact->setAttribute("job-title", _variant_t(item.jobTitle.c_str()));
      }
  } catch (const _com_error&) {
  }
  searchModel->setCrmEnabled(true);
  searchModel->setFeedsFilterEnabled(false);
  // Comes last, so that the query, mode and filters are in place when the search starts.
  searchModel->search();
  return 0;
}
