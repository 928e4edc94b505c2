/*
 * Lets COM clients control the index by catalog kind, read its scopes, counts and document paths,
 * write selected registry values and stop the system's services. Catalog operations turn a kind
 * into the configured catalog name and act through a CCIUtility built around the shared admin_,
 * which FinalConstruct obtains once. Work that may throw runs inside guarded, which turns COM and
 * product exceptions into HRESULTs. Registry writes and service stops are first checked against
 * fixed lists, so extending either means changing those lists.
 */
#include "indexsvc/qorLumoraSvc/indexeraccessor.h"

#include "catalog/ciutility.h"
#include "platform/db/ado.h"
#include "platform/index/ciquery.h"
#include "platform/index/client.h"
#include "platform/win/registry.h"

#include <gio/gio.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

namespace qorlumorasvc {

namespace {

// The kinds CATTYPE_ALL stands for, in the order they are visited.
constexpr tagCatalogType kAllKinds[] = {CATTYPE_LOCAL, CATTYPE_EMAIL, CATTYPE_FEEDS, CATTYPE_PIM,
                                        CATTYPE_NET};

// The texts are those of the catalog-type attribute in the settings. A kind that names no single
// catalog, such as CATTYPE_ALL, gives null.
const char* kindText(tagCatalogType type) {
  switch (type) {
    case CATTYPE_LOCAL: return "local";
    case CATTYPE_EMAIL: return "email";
    case CATTYPE_FEEDS: return "feeds";
    case CATTYPE_NET: return "net";
    case CATTYPE_PIM: return "pim";
    default: return nullptr;
  }
}

// Anything that does not convert to a 16-bit integer gives a multiplier of 10 instead of an error,
// so callers may leave the argument out.
int waitOf(const VARIANT& waitMultiplier) {
  VARIANT converted;
  if (FAILED(VariantChangeType(&converted, &waitMultiplier, 0, VT_I2))) return 10;
  return converted.iVal;
}

// Registry roots regWrite may write below, as key-name components.
const std::vector<std::vector<std::string>> kWritableRoots = {
    {"System", "CurrentControlSet", "Control", "ContentIndex"},
    {"Software", "QOR", "Lumora"},
};

// Empty parts are kept so that registryWriteAllowed can see them: "A\B" gives A and B, "A\" gives
// A and an empty part, and an empty path gives one empty part. The result therefore has at least
// one element.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('\\', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                  : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Registry names ignore case. The comparison stops at a null character, so registryWriteAllowed
// has to refuse parts that contain one before it comes here.
bool sameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Looks the name up in the settings on each call, so a changed configuration takes effect without
// a restart. The kind can be put into the XPath text directly because it is one of kindText's
// fixed words. A kind without a text is thrown as E_INVALIDARG.
std::string catalogNameOf(tagCatalogType type) {
  const char* kind = kindText(type);
  if (!kind) _com_issue_errorex(E_INVALIDARG, "No catalog is of that kind.");
  IqorPropertiesPtr settings = createSystemProperties();
  VARIANT name;
  ComCheck(settings->getXPath(
      std::string("/*/CIS/catalogs/catalog[@catalog-type='") + kind + "']/@catalog-name",
      vtMissing, &name));
  return _bstr_t(name).str();
}

// Decides by whole components, so a key whose name merely begins like a permitted root does not
// match. Under kWritableRoots the root and everything below it may be written. The extension keys
// must have exactly four parts, and for them deletion is judged like writing.
bool registryWriteAllowed(const std::string& keyPath, bool deletingKey) {
  const std::vector<std::string> parts = components(keyPath);
  // "A\\B" or a trailing backslash inside the key path names nothing sound.
  for (const std::string& part : parts)
    if (part.empty() || part.find('\0') != std::string::npos) return false;
  auto under = [&](const std::vector<std::string>& root) {
    if (parts.size() < root.size()) return false;
    for (size_t i = 0; i < root.size(); ++i)
      if (!sameName(parts[i], root[i])) return false;
    // A root may be written but not deleted itself. System\CurrentControlSet\Control\ContentIndex
    // has four parts, as many as its root, so deleting it is refused; a key below it has five or
    // more and passes.
    return !deletingKey || parts.size() > root.size();
  };
  for (const auto& root : kWritableRoots)
    if (under(root)) return true;
  // Of the classes: the persistent handler and the thumbnailer of a file
  // extension, as the document type manager sets them.
  if (parts.size() == 4 && sameName(parts[0], "Software") && sameName(parts[1], "Classes") &&
      parts[2].size() > 1 && parts[2][0] == '.' &&
      (sameName(parts[3], "PersistentHandler") || sameName(parts[3], "QORThumbnail")))
    return true;
  // Refused here are, for instance, Software\Classes\.txt with its three parts, and any key below
  // its PersistentHandler, which has five.
  return false;
}

}  // namespace qorlumorasvc

using namespace qorlumorasvc;

namespace {

// Wraps the body of a COM method so that these two exception families reach the client as an
// HRESULT. Other exception types are not caught here. Output values are mostly assigned as the
// last step of a body, so a failure leaves the caller's variable as it was.
template <class Body>
HRESULT guarded(Body&& body) {
  try {
    return body();
  } catch (const _com_error&) {
    return ComResultOfCurrentException();
  } catch (const CLumoraException& e) {
    // An exception's code is used only if it is a failing HRESULT. A code such as 5 is positive
    // and would look like success to the client, so E_FAIL takes its place.
    return ComReportError(e.getCode() && FAILED(HRESULT(e.getCode())) ? HRESULT(e.getCode()) : E_FAIL,
                          e.getMessage());
  }
}

// A count of the index as an unsigned number; "stopped" does not convert.
ULONG countOf(const std::string& text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = text;
  VARIANT converted;
  // The utility hands counts over as text: "128" becomes 128. A text that does not convert throws,
  // and guarded passes the conversion's error on.
  HRESULT hr = VariantChangeType(&converted, &v, 0, VT_UI4);
  if (FAILED(hr))
    _com_issue_errorex(hr, "The count is \"" + text + "\": the indexer is not running.");
  return converted.ulVal;
}

// The system's services and the programs behind them.
struct ServiceEntry {
  const char* name;
  const char* program;
};
// Clients ask by the first name, in any case; the second forms the bus name under which
// stopService looks for the running process.
constexpr ServiceEntry kServices[] = {
    {"cisvc", "ciservice"},
    {"qorLumoraSvc", "qorLumoraSvc"},
    {"QORTMonitor", "qorTMonitor"},
    {"qorMonitor", "qorMonitor"},
};

}  // namespace

HRESULT CIndexerAccessor::FinalConstruct() {
  // Without it every index call fails with E_POINTER.
  admin_.CreateInstance(CLSID_AdminIndexServer, nullptr, CLSCTX_ALL);
  // Creation succeeds even when the admin object could not be had, so methods that do not need it,
  // such as regWrite, stopService and pkQuery, remain usable.
  return S_OK;
}

// ---------------------------------------------------------------- the indexer

HRESULT CIndexerAccessor::startIndexer(VARIANT waitMultiplier) {
  return guarded([&] {
    CCIUtility(admin_).startCI(waitOf(waitMultiplier));
    return S_OK;
  });
}

HRESULT CIndexerAccessor::stopIndexer(VARIANT waitMultiplier) {
  return guarded([&] {
    CCIUtility(admin_).stopCI(waitOf(waitMultiplier));
    return S_OK;
  });
}

HRESULT CIndexerAccessor::isIndexerRunning(LONG* running) {
  // Checked outside guarded, since the body writes through the pointer.
  if (!running) return E_POINTER;
  return guarded([&] {
    *running = CCIUtility(admin_).isIndexerRunning() ? 1 : 0;
    return S_OK;
  });
}

// ---------------------------------------------------------------- catalogs

namespace {

// Runs `act` on the catalog of `type`, or on each of CATTYPE_ALL's; the
// first failure ends it.
template <class Act>
HRESULT forKinds(tagCatalogType type, Act&& act) {
  // Nothing is undone after a failure. If feeds fails under CATTYPE_ALL, local and email have
  // already been acted on, pim and net are not reached, and the client gets the error of feeds.
  return guarded([&] {
    if (type == CATTYPE_ALL) {
      for (tagCatalogType kind : qorlumorasvc::kAllKinds) act(catalogNameOf(kind));
      return S_OK;
    }
    // A kind without a catalog throws in catalogNameOf and so becomes E_INVALIDARG.
    act(catalogNameOf(type));
    return S_OK;
  });
}

}  // namespace

// The multiplier is converted once and applies to each catalog separately, so under CATTYPE_ALL
// the waits can add up. The three methods after this one work the same way.
HRESULT CIndexerAccessor::startCatalog(tagCatalogType type, VARIANT waitMultiplier) {
  const int wait = waitOf(waitMultiplier);
  return forKinds(type, [&](const std::string& name) { CCIUtility(admin_).startCatalog(name, wait); });
}

HRESULT CIndexerAccessor::stopCatalog(tagCatalogType type, VARIANT waitMultiplier) {
  const int wait = waitOf(waitMultiplier);
  return forKinds(type, [&](const std::string& name) { CCIUtility(admin_).stopCatalog(name, wait); });
}

HRESULT CIndexerAccessor::pauseCatalog(tagCatalogType type, VARIANT waitMultiplier) {
  const int wait = waitOf(waitMultiplier);
  return forKinds(type, [&](const std::string& name) { CCIUtility(admin_).pauseCatalog(name, wait); });
}

HRESULT CIndexerAccessor::continueCatalog(tagCatalogType type, VARIANT waitMultiplier) {
  const int wait = waitOf(waitMultiplier);
  return forKinds(type,
                  [&](const std::string& name) { CCIUtility(admin_).continueCatalog(name, wait); });
}

// Takes no wait argument. The housekeeping calls the method with CATTYPE_ALL, which merges the
// five kinds one after another.
HRESULT CIndexerAccessor::forceMerge(tagCatalogType type) {
  return forKinds(type, [&](const std::string& name) { CCIUtility(admin_).forceMerge(name); });
}

HRESULT CIndexerAccessor::rescanCatalogs(tagCatalogType type, VARIANT_BOOL full) {
  // Compared with VARIANT_TRUE itself, which is -1: a client that passes 1 gets a rescan that is
  // not full.
  const bool wholly = full == VARIANT_TRUE;
  return guarded([&] {
    auto rescan = [&](tagCatalogType kind) {
      // Feeds and PIM items are rescanned by their own monitors.
      if (kind != CATTYPE_LOCAL && kind != CATTYPE_EMAIL && kind != CATTYPE_NET) return;
      CCIUtility(admin_).rescanCatalog(catalogNameOf(kind), wholly);
    };
    // Of the five kinds visited, local, email and net reach the utility. Asking for feeds or PIM
    // alone likewise returns S_OK without doing anything.
    if (type == CATTYPE_ALL) {
      for (tagCatalogType kind : qorlumorasvc::kAllKinds) rescan(kind);
    } else if (type == CATTYPE_UNKNOWN) {
      // Needs a branch of its own, because the filter in rescan would pass over the unknown kind
      // silently and report success.
      _com_issue_errorex(E_INVALIDARG, "No catalog is of that kind.");
    } else {
      rescan(type);
    }
    return S_OK;
  });
}

namespace {

// CATTYPE_ALL: true only when every kind answers true, asking only while
// the answer is still true.
template <class Ask>
HRESULT stateOf(tagCatalogType type, LONG* answer, Ask&& ask) {
  if (!answer) return E_POINTER;
  if (type == CATTYPE_UNKNOWN) {
    *answer = 0;
    return ComReportError(E_INVALIDARG, "No catalog is of that kind.");
  }
  // The answer is written only after the questions succeeded; if one throws, the client gets the
  // error and its variable keeps the old value.
  return guarded([&] {
    bool result = true;
    if (type == CATTYPE_ALL) {
      // If local answers true and email false, the result is 0 and feeds, pim and net are not
      // asked.
      for (tagCatalogType kind : qorlumorasvc::kAllKinds)
        if (!(result = ask(catalogNameOf(kind)))) break;
    } else {
      result = ask(catalogNameOf(type));
    }
    *answer = result ? 1 : 0;
    return S_OK;
  });
}

}  // namespace

// The answer is 1 or 0. Under CATTYPE_ALL a 0 means that at least one catalog is not running, not
// that all are stopped.
HRESULT CIndexerAccessor::isCatalogRunning(tagCatalogType type, LONG* running) {
  return stateOf(type, running,
                 [&](const std::string& name) { return CCIUtility(admin_).isCatalogRunning(name); });
}

HRESULT CIndexerAccessor::isCatalogPaused(tagCatalogType type, LONG* paused) {
  return stateOf(type, paused,
                 [&](const std::string& name) { return CCIUtility(admin_).isCatalogPaused(name); });
}

HRESULT CIndexerAccessor::getCatalogName(tagCatalogType type, BSTR* catalogName) {
  if (!catalogName) return E_POINTER;
  if (type == CATTYPE_ALL) return ComReportError(E_INVALIDARG, "CATTYPE_ALL names no one catalog.");
  return guarded([&] {
    *catalogName = catalogNameOf(type);
    return S_OK;
  });
}

HRESULT CIndexerAccessor::get_indexerAdmin(IDispatch** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  // Without an admin object the result is still S_OK with a null pointer, so clients must test the
  // pointer. A pointer handed out carries a reference that the client releases.
  if (admin_) admin_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  return S_OK;
}

// ---------------------------------------------------------------- scopes

HRESULT CIndexerAccessor::getScopes(tagCatalogType type, BSTR* scopeXML) {
  if (!scopeXML) return E_POINTER;
  if (type == CATTYPE_ALL || type == CATTYPE_UNKNOWN)
    return ComReportError(E_INVALIDARG, "No one catalog is of that kind.");
  return guarded([&] {
    // The result has the form <scopes><scope path="/data/a" exclude="false"/></scopes>. It is
    // built through the DOM, not by joining strings, so characters in a path that are special in
    // XML are escaped.
    std::vector<CCatalogScope> scopes = CCIUtility(admin_).getScopes(catalogNameOf(type));
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
    document->loadXML("<scopes/>");
    MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
    for (const CCatalogScope& scope : scopes) {
      MSXML2::IXMLDOMElementPtr element = document->createElement("scope");
      element->setAttribute("path", _variant_t(scope.path));
      element->setAttribute("exclude", _variant_t(scope.exclude ? "true" : "false"));
      root->appendChild(element);
    }
    *scopeXML = document->get_xml();
    return S_OK;
  });
}

namespace {
// Folders are compared as the file system names them (exactly), with one
// trailing slash.
std::string folderForm(std::string path) {
  // Makes "/data/mail" and "/data/mail/" equal; an empty path becomes "/". Case and doubled
  // slashes are left alone.
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}
}  // namespace

HRESULT CIndexerAccessor::rescanScope(tagCatalogType type, BSTR path, VARIANT_BOOL full) {
  if (type == CATTYPE_ALL || type == CATTYPE_UNKNOWN)
    return ComReportError(E_INVALIDARG, "No one catalog is of that kind.");
  return guarded([&] {
    const std::string name = catalogNameOf(type);
    CCIUtility utility(admin_);
    // The path has to be one of the catalog's scopes. A folder further down inside a scope does
    // not match, and then nothing is rescanned and S_OK is returned.
    const std::string wanted = folderForm(path);
    for (const CCatalogScope& scope : utility.getScopes(name)) {
      if (folderForm(scope.path) != wanted) continue;
      // Passes the scope's own spelling rather than the client's, which may differ in the trailing
      // slash.
      utility.rescanScope(name, scope.path, full == VARIANT_TRUE);
      break;
    }
    return S_OK;
  });
}

// ---------------------------------------------------------------- primary keys

HRESULT CIndexerAccessor::pkQuery(BSTR* xml) {
  // Returns the paths of documents that carry a content type, one primary-key element each. Unlike
  // indexedPaths of the housekeeping, it leaves unmarked documents out.
  if (!xml) return E_POINTER;
  return guarded([&] {
    ADODB::_ConnectionPtr connection;
    ComCheck(connection.CreateInstance());
    connection->Open("provider=msidxs;", "", "", ADODB::adConnectUnspecified);
    connection->Execute(
        "SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE",
        nullptr, ADODB::adCmdUnspecified);

    MSXML2::IXMLDOMDocument2Ptr catalogs = MSXML2::createDOMDocument(true);
    catalogs->setProperty("SelectionLanguage", "XPath");
    catalogs->loadXML(_bstr_t(qorlumorasvc::systemSettings()->getXPath(
        "/*/CIS/catalogs", _variant_t("<catalogs/>"))));
    std::string sql = "SELECT PATH FROM (";
    // Tracks whether a TABLE term was written, since catalogs may be skipped: if the first of
    // three is missing, the second must still go without UNION ALL.
    bool first = true;
    MSXML2::IXMLDOMNodeListPtr list = catalogs->selectNodes("/catalogs/catalog");
    while (MSXML2::IXMLDOMElementPtr catalog = list->nextNode()) {
      const std::string name = _bstr_t(catalog->getAttribute("catalog-name")).str();
      // A configured kind whose catalog was never made has no documents;
      // naming it would fail the whole query.
      if (!ci::config::findCatalog(name)) continue;
      // A name is written between double quotes: one that holds any would
      // change the statement.
      if (name.find('"') != std::string::npos)
        _com_issue_errorex(E_INVALIDARG, "A catalog name holds a double quote: " + name);
      if (!first) sql += " UNION ALL";
      first = false;
      sql += " TABLE \"" + name + "\"..SCOPE()";
    }
    sql += ") WHERE (LUMORA_CONTENT_TYPE IS NOT NULL)";

    ADODB::_RecordsetPtr rows;
    ComCheck(rows.CreateInstance());
    rows->Open(sql, connection, ADODB::adOpenStatic, ADODB::adLockOptimistic, ADODB::adCmdText);
    MSXML2::IXMLDOMDocument2Ptr keys = MSXML2::createDOMDocument(true);
    keys->loadXML("<index-primary-keys/>");
    MSXML2::IXMLDOMElementPtr root = keys->get_documentElement();
    // MoveFirst is an error on an empty record set, so an empty index skips this and yields the
    // bare root element.
    if (!rows->EndOfFile) {
      rows->MoveFirst();
      for (; !rows->EndOfFile; rows->MoveNext()) {
        MSXML2::IXMLDOMElementPtr key = keys->createElement("primary-key");
        key->put_text(_bstr_t(_variant_t(rows->Fields->GetItem("PATH")->Value)));
        root->appendChild(key);
      }
    }
    *xml = keys->get_xml();
    return S_OK;
  });
}

// ---------------------------------------------------------------- registry

HRESULT CIndexerAccessor::regWrite(BSTR name, VARIANT value) {
  const std::string text = name;
  // The last backslash divides key from value: "Software\QOR\Lumora\Size" is the value Size of the
  // key Software\QOR\Lumora. A trailing backslash leaves the value name empty, which means the
  // key's default value or, without a value to write, the key itself. A name without a backslash
  // has an empty key path and is refused.
  const size_t slash = text.rfind('\\');
  const std::string keyPath = slash == std::string::npos ? std::string() : text.substr(0, slash);
  const std::string valueName = slash == std::string::npos ? text : text.substr(slash + 1);
  // This is how COM passes an omitted optional argument; here it asks for deletion. A key is meant
  // only if the value name is empty too.
  const bool missing = value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND;
  const bool deletingKey = missing && valueName.empty();
  // Must come before the key is opened, because opening creates a key that does not exist.
  if (!qorlumorasvc::registryWriteAllowed(keyPath, deletingKey)) {
    qorlumorasvc::_Module.logger.write("regWrite refused for " + text + "\n");
    return ComReportError(E_ACCESSDENIED,
                          "The indexing service writes only the content index's and the "
                          "product's registry keys: " + text);
  }

  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return ComReportError(E_INVALIDARG, "The key cannot be opened: " + keyPath);
  struct Closer {
    HKEY key;
    ~Closer() { RegCloseKey(key); }
  } closer{key};

  if (missing) {
    if (!valueName.empty()) {
      // The result of a deletion is not examined, here or for a key below: deleting something that
      // does not exist also returns S_OK.
      RegDeleteValueW(key, valueName.c_str());
    } else {
      // The handle is closed before the tree is deleted and then cleared in closer, whose
      // destructor would otherwise close the same handle again.
      RegCloseKey(key);
      closer.key = nullptr;
      SHDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
    }
    return S_OK;
  }
  LSTATUS status = ERROR_SUCCESS;
  if (value.vt == VT_BSTR) {
    // The length includes the terminating zero that registry strings carry: "abc" is written as 4
    // bytes.
    status = RegSetValueExW(key, valueName.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.bstrVal.c_str()),
                            DWORD(value.bstrVal.size() + 1));
  } else if (value.vt == VT_R8 || value.vt == VT_DATE) {
    // Both types hold a double. The registry has no type for one, so its 8 bytes are stored as
    // binary in the machine's own byte order, and a reader must take them back the same way.
    const double number = value.vt == VT_R8 ? value.dblVal : value.date;
    status = RegSetValueExW(key, valueName.c_str(), 0, REG_BINARY,
                            reinterpret_cast<const BYTE*>(&number), sizeof number);
  } else {
    VARIANT converted;
    // Every other type goes through a conversion to an unsigned 32-bit number; if that fails, no
    // value is written.
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_UI4)))
      return ComReportError(E_INVALIDARG, "The value is no 32-bit number: " + text);
    const DWORD number = converted.ulVal;
    status = RegSetValueExW(key, valueName.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  if (status != ERROR_SUCCESS)
    return ComReportError(E_INVALIDARG, "The value cannot be written: " + text);
  return S_OK;
}

