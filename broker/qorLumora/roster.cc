/*
 * Keeps the user's server list as one XML document in memory and answers lookups by name, position
 * and client key from it. The list comes from the user's settings, or from a built-in template
 * when the stored text does not parse, and is read again when the settings file's stamp differs.
 * An edit marks it changed, which stops that re-reading until a save writes it back, provided the
 * stored text is still the one that was read. CRoster is the COM face over the module's
 * CRosterAdmin; its client-data methods hold that object's recursive lock while they work on the
 * tree.
 */
#include "broker/qorLumora/roster.h"

#include "broker/qorLumora/kitchen.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <cstdlib>
#include <random>

namespace qorlumora {

namespace {

// The child element of `parent` named `name`, compared in code.
MSXML2::IXMLDOMElementPtr childNamed(const MSXML2::IXMLDOMNodePtr& parent, const std::string& name) {
  // Looks at direct children only and returns the first match. Since the name never becomes part
  // of an XPath expression, quotes in it need no escaping.
  for (MSXML2::IXMLDOMNodePtr child = parent->get_firstChild(); child;
       child = child->get_nextSibling())
    if (child->get_nodeType() == MSXML2::NODE_ELEMENT && child->get_nodeName() == name)
      return child;
  return nullptr;
}

// Seven lower-case letters from the system's random source.
std::string newPassword() {
  std::string password;
  std::random_device random;
  // Both ends are inclusive. The type is int because the standard does not allow char for this
  // distribution, hence the cast below.
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int i = 0; i < 7; ++i) password += char(letter(random));
  return password;
}

// The stored "servers" section; empty text when the user has none.
HRESULT readStoredServers(std::string* text) {
  IPropertiesPtr settings;
  HRESULT hr = settings.CreateInstance(CLSID_Properties);
  if (FAILED(hr)) return hr;
  BSTR stored;
  hr = settings->getSectionXML("servers", &stored);
  // A user who has never had a server list has no section.
  if (hr == DISP_E_TYPEMISMATCH) {
    stored.clear();
    hr = S_OK;
  }
  if (SUCCEEDED(hr)) *text = stored;
  return hr;
}

// The stored list and the stamp of "user.xml" it goes with.
HRESULT readStoredServers(std::string* text, FileStamp* stamp) {
  // The stamp is taken before and after the read. If the file was written in between, or the stamp
  // is not settled relative to the start of the read, the default stamp is returned instead, so
  // that refresh does not trust a stamp that may belong to other text.
  const std::string path = userSettingsPath();
  const FileStamp before = stampOf(path);
  timespec started;
  clock_gettime(CLOCK_REALTIME, &started);
  HRESULT hr = readStoredServers(text);
  *stamp = SUCCEEDED(hr) && stampOf(path) == before && stampIsSettled(before, started)
               ? before
               : FileStamp{};
  return hr;
}

}  // namespace

// Starts over with a new document, so callers still holding the previous one are not disturbed.
HRESULT CRosterAdmin::load() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  loaded_ = false;
  storedText_.reset();
  readStamp_ = {};
  try {
    document_ = MSXML2::createDOMDocument(true);
    document_->setProperty("SelectionLanguage", "XPath");
    std::string text;
    FileStamp stamp;
    HRESULT hr = readStoredServers(&text, &stamp);
    // On this path loaded_ stays false, which keeps save from overwriting a list that could not be
    // read.
    if (FAILED(hr)) return hr;
    // The template serves a user without a list.
    hr = loadText(text);
    // These two are set only now because loadText clears storedText_. They record what was stored,
    // even when the template took its place in the document.
    if (SUCCEEDED(hr)) {
      storedText_ = text;
      readStamp_ = stamp;
    }
    return hr;
  } catch (...) {
    return resultOfCurrentException();
  }
}

