// One folder ("scope") of a content index catalog, as the catalog access
// library hands scopes to and from the index's administration objects.
//
// `path` is the folder as the index or the settings give it; `exclude`
// marks a folder kept out of the catalog. A folder on another machine may
// carry the account the index reads it with: `domain` and `user` (the
// domain holds the whole logon text when the scope was read back from the
// index), and `password`, which travels only from the credential store to
// the index's AddScope/SetLogonInfo and is never kept by the index. Each of
// the three texts may be null. Scopes are plain values: copying copies all
// five fields.
#pragma once

#include "platform/win/types.h"

#include <string>

class CCatalogScope {
 public:
  CCatalogScope(std::string path, bool exclude, _bstr_t domain = {}, _bstr_t user = {},
                _bstr_t password = {});
  CCatalogScope(const CCatalogScope&) = default;
  CCatalogScope& operator=(const CCatalogScope&) = default;
  virtual ~CCatalogScope();

  // domain + "\" + user, or the user alone when the domain is empty.
  _bstr_t getLogon() const;

  std::string path;
  bool exclude;
  _bstr_t domain;
  _bstr_t user;
  _bstr_t password;
};
