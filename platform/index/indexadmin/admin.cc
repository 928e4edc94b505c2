/*
 * Implements the COM administration objects of the content index as a thin layer over ci::client.
 * CAdminIndexServer hands out CCatAdm objects and these hand out CScopeAdm objects; they hold just
 * names and paths, and settings and states are fetched again when asked for. Errors thrown below
 * are turned into HRESULTs by guarded(). Enumeration works on a snapshot kept in the object:
 * FindFirst fills it, FindNext moves the position and Get makes an object for the current entry,
 * with ObjectLock guarding list and position.
 */
#include "platform/index/indexadmin/admin.h"

#include "platform/com/registration.h"
#include "platform/index/client.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace indexadmin {

namespace {

// Runs `body`; a failure becomes the method's HRESULT with its description.
template <class F>
HRESULT guarded(F&& body) {
  // No exception may leave a COM method. A ci::Error keeps its own HRESULT and text; anything else
  // is mapped by ComResultOfCurrentException.
  try {
    body();
    return S_OK;
  } catch (const ci::Error& e) {
    return ComReportError(e.hr(), e.what());
  } catch (...) {
    return ComResultOfCurrentException();
  }
}

VARIANT_BOOL boolean(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// Counts travel as 32-bit numbers: a count above that is shown as the largest.
LONG count(uint32_t n) { return n > 0x7FFFFFFFu ? LONG(0x7FFFFFFF) : LONG(n); }

// The result carries the name as first written, which can differ in case from the one asked for.
ci::config::CatalogInfo requireCatalog(const std::string& name) {
  auto info = ci::config::findCatalog(name);
  if (!info) throw ci::Error(ci::CI_E_CATALOG_NOT_FOUND, "No catalog named \"" + name + "\"");
  return *info;
}

// An optional text argument: missing, empty or null means none.
std::string optionalText(const VARIANT& v) {
  // VT_ERROR is how automation callers pass an optional argument they left out.
  if (v.vt == VT_ERROR || v.vt == VT_EMPTY || v.vt == VT_NULL) return {};
  VARIANT text;
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)))
    throw ci::Error(DISP_E_TYPEMISMATCH, "The logon name is not text");
  return text.bstrVal;
}

template <class T>
HRESULT createObject(IDispatch** object, CComObject<T>** made) {
  if (!object) return E_POINTER;
  *object = nullptr;
  CComObject<T>* p = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  *made = p;
  // This reference is the caller's, handed over through *object. The pointer in *made is only
  // borrowed, so that a create() method can fill in the fields before its caller sees the object.
  p->AddRef();
  *object = static_cast<IDispatch*>(p);
  return S_OK;
}

// The Exec line of ciservice's bus activation file: what the autostart
// entry runs, so that both start the same registered program.
std::string registeredExec() {
  // A file that cannot be opened yields no lines, so it ends in the same "not registered" error as
  // a file without an Exec line.
  std::ifstream in(com::activationFilePath("ciservice"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  throw ci::Error(HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST),
                  "The indexer is not registered (run ciservice -RegServer)");
}

void writeAutostart() {
  const std::string path = autostartFilePath();
  // registeredExec() throws before the folder or file is touched, so an unregistered indexer
  // leaves no autostart entry behind.
  const std::string text = "[Desktop Entry]\nType=Application\nName=Lumora content index\nExec=" +
                           registeredExec() + "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  gchar* folder = g_path_get_dirname(path.c_str());
  int made = g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  GError* error = nullptr;
  // When the folder could not be made, the write is not tried and error stays null; the message
  // then falls back to the folder text.
  if (made != 0 || !g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), &error)) {
    std::string why = error ? error->message : "cannot create its folder";
    g_clear_error(&error);
    throw ci::Error(E_FAIL, "Cannot write " + path + ": " + why);
  }
}

void removeAutostart() {
  const std::string path = autostartFilePath();
  // A file that is already gone counts as removed, so disabling twice succeeds.
  if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
    throw ci::Error(E_FAIL, "Cannot remove " + path);
}

}  // namespace

std::string autostartFilePath() {
  return std::string(g_get_user_config_dir()) + "/autostart/" + ci::kBusName + ".desktop";
}

