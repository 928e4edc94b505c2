/*
 * Fills a scope's fields from arguments taken by value, and builds the logon text from domain and
 * user anew on each call.
 */
#include "catalog/catalogscope.h"

#include "admin/settings/secrets.h"

CCatalogScope::CCatalogScope(std::string path, bool exclude, _bstr_t domain, _bstr_t user,
                             _bstr_t password)
    : path(std::move(path)),
      exclude(exclude),
      domain(std::move(domain)),
      user(std::move(user)),
      password(std::move(password)) {}

CCatalogScope::~CCatalogScope() = default;

_bstr_t CCatalogScope::getLogon() const { return _bstr_t(joinDomainUser(domain, user)); }