// ---------------------------------------------------------------- services

HRESULT CIndexerAccessor::stopService(BSTR service) {
  // Only services of the table can be stopped. The result is S_OK when a stop was requested and
  // S_FALSE when there was nothing to stop or the signal could not be sent.
  const ServiceEntry* entry = nullptr;
  for (const ServiceEntry& candidate : kServices)
    if (strcasecmp(candidate.name, service.c_str()) == 0) entry = &candidate;
  if (!entry) return ComReportError(E_INVALIDARG, "Not a service of this system: " + service);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return ComReportError(E_FAIL, "No session bus");
  }
  // Gives back the reference to the bus on each of the returns below.
  struct Unref {
    GDBusConnection* bus;
    ~Unref() { g_object_unref(bus); }
  } unref{bus};
  const std::string busName = std::string("com.brevimark.Lumora.") + entry->program;
  // Asks the bus which process owns the program's name. The flag keeps the question from starting
  // the service it is about to stop.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  // No owner: the service is not running.
  if (!reply) return S_FALSE;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  // The indexer is asked to stop through its own client interface instead of by a signal; for it
  // the process lookup only served to show that it is running.
  if (std::strcmp(entry->program, "ciservice") == 0) {
    try {
      ci::client::stopIndexer();
      return S_OK;
    } catch (const std::exception& e) {
      return ComReportError(E_FAIL, e.what());
    }
  }
  // The program ends in order on SIGTERM, as a stopped service does.
  if (pid == 0 || ::kill(pid_t(pid), SIGTERM) != 0) return S_FALSE;
  return S_OK;
}