// ---------------------------------------------------------------- IScopeAdm

HRESULT CScopeAdm::create(const std::string& catalog, const std::string& path,
                          IDispatch** object) {
  // The scope is not looked up here. An object for a path the catalog lacks is still made, and
  // reading its settings then fails in current().
  CComObject<CScopeAdm>* made = nullptr;
  HRESULT hr = createObject(object, &made);
  if (SUCCEEDED(hr)) {
    made->catalog_ = catalog;
    made->path_ = path;
  }
  return hr;
}

// Reads the catalog's scopes anew on each call, so changes made elsewhere show up and a scope
// removed meanwhile gives CI_E_SCOPE_NOT_FOUND. Paths must match exactly, which is why path_ has
// to be in normalized form.
ci::config::ScopeInfo CScopeAdm::current() {
  for (const ci::config::ScopeInfo& s : ci::client::scopes(catalog_))
    if (s.path == path_) return s;
  throw ci::Error(ci::CI_E_SCOPE_NOT_FOUND,
                  "The catalog \"" + catalog_ + "\" has no scope " + path_);
}

HRESULT CScopeAdm::get_Path(BSTR* path) {
  if (!path) return E_POINTER;
  *path = path_;
  return S_OK;
}

HRESULT CScopeAdm::get_ExcludeScope(VARIANT_BOOL* exclude) {
  if (!exclude) return E_POINTER;
  // current() throws before the assignment, so *exclude is left untouched on failure.
  return guarded([&] { *exclude = boolean(current().exclude); });
}

HRESULT CScopeAdm::put_ExcludeScope(VARIANT_BOOL exclude) {
  // VARIANT_TRUE is -1, so flags are compared with VARIANT_FALSE: a caller passing 1 also means
  // true.
  return guarded([&] { ci::client::setScopeExclude(catalog_, path_, exclude != VARIANT_FALSE); });
}

HRESULT CScopeAdm::get_Logon(BSTR* logon) {
  if (!logon) return E_POINTER;
  return guarded([&] { *logon = current().logon; });
}

HRESULT CScopeAdm::SetLogonInfo(BSTR logon, BSTR /*password: never kept*/) {
  return guarded([&] { ci::client::setScopeLogon(catalog_, path_, logon); });
}

HRESULT CScopeAdm::Rescan(VARIANT_BOOL full) {
  return guarded([&] { ci::client::rescanScope(catalog_, path_, full != VARIANT_FALSE); });
}

// ---------------------------------------------------------------- ICatAdm

HRESULT CCatAdm::create(const std::string& name, IDispatch** object) {
  CComObject<CCatAdm>* made = nullptr;
  HRESULT hr = createObject(object, &made);
  if (SUCCEEDED(hr)) made->name_ = name;
  return hr;
}

std::string CCatAdm::state() {
  try {
    return ci::client::catalogState(name_);
  } catch (const ci::Error& e) {
    // Only "indexer not running" is taken to mean a stopped catalog; other errors go on to the
    // caller.
    if (e.hr() != ci::CI_E_NOT_RUNNING) throw;
  }
  // Without the indexer the name is checked against the configuration, so that an unknown catalog
  // fails instead of being reported as stopped.
  requireCatalog(name_);
  return "stopped";
}

HRESULT CCatAdm::isState(const char* wanted, VARIANT_BOOL* answer) {
  if (!answer) return E_POINTER;
  return guarded([&] { *answer = boolean(state() == wanted); });
}

HRESULT CCatAdm::get_CatalogName(BSTR* name) {
  if (!name) return E_POINTER;
  *name = name_;
  return S_OK;
}

HRESULT CCatAdm::get_CatalogLocation(BSTR* location) {
  if (!location) return E_POINTER;
  return guarded([&] { *location = requireCatalog(name_).location; });
}