// Picks up a list changed in the settings by someone else. Does nothing while there are unsaved
// changes, which a re-read would discard, and keeps the current list on failure.
void CRosterAdmin::refresh() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!loaded_ || changed_ || !storedText_) return;
  if (stampOf(userSettingsPath()) == readStamp_) return;
  try {
    std::string text;
    FileStamp stamp;
    if (FAILED(readStoredServers(&text, &stamp))) return;
    // A file can get a new stamp without its servers changing; then only the stamp is updated and
    // the document stays.
    if (text != *storedText_) {
      // Orders under way keep the document they hold.
      MSXML2::IXMLDOMDocument2Ptr kept = document_;
      const std::optional<std::string> keptText = storedText_;
      // With no document set, loadText creates a new one instead of parsing into the one that
      // orders may be using.
      document_ = nullptr;
      // loadText has already reset the flags and the stored text, so all of them are put back
      // along with the document. changed_ was false on entry, or this point would not have been
      // reached.
      if (FAILED(loadText(text))) {
        document_ = kept;
        storedText_ = keptText;
        loaded_ = true;
        changed_ = false;
        return;
      }
      storedText_ = text;
    }
    readStamp_ = stamp;
  } catch (...) {
  }
}

// Parses into the current document, creating it if needed. Callers that want the old content
// preserved must clear document_ first, and must set storedText_ afterwards.
HRESULT CRosterAdmin::loadText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  loaded_ = false;
  changed_ = false;
  storedText_.reset();
  try {
    if (!document_) {
      document_ = MSXML2::createDOMDocument(true);
      document_->setProperty("SelectionLanguage", "XPath");
    }
    // Empty text is not well-formed XML, so a user without a list ends up in this branch, as does
    // one whose stored text is damaged.
    if (document_->loadXML(text) != VARIANT_TRUE) {
      if (document_->loadXML(loadResourceText("SERVERS.XML")) != VARIANT_TRUE) return E_FAIL;
      // The program carries no password: the template's server gets one of its own.
      if (MSXML2::IXMLDOMNodePtr password = document_->selectSingleNode("//server/password"))
        password->put_text(newPassword());
      // Kept, so that the password stays the same from one run to the next.
      changed_ = true;
    }
    loaded_ = true;
    return S_OK;
  } catch (...) {
    return resultOfCurrentException();
  }
}

// Writes the list back if it was loaded and changed, then drops it in every case except when there
// is no document. Lookups afterwards find nothing until the next load. Failures are only logged.
void CRosterAdmin::save() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CSimpleLogger log("LMR", true, true);
  if (!document_) return;
  if (!loaded_) log.write("The server list was not loaded; the stored list is left as it is.\n");
  if (loaded_ && changed_) {
    try {
      std::string stored;
      // A failed read throws here and so skips the write: without the current stored text there is
      // no telling whether it would overwrite another program's change.
      if (storedText_) ComCheck(readStoredServers(&stored));
      if (storedText_ && stored != *storedText_) {
        log.write("The stored server list changed since it was read; it is left as it is.\n");
      } else {
        std::string text = "<servers>";
        // Servers with storage 'jabber' are left out of the stored list. The not(@storage) part is
        // needed because in XPath a comparison with a missing attribute is false, even with !=, so
        // servers without the attribute would be lost.
        MSXML2::IXMLDOMNodeListPtr servers =
            document_->selectNodes("/servers/server[not( @storage ) or @storage != 'jabber']");
        for (long i = 0; i < servers->get_length(); ++i) text += servers->get_item(i)->get_xml();
        text += "</servers>";
        IPropertiesPtr settings;
        ComCheck(settings.CreateInstance(CLSID_Properties));
        ComCheck(settings->setSectionXML("servers", text));
      }
    } catch (const _com_error& e) {
      log.write("Saving the server list failed: ");
      log.write(e);
    } catch (...) {
      log.write("Saving the server list failed.\n");
    }
  }
  document_ = nullptr;
  loaded_ = false;
  changed_ = false;
  storedText_.reset();
}

// Needed after any edit of the document; otherwise save skips it and refresh may replace it.
void CRosterAdmin::markChanged() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  changed_ = true;
}

// The lock covers only fetching the pointer. The caller's reference keeps the document alive even
// if a refresh or save replaces it, but edits need lock() held around them.
MSXML2::IXMLDOMDocument2Ptr CRosterAdmin::document() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return document_;
}

// Returns the first server whose name matches exactly, case included, or null when there is no
// list or no match.
MSXML2::IXMLDOMElementPtr CRosterAdmin::server(const std::string& name) const {
  MSXML2::IXMLDOMDocument2Ptr document = this->document();
  if (!document) return nullptr;
  MSXML2::IXMLDOMNodeListPtr servers = document->selectNodes("//server");
  for (long i = 0; i < servers->get_length(); ++i) {
    MSXML2::IXMLDOMNodePtr server = servers->get_item(i);
    MSXML2::IXMLDOMElementPtr nameElement = childNamed(server, "name");
    if (nameElement && nameElement->get_text() == name) return server;
  }
  return nullptr;
}

