// The credential store of network folders, as far as the catalog access
// library needs it: the account text of a scope and the removal of a
// folder's stored account.
//
// The store is one small XML document, "<secrets><scopes/></secrets>" with
// one "scope" element (attributes path, domain, user, password) per network
// folder. Paths keep their case and are compared exactly: two folders that
// differ only in case are two folders with two accounts. It lives encrypted (DPAPI,
// platform/win/dpapi.h) and Base64-encoded as the text of "/*/vss" in the
// installation settings, reached through the indexing service's
// SystemProperties; the content index never sees a password. Every load
// and save holds the cross-process mutex "Global\LumoraSecrets". The store
// keeps nothing in memory: each operation loads the document and each
// change saves it whole. A store never written reads as the empty store; a
// stored text that cannot be decrypted (the key file lost or replaced) or
// parsed is a _com_error and stays as it is, so no change saves over it.
// Failures to reach the settings are _com_error; a mutex that cannot be had
// is a CLumoraException.
#pragma once

#include "platform/xml/msxml.h"

#include <string>
#include <utility>

// domain + "\" + user, or the user alone when the domain is empty.
std::string joinDomainUser(const std::string& domain, const std::string& user);

// (domain, user) of a logon text split at its last "\\": "corp\\sales\\ann"
// gives ("corp\\sales", "ann"); without one the domain is empty.
std::pair<std::string, std::string> splitDomainUser(const std::string& logon);

// Stores the account of `path` (the one element of that path, appended when
// new, updated in place otherwise) and saves the store.
void setScopeSecrets(const std::string& path, const std::string& domain, const std::string& user,
                     const std::string& password);
// Removes the stored account of `path` and saves the store; a path without
// one changes nothing but is still saved.
void removeScopeSecrets(const std::string& path);
// The account of the innermost stored folder that is `path` or holds it (the
// character after the folder is "/" or the end); null when none. The first
// of equally long ones wins.
MSXML2::IXMLDOMElementPtr findCoveringSecretsScope(const std::string& path,
                                                   MSXML2::IXMLDOMDocument2Ptr document = {});

// ---- the store's building blocks
// The document (free-threaded); "<secrets><scopes/></secrets>" when empty.
MSXML2::IXMLDOMDocument2Ptr loadSecrets();
// Saves the document's XML; an empty document text stores an empty value.
void saveSecrets(const MSXML2::IXMLDOMDocument2Ptr& document);
// The first "/*/scopes/scope" whose path is `path`; null when none. Loads
// the store when `document` is null.
MSXML2::IXMLDOMElementPtr findSecretsScope(const std::string& path,
                                           MSXML2::IXMLDOMDocument2Ptr document = {});
// Lower-cases A-Z only.
std::string toLowerCase(const std::string& text);