// ---------------------------------------------------------------- states and counts

HRESULT CIndexerAccessor::getCatalogState(BSTR catalog, BSTR machine, ULONG* state) {
  if (!state) return E_POINTER;
  DWORD value = 0;
  // Despite its name the function only reads here, as CICAT_GET_STATE asks for the state without
  // changing it. The output is set only on success.
  HRESULT hr = SetCatalogState(catalog.c_str(), machine.c_str(), CICAT_GET_STATE, &value);
  if (SUCCEEDED(hr)) *state = value;
  return hr;
}

HRESULT CIndexerAccessor::getCatalogStatus(BSTR catalog, BSTR machine, ULONG* status) {
  if (!status) return E_POINTER;
  CI_STATE info;
  std::memset(&info, 0, sizeof info);
  // CIState reads the size to learn how much of the structure it may fill, so it must be set after
  // the clearing and before the call.
  info.cbStruct = sizeof info;
  HRESULT hr = CIState(catalog.c_str(), machine.c_str(), &info);
  if (SUCCEEDED(hr)) *status = info.eState;
  return hr;
}

// The machine argument is accepted but unnamed and unused, here and in the next two methods. While
// the indexer is stopped the count is not a number, and the client gets a failure instead of a 0
// that would look like an empty catalog.
HRESULT CIndexerAccessor::getCatalogTotalCount(BSTR catalog, BSTR, ULONG* total) {
  if (!total) return E_POINTER;
  return guarded([&] {
    *total = countOf(CCIUtility(admin_).getTotalDocumentCount(catalog));
    return S_OK;
  });
}

// Counts the documents still waiting to be filtered. The housekeeping compares this number between
// visits to recognise a stalled catalog.
HRESULT CIndexerAccessor::getCatalogToIndexCount(BSTR catalog, BSTR, ULONG* toIndex) {
  if (!toIndex) return E_POINTER;
  return guarded([&] {
    *toIndex = countOf(CCIUtility(admin_).getDocumentsToFilter(catalog));
    return S_OK;
  });
}

HRESULT CIndexerAccessor::getCatalogDeferredCount(BSTR catalog, BSTR, ULONG* deferred) {
  if (!deferred) return E_POINTER;
  return guarded([&] {
    *deferred = countOf(CCIUtility(admin_).getDeferredCount(catalog));
    return S_OK;
  });
}