// Throws E_FAIL when no server is marked as default, so callers need a handler.
std::string CRosterAdmin::getDefaultServerName() {
  MSXML2::IXMLDOMDocument2Ptr document = this->document();
  MSXML2::IXMLDOMNodePtr name =
      document ? document->selectSingleNode("//server[@default='true']/name") : nullptr;
  if (!name) ComThrow(E_FAIL);
  return name->get_text();
}

// False also for an unknown server or one without a soap/ip element; callers that must tell these
// apart check server() first.
bool CRosterAdmin::isLocalServer(const std::string& name) {
  MSXML2::IXMLDOMElementPtr found = server(name);
  if (!found) return false;
  MSXML2::IXMLDOMNodePtr ip = found->selectSingleNode("soap/ip");
  return ip && isLocalHost(ip->get_text());
}

tagServerType CRosterAdmin::getServerType(const std::string& name) {
  MSXML2::IXMLDOMElementPtr found = server(name);
  if (!found) return ST_UNKNOWN;
  _variant_t protocol = found->getAttribute("protocol");
  // Only the exact value "com" gives ST_COMSERVER. A missing attribute or another protocol, such
  // as "jabber", counts as ST_HTTPSERVER.
  return protocol.vt == VT_BSTR && protocol.bstrVal == "com" ? ST_COMSERVER : ST_HTTPSERVER;
}

}  // namespace qorlumora

using qorlumora::_Module;

// A missing list or a failed query reads as length 0, with S_OK.
HRESULT CRoster::get_length(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 0;
  try {
    if (MSXML2::IXMLDOMDocument2Ptr document = _Module.roster().document())
      *pVal = document->selectNodes("/servers/server")->get_length();
  } catch (...) {
  }
  return S_OK;
}

// A string index is a name, anything else a position counted from 1. Thus the string "2" looks for
// a server named 2, while the number 2 gives the second server.
HRESULT CRoster::Item(VARIANT index, IKitchen** kitchen) {
  if (!kitchen) return E_POINTER;
  *kitchen = nullptr;
  try {
    MSXML2::IXMLDOMDocument2Ptr document = _Module.roster().document();
    MSXML2::IXMLDOMElementPtr root = document ? document->get_documentElement() : nullptr;
    if (!root) return E_INVALIDARG;
    MSXML2::IXMLDOMNodeListPtr servers = root->selectNodes("server");
    MSXML2::IXMLDOMNodePtr found;
    if (index.vt == VT_BSTR) {
      for (long i = 0; i < servers->get_length() && !found; ++i) {
        MSXML2::IXMLDOMElementPtr name = qorlumora::childNamed(servers->get_item(i), "name");
        if (name && name->get_text() == index.bstrVal) found = servers->get_item(i);
      }
    } else {
      _variant_t position(index);
      if (FAILED(VariantChangeType(&position, &position, 0, VT_BSTR))) return E_INVALIDARG;
      char* end = nullptr;
      const long n = std::strtol(position.bstrVal.c_str(), &end, 10);
      // The whole text must be a number: 2.5 stops after the 2 and is refused. Positions outside 1
      // to the length, such as 0, leave found null and are refused below.
      if (end == position.bstrVal.c_str() || *end) return E_INVALIDARG;
      if (n >= 1 && n <= servers->get_length()) found = servers->get_item(n - 1);
    }
    if (!found) return E_INVALIDARG;
    // The kitchen is built from the element's text, so later edits to the list do not reach it.
    return qorlumora::makeKitchen(found->get_xml(), kitchen);
  } catch (...) {
    return E_INVALIDARG;
  }
}

HRESULT CRoster::Add(IKitchen*) { return E_NOTIMPL; }
HRESULT CRoster::Remove(VARIANT) { return E_NOTIMPL; }

