/*
 * Loads the broker's server list as XML into one shared instance and counts the servers in it.
 */
#include "visualview/host/roster.h"

#include "broker/qorlumora.h"
#include "platform/com/com.h"

namespace {

CRosterDocument* g_roster = nullptr;

}  // namespace

CRosterDocument::CRosterDocument() {
  document_ = MSXML2::createDOMDocument(true);
  try {
    document_->setProperty("SelectionLanguage", "XPath");
    IRosterPtr roster;
    // A failure here or in the next call leaves the document without a root, and countServers then
    // gives 0.
    ComCheck(roster.CreateInstance(CLSID_Roster, nullptr, CLSCTX_ALL));
    BSTR xml;
    ComCheck(roster->get_xml(&xml));
    document_->loadXML(xml);
  } catch (const _com_error&) {
    // Without the broker the roster stays empty.
  }
}

CRosterDocument* CRosterDocument::get() {
  if (!g_roster) g_roster = new CRosterDocument();
  return g_roster;
}

void CRosterDocument::release() {
  // Deleting null does nothing, so this may be called before any get.
  delete g_roster;
  g_roster = nullptr;
}

int CRosterDocument::countServers() const {
  try {
    if (!document_) return 0;
    MSXML2::IXMLDOMElementPtr root = document_->get_documentElement();
    if (!root) return 0;
    return static_cast<int>(root->selectNodes(".//server")->get_length());
  } catch (const _com_error&) {
    return 0;
  }
}