HRESULT CCatAdm::AddScope(BSTR path, VARIANT_BOOL exclude, VARIANT logon, VARIANT /*password*/,
                          IDispatch** scope) {
  if (!scope) return E_POINTER;
  *scope = nullptr;
  std::string normal;
  HRESULT hr = guarded([&] {
    // The normalized path is kept for the new object too: "/data/docs/" is added as "/data/docs",
    // and CScopeAdm later finds its scope by that exact text.
    normal = ci::config::normalizeScopePath(path);
    ci::client::addScope(name_, {normal, exclude != VARIANT_FALSE, optionalText(logon)});
  });
  return SUCCEEDED(hr) ? CScopeAdm::create(name_, normal, scope) : hr;
}

HRESULT CCatAdm::RemoveScope(BSTR path) {
  return guarded([&] { ci::client::removeScope(name_, path); });
}

HRESULT CCatAdm::GetScopeByPath(BSTR path, IDispatch** scope) {
  if (!scope) return E_POINTER;
  *scope = nullptr;
  std::string found;
  HRESULT hr = guarded([&] {
    // Stored paths have no trailing slash, so the argument is normalized first; otherwise
    // "/data/docs/" would not find "/data/docs".
    const std::string normal = ci::config::normalizeScopePath(path);
    for (const ci::config::ScopeInfo& s : ci::client::scopes(name_))
      if (s.path == normal) found = s.path;
    if (found.empty())
      throw ci::Error(ci::CI_E_SCOPE_NOT_FOUND,
                      "The catalog \"" + name_ + "\" has no scope " + normal);
  });
  return SUCCEEDED(hr) ? CScopeAdm::create(name_, found, scope) : hr;
}

HRESULT CCatAdm::FindFirstScope(VARIANT_BOOL* found) {
  if (!found) return E_POINTER;
  return guarded([&] {
    std::vector<std::string> paths;
    for (const ci::config::ScopeInfo& s : ci::client::scopes(name_)) paths.push_back(s.path);
    // The scopes are fetched before the lock is taken, so the object is not held during the client
    // call. If that call fails, the previous list and position remain.
    ObjectLock hold(this);
    scopes_ = std::move(paths);
    scopeAt_ = 0;
    *found = boolean(!scopes_.empty());
  });
}

HRESULT CCatAdm::FindNextScope(VARIANT_BOOL* found) {
  if (!found) return E_POINTER;
  ObjectLock hold(this);
  // The position stops one past the end. With two scopes it goes 0, 1, 2: the first call answers
  // true, the second and later ones false. Without FindFirstScope the list is empty and the answer
  // is false.
  if (scopeAt_ < scopes_.size()) ++scopeAt_;
  *found = boolean(scopeAt_ < scopes_.size());
  return S_OK;
}

HRESULT CCatAdm::GetScope(IDispatch** scope) {
  if (!scope) return E_POINTER;
  *scope = nullptr;
  std::string path;
  {
    // The lock covers just the check and the copy of the path. The snapshot may be out of date, so
    // the object returned can stand for a scope that has since been removed.
    ObjectLock hold(this);
    if (scopeAt_ >= scopes_.size())
      return ComReportError(E_UNEXPECTED, "No current scope: call FindFirstScope first");
    path = scopes_[scopeAt_];
  }
  return CScopeAdm::create(name_, path, scope);
}

HRESULT CCatAdm::StartCatalog() {
  return guarded([&] { ci::client::startCatalog(name_); });
}

HRESULT CCatAdm::StopCatalog() {
  return guarded([&] { ci::client::stopCatalog(name_); });
}

HRESULT CCatAdm::PauseCatalog() {
  return guarded([&] { ci::client::pauseCatalog(name_); });
}

HRESULT CCatAdm::ContinueCatalog() {
  return guarded([&] { ci::client::continueCatalog(name_); });
}

HRESULT CCatAdm::IsCatalogRunning(VARIANT_BOOL* running) { return isState("running", running); }
HRESULT CCatAdm::IsCatalogPaused(VARIANT_BOOL* paused) { return isState("paused", paused); }
HRESULT CCatAdm::IsCatalogStopped(VARIANT_BOOL* stopped) { return isState("stopped", stopped); }

HRESULT CCatAdm::ForceMasterMerge() {
  return guarded([&] { ci::client::forceMasterMerge(name_); });
}