HRESULT CRoster::getClientXML(BSTR server, BSTR clientKey, BSTR* clientXML) {
  if (!clientXML) return E_POINTER;
  clientXML->clear();
  try {
    // Held over the whole walk so that setClientXML cannot replace the entry meanwhile. The
    // lookups lock again inside, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> hold(_Module.roster().lock());
    MSXML2::IXMLDOMElementPtr found = _Module.roster().server(server);
    MSXML2::IXMLDOMElementPtr store = found ? qorlumora::childNamed(found, "client-xml") : nullptr;
    MSXML2::IXMLDOMElementPtr key = store ? qorlumora::childNamed(store, clientKey) : nullptr;
    // An unknown server, no client-xml or no such key all give empty text with S_OK.
    if (!key) return S_OK;
    // Text and comments before the stored root are skipped; only the first element is returned.
    for (MSXML2::IXMLDOMNodePtr child = key->get_firstChild(); child;
         child = child->get_nextSibling())
      if (child->get_nodeType() == MSXML2::NODE_ELEMENT) {
        *clientXML = child->get_xml();
        break;
      }
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CRoster::setClientXML(BSTR server, BSTR clientKey, BSTR clientXML) {
  try {
    // Parsed and checked before anything of the old entry is touched.
    MSXML2::IXMLDOMDocument2Ptr client = MSXML2::createDOMDocument(true);
    if (client->loadXML(clientXML) != VARIANT_TRUE) {
      MSXML2::IXMLDOMParseErrorPtr error = client->get_parseError();
      return ComReportError(error->errorCode ? error->errorCode : E_FAIL, error->reason);
    }
    std::lock_guard<std::recursive_mutex> hold(_Module.roster().lock());
    MSXML2::IXMLDOMDocument2Ptr document = _Module.roster().document();
    MSXML2::IXMLDOMElementPtr found = _Module.roster().server(server);
    if (!document || !found) return ComReportError(E_FAIL, "No server of that name");
    // The new entry is completed before it is linked into the list, so a failure up to here leaves
    // the old one in place.
    MSXML2::IXMLDOMElementPtr entry = document->createElement(clientKey);
    entry->appendChild(client->get_documentElement());
    MSXML2::IXMLDOMElementPtr store = qorlumora::childNamed(found, "client-xml");
    if (!store) {
      store = document->createElement("client-xml");
      found->appendChild(store);
    }
    // Replacing keeps one entry per key, which matters because getClientXML reads only the first.
    if (MSXML2::IXMLDOMElementPtr old = qorlumora::childNamed(store, clientKey))
      store->replaceChild(entry, old);
    else
      store->appendChild(entry);
    _Module.roster().markChanged();
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CRoster::get_xml(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  pVal->clear();
  try {
    MSXML2::IXMLDOMDocument2Ptr document = _Module.roster().document();
    if (!document || !document->get_documentElement()) return S_OK;
    // Page script reads this, and no reader needs the servers' passwords:
    // the chefs add the credentials themselves.
    MSXML2::IXMLDOMDocument2Ptr copy = MSXML2::createDOMDocument(true);
    copy->setProperty("SelectionLanguage", "XPath");
    // The result is assigned only after the passwords are removed, so a failure on the way returns
    // empty text, not the full list.
    if (copy->loadXML(document->get_xml()) != VARIANT_TRUE) return S_OK;
    MSXML2::IXMLDOMNodeListPtr passwords = copy->selectNodes("//server/password");
    for (long i = 0; i < passwords->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr password = passwords->get_item(i);
      password->get_parentNode()->removeChild(password);
    }
    *pVal = copy->get_xml();
  } catch (...) {
  }
  return S_OK;
}

HRESULT CRoster::getDefaultServerName(BSTR* serverName) {
  if (!serverName) return E_POINTER;
  try {
    *serverName = _Module.roster().getDefaultServerName();
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CRoster::isLocalServer(BSTR serverName, VARIANT_BOOL* isLocal) {
  if (!isLocal) return E_POINTER;
  *isLocal = VARIANT_FALSE;
  try {
    // Checked first so that an unknown name gives an error and not a plain VARIANT_FALSE.
    if (!_Module.roster().server(serverName)) return E_POINTER;
    *isLocal = _Module.roster().isLocalServer(serverName) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

// Without a default server the name lookup throws, and the handler turns that into the returned
// error.
HRESULT CRoster::getDefaultServerType(tagServerType* serverType) {
  if (!serverType) return E_POINTER;
  try {
    *serverType = _Module.roster().getServerType(_Module.roster().getDefaultServerName());
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}
