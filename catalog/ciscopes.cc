// The scope operations of CCIUtility.
#include "admin/settings/secrets.h"
#include "catalog/ciutility.h"
#include "catalog/detail.h"
#include "platform/index/config.h"

#include <algorithm>

using catalog_detail::as;

namespace {

// Stands for an optional COM argument that is left out, which is not the same as passing an empty
// text; addScope uses it for a null user or password.
VARIANT missing() { return vtMissing; }

VARIANT text(const _bstr_t& value) { return _variant_t(value.str()); }

// The index keeps a folder without its trailing slashes; a listed folder is
// compared in that form, so "/docs/" does not churn against "/docs".
std::string asIndexKeeps(const std::string& path) {
  try {
    return ci::config::normalizeScopePath(path);
  } catch (...) {
    // A path that cannot be normalized is compared as it was given, so it does not end setScopes
    // at this point; if it matches no listed scope, it goes on to addScope.
    return path;
  }
}

}  // namespace

std::vector<CCatalogScope> CCIUtility::getScopes(const std::string& name) {
  std::vector<CCatalogScope> scopes;
  try {
    _com_ptr_t<ICatAdm> cat = catalog(name);
    VARIANT_BOOL found = VARIANT_FALSE;
    ComCheck(cat->FindFirstScope(&found));
    while (found != VARIANT_FALSE) {
      IDispatch* object = nullptr;
      ComCheck(cat->GetScope(&object));
      // as<> releases the IDispatch whether or not it finds the interface, so no Release is needed
      // here, not even when it throws.
      _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
      BSTR path, logon;
      VARIANT_BOOL exclude = VARIANT_FALSE;
      ComCheck(scope->get_Path(&path));
      ComCheck(scope->get_ExcludeScope(&exclude));
      ComCheck(scope->get_Logon(&logon));
      scopes.emplace_back(path, exclude != VARIANT_FALSE, _bstr_t(logon));
      ComCheck(cat->FindNextScope(&found));
    }
  } catch (const _com_error& e) {
    logComError("getScopes", e);
    throw;
  }
  return scopes;
}

void CCIUtility::addScope(const std::string& name, const CCatalogScope& scope) {
  try {
    IDispatch* object = nullptr;
    ComCheck(catalog(name)->AddScope(scope.path, scope.exclude ? VARIANT_TRUE : VARIANT_FALSE,
                                     scope.user.isNull() ? missing() : text(scope.getLogon()),
                                     scope.password.isNull() ? missing() : text(scope.password),
                                     &object));
    // The new scope's object comes back with a reference that this method has no use for, so it is
    // given up at once.
    if (object) object->Release();
  } catch (const _com_error& e) {
    logComError("addScope", e);
    throw _com_error(e);
  }
}

void CCIUtility::removeScope(const std::string& name, const CCatalogScope& scope) {
  try {
    ComCheck(catalog(name)->RemoveScope(scope.path));
    // Reached only when RemoveScope succeeded: if the index refuses, ComCheck throws and the
    // stored credentials stay with the scope.
    removeScopeSecrets(scope.path);
  } catch (const _com_error& e) {
    logComError("removeScope", e);
    throw _com_error(e);
  }
}

// A failure reaches the caller, which decides how to tell the user.
void CCIUtility::setScopes(const std::string& name, const std::vector<CCatalogScope>& scopes) {
  try {
    _com_ptr_t<ICatAdm> cat = catalog(name);
    // pending starts as the whole wanted list and loses an entry when a listed scope matches it.
    // With "/a" and "/b" in the index and "/b" and "/c" wanted, "/b" is updated in place, "/a"
    // goes to removals and "/c" is left in pending to be added.
    std::vector<CCatalogScope> pending = scopes;
    std::vector<std::string> removals;
    VARIANT_BOOL found = VARIANT_FALSE;
    ComCheck(cat->FindFirstScope(&found));
    while (found != VARIANT_FALSE) {
      IDispatch* object = nullptr;
      ComCheck(cat->GetScope(&object));
      _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
      BSTR path;
      ComCheck(scope->get_Path(&path));
      auto match = std::find_if(pending.begin(), pending.end(),
                                [&](const CCatalogScope& s) { return asIndexKeeps(s.path) == path; });
      if (match != pending.end()) {
        VARIANT_BOOL exclude = VARIANT_FALSE;
        ComCheck(scope->get_ExcludeScope(&exclude));
        // Written only when the two flags differ, so the opposite of the index's value is the
        // wanted one.
        if ((exclude != VARIANT_FALSE) != match->exclude)
          ComCheck(scope->put_ExcludeScope(exclude != VARIANT_FALSE ? VARIANT_FALSE : VARIANT_TRUE));
        if (!match->user.isNull())
          ComCheck(scope->SetLogonInfo(match->getLogon().str(), match->password.str()));
        pending.erase(match);
      } else {
        // Removal waits until the walk is over, so that the scope list does not change under
        // FindNextScope.
        removals.push_back(path);
      }
      ComCheck(cat->FindNextScope(&found));
    }
    // Paths keep their case: a folder spelt otherwise is another folder,
    // whose account goes with it.
    for (const std::string& path : removals) removeScope(name, CCatalogScope(path, false));
    for (const CCatalogScope& scope : pending) addScope(name, scope);
  } catch (const _com_error& e) {
    // An error from removeScope or addScope was logged there already and gets a second entry here,
    // under setScopes.
    logComError("setScopes", e);
    throw _com_error(e);
  } catch (...) {
    logUnspecifiedError("setScopes");
    throw;
  }
}

void CCIUtility::rescanScope(const std::string& name, const std::string& path, bool full) {
  try {
    IDispatch* object = nullptr;
    ComCheck(catalog(name)->GetScopeByPath(path, &object));
    _com_ptr_t<IScopeAdm> scope = as<IScopeAdm>(object);
    VARIANT_BOOL exclude = VARIANT_FALSE;
    ComCheck(scope->get_ExcludeScope(&exclude));
    if (exclude != VARIANT_TRUE) ComCheck(scope->Rescan(full ? VARIANT_TRUE : VARIANT_FALSE));
  } catch (const _com_error& e) {
    logComError("rescanScope", e);
    throw _com_error(e);
  }
}