HRESULT CCatAdm::get_TotalDocumentCount(LONG* n) {
  if (!n) return E_POINTER;
  // Unlike state(), the counts have no fallback for an indexer that is not running: an error from
  // catalogStatus is returned as it is.
  return guarded([&] { *n = count(ci::client::catalogStatus(name_).total); });
}

HRESULT CCatAdm::get_DocumentsToFilter(LONG* n) {
  if (!n) return E_POINTER;
  return guarded([&] { *n = count(ci::client::catalogStatus(name_).toFilter); });
}

HRESULT CCatAdm::get_DelayedFilterCount(LONG* n) {
  if (!n) return E_POINTER;
  return guarded([&] { *n = count(ci::client::catalogStatus(name_).delayed); });
}

// ---------------------------------------------------------------- IAdminIndexServer

HRESULT CAdminIndexServer::IsRunning(VARIANT_BOOL* running) {
  if (!running) return E_POINTER;
  return guarded([&] { *running = boolean(ci::client::isIndexerRunning()); });
}

HRESULT CAdminIndexServer::Start() {
  return guarded([] { ci::client::startIndexer(); });
}

HRESULT CAdminIndexServer::Stop() {
  return guarded([] { ci::client::stopIndexer(); });
}

HRESULT CAdminIndexServer::EnableCI(VARIANT_BOOL autoStart) {
  // Changes only the autostart file; an indexer running now is neither started nor stopped by
  // this.
  return guarded([&] {
    if (autoStart != VARIANT_FALSE)
      writeAutostart();
    else
      removeAutostart();
  });
}

HRESULT CAdminIndexServer::AddCatalog(BSTR name, BSTR location, IDispatch** catalog) {
  if (!catalog) return E_POINTER;
  *catalog = nullptr;
  std::string real;
  // The object takes the name createCatalog returned, not the argument.
  HRESULT hr = guarded([&] { real = ci::client::createCatalog(name, location).name; });
  return SUCCEEDED(hr) ? CCatAdm::create(real, catalog) : hr;
}

HRESULT CAdminIndexServer::RemoveCatalog(BSTR name, VARIANT_BOOL deleteDirectory) {
  return guarded([&] { ci::client::removeCatalog(name, deleteDirectory != VARIANT_FALSE); });
}

HRESULT CAdminIndexServer::GetCatalogByName(BSTR name, IDispatch** catalog) {
  if (!catalog) return E_POINTER;
  *catalog = nullptr;
  std::string real;
  // Names match without case: asking for "DOCS" when the catalog was created as "Docs" gives an
  // object named "Docs".
  HRESULT hr = guarded([&] { real = requireCatalog(name).name; });
  return SUCCEEDED(hr) ? CCatAdm::create(real, catalog) : hr;
}

HRESULT CAdminIndexServer::FindFirstCatalog(VARIANT_BOOL* found) {
  if (!found) return E_POINTER;
  return guarded([&] {
    std::vector<std::string> names;
    for (const ci::config::CatalogInfo& c : ci::client::catalogs()) names.push_back(c.name);
    // List and position are replaced together under the lock, so a concurrent FindNextCatalog or
    // GetCatalog never sees the new list with the old position.
    ObjectLock hold(this);
    catalogs_ = std::move(names);
    catalogAt_ = 0;
    *found = boolean(!catalogs_.empty());
  });
}

HRESULT CAdminIndexServer::FindNextCatalog(VARIANT_BOOL* found) {
  if (!found) return E_POINTER;
  ObjectLock hold(this);
  if (catalogAt_ < catalogs_.size()) ++catalogAt_;
  *found = boolean(catalogAt_ < catalogs_.size());
  return S_OK;
}

HRESULT CAdminIndexServer::GetCatalog(IDispatch** catalog) {
  if (!catalog) return E_POINTER;
  *catalog = nullptr;
  std::string name;
  {
    ObjectLock hold(this);
    // True before FindFirstCatalog, after an empty result and once FindNextCatalog has answered
    // false.
    if (catalogAt_ >= catalogs_.size())
      return ComReportError(E_UNEXPECTED, "No current catalog: call FindFirstCatalog first");
    name = catalogs_[catalogAt_];
  }
  return CCatAdm::create(name, catalog);
}

}  // namespace indexadmin
